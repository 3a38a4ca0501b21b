// tvsvcctl: starts, stops, pauses, continues or shows a service of this or
// another machine by display name (or by service name with /s) and waits
// until it has settled. The unlisted commands uninstall and install take
// one of the suite's own services off the machine, keeping its settings in
// the "Bak<service>" key beside its service key, and put it back with them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/common/command.h"
#include "commands/common/usage.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostlink/transport.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/text.h"

namespace {

using platform::DWORD;

// Exit codes of the command. ResolveNames and OpenProduct return one of them and their callers
// test it against 0, so kExitOk has to stay 0.
constexpr std::uint32_t kExitOk = 0;
constexpr std::uint32_t kExitParameter = 50;
constexpr std::uint32_t kExitNoProduct = 53;
constexpr std::uint32_t kExitSystem = 58;
constexpr std::uint32_t kExitControl = 70;
// Longest service or display name Parse accepts, counted in bytes: 260 passes, 261 is a parameter
// error.
constexpr std::size_t kMaxName = 260;

const char* const kUsage[] = {
    "サービスを制御します。\n",
    "使い方：tvsvcctl ［オプション］ 制御要求種別 サービス表示名\n",
    "  オプション\n",
    "      /m:マシン名    制御したいサービスがあるマシン名を指定\n",
    "      /s             指定されたサービス表示名をサービス名とみなす\n",
    "  制御要求種別\n",
    "      start          サービス開始を行う\n",
    "      stop           サービス停止を行う\n",
    "      pause          サービス一時停止を行う\n",
    "      continue       サービス再開を行う\n",
    "      status         サービスの状態を表示する\n",
    "  サービス表示名     制御したいサービスのサービス表示名を指定\n",
};

// The order from kStart to kContinue has to match the rows of kControls, because DoControl turns
// the enum value into a row index. New commands without a row belong after kContinue.
enum class Command { kNone, kStart, kStop, kPause, kContinue, kStatus, kInstall, kUninstall };

// One control request as DoControl carries it out: what to send, which states to wait through, and
// what to print.
struct Control {
  std::uint32_t kind;
  // System error that counts as success for this request. 0 switches off both the state check
  // before the request and the forgiving of the error after it.
  DWORD accepted_error;  // 0: none
  // The wait loop goes on only while the service reports this state; any other state ends it.
  DWORD pending;
  // Only this state at the end of the wait gives kExitOk.
  DWORD target;
  // Both texts begin with a space because they are appended directly to the display name.
  const char* announce;
  const char* done;
};

const Control kControls[] = {
    {TVC_SERVICE_START, platform::ERROR_SERVICE_ALREADY_RUNNING, platform::SERVICE_START_PENDING,
     platform::SERVICE_RUNNING, " サービスを開始します。\n", " サービスは正常に開始されました。\n"},
    {TVC_SERVICE_STOP, platform::ERROR_SERVICE_NOT_ACTIVE, platform::SERVICE_STOP_PENDING, platform::SERVICE_STOPPED,
     " サービスを停止します。\n", " サービスは正常に停止されました。\n"},
    {TVC_SERVICE_PAUSE, 0, platform::SERVICE_PAUSE_PENDING, platform::SERVICE_PAUSED, " サービスを一時停止します。\n",
     " サービスは正常に一時停止されました。\n"},
    {TVC_SERVICE_CONTINUE, 0, platform::SERVICE_CONTINUE_PENDING, platform::SERVICE_RUNNING,
     " サービスを続行します。\n", " サービスは正常に続行されました。\n"},
};

// The literals are the SERVICE_* state numbers of the service API, so state 4 prints
// SERVICE_RUNNING. A number outside 1 to 7 prints an empty line.
const char* StatusLine(DWORD state) {
  switch (state) {
    case 1: return "SERVICE_STOPPED\n";
    case 2: return "SERVICE_START_PENDING\n";
    case 3: return "SERVICE_STOP_PENDING\n";
    case 4: return "SERVICE_RUNNING\n";
    case 5: return "SERVICE_CONTINUE_PENDING\n";
    case 6: return "SERVICE_PAUSE_PENDING\n";
    case 7: return "SERVICE_PAUSED\n";
    default: return "\n";
  }
}

// The suite's services that uninstall and install know.
struct SuiteService {
  // Service name, also the name of its key below kServicesKey and, after "Bak", of its backup key.
  const char* name;
  // Which of the two display names applies depends on the product key OpenProduct finds on the
  // target machine.
  const char* plain_display;
  const char* brand_display;
  // File name that DoInstall appends to the product folder.
  const char* program;
  const char* dependency;  // null: none
};

const SuiteService kSuiteServices[] = {
    // The operation service depends on no other service here: the network
    // browser it needs elsewhere has no counterpart on this platform.
    {"tvopsvc", "TAVO/TavoWatch Service", "ORVEX/TAVO TavoWatch Service", "tvopsvc", nullptr},
    {"tvplansvc", "TAVO/TavoPlan Service", "ORVEX/TAVO TavoPlan Service", "tvplansvc", "tvopsvc"},
    {"tvpulsesvc", "TAVO/Pulsix Service", "ORVEX/TAVO Pulsix Service", "tvpulsesvc", "tvopsvc"},
};

// OpenProduct tries this key first, so a machine that has both keys counts as the brand form.
constexpr char kBrandProductKey[] = "Software\\Halvik\\ORTV";
constexpr char kPlainProductKey[] = "Software\\Halvik\\TAVO";

// Process-wide state of the run.
struct Run {
  Command command = Command::kNone;
  bool by_service_name = false;
  // The name as typed. Parse copies it to service_name or display_name, and ResolveNames fills in
  // the other one.
  std::string name;
  std::string service_name;
  std::string display_name;
  std::string machine;
  std::uint32_t error = 0;  // last system error, with every message
};

// The result of the output call is dropped, so a failed print does not change the exit code.
void Print(const char* text) {
  std::uint32_t detail = 0;
  CmdPrintText(text, TVC_STD_OUTPUT_HANDLE, &detail);
}

// Prints the message for the code together with run.error and returns the process exit status. The
// system error therefore has to be stored in run before the call.
int Finish(const Run& run, std::uint32_t code) {
  std::uint32_t detail = 0;
  CmdPrintCodeMessage(code, run.error, TVC_STD_OUTPUT_HANDLE, &detail);
  return tvcmd::ProcessExitStatus(code);
}

bool Same(std::string_view a, std::string_view b) { return platform::EqualsNoCase(a, b); }

// Matching ignores case, so "START" works too. An unknown or empty word gives kNone, which Parse
// turns into a parameter error.
Command CommandOf(std::string_view w) {
  if (Same(w, "start")) return Command::kStart;
  if (Same(w, "stop")) return Command::kStop;
  if (Same(w, "pause")) return Command::kPause;
  if (Same(w, "continue")) return Command::kContinue;
  if (Same(w, "status")) return Command::kStatus;
  if (Same(w, "install")) return Command::kInstall;
  if (Same(w, "uninstall")) return Command::kUninstall;
  return Command::kNone;
}

// False on a parameter error.
bool Parse(int argc, char** argv, Run* run) {
  // The program name is not counted: two to five arguments are accepted, at least the command and
  // the name.
  if (argc - 1 < 2 || argc - 1 > 5) return false;
  bool have_machine = false;
  bool have_command = false;
  bool have_name = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A leading slash marks an option at any position, so a service name that begins with one
    // cannot be given.
    if (!a.empty() && a[0] == '/') {
      if (Same(a, "/s")) {
        if (run->by_service_name) return false;
        run->by_service_name = true;
      } else if (a.size() >= 3 && Same(a.substr(0, 3), "/m:")) {
        // The size includes the three characters of "/m:", so the machine part may have 1 to 15
        // characters, leading backslashes counted. A second /m: is refused.
        if (have_machine || a.size() < 4 || a.size() > 18) return false;
        std::string m(a.substr(3));
        // \\HOST and HOST mean the same machine. The part can be empty after this step, and that
        // is refused because main takes an empty machine name to mean the local computer.
        if (m.starts_with("\\\\")) m.erase(0, 2);
        if (m.empty()) return false;
        run->machine = m;
        have_machine = true;
      } else {
        return false;
      }
    } else if (!have_command) {
      run->command = CommandOf(a);
      if (run->command == Command::kNone) return false;
      have_command = true;
    } else if (!have_name) {
      if (a.empty() || a.size() > kMaxName) return false;
      run->name = a;
      have_name = true;
    }
  }
  if (!have_command || !have_name) return false;
  // Exactly one of the two names is set here; DoControl needs both and gets the other from
  // ResolveNames.
  if (run->by_service_name) run->service_name = run->name;
  else run->display_name = run->name;
  return true;
}

// The other of the two names through the machine's service manager.
std::uint32_t ResolveNames(Run* run) {
  platform::ScHandle scm;
  DWORD e = platform::OpenSCManager(run->machine, "", platform::SC_MANAGER_CONNECT, &scm);
  if (e != 0) {
    run->error = e;
    return kExitSystem;
  }
  // With /s the display name is looked up from the service name, otherwise the service name from
  // the display name. Later requests use the service name, the printed texts the display name.
  e = run->by_service_name ? platform::GetServiceDisplayName(scm, run->service_name, &run->display_name)
                           : platform::GetServiceKeyName(scm, run->display_name, &run->service_name);
  if (e != 0) {
    run->error = e;
    // Still the command-line error of the exit code, but said for what it
    // is: the machine has no service of that name.
    if (e == platform::ERROR_SERVICE_DOES_NOT_EXIST) {
      const std::string text = std::string(run->by_service_name ? "サービス名" : "サービス表示名") + "(" + run->name +
                               ")のサービスが" + run->machine + "にありません。\n";
      Print(text.c_str());
    }
    return kExitParameter;
  }
  return kExitOk;
}

// How long the command waits on a pending state at most (the bound the
// console-command library uses for its own waits).
long WaitBoundSeconds() {
  // The variable counts only if it is wholly a decimal number from 1 to 86400: "90" gives 90
  // seconds, while "90s", "0" or an empty value gives the default of 120.
  const char* v = std::getenv("TAVO_SERVICE_WAIT_SECONDS");
  if (v != nullptr) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= 86400) return n;
  }
  return 120;
}

// Resolves the names, then either prints the state or sends the request and polls until the
// pending state is left or the wait bound is reached.
int DoControl(Run* run) {
  if (std::uint32_t rc = ResolveNames(run); rc != 0) return Finish(*run, rc);
  if (run->command == Command::kStatus) {
    TVC_SERVICE_STATUS st{};
    std::uint32_t detail = 0;
    if (!CmdQueryService(run->machine.c_str(), run->service_name.c_str(), &st, &detail)) {
      run->error = detail;
      return Finish(*run, kExitParameter);
    }
    Print(StatusLine(st.dwCurrentState));
    // Returns without Finish, so no code message follows the state line.
    return 0;
  }
  // kPause is 3 and kStart is 1, so pause takes row 2. The index is valid because kStatus has
  // returned above, Parse refuses kNone, and main sends install and uninstall elsewhere.
  const Control& c = kControls[static_cast<int>(run->command) - static_cast<int>(Command::kStart)];
  std::uint32_t detail = 0;
  // A start of a running and a stop of a stopped service are done already:
  // the manager's answer to them, not a request that was carried out.
  if (c.accepted_error != 0) {
    TVC_SERVICE_STATUS now{};
    // A failed query is not an error here; the request is then sent anyway and its own result
    // decides.
    if (CmdQueryService(run->machine.c_str(), run->service_name.c_str(), &now, &detail) &&
        now.dwCurrentState == c.target) {
      return Finish(*run, kExitOk);
    }
  }
  if (!CmdControlService(run->machine.c_str(), run->service_name.c_str(), c.kind, &detail)) {
    run->error = detail;
    // The service can reach the target between the query and the request, or the query may have
    // failed, so the same answer is accepted here too. The error is cleared so that Finish does
    // not report it with the success code.
    if (c.accepted_error != 0 && detail == c.accepted_error) {
      run->error = 0;
      return Finish(*run, kExitOk);
    }
    return Finish(*run, kExitControl);
  }
  Print((run->display_name + c.announce).c_str());
  // The loop below stops at the first state that is not pending. A service still reporting its old
  // state at the first query would count as failed, so it gets two seconds to move on.
  tvcmd::SleepMs(2000);
  TVC_SERVICE_STATUS st{};
  bool known = false;
  // One query per round with a one-second sleep between rounds. With a bound of 120 that is at
  // most 121 queries, the last one after about 122 seconds with the first pause.
  for (long waited = 0;; ++waited) {
    detail = 0;
    known = CmdQueryService(run->machine.c_str(), run->service_name.c_str(), &st, &detail) != 0;
    if (!known) run->error = detail;
    if (!known || st.dwCurrentState != c.pending) break;
    if (waited >= WaitBoundSeconds()) {
      run->error = platform::ERROR_SERVICE_REQUEST_TIMEOUT;
      break;
    }
    tvcmd::SleepMs(1000);
  }
  // A service that left the pending state for something other than the target, such as a start
  // that ended in stopped, falls through to kExitControl, as does a timeout.
  if (known && st.dwCurrentState == c.target) {
    Print((run->display_name + c.done).c_str());
    return Finish(*run, kExitOk);
  }
  return Finish(*run, kExitControl);
}

// --- install and uninstall -------------------------------------------------

// TreeCopy: the source key with its subkeys and values onto the
// destination (created when missing); the first failure is the result.
DWORD CopyValues(const platform::RegKey& from, platform::RegKey* to) {
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD type = 0;
    std::string data;
    DWORD e = from.EnumValue(i, &name, &type, &data);
    if (e == platform::ERROR_NO_MORE_ITEMS) return 0;
    if (e != 0) return e;
    // Only these string, binary and 32-bit number types are copied. A value of another type is
    // skipped and does not fail the copy.
    const bool bytes = type == platform::REG_SZ || type == platform::REG_EXPAND_SZ || type == platform::REG_BINARY ||
                       type == platform::REG_MULTI_SZ;
    const bool number = type == platform::REG_DWORD || type == platform::REG_DWORD_BIG_ENDIAN;
    if (!bytes && !number) continue;
    // Data of up to 513 bytes is copied; a longer value ends the whole copy with an error instead
    // of being cut short.
    if (bytes && data.size() > 513) return platform::ERROR_MORE_DATA;
    e = to->SetValue(name, type, data.data(), static_cast<DWORD>(data.size()));
    if (e != 0) return e;
  }
}

// The destination path comes before the source path. Each level copies its subkeys by recursion
// first and its own values last. Nothing is removed from the destination, so values that exist
// only there stay.
DWORD TreeCopy(const platform::RegKey& root, const std::string& to_path, const std::string& from_path) {
  platform::RegKey from, to;
  DWORD e = from.Open(root, from_path, platform::KEY_READ);
  if (e != 0) return e;
  e = to.Create(root, to_path, platform::REG_OPTION_NON_VOLATILE, platform::KEY_WRITE | platform::KEY_READ);
  if (e != 0) return e;
  for (DWORD i = 0;; ++i) {
    std::string sub;
    e = from.EnumKey(i, &sub);
    if (e == platform::ERROR_NO_MORE_ITEMS) break;
    if (e != 0) return e;
    e = TreeCopy(root, to_path + "\\" + sub, from_path + "\\" + sub);
    if (e != 0) return e;
  }
  return CopyValues(from, &to);
}

// The first open only tests whether the key exists, and its handle is closed again before the tree
// is deleted.
DWORD TreeDelete(platform::RegKey& root, const std::string& path) {
  platform::RegKey key;
  if (key.Open(root, path, platform::KEY_READ) != 0) return 0;  // nothing to delete
  key.Close();
  return root.DeleteTree(path, true);
}

// With /s the service name is compared and brand has no effect; otherwise brand picks the display
// name, so OpenProduct has to run first. The result points into the static table, and null means
// the name is not a suite service.
const SuiteService* FindSuiteService(const Run& run, bool brand) {
  for (const SuiteService& s : kSuiteServices) {
    if (run.by_service_name ? Same(run.name, s.name) : Same(run.name, brand ? s.brand_display : s.plain_display)) {
      return &s;
    }
  }
  return nullptr;
}

// The product form of the machine, and its registry (the backups are kept
// in the registry of the machine that holds the service).
std::uint32_t OpenProduct(Run* run, platform::RegKey* hklm, bool* brand, std::string* folder) {
  DWORD e = platform::ConnectRegistry(run->machine, platform::RegRoot::LocalMachine, hklm);
  if (e != 0) {
    run->error = e;
    return kExitNoProduct;
  }
  platform::RegKey product;
  // If neither key opens, the error reported is the one from the second attempt.
  if ((e = product.Open(*hklm, kBrandProductKey, platform::KEY_READ)) == 0) {
    *brand = true;
  } else if ((e = product.Open(*hklm, kPlainProductKey, platform::KEY_READ)) == 0) {
    *brand = false;
  } else {
    run->error = e;
    return kExitNoProduct;
  }
  // DoUninstall passes null because it needs no program path. A folder of 260 bytes or more is
  // refused.
  if (folder != nullptr) {
    e = product.GetString("PathName", folder);
    if (e == 0 && folder->size() >= 260) e = platform::ERROR_MORE_DATA;
    if (e != 0) {
      run->error = e;
      return kExitSystem;
    }
  }
  return kExitOk;
}

// The order is stop, back up, delete. The backup reads the service's own key, so it has to be
// complete before the service is deleted. Success returns 0 without a code message.
int DoUninstall(Run* run) {
  platform::RegKey hklm;
  bool brand = false;
  if (std::uint32_t rc = OpenProduct(run, &hklm, &brand, nullptr); rc != 0) return Finish(*run, rc);
  platform::ScHandle scm;
  DWORD e = platform::OpenSCManager(run->machine, "", platform::SC_MANAGER_CONNECT, &scm);
  if (e != 0) {
    run->error = e;
    return Finish(*run, kExitSystem);
  }
  const SuiteService* s = FindSuiteService(*run, brand);
  if (s == nullptr) return Finish(*run, kExitParameter);
  platform::ScHandle svc;
  // The rights match the three uses of the handle below: the stop request, the state queries and
  // the deletion.
  e = platform::OpenService(scm, s->name, platform::SERVICE_STOP | platform::SERVICE_QUERY_STATUS | platform::DELETE,
                            &svc);
  if (e != 0) {
    run->error = e;
    return Finish(*run, kExitSystem);
  }
  platform::SERVICE_STATUS st;
  // A service that is not running refuses the stop request; there is then nothing to wait for and
  // the backup follows at once.
  if (platform::ControlService(svc, platform::SERVICE_CONTROL_STOP, &st) == 0) {
    for (long waited = 0;; ++waited) {
      if ((e = platform::QueryServiceStatus(svc, &st)) != 0) {
        run->error = e;
        return Finish(*run, kExitControl);
      }
      if (st.dwCurrentState != platform::SERVICE_STOP_PENDING || waited >= WaitBoundSeconds()) break;
      tvcmd::SleepMs(1000);
    }
    // A service that has not stopped within the bound is neither backed up nor deleted.
    if (st.dwCurrentState != platform::SERVICE_STOPPED) return Finish(*run, kExitControl);
  }
  const std::string key = std::string(platform::kServicesKey) + "\\" + s->name;
  // For tvopsvc this is the key Baktvopsvc. It lies beside the service key and not below it, so
  // TreeCopy never meets its own destination while it walks the source.
  const std::string backup = std::string(platform::kServicesKey) + "\\Bak" + s->name;
  // A failed copy ends the command here, with the service still registered.
  if ((e = TreeCopy(hklm, backup, key)) != 0) {
    run->error = e;
    return Finish(*run, kExitSystem);
  }
  if ((e = platform::DeleteService(svc)) != 0) {
    run->error = e;
    return Finish(*run, kExitSystem);
  }
  return 0;
}

// Creates the service with default settings first, then lays the backed-up key over the new one,
// so saved values replace those of the same name.
int DoInstall(Run* run) {
  platform::RegKey hklm;
  bool brand = false;
  std::string folder;
  if (std::uint32_t rc = OpenProduct(run, &hklm, &brand, &folder); rc != 0) return Finish(*run, rc);
  platform::ScHandle scm;
  DWORD e = platform::OpenSCManager(run->machine, "", platform::SC_MANAGER_CREATE_SERVICE, &scm);
  if (e != 0) {
    run->error = e;
    return Finish(*run, kExitSystem);
  }
  const SuiteService* s = FindSuiteService(*run, brand);
  if (s == nullptr) return Finish(*run, kExitParameter);
  platform::ServiceConfig c;
  c.service_name = s->name;
  c.display_name = brand ? s->brand_display : s->plain_display;
  c.service_type = platform::SERVICE_WIN32_OWN_PROCESS;
  c.start_type = platform::SERVICE_AUTO_START;
  c.error_control = platform::SERVICE_ERROR_NORMAL;
  std::string path = folder;
  // Adds a slash only where one is missing: "/opt/x" and "/opt/x/" both give "/opt/x/tvopsvc".
  if (!path.empty() && path.back() != '/') path += '/';
  path += s->program;
  // A path with a space is quoted so that it is read as one program path and not split at the
  // space.
  c.binary_path = path.find(' ') != std::string::npos ? "\"" + path + "\"" : path;
  if (s->dependency != nullptr) c.dependencies.push_back(s->dependency);
  c.service_start_name = "LocalSystem";
  platform::ScHandle svc;
  if ((e = platform::CreateService(scm, c, platform::SERVICE_ALL_ACCESS, &svc)) != 0) {
    run->error = e;
    return Finish(*run, kExitSystem);
  }
  const std::string key = std::string(platform::kServicesKey) + "\\" + s->name;
  const std::string backup = std::string(platform::kServicesKey) + "\\Bak" + s->name;
  // The backup is deleted only after the whole copy has succeeded; after a failed copy it is still
  // there.
  if ((e = TreeCopy(hklm, key, backup)) != 0 || (e = TreeDelete(hklm, backup)) != 0) {
    run->error = e;
    return Finish(*run, kExitSystem);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  // Recognised only as the first argument; in any other place Parse refuses it as an unknown
  // option.
  if (argc >= 2 && std::string_view(argv[1]) == "/?") {
    for (const char* line : kUsage) Print(line);
    return 0;
  }
  // Has to precede the dispatch below, whose functions open service managers and registries by
  // machine name.
  hostd::InstallRemoteTransports();
  Run run;
  if (!Parse(argc, argv, &run)) return Finish(run, kExitParameter);
  // Empty only when no /m: was given. The local name is put in capitals, ASCII letters only, while
  // a name from /m: keeps its spelling.
  if (run.machine.empty()) {
    run.machine = platform::ComputerName();
    if (run.machine.empty()) return Finish(run, kExitSystem);
    for (char& ch : run.machine) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  // The default covers start, stop, pause, continue and status; kNone does not get past Parse.
  switch (run.command) {
    case Command::kUninstall: return DoUninstall(&run);
    case Command::kInstall: return DoInstall(&run);
    default: return DoControl(&run);
  }
}
