// The service family: registering, removing, stopping, starting and probing
// the suite's four services under the machine's service manager (hostd).
#include <string>
#include <vector>

#include "libs/tvsetup/steps.h"
#include "libs/tvsetup/tvsetup.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/service/service.h"

using namespace tvsetup;
using platform::DWORD;

namespace {

// Registers, removes, stops, starts and probes the suite's services and turns each outcome into a
// Japanese message and a return code. A constant ServiceRow describes each service; an export
// picks its row and hands it to a shared helper such as Params, Stop or Start. Registration goes
// either through RegisterInPlace, which changes an existing service, or through RegisterAnew,
// which removes it first. The helpers decide which errors count as success, for example stopping a
// service that is not there. TVIST_OrdinalName stands apart and maps export numbers to names.
struct ServiceRow {
  const char* name;
  const char* program;  // in the installation folder
  const char* display;
  // Shown and registered when form is 2; any other form uses display.
  const char* display_brand;
  bool after_opsvc;  // depends on the operation service
};

// The operation service depends on nothing here: there is no browser
// service on this platform for it to wait for.
const ServiceRow kOpsvc = {"tvopsvc", "tvopsvc", "TAVO/TavoWatch Service", "ORVEX/TAVO TavoWatch Service", false};
// The true in this row and the next two makes Params list tvopsvc as a dependency, which is why
// Stop can meet running dependents only for the operation service.
const ServiceRow kPlan = {"tvplansvc", "tvplansvc", "TAVO/TavoPlan Service", "ORVEX/TAVO TavoPlan Service", true};
const ServiceRow kPulse = {"tvpulsesvc", "tvpulsesvc", "TAVO/Pulsix Service", "ORVEX/TAVO Pulsix Service", true};
const ServiceRow kEvent = {"tvevsvc", "tvevsvc", "TAVO SignalDesk Service", "ORVEX/TAVO SignalDesk Service", true};
constexpr char kLocalSystem[] = "LocalSystem";
// Known here only so that TVIST_DeleteOldService can remove it; it has no row because it is never
// registered or started.
constexpr char kOldService[] = "TAVOWATCH SERVICE";
constexpr char kOldServiceText[] = "旧TAVOWATCHサービス";

// Each of these formats takes the shown service name first and the detail second, the order in
// which Report passes them on.
constexpr char kRegistered[] = "サービスを登録しました。<%s>\n%s";
constexpr char kRegisterFailed[] = "サービスの登録に失敗しました。<%s>\n%s";
constexpr char kDeleted[] = "サービスを削除しました。<%s>\n%s";
constexpr char kDeleteMissing[] = "削除するサービスは存在しません。<%s>\n%s";
constexpr char kDeleteFailed[] = "サービスの削除に失敗しました。<%s>\n%s";
constexpr char kStopped[] = "サービスを停止しました。<%s>\n%s";
constexpr char kStopMissing[] = "停止するサービスは存在しません。<%s>\n%s";
constexpr char kStoppedAlready[] = "サービスは既に停止しています。<%s>\n%s";
constexpr char kStopFailed[] = "サービスの停止に失敗しました。<%s>\n%s";
constexpr char kDependentsRun[] = "依存しているサービスが実行中です。<%s>\n%s";
constexpr char kStarted[] = "サービスを開始しました。<%s>\n%s";
constexpr char kRunningAlready[] = "サービスは既に実行中です。<%s>\n%s";
constexpr char kStartMissing[] = "開始するサービスは存在しません。<%s>\n%s";
constexpr char kStartFailed[] = "サービスの開始に失敗しました。<%s>\n%s";

std::string Display(const ServiceRow& row, int32_t form) { return form == 2 ? row.display_brand : row.display; }

// An invalid start type, which the service manager refuses with 87.
constexpr DWORD kNoStartType = 5;

// Only kinds 10 and 30 start automatically; any other, such as 20, registers the service as
// disabled.
DWORD StartType(int32_t kind) {
  return kind == 10 || kind == 30 ? platform::SERVICE_AUTO_START : platform::SERVICE_DISABLED;
}

// The kind is tested before the choice, so kind 20 with choice 1 is disabled, not started on
// demand. For kinds 10 and 30, choice 0 is automatic, 1 is on demand, and any other value gives
// kNoStartType.
DWORD StartType(int32_t kind, int32_t choice) {
  if (kind != 10 && kind != 30) return platform::SERVICE_DISABLED;
  if (choice == 0) return platform::SERVICE_AUTO_START;
  if (choice == 1) return platform::SERVICE_DEMAND_START;
  // Handing on a value that will be refused lets a bad choice surface as an ordinary registration
  // failure with its message, instead of being replaced by some default.
  return kNoStartType;
}

// Gathers what a registration needs from the row and the caller's arguments; the program path is
// always the row's program inside the given folder.
ServiceParams Params(const ServiceRow& row, const char* folder, int32_t form, DWORD start_type, const char* account) {
  ServiceParams p;
  p.name = row.name;
  p.display_name = Display(row, form);
  p.program = platform::JoinPath(TrimFolder(folder), row.program);
  if (row.after_opsvc) p.dependencies = {kOpsvc.name};
  // An empty account is treated like a null one, so the code behind ServiceParams has a single
  // form of "none given" to handle.
  p.account = account != nullptr && *account != '\0' ? account : nullptr;
  p.start_type = start_type;
  return p;
}

// The result is passed separately from the message, so a caller can describe a missing service and
// still return 0.
int32_t Report(char* text, const char* format, const std::string& name, const std::string& detail, DWORD result) {
  PutText(text, WithDetail(format, name, detail));
  return static_cast<int32_t>(result);
}

// Reconfigure in place, or create when the service is missing.
int32_t RegisterInPlace(const ServiceParams& reconfigure, const ServiceParams& create, char* text) {
  std::string detail;
  DWORD e = ServiceReconfigure(reconfigure, &detail);
  // Only a missing service leads to creation. Any other error from the reconfiguration is kept and
  // reported, and an existing registration is never removed on this path.
  if (e == platform::ERROR_SERVICE_DOES_NOT_EXIST) e = ServiceCreate(create, &detail);
  return Report(text, e == 0 ? kRegistered : kRegisterFailed, create.display_name, detail, e);
}

// Remove the old registration, then create anew.
int32_t RegisterAnew(const ServiceParams& p, char* text) {
  std::string detail;
  DWORD e = ServiceRemove(p.name, &detail);
  // Having nothing to remove is fine, but if the removal fails otherwise, no creation is attempted
  // and the removal's detail is what the caller sees.
  if (e != 0 && e != platform::ERROR_SERVICE_DOES_NOT_EXIST) {
    return Report(text, kRegisterFailed, p.display_name, detail, e);
  }
  // The old registration is gone by now, so if this fails the service is left unregistered.
  e = ServiceCreate(p, &detail);
  return Report(text, e == 0 ? kRegistered : kRegisterFailed, p.display_name, detail, e);
}

int32_t Remove(const char* name, const std::string& shown, char* text) {
  std::string detail;
  DWORD e = ServiceRemove(name, &detail);
  if (e == 0) return Report(text, kDeleted, shown, detail, 0);
  // The service is absent either way, so the caller gets 0 and only the message differs.
  if (e == platform::ERROR_SERVICE_DOES_NOT_EXIST) return Report(text, kDeleteMissing, shown, detail, 0);
  return Report(text, kDeleteFailed, shown, detail, e);
}

int32_t Stop(const ServiceRow& row, int32_t form, char* text) {
  const std::string shown = Display(row, form);
  // Compares addresses, not names, so callers must pass the kOpsvc object itself; a copy of the
  // row would lose the pause and the separate message for dependents.
  const bool opsvc = &row == &kOpsvc;
  std::string detail;
  DWORD e = ServiceStop(row.name, &detail);
  if (e == 0) {
    // The extra second follows only a stop made by this call, not one where the service was
    // missing or already stopped.
    if (opsvc) SleepSeconds(1);
    return Report(text, kStopped, shown, detail, 0);
  }
  // Missing and already stopped both meet the caller's goal and return 0, each with its own
  // message.
  if (e == platform::ERROR_SERVICE_DOES_NOT_EXIST) return Report(text, kStopMissing, shown, detail, 0);
  if (e == platform::ERROR_SERVICE_NOT_ACTIVE) return Report(text, kStoppedAlready, shown, detail, 0);
  // The other services name tvopsvc as their dependency, so they have to be stopped first. The
  // error is still returned; only the message tells the caller why.
  if (opsvc && e == platform::ERROR_DEPENDENT_SERVICES_RUNNING) {
    return Report(text, kDependentsRun, shown, detail, e);
  }
  return Report(text, kStopFailed, shown, detail, e);
}

int32_t Start(const ServiceRow& row, int32_t form, char* text) {
  const std::string shown = Display(row, form);
  std::string detail;
  DWORD e = ServiceStart(row.name, &detail);
  if (e == 0) return Report(text, kStarted, shown, detail, 0);
  // Already running is what the caller wanted, so it returns 0.
  if (e == platform::ERROR_SERVICE_ALREADY_RUNNING) return Report(text, kRunningAlready, shown, detail, 0);
  // Unlike in Stop and Remove, a missing service is an error here, because nothing can be running
  // afterwards.
  if (e == platform::ERROR_SERVICE_DOES_NOT_EXIST) return Report(text, kStartMissing, shown, detail, e);
  return Report(text, kStartFailed, shown, detail, e);
}

// Hands on the probe's detail without a message around it, and returns the probe's result
// unchanged.
int32_t Exists(const ServiceRow& row, char* text) {
  std::string detail;
  DWORD e = ServiceProbe(row.name, &detail);
  PutText(text, detail);
  return static_cast<int32_t>(e);
}

}  // namespace

extern "C" {

int32_t TVIST_DeleteOldService(int32_t, int32_t, char* text) { return Remove(kOldService, kOldServiceText, text); }

// Returns 0 whatever the probes find, so the result says nothing about which services exist; the
// single-service exports such as TVIST_ExistTavoWatchService do.
int32_t TVIST_ExistServices(int32_t, int32_t) {
  // The installer only needs the probes to have waited out pending states.
  for (const ServiceRow* row : {&kOpsvc, &kPlan, &kPulse}) {
    std::string detail;
    ServiceProbe(row->name, &detail);
  }
  return 0;
}

// Stops only the tvpulsesvc service. There is no text buffer, so the detail is dropped and the
// return code is all the caller learns; a service that is missing or not running counts as
// stopped.
int32_t UninstInitialize(int32_t, int32_t, int32_t) {
  std::string detail;
  DWORD e = ServiceStop(kPulse.name, &detail);
  if (e == platform::ERROR_SERVICE_NOT_ACTIVE || e == platform::ERROR_SERVICE_DOES_NOT_EXIST) e = 0;
  return static_cast<int32_t>(e);
}

// Removes the service that UninstInitialize stops; one that is already gone returns 0, so the call
// can be repeated.
int32_t UninstUnInitialize(int32_t, int32_t, int32_t) {
  std::string detail;
  DWORD e = ServiceRemove(kPulse.name, &detail);
  if (e == platform::ERROR_SERVICE_DOES_NOT_EXIST) e = 0;
  return static_cast<int32_t>(e);
}

int32_t TVIST_SetTavoWatchService(const char* folder, const char* account, const char* /*password*/, int32_t form,
                                  int32_t kind, char* text) {
  // Services start as their account here without a password, so the
  // caller's password is not passed on or kept anywhere.
  ServiceParams p = Params(kOpsvc, folder, form, StartType(kind), account);
  // The same parameters serve both cases, so an account given by the caller is also applied to an
  // existing service, unlike in TVIST_SetTavoWatchService1.
  return RegisterInPlace(p, p, text);
}

int32_t TVIST_SetTavoWatchService1(const char* folder, const char* account, const char*, int32_t form, int32_t kind,
                                   int32_t choice, char* text) {
  // An existing operation service keeps its account.
  ServiceParams create = Params(kOpsvc, folder, form, StartType(kind, choice), account);
  ServiceParams keep = create;
  // Only the copy used for reconfiguring loses the account; create keeps it for the case where the
  // service does not exist yet.
  keep.account = nullptr;
  return RegisterInPlace(keep, create, text);
}

// The form only selects the name shown in the message; the service itself is found by its row's
// name.
int32_t TVIST_DeleteTavoWatchService(int32_t form, int32_t, char* text) {
  return Remove(kOpsvc.name, Display(kOpsvc, form), text);
}
int32_t TVIST_StopTavoWatchService(int32_t form, int32_t, char* text) { return Stop(kOpsvc, form, text); }
int32_t TVIST_StartTavoWatchService(int32_t form, int32_t, char* text) { return Start(kOpsvc, form, text); }
int32_t TVIST_ExistTavoWatchService(char* text) { return Exists(kOpsvc, text); }

// The return value is the service state on success and an error number on failure, two ranges that
// can overlap.
int32_t TVIST_TavoWatchServiceStatus(char* text) {
  std::string detail;
  DWORD state = 0;
  DWORD e = ServiceState(kOpsvc.name, &state, &detail);
  if (e != 0) {
    PutText(text, detail);
    return static_cast<int32_t>(e);
  }
  // The leading comma is added only on success, so the caller can tell a state from an error by
  // the text.
  PutText(text, "," + detail);
  return static_cast<int32_t>(state);
}

// Replaces any existing registration, whereas TVIST_SetTvPlanService1 changes it in place and also
// lets the caller choose between automatic and on-demand start.
int32_t TVIST_SetTvPlanService(const char* folder, int32_t form, int32_t kind, char* text) {
  return RegisterAnew(Params(kPlan, folder, form, StartType(kind), kLocalSystem), text);
}
int32_t TVIST_SetTvPlanService1(const char* folder, int32_t form, int32_t kind, int32_t choice, char* text) {
  ServiceParams p = Params(kPlan, folder, form, StartType(kind, choice), kLocalSystem);
  return RegisterInPlace(p, p, text);
}
int32_t TVIST_DeleteTvPlanService(int32_t form, int32_t, char* text) {
  return Remove(kPlan.name, Display(kPlan, form), text);
}
int32_t TVIST_StopTvPlanService(int32_t form, int32_t, char* text) { return Stop(kPlan, form, text); }
int32_t TVIST_StartTvPlanService(int32_t form, int32_t, char* text) { return Start(kPlan, form, text); }
int32_t TVIST_ExistTvPlanService(char* text) { return Exists(kPlan, text); }

int32_t TVIST_SetDrivenService(const char* folder, int32_t form, int32_t kind, char* text) {
  return RegisterAnew(Params(kPulse, folder, form, StartType(kind), kLocalSystem), text);
}
int32_t TVIST_SetDrivenService1(const char* folder, int32_t form, int32_t kind, int32_t choice, char* text) {
  ServiceParams p = Params(kPulse, folder, form, StartType(kind, choice), kLocalSystem);
  // Both arguments are the same, so an existing service is set to LocalSystem too.
  return RegisterInPlace(p, p, text);
}
int32_t TVIST_DeleteDrivenService(int32_t form, int32_t, char* text) {
  return Remove(kPulse.name, Display(kPulse, form), text);
}
int32_t TVIST_StopDrivenService(int32_t form, int32_t, char* text) { return Stop(kPulse, form, text); }
int32_t TVIST_StartDrivenService(int32_t form, int32_t, char* text) { return Start(kPulse, form, text); }
int32_t TVIST_ExistDrivenService(char* text) { return Exists(kPulse, text); }

int32_t TVIST_SetSdsvcService(const char* folder, const char* account, const char*, int32_t form, int32_t kind,
                              char* text) {
  // Unlike the plan and pulse services, this one runs under the account the caller names; the
  // unnamed argument after it is ignored.
  return RegisterAnew(Params(kEvent, folder, form, StartType(kind), account), text);
}
int32_t TVIST_SetSignalDeskeService(const char* folder, const char* account, const char*, int32_t form, int32_t kind,
                                    int32_t choice, char* text) {
  ServiceParams p = Params(kEvent, folder, form, StartType(kind, choice), account);
  // Replaces the row's "TAVO SignalDesk Service" for this registration and its message only; the
  // delete and stop exports still show the row's name.
  if (form != 2) p.display_name = "TAVO/SignalDesk Service";
  return RegisterInPlace(p, p, text);
}
int32_t TVIST_DeleteSdsvcService(int32_t form, int32_t, char* text) {
  return Remove(kEvent.name, Display(kEvent, form), text);
}
int32_t TVIST_StopSdsvcService(int32_t form, int32_t, char* text) { return Stop(kEvent, form, text); }
int32_t TVIST_ExistSignalDeskService(char* text) { return Exists(kEvent, text); }

// The returned pointer refers to a string literal, so it stays valid and must not be freed.
// Numbers without a row, such as 6 or 77, give null, which the caller has to check for.
const char* TVIST_OrdinalName(int32_t ordinal) {
  struct Row {
    int32_t ordinal;
    const char* name;
  };
  static const Row kTable[] = {
      {1, "TVIST_DeleteOldService"},
      {2, "TVIST_ExistServices"},
      {3, "UninstInitialize"},
      {4, "UninstUnInitialize"},
      {5, "TVIST_MoveTavoReg"},
      {11, "TVIST_SetTavoWatchService"},
      {12, "TVIST_DeleteTavoWatchService"},
      {13, "TVIST_StopTavoWatchService"},
      {14, "TVIST_StartTavoWatchService"},
      {15, "TVIST_ExistTavoWatchService"},
      {21, "TVIST_SetTvPlanService"},
      {22, "TVIST_DeleteTvPlanService"},
      {23, "TVIST_StopTvPlanService"},
      {24, "TVIST_StartTvPlanService"},
      {25, "TVIST_ExistTvPlanService"},
      {31, "TVIST_SetDrivenService"},
      {32, "TVIST_DeleteDrivenService"},
      {33, "TVIST_StopDrivenService"},
      {34, "TVIST_StartDrivenService"},
      {35, "TVIST_ExistDrivenService"},
      {41, "TVIST_SetSdsvcService"},
      {42, "TVIST_DeleteSdsvcService"},
      {43, "TVIST_StopSdsvcService"},
      {51, "TVIST_CreateProc"},
      {52, "TVIST_CreateProcWait"},
      {53, "TVIST_DeleteDM"},
      {61, "TVIST_GetMachineName"},
      {62, "TVIST_GetUserDomain"},
      {63, "TVIST_SetTavoEventLog"},
      {71, "TVIST_CreateShare"},
      {72, "TVIST_DeleteShare"},
      {73, "TVIST_SetFileSecurityTavo"},
      {74, "TVIST_SetFileSecurity"},
      {75, "TVIST_SetFileAttribute"},
      {76, "TVIST_SetRegSecurity"},
      {78, "TVIST_SetFileSecuritySox"},
      {79, "TVIST_NetUserGetGroups"},
      {80, "TVIST_NetGetDCName"},
      {81, "TVIST_GetUserName"},
      {82, "TVIST_SetFileSecuritySoxEvt"},
  };
  for (const Row& r : kTable) {
    if (r.ordinal == ordinal) return r.name;
  }
  return nullptr;
}

}  // extern "C"
