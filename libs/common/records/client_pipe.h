// TAV_CLIENT_ELEM, the record of the operation service's client pipes
// (tavoCLN and the older tavlk, tvlk, tavoenv, mnu), as far as the console
// commands' library speaks it: the 12-byte header, the hello and the rights
// query on an open pipe. Little-endian; texts CP932, NUL-terminated in their
// fields; bodies zero-filled before they are built.
//
// Header:  0 u32 record id   4 i32 count or status   8 u32 body length
//         12 body (up to 32000 bytes)
// A request is written as one message; the service answers each request
// with one reply message of the connection's reply size (4012 bytes unless
// the hello fixed another), header fields it does not set keeping the
// request's values.
//
// Hello body (id 1, reply 256 with the caller's permission word as count):
//   0 char[6] client version ("07.20")   6 char[16] server name
//  22 char[41] user name                63 char[16] computer name
//  79 char[6] program tag
// The service takes the caller from the pipe's peer, not from the user
// field; a user field naming anybody else is refused.
//
// Rights query body (id 69, TAVO_COM_SECURITYCHECK; reply 325): the service
// turns it into the rights lookup GETUSERINFO (kind word 1, or 2 with a
// queue name; bit 0x10000000 for a group) and answers, on success, count 0,
// body length 0, body word 0 = the rights word of the name on the server;
// on failure the result reply 259 (count -1, body length 8: code, detail).
//   0 u32 0   4 u32 rights mask the caller wants (not read by the service)
//   8 u32 0  12 u32 0
//  16 char[16] reference server (whose rights store is consulted)
//  32 u32 group flag (1: the name is a group's)
//  36 char[41] user or group name
//  77 char[19] job queue name (empty: the server's rights)
//  96 end
#pragma once

#include <cstddef>
#include <string>

#include "libs/common/records/fields.h"

namespace common {

inline constexpr std::size_t kClientHeaderSize = 12;
inline constexpr std::size_t kClientBodyMax = 32000;
inline constexpr std::size_t kClientRecordMax = kClientHeaderSize + kClientBodyMax;  // 32012
inline constexpr std::size_t kClientReplySize = 4012;                                // default reply size

// Record ids used here.
inline constexpr DWORD TVLK_RECID_COM_NAME = 1;
inline constexpr DWORD TVLK_RECID_RSP_NAME = 256;
inline constexpr DWORD TVLK_RECID_RSP_RESULT = 259;
// The job monitor's requests and their replies.
inline constexpr DWORD TVLK_RECID_COM_START = 2;
inline constexpr DWORD TVLK_RECID_COM_ABORT = 3;
inline constexpr DWORD TVLK_RECID_COM_JINFO = 4;
inline constexpr DWORD TAVO_COM_REQUEST_ENVDATA = 8;
inline constexpr DWORD TVLK_RECID_COM_JNTPAUSE = 10;
inline constexpr DWORD TVLK_RECID_COM_JNTRESTART = 11;
inline constexpr DWORD TVLK_RECID_COM_QINFO = 12;
inline constexpr DWORD TVLK_RECID_COM_QJOBDEL = 13;
inline constexpr DWORD TVLK_RECID_COM_QJOBCANCEL = 14;
inline constexpr DWORD TVLK_RECID_COM_QJOBCHGPRI = 15;
inline constexpr DWORD TAVO_COM_REQUEST_JOBQUE = 52;
inline constexpr DWORD TVLK_RECID_COM_QJOBPENDING = 97;
inline constexpr DWORD TVLK_RECID_COM_QJOBMOVE = 98;
inline constexpr DWORD TVLK_RECID_COM_QJOBMOUNTMOVE = 99;
inline constexpr DWORD TVLK_RECID_COM_EXCLUSIVEOPEN = 101;
inline constexpr DWORD TVLK_RECID_COM_LOOPJOBSTOP = 102;
inline constexpr DWORD TVLK_RECID_COM_LOOPJOBCONTINU = 103;
inline constexpr DWORD TVLK_RECID_RSP_JINFO = 257;    // job records
inline constexpr DWORD TVLK_RECID_RSP_JOBTIME = 260;  // server time, before the job records
inline constexpr DWORD TVLK_RECID_RSP_START = 261;
inline constexpr DWORD TVLK_RECID_RSP_ENVDATA = 264;
inline constexpr DWORD TVLK_RECID_RSP_JOBQUE = 268;     // queued-job records
inline constexpr DWORD TVLK_RECID_RSP_QUEUETIME = 271;  // server time, before the queued jobs
inline constexpr DWORD TAVO_RSP_REQUEST_JOBQUE = 308;   // the job-queue list
// Count words of the record sets.
inline constexpr LONG kClientSetEnd = -1;
inline constexpr LONG kClientSetBusy = -16;
inline constexpr DWORD TAVO_COM_SECURITYCHECK = 69;
inline constexpr DWORD TAVO_RSP_SECURITYCHECK = 256 + TAVO_COM_SECURITYCHECK;  // 325
inline constexpr DWORD TVLK_RECID_COM_DISCON = 0xFFFFFFFFu;
// Hello refusals (also carried as the reply id).
inline constexpr DWORD kClientHelloRefused = 0xFFFF0100u;
inline constexpr DWORD kClientVersionRefused = 0xFFFF0101u;

// The version text clients of this release send.
inline constexpr char kClientVersion[] = "07.20";
// The job monitor's own version and program tags. The service knows the
// monitor by either tag: its own "TWTCH" and the "GLEAM" the monitor says.
inline constexpr char kMonitorVersion[] = "07.10";
inline constexpr char kMonitorTag[] = "GLEAM";
inline constexpr char kMonitorTagOld[] = "TWTCH";

struct TAV_CLIENT_HEADER {
  DWORD RecordId;
  LONG Count;
  DWORD BodyLength;
};
static_assert(sizeof(TAV_CLIENT_HEADER) == kClientHeaderSize);
static_assert(offsetof(TAV_CLIENT_HEADER, Count) == 4);
static_assert(offsetof(TAV_CLIENT_HEADER, BodyLength) == 8);

struct TAV_CLIENT_HELLO {
  char Version[6];
  char ServerName[16];
  char UserName[41];
  char ComputerName[16];
  char ProgramTag[6];
};
inline constexpr std::size_t kClientHelloSize = 85;
static_assert(sizeof(TAV_CLIENT_HELLO) == kClientHelloSize);
static_assert(offsetof(TAV_CLIENT_HELLO, ServerName) == 6);
static_assert(offsetof(TAV_CLIENT_HELLO, UserName) == 22);
static_assert(offsetof(TAV_CLIENT_HELLO, ComputerName) == 63);
static_assert(offsetof(TAV_CLIENT_HELLO, ProgramTag) == 79);

// The body of the hello's answer (reply 256, and the refusals 0xFFFF0100
// and 0xFFFF0101, body length 28): the service's version, its
// installation kind and the server name it was configured with.
struct TAV_CLIENT_HELLO_REPLY {
  char Version[8];
  DWORD InstallKind;
  char ServerName[16];
};
inline constexpr std::size_t kClientHelloReplySize = 28;
static_assert(sizeof(TAV_CLIENT_HELLO_REPLY) == kClientHelloReplySize);
static_assert(offsetof(TAV_CLIENT_HELLO_REPLY, InstallKind) == 8);
static_assert(offsetof(TAV_CLIENT_HELLO_REPLY, ServerName) == 12);

struct TAV_CLIENT_SECURITYCHECK {
  DWORD Reserved0;
  DWORD WantedRights;
  DWORD Reserved8;
  DWORD Reserved12;
  char ServerName[16];
  DWORD GroupFlag;
  char Name[41];
  char QueueName[19];
};
inline constexpr std::size_t kClientSecurityCheckSize = 96;
static_assert(sizeof(TAV_CLIENT_SECURITYCHECK) == kClientSecurityCheckSize);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, WantedRights) == 4);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, ServerName) == 16);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, GroupFlag) == 32);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, Name) == 36);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, QueueName) == 77);

// ---- The job monitor's records -----------------------------------------------

// TVLK_JINFO_REQUEST, the body of TVLK_RECID_COM_JINFO (36 bytes).
//   0 date mode (1: jobs started on or after the date)  4 char[12] date "%04d/%02d/%02d"
//  16 restart (1: a full answer)  20 job-number mode  24 8 bytes not read  32 job number
struct TVLK_JINFO_REQUEST {
  DWORD DateMode;
  char StartDate[12];
  DWORD Restart;
  DWORD NumberMode;
  BYTE Reserved24[8];
  DWORD JobNo;
};
inline constexpr std::size_t kJobInfoRequestSize = 36;
static_assert(sizeof(TVLK_JINFO_REQUEST) == kJobInfoRequestSize);
static_assert(offsetof(TVLK_JINFO_REQUEST, StartDate) == 4);
static_assert(offsetof(TVLK_JINFO_REQUEST, Restart) == 16);
static_assert(offsetof(TVLK_JINFO_REQUEST, NumberMode) == 20);
static_assert(offsetof(TVLK_JINFO_REQUEST, JobNo) == 32);

// The body of TAVO_COM_REQUEST_JOBQUE and TVLK_RECID_COM_QINFO (36 bytes):
// the queue list asks with word 16 = 1, the queued jobs with zeros.
struct TVLK_QUEUE_REQUEST {
  BYTE Reserved0[16];
  DWORD Mode;
  BYTE Reserved20[16];
};
inline constexpr std::size_t kQueueRequestSize = 36;
static_assert(sizeof(TVLK_QUEUE_REQUEST) == kQueueRequestSize);
static_assert(offsetof(TVLK_QUEUE_REQUEST, Mode) == 16);

// TVLK_JOB_RECORD, one job of a 257 reply for clients of "07.10" and later:
// this fixed part, then three counted texts (u16 length with the NUL, the
// text and its NUL): the command, the run folder, the parameters.
// RecordSize counts the fixed part and the texts. Records follow each other
// from body offset 0 without padding, so a reader copies each one out.
//   0 u16 RecordSize  2 u16 JobFlags  4 u16 BoxNo  6 u16 Word6  8 u16 HasChildren
//  12 JobNo  16 RootJobNo  20 ParentJobNo  24 ExitCode  28 Status  32 Priority
//  36 MinWorkingSet  40 MaxWorkingSet  44 TotalTime  48 KernelPercent
//  52 EarlierJobNo  56 TimeLimit  60 u16 StartMethod  68 ConditionResult
//  72 StartTime  76 EndTime  80 char[5] EventId  85 char[16] SubmitMachine
// 101 char[16] QueueName  117 char[16] ExecMachine  133 char[33] BusinessName
// 166 char[41] UserName  207 char[9] OutputName (base name of the output file)
// 216 ConditionCode  220 char[64] ConditionText1  284 char[64] ConditionText2
// 348 6 bytes zero  354 the texts
// JobFlags: low 4 bits the kind (5 job net); 0x400 output appended, 0x800
// the output name names a file holding the output file's name, 0x1000
// output kept, 0x2000 continued, 0x4000 repeating, 0x8000 started by the
// schedule service.
#pragma pack(push, 2)
struct TVLK_JOB_RECORD {
  WORD RecordSize;
  WORD JobFlags;
  WORD BoxNo;
  WORD Word6;
  WORD HasChildren;
  WORD Reserved10;
  DWORD JobNo;
  DWORD RootJobNo;
  DWORD ParentJobNo;
  DWORD ExitCode;
  DWORD Status;
  DWORD Priority;
  DWORD MinWorkingSet;
  DWORD MaxWorkingSet;
  DWORD TotalTime;
  DWORD KernelPercent;
  DWORD EarlierJobNo;
  DWORD TimeLimit;
  WORD StartMethod;
  BYTE Reserved62[6];
  DWORD ConditionResult;
  DWORD StartTime;
  DWORD EndTime;
  char EventId[5];
  char SubmitMachine[16];
  char QueueName[16];
  char ExecMachine[16];
  char BusinessName[33];
  char UserName[41];
  char OutputName[9];
  DWORD ConditionCode;
  char ConditionText1[64];
  char ConditionText2[64];
  BYTE Reserved348[6];
};
#pragma pack(pop)
inline constexpr std::size_t kClientJobFixedSize = 354;
inline constexpr std::size_t kClientJobTextMax = 257;  // text bytes of one counted text, NUL included
inline constexpr std::size_t kClientJobRecordMax = kClientJobFixedSize + 3 * (2 + kClientJobTextMax);
static_assert(sizeof(TVLK_JOB_RECORD) == kClientJobFixedSize);
static_assert(offsetof(TVLK_JOB_RECORD, JobFlags) == 2);
static_assert(offsetof(TVLK_JOB_RECORD, BoxNo) == 4);
static_assert(offsetof(TVLK_JOB_RECORD, HasChildren) == 8);
static_assert(offsetof(TVLK_JOB_RECORD, JobNo) == 12);
static_assert(offsetof(TVLK_JOB_RECORD, RootJobNo) == 16);
static_assert(offsetof(TVLK_JOB_RECORD, ParentJobNo) == 20);
static_assert(offsetof(TVLK_JOB_RECORD, ExitCode) == 24);
static_assert(offsetof(TVLK_JOB_RECORD, Status) == 28);
static_assert(offsetof(TVLK_JOB_RECORD, Priority) == 32);
static_assert(offsetof(TVLK_JOB_RECORD, MinWorkingSet) == 36);
static_assert(offsetof(TVLK_JOB_RECORD, MaxWorkingSet) == 40);
static_assert(offsetof(TVLK_JOB_RECORD, TotalTime) == 44);
static_assert(offsetof(TVLK_JOB_RECORD, KernelPercent) == 48);
static_assert(offsetof(TVLK_JOB_RECORD, EarlierJobNo) == 52);
static_assert(offsetof(TVLK_JOB_RECORD, TimeLimit) == 56);
static_assert(offsetof(TVLK_JOB_RECORD, StartMethod) == 60);
static_assert(offsetof(TVLK_JOB_RECORD, ConditionResult) == 68);
static_assert(offsetof(TVLK_JOB_RECORD, StartTime) == 72);
static_assert(offsetof(TVLK_JOB_RECORD, EndTime) == 76);
static_assert(offsetof(TVLK_JOB_RECORD, EventId) == 80);
static_assert(offsetof(TVLK_JOB_RECORD, SubmitMachine) == 85);
static_assert(offsetof(TVLK_JOB_RECORD, QueueName) == 101);
static_assert(offsetof(TVLK_JOB_RECORD, ExecMachine) == 117);
static_assert(offsetof(TVLK_JOB_RECORD, BusinessName) == 133);
static_assert(offsetof(TVLK_JOB_RECORD, UserName) == 166);
static_assert(offsetof(TVLK_JOB_RECORD, OutputName) == 207);
static_assert(offsetof(TVLK_JOB_RECORD, ConditionCode) == 216);
static_assert(offsetof(TVLK_JOB_RECORD, ConditionText1) == 220);
static_assert(offsetof(TVLK_JOB_RECORD, ConditionText2) == 284);
static_assert(offsetof(TVLK_JOB_RECORD, Reserved348) == 348);

// One job of a 257 reply as its writer and its readers hold it: the fixed
// part and the three texts (CP932, without NUL).
struct ClientJobRecord {
  TVLK_JOB_RECORD fixed{};
  std::string command, run_folder, parameters;
};
// Writes the record (RecordSize filled in) into out, which holds at least
// kClientJobRecordMax bytes; texts longer than 256 bytes are cut. Returns
// the record's size.
std::size_t EncodeClientJobRecord(const ClientJobRecord& r, unsigned char* out);
// Reads one record from the bytes left in a body. Returns its size, or 0
// when it does not fit: a size word below the fixed part or past the bytes,
// or a counted text that runs past the record. Earlier layouts are not read.
std::size_t DecodeClientJobRecord(const unsigned char* p, std::size_t left, ClientJobRecord* out);

// TAV_JOBQUEUE_LIST_ENTRY, one job queue of a 308 reply (56 bytes; clients
// below "03.00" get the first 48).
struct TAV_JOBQUEUE_LIST_ENTRY {
  char QueueName[16];
  DWORD Type;
  DWORD Condition;  // 1: closed
  LONG MaxRunning;  // -1: no limit
  DWORD CurRunning;
  DWORD MaxEntries;
  DWORD CurEntries;
  DWORD Priority;
  DWORD Reserved44;
  DWORD RetryCount;
  DWORD RetryInterval;
};
inline constexpr std::size_t kJobQueueListEntrySize = 56;
inline constexpr std::size_t kJobQueueListEntrySizeOld = 48;
static_assert(sizeof(TAV_JOBQUEUE_LIST_ENTRY) == kJobQueueListEntrySize);
static_assert(offsetof(TAV_JOBQUEUE_LIST_ENTRY, Type) == 16);
static_assert(offsetof(TAV_JOBQUEUE_LIST_ENTRY, MaxRunning) == 24);
static_assert(offsetof(TAV_JOBQUEUE_LIST_ENTRY, CurEntries) == 36);
static_assert(offsetof(TAV_JOBQUEUE_LIST_ENTRY, Priority) == 40);
static_assert(offsetof(TAV_JOBQUEUE_LIST_ENTRY, RetryCount) == 48);
static_assert(offsetof(TAV_JOBQUEUE_LIST_ENTRY, RetryInterval) == 52);

// The queued jobs of a 268 reply are TAV_QUEUEJOB_INFO records
// (queue_job_record.h), each starting with its own size.

// Reply 264 (TAVO_COM_REQUEST_ENVDATA) as the monitor reads it: record
// offsets (header included) of the number of monitored jobs and of the
// standard-output share text.
inline constexpr std::size_t kEnvReplyMaxJobsAt = 24;
inline constexpr std::size_t kEnvReplyStdoutShareAt = 289;

// Control bodies. The machine and queue names the monitor adds are not
// read by the service.
// TVLK_RECID_COM_ABORT (24 bytes).
struct TVLK_ABORT_BODY {
  DWORD Reserved0;
  DWORD JobNo;
  char ExecMachine[16];
};
static_assert(sizeof(TVLK_ABORT_BODY) == 24);
static_assert(offsetof(TVLK_ABORT_BODY, JobNo) == 4);
static_assert(offsetof(TVLK_ABORT_BODY, ExecMachine) == 8);
// TVLK_RECID_COM_JNTPAUSE, _JNTRESTART, _LOOPJOBSTOP (20 bytes).
struct TVLK_JOB_CONTROL_BODY {
  DWORD JobNo;
  char ExecMachine[16];
};
static_assert(sizeof(TVLK_JOB_CONTROL_BODY) == 20);
// TVLK_RECID_COM_LOOPJOBCONTINU (20 bytes): the repeat settings of the job.
struct TVLK_LOOP_CONTINUE_BODY {
  DWORD JobNo;
  DWORD RepeatInterval;  // seconds
  DWORD RepeatLimit;
  DWORD RepeatsDone;
  DWORD RepeatEndTime;  // seconds since 1970
};
static_assert(sizeof(TVLK_LOOP_CONTINUE_BODY) == 20);
// TVLK_RECID_COM_QJOBDEL, _QJOBCANCEL, _QJOBCHGPRI, _QJOBPENDING (20 bytes).
struct TVLK_QJOB_BODY {
  DWORD JobNo;
  char QueueName[16];
};
static_assert(sizeof(TVLK_QJOB_BODY) == 20);
// TVLK_RECID_COM_QJOBMOVE (within the queue) and _QJOBMOUNTMOVE (to the
// target queue), 40 bytes; AtJobNo 0: no job to take the place of.
struct TVLK_QJOB_MOVE_BODY {
  DWORD JobNo;
  DWORD AtJobNo;
  char SourceQueue[16];
  char TargetQueue[16];
};
static_assert(sizeof(TVLK_QJOB_MOVE_BODY) == 40);
static_assert(offsetof(TVLK_QJOB_MOVE_BODY, SourceQueue) == 8);
static_assert(offsetof(TVLK_QJOB_MOVE_BODY, TargetQueue) == 24);
// TVLK_RECID_COM_EXCLUSIVEOPEN (340 bytes): All 1 releases every exclusive
// resource, else Count (at most 10) names.
struct TVLK_EXCLUSIVE_OPEN_BODY {
  DWORD All;
  DWORD Count;
  char Names[10][33];
  BYTE Reserved338[2];
};
static_assert(sizeof(TVLK_EXCLUSIVE_OPEN_BODY) == 340);
static_assert(offsetof(TVLK_EXCLUSIVE_OPEN_BODY, Names) == 8);

// TVLK_RECID_COM_START, a submission (1732 bytes). The service fills
// EnvFile itself and reads the extension block only when word 1136 is not 0.
// Output modes: 0 none, 1 overwrite / 2 append the default file, 3
// overwrite / 4 append OutputFile. Priority 0 REALTIME .. 3 IDLE. Start
// method 0 unspecified, 1 service account, 2 the logged-on user.
struct TVLK_START_BODY {
  BYTE Reserved0[28];
  char QueueName[16];
  DWORD OutputMode;
  DWORD Priority;
  char RunFolder[257];
  char BusinessName[33];
  char Command[257];
  char Parameters[257];
  char EnvFile[257];
  BYTE Reserved1113[3];
  DWORD TimeLimit;  // minutes, 0 none
  WORD StartMethod;
  BYTE Reserved1122[6];
  DWORD OptionValue;
  DWORD ThrowFlags;
  DWORD ExclusiveFlag;
  DWORD ExclusiveCount;
  char ExclusiveNames[10][33];
  char OutputFile[257];
  BYTE Reserved1731;
};
inline constexpr std::size_t kStartBodySize = 1732;
static_assert(sizeof(TVLK_START_BODY) == kStartBodySize);
static_assert(offsetof(TVLK_START_BODY, QueueName) == 28);
static_assert(offsetof(TVLK_START_BODY, OutputMode) == 44);
static_assert(offsetof(TVLK_START_BODY, Priority) == 48);
static_assert(offsetof(TVLK_START_BODY, RunFolder) == 52);
static_assert(offsetof(TVLK_START_BODY, BusinessName) == 309);
static_assert(offsetof(TVLK_START_BODY, Command) == 342);
static_assert(offsetof(TVLK_START_BODY, Parameters) == 599);
static_assert(offsetof(TVLK_START_BODY, EnvFile) == 856);
static_assert(offsetof(TVLK_START_BODY, TimeLimit) == 1116);
static_assert(offsetof(TVLK_START_BODY, StartMethod) == 1120);
static_assert(offsetof(TVLK_START_BODY, OptionValue) == 1128);
static_assert(offsetof(TVLK_START_BODY, ExclusiveFlag) == 1136);
static_assert(offsetof(TVLK_START_BODY, ExclusiveCount) == 1140);
static_assert(offsetof(TVLK_START_BODY, ExclusiveNames) == 1144);
static_assert(offsetof(TVLK_START_BODY, OutputFile) == 1474);

}  // namespace common
