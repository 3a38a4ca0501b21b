// The cluster library (libtvcluster.so): the suite's view of the cluster
// product's failover groups on this node, the group watch that starts the
// suite's services when a group arrives, the virtual server's start and
// stop, and the conversion of the server environment. Linked by the
// cluster service and the cluster settings program.
//
// Group objects handed out point into the library's model and stay valid
// until TvclUninitialize. The model is shared with the group-watch thread:
// a caller that reads group objects after an export returns holds
// tvcl::ModelLock() while it does.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace tvcl {

using DWORD = std::uint32_t;

inline constexpr DWORD kServerTypeTavo = 0;   // "TAVO-SV"
inline constexpr DWORD kServerTypeJob = 1;    // "JOB-SV"
inline constexpr DWORD kServerTypeOther = 2;  // "OTHER-SV"

inline constexpr DWORD TVCL_STATUS_STOPED = 0;
inline constexpr DWORD TVCL_STATUS_STARTED = 1;

// Results of TvclSetGroupProperty.
inline constexpr DWORD kSetOk = 0;
inline constexpr DWORD kSetOtherTavoGroup = 1;
inline constexpr DWORD kSetNoSuchGroup = 2;
inline constexpr DWORD kSetWriteFailed = 3;
inline constexpr DWORD kSetBadServerType = 4;
inline constexpr DWORD kSetRightsFailed = 0x10005;
inline constexpr DWORD kSetIniFailed = 0x20005;

}  // namespace tvcl

// One failover group as the library sees it.
struct CClusterGroup {
  std::string m_strGroupName;
  tvcl::DWORD m_dwGroupStatus = 0;
  std::list<std::string> m_listServers;
  std::string m_strCurrentServer;
  std::string m_strDriveResource;
  std::string m_strDriveName;
  tvcl::DWORD m_dwDriveStatus = 0;
  std::string m_strVipResource;
  tvcl::DWORD m_dwVipAddress = 0;
  tvcl::DWORD m_dwVipStatus = 0;
  std::string m_strVcomResource;
  std::string m_strVcomName;
  tvcl::DWORD m_dwVcomStatus = 0;
  tvcl::DWORD m_dwStatus = tvcl::TVCL_STATUS_STOPED;
  tvcl::DWORD m_dwServerType = tvcl::kServerTypeOther;
  std::string m_strLogPath;
  std::string m_strQuePath;
  std::string m_strOutPath;
  std::string m_strSchPath;
};

namespace tvcl {
// The lock of the library's model (recursive), held by every export and
// by each reaction of the group watch.
__attribute__((visibility("default"))) std::unique_lock<std::recursive_mutex> ModelLock();
}  // namespace tvcl

#define TVCL_API extern "C" __attribute__((visibility("default")))

TVCL_API tvcl::DWORD TvclInitialize();
TVCL_API void TvclUninitialize();
TVCL_API tvcl::DWORD TvclStartGroupWatcher();
TVCL_API void TvclStopGroupWatcher();
TVCL_API tvcl::DWORD TvclGetGroupCount();
TVCL_API tvcl::DWORD TvclGetGroup(tvcl::DWORD* count, CClusterGroup** groups);
TVCL_API tvcl::DWORD TvclSetGroupProperty(const CClusterGroup* group);
TVCL_API tvcl::DWORD TvclFindTavoServerGroup(CClusterGroup** group);
TVCL_API tvcl::DWORD TvclFindGroup(const char* name, CClusterGroup** group);
TVCL_API tvcl::DWORD TvclFindGroupWithVcomName(const char* name, CClusterGroup** group);
TVCL_API tvcl::DWORD TvclStopVirtualServer(const char* name);
TVCL_API tvcl::DWORD TvclStopVirtualServer2(const char* name, tvcl::DWORD mode);
TVCL_API void TvclTraceOn(const char* path);
TVCL_API void TvclTraceOff();
TVCL_API void TvclSetComponentName(const char* name);
TVCL_API void TvclReportToEventLog(std::uint16_t type, tvcl::DWORD id);
