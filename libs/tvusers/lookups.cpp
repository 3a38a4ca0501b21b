// Reading the caches: the access records of the user and group caches and
// the membership look-ups through the user-to-groups cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/tvusers/cache_format.h"
#include "libs/tvusers/cache_state.h"
#include "libs/tvusers/wide.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace tvusers {

using namespace platform;

// Function-local static: built on the first call and the same object for the whole process, so the
// lock, depth and mapping state in it are shared by every caller of the user exports.
ListCache& UserCache() {
  static ListCache cache{CacheKind::kUser, kMutexUser, kMapUser, kUserCacheFile, kUserWorkFile, kUserRecordSize};
  return cache;
}

// Differs from the user cache in its names and above all in the record size, which later serves as
// the stride between records and tells NameWidth how wide the name is.
ListCache& GroupCache() {
  static ListCache cache{CacheKind::kGroup, kMutexGroup, kMapGroup, kGroupCacheFile, kGroupWorkFile, kGroupRecordSize};
  return cache;
}

namespace {

const char kDamagedList[] = "キャッシュファイルが壊れているため使用しません。";

// Maps the named mapping of a cache for reading (another process).
void MapForReading(ListCache& c) {
  // Each early return leaves the access record as it was, so callers clear or check it first and
  // read "no records" as "no usable cache". A handle opened before the failure stays in c until
  // EndAccess closes it.
  c.mapping = OpenFileMapping(FILE_MAP_READ, c.map_name);
  if (!c.mapping) return;
  c.view = MapViewOfFile(c.mapping, FILE_MAP_READ);
  if (!c.view) return;
  std::uint32_t n = 0;
  auto* data = static_cast<const unsigned char*>(c.view.data());
  // The size of the view bounds the count stored in the file; n is used only once this check has
  // passed.
  if (!CheckListImage(data, c.view.size(), c.record_size, &n)) {
    // A count beyond the file: the cache is refused, not read past its end.
    ReportWarningOnce(std::string(c.file_name) + ": " + kDamagedList, ERROR_INVALID_DATA);
    return;
  }
  // Count and records are published last. The records start right behind the count field and point
  // into the view, so they are valid only while c.view stays mapped, that is until the outermost
  // EndAccess.
  c.access.count = static_cast<int>(n);
  c.access.records = reinterpret_cast<const char*>(data + kCountSize);
}

// Never returns null: when the mutex or the mapping cannot be opened, the caller gets an access
// record with no records and must still call EndAccess.
TVUSR_CACHE_ACCESS* StartAccess(ListCache& c) {
  // The owning process maps nothing here; it takes its mutex and hands out the access record as it
  // stands.
  if (c.owner) {
    WaitForSingleObject(c.mutex, INFINITE);
    c.access.mutex = &c.mutex;
    return &c.access;
  }
  // Held from here until the matching EndAccess, so in a reading process one thread at a time uses
  // the shared access record.
  c.access_mu.lock();
  // Depth falls to 0 before the last unlock, so a value above 0 means this same thread is already
  // inside. The nested call reuses the existing mapping and adds one more lock, which its own
  // EndAccess gives back.
  if (c.depth++ > 0) return &c.access;
  c.holder = std::this_thread::get_id();
  // Cleared before anything can fail, so that no count or pointer from an earlier access shows
  // through.
  c.access.count = 0;
  c.access.records = nullptr;
  c.mutex = OpenMutex(c.mutex_name);
  c.access.mutex = &c.mutex;
  if (!c.mutex) return &c.access;
  // The mutex is taken before mapping and kept until EndAccess, so the list is checked and read
  // under one hold.
  WaitForSingleObject(c.mutex, INFINITE);
  MapForReading(c);
  return &c.access;
}

// Returns 1 when the access was properly closed, 0 when there was nothing to close for this thread
// or no mutex had been opened.
int EndAccess(ListCache& c) {
  if (c.owner) return c.mutex.Release() ? 1 : 0;
  // A call without a matching start, or from another thread than the one that started, is turned
  // away before it can change the depth or unlock anything.
  if (c.depth == 0 || c.holder != std::this_thread::get_id()) return 0;
  if (--c.depth > 0) {
    c.access_mu.unlock();
    return 1;
  }
  // The access record is emptied before the view goes away, so it never points at unmapped memory.
  c.access.count = 0;
  c.access.records = nullptr;
  c.view.Unmap();
  c.mapping.Close();
  int result = 1;
  if (c.mutex) {
    // Released only after the view and mapping are gone; from here another process may take the
    // mutex.
    c.mutex.Release();
    c.mutex.Close();
  } else {
    // StartAccess found no mutex. The local lock was taken all the same, so the code goes on to
    // unlock it and only the result differs.
    result = 0;
  }
  c.holder = {};
  c.access_mu.unlock();
  return result;
}

// A user record holds further fields behind the name, so the name has its own width; a group
// record is the name and nothing else.
std::size_t NameWidth(const ListCache& c) {
  return c.record_size == kUserRecordSize ? kUserNameSize : kGroupRecordSize;
}

// No range check: i must lie in 0 to count - 1 and records must not be null. The view points into
// the record, so it lives no longer than the mapping.
std::string_view RecordName(const ListCache& c, const TVUSR_CACHE_ACCESS* a, int i) {
  return FieldText(a->records + static_cast<std::size_t>(i) * c.record_size, NameWidth(c));
}

// Returns the index of the first match, -1 when the list has no such name, and -2 when there is no
// list to search or an argument is null. The records must be sorted in the order of CompareNoCase.
int FindIndex(ListCache& c, TVUSR_CACHE_ACCESS* a, const char* name) {
  if (a == nullptr || name == nullptr) return -2;
  if (a->records == nullptr || a->count == 0) {
    // A retry is made only for this cache's own access record in a reading process whose mapping
    // could not be opened before. If a mapping is open and still gave no records, trying again is
    // pointless.
    if (c.owner || c.mapping || a != &c.access) return -2;
    MapForReading(c);
    if (a->count == 0) return -2;
  }
  // Halving search; then back to the first equal record, so that the
  // "next" look-ups see every record of that name.
  int lo = 0, hi = a->count - 1, found = -1;
  // With the records a, B, b, b, c and the name "b", lo = 0 and hi = 4 give mid = 2, a match.
  // Stepping back accepts index 1 and stops at index 0, so the answer is 1.
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int cmp = CompareNoCase(name, RecordName(c, a, mid));
    if (cmp == 0) {
      found = mid;
      break;
    }
    if (cmp < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  while (found > 0 && CompareNoCase(name, RecordName(c, a, found - 1)) == 0) --found;
  return found;
}

// Start with *index = -1 and pass the same variable again: for matches at 3 and 4 the calls give
// 3, 4 and then -1. The final -1 is not stored, so further calls give -1 as well. A -2 from
// FindIndex is stored, and the next call turns it into -1.
int FindIndexNext(ListCache& c, TVUSR_CACHE_ACCESS* a, const char* name, int* index) {
  if (a == nullptr || name == nullptr || index == nullptr) return -1;
  if (*index != -1) {
    // After the last equal record the answer is -1: a caller looping until
    // -1 always ends.
    if (*index < 0 || a->records == nullptr || *index >= a->count) return -1;
    // Goes through the rest of the list instead of stopping at the first different name.
    for (int i = *index + 1; i < a->count; ++i) {
      if (EqualsNoCase(name, RecordName(c, a, i))) {
        *index = i;
        return i;
      }
    }
    return -1;
  }
  int found = FindIndex(c, a, name);
  if (found == -1) return -1;
  *index = found;
  return found;
}

// ---- user-to-groups cache

struct U2GCache {
  // The mutex guards the file while it is mapped; image reads from the view, so names must be
  // copied out before Release.
  Mutex mutex;
  bool locked = false;
  platform::UniqueFd fd;
  FileMapping mapping;
  MappedView view;
  U2GImage image;

  ~U2GCache() { Release(); }
  // Undoes OpenU2G in reverse, giving up the mutex last so that the file is no longer in use when
  // another process gets its turn. It may run twice: locked is reset, so the destructor does not
  // release the mutex again after an explicit call.
  void Release() {
    view.Unmap();
    mapping.Close();
    fd = platform::UniqueFd();
    if (locked) mutex.Release();
    locked = false;
    mutex.Close();
  }
};

// Opens and maps the user-to-groups cache under its mutex; false when it
// cannot be used (reported as the caller's texts say, once per change).
bool OpenU2G(U2GCache* u) {
  std::string path = JoinPath(CacheFolder(), kU2GCacheFile);
  // Only processes that may read the file take the mutex, so a process of
  // another user never holds up the owner's replacement.
  if (::access(path.c_str(), R_OK) != 0) return false;
  u->mutex = CreateMutex(false, kMutexU2G);
  if (!u->mutex) {
    ReportWarningOnce("U2G: Failed to create a mutex.", GetLastError());
    return false;
  }
  // Waits 30 seconds at most. WAIT_ABANDONED also grants ownership: the former holder ended
  // without releasing, and the Attach check below decides whether the contents can be used.
  DWORD w = WaitForSingleObject(u->mutex, 30000);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    // A timeout is a wait result and sets no last error, so its code is supplied here.
    ReportWarningOnce("U2G: Failed to create a mutex.", w == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError());
    u->mutex.Close();
    return false;
  }
  // Set only once the wait has succeeded. The failing returns below rely on it: the caller's
  // U2GCache then releases the mutex in its destructor.
  u->locked = true;
  u->fd = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!u->fd.ok()) {
    ReportWarningOnce("U2G: Failed to open the cache file.", Win32FromErrno(errno));
    return false;
  }
  u->mapping = CreateFileMapping(u->fd.get(), PAGE_READONLY, 0);
  if (!u->mapping) return false;  // an empty file: no cache, nothing to report
  u->view = MapViewOfFile(u->mapping, FILE_MAP_READ);
  if (!u->view) {
    ReportWarningOnce("U2G: Failed to map a file view.", GetLastError());
    return false;
  }
  if (!u->image.Attach(static_cast<const unsigned char*>(u->view.data()), u->view.size())) {
    ReportWarningOnce("U2G: The cache file is damaged.", ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

// One malloc block: n entries followed by the names they point at.
void* BuildBuffer(const std::vector<std::u16string>& names) {
  std::size_t size = names.size() * sizeof(TVUSR_GROUP_INFO_0);
  for (const auto& n : names) size += (n.size() + 1) * sizeof(char16_t);
  // malloc(0) may return null, so an empty list gets room for one entry; null then means only that
  // memory ran out.
  void* block = std::malloc(size == 0 ? sizeof(TVUSR_GROUP_INFO_0) : size);
  if (block == nullptr) return nullptr;
  auto* entries = static_cast<TVUSR_GROUP_INFO_0*>(block);
  auto* text = reinterpret_cast<char16_t*>(entries + names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries[i].name = text;
    std::memcpy(text, names[i].data(), names[i].size() * sizeof(char16_t));
    text[names[i].size()] = 0;
    text += names[i].size() + 1;
  }
  return block;
}

// Looks the user up in the cache: 1 found (groups filled), 0 not there,
// -1 the entries are damaged.
int CachedGroups(const U2GCache& u, std::u16string_view user, std::vector<std::u16string>* groups) {
  long i = u.image.Find(user);
  if (i < 0) return 0;
  std::uint32_t first = 0, count = 0;
  if (!u.image.Entries(static_cast<std::uint32_t>(i), &first, &count)) {
    ReportWarningOnce("U2G: The cache file is damaged.", ERROR_INVALID_DATA);
    return -1;
  }
  for (std::uint32_t k = 0; k < count; ++k) groups->push_back(u.image.GroupName(first + k));
  return 1;
}

// Set after the first successful workstation query and never reset, so that query is not repeated;
// a failed one is tried again on the next call that names a server.
std::atomic<bool> g_wksta_ok{false};

// On lack of memory the outputs stay untouched, so the caller may still answer from another
// source. Otherwise read counts the names delivered and total those that exist.
DWORD Answer(const std::vector<std::u16string>& all, std::uint32_t preferred, void** buffer, std::uint32_t* read,
             std::uint32_t* total, bool more_when_cut) {
  std::vector<std::u16string> names = all;
  // Each name counts as 4 bytes, whatever its length: 8 allows two names, and 3 or less allows
  // none. 0xFFFFFFFF means no limit.
  if (preferred != 0xFFFFFFFFu && names.size() > preferred / 4) names.resize(preferred / 4);
  void* block = BuildBuffer(names);
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *buffer = block;
  if (read != nullptr) *read = static_cast<std::uint32_t>(names.size());
  if (total != nullptr) *total = static_cast<std::uint32_t>(all.size());
  // A cut list from the cache still counts as success; one from the accounts gives
  // ERROR_MORE_DATA. In both cases the buffer is valid and must be freed.
  return (more_when_cut && names.size() < all.size()) ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// "srv" becomes "\\srv", a name that already has the prefix stays as it is, and null or empty
// gives an empty string.
std::string Slashed(const char* server) {
  if (server == nullptr || server[0] == '\0') return {};
  std::string s = server;
  return s.rfind("\\\\", 0) == 0 ? s : "\\\\" + s;
}

}  // namespace

// Tries the cache first unless cache_flag is 1, then falls back to the accounts. The caller frees
// *buffer, which is null after an error.
std::uint32_t UserGroupsLookup(const char* server, const char16_t* user, int cache_flag, std::uint32_t level,
                               void** buffer, std::uint32_t preferred, std::uint32_t* read, std::uint32_t* total) {
  if (user == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
  if (level != 0) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (read != nullptr) *read = 0;
  if (total != nullptr) *total = 0;
  std::u16string wuser(user);
  std::string srv = Slashed(server);
  bool use_cache = cache_flag != 1;
  if (!srv.empty() && !g_wksta_ok) {
    WorkstationInfo info;
    DWORD err = NetWkstaGetInfo("", &info);
    if (err != ERROR_SUCCESS) {
      ReportWarningOnce(
          "グループリスト取得処理[TvusrUserGetLocalGroups::NetWkstaGetInfo]でエラーが発生しました。 Server = "
          "LocalServer",
          err);
      // A failed query rules out the cache for this call only; the look-up itself goes on.
      use_cache = false;
    } else {
      g_wksta_ok = true;
    }
  }
  if (use_cache) {
    // The scope matters: when the cache has no answer, u is destroyed at the end of this block, so
    // the mutex is not held during the slower account queries.
    U2GCache u;
    if (OpenU2G(&u)) {
      std::vector<std::u16string> groups;
      // Both 0 (not cached) and -1 (damaged) fall through to the accounts; a cached user without
      // groups is a full answer.
      if (CachedGroups(u, wuser, &groups) == 1) {
        u.Release();
        DWORD answered = Answer(groups, preferred, buffer, read, total, false);
        if (answered != ERROR_NOT_ENOUGH_MEMORY) return answered;
        // No room for the cache's answer: the accounts are asked instead.
        ReportWarningOnce("U2G: Failed to allocate memory.", answered);
      }
    }
  }
  // From the machine's accounts.
  std::string name = Utf8FromUtf16(wuser);
  std::vector<std::string> groups;
  DWORD err;
  char buf[512];
  if (LibraryMode() != 0) {
    err = Accounts().UserGroups(srv, name, true, &groups);
    if (err != ERROR_SUCCESS) {
      std::snprintf(buf, sizeof buf,
                    "グループリスト取得処理[TvusrUserGetLocalGroups::NetUserGetLocalGroups]でエラーが発生しました。 "
                    "Server = %s, UserName = %s",
                    srv.empty() ? "LocalServer" : srv.c_str(), name.c_str());
      ReportWarningOnce(buf, err);
      return err;
    }
  } else {
    // The server's controller, then this computer's; the first that answers.
    std::string dc;
    const char* found_by = "NetGetAnyDCName";
    err = NetGetAnyDCName(srv, "", &dc);
    if (err != ERROR_SUCCESS) {
      found_by = "NetGetDCName";
      err = NetGetDCName(srv, "", &dc);
    }
    if (err != ERROR_SUCCESS) {
      found_by = "NetGetAnyDCName";
      err = NetGetAnyDCName("", "", &dc);
    }
    if (err != ERROR_SUCCESS) {
      found_by = "NetGetDCName";
      err = NetGetDCName("", "", &dc);
    }
    // Holds the error of the fourth and last attempt; those of the earlier ones are overwritten.
    if (err != ERROR_SUCCESS) return err;
    // found_by names the call that succeeded, so the note tells which step of the search produced
    // the controller.
    NoteDC((std::string("グループリスト取得処理[TvusrUserGetLocalGroups::") + found_by + "]").c_str(), dc);
    err = Accounts().UserGroups(dc, name, false, &groups);
    if (err != ERROR_SUCCESS) {
      std::snprintf(buf, sizeof buf,
                    "グループリスト取得処理[TvusrUserGetLocalGroups::NetUserGetGroups]でエラーが発生しました。 Server "
                    "= %s, UserName = %s",
                    dc.empty() ? "LocalServer" : dc.c_str(), name.c_str());
      ReportWarningOnce(buf, err);
      return err;
    }
  }
  std::vector<std::u16string> wide;
  wide.reserve(groups.size());
  for (const auto& g : groups) wide.push_back(Utf16FromUtf8(g));
  return Answer(wide, preferred, buffer, read, total, true);
}

}  // namespace tvusers

using namespace tvusers;

extern "C" {

// Each start needs its matching end, in a reading process on the same thread. The index functions
// must get the record of their own kind, since the record size comes from the cache named here.
TVUSR_CACHE_ACCESS* TvusrStartAccessUserInfo() { return StartAccess(UserCache()); }
int TvusrEndAccessUserInfo() { return EndAccess(UserCache()); }
int TvusrFindUserIndex(TVUSR_CACHE_ACCESS* a, const char* name) { return FindIndex(UserCache(), a, name); }
int TvusrFindUserIndexNext(TVUSR_CACHE_ACCESS* a, const char* name, int* index) {
  return FindIndexNext(UserCache(), a, name, index);
}
TVUSR_CACHE_ACCESS* TvusrStartAccessGroupInfo() { return StartAccess(GroupCache()); }
int TvusrEndAccessGroupInfo() { return EndAccess(GroupCache()); }
int TvusrFindGroupIndex(TVUSR_CACHE_ACCESS* a, const char* name) { return FindIndex(GroupCache(), a, name); }
int TvusrFindGroupIndexNext(TVUSR_CACHE_ACCESS* a, const char* name, int* index) {
  return FindIndexNext(GroupCache(), a, name, index);
}

std::uint32_t TvusrUserGetLocalGroups(const char* server, const char16_t* user, int cache_flag, std::uint32_t level,
                                      std::uint32_t /*flags*/, void** buffer, std::uint32_t preferred_size,
                                      std::uint32_t* entries_read, std::uint32_t* total_entries) {
  return UserGroupsLookup(server, user, cache_flag, level, buffer, preferred_size, entries_read, total_entries);
}

std::uint32_t TvusrUserGetGroups(const char* server, const char16_t* user, int cache_flag, std::uint32_t level,
                                 void** buffer, std::uint32_t preferred_size, std::uint32_t* entries_read,
                                 std::uint32_t* total_entries) {
  return UserGroupsLookup(server, user, cache_flag, level, buffer, preferred_size, entries_read, total_entries);
}

// Returns 1 when the cache could be consulted, even if the user is not in it; *buffer is then null
// and *count 0. Returns 0 for bad arguments or an unusable cache, and never asks the accounts.
int TvusrDMGetUserGroup(const char16_t* user, void** buffer, std::uint32_t* count) {
  if (user == nullptr || buffer == nullptr || count == nullptr || user[0] == 0) return 0;
  *count = 0;
  *buffer = nullptr;
  U2GCache u;
  if (!OpenU2G(&u)) return 0;
  std::vector<std::u16string> groups;
  int found = CachedGroups(u, user, &groups);
  // Released before allocating, as the names are already copied and other processes may be waiting
  // for the mutex.
  u.Release();
  if (found < 0) return 0;
  if (found == 0) return 1;
  void* block = BuildBuffer(groups);
  if (block == nullptr) {
    ReportWarningOnce("グループキャッシュ読み込み時のメモリ確保に失敗しました。", ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  *buffer = block;
  *count = static_cast<std::uint32_t>(groups.size());
  return 1;
}

}  // extern "C"
