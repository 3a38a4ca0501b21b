// tvstdoutdir: moves the folder in which the operation service saves the
// jobs' standard output. With the suite's services stopped it writes the
// new folder into the service's settings and moves every saved file the
// job log refers to, rewriting those job-log records.
//
// Every slot in use of the job log is visited, also when the log has
// wrapped round; a failure of the change or of a move is reported by its
// exit code once the services run again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "commands/common/admin.h"
#include "commands/common/prologue.h"
#include "libs/common/records/job_record.h"
#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

using namespace tvcmd;
using platform::DWORD;

const char* const kUsage[] = {
    "標準出力保存先ディレクトリを変更し、現在の保存ファイルも移動します",
    "使い方：tvstdoutdir 変更先ディレクトリ名",
    "　変更先ディレクトリ名　標準出力保存先ディレクトリ名を指定します",
    "　　　　　　　　　　　　(\\\\マシン名\\共有名で指定してください)",
};

bool IsShare(const std::string& p) { return p.rfind("\\\\", 0) == 0; }

std::string WithSeparator(std::string p) {
  if (p.empty() || (p.back() != '\\' && p.back() != '/')) p += IsShare(p) ? '\\' : '/';
  return p;
}

// Where a folder or file of the settings or the job log lies on this
// machine, as the system names it: a share path through the share table,
// a local one with its separators made '/' (the engine records a kept
// output as the folder, a backslash and the file's name).
bool LocalOf(const std::string& path, std::string* local) {
  std::string cp932;
  if (IsShare(path)) {
    if (!platform::ShareToLocalPath(path, &cp932)) return false;
  } else if (platform::ToLocalPath(path, &cp932) != platform::ERROR_SUCCESS) {
    return false;
  }
  return platform::Cp932ToSystem(cp932, local);
}

// The length of `folder` when `path` begins with it: ASCII case ignored,
// a backslash and '/' taken alike outside double-byte characters; 0
// otherwise.
std::size_t FolderPrefix(std::string_view path, std::string_view folder) {
  if (folder.empty() || path.size() < folder.size()) return 0;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  for (std::size_t i = 0; i < folder.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(path[i]), b = static_cast<unsigned char>(folder[i]);
    if (platform::IsLeadByte(b)) {
      if (i + 1 >= folder.size() || a != b || path[i + 1] != folder[i + 1]) return 0;
      ++i;
      continue;
    }
    if (sep(path[i]) && sep(folder[i])) continue;
    auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    if (upper(a) != upper(b)) return 0;
  }
  return folder.size();
}

bool RunsWithCluster() {
  char folder[260] = {};
  std::uint32_t d = 0;
  if (CmdGetInstallFolder(folder, &d) == 0) return false;
  std::string ini = std::string(folder) + "/TAVO.INI";
  char v[16] = {};
  platform::GetPrivateProfileString("Control", "Quorin", "", v, sizeof v, ini.c_str());
  return std::strcmp(v, "1") == 0;
}

// Moves a file; ENOENT when it is gone, ENOSPC when the disk is full.
int MoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  char buf[65536];
  int e = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) e = errno;
    if (n <= 0) break;
    if (::write(out, buf, static_cast<std::size_t>(n)) != n) {
      e = errno != 0 ? errno : ENOSPC;
      break;
    }
  }
  if (::fsync(out) != 0 && e == 0) e = errno;
  ::close(out);
  ::close(in);
  if (e != 0) {
    ::unlink(to.c_str());
    return e;
  }
  ::unlink(from.c_str());
  return 0;
}

struct Outcome {
  std::uint32_t code = 0;
  DWORD detail = 0;
};

Outcome MoveSavedFiles(const std::string& log_folder, const std::string& old_folder, const std::string& folder) {
  std::string dir = WithSeparator(log_folder);
  std::string local_dir;
  if (!LocalOf(dir, &local_dir)) return {};
  int fd = -1;
  for (const char* name : {"TAVOWATCH.LOG", "TavoWatch.Log"}) {
    fd = ::open((local_dir + name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) break;
  }
  if (fd < 0) return {};  // no job log: nothing to move
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return {kExitChangeFailed, static_cast<DWORD>(e)};
  }
  common::tagTAV_LOGHEDREC head{};
  if (::pread(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    ::close(fd);
    return {kExitChangeFailed, static_cast<DWORD>(errno)};
  }
  Outcome out;
  for (DWORD slot = 0; slot < head.RecordCount; ++slot) {
    off_t at = static_cast<off_t>(common::kLogHeaderBlockSize + slot * common::kLogSlotSize);
    common::tagTAV_LOGINFO rec{};
    if (::pread(fd, &rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec)) {
      out = {kExitChangeFailed, static_cast<DWORD>(errno)};
      break;
    }
    std::string path(common::FieldText(rec.OutputFile));
    const std::size_t prefix = FolderPrefix(path, old_folder);
    if (path.empty() || prefix == 0) continue;
    std::string moved = folder + path.substr(prefix);
    if (moved.size() >= sizeof rec.OutputFile) continue;  // would not fit its field
    std::string from, to;
    if (!LocalOf(path, &from) || !LocalOf(moved, &to)) continue;
    int e = MoveFile(from, to);
    if (e == ENOENT || e == ENOTDIR) continue;
    if (e == ENOSPC) {
      out = {kExitDiskFull, static_cast<DWORD>(e)};
      break;
    }
    if (e != 0) {
      out = {kExitChangeFailed, static_cast<DWORD>(e)};
      break;
    }
    std::memset(rec.OutputFile, 0, sizeof rec.OutputFile);
    std::memcpy(rec.OutputFile, moved.data(), moved.size());
    if (::pwrite(fd, &rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec)) {
      out = {kExitChangeFailed, static_cast<DWORD>(errno)};
      break;
    }
    std::size_t cut = moved.find_last_of("\\/");
    PrintStdout("[JobNo:%d]%sを移動しました.\r\n", static_cast<int>(rec.JobNo),
                moved.substr(cut == std::string::npos ? 0 : cut + 1).c_str());
  }
  ::fsync(fd);
  ::close(fd);
  return out;
}

Outcome ChangeFolder(const std::string& folder) {
  std::uint32_t flags = 0, detail = 0;
  if (CmdGetInstallFlags(&flags, &detail) == 0) return {kExitNoInstall, detail};
  const char* key = (flags & TVC_INSTALL_BRAND_KEY)  ? common::kRegBrandKey
                    : (flags & TVC_INSTALL_TAVO_KEY) ? common::kRegProductKey
                                                     : nullptr;
  if (key == nullptr) return {kExitNoInstall, 0};
  platform::RegKey init;
  if (DWORD e = init.Open(platform::RegRoot::LocalMachine, std::string(key) + "\\TVOPSVC\\INITINFO",
                          platform::KEY_ALL_ACCESS))
    return {kExitNoInstall, e};
  std::string old_folder, log_folder;
  if (DWORD e = init.GetString("StdOutPath", &old_folder)) return {kExitNoInstall, e};
  old_folder = WithSeparator(old_folder);
  if (platform::EqualsNoCase(old_folder, folder)) return {};
  if (DWORD e = init.GetString("LogFilePath", &log_folder)) return {kExitNoInstall, e};
  std::string local;
  struct stat st {};
  if (!LocalOf(folder, &local)) return {kExitNoFile, platform::ERROR_BAD_NETPATH};
  if (::stat(local.c_str(), &st) != 0) return {kExitNoFile, static_cast<DWORD>(errno)};
  if (!S_ISDIR(st.st_mode)) return {kExitNoFile, platform::ERROR_DIRECTORY};
  if (DWORD e = init.SetString("StdOutPath", folder)) return {kExitChangeFailed, e};
  PrintStdout("標準出力保存先ディレクトリ名を%sに変更しました\r\n", folder.c_str());
  return MoveSavedFiles(log_folder, old_folder, folder);
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (argc < 2 || std::strcmp(argv[1], "/?") == 0 || platform::EqualsNoCase(argv[1], "/h")) {
    PrintLines(kUsage);
    return ProcessExitStatus(kExitParameter);
  }
  if (argc > 2) return Finish(kExitParameter);
  std::string folder = argv[1];
  for (unsigned char c : folder)
    if (c < 0x20) return Finish(kExitParameter);
  if (folder.size() > 255 || (!IsShare(folder) && !RunsWithCluster())) return Finish(kExitParameter);
  folder = WithSeparator(folder);

  PrologueSystem sys = DefaultPrologueSystem();
  // This command names the schedule service's start "TavoPaln".
  auto print = sys.print;
  sys.print = [print](const char* text) {
    std::string t = text;
    const std::string plan = "TavoPlanサービスを起動", paln = "TavoPalnサービスを起動";
    if (t.rfind(plan, 0) == 0) t = paln + t.substr(plan.size());
    print(t.c_str());
  };
  ServicePrologue prologue(std::move(sys));
  std::uint32_t detail = 0;
  if (std::uint32_t rc = prologue.Check(&detail)) return Finish(rc, detail);
  if (std::uint32_t rc = prologue.StopServices(&detail)) return Finish(rc, detail);
  Outcome changed = ChangeFolder(folder);
  if (changed.code != 0) {
    std::uint32_t d = 0;
    CmdPrintCodeMessage(changed.code, changed.detail, TVC_STD_OUTPUT_HANDLE, &d);
  }
  if (std::uint32_t rc = prologue.StartServices(&detail)) return Finish(rc, detail);
  return ProcessExitStatus(changed.code);
}
