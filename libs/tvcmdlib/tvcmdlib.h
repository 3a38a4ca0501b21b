/* The console commands' library, libtvcmdlib.so: texts and exit-code
 * messages on standard output, installation facts and the default server,
 * service control, rights checks and the records of the client and
 * schedule pipes. Every operation is a plain C export; TvcOrdinalName maps
 * the library's operation numbers to them.
 *
 * Results: nonzero for success unless a line says otherwise. The last
 * argument is a 32-bit detail word that receives a Windows error code (or,
 * where a line says so, an exit code of the commands' table), which the
 * caller may later hand to CmdPrintCodeMessage.
 *
 * Texts are CP932 (Shift-JIS). Printed texts go to standard output in the
 * terminal's charset; the standard-handle argument is always -11. */
#ifndef TAVO_OUTSIDE_TVCMDLIB_H
#define TAVO_OUTSIDE_TVCMDLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t TVC_BOOL;
#define TVC_STD_OUTPUT_HANDLE (-11)
#define TVC_INVALID_PIPE (-1)

/* A pipe or schedule-session record: its first word is the handle,
 * TVC_INVALID_PIPE while nothing is open. Handles are small numbers, never
 * addresses; a stale one gives ERROR_INVALID_HANDLE. */
typedef struct TVC_PIPE {
  int32_t hPipe;
} TVC_PIPE;

/* The rights wanted of a pipe's server (#7), passed by value: 28 bytes. */
typedef struct TVC_RIGHTQUERY {
  uint32_t dwReserved0; /*  0: 0 */
  uint32_t dwMask;      /*  4: rights bits wanted; any one of them allows */
  uint32_t dwReserved8; /*  8: 0 */
  char szServer[16];    /* 12: the server whose rights store is asked */
} TVC_RIGHTQUERY;

/* A service's status as the service manager reports it (#14). */
typedef struct TVC_SERVICE_STATUS {
  uint32_t dwServiceType;
  uint32_t dwCurrentState; /* 1 stopped ... 7 paused */
  uint32_t dwControlsAccepted;
  uint32_t dwWin32ExitCode;
  uint32_t dwServiceSpecificExitCode;
  uint32_t dwCheckPoint;
  uint32_t dwWaitHint;
} TVC_SERVICE_STATUS;

/* Installation flags (#5). */
#define TVC_INSTALL_TAVO_KEY 0x01u  /* SOFTWARE\Halvik\TAVO */
#define TVC_INSTALL_BRAND_KEY 0x02u /* SOFTWARE\Halvik\ORTV (wins) */
#define TVC_INSTALL_SERVER 0x10u
#define TVC_INSTALL_CLIENT 0x20u

/* Service control modes (#13). */
#define TVC_SERVICE_START 0u
#define TVC_SERVICE_STOP 1u
#define TVC_SERVICE_PAUSE 2u
#define TVC_SERVICE_CONTINUE 3u

/* #1: writes the text unchanged; the result is 1 when all was written. */
TVC_BOOL CmdPrintText(const char* text, int32_t std_handle, uint32_t* detail);
/* #2: writes the message of an exit code with the detail code; a nonzero
 * *detail (a further detail number) is shown too. */
TVC_BOOL CmdPrintCodeMessage(uint32_t code, uint32_t detail_code, int32_t std_handle, uint32_t* detail);
/* #25: the same, for the operation-log command. */
TVC_BOOL CmdPrintAuditCodeMessage(uint32_t code, uint32_t detail_code, int32_t std_handle, uint32_t* detail);
/* The message text of an exit code (CP932, no line end), never null. */
const char* CmdCodeMessageText(uint32_t code);

/* #3: the installation folder (PathName of the product key) into a
 * 260-byte buffer. */
TVC_BOOL CmdGetInstallFolder(char* buffer, uint32_t* detail);
/* #4: the default server: SERVER_NAME of section Control of TAVO.INI in
 * the installation folder (or WIN32\TAVO.INI below it). 1 and the name in
 * a buffer of at least 16 bytes; 0 with *code the exit code to report: 53
 * when the installation folder cannot be read, 52 when no name is set. */
TVC_BOOL CmdGetDefaultServer(char* buffer, uint32_t* code);
/* #5: the installation flags; 0 when neither product key can be read. */
TVC_BOOL CmdGetInstallFlags(uint32_t* flags, uint32_t* detail);

/* #13: starts, stops, pauses or continues a service of computer ("" or
 * null: this one) and waits until it has reached that state: 120 seconds
 * at most (TAVO_SERVICE_WAIT_SECONDS of the environment, 1 to 86400, sets
 * another bound), then 0 with ERROR_SERVICE_REQUEST_TIMEOUT. */
TVC_BOOL CmdControlService(const char* computer, const char* service, uint32_t mode, uint32_t* detail);
/* #14: the service's status. */
TVC_BOOL CmdQueryService(const char* computer, const char* service, TVC_SERVICE_STATUS* status, uint32_t* detail);

/* #24: asks server's client pipe for the rights of user. 0 when the check
 * ran, *permitted then nonzero (the rights bits of mask the user holds)
 * when allowed; 0x60000002 when the server cannot be reached; another code
 * when the check failed. The server answers for the connected user only
 * (or for anybody when the service account asks). */
uint32_t CmdCheckUserRight(const char* server, const char* rights_server, const char* user, uint32_t mask,
                           uint32_t* permitted);

/* #8: opens a client pipe: pipe_path is a full path ("\\HOST\pipe\x"), a
 * format with one %s that receives the server name ("." for this
 * computer), or a bare pipe name on the server. A busy pipe is tried again
 * every interval_ms, retry times. */
TVC_BOOL CmdOpenPipe(TVC_PIPE* pipe, const char* server, const char* pipe_path, uint32_t retry, uint32_t interval_ms,
                     uint32_t* detail);
/* #7: the rights query on an open client pipe. Nonzero when the caller
 * holds one of the wanted bits; else *result is 66 (the right is missing),
 * 65 (the rights could not be determined) or 70 (the exchange failed). */
TVC_BOOL CmdCheckPipeRight(int32_t pipe, TVC_RIGHTQUERY query, uint32_t retry, uint32_t interval_ms, uint32_t* result,
                           uint32_t* detail);
/* #9: closes the pipe and sets the record's handle to TVC_INVALID_PIPE. */
TVC_BOOL CmdClosePipe(TVC_PIPE* pipe, uint32_t* detail);
/* #15: writes the buffer as one record. */
TVC_BOOL CmdWriteRequest(int32_t pipe, const void* buffer, uint32_t length, uint32_t retry, uint32_t interval_ms,
                         uint32_t* code);
/* #16: reads exactly length bytes, across records when one is shorter. */
TVC_BOOL CmdReadReply(int32_t pipe, void* buffer, uint32_t length, uint32_t retry, uint32_t interval_ms,
                      uint32_t* code);

/* #10: opens a session on server's schedule pipe, identifying the caller
 * (record 5002). flag 1: the only form. 0 with *code the exit code to
 * report (65 rights check not possible, 100 any other failure) and *error
 * the Windows error or the service's check result. */
TVC_BOOL CmdOpenPlanPipe(TVC_PIPE* session, uint32_t flag, const char* server, uint32_t tries, uint32_t interval_ms,
                         uint32_t* code, uint32_t* error);
/* #11: ends the session (record 5004) and closes it; 0 on failure, with
 * *code 100. The handle is closed in either case. */
TVC_BOOL CmdClosePlanPipe(TVC_PIPE* session, uint32_t tries, uint32_t interval_ms, uint32_t* code);

/* The export of an operation number, or null for a number not bound. */
const char* TvcOrdinalName(int ordinal);

#ifdef __cplusplus
}
static_assert(sizeof(TVC_RIGHTQUERY) == 28);
static_assert(sizeof(TVC_SERVICE_STATUS) == 28);
#endif

#endif
