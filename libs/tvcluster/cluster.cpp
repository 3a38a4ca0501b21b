/*
 * Builds and queries the in-memory list of failover groups, fed by the cluster library and by
 * per-group settings in the registry. Initialize reads the product keys and the install folder,
 * then RefreshGroups opens the VCOM key and enumerates: the Group callback fills a CClusterGroup,
 * has Resource add its disk, address and computer name, and hands it to the list.
 * UpdateGroupStatus later renews one group's state and current server, which the finders compare
 * with this node's name. The list is worked on under the recursive ModelMutex, so these methods
 * can call each other while holding it; Trace has a lock of its own.
 */
#include "cluster.h"

#include <strings.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "binders.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace tvcl {

namespace {

constexpr DWORD kBufferTooSmall = quorin::kErrBufferTooSmall;
constexpr DWORD kResourceMask = quorin::kResourceDisk | quorin::kResourceIpAddress | quorin::kResourceComputerName;

// Changes only a to z, whatever the locale; other bytes stay as they are, so "vc-1" becomes
// "VC-1".
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct EnumContext {
  CCluster* model;
  CClusterGroup* group;
};

}  // namespace

// Any value but the two named gives OTHER-SV, also one that ReadGroupProperties took from the
// registry without a range check.
const char* ServerTypeText(DWORD type) {
  switch (type) {
    case kServerTypeTavo: return "TAVO-SV";
    case kServerTypeJob: return "JOB-SV";
    default: return "OTHER-SV";
  }
}

const char* GroupStatusText(DWORD status) {
  switch (status) {
    case 1: return "offline";
    case 2: return "online";
    case 4: return "recovery in progress";
    case 18: return "online fail";
    case 34: return "offline fail";
    default: return "unknown";
  }
}

bool SameName(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// Status 18, "online fail" in GroupStatusText, counts as online too; 4 and 34 do not.
bool GroupOnline(const CClusterGroup* g) { return g->m_dwGroupStatus == 2 || g->m_dwGroupStatus == 18; }

// The enumerators' callbacks.
struct CClusterCallbacks {
  // Both queries must succeed before anything is stored, so a failed one leaves the group's fields
  // as they were.
  static quorin::BOOL Resource(const char* name, DWORD, DWORD, void* context) {
    auto* g = static_cast<CClusterGroup*>(context);
    quorin::ResourceInfo info{};
    quorin::ResourceStatus status{};
    if (!QuorinApi().GetResourceInfo(name, &info) || !QuorinApi().GetResourceStatus(name, &status)) return 0;
    switch (info.type) {
      case quorin::kResourceDisk:
        g->m_strDriveResource = name;
        // The text need not end in a NUL, so strnlen bounds it by the field size. Names are
        // appended for groups with several disks: "E:" then "F:" gives "E:F:", while the resource
        // name and status are those of the last disk.
        g->m_strDriveName += std::string(info.text, strnlen(info.text, sizeof info.text));
        g->m_dwDriveStatus = status.status;
        break;
      case quorin::kResourceIpAddress:
        g->m_strVipResource = name;
        g->m_dwVipAddress = info.address;
        g->m_dwVipStatus = status.status;
        break;
      case quorin::kResourceComputerName:
        g->m_strVcomResource = name;
        // Upper case gives one spelling to the name, which later serves as the VCOM subkey and in
        // the share path.
        g->m_strVcomName = UpperAscii(std::string(info.text, strnlen(info.text, sizeof info.text)));
        g->m_dwVcomStatus = status.status;
        break;
      default: break;  // a type the library does not use
    }
    return 1;
  }

  // Until release() the unique_ptr frees the group on each early return, so the list gets only
  // groups whose queries succeeded. The resources come before ReadGroupProperties because that
  // method opens the subkey named after m_strVcomName, which Resource sets.
  static quorin::BOOL Group(const char* name, DWORD, void* context) {
    auto* model = static_cast<CCluster*>(context);
    auto g = std::make_unique<CClusterGroup>();
    g->m_strGroupName = name;
    // The information record, with a larger buffer once when it did not fit.
    std::vector<char> buffer(1024);
    DWORD size = static_cast<DWORD>(buffer.size());
    // Cleared so that a kBufferTooSmall left by an earlier call cannot start the second attempt.
    platform::SetLastError(0);
    quorin::BOOL ok = QuorinApi().GetGroupInfo(name, buffer.data(), &size);
    if (!ok && platform::GetLastError() == kBufferTooSmall) {
      buffer.assign(2048, 0);
      size = static_cast<DWORD>(buffer.size());
      ok = QuorinApi().GetGroupInfo(name, buffer.data(), &size);
    }
    if (!ok) return 0;  // left out of the list
    const auto* info = reinterpret_cast<const quorin::GroupInfo*>(buffer.data());
    for (DWORD i = 0; i < info->count; ++i) g->m_listServers.push_back(info->servers[i]);
    if (!QuorinApi().EnumResource(name, kResourceMask, &CClusterCallbacks::Resource, g.get())) return 0;
    quorin::GroupStatus status{};
    if (!QuorinApi().GetGroupStatus(name, &status)) return 0;
    g->m_dwGroupStatus = status.status;
    g->m_strCurrentServer = std::string(status.current_server, strnlen(status.current_server, 16));
    // From here the list owns the object, and CCluster::Release deletes it.
    CClusterGroup* raw = g.release();
    model->groups_.push_back(raw);
    model->ReadGroupProperties(raw);  // a failure leaves the defaults
    return 1;
  }
};

CCluster::~CCluster() { Release(); }

DWORD CCluster::Initialize() {
  std::lock_guard lock(ModelMutex());
  initialized_ = false;
  char key[272] = {}, family[260] = {}, folder[260] = {};
  DWORD r = Tvapi().GetPPRegInfoEx(3, key, nullptr, family);
  if (r != 0) return r;
  option_key_ = key;
  // The same buffer serves both calls, so the first key is wiped before the second call fills it.
  std::memset(key, 0, sizeof key);
  r = Tvapi().GetPPRegInfoEx(0, key, folder, nullptr);
  if (r != 0) return r;
  product_key_ = key;
  install_folder_ = folder;
  while (install_folder_.size() > 1 && install_folder_.back() == '/') install_folder_.pop_back();
  // NetBIOS computer names have at most 15 characters; the finders compare this cut form with
  // m_strCurrentServer.
  computer_name_ = platform::ComputerName().substr(0, 15);
  // Must be set before RefreshGroups, which returns 1 without it. The result of the refresh is
  // dropped, so Initialize succeeds with whatever groups could be read, even none.
  initialized_ = true;
  RefreshGroups();
  return 0;
}

DWORD CCluster::RefreshGroups() {
  std::lock_guard lock(ModelMutex());
  if (!initialized_) return 1;
  // The key stays open for the whole enumeration because ReadGroupProperties, called from the
  // Group callback, opens its subkeys through vcom_.
  DWORD r = OpenVcomKey();
  if (r != 0) return r;
  platform::SetLastError(0);
  quorin::BOOL ok = QuorinApi().EnumGroup(&CClusterCallbacks::Group, this);
  // Read before CloseVcomKey, which might change it. A failure that set no error becomes
  // kErrClusterDown, so it is not returned as 0.
  DWORD error = platform::GetLastError();
  CloseVcomKey();
  return ok ? 0 : (error != 0 ? error : quorin::kErrClusterDown);
}

void CCluster::Release() {
  if (!initialized_) return;
  // The watch is stopped before the lock is taken: its reactions take the same lock, and none may
  // reach a group once it is deleted.
  StopGroupWatcher();
  std::lock_guard lock(ModelMutex());
  // Pointers that the finders gave out are invalid from here on.
  for (CClusterGroup* g : groups_) delete g;
  groups_.clear();
  initialized_ = false;
}

// The result is nonzero only when the cluster answered; 0 covers both an unknown group and a
// failed query. A failed query is recorded as offline with no server.
DWORD CCluster::UpdateGroupStatus(const std::string& name) {
  std::lock_guard lock(ModelMutex());
  CClusterGroup* g = nullptr;
  if (!FindGroup(name.c_str(), &g)) {
    Trace("[UpdateGroupStatus] group %s is not found", name.c_str());
    return 0;
  }
  quorin::GroupStatus status{};
  quorin::BOOL ok = QuorinApi().GetGroupStatus(g->m_strGroupName.c_str(), &status);
  if (!ok) {
    Trace("[UpdateGroupStatus] group %s is offline, current server name = (none)", name.c_str());
    g->m_dwGroupStatus = 1;
    g->m_strCurrentServer.clear();
    return 0;
  }
  std::string server(status.current_server, strnlen(status.current_server, 16));
  Trace("[UpdateGroupStatus] group %s is %s, current server name = %s", name.c_str(), GroupStatusText(status.status),
        server.c_str());
  g->m_dwGroupStatus = status.status;
  // The server name is kept only for online, recovering and online-fail groups. With 1 or 34 it is
  // cleared, so the finders do not take the group for one on this node.
  if (status.status == 2 || status.status == 4 || status.status == 18) g->m_strCurrentServer = server;
  else g->m_strCurrentServer.clear();
  return static_cast<DWORD>(ok);
}

// ---- finders

bool CCluster::FindTavoServerGroup(CClusterGroup** out) {
  // Without a match *out keeps its old value, unlike in FindGroup, which sets it to null first.
  std::lock_guard lock(ModelMutex());
  for (CClusterGroup* g : groups_) {
    if (g->m_dwServerType != kServerTypeTavo) continue;
    if (out != nullptr) *out = g;
    return true;
  }
  return false;
}

bool CCluster::FindGroup(const char* name, CClusterGroup** out) {
  if (out == nullptr) return false;
  std::lock_guard lock(ModelMutex());
  *out = nullptr;
  if (name == nullptr) return false;
  for (CClusterGroup* g : groups_) {
    if (!SameName(g->m_strGroupName, name)) continue;
    *out = g;
    return true;
  }
  return false;
}

bool CCluster::FindGroupWithVcomName(const char* name, CClusterGroup** out) {
  std::lock_guard lock(ModelMutex());
  if (!initialized_ || name == nullptr) return false;
  for (CClusterGroup* g : groups_) {
    if (!SameName(g->m_strVcomName, name)) continue;
    if (out != nullptr) *out = g;
    return true;
  }
  return false;
}

// Goes by m_dwStatus and not by the cluster's status, so a group that is online here but not
// started is not found.
CClusterGroup* CCluster::FindRunningTavoGroup() {
  std::lock_guard lock(ModelMutex());
  for (CClusterGroup* g : groups_)
    if (g->m_dwServerType == kServerTypeTavo && SameName(g->m_strCurrentServer, computer_name_) &&
        g->m_dwStatus == TVCL_STATUS_STARTED)
      return g;
  return nullptr;
}

CClusterGroup* CCluster::FindRunningGroup() {
  std::lock_guard lock(ModelMutex());
  // A Tavo group wins over job groups. With capacity 1 the job finder stores only its first match,
  // though its count may be higher.
  if (CClusterGroup* t = FindRunningTavoGroup()) return t;
  CClusterGroup* job = nullptr;
  return FindRunningJobGroups(&job, 1) > 0 ? job : nullptr;
}

// Returns the number of matches, not of stored pointers: with capacity 1 and three running groups
// it returns 3 and fills only out[0]. A caller must limit its loop to the smaller of count and
// capacity.
std::size_t CCluster::FindRunningJobGroups(CClusterGroup** out, std::size_t capacity) {
  std::lock_guard lock(ModelMutex());
  std::size_t n = 0;
  for (CClusterGroup* g : groups_) {
    if (g->m_dwServerType != kServerTypeJob || !SameName(g->m_strCurrentServer, computer_name_) ||
        g->m_dwStatus != TVCL_STATUS_STARTED)
      continue;
    if (n < capacity) out[n] = g;
    ++n;
  }
  return n;
}

// The which argument filters on m_dwStatus: 0 for stopped, 1 for running, and a negative value for
// no filter. Both texts are printf formats with one %s for the group name.
std::size_t CCluster::FindOnline(CClusterGroup** out, std::size_t capacity, int which, const char* tavo_text,
                                 const char* job_text) {
  std::lock_guard lock(ModelMutex());
  std::size_t n = 0;
  // One pass per type puts Tavo groups before job groups, whatever their order in the list; groups
  // of other types are left out.
  for (DWORD type : {kServerTypeTavo, kServerTypeJob}) {
    for (CClusterGroup* g : groups_) {
      if (g->m_dwServerType != type || !SameName(g->m_strCurrentServer, computer_name_) || !GroupOnline(g)) continue;
      if (which >= 0 && g->m_dwStatus != static_cast<DWORD>(which)) continue;
      Trace(type == kServerTypeTavo ? tavo_text : job_text, g->m_strGroupName.c_str());
      if (n < capacity) out[n] = g;
      ++n;
    }
  }
  return n;
}

std::size_t CCluster::FindGroupOnlineStopped(CClusterGroup** out, std::size_t capacity) {
  return FindOnline(out, capacity, 0, "[FindGroupOnlineStopped] TAVO Serer group %s is online stopped",
                    "[FindGroupOnlineStopped] Job Server group %s is online stopped");
}
std::size_t CCluster::FindGroupOnlineRunning(CClusterGroup** out, std::size_t capacity) {
  return FindOnline(out, capacity, 1, "[FindGroupOnlineRunning] Tavo Server group %s is online running",
                    "[FindGroupOnlineRunning] Job Server group %s is online running");
}
std::size_t CCluster::FindGroupOnline(CClusterGroup** out, std::size_t capacity) {
  return FindOnline(out, capacity, -1, "[FindGroupOnline] TAVO Server group %s is online",
                    "[FindGroupOnline] Job Server group %s is online");
}

// ---- group settings

DWORD CCluster::OpenVcomKey() {
  vcom_.Close();
  // Create rather than Open, so a node that has no group settings yet starts with an empty key
  // instead of an error.
  return vcom_.Create(platform::RegRoot::LocalMachine, option_key_ + "\\VCOM", platform::REG_OPTION_NON_VOLATILE,
                      platform::KEY_ALL_ACCESS);
}

namespace {

// A folder value: REG_SZ or REG_EXPAND_SZ, at most 260 bytes with its NUL.
DWORD ReadFolder(const platform::RegKey& key, const char* name, std::string* out) {
  DWORD type = 0;
  std::string data;
  DWORD r = key.QueryValue(name, &type, &data);
  if (r != 0) return r;
  if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) return 13;
  if (data.size() > 260) return 234;
  // A value without its ending NUL is refused, while an empty one passes and gives an empty path.
  if (!data.empty() && data.back() != '\0') return 13;
  *out = data.c_str();
  return 0;
}

}  // namespace

// Needs vcom_ open. Fields are stored one at a time, so an error halfway keeps those already read
// and leaves the rest at their earlier values.
DWORD CCluster::ReadGroupProperties(CClusterGroup* g) {
  platform::RegKey key;
  DWORD r = key.Open(vcom_, g->m_strVcomName, platform::KEY_READ);
  if (r == platform::ERROR_FILE_NOT_FOUND) return 0;  // the defaults stand
  if (r != 0) return r;
  DWORD type = 0, value = 0, size = 4;
  r = key.QueryValue("ServerType", &type, &value, &size);
  if (r != 0) return r;
  if (type != platform::REG_DWORD) return 13;
  g->m_dwServerType = value;
  if ((r = ReadFolder(key, "LogPath", &g->m_strLogPath)) != 0) return r;
  if (g->m_dwServerType != kServerTypeTavo) return 0;
  if ((r = ReadFolder(key, "OutPath", &g->m_strOutPath)) != 0) return r;
  if ((r = ReadFolder(key, "QuePath", &g->m_strQuePath)) != 0) return r;
  return ReadFolder(key, "SchPath", &g->m_strSchPath);
}

// Also needs vcom_ open. After a change from Tavo to another type the Out, Que and Sch values stay
// in the key, but ReadGroupProperties stops before them.
DWORD CCluster::WriteGroupProperties(CClusterGroup* g) {
  platform::RegKey key;
  DWORD r = key.Create(vcom_, g->m_strVcomName, platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS);
  if (r != 0) return r;
  if ((r = key.SetDword("ServerType", g->m_dwServerType)) != 0) return r;
  if ((r = key.SetString("LogPath", g->m_strLogPath)) != 0) return r;
  if (g->m_dwServerType != kServerTypeTavo) return 0;
  if ((r = key.SetString("OutPath", g->m_strOutPath)) != 0) return r;
  if ((r = key.SetString("QuePath", g->m_strQuePath)) != 0) return r;
  return key.SetString("SchPath", g->m_strSchPath);
}

// ---- trace

void CCluster::Trace(const char* format, ...) {
  // Each line re-reads the switch; the lock keeps concurrent lines whole.
  std::lock_guard lock(trace_mu_);
  std::string ini = ProgramFolder() + "/TVCLUSTER.INI";
  if (platform::GetPrivateProfileInt("DEBUG", "Trace", 0, ini.c_str()) == 0) return;
  if (trace_file_.empty()) return;
  // Opened for append and closed again for each line, so no text waits in a buffer between calls.
  FILE* f = std::fopen(trace_file_.c_str(), "ae");
  if (f == nullptr) return;
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm t{};
  ::localtime_r(&tv.tv_sec, &t);
  std::fprintf(f, "%4d/%02d/%02d %02d:%02d:%02d.%03d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
               t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fputs("\r\n", f);
  std::fclose(f);
}

void CCluster::TraceOn(const char* path) {
  {
    // The lock ends with this block because Trace takes trace_mu_ itself, and one thread cannot
    // lock a std::mutex twice.
    std::lock_guard lock(trace_mu_);
    trace_file_ = path != nullptr ? path : "";
  }
  Trace("Start of trace.");
}

void CCluster::TraceOff() {
  // Written before the name is cleared, or the line would have no file to go to, and before the
  // lock, which Trace takes itself.
  Trace("End of trace.");
  std::lock_guard lock(trace_mu_);
  trace_file_.clear();
}

}  // namespace tvcl
