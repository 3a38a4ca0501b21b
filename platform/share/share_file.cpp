/*
 * Reads, writes, copies, deletes and lists files named by a path, choosing for each call between
 * this machine and another host's hostd. The public functions first ask Route: an empty host leads
 * to the operations of file_ops.h, a host name to a request that carries the path as given.
 * Requests pass through Remote to Connections, a process-wide set of kept connections with one
 * mutex for the map and one per host. Transport failures and the status in a reply both come back
 * as one Win32 number, and a reply's body is parsed only when that number is 0.
 */
#include "platform/share/share_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostlink/client.h"
#include "platform/path/path.h"

namespace platform {

namespace {

// Pieces are cut here by the kFileOps caps but travel as hostd requests, so both sets of limits
// have to agree; changing one alone stops the build.
static_assert(kFileOpsMaxRead == hostd::kMaxFileChunk);
static_assert(kFileOpsMaxFile == hostd::kMaxShareFile);

// One connection per other machine, kept for the next call (a poll cycle
// asks for a file's time every few seconds). Calls to one machine take
// turns; calls to different machines do not wait for each other. A forked
// child never uses its parent's connections.
class Connections {
 public:
  static Connections& Get() {
    static Connections* c = new Connections;  // lives to the end of the process
    return *c;
  }

  // One request; retried once on a fresh connection when a kept one had
  // broken and the request only reads.
  DWORD Call(const std::string& host, WORD op, const std::string& body, bool reads_only, hostd::Frame* reply) {
    // Find has let go of the map's mutex before the entry's is taken, so a slow host holds up only
    // callers of that host.
    std::shared_ptr<Entry> entry = Find(host);
    std::lock_guard lock(entry->mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool kept = entry->conn.is_open();
      if (!kept) {
        if (DWORD e = entry->conn.Open(host)) return e;
      }
      DWORD e = entry->conn.Call(op, body, reply);
      if (e == 0) return 0;
      // A write, copy or delete is not sent twice: the host may have carried it out before the
      // connection broke, and a repeated kCreateNew would then fail on its own file.
      if (!(kept && reads_only && e == ERROR_NETNAME_DELETED)) return e;
    }
    return ERROR_NETNAME_DELETED;
  }

 private:
  struct Entry {
    std::mutex mutex;
    hostd::HostConnection conn;
  };

  // Gives the entry of a host, made on first use and not yet connected; Call opens it under the
  // entry's own mutex.
  std::shared_ptr<Entry> Find(const std::string& host) {
    std::lock_guard lock(mutex_);
    if (owner_ != ::getpid()) {
      // The parent's connections belong to the parent: drop this copy of
      // them (closing a copy of a descriptor leaves the parent's open).
      for (auto& [name, entry] : entries_) entry->conn.Close();
      entries_.clear();
      owner_ = ::getpid();
    }
    // Host names differ only by ASCII case for one machine, so "machb" and "MACHB" share one
    // entry.
    std::string key = host;
    for (char& c : key)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::shared_ptr<Entry>& e = entries_[key];
    if (!e) e = std::make_shared<Entry>();
    return e;
  }

  std::mutex mutex_;
  pid_t owner_ = ::getpid();
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// Turns a broken connection or a malformed answer into ERROR_BAD_NETPATH, so callers see one error
// for a host that cannot be used. The status hostd put in the reply passes through unchanged.
DWORD Remote(const std::string& host, WORD op, const std::string& body, bool reads_only, hostd::Frame* reply) {
  DWORD e = Connections::Get().Call(host, op, body, reads_only, reply);
  if (e != 0) return e == ERROR_NETNAME_DELETED || e == ERROR_INVALID_DATA ? ERROR_BAD_NETPATH : e;
  return reply->status;
}

// Where a path leads: this machine's file (*at) or another machine
// (*host). The installed share resolver decides what is local; a share
// path it leaves to another host (ERROR_BAD_NETPATH) goes to that host's
// hostd.
DWORD Route(std::string_view path, FileAt* at, std::string* host) {
  host->clear();
  at->beneath = false;
  const DWORD e = ToLocalPath(path, &at->rel);
  // Success and other errors both end here with host empty. An unknown share (ERROR_BAD_NET_NAME)
  // is thus reported at once and not sent to another machine.
  if (e != ERROR_BAD_NETPATH) return e;
  const WindowsPath w = ParseWindowsPath(path);
  // A path under one of this machine's own names keeps its error; otherwise the process would turn
  // to its own hostd.
  if (w.kind != PathKind::kUnc || w.host.empty() || IsOwnMachineName(std::string(w.host))) return e;
  host->assign(w.host);
  return 0;
}

// Callers keep length within kFileOpsMaxRead, so the cast to DWORD loses nothing.
DWORD RemoteRead(const std::string& host, std::string_view path, std::uint64_t offset, std::size_t length,
                 std::string* data, FileStatus* status) {
  hostd::BodyWriter w;
  w.Bytes(path).U64(offset).U32(static_cast<DWORD>(length));
  hostd::Frame reply;
  if (DWORD e = Remote(host, hostd::kOpFileRead, w.str(), true, &reply)) return e;
  hostd::BodyReader r(reply.body);
  const std::uint64_t size = r.U64();
  const std::uint64_t time = r.U64();
  *data = r.Bytes(length);
  // The caller's status is filled only after this check, so a malformed reply leaves it as it was.
  if (!r.Done()) return ERROR_INVALID_DATA;
  if (status) {
    status->kind = FileStatus::kFile;
    status->size = size;
    status->mtime_ns = static_cast<std::int64_t>(time);
  }
  return 0;
}

// Parses the size and time that answer a write or a copy. The body holds no kind, so kFile is
// filled in.
DWORD ReadTimes(const hostd::Frame& reply, FileStatus* status) {
  hostd::BodyReader r(reply.body);
  const std::uint64_t size = r.U64();
  const std::uint64_t time = r.U64();
  if (!r.Done()) return ERROR_INVALID_DATA;
  if (status) {
    status->kind = FileStatus::kFile;
    status->size = size;
    status->mtime_ns = static_cast<std::int64_t>(time);
  }
  return 0;
}

DWORD RemoteWrite(const std::string& host, std::string_view path, DWORD disposition, std::uint64_t offset,
                  std::string_view data, FileStatus* status) {
  hostd::BodyWriter w;
  w.Bytes(path).U32(disposition).U64(offset).Bytes(data);
  hostd::Frame reply;
  if (DWORD e = Remote(host, hostd::kOpFileWrite, w.str(), false, &reply)) return e;
  return ReadTimes(reply, status);
}

}  // namespace

// A path that fails to resolve gives "" just like a local one. No connection is opened to find
// out.
std::string RemoteHostOf(std::string_view path) {
  FileAt at;
  std::string host;
  return Route(path, &at, &host) == 0 ? host : std::string();
}

DWORD ShareFileStatus(std::string_view path, FileStatus* status) {
  FileAt at;
  std::string host;
  if (DWORD e = Route(path, &at, &host)) return e;
  if (host.empty()) {
    return StatFileAt(at, status);
  }
  hostd::BodyWriter w;
  w.Bytes(path);
  hostd::Frame reply;
  if (DWORD e = Remote(host, hostd::kOpFileStat, w.str(), true, &reply)) return e;
  hostd::BodyReader r(reply.body);
  const DWORD kind = r.U32();
  const std::uint64_t size = r.U64();
  const std::uint64_t time = r.U64();
  if (!r.Done()) return ERROR_INVALID_DATA;
  if (status) {
    status->kind = kind;
    status->size = size;
    status->mtime_ns = static_cast<std::int64_t>(time);
  }
  return 0;
}

DWORD ReadShareFileAt(std::string_view path, std::uint64_t offset, std::size_t length, std::string* data,
                      FileStatus* status) {
  data->clear();
  FileAt at;
  std::string host;
  if (DWORD e = Route(path, &at, &host)) return e;
  if (host.empty()) {
    return ReadFileAt(at, offset, length, data, status);
  }
  // The answer has to fit one reply, so a longer range is refused before anything is sent.
  if (length > kFileOpsMaxRead) return ERROR_INVALID_PARAMETER;
  return RemoteRead(host, path, offset, length, data, status);
}

DWORD ReadShareFile(std::string_view path, std::string* data, FileStatus* status) {
  data->clear();
  FileAt at;
  std::string host;
  if (DWORD e = Route(path, &at, &host)) return e;
  if (host.empty()) {
    return ReadWholeFileAt(at, data, status);
  }
  FileStatus st;
  std::string piece;
  // The bytes gathered so far are the next offset. A file of exactly 16 MiB takes 17 reads: 16
  // full pieces of 1040384 bytes and a last one of 131072, which is short and ends the loop.
  for (;;) {
    if (DWORD e = RemoteRead(host, path, data->size(), kFileOpsMaxRead, &piece, &st)) {
      data->clear();
      return e;
    }
    // The reported size refuses a large file after its first piece; the sum also holds the cap
    // when the file grows during the reading.
    if (st.size > kMaxShareFileSize || data->size() + piece.size() > kMaxShareFileSize) {
      data->clear();
      return ERROR_FILE_TOO_LARGE;
    }
    *data += piece;
    // Done at the end of the file as the last answer saw it.
    if (piece.size() < kFileOpsMaxRead || data->size() >= st.size) break;
  }
  // The size given back is that of the bytes returned, even if the file changed length between
  // pieces.
  st.size = data->size();
  if (status) *status = st;
  return 0;
}

DWORD WriteShareFile(std::string_view path, std::string_view data, WriteMode mode, FileStatus* status) {
  FileAt at;
  std::string host;
  if (DWORD e = Route(path, &at, &host)) return e;
  if (host.empty()) {
    return WriteFileAt(at, mode, 0, data, status);
  }
  if (mode == WriteMode::kWriteAt) return ERROR_INVALID_PARAMETER;
  if (data.size() > kMaxShareFileSize) return ERROR_FILE_TOO_LARGE;
  // What fits one request is written at once; a larger file is made by
  // its first piece and grows by the others.
  const std::string_view first = data.substr(0, kFileOpsMaxRead);
  // Empty data still sends this one request, which makes the empty file.
  if (DWORD e = RemoteWrite(host, path, static_cast<DWORD>(mode), 0, first, status)) return e;
  // For 2000000 bytes the first request carries 1040384, and one more writes the other 959616 at
  // offset 1040384. This at is a byte offset and hides the FileAt above.
  for (std::size_t at = first.size(); at < data.size(); at += kFileOpsMaxRead) {
    if (DWORD e = RemoteWrite(host, path, hostd::kFileWriteAt, at, data.substr(at, kFileOpsMaxRead), status)) return e;
  }
  return 0;
}

DWORD CopyShareFile(std::string_view from, std::string_view to, bool fail_if_exists, FileStatus* status) {
  FileAt a_at, b_at;
  std::string from_host, to_host;
  if (DWORD e = Route(from, &a_at, &from_host)) return e;
  if (DWORD e = Route(to, &b_at, &to_host)) return e;
  if (from_host.empty() && to_host.empty()) return CopyFileAt(a_at, b_at, fail_if_exists, status);
  std::string a = from_host, b = to_host;
  for (std::string* s : {&a, &b})
    for (char& c : *s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Equal names mean one remote host here, as two local paths have returned above. That host
  // copies by itself, and the contents do not cross the network.
  if (a == b) {
    hostd::BodyWriter w;
    w.Bytes(from).Bytes(to).U32(fail_if_exists ? 1 : 0);
    hostd::Frame reply;
    if (DWORD e = Remote(from_host, hostd::kOpFileCopy, w.str(), false, &reply)) return e;
    return ReadTimes(reply, status);
  }
  // Between machines: read here, write there.
  std::string bytes;
  // The source is read completely before the target is touched, so a failed read leaves the target
  // alone.
  if (DWORD e = ReadShareFile(from, &bytes)) return e;
  return WriteShareFile(to, bytes, fail_if_exists ? WriteMode::kCreateNew : WriteMode::kReplace, status);
}

DWORD DeleteShareFile(std::string_view path) {
  FileAt at;
  std::string host;
  if (DWORD e = Route(path, &at, &host)) return e;
  if (host.empty()) {
    return DeleteFileAt(at);
  }
  hostd::BodyWriter w;
  w.Bytes(path);
  hostd::Frame reply;
  return Remote(host, hostd::kOpFileDelete, w.str(), false, &reply);
}

DWORD ListShareFolder(std::string_view path, std::vector<FolderEntry>* entries) {
  entries->clear();
  FileAt at;
  std::string host;
  if (DWORD e = Route(path, &at, &host)) return e;
  if (host.empty()) return ListFolderAt(at, entries);
  hostd::BodyWriter w;
  w.Bytes(path);
  hostd::Frame reply;
  if (DWORD e = Remote(host, hostd::kOpFileList, w.str(), true, &reply)) return e;
  hostd::BodyReader r(reply.body);
  const DWORD more = r.U32();
  const DWORD count = r.U32();
  // The count comes from the other side, so the cap bounds the loop too.
  for (DWORD i = 0; i < count && i < kFileOpsMaxEntries; ++i) {
    FolderEntry entry;
    entry.name = r.Bytes(hostd::kMaxFilePath);
    entry.status.kind = r.U32();
    entry.status.size = r.U64();
    entry.status.mtime_ns = static_cast<std::int64_t>(r.U64());
    entries->push_back(std::move(entry));
  }
  if (!r.Done()) {
    entries->clear();
    return ERROR_INVALID_DATA;
  }
  // With ERROR_MORE_DATA the entries stay filled: the caller gets the first ones and knows the
  // list is cut.
  return more != 0 ? ERROR_MORE_DATA : 0;
}

}  // namespace platform
