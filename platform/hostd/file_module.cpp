// Files in this machine's shares for other machines: each request names
// "\\HOST\SHARE\rest", is resolved through this machine's share table only
// and kept beneath the share's folder, and runs on a short-lived thread
// whose file-system uid, gid and groups are those of the authenticated
// caller, so that a user reads and writes here only what the user could
// locally.
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <functional>
#include <thread>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/hostd/modules.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/share/file_ops.h"

namespace hostd {

namespace {

using namespace platform;

// Runs body with the caller's file-system identity. The ids are set by
// raw system calls, which change only the calling thread (the C library's
// wrappers of setgroups would change every thread of hostd); the thread
// ends with body, and its identity with it.
DWORD AsCaller(const Session& s, const std::function<DWORD()>& body) {
  const uid_t uid = s.peer().uid;
  const gid_t gid = s.peer().gid;
  if (::geteuid() != 0) {
    // A hostd of a plain user (tests) acts only for that same user.
    return uid == ::geteuid() ? body() : ERROR_ACCESS_DENIED;
  }
  DWORD rc = ERROR_ACCESS_DENIED;
  std::thread t([&] {
    const std::vector<gid_t>& groups = s.groups();
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
    ::syscall(SYS_setfsgid, gid);
    if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != gid) return;
    ::syscall(SYS_setfsuid, uid);
    if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != uid) return;
    rc = body();
  });
  t.join();
  return rc;
}

// A share path of this machine: its share's folder and the rest beneath
// it. The share table is read with hostd's own rights (everyone may read
// it); the folder is opened as the caller.
struct SharePath {
  std::string folder;
  std::string rel;
};

// The hidden share of a drive ("C$") for an administrator: C is the root
// folder of this machine, other letters lead where the drive table says.
bool AdminShare(const Session& s, std::string_view share, std::string* folder) {
  return s.administrator() && AdminShareFolder(share, folder);
}

DWORD Resolve(const Session& s, const std::string& path, SharePath* out) {
  if (path.empty() || path.size() > kMaxFilePath || path.find('\0') != std::string::npos) return ERROR_INVALID_NAME;
  const WindowsPath w = ParseWindowsPath(path);
  if (w.kind != PathKind::kUnc || w.host.empty()) return ERROR_BAD_PATHNAME;
  if (w.share.empty()) return ERROR_BAD_NET_NAME;
  ShareInfo share;
  if (NetShareGetInfo("", std::string(w.share), &share) != 0 || share.path.empty()) {
    if (!AdminShare(s, w.share, &share.path)) return ERROR_BAD_NET_NAME;
  }
  out->folder = share.path;
  out->rel = ToSlashes(w.rest);
  if (out->rel.empty()) out->rel.assign(1, '.');
  return CheckBeneath(out->rel);
}

// Opens the share's folder as the caller and runs op on the path beneath it.
DWORD InShare(const SharePath& p, const std::function<DWORD(const FileAt&)>& op) {
  const platform::UniqueFd dir(::open(p.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errno == ENOENT || errno == ENOTDIR ? ERROR_BAD_NET_NAME : ERROR_ACCESS_DENIED;
  return op(FileAt{dir.get(), p.rel, true});
}

DWORD Times(Session& s, WORD op, DWORD rc, const FileStatus& st) {
  if (rc != 0) return s.Reply(op, rc);
  BodyWriter w;
  w.U64(st.size).U64(static_cast<std::uint64_t>(st.mtime_ns));
  return s.Reply(op, 0, w.str());
}

DWORD File(Session& s, const Frame& f) {
  BodyReader r(f.body);
  const std::string path = r.Bytes(kMaxFilePath + 1);
  SharePath p;
  switch (f.op) {
    case kOpFileStat: {
      if (!r.Done()) return s.Malformed(f);
      FileStatus st;
      DWORD rc = Resolve(s, path, &p);
      if (rc == 0) rc = AsCaller(s, [&] { return InShare(p, [&](const FileAt& at) { return StatFileAt(at, &st); }); });
      if (rc != 0) return s.Reply(f.op, rc);
      BodyWriter w;
      w.U32(st.kind).U64(st.size).U64(static_cast<std::uint64_t>(st.mtime_ns));
      return s.Reply(f.op, 0, w.str());
    }
    case kOpFileRead: {
      const std::uint64_t offset = r.U64();
      const DWORD length = r.U32();
      if (!r.Done()) return s.Malformed(f);
      if (length > kMaxFileChunk) return s.Reply(f.op, ERROR_INVALID_PARAMETER);
      FileStatus st;
      std::string data;
      DWORD rc = Resolve(s, path, &p);
      if (rc == 0)
        rc = AsCaller(s, [&] {
          return InShare(p, [&](const FileAt& at) { return ReadFileAt(at, offset, length, &data, &st); });
        });
      if (rc != 0) return s.Reply(f.op, rc);
      BodyWriter w;
      w.U64(st.size).U64(static_cast<std::uint64_t>(st.mtime_ns)).Bytes(data);
      return s.Reply(f.op, 0, w.str());
    }
    case kOpFileWrite: {
      const DWORD disposition = r.U32();
      const std::uint64_t offset = r.U64();
      const std::string data = r.Bytes();
      if (!r.Done()) return s.Malformed(f);
      if (disposition < kFileCreateNew || disposition > kFileWriteAt) return s.Reply(f.op, ERROR_INVALID_PARAMETER);
      FileStatus st;
      DWORD rc = Resolve(s, path, &p);
      if (rc == 0)
        rc = AsCaller(s, [&] {
          return InShare(p, [&](const FileAt& at) {
            return WriteFileAt(at, static_cast<WriteMode>(disposition), offset, data, &st);
          });
        });
      return Times(s, f.op, rc, st);
    }
    case kOpFileCopy: {
      const std::string to = r.Bytes(kMaxFilePath + 1);
      const DWORD fail_if_exists = r.U32();
      if (!r.Done()) return s.Malformed(f);
      SharePath q;
      FileStatus st;
      DWORD rc = Resolve(s, path, &p);
      if (rc == 0) rc = Resolve(s, to, &q);
      if (rc == 0)
        rc = AsCaller(s, [&] {
          return InShare(p, [&](const FileAt& from) {
            return InShare(q, [&](const FileAt& target) { return CopyFileAt(from, target, fail_if_exists != 0, &st); });
          });
        });
      return Times(s, f.op, rc, st);
    }
    case kOpFileDelete: {
      if (!r.Done()) return s.Malformed(f);
      DWORD rc = Resolve(s, path, &p);
      if (rc == 0) rc = AsCaller(s, [&] { return InShare(p, [&](const FileAt& at) { return DeleteFileAt(at); }); });
      return s.Reply(f.op, rc);
    }
    case kOpFileList: {
      if (!r.Done()) return s.Malformed(f);
      std::vector<FolderEntry> entries;
      DWORD rc = Resolve(s, path, &p);
      if (rc == 0)
        rc = AsCaller(s, [&] { return InShare(p, [&](const FileAt& at) { return ListFolderAt(at, &entries); }); });
      if (rc != 0 && rc != ERROR_MORE_DATA) return s.Reply(f.op, rc);
      BodyWriter w;
      w.U32(rc == ERROR_MORE_DATA ? 1 : 0).U32(static_cast<DWORD>(entries.size()));
      for (const FolderEntry& e : entries)
        w.Bytes(e.name).U32(e.status.kind).U64(e.status.size).U64(static_cast<std::uint64_t>(e.status.mtime_ns));
      return s.Reply(f.op, 0, w.str());
    }
  }
  return s.Reply(f.op, ERROR_INVALID_FUNCTION);
}

}  // namespace

// kOpEventLogBackup: the backup is made in a folder of hostd's own, then
// written to the share path with the caller's rights, so that what the
// caller names is written only as the caller could write it.
DWORD EventLogBackup(Session& s, const Frame& f) {
  BodyReader r(f.body);
  const std::string log = r.Bytes(256);
  const std::string path = r.Bytes(kMaxFilePath + 1);
  if (!r.Done()) return s.Malformed(f);
  if (!s.administrator()) return s.Reply(f.op, ERROR_PRIVILEGE_NOT_HELD);
  SharePath p;
  DWORD rc = Resolve(s, path, &p);
  if (rc != 0) return s.Reply(f.op, rc);
  const std::string work = MachineRunDir() + "/hostd-work";
  MakeDirs(work, 0700);
  char temp[] = "/backupXXXXXX";
  std::string file = work + temp;
  const int fd = ::mkstemp(file.data());
  if (fd < 0) return s.Reply(f.op, Win32FromErrno(errno));
  ::close(fd);
  ::unlink(file.c_str());  // Backup makes the file itself
  std::string data;
  {
    EventLogReader reader;
    rc = reader.Open("", log);
    if (rc == 0) rc = reader.Backup(file);
  }
  if (rc == 0) rc = ReadWholeFileAt(FileAt{AT_FDCWD, file, false}, &data, nullptr);
  ::unlink(file.c_str());
  if (rc == 0) {
    FileStatus st;
    rc = AsCaller(s, [&] {
      return InShare(p, [&](const FileAt& at) { return WriteFileAt(at, WriteMode::kCreateNew, 0, data, &st); });
    });
  }
  Log("event log " + log + " backed up for " + s.Who() + ": " + std::to_string(rc));
  return s.Reply(f.op, rc);
}

void AddFileHandlers(Server* server) {
  for (WORD op = kOpFileStat; op <= kOpFileList; ++op) server->Handle(op, File);
  server->Handle(kOpEventLogBackup, EventLogBackup);
}

}  // namespace hostd
