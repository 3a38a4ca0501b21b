// Framing of the API protocol on TCP service "tavo" (and on the legacy API
// pipe): the 16-byte request header, the 57-byte sub-header with the
// session's server and user name, the 16-byte response header, the request
// identifiers, the rights bits of the security word and the client error
// codes. All integers are 32-bit little-endian; texts are CP932,
// NUL-terminated inside their fields.
//
//   request:  TVAPI_REQUEST_HEADER [TVAPI_SUB_HEADER] data
//   response: TVAPI_RESPONSE_HEADER data
#pragma once

#include <cstddef>
#include <string_view>

#include "libs/common/records/fields.h"

namespace common {

// offset 0 id, 4 sub-header size (0 or 57), 8 data size, 12 mode (0 or 1).
struct TVAPI_REQUEST_HEADER {
  DWORD RequestId;
  DWORD SubHeaderSize;
  DWORD DataSize;
  DWORD Mode;
};

// offset 0 server name (16), 16 user name (41); sent directly behind the
// request header while the session has no security word.
struct TVAPI_SUB_HEADER {
  char ServerName[16];
  char UserName[41];
};

// offset 0 response id (request id | 0x80000000), 4 error, 8 data size,
// 12 security word (the rights word of the connection's user).
struct TVAPI_RESPONSE_HEADER {
  DWORD ResponseId;
  DWORD Error;
  DWORD DataSize;
  DWORD SecurityWord;
};

inline constexpr std::size_t kTvapiRequestHeaderSize = 16;
inline constexpr std::size_t kTvapiSubHeaderSize = 57;
inline constexpr std::size_t kTvapiResponseHeaderSize = 16;

static_assert(sizeof(TVAPI_REQUEST_HEADER) == kTvapiRequestHeaderSize);
static_assert(offsetof(TVAPI_REQUEST_HEADER, RequestId) == 0);
static_assert(offsetof(TVAPI_REQUEST_HEADER, SubHeaderSize) == 4);
static_assert(offsetof(TVAPI_REQUEST_HEADER, DataSize) == 8);
static_assert(offsetof(TVAPI_REQUEST_HEADER, Mode) == 12);
static_assert(sizeof(TVAPI_SUB_HEADER) == kTvapiSubHeaderSize);
static_assert(offsetof(TVAPI_SUB_HEADER, ServerName) == 0);
static_assert(offsetof(TVAPI_SUB_HEADER, UserName) == 16);
static_assert(sizeof(TVAPI_RESPONSE_HEADER) == kTvapiResponseHeaderSize);
static_assert(offsetof(TVAPI_RESPONSE_HEADER, ResponseId) == 0);
static_assert(offsetof(TVAPI_RESPONSE_HEADER, Error) == 4);
static_assert(offsetof(TVAPI_RESPONSE_HEADER, DataSize) == 8);
static_assert(offsetof(TVAPI_RESPONSE_HEADER, SecurityWord) == 12);

// Modes of the request header; the server closes the connection on others.
inline constexpr DWORD kTvapiModeApi = 0;
inline constexpr DWORD kTvapiModeDll = 1;

inline constexpr DWORD kTvapiResponseBit = 0x80000000u;

// Session data buffer of the server: a request body never exceeds it.
inline constexpr std::size_t kTvapiDataBufferSize = 8192;

// Rights bits of the security word.
inline constexpr DWORD kRightUse1 = 0x001;
inline constexpr DWORD kRightUse2 = 0x002;
inline constexpr DWORD kRightUse = kRightUse1 | kRightUse2;  // either bit
inline constexpr DWORD kRightStop = 0x040;                   // also: watch other users' jobs
inline constexpr DWORD kRightThrow = 0x400;                  // submit jobs
inline constexpr DWORD kRightsAll = 0x557;

// Request identifiers. The first block is the library's name table in its
// order; the second holds identifiers outside that table.
namespace tvapi {
inline constexpr DWORD THROWJOB = 0x20001;
inline constexpr DWORD WAITJOB = 0x20002;
inline constexpr DWORD GETJOBSTATUS = 0x20003;
inline constexpr DWORD CONTROLJOB = 0x20004;
inline constexpr DWORD GETCHILDJOB = 0x20005;
inline constexpr DWORD CURRENTJOBNO = 0x20006;
inline constexpr DWORD SENDEVENENT = 0x20007;
inline constexpr DWORD RECIEVEEVENT = 0x20008;
inline constexpr DWORD SECURITYCHK = 0x20009;
inline constexpr DWORD GETQUEJOBDETAILE = 0x3000b;
inline constexpr DWORD ENUMLOG = 0x4000c;
inline constexpr DWORD COPYFILE = 0x50010;
inline constexpr DWORD ENUMMACHINE = 0x50012;
inline constexpr DWORD ENUMJOBQUEUE = 0x50013;
inline constexpr DWORD GETOPSVCCONFIG = 0x50014;
inline constexpr DWORD SETOPSVCCONFIG = 0x50015;
inline constexpr DWORD GETSOXCONFIG = 0x70014;
inline constexpr DWORD SETSOXCONFIG = 0x70015;
inline constexpr DWORD GETPLANSVCCONFIG = 0x50016;
inline constexpr DWORD SETPLANSVCCONFIG = 0x50017;
inline constexpr DWORD CONTROLALLJOBS = 0x50019;
inline constexpr DWORD ENUMRELMACHINE = 0x5001a;
inline constexpr DWORD ADDMACHINE = 0x5001b;
inline constexpr DWORD DELMACHINE = 0x5001c;
inline constexpr DWORD UPDMACHINE = 0x5001d;
inline constexpr DWORD ADDJOBQUEUE = 0x5001e;
inline constexpr DWORD DELJOBQUEUE = 0x5001f;
inline constexpr DWORD UPDJOBQUEUE = 0x50020;
inline constexpr DWORD LOGON = 0x60022;
inline constexpr DWORD LOGOFF = 0x60023;
inline constexpr DWORD GETSTDOUT = 0x60024;
inline constexpr DWORD DELSTDOUT = 0x60025;
inline constexpr DWORD QINFO = 0x60026;
inline constexpr DWORD QJOBMOVE = 0x60028;
inline constexpr DWORD FREEEXCLUSIVE = 0x6002a;
inline constexpr DWORD GETUSERINFO = 0x6002b;
inline constexpr DWORD SETUSERINFO = 0x6002c;
inline constexpr DWORD ENUMUSER = 0x6002d;
inline constexpr DWORD ENUMGROUP = 0x6002e;
inline constexpr DWORD ADDSCHEDULE = 0x6002f;
inline constexpr DWORD DELSCHEDULE = 0x60030;
inline constexpr DWORD ENUMSCHEDULE = 0x60031;
inline constexpr DWORD CLEARSCHEDULE = 0x60032;
inline constexpr DWORD ENUMDAYSCHEDULE = 0x60033;
inline constexpr DWORD ADDSCHEVENT = 0x60034;
inline constexpr DWORD DELSCHEVENT = 0x60035;
inline constexpr DWORD ENUMSCHEVENT = 0x60036;
inline constexpr DWORD CLEARSCHEVENT = 0x60037;
inline constexpr DWORD CHANGESCHEDULE = 0x60038;
inline constexpr DWORD TRIGGERSCHEDULE = 0x60039;
inline constexpr DWORD CANCELSCHEDULE = 0x6003a;
inline constexpr DWORD CHANGESCHEVENT = 0x6003b;
inline constexpr DWORD TRIGGERSCHEVENT = 0x6003c;
inline constexpr DWORD ADDCALENDAR = 0x6003d;
inline constexpr DWORD DELCALENDAR = 0x6003e;
inline constexpr DWORD ENUMCALENDAR = 0x6003f;
inline constexpr DWORD GETPPREGINFO = 0x60040;
inline constexpr DWORD ENUMSECURITY = 0x60041;
inline constexpr DWORD GETAUDIT = 0x60042;
inline constexpr DWORD SETAUDIT = 0x60043;
inline constexpr DWORD GETLOADBALANCE = 0x60044;
inline constexpr DWORD SETLOADBALANCE = 0x60045;
inline constexpr DWORD DELUSERINFO = 0x60046;
inline constexpr DWORD TUNNELING = 0x60047;
inline constexpr DWORD GETICON = 0x60048;
inline constexpr DWORD GETSVTIME = 0x60049;

// Sent by the library but absent from its name table.
inline constexpr DWORD THROWJOB2 = 0x70051;
inline constexpr DWORD GETJOBINFO = 0x70052;
inline constexpr DWORD GETDMCONFIG = 0x70016;
inline constexpr DWORD SETDMCONFIG = 0x70017;
inline constexpr DWORD CHECKDMUSER = 0x70018;
inline constexpr DWORD REFRESHTVUSR = 0x60050;
// Known to the server only.
inline constexpr DWORD ENUMDMUSER = 0x60051;
inline constexpr DWORD ADDDMUSER = 0x60052;
inline constexpr DWORD DELDMUSER = 0x60053;
}  // namespace tvapi

// Target manager codes of a TUNNELING request.
inline constexpr DWORD kTunnelServerManager = 1;
inline constexpr DWORD kTunnelPowerManager = 2;
inline constexpr DWORD kTunnelDrOkaManager = 3;
inline constexpr DWORD kTunnelJobManager = 4;

struct TvapiRequestName {
  DWORD Id;
  const char* Name;
};

// The library's trace name table in its order (names kept as they are,
// misspellings included), closed by {0, "(unknown)"}.
inline constexpr std::size_t kTvapiNameTableCount = 66;
extern const TvapiRequestName kTvapiRequestNames[kTvapiNameTableCount + 1];

// The trace name of a request or response id: bit 31 is masked off and the
// table walked in order; an id outside the table gives "(unknown)".
const char* TvapiRequestNameOf(DWORD id);

// Builds the request header of one exchange; the sub-header follows only
// while the session has no security word yet.
inline TVAPI_REQUEST_HEADER MakeTvapiRequestHeader(DWORD id, DWORD data_size, DWORD mode, bool with_sub_header) {
  return TVAPI_REQUEST_HEADER{id, with_sub_header ? DWORD{kTvapiSubHeaderSize} : 0u, data_size, mode};
}

// Client and server result codes. The server's codes reach the caller
// unchanged through the response header's error word.
namespace tverr {
inline constexpr DWORD kParameter = 0x60000000;  // bad argument or record
inline constexpr DWORD kNoMemory = 0x60000001;
inline constexpr DWORD kCommunication = 0x60000002;  // no session, send/receive failed
inline constexpr DWORD kNoServerName = 0x60000003;
inline constexpr DWORD kNoUseRight = 0x60000004;
inline constexpr DWORD kNoThrowRight = 0x60000005;
inline constexpr DWORD kOtherUsersJob = 0x60000006;
inline constexpr DWORD kNoSuchQueue = 0x60000007;
inline constexpr DWORD kQueueFull = 0x60000008;
inline constexpr DWORD kQueueClosed = 0x60000009;
inline constexpr DWORD kNoSuchJob = 0x6000000a;
inline constexpr DWORD kNotInJob = 0x6000000b;  // no _TAVO_CURJOBNO
inline constexpr DWORD kWaitTimeout = 0x6000000c;
inline constexpr DWORD kArrayTooSmall = 0x6000000d;
inline constexpr DWORD kDialogCancelled = 0x6000000e;
inline constexpr DWORD kKillFailed = 0x60000010;
inline constexpr DWORD kDetailsRefused = 0x60000011;  // job with no parent notice
inline constexpr DWORD kEventRefused = 0x60000012;
inline constexpr DWORD kRightsCheckFailed = 0x60000013;
inline constexpr DWORD kSuspendFailed = 0x60000014;
inline constexpr DWORD kResumeFailed = 0x60000015;
inline constexpr DWORD kNotSuspendable = 0x60000016;
inline constexpr DWORD kNoDrOkaInfo = 0x60000017;
inline constexpr DWORD kNothingFound = 0x60000018;  // empty enumeration
inline constexpr DWORD kParentBeingKilled = 0x60000019;
inline constexpr DWORD kPowerOffInProgress = 0x60000020;
inline constexpr DWORD kExclusiveWait = 0x60000021;
inline constexpr DWORD kReportEvent1 = 0x60000022;
inline constexpr DWORD kReportEvent2 = 0x60000023;
inline constexpr DWORD kReportEvent3 = 0x60000024;
inline constexpr DWORD kNoNqsConnector = 0x60000025;
inline constexpr DWORD kNqsClosed = 0x60000026;
inline constexpr DWORD kHoldFailed = 0x60000027;
inline constexpr DWORD kReleaseFailed = 0x60000028;
inline constexpr DWORD kDeleteFailed = 0x60000029;
inline constexpr DWORD kDuplicateJob = 0x60000030;
inline constexpr DWORD kJobNetStopFailed = 0x60000031;
inline constexpr DWORD kContinueFailed = 0x60000032;
inline constexpr DWORD kNoQueueInfoRight = 0x60000033;
inline constexpr DWORD kSaveFailed = 0x60000034;
inline constexpr DWORD kStillHoldsJobs = 0x60000035;
inline constexpr DWORD kNoLogFolder = 0x60000036;
inline constexpr DWORD kDiskFull = 0x60000037;
inline constexpr DWORD kMenuKeyFailed = 0x60000038;
inline constexpr DWORD kLogDbCheck1 = 0x60000039;  // log database check bit 1
inline constexpr DWORD kLogDbCheck2 = 0x6000003a;  // bit 2
inline constexpr DWORD kLogDbCheck4 = 0x6000003b;  // bit 4
inline constexpr DWORD kStdoutNotFound = 0x6000003c;
inline constexpr DWORD kStdoutNotDeleted = 0x6000003d;
inline constexpr DWORD kNoUserCache = 0x6000003e;
inline constexpr DWORD kNoGroupCache = 0x6000003f;
inline constexpr DWORD kNotFound = 0x60000040;  // file, module or icon
inline constexpr DWORD kNoHandler = 0x60000041;
inline constexpr DWORD kEmptyExpansion = 0x60000042;
inline constexpr DWORD kSystemBase = 0x61000000;  // | a Windows error

inline constexpr DWORD SystemError(DWORD windows_error) { return kSystemBase | windows_error; }
}  // namespace tverr

}  // namespace common
