// ServiceProperty: the operation service's one settings object. The
// product's installation information, TAVO.INI and TVOPSVC.INI of the
// program folder, the values under <product key>\TVOPSVC\INITINFO,
// \TVOPSVC\PERFORM, \TVOPSVC, \DM and \LogDB, the role of this computer
// and the job-number counter. Built at process start (Property()), filled
// by InitializeProperty, read by every part of the service.
//
// Loading rules: a missing value takes its default; a value of the wrong
// registry type is a read failure, reported with the position numbers
// below, and also takes its default. Every loaded or defaulted value is
// written back, so the registry shows what the service uses. The job-log
// database password lives in the LogDB key, which only administrators can
// read, and never reaches a log or trace.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "libs/common/records/service_config.h"
#include "platform/base/types.h"

namespace platform {
class RegKey;
}

namespace opsvc {

using platform::DWORD;
using platform::LONG;

// What the client library reports of the product's installation.
struct ProductRegInfo {
  std::string key;        // product key path
  LONG install_kind = 0;  // 0 not installed, -1 version unreadable, else installed
  DWORD platform_word = 32;
  std::string product_name;
  std::string version;         // CurrentVersion
  std::string install_folder;  // PathName
  std::string short_name;
};
// 0, or the registry's error when the product key or a value cannot be read.
DWORD GetProductRegInfo(ProductRegInfo* info);

// The values of the settings object, field for field. Written by the
// start (InitializeProperty, before any other thread exists) and afterwards
// only through the steps of ServiceProperty. The fields marked "Guarded by
// ServiceProperty's lock" are changed after start (by the settings requests,
// the job numbers, the job log's capacity notice) while other threads read
// them; every change of them takes the lock. Readers of one single value
// read it without the lock; a reader that must not overlap a change, or
// that needs several guarded values to agree, takes ServiceProperty::Lock().
struct ServiceValues {
  // --- the records of the settings requests ---
  common::OpsvcConfig opsvc{};  // Guarded by ServiceProperty's lock.
  common::SoxConfig sox{};      // Guarded by ServiceProperty's lock.
  common::DMConfig dm{};        // Guarded by ServiceProperty's lock.

  // --- installation ---
  LONG install_kind = 0;
  DWORD install_error = 0;  // system error when the product could not be read
  DWORD platform_word = 32;
  std::string product_key, product_name, product_version, install_folder, short_name;
  std::string display_name;
  std::string key_env, key_panel, key_opsvc, key_initinfo, key_day, key_perform, key_security, key_dm;

  // --- role ---
  char local_machine_name[16] = {};
  char server_name[16] = {};  // SERVER_NAME, upper case

  // --- flags ---
  bool running_machine = true;
  bool auto_connect = false;      // [Auto] Connect
  bool logoff = false;            // [Env] Logoff
  bool set_error_mode = true;     // not [Env] Error_Mode=YES
  bool tvapi_multi = false;       // INITINFO TvapiMulti
  bool old_pipe = true;           // INITINFO OldPipe; off on a running machine before its client pipe starts
  bool exception_handler = true;  // INITINFO ExceptionHandler
  bool auto_machine_regist = false;
  bool non_queue_lock = true;
  bool notify_vcom_start = false;
  bool error_stop_svc = false;
  bool tavgcmd_net = true;            // [TAVGCMD] NET
  bool log_capacity_reduced = false;  // Guarded by ServiceProperty's lock.

  std::string suite_ini_path, service_ini_path;
  std::string job_log_path;  // Guarded by ServiceProperty's lock.

  // --- further values ---
  DWORD QueueControl = 0, StartUpQueueControl = 0, StartUpType = 0;
  DWORD SetDef = 1;
  DWORD nqs_link = 0;        // handed to the engine and the event relay with...
  char nqs_connector = '@';  // ...the batch-queue connector right after it
  DWORD TvoffParentTimeout = 0;
  DWORD SM = 0;
  LONG job_counter = 0;  // Guarded by ServiceProperty's lock.
  LONG job_floor = 0;    // Guarded by ServiceProperty's lock.
  DWORD start_mode = 0;  // ServiceStartMode of this start (the stored one is 0)
  int trace_level = 0;
  std::string trace_dir;

  // [Socket], [Win32API], [SERVICECHECK], ports of [Auto]; times in ms.
  DWORD recv_timeout_ms = 20 * 60000, error_retry_interval_ms = 1000, error_retry = 5;
  DWORD use_retry_interval_ms = 120000, use_retry = 2, recv_time_limit_ms = 5000, listen = 10;
  // API connections served at one time, in all and from one peer address.
  DWORD max_connections = 256, max_peer_connections = 64;
  // [Pipe]: client-pipe connections in all and of one user; idle time.
  DWORD pipe_max_connections = 256, pipe_max_user_connections = 32, pipe_idle_ms = 1200000;
  DWORD api_retry_interval_ms = 1000, api_retry = 2;
  DWORD check_error_retry_count = 5, check_error_retry_interval = 1000;
  DWORD check_status_retry_count = 7, check_status_retry_interval = 5000;
  DWORD connect_port_start = 1024, connect_port_end = 5000, connect_port_reject[10] = {};
};

class ServiceProperty {
 public:
  // The values under the object's lock, held as long as the view lives.
  class LockedValues {
   public:
    const ServiceValues& operator*() const { return values_; }
    const ServiceValues* operator->() const { return &values_; }

   private:
    friend class ServiceProperty;
    explicit LockedValues(const ServiceProperty& p) : lock_(p.mu_), values_(p.values_) {}
    std::unique_lock<std::recursive_mutex> lock_;
    const ServiceValues& values_;
  };

  ServiceProperty();  // reads the product information
  // A copy holds every value and a lock of its own.
  ServiceProperty(const ServiceProperty& other);
  ServiceProperty& operator=(const ServiceProperty& other);
  virtual ~ServiceProperty() = default;

  // Every value, read-only.
  const ServiceValues& values() const { return values_; }
  // The values with the object's lock taken (and taken again by the
  // object's own steps on the same thread, as the lock is re-entrant).
  [[nodiscard]] LockedValues Lock() const { return LockedValues(*this); }

  // Reads everything at start; 0, or an error that fails the start.
  DWORD InitializeProperty();
  // load (save false) or save (true): INITINFO, PERFORM, LogDB, DM in this
  // order; the last nonzero result of the four, or 0.
  DWORD LoadProperty(bool save);
  DWORD LoadInitInfo(bool save);
  DWORD LoadPerformProperty(bool save);
  DWORD LoadLogDbProperty(bool save);
  DWORD LoadDMProperty(bool save);
  DWORD LoadNqsConnector(bool save);
  DWORD LoadQueueControl(bool save);

  void DecideRole();
  bool IsRunningMachine() const { return values_.running_machine; }
  bool IsNotServerName(const char* name) const;

  LONG GetNextJobNo();
  LONG GetNextJobNoAbove(LONG number);
  // Raises the floor of the job numbers (queue files and job log at start).
  void RaiseJobNoFloor(LONG number);

  void SetOpsvcConfig(const common::OpsvcConfig& c);
  void SetOpsvcConfigOld(const common::OpsvcConfigOld& c);
  void SetSoxConfig(const common::SoxConfig& c);
  void SetDMConfig(const common::DMConfig& c);

  // --- the steps other parts take on the live settings (each under the
  // object's lock, since other threads read what they change) ---
  // The job log was made with another capacity than configured (the disk
  // could not hold it): MaxJobNo follows it, and the next monitor hello is
  // told once (TakeLogCapacityReduced).
  void RecordLogCapacityReduced(DWORD max_job_no);
  // True once after RecordLogCapacityReduced; the flag is cleared.
  bool TakeLogCapacityReduced();
  // SETLOADBALANCE: the load-balancing method and performance sampling.
  void SetLoadBalance(DWORD auto_job_info, DWORD sampling_data, DWORD sampling_time);
  // A stored service-settings record (SetOpsvcConfig) with the job-log file
  // path that follows its folder.
  void StoreOpsvcConfig(const common::OpsvcConfig& c);
  // A running machine serves tavoCLN only.
  void TurnOffOldPipes();
  // The batch-queue linkage flag the job control engine found.
  void SetNqsLink(DWORD link);

  // --- the steps of a settings request on its own copy ---
  // The record as the request's update made it, every byte as given
  // (SetOpsvcConfig and SetSoxConfig copy the texts up to their end): the
  // copy then saves it, or answers it.
  void ReplaceOpsvcRecord(const common::OpsvcConfig& c);
  void ReplaceSoxRecord(const common::SoxConfig& c);

  // Fills the text of TVOPSVC.INI's values (the part of the start that
  // reads the service INI), for tests as well.
  void LoadServiceIni();

  // --- for tests only ---
  // The values to set a case up with; the service changes them only
  // through the steps above.
  ServiceValues& mutable_values_for_test() { return values_; }

 private:
  // The two halves of LoadInitInfo on the opened INITINFO key.
  DWORD SaveInitInfo(platform::RegKey& key);
  DWORD ReadInitInfo(platform::RegKey& key);

  mutable std::recursive_mutex mu_;
  ServiceValues values_;
};

// The process's settings object.
ServiceProperty& Property();

// This computer's name: INITINFO MachineName when set, else the system's.
bool GetLocalMachineName(const ServiceProperty& p, char* buffer, std::size_t size);

// The job log's file in a job-log folder as the settings hold it (a path
// of the data's form, such as "C:\\TAVO\\LOG\\"): the folder's local
// path followed by "TAVOWATCH.LOG".
std::string JobLogPathIn(std::string_view log_folder);

// The start banner of the record trace (the program file's time).
void WriteStartBanner(const std::string& trace_file);

// Whether a folder exists and may be used (read, write, enter); 0 or the
// system error.
DWORD CheckFolder(std::string_view path);

}  // namespace opsvc
