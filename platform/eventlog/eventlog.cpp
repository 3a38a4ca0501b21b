#include "platform/eventlog/eventlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/registry/local_registry.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/registry/sqlite_file.h"
#include "platform/text/text.h"

extern char** environ;

namespace platform {

namespace {

using detail::Stmt;

thread_local std::string t_last_message;

#define TV_EVENT_TABLES                                                                \
  "CREATE TABLE logs(name TEXT PRIMARY KEY, generation INTEGER NOT NULL DEFAULT 0);"   \
  "CREATE TABLE records(log TEXT NOT NULL, recno INTEGER NOT NULL, generated INTEGER," \
  " written INTEGER, type INTEGER, category INTEGER, event_id INTEGER, uid INTEGER,"   \
  " user BLOB, computer BLOB, source BLOB, nstrings INTEGER, strings BLOB, data BLOB," \
  " plain_user INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(log, recno));"

const char kLogSchema[] =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);"
    "INSERT INTO meta VALUES('kind','eventlog'),('format','1');" TV_EVENT_TABLES;
const char kSecuritySchema[] =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);"
    "INSERT INTO meta VALUES('kind','eventlog-security'),('format','1');" TV_EVENT_TABLES;
const char kBackupSchema[] =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);"
    "INSERT INTO meta VALUES('kind','eventlog-backup'),('format','1');" TV_EVENT_TABLES;

struct Store {
  std::mutex mu;
  detail::SqliteConn conn;
  bool absent = false;
  // The spool folder as its last merge began (device, inode, change time):
  // unchanged since, it holds nothing new.
  bool spool_seen = false;
  struct stat spool {};
  // Files made before records carried the plain-user mark lack its column
  // until a writer adds it; their records read as unmarked.
  bool has_mark = true;
};

constexpr char kMarkColumn[] = "plain_user";

bool HasMarkColumn(sqlite3* db) {
  Stmt q(db, "SELECT 1 FROM pragma_table_info('records', 'l') WHERE name=?1");
  q.BindText(1, kMarkColumn);
  return q.Step();
}

// Looks for the mark's column; a writable store adds it when it is missing
// (one writer adds it, the others find it there).
DWORD PrepareMarkColumn(Store& store, bool writable) {
  DWORD e = store.conn.Run(false, [&]() -> DWORD {
    store.has_mark = HasMarkColumn(store.conn.db());
    return ERROR_SUCCESS;
  });
  if (e != ERROR_SUCCESS || store.has_mark || !writable) return e;
  return store.conn.Run(true, [&]() -> DWORD {
    sqlite3* db = store.conn.db();
    if (!HasMarkColumn(db)) {
      detail::Exec(db, "ALTER TABLE l.records ADD COLUMN plain_user INTEGER NOT NULL DEFAULT 0");
    }
    store.has_mark = true;
    return ERROR_SUCCESS;
  });
}

bool IsSecurity(std::string_view log) { return detail::FoldName(log) == "SECURITY"; }

// The log names the system knows; anything else reads as Application.
std::string CanonicalLog(std::string_view log) {
  std::string f = detail::FoldName(log);
  if (f == "SYSTEM") return "System";
  if (f == "SECURITY") return "Security";
  return "Application";
}

std::string LogFile(bool security) { return MachineRoot() + (security ? "/eventlog-security.db" : "/eventlog.db"); }

// Records of users who are no administrators wait here, one file each,
// until an administrator's process (a writer or reader of the log) merges
// them: the helper that writes them for such a user never opens the log,
// so nothing its invoker does to it (a stop) holds a lock the services
// wait for. The folder is root's and the administrators' group's alone.
std::string SpoolFolder() { return MachineRoot() + "/eventlog-spool"; }
constexpr mode_t kSpoolMode = 02770;

void MakeSpoolFolder() {
  const std::string dir = SpoolFolder();
  if (::mkdir(dir.c_str(), 0700) != 0) return;  // there already, or not ours to make
  const gid_t adm = detail::AdminGroup();
  if (adm != static_cast<gid_t>(-1)) (void)::chown(dir.c_str(), ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1), adm);
  (void)::chmod(dir.c_str(), kSpoolMode);
}

std::shared_ptr<Store> OpenStore(bool security, bool writable, DWORD* error) {
  static std::mutex mu;
  static pid_t owner = 0;
  static std::map<std::string, std::shared_ptr<Store>>* stores = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (stores == nullptr || owner != ::getpid()) {
    stores = new std::map<std::string, std::shared_ptr<Store>>();  // parent's are left alone
    owner = ::getpid();
  }
  std::string path = LogFile(security);
  std::string cache_key = path + (writable ? "\x01w" : "\x01r");
  auto it = stores->find(cache_key);
  if (it != stores->end() && !it->second->absent) return it->second;
  auto store = std::make_shared<Store>();
  if (writable) MakeDirs(MachineRoot());
  if (writable && !security) MakeSpoolFolder();
  std::vector<detail::FileSpec> files;
  // Records name every job's user and command: all logs are for the
  // administrators (others write through the set-group-id helper).
  files.push_back({"l", path, static_cast<mode_t>(0660), security ? kSecuritySchema : kLogSchema,
                   security ? "eventlog-security" : "eventlog", writable});
  DWORD e = store->conn.Open(files, "event log", ERROR_EVENTLOG_FILE_CORRUPT, ERROR_WRITE_FAULT);
  if (e == ERROR_SUCCESS) e = PrepareMarkColumn(*store, writable);
  if (e == ERROR_FILE_NOT_FOUND && !writable) {
    store->absent = true;
  } else if (e != ERROR_SUCCESS) {
    t_last_message = store->conn.last_message();
    *error = e;
    return nullptr;
  }
  (*stores)[cache_key] = store;
  return store;
}

DWORD RunOn(Store& store, bool write, const std::function<DWORD()>& fn, DWORD if_absent) {
  std::lock_guard<std::mutex> lock(store.mu);
  if (store.absent) return if_absent;
  DWORD r = store.conn.Run(write, fn);
  if (r != ERROR_SUCCESS && !store.conn.last_message().empty() && r != ERROR_HANDLE_EOF &&
      r != ERROR_INVALID_PARAMETER && r != ERROR_EVENTLOG_FILE_CHANGED) {
    t_last_message = store.conn.last_message();
  }
  return r;
}

std::string JoinStrings(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) {
    out += s.substr(0, s.find('\0'));
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> SplitStrings(const std::string& blob, std::int64_t count) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (std::int64_t i = 0; i < count && pos <= blob.size(); ++i) {
    size_t nul = blob.find('\0', pos);
    if (nul == std::string::npos) nul = blob.size();
    out.push_back(blob.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return out;
}

const char* TypeWord(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    case EVENTLOG_SUCCESS: return "success";
    default: return "unknown";
  }
}

int SyslogPriority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// One UTF-8 line, control characters (CR LF inside strings) as spaces.
void SendToSyslog(const EventRecord& r) {
  char head[160];
  std::snprintf(head, sizeof head, "%s %s id=0x%08X category=%u user=", r.log.c_str(), TypeWord(r.event_type),
                static_cast<unsigned>(r.event_id), static_cast<unsigned>(r.category));
  std::string text = std::string(head) + r.user + " source=" + r.source + ":";
  for (const std::string& s : r.strings) text += " [" + s + "]";
  std::string line = Utf8FromCp932(text);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  ::syslog(LOG_USER | SyslogPriority(r.event_type), "%s", line.c_str());
}

// One row of l.records (the live log and its backups share the table).
constexpr const char* kInsertRecordSql =
    "INSERT INTO l.records(log, recno, generated, written, type, category, event_id, uid,"
    " user, computer, source, nstrings, strings, data, plain_user)"
    " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";

void StepInsert(Stmt& ins, const EventRecord& r, DWORD recno) {
  ins.BindText(1, r.log)
      .Bind(2, recno)
      .Bind(3, r.time_generated)
      .Bind(4, r.time_written)
      .Bind(5, r.event_type)
      .Bind(6, r.category)
      .Bind(7, r.event_id)
      .Bind(8, r.uid)
      .Bind(9, r.user)
      .Bind(10, r.computer)
      .Bind(11, r.source)
      .Bind(12, static_cast<std::int64_t>(r.strings.size()))
      .Bind(13, JoinStrings(r.strings))
      .Bind(14, r.data)
      .Bind(15, r.plain_user ? 1 : 0);
  ins.Step();
}

void InsertRecord(detail::SqliteConn& conn, const EventRecord& r, DWORD* recno) {
  sqlite3* db = conn.db();
  Stmt next(db, "SELECT coalesce(max(recno), 0) + 1 FROM l.records WHERE log=?1");
  next.BindText(1, r.log);
  next.Step();
  *recno = static_cast<DWORD>(next.Int(0));
  Stmt ins(db, kInsertRecordSql);
  StepInsert(ins, r, *recno);
}

void ReadRow(Stmt& st, EventRecord* r) {
  r->log = st.Blob(0);
  r->record_number = static_cast<DWORD>(st.Int(1));
  r->time_generated = static_cast<DWORD>(st.Int(2));
  r->time_written = static_cast<DWORD>(st.Int(3));
  r->event_type = static_cast<WORD>(st.Int(4));
  r->category = static_cast<WORD>(st.Int(5));
  r->event_id = static_cast<DWORD>(st.Int(6));
  r->uid = static_cast<std::uint32_t>(st.Int(7));
  r->user = st.Blob(8);
  r->computer = st.Blob(9);
  r->source = st.Blob(10);
  r->strings = SplitStrings(st.Blob(12), st.Int(11));
  r->data = st.Blob(13);
  r->plain_user = st.Int(14) != 0;
}

std::string Columns(const Store& store) {
  return std::string(
             "log, recno, generated, written, type, category, event_id, uid, user, computer, source,"
             " nstrings, strings, data, ") +
         (store.has_mark ? kMarkColumn : "0");
}

// Helper request: "TVEL1", then u16 type, u16 category, u32 id, u32 count,
// per string u32 length + bytes, u32 data length + bytes, u32 log length +
// log name, u32 source length + source (all little-endian).
void PutU32(std::string* s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}
void PutBytes(std::string* s, std::string_view b) {
  PutU32(s, static_cast<std::uint32_t>(b.size()));
  s->append(b.data(), b.size());
}
struct Reader {
  std::string_view in;
  bool ok = true;
  std::uint32_t U32() {
    if (in.size() < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
    in.remove_prefix(4);
    return v;
  }
  std::string Bytes(std::uint32_t limit) {
    std::uint32_t n = U32();
    if (!ok || n > in.size() || n > limit) {
      ok = false;
      return {};
    }
    std::string b(in.substr(0, n));
    in.remove_prefix(n);
    return b;
  }
};

}  // namespace

std::string EncodeHelperRequest(const EventRecord& r) {
  std::string s = "TVEL1";
  PutU32(&s, static_cast<std::uint32_t>(r.event_type) | static_cast<std::uint32_t>(r.category) << 16);
  PutU32(&s, r.event_id);
  PutU32(&s, static_cast<std::uint32_t>(r.strings.size()));
  for (const std::string& str : r.strings) PutBytes(&s, str);
  PutBytes(&s, r.data);
  PutBytes(&s, r.log);
  PutBytes(&s, r.source);
  return s;
}

namespace {

std::string HelperPath() {
  const char* env = std::getenv("TAVO_EVENTLOG_HELPER");
  if (env != nullptr && *env != '\0') return env;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    if (::access((dir + "tvp-eventlog").c_str(), X_OK) == 0) return dir + "tvp-eventlog";
  }
  std::string folder = InstallFolder();
  if (!folder.empty()) return folder + "/tvp-eventlog";
  return {};
}

// Hands the record to the helper program, which may write the log.
DWORD WriteThroughHelper(const EventRecord& r) {
  std::string helper = HelperPath();
  if (helper.empty() || ::access(helper.c_str(), X_OK) != 0) {
    t_last_message = "event log: not an administrator, and the helper tvp-eventlog was not found";
    return ERROR_ACCESS_DENIED;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Win32FromErrno(errno);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), 0);
  char arg0[] = "tvp-eventlog";
  char arg1[] = "write";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  read_end = UniqueFd();
  if (rc != 0) return Win32FromErrno(rc);
  std::string req = EncodeHelperRequest(r);
  const char* p = req.data();
  size_t left = req.size();
  while (left > 0) {
    ssize_t w = ::write(write_end.get(), p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  write_end = UniqueFd();  // the helper reads to the end before it exits
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return ERROR_GEN_FAILURE;
  // The helper exits with 0 or with the low byte of the error (5, 1500...).
  int code = WEXITSTATUS(status);
  if (code == 0) return ERROR_SUCCESS;
  if (code == (ERROR_EVENTLOG_FILE_CORRUPT & 0xFF)) return ERROR_EVENTLOG_FILE_CORRUPT;
  return code == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
}

// A spooled record: "TVES1", then u32 time generated, u32 uid, u32 the
// plain-user mark, user, computer, log and source (u32 length + bytes),
// u16 type + u16 category, u32 id, u32 count, per string u32 length +
// bytes, u32 data length + bytes (all little-endian).
std::string EncodeSpooled(const EventRecord& r) {
  std::string s = "TVES1";
  PutU32(&s, r.time_generated);
  PutU32(&s, r.uid);
  PutU32(&s, r.plain_user ? 1 : 0);
  PutBytes(&s, r.user);
  PutBytes(&s, r.computer);
  PutBytes(&s, r.log);
  PutBytes(&s, r.source);
  PutU32(&s, static_cast<std::uint32_t>(r.event_type) | static_cast<std::uint32_t>(r.category) << 16);
  PutU32(&s, r.event_id);
  PutU32(&s, static_cast<std::uint32_t>(r.strings.size()));
  for (const std::string& str : r.strings) PutBytes(&s, str);
  PutBytes(&s, r.data);
  return s;
}

bool DecodeSpooled(std::string_view in, EventRecord* r) {
  if (in.substr(0, 5) != "TVES1") return false;
  Reader rd{in.substr(5)};
  r->time_generated = rd.U32();
  r->uid = rd.U32();
  r->plain_user = rd.U32() != 0;
  r->user = rd.Bytes(256);
  r->computer = rd.Bytes(256);
  r->log = rd.Bytes(64);
  r->source = rd.Bytes(256);
  const std::uint32_t tc = rd.U32();
  r->event_type = static_cast<WORD>(tc);
  r->category = static_cast<WORD>(tc >> 16);
  r->event_id = rd.U32();
  const std::uint32_t count = rd.U32();
  if (!rd.ok || count > kMaxInsertionStrings) return false;
  r->strings.clear();
  for (std::uint32_t i = 0; i < count && rd.ok; ++i) r->strings.push_back(rd.Bytes(kMaxEventData));
  r->data = rd.Bytes(kMaxEventData);
  return rd.ok && rd.in.empty() && (r->log == "Application" || r->log == "System") && !r->source.empty();
}

// The spool folder for the helper's borrowed group: root's and the
// administrators' group's, open to no one else (so no one else reaches
// the files in it), never a link; none when it is not.
UniqueFd OpenSpoolFolder() {
  UniqueFd fd(::open(SpoolFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    t_last_message = "event log: the spool folder " + SpoolFolder() + " cannot be opened: " + std::strerror(errno);
    return UniqueFd();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != 0 || st.st_gid != detail::AdminGroup() || (st.st_mode & 07) != 0) {
    t_last_message =
        "event log: the spool folder " + SpoolFolder() + " is not root's and the administrators' group's alone";
    return UniqueFd();
  }
  return fd;
}

// Writes the record into the spool folder whole: aside under a name the
// merge passes over, then renamed to its own name, which sorts by time.
DWORD SpoolRecord(const EventRecord& r) {
  const UniqueFd dir = OpenSpoolFolder();
  if (!dir.ok()) return ERROR_ACCESS_DENIED;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint32_t salt = 0;
  if (::getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt))
    salt = static_cast<std::uint32_t>(now.tv_nsec);
  char name[96];
  std::snprintf(name, sizeof name, "r-%012lld-%09ld-%d-%08x", static_cast<long long>(now.tv_sec), now.tv_nsec,
                static_cast<int>(::getpid()), static_cast<unsigned>(salt));
  const std::string final_name = name;
  const std::string aside = ".w-" + final_name;
  const std::string bytes = EncodeSpooled(r);
  DWORD e = ERROR_SUCCESS;
  UniqueFd fd(::openat(dir.get(), aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd.ok()) {
    e = Win32FromErrno(errno);
  } else {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0 && e == ERROR_SUCCESS) {
      ssize_t w = ::write(fd.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        e = w < 0 ? Win32FromErrno(errno) : ERROR_WRITE_FAULT;
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (e == ERROR_SUCCESS && ::fdatasync(fd.get()) != 0) e = Win32FromErrno(errno);
    fd = UniqueFd();
    if (e == ERROR_SUCCESS && ::renameat(dir.get(), aside.c_str(), dir.get(), final_name.c_str()) != 0) {
      e = Win32FromErrno(errno);
    }
    if (e != ERROR_SUCCESS) ::unlinkat(dir.get(), aside.c_str(), 0);
  }
  if (e != ERROR_SUCCESS) {
    t_last_message = "event log: a record cannot be written to " + SpoolFolder() + ": " + std::strerror(errno);
  }
  return e == ERROR_DISK_FULL ? e : e == ERROR_SUCCESS ? e : ERROR_WRITE_FAULT;
}

bool SameSpoolState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Moves the spooled records into the log (an administrator's process,
// the store opened to write). Each file is first claimed by a rename, so
// that two mergers never take the same one; a claim whose merger died is
// taken again. Quietly nothing when the folder holds nothing new.
void MergeSpool(Store& store) {
  const std::string dir = SpoolFolder();
  struct stat before {};
  if (::stat(dir.c_str(), &before) != 0) return;
  {
    std::lock_guard<std::mutex> lock(store.mu);
    if (store.absent || (store.spool_seen && SameSpoolState(before, store.spool))) return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string claim = ".c-" + std::to_string(::getpid()) + "-";
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> claimed;  // the names taken, each "r-..."
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    std::string from;
    std::string base;
    if (name.rfind("r-", 0) == 0) {
      from = name;
      base = name;
    } else if (name.rfind(".c-", 0) == 0) {
      const size_t dash = name.find('-', 3);
      if (dash == std::string::npos) continue;
      const long pid = std::strtol(name.c_str() + 3, nullptr, 10);
      if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      from = name;
      base = name.substr(dash + 1);
    } else if (name.rfind(".w-", 0) == 0) {
      // A helper that was ended while it wrote: gone after a while.
      struct stat st {};
      if (::stat((dir + "/" + name).c_str(), &st) == 0 && now - st.st_ctime > 600) {
        ::unlink((dir + "/" + name).c_str());
      }
      continue;
    } else {
      continue;
    }
    if (::rename((dir + "/" + from).c_str(), (dir + "/" + claim + base).c_str()) == 0) claimed.push_back(base);
  }
  ::closedir(d);
  std::sort(claimed.begin(), claimed.end());
  std::vector<EventRecord> records;
  std::vector<std::string> taken;
  for (const std::string& base : claimed) {
    const std::string path = dir + "/" + claim + base;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    std::string bytes;
    bool ok = fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size <= static_cast<off_t>(8) * kMaxEventData + 4096;
    if (ok) {
      bytes.resize(static_cast<size_t>(st.st_size));
      ok = ::pread(fd.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
    fd = UniqueFd();
    EventRecord r;
    // The file's owner is who ran the helper: the record says the same.
    if (ok && DecodeSpooled(bytes, &r) && r.uid == st.st_uid) {
      r.time_written = static_cast<DWORD>(now);
      r.plain_user = true;  // only the helper writes here, for plain users
      records.push_back(std::move(r));
      taken.push_back(path);
    } else {
      detail::ReportStoreProblem("event log: the spooled record " + path + " is not one the helper wrote; removed");
      ::unlink(path.c_str());
    }
  }
  DWORD e = ERROR_SUCCESS;
  if (!records.empty()) {
    e = RunOn(
        store, true,
        [&]() -> DWORD {
          for (const EventRecord& r : records) {
            DWORD recno = 0;
            InsertRecord(store.conn, r, &recno);
          }
          return ERROR_SUCCESS;
        },
        ERROR_WRITE_FAULT);
  }
  if (e == ERROR_SUCCESS) {
    for (const std::string& path : taken) ::unlink(path.c_str());
    std::lock_guard<std::mutex> lock(store.mu);
    store.spool = before;
    store.spool_seen = true;
  } else {
    // Back under their names, for the next merge.
    for (const std::string& base : claimed) {
      (void)::rename((dir + "/" + claim + base).c_str(), (dir + "/" + base).c_str());
    }
  }
}

DWORD StoreRecord(EventRecord& r) {
  SendToSyslog(r);
  const bool security = IsSecurity(r.log);
  if (!detail::CallerIsAdministrator()) {
    if (security) return ERROR_ACCESS_DENIED;
    return WriteThroughHelper(r);
  }
  DWORD error = ERROR_WRITE_FAULT;
  auto store = OpenStore(security, true, &error);
  if (store == nullptr) return error;
  // Users' records that came before this one go in first.
  if (!security) MergeSpool(*store);
  return RunOn(
      *store, true,
      [&]() -> DWORD {
        DWORD recno = 0;
        InsertRecord(store->conn, r, &recno);
        r.record_number = recno;
        return ERROR_SUCCESS;
      },
      ERROR_WRITE_FAULT);
}

// The helper runs with a borrowed group for any local user, who names the
// machine root (TAVO_MACHINE_ROOT): a program of his writes the log of the
// instance it runs against. The helper writes there only when that is an
// instance's root: every folder of its resolved path is root's and written
// by no one else (root's, the administrators' group's, or a sticky folder
// such as /tmp above the root), and the log is a regular file of the
// administrators' group. The resolved path is used from here on, so that no
// link of the caller's can point elsewhere once the check is done.
DWORD CheckBorrowedMachineRoot() {
  char* resolved = ::realpath(MachineRoot().c_str(), nullptr);
  if (resolved == nullptr) return ERROR_ACCESS_DENIED;
  const std::string root = resolved;
  std::free(resolved);
  const gid_t adm = detail::AdminGroup();
  std::vector<std::string> folders{"/"};
  for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
    folders.push_back(root.substr(0, slash));
  }
  if (root != "/") folders.push_back(root);
  for (size_t i = 0; i < folders.size(); ++i) {
    struct stat st {};
    if (::lstat(folders[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
      return ERROR_ACCESS_DENIED;
    }
    const bool others_write =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != adm);
    const bool last = i + 1 == folders.size();
    if (others_write && (last || (st.st_mode & S_ISVTX) == 0)) return ERROR_ACCESS_DENIED;
  }
  if (::setenv("TAVO_MACHINE_ROOT", root.c_str(), 1) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  struct stat file {};
  const std::string path = LogFile(false);
  if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_gid != adm) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

bool ServerIsLocal(std::string_view server) {
  std::string s(server);
  while (s.size() >= 2 && s.compare(0, 2, "\\\\") == 0) s.erase(0, 2);
  return IsOwnMachineName(s);
}

}  // namespace

// ---- sources ----

EventSource::EventSource() = default;
EventSource::~EventSource() = default;
EventSource::EventSource(EventSource&&) noexcept = default;
EventSource& EventSource::operator=(EventSource&&) noexcept = default;

DWORD EventSource::Register(std::string_view server, std::string_view source) {
  if (source.empty()) return ERROR_INVALID_PARAMETER;
  if (!ServerIsLocal(server)) return ERROR_BAD_NETPATH;
  source_.assign(source.data(), source.size());
  log_ = EventSourceLog(source);
  return ERROR_SUCCESS;
}

void EventSource::Deregister() {
  source_.clear();
  log_.clear();
}

DWORD EventSource::Report(WORD type, WORD category, DWORD event_id, const std::vector<std::string>& strings,
                          const void* data, DWORD data_size) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (strings.size() > kMaxInsertionStrings || data_size > kMaxEventData || (data == nullptr && data_size != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  EventRecord r;
  r.log = log_;
  r.source = source_;
  r.event_type = type;
  r.category = category;
  r.event_id = event_id;
  r.time_generated = r.time_written = static_cast<DWORD>(std::time(nullptr));
  r.uid = ::getuid();  // the real user: a set-id program reports who ran it
  r.user = detail::UserName(::getuid());
  r.computer = ComputerName();
  r.strings = strings;
  if (data_size != 0) r.data.assign(static_cast<const char*>(data), data_size);
  return StoreRecord(r);
}

DWORD EventSource::Report(WORD type, WORD category, DWORD event_id, WORD count, const char* const* strings,
                          DWORD data_size, const void* data) {
  std::vector<std::string> list;
  if (count != 0 && strings == nullptr) return ERROR_INVALID_PARAMETER;
  for (WORD i = 0; i < count; ++i) list.emplace_back(strings[i] != nullptr ? strings[i] : "");
  return Report(type, category, event_id, list, data, data_size);
}

DWORD WriteEventFromHelper(int fd) {
  std::string in;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > 4 * kMaxEventData) return ERROR_INVALID_PARAMETER;
  }
  if (in.compare(0, 5, "TVEL1") != 0) return ERROR_INVALID_PARAMETER;
  Reader rd{std::string_view(in).substr(5)};
  EventRecord r;
  std::uint32_t tc = rd.U32();
  r.event_type = static_cast<WORD>(tc);
  r.category = static_cast<WORD>(tc >> 16);
  r.event_id = rd.U32();
  std::uint32_t count = rd.U32();
  if (count > kMaxInsertionStrings) return ERROR_INVALID_PARAMETER;
  for (std::uint32_t i = 0; i < count && rd.ok; ++i) r.strings.push_back(rd.Bytes(kMaxEventData));
  r.data = rd.Bytes(kMaxEventData);
  (void)rd.Bytes(64);  // the log the caller found for the source: looked up again here
  r.source = rd.Bytes(256);
  if (!rd.ok || r.source.empty()) return ERROR_INVALID_PARAMETER;
  const bool admin = detail::CallerIsAdministrator();
  const bool borrowed = ::getegid() != ::getgid() || ::geteuid() != ::getuid();
  // Only the administrators' group lets this process write the log: its
  // own (a caller who is one) or the one the installed helper borrows.
  if (!admin && !(borrowed && ::getegid() == detail::AdminGroup())) return ERROR_ACCESS_DENIED;
  if (borrowed) {
    DWORD e = CheckBorrowedMachineRoot();
    if (e != ERROR_SUCCESS) return e;
  }
  r.log = EventSourceLog(r.source);
  if (IsSecurity(r.log)) return ERROR_ACCESS_DENIED;
  // Everything that says who and where comes from here, not the request.
  r.uid = ::getuid();
  r.user = detail::UserName(::getuid());
  r.computer = ComputerName();
  r.time_generated = r.time_written = static_cast<DWORD>(std::time(nullptr));
  // A record of a user who is no administrator may name any source and id
  // (a service's start among them): the mark goes with it to every reader.
  r.plain_user = !admin;
  SendToSyslog(r);
  // Not an administrator: the record is handed over, the log not opened.
  if (!admin) return SpoolRecord(r);
  DWORD error = ERROR_WRITE_FAULT;
  auto store = OpenStore(false, true, &error);
  if (store == nullptr) return error;
  return RunOn(
      *store, true,
      [&]() -> DWORD {
        DWORD recno = 0;
        InsertRecord(store->conn, r, &recno);
        return ERROR_SUCCESS;
      },
      ERROR_WRITE_FAULT);
}

// ---- registration and catalogue ----

DWORD AddEventSource(std::string_view log, std::string_view source) {
  if (source.empty() || source.find('\\') != std::string_view::npos) return ERROR_INVALID_PARAMETER;
  RegKey key;
  return key.Create(RegRoot::LocalMachine,
                    std::string(kEventLogKey) + "\\" + CanonicalLog(log) + "\\" + std::string(source));
}

DWORD RemoveEventSource(std::string_view log, std::string_view source) {
  RegKey key;
  DWORD e = key.Open(RegRoot::LocalMachine, std::string(kEventLogKey) + "\\" + CanonicalLog(log), KEY_ALL_ACCESS);
  if (e != ERROR_SUCCESS) return e;
  return key.DeleteTree(source);
}

std::string EventSourceLog(std::string_view source) {
  RegKey logs;
  if (logs.Open(RegRoot::LocalMachine, kEventLogKey) != ERROR_SUCCESS) return "Application";
  std::string name;
  for (DWORD i = 0; logs.EnumKey(i, &name) == ERROR_SUCCESS; ++i) {
    RegKey src;
    if (src.Open(logs, name + "\\" + std::string(source)) == ERROR_SUCCESS) return CanonicalLog(name);
  }
  return "Application";
}

namespace {
std::string MessageValueName(DWORD id) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X", static_cast<unsigned>(id));
  return name;
}
}  // namespace

DWORD SetEventMessage(std::string_view log, std::string_view source, DWORD event_id, std::string_view text) {
  RegKey key;
  DWORD e = key.Create(RegRoot::LocalMachine, std::string(kEventLogKey) + "\\" + CanonicalLog(log) + "\\" +
                                                  std::string(source) + "\\Messages");
  if (e != ERROR_SUCCESS) return e;
  return key.SetString(MessageValueName(event_id), text);
}

std::string FormatInsertions(std::string_view text, const std::vector<std::string>& strings) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (detail::IsLeadByte(c) && i + 1 < text.size()) {
      out += text[i];
      out += text[++i];
      continue;
    }
    if (c != '%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char n = text[i + 1];
    if (n == '%') {
      out += '%';
      ++i;
    } else if (n >= '1' && n <= '9') {
      size_t j = i + 1;
      unsigned index = 0;
      while (j < text.size() && j < i + 3 && text[j] >= '0' && text[j] <= '9') {
        index = index * 10 + static_cast<unsigned>(text[j] - '0');
        ++j;
      }
      if (index >= 1 && index <= strings.size()) {
        out += strings[index - 1];
      } else {
        out.append(text.substr(i, j - i));  // kept as written: no such string
      }
      i = j - 1;
    } else {
      out += '%';
    }
  }
  return out;
}

DWORD FormatEventMessage(const EventRecord& record, std::string* text) {
  RegKey key;
  std::string msg;
  if (key.Open(RegRoot::LocalMachine, std::string(kEventLogKey) + "\\" + CanonicalLog(record.log) + "\\" +
                                          record.source + "\\Messages") == ERROR_SUCCESS &&
      key.GetString(MessageValueName(record.event_id), &msg) == ERROR_SUCCESS) {
    *text = FormatInsertions(msg, record.strings);
    return ERROR_SUCCESS;
  }
  char head[96];
  std::snprintf(head, sizeof head, "(event 0x%08X of %s has no message text)", static_cast<unsigned>(record.event_id),
                "");
  *text = head;
  text->insert(text->find(" has no"), record.source);
  for (const std::string& s : record.strings) *text += " " + s;
  return ERROR_FILE_NOT_FOUND;
}

std::string EventLogLastMessage() { return t_last_message; }

// ---- reading ----

struct EventLogReader::State {
  std::shared_ptr<Store> store;
  std::unique_ptr<Store> own;  // a backup file opened by this handle
  std::string log;
  std::int64_t generation = 0;
  std::int64_t position = 0;  // last record read, 0 before the first read
  bool backward_started = false;
  bool security = false;
  Store& s() { return own ? *own : *store; }
  // Users' spooled records join the live log before it is read.
  void Merge() {
    if (!own && !security && store != nullptr) MergeSpool(*store);
  }
};

EventLogReader::EventLogReader() = default;
EventLogReader::~EventLogReader() = default;
EventLogReader::EventLogReader(EventLogReader&&) noexcept = default;
EventLogReader& EventLogReader::operator=(EventLogReader&&) noexcept = default;

bool EventLogReader::valid() const { return state_ != nullptr; }
void EventLogReader::Close() { state_.reset(); }
const std::string& EventLogReader::log() const {
  static const std::string kNone;
  return state_ ? state_->log : kNone;
}

namespace {
std::int64_t Generation(sqlite3* db, const std::string& log) {
  Stmt g(db, "SELECT generation FROM l.logs WHERE name=?1");
  g.BindText(1, log);
  return g.Step() ? g.Int(0) : 0;
}
}  // namespace

DWORD EventLogReader::Open(std::string_view server, std::string_view log) {
  Close();
  if (!ServerIsLocal(server)) return ERROR_BAD_NETPATH;
  auto st = std::make_unique<State>();
  st->log = CanonicalLog(log);
  st->security = IsSecurity(st->log);
  // The records name every job's user and command: every log is for the
  // administrators (by the caller's real ids), whatever the file allows.
  if (!detail::CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
  DWORD error = ERROR_OPEN_FAILED;
  st->store = OpenStore(st->security, true, &error);
  if (st->store == nullptr) return error;
  if (!st->security) MergeSpool(*st->store);
  DWORD e = RunOn(
      *st->store, false,
      [&]() -> DWORD {
        st->generation = Generation(st->store->conn.db(), st->log);
        return ERROR_SUCCESS;
      },
      ERROR_SUCCESS);
  if (e != ERROR_SUCCESS) return e;
  state_ = std::move(st);
  return ERROR_SUCCESS;
}

DWORD EventLogReader::OpenBackup(std::string_view server, const std::string& file) {
  Close();
  if (!ServerIsLocal(server)) return ERROR_BAD_NETPATH;
  auto st = std::make_unique<State>();
  st->own = std::make_unique<Store>();
  std::vector<detail::FileSpec> files;
  files.push_back({"l", file, 0640, kBackupSchema, "eventlog-backup", false});
  DWORD e = st->own->conn.Open(files, "event log backup", ERROR_EVENTLOG_FILE_CORRUPT, ERROR_READ_FAULT);
  if (e != ERROR_SUCCESS) {
    t_last_message = st->own->conn.last_message();
    return e;
  }
  e = RunOn(
      *st->own, false,
      [&]() -> DWORD {
        Stmt l(st->own->conn.db(), "SELECT value FROM l.meta WHERE name='log'");
        st->log = l.Step() ? l.Blob(0) : "Application";
        st->own->has_mark = HasMarkColumn(st->own->conn.db());
        return ERROR_SUCCESS;
      },
      ERROR_FILE_NOT_FOUND);
  if (e != ERROR_SUCCESS) return e;
  state_ = std::move(st);
  return ERROR_SUCCESS;
}

DWORD EventLogReader::Read(DWORD flags, DWORD record_number, EventRecord* record) {
  if (!state_) return ERROR_INVALID_HANDLE;
  const bool seq = (flags & EVENTLOG_SEQUENTIAL_READ) != 0;
  const bool seek = (flags & EVENTLOG_SEEK_READ) != 0;
  const bool fwd = (flags & EVENTLOG_FORWARDS_READ) != 0;
  const bool back = (flags & EVENTLOG_BACKWARDS_READ) != 0;
  if (seq == seek || fwd == back || record == nullptr) return ERROR_INVALID_PARAMETER;
  State& st = *state_;
  st.Merge();
  return RunOn(
      st.s(), false,
      [&]() -> DWORD {
        sqlite3* db = st.s().conn.db();
        if (!st.own && Generation(db, st.log) != st.generation) return ERROR_EVENTLOG_FILE_CHANGED;
        std::string sql = "SELECT " + Columns(st.s()) + " FROM l.records WHERE log=?1 AND ";
        std::int64_t arg = 0;
        if (seek) {
          sql += "recno=?2";
          arg = record_number;
        } else if (fwd) {
          sql += "recno>?2 ORDER BY recno LIMIT 1";
          arg = st.position;
        } else if (!st.backward_started && st.position == 0) {
          sql += "recno>?2 ORDER BY recno DESC LIMIT 1";
        } else {
          sql += "recno<?2 ORDER BY recno DESC LIMIT 1";
          arg = st.position;
        }
        Stmt q(db, sql.c_str());
        q.BindText(1, st.log).Bind(2, arg);
        if (!q.Step()) return seek ? ERROR_INVALID_PARAMETER : ERROR_HANDLE_EOF;
        ReadRow(q, record);
        st.position = record->record_number;
        st.backward_started = back;
        return ERROR_SUCCESS;
      },
      seek ? ERROR_INVALID_PARAMETER : ERROR_HANDLE_EOF);
}

DWORD EventLogReader::GetNumberOfRecords(DWORD* count) {
  if (!state_) return ERROR_INVALID_HANDLE;
  *count = 0;
  state_->Merge();
  return RunOn(
      state_->s(), false,
      [&]() -> DWORD {
        Stmt q(state_->s().conn.db(), "SELECT count(*) FROM l.records WHERE log=?1");
        q.BindText(1, state_->log);
        q.Step();
        *count = static_cast<DWORD>(q.Int(0));
        return ERROR_SUCCESS;
      },
      ERROR_SUCCESS);
}

DWORD EventLogReader::GetOldestRecord(DWORD* record_number) {
  if (!state_) return ERROR_INVALID_HANDLE;
  *record_number = 0;
  state_->Merge();
  return RunOn(
      state_->s(), false,
      [&]() -> DWORD {
        Stmt q(state_->s().conn.db(), "SELECT coalesce(min(recno), 0) FROM l.records WHERE log=?1");
        q.BindText(1, state_->log);
        q.Step();
        *record_number = static_cast<DWORD>(q.Int(0));
        return ERROR_SUCCESS;
      },
      ERROR_SUCCESS);
}

DWORD EventLogReader::Backup(const std::string& file) {
  if (!state_) return ERROR_INVALID_HANDLE;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
  state_->Merge();
  std::vector<EventRecord> records;
  DWORD e = RunOn(
      state_->s(), false,
      [&]() -> DWORD {
        records.clear();
        Stmt q(state_->s().conn.db(),
               ("SELECT " + Columns(state_->s()) + " FROM l.records WHERE log=?1 ORDER BY recno").c_str());
        q.BindText(1, state_->log);
        while (q.Step()) {
          records.emplace_back();
          ReadRow(q, &records.back());
        }
        return ERROR_SUCCESS;
      },
      ERROR_SUCCESS);
  if (e != ERROR_SUCCESS) return e;
  Store out;
  std::vector<detail::FileSpec> files;
  // A backup stays with the administrators, as the log does.
  files.push_back({"l", file, static_cast<mode_t>(0660), kBackupSchema, "eventlog-backup", true});
  e = out.conn.Open(files, "event log backup", ERROR_EVENTLOG_FILE_CORRUPT, ERROR_WRITE_FAULT);
  if (e != ERROR_SUCCESS) {
    t_last_message = out.conn.last_message();
    return e;
  }
  e = RunOn(
      out, true,
      [&]() -> DWORD {
        sqlite3* db = out.conn.db();
        Stmt m(db, "INSERT OR REPLACE INTO l.meta VALUES('log', ?1)");
        m.BindText(1, state_->log);
        m.Step();
        Stmt ins(db, kInsertRecordSql);
        for (const EventRecord& r : records) {
          ins.Reset();
          StepInsert(ins, r, r.record_number);
        }
        return ERROR_SUCCESS;
      },
      ERROR_WRITE_FAULT);
  // The persistent journal of a finished backup is of no use beside it.
  ::unlink((file + "-journal").c_str());
  return e;
}

DWORD EventLogReader::Clear(const std::string& backup_file) {
  if (!state_) return ERROR_INVALID_HANDLE;
  if (state_->own) return ERROR_INVALID_HANDLE;  // a backup file is read-only
  if (!detail::CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
  if (!backup_file.empty()) {
    DWORD e = Backup(backup_file);
    if (e != ERROR_SUCCESS) return e;
  }
  DWORD error = ERROR_WRITE_FAULT;
  auto store = OpenStore(state_->security, true, &error);
  if (store == nullptr) return error;
  DWORD e = RunOn(
      *store, true,
      [&]() -> DWORD {
        sqlite3* db = store->conn.db();
        Stmt d(db, "DELETE FROM l.records WHERE log=?1");
        d.BindText(1, state_->log);
        d.Step();
        Stmt g(db,
               "INSERT INTO l.logs(name, generation) VALUES(?1, 1)"
               " ON CONFLICT(name) DO UPDATE SET generation=generation+1");
        g.BindText(1, state_->log);
        g.Step();
        state_->generation = Generation(db, state_->log);
        state_->position = 0;
        state_->backward_started = false;
        return ERROR_SUCCESS;
      },
      ERROR_WRITE_FAULT);
  if (e == ERROR_SUCCESS) state_->store = store;
  return e;
}

}  // namespace platform
