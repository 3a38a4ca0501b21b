// The service controller of tvsvcctl2: one CService controls one service of
// one machine through the service manager (open, one request, the wait with
// its progress marks, the dependent services), prints one output block per
// service and appends one CSvcInfoObj result record per service to a list.
// Without a service it lists the machine's services by state or start type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/service/service.h"

namespace tvsvcctl2 {

using platform::DWORD;

// Result codes (and the exit codes of the command).
enum Code : DWORD {
  kDone = 0,
  kStopped = 1,
  kStarted = 2,
  kPaused = 3,
  kContinued = 4,
  kRebooted = 5,
  kStatusRead = 6,
  kAlreadyState = 7,
  kAutomatic = 8,
  kManual = 9,
  kDisabled = 10,
  kParameter = 50,
  kNoMachine = 51,
  kNoService = 52,
  kRefused = 53,
  kNoStatus = 54,
  kTimeout = 55,
  kAlready = 56,
  kOther = 100,
};

// The string-table text of a code ("" for codes without one).
const char* CodeText(DWORD code);
// State and start-type texts of the records.
const char* StateText(DWORD state);
const char* StartTypeText(DWORD start_type);

enum class Request { kStart, kStop, kPause, kContinue, kStatus, kReboot, kRebootAll, kAuto, kManual, kDisable };

// One result record.
class CSvcInfoObj {
 public:
  virtual ~CSvcInfoObj() = default;
  DWORD start_type = 0;
  DWORD state = 0;
  int success = 0;
  int depth = 0;
  DWORD error = 0;
  DWORD result = 0;
  std::string service_name = "*****";
  std::string display_name = "*****";
  std::string error_text = "*****";
  std::string result_text = "*****";
  std::string state_text = "*****";

  // The archive form: state, success, depth (16 bits each), error and
  // result (32 bits), then the five texts as length-prefixed strings
  // (one byte below 255, else 0xFF and 16 bits, else 0xFFFF and 32 bits).
  // The start type is not kept.
  std::string Serialize() const;
};

using RecordList = std::vector<std::unique_ptr<CSvcInfoObj>>;

class CService {
 public:
  CService() = default;
  virtual ~CService() { Close(); }
  CService(const CService&) = delete;
  CService& operator=(const CService&) = delete;

  int success = 0;
  int already_is_failure = 0;
  int trace = 0;
  int timeout_flag = 0;
  DWORD timeout_ms = 30000;
  int dependents_flag = 0;
  int display_name_mode = 1;
  DWORD poll_ms = 1000;
  DWORD start_type = 0;
  DWORD error = 0;
  DWORD result = kOther;
  std::string display_name;
  std::string service_name;
  std::string machine;
  platform::SERVICE_STATUS status;

  int Open(RecordList* list, int depth);
  int ResolveNames(RecordList* list, int depth);
  int Start(RecordList* list, int depth) { return Run(Request::kStart, list, depth); }
  int Stop(RecordList* list, int depth) { return Run(Request::kStop, list, depth); }
  int Pause(RecordList* list, int depth) { return Run(Request::kPause, list, depth); }
  int Continue(RecordList* list, int depth) { return Run(Request::kContinue, list, depth); }
  int Status(RecordList* list, int depth) { return Run(Request::kStatus, list, depth); }
  int SetStartup(Request which, RecordList* list, int depth) { return Run(which, list, depth); }
  int Reboot(RecordList* list, bool all_dependents);
  int ListByState(RecordList* list, Request request);
  int ListByStartType(RecordList* list, Request request);
  int EnumDependents(bool reverse);
  int QueryStatus();
  int QueryStartType();
  int Close();

  // Appends a record of this service's state (after removing the records
  // of the same service).
  void AddRecord(RecordList* list, int depth, bool for_start_type);

  const RecordList& dependents() const { return dependents_; }

 private:
  int Run(Request request, RecordList* list, int depth);
  void RunDependents(Request request, RecordList* list, int depth);
  // Gives child this service's machine and settings, names it and opens
  // it; false (with its failure record in list) when it cannot be opened.
  bool OpenChild(CService* child, const std::string& name, RecordList* list, int depth) const;
  // The listing's header, then one line per service of the machine that
  // match accepts.
  int ListServices(RecordList* list, const char* heading,
                   const std::function<bool(const platform::ENUM_SERVICE_STATUS&)>& match);
  bool Wait(Request request, std::uint64_t started_ms);
  int Fail(DWORD code, DWORD err) {
    result = code;
    error = err;
    success = 0;
    return 0;
  }

  platform::ScHandle manager_;
  platform::ScHandle service_;
  RecordList dependents_;
};

// The machine's error text for a Win32 code, line breaks removed.
std::string SystemErrorText(DWORD code);

}  // namespace tvsvcctl2
