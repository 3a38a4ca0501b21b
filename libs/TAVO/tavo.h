/* Client API of the job operation suite (libTAVO.so).
 *
 * Programs submit, wait for, watch and control jobs on a job operation
 * server, read the installation's product information and write the
 * suite's event-log entries through these functions. Every function that
 * talks to a server opens an authenticated TCP connection to the server's
 * API port (service "tavo", 7011 when the services database has none) for
 * the length of the call; TavoLogon keeps one open for later calls of the
 * same thread that name no server.
 *
 * Results: 0 for success, TAVO_E_* codes (0x60000000 upward; a server's code
 * arrives unchanged), or TAVO_E_SYSTEM | a Windows error number for a
 * failed local system call.
 *
 * Public records begin with a 32-bit size field that tells their version;
 * set it to the sizeof of the record you pass. Texts are CP932 (Shift-JIS)
 * and NUL-terminated inside their fields. The layouts are fixed: every
 * field sits at the offset noted beside it on every compiler.
 *
 * Many functions come in pairs: the plain name and the same name with a
 * leading underscore, which behave the same. */
#ifndef TAVO_API_TAVO_H_
#define TAVO_API_TAVO_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVOAPI __attribute__((visibility("default")))
#else
#define TAVOAPI
#endif

typedef uint32_t TAVO_DWORD;
typedef int32_t TAVO_LONG;
typedef uint16_t TAVO_WORD;
typedef int32_t TAVO_BOOL;

/* ---- Result codes ------------------------------------------------------ */
#define TAVO_E_PARAMETER 0x60000000u /* bad argument, unreadable record */
#define TAVO_E_NOMEMORY 0x60000001u
#define TAVO_E_COMMUNICATION 0x60000002u /* no connection, send/receive failed */
#define TAVO_E_NOSERVERNAME 0x60000003u
#define TAVO_E_NOUSERIGHT 0x60000004u
#define TAVO_E_NOTHROWRIGHT 0x60000005u
#define TAVO_E_OTHERUSERSJOB 0x60000006u
#define TAVO_E_NOSUCHQUEUE 0x60000007u
#define TAVO_E_QUEUEFULL 0x60000008u
#define TAVO_E_QUEUECLOSED 0x60000009u
#define TAVO_E_NOSUCHJOB 0x6000000au
#define TAVO_E_NOTINJOB 0x6000000bu
#define TAVO_E_WAITTIMEOUT 0x6000000cu /* the job is still running */
#define TAVO_E_RIGHTSCHECK 0x60000013u
#define TAVO_E_REPORTEVENT_INFO 0x60000022u /* product information not readable */
#define TAVO_E_REPORTEVENT_SOURCE 0x60000023u
#define TAVO_E_REPORTEVENT_TYPE 0x60000024u /* installation type 0 */
#define TAVO_E_NOTFOUND 0x60000040u
#define TAVO_E_NOHANDLER 0x60000041u
#define TAVO_E_EMPTYEXPANSION 0x60000042u
#define TAVO_E_SYSTEM 0x61000000u /* | Windows error number */

/* ---- THROWINFO: one job submission -------------------------------------
 * Short forms (programs, the submit command): THROWINFO_V2 (844 bytes),
 * THROWINFO_V3 (1120), THROWINFO (1128, version 7.10).
 * Long forms (schedulers, the job control engine): THROWINFOEX_V2 (1216),
 * THROWINFOEX_V3 (1832), THROWINFOEX (1840, version 7.10).
 * Bytes 0 to 843 are the same in all six. */
#define TAVO_THROWINFO_V2_SIZE 844u
#define TAVO_THROWINFO_V3_SIZE 1120u
#define TAVO_THROWINFO_SIZE 1128u
#define TAVO_THROWINFOEX_V2_SIZE 1216u
#define TAVO_THROWINFOEX_V3_SIZE 1832u
#define TAVO_THROWINFOEX_SIZE 1840u

/* Priority and standard-output handling values. */
#define TAVO_PRIORITY_REALTIME 0u
#define TAVO_PRIORITY_HIGH 1u
#define TAVO_PRIORITY_NORMAL 2u
#define TAVO_PRIORITY_IDLE 3u
#define TAVO_STDOUT_NONE 0u
#define TAVO_STDOUT_OUTPUT 1u /* kept by the system, copied back after the wait */
#define TAVO_STDOUT_APPEND 2u
#define TAVO_STDOUT_FILE 3u /* to the file named in the record */
#define TAVO_STDOUT_FILE_APPEND 4u

#define TAVO_THROWINFO_COMMON_FIELDS                                        \
  TAVO_DWORD dwSize;       /*   0 the record's size */                      \
  TAVO_DWORD dwPriority;   /*   4 TAVO_PRIORITY_* */                        \
  TAVO_DWORD dwStdoutMode; /*   8 TAVO_STDOUT_* */                          \
  TAVO_DWORD hStdInput;    /*  12 0: the caller's */                        \
  TAVO_DWORD hStdOutput;   /*  16 0: the caller's */                        \
  TAVO_DWORD hStdError;    /*  20 0: the caller's */                        \
  char szQueueName[16];    /*  24 empty: the default queue */               \
  char szJobName[33];      /*  40 business name; empty: from the command */ \
  char szCommand[257];     /*  73 */                                        \
  char szParameters[257];  /* 330 */                                        \
  char szWorkFolder[257];  /* 587 */

typedef struct THROWINFO_V2 {
  TAVO_THROWINFO_COMMON_FIELDS
} THROWINFO_V2;

typedef struct THROWINFO_V3 {
  TAVO_THROWINFO_COMMON_FIELDS
  TAVO_DWORD dwOriginRef;   /* 844 */
  TAVO_DWORD dwTimeLimit;   /* 848 run-time limit */
  TAVO_DWORD dwSecondLimit; /* 852 */
  TAVO_DWORD dwOptionValue; /* 856 */
  char szStdoutFile[260];   /* 860 */
} THROWINFO_V3;

typedef struct THROWINFO {
  TAVO_THROWINFO_COMMON_FIELDS
  TAVO_DWORD dwOriginRef;   /* 844 */
  TAVO_DWORD dwTimeLimit;   /* 848 run-time limit */
  TAVO_WORD wStartMethod;   /* 852 0 none, 1 as a service, 2 in the logon session */
  char cReserved854[6];     /* 854 */
  TAVO_DWORD dwSecondLimit; /* 860 */
  TAVO_DWORD dwOptionValue; /* 864 */
  char szStdoutFile[260];   /* 868 */
} THROWINFO;

#define TAVO_THROWINFOEX_LONG_FIELDS                                              \
  TAVO_DWORD dwParentJobNo;    /*  844 */                                         \
  TAVO_DWORD dwRootJobNo;      /*  848 */                                         \
  TAVO_DWORD dwProcessId;      /*  852 submitter; 0: the calling process */       \
  TAVO_DWORD dwJobType;        /*  856 0: computed */                             \
  TAVO_DWORD dwNoWatch;        /*  860 */                                         \
  TAVO_DWORD dwStartOrigin;    /*  864 1 schedule or event, 2 flagged schedule */ \
  TAVO_DWORD dwBoxCount;       /*  868 executed boxes */                          \
  uint32_t pBoxes;             /*  872 0 here: see TavoSetExecutedBoxes */        \
  TAVO_DWORD dwRepeatInterval; /*  876 */                                         \
  TAVO_DWORD dwRepeatLimit;    /*  880 */                                         \
  TAVO_DWORD dwRepeatEndTime;  /*  884 */                                         \
  TAVO_DWORD dwJobBoxId;       /*  888 */                                         \
  char szMachineName[16];      /*  892 */                                         \
  char szUserName[41];         /*  908 */                                         \
  char szEnvFile[259];         /*  949 */                                         \
  TAVO_DWORD dwNestLevel;      /* 1208 */                                         \
  TAVO_DWORD dwInJob;          /* 1212 1: child of a running job */

typedef struct THROWINFOEX_V2 {
  TAVO_THROWINFO_COMMON_FIELDS
  TAVO_THROWINFOEX_LONG_FIELDS
} THROWINFOEX_V2;

#define TAVO_THROWINFOEX_V3_FIELDS                                  \
  TAVO_DWORD dwOriginRef;      /* 1216 */                           \
  TAVO_DWORD dwTimeLimit;      /* 1220 */                           \
  TAVO_WORD wStartMethod;      /* 1224 version 7.10 only */         \
  char cReserved1226[6];       /* 1226 */                           \
  TAVO_DWORD dwSecondLimit;    /* 1232 */                           \
  TAVO_DWORD dwOptionValue;    /* 1236 */                           \
  TAVO_DWORD dwThrowFlags;     /* 1240 bits 0-2 */                  \
  TAVO_DWORD dwExclusive;      /* 1244 1: exclusive names follow */ \
  TAVO_DWORD dwExclusiveCount; /* 1248 at most 10 */                \
  char szExclusive[10][33];    /* 1252 */

typedef struct THROWINFOEX_V3 {
  TAVO_THROWINFO_COMMON_FIELDS
  TAVO_THROWINFOEX_LONG_FIELDS
  TAVO_THROWINFOEX_V3_FIELDS
  char szStdoutFile[250]; /* 1582 */
} THROWINFOEX_V3;

typedef struct THROWINFOEX {
  TAVO_THROWINFO_COMMON_FIELDS
  TAVO_THROWINFOEX_LONG_FIELDS
  TAVO_THROWINFOEX_V3_FIELDS
  char szStdoutFile[258]; /* 1582 */
} THROWINFOEX;

/* ---- JOBINFO: a job's status -------------------------------------------
 * JOBINFO_V2 (1252 bytes) and JOBINFO (1272, version 7.10; a record whose
 * size says 1264 is taken as 7.10 and filled up to offset 1251). Every
 * call that fills one sets its size field to 0. */
#define TAVO_JOBINFO_V2_SIZE 1252u
#define TAVO_JOBINFO_710_SHORT_SIZE 1264u
#define TAVO_JOBINFO_SIZE 1272u

#define TAVO_JOBFLAG_STDOUT_KEPT 0x1000u /* dwJobType: output kept by the service (left for the monitor) */

#define TAVO_JOBINFO_V2_FIELDS                                         \
  TAVO_DWORD dwSize;              /*    0 */                           \
  TAVO_DWORD dwJobType;           /*    4 type and flags */            \
  TAVO_DWORD dwBoxNo;             /*    8 */                           \
  TAVO_DWORD dwJobNetValue;       /*   12 */                           \
  TAVO_DWORD dwHasChildren;       /*   16 */                           \
  TAVO_DWORD dwJobNo;             /*   20 */                           \
  TAVO_DWORD dwRootJobNo;         /*   24 */                           \
  TAVO_DWORD dwParentJobNo;       /*   28 */                           \
  TAVO_LONG lExitCode;            /*   32 */                           \
  TAVO_DWORD dwStatus;            /*   36 1, 2 and 3 are end states */ \
  TAVO_DWORD dwPriority;          /*   40 */                           \
  TAVO_DWORD dwCpuTime[2];        /*   44 */                           \
  TAVO_DWORD dwProcessFigures[5]; /*   52 */                           \
  TAVO_DWORD dwStartTime;         /*   72 */                           \
  TAVO_DWORD dwEndTime;           /*   76 */                           \
  TAVO_DWORD dwRepeatInterval;    /*   80 */                           \
  TAVO_DWORD dwRepeatLimit;       /*   84 */                           \
  TAVO_DWORD dwRepeatEndTime;     /*   88 */                           \
  TAVO_DWORD dwRepeatCount;       /*   92 */                           \
  char szEventId[5];              /*   96 */                           \
  char szUserName[41];            /*  101 */                           \
  char szMachineName[16];         /*  142 */                           \
  char szQueueName[16];           /*  158 */                           \
  char szExecMachine[16];         /*  174 */                           \
  char szJobName[33];             /*  190 */                           \
  char szCommand[257];            /*  223 */                           \
  char szParameters[257];         /*  480 */                           \
  char szWorkFolder[257];         /*  737 */                           \
  char szStdoutFile[258];         /*  994 saved standard output */

typedef struct JOBINFO_V2 {
  TAVO_JOBINFO_V2_FIELDS
} JOBINFO_V2;

typedef struct JOBINFO {
  TAVO_JOBINFO_V2_FIELDS
  TAVO_DWORD dwTimeLimit;     /* 1252 minutes */
  TAVO_WORD wStartMethod;     /* 1256 */
  TAVO_WORD wReserved1258;    /* 1258 */
  TAVO_DWORD dwReserved1260;  /* 1260 */
  TAVO_DWORD dwValue;         /* 1264 */
  TAVO_DWORD dwBranchSummary; /* 1268 */
} JOBINFO;

/* The 1428-byte job record that TavoGetJobInfo copies out. */
#define TAVO_JOB_RECORD_SIZE 1428u

/* A Windows file time (100 ns units since 1601-01-01 UTC) and the broken
 * down local time of TavoConvertToLocalTime. */
typedef struct TAVO_FILETIME {
  TAVO_DWORD dwLowDateTime;
  TAVO_DWORD dwHighDateTime;
} TAVO_FILETIME;

typedef struct TAVO_SYSTEMTIME {
  TAVO_WORD wYear;
  TAVO_WORD wMonth;
  TAVO_WORD wDayOfWeek;
  TAVO_WORD wDay;
  TAVO_WORD wHour;
  TAVO_WORD wMinute;
  TAVO_WORD wSecond;
  TAVO_WORD wMilliseconds;
} TAVO_SYSTEMTIME;

/* An icon image fetched by TavoGetIcon; release it with TavoDestroyIcon. */
typedef struct TAVO_ICON {
  TAVO_DWORD dwSize; /* bytes of the image */
  TAVO_LONG lWidth;  /* 11 */
  TAVO_LONG lHeight; /* 12 */
  unsigned char* pImage;
} TAVO_ICON;
typedef TAVO_ICON* HTAVOICON;

/* ---- Sessions ---------------------------------------------------------- */
/* Server names: "" (or null) means the caller's own server: _TAVO_SERVER,
 * else SERVER_NAME of section [Control] in TAVO.INI. "." is this machine. */
TAVOAPI TAVO_DWORD TavoLogon(const char* server, const char* user, const char* program, const char* version,
                             const char* address, TAVO_DWORD timeout_flag, TAVO_DWORD* session_id);
TAVOAPI TAVO_DWORD TavoLogoff(const char* server, const char* user, const char* program, const char* version,
                              const char* address, TAVO_DWORD session_id);

/* ---- Submission -------------------------------------------------------- */
/* info: any of the six THROWINFO forms. */
TAVOAPI TAVO_DWORD TavoThrowJob(const char* server, const void* info, TAVO_DWORD* job_no);
TAVOAPI TAVO_DWORD _TavoThrowJob(const char* server, const void* info, TAVO_DWORD* job_no);
TAVOAPI TAVO_DWORD TavoThrowJobEx(const char* server, const void* info, TAVO_DWORD* job_no);
TAVOAPI TAVO_DWORD _TavoThrowJobEx(const char* server, const void* info, TAVO_DWORD* job_no);
/* For the schedulers and the job control engine: a long form; its user and
 * machine name become the session's. */
TAVOAPI TAVO_DWORD TavoThrowJobJS(const char* server, const void* info, TAVO_DWORD* job_no);
/* Executed boxes of a long-form record for the next TavoThrowJob* call of
 * this thread (a restart of a job net): the record's 32-bit address field
 * cannot hold a pointer here. count numbers at boxes (at most 256); 0 and
 * null clear the list. */
TAVOAPI TAVO_DWORD TavoSetExecutedBoxes(TAVO_DWORD count, const TAVO_DWORD* boxes);
/* After a TavoThrowJob* call of this thread that failed with 0x60000002:
 * 1 when the whole request had reached the server before the connection
 * failed, so that the job may have been queued (its environment file is
 * then kept), 0 when the request never left. *job_no (may be null) is the
 * job number when the answer still carried it, else 0. */
TAVOAPI TAVO_DWORD TavoGetLastThrowDelivery(TAVO_DWORD* job_no);

/* ---- Wait and standard output ------------------------------------------ */
TAVOAPI TAVO_DWORD TavoWaitJobExit(const char* server, TAVO_LONG job_no, JOBINFO* info, TAVO_DWORD timeout_ms);
TAVOAPI TAVO_DWORD _TavoWaitJobExit(const char* server, TAVO_LONG job_no, JOBINFO* info, TAVO_DWORD timeout_ms);
TAVOAPI TAVO_DWORD TavoGetStdout(const char* server, TAVO_LONG job_no, char* buffer, TAVO_DWORD* length);
TAVOAPI TAVO_DWORD TavoDeleteStdout(const char* server, TAVO_LONG job_no);
TAVOAPI void TavoSetErrorLevel(TAVO_DWORD exit_code);

/* ---- Status, information, control -------------------------------------- */
TAVOAPI TAVO_DWORD TavoGetJobInfo(const char* server, TAVO_LONG job_no, void* record);
TAVOAPI TAVO_DWORD TavoGetJobStatus(const char* server, TAVO_LONG job_no, JOBINFO* info);
TAVOAPI TAVO_DWORD _TavoGetJobStatus(const char* server, TAVO_LONG job_no, JOBINFO* info);
TAVOAPI TAVO_DWORD TavoGetJobStatusEx(const char* server, TAVO_LONG job_no, JOBINFO* info);
TAVOAPI TAVO_DWORD _TavoGetJobStatusEx(const char* server, TAVO_LONG job_no, JOBINFO* info);
TAVOAPI TAVO_DWORD TavoGetJobStatusJC(const char* server, TAVO_LONG job_no, JOBINFO* info);

/* Control codes: 0 kill, 1 suspend, 2 resume, 3 kill with an exit code. */
TAVOAPI TAVO_DWORD TavoControlJob(const char* server, TAVO_DWORD control, TAVO_LONG job_no);
TAVOAPI TAVO_DWORD _TavoControlJob(const char* server, TAVO_DWORD control, TAVO_LONG job_no);
TAVOAPI TAVO_DWORD TavoControlJobJC(const char* server, TAVO_DWORD control, TAVO_LONG job_no);
TAVOAPI TAVO_DWORD TavoControlJobJC2(const char* server, TAVO_DWORD control, TAVO_LONG job_no, TAVO_LONG exit_code);
/* Actions: 0 kill with the exit code, 4 hold, 7 stop; name: a machine or
 * queue, null or "" for all jobs. */
TAVOAPI TAVO_DWORD TavoControlAllJobs(const char* server, TAVO_DWORD action, TAVO_LONG exit_code, const char* name,
                                      TAVO_DWORD value);
/* *count: the capacity of jobs on entry (0: ask for the number), the
 * number placed (or the number of children) on return. */
TAVOAPI TAVO_DWORD TavoGetChildJobList(const char* server, TAVO_LONG job_no, TAVO_DWORD kind, TAVO_DWORD* count,
                                       TAVO_DWORD* jobs);
TAVOAPI TAVO_DWORD _TavoGetChildJobList(const char* server, TAVO_LONG job_no, TAVO_DWORD kind, TAVO_DWORD* count,
                                        TAVO_DWORD* jobs);
TAVOAPI TAVO_DWORD TavoGetChildJobListJC(const char* server, TAVO_LONG job_no, TAVO_DWORD kind, TAVO_DWORD* count,
                                         TAVO_DWORD* jobs);
/* server: a buffer of at least 18 bytes, or null. */
TAVOAPI TAVO_DWORD TavoCurrentJobNo(char* server, TAVO_LONG* job_no);
TAVOAPI TAVO_DWORD _TavoCurrentJobNo(char* server, TAVO_LONG* job_no);
TAVOAPI TAVO_DWORD TavoGetServerTime(const char* server, TAVO_FILETIME* time);
TAVOAPI TAVO_DWORD TavoConvertToLocalTime(const TAVO_FILETIME* time, TAVO_SYSTEMTIME* local);

/* ---- Event log --------------------------------------------------------- */
/* number: category in the high 16 bits (0 to 4), message number in the low
 * 16 bits for categories 0 and 4; severity 0 information, 1 warning, 2
 * error. */
TAVOAPI TAVO_DWORD TavoReportEvent(TAVO_DWORD number, TAVO_DWORD severity, const char* text);
TAVOAPI TAVO_DWORD _TavoReportEvent(TAVO_DWORD number, TAVO_DWORD severity, const char* text);
/* Non-zero when the report was written, 0 when the event source could not
 * be opened or the log did not take the record. */
TAVOAPI TAVO_BOOL TavReportEvent(void* unused, TAVO_WORD type, TAVO_DWORD event_id, TAVO_WORD count,
                                 const char** strings, TAVO_DWORD data_size, const void* data);

/* ---- Event settings, sequence counter, event trace ---------------------- */
TAVOAPI void TavoGetEventInfo(TAVO_BOOL* stamping, TAVO_DWORD* error_retry, TAVO_DWORD* error_interval_ms,
                              TAVO_DWORD* use_retry, TAVO_DWORD* use_interval_ms, TAVO_DWORD* pipe_retry,
                              TAVO_DWORD* pipe_interval_ms, TAVO_DWORD* recv_time_limit);
TAVOAPI TAVO_DWORD GetSeqCount(TAVO_DWORD retry, TAVO_DWORD interval_ms);
/* level 0 information, 1 error; 1 when written (or the trace is off). */
TAVOAPI TAVO_DWORD TavoWriteEventTrace(TAVO_DWORD level, const char* text);
/* 1 when the platform gives logons object namespaces of their own (the
 * event names then carry the global prefix), else 0. */
TAVOAPI TAVO_DWORD TavoEventNamespaceSeparated(void);

/* ---- Events ----------------------------------------------------------------
 * Send: destination server (null or "" the configured one), destination job
 * queue (null or "" every machine), identifier of up to 4 letters, digits or
 * blanks, message of up to 64 bytes; param: 1024 bytes or null. Results 0,
 * 0x60000000 bad argument, 0x60000002 not delivered, 0x60000003 no server.
 * Receive: identifier or "*", outputs of 16, 16, 41, 65 and 5 bytes (each
 * may be null), time-out in seconds (-1 none). Results 0, 0x60000000,
 * 0x60000002, 0x6000000c time-out. */
TAVOAPI TAVO_DWORD TavoSendEvent(const char* server, const char* machine, const char* id, const char* message);
TAVOAPI TAVO_DWORD _TavoSendEvent(const char* server, const char* machine, const char* id, const char* message);
TAVOAPI TAVO_DWORD TavoSendEventEx(const char* server, const char* machine, const char* id, const char* message,
                                   const void* param);
TAVOAPI TAVO_DWORD TavoReceiveEvent(const char* id, char* from_server, char* from_machine, char* from_user,
                                    char* message, char* received_id, TAVO_LONG timeout);
TAVOAPI TAVO_DWORD _TavoReceiveEvent(const char* id, char* from_server, char* from_machine, char* from_user,
                                     char* message, char* received_id, TAVO_LONG timeout);

/* ---- Product information ------------------------------------------------
 * Outputs may be null. Text buffers: key name and product names 64 bytes,
 * version 6, folder and share name 260, organisation and owner 51, SI 7. */
TAVOAPI TAVO_DWORD TavoGetInstallType(TAVO_LONG* type);
TAVOAPI TAVO_DWORD TavoGetPPRegInfo(char* key_name, TAVO_LONG* type, TAVO_LONG* platform, char* long_name,
                                    char* version, char* folder, char* organization, char* owner, char* si,
                                    char* short_name, void* reserved);
TAVOAPI TAVO_DWORD TavoGetPPRegInfoEx(TAVO_DWORD selector, char* key_name, TAVO_LONG* type, TAVO_LONG* platform,
                                      char* long_name, char* version, char* folder, char* share, char* organization,
                                      char* owner, char* si, char* short_name, void* reserved);
TAVOAPI TAVO_DWORD TavoGetPPRegInfo2(const char* server, TAVO_DWORD selector, char* key_name, TAVO_LONG* type,
                                     TAVO_LONG* platform, char* long_name, char* version, char* folder, char* share,
                                     char* organization, char* owner, char* si, char* short_name, void* reserved);
TAVOAPI TAVO_DWORD TavoGetIcon(const char* server, const char* module, TAVO_DWORD icon_id, HTAVOICON* icon);
TAVOAPI void TavoDestroyIcon(HTAVOICON icon);

/* ---- Job log, queues, machines, settings, users and rights ------------- */

/* One job of an enumeration of the job log, the running jobs or the
 * queued jobs (1396 bytes). Fields of the long form are 0 for selector 0. */
typedef struct LOGENUMINFO {
  TAVO_WORD wSize;           /*    0: 1396 */
  TAVO_WORD wJobType;        /*    2 */
  TAVO_WORD wBoxNo;          /*    4 */
  TAVO_WORD wJobNetRevision; /*    6 */
  TAVO_WORD wHasChildren;    /*    8: 1 or 0 */
  TAVO_WORD wReserved10;
  TAVO_DWORD dwJobNo;    /*   12 */
  TAVO_LONG lExitCode;   /*   16 */
  TAVO_DWORD dwStatus;   /*   20 */
  TAVO_DWORD dwPriority; /*   24 */
  TAVO_DWORD dwMinWorkingSet;
  TAVO_DWORD dwMaxWorkingSet;
  TAVO_DWORD dwUserTime;
  TAVO_DWORD dwKernelTime;
  TAVO_DWORD dwTotalTime;
  TAVO_DWORD dwKernelPercent;
  TAVO_DWORD dwUserPercent;
  TAVO_DWORD dwRepeatInterval;
  TAVO_DWORD dwRepeatLimit;
  TAVO_DWORD dwRepeatCount;
  TAVO_DWORD dwRepeatEndTime;
  TAVO_DWORD dwStartTime; /*   72: seconds since 1970 (UTC) */
  TAVO_DWORD dwEndTime;
  TAVO_DWORD dwElapsedTime;  /*   80 */
  unsigned char bNoParent;   /*   84 */
  char szEventId[5];         /*   85 */
  char szUserName[41];       /*   90 */
  char szSubmitMachine[16];  /*  131 */
  char szQueueName[16];      /*  147 */
  char szExecMachine[16];    /*  163 */
  char szBusinessName[33];   /*  179 */
  TAVO_DWORD dwEarlierJobNo; /*  212 */
  TAVO_DWORD dwTimeLimit;    /*  216 */
  TAVO_WORD wStartMethod;    /*  220 */
  char reserved222[6];
  char szCommand[257];        /*  228 */
  char szWorkFolder[257];     /*  485 */
  char szOutputFile[257];     /*  742 */
  char szParameters[257];     /*  999 */
  TAVO_DWORD dwConditionCode; /* 1256 */
  unsigned char bConditionText1[64];
  unsigned char bConditionText2[64];
  TAVO_WORD wWords1420[3]; /* 1388 */
  TAVO_WORD wReserved1394;
} LOGENUMINFO;
#define TAVO_LOGENUMINFO_SIZE 1396

/* Return 0 to receive the next record, anything else to stop. */
typedef TAVO_LONG (*TAVO_ENUMLOG_PROC)(LOGENUMINFO* record, void* user);

/* Selectors of TavoEnumLog2/3: 0 running and logged jobs (short form),
 * 1 the same (long form), 2 running only, 3 job log only, 4 queued only,
 * 5 job log with every state. */
TAVOAPI TAVO_DWORD TavoEnumLog(const char* server, TAVO_LONG key_job_no, TAVO_LONG bound_job_no, LOGENUMINFO* array,
                               TAVO_DWORD* count);
TAVOAPI TAVO_DWORD TavoEnumLog2(const char* server, TAVO_LONG key_job_no, TAVO_LONG bound_job_no, TAVO_DWORD selector,
                                LOGENUMINFO* array, TAVO_DWORD* count);
TAVOAPI TAVO_DWORD TavoEnumLog3(const char* server, TAVO_LONG key_job_no, TAVO_LONG bound_job_no, TAVO_DWORD date,
                                TAVO_DWORD selector, TAVO_DWORD direction, TAVO_DWORD key_kind, TAVO_DWORD* count,
                                TAVO_ENUMLOG_PROC proc, void* user);
/* Copies a file of the server machine to a local file. */
TAVOAPI TAVO_DWORD TavoCopyFile(const char* server, const char* source, const char* destination);

/* A running machine as the enumerations report it (164 bytes). */
typedef struct TAV_MACHINE_ENUMINFO {
  char szMachineName[16];
  TAVO_LONG lMaxJob;   /* -1: no limit */
  TAVO_DWORD dwRemain; /* 0 */
  TAVO_DWORD dwRunningJob;
  TAVO_DWORD dwServiceState;
  unsigned char reserved[132];
} TAV_MACHINE_ENUMINFO;

/* A job queue as the enumerations report it. */
typedef struct TAV_JOBQUEUE_ENUMINFO {
  char szQueueName[16];
  TAVO_DWORD dwType, dwCondition;
  TAVO_LONG lMaxRunning;
  TAVO_DWORD dwCurRunning, dwMaxEntry, dwCurEntry, dwEntryState, dwPickCount, dwPriority, dwRetryCount, dwRetryInterval,
      dwRetryState, dwRunningCount, dwRetryLoopCount, dwCurLoopCount;
  TAVO_DWORD dwSpare;
  TAVO_DWORD dwMachineCount;
  /* With a machine table: machine-count pointers into it (null where the
   * table lacks a machine), allocated with malloc; release with free. */
  TAV_MACHINE_ENUMINFO** ppMachines;
  void* pReserved[2];
} TAV_JOBQUEUE_ENUMINFO;

/* A job queue's settings (3444 bytes). */
typedef struct tagTAV_JOBQUEUEINFO {
  TAVO_DWORD dwType;         /* 0 a machine's own, 1 each user, 2 common */
  TAVO_DWORD dwCondition;    /* 0 open, 1 closed */
  TAVO_LONG lMaxRunning;     /* -1: no limit */
  TAVO_DWORD dwPriority;     /* 1 to 16 */
  TAVO_DWORD dwMachineCount; /* 0 to 200 */
  char szMachineNames[200][17];
  char szQueueName[16];
  TAVO_DWORD dwRetryCount;
  TAVO_DWORD dwRetryInterval; /* minutes */
} tagTAV_JOBQUEUEINFO;

/* A running machine's settings (24 bytes). */
typedef struct tagTAV_MACHINEINFO {
  char szMachineName[16];
  TAVO_DWORD dwSpare;
  TAVO_LONG lMaxJob;
} tagTAV_MACHINEINFO;

typedef struct TAV_JOBQUEUE_STATUS {
  TAVO_DWORD dwSize; /* 44 */
  char szQueueName[16];
  TAVO_DWORD dwCondition, dwMaxRunning, dwCurRunning, dwMaxEntry, dwCurEntry, dwEntryState;
} TAV_JOBQUEUE_STATUS;

/* The operation service's settings (1608 bytes). */
typedef struct TAV_OPSVC_CONFIG {
  TAVO_DWORD dwReserved[3];
  TAVO_DWORD dwMaxJobNo;
  TAVO_DWORD dwDrOka;
  char szLogFilePath[257];
  char szStdOutPath[259];
  TAVO_DWORD dwInterValOfJobStatus, dwUseOfDMOnCUI, dwQueueJobControl, dwMachineCheckIntervalTime, dwServiceStartMode,
      dwQueueJobSaveDay, dwSecurityCheck, dwAutoJobInfo, dwSamplingData, dwSamplingTime;
  char szDSN[256];
  char szTableName[256];
  char szUID[256];
  char szAuthStr[256]; /* zero when read; zero when set keeps the stored one */
  TAVO_DWORD dwEnabled;
  TAVO_DWORD dwCounterEnabled;
} TAV_OPSVC_CONFIG;

/* The operation-log settings (1132 bytes) and the job daemon's (8 bytes). */
typedef struct TAV_SOX_CONFIG {
  TAVO_DWORD dwSoxTrace, dwSoxRotateMode;
  char szSoxRotateTime[8];
  TAVO_DWORD dwSoxRotateSize;
  char szSoxLogPath[264];
  TAVO_DWORD dwSoxRetryInterval, dwSoxRetryCount, dwSoxServiceOption, dwSoxTraceRenew;
  char szFileL[261];
  char szFileS[261];
  char szFileE[262];
  TAVO_DWORD dwCreated[3][2];
  TAVO_DWORD dwFileSize[3][2];
} TAV_SOX_CONFIG;
typedef struct TAV_DM_CONFIG {
  TAVO_DWORD dwDMEnableLaunchUser;
  TAVO_DWORD dwDMRunasAdmin;
} TAV_DM_CONFIG;

typedef TAVO_LONG (*TAVO_ENUMQUEUE_PROC)(TAV_JOBQUEUE_ENUMINFO* queue, void* user);
typedef TAVO_LONG (*TAVO_ENUMMACHINE_PROC)(TAV_MACHINE_ENUMINFO* machine, void* user);
typedef TAVO_LONG (*TAVO_ENUMRELMACHINE_PROC)(const char* name, void* user);

/* Array forms: *count is the capacity in records (0: room for all); with a
 * null array only the count is returned. */
TAVOAPI TAVO_DWORD TavoEnumJobQueue(const char* server, TAV_JOBQUEUE_ENUMINFO* array, TAVO_DWORD* count,
                                    TAV_MACHINE_ENUMINFO* machines, TAVO_DWORD machine_count);
TAVOAPI TAVO_DWORD TavoEnumJobQueueAll(const char* server, TAV_JOBQUEUE_ENUMINFO* array, TAVO_DWORD* count,
                                       TAV_MACHINE_ENUMINFO* machines, TAVO_DWORD machine_count);
TAVOAPI TAVO_DWORD TavoEnumJobQueue2(const char* server, TAVO_ENUMQUEUE_PROC proc, void* user);
TAVOAPI TAVO_DWORD TavoEnumJobQueueAll2(const char* server, TAVO_ENUMQUEUE_PROC proc, void* user);
TAVOAPI TAVO_DWORD TavoEnumRelMachine(const char* server, const char* queue, char (*names)[16], TAVO_DWORD* count);
TAVOAPI TAVO_DWORD TavoEnumRelMachine2(const char* server, const char* queue, TAVO_ENUMRELMACHINE_PROC proc,
                                       void* user);
TAVOAPI TAVO_DWORD TavoEnumMachine(const char* server, TAV_MACHINE_ENUMINFO* array, TAVO_DWORD* count);
TAVOAPI TAVO_DWORD TavoEnumMachine2(const char* server, TAVO_ENUMMACHINE_PROC proc, void* user);
TAVOAPI TAVO_DWORD TavoAddMachine(const char* server, const tagTAV_MACHINEINFO* machine);
TAVOAPI TAVO_DWORD TavoUpdateMachine(const char* server, const tagTAV_MACHINEINFO* machine);
TAVOAPI TAVO_DWORD TavoDeleteMachine(const char* server, const char* name);
TAVOAPI TAVO_DWORD TavoAddJobQueue(const char* server, const tagTAV_JOBQUEUEINFO* queue);
TAVOAPI TAVO_DWORD TavoUpdateJobQueue(const char* server, const tagTAV_JOBQUEUEINFO* queue);
TAVOAPI TAVO_DWORD TavoDeleteJobQueue(const char* server, const char* name);
TAVOAPI TAVO_DWORD _TavoGetJobQueue(const char* name, TAV_JOBQUEUE_STATUS* status);
TAVOAPI TAVO_DWORD TavoGetJobQueue(const char* name, TAV_JOBQUEUE_STATUS* status);
TAVOAPI TAVO_DWORD TavoGetOpsvcInfo(const char* server, TAV_OPSVC_CONFIG* config);
TAVOAPI TAVO_DWORD TavoSetOpsvcInfo(const char* server, const TAV_OPSVC_CONFIG* config);
TAVOAPI TAVO_DWORD TavoGetSoxInfo(const char* server, TAV_SOX_CONFIG* config);
TAVOAPI TAVO_DWORD TavoSetSoxInfo(const char* server, const TAV_SOX_CONFIG* config);
TAVOAPI TAVO_DWORD TavoGetDMInfo(const char* server, TAV_DM_CONFIG* config);
TAVOAPI TAVO_DWORD TavoSetDMInfo(const char* server, const TAV_DM_CONFIG* config);
TAVOAPI TAVO_DWORD TavoCheckDMUser(const char* server, const char* user, TAVO_DWORD* result);
TAVOAPI TAVO_DWORD TavoGetLoadBalance(const char* server, TAVO_LONG* method, TAVO_LONG* option, TAVO_LONG* interval);
TAVOAPI TAVO_DWORD TavoSetLoadBalance(const char* server, TAVO_LONG method, TAVO_LONG option, TAVO_LONG interval);
TAVOAPI TAVO_DWORD TavoGetQueueSecurity(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                                        const char* queue, TAVO_LONG* rights);
TAVOAPI TAVO_DWORD TavoSetQueueSecurity(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                                        const char* queue, const TAVO_LONG* rights);

/* ---- Queued jobs ---------------------------------------------------------- */

/* One queued job as the server keeps it in its queue file (4172 bytes);
 * TavoGetQueJobDetails fills it (its size word stays 0). */
typedef struct TV_QUEUE_JOB_RECORD {
  TAVO_DWORD dwRecordSize; /*    0 */
  TAVO_DWORD dwJobNo;      /*    4 */
  TAVO_DWORD dwRootJobNo;
  TAVO_DWORD dwParentJobNo;
  TAVO_DWORD dwBoxNo; /*   16 job-net box id */
  TAVO_DWORD dwState; /*   20 */
  TAVO_DWORD dwPriority;
  TAVO_DWORD dwStdoutMode;
  TAVO_DWORD dwStdHandles[3]; /*   32 */
  TAVO_DWORD dwSubmitterPid;  /*   44 */
  TAVO_DWORD dwStartOrigin;   /*   48 */
  TAVO_DWORD dwReserved52;
  TAVO_DWORD dwRootPid;        /*   56 */
  TAVO_DWORD dwBoxCount;       /*   60 executed boxes */
  TAVO_DWORD dwBoxes[512];     /*   64 */
  TAVO_DWORD dwRepeatInterval; /* 2112 seconds */
  TAVO_DWORD dwRepeatLimit;
  TAVO_DWORD dwRepeatEndTime;
  TAVO_DWORD dwNoWatch;
  TAVO_DWORD dwEntryTime;   /* 2128 */
  char szUserName[41];      /* 2132 */
  char szMachineName[16];   /* 2173 */
  char szQueueName[16];     /* 2189 */
  char szExecMachine[16];   /* 2205 */
  char szJobName[33];       /* 2221 business name */
  char szCommand[257];      /* 2254 */
  char szParameters[257];   /* 2511 */
  char szWorkFolder[257];   /* 2768 */
  char szEnvFile[257];      /* 3025 */
  char szStdoutFolder[257]; /* 3282 */
  unsigned char bReserved3539;
  TAVO_DWORD dwRunJobNo;  /* 3540 */
  TAVO_DWORD dwNestLevel; /* 3544 */
  TAVO_DWORD dwEarlierJobNo;
  TAVO_DWORD dwRepeatCount; /* 3552 runs so far */
  TAVO_DWORD dwTimeLimit;   /* 3556 minutes */
  TAVO_WORD wStartMethod;   /* 3560 not filled */
  unsigned char bReserved3562[6];
  TAVO_DWORD dwOptionValue;    /* 3568 */
  TAVO_DWORD dwThrowFlags;     /* 3572 */
  TAVO_DWORD dwExclusive;      /* 3576 */
  TAVO_DWORD dwExclusiveCount; /* 3580 at most 10 */
  char szExclusive[10][33];    /* 3584 */
  char szStdoutFile[257];      /* 3914 named at submission */
  unsigned char bReserved4171;
} TV_QUEUE_JOB_RECORD;
#define TAVO_QUEUE_JOB_RECORD_SIZE 4172

/* One queued job of TavoEnumQueueJob (780 bytes). */
typedef struct TAV_QUEUEJOB_INFO {
  TAVO_DWORD dwSize; /*   0 780 */
  TAVO_DWORD dwSpare[2];
  TAVO_LONG lJobNo; /*  12 */
  TAVO_LONG lRootJobNo;
  TAVO_LONG lParentJobNo;
  TAVO_LONG lBoxNo;
  TAVO_LONG lState; /*  28 7 and 8: waiting in the queue */
  TAVO_LONG lPriority;
  TAVO_LONG lEntryTime;        /*  36 */
  char szUserName[41];         /*  40 */
  char szMachineName[16];      /*  81 */
  char szQueueName[16];        /*  97 */
  char szName[16];             /* 113 empty */
  char szJobName[33];          /* 129 business name */
  char szCommand[257];         /* 162 */
  unsigned char bStartPending; /* 419 */
  TAVO_LONG lExclusive;        /* 420 */
  TAVO_LONG lExclusiveCount;   /* 424 */
  char szExclusive[10][33];    /* 428 */
  unsigned char bSpare758[2];
  TAVO_LONG lStartOrigin; /* 760 */
  unsigned char bSpare764[16];
} TAV_QUEUEJOB_INFO;
#define TAVO_QUEUEJOB_INFO_SIZE 780

/* Return 0 for the next job, anything else to stop. */
typedef TAVO_LONG (*TAVO_ENUMQUEUEJOB_PROC)(TAV_QUEUEJOB_INFO* job, void* user);

TAVOAPI TAVO_DWORD TavoGetQueJobDetails(const char* server, TAVO_LONG job_no, const char* queue,
                                        TV_QUEUE_JOB_RECORD* record);
/* Lists the queued jobs of every queue that the caller may see; the queue
 * name is sent but not used by the server (the list is the same whatever
 * name is given). */
TAVOAPI TAVO_DWORD TavoEnumQueueJob(const char* server, const char* queue, TAVO_ENUMQUEUEJOB_PROC proc, void* user);
/* With an empty destination the job moves in its queue in front of the
 * waiting job numbered position (0 the first, -1 the end); else to the end
 * of the destination queue. */
TAVOAPI TAVO_DWORD TavoMoveQueueJob(const char* server, TAVO_LONG job_no, TAVO_LONG position, const char* queue,
                                    const char* destination);
/* mode 0 releases the named exclusive resources (33-byte slots); any other
 * mode releases every exclusive resource of the server. */
TAVOAPI TAVO_DWORD TavoFreeExclusive(const char* server, TAVO_DWORD mode, const char (*names)[33], TAVO_DWORD count);

/* ---- Calendars of the schedule service ------------------------------------ */

typedef struct CALENDARINFO {
  TAVO_DWORD dwCalendarNo; /* 0 for a new calendar */
  char szCalendarName[16];
  TAVO_WORD wFlags;
  TAVO_WORD wHolidayCount; /* holiday records that go with the header */
} CALENDARINFO;
/* A holiday record, passed through as the schedule service gives it. */
typedef struct CALENDARHOLIDAY {
  TAVO_DWORD dwWords[3];
} CALENDARHOLIDAY;
/* Return 0 for the next calendar, anything else to stop. */
typedef TAVO_LONG (*TAVO_ENUMCALENDAR_PROC)(CALENDARINFO* calendar, CALENDARHOLIDAY* holidays, void* user);
TAVOAPI TAVO_DWORD TavoAddCalendar(const char* server, const CALENDARINFO* calendar, const CALENDARHOLIDAY* holidays,
                                   TAVO_DWORD* number);
TAVOAPI TAVO_DWORD TavoUpdateCalendar(const char* server, const CALENDARINFO* calendar, const CALENDARHOLIDAY* holidays,
                                      TAVO_DWORD* number);
TAVOAPI TAVO_DWORD TavoDeleteCalendar(const char* server, TAVO_DWORD number);
/* number 0 lists every calendar. */
TAVOAPI TAVO_DWORD TavoEnumCalendar(const char* server, TAVO_DWORD number, TAVO_ENUMCALENDAR_PROC proc, void* user);

/* ---- Share paths ---------------------------------------------------------- */

/* A local path (buffer of at least 261 bytes) to \\computer\share\rest
 * through this machine's share table, in place; false when no share covers
 * it (the path is then unchanged). The 95 forms read the shares of
 * SOFTWARE\Microsoft\Windows\CurrentVersion\Network\LanMan. */
TAVOAPI TAVO_BOOL TAV_bPathToShare(char* path);
TAVOAPI TAVO_BOOL TAV_bPathToShare95(char* path);
/* \\this computer\share\rest back to the local path, in place. */
TAVOAPI TAVO_BOOL TAV_bShareToPath(char* path);
TAVOAPI TAVO_BOOL TAV_bShareToPath95(char* path);
/* The remote path of the caller's mapped drive (the path's first letter)
 * into remote (at least 256 bytes); the first drive "X:" mapped to a
 * remote path into drive. */
TAVOAPI TAVO_BOOL TAV_bDriveToRemote(const char* path, char* remote);
TAVOAPI TAVO_BOOL TAV_bRemoteToDrive(const char* remote, char* drive);

/* Users and rights. */
typedef TAVO_LONG (*TAVO_ENUMUSER_PROC)(const char* name, const char* full_name, void* user);
typedef TAVO_LONG (*TAVO_ENUMGROUP_PROC)(const char* name, void* user);
typedef TAVO_LONG (*TAVO_ENUMSECURITY_PROC)(const char* queue, const char* name, TAVO_DWORD rights, void* user);
TAVOAPI TAVO_DWORD TavoCheckUser(const char* server, const char* user);
TAVOAPI TAVO_DWORD TavoCheckUser2(const char* server, const char* reference, const char* user, TAVO_DWORD mask,
                                  TAVO_LONG* result);
TAVOAPI TAVO_DWORD TavoGetUserInfo(const char* server, const char* user, char* menu_file);
TAVOAPI TAVO_DWORD TavoGetUserData(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                                   TAVO_LONG* rights, char* menu_file, void* menu_data);
TAVOAPI TAVO_DWORD TavoSetUserData(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                                   const TAVO_LONG* rights, const char* menu_file, const void* menu_data);
TAVOAPI TAVO_DWORD TavoDelUserData(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                                   TAVO_DWORD rights, TAVO_DWORD menu_file, TAVO_DWORD menu_data);
TAVOAPI TAVO_DWORD TavoEnumUser(const char* server, TAVO_ENUMUSER_PROC proc, void* user);
TAVOAPI TAVO_DWORD TavoEnumGroup(const char* server, TAVO_ENUMGROUP_PROC proc, void* user);
TAVOAPI TAVO_DWORD TavoEnumSecurity(const char* server, TAVO_DWORD queue_switch, TAVO_DWORD group_switch,
                                    const char* domain, const char* queue, TAVO_ENUMSECURITY_PROC proc, void* user);
TAVOAPI TAVO_DWORD TavoGetAudit(const char* server, TAVO_LONG* on);
TAVOAPI TAVO_DWORD TavoSetAudit(const char* server, TAVO_LONG on);
TAVOAPI TAVO_DWORD TavoRefreshTvusrCache(const char* server);

/* ---- Schedules, event starts, schedule-service settings -----------------
 * Each call sends one request to the operation service, which passes it
 * on to the schedule service of that server. Dates are packed
 * year<<16|month<<8|day, times hour<<16|minute<<8|second. Errors of the
 * schedule service arrive as 0x62000000 + its code. */
typedef struct tagTAV_SCHEDULEINFO { /* head of a schedule entry, 28 bytes */
  TAVO_DWORD dwEntryNo;              /* 0  (low 16 bits used) */
  TAVO_WORD wPointCount;             /* 4  TAV_SCHEDULE_POINT records */
  TAVO_WORD wCalendarCount;          /* 6  32-bit calendar numbers */
  TAVO_WORD wNameCount;              /* 8  exclusive business names, 33 bytes each */
  TAVO_WORD wReserved;               /* 10 */
  TAVO_DWORD dwMode;                 /* 12 holiday handling, calendar and power rules */
  TAVO_DWORD dwStartDate;            /* 16 first day of validity */
  TAVO_DWORD dwEndDate;              /* 20 last day of validity, 0 = no end */
  TAVO_DWORD dwNotice;               /* 24 notice flags; 0x1000000: second job block */
} TAV_SCHEDULE_ENTRY;
#define TAV_SCHEDULE_SECOND_JOB 0x1000000u

typedef struct tagTAV_SCHJOBINFO { /* job block, 1144 bytes */
  TAVO_DWORD dwJobFlags;           /* 0  bits 0-1 priority, 0x100 output watched, 0x1000 overwrite */
  TAVO_WORD wTimeout;              /* 4  minutes, 0 none */
  TAVO_WORD wStartMethod;          /* 6  0 none, 1 as a service, 2 in the logon session */
  char szTitle[33];                /* 8  business name */
  char szJobName[257];             /* 41 program path */
  char szParameters[257];          /* 298 */
  char szWorkFolder[257];          /* 555 */
  char szQueue[16];                /* 812 */
  char szOutputFile[257];          /* 828 */
  char szUserName[41];             /* 1085 lists of schedules only */
  char szMachineName[18];          /* 1126 lists of schedules only */
} TAV_SCHEDULE_JOB;

typedef struct tagTVSS_SCHRULE { /* one time definition, 28 bytes */
  TAVO_DWORD dwNumber;           /* 0  numbered by the service on registration */
  TAVO_DWORD dwFlags;            /* 4  1 weekday form, 0x100 count, 0x200 until, 0x1000 watched */
  TAVO_DWORD dwDate;             /* 8  packed date (0 every, day 99 last) or week<<16|weekday */
  TAVO_DWORD dwOffset;           /* 12 days */
  TAVO_DWORD dwTime;             /* 16 packed time */
  TAVO_DWORD dwInterval;         /* 20 seconds */
  TAVO_DWORD dwRepeat;           /* 24 count or end time */
} TAV_SCHEDULE_POINT;

typedef struct tagTVSS_DAYITEM2 { /* one planned run of a day, 28 bytes */
  TAVO_DWORD dwEntryNo;
  TAVO_DWORD dwScheduleNo;
  TAVO_DWORD dwKindState; /* kind<<16 | state (0 not yet, 1 submitted, 2 failed) */
  TAVO_DWORD dwTime;
  TAVO_DWORD dwRepeatFlags; /* point flags & 0x3300 */
  TAVO_DWORD dwInterval;
  TAVO_DWORD dwRepeat;
} TAV_DAY_RUN;

typedef struct tagTAV_SCHEVENTINFO { /* head of an event-start entry, 100 bytes */
  TAVO_DWORD dwEntryNo;              /* 0 */
  TAVO_WORD wEventCount;             /* 4  5-byte event identifiers */
  TAVO_WORD wNameCount;              /* 6  33-byte exclusive business names */
  TAVO_DWORD dwState;                /* 8  bit 0 enabled */
  TAVO_DWORD dwStartDate;            /* 12 */
  TAVO_DWORD dwEndDate;              /* 16 */
  TAVO_DWORD dwLastDate;             /* 20 lists only */
  TAVO_DWORD dwLastTime;             /* 24 lists only */
  char szLastEvent[5];               /* 28 lists only */
  char szLastMessage[67];            /* 33 lists only */
} TAV_SCHEVENT_ENTRY;

typedef struct tagTAV_CALENDARINFO { /* head of a calendar, 24 bytes */
  TAVO_DWORD dwNumber;
  char szName[16];
  TAVO_WORD wFlags;
  TAVO_WORD wHolidayCount; /* 12-byte holiday rules follow */
} TAV_CALENDAR_ENTRY;

typedef struct TAV_PLANSVC_CONFIG { /* schedule service settings, 12 bytes */
  TAVO_WORD wSavePeriod;            /* days finished schedules stay, 0 to 10 */
  TAVO_WORD wPowerCheck;            /* 1 the power calendar is checked */
  TAVO_DWORD dwNotice;              /* bits 0, 1, 16, 17 */
  unsigned char bHour, bMinute;     /* time of the left-over notice */
  TAVO_WORD wReserved;
} TAV_PLANSVC_CONFIG;

/* Callbacks return 0 for the next entry, anything else to stop. */
typedef TAVO_LONG (*TAVO_ENUMSCHEDULE_PROC)(TAV_SCHEDULE_ENTRY* head, TAV_SCHEDULE_JOB* job, TAV_SCHEDULE_POINT* points,
                                            TAVO_DWORD* calendars, char* names, TAV_SCHEDULE_JOB* second_job,
                                            void* user);
typedef TAVO_LONG (*TAVO_ENUMDAYSCHEDULE_PROC)(TAV_DAY_RUN* run, void* user);
typedef TAVO_LONG (*TAVO_ENUMSCHEVENT_PROC)(TAV_SCHEVENT_ENTRY* head, TAV_SCHEDULE_JOB* job, char* events, char* names,
                                            void* user);

TAVOAPI TAVO_DWORD TavoAddSchedule(const char* server, const TAV_SCHEDULE_ENTRY* head, const TAV_SCHEDULE_JOB* job,
                                   const TAV_SCHEDULE_POINT* points, const TAVO_DWORD* calendars, const char* names,
                                   const TAV_SCHEDULE_JOB* second_job, TAVO_DWORD* entry_no);
TAVOAPI TAVO_DWORD TavoUpdateSchedule(const char* server, const TAV_SCHEDULE_ENTRY* head, const TAV_SCHEDULE_JOB* job,
                                      const TAV_SCHEDULE_POINT* points, const TAVO_DWORD* calendars, const char* names,
                                      const TAV_SCHEDULE_JOB* second_job, TAVO_DWORD* entry_no);
TAVOAPI TAVO_DWORD TavoDeleteSchedule(const char* server, TAVO_DWORD entry_no);
TAVOAPI TAVO_DWORD TavoClearSchedule(const char* server);
TAVOAPI TAVO_DWORD TavoEnumSchedule(const char* server, TAVO_DWORD entry_no, TAVO_ENUMSCHEDULE_PROC proc, void* user);
TAVOAPI TAVO_DWORD TavoEnumDaySchedule(const char* server, TAVO_DWORD date, TAVO_ENUMDAYSCHEDULE_PROC proc, void* user);
TAVOAPI TAVO_DWORD TavoChangeSchedule(const char* server, TAVO_DWORD entry_no, TAVO_DWORD schedule_no, TAVO_DWORD date,
                                      TAVO_DWORD time, TAV_SCHEDULE_POINT point, TAVO_DWORD power_check);
TAVOAPI TAVO_DWORD TavoTriggerSchedule(const char* server, TAVO_DWORD entry_no, TAVO_DWORD schedule_no, TAVO_DWORD date,
                                       TAVO_DWORD time, TAV_SCHEDULE_POINT point, TAVO_DWORD* state,
                                       TAVO_DWORD* start_time, TAVO_DWORD* reserved);
TAVOAPI TAVO_DWORD TavoCancelSchedule(const char* server, TAVO_DWORD entry_no, TAVO_DWORD schedule_no, TAVO_DWORD date,
                                      TAVO_DWORD time);
TAVOAPI TAVO_DWORD TavoAddSchevent(const char* server, const TAV_SCHEVENT_ENTRY* head, const TAV_SCHEDULE_JOB* job,
                                   const char* events, const char* names, TAVO_DWORD* entry_no);
TAVOAPI TAVO_DWORD TavoUpdateSchevent(const char* server, const TAV_SCHEVENT_ENTRY* head, const TAV_SCHEDULE_JOB* job,
                                      const char* events, const char* names, TAVO_DWORD* entry_no);
TAVOAPI TAVO_DWORD TavoDeleteSchevent(const char* server, TAVO_DWORD entry_no);
TAVOAPI TAVO_DWORD TavoClearSchevent(const char* server);
TAVOAPI TAVO_DWORD TavoEnumSchevent(const char* server, TAVO_DWORD entry_no, TAVO_ENUMSCHEVENT_PROC proc, void* user);
TAVOAPI TAVO_DWORD TavoChangeSchevent(const char* server, TAVO_DWORD entry_no, TAVO_DWORD on);
TAVOAPI TAVO_DWORD TavoTriggerSchevent(const char* server, TAVO_DWORD entry_no, TAVO_DWORD* first, TAVO_DWORD* date,
                                       TAVO_DWORD* third);
TAVOAPI TAVO_DWORD TavoGetPlansvcInfo(const char* server, TAV_PLANSVC_CONFIG* config);
TAVOAPI TAVO_DWORD TavoSetPlansvcInfo(const char* server, const TAV_PLANSVC_CONFIG* config);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(THROWINFO_V2) == TAVO_THROWINFO_V2_SIZE);
static_assert(sizeof(THROWINFO_V3) == TAVO_THROWINFO_V3_SIZE);
static_assert(sizeof(THROWINFO) == TAVO_THROWINFO_SIZE);
static_assert(sizeof(THROWINFOEX_V2) == TAVO_THROWINFOEX_V2_SIZE);
static_assert(sizeof(THROWINFOEX_V3) == TAVO_THROWINFOEX_V3_SIZE);
static_assert(sizeof(THROWINFOEX) == TAVO_THROWINFOEX_SIZE);
static_assert(sizeof(JOBINFO_V2) == TAVO_JOBINFO_V2_SIZE);
static_assert(sizeof(JOBINFO) == TAVO_JOBINFO_SIZE);
static_assert(sizeof(LOGENUMINFO) == TAVO_LOGENUMINFO_SIZE);
static_assert(__builtin_offsetof(LOGENUMINFO, szUserName) == 90);
static_assert(__builtin_offsetof(LOGENUMINFO, dwEarlierJobNo) == 212);
static_assert(__builtin_offsetof(LOGENUMINFO, szCommand) == 228);
static_assert(__builtin_offsetof(LOGENUMINFO, dwConditionCode) == 1256);
static_assert(sizeof(TAV_MACHINE_ENUMINFO) == 164);
static_assert(sizeof(tagTAV_JOBQUEUEINFO) == 3444);
static_assert(sizeof(tagTAV_MACHINEINFO) == 24);
static_assert(sizeof(TAV_JOBQUEUE_STATUS) == 44);
static_assert(sizeof(TAV_OPSVC_CONFIG) == 1608);
static_assert(sizeof(TAV_SOX_CONFIG) == 1132);
static_assert(sizeof(TAV_SCHEDULE_ENTRY) == 28);
static_assert(sizeof(TAV_SCHEDULE_JOB) == 1144);
static_assert(__builtin_offsetof(TAV_SCHEDULE_JOB, szQueue) == 812);
static_assert(__builtin_offsetof(TAV_SCHEDULE_JOB, szMachineName) == 1126);
static_assert(sizeof(TAV_SCHEDULE_POINT) == 28);
static_assert(sizeof(TAV_DAY_RUN) == 28);
static_assert(sizeof(TAV_SCHEVENT_ENTRY) == 100);
static_assert(__builtin_offsetof(TAV_SCHEVENT_ENTRY, szLastMessage) == 33);
static_assert(sizeof(TAV_CALENDAR_ENTRY) == 24);
static_assert(sizeof(TAV_PLANSVC_CONFIG) == 12);
static_assert(sizeof(TV_QUEUE_JOB_RECORD) == TAVO_QUEUE_JOB_RECORD_SIZE);
static_assert(__builtin_offsetof(TV_QUEUE_JOB_RECORD, dwRepeatInterval) == 2112);
static_assert(__builtin_offsetof(TV_QUEUE_JOB_RECORD, szUserName) == 2132);
static_assert(__builtin_offsetof(TV_QUEUE_JOB_RECORD, dwRunJobNo) == 3540);
static_assert(__builtin_offsetof(TV_QUEUE_JOB_RECORD, wStartMethod) == 3560);
static_assert(__builtin_offsetof(TV_QUEUE_JOB_RECORD, szExclusive) == 3584);
static_assert(__builtin_offsetof(TV_QUEUE_JOB_RECORD, szStdoutFile) == 3914);
static_assert(sizeof(TAV_QUEUEJOB_INFO) == TAVO_QUEUEJOB_INFO_SIZE);
static_assert(__builtin_offsetof(TAV_QUEUEJOB_INFO, szCommand) == 162);
static_assert(__builtin_offsetof(TAV_QUEUEJOB_INFO, lExclusive) == 420);
static_assert(__builtin_offsetof(TAV_QUEUEJOB_INFO, lStartOrigin) == 760);
static_assert(sizeof(CALENDARINFO) == 24);
static_assert(sizeof(CALENDARHOLIDAY) == 12);
#endif

#endif /* TAVO_API_TAVO_H_ */
