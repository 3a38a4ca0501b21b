// Private to the registry and the event log: one machine-wide SQLite file
// shared by many processes. Each connection is an in-memory main database
// with the store's files attached, so that a transaction that touches two
// files needs no master journal (which would need a writable machine root);
// writers use immediate transactions and the persistent rollback journal,
// readers without write permission open the files read-only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"
#include "platform/base/unique_fd.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::detail {

// Thrown by the statement helpers inside SqliteConn::Run only; never leaves
// the library.
struct SqlError {
  int rc;
  std::string message;
};

// SqlError::rc of a statement that names a file of the connection that is
// not attached yet (FileSpec::on_demand); never an SQLite code.
constexpr int kAttachPending = -1000;

// True when the user who runs the calling process is an administrator of
// the suite: real uid 0, real group or a supplementary group tavoadm, or
// the owner of the machine root (the embedded instance run by one
// developer). Never the effective ids, which a set-id program borrows.
bool CallerIsAdministrator();

// The tavoadm group id, or (gid_t)-1 when the group does not exist.
gid_t AdminGroup();

// User name of a uid ("" when unknown).
std::string UserName(uid_t uid);

// One line to standard error and to syslog (LOG_USER | LOG_ERR), SQLite's
// own line breaks joined.
void ReportStoreProblem(const std::string& line);
// The same for a damaged file, once per process and path: every later open
// of it fails the same way.
void ReportStoreProblem(const std::string& path, const std::string& line);

struct FileSpec {
  std::string alias;  // schema name used in SQL ("m", "r", ...)
  std::string path;
  mode_t mode;            // mode of the file and its journal (0664, 0660)
  const char* schema;     // SQL that creates a fresh file's tables
  const char* meta_kind;  // what the file's meta table holds under "kind"
  bool writable;          // attach read-write (and create when missing)
  // Keep a record of the last content that passed the open's page check
  // beside the file ("<path>-checked"): an open that finds the same content
  // again trusts that check instead of checking every page itself.
  bool check_record = false;
  // Attached (prepared, checked) only when a statement first names it,
  // outside the transaction that found it missing, which is then tried
  // again: most processes never read such a file.
  bool on_demand = false;
  // A writer's file: after every commit that changed it, and at the open,
  // a copy of it is written aside and renamed to this path (made while the
  // file's shared lock is held, so it is one committed state). Readers who
  // may not open the file itself read the copy: no descriptor of theirs
  // can take a lock that a writer waits for.
  std::string published = {};
  // A reader's file that writers replace whole, never change in place (a
  // published copy): opened without any lock, and opened again when the
  // path names a new file at the start of a transaction.
  bool replaced_whole = false;
  // Check every page at the open. A reader that takes the file as it comes
  // (the writers and the service check it at their opens, and a damaged
  // page that a read meets is still reported) clears it: the open then
  // reads the file's kind alone instead of hashing or checking all of it.
  bool page_check = true;
};

class SqliteConn {
 public:
  SqliteConn() = default;
  ~SqliteConn();
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;

  // kind names the store in messages ("registry"); corrupt_error is the
  // number returned for a damaged file, io_error for failed disk I/O.
  // ERROR_FILE_NOT_FOUND when a read-only file does not exist yet.
  DWORD Open(const std::vector<FileSpec>& files, const char* kind, DWORD corrupt_error, DWORD io_error);
  // Closes the connection and its descriptors; Open may be called again.
  void Close();
  // A read-only connection that meets a journal which a writer that died
  // left behind (only a writer may roll it back) opens these files in its
  // place, once, and tries the transaction again.
  void SetWriterFiles(std::vector<FileSpec> files) { writer_files_ = std::move(files); }
  // Whether the connection holds files read-write.
  bool writable() const;
  int Changes() const;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* db() const { return db_; }

  // Runs fn inside one transaction (immediate when write), retrying the
  // whole transaction while the files are busy. fn returns ERROR_SUCCESS to
  // commit or a Win32 error to roll back; SqlError becomes a Win32 error.
  DWORD Run(bool write, const std::function<DWORD()>& fn, const FileSpec* file = nullptr);

  // Runs fn as one step of the transaction this connection is in (Run's fn
  // calls it): a savepoint that fn's error, or a failed statement, rolls
  // back alone. SqlError becomes a Win32 error (ERROR_BUSY included: the
  // caller decides whether the whole transaction is tried again). A step
  // that meets a file still to be attached is ERROR_BUSY too: the
  // transaction's next try attaches it first.
  DWORD RunNested(const std::function<DWORD()>& fn, const FileSpec* file = nullptr);
  // The same for a step that only reads: nothing to roll back, so no
  // savepoint (two statements less for every read of a look-up).
  DWORD RunReadStep(const std::function<DWORD()>& fn, const FileSpec* file = nullptr);

  // The text of the last failure (names the file), for callers that show it.
  const std::string& last_message() const { return last_message_; }

  // The change counters of the attached files (the four bytes at offset 24
  // of an SQLite file in rollback-journal mode: every committed write
  // changes them), read through descriptors of this object's own without a
  // lock. Read inside a transaction (after a statement has taken the shared
  // lock) they belong to what that transaction read; read outside one,
  // unchanged counters mean no write has committed since. False when a file
  // cannot be read. files, when given, reads the first that many files only
  // (in the order of Open; the first is the store's main file).
  bool ReadChangeCounters(std::vector<std::uint32_t>* out, size_t files = static_cast<size_t>(-1));

 private:
  DWORD MapError(const SqlError& e, const FileSpec* file);
  // kept_fd, when given and still -1, receives a read-only descriptor of
  // the file (writable files only).
  DWORD PrepareFile(const FileSpec& f, platform::UniqueFd* kept_fd = nullptr);
  // Attaches files_[first..] and checks them (one read transaction).
  DWORD AttachFrom(size_t first);
  // Attaches the on-demand files; outside any transaction.
  DWORD AttachPending();
  // Writes the published copies whose content differs from their file's.
  void Publish();
  // Opens again the files replaced whole whose path names a new file;
  // outside any transaction.
  DWORD FollowReplaced();
  // Attaches files_[i] (a file replaced whole) through a new descriptor of
  // what its path names now.
  DWORD AttachReplaced(size_t i);

  sqlite3* db_ = nullptr;
  std::vector<FileSpec> files_;    // attached
  std::vector<FileSpec> pending_;  // on demand, not attached yet
  bool attach_wanted_ = false;     // a step inside a transaction met pending_
  std::vector<FileSpec> writer_files_;
  bool reopen_wanted_ = false;  // a step met a journal to roll back
  // Opens writer_files_ in place of the files held; false when there are
  // none or that open fails (its error in *error).
  bool ReopenAsWriter(DWORD* error);
  // Kept open for the life of the connection: closing a descriptor of a
  // file drops every lock this process holds on it, SQLite's included.
  std::vector<platform::UniqueFd> counter_fds_;
  std::string kind_;
  DWORD corrupt_error_ = 0;
  DWORD io_error_ = 0;
  std::string last_message_;
};

// A prepared statement; every failure throws SqlError.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, std::int64_t v);
  Stmt& Bind(int i, std::string_view blob);  // bound as a blob
  Stmt& BindText(int i, const std::string& text);
  Stmt& BindNull(int i);
  bool Step();  // true while a row is there
  void Reset();
  std::int64_t Int(int col) const;
  std::string Blob(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

void Exec(sqlite3* db, const char* sql);

// Registers, once, the fork handlers of the lock of the connections'
// statement caches. A fork takes the locks of handlers registered later
// first, so code that holds a lock of its own while it uses a connection
// calls this before it registers that lock's handlers: the fork then takes
// the locks in the order every other thread does.
void RegisterCacheForkHandlers();

}  // namespace platform::detail
