/*
 * Decides whether a settings command may go ahead and takes the suite's services down and up
 * around its change, reaching the machine only through the functions in sys_. Check ends at the
 * first failing test and keeps the server name and the rights-call form it found. StopServices
 * records the computer name and which services run, then stops them through Control. StartServices
 * works from that record, so it must be called on the same object after StopServices; without it,
 * it returns 0 and starts nothing.
 */
#include "commands/common/prologue.h"

#include <cstring>
#include <string>

namespace tvcmd {

namespace {

constexpr std::uint32_t kInstallInfo = 53;
constexpr std::uint32_t kNotServer = 54;
constexpr std::uint32_t kNoDefaultServer = 52;
constexpr std::uint32_t kRightsUnknown = 65;
constexpr std::uint32_t kNoRight = 66;
constexpr std::uint32_t kChangeFailed = 70;
// Both masks test a single bit, so other bits do not matter: flags 0x11 pass, 0x21 do not.
constexpr std::uint32_t kServerFlag = 0x10;
constexpr std::uint32_t kControlRight = 0x100;
constexpr std::uint32_t kStart = 0, kStop = 1;

// Both arrays use the same order, so Control can pick either one and index it alike.
struct ServiceTexts {
  const char* name;
  const char* stop[3];  // before, failure, success
  const char* start[3];
};

// The name is both the key Texts searches for and the service name passed to query_service and
// control_service.
const ServiceTexts kPulse = {"tvpulsesvc",
                             {"Pulsixサービスを停止します.\r\n", "Pulsixサービスを停止できませんでした.\r\n",
                              "Pulsixサービスを停止しました.\r\n"},
                             {"Pulsixサービスを起動します.\r\n", "Pulsixサービスを起動できませんでした.\r\n",
                              "Pulsixサービスを起動しました.\r\n"}};
const ServiceTexts kEvent = {"tvevsvc",
                             {"SignalDeskサービスを停止します.\r\n", "SignalDeskサービスを停止できませんでした.\r\n",
                              "SignalDeskサービスを停止しました.\r\n"},
                             {"SignalDeskサービスを起動します.\r\n", "SignalDeskサービスを起動できませんでした.\r\n",
                              "SignalDeskサービスを起動しました.\r\n"}};
const ServiceTexts kPlan = {"tvplansvc",
                            {"TavoPlanサービスを停止します.\r\n", "TavoPlanサービスを停止できませんでした.\r\n",
                             "TavoPlanサービスを停止しました.\r\n"},
                            {"TavoPlanサービスを起動します.\r\n", "TavoPlanサービスを起動できませんでした.\r\n",
                             "TavoPlanサービスを起動しました.\r\n"}};
const ServiceTexts kOpsvc = {"tvopsvc",
                             {"TavoWatchサービスを停止します.\r\n", "TavoWatchサービスを停止できませんでした.\r\n",
                              "TavoWatchサービスを停止しました.\r\n"},
                             {"TavoWatchサービスを起動します.\r\n", "TavoWatchサービスを起動できませんでした.\r\n",
                              "TavoWatchサービスを起動しました.\r\n"}};

const ServiceTexts* Texts(const char* service) {
  for (const ServiceTexts* t : {&kPulse, &kEvent, &kPlan, &kOpsvc}) {
    if (std::strcmp(t->name, service) == 0) return t;
  }
  return nullptr;
}

int Digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

}  // namespace

bool UsesSevenArgumentRightsCheck(std::string_view v) {
  // The length test covers the read of v[4] below; the separator v[2] is not examined. "7.2" has
  // three characters and gives false.
  if (v.size() < 5 || Digit(v[0]) < 0 || Digit(v[1]) < 0) return false;
  int major = Digit(v[0]) * 10 + Digit(v[1]);
  int minor = Digit(v[3]);
  unsigned char x = static_cast<unsigned char>(v[4]);
  // Decided before the minor digit is tested, so for these majors the rest of the text has no
  // effect.
  if (major == 0 || major >= 8) return true;
  if (minor < 0) return false;
  // Within a minor the last character decides: "06.0k" has 0x6B, above 0x6A, and gives true, while
  // "06.0j" is exactly 0x6A and gives false.
  if (major == 6) return (minor == 0 && x > 0x6A) || (minor == 1 && x > 0x61) || minor >= 2;
  if (major == 7) return (minor == 0 && x > 0x31) || minor >= 1;
  return false;
}

std::uint32_t ServicePrologue::Check(std::uint32_t* detail) {
  *detail = 0;
  if (!sys_.install_flags(&flags_, detail)) return kInstallInfo;
  if ((flags_ & kServerFlag) == 0) return kNotServer;
  std::string version;
  std::uint32_t rc = sys_.product_version(&version);
  // An empty version fails too, and detail is then 0 because rc is.
  if (rc != 0 || version.empty()) {
    *detail = rc;
    return kInstallInfo;
  }
  seven_args_ = UsesSevenArgumentRightsCheck(version);
  if (!sys_.default_server(&server_, detail)) return kNoDefaultServer;
  if (sys_.unlock_security(server_) != 1) return kRightsUnknown;
  std::string user;
  if (!sys_.user_name(&user)) return kRightsUnknown;
  std::uint32_t rights = 0;
  // The result is tested before the rights word, so a check that did not run gives 65 and not 66.
  if (sys_.security_check(server_, user, seven_args_, &rights) != 1) return kRightsUnknown;
  if ((rights & kControlRight) == 0) return kNoRight;
  return 0;
}

// service must be one of the four table names, because its texts are read before the control call.
bool ServicePrologue::Control(const char* service, std::uint32_t mode, std::uint32_t* detail) {
  const ServiceTexts* t = Texts(service);
  const char* const* texts = mode == kStop ? t->stop : t->start;
  sys_.print(texts[0]);
  bool ok = sys_.control_service(computer_, service, mode, detail);
  sys_.print(ok ? texts[2] : texts[1]);
  return ok;
}

std::uint32_t ServicePrologue::StopServices(std::uint32_t* detail) {
  *detail = 0;
  if (!sys_.computer_name(&computer_)) return kChangeFailed;
  // A failed query counts as not running, so a service that is not installed is skipped later. Its
  // detail goes into the local d and leaves the caller's alone.
  auto running = [this](const char* service) {
    std::uint32_t state = 0, d = 0;
    if (!sys_.query_service(computer_, service, &state, &d)) return false;
    return state == 2 || (state >= 4 && state <= 7);
  };
  evsvc_running_ = running(kEvent.name);
  pulsesvc_running_ = running(kPulse.name);
  std::uint32_t state = 0;
  // Unlike the two queries above, a failure here ends the step with 70.
  if (!sys_.query_service(computer_, kOpsvc.name, &state, detail)) return kChangeFailed;
  // Lets through 2 and 4 to 7, the same states running accepts. Returning here leaves
  // opsvc_running_ false, so StartServices does nothing either.
  if (state == 1 || state == 3 || state < 1 || state > 7) return 0;  // nothing to stop
  opsvc_running_ = true;
  if (pulsesvc_running_ && !Control(kPulse.name, kStop, detail)) return kChangeFailed;
  if (evsvc_running_ && !Control(kEvent.name, kStop, detail)) return kChangeFailed;
  // This service's state is not queried: it is stopped whenever the operation service runs, and a
  // failure gives 70.
  if (!Control(kPlan.name, kStop, detail)) return kChangeFailed;
  if (!Control(kOpsvc.name, kStop, detail)) return kChangeFailed;
  return 0;
}

std::uint32_t ServicePrologue::StartServices(std::uint32_t* detail) {
  *detail = 0;
  if (!opsvc_running_) return 0;
  // The operation service comes up first and tvplansvc second, but tvpulsesvc still precedes
  // tvevsvc, as it does when stopping.
  if (!Control(kOpsvc.name, kStart, detail)) return kChangeFailed;
  if (!Control(kPlan.name, kStart, detail)) return kChangeFailed;
  if (pulsesvc_running_ && !Control(kPulse.name, kStart, detail)) return kChangeFailed;
  if (evsvc_running_ && !Control(kEvent.name, kStart, detail)) return kChangeFailed;
  return 0;
}

}  // namespace tvcmd
