/*
 * Carries out one request on a service and, if asked, on its dependents, and prints a block for
 * each. A CService holds the manager and service handles along with the last status and outcome:
 * Open must come before any query or request, and Run then sends the request, has Wait poll until
 * it settles, and adds a record to the caller's list. Dependents are handled by child CService
 * objects that share this list. Reboot reads it after the stop to decide which services to start
 * again, and the listings use the manager without a named service.
 */
#include "commands/tvsvcctl2/service.h"

#include <time.h>

#include <algorithm>
#include <functional>

#include "commands/common/command.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace tvsvcctl2 {

namespace {

using namespace platform;

constexpr char kDashes[] = "-----------------------------------------------------\n";

// The monotonic clock doesn't jump when the time of day is set, so a wait is neither cut short nor
// stretched by it.
std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Has no line break at the end, because Run and Wait put the dots and the closing o or x on the
// same line. Both kinds of restart show the start label.
const char* Label(Request r) {
  switch (r) {
    case Request::kStart:
    case Request::kReboot:
    case Request::kRebootAll: return "制御要求:開始";
    case Request::kStop: return "制御要求:停止";
    case Request::kPause: return "制御要求:一時停止";
    case Request::kContinue: return "制御要求:再開";
    case Request::kStatus: return "制御要求:状態取得";
    case Request::kAuto: return "制御要求:ｽﾀｰﾄｱｯﾌﾟ「自動」";
    case Request::kManual: return "制御要求:ｽﾀｰﾄｱｯﾌﾟ「手動」";
    case Request::kDisable: return "制御要求:ｽﾀｰﾄｱｯﾌﾟ「無効」";
  }
  return "";
}

bool IsStartType(Request r) { return r == Request::kAuto || r == Request::kManual || r == Request::kDisable; }

DWORD WantedStartType(Request r) {
  // Every request other than auto and manual comes out as disabled, so callers must make sure with
  // IsStartType or by their own choice of request that it is one of the three.
  return r == Request::kAuto ? SERVICE_AUTO_START : r == Request::kManual ? SERVICE_DEMAND_START : SERVICE_DISABLED;
}

DWORD SuccessCode(Request r) {
  switch (r) {
    case Request::kStop: return kStopped;
    case Request::kStart:
    case Request::kReboot:
    case Request::kRebootAll: return kStarted;
    case Request::kPause: return kPaused;
    case Request::kContinue: return kContinued;
    case Request::kStatus: return kStatusRead;
    case Request::kAuto: return kAutomatic;
    case Request::kManual: return kManual;
    case Request::kDisable: return kDisabled;
  }
  return kDone;
}

// The state a request is done in (0: any).
DWORD TargetState(Request r) {
  // Start and continue share the running state as their goal. A continue sent to a running service
  // therefore counts as already done.
  switch (r) {
    case Request::kStop: return SERVICE_STOPPED;
    case Request::kStart:
    case Request::kReboot:
    case Request::kRebootAll:
    case Request::kContinue: return SERVICE_RUNNING;
    case Request::kPause: return SERVICE_PAUSED;
    default: return 0;
  }
}

// The other states are pending ones, in which a service is still on its way and Wait goes on
// polling.
bool Stable(DWORD s) { return s == SERVICE_STOPPED || s == SERVICE_RUNNING || s == SERVICE_PAUSED; }

// Writes the length in bytes and then the text, with a longer prefix for longer strings. "abc"
// gives 03 and the three characters. 300 bytes, 0x012C, give FF 2C 01. From 65535 bytes on, three
// FF bytes are followed by the length in four bytes, low byte first.
void AppendArchiveString(std::string* out, const std::string& s) {
  const std::size_t n = s.size();
  if (n < 0xFF) {
    out->push_back(static_cast<char>(n));
  } else if (n < 0xFFFF) {
    out->push_back('\xFF');
    out->push_back(static_cast<char>(n & 0xFF));
    out->push_back(static_cast<char>(n >> 8));
  } else {
    out->append("\xFF\xFF\xFF", 3);
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  out->append(s);
}

// Low byte first, and what doesn't fit in the given number of bytes is cut off: 4 in two bytes is
// 04 00.
void AppendLe(std::string* out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

const char* CodeText(DWORD code) {
  switch (code) {
    case 0: return "正常に処理しました。";
    case 1: return "ｻｰﾋﾞｽ停止要求は完了しました。";
    case 2: return "ｻｰﾋﾞｽ開始要求は完了しました。";
    case 3: return "ｻｰﾋﾞｽ一時停止要求は完了しました。";
    case 4: return "ｻｰﾋﾞｽ再開要求は完了しました。";
    case 5: return "ｻｰﾋﾞｽ再起動要求は完了しました。";
    case 6: return "ｻｰﾋﾞｽ状態取得は完了しました。";
    case 7: return "ｻｰﾋﾞｽは既に要求状態です。";
    case 8: return "ｻｰﾋﾞｽｽﾀｰﾄｱｯﾌﾟの自動化は完了しました。";
    case 9: return "ｻｰﾋﾞｽｽﾀｰﾄｱｯﾌﾟの手動化は完了しました。";
    case 10: return "ｻｰﾋﾞｽｽﾀｰﾄｱｯﾌﾟの無効化は完了しました。";
    case 50: return "ﾊﾟﾗﾒｰﾀに誤りがあります。";
    case 51: return "ﾏｼﾝに接続できません。";
    case 52: return "ｻｰﾋﾞｽに接続できません。";
    case 53: return "ｻｰﾋﾞｽに要求した制御を行えません。";
    case 54: return "ｻｰﾋﾞｽの状態を取得できません。";
    case 55: return "応答ﾀｲﾑｱｳﾄしました。";
    case 56: return "ｻｰﾋﾞｽは既に要求状態です。";
    case 100: return "その他のｴﾗｰが発生しました。";
    // An unknown code gives an empty string and not null, since callers hand the result straight
    // to %s and to a std::string.
    default: return "";
  }
}

const char* StateText(DWORD state) {
  switch (state) {
    case 1: return "停止状態";
    case 2: return "開始中";
    case 3: return "停止中";
    case 4: return "開始状態";
    case 5: return "再開中";
    case 6: return "一時停止中";
    case 7: return "一時停止状態";
    // Also reached by 0, which is no service state.
    default: return "状態不明";
  }
}

const char* StartTypeText(DWORD t) {
  switch (t) {
    case 2: return "ｽﾀｰﾄｱｯﾌﾟ「自動」";
    case 3: return "ｽﾀｰﾄｱｯﾌﾟ「手動」";
    case 4: return "ｽﾀｰﾄｱｯﾌﾟ「無効」";
    default: return "ｽﾀｰﾄｱｯﾌﾟ「不明」";
  }
}

std::string SystemErrorText(DWORD code) {
  // The line break at the end of a system message is removed, so the text can stand within a line
  // of the block.
  std::string t = platform::SystemMessage(code);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// The order and widths here are the format, so a reader depends on them. Five numbers take 14
// bytes (2, 2, 2, 4, 4) and five strings with length prefixes follow. start_type isn't written.
std::string CSvcInfoObj::Serialize() const {
  std::string out;
  AppendLe(&out, state, 2);
  AppendLe(&out, static_cast<std::uint32_t>(success), 2);
  AppendLe(&out, static_cast<std::uint32_t>(depth), 2);
  AppendLe(&out, error, 4);
  AppendLe(&out, result, 4);
  for (const std::string* s : {&service_name, &display_name, &error_text, &result_text, &state_text}) {
    AppendArchiveString(&out, *s);
  }
  return out;
}

// Connects to the manager, finds the service name if it is missing, and opens the service. The
// order matters, as the lookup needs the manager handle. Each failure leaves its code and system
// error in the object and a record in the list.
int CService::Open(RecordList* list, int depth) {
  DWORD e = OpenSCManager(machine, "", SC_MANAGER_ALL_ACCESS, &manager_);
  if (e != 0) {
    Fail(kNoMachine, e);
    AddRecord(list, depth, false);
    return 0;
  }
  if (service_name.empty() && !ResolveNames(list, depth)) return 0;
  // One handle serves all requests: read for the queries, execute for start, stop, pause and
  // continue, and the config right for the start type. A caller without one of these rights is
  // therefore refused here, even for a mere status.
  e = OpenService(manager_, service_name, GENERIC_READ | GENERIC_EXECUTE | SERVICE_CHANGE_CONFIG, &service_);
  if (e != 0) {
    Fail(kNoService, e);
    AddRecord(list, depth, false);
    return 0;
  }
  return 1;
}

// The direction depends on what is known: a set service name yields the display name, otherwise
// the display name yields the service name. Calling it again after Open therefore completes the
// pair.
int CService::ResolveNames(RecordList* list, int depth) {
  DWORD e = !service_name.empty() ? GetServiceDisplayName(manager_, service_name, &display_name)
                                  : GetServiceKeyName(manager_, display_name, &service_name);
  if (e != 0) {
    Fail(kNoService, e);
    AddRecord(list, depth, false);
    return 0;
  }
  return 1;
}

int CService::QueryStatus() {
  DWORD e = QueryServiceStatus(service_, &status);
  if (e != 0) return Fail(kNoStatus, e);
  return 1;
}

int CService::QueryStartType() {
  ServiceConfig c;
  DWORD e = QueryServiceConfig(service_, &c);
  if (e != 0) return Fail(kNoStatus, e);
  start_type = c.start_type;
  return 1;
}

// Replaces dependents_ with the services that depend on this one, stopped ones included. The
// manager lists them in the order in which they can be stopped; reverse turns that into the order
// for starting. If C needs B and B needs this service, the list is C, B for a stop and B, C for a
// start.
int CService::EnumDependents(bool reverse) {
  std::vector<ENUM_SERVICE_STATUS> deps;
  ScHandle h;
  DWORD e = OpenService(manager_, service_name, SERVICE_ENUMERATE_DEPENDENTS, &h);
  if (e == 0) e = EnumDependentServices(h, SERVICE_STATE_ALL, &deps);
  // Running out of memory says nothing about the service, so it gets the general code.
  if (e != 0) return Fail(e == ERROR_NOT_ENOUGH_MEMORY ? kOther : kNoService, e);
  if (reverse) std::reverse(deps.begin(), deps.end());
  dependents_.clear();
  for (const auto& d : deps) {
    auto r = std::make_unique<CSvcInfoObj>();
    r->start_type = start_type;
    r->state = d.status.dwCurrentState;
    r->service_name = d.service_name;
    r->display_name = d.display_name;
    dependents_.push_back(std::move(r));
  }
  return 1;
}

void CService::AddRecord(RecordList* list, int depth, bool for_start_type) {
  // Keeps one record for each service name, the latest, which always goes to the end. A service
  // whose name could not be found has an empty name and replaces nothing.
  std::erase_if(*list, [&](const std::unique_ptr<CSvcInfoObj>& r) {
    return !service_name.empty() && platform::EqualsNoCase(r->service_name, service_name);
  });
  auto r = std::make_unique<CSvcInfoObj>();
  r->start_type = start_type;
  r->state = status.dwCurrentState;
  r->success = success;
  r->depth = depth;
  r->error = error;
  r->result = result;
  r->service_name = service_name;
  r->display_name = display_name;
  r->error_text = SystemErrorText(error);
  r->result_text = CodeText(result);
  // The state text of a record tells the start type after a start type request and the running
  // state after the others.
  r->state_text = for_start_type ? StartTypeText(start_type) : StateText(status.dwCurrentState);
  list->push_back(std::move(r));
}

// Prints the dots of the wait and its mark; true when it ended well.
bool CService::Wait(Request request, std::uint64_t started_ms) {
  // The time counts from before the request was sent and is looked at once per poll, so a wait can
  // run over by up to one interval. With a limit of 10 s and polls 3 s apart, it ends at about 12
  // s. Without timeout_flag there is no limit.
  auto timed_out = [&] { return timeout_flag != 0 && NowMs() - started_ms >= timeout_ms; };
  if (request == Request::kStatus) {
    tvcmd::SleepMs(poll_ms);
    QueryStatus();
    return true;
  }
  // A start type has no pending state, so one look after one interval is enough and the time limit
  // plays no part.
  if (IsStartType(request)) {
    tvcmd::WriteStdout(".");
    tvcmd::SleepMs(poll_ms);
    bool ok = QueryStartType() != 0;
    tvcmd::WriteStdout(ok ? "o" : "x");
    return ok;
  }
  for (;;) {
    // A continue looks at the state first and sleeps afterwards, so one that is done at once
    // prints no dot. The other requests sleep first, which gives the service time to leave its old
    // state; that state is stable too and would be taken for the end of the request.
    if (request == Request::kContinue) {
      if (!QueryStatus()) break;
      if (status.dwCurrentState == SERVICE_RUNNING) {
        tvcmd::WriteStdout("o");
        return true;
      }
      tvcmd::WriteStdout(".");
      tvcmd::SleepMs(poll_ms);
    } else {
      tvcmd::WriteStdout(".");
      tvcmd::SleepMs(poll_ms);
      if (!QueryStatus()) break;
      if (Stable(status.dwCurrentState)) {
        // A service that settles in another state than the one asked for
        // (a start that stops again at once) has not done the request.
        if (status.dwCurrentState != TargetState(request)) {
          // The service's own exit code tells best why it settled elsewhere. A start that ends
          // stopped with exit code 5 is reported with 0x00000005.
          Fail(kRefused, status.dwWin32ExitCode != 0 ? status.dwWin32ExitCode : ERROR_SERVICE_NOT_ACTIVE);
          break;
        }
        tvcmd::WriteStdout("o");
        return true;
      }
    }
    if (timed_out()) {
      Fail(kTimeout, ERROR_SERVICE_REQUEST_TIMEOUT);
      break;
    }
  }
  // Each way out of the loop by break ends here, so a failed wait shows exactly one x.
  tvcmd::WriteStdout("x");
  return false;
}

// Gives a child the settings of this object and opens it. As service_name is set, Open skips its
// lookup and ResolveNames then adds the display name for the block. dependents_flag and
// already_is_failure are not passed on.
bool CService::OpenChild(CService* child, const std::string& name, RecordList* list, int depth) const {
  child->service_name = name;
  child->machine = machine;
  child->trace = trace;
  child->display_name_mode = display_name_mode;
  child->timeout_flag = timeout_flag;
  child->timeout_ms = timeout_ms;
  child->poll_ms = poll_ms;
  return child->Open(list, depth) && child->ResolveNames(list, depth);
}

void CService::RunDependents(Request request, RecordList* list, int depth) {
  if (!dependents_flag) return;
  const bool before = request == Request::kStop || request == Request::kPause;
  // Stop and pause take the dependents in the order listed, the other requests in the opposite
  // one.
  if (!EnumDependents(!before)) return;
  // A dependent that fails doesn't end the loop; its outcome stays in its own record and the next
  // one gets its turn.
  for (auto& dep : dependents_) {
    CService child;
    if (OpenChild(&child, dep->service_name, list, depth + 1)) child.Run(request, list, depth + 1);
    dep->error = child.error;
    if (child.success) dep->success = 1;
  }
}

// Handles one service from the heading of its block to the closing line and returns success.
// Dependents go first for a stop or pause, because a service with running dependents can't be
// stopped, and last for the other requests, because they need this service to be there.
int CService::Run(Request request, RecordList* list, int depth) {
  const bool before = request == Request::kStop || request == Request::kPause;
  if (before) RunDependents(request, list, depth);
  const bool for_type = IsStartType(request);

  tvcmd::WriteStdout(kDashes);
  tvcmd::PrintStdout("ｻｰﾋﾞｽ名 :%s\n", (display_name_mode ? display_name : service_name).c_str());
  bool have_status = QueryStatus() != 0;
  if (trace && request != Request::kStatus) {
    tvcmd::PrintStdout("前状態  :%d\n", static_cast<int>(status.dwCurrentState));
  }
  tvcmd::WriteStdout(Label(request));
  success = 0;
  error = 0;
  bool sent = false;
  bool done = false;
  if (for_type) {
    if (!QueryStartType()) {
      // Nothing more can be told: the block ends after its label.
      tvcmd::WriteStdout("\n");
      return 0;
    }
  } else if (!have_status) {
    // result and error are those of the failed query
  }
  if (have_status || for_type) {
    const DWORD target = TargetState(request);
    // When the goal is already reached, nothing is sent and the outcome is kAlready with success
    // at 0; the caller decides whether that is a failure. A status request never counts as already
    // done.
    const bool already = for_type ? start_type == WantedStartType(request)
                                  : (request != Request::kStatus && status.dwCurrentState == target);
    if (already) {
      Fail(kAlready, 0);
    } else {
      // Taken before the request goes out, so the time the call itself takes counts toward the
      // limit.
      const std::uint64_t started = NowMs();
      DWORD e = 0;
      switch (request) {
        case Request::kStart:
        case Request::kReboot:
        case Request::kRebootAll: e = StartService(service_); break;
        case Request::kStop: e = ControlService(service_, SERVICE_CONTROL_STOP, &status); break;
        case Request::kPause: e = ControlService(service_, SERVICE_CONTROL_PAUSE, &status); break;
        case Request::kContinue: e = ControlService(service_, SERVICE_CONTROL_CONTINUE, &status); break;
        case Request::kStatus: e = QueryServiceStatus(service_, &status); break;
        default: {
          ScHandle lock;
          // The lock keeps others from changing the service database during the change and is
          // released whether or not the change worked. If the lock can't be had, its error is
          // reported and nothing is changed.
          e = LockServiceDatabase(manager_, &lock);
          if (e == 0) {
            ServiceConfigChange change;
            change.start_type = WantedStartType(request);
            e = ChangeServiceConfig(service_, change);
            UnlockServiceDatabase(&lock);
          }
        }
      }
      sent = true;
      if (e != 0) {
        Fail(kRefused, e);
        tvcmd::WriteStdout("x");
      } else {
        done = Wait(request, started);
      }
    }
  }
  tvcmd::WriteStdout("\n");
  (void)sent;
  // A done request gets the code of its own kind, such as kStarted, which the block shows as text.
  if (done) {
    success = 1;
    error = 0;
    result = SuccessCode(request);
  }
  AddRecord(list, depth, for_type);
  // AddRecord has just put this service's record last. It has to be read before the dependents
  // below add theirs.
  const CSvcInfoObj& rec = *list->back();
  tvcmd::PrintStdout("状  態  :%s\n", rec.state_text.c_str());
  tvcmd::PrintStdout("戻り値  :%s<0x%08X>\n", rec.result_text.c_str(), static_cast<unsigned>(rec.error));
  if (trace) tvcmd::PrintStdout("終了値  :%s\n", rec.error_text.c_str());
  tvcmd::WriteStdout(kDashes);

  if (!before) {
    // The dependents' blocks follow; the named service's outcome stays.
    const int s = success;
    // RunDependents can fail in this object while it lists the dependents, which would overwrite a
    // good outcome of the service that was named.
    const DWORD r = result, err = error;
    RunDependents(request, list, depth);
    success = s;
    result = r;
    error = err;
  }
  return success;
}

// Stops the service with its dependents, picks from the records those to bring back, then starts
// the service and after it the chosen ones. A service that was stopped already is still started.
int CService::Reboot(RecordList* list, bool all_dependents) {
  Stop(list, 0);
  if (!success && result != kAlready) return 0;
  std::vector<std::string> restart;
  // Walks the records from the end, so what was stopped last is started first. With records C, B
  // and then the service itself, the order is B, C.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    const CSvcInfoObj& r = **it;
    if (platform::EqualsNoCase(r.service_name, service_name)) continue;
    // With all_dependents every dependent now stopped is started, even one that was stopped
    // before. Otherwise only those this run stopped are, since an already stopped one has success
    // at 0.
    if (all_dependents ? r.state == SERVICE_STOPPED : r.success != 0) restart.push_back(r.service_name);
  }
  list->clear();
  const int keep_flag = dependents_flag;
  // Switched off so that the start covers the service alone; the dependents to start have been
  // chosen above. The old value is put back afterwards.
  dependents_flag = 0;
  Start(list, 0);
  dependents_flag = keep_flag;
  const int s = success;
  const DWORD res = result, err = error;
  for (const std::string& name : restart) {
    CService child;
    if (OpenChild(&child, name, list, 1)) child.Start(list, 1);
  }
  success = s;
  result = res;
  error = err;
  return success;
}

// Shared by both listings: match decides which services are printed. The heading goes out before
// the manager is asked, so it appears even when the connection fails. SERVICE_WIN32 leaves drivers
// out.
int CService::ListServices(RecordList* list, const char* heading,
                           const std::function<bool(const ENUM_SERVICE_STATUS&)>& match) {
  tvcmd::WriteStdout(kDashes);
  tvcmd::PrintStdout("ﾏｼﾝ名:%s\n", machine.c_str());
  tvcmd::PrintStdout("列 挙:%s", heading);
  tvcmd::WriteStdout(kDashes);
  DWORD e = OpenSCManager(machine, "", SC_MANAGER_ALL_ACCESS, &manager_);
  if (e != 0) return Fail(kNoMachine, e);
  std::vector<ENUM_SERVICE_STATUS> all;
  e = EnumServicesStatus(manager_, SERVICE_WIN32, SERVICE_STATE_ALL, &all);
  if (e != 0) return Fail(e == ERROR_NOT_ENOUGH_MEMORY ? kOther : kNoService, e);
  for (const auto& s : all) {
    if (!match(s)) continue;
    // Display names may hold blanks, so they are put in quotes; service names are printed bare.
    const std::string line = display_name_mode ? "\"" + s.display_name + "\"" : s.service_name;
    tvcmd::PrintStdout("%s\n", line.c_str());
  }
  manager_.Close();
  list->push_back(std::make_unique<CSvcInfoObj>());
  result = kDone;
  success = 1;
  return 1;
}

int CService::ListByState(RecordList* list, Request request) {
  const char* heading = request == Request::kStop       ? "停止状態のｻｰﾋﾞｽ\n"
                        : request == Request::kStart    ? "開始状態のｻｰﾋﾞｽ\n"
                        : request == Request::kPause    ? "一時停止のｻｰﾋﾞｽ\n"
                        : request == Request::kContinue ? "再開中のｻｰﾋﾞｽ\n"
                                                        : "全てのｻｰﾋﾞｽ\n";
  // A continue request lists the services that are just resuming, not the running ones, which
  // belong to start. Status and the restarts let everything through.
  return ListServices(list, heading, [request](const ENUM_SERVICE_STATUS& s) {
    const DWORD st = s.status.dwCurrentState;
    return request == Request::kStop       ? st == SERVICE_STOPPED
           : request == Request::kStart    ? st == SERVICE_RUNNING
           : request == Request::kPause    ? st == SERVICE_PAUSED
           : request == Request::kContinue ? st == SERVICE_CONTINUE_PENDING
                                           : true;
  });
}

int CService::ListByStartType(RecordList* list, Request request) {
  const char* heading = request == Request::kAuto     ? "ｽﾀｰﾄｱｯﾌﾟ「自動」のｻｰﾋﾞｽ\n"
                        : request == Request::kManual ? "ｽﾀｰﾄｱｯﾌﾟ「手動」のｻｰﾋﾞｽ\n"
                                                      : "ｽﾀｰﾄｱｯﾌﾟ「無効」のｻｰﾋﾞｽ\n";
  // The enumeration gives no start type, so each service is opened and its configuration read over
  // a connection of its own. One that can't be opened or read is left out, and its failure record
  // goes to scratch and not into the caller's list.
  return ListServices(list, heading, [this, request](const ENUM_SERVICE_STATUS& s) {
    CService one;
    one.service_name = s.service_name;
    one.machine = machine;
    RecordList scratch;
    return one.Open(&scratch, 0) && one.QueryStartType() && one.start_type == WantedStartType(request);
  });
}

// Releases the handles, the service before its manager, but leaves result, error and status alone.
// main still reads the error of a listing after this call.
int CService::Close() {
  dependents_.clear();
  service_.Close();
  manager_.Close();
  return 1;
}

}  // namespace tvsvcctl2
