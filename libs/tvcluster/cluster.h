// CCluster: the model of the failover groups as seen from this node, with
// the group watch, the virtual server's start and stop and the server
// environment conversion. One instance while the library is initialised.
#pragma once

#include <atomic>
#include <cstdarg>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/quorinlib/quorinlib.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "tvcluster.h"

namespace tvcl {

inline constexpr DWORD kUnitNode = 0;
inline constexpr DWORD kUnitGroup = 1;
inline constexpr std::size_t kMaxGroupsOfAKind = 16;

// The suite's services as the library starts and stops them.
inline constexpr char kOpsvc[] = "TVOPSVC";
inline constexpr char kPlansvc[] = "TVPLANSVC";
inline constexpr char kPulsesvc[] = "TVPULSESVC";
inline constexpr char kEvsvc[] = "TVEVSVC";

// The one lock of the model: the exports, the watch's reactions and the
// readers of group objects (ModelLock) hold it.
std::recursive_mutex& ModelMutex();

const char* ServerTypeText(DWORD type);
const char* GroupStatusText(DWORD status);
bool SameName(const std::string& a, const std::string& b);

class CCluster {
 public:
  CCluster() = default;
  virtual ~CCluster();
  CCluster(const CCluster&) = delete;
  CCluster& operator=(const CCluster&) = delete;

  DWORD Initialize();
  void Release();
  DWORD RefreshGroups();
  DWORD UpdateGroupStatus(const std::string& name);
  bool initialized() const { return initialized_; }
  const std::list<CClusterGroup*>& groups() const { return groups_; }

  // Finders (names without regard to case).
  bool FindTavoServerGroup(CClusterGroup** out);
  bool FindGroup(const char* name, CClusterGroup** out);
  bool FindGroupWithVcomName(const char* name, CClusterGroup** out);
  CClusterGroup* FindRunningGroup();
  CClusterGroup* FindRunningTavoGroup();
  std::size_t FindRunningJobGroups(CClusterGroup** out, std::size_t capacity);
  std::size_t FindGroupOnlineStopped(CClusterGroup** out, std::size_t capacity);
  std::size_t FindGroupOnlineRunning(CClusterGroup** out, std::size_t capacity);
  std::size_t FindGroupOnline(CClusterGroup** out, std::size_t capacity);

  // Group settings under the VCOM key.
  DWORD OpenVcomKey();
  void CloseVcomKey() { vcom_.Close(); }
  DWORD ReadGroupProperties(CClusterGroup* g);
  DWORD WriteGroupProperties(CClusterGroup* g);

  // Trace.
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void TraceOn(const char* path);
  void TraceOff();

  // Group watch.
  DWORD StartGroupWatcher();
  void StopGroupWatcher();
  DWORD failover_unit() const { return failover_unit_; }
  // Runs the events pending on the watch event (the watch thread's work).
  void ProcessClusterEvents(platform::Event* watch_event);

  // Virtual server.
  void StartVirtualServer();
  DWORD StopVirtualServer(const char* name, DWORD mode);
  DWORD StartTavoServer(CClusterGroup* g);
  DWORD StartJobServer(CClusterGroup* g);
  DWORD StopTavoServer(CClusterGroup* g, DWORD mode);
  DWORD StopJobServer(CClusterGroup* g, DWORD mode);
  DWORD StartSuiteService(const char* name, const std::vector<std::string>& args);
  DWORD StopSuiteService(const char* name);
  DWORD ControlSuiteService(const char* name, DWORD control);
  DWORD NotifyServerPipe(DWORD code, char* payload, DWORD payload_size);

  // Environment conversion.
  DWORD SetServerEnvironment(CClusterGroup* g);
  DWORD ResetServerEnvironment(CClusterGroup* g);
  DWORD SetGroupProperty(const CClusterGroup* p);
  DWORD ConvertMachine(const std::string& name);
  DWORD AddMachineEntry(const std::string& name);
  DWORD AddMachineQueue(const std::string& name);
  bool ConvertSecurity(CClusterGroup* g);
  bool ConvertSuiteIni(CClusterGroup* g);
  bool SetQueueJobControl(DWORD value);
  DWORD CreateFolderTree(const std::string& path);
  DWORD RemoveOutputShare();

  const std::string& computer_name() const { return computer_name_; }
  const std::string& product_key() const { return product_key_; }
  const std::string& install_folder() const { return install_folder_; }

  // Waits of the service sequences (tests shorten them).
  DWORD service_poll_ms = 1000;
  DWORD service_wait_limit_ms = 120000;
  DWORD share_retry_ms = 1000;

 private:
  friend struct CClusterCallbacks;
  void WatchThread();
  void React(const quorin::EventRecord& e);
  std::string Key(const char* below) const;
  DWORD WriteString(const char* key, const char* value_name, const std::string& value);
  DWORD WriteDword(const char* key, const char* value_name, DWORD value, const char* shown);
  std::size_t FindOnline(CClusterGroup** out, std::size_t capacity, int which, const char* tavo_text,
                         const char* job_text);

  std::mutex trace_mu_;
  bool initialized_ = false;
  std::atomic<bool> watching_{false};
  std::list<CClusterGroup*> groups_;
  std::thread watch_thread_;
  platform::Event stop_event_;
  std::string computer_name_;
  platform::RegKey vcom_;
  std::string option_key_;   // the cluster option's product key
  std::string product_key_;  // the suite's product key
  std::string install_folder_;
  DWORD failover_unit_ = kUnitGroup;
  std::string trace_file_;
};

}  // namespace tvcl
