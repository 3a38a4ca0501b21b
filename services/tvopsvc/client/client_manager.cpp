/*
 * Answers client programs over named pipes by turning their records into requests to the service's
 * API. ServeConnection gives each connection a TAV_CLIENT_ELEM, whose Run reads a record, sends it
 * through Serve and writes replies from the same buffer. Single-answer requests pass through
 * BuildApiRequest, one API transaction and PutSession; list requests read the API answer piece by
 * piece and send batches closed by a record with count -1. The hello sets the user, tag, version,
 * reply size and permission word that later requests work with, so it belongs first. What
 * connections share sits in the manager: the options and the environment holder, kept under
 * holder_lock_.
 */
#include "services/tvopsvc/client/client_manager.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_userinfo.h"
#include "libs/common/records/client_pipe.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/throw_request.h"
#include "libs/tvlog/log_file.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace opsvc::client {

namespace tvapi = common::tvapi;
namespace tverr = common::tverr;
using common::kClientHeaderSize;

namespace {

// Result codes of the client protocol.
constexpr DWORD kUnexpectedResponse = 0xFFFF0206;  // wrong API answer, or a control failed
constexpr DWORD kMonitorWrongId = 352;             // its detail on a monitor connection
constexpr DWORD kEnvToolConnected = 0xFFFF0501;    // another environment tool is connected
constexpr DWORD kMenuSetFailed = 0xFFFF0113;
constexpr DWORD kMenuUsersFailed = 0xFFFF0114;
constexpr DWORD kMachinesNotSent = 0xFFFF0309;
// Sent as the count of record 257 when there is no job log, its lock is not obtained or the scan
// fails.
constexpr LONG kJobLogBusy = -16;
// For 56-byte queue entries this gives 71 in a record: 71 * 56 = 3976, and one more would make
// 4032.
constexpr DWORD kBodyArea = 4000;  // record sets batch within it
// An API answer carries its request's id with this bit set; the monitor checks compare against
// that.
constexpr DWORD kBit31 = 0x80000000u;

// Request ids.
enum : DWORD {
  kName = 1,
  kStart = 2,
  kAbort = 3,
  kJobInfo = 4,
  kChgEnv = 5,
  kStdout = 6,
  kEnvData = 8,
  kJntPause = 10,
  kJntRestart = 11,
  kQInfo = 12,
  kQJobDel = 13,
  kQJobCancel = 14,
  kQJobChgPri = 15,
  kTpnInf = 17,
  kTpnTbl = 18,
  kUserInf = 19,
  kTpnETbl = 21,
  kJntContinue = 35,
  kCreateQueue = 49,
  kUpdateQueue = 50,
  kDeleteQueue = 51,
  kRequestQueue = 52,
  kSetupMachine = 53,
  kSetupEnv = 54,
  kAddMachine = 55,
  kDelMachine = 56,
  kRequestMachine = 57,
  kRequestPerf = 58,
  kSetPerf = 59,
  kSetupSecurity = 65,
  kEnumSecurity = 66,
  kGetAudit = 67,
  kSetAudit = 68,
  kSecurityCheck = 69,
  kEnumDmUser = 70,
  kSetupDmUser = 71,
  kQJobPending = 97,
  kQJobMove = 98,
  kQJobMountMove = 99,
  kQJobDetails = 100,
  kExclusiveOpen = 101,
  kLoopJobStop = 102,
  kLoopJobContinue = 103,
};

struct RequestEntry {
  DWORD id;
  const char* name;  // nullptr: served, but not in the name table
  DWORD reply;       // reply id on success
};

// An id missing here gets no reply at all. The reply id does not identify the request by itself,
// since 264 answers both kChgEnv and kEnvData. The disconnect entry has reply 0 because Run leaves
// its loop before a reply would be made.
constexpr RequestEntry kRequests[] = {
    {kName, "TVLK_RECID_COM_NAME", 256},
    {kStart, "TVLK_RECID_COM_START", 261},
    {kAbort, "TVLK_RECID_COM_ABORT", 263},
    {kJobInfo, "TVLK_RECID_COM_JINFO", 257},
    {kChgEnv, "TVLK_RECID_COM_CHGENV", 264},
    {kStdout, "TVLK_RECID_COM_STDOUT", 262},
    {kEnvData, "TAVO_COM_REQUEST_ENVDATA", 264},
    {kJntPause, "TVLK_RECID_COM_JNTPAUSE", 266},
    {kJntRestart, "TVLK_RECID_COM_JNTRESTART", 267},
    {kQInfo, "TVLK_RECID_COM_QINFO", 268},
    {kQJobDel, "TVLK_RECID_COM_QJOBDEL", 269},
    {kQJobCancel, "TVLK_RECID_COM_QJOBCANCEL", 270},
    {kQJobChgPri, "TVLK_RECID_COM_QJOBCHGPRI", 272},
    {kTpnInf, "TVLK_RECID_COM_TPNINF", 273},
    {kTpnTbl, "TVLK_RECID_COM_TPNTBL", 274},
    {kUserInf, "TVLK_RECID_COM_USERINF", 275},
    {kTpnETbl, "TVLK_RECID_COM_TPNETBL", 277},
    {kJntContinue, "TVLK_RECID_COM_JNTCONTINU", 291},
    {kCreateQueue, "TAVO_COM_CREATE_JOBQUE", 305},
    {kUpdateQueue, "TAVO_COM_UPDATE_JOBQUE", 306},
    {kDeleteQueue, "TAVO_COM_DELETE_JOBQUE", 307},
    {kRequestQueue, "TAVO_COM_REQUEST_JOBQUE", 308},
    {kSetupMachine, "TAVO_COM_SETUP_MACINEJOB", 309},
    {kSetupEnv, "TAVO_COM_SETUP_ENVDATA", 310},
    {kAddMachine, "TAVO_COM_ADD_MACINE", 311},
    {kDelMachine, "TAVO_COM_DEL_MACINE", 307},
    {kRequestMachine, "TAVO_COM_REQUEST_MACINE", 313},
    {kRequestPerf, "TAVO_COM_REQUEST_PERFINFO", 314},
    {kSetPerf, "TAVO_COM_SETU_PERFINFO", 315},
    {kSetupSecurity, "TAVO_COM_SETUPSECURITY", 321},
    {kEnumSecurity, "TAVO_COM_ENUMSECURITY", 322},
    {kGetAudit, "TAVO_COM_GETAUDIT", 323},
    {kSetAudit, "TAVO_COM_SETAUDIT", 324},
    {kSecurityCheck, "TAVO_COM_SECURITYCHECK", 325},
    {kEnumDmUser, nullptr, 326},
    {kSetupDmUser, nullptr, 327},
    {kQJobPending, "TVLK_RECID_COM_QJOBPENDING", 353},
    {kQJobMove, "TVLK_RECID_COM_QJOBMOVE", 354},
    {kQJobMountMove, "TVLK_RECID_COM_QJOBMOUNTMOVE", 355},
    {kQJobDetails, "TVLK_RECID_COM_QJOBDETAILS", 100},
    {kExclusiveOpen, "TVLK_RECID_COM_EXCLUSIVEOPEN", 357},
    {kLoopJobStop, "TVLK_RECID_COM_LOOPJOBSTOP", 358},
    {kLoopJobContinue, "TVLK_RECID_COM_LOOPJOBCONTINU", 359},
    {common::TVLK_RECID_COM_DISCON, "TVLK_RECID_COM_DISCON", 0},
};

// Gives nullptr for an unknown id, which Serve takes as "ignore the record" and
// GetClientRecordName as "(unknown)".
const RequestEntry* FindRequest(DWORD id) {
  for (const RequestEntry& e : kRequests)
    if (e.id == id) return &e;
  return nullptr;
}

// Reads the leading digits and stops at the first other character: "07.10" gives 7, and a text
// without leading digits gives 0.
DWORD Major(const std::string& v) {
  DWORD n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<DWORD>(c - '0');
  }
  return n;
}

// Copies bytes rather than casting the pointer, because fields lie at offsets that need not be
// aligned for a DWORD. The byte order is the machine's own.
void Put32(unsigned char* p, DWORD v) { std::memcpy(p, &v, 4); }
DWORD Get32(const unsigned char* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}

// Copies a text of at most width - 1 bytes (cut without splitting a
// character) with its terminator.
void PutText(unsigned char* out, std::string_view text, std::size_t width) {
  // The width must be at least 1, as width - 1 is unsigned and would wrap at 0. Bytes behind the
  // terminator are left as they were, so callers that send the whole field start from a zeroed
  // buffer.
  std::string_view t = platform::CutToBytes(text, width - 1);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!t.empty()) std::memcpy(out, t.data(), t.size());
  out[t.size()] = 0;
}

// The mapped code of an API error for the job throw and the loop controls.
DWORD MappedCode(DWORD e) {
  // For example 0x60000005 becomes 0xFFFF020D. Codes outside the list share 0xFFFF0204, so
  // PutSession sends the API's own code next to it as the detail.
  switch (e) {
    case 0x60000005: return 0xFFFF020D;
    case 0x60000007: return 0xFFFF0201;
    case 0x60000008: return 0xFFFF0202;
    case 0x60000009: return 0xFFFF0203;
    default: return 0xFFFF0204;
  }
}

// The 1596-byte settings layout of older clients and the current block.
void ToOldLayout(const common::OpsvcConfig& c, common::OpsvcConfigOld* o) {
  // Zeroed first so that padding and the bytes behind short texts do not carry old memory to the
  // client.
  std::memset(o, 0, sizeof *o);
  common::CopySharedOpsvcFields(*o, c, [](auto& field, std::string_view t) { common::SetFieldText(field, t); });
}

// Overwrites just the fields both layouts share. Whatever exists only in the current layout keeps
// the value c came in with, so the caller must fill c with the current settings beforehand.
void FromOldLayout(const common::OpsvcConfigOld& o, common::OpsvcConfig* c) {
  common::CopySharedOpsvcFields(*c, o, [](auto& field, std::string_view t) { common::SetFieldText(field, t); });
}

}  // namespace

// From an installed "07.10" on, the whole text is compared, so client "07.00" is refused. Below
// that the major number decides: installed "06.50" accepts client "06.10". The text comparison
// relies on two-digit, zero-padded parts. An empty client version is refused in either case.
bool CheckClientVersion(const std::string& installed, const std::string& client) {
  if (client.empty()) return false;
  if (installed.compare("07.10") >= 0) return client.compare("07.10") >= 0;
  return Major(client) >= Major(installed);
}

// Does not return null, even for entries without a name, so that callers can build a std::string
// from the result directly.
const char* GetClientRecordName(DWORD id) {
  const RequestEntry* e = FindRequest(id);
  return e != nullptr && e->name != nullptr ? e->name : "(unknown)";
}

// One connection's state: the identity its hello gave, its reply size, the
// record buffer every request is read into and every reply built in, the
// permission word of its logon, the job list's scan state and its API
// session.
class TAV_CLIENT_ELEM {
 public:
  TAV_CLIENT_ELEM(ClientManager& owner, PipeConnection& conn)
      : owner_(owner), o_(owner.options()), conn_(conn), pipe_(conn.pipe), session_(o_.api) {
    // Sized for the largest record from the start. The request builders read at fixed offsets
    // without looking at how much the client sent, and depend on this room being there.
    rec_.assign(common::kClientRecordMax, 0);
  }
  virtual ~TAV_CLIENT_ELEM() = default;

  // Serves requests until the client leaves or the pipe breaks.
  void Run();

  // Writes the record (the connection's own buffer when none is given)
  // with the connection's reply size: 0, -1 without a pipe, the write error.
  int WriteResponse(const unsigned char* record = nullptr);

 private:
  void Log(const std::string& line) const {
    if (o_.log) o_.log("[ClientManager] " + line);
  }
  unsigned char* body() { return rec_.data() + kClientHeaderSize; }
  DWORD RequestId() const { return Get32(rec_.data()); }
  // The offset counts from the body, not from the start of the record. A field the client did not
  // send reads as 0, because Run clears the buffer before each read.
  DWORD B32(std::size_t at) const { return Get32(rec_.data() + kClientHeaderSize + at); }
  // A text of the body, up to its terminator within width bytes.
  std::string BText(std::size_t at, std::size_t width) const {
    // A field without a terminator yields all its width bytes and nothing beyond; PutText later
    // cuts it to fit its target.
    const char* p = reinterpret_cast<const char*>(rec_.data() + kClientHeaderSize + at);
    return std::string(p, strnlen(p, width));
  }
  // The job monitor says "GLEAM"; earlier monitors and the tools that speak
  // as one say "TWTCH" (or another tag with the letter W second).
  bool Monitor() const {
    return (tag_.size() >= 2 && tag_[1] == 'W') || platform::EqualsNoCase(tag_, common::kMonitorTag);
  }
  // Stricter than Monitor: the full tag must match, not just a W in second place. These clients
  // get the response id of an API answer checked and a mismatch reported with detail 352.
  bool ExactMonitor() const {
    return platform::EqualsNoCase(tag_, common::kMonitorTagOld) || platform::EqualsNoCase(tag_, common::kMonitorTag);
  }
  // A comparison as text, so it needs zero-padded versions such as "03.00". Before a hello the
  // version is empty and every such test fails, which selects the oldest layouts.
  bool AtLeast(const char* v) const { return platform::CompareNoCase(version_, v) >= 0; }

  // The header is three words: id at 0, count at 4, length at 8. The length informs the client;
  // the number of bytes written is reply_size_ whatever is stored here.
  void SetHeader(DWORD id, LONG count, DWORD length) {
    Put32(rec_.data(), id);
    std::memcpy(rec_.data() + 4, &count, 4);
    Put32(rec_.data() + 8, length);
  }
  void SetCount(LONG count) { std::memcpy(rec_.data() + 4, &count, 4); }
  void SetLength(DWORD length) { Put32(rec_.data() + 8, length); }
  void ClearBody() { std::memset(body(), 0, common::kClientBodyMax); }
  // The result reply 259: count -1, body code and detail.
  bool Result(DWORD code, DWORD detail) {
    // Like the other handlers, this returns whether the connection goes on, not whether the
    // request succeeded: a reported error still gives true, a failed write gives false and ends
    // Run.
    SetHeader(common::TVLK_RECID_RSP_RESULT, -1, 8);
    Put32(body(), code);
    Put32(body() + 4, detail);
    return WriteResponse() == 0;
  }
  // When the exchange failed, the error the API put in its answer is preferred to the plain
  // transport code.
  DWORD ExchangeError(DWORD rc) const {
    if (rc == 0) return 0;
    return session_.response.Error != 0 ? session_.response.Error : rc;
  }
  // The caller may name user in a record (an empty name is the caller).
  bool MayName(const std::string& user) const { return MayActFor(caller_, user); }
  std::string Caller() const { return user_; }

  bool Serve(DWORD id);
  bool CheckConnectPipe();
  void HelloBody();
  bool ForwardRequest(DWORD id);
  // Fills the session's request; false when the record names somebody the
  // caller may not act for (the request is then answered without an
  // exchange, as the API would refuse it).
  bool BuildApiRequest(DWORD id);
  void BuildThrowRequest(common::TVAPI_THROW_REQUEST* t);
  void BuildContinueRequest(common::TVAPI_THROW_REQUEST* t);
  void PutSession(DWORD id, DWORD e);

  bool OnJobInfo();
  bool OnEnumJobQueue();
  bool OnEnumQueueJob();
  bool OnEnumMachine();
  bool OnEnumSecurity(DWORD id);
  bool OnEnumMenuUser();

  // Piecewise reading of the open session's response data.
  bool ReadData(void* out, DWORD n);
  bool ReadWord(DWORD* v) { return ReadData(v, 4); }
  // Sends a request and reads its header: 0, the send/receive failure
  // (*api 0) or the API error (*api set).
  DWORD StartExchange(DWORD* api_error, bool* not_sent = nullptr);

  ClientManager& owner_;
  // Refers to options held by the manager, so the manager has to outlive the connection.
  const ClientPipeOptions& o_;
  PipeConnection& conn_;
  platform::NamedPipe& pipe_;
  // Must stay declared after o_: members are initialised in this order and the session is built
  // from o_.api.
  api::TvapiClient session_;
  std::vector<unsigned char> rec_;
  // Bytes written for each reply. Each hello resets it, and a monitor's hello then sets its own
  // size.
  DWORD reply_size_ = common::kClientReplySize;
  DWORD read_ = 0;
  // Taken from the session's rights after a successful logon and 0 before that. Bit 0x40 lets the
  // queue job list show other users' jobs.
  DWORD permission_ = 0;
  // Lives as long as the connection; each job list request updates it through TakeJobListRequest
  // before the scan uses it.
  JobScanState scan_;
  // The identity of the pipe's peer, fixed when Run starts. user_ is the name requests are made
  // under, and may differ from it when the service account named somebody else in its hello.
  PipeCaller caller_;
  std::string user_, computer_, tag_, server_, version_;
};

// The record must be at least reply_size_ bytes long, because that many are written however short
// the content is.
int TAV_CLIENT_ELEM::WriteResponse(const unsigned char* record) {
  if (!pipe_.valid()) return -1;
  DWORD w = 0;
  DWORD e = pipe_.Write(record != nullptr ? record : rec_.data(), reply_size_, &w);
  // A write still in progress counts as sent; reporting it as an error would make Run drop a
  // working connection.
  if (e == platform::ERROR_IO_PENDING) return 0;
  return static_cast<int>(e);
}

void TAV_CLIENT_ELEM::Run() {
  // Set before the first record, so a request that comes without a hello already runs under the
  // peer's own name.
  caller_ = conn_.caller;
  user_ = caller_.user;
  for (;;) {
    session_.Clear();
    // Without this a short record would be completed by bytes of the previous request or reply,
    // and the body readers would take them for fields.
    std::fill(rec_.begin(), rec_.end(), 0);
    DWORD n = 0;
    DWORD rc = conn_.ReadNext(rec_.data(), static_cast<DWORD>(rec_.size()), &n);
    if (rc == platform::ERROR_SEM_TIMEOUT) {
      Log("no request from " + caller_.user + " within " + std::to_string(conn_.idle_ms) + " ms: closed");
      break;
    }
    // The buffer already has the size of the largest record, so a longer one is not read on in
    // parts but ends the connection.
    if (rc == platform::ERROR_MORE_DATA) {
      Log("record longer than 32012 bytes from " + caller_.user + ": closed");
      break;
    }
    if (rc != 0) break;
    // A record shorter than its header carries no request.
    if (n < kClientHeaderSize) continue;
    read_ = n;
    const DWORD id = RequestId();
    Log("request " + std::string(GetClientRecordName(id)) + " (" + std::to_string(id) + ") tag " + tag_ + " version " +
        version_ + " user " + user_ + " (pipe peer " + caller_.user + (caller_.host.empty() ? "" : "@" + caller_.host) +
        ") computer " + computer_);
    // A disconnect is not answered; it leaves the loop for the same clean-up as a broken pipe.
    if (id == common::TVLK_RECID_COM_DISCON) break;
    if (!Serve(id)) break;
  }
  // Every exit from the loop comes here. The release does nothing unless this connection is the
  // environment holder; without it the next environment tool would be turned away.
  session_.Logoff();
  owner_.ReleaseEnvHolder(this);
}

// Returns false to end the connection. An unknown id returns true without a reply, so the client
// can go on with its next record.
bool TAV_CLIENT_ELEM::Serve(DWORD id) {
  const RequestEntry* e = FindRequest(id);
  if (e == nullptr) return true;  // ignored: no reply
  switch (id) {
    case kName: return CheckConnectPipe();
    case kJobInfo: return OnJobInfo();
    case kQInfo: return OnEnumQueueJob();
    case kRequestQueue: return OnEnumJobQueue();
    case kRequestMachine: return OnEnumMachine();
    case kEnumSecurity:
    case kEnumDmUser: return OnEnumSecurity(id);
    case kUserInf: return OnEnumMenuUser();
    default: return ForwardRequest(id);
  }
}

// ---- hello ------------------------------------------------------------------------

void TAV_CLIENT_ELEM::HelloBody() {
  // Wipes the request out of the buffer before the reply is laid over it. The caller must have
  // copied every hello field it still needs.
  std::memset(body(), 0, common::kClientBodyMax);
  common::TAV_CLIENT_HELLO_REPLY r{};
  common::SetFieldText(r.Version, common::kClientVersion);
  r.InstallKind = static_cast<DWORD>(o_.install_kind);
  PutText(reinterpret_cast<unsigned char*>(r.ServerName), o_.configured_server, sizeof r.ServerName);
  std::memcpy(body(), &r, sizeof r);
}

// Works in a fixed order: take the fields, set the reply size, check the name, check the version,
// then log on to the API. A refusal at any step is answered and leaves the connection open, so the
// client may send another hello.
bool TAV_CLIENT_ELEM::CheckConnectPipe() {
  const DWORD length = Get32(rec_.data() + 8);
  using Hello = common::TAV_CLIENT_HELLO;
  // The texts are copied out first, because HelloBody and SetHeader build the reply in the same
  // buffer.
  std::string claimed = BText(offsetof(Hello, UserName), sizeof Hello::UserName);
  version_ = BText(offsetof(Hello, Version), sizeof Hello::Version);
  server_ = BText(offsetof(Hello, ServerName), sizeof Hello::ServerName);
  computer_ = BText(offsetof(Hello, ComputerName), sizeof Hello::ComputerName);
  tag_ = BText(offsetof(Hello, ProgramTag), sizeof Hello::ProgramTag);
  // Earlier clients put the program tag at 37; the version check takes it
  // from there when the field at 79 is empty.
  const std::string check_tag = tag_.empty() ? BText(37, 6) : tag_;
  // Reset on each hello, since a repeated one may carry a different tag. A monitor gets header
  // plus its stated length, held between 40 and the record maximum: length 0 gives 40. The 0ull
  // makes the sum 64 bits wide, so a length near 0xFFFFFFFF does not wrap to a small size.
  reply_size_ = common::kClientReplySize;
  if (Monitor())
    reply_size_ = static_cast<DWORD>(
        std::clamp<unsigned long long>(kClientHeaderSize + 0ull + length, 40, common::kClientRecordMax));
  // Who is calling is the pipe's peer; only the service account may act
  // for a user it names.
  if (!MayName(claimed)) {
    // This comes before user_ and the session identity are set, so a refused name is not used for
    // any later request.
    Log("hello refused: user " + claimed + " named by " + caller_.user);
    HelloBody();
    SetHeader(common::kClientHelloRefused, static_cast<LONG>(tverr::kRightsCheckFailed), 0);
    return WriteResponse() == 0;
  }
  // Only the service account's claim is used. Any other caller keeps the name the pipe gives, even
  // when it claimed its own name in another spelling.
  user_ = caller_.service && !claimed.empty() ? claimed : caller_.user;
  session_.SetIdentity(server_.empty() ? "." : server_, user_, computer_, tag_, version_);
  if (!CheckClientVersion(o_.installed_version, version_)) {
    Log("O601 version " + version_ + " of " + check_tag + " refused");
    // A tag with R as its second letter is refused like the others but not reported through the
    // link.
    if (!(check_tag.size() >= 2 && check_tag[1] == 'R') && o_.links.report_version_refused)
      o_.links.report_version_refused(check_tag);
    HelloBody();
    // A client that sent no version gets the general refusal, one with too low a version the
    // version refusal. Both carry the hello body, so the client can read this side's version and
    // server name.
    SetHeader(version_.empty() ? common::kClientHelloRefused : common::kClientVersionRefused, 0,
              common::kClientHelloReplySize);
    return WriteResponse() == 0;
  }
  DWORD e = session_.Open(o_.api_target);
  HelloBody();
  // Lays the holder over the start of the body: the user in bytes 0 to 40, the computer in 41 to
  // 56. It must run after HelloBody, which would wipe it.
  auto holder_names = [&](const std::string& hu, const std::string& hc) {
    PutText(body(), hu, 41);
    PutText(body() + 41, hc, 16);
  };
  if (e == 0) {
    permission_ = session_.rights;
    SetHeader(common::TVLK_RECID_RSP_NAME, static_cast<LONG>(permission_), common::kClientHelloReplySize);
    // The branches are tried in order and the first match wins. The link is asked for monitors
    // alone; when it says no, the tag tests below still apply.
    if (Monitor() && o_.links.take_log_recreated && o_.links.take_log_recreated()) {
      // Here the length is a signal and not a size; the record written stays reply_size_ bytes
      // long.
      SetLength(0x0FFFFFFF);
    } else if (!tag_.empty() && tag_[0] == 'S') {
      body()[28] = static_cast<unsigned char>(o_.nqs_connector);
    } else if (tag_.size() >= 2 && tag_[1] == 'V') {
      std::string hu, hc;
      // One environment tool at a time: when another connection holds the place, the header of the
      // successful logon is replaced by the refusal and the body names the holder.
      if (!owner_.TryTakeEnvHolder(this, user_, computer_, &hu, &hc)) {
        SetHeader(kEnvToolConnected, 0, 0);
        holder_names(hu, hc);
      } else {
        body()[28] = static_cast<unsigned char>(o_.nqs_connector);
      }
    } else if (tag_.size() >= 2 && tag_[1] == 'P') {
      std::string share;
      // The share name is text from offset 28 on and may use the rest of the body. Without a name,
      // byte 28 is set to 0 so that the client reads an empty text.
      if (o_.links.menu_share_name && o_.links.menu_share_name(&share))
        PutText(body() + 28, share, common::kClientBodyMax - 28);
      else body()[28] = 0;
    }
    return WriteResponse() == 0;
  }
  // Here the API itself reported the other tool, so this process need not know the holder; the
  // names come from the link and stay empty when there is none.
  if (e == kEnvToolConnected) {
    std::string hu, hc;
    if (o_.links.load_env_holder) o_.links.load_env_holder(&hu, &hc);
    SetHeader(kEnvToolConnected, 0, 0);
    holder_names(hu, hc);
    return WriteResponse() == 0;
  }
  // Full-tag monitors are told of a wrong answer by the result record. Everyone else gets the
  // hello refusal with the error in the count.
  if (e == api::kLogonWrongResponse && ExactMonitor()) return Result(kUnexpectedResponse, kMonitorWrongId);
  SetHeader(common::kClientHelloRefused, static_cast<LONG>(e), 0);
  return WriteResponse() == 0;
}

// ---- forwarded requests --------------------------------------------------------------

void TAV_CLIENT_ELEM::BuildThrowRequest(common::TVAPI_THROW_REQUEST* t) {
  // A copy of the whole body, because the EnvFile field in the buffer is overwritten further down.
  common::TVLK_START_BODY b;
  std::memcpy(&b, body(), sizeof b);
  const auto text = [](const auto& field) { return std::string(common::FieldText(field)); };
  t->Priority = b.Priority;
  t->StdoutMode = b.OutputMode;
  // User and computer are those the hello settled, so a start record has no say in whose name the
  // job is thrown.
  PutText(reinterpret_cast<unsigned char*>(t->UserName), user_, sizeof t->UserName);
  PutText(reinterpret_cast<unsigned char*>(t->MachineName), computer_, sizeof t->MachineName);
  const std::string queue = text(b.QueueName);
  PutText(reinterpret_cast<unsigned char*>(t->QueueName), queue, sizeof t->QueueName);
  PutText(reinterpret_cast<unsigned char*>(t->BusinessName), text(b.BusinessName), sizeof t->BusinessName);
  PutText(reinterpret_cast<unsigned char*>(t->Command), text(b.Command), sizeof t->Command);
  PutText(reinterpret_cast<unsigned char*>(t->Parameters), text(b.Parameters), sizeof t->Parameters);
  PutText(reinterpret_cast<unsigned char*>(t->WorkFolder), text(b.RunFolder), sizeof t->WorkFolder);
  // The standard-output folder is the service's, as a share path unless
  // the job goes to this computer's own queue.
  common::OpsvcConfig cfg{};
  std::string folder;
  if (o_.links.current_config && o_.links.current_config(&cfg)) folder = std::string(common::FieldText(cfg.StdOutPath));
  if (!folder.empty() && !platform::EqualsNoCase(queue, o_.computer_name)) {
    std::string unc;
    if (o_.links.path_to_share && o_.links.path_to_share(folder, &unc)) folder = unc;
  }
  unsigned char* env = body() + offsetof(common::TVLK_START_BODY, EnvFile);
  // The field is cleared before the folder goes in, since all of it is copied to the request and
  // would otherwise carry the client's bytes. Its target begins 1726 - 1469 = 257 bytes into
  // EnvFile.
  std::memset(env, 0, sizeof b.EnvFile);
  PutText(env, folder, sizeof b.EnvFile);
  std::memcpy(t->EnvFile + (1726 - 1469), env, sizeof b.EnvFile);
  // For earlier clients these body positions are not read, and the request keeps the zeros it was
  // created with.
  if (AtLeast("03.00")) {
    t->TimeLimit = b.TimeLimit;
    t->OptionValue = b.OptionValue;
    t->ThrowFlags = b.ThrowFlags;
    t->ExclusiveFlag = b.ExclusiveFlag;
    PutText(reinterpret_cast<unsigned char*>(t->StdoutFile), BText(offsetof(common::TVLK_START_BODY, OutputFile), 258),
            sizeof t->StdoutFile);
  }
  if (AtLeast("07.10")) t->StartMethod = b.StartMethod;
  if (AtLeast("03.00") && b.ExclusiveFlag != 0) {
    // The client's count is not taken as it is: 12 becomes 10, so the loop stays within the name
    // array and the API is told the number really copied.
    t->ExclusiveCount = std::min<DWORD>(b.ExclusiveCount, 10);
    for (DWORD i = 0; i < t->ExclusiveCount; ++i)
      PutText(reinterpret_cast<unsigned char*>(t->ExclusiveNames[i]), text(b.ExclusiveNames[i]), 33);
  }
}

void TAV_CLIENT_ELEM::BuildContinueRequest(common::TVAPI_THROW_REQUEST* t) {
  t->Priority = B32(4);
  const DWORD count = B32(8);
  t->BoxCount = count;
  const DWORD first = std::min<DWORD>(count, 128);
  for (DWORD i = 0; i < first; ++i) t->Boxes1[i] = B32(12 + 4 * i);
  // The second block begins at 524 = 12 + 4 * 128, right after the first. A count of 200 thus puts
  // 128 boxes in Boxes1 and 72 in Boxes2; clients before 05.00 have the first block alone.
  if (AtLeast("05.00") && count > 128) {
    const DWORD more = std::min<DWORD>(count - 128, 128);
    for (DWORD i = 0; i < more; ++i) t->Boxes2[i] = B32(524 + 4 * i);
  }
  PutText(reinterpret_cast<unsigned char*>(t->UserName), user_, sizeof t->UserName);
  PutText(reinterpret_cast<unsigned char*>(t->MachineName), computer_, sizeof t->MachineName);
  // The texts stand back to back from 2060: 16 bytes, then 257 each at 2076, 2333 and 2590, then
  // 33 at 2847. Changing one width moves all that follow.
  PutText(reinterpret_cast<unsigned char*>(t->QueueName), BText(2060, 16), sizeof t->QueueName);
  PutText(reinterpret_cast<unsigned char*>(t->BusinessName), BText(2847, 33), sizeof t->BusinessName);
  PutText(reinterpret_cast<unsigned char*>(t->Command), BText(2076, 257), sizeof t->Command);
  PutText(reinterpret_cast<unsigned char*>(t->Parameters), BText(2333, 257), sizeof t->Parameters);
  PutText(reinterpret_cast<unsigned char*>(t->WorkFolder), BText(2590, 257), sizeof t->WorkFolder);
  common::OpsvcConfig cfg{};
  if (o_.links.current_config && o_.links.current_config(&cfg))
    PutText(reinterpret_cast<unsigned char*>(t->EnvFile) + (1726 - 1469), common::FieldText(cfg.StdOutPath), 257);
  // Earlier clients' records are not read at the offsets below; their request goes out with the
  // earlier job number and limits at 0.
  if (!AtLeast("03.00")) return;
  t->EarlierJobNo = B32(3396);
  t->TimeLimit = B32(3400);
  if (AtLeast("07.10")) {
    std::uint16_t m;
    std::memcpy(&m, body() + 3404, 2);
    t->StartMethod = m;
  }
  // The earlier run's queue job record gives the rest; only the caller's
  // own job (or any, for the service account) is taken.
  common::TV_QUEUE_JOB_RECORD q{};
  // A missing or unreadable record, or one of another user, does not stop the continue request. It
  // goes out with the earlier run's settings left at zero.
  if (!o_.links.read_queue_job || o_.links.read_queue_job(BText(2060, 16), B32(3396), &q) != 0) return;
  if (!MayName(std::string(common::FieldText(q.UserName)))) return;
  t->StdoutMode = q.StdoutMode;
  // The queue record names these differently: EndMessageTarget carries what a start request calls
  // OptionValue, and EventLogReport what it calls ThrowFlags.
  t->OptionValue = q.EndMessageTarget;
  t->ThrowFlags = q.EventLogReport;
  t->ExclusiveFlag = q.ExclusiveFlag;
  if (q.ExclusiveFlag != 0) {
    // The cast makes the bound unsigned, so a count below zero would turn into a large number and
    // be cut to 10 as well.
    t->ExclusiveCount = std::min<DWORD>(static_cast<DWORD>(q.ExclusiveCount), 10);
    std::memcpy(t->ExclusiveNames, q.ExclusiveNames, sizeof t->ExclusiveNames);
    // The names were copied as raw bytes, so the last of each name's 33 bytes is forced to be a
    // terminator.
    for (auto& n : t->ExclusiveNames) n[32] = 0;
  }
  PutText(reinterpret_cast<unsigned char*>(t->StdoutFile), common::FieldText(q.UserStdOutFile), sizeof t->StdoutFile);
}

bool TAV_CLIENT_ELEM::BuildApiRequest(DWORD id) {
  // Each case fills the zeroed buffer d and sets the API id and size; the single SetRequest at the
  // end hands them over. Bytes a case does not write therefore go out as 0. A false return means a
  // refused name and nothing else.
  unsigned char d[common::kTvapiDataBufferSize] = {};
  DWORD api = 0, size = 0;
  // Seven job and loop controls and the abort share one 12-byte request and differ in the mode
  // word: 0 abort, 1 pause, 2 restart, 4 pending, 5 cancel, 6 delete, 7 loop stop, 8 loop
  // continue. The abort record has its job number at 4, the others at 0.
  auto control = [&](DWORD job, DWORD mode, DWORD code) {
    api = tvapi::CONTROLJOB;
    Put32(d, job);
    Put32(d + 4, mode);
    Put32(d + 8, code);
    size = 12;
  };
  // Builds 40 bytes: job at 0, signed position at 4, a text at 8 and for the mount move a second
  // at 24. The priority record has no position word, so its text starts at 4 instead of 8.
  auto move = [&](LONG position, bool second) {
    api = tvapi::QJOBMOVE;
    Put32(d, B32(0));
    std::memcpy(d + 4, &position, 4);
    PutText(d + 8, BText(id == kQJobChgPri ? 4 : 8, 16), 16);
    if (second) PutText(d + 24, BText(24, 16), 16);
    size = 40;
  };
  // Writes the positions OnEnumJobQueue reads back: name at 4, type, condition and running limit
  // from 20, entry limit at 36, priority at 52, retry values at 56 and 60. The entry limit is sent
  // as 100 and does not come from the client.
  auto queue_record = [&]() {
    // Between offsets 20 and 3420 there is room for (3420 - 20) / 17 = 200 names. A larger count
    // is cut to that, so the loop does not run into the queue name at 3420.
    const DWORD n = std::min<DWORD>(B32(16), (3420 - 20) / 17);
    std::uint16_t fixed = 80, count = static_cast<std::uint16_t>(n);
    std::memcpy(d, &fixed, 2);
    std::memcpy(d + 2, &count, 2);
    PutText(d + 4, BText(3420, 16), 16);
    Put32(d + 20, B32(0));
    Put32(d + 24, B32(4));
    Put32(d + 28, B32(8));
    Put32(d + 36, 100);
    Put32(d + 52, B32(12));
    Put32(d + 56, B32(3436));
    Put32(d + 60, B32(3440));
    for (DWORD i = 0; i < n; ++i) PutText(d + 80 + 17 * i, BText(20 + 17 * i, 17), 17);
    size = 80 + 17 * n;
  };
  const std::string server(common::FieldText(session_.server_name));
  switch (id) {
    case kStart:
    case kJntContinue: {
      common::TVAPI_THROW_REQUEST t{};
      if (id == kStart) {
        BuildThrowRequest(&t);
      } else {
        BuildContinueRequest(&t);
        session_.SetIdentity(server_.empty() ? "." : server_, user_, computer_, tag_, version_);
      }
      std::memcpy(d, &t, sizeof t);
      api = tvapi::THROWJOB2;
      size = sizeof t;
      break;
    }
    case kAbort: control(B32(4), 0, 0xFFFFFFFF); break;
    case kJntPause: control(B32(0), 1, 0); break;
    case kJntRestart: control(B32(0), 2, 0); break;
    case kQJobPending: control(B32(0), 4, 0); break;
    case kQJobCancel: control(B32(0), 5, 0); break;
    case kQJobDel: control(B32(0), 6, 0); break;
    case kLoopJobStop: control(B32(0), 7, 0); break;
    case kLoopJobContinue: control(B32(0), 8, 0); break;
    case kQJobChgPri: move(0, false); break;
    case kQJobMove: {
      LONG pos = static_cast<LONG>(B32(4));
      // The priority change sends position 0 with this same API request, while a move record with
      // 0 goes out as -1; other positions pass unchanged, so 3 stays 3.
      move(pos == 0 ? -1 : pos, false);
      break;
    }
    case kQJobMountMove: move(static_cast<LONG>(B32(4)), true); break;
    case kChgEnv:
    case kSetupEnv: {
      common::OpsvcConfig c{};
      // The client's older layout lacks part of the settings, so the current ones are loaded first
      // and then overlaid. Without this step, saving from such a client would reset what it cannot
      // show.
      if (o_.links.current_config) o_.links.current_config(&c);
      common::OpsvcConfigOld old;
      std::memcpy(&old, body(), sizeof old);
      // The client's texts end within their fields.
      old.LogFilePath[sizeof old.LogFilePath - 1] = 0;
      old.StdOutPath[sizeof old.StdOutPath - 1] = 0;
      old.DSN[sizeof old.DSN - 1] = 0;
      old.TableName[sizeof old.TableName - 1] = 0;
      old.UID[sizeof old.UID - 1] = 0;
      old.AuthStr[sizeof old.AuthStr - 1] = 0;
      FromOldLayout(old, &c);
      std::memcpy(d, &c, sizeof c);
      api = tvapi::SETOPSVCCONFIG;
      size = sizeof c;
      break;
    }
    case kStdout:
    // Both ask for the whole configuration. PutSession then cuts it down, to the output folder for
    // one and to the older layout for the other.
    case kEnvData: api = tvapi::GETOPSVCCONFIG; break;
    case kTpnInf: {
      const std::string user = BText(44, 41);
      if (!MayName(user)) return false;
      Put32(d, common::kUserInfoMenuFile | common::kUserInfoMenuEnv);
      PutText(d + 4, server, 16);
      // An empty name means the user of this connection.
      PutText(d + 20, user.empty() ? user_ : user, 41);
      api = tvapi::GETUSERINFO;
      size = 80;
      break;
    }
    case kTpnTbl:
    case kTpnETbl: {
      // Only the caller's own menu (the service account: anybody's).
      const std::string user = id == kTpnTbl ? BText(0, 41) : BText(44, 41);
      if (!MayName(user)) return false;
      // The file name goes to 8 with 260 bytes of room and the 40 bytes of environment to 268 = 8
      // + 260. The kind word tells the API which of the two is being set.
      if (id == kTpnTbl) {
        Put32(d, common::kUserInfoMenuFile);
        PutText(d + 8, BText(41, 260), 260);
      } else {
        Put32(d, common::kUserInfoMenuEnv);
        std::memcpy(d + 268, body() + 4, 40);
      }
      PutText(d + 308, server, 16);
      PutText(d + 324, user.empty() ? user_ : user, 41);
      api = tvapi::SETUSERINFO;
      size = 384;
      break;
    }
    case kSetupSecurity: {
      DWORD kind = B32(0) == 1 ? 2 : 1;
      if (B32(8) == 1) kind |= common::kUserInfoGroup;
      Put32(d, kind);
      Put32(d + 4, B32(4));
      // A 1 at offset 12 sets rights, anything else deletes them. Both requests hold the same
      // texts, but the set layout has them 300 bytes further on: 308, 324 and 365 against 8, 24
      // and 65.
      if (B32(12) == 1) {
        if (B32(0) == 1) PutText(d + 365, BText(89, 19), 19);
        PutText(d + 308, BText(32, 16), 16);
        PutText(d + 324, BText(48, 41), 41);
        api = tvapi::SETUSERINFO;
        size = 384;
      } else {
        if (B32(0) == 1) PutText(d + 65, BText(89, 19), 19);
        PutText(d + 8, BText(32, 16), 16);
        PutText(d + 24, BText(48, 41), 41);
        api = tvapi::DELUSERINFO;
        size = 84;
      }
      break;
    }
    case kSecurityCheck: {
      // The caller's own rights; the service account may ask for others.
      std::string name = BText(36, 41);
      const bool group = B32(32) == 1;
      // A group is never the caller, so asking for one is left to the service account. The test
      // comes before the empty name is replaced, and an empty user name passes it.
      if (!caller_.service && (group || !MayName(name))) return false;
      if (name.empty() && !group) name = user_;
      const std::string queue = BText(77, 19);
      // Without a queue name the question is about rights on the server, with one about the right
      // on that queue.
      DWORD kind = queue.empty() ? common::kUserInfoServerRights : common::kUserInfoQueueRight;
      if (group) kind |= common::kUserInfoGroup;
      Put32(d, kind);
      PutText(d + 4, BText(16, 16), 16);
      PutText(d + 20, name, 41);
      if (!queue.empty()) PutText(d + 61, queue, 19);
      api = tvapi::GETUSERINFO;
      size = 80;
      break;
    }
    case kGetAudit: api = tvapi::GETAUDIT; break;
    case kSetAudit:
      // Any nonzero switch is sent as exactly 1.
      Put32(d, B32(16) != 0 ? 1 : 0);
      api = tvapi::SETAUDIT;
      size = 4;
      break;
    case kSetupDmUser:
      Put32(d, B32(0));
      PutText(d + 20, BText(24, 41), 41);
      // A 1 adds the user; every other value deletes.
      api = B32(4) == 1 ? tvapi::ADDDMUSER : tvapi::DELDMUSER;
      size = 64;
      break;
    case kRequestPerf: api = tvapi::GETLOADBALANCE; break;
    case kSetPerf:
      Put32(d, B32(0));
      Put32(d + 4, B32(4));
      Put32(d + 8, B32(8));
      api = tvapi::SETLOADBALANCE;
      size = 12;
      break;
    case kCreateQueue:
      queue_record();
      api = tvapi::ADDJOBQUEUE;
      break;
    case kUpdateQueue:
      queue_record();
      api = tvapi::UPDJOBQUEUE;
      break;
    case kDeleteQueue:
      PutText(d, BText(3420, 16), 16);
      api = tvapi::DELJOBQUEUE;
      size = 16;
      break;
    case kAddMachine:
    case kSetupMachine: {
      const std::string name = BText(0, 16);
      PutText(d, name, 16);
      PutText(d + 16, name, 16);
      // The kind depends on the name: 2 when it contains the configured connector character,
      // otherwise 1.
      Put32(d + 32, name.find(o_.nqs_connector) != std::string::npos ? 2 : 1);
      Put32(d + 36, B32(16));
      Put32(d + 40, 0);
      Put32(d + 44, 1);
      api = id == kAddMachine ? tvapi::ADDMACHINE : tvapi::UPDMACHINE;
      size = 48;
      break;
    }
    case kDelMachine:
      PutText(d, BText(0, 16), 16);
      api = tvapi::DELMACHINE;
      size = 16;
      break;
    case kQJobDetails:
      Put32(d, B32(0));
      PutText(d + 4, BText(4, 16), 16);
      api = tvapi::GETQUEJOBDETAILE;
      size = 20;
      break;
    case kExclusiveOpen: {
      Put32(d, B32(0));
      // At most the ten names a job holds.
      const DWORD n = std::min<DWORD>(B32(4), 10);
      Put32(d + 4, n);
      // The client sends names in fixed 33-byte slots, the API wants them packed with their
      // terminators. Names "A" and "BC" take 2 and 3 bytes, so the request is 8 + 5 = 13 bytes
      // long.
      std::size_t at = 8;
      for (DWORD i = 0; i < n; ++i) {
        std::string name = BText(8 + 33 * i, 33);
        std::memcpy(d + at, name.c_str(), name.size() + 1);
        at += name.size() + 1;
      }
      api = tvapi::FREEEXCLUSIVE;
      size = static_cast<DWORD>(at);
      break;
    }
    default: return true;  // no rule: the session is left as it is
  }
  session_.SetRequest(api, d, size);
  return true;
}

void TAV_CLIENT_ELEM::PutSession(DWORD id, DWORD e) {
  // Turns the session's answer, or the error e, into the reply held in rec_. Errors are sorted out
  // first, then a wrong response id, then the success layouts. The buffer still holds the client's
  // request here, and some replies use it.
  const RequestEntry* entry = FindRequest(id);
  const DWORD reply = entry != nullptr ? entry->reply : common::TVLK_RECID_RSP_RESULT;
  const DWORD expected = session_.request.RequestId | kBit31;
  // Checked for full-tag monitors; for every other client a differing response id goes unremarked.
  const bool wrong_id = ExactMonitor() && session_.response.ResponseId != expected;
  const unsigned char* data = session_.data;
  // The size the API states may exceed what the buffer can hold, so each read below is bounded by
  // this value instead.
  const DWORD got = std::min<DWORD>(session_.response.DataSize, sizeof session_.data);
  auto fail = [&](DWORD code, DWORD detail) {
    SetHeader(common::TVLK_RECID_RSP_RESULT, -1, 8);
    Put32(body(), code);
    Put32(body() + 4, detail);
  };
  // Replaces the id alone. Count and length keep what the client sent in its request header unless
  // the case sets them, so a new case has to decide about both.
  auto ok = [&]() { Put32(rec_.data(), reply); };
  const bool checked = id == kStart || id == kJntContinue || id == kAbort || id == kStdout || id == kQJobDetails;
  // For a start the wrong id is reported ahead of any API error; for the other checked requests
  // the error comes first.
  if (id == kStart && wrong_id) return fail(kUnexpectedResponse, kMonitorWrongId);
  if (e != 0) {
    switch (id) {
      case kStart:
      case kLoopJobStop:
      // Code is the mapped value and detail the API's own error: 0x60000005 is sent as 0xFFFF020D
      // with 0x60000005 beside it.
      case kLoopJobContinue: return fail(MappedCode(e), e);
      case kAbort:
      case kQJobDetails: return fail(kUnexpectedResponse, e);
      case kChgEnv:
      case kStdout:
      case kDeleteQueue:
      // For these requests the API error itself is the code and the detail is 0.
      case kSetupMachine: return fail(e, 0);
      case kTpnTbl:
      case kTpnETbl: return fail(kMenuSetFailed, e);
      default: return fail(e, e);
    }
  }
  if (checked && wrong_id) return fail(kUnexpectedResponse, kMonitorWrongId);
  switch (id) {
    case kStart:
    case kJntContinue:
      ok();
      // The count carries the first word of the answer, or 0 when fewer than four bytes came.
      SetCount(got >= 4 ? static_cast<LONG>(Get32(data)) : 0);
      if (id == kStart) SetLength(0);
      return;
    case kAbort:
      ok();
      // The body is still the request, so this returns the job number the client asked to abort.
      SetCount(static_cast<LONG>(B32(4)));
      SetLength(0);
      return;
    case kChgEnv:
      ok();
      SetCount(-1);
      SetLength(0);
      return;
    case kStdout: {
      ok();
      SetCount(0);
      SetLength(0);
      common::OpsvcConfig c{};
      // Copied into a zeroed structure, so an answer shorter than the structure leaves the
      // remaining fields empty.
      std::memcpy(&c, data, std::min<std::size_t>(got, sizeof c));
      ClearBody();
      PutText(body(), common::FieldText(c.StdOutPath), sizeof c.StdOutPath);
      return;
    }
    case kEnvData: {
      ok();
      SetLength(sizeof(common::OpsvcConfigOld));
      common::OpsvcConfig c{};
      std::memcpy(&c, data, std::min<std::size_t>(got, sizeof c));
      // The texts came as raw bytes and are terminated here, before ToOldLayout reads them.
      c.StdOutPath[sizeof c.StdOutPath - 1] = 0;
      c.LogFilePath[sizeof c.LogFilePath - 1] = 0;
      c.DSN[sizeof c.DSN - 1] = c.TableName[sizeof c.TableName - 1] = 0;
      c.UID[sizeof c.UID - 1] = c.AuthStr[sizeof c.AuthStr - 1] = 0;
      common::OpsvcConfigOld old;
      ToOldLayout(c, &old);
      std::memcpy(body(), &old, sizeof old);
      return;
    }
    case kTpnInf: {
      ok();
      SetCount(0);
      SetLength(344);
      ClearBody();
      const DWORD flags = got >= 4 ? Get32(data) : 0;
      const bool file = (flags & common::kUserInfoMenuFile) != 0;
      const bool env = (flags & common::kUserInfoMenuEnv) != 0;
      // Tells which part is present: 2 for the file alone, 1 for the environment alone, 0 for both
      // and also for neither.
      Put32(body(), file && env ? 0 : file ? 2 : env ? 1 : 0);
      if (file && got >= 8) {
        const char* t = reinterpret_cast<const char*>(data + 8);
        // The text is searched only within the bytes received: with 20 bytes, at most 12 behind
        // offset 8 are looked at.
        PutText(body() + 85, std::string_view(t, strnlen(t, std::min<DWORD>(260, got - 8))), 259);
      }
      // The block is taken whole or not at all, as it ends at 268 + 40 = 308.
      if (env && got >= 308) std::memcpy(body() + 4, data + 268, 40);
      return;
    }
    case kRequestPerf:
      ok();
      SetCount(0);
      SetLength(12);
      std::memset(body(), 0, 12);
      std::memcpy(body(), data, std::min<DWORD>(got, 12));
      return;
    case kGetAudit:
      ok();
      SetCount(0);
      SetLength(4);
      Put32(body(), got >= 4 ? Get32(data) : 0);
      return;
    case kSecurityCheck:
      ok();
      SetCount(0);
      SetLength(0);
      // The word lies in the body although the length says 0; it still reaches the client because
      // the full reply size is written.
      Put32(body(), got >= 8 ? Get32(data + 4) : 0);
      return;
    case kQJobDetails: {
      Put32(rec_.data(), 100);
      SetCount(0);
      SetLength(sizeof(common::TV_QUEUE_JOB_RECORD));
      common::TV_QUEUE_JOB_RECORD q{};
      if (got > 4) {
        // The stated record length is limited to what follows the length word. The test above
        // guarantees more than 4 bytes, so the unsigned subtraction cannot wrap.
        const DWORD n = std::min<DWORD>(Get32(data), got - 4);
        common::UnpackQueueJobDetail(&q, std::span<const platform::BYTE>(data + 4, n));
      }
      ClearBody();
      std::memcpy(body(), &q, sizeof q);
      return;
    }
    case kCreateQueue:
    case kUpdateQueue:
    case kSetupEnv:
    case kAddMachine:
    case kDelMachine:
    case kSetupSecurity:
    case kSetupDmUser:
    case kDeleteQueue:
    case kSetupMachine:
      ok();
      SetLength(0);
      return;
    default:  // the controls, moves, menu settings, audit and load-balance settings
      ok();
      SetCount(0);
      SetLength(0);
      return;
  }
}

bool TAV_CLIENT_ELEM::ForwardRequest(DWORD id) {
  DWORD e;
  if (!BuildApiRequest(id)) {
    Log("request " + std::string(GetClientRecordName(id)) + " names another user: refused for " + caller_.user);
    // A refusal takes the same way through PutSession as an error of the API, so the client sees
    // one kind of answer for both. The response is emptied so that nothing of an earlier exchange
    // is read.
    e = tverr::kRightsCheckFailed;
    session_.response = {};
  } else {
    e = ExchangeError(session_.Transaction());
  }
  PutSession(id, e);
  return WriteResponse() == 0;
}

// ---- record sets -----------------------------------------------------------------------

bool TAV_CLIENT_ELEM::ReadData(void* out, DWORD n) {
  auto* p = static_cast<unsigned char*>(out);
  // Each receive goes through the session's own buffer, so longer data is fetched in pieces of at
  // most that size and copied on. After a false return the position in the answer is lost, which
  // is why callers inside a list close the session.
  while (n > 0) {
    DWORD chunk = std::min<DWORD>(n, sizeof session_.data);
    if (session_.RecvResponseData(chunk) != 0) return false;
    std::memcpy(p, session_.data, chunk);
    p += chunk;
    n -= chunk;
  }
  return true;
}

// A return of 0 does not yet mean success: an error the API answered with is in *api_error, so
// callers have to test both. After success the response data is still unread and must be consumed
// or the session closed.
DWORD TAV_CLIENT_ELEM::StartExchange(DWORD* api_error, bool* not_sent) {
  *api_error = 0;
  if (not_sent) *not_sent = false;
  if (session_.SendRequest() != 0) {
    if (not_sent) *not_sent = true;
    return tverr::kCommunication;
  }
  if (session_.RecvResponseHeader() != 0) {
    // A request is out without its answer, so the session cannot be used for a next one.
    session_.Close();
    return tverr::kCommunication;
  }
  if (session_.response.Error != 0) {
    *api_error = session_.response.Error;
    // The error's data is read, so that the session stays in step.
    if (session_.response.DataSize <= sizeof session_.data) session_.RecvResponseData(0);
    else session_.Close();
  }
  return 0;
}

bool TAV_CLIENT_ELEM::OnEnumJobQueue() {
  unsigned char zero[4] = {};  // rights mode 0: every queue
  session_.SetRequest(tvapi::ENUMJOBQUEUE, zero, 4);
  // Set after SetRequest, which prepares the request this changes.
  session_.request.Mode = common::kTvapiModeDll;
  DWORD api = 0;
  DWORD rc = StartExchange(&api);
  if (rc == 0 && api == 0 && ExactMonitor() && session_.response.ResponseId != (tvapi::ENUMJOBQUEUE | kBit31)) {
    // The answer's data is read all the same, so that the session stays in
    // step; one too large to take ends the session.
    const DWORD size = session_.response.DataSize;
    // The limit is 1048576 bytes. A larger size allocates nothing and goes straight to closing, so
    // a stated size cannot claim unlimited memory.
    std::vector<unsigned char> rest(size <= (1u << 20) ? size : 0);
    if (size > (1u << 20) || (size != 0 && !ReadData(rest.data(), size))) session_.Close();
    return Result(kUnexpectedResponse, kMonitorWrongId);
  }
  if (rc != 0 || api != 0) return Result(tverr::kNoMemory, 0);
  const bool wide = AtLeast("03.00");
  // Clients before 03.00 know an entry of 48 bytes; they get the beginning of the 56-byte one.
  const DWORD size = wide ? 56 : 48;
  DWORD count = 0;
  if (!ReadWord(&count)) return Result(tverr::kNoMemory, 0);
  ClearBody();
  SetHeader(308, 0, 0);
  DWORD used = 0;
  LONG in = 0;
  for (DWORD i = 0; i < count; ++i) {
    unsigned char q[80];
    // The entry count was promised, so a break here leaves the session in mid answer and it is
    // closed.
    if (!ReadData(q, sizeof q)) {
      session_.Close();
      return Result(tverr::kNoMemory, 0);
    }
    if (used + size > kBodyArea) {
      SetHeader(308, in, used);
      if (WriteResponse() != 0) return false;
      ClearBody();
      used = 0;
      in = 0;
    }
    // The API's 80-byte queue entry: name at 4, the six words from 20,
    // priority at 52, retry count and interval at 56 and 60.
    common::TAV_JOBQUEUE_LIST_ENTRY e{};
    // Copies 15 bytes into a zeroed entry, so the name keeps a terminator even at full length.
    std::memcpy(e.QueueName, q + 4, 15);
    e.Type = Get32(q + 20);
    e.Condition = Get32(q + 24);
    e.MaxRunning = static_cast<LONG>(Get32(q + 28));
    e.CurRunning = Get32(q + 32);
    e.MaxEntries = Get32(q + 36);
    e.CurEntries = Get32(q + 40);
    e.Priority = Get32(q + 52);
    e.RetryCount = Get32(q + 56);
    e.RetryInterval = Get32(q + 60);
    std::memcpy(body() + used, &e, size);
    used += size;
    ++in;
  }
  // The last batch goes out even when it holds nothing: an empty list is a record with count 0
  // followed by the end record.
  SetHeader(308, in, used);
  if (WriteResponse() != 0) return false;
  // Count -1 is the end mark; a client that did not get it would go on waiting for batches.
  SetHeader(308, -1, 0);
  return WriteResponse() == 0;
}

bool TAV_CLIENT_ELEM::OnEnumMachine() {
  session_.SetRequest(tvapi::ENUMMACHINE, nullptr, 0);
  DWORD api = 0;
  bool not_sent = false;
  DWORD rc = StartExchange(&api, &not_sent);
  // Its own code only for a request that could not be sent; an answer that
  // did not come is the receive failure, as in the other sets.
  if (rc != 0) return Result(not_sent ? kMachinesNotSent : rc, api);
  // Code 0 with the API error as detail separates an error the API answered with from a failed
  // exchange.
  if (api != 0) return Result(0, api);
  DWORD count = 0;
  if (!ReadWord(&count)) return Result(tverr::kCommunication, 0);
  ClearBody();
  DWORD used = 0;
  LONG in = 0;
  for (DWORD i = 0; i < count; ++i) {
    unsigned char m[48];
    if (!ReadData(m, sizeof m)) {
      session_.Close();
      return Result(tverr::kCommunication, 0);
    }
    // With 16 bytes an entry, 250 fill the 4000 bytes exactly, and the 251st starts a new record.
    if (used + 16 > kBodyArea) {
      SetHeader(313, in, used);
      if (WriteResponse() != 0) return false;
      ClearBody();
      used = 0;
      in = 0;
    }
    // Of the API's 48 bytes only the name is passed on. The sixteenth byte stays 0 from ClearBody
    // and serves as the terminator.
    std::memcpy(body() + used, m, 15);
    used += 16;
    ++in;
  }
  SetHeader(313, in, used);
  if (WriteResponse() != 0) return false;
  SetHeader(313, -1, 0);
  return WriteResponse() == 0;
}

bool TAV_CLIENT_ELEM::OnEnumSecurity(DWORD id) {
  // Both lists arrive as a word, a length and that many bytes, so they share the loop below and
  // differ in the request and in this reply id.
  const DWORD reply = id == kEnumSecurity ? 322 : 326;
  if (id == kEnumSecurity) {
    common::TvapiEnumSecurityRequest r{};
    r.Kind = B32(0);
    r.Group = B32(4);
    PutText(reinterpret_cast<unsigned char*>(r.QueueName), BText(40, 16), sizeof r.QueueName);
    PutText(reinterpret_cast<unsigned char*>(r.ServerName), BText(24, 16), sizeof r.ServerName);
    session_.SetRequest(tvapi::ENUMSECURITY, &r, sizeof r);
  } else {
    unsigned char d[4] = {};
    Put32(d, B32(0));
    session_.SetRequest(tvapi::ENUMDMUSER, d, 4);
  }
  DWORD api = 0;
  DWORD rc = StartExchange(&api);
  // The first word is the transport failure and the second the API error; one of them is 0.
  if (rc != 0 || api != 0) return Result(rc, api);
  DWORD count = 0;
  if (!ReadWord(&count)) return Result(tverr::kCommunication, 0);
  ClearBody();
  DWORD used = 0;
  LONG in = 0;
  for (DWORD i = 0; i < count; ++i) {
    DWORD word = 0, length = 0;
    // The words are read in this order by the short circuit of the condition. A length above the
    // session's buffer is taken as a broken answer, so it is not used for the allocation below.
    if (!ReadWord(&word) || !ReadWord(&length) || length > sizeof session_.data) {
      session_.Close();
      return Result(tverr::kCommunication, 0);
    }
    std::vector<unsigned char> data(length);
    if (length != 0 && !ReadData(data.data(), length)) {
      session_.Close();
      return Result(tverr::kCommunication, 0);
    }
    // Each record is 48 bytes, a word and 44 bytes of text, so 83 of them (3984 bytes) fit.
    if (used + 48 > kBodyArea) {
      SetHeader(reply, in, used);
      if (WriteResponse() != 0) return false;
      // Needed after each batch, not just for tidiness: the text copy writes no terminator and
      // relies on zeros being there.
      ClearBody();
      used = 0;
      in = 0;
    }
    unsigned char* r = body() + used;
    Put32(r, word);
    // Data beyond the record's room is cut; the record keeps a terminator.
    if (length != 0) std::memcpy(r + 4, data.data(), std::min<DWORD>(length, 43));
    used += 48;
    ++in;
  }
  SetHeader(reply, in, used);
  if (WriteResponse() != 0) return false;
  SetHeader(reply, -1, 0);
  return WriteResponse() == 0;
}

bool TAV_CLIENT_ELEM::OnEnumMenuUser() {
  constexpr DWORD kReply = 275;
  DWORD rights = 0;
  // The link must return 1 to count as success. Any other value is sent to the client as the
  // error, and a link that is not set gives 0.
  int r = o_.links.everyone_rights ? o_.links.everyone_rights(&rights) : 0;
  auto failed = [&](DWORD code) {
    SetHeader(kMenuUsersFailed, static_cast<LONG>(code), 0);
    return WriteResponse() == 0;
  };
  if (r != 1) return failed(static_cast<DWORD>(r));
  // When one of the two low bits is set for everyone, all users are listed. Otherwise the security
  // list is read and filtered by the same two bits of each entry.
  const bool all = (rights & 0x3) != 0;
  if (all) {
    session_.SetRequest(tvapi::ENUMUSER, nullptr, 0);
  } else {
    common::TvapiEnumSecurityRequest r{};
    PutText(reinterpret_cast<unsigned char*>(r.ServerName), o_.configured_server, sizeof r.ServerName);
    session_.SetRequest(tvapi::ENUMSECURITY, &r, sizeof r);
  }
  DWORD api = 0;
  DWORD rc = StartExchange(&api);
  if (rc != 0 || api != 0) return failed(rc != 0 ? rc : api);
  DWORD count = 0;
  if (!ReadWord(&count)) return failed(tverr::kCommunication);
  ClearBody();
  // Names start 12 bytes into the body, and the length sent in the header includes those 12.
  DWORD length = 12;
  LONG in = 0;
  // Reads one length-prefixed text. All n bytes are taken from the session whatever keep says, so
  // the next entry starts at the right place; keep limits just what is returned.
  auto text = [&](std::string* out, std::size_t keep) -> bool {
    DWORD n = 0;
    if (!ReadWord(&n) || n > sizeof session_.data) return false;
    std::vector<char> t(n);
    if (n != 0 && !ReadData(t.data(), n)) return false;
    *out = n == 0 ? std::string() : std::string(t.data(), strnlen(t.data(), std::min<std::size_t>(n, keep)));
    return true;
  };
  for (DWORD i = 0; i < count; ++i) {
    std::string name, ignored;
    if (all) {
      // A user entry has two texts. The second is not used but must be read to reach the next
      // entry.
      if (!text(&name, 40) || !text(&ignored, 0)) {
        session_.Close();
        return failed(tverr::kCommunication);
      }
    } else {
      DWORD word = 0;
      if (!ReadWord(&word) || !text(&name, 40)) {
        session_.Close();
        return failed(tverr::kCommunication);
      }
      // Skipped only after the entry has been read completely, or the following reads would be out
      // of step.
      if ((word & 0x3) == 0) continue;
    }
    if (length + name.size() + 1 > kBodyArea) {
      SetHeader(kReply, in, length);
      if (WriteResponse() != 0) return false;
      ClearBody();
      length = 12;
      in = 0;
    }
    std::memcpy(body() + length, name.c_str(), name.size() + 1);
    length += static_cast<DWORD>(name.size() + 1);
    ++in;
  }
  SetHeader(kReply, in, length);
  if (WriteResponse() != 0) return false;
  SetHeader(kReply, -1, 0);
  return WriteResponse() == 0;
}

bool TAV_CLIENT_ELEM::OnEnumQueueJob() {
  // A first record with the current time as its count goes out before the API is asked, so the
  // client gets it even if the exchange then fails.
  SetHeader(271, static_cast<LONG>(std::time(nullptr)), 0);
  if (WriteResponse() != 0) return false;
  unsigned char zero[16] = {};
  session_.SetRequest(tvapi::QINFO, zero, 16);
  DWORD api = 0;
  DWORD rc = StartExchange(&api);
  // Failures close the list with the same end record as success, so the client sees a shorter or
  // empty list rather than an error.
  auto end = [&]() {
    SetHeader(268, -1, 0);
    return WriteResponse() == 0;
  };
  if (rc != 0 || api != 0) return end();
  if (ExactMonitor() && session_.response.ResponseId != (tvapi::QINFO | kBit31)) {
    session_.Close();
    return Result(kUnexpectedResponse, kMonitorWrongId);
  }
  // Batches here follow the connection's reply size and not kBodyArea, because a monitor may have
  // chosen a much smaller or larger one.
  const DWORD limit = reply_size_ - kClientHeaderSize;
  const bool wide = AtLeast("03.00");
  // Without this bit, users see their own jobs and no others.
  const bool all = (permission_ & 0x40) != 0;
  ClearBody();
  DWORD used = 0;
  LONG in = 0;
  for (;;) {
    // This answer has no entry count: a nonzero word announces each entry and a zero word ends the
    // list.
    DWORD more = 0, length = 0;
    if (!ReadWord(&more)) {
      session_.Close();
      return end();
    }
    if (more == 0) break;
    if (!ReadWord(&length) || length > sizeof session_.data) {
      session_.Close();
      return end();
    }
    std::vector<unsigned char> entry(length);
    if (length != 0 && !ReadData(entry.data(), length)) {
      session_.Close();
      return end();
    }
    common::TAV_QUEUEJOB_INFO info{};
    // The entry's bytes are already read at this point, so skipping it, here or in the tests
    // below, does not disturb the next.
    if (!common::UnpackQueueJobInfo(&info, entry)) continue;
    if (!all && !platform::EqualsNoCase(common::FieldText(info.UserName), user_)) continue;
    if (common::FieldText(info.Command).empty()) continue;
    const DWORD size = wide ? static_cast<DWORD>(sizeof info) : 420;
    // A batch is sent once fewer than 780 bytes are left, even if a shorter entry would still fit.
    // The in > 0 test avoids sending an empty batch when the whole record is smaller than that.
    if (in > 0 && limit - used < 780) {
      SetHeader(268, in, used);
      if (WriteResponse() != 0) return false;
      ClearBody();
      used = 0;
      in = 0;
    }
    // With a small reply size an entry may not fit even into an empty record, and it is then left
    // out. The test also keeps used at or below limit, so the subtractions do not wrap.
    if (size > limit - used) continue;
    std::memcpy(body() + used, &info, size);
    // The older layout is the first 420 bytes of the entry, and its first word is set to the size
    // really sent.
    if (!wide) Put32(body() + used, 420);
    used += size;
    ++in;
  }
  SetHeader(268, in, used);
  if (WriteResponse() != 0) return false;
  return end();
}

// ---- job list ------------------------------------------------------------------------

bool TAV_CLIENT_ELEM::OnJobInfo() {
  // Has to come first, because the replies below are built in the buffer the request is in.
  TakeJobListRequest(scan_, body());
  if (Monitor()) {
    SetHeader(260, static_cast<LONG>(std::time(nullptr)), 0);
    if (WriteResponse() != 0) return false;
  }
  auto answer = [&](LONG count) {
    SetHeader(257, count, 0);
    return WriteResponse() == 0;
  };
  CTvmLogFile* log = o_.links.job_list.log;
  if (log == nullptr) return answer(kJobLogBusy);
  // The lock is a test of whether the log can be had and is given back at once; it is not held
  // over the scan. Monitors wait half as long as other clients before they are told it is busy.
  DWORD r = log->Lock(Monitor() ? 10000 : 20000);
  if (r != 0) return answer(kJobLogBusy);
  log->Unlock();
  JobScanClient client;
  client.user = user_;
  client.permission = permission_;
  client.layout = LayoutForVersion(version_);
  client.reply_size = reply_size_;
  // The scan hands over finished batches and this puts them into the connection's buffer. The copy
  // is bounded by the reply size, as that is all WriteResponse sends. The callback refers to this
  // object and is meant for the duration of the scan.
  client.send = [this](LONG count, const unsigned char* b, DWORD length) {
    SetHeader(257, count, length);
    std::memcpy(body(), b, std::min<DWORD>(length, reply_size_ - kClientHeaderSize));
    return WriteResponse() == 0;
  };
  // A failure may come after some batches have been sent, so the client can see entries followed
  // by the busy count.
  if (ScanJobLog(o_.links.job_list, scan_, client) != 0) return answer(kJobLogBusy);
  return answer(-1);
}

// ---- the manager -------------------------------------------------------------------------

ClientManager::ClientManager(ClientPipeOptions options) : options_(std::move(options)) {}

// Stops serving while the options and the holder state, which connections refer to, still exist.
ClientManager::~ClientManager() { Stop(); }

// Serves the configured pipe and, when asked for, the four older names with the same rules. All go
// into one StartServing call, so a single result covers the whole set.
DWORD ClientManager::Start() {
  std::vector<std::string> names;
  if (options_.old_pipes) {
    for (const char* name : {"tavlk", "mnu", "tvlk", "tavoenv"}) names.push_back(LocalPipeName(name));
  }
  names.push_back(LocalPipeName(options_.pipe_name));
  std::string failed;
  DWORD e =
      StartServing(names, ClientServingRules(options_.limits, static_cast<DWORD>(common::kClientRecordMax)), &failed);
  // Logged only when a pipe name came back with the error; the caller gets the code in any case.
  if (e != 0 && !failed.empty()) Log("pipe " + ShortPipeName(failed) + " cannot be made: " + std::to_string(e));
  return e;
}

void ClientManager::Log(const std::string& line) const {
  if (options_.log) options_.log("[ClientManager] " + line);
}

void ClientManager::OnRefusedOn(const std::string& name, const std::string& who) {
  Log("too many connections of " + who + " on " + ShortPipeName(name) + ": refused");
}

void ClientManager::OnNoWorker(const std::string& name) { Log("no thread for a client of " + ShortPipeName(name)); }

void ClientManager::ServeConnection(PipeConnection& c) {
  // The connection's state lives exactly as long as this call, and Run returns when the client has
  // left or the pipe has failed.
  auto elem = std::make_unique<TAV_CLIENT_ELEM>(*this, c);
  elem->Run();
}

bool ClientManager::TryTakeEnvHolder(const void* conn, const std::string& user, const std::string& computer,
                                     std::string* holder_user, std::string* holder_computer) {
  // Check and take happen under one lock, so two tools connecting at once cannot both succeed. The
  // pointer serves as an identity and is not dereferenced; the same connection may take the place
  // again, which renews the names.
  std::lock_guard<std::mutex> lock(holder_lock_);
  if (env_holder_ != nullptr && env_holder_ != conn) {
    *holder_user = holder_user_;
    *holder_computer = holder_computer_;
    // The names kept in memory are filled in first, so the caller has an answer even without the
    // link; the link may then replace them.
    if (options_.links.load_env_holder) options_.links.load_env_holder(holder_user, holder_computer);
    return false;
  }
  env_holder_ = conn;
  holder_user_ = user;
  holder_computer_ = computer;
  if (options_.links.store_env_holder) options_.links.store_env_holder(user, computer);
  return true;
}

void ClientManager::ReleaseEnvHolder(const void* conn) {
  std::lock_guard<std::mutex> lock(holder_lock_);
  // Compared first, because every connection calls this on leaving and must not free a place that
  // another one holds. The names stay but count for nothing while the pointer is null.
  if (env_holder_ == conn) env_holder_ = nullptr;
}

ClientPipeSlots MakeClientPipeSlots(std::unique_ptr<ClientManager>* holder,
                                    std::function<ClientPipeOptions()> make_options) {
  // The slots keep the raw holder pointer, so the unique_ptr it points to must outlive them.
  // Options are made anew at each start, so a restart picks up changed settings.
  ClientPipeSlots s;
  s.start = [holder, make_options]() -> DWORD {
    auto m = std::make_unique<ClientManager>(make_options());
    // The manager is handed to the holder only after it has started. On failure it is destroyed
    // here and the holder keeps what it had.
    DWORD e = m->Start();
    if (e != 0) return e;
    *holder = std::move(m);
    return 0;
  };
  s.stop = [holder]() {
    // Stopping without a running manager does nothing, so the slot may be called twice.
    if (*holder) (*holder)->Stop();
    holder->reset();
  };
  return s;
}

}  // namespace opsvc::client
