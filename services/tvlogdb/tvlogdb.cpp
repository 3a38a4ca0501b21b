/*
 * Writes finished job records as rows into a SQLite table whose path and name come from the
 * registry. One connection and one prepared insert are shared by the whole process under a single
 * lock. Initialising must come before opening, and opening before registering; closing drops the
 * connection but allows a new open, while uninitialising also withdraws that permission. Calls
 * that fail return 0 and leave the reason in the last error. The settings check works on a
 * connection of its own and touches none of the shared state.
 */
#include "services/tvlogdb/tvlogdb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

#define TVLOGDB_API extern "C" __attribute__((visibility("default")))

using platform::DWORD;

namespace {

// Guards the three variables below. g_insert belongs to g_db, so both are set and cleared under
// one hold of the lock.
std::mutex g_lock;
sqlite3* g_db = nullptr;
sqlite3_stmt* g_insert = nullptr;
bool g_init = false;

// The name is spliced into SQL text, where a table name cannot be bound, so only ASCII-style
// identifiers may pass: "job_log1" does, "1job" and a name containing a quote do not. The casts
// matter because a negative char is undefined for isalpha and isalnum.
bool TableNameOk(const std::string& t) {
  if (t.empty() || t.size() > 64) return false;
  if (!(std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_')) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Only an absolute path passes, which also keeps out SQLite's special names such as ":memory:".
bool DsnOk(const std::string& d) { return !d.empty() && d[0] == '/'; }

// The setting is CP932; the database is opened under the system's name.
// False for a name without a faithful form there: it is refused.
bool SystemDsn(const std::string& dsn, std::string* local) { return platform::Cp932ToSystem(dsn, local); }

// `width` is the field's full size: a field filled to its last byte has no terminator, and strnlen
// stops there.
std::string Utf8(const char* cp932, std::size_t width) {
  return platform::Utf8FromCp932(std::string_view(cp932, strnlen(cp932, width)));
}

void Fail(DWORD e) { platform::SetLastError(e); }

// The service loads and unloads this library as the output is turned on
// and off; the registry connections of the library's own copy of the
// registry code go with it.
__attribute__((destructor)) void ReleaseOnUnload() { platform::ReleaseRegistryConnections(); }

}  // namespace

namespace {

// A database this library makes is the service account's alone: SQLite
// gives its journal and shared-memory files the database's own mode, and
// any account that could open them read-only could hold the locks the
// service's writes wait for. An existing database keeps the mode its
// administrator gave it.
void MakePrivateDatabase(const std::string& path) {
  // O_EXCL makes this fail on an existing file, leaving its mode alone. The result is ignored
  // because the SQLite open that follows reports a path that cannot be used.
  platform::UniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace

TVLOGDB_API int InitLogDB() {
  std::lock_guard g(g_lock);
  g_init = true;
  return 1;
}

TVLOGDB_API int UninitLogDB() {
  std::lock_guard g(g_lock);
  // The statement goes first: sqlite3_close refuses a connection that still has one.
  if (g_insert) sqlite3_finalize(g_insert);
  if (g_db) sqlite3_close(g_db);
  g_insert = nullptr;
  g_db = nullptr;
  g_init = false;
  return 1;
}

TVLOGDB_API int OpenLogDB() {
  std::lock_guard g(g_lock);
  if (!g_init) return Fail(platform::ERROR_INVALID_FUNCTION), 0;
  // An open connection is kept without reading the registry again, so changed settings take effect
  // only after a close.
  if (g_db) return 1;
  platform::RegKey key;
  std::string dsn, table;
  if (DWORD r = key.Open(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\" + common::kRegLogDb);
      r != 0)
    return Fail(r), 0;
  (void)key.GetString("DSN", &dsn);
  (void)key.GetString("TableName", &table);
  if (!DsnOk(dsn) || !TableNameOk(table)) return Fail(platform::ERROR_INVALID_PARAMETER), 0;
  std::string local;
  if (!SystemDsn(dsn, &local)) return Fail(platform::ERROR_NO_UNICODE_TRANSLATION), 0;
  sqlite3* db = nullptr;
  MakePrivateDatabase(local);
  if (sqlite3_open_v2(local.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and it must still be closed.
    if (db) sqlite3_close(db);
    return Fail(platform::ERROR_OPEN_FAILED), 0;
  }
  sqlite3_busy_timeout(db, 5000);
  // The table name passed the identifier check above; values are bound.
  std::string ddl = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS \"" + table +
                    "\" (job_no INTEGER, root_job_no INTEGER, parent_job_no INTEGER, status INTEGER,"
                    " exit_code INTEGER, start_time INTEGER, end_time INTEGER, elapsed INTEGER,"
                    " user_name TEXT, submit_machine TEXT, queue_name TEXT, exec_machine TEXT,"
                    " business_name TEXT, command TEXT, parameters TEXT, record BLOB)";
  if (sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return Fail(platform::ERROR_WRITE_FAULT), 0;
  }
  std::string ins = "INSERT INTO \"" + table + "\" VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)";
  // An existing table is kept as it is by the statement above; one without exactly 16 columns
  // makes this prepare fail.
  if (sqlite3_prepare_v2(db, ins.c_str(), -1, &g_insert, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return Fail(platform::ERROR_WRITE_FAULT), 0;
  }
  // Published last, so a non-null g_db means the insert is ready, which RegisterLogInfo relies on.
  g_db = db;
  return 1;
}

TVLOGDB_API int CloseLogDB() {
  std::lock_guard g(g_lock);
  if (g_insert) sqlite3_finalize(g_insert);
  if (g_db) sqlite3_close(g_db);
  g_insert = nullptr;
  g_db = nullptr;
  return 1;
}

TVLOGDB_API int RegisterLogInfo(const common::tagTAV_LOGINFO* r) {
  std::lock_guard g(g_lock);
  if (!r) return Fail(platform::ERROR_INVALID_PARAMETER), 0;
  if (!g_db) return Fail(platform::ERROR_INVALID_HANDLE), 0;
  sqlite3_stmt* s = g_insert;
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, r->JobNo);
  sqlite3_bind_int64(s, 2, r->RootJobNo);
  sqlite3_bind_int64(s, 3, r->ParentJobNo);
  sqlite3_bind_int64(s, 4, r->Status);
  sqlite3_bind_int64(s, 5, static_cast<platform::LONG>(r->ExitCode));
  sqlite3_bind_int64(s, 6, r->StartTime);
  sqlite3_bind_int64(s, 7, r->EndTime);
  sqlite3_bind_int64(s, 8, r->ElapsedTime);
  std::string texts[] = {Utf8(r->UserName, sizeof r->UserName),         Utf8(r->SubmitMachine, sizeof r->SubmitMachine),
                         Utf8(r->QueueName, sizeof r->QueueName),       Utf8(r->ExecMachine, sizeof r->ExecMachine),
                         Utf8(r->BusinessName, sizeof r->BusinessName), Utf8(r->Command, sizeof r->Command),
                         Utf8(r->Parameters, sizeof r->Parameters)};
  // Fills parameters 9 to 15, so the order of `texts` must follow the table's columns from
  // user_name to parameters.
  for (int i = 0; i < 7; ++i) sqlite3_bind_text(s, 9 + i, texts[i].c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(s, 16, r, sizeof *r, SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  // Ends the statement so that it holds no lock between records; rc was taken before.
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return Fail(platform::ERROR_WRITE_FAULT), 0;
  return 1;
}

// Returns a bit mask, 0 when all is well: 1 for the database, 2 for an overlong uid or auth, 4 for
// the table name. A bad path with a bad table gives 5.
TVLOGDB_API unsigned CheckDBStuffs(const char* dsn, const char* uid, const char* auth, const char* table) {
  unsigned bits = 0;
  std::string d;
  // A null dsn fails the first test, so it never reaches the conversion to std::string.
  if (!DsnOk(dsn ? dsn : "") || !SystemDsn(dsn, &d)) {
    bits |= 1;
  } else {
    sqlite3* db = nullptr;
    MakePrivateDatabase(d);
    if (sqlite3_open_v2(d.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) bits |= 1;
    if (db) sqlite3_close(db);
  }
  if ((uid && std::strlen(uid) > 259) || (auth && std::strlen(auth) > 259)) bits |= 2;
  if (!TableNameOk(table ? table : "")) bits |= 4;
  return bits;
}
