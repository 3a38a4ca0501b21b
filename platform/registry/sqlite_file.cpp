#include "platform/registry/sqlite_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/thread_ids.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"

namespace platform::detail {

gid_t AdminGroup() {
  // Looked up once per process: every registry call asks.
  static const gid_t gid = [] {
    struct group gr {};
    struct group* out = nullptr;
    char buf[4096];
    if (::getgrnam_r("tavoadm", &gr, buf, sizeof buf, &out) != 0 || out == nullptr) {
      return static_cast<gid_t>(-1);
    }
    return out->gr_gid;
  }();
  return gid;
}

bool CallerIsAdministrator() {
  // The real ids: a set-group-id program (the event log's helper) holds the
  // administrators' group as its effective group for whoever runs it. Read
  // once on a thread whose ids never change (every registry call asks).
  const uid_t uid = ThreadRealUid();
  if (uid == 0) return true;
  gid_t adm = AdminGroup();
  if (adm != static_cast<gid_t>(-1)) {
    if (ThreadRealGid() == adm) return true;
    int n = ::getgroups(0, nullptr);
    if (n > 0) {
      std::vector<gid_t> groups(static_cast<size_t>(n));
      n = ::getgroups(n, groups.data());
      for (int i = 0; i < n; ++i) {
        if (groups[static_cast<size_t>(i)] == adm) return true;
      }
    }
  }
  struct stat st {};
  return ::stat(MachineRoot().c_str(), &st) == 0 && st.st_uid == uid;
}

std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return {};
  return out->pw_name;
}

namespace {

// SQLite's texts may run over several lines; a message is one.
std::string OneLine(const std::string& text) {
  std::string one;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!one.empty() && one.back() != ' ') one += "; ";
    } else {
      one += c;
    }
  }
  return one;
}

}  // namespace

void ReportStoreProblem(const std::string& line) {
  const std::string one = OneLine(line);
  std::fprintf(stderr, "%s\n", one.c_str());
  ::syslog(LOG_USER | LOG_ERR, "%s", one.c_str());
}

void ReportStoreProblem(const std::string& path, const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!told.insert(path).second) return;
  }
  ReportStoreProblem(line);
}

namespace {

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string FileUri(const std::string& path, bool writable, bool replaced_whole = false) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : Absolute(path)) {
    if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7F) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  uri += writable ? "?mode=rw" : "?mode=ro";
  // A file that is never changed in place needs no locks at all.
  if (replaced_whole && !writable) uri += "&immutable=1";
  return uri;
}

// Gives a file the store's mode and, when we may, the administrators' group.
// A file that has them already (checked on the open descriptor) is left
// alone: every process that opens the store comes here.
void FixOwnership(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if ((st.st_mode & 07777) == mode && (st.st_uid == 0 || st.st_uid == ::geteuid())) {
    gid_t adm = AdminGroup();
    if (adm == static_cast<gid_t>(-1) || st.st_gid == adm) return;
  }
  gid_t adm = AdminGroup();
  if (::geteuid() == 0) {
    if (adm != static_cast<gid_t>(-1)) (void)::fchown(fd, 0, adm);
  } else if (st.st_uid == ::geteuid() && adm != static_cast<gid_t>(-1)) {
    (void)::fchown(fd, static_cast<uid_t>(-1), adm);  // fails quietly for non-members
  }
  if (::geteuid() == 0 || st.st_uid == ::geteuid()) (void)::fchmod(fd, mode);
}

bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// SQLite, run by root, gives every journal it opens the owner of its
// database, a read transaction's look for a journal to roll back included.
// A change of owner (even to the same owner) is a change of the inode that
// the file system writes; a journal that has the owner already is left
// alone, as the store's own files are.
using FchownFn = int (*)(int, uid_t, gid_t);
FchownFn g_real_fchown = nullptr;

int FchownWhenDifferent(int fd, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (uid == static_cast<uid_t>(-1) || st.st_uid == uid) &&
      (gid == static_cast<gid_t>(-1) || st.st_gid == gid)) {
    return 0;
  }
  return g_real_fchown != nullptr ? g_real_fchown(fd, uid, gid) : ::fchown(fd, uid, gid);
}

void InstallFchownFilter() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr || vfs->xSetSystemCall == nullptr) {
    return;
  }
  sqlite3_syscall_ptr current = vfs->xGetSystemCall(vfs, "fchown");
  if (current == nullptr || current == reinterpret_cast<sqlite3_syscall_ptr>(&FchownWhenDifferent)) return;
  g_real_fchown = reinterpret_cast<FchownFn>(current);
  (void)vfs->xSetSystemCall(vfs, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(&FchownWhenDifferent));
}

// The record of a file's content that passed the page check: its size and
// a 64-bit hash of every byte.
struct ContentMark {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  bool operator==(const ContentMark& o) const { return size == o.size && hash == o.hash; }
};

// Reads the whole file through fd (the caller holds SQLite's shared lock,
// so it is one committed state) and hashes it, eight bytes at a time: a
// change of any one word always changes the hash.
bool MarkContent(int fd, ContentMark* mark) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Four lanes, so that the multiplications need not wait for each other;
  // each lane's steps are invertible, so a change of one word always shows.
  std::uint64_t lane[4] = {0x9E3779B97F4A7C15ull ^ size, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                           0x27D4EB2F165667C5ull};
  auto mix = [](std::uint64_t& h, std::uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  };
  alignas(8) unsigned char buf[16384];
  std::uint64_t got = 0;
  while (got < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - got));
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Short only at the end (the file is locked against writers): a file
    // that changes size under us is not marked.
    if (n != static_cast<ssize_t>(want)) return false;
    std::size_t i = 0;
    for (; i + 32 <= want; i += 32) {
      std::uint64_t w[4];
      std::memcpy(w, buf + i, 32);
      for (int k = 0; k < 4; ++k) mix(lane[k], w[k]);
    }
    // The file's last bytes (chunks are whole 32-byte blocks until then).
    for (int k = 0; i < want; i += 8, ++k) {
      std::uint64_t w = 0;
      std::memcpy(&w, buf + i, std::min<std::size_t>(8, want - i));
      mix(lane[k], w);
    }
    got += want;
  }
  std::uint64_t h = lane[0];
  for (int k = 1; k < 4; ++k) mix(h, lane[k]);
  mark->size = size;
  mark->hash = h;
  return true;
}

std::string CheckRecordPath(const FileSpec& f) { return f.path + "-checked"; }

// The record left by an earlier open, when it can be trusted: a regular
// file owned by root or by the store file's owner that no one else may
// write.
bool ReadCheckRecord(const FileSpec& f, uid_t store_owner, ContentMark* mark) {
  platform::UniqueFd fd(::open(CheckRecordPath(f).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return false;
  struct stat st {};
  char buf[80] = {};
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWOTH) == 0 &&
            (st.st_uid == 0 || st.st_uid == store_owner) && ::pread(fd.get(), buf, sizeof buf - 1, 0) > 0;
  fd = platform::UniqueFd();
  unsigned long long size = 0, hash = 0;
  if (!ok || std::sscanf(buf, "%llu %llx", &size, &hash) != 2) return false;
  mark->size = size;
  mark->hash = hash;
  return true;
}

// Replaces the record (written aside and renamed into place); quietly
// nothing when this process may not write there.
void WriteCheckRecord(const FileSpec& f, const ContentMark& mark) {
  std::string tmpl = CheckRecordPath(f) + ".new-XXXXXX";
  platform::UniqueFd fd(::mkstemp(tmpl.data()));
  if (!fd.ok()) return;
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%llu %016llx\n", static_cast<unsigned long long>(mark.size),
                        static_cast<unsigned long long>(mark.hash));
  bool ok = n > 0 && ::write(fd.get(), buf, static_cast<size_t>(n)) == n;
  if (ok) FixOwnership(fd.get(), f.mode & 0664);
  fd = platform::UniqueFd();  // closed before its name is given
  if (!ok || ::rename(tmpl.c_str(), CheckRecordPath(f).c_str()) != 0) ::unlink(tmpl.c_str());
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The first 100 bytes of an SQLite file (its header: the change counter
// among them) and its size; false when it cannot be read.
bool ReadHeader(int fd, std::string* header, off_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[100];
  if (::pread(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return false;
  header->assign(buf, sizeof buf);
  *size = st.st_size;
  return true;
}

// Writes a copy of the file behind fd (its shared lock held by the caller)
// aside and renames it to path, unless path holds that content already.
// Readers keep the file they opened; the next one finds the new copy.
bool WriteCopy(int fd, const std::string& path, std::string* error) {
  std::string header;
  off_t size = 0;
  if (!ReadHeader(fd, &header, &size)) {
    *error = std::strerror(errno);
    return false;
  }
  {
    platform::UniqueFd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string old_header;
    off_t old_size = 0;
    if (old.ok() && ReadHeader(old.get(), &old_header, &old_size) && old_size == size && old_header == header) {
      return true;
    }
  }
  // The copies' folder: every administrator writes there, others read.
  const std::string dir = path.substr(0, path.rfind('/'));
  if (::mkdir(dir.c_str(), 0755) == 0) {
    const gid_t adm = AdminGroup();
    if (adm != static_cast<gid_t>(-1)) (void)::chown(dir.c_str(), ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1), adm);
    (void)::chmod(dir.c_str(), 02775);
  }
  std::string tmpl = path + ".new-XXXXXX";
  platform::UniqueFd out(::mkstemp(tmpl.data()));
  if (!out.ok()) {
    *error = std::strerror(errno);
    return false;
  }
  FixOwnership(out.get(), 0644);
  char buf[65536];
  off_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buf), size - done));
    ssize_t n = ::pread(fd, buf, want, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    for (ssize_t w = 0; ok && w < n;) {
      ssize_t m = ::write(out.get(), buf + w, static_cast<size_t>(n - w));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) ok = false;
      w += m > 0 ? m : 0;
    }
    done += n;
  }
  // On the disk before its name: a crash never leaves a name on a file
  // whose pages never got there.
  if (ok && ::fdatasync(out.get()) != 0) ok = false;
  if (!ok) *error = std::strerror(errno != 0 ? errno : EIO);
  out = platform::UniqueFd();
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

}  // namespace

namespace {

// One statement without rows through the statement cache: the transaction
// statements run several times for each registry call.
void ExecOne(sqlite3* db, const char* sql);

}  // namespace

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqlError{rc, msg};
  }
}

namespace {

// The prepared statements of each open connection, kept for the next use of
// the same text: a program reads a few keys and values over and over, and
// preparing a statement (parsing and compiling its text) cost more than
// running it. Only connections of SqliteConn are listed (from their open to
// their close); a statement is taken out while in use, so two at once of
// the same text are two statements.
struct StmtCache {
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;
  std::size_t count = 0;
  // Files of the connection wait to be attached until a statement needs
  // them (FileSpec::on_demand).
  bool pending_files = false;
};
constexpr std::size_t kMaxCachedStmts = 64;

// Constant-initialised and trivially destroyed: usable from any static
// destructor, and nothing to free when a library holding this code is
// unloaded.
std::mutex g_cache_mu;
// The caches of the open connections: made with the first one and freed
// with the last, so that nothing stays behind once every connection is
// closed (a library holding this code may be loaded and unloaded again and
// again).
std::unordered_map<sqlite3*, StmtCache>* g_caches = nullptr;

std::mutex& CacheLock() {
  // fork waits while another thread holds the lock, and the child's only
  // thread, which took it before the fork, lets it go.
  static const bool fork_safe = [] {
    ::pthread_atfork([] { g_cache_mu.lock(); }, [] { g_cache_mu.unlock(); }, [] { g_cache_mu.unlock(); });
    return true;
  }();
  (void)fork_safe;
  return g_cache_mu;
}

}  // namespace

void RegisterCacheForkHandlers() { (void)CacheLock(); }

namespace {

void ListConnection(sqlite3* db) {
  std::lock_guard<std::mutex> lock(CacheLock());
  if (g_caches == nullptr) g_caches = new std::unordered_map<sqlite3*, StmtCache>;
  (*g_caches)[db];
}

void ForgetConnection(sqlite3* db) {
  std::vector<sqlite3_stmt*> drop;
  {
    std::lock_guard<std::mutex> lock(CacheLock());
    if (g_caches == nullptr) return;
    auto it = g_caches->find(db);
    if (it == g_caches->end()) return;
    for (auto& [text, list] : it->second.idle) drop.insert(drop.end(), list.begin(), list.end());
    g_caches->erase(it);
    if (g_caches->empty()) {
      delete g_caches;
      g_caches = nullptr;
    }
  }
  for (sqlite3_stmt* st : drop) sqlite3_finalize(st);
}

void MarkPending(sqlite3* db, bool pending) {
  std::lock_guard<std::mutex> lock(CacheLock());
  if (g_caches == nullptr) return;
  auto it = g_caches->find(db);
  if (it != g_caches->end()) it->second.pending_files = pending;
}

bool HasPending(sqlite3* db) {
  std::lock_guard<std::mutex> lock(CacheLock());
  if (g_caches == nullptr) return false;
  auto it = g_caches->find(db);
  return it != g_caches->end() && it->second.pending_files;
}

sqlite3_stmt* TakeCached(sqlite3* db, const char* sql) {
  std::lock_guard<std::mutex> lock(CacheLock());
  if (g_caches == nullptr) return nullptr;
  auto it = g_caches->find(db);
  if (it == g_caches->end()) return nullptr;
  auto found = it->second.idle.find(sql);
  if (found == it->second.idle.end() || found->second.empty()) return nullptr;
  sqlite3_stmt* st = found->second.back();
  found->second.pop_back();
  --it->second.count;
  return st;
}

// Back into the cache, reset and unbound; false when it is not wanted there
// (the caller finalizes it).
bool GiveBack(sqlite3* db, sqlite3_stmt* st) {
  std::lock_guard<std::mutex> lock(CacheLock());
  if (g_caches == nullptr) return false;
  auto it = g_caches->find(db);
  if (it == g_caches->end() || it->second.count >= kMaxCachedStmts) return false;
  const char* text = sqlite3_sql(st);
  if (text == nullptr) return false;
  it->second.idle[text].push_back(st);
  ++it->second.count;
  return true;
}

}  // namespace

namespace {

void ExecOne(sqlite3* db, const char* sql) {
  Stmt st(db, sql);
  while (st.Step()) {
  }
}

}  // namespace

Stmt::Stmt(sqlite3* db, const char* sql) : db_(db) {
  st_ = TakeCached(db, sql);
  if (st_ != nullptr) return;
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
  if (rc != SQLITE_OK) {
    // A statement naming a file not attached yet fails to prepare; the
    // transaction is then tried again with every file attached.
    if (HasPending(db)) throw SqlError{kAttachPending, sqlite3_errmsg(db)};
    throw SqlError{rc, sqlite3_errmsg(db)};
  }
}

Stmt::~Stmt() {
  if (st_ == nullptr) return;
  // A reset ends the statement's read of the files (and its locks) at once,
  // as finalizing it did.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  if (!GiveBack(db_, st_)) sqlite3_finalize(st_);
}

Stmt& Stmt::Bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) throw SqlError{rc, sqlite3_errmsg(db_)};
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view blob) {
  int rc = sqlite3_bind_blob64(st_, i, blob.empty() ? "" : blob.data(), blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw SqlError{rc, sqlite3_errmsg(db_)};
  return *this;
}

Stmt& Stmt::BindText(int i, const std::string& text) {
  int rc = sqlite3_bind_text64(st_, i, text.c_str(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw SqlError{rc, sqlite3_errmsg(db_)};
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) throw SqlError{rc, sqlite3_errmsg(db_)};
  return *this;
}

bool Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqlError{rc, sqlite3_errmsg(db_)};
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

std::int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int SqliteConn::Changes() const { return sqlite3_changes(db_); }

SqliteConn::~SqliteConn() { Close(); }

void SqliteConn::Close() {
  if (db_ != nullptr) {
    ForgetConnection(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  counter_fds_.clear();
  files_.clear();
  pending_.clear();
  attach_wanted_ = false;
  reopen_wanted_ = false;
}

bool SqliteConn::writable() const {
  for (const FileSpec& f : files_) {
    if (f.writable) return true;
  }
  return false;
}

bool SqliteConn::ReopenAsWriter(DWORD* error) {
  if (writer_files_.empty()) return false;
  std::vector<FileSpec> files = std::move(writer_files_);
  writer_files_.clear();
  const std::string kind = kind_;
  const DWORD corrupt = corrupt_error_, io = io_error_;
  Close();
  *error = Open(files, kind.c_str(), corrupt, io);
  return *error == ERROR_SUCCESS;
}

bool SqliteConn::ReadChangeCounters(std::vector<std::uint32_t>* out, size_t files) {
  out->clear();
  if (db_ == nullptr) return false;
  if (counter_fds_.size() < files_.size()) counter_fds_.resize(files_.size());
  for (size_t i = 0; i < files_.size() && i < files; ++i) {
    platform::UniqueFd& held_fd = counter_fds_[i];
    if (files_[i].replaced_whole) {
      // The attached file's counters; none when its path names a new file
      // (the next transaction opens that one).
      struct stat now {
      }, held{};
      if (!held_fd.ok() || ::stat(files_[i].path.c_str(), &now) != 0 || ::fstat(held_fd.get(), &held) != 0 ||
          !SameFile(now, held)) {
        return false;
      }
    }
    if (!held_fd.ok()) held_fd = platform::UniqueFd(::open(files_[i].path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!held_fd.ok()) return false;
    const int fd = held_fd.get();
    unsigned char b[4];
    if (::pread(fd, b, sizeof b, 24) != static_cast<ssize_t>(sizeof b)) return false;
    out->push_back((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                   std::uint32_t{b[3]});
  }
  return true;
}

DWORD SqliteConn::PrepareFile(const FileSpec& f, platform::UniqueFd* kept_fd) {
  struct stat st {};
  if (::stat(f.path.c_str(), &st) == 0) {
    if (st.st_size == 0) {
      last_message_ = kind_ + " database " + f.path + " is damaged: the file is empty";
      ReportStoreProblem(f.path, last_message_);
      return corrupt_error_;
    }
  } else if (errno != ENOENT) {
    last_message_ = kind_ + " database " + f.path + ": " + std::strerror(errno);
    return Win32FromErrno(errno);
  } else if (!f.writable) {
    return ERROR_FILE_NOT_FOUND;
  } else {
    // A fresh file is built aside and linked into place, so that no process
    // ever sees a file without its tables and two creators never overwrite
    // each other.
    std::string tmpl = f.path + ".new-XXXXXX";
    platform::UniqueFd fd(::mkstemp(tmpl.data()));
    if (!fd.ok()) {
      last_message_ = kind_ + " database " + f.path + " cannot be created: " + std::strerror(errno);
      ReportStoreProblem(last_message_);
      return Win32FromErrno(errno);
    }
    FixOwnership(fd.get(), f.mode);
    fd = platform::UniqueFd();  // closed before SQLite opens the file
    sqlite3* nd = nullptr;
    int rc = sqlite3_open_v2(tmpl.c_str(), &nd, SQLITE_OPEN_READWRITE, nullptr);
    std::string err;
    if (rc == SQLITE_OK) {
      char* msg = nullptr;
      std::string sql = std::string("BEGIN;") + f.schema + "COMMIT;";
      rc = sqlite3_exec(nd, sql.c_str(), nullptr, nullptr, &msg);
      if (msg != nullptr) err = msg;
      sqlite3_free(msg);
    } else {
      err = sqlite3_errstr(rc);
    }
    sqlite3_close_v2(nd);
    ::unlink((tmpl + "-journal").c_str());
    if (rc != SQLITE_OK) {
      ::unlink(tmpl.c_str());
      last_message_ = kind_ + " database " + f.path + " cannot be created: " + err;
      ReportStoreProblem(last_message_);
      return ERROR_CANTWRITE;
    }
    if (::link(tmpl.c_str(), f.path.c_str()) != 0 && errno != EEXIST) {
      int e = errno;
      ::unlink(tmpl.c_str());
      last_message_ = kind_ + " database " + f.path + " cannot be created: " + std::strerror(e);
      ReportStoreProblem(last_message_);
      return Win32FromErrno(e);
    }
    ::unlink(tmpl.c_str());
  }
  if (f.writable) {
    // The persistent journal lives beside the file with the same rights, so
    // that administrators other than root can write without needing to
    // create files in the machine root.
    std::string journal = f.path + "-journal";
    {
      platform::UniqueFd fd(::open(journal.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
      if (!fd.ok() && errno == ENOENT) {
        fd = platform::UniqueFd(::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, f.mode));
      }
      if (fd.ok()) FixOwnership(fd.get(), f.mode);
    }
    // Read-only is enough to set the owner and mode; the descriptor is
    // then kept for the change counters (a third open of the file less).
    platform::UniqueFd dfd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (dfd.ok()) {
      FixOwnership(dfd.get(), f.mode);
      if (kept_fd != nullptr && !kept_fd->ok()) *kept_fd = std::move(dfd);
    }
  }
  return ERROR_SUCCESS;
}

DWORD SqliteConn::Open(const std::vector<FileSpec>& files, const char* kind, DWORD corrupt_error, DWORD io_error) {
  kind_ = kind;
  corrupt_error_ = corrupt_error;
  io_error_ = io_error;
  files_.clear();
  pending_.clear();
  for (const FileSpec& f : files) (f.on_demand ? pending_ : files_).push_back(f);
  if (counter_fds_.size() < files_.size()) counter_fds_.resize(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    DWORD e = PrepareFile(files_[i], &counter_fds_[i]);
    if (e != ERROR_SUCCESS) return e;
  }
  // No initial bulk allocation of page-cache memory for each file: it
  // touched (and so faulted in) twenty pages per file at the open of a
  // process that reads a handful of pages. No memory statistics either
  // (nothing reads them): they took a lock at every allocation. Before
  // SQLite starts, or not at all (another user in the process started it).
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    InstallFchownFilter();
    return true;
  }();
  (void)configured;
  int rc = sqlite3_open_v2(
      ":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    last_message_ = std::string(kind) + ": cannot open SQLite: " + sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 2000);
  DWORD r = AttachFrom(0);
  if (r != ERROR_SUCCESS) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return r;
  }
  // A copy that an earlier writer left behind (or never made) is brought
  // up to date before anyone waits for a change.
  Publish();
  ListConnection(db_);
  MarkPending(db_, !pending_.empty());
  return ERROR_SUCCESS;
}

DWORD SqliteConn::AttachFrom(size_t first) {
  for (size_t i = first; i < files_.size(); ++i) {
    const FileSpec& f = files_[i];
    std::string uri = FileUri(f.path, f.writable);
    // Attaching reads the schema and changing the journal mode takes a
    // lock: both wait for other processes' writers like every statement.
    auto retry_busy = [&](const std::function<void()>& step) {
      for (int tries = 0;; ++tries) {
        try {
          step();
          return;
        } catch (const SqlError& e) {
          if (!IsBusy(e.rc) || tries >= 60000) throw;  // ten minutes at most
          struct timespec ts {
            0, static_cast<long>(1000000 + (tries * 7919 % 19) * 1000000)
          };
          ::nanosleep(&ts, nullptr);
        }
      }
    };
    if (f.replaced_whole) {
      DWORD e = AttachReplaced(i);
      if (e != ERROR_SUCCESS) return e;
      continue;
    }
    try {
      retry_busy([&] {
        Stmt at(db_, (std::string("ATTACH ?1 AS ") + f.alias).c_str());
        at.BindText(1, uri);
        at.Step();
      });
      if (f.writable) {
        retry_busy([&] {
          Stmt jm(db_, (std::string("PRAGMA ") + f.alias + ".journal_mode=PERSIST").c_str());
          while (jm.Step()) {
          }
        });
      }
    } catch (const SqlError& e) {
      return MapError(e, &f);
    }
  }
  // A damaged file must never look like an empty store: check its pages
  // and that it is one of ours before anything else reads it. The files
  // are checked in one read transaction.
  std::string bad;
  const FileSpec* bad_file = nullptr;
  DWORD r = Run(false, [&]() -> DWORD {
    bad.clear();
    bad_file = nullptr;
    for (size_t i = first; i < files_.size(); ++i) {
      const FileSpec& f = files_[i];
      try {
        // Reading the kind takes the shared lock (and rolls back what a
        // writer that died left behind): from here on the file is one
        // committed state.
        Stmt mk(db_, (std::string("SELECT value FROM ") + f.alias + ".meta WHERE name='kind'").c_str());
        bool ours = mk.Step() && mk.Blob(0) == f.meta_kind;
        // A published copy is a byte copy of a file its writer opened and
        // checked: no page check of each reader.
        if (f.replaced_whole && ours) continue;
        if (!f.page_check && ours) continue;
        ContentMark now, checked;
        bool marked = false;
        if (f.check_record) {
          if (counter_fds_.size() < files_.size()) counter_fds_.resize(files_.size());
          platform::UniqueFd& held = counter_fds_[i];
          if (!held.ok()) held = platform::UniqueFd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
          const int fd = held.get();
          struct stat st {};
          marked = fd >= 0 && ::fstat(fd, &st) == 0 && MarkContent(fd, &now);
          if (marked && ReadCheckRecord(f, st.st_uid, &checked) && checked == now && ours) continue;
        }
        Stmt qc(db_, (std::string("PRAGMA ") + f.alias + ".quick_check(5)").c_str());
        while (qc.Step()) {
          std::string line = qc.Blob(0);
          if (line != "ok") bad += (bad.empty() ? "" : "; ") + line;
        }
        if (bad.empty() && !ours) bad = "not a " + kind_ + " database";
        if (bad.empty() && marked && f.writable) WriteCheckRecord(f, now);
      } catch (const SqlError& e) {
        if (IsBusy(e.rc)) throw;  // the whole check is tried again
        return MapError(e, &f);
      }
      if (!bad.empty()) {
        bad_file = &f;
        return corrupt_error_;
      }
    }
    return ERROR_SUCCESS;
  });
  if (r == corrupt_error_ && bad_file != nullptr) {
    last_message_ = OneLine(kind_ + " database " + bad_file->path + " is damaged: " + bad);
    ReportStoreProblem(bad_file->path, last_message_);
  }
  return r;
}

DWORD SqliteConn::AttachPending() {
  if (pending_.empty()) return ERROR_SUCCESS;
  // Taken out first: a statement of the check below that fails to prepare
  // is then an error, not a wish to attach again.
  std::vector<FileSpec> pending = std::move(pending_);
  pending_.clear();
  MarkPending(db_, false);
  const size_t first = files_.size();
  DWORD r = ERROR_SUCCESS;
  counter_fds_.resize(first + pending.size());
  for (size_t j = 0; j < pending.size() && r == ERROR_SUCCESS; ++j) {
    r = PrepareFile(pending[j], &counter_fds_[first + j]);
  }
  if (r == ERROR_SUCCESS) {
    files_.insert(files_.end(), pending.begin(), pending.end());
    r = AttachFrom(first);
  }
  if (r != ERROR_SUCCESS) {
    // As it was: the next statement that names the files tries again.
    for (size_t i = first; i < files_.size(); ++i) {
      (void)sqlite3_exec(db_, ("DETACH " + files_[i].alias).c_str(), nullptr, nullptr, nullptr);
    }
    if (counter_fds_.size() > first) counter_fds_.resize(first);
    files_.resize(first);
    pending_ = std::move(pending);
    MarkPending(db_, true);
  }
  return r;
}

DWORD SqliteConn::AttachReplaced(size_t i) {
  const FileSpec& f = files_[i];
  if (counter_fds_.size() < files_.size()) counter_fds_.resize(files_.size());
  // The descriptor kept is of the file attached: the path names the same
  // file before and after the attach (a file held open keeps its number).
  for (int tries = 0; tries < 20; ++tries) {
    platform::UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
      if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
      last_message_ = kind_ + " database " + f.path + ": " + std::strerror(errno);
      return Win32FromErrno(errno);
    }
    struct stat held {
    }, now{};
    try {
      Stmt at(db_, (std::string("ATTACH ?1 AS ") + f.alias).c_str());
      at.BindText(1, FileUri(f.path, false, true));
      at.Step();
    } catch (const SqlError& e) {
      fd = platform::UniqueFd();
      return MapError(e, &f);
    }
    if (::fstat(fd.get(), &held) == 0 && ::stat(f.path.c_str(), &now) == 0 && SameFile(held, now)) {
      counter_fds_[i] = std::move(fd);
      return ERROR_SUCCESS;
    }
    (void)sqlite3_exec(db_, ("DETACH " + f.alias).c_str(), nullptr, nullptr, nullptr);
  }
  last_message_ = kind_ + " database " + f.path + " is replaced faster than it can be opened";
  return ERROR_BUSY;
}

DWORD SqliteConn::FollowReplaced() {
  for (size_t i = 0; i < files_.size(); ++i) {
    const FileSpec& f = files_[i];
    if (!f.replaced_whole) continue;
    struct stat now {
    }, held{};
    // A copy that went away leaves the reader with the one it has.
    if (::stat(f.path.c_str(), &now) != 0) continue;
    if (i < counter_fds_.size() && counter_fds_[i].ok() && ::fstat(counter_fds_[i].get(), &held) == 0 &&
        SameFile(now, held)) {
      continue;
    }
    // Fails quietly when the file is not attached (an earlier try failed).
    (void)sqlite3_exec(db_, ("DETACH " + f.alias).c_str(), nullptr, nullptr, nullptr);
    DWORD e = AttachReplaced(i);
    if (e != ERROR_SUCCESS) return e;
    // Its kind, as at the first open.
    try {
      Stmt mk(db_, (std::string("SELECT value FROM ") + f.alias + ".meta WHERE name='kind'").c_str());
      if (!(mk.Step() && mk.Blob(0) == f.meta_kind)) {
        last_message_ = kind_ + " database " + f.path + " is damaged: not a " + kind_ + " database";
        ReportStoreProblem(f.path, last_message_);
        return corrupt_error_;
      }
    } catch (const SqlError& e) {
      return MapError(e, &f);
    }
  }
  return ERROR_SUCCESS;
}

void SqliteConn::Publish() {
  for (size_t i = 0; i < files_.size() && i < counter_fds_.size(); ++i) {
    const FileSpec& f = files_[i];
    if (f.published.empty() || !f.writable || !counter_fds_[i].ok()) continue;
    std::string error;
    bool done = false;
    // Only administrators open the file, so a writer's hold is short.
    for (int tries = 0; tries < 50 && !done; ++tries) {
      try {
        ExecOne(db_, "BEGIN");
        // The shared lock: no commit changes the file while it is copied,
        // and none lands between the copy and its rename.
        Stmt q(db_, (std::string("SELECT 1 FROM ") + f.alias + ".meta LIMIT 1").c_str());
        (void)q.Step();
        const bool ok = WriteCopy(counter_fds_[i].get(), f.published, &error);
        q.Reset();
        ExecOne(db_, "COMMIT");
        if (!ok) {
          ReportStoreProblem(kind_ + " database " + f.path + ": its copy for readers " + f.published +
                             " cannot be written: " + error);
        }
        done = true;
      } catch (const SqlError& e) {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        if (!IsBusy(e.rc)) {
          ReportStoreProblem(kind_ + " database " + f.path + ": its copy for readers " + f.published +
                             " cannot be written: " + e.message);
          done = true;
        }
      }
    }
  }
}

DWORD SqliteConn::MapError(const SqlError& e, const FileSpec* file) {
  std::string where;
  if (file != nullptr) {
    where = file->path;
  } else {
    for (const FileSpec& f : files_) where += (where.empty() ? "" : ", ") + f.path;
  }
  int primary = e.rc & 0xFF;
  DWORD result;
  switch (primary) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      last_message_ = OneLine(kind_ + " database " + where + " is damaged: " + e.message);
      ReportStoreProblem(where, last_message_);
      return corrupt_error_;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: result = ERROR_ACCESS_DENIED; break;
    case SQLITE_CANTOPEN:
      result =
          (file != nullptr && ::access(file->path.c_str(), file->writable ? R_OK | W_OK : R_OK) != 0 && errno == EACCES)
              ? ERROR_ACCESS_DENIED
              : ERROR_OPEN_FAILED;
      break;
    case SQLITE_FULL: result = ERROR_DISK_FULL; break;
    case SQLITE_NOMEM: result = ERROR_NOT_ENOUGH_MEMORY; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: result = ERROR_BUSY; break;
    case SQLITE_IOERR: result = io_error_; break;
    default: result = ERROR_GEN_FAILURE; break;
  }
  last_message_ = kind_ + " database " + where + ": " + e.message + " (" + std::to_string(e.rc) + ")";
  if (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_BUSY) {
    ReportStoreProblem(last_message_);
  }
  return result;
}

DWORD SqliteConn::Run(bool write, const std::function<DWORD()>& fn, const FileSpec* file) {
  auto now_s = [] {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
  };
  const time_t deadline = now_s() + 600;  // a busy store is waited for, not reported
  struct timespec seed {};
  ::clock_gettime(CLOCK_MONOTONIC, &seed);
  std::minstd_rand jitter(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(seed.tv_nsec));
  if (DWORD e = FollowReplaced(); e != ERROR_SUCCESS) return e;
  for (;;) {
    try {
      const std::int64_t changes_before = sqlite3_total_changes64(db_);
      ExecOne(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
      DWORD r = fn();
      ExecOne(db_, r == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
      if (r == ERROR_SUCCESS && (write || sqlite3_total_changes64(db_) != changes_before)) Publish();
      return r;
    } catch (const SqlError& e) {
      if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      if (e.rc == kAttachPending || attach_wanted_) {
        // Outside any transaction now, as attaching must be.
        attach_wanted_ = false;
        DWORD a = AttachPending();
        if (a != ERROR_SUCCESS) return a;
        continue;
      }
      if ((e.rc == SQLITE_READONLY_ROLLBACK || reopen_wanted_) && !writer_files_.empty()) {
        reopen_wanted_ = false;
        DWORD r = ERROR_SUCCESS;
        if (!ReopenAsWriter(&r)) return r;
        continue;
      }
      if (IsBusy(e.rc) && now_s() < deadline) {
        struct timespec ts {
          0, static_cast<long>(1000000 + jitter() % 20000000)
        };
        ::nanosleep(&ts, nullptr);
        continue;
      }
      return MapError(e, file);
    } catch (const std::bad_alloc&) {
      if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
}

DWORD SqliteConn::RunReadStep(const std::function<DWORD()>& fn, const FileSpec* file) {
  try {
    return fn();
  } catch (const SqlError& e) {
    if (e.rc == kAttachPending) {
      attach_wanted_ = true;
      return ERROR_BUSY;
    }
    if (e.rc == SQLITE_READONLY_ROLLBACK && !writer_files_.empty()) {
      // The transaction is tried again once a writer's open rolled it back.
      reopen_wanted_ = true;
      return ERROR_BUSY;
    }
    return MapError(e, file);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD SqliteConn::RunNested(const std::function<DWORD()>& fn, const FileSpec* file) {
  try {
    ExecOne(db_, "SAVEPOINT nested");
    DWORD r = fn();
    if (r != ERROR_SUCCESS) ExecOne(db_, "ROLLBACK TO nested");
    ExecOne(db_, "RELEASE nested");
    return r;
  } catch (const SqlError& e) {
    sqlite3_exec(db_, "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
    if (e.rc == kAttachPending) {
      attach_wanted_ = true;
      return ERROR_BUSY;
    }
    return MapError(e, file);
  } catch (const std::bad_alloc&) {
    sqlite3_exec(db_, "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace platform::detail
