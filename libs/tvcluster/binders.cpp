/*
 * Binds two shared libraries at run time, so that this code starts without them, and calls them
 * through tables of entry points. Bind loads a library and fills its table by name, the wrappers
 * call through it by index, and Unbind empties it; a wrapper that finds its entry empty gives its
 * failure result or does nothing. ReportToEventLog builds on this by sending the stored component
 * name and the caller's strings through Tvapi(). The remaining helpers find the program's folder
 * and start an external command.
 */
#include "binders.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "libs/TAVO/tavo.h"
#include "platform/error/error.h"
#include "platform/process/process.h"

namespace tvcl {

namespace {

// All of these are required: one missing name fails the whole bind, even if no wrapper here calls
// it.
constexpr const char* kQuorinEntries[15] = {
    "QuorinInitializeApi",   "QuorinTerminateApi",     "QuorinGetClusterName", "QuorinEnumServer",
    "QuorinEnumGroup",       "QuorinEnumResource",     "QuorinGetServerInfo",  "QuorinGetGroupInfo",
    "QuorinGetResourceInfo", "QuorinGetServerStatus",  "QuorinGetGroupStatus", "QuorinGetResourceStatus",
    "QuorinStartEventWatch", "QuorinCancelEventWatch", "QuorinGetEventInfo",
};
// Indexes into kQuorinEntries and so into entries_; both lists must keep the same order.
// kEnumGroup is 4, and "QuorinEnumGroup" is the fifth name. A slip would call a function through
// the wrong type.
enum {
  kInitialize,
  kTerminate,
  kClusterName,
  kEnumServer,
  kEnumGroup,
  kEnumResource,
  kServerInfo,
  kGroupInfo,
  kResourceInfo,
  kServerStatus,
  kGroupStatus,
  kResourceStatus,
  kStartWatch,
  kCancelWatch,
  kEventInfo
};

// GetPPRegInfoEx and ReportEvent use the indexes 1 and 2 as plain numbers, so a change of order
// here must be made there too.
constexpr const char* kTvapiEntries[3] = {"TavoControlAllJobs", "TavoGetPPRegInfoEx", "TavReportEvent"};

constexpr DWORD kLoadFailed = 126;  // ERROR_MOD_NOT_FOUND
constexpr DWORD kNoEntry = 127;     // ERROR_PROC_NOT_FOUND

// Guards g_component, which is empty until SetComponentName is called.
std::mutex g_name_mu;
char g_component[260] = {};

// Loads a library by name as the system's search order does for the
// program: the program's folder first, then this library's folder, then
// the loader's own search (a path is loaded as it is).
void* OpenLibrary(const std::string& name) {
  // RTLD_NOW makes an unresolved function fail the load here instead of a later call. RTLD_LOCAL
  // keeps the library's symbols from serving others, and RTLD_NODELETE keeps its code and static
  // data in place after dlclose.
  const int flags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
  if (name.find('/') != std::string::npos) return ::dlopen(name.c_str(), flags);
  std::vector<std::string> folders = {ProgramFolder()};
  Dl_info info{};
  // The address of this very function tells dladdr which loaded object it is in, and so where this
  // library lies. A name without a slash gives no folder and is left out.
  if (::dladdr(reinterpret_cast<void*>(&OpenLibrary), &info) != 0 && info.dli_fname != nullptr) {
    std::string self = info.dli_fname;
    if (self.find('/') != std::string::npos) folders.push_back(self.substr(0, self.rfind('/')));
  }
  for (const std::string& folder : folders) {
    std::string path = folder + "/" + name;
    // A file that is absent or unreadable is passed over; one that is there but does not load also
    // lets the search go on.
    if (::access(path.c_str(), R_OK) != 0) continue;
    if (void* lib = ::dlopen(path.c_str(), flags)) return lib;
  }
  return ::dlopen(name.c_str(), flags);
}

// F comes from decltype of the declared function, which gives its type without linking to it.
// Nothing checks that entry `i` really has that type.
template <typename F>
F Entry(void* const* entries, int i) {
  return reinterpret_cast<F>(entries[i]);
}

}  // namespace

// Returned by reference, so another name or a path can be put in before Bind; a library already
// bound is not affected.
std::string& CQuorinApi::LibraryName() {
  static std::string name = "libquorinlib.so";
  return name;
}

std::string& CTvapi::LibraryName() {
  static std::string name = "libTAVO.so";
  return name;
}

CQuorinApi& QuorinApi() {
  static CQuorinApi api;
  return api;
}

CTvapi& Tvapi() {
  static CTvapi api;
  return api;
}

// Gives 0 or a nonzero error. Loading, looking up and initialising succeed together or are undone
// together, so the table is never left half filled.
DWORD CQuorinApi::Bind() {
  // Unbinding clears the entry points; the library itself stays mapped
  // (its threads and caches outlive an unbind safely).
  lib_ = OpenLibrary(LibraryName());
  if (lib_ == nullptr) return kLoadFailed;
  DWORD error = 0;
  for (int i = 0; i < 15 && error == 0; ++i) {
    entries_[i] = ::dlsym(lib_, kQuorinEntries[i]);
    if (entries_[i] == nullptr) error = kNoEntry;
  }
  last_error_ = ::dlsym(lib_, "QuorinGetLastError");  // optional
  if (error == 0) {
    // Cleared first, so that an old error is not taken for the reason of this failure. Without
    // QuorinGetLastError the error is read from here, and if it is still 0 it becomes
    // kErrClusterDown.
    platform::SetLastError(0);
    if (Entry<decltype(&QuorinInitializeApi)>(entries_, kInitialize)(&api_, 1024, 0xFFFFFFFFu) == 0) {
      error = last_error_ != nullptr ? reinterpret_cast<DWORD (*)()>(last_error_)() : platform::GetLastError();
      if (error == 0) error = quorin::kErrClusterDown;  // must be nonzero
    }
  }
  if (error != 0) {
    ::dlclose(lib_);
    lib_ = nullptr;
    last_error_ = nullptr;
    for (void*& e : entries_) e = nullptr;
    platform::SetLastError(error);
  }
  return error;
}

// The terminate call needs both its entry and api_, so it comes before anything is cleared. After
// a failed Bind lib_ is null, so an API that never started is not terminated, and a second Unbind
// does nothing.
void CQuorinApi::Unbind() {
  if (lib_ == nullptr) return;
  if (entries_[kTerminate] != nullptr) Entry<decltype(&QuorinTerminateApi)>(entries_, kTerminate)(api_);
  ::dlclose(lib_);
  lib_ = nullptr;
  api_ = 0;
  last_error_ = nullptr;
  for (void*& e : entries_) e = nullptr;
}

// A failed call's error is the library's thread error, taken over into
// this library's (each shared object keeps its own copy of it).
#define QUORIN_CALL(index, fn, ...)                                                                          \
  do {                                                                                                       \
    if (entries_[index] == nullptr) return 0;                                                                \
    quorin::BOOL ok = Entry<decltype(&fn)>(entries_, index)(__VA_ARGS__);                                    \
    if (!ok && last_error_ != nullptr) platform::SetLastError(reinterpret_cast<DWORD (*)()>(last_error_)()); \
    return ok;                                                                                               \
  } while (0)

// As in the wrappers below, each path of QUORIN_CALL returns, so code after it would not run.
// Unbound, the result is 0 and the thread error stays as it was.
quorin::BOOL CQuorinApi::EnumGroup(quorin::EnumProc proc, void* context) {
  QUORIN_CALL(kEnumGroup, QuorinEnumGroup, 0, proc, context);
}
quorin::BOOL CQuorinApi::EnumResource(const char* group, DWORD mask, quorin::ResourceEnumProc proc, void* context) {
  QUORIN_CALL(kEnumResource, QuorinEnumResource, group, mask, proc, context);
}
quorin::BOOL CQuorinApi::GetGroupInfo(const char* group, void* buffer, DWORD* size) {
  QUORIN_CALL(kGroupInfo, QuorinGetGroupInfo, group, buffer, size);
}
quorin::BOOL CQuorinApi::GetResourceInfo(const char* resource, quorin::ResourceInfo* info) {
  QUORIN_CALL(kResourceInfo, QuorinGetResourceInfo, resource, info);
}
quorin::BOOL CQuorinApi::GetGroupStatus(const char* group, quorin::GroupStatus* status) {
  QUORIN_CALL(kGroupStatus, QuorinGetGroupStatus, group, status);
}
quorin::BOOL CQuorinApi::GetResourceStatus(const char* resource, quorin::ResourceStatus* status) {
  QUORIN_CALL(kResourceStatus, QuorinGetResourceStatus, resource, status);
}
quorin::BOOL CQuorinApi::StartEventWatch(void* event) { QUORIN_CALL(kStartWatch, QuorinStartEventWatch, 0, event); }
quorin::BOOL CQuorinApi::CancelEventWatch(void* event) { QUORIN_CALL(kCancelWatch, QuorinCancelEventWatch, event); }
quorin::BOOL CQuorinApi::GetEventInfo(void* event, quorin::EventRecord* record, DWORD* size, DWORD* more) {
  QUORIN_CALL(kEventInfo, QuorinGetEventInfo, event, record, size, more);
}

// Binding again first drops the earlier handle, including one that a failed bind left in lib_. The
// calls test their entry and not lib_, so they stay off after such a failure.
DWORD CTvapi::Bind() {
  if (lib_ != nullptr) Unbind();
  lib_ = OpenLibrary(LibraryName());
  if (lib_ == nullptr) return kLoadFailed;
  for (int i = 0; i < 3; ++i) {
    entries_[i] = ::dlsym(lib_, kTvapiEntries[i]);
    if (entries_[i] == nullptr) {
      for (void*& e : entries_) e = nullptr;  // the library itself goes at the next bind or unbind
      return kNoEntry;
    }
  }
  return 0;
}

void CTvapi::Unbind() {
  if (lib_ != nullptr) ::dlclose(lib_);
  lib_ = nullptr;
  for (void*& e : entries_) e = nullptr;
}

// Asks for three of the outputs and passes null for the rest; 0xFFFFFFFF means not bound. No sizes
// are passed, so the buffers must be large enough for what the library writes.
DWORD CTvapi::GetPPRegInfoEx(DWORD selector, char* key, char* folder, char* family) {
  if (entries_[1] == nullptr) return 0xFFFFFFFFu;
  return Entry<decltype(&TavoGetPPRegInfoEx)>(entries_, 1)(selector, key, nullptr, nullptr, nullptr, nullptr, folder,
                                                           nullptr, nullptr, nullptr, nullptr, family, nullptr);
}

void CTvapi::ReportEvent(std::uint16_t type, DWORD id, std::uint16_t count, const char** strings, DWORD data_size,
                         const void* data) {
  // Unbound, the report is dropped silently, so ReportToEventLog may be called before Bind.
  if (entries_[2] == nullptr) return;
  Entry<decltype(&TavReportEvent)>(entries_, 2)(nullptr, type, id, count, strings, data_size, data);
}

std::string ProgramFolder() {
  char path[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  // readlink adds no NUL, so the length it returns sets the end.
  std::string p(path, static_cast<std::size_t>(n));
  // "/opt/a/prog" gives "/opt/a". A program directly under the root gives "", and adding "/" and a
  // name still makes a right path.
  return p.substr(0, p.rfind('/'));
}

std::string ComponentName() {
  std::lock_guard lock(g_name_mu);
  return g_component;
}

void SetComponentName(const char* name) {
  // Null keeps the present name; an empty text clears it.
  if (name == nullptr) return;
  std::lock_guard lock(g_name_mu);
  std::snprintf(g_component, sizeof g_component, "%s", name);  // a longer name is cut
}

void ReportToEventLog(std::uint16_t type, DWORD id, DWORD data_size, const void* data,
                      const std::vector<std::string>& strings) {
  std::vector<std::string> all;
  // The component takes the first place even when empty, so the caller's strings keep fixed
  // positions from the second on: two strings are reported with a count of 3.
  all.push_back(ComponentName());
  all.insert(all.end(), strings.begin(), strings.end());
  std::vector<const char*> ptrs;
  ptrs.reserve(all.size());
  // The pointers lead into `all`, which must not change from here until the report is made.
  for (const std::string& s : all) ptrs.push_back(s.c_str());
  Tvapi().ReportEvent(type, id, static_cast<std::uint16_t>(ptrs.size()), ptrs.data(), data_size, data);
}

DWORD StartUnshare(const std::string& share) {
  // The command beside the host program, else through the search path.
  platform::StartInfo info;
  std::string beside = ProgramFolder() + "/quorinunshare";
  // A file beside the program counts only if this process may execute it; otherwise the bare name
  // is used.
  info.application = ::access(beside.c_str(), X_OK) == 0 ? beside : "quorinunshare";
  info.argv = {"quorinunshare", share};
  platform::Process p;
  // The result tells how the start went; the command's exit status is not read here.
  return platform::StartProcess(info, &p);
}

}  // namespace tvcl
