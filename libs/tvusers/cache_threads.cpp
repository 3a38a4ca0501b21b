// The owner's cache threads: each pass enumerates the accounts into a work
// file, then swaps the finished file in under the cache's mutex, so that
// readers in any process see either the old or the new cache, whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/tvusers/cache_format.h"
#include "libs/tvusers/cache_state.h"
#include "libs/tvusers/wide.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace tvusers {

using namespace platform;

void StopPipeServer();  // pipe_server.cpp

namespace {

// Appended to failure reports. It says that operation goes on with the data of the previous
// update, which holds because a failed pass leaves the old cache file in place.
const char kKeep[] = "\r\n前回の更新処理で作成されたデータを使用して運用を継続します。";

// The texts of one list cache's reports.
struct Texts {
  const char* no_dc;
  const char* resumed;
  const char* tmp_create;
  const char* tmp_write;
  const char* file_prefix;  // "ファイルの作成に失敗したため、...中止します。"
  const char* write_fail;
  const char* enum_fail;  // with "Server = %s" appended
  const char* damaged;
};

const Texts kUserTexts = {
    "ドメインコントローラが見つからなかったため、ユーザ一覧のキャッシュ更新処理を中止します。",
    "ユーザ一覧のキャッシュ更新処理を再開します。",
    "テンポラリファイルの作成ができなかったため、ユーザ一覧のキャッシュ更新処理を中止します。",
    "テンポラリファイルへの書き込みができなかったため、ユーザ一覧のキャッシュ更新処理を中止します。",
    "ファイルの作成に失敗したため、ユーザ一覧のキャッシュ更新処理を中止します。",
    "ユーザ一覧を取得できなかったため、ユーザ一覧のキャッシュ更新処理を中止します(ERR:WriteFile)。",
    "ユーザ一覧取得処理[ThCreateUserInfo::NetUserEnum]"
    "でエラーが発生したため、ユーザ一覧のキャッシュ更新処理を中止します(ERR:GetUser)。",
    "ユーザ一覧のキャッシュファイルが壊れているため使用しません。次回の更新処理で作成し直します。",
};

// The enumeration text is null because ListPass picks the group wording itself, by mode. Code that
// uses enum_fail has to stay in the user branch.
const Texts kGroupTexts = {
    "ドメインコントローラが見つからなかったため、グループ一覧のキャッシュ更新処理を中止します。",
    "グループ一覧のキャッシュ更新処理を再開します。",
    "テンポラリファイルの作成ができなかったため、グループ一覧のキャッシュ更新処理を中止します。",
    "テンポラリファイルへの書き込みができなかったため、グループ一覧のキャッシュ更新処理を中止します。",
    "ファイルの作成に失敗したため、グループ一覧のキャッシュ更新処理を中止します。",
    "グループ一覧を取得できなかったため、グループ一覧のキャッシュ更新処理を中止します(ERR:WriteFile)。",
    nullptr,
    "グループ一覧のキャッシュファイルが壊れているため使用しません。次回の更新処理で作成し直します。",
};

std::string Keep(const char* text) { return std::string(text) + kKeep; }

// mu orders starting and stopping. The cache threads do not take it, which lets StopAll hold it
// while it joins them. They read the settings, mode and intervals without a lock, since those are
// filled in before the threads start.
struct Runtime {
  std::mutex mu;
  bool started = false;
  Settings settings;
  IniSettings ini;
  ProductNames names;
  Event refresh_user;
  Event refresh_group;
  DWORD user_interval = 15 * 60000;
  DWORD group_interval = 15 * 60000;
  Event stop;
  std::thread user_thread;
  std::thread group_thread;
  // Read at the top of each thread's loop, while the stop event ends the waits. Both are set on
  // shutdown, so a thread leaves whether it is working or waiting.
  std::atomic<bool> stopping{false};
  bool user_outage = false;
  bool group_outage = false;
  // The controller last reported; the user and the group threads search
  // controllers at once.
  std::mutex dc_mu;
  std::string last_dc;

  std::mutex gen_mu;
  std::condition_variable gen_cv;
  // One counter per CacheKind, used as the index. It counts finished loads and passes, including
  // those that failed or changed nothing.
  std::uint64_t gen[3] = {0, 0, 0};

  ~Runtime() { Stop(); }
  void Stop();
};

Runtime* g_runtime = nullptr;
// Mode 0 asks a domain controller, other modes enumerate with an empty server name, and mode 2
// starts no cache threads. It is atomic because LibraryMode may be called while Stop resets it.
std::atomic<DWORD> g_mode{0};

Runtime& Rt() {
  // Built after the cache states, so that it is destroyed (and stops the
  // threads) before them.
  UserCache();
  GroupCache();
  static Runtime runtime;
  g_runtime = &runtime;
  return runtime;
}

void Bump(CacheKind kind) {
  Runtime& rt = Rt();
  {
    std::lock_guard<std::mutex> hold(rt.gen_mu);
    ++rt.gen[static_cast<int>(kind)];
  }
  // One condition variable serves the three counters, so everyone is woken and each waiter checks
  // its own.
  rt.gen_cv.notify_all();
}

// A fresh file for writing: an old one (or a link in its place) is removed
// first, so nothing outside the folder is ever written through it.
platform::UniqueFd CreateFresh(const std::string& path) {
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if the name is taken again after the unlink, or if the unlink could
  // not remove it, as with a folder.
  return platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

// Repeats until every byte is written, because pwrite may take only part: of 100 bytes with 60
// accepted, the next round writes 40 at at + 60. A result of 0 counts as failure so that the loop
// cannot spin, and errno is left for the caller.
bool WriteAt(int fd, const void* data, std::size_t size, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

bool WriteCount(int fd, std::uint32_t count) {
  unsigned char b[4];
  PutU32(b, count);
  return WriteAt(fd, b, 4, 0);
}

DWORD WaitMutex(Mutex& m) {
  DWORD w = WaitForSingleObject(m, INFINITE);
  // An abandoned mutex is acquired too: its last holder ended without releasing it. Treating that
  // as an error would leave the mutex held by a caller that thinks it is not.
  return (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ? ERROR_SUCCESS : GetLastError();
}

// Maps the cache file of the owner and sorts it. Under the cache's mutex.
// report: what to report on failure (null: nothing).
DWORD LoadOwned(ListCache& c, const Texts* report) {
  // Leaves every field empty first, so the early return below and each failure end in the same
  // state: no records and a count of 0.
  CloseOwned(c);
  std::string path = JoinPath(CacheFolder(), c.file_name);
  c.fd = platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  // Names the call that failed, for the report. Null means that the contents are damaged, which
  // selects a different text.
  const char* step = "(CreateFile)";
  DWORD err = ERROR_SUCCESS;
  if (!c.fd.ok()) {
    err = Win32FromErrno(errno);
    // A first run has no file yet. That is normal, so nothing is reported and the first pass
    // creates it.
    if (err == ERROR_FILE_NOT_FOUND) return err;  // no cache yet
  } else {
    struct stat st {};
    ::fstat(c.fd.get(), &st);
    c.mapping = CreateFileMapping(c.fd.get(), PAGE_READWRITE, 0, c.map_name);
    if (!c.mapping || c.mapping.size() != static_cast<std::uint64_t>(st.st_size)) {
      err = c.mapping ? ERROR_INVALID_DATA : GetLastError();
      // A file shorter than the count, an empty one for instance, is damaged whatever error the
      // mapping gave, so that error is replaced.
      if (st.st_size < static_cast<off_t>(kCountSize)) {
        err = ERROR_INVALID_DATA;
        step = nullptr;  // damaged
      } else {
        step = "(CreateFileMap)";
      }
    } else {
      c.view = MapViewOfFile(c.mapping, FILE_MAP_ALL_ACCESS);
      if (!c.view) {
        err = GetLastError();
        step = "(MapView)";
      } else {
        std::uint32_t n = 0;
        auto* data = static_cast<unsigned char*>(c.view.data());
        // The count comes from the file and sets how far the sort and the readers go, so it is
        // checked against the mapped size first.
        if (!CheckListImage(data, c.view.size(), c.record_size, &n)) {
          err = ERROR_INVALID_DATA;
          step = nullptr;
        } else {
          char* records = reinterpret_cast<char*>(data + kCountSize);
          // Sorts in place, so the mapped file itself takes the order that the lookups rely on.
          // Users are compared by their name field alone, groups by the whole record.
          SortListRecords(records, n, c.record_size,
                          c.record_size == kUserRecordSize ? kUserNameSize : kGroupRecordSize);
          // The access is filled in only after the sort. Until then the owner's view of the cache
          // stays empty.
          c.access.count = static_cast<int>(n);
          c.access.records = records;
          return ERROR_SUCCESS;
        }
      }
    }
  }
  CloseOwned(c);
  if (report != nullptr) {
    if (step == nullptr) {
      ReportWarning(report->damaged, err);
    } else {
      ReportWarning(std::string(report->file_prefix) + step + kKeep, err);
    }
  }
  return err;
}

// ---- domain controllers

void ForgetDC() {
  Runtime& rt = Rt();
  std::lock_guard<std::mutex> hold(rt.dc_mu);
  // With no name remembered, the next controller found is reported again by NoteDC, even if it is
  // the same as before the failure.
  rt.last_dc.clear();
}

bool CheckDCAlive(const std::string& name) {
  // A controller that answers for its workstation information is alive
  // (this machine's accounts have no "Domain Admins" group to ask for).
  WorkstationInfo info;
  DWORD err = NetWkstaGetInfo(name, &info);
  if (err == ERROR_SUCCESS) return true;
  char buf[512];
  std::snprintf(
      buf, sizeof buf,
      "ユーザー一覧取得処理[TvusrCheckDCAlive::NetGroupGetInfo]でエラーが発生しました。処理を続行します。 Server = %s",
      name.empty() ? "LocalServer" : name.c_str());
  ReportWarning(buf, err);
  // Set after the report, so that work done while reporting cannot replace the code the caller
  // sees.
  SetLastError(err == NERR_GroupNotFound ? 58 : err);
  return false;
}

bool ServerEnum(DWORD kind, std::string* out) {
  std::string dc;
  DWORD err = NetGetDCName("", "", &dc);
  if (err != ERROR_SUCCESS) {
    ReportWarning(
        "ユーザー一覧取得処理[TvusrServerEnum::NetGetDCName]でエラーが発生しました。処理を続行します。 Server = "
        "LocalServer",
        err);
    ForgetDC();
  } else {
    NoteDC("ユーザー一覧取得処理[TvusrServerEnum::NetGetDCName]", dc);
    // For kind 16 the primary controller is looked up but not accepted here; its name is needed
    // for the comparison below.
    if (kind == 8 && CheckDCAlive(dc)) {
      *out = dc;
      return true;
    }
  }
  if (kind == 16) {
    std::string any;
    err = NetGetAnyDCName("", "", &any);
    if (err != ERROR_SUCCESS) {
      ReportWarning(
          "ユーザー一覧取得処理[TvusrServerEnum::NetGetAnyDCName]でエラーが発生しました。処理を続行します。 Server = "
          "LocalServer",
          err);
      ForgetDC();
    } else {
      NoteDC("ユーザー一覧取得処理[TvusrServerEnum::NetGetAnyDCName]", any);
      // A second controller counts only if it differs from the primary. If the primary lookup
      // failed, dc is empty and a named controller passes.
      if (!EqualsNoCase(any, dc)) {
        if (CheckDCAlive(any)) {
          *out = any;
          return true;
        }
        ReportWarning("ユーザー一覧取得処理[TvusrCheckDCAlive]でエラーが発生しました。処理を続行します。", 0);
      }
    }
  }
  // This machine's domain has no other servers to list.
  SetLastError(1908);
  return false;
}

}  // namespace

void NoteDC(const char* where, const std::string& dc) {
  Runtime& rt = Rt();
  {
    std::lock_guard<std::mutex> hold(rt.dc_mu);
    // Both threads search on every pass, so a controller is reported when it changes and not each
    // time it is found.
    if (dc == rt.last_dc) return;
    rt.last_dc = dc;
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%sが正常に終了しました。 DC = %s", where, dc.c_str());
  ReportInformation(buf);
}

// The domain-controller search: "\\" + name in out.
bool SearchDomainController(std::string* out) {
  // Tries the sources in a fixed order: the configured list, the two stored names, server
  // enumeration if enabled, and last the network lookups with this machine in between. A
  // controller is taken only after it has answered CheckDCAlive.
  Runtime& rt = Rt();
  const Settings& s = rt.settings;
  // Stored names may or may not carry the prefix: DC1 becomes \\DC1, while \\DC1 stays as it is.
  auto with_slashes = [](const std::string& n) { return n.rfind("\\\\", 0) == 0 ? n : "\\\\" + n; };
  // A configured list is final. If none of its controllers answers, the search fails without
  // trying the other sources.
  if (!rt.ini.fixed_dcs.empty()) {
    for (const auto& dc : rt.ini.fixed_dcs) {
      if (CheckDCAlive(with_slashes(dc))) {
        *out = with_slashes(dc);
        return true;
      }
    }
    return false;
  }
  struct Named {
    const std::string* name;
    bool disabled;
  };
  Named pdc{&s.pdc, s.disable_pdc != 0}, bdc{&s.bdc, s.disable_bdc != 0};
  Named order[2] = {pdc, bdc};
  // first_bdc changes only the order. Each disable flag stays tied to its own name, because they
  // are swapped as a pair.
  if (s.first_bdc) std::swap(order[0], order[1]);
  for (const Named& n : order) {
    if (!n.name->empty() && !n.disabled && CheckDCAlive(with_slashes(*n.name))) {
      *out = with_slashes(*n.name);
      return true;
    }
  }
  // Enumeration is final as well: once it is enabled, the lookups further down are not reached,
  // even if both kinds are disabled.
  if (s.use_srv_enum) {
    DWORD first = s.first_bdc ? 16 : 8, second = s.first_bdc ? 8 : 16;
    auto disabled = [&](DWORD kind) { return kind == 8 ? s.disable_pdc != 0 : s.disable_bdc != 0; };
    if (!disabled(first) && ServerEnum(first, out)) return true;
    if (!disabled(second) && ServerEnum(second, out)) return true;
    return false;
  }
  std::string dc;
  DWORD err = NetGetAnyDCName("", "", &dc);
  if (err == ERROR_SUCCESS) {
    NoteDC("ドメインコントローラの検索処理[TvusrSearchDomainControler::NetGetAnyDCName]", dc);
    if (CheckDCAlive(dc)) {
      *out = dc;
      return true;
    }
  } else {
    ReportWarning(
        "ドメインコントローラの検索処理[TvusrSearchDomainControler::NetGetAnyDCName]でエラーが発生しました。 Server = "
        "LocalServer",
        err);
    ForgetDC();
  }
  // Standing in for a controller, this machine is tried before the primary lookup, so that lookup
  // is reached only if the local check fails.
  std::string self = ComputerName();
  if (CheckDCAlive(self)) {
    *out = self;
    return true;
  }
  err = NetGetDCName("", "", &dc);
  if (err == ERROR_SUCCESS) {
    NoteDC("ドメインコントローラの検索処理[TvusrSearchDomainControler::NetGetDCName]", dc);
    if (CheckDCAlive(dc)) {
      *out = dc;
      return true;
    }
  } else {
    ReportWarning(
        "ドメインコントローラの検索処理[TvusrSearchDomainControler::NetGetDCName]でエラーが発生しました。 Server = "
        "LocalServer",
        err);
    ForgetDC();
  }
  SetLastError(NERR_DCNotFound);
  return false;
}

void CloseOwned(ListCache& c) {
  // The pointer is cleared before the view goes, so access never refers to unmapped memory. The
  // handles are then closed in the reverse order of opening.
  c.access.count = 0;
  c.access.records = nullptr;
  c.view.Unmap();
  c.mapping.Close();
  c.fd = platform::UniqueFd();
}

DWORD LibraryMode() { return g_mode; }

std::uint64_t Generation(CacheKind kind) {
  Runtime& rt = Rt();
  std::lock_guard<std::mutex> hold(rt.gen_mu);
  return rt.gen[static_cast<int>(kind)];
}

// Read Generation before triggering the work and pass that number here. Read afterwards, it may
// already include the rise, and the wait would run into its timeout.
bool WaitGeneration(CacheKind kind, std::uint64_t above, DWORD timeout_ms) {
  Runtime& rt = Rt();
  std::unique_lock<std::mutex> hold(rt.gen_mu);
  return rt.gen_cv.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&] { return rt.gen[static_cast<int>(kind)] > above; });
}

namespace {

// Searches the controller in mode 0 (up to 10 tries a second apart). false:
// none now; the outage is reported once.
bool ControllerForPass(const Texts& texts, bool* outage, std::string* dc) {
  Runtime& rt = Rt();
  dc->clear();
  // Other modes need no controller. They return with dc empty, which later stands for this
  // machine.
  if (g_mode != 0) return true;
  for (int i = 0; i < 10; ++i) {
    if (SearchDomainController(dc)) {
      if (*outage) ReportInformation(texts.resumed);
      *outage = false;
      return true;
    }
    // The pause between tries is a wait on the stop event, so shutdown need not sit out the ten
    // seconds or so that the tries can take.
    if (WaitForSingleObject(rt.stop, 1000) == WAIT_OBJECT_0) return false;
  }
  DWORD err = GetLastError();
  // The flag outlives the pass, so a long outage gives one warning, and one message when a
  // controller is found again.
  if (!*outage) ReportWarning(Keep(texts.no_dc), err);
  *outage = true;
  return false;
}

// Builds the user-to-groups cache for the users of this pass.
void U2GUpdateCache(std::vector<std::u16string> users, const std::string& dc) {
  std::sort(users.begin(), users.end(),
            [](const std::u16string& a, const std::u16string& b) { return CompareWideNoCase(a, b) < 0; });
  const std::size_t u = users.size();
  // The image is the count, one record per user, then the group entries appended behind them. A
  // user record points into that table by first entry and count: alice in two groups gets 0 and 2,
  // and Bob with none gets 2 and 0.
  std::vector<unsigned char> image(kCountSize + u * kU2GUserRecordSize, 0);
  PutU32(image.data(), static_cast<std::uint32_t>(u));
  std::uint32_t written = 0;
  const bool local = g_mode == 1;
  for (std::size_t i = 0; i < u; ++i) {
    unsigned char* rec = image.data() + kCountSize + i * kU2GUserRecordSize;
    PutWideField(rec, users[i]);
    std::vector<std::string> groups;
    std::string name = Utf8FromUtf16(users[i]);
    DWORD err = Accounts().UserGroups(local ? "" : dc, name, local, &groups);
    if (err != ERROR_SUCCESS) {
      char buf[512];
      if (local) {
        std::snprintf(buf, sizeof buf,
                      "所属一覧のキャッシュ更新処理[U2GUpdateCache::NetUserGetLocalGroups]でエラーが発生しました。 "
                      "Server = LocalServer, UserName = %s",
                      name.c_str());
      } else if (dc.empty()) {
        std::snprintf(buf, sizeof buf,
                      "所属一覧のキャッシュ更新処理[U2GUpdateCache::NetUserGetGroups]でエラーが発生しました。 Server = "
                      "LocalServer, UserName = %s",
                      name.c_str());
      } else {
        std::snprintf(buf, sizeof buf,
                      "所属一覧のキャッシュ更新処理[U2GUpdateCache::NetUserGetGroups]でエラーが発生しました。 Server = "
                      "%s, UserName = %s",
                      dc.c_str(), name.c_str());
      }
      ReportWarningOnce(buf, err);
      // The user keeps a zeroed range, which reads as no groups, and the other users are still
      // processed.
      continue;
    }
    // Both fields are written before entries are appended, because resize may move the image and
    // leave rec pointing at freed memory.
    PutU32(rec + kU2GFirstOffset, written);
    PutU32(rec + kU2GCountOffset, static_cast<std::uint32_t>(groups.size()));
    for (const auto& g : groups) {
      std::size_t at = image.size();
      image.resize(at + kU2GGroupEntrySize);
      PutWideField(image.data() + at, Utf16FromUtf8(g));
      ++written;
    }
  }
  if (written == 0) return;  // the cache keeps its old contents
  std::string folder = CacheFolder();
  std::string work = JoinPath(folder, kU2GWorkFile);
  // ListPass has already created an empty file under this name as a trial. It is removed and
  // started afresh here.
  platform::UniqueFd fd = CreateFresh(work);
  if (!fd.ok()) {
    ReportWarningOnce("U2G: Failed to open temporary file.", Win32FromErrno(errno));
    return;
  }
  // Synced before the rename, so the cache name cannot come to stand for data that has not reached
  // the disk.
  bool ok = WriteAt(fd.get(), image.data(), image.size(), 0) && ::fsync(fd.get()) == 0;
  // errno is read before the file is closed, since closing may change it.
  DWORD err = ok ? ERROR_SUCCESS : Win32FromErrno(errno);
  fd = platform::UniqueFd();
  if (!ok) {
    ReportWarningOnce("U2G: Failed to write temporary file.", err);
    ::unlink(work.c_str());
    return;
  }
  Mutex m = CreateMutex(false, kMutexU2G);
  if (!m) {
    ReportWarningOnce("U2G: Failed to create a mutex.", GetLastError());
    ::unlink(work.c_str());
    return;
  }
  // The mutex covers only the rename. The slow part, asking for each user's groups, runs without
  // holding up others who wait for it.
  WaitMutex(m);
  if (::rename(work.c_str(), JoinPath(folder, kU2GCacheFile).c_str()) != 0) {
    ReportWarningOnce("U2G: Failed to replace cache file.", Win32FromErrno(errno));
    ::unlink(work.c_str());
  }
  m.Release();
}

// write_failed separates errors of the work file from errors of the account enumeration, which are
// reported with different texts.
struct PassResult {
  DWORD status = ERROR_SUCCESS;
  bool write_failed = false;
  std::uint32_t total = 0;
};

// One pass of a list cache. users: the user cache (with its companion
// user-to-groups file), else the group cache.
void ListPass(ListCache& c, const Texts& texts, bool* outage, bool users) {
  Runtime& rt = Rt();
  std::string dc;
  if (!ControllerForPass(texts, outage, &dc)) return;
  // The work file lies beside the cache files, in a folder only the
  // service account writes: in a folder every user may write, a name taken
  // there first (a folder, a link) would stop every rebuild.
  std::string work = JoinPath(CacheFolder(), c.work_name);
  platform::UniqueFd fd = CreateFresh(work);
  if (!fd.ok()) {
    ReportWarning(Keep(texts.tmp_create), Win32FromErrno(errno));
    return;
  }
  // Makes the work file a valid list of no records before the first batch arrives.
  if (!WriteCount(fd.get(), 0)) {
    ReportWarning(Keep(texts.tmp_write), Win32FromErrno(errno));
    return;
  }
  bool u2g = false;
  std::vector<std::u16string> u2g_users;
  if (users) {
    std::string u2g_work = JoinPath(CacheFolder(), kU2GWorkFile);
    // Only tests whether the companion file can be written, and closes it at the end of the block.
    // A failure turns off the membership update for this pass, and the user list is still built.
    const platform::UniqueFd u2g_fd = CreateFresh(u2g_work);
    if (!u2g_fd.ok()) {
      ReportWarningOnce("U2G: Failed to create a temporary file.", Win32FromErrno(errno));
    } else if (!WriteCount(u2g_fd.get(), 0)) {
      ReportWarningOnce("U2G: Failed to write the temporary file.", Win32FromErrno(errno));
    } else {
      u2g = true;
    }
  }

  PassResult r;
  std::vector<std::string> records;  // one fixed record each
  const std::string server = g_mode == 0 ? dc : "";
  if (users) {
    std::vector<NetUser> list;
    r.status = Accounts().Users(server, &list);
    for (const auto& a : list) {
      std::string rec(kUserRecordSize, '\0');
      std::string name = Cp932FromUtf8(a.name);
      CopyCut(rec.data() + kUserNameOffset, kUserNameSize, name);
      std::string full = Cp932FromUtf8(a.full_name);
      // A full name over 1024 bytes is left blank, while a shorter one is cut to its field: 120
      // bytes become 100, as the cache test expects.
      if (!full.empty() && full.size() <= 1024) {
        CopyCut(rec.data() + kUserFullNameOffset, kUserFullNameSize, full);
      }
      records.push_back(std::move(rec));
      // Taken from the account name and not from the cut record, so the membership cache does not
      // inherit the shorter field or the code page conversion.
      if (u2g) u2g_users.push_back(Utf16FromUtf8(a.name).substr(0, 255));
    }
  } else {
    std::vector<NetGroup> list;
    r.status = Accounts().Groups(server, g_mode != 0, &list);
    for (const auto& g : list) {
      std::string name = Cp932FromUtf8(g.name);
      if (name.size() >= 40) continue;  // does not fit the record
      std::string rec(kGroupRecordSize, '\0');
      // The copy has no limit of its own and depends on the length check above: names of up to 39
      // bytes arrive here, longer ones are dropped and not cut.
      std::memcpy(rec.data(), name.data(), name.size());
      records.push_back(std::move(rec));
    }
  }
  // Batches as the preferred buffer size would bring them; the count at 0
  // always covers what was written.
  const std::size_t per_batch =
      std::max<std::size_t>(1, (users ? rt.settings.user_buffer_size : rt.settings.group_buffer_size) / c.record_size);
  off_t at = kCountSize;
  // An enumeration error skips the loop entirely, so a partial list is not written.
  for (std::size_t i = 0; i < records.size() && r.status == ERROR_SUCCESS;) {
    // per_batch is at least 1 even if the buffer setting is smaller than a record, otherwise i
    // would never advance. Seven records in batches of three go out as 3, 3 and 1, with counts 3,
    // 6 and 7.
    std::size_t n = std::min(per_batch, records.size() - i);
    std::string batch;
    for (std::size_t k = 0; k < n; ++k) batch += records[i + k];
    // Records go first and the count second, so the count never claims records that are not there
    // yet.
    if (!WriteAt(fd.get(), batch.data(), batch.size(), at) ||
        !WriteCount(fd.get(), r.total + static_cast<std::uint32_t>(n))) {
      r.status = Win32FromErrno(errno);
      r.write_failed = true;
      break;
    }
    at += static_cast<off_t>(batch.size());
    r.total += static_cast<std::uint32_t>(n);
    i += n;
  }
  if (r.status == ERROR_SUCCESS && ::fsync(fd.get()) != 0) {
    r.status = Win32FromErrno(errno);
    r.write_failed = true;
  }
  fd = platform::UniqueFd();

  if (r.status == ERROR_SUCCESS && r.total > 0) {
    // The synced work file takes the cache file's place in one rename.
    WaitMutex(c.mutex);
    // The owner lets go of the old file before the swap. Readers cannot notice the gap, because
    // the mutex is held until the new file is loaded.
    CloseOwned(c);
    if (::rename(work.c_str(), JoinPath(CacheFolder(), c.file_name).c_str()) != 0) {
      DWORD err = Win32FromErrno(errno);
      ::unlink(work.c_str());
      ReportWarning(std::string(texts.file_prefix) + "(CreateFile)" + kKeep, err);
    }
    // Runs even if the rename failed. The old file is then mapped again and the cache goes on with
    // its former contents.
    LoadOwned(c, &texts);
    // Released only after LoadOwned has sorted the records, since the work file holds them in the
    // order of enumeration.
    c.mutex.Release();
    // Called after the release, so readers of the user list do not wait while the groups of each
    // user are looked up.
    if (u2g) U2GUpdateCache(std::move(u2g_users), g_mode == 0 ? dc : "");
    return;
  }
  ::unlink(work.c_str());
  if (r.status == ERROR_SUCCESS) return;  // no accounts: the cache stays
  if (r.write_failed) {
    ReportWarning(Keep(texts.write_fail), r.status);
    return;
  }
  char buf[1024];
  if (users) {
    std::snprintf(buf, sizeof buf, "%s%s Server = %s", texts.enum_fail, kKeep,
                  (g_mode != 0 || dc.empty()) ? "LocalServer" : dc.c_str());
  } else if (g_mode != 0) {
    std::snprintf(buf, sizeof buf, "%s%s Server = LocalServer",
                  "グループ一覧取得処理[ThCreateGroupInfo::NetLocalGroupEnum]"
                  "でエラーが発生したため、グループ一覧のキャッシュ更新処理を中止します(ERR:GetGroup)。",
                  kKeep);
  } else {
    std::snprintf(buf, sizeof buf, "%s%s Server = %s",
                  "グループ一覧取得処理[ThCreateGroupInfo::NetGroupEnum]"
                  "でエラーが発生したため、グループ一覧のキャッシュ更新処理を中止します(ERR:GetGroup)。",
                  kKeep, dc.empty() ? "LocalServer" : dc.c_str());
  }
  ReportWarning(buf, r.status);
}

// Waits for the next rebuild; false when the library stops. A request is
// consumed when the rebuild it asks for starts, so one that arrives while a
// rebuild runs brings another rebuild after it instead of being lost.
bool WaitNext(Event& refresh, DWORD interval) {
  Runtime& rt = Rt();
  if (refresh) {
    // The stop event has index 0, so it wins if both are set. A refresh and a timeout both mean
    // that the next pass should run.
    bool go = WaitForMultipleObjects({&rt.stop, &refresh}, false, interval) != WAIT_OBJECT_0;
    refresh.Reset();
    return go;
  }
  // Without a refresh event only the interval brings the next pass, which is why the start
  // function does not allow an endless interval in that case.
  return WaitForSingleObject(rt.stop, interval) != WAIT_OBJECT_0;
}

void CacheThread(ListCache& c, const Texts& texts, bool users) {
  Runtime& rt = Rt();
  Event& refresh = users ? rt.refresh_user : rt.refresh_group;
  DWORD interval = users ? rt.user_interval : rt.group_interval;
  bool* outage = users ? &rt.user_outage : &rt.group_outage;
  WaitMutex(c.mutex);
  // The previous run's file is offered first, so readers have data while the first pass is still
  // enumerating.
  bool loaded = LoadOwned(c, &texts) == ERROR_SUCCESS;
  c.mutex.Release();
  if (refresh) refresh.Reset();
  Bump(c.kind);
  // The first pass can be put off only if the old file was usable. Without one there would be
  // nothing to read until the interval ends or a refresh comes.
  if (loaded && rt.settings.skip_first_enum == 1 && !WaitNext(refresh, interval)) return;
  while (!rt.stopping) {
    ListPass(c, texts, outage, users);
    Bump(c.kind);
    // ListPass updates the membership file before it returns, so this rise also marks the end of
    // that work, whether or not the file changed.
    if (users) Bump(CacheKind::kU2G);
    if (!WaitNext(refresh, interval)) return;
  }
}

}  // namespace

DWORD IntervalMs(DWORD minutes) {
  if (minutes == 0xFFFFFFFFu) return INFINITE;
  // Longer than a wait can take: the longest one, never a wrapped short one.
  const std::uint64_t ms = std::uint64_t(minutes) * 60000u;
  return ms >= INFINITE ? INFINITE - 1 : DWORD(ms);
}

void Runtime::Stop() {
  StopPipeServer();
  // The flag and the event come before the joins, and the joins before the caches are closed,
  // because a running pass still uses their mappings and mutexes.
  stopping = true;
  if (stop) stop.Set();
  if (user_thread.joinable()) user_thread.join();
  if (group_thread.joinable()) group_thread.join();
  for (ListCache* c : {&UserCache(), &GroupCache()}) {
    // An owner flag that is already cleared is skipped, and finished threads are no longer
    // joinable, so the destructor can call Stop again after StopAll.
    if (c->owner) {
      CloseOwned(*c);
      c->owner = false;
      c->mutex.Close();
    }
  }
  refresh_user.Close();
  refresh_group.Close();
  stop.Close();
  // Resetting these values lets a later TvusrCreateUserInfoThread start from the beginning.
  started = false;
  stopping = false;
  g_mode = 0;
  {
    std::lock_guard<std::mutex> hold(dc_mu);
    last_dc.clear();
  }
}

void StopAll() {
  Runtime& rt = Rt();
  std::lock_guard<std::mutex> hold(rt.mu);
  rt.Stop();
}

DWORD RunUserPass() {
  Runtime& rt = Rt();
  // Runs in the calling thread and does not raise the generation, so WaitGeneration does not
  // notice it. Failures show up only in the reports, since the return value is the same either
  // way.
  ListPass(UserCache(), kUserTexts, &rt.user_outage, true);
  return ERROR_SUCCESS;
}

DWORD RunGroupPass() {
  Runtime& rt = Rt();
  ListPass(GroupCache(), kGroupTexts, &rt.group_outage, false);
  return ERROR_SUCCESS;
}

}  // namespace tvusers

using namespace tvusers;

extern "C" int TvusrCreateUserInfoThread() {
  Runtime& rt = Rt();
  std::lock_guard<std::mutex> hold(rt.mu);
  // A repeated call succeeds without starting second threads.
  if (rt.started) return 1;
  ListCache& user = UserCache();
  ListCache& group = GroupCache();
  user.mutex = platform::CreateMutex(false, kMutexUser);
  if (!user.mutex) return 0;
  user.owner = true;
  user.access.owner = 1;
  rt.names = ReadProductNames();
  if (!rt.names.ok) return 0;
  rt.settings = Settings{};
  if (ReadSettings(&rt.settings) != platform::ERROR_SUCCESS) return 0;
  SetAlert(rt.settings.alert);
  rt.stop = platform::CreateEvent(true, false);
  rt.refresh_user = platform::CreateEvent(true, false, kRefreshUserEvent);
  rt.refresh_group = platform::CreateEvent(true, false, kRefreshGroupEvent);
  rt.user_interval = IntervalMs(rt.settings.enum_user_wait_minute);
  rt.group_interval = IntervalMs(rt.settings.enum_group_wait_minute);
  // With neither an event nor a finite interval the thread would never rebuild again, so it falls
  // back to 15 minutes.
  if (!rt.refresh_user && rt.user_interval == platform::INFINITE) {
    ReportWarning("ユーザ一覧更新イベントが作成できませんでした。定期更新方式に変更します", platform::GetLastError());
    rt.user_interval = 15 * 60000;
  }
  if (!rt.refresh_group && rt.group_interval == platform::INFINITE) {
    ReportWarning("グループ一覧更新イベントが作成できませんでした。定期更新方式に変更します", platform::GetLastError());
    rt.group_interval = 15 * 60000;
  }
  rt.ini = ReadIniSettings(rt.names.install_folder);
  // Set before the threads are created, since their first pass already reads it.
  g_mode = rt.ini.mode;
  rt.started = true;
  // Mode 2 counts as started but has no threads, so the caches are neither loaded nor rebuilt
  // here.
  if (rt.ini.mode == 2) return 1;
  try {
    rt.user_thread = std::thread([&user] { CacheThread(user, kUserTexts, true); });
  } catch (...) {
    return 0;
  }
  group.mutex = platform::CreateMutex(false, kMutexGroup);
  if (!group.mutex) return 0;
  group.owner = true;
  group.access.owner = 1;
  try {
    rt.group_thread = std::thread([&group] { CacheThread(group, kGroupTexts, false); });
  } catch (...) {
    return 0;
  }
  return 1;
}

// TvusrCreateUserInfoThread starts both threads, so there is nothing left to do here.
extern "C" int TvusrCreateGroupInfoThread() { return 1; }

extern "C" int TvusrRefreshUserCache() {
  Runtime& rt = Rt();
  // Only the owner has a thread to wake. In another process, or before the start, the call does
  // nothing and still returns 0.
  if (UserCache().owner && rt.refresh_user) rt.refresh_user.Set();
  return 0;
}

extern "C" int TvusrRefreshGroupCache() {
  Runtime& rt = Rt();
  // Sets a request and returns at once. A caller that needs the new list has to wait for the
  // generation to rise.
  if (GroupCache().owner && rt.refresh_group) rt.refresh_group.Set();
  return 0;
}
