#include "platform/registry/registry.h"
#include "platform/registry/perf_data.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/base/machine.h"
#include "platform/base/process_id.h"
#include "platform/base/thread_ids.h"
#include "platform/error/error.h"
#include "platform/registry/local_registry.h"
#include "platform/registry/remote.h"
#include "platform/registry/sqlite_file.h"

namespace platform {

namespace detail {

std::string FoldName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (IsLeadByte(c)) {
      ++i;
    } else if (c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::vector<std::string> SplitKeyPath(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (IsLeadByte(c) && i + 1 < path.size()) {
      cur += path[i];
      cur += path[++i];
    } else if (c == '\\') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

}  // namespace detail

namespace {

using detail::FoldName;
using detail::SplitKeyPath;
using detail::Stmt;

thread_local std::string t_last_message;

struct Store;

// The store whose transaction this thread runs (RegistryTransaction): its
// lock is held and its connection is inside a write transaction, so each
// call runs in a savepoint of its own. t_batch_busy asks the whole
// transaction to be tried again.
struct Store;
// t_batch_lost holds the SQLite code of a failure that ended the
// transaction itself (SQLite rolls back on a full disk or an I/O error):
// later calls are refused, and the whole transaction fails with it.
thread_local Store* t_batch = nullptr;
// t_batch is a read scope (RegistryRead): the store's answers are used and
// kept as outside one, until a write makes it a plain transaction.
thread_local bool t_batch_read = false;
// The files' change counters as the read scope's current try began: the
// answers kept for them are the scope's state until its transaction holds
// the shared lock, and must still be that state once it does.
thread_local std::vector<std::uint32_t> t_scope_counters;
thread_local bool t_scope_counted = false;
thread_local bool t_scope_hit = false;  // an answer of this try came from them
thread_local bool t_batch_busy = false;
thread_local int t_batch_lost = 0;
thread_local DWORD t_batch_lost_result = 0;

// What this thread's RegistryStampScope took at its first look: the main
// file's counter (keys), or every open file's (all; the main file's first).
struct ScopeStamp {
  std::string root;
  bool admin = false;
  bool keys = false;
  bool all = false;
  std::vector<std::uint32_t> counters;
  std::int64_t taken_ms = 0;
};
thread_local int t_stamp_scopes = 0;
thread_local ScopeStamp t_scope_stamp;
constexpr std::int64_t kScopeStampLifeMs = 1000;

// The scope's next call looks again (after a write of this thread, or
// once the scope has ended).
void ForgetScopeStamp() {
  t_scope_stamp.keys = false;
  t_scope_stamp.all = false;
}

// The copy of registry.db for readers who are no administrators, in a
// folder that every administrator writes.
constexpr char kRegistryReaderCopy[] = "registry-public/registry.db";

constexpr std::uint64_t kLocalMachineId = 1;
constexpr std::uint64_t kUsersId = 2;
constexpr std::uint64_t kPerfId = ~std::uint64_t{0} - 1;
constexpr DWORD kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000u /*DELETE*/ | 0x00040000u /*WRITE_DAC*/ |
                               0x00080000u /*WRITE_OWNER*/;

const char kMainSchema[] =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);"
    "INSERT INTO meta VALUES('kind','registry'),('format','1');"
    "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name BLOB NOT NULL, fold BLOB NOT NULL, restricted INTEGER NOT NULL DEFAULT 0,"
    " written INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold);"
    "CREATE TABLE vals(key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX vals_by_name ON vals(key, fold);"
    "INSERT INTO keys(id, parent, name, fold) VALUES"
    " (1, 0, CAST('HKEY_LOCAL_MACHINE' AS BLOB), CAST('HKEY_LOCAL_MACHINE' AS BLOB)),"
    " (2, 0, CAST('HKEY_USERS' AS BLOB), CAST('HKEY_USERS' AS BLOB));";

const char kRestrictedSchema[] =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);"
    "INSERT INTO meta VALUES('kind','registry-restricted'),('format','1');"
    "CREATE TABLE vals(key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX vals_by_name ON vals(key, fold);";

std::mutex g_hooks_mu;
PerformanceDataProvider g_perf_provider;
RemoteRegistryTransport g_transport;

// One open store per process, machine root and effective uid; a forked
// child opens its own (SQLite connections never cross a fork).
struct Store {
  std::mutex mu;
  detail::SqliteConn conn;
  bool admin_files = false;  // both files attached read-write
  bool absent = false;       // registry.db does not exist yet (read-only caller)
  // An administrator's reading connection to the store itself (the process
  // asked for it): no journal, copy or page check upkeep at its open; the
  // first write opens the files read-write in its place.
  bool read_only = false;
  std::string root;
  // Answers of key opens, value reads and enumerations, valid while the
  // files' change counters are those read inside the transactions that
  // filled them: a hit costs a read of each counter instead of a
  // transaction (the service reads its settings at every job start).
  struct Answer {
    DWORD result = ERROR_SUCCESS;
    std::uint64_t id = 0;
    DWORD type = REG_NONE;
    std::string name;
    std::string data;
  };
  std::unordered_map<std::string, Answer> answers;
  std::vector<std::uint32_t> answers_counters;
};

constexpr size_t kMaxCachedAnswers = 4096;

// Answers that stay true until the files change; others (busy, I/O,
// damaged) are asked again every time.
bool Cacheable(DWORD r) {
  return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND || r == ERROR_ACCESS_DENIED || r == ERROR_KEY_DELETED ||
         r == ERROR_NO_MORE_ITEMS;
}

std::string AnswerKey(char kind, bool admin, std::uint64_t key, std::string_view what, std::uint64_t index = 0) {
  std::string k;
  k.reserve(24 + what.size());
  k += kind;
  k += admin ? '1' : '0';
  k.append(reinterpret_cast<const char*>(&key), sizeof key);
  k.append(reinterpret_cast<const char*>(&index), sizeof index);
  k.append(what.data(), what.size());
  return k;
}

struct Identity {
  bool admin;
  uid_t uid;
};

class LocalBackend final : public RegistryBackend {
 public:
  LocalBackend(std::shared_ptr<Store> store, bool fixed, Identity who)
      : store_(std::move(store)), fixed_(fixed), fixed_who_(who) {}

  DWORD Root(RegRoot root, bool create, std::uint64_t* id) override;
  DWORD OpenKey(std::uint64_t parent, std::string_view subkey, DWORD access, std::uint64_t* id) override;
  DWORD CreateKey(std::uint64_t parent, std::string_view subkey, DWORD options, DWORD access, std::uint64_t* id,
                  DWORD* disposition) override;
  DWORD GetValue(std::uint64_t key, std::string_view name, DWORD* type, std::string* data) override;
  DWORD SetValue(std::uint64_t key, std::string_view name, DWORD type, std::string_view data) override;
  DWORD ModifyValue(std::uint64_t key, std::string_view name,
                    const std::function<DWORD(bool, DWORD&, std::string&)>& change) override;
  DWORD DeleteValue(std::uint64_t key, std::string_view name) override;
  DWORD DeleteKey(std::uint64_t key, std::string_view subkey) override;
  DWORD DeleteTree(std::uint64_t key, std::string_view subkey, bool missing_ok) override;
  DWORD EnumKey(std::uint64_t key, DWORD index, std::string* name) override;
  DWORD EnumValue(std::uint64_t key, DWORD index, std::string* name, DWORD* type, std::string* data) override;
  DWORD QueryInfo(std::uint64_t key, RegKeyInfo* info) override;
  DWORD Flush(std::uint64_t key) override;
  DWORD KeyPath(std::uint64_t key, std::string* path) override;

 private:
  struct KeyRow {
    bool restricted = false;
    std::uint64_t parent = 0;
  };

  Identity Who() const {
    if (fixed_) return fixed_who_;
    return Identity{detail::CallerIsAdministrator(), ThreadEffectiveUid()};
  }
  sqlite3* db() const { return store_->conn.db(); }
  // Runs fn on the store; a store that does not exist yet reads as empty.
  DWORD Run(bool write, const std::function<DWORD()>& fn, DWORD if_absent);
  // A read through the store's answers: the cached answer under key while
  // no write has committed since it was read, else fn in a read
  // transaction, its answer kept.
  DWORD CachedRead(const std::string& key, Store::Answer* out, const std::function<DWORD(Store::Answer*)>& fn,
                   DWORD if_absent);
  // ERROR_KEY_DELETED when the key is gone.
  DWORD LoadKey(std::uint64_t id, KeyRow* row);
  // Walks names below parent; *found is the number of names that exist.
  void Walk(std::uint64_t parent, bool parent_restricted, const std::vector<std::string>& names, size_t* found,
            std::uint64_t* id, bool* restricted);
  const char* Values(bool restricted) const { return restricted ? "r.vals" : "m.vals"; }
  void Touch(std::uint64_t id);
  void RestrictTree(std::uint64_t id);

  std::shared_ptr<Store> store_;
  bool fixed_;
  Identity fixed_who_;
};

// The open stores of this process, one per machine root and kind.
std::mutex g_stores_mu;
pid_t g_stores_owner = 0;
std::map<std::string, std::shared_ptr<Store>>* g_stores = nullptr;

// A child made by fork while another thread held one of these locks would
// wait for ever at its first registry call: fork waits until neither is
// held. (The child opens stores of its own; the parent's are never used.)
// A store is opened with g_stores_mu held, and its statements take the
// statement caches' lock: that lock's handlers come first, so that a fork
// takes it after g_stores_mu, as the opening threads do.
struct RegistryForkGuard {
  RegistryForkGuard() {
    detail::RegisterCacheForkHandlers();
    ::pthread_atfork(
        [] {
          g_hooks_mu.lock();
          g_stores_mu.lock();
        },
        [] {
          g_stores_mu.unlock();
          g_hooks_mu.unlock();
        },
        [] {
          g_stores_mu.unlock();
          g_hooks_mu.unlock();
        });
  }
};
const RegistryForkGuard g_registry_fork_guard;

// Set by a process that reads the registry and writes it rarely if ever
// (RegistryReadMostly).
std::atomic<bool> g_read_mostly{false};

// The administrators' files: read-write (made when missing, the copy for
// readers kept up, the pages checked unless the check record vouches for
// them), or as a reader takes them: read-only, none of that upkeep.
std::vector<detail::FileSpec> AdminFiles(const std::string& root, bool read_only) {
  std::vector<detail::FileSpec> files;
  files.push_back({"m", root + "/registry.db", 0660, kMainSchema, "registry", !read_only, !read_only});
  if (!read_only) files.back().published = root + "/" + kRegistryReaderCopy;
  // Most programs read only plain keys: the restricted file is attached
  // at the first statement that names it.
  files.push_back({"r", root + "/registry-restricted.db", 0660, kRestrictedSchema, "registry-restricted", !read_only,
                   !read_only, true});
  if (read_only) {
    for (detail::FileSpec& f : files) f.page_check = false;
  }
  return files;
}

// The administrators' store opened read-only; null (nothing cached, nothing
// said) when that open fails for whatever reason: a missing file, a journal
// a dead writer left to roll back, a file that is not ours. The read-write
// open then meets the case and deals with it as it always has.
std::shared_ptr<Store> OpenReadOnlyAdminStore(const std::string& root) {
  auto store = std::make_shared<Store>();
  store->root = root;
  store->admin_files = true;  // the same files: the same stamps
  store->read_only = true;
  if (store->conn.Open(AdminFiles(root, true), "registry", ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  store->conn.SetWriterFiles(AdminFiles(root, false));
  return store;
}

std::shared_ptr<Store> OpenStore(bool writable_files, DWORD* error) {
  std::lock_guard<std::mutex> lock(g_stores_mu);
  auto*& stores = g_stores;
  if (stores == nullptr || g_stores_owner != CurrentPid()) {
    // After fork the parent's connections are left alone (never closed
    // here: closing could disturb the parent's locks on shared files).
    stores = new std::map<std::string, std::shared_ptr<Store>>();
    g_stores_owner = CurrentPid();
  }
  std::string root = MachineRoot();
  // A process that reads mostly has one administrators' store, read-only
  // until its first write (MakeWritable): keys and transactions meet in it.
  const bool read_mostly = writable_files && g_read_mostly.load(std::memory_order_relaxed);
  if (read_mostly) {
    auto it = stores->find(root + "\x01o");
    if (it != stores->end()) return it->second;
    if (auto store = OpenReadOnlyAdminStore(root)) {
      (*stores)[root + "\x01o"] = store;
      return store;
    }
  }
  std::string cache_key = root + (writable_files ? "\x01w" : "\x01r");
  auto it = stores->find(cache_key);
  if (it != stores->end() && !it->second->absent) return it->second;
  auto store = std::make_shared<Store>();
  store->root = root;
  store->admin_files = writable_files;
  std::vector<detail::FileSpec> files;
  // The store itself is the administrators' alone: a descriptor of any
  // other account could hold SQLite's locks on it against every writer.
  // Everyone else reads the copy that each commit publishes, which takes
  // no lock at all.
  if (writable_files) {
    files = AdminFiles(root, false);
  } else {
    files.push_back({"m", root + "/" + kRegistryReaderCopy, 0644, kMainSchema, "registry", false});
    files.back().replaced_whole = true;
  }
  if (writable_files) MakeDirs(root);
  DWORD e = store->conn.Open(files, "registry", ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED);
  if (e == ERROR_FILE_NOT_FOUND && !writable_files) {
    store->absent = true;
  } else if (e != ERROR_SUCCESS) {
    t_last_message = store->conn.last_message();
    *error = e;
    return nullptr;  // not cached: the next call tries again
  }
  (*stores)[cache_key] = store;
  if (read_mostly) (*stores)[root + "\x01o"] = store;
  return store;
}

// Opens a read-only administrators' store read-write in place (the same
// files, so the keys held stay valid), as every administrator's writer
// opens them; the caller holds st.mu. Left read-only when that fails.
DWORD MakeWritable(Store& st) {
  if (!st.read_only) return ERROR_SUCCESS;
  st.read_only = false;
  if (st.conn.writable()) return ERROR_SUCCESS;  // reopened to roll back a journal
  st.answers.clear();
  st.answers_counters.clear();
  st.conn.Close();
  st.conn.SetWriterFiles({});
  DWORD e = st.conn.Open(AdminFiles(st.root, false), "registry", ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED);
  if (e == ERROR_SUCCESS) return e;
  t_last_message = st.conn.last_message();
  st.conn.Close();
  st.read_only = true;
  if (st.conn.Open(AdminFiles(st.root, true), "registry", ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED) !=
      ERROR_SUCCESS) {
    st.conn.Close();
  }
  st.conn.SetWriterFiles(AdminFiles(st.root, false));
  return e;
}

std::shared_ptr<RegistryBackend> LocalForCaller(DWORD* error) {
  bool admin = detail::CallerIsAdministrator();
  auto store = OpenStore(admin, error);
  if (store == nullptr) return nullptr;
  return std::make_shared<LocalBackend>(store, false, Identity{admin, ::geteuid()});
}

// The store's own failures keep their text for RegistryLastMessage.
void KeepStoreProblem(DWORD r, const detail::SqliteConn& conn) {
  if (r == ERROR_REGISTRY_CORRUPT || r == ERROR_REGISTRY_IO_FAILED || r == ERROR_DISK_FULL || r == ERROR_BUSY ||
      r == ERROR_OPEN_FAILED) {
    t_last_message = conn.last_message();
  }
}

DWORD LocalBackend::Run(bool write, const std::function<DWORD()>& fn, DWORD if_absent) {
  if (write) ForgetScopeStamp();
  if (t_batch == store_.get()) {
    if (t_batch_lost != 0) return t_batch_lost_result;
    if (write && t_batch_read) {
      // The answers kept would not show this uncommitted change.
      t_batch_read = false;
      store_->answers.clear();
      store_->answers_counters.clear();
    }
    DWORD r = write ? store_->conn.RunNested(fn) : store_->conn.RunReadStep(fn);
    if (r == ERROR_BUSY) t_batch_busy = true;
    if (r != ERROR_SUCCESS && sqlite3_get_autocommit(db())) {
      int rc = sqlite3_extended_errcode(db());
      t_batch_lost = rc != SQLITE_OK ? rc : SQLITE_ABORT;
      t_batch_lost_result = r;
    }
    KeepStoreProblem(r, store_->conn);
    return r;
  }
  std::lock_guard<std::mutex> lock(store_->mu);
  if (store_->absent) return if_absent;
  if (write) {
    // The first write of a process that reads mostly.
    if (DWORD e = MakeWritable(*store_); e != ERROR_SUCCESS) return e;
  }
  if (write) {
    // The counters change with the commit; dropping the answers also covers
    // a write that fails after part of it reached the file.
    store_->answers.clear();
    store_->answers_counters.clear();
  }
  DWORD r = store_->conn.Run(write, fn);
  KeepStoreProblem(r, store_->conn);
  return r;
}

DWORD LocalBackend::CachedRead(const std::string& key, Store::Answer* out,
                               const std::function<DWORD(Store::Answer*)>& fn, DWORD if_absent) {
  const bool in_scope = t_batch == store_.get();
  if (in_scope && !t_batch_read) {
    // Inside this thread's transaction: read what it has written so far.
    Store::Answer a;
    DWORD r = Run(
        false, [&]() -> DWORD { return fn(&a); }, if_absent);
    a.result = r;
    *out = a;
    return r;
  }
  // A read scope holds the lock already, and its transaction stays open
  // from its first read to its end.
  std::unique_lock<std::mutex> lock(store_->mu, std::defer_lock);
  if (!in_scope) lock.lock();
  if (store_->absent) return if_absent;
  Store& st = *store_;
  std::vector<std::uint32_t> now;
  const bool current =
      in_scope ? t_scope_counted && t_scope_counters == st.answers_counters
               : !st.answers_counters.empty() && st.conn.ReadChangeCounters(&now) && now == st.answers_counters;
  if (current && !st.answers_counters.empty()) {
    auto it = st.answers.find(key);
    if (it != st.answers.end()) {
      if (in_scope) t_scope_hit = true;
      *out = it->second;
      return out->result;
    }
  }
  Store::Answer a;
  std::vector<std::uint32_t> seen;
  bool counted = false;
  auto read = [&]() -> DWORD {
    a = Store::Answer{};
    DWORD e = fn(&a);
    // Still inside the transaction: the statements fn ran hold the shared
    // lock, so no write can commit between what was read and these counters.
    counted = st.conn.ReadChangeCounters(&seen);
    return e;
  };
  DWORD r = in_scope ? Run(false, read, if_absent) : st.conn.Run(false, read);
  if (in_scope && counted) {
    // A write committed after the scope's try began and before its lock:
    // what it answered from the kept answers is of the older state, so the
    // whole scope is read again. From here on the lock holds the state.
    if (t_scope_hit && (!t_scope_counted || seen != t_scope_counters)) t_batch_busy = true;
    t_scope_counters = seen;
    t_scope_counted = true;
  }
  KeepStoreProblem(r, st.conn);
  a.result = r;
  *out = a;
  if (counted && Cacheable(r)) {
    if (seen != st.answers_counters || st.answers.size() >= kMaxCachedAnswers) {
      st.answers.clear();
      st.answers_counters = seen;
    }
    st.answers[key] = std::move(a);
  }
  return r;
}

DWORD LocalBackend::LoadKey(std::uint64_t id, KeyRow* row) {
  Stmt st(db(), "SELECT restricted, parent FROM m.keys WHERE id=?1");
  st.Bind(1, static_cast<std::int64_t>(id));
  if (!st.Step()) return ERROR_KEY_DELETED;
  row->restricted = st.Int(0) != 0;
  row->parent = static_cast<std::uint64_t>(st.Int(1));
  return ERROR_SUCCESS;
}

void LocalBackend::Walk(std::uint64_t parent, bool parent_restricted, const std::vector<std::string>& names,
                        size_t* found, std::uint64_t* id, bool* restricted) {
  *id = parent;
  *restricted = parent_restricted;
  *found = 0;
  Stmt st(db(), "SELECT id, restricted FROM m.keys WHERE parent=?1 AND fold=?2");
  for (const std::string& n : names) {
    st.Reset();
    st.Bind(1, static_cast<std::int64_t>(*id)).Bind(2, FoldName(n));
    if (!st.Step()) return;
    *id = static_cast<std::uint64_t>(st.Int(0));
    *restricted = st.Int(1) != 0;
    ++*found;
  }
}

void LocalBackend::Touch(std::uint64_t id) {
  Stmt st(db(), "UPDATE m.keys SET written=?1 WHERE id=?2");
  st.Bind(1, static_cast<std::int64_t>(std::time(nullptr))).Bind(2, static_cast<std::int64_t>(id));
  st.Step();
}

void LocalBackend::RestrictTree(std::uint64_t id) {
  static const char kTree[] =
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
      " SELECT k.id FROM m.keys k JOIN sub ON k.parent=sub.id) ";
  const char* steps[] = {
      "INSERT INTO r.vals(key, name, fold, type, data)"
      " SELECT key, name, fold, type, data FROM m.vals WHERE key IN sub ORDER BY rowid",
      "DELETE FROM m.vals WHERE key IN sub",
      "UPDATE m.keys SET restricted=1 WHERE id IN sub",
  };
  for (const char* s : steps) {
    Stmt st(db(), (std::string(kTree) + s).c_str());
    st.Bind(1, static_cast<std::int64_t>(id));
    st.Step();
  }
}

DWORD LocalBackend::Root(RegRoot root, bool create, std::uint64_t* id) {
  switch (root) {
    case RegRoot::LocalMachine: *id = kLocalMachineId; return ERROR_SUCCESS;
    case RegRoot::Users: *id = kUsersId; return ERROR_SUCCESS;
    case RegRoot::PerformanceData: *id = kPerfId; return ERROR_SUCCESS;
    case RegRoot::CurrentUser: break;
    default: return ERROR_INVALID_HANDLE;
  }
  std::string user = detail::UserName(Who().uid);
  if (user.empty()) user = std::to_string(Who().uid);
  DWORD disposition = 0;
  if (create && Who().admin) {
    return CreateKey(kUsersId, user, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, id, &disposition);
  }
  return OpenKey(kUsersId, user, KEY_READ, id);
}

DWORD LocalBackend::OpenKey(std::uint64_t parent, std::string_view subkey, DWORD access, std::uint64_t* id) {
  Identity who = Who();
  if ((access & kWriteAccess) != 0 && !who.admin) return ERROR_ACCESS_DENIED;
  std::vector<std::string> names = SplitKeyPath(subkey);
  if (parent == kPerfId) {
    if (!names.empty()) return ERROR_FILE_NOT_FOUND;
    *id = kPerfId;
    return ERROR_SUCCESS;
  }
  for (const std::string& n : names) {
    if (n.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
  }
  std::string folded;
  for (const std::string& n : names) {
    folded += FoldName(n);
    folded += '\\';
  }
  Store::Answer a;
  const bool root_itself = parent <= kUsersId && names.empty();
  DWORD r = CachedRead(
      AnswerKey('o', who.admin, parent, folded), &a,
      [&](Store::Answer* out) -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(parent, &row);
        if (e != ERROR_SUCCESS) return e;
        if (row.restricted && !who.admin) return ERROR_ACCESS_DENIED;
        size_t found = 0;
        bool restricted = false;
        Walk(parent, row.restricted, names, &found, &out->id, &restricted);
        if (found < names.size()) return ERROR_FILE_NOT_FOUND;
        if (restricted && !who.admin) return ERROR_ACCESS_DENIED;
        return ERROR_SUCCESS;
      },
      root_itself ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  if (r == ERROR_SUCCESS) *id = store_->absent && root_itself ? parent : a.id;
  return r;
}

DWORD LocalBackend::CreateKey(std::uint64_t parent, std::string_view subkey, DWORD options, DWORD access,
                              std::uint64_t* id, DWORD* disposition) {
  Identity who = Who();
  std::vector<std::string> names = SplitKeyPath(subkey);
  if (parent == kPerfId) return ERROR_ACCESS_DENIED;
  for (const std::string& n : names) {
    if (n.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
  }
  const bool restrict_it = (options & REG_OPTION_RESTRICTED) != 0;
  // Create-or-open of an existing key is the common case: try it under a
  // read transaction first, so that it never waits for writers.
  bool need_write = false;
  DWORD opened = Run(
      false,
      [&]() -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(parent, &row);
        if (e != ERROR_SUCCESS) return e;
        if (row.restricted && !who.admin) return ERROR_ACCESS_DENIED;
        size_t found = 0;
        bool restricted = false;
        Walk(parent, row.restricted, names, &found, id, &restricted);
        if (found < names.size() || (restrict_it && !restricted)) {
          need_write = true;
          return ERROR_SUCCESS;
        }
        if (restricted && !who.admin) return ERROR_ACCESS_DENIED;
        if ((access & kWriteAccess) != 0 && !who.admin) return ERROR_ACCESS_DENIED;
        if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
      },
      ERROR_SUCCESS);
  if (opened != ERROR_SUCCESS) return opened;
  if (!need_write && !store_->absent) return ERROR_SUCCESS;
  if (!who.admin) return ERROR_ACCESS_DENIED;
  const bool write = true;
  DWORD result = Run(
      write,
      [&]() -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(parent, &row);
        if (e != ERROR_SUCCESS) return e;
        if (row.restricted && !who.admin) return ERROR_ACCESS_DENIED;
        size_t found = 0;
        bool restricted = false;
        Walk(parent, row.restricted, names, &found, id, &restricted);
        if (found == names.size()) {
          if (restricted && !who.admin) return ERROR_ACCESS_DENIED;
          if (restrict_it && !restricted) {
            if (!who.admin) return ERROR_ACCESS_DENIED;
            RestrictTree(*id);
          }
          if ((access & kWriteAccess) != 0 && !who.admin) return ERROR_ACCESS_DENIED;
          if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
          return ERROR_SUCCESS;
        }
        if (!who.admin) return ERROR_ACCESS_DENIED;
        Stmt ins(db(), "INSERT INTO m.keys(parent, name, fold, restricted, written) VALUES(?1,?2,?3,?4,?5)");
        for (size_t i = found; i < names.size(); ++i) {
          bool last = i + 1 == names.size();
          restricted = restricted || (last && restrict_it);
          ins.Reset();
          ins.Bind(1, static_cast<std::int64_t>(*id))
              .Bind(2, names[i])
              .Bind(3, FoldName(names[i]))
              .Bind(4, restricted ? 1 : 0)
              .Bind(5, static_cast<std::int64_t>(std::time(nullptr)));
          ins.Step();
          *id = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db()));
        }
        if (disposition != nullptr) *disposition = REG_CREATED_NEW_KEY;
        return ERROR_SUCCESS;
      },
      ERROR_ACCESS_DENIED);
  return result;
}

DWORD LocalBackend::GetValue(std::uint64_t key, std::string_view name, DWORD* type, std::string* data) {
  if (key == kPerfId) {
    PerformanceDataProvider provider;
    {
      std::lock_guard<std::mutex> lock(g_hooks_mu);
      provider = g_perf_provider;
    }
    *type = REG_BINARY;
    // Without a provider of its own the process serves this machine's
    // figures from /proc.
    if (!provider) return ProcPerformanceData(name, data);
    return provider(name, data);
  }
  Identity who = Who();
  const std::string fold = FoldName(name);
  Store::Answer a;
  DWORD r = CachedRead(
      AnswerKey('v', who.admin, key, fold), &a,
      [&](Store::Answer* out) -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(key, &row);
        if (e != ERROR_SUCCESS) return e;
        if (row.restricted && !who.admin) return ERROR_ACCESS_DENIED;
        Stmt st(
            db(),
            (std::string("SELECT type, data FROM ") + Values(row.restricted) + " WHERE key=?1 AND fold=?2").c_str());
        st.Bind(1, static_cast<std::int64_t>(key)).Bind(2, fold);
        if (!st.Step()) return ERROR_FILE_NOT_FOUND;
        out->type = static_cast<DWORD>(st.Int(0));
        out->data = st.Blob(1);
        return ERROR_SUCCESS;
      },
      ERROR_FILE_NOT_FOUND);
  if (r == ERROR_SUCCESS) {
    *type = a.type;
    *data = std::move(a.data);
  }
  return r;
}

DWORD LocalBackend::ModifyValue(std::uint64_t key, std::string_view name,
                                const std::function<DWORD(bool, DWORD&, std::string&)>& change) {
  if (key == kPerfId) return ERROR_ACCESS_DENIED;
  Identity who = Who();
  if (!who.admin) return ERROR_ACCESS_DENIED;
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  return Run(
      true,
      [&]() -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(key, &row);
        if (e != ERROR_SUCCESS) return e;
        std::string table = Values(row.restricted);
        std::string fold = FoldName(name);
        Stmt get(db(), ("SELECT type, data FROM " + table + " WHERE key=?1 AND fold=?2").c_str());
        get.Bind(1, static_cast<std::int64_t>(key)).Bind(2, fold);
        bool exists = get.Step();
        DWORD type = exists ? static_cast<DWORD>(get.Int(0)) : REG_NONE;
        std::string data = exists ? get.Blob(1) : std::string();
        e = change(exists, type, data);
        if (e != ERROR_SUCCESS) return e;
        if (exists) {
          Stmt up(db(), ("UPDATE " + table + " SET type=?3, data=?4 WHERE key=?1 AND fold=?2").c_str());
          up.Bind(1, static_cast<std::int64_t>(key)).Bind(2, fold).Bind(3, type).Bind(4, data);
          up.Step();
        } else {
          Stmt ins(db(), ("INSERT INTO " + table + "(key, name, fold, type, data) VALUES(?1,?2,?3,?4,?5)").c_str());
          ins.Bind(1, static_cast<std::int64_t>(key)).Bind(2, name).Bind(3, fold).Bind(4, type).Bind(5, data);
          ins.Step();
        }
        Touch(key);
        return ERROR_SUCCESS;
      },
      ERROR_ACCESS_DENIED);
}

DWORD LocalBackend::SetValue(std::uint64_t key, std::string_view name, DWORD type, std::string_view data) {
  return ModifyValue(key, name, [&](bool, DWORD& t, std::string& d) -> DWORD {
    t = type;
    d.assign(data.data(), data.size());
    return ERROR_SUCCESS;
  });
}

DWORD LocalBackend::DeleteValue(std::uint64_t key, std::string_view name) {
  if (key == kPerfId) return ERROR_ACCESS_DENIED;
  Identity who = Who();
  if (!who.admin) return ERROR_ACCESS_DENIED;
  return Run(
      true,
      [&]() -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(key, &row);
        if (e != ERROR_SUCCESS) return e;
        Stmt del(db(), (std::string("DELETE FROM ") + Values(row.restricted) + " WHERE key=?1 AND fold=?2").c_str());
        del.Bind(1, static_cast<std::int64_t>(key)).Bind(2, FoldName(name));
        del.Step();
        if (store_->conn.Changes() == 0) return ERROR_FILE_NOT_FOUND;
        Touch(key);
        return ERROR_SUCCESS;
      },
      ERROR_ACCESS_DENIED);
}

DWORD LocalBackend::DeleteKey(std::uint64_t key, std::string_view subkey) {
  if (key == kPerfId) return ERROR_ACCESS_DENIED;
  Identity who = Who();
  if (!who.admin) return ERROR_ACCESS_DENIED;
  std::vector<std::string> names = SplitKeyPath(subkey);
  return Run(
      true,
      [&]() -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(key, &row);
        if (e != ERROR_SUCCESS) return e;
        size_t found = 0;
        std::uint64_t id = 0;
        bool restricted = false;
        Walk(key, row.restricted, names, &found, &id, &restricted);
        if (found < names.size()) return ERROR_FILE_NOT_FOUND;
        if (id <= kUsersId) return ERROR_ACCESS_DENIED;
        Stmt kids(db(), "SELECT 1 FROM m.keys WHERE parent=?1 LIMIT 1");
        kids.Bind(1, static_cast<std::int64_t>(id));
        if (kids.Step()) return ERROR_ACCESS_DENIED;
        Stmt dv(db(), (std::string("DELETE FROM ") + Values(restricted) + " WHERE key=?1").c_str());
        dv.Bind(1, static_cast<std::int64_t>(id));
        dv.Step();
        Stmt dk(db(), "DELETE FROM m.keys WHERE id=?1");
        dk.Bind(1, static_cast<std::int64_t>(id));
        dk.Step();
        return ERROR_SUCCESS;
      },
      ERROR_ACCESS_DENIED);
}

DWORD LocalBackend::DeleteTree(std::uint64_t key, std::string_view subkey, bool missing_ok) {
  if (key == kPerfId) return ERROR_ACCESS_DENIED;
  Identity who = Who();
  if (!who.admin) return ERROR_ACCESS_DENIED;
  std::vector<std::string> names = SplitKeyPath(subkey);
  return Run(
      true,
      [&]() -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(key, &row);
        if (e != ERROR_SUCCESS) return (e == ERROR_KEY_DELETED && missing_ok) ? ERROR_SUCCESS : e;
        size_t found = 0;
        std::uint64_t id = 0;
        bool restricted = false;
        Walk(key, row.restricted, names, &found, &id, &restricted);
        if (found < names.size()) return missing_ok ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        const bool keep_top = names.empty();
        if (id <= kUsersId && !keep_top) return ERROR_ACCESS_DENIED;
        static const char kTree[] =
            "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
            " SELECT k.id FROM m.keys k JOIN sub ON k.parent=sub.id) ";
        const char* steps[] = {
            "DELETE FROM m.vals WHERE key IN sub",
            "DELETE FROM r.vals WHERE key IN sub",
            keep_top ? "DELETE FROM m.keys WHERE id IN sub AND id<>?1" : "DELETE FROM m.keys WHERE id IN sub",
        };
        for (const char* s : steps) {
          Stmt st(db(), (std::string(kTree) + s).c_str());
          st.Bind(1, static_cast<std::int64_t>(id));
          st.Step();
        }
        if (keep_top) Touch(id);
        return ERROR_SUCCESS;
      },
      missing_ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
}

DWORD LocalBackend::EnumKey(std::uint64_t key, DWORD index, std::string* name) {
  if (key == kPerfId) return ERROR_NO_MORE_ITEMS;
  Identity who = Who();
  Store::Answer a;
  DWORD r = CachedRead(
      AnswerKey('k', who.admin, key, {}, index), &a,
      [&](Store::Answer* out) -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(key, &row);
        if (e != ERROR_SUCCESS) return e;
        if (row.restricted && !who.admin) return ERROR_ACCESS_DENIED;
        Stmt st(db(), "SELECT name FROM m.keys WHERE parent=?1 ORDER BY id LIMIT 1 OFFSET ?2");
        st.Bind(1, static_cast<std::int64_t>(key)).Bind(2, static_cast<std::int64_t>(index));
        if (!st.Step()) return ERROR_NO_MORE_ITEMS;
        out->name = st.Blob(0);
        return ERROR_SUCCESS;
      },
      ERROR_NO_MORE_ITEMS);
  if (r == ERROR_SUCCESS) *name = std::move(a.name);
  return r;
}

DWORD LocalBackend::EnumValue(std::uint64_t key, DWORD index, std::string* name, DWORD* type, std::string* data) {
  if (key == kPerfId) return ERROR_NO_MORE_ITEMS;
  Identity who = Who();
  Store::Answer a;
  DWORD r = CachedRead(
      AnswerKey('e', who.admin, key, {}, index), &a,
      [&](Store::Answer* out) -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(key, &row);
        if (e != ERROR_SUCCESS) return e;
        if (row.restricted && !who.admin) return ERROR_ACCESS_DENIED;
        Stmt st(db(), (std::string("SELECT name, type, data FROM ") + Values(row.restricted) +
                       " WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2")
                          .c_str());
        st.Bind(1, static_cast<std::int64_t>(key)).Bind(2, static_cast<std::int64_t>(index));
        if (!st.Step()) return ERROR_NO_MORE_ITEMS;
        out->name = st.Blob(0);
        out->type = static_cast<DWORD>(st.Int(1));
        out->data = st.Blob(2);
        return ERROR_SUCCESS;
      },
      ERROR_NO_MORE_ITEMS);
  if (r == ERROR_SUCCESS) {
    *name = std::move(a.name);
    *type = a.type;
    *data = std::move(a.data);
  }
  return r;
}

DWORD LocalBackend::QueryInfo(std::uint64_t key, RegKeyInfo* info) {
  *info = RegKeyInfo{};
  if (key == kPerfId) return ERROR_SUCCESS;
  Identity who = Who();
  return Run(
      false,
      [&]() -> DWORD {
        KeyRow row;
        DWORD e = LoadKey(key, &row);
        if (e != ERROR_SUCCESS) return e;
        if (row.restricted && !who.admin) return ERROR_ACCESS_DENIED;
        info->restricted = row.restricted;
        Stmt k(db(), "SELECT count(*), coalesce(max(length(name)),0) FROM m.keys WHERE parent=?1");
        k.Bind(1, static_cast<std::int64_t>(key));
        k.Step();
        info->subkeys = static_cast<DWORD>(k.Int(0));
        info->max_subkey_length = static_cast<DWORD>(k.Int(1));
        Stmt v(db(), (std::string("SELECT count(*), coalesce(max(length(name)),0),"
                                  " coalesce(max(length(data)),0) FROM ") +
                      Values(row.restricted) + " WHERE key=?1")
                         .c_str());
        v.Bind(1, static_cast<std::int64_t>(key));
        v.Step();
        info->values = static_cast<DWORD>(v.Int(0));
        info->max_value_name_length = static_cast<DWORD>(v.Int(1));
        info->max_value_data_length = static_cast<DWORD>(v.Int(2));
        Stmt w(db(), "SELECT written FROM m.keys WHERE id=?1");
        w.Bind(1, static_cast<std::int64_t>(key));
        if (w.Step()) info->last_write_time = w.Int(0);
        return ERROR_SUCCESS;
      },
      ERROR_SUCCESS);
}

DWORD LocalBackend::Flush(std::uint64_t key) {
  if (key == kPerfId) return ERROR_SUCCESS;
  return Run(
      false,
      [&]() -> DWORD {
        KeyRow row;
        return LoadKey(key, &row);
      },
      ERROR_SUCCESS);
}

DWORD LocalBackend::KeyPath(std::uint64_t key, std::string* path) {
  if (key == kPerfId) {
    *path = "HKEY_PERFORMANCE_DATA";
    return ERROR_SUCCESS;
  }
  return Run(
      false,
      [&]() -> DWORD {
        std::vector<std::string> parts;
        Stmt st(db(), "SELECT parent, name FROM m.keys WHERE id=?1");
        std::uint64_t id = key;
        while (id != 0) {
          st.Reset();
          st.Bind(1, static_cast<std::int64_t>(id));
          if (!st.Step()) return ERROR_KEY_DELETED;
          parts.push_back(st.Blob(1));
          id = static_cast<std::uint64_t>(st.Int(0));
        }
        path->clear();
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
          if (!path->empty()) *path += '\\';
          *path += *it;
        }
        return ERROR_SUCCESS;
      },
      (*path = key == kLocalMachineId ? "HKEY_LOCAL_MACHINE" : "HKEY_USERS", ERROR_SUCCESS));
}

DWORD CopyOut(const std::string& bytes, void* data, DWORD* size) {
  if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  const DWORD need = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    *size = need;
    return ERROR_SUCCESS;
  }
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need != 0) std::memcpy(data, bytes.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

DWORD CopyName(const std::string& name, char* buf, DWORD* size) {
  if (size == nullptr || buf == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD need = static_cast<DWORD>(name.size()) + 1;
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  std::memcpy(buf, name.c_str(), need);
  *size = need - 1;
  return ERROR_SUCCESS;
}

}  // namespace

RegKey::RegKey() = default;
RegKey::~RegKey() { Close(); }
RegKey::RegKey(RegKey&& o) noexcept : backend_(std::move(o.backend_)), id_(o.id_), access_(o.access_) { o.id_ = 0; }
RegKey& RegKey::operator=(RegKey&& o) noexcept {
  if (this != &o) {
    Close();
    backend_ = std::move(o.backend_);
    id_ = o.id_;
    access_ = o.access_;
    o.id_ = 0;
  }
  return *this;
}
RegKey::RegKey(std::shared_ptr<RegistryBackend> backend, std::uint64_t id, DWORD access)
    : backend_(std::move(backend)), id_(id), access_(access) {}

void RegKey::Close() {
  if (backend_ != nullptr) backend_->CloseKey(id_);
  backend_.reset();
  id_ = 0;
}

namespace {
DWORD OpenRoot(RegRoot root, bool create, std::shared_ptr<RegistryBackend>* backend, std::uint64_t* id) {
  DWORD error = ERROR_REGISTRY_IO_FAILED;
  *backend = LocalForCaller(&error);
  if (*backend == nullptr) return error;
  return (*backend)->Root(root, create, id);
}
}  // namespace

DWORD RegKey::Open(RegRoot root, std::string_view subkey, DWORD access) {
  std::shared_ptr<RegistryBackend> backend;
  std::uint64_t rid = 0;
  DWORD e = OpenRoot(root, false, &backend, &rid);
  if (e != ERROR_SUCCESS) return e;
  std::uint64_t id = 0;
  e = backend->OpenKey(rid, subkey, access, &id);
  if (e != ERROR_SUCCESS) return e;
  *this = RegKey(backend, id, access);
  return ERROR_SUCCESS;
}

DWORD RegKey::Open(const RegKey& parent, std::string_view subkey, DWORD access) {
  if (!parent.valid()) return ERROR_INVALID_HANDLE;
  std::uint64_t id = 0;
  DWORD e = parent.backend_->OpenKey(parent.id_, subkey, access, &id);
  if (e != ERROR_SUCCESS) return e;
  *this = RegKey(parent.backend_, id, access);
  return ERROR_SUCCESS;
}

DWORD RegKey::Create(RegRoot root, std::string_view subkey, DWORD options, DWORD access, DWORD* disposition) {
  std::shared_ptr<RegistryBackend> backend;
  std::uint64_t rid = 0;
  DWORD e = OpenRoot(root, true, &backend, &rid);
  if (e != ERROR_SUCCESS) return e;
  std::uint64_t id = 0;
  e = backend->CreateKey(rid, subkey, options, access, &id, disposition);
  if (e != ERROR_SUCCESS) return e;
  *this = RegKey(backend, id, access);
  return ERROR_SUCCESS;
}

DWORD RegKey::Create(const RegKey& parent, std::string_view subkey, DWORD options, DWORD access, DWORD* disposition) {
  if (!parent.valid()) return ERROR_INVALID_HANDLE;
  std::uint64_t id = 0;
  DWORD e = parent.backend_->CreateKey(parent.id_, subkey, options, access, &id, disposition);
  if (e != ERROR_SUCCESS) return e;
  *this = RegKey(parent.backend_, id, access);
  return ERROR_SUCCESS;
}

DWORD RegKey::QueryValue(std::string_view name, DWORD* type, std::string* data) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  DWORD t = REG_NONE;
  std::string bytes;
  DWORD e = backend_->GetValue(id_, name, &t, &bytes);
  if (e != ERROR_SUCCESS) return e;
  if (type != nullptr) *type = t;
  if (data != nullptr) *data = std::move(bytes);
  return ERROR_SUCCESS;
}

DWORD RegKey::QueryValue(std::string_view name, DWORD* type, void* data, DWORD* size) const {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  std::string bytes;
  DWORD e = QueryValue(name, type, &bytes);
  if (e != ERROR_SUCCESS) return e;
  return CopyOut(bytes, data, size);
}

DWORD RegKey::SetValue(std::string_view name, DWORD type, const void* data, DWORD size) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if ((access_ & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  return backend_->SetValue(id_, name, type, std::string_view(static_cast<const char*>(data), size));
}

DWORD RegKey::DeleteValue(std::string_view name) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if ((access_ & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return backend_->DeleteValue(id_, name);
}

DWORD RegKey::DeleteKey(std::string_view subkey) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  return backend_->DeleteKey(id_, subkey);
}

DWORD RegKey::DeleteTree(std::string_view subkey, bool missing_ok) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  return backend_->DeleteTree(id_, subkey, missing_ok);
}

DWORD RegKey::EnumKey(DWORD index, std::string* name) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  return backend_->EnumKey(id_, index, name);
}

DWORD RegKey::EnumKey(DWORD index, char* name, DWORD* name_size) const {
  std::string n;
  DWORD e = EnumKey(index, &n);
  if (e != ERROR_SUCCESS) return e;
  return CopyName(n, name, name_size);
}

DWORD RegKey::EnumValue(DWORD index, std::string* name, DWORD* type, std::string* data) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  std::string n, d;
  DWORD t = REG_NONE;
  DWORD e = backend_->EnumValue(id_, index, &n, &t, &d);
  if (e != ERROR_SUCCESS) return e;
  if (name != nullptr) *name = std::move(n);
  if (type != nullptr) *type = t;
  if (data != nullptr) *data = std::move(d);
  return ERROR_SUCCESS;
}

DWORD RegKey::EnumValue(DWORD index, char* name, DWORD* name_size, DWORD* type, void* data, DWORD* data_size) const {
  std::string n, d;
  DWORD t = REG_NONE;
  DWORD e = EnumValue(index, &n, &t, &d);
  if (e != ERROR_SUCCESS) return e;
  if (type != nullptr) *type = t;
  DWORD en = CopyName(n, name, name_size);
  DWORD ed = CopyOut(d, data, data_size);
  if (en != ERROR_SUCCESS) return en;
  return ed;
}

DWORD RegKey::QueryInfo(RegKeyInfo* info) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  return backend_->QueryInfo(id_, info);
}

DWORD RegKey::Flush() {
  if (!valid()) return ERROR_INVALID_HANDLE;
  return backend_->Flush(id_);
}

DWORD RegKey::ModifyValue(std::string_view name, const std::function<DWORD(bool, DWORD&, std::string&)>& change) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if ((access_ & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return backend_->ModifyValue(id_, name, change);
}

DWORD RegKey::GetString(std::string_view name, std::string* out) const {
  DWORD type = REG_NONE;
  std::string data;
  DWORD e = QueryValue(name, &type, &data);
  if (e != ERROR_SUCCESS) return e;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  *out = std::move(data);
  return ERROR_SUCCESS;
}

DWORD RegKey::GetDword(std::string_view name, DWORD* out) const {
  DWORD type = REG_NONE;
  std::string data;
  DWORD e = QueryValue(name, &type, &data);
  if (e != ERROR_SUCCESS) return e;
  if ((type != REG_DWORD && type != REG_BINARY && type != REG_DWORD_BIG_ENDIAN) || data.size() != 4) {
    return ERROR_INVALID_DATA;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  *out = type == REG_DWORD_BIG_ENDIAN ? (DWORD{b[0]} << 24 | DWORD{b[1]} << 16 | DWORD{b[2]} << 8 | b[3])
                                      : (DWORD{b[3]} << 24 | DWORD{b[2]} << 16 | DWORD{b[1]} << 8 | b[0]);
  return ERROR_SUCCESS;
}

DWORD RegKey::GetMultiString(std::string_view name, std::vector<std::string>* out) const {
  DWORD type = REG_NONE;
  std::string data;
  DWORD e = QueryValue(name, &type, &data);
  if (e != ERROR_SUCCESS) return e;
  if (type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  out->clear();
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nul = data.find('\0', pos);
    if (nul == std::string::npos) nul = data.size();
    if (nul == pos) break;  // the empty string ends the list
    out->push_back(data.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return ERROR_SUCCESS;
}

DWORD RegKey::SetString(std::string_view name, std::string_view text, DWORD type) {
  std::string data(text);
  data.push_back('\0');
  return SetValue(name, type, data.data(), static_cast<DWORD>(data.size()));
}

DWORD RegKey::SetDword(std::string_view name, DWORD value) {
  unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return SetValue(name, REG_DWORD, b, 4);
}

DWORD RegKey::SetMultiString(std::string_view name, const std::vector<std::string>& items) {
  std::string data;
  for (const std::string& s : items) {
    data += s;
    data.push_back('\0');
  }
  data.push_back('\0');
  return SetValue(name, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
}

DWORD ConnectRegistry(std::string_view machine, RegRoot root, RegKey* out) {
  std::string name(machine);
  while (name.size() >= 2 && name.compare(0, 2, "\\\\") == 0) name.erase(0, 2);
  std::shared_ptr<RegistryBackend> backend;
  if (IsOwnMachineName(name)) {
    DWORD error = ERROR_REGISTRY_IO_FAILED;
    backend = LocalForCaller(&error);
    if (backend == nullptr) return error;
  } else {
    RemoteRegistryTransport transport;
    {
      std::lock_guard<std::mutex> lock(g_hooks_mu);
      transport = g_transport;
    }
    if (!transport) return ERROR_BAD_NETPATH;
    DWORD e = transport(name, &backend);
    if (e != ERROR_SUCCESS) return e;
    if (backend == nullptr) return ERROR_BAD_NETPATH;
  }
  std::uint64_t id = 0;
  DWORD e = backend->Root(root, false, &id);
  if (e != ERROR_SUCCESS) return e;
  *out = RegKey(backend, id, KEY_ALL_ACCESS);
  return ERROR_SUCCESS;
}

void SetPerformanceDataProvider(PerformanceDataProvider provider) {
  std::lock_guard<std::mutex> lock(g_hooks_mu);
  g_perf_provider = std::move(provider);
}

void SetRemoteRegistryTransport(RemoteRegistryTransport transport) {
  std::lock_guard<std::mutex> lock(g_hooks_mu);
  g_transport = std::move(transport);
}

std::shared_ptr<RegistryBackend> OpenLocalRegistryAs(uid_t uid, const std::vector<gid_t>& groups) {
  DWORD error = ERROR_SUCCESS;
  auto store = OpenStore(detail::CallerIsAdministrator(), &error);
  if (store == nullptr) return nullptr;
  bool admin = uid == 0;
  gid_t adm = detail::AdminGroup();
  for (gid_t g : groups) admin = admin || (adm != static_cast<gid_t>(-1) && g == adm);
  return std::make_shared<LocalBackend>(store, true, Identity{admin, uid});
}

void RegistryReadMostly() { g_read_mostly.store(true, std::memory_order_relaxed); }

void ReleaseRegistryConnections() {
  std::lock_guard<std::mutex> lock(g_stores_mu);
  // A store still in use by an open key lives on until that key is closed.
  if (g_stores != nullptr && g_stores_owner == CurrentPid()) delete g_stores;
  g_stores = nullptr;
}

DWORD RegistryRead(const std::function<DWORD()>& fn) {
  if (t_batch != nullptr) return fn();
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Store> store = OpenStore(detail::CallerIsAdministrator(), &error);
  // Without a store each call inside meets (and reports) the failure itself.
  if (store == nullptr) return fn();
  std::lock_guard<std::mutex> lock(store->mu);
  if (store->absent) return fn();
  DWORD result = ERROR_SUCCESS;
  DWORD r = store->conn.Run(false, [&]() -> DWORD {
    t_batch = store.get();
    t_batch_read = true;
    t_batch_busy = false;
    t_batch_lost = 0;
    t_scope_counted = store->conn.ReadChangeCounters(&t_scope_counters);
    t_scope_hit = false;
    result = fn();
    t_batch = nullptr;
    t_batch_read = false;
    if (t_batch_lost != 0) throw detail::SqlError{t_batch_lost, "the transaction was rolled back"};
    if (t_batch_busy) throw detail::SqlError{SQLITE_BUSY, "busy inside a transaction"};
    // What fn wrote (it should only read) is committed with the scope.
    return ERROR_SUCCESS;
  });
  t_batch = nullptr;
  t_batch_read = false;
  KeepStoreProblem(r, store->conn);
  return r != ERROR_SUCCESS ? r : result;
}

DWORD RegistryTransaction(const std::function<DWORD()>& fn) {
  if (t_batch != nullptr) return fn();
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Store> store = OpenStore(detail::CallerIsAdministrator(), &error);
  if (store == nullptr) return error;
  std::lock_guard<std::mutex> lock(store->mu);
  if (store->absent) return fn();  // a reader's calls that find no store change nothing
  ForgetScopeStamp();
  if (DWORD e = MakeWritable(*store); e != ERROR_SUCCESS) return e;
  store->answers.clear();
  store->answers_counters.clear();
  DWORD r = store->conn.Run(true, [&]() -> DWORD {
    t_batch = store.get();
    t_batch_busy = false;
    t_batch_lost = 0;
    DWORD e = fn();
    t_batch = nullptr;
    if (t_batch_lost != 0) throw detail::SqlError{t_batch_lost, "the transaction was rolled back"};
    if (t_batch_busy) throw detail::SqlError{SQLITE_BUSY, "busy inside a transaction"};
    return e;
  });
  t_batch = nullptr;
  KeepStoreProblem(r, store->conn);
  return r;
}

namespace {

std::int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string StampText(const std::string& root, bool admin, bool keys, const std::uint32_t* counters, size_t count) {
  std::string stamp = root;
  stamp += admin ? "\x01w" : "\x01r";
  // One byte more than any stamp of every file: never equal to one.
  if (keys) stamp += 'k';
  for (size_t i = 0; i < count; ++i) stamp.append(reinterpret_cast<const char*>(&counters[i]), sizeof counters[i]);
  return stamp;
}

// RegistryStamp (keys false) or RegistryKeysStamp (keys true).
std::string TakeStamp(bool keys) {
  // A scope of this thread holds the store's lock.
  if (t_batch != nullptr) return {};
  ScopeStamp& kept = t_scope_stamp;
  if (t_stamp_scopes > 0 && (kept.all || (keys && kept.keys)) && MonotonicMs() - kept.taken_ms < kScopeStampLifeMs &&
      kept.root == MachineRoot()) {
    return StampText(kept.root, kept.admin, keys, kept.counters.data(), keys ? 1 : kept.counters.size());
  }
  DWORD error = ERROR_SUCCESS;
  const bool admin = detail::CallerIsAdministrator();
  std::shared_ptr<Store> store = OpenStore(admin, &error);
  if (store == nullptr) return {};
  std::vector<std::uint32_t> counters;
  {
    std::lock_guard<std::mutex> lock(store->mu);
    if (store->absent || !store->conn.ReadChangeCounters(&counters, keys ? 1 : static_cast<size_t>(-1)) ||
        counters.empty()) {
      return {};
    }
  }
  if (t_stamp_scopes > 0) {
    kept.root = store->root;
    kept.admin = admin;
    kept.keys = true;
    kept.all = !keys;
    kept.counters = counters;
    kept.taken_ms = MonotonicMs();
  }
  return StampText(store->root, admin, keys, counters.data(), counters.size());
}

}  // namespace

std::string RegistryStamp() { return TakeStamp(false); }

std::string RegistryKeysStamp() { return TakeStamp(true); }

RegistryStampScope::RegistryStampScope() { ++t_stamp_scopes; }

RegistryStampScope::~RegistryStampScope() {
  // The look is forgotten; its buffers stay for the thread's next scope.
  if (--t_stamp_scopes == 0) ForgetScopeStamp();
}

std::string RegistryStateStamp() {
  if (t_batch == nullptr) return RegistryStamp();
  // Inside a read scope the counters the scope holds to are those of every
  // answer it gave so far (a kept answer only while they matched, a read
  // moves them to the state under the lock): a value read after this stamp
  // is of that state or a later one. Not in a transaction that wrote, nor
  // in a try already bound to be read again.
  if (!t_batch_read || t_batch_busy || t_batch_lost != 0 || !t_scope_counted) return {};
  std::string stamp = t_batch->root;
  stamp += t_batch->admin_files ? "\x01w" : "\x01r";
  for (std::uint32_t c : t_scope_counters) stamp.append(reinterpret_cast<const char*>(&c), sizeof c);
  return stamp;
}

std::string RegistryLastMessage() { return t_last_message; }

std::string RegKeyPath(const RegKey& key) {
  if (!key.valid()) return {};
  std::string path;
  if (key.backend()->KeyPath(key.id(), &path) != ERROR_SUCCESS) return {};
  return path;
}

bool ParseRegPath(std::string_view path, RegRoot* root, std::string* subkey) {
  std::string_view head = path;
  std::string_view rest;
  size_t slash = path.find('\\');
  if (slash != std::string_view::npos) {
    head = path.substr(0, slash);
    rest = path.substr(slash + 1);
  }
  std::string h = detail::FoldName(head);
  struct Name {
    const char* a;
    const char* b;
    RegRoot r;
  };
  static const Name kNames[] = {
      {"HKEY_LOCAL_MACHINE", "HKLM", RegRoot::LocalMachine},
      {"HKEY_USERS", "HKU", RegRoot::Users},
      {"HKEY_CURRENT_USER", "HKCU", RegRoot::CurrentUser},
      {"HKEY_PERFORMANCE_DATA", "HKPD", RegRoot::PerformanceData},
  };
  for (const Name& n : kNames) {
    if (h == n.a || h == n.b) {
      *root = n.r;
      subkey->assign(rest.data(), rest.size());
      return true;
    }
  }
  return false;
}

}  // namespace platform
