// tvrenamehost: run on a job operation server after its computer name
// changed. With the suite's services stopped it rewrites every place that
// keeps the server's machine name from OLD to NEW: the suite INI file, the
// monitor's and the environment tool's settings files, the service-account
// file and the service's account, the standard-output folder setting, the
// rights store, the job-queue and machine trees and the queue folder.
//
// Every new value is worked out and checked before anything is written. A
// failed conversion starts the services again and ends with its code; a
// queue file is removed from the old folder only after it was copied.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/common/admin.h"
#include "commands/common/prologue.h"
#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

using namespace tvcmd;
using platform::DWORD;
using platform::RegKey;
namespace fs = std::filesystem;

const char* const kUsage[] = {
    "TAVO環境情報内のTAVOサーバのマシン名情報を変更します",
    "使い方：tvrenamehost 旧マシン名 新マシン名",
    "　旧マシン名　変更前のマシン名を指定します",
    "　新マシン名　変更後(現在)のマシン名を指定します",
};

constexpr char kSystemObject[] = "\"SYSTEM";
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\tvopsvc";
constexpr std::size_t kAccountText = 40;
constexpr std::size_t kAccountFile = 80;

struct Failure {
  std::uint32_t code;
  DWORD detail;
  const char* message;  // the step's own message, or null
};

constexpr char kConvertFailed[] = "異常終了：変換に失敗しました.\r\n";

bool ParseCommandLine(int argc, char** argv, std::string* old_name, std::string* new_name) {
  if (argc < 2) return false;
  bool automatic = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.empty() && a[0] == '/') {
      if (!platform::EqualsNoCase(a, "/auto")) return false;
      automatic = true;
      continue;
    }
    names.push_back(platform::UpperAscii(a));
  }
  if (automatic) {
    if (!names.empty()) return false;
    // The installation flags are not known yet: the INI file is found
    // through TAVODIR.
    const char* dir = std::getenv("TAVODIR");
    if (dir == nullptr || dir[0] == '\0') return false;
    std::string ini = std::string(dir) + "/TAVO.INI";
    if (::access(ini.c_str(), R_OK) != 0) return false;
    char buf[64] = {};
    platform::GetPrivateProfileString("Control", "SERVER_NAME", "", buf, sizeof buf, ini.c_str());
    names = {platform::UpperAscii(buf), platform::UpperAscii(platform::ComputerName())};
  }
  if (names.size() != 2) return false;
  for (const std::string& n : names)
    if (!IsPlainName(n, 16)) return false;  // a computer name has at most 15 characters
  if (platform::EqualsNoCase(names[0], names[1])) return false;
  *old_name = names[0];
  *new_name = names[1];
  return true;
}

std::string WithSlash(std::string s) {
  if (s.empty() || (s.back() != '/' && s.back() != '\\')) s += '/';
  return s;
}

// A share path "\\MACHINE\rest" with its machine part replaced; nullopt
// when it is no such path.
std::optional<std::string> ReplaceMachine(const std::string& path, const std::string& machine) {
  if (path.rfind("\\\\", 0) != 0) return std::nullopt;
  std::size_t end = path.find('\\', 2);
  if (end == std::string::npos) return std::nullopt;
  return "\\\\" + machine + path.substr(end);
}

bool ReadFileBytes(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Writes data into a new file beside path and renames it over path; the
// file is readable by its owner only (the service account's password).
bool ReplaceFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A settings file of the installation folder by the name the suite gives
// it, found without regard to case as the names were written on Windows
// (the monitor's own "tavowatch.ini" is the rename's "TAVOWATCH.INI"); the
// name as given when there is none.
std::string InFolder(const std::string& folder, const char* name) {
  struct stat st {};
  if (::lstat((folder + name).c_str(), &st) == 0) return folder + name;
  if (DIR* d = ::opendir(folder.c_str())) {
    std::string found;
    while (dirent* e = ::readdir(d)) {
      if (platform::EqualsNoCase(e->d_name, name)) {
        found = e->d_name;
        break;
      }
    }
    ::closedir(d);
    if (!found.empty()) return folder + found;
  }
  return folder + name;
}

// The backup of a file the command rewrites: "0" before its extension
// ("TAVO.INI" gives "TAVO0.INI").
std::string BackupName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "0";
  return path.substr(0, dot) + "0" + path.substr(dot);
}

bool CopyFileOver(const std::string& from, const std::string& to) {
  std::string data;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadFileBytes(from, &data)) return false;
  return ReplaceFile(to, data, st.st_mode & 0777);
}

// Copies the key tree from under the name OLD to NEW: every value with its
// type, every subkey, a subkey named OLD arriving as NEW at every depth.
DWORD CopyTree(const RegKey& from, RegKey& to, const std::string& old_name, const std::string& new_name) {
  for (DWORD i = 0;; ++i) {
    std::string name, data;
    DWORD type = 0;
    DWORD e = from.EnumValue(i, &name, &type, &data);
    if (e == platform::ERROR_NO_MORE_ITEMS) break;
    if (e != 0) return e;
    if ((e = to.SetValue(name, type, data.data(), static_cast<DWORD>(data.size()))) != 0) return e;
  }
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD e = from.EnumKey(i, &name);
    if (e == platform::ERROR_NO_MORE_ITEMS) break;
    if (e != 0) return e;
    RegKey sub_from, sub_to;
    if ((e = sub_from.Open(from, name)) != 0) return e;
    std::string target = platform::EqualsNoCase(name, old_name) ? new_name : name;
    if ((e = sub_to.Create(to, target)) != 0) return e;
    if ((e = CopyTree(sub_from, sub_to, old_name, new_name)) != 0) return e;
  }
  return 0;
}

// Copies parent\OLD to parent\NEW; a missing parent\OLD holds nothing to
// carry over.
DWORD CopyNamedTree(const RegKey& product, const std::string& parent, const std::string& old_name,
                    const std::string& new_name) {
  RegKey src;
  DWORD e = src.Open(product, parent + "\\" + old_name);
  if (e == platform::ERROR_FILE_NOT_FOUND) return 0;
  if (e != 0) return e;
  RegKey dst;
  if ((e = dst.Create(product, parent + "\\" + new_name)) != 0) return e;
  return CopyTree(src, dst, old_name, new_name);
}

std::vector<std::string> Subkeys(const RegKey& k) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    std::string n;
    if (k.EnumKey(i, &n) != 0) break;
    names.push_back(n);
  }
  return names;
}

class Rename {
 public:
  Rename(std::string old_name, std::string new_name) : old_(std::move(old_name)), new_(std::move(new_name)) {}

  std::optional<Failure> Run() {
    if (auto f = Prepare()) return f;
    Print("レジストリと初期化ファイルを変換中....\r\n");
    if (auto f = CopyQueueFolder()) return f;
    if (auto f = ConvertSettings()) return f;
    RemoveOldQueueFolder();
    return std::nullopt;
  }

 private:
  // Reads everything the change needs and works out the new values;
  // nothing is written yet.
  std::optional<Failure> Prepare() {
    std::uint32_t flags = 0, detail = 0;
    if (CmdGetInstallFlags(&flags, &detail) == 0) return Failure{kExitNoInstall, detail, nullptr};
    key_ = (flags & TVC_INSTALL_BRAND_KEY) ? common::kRegBrandKey : common::kRegProductKey;
    if (DWORD e = product_.Open(platform::RegRoot::LocalMachine, key_, platform::KEY_ALL_ACCESS))
      return Failure{kExitNoInstall, e, nullptr};
    std::string path, queue_dir;
    if (DWORD e = product_.GetString("PathName", &path)) return Failure{kExitNoInstall, e, nullptr};
    RegKey jq;
    DWORD e = jq.Open(product_, "JOBQUEUE");
    if (e == 0) e = jq.GetString("JobQueDir", &queue_dir);
    if (e != 0) return Failure{kExitNoInstall, e, nullptr};
    // The settings are CP932; the folders are used under the system's names,
    // and one without a faithful form there is refused before anything changes.
    for (auto [setting, local] : {std::pair{&path, &install_}, std::pair{&queue_dir, &queue_dir_}})
      if (DWORD p = platform::ToSystemPath(WithSlash(*setting), local))
        return Failure{kExitChangeFailed, p, kConvertFailed};
    install_ = WithSlash(install_);
    queue_dir_ = WithSlash(queue_dir_);

    for (const char* f : {"TAVO.INI", "TAVOWATCH.INI", "TVENV.INI", "tavovainf.set"}) {
      struct stat st {};
      if (::lstat(InFolder(install_, f).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Failure{kExitChangeFailed, static_cast<DWORD>(platform::ERROR_FILE_NOT_FOUND), kConvertFailed};
    }
    char out_path[1024] = {};
    platform::GetPrivateProfileString("ENV_DEF", "OutPath", "*ERROR", out_path, sizeof out_path,
                                      InFolder(install_, "TVENV.INI").c_str());
    if (out_path[0] == '\0' || std::strcmp(out_path, "*ERROR") == 0)
      return Failure{kExitChangeFailed, 0, kConvertFailed};
    if (auto p = ReplaceMachine(out_path, new_)) new_out_path_ = *p;

    const bool same_account = platform::GetPrivateProfileInt("Control", "SM", 0, (install_ + "TAVO.INI").c_str()) == 1;
    if (!same_account) {
      platform::WorkstationInfo info;
      if (DWORD w = platform::NetWkstaGetInfo("", &info)) return Failure{kExitChangeFailed, w, kConvertFailed};
      const std::string& domain = info.domain;
      std::string file;
      if (!ReadFileBytes(install_ + "tavovainf.set", &file) || file.size() < kAccountFile)
        return Failure{kExitChangeFailed, 0, kConvertFailed};
      // Only an account written with its domain ("DOMAIN\\user") carries
      // the domain part that is replaced; a user name alone (as an
      // installation here writes it) and an account without a domain
      // ("LocalSystem") stay as they are.
      std::string account(file.c_str(), strnlen(file.data(), kAccountText));
      std::size_t bs = account.find('\\');
      if (bs != std::string::npos) {
        std::string new_account = domain + account.substr(bs);
        // The account text must fit its 40 bytes with its terminating zero.
        if (new_account.size() >= kAccountText) return Failure{kExitChangeFailed, 0, kConvertFailed};
        account_file_ = std::string(kAccountFile, '\0');
        std::memcpy(account_file_->data(), new_account.data(), new_account.size());
        std::memcpy(account_file_->data() + kAccountText, file.data() + kAccountText, kAccountFile - kAccountText);
      }
      RegKey svc;
      std::string object_name;
      DWORD s = svc.Open(platform::RegRoot::LocalMachine, kServiceKey);
      if (s == 0) s = svc.GetString("ObjectName", &object_name);
      if (s != 0) return Failure{kExitChangeFailed, s, kConvertFailed};
      std::size_t obs = object_name.find('\\');
      if (obs != std::string::npos) new_object_name_ = domain + object_name.substr(obs);
    }
    RegKey init;
    std::string stdout_path;
    e = init.Open(product_, "TVOPSVC\\INITINFO");
    if (e == 0) e = init.GetString("StdOutPath", &stdout_path);
    if (e != 0) return Failure{kExitNoInstall, e, kConvertFailed};
    if (auto p = ReplaceMachine(stdout_path, new_)) new_stdout_path_ = *p;
    return std::nullopt;
  }

  std::optional<Failure> CopyQueueFolder() {
    const std::string from = queue_dir_ + old_, to = queue_dir_ + new_;
    if (::mkdir(to.c_str(), 0750) != 0 && errno != EEXIST)
      return Failure{kExitChangeFailed, static_cast<DWORD>(errno), "異常終了：ディレクトリを作成できません.\r\n"};
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Failure{kExitChangeFailed, 0, "異常終了：ディレクトリを作成できません.\r\n"};
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return std::nullopt;  // no old folder: nothing to copy
    for (const fs::directory_entry& entry : it) {
      struct stat fst {};
      if (::lstat(entry.path().c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;  // subfolders, links
      std::string name = entry.path().filename().string();
      if (!CopyFileOver(entry.path().string(), to + "/" + name))
        return Failure{kExitChangeFailed, static_cast<DWORD>(errno), kConvertFailed};
      copied_.push_back(name);
    }
    return std::nullopt;
  }

  std::optional<Failure> ConvertSettings() {
    auto fail = [](DWORD detail) { return Failure{kExitChangeFailed, detail, kConvertFailed}; };
    // 1. The backups, the way back.
    for (const char* name : {"TAVO.INI", "TAVOWATCH.INI", "TVENV.INI", "tavovainf.set"}) {
      const std::string from = InFolder(install_, name);
      if (!CopyFileOver(from, BackupName(from))) return fail(static_cast<DWORD>(errno));
    }
    // 2. The server name in the suite and monitor settings.
    const std::string suite_ini = InFolder(install_, "TAVO.INI"), watch_ini = InFolder(install_, "TAVOWATCH.INI");
    if (!platform::WritePrivateProfileString("Control", "SERVER_NAME", new_.c_str(), suite_ini.c_str()) ||
        !platform::WritePrivateProfileString("ENV", "MacName", new_.c_str(), watch_ini.c_str()) ||
        !platform::WritePrivateProfileString("ENV_DEF", "MacName", new_.c_str(), watch_ini.c_str()))
      return fail(0);
    // 3. The environment tool's output folder.
    if (new_out_path_ && !platform::WritePrivateProfileString("ENV_DEF", "OutPath", new_out_path_->c_str(),
                                                              InFolder(install_, "TVENV.INI").c_str()))
      return fail(0);
    // 4. The service account's domain.
    if (account_file_ && !ReplaceFile(install_ + "tavovainf.set", *account_file_, 0600))
      return fail(static_cast<DWORD>(errno));
    if (new_object_name_) {
      RegKey svc;
      DWORD e = svc.Open(platform::RegRoot::LocalMachine, kServiceKey, platform::KEY_ALL_ACCESS);
      if (e == 0) e = svc.SetString("ObjectName", *new_object_name_);
      if (e != 0) return fail(e);
    }
    // 5. The standard-output folder.
    if (new_stdout_path_) {
      RegKey init;
      DWORD e = init.Open(product_, "TVOPSVC\\INITINFO", platform::KEY_ALL_ACCESS);
      if (e == 0) e = init.SetString("StdOutPath", *new_stdout_path_);
      if (e != 0) return fail(e);
    }
    // 6. The trees named after the server: the rights of the server and
    // of every queue for the server's accounts, its queue and machine.
    const std::string sec = "TavSecurity";
    std::vector<std::string> objects;
    {
      RegKey s;
      if (s.Open(product_, sec) == 0) objects = Subkeys(s);
    }
    for (const std::string& object : objects) {
      if (platform::EqualsNoCase(object, old_)) continue;
      if (DWORD e = CopyNamedTree(product_, sec + "\\" + object, old_, new_)) return fail(e);
    }
    if (DWORD e = CopyNamedTree(product_, sec, old_, new_)) return fail(e);
    if (DWORD e = CopyNamedTree(product_, "JOBQUEUE", old_, new_)) return fail(e);
    if (DWORD e = CopyNamedTree(product_, "MACHINE", old_, new_)) return fail(e);
    // 7. The related-machine lists.
    RegKey jq;
    if (DWORD e = jq.Open(product_, "JOBQUEUE", platform::KEY_ALL_ACCESS)) return fail(e);
    for (const std::string& q : Subkeys(jq)) {
      RegKey k;
      if (k.Open(jq, q, platform::KEY_ALL_ACCESS) != 0) continue;
      DWORD count = 0, type = 0;
      std::string slots;
      if (k.GetDword("MachineCount", &count) != 0 || k.QueryValue("MachineName", &type, &slots) != 0) continue;
      for (DWORD i = 0; i < count && (i + 1) * 17 <= slots.size(); ++i) {
        char* slot = slots.data() + i * 17;
        if (!platform::EqualsNoCase(std::string(slot, strnlen(slot, 17)), old_)) continue;
        std::memset(slot, 0, 17);
        std::memcpy(slot, new_.data(), new_.size());
        if (DWORD e = k.SetValue("MachineName", type, slots.data(), static_cast<DWORD>(slots.size()))) return fail(e);
        break;
      }
    }
    // 8. The old trees go; a failure here leaves a stale copy only.
    for (const std::string& object : objects) {
      if (platform::EqualsNoCase(object, old_)) continue;
      RegKey o;
      if (o.Open(product_, sec + "\\" + object, platform::KEY_ALL_ACCESS) == 0) (void)o.DeleteTree(old_, true);
    }
    RegKey s;
    if (s.Open(product_, sec, platform::KEY_ALL_ACCESS) == 0) (void)s.DeleteTree(old_, true);
    (void)jq.DeleteTree(old_, true);
    RegKey m;
    if (m.Open(product_, "MACHINE", platform::KEY_ALL_ACCESS) == 0) (void)m.DeleteTree(old_, true);
    return std::nullopt;
  }

  // Only the files that were copied are removed from the old folder.
  void RemoveOldQueueFolder() {
    const std::string from = queue_dir_ + old_;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return;
    for (const std::string& name : copied_) ::unlink((from + "/" + name).c_str());
    if (::rmdir(from.c_str()) != 0)
      Print("削除できないﾃﾞｨﾚｸﾄﾘがあります.このｺﾏﾝﾄﾞ終了後、削除できなかったﾃﾞｨﾚｸﾄﾘを削除してください.\r\n");
  }

  std::string old_, new_;
  std::string key_;
  RegKey product_;
  std::string install_, queue_dir_;
  std::optional<std::string> new_out_path_, new_stdout_path_, new_object_name_, account_file_;
  std::vector<std::string> copied_;
};

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (argc == 2 && std::strcmp(argv[1], "/?") == 0) {
    PrintLines(kUsage);
    return 0;
  }
  std::string old_name, new_name;
  if (!ParseCommandLine(argc, argv, &old_name, &new_name)) return Finish(kExitParameter);
  ServicePrologue prologue(DefaultPrologueSystem());
  std::uint32_t detail = 0;
  if (std::uint32_t rc = prologue.Check(&detail)) return Finish(rc, detail);
  Print("TAVOサーバ名を変更中....\r\n");
  if (std::uint32_t rc = prologue.StopServices(&detail)) return Finish(rc, detail);
  Rename rename(old_name, new_name);
  std::optional<Failure> failed = rename.Run();
  if (failed) {
    if (failed->message != nullptr) Print(failed->message);
    std::uint32_t d = 0;
    CmdPrintCodeMessage(failed->code, failed->detail, TVC_STD_OUTPUT_HANDLE, &d);
  }
  // The services run again whatever became of the conversion.
  if (std::uint32_t rc = prologue.StartServices(&detail)) return Finish(rc, detail);
  if (failed) return ProcessExitStatus(failed->code);
  Print("コマンドは正常に終了しました.\r\n");
  return 0;
}
