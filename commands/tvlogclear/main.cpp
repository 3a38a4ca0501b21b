// tvlogclear: resets a job operation server to a clean state. With the
// suite's services stopped it deletes the job log, with /s the saved
// standard-output files ("*.tmp"), and unless /n resets the job number and empties
// the queue folder; then it brings the services back to their former
// states. Links are removed as links, never followed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/common/admin.h"
#include "commands/common/prologue.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

using namespace tvcmd;
using platform::DWORD;
namespace fs = std::filesystem;

const char* const kUsage[] = {
    "TAVOログ情報、ジョブ番号を初期化します\n",
    "使い方：tvlogclear [オプション]\n",
    "　オプション\n",
    "\t  [/s]　　標準出力内容保存先ディレクトリにある全ファイルを削除\n",
};

struct Service {
  const char* name;
  bool optional;
  DWORD state = 0;       // before the stop
  bool stopped = false;  // the stop succeeded
};

bool Query(const char* name, DWORD* state, std::uint32_t* detail) {
  TVC_SERVICE_STATUS st{};
  if (CmdQueryService("", name, &st, detail) == 0) return false;
  *state = st.dwCurrentState;
  return true;
}

// #13 waits until the service has reached the state it asks for.
bool Control(const char* name, std::uint32_t mode, std::uint32_t ok_error, std::uint32_t* detail) {
  if (CmdControlService("", name, mode, detail) != 0) return true;
  if (*detail == ok_error) {
    std::uint32_t d = 0;
    CmdPrintCodeMessage(0, *detail, TVC_STD_OUTPUT_HANDLE, &d);
    return true;
  }
  std::uint32_t d = 0;
  CmdPrintCodeMessage(kExitChangeFailed, *detail, TVC_STD_OUTPUT_HANDLE, &d);
  return false;
}

bool Stop(Service& s) {
  std::uint32_t detail = 0;
  if (!Query(s.name, &s.state, &detail)) return false;
  if (s.state == 1) return s.stopped = true;
  return s.stopped = Control(s.name, TVC_SERVICE_STOP, 1062, &detail);
}

bool Start(const Service& s) {
  if (!s.stopped || s.state == 1 || s.state == 3 || s.state == 0) return true;
  std::uint32_t detail = 0;
  DWORD now = 0;
  if (Query(s.name, &now, &detail) && now == s.state) return true;
  if (!Control(s.name, TVC_SERVICE_START, 1056, &detail)) return false;
  if (s.state == 6 || s.state == 7) return Control(s.name, TVC_SERVICE_PAUSE, 1062, &detail);
  return true;
}

// A folder of the settings (CP932, local or a share of this machine) as
// the system names it.
std::string LocalFolder(std::string path) {
  std::string local;
  if (path.rfind("\\\\", 0) == 0 && platform::ShareToLocalPath(path, &local)) path = local;
  if (platform::ToSystemPath(path, &local) == 0) path = local;
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// Deletes the entries of folder that are not folders, or only those whose
// name ends in ".tmp" (without regard to case); false when one could not be
// deleted (each is reported).
bool DeleteFiles(const std::string& folder, bool tmp_only = false) {
  bool all = true;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (tmp_only &&
        (name.size() < 4 || !platform::EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".tmp")))
      continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(e.path().c_str()) != 0) {
      // A name in a folder others write to (TEMP) is theirs to choose.
      PrintStdout("\n%s : 削除できませんでした。", platform::TerminalSafe(platform::Cp932FromSystem(name)).c_str());
      all = false;
    }
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (argc >= 2 && std::strcmp(argv[1], "/?") == 0) {
    for (const char* l : kUsage) Print(l);
    return 0;
  }
  bool all_output = false, keep_numbers = false;
  if (argc > 3) return Finish(kExitParameter);
  for (int i = 1; i < argc; ++i) {
    if (platform::EqualsNoCase(argv[i], "/s")) all_output = true;
    else if (platform::EqualsNoCase(argv[i], "/n")) keep_numbers = true;
    else return Finish(kExitParameter);
  }
  std::uint32_t flags = 0, detail = 0;
  if (CmdGetInstallFlags(&flags, &detail) == 0) return Finish(kExitNoInstall, detail);
  if (!(flags & (TVC_INSTALL_TAVO_KEY | TVC_INSTALL_BRAND_KEY)) || !(flags & TVC_INSTALL_SERVER))
    return Finish(kExitNotServer);
  ServicePrologue prologue(DefaultPrologueSystem());
  if (std::uint32_t rc = prologue.Check(&detail)) return Finish(rc == kExitNoRights ? kExitDenied : rc, detail);
  char install[260] = {};
  if (CmdGetInstallFolder(install, &detail) == 0) return Finish(kExitNoFile, detail);

  const std::string key = (flags & TVC_INSTALL_BRAND_KEY) ? common::kRegBrandKey : common::kRegProductKey;
  platform::RegKey init;
  std::string log_path, stdout_path;
  DWORD e = init.Open(platform::RegRoot::LocalMachine, key + "\\TVOPSVC\\INITINFO");
  if (e == 0) e = init.GetString("LogFilePath", &log_path);
  if (e == 0) e = init.GetString("StdOutPath", &stdout_path);
  if (e != 0) return Finish(kExitChangeFailed, e);

  Service services[] = {{"tvevsvc", true}, {"tvpulsesvc", true}, {"tvplansvc", false}, {"tvopsvc", false}};
  auto start_all = [&]() {
    bool ok = true;
    Print("\nサービス起動中です...");
    for (const char* name : {"tvopsvc", "tvplansvc", "tvpulsesvc", "tvevsvc"}) {
      for (Service& s : services) {
        if (std::strcmp(s.name, name) != 0) continue;
        if (std::strcmp(name, "tvevsvc") == 0) Print("\nサービスを起動しました。");
        if (ok && !Start(s)) ok = false;
      }
    }
    Print("\nサービスを起動しました。");
    return ok;
  };
  for (Service& s : services) {
    if (s.optional) Print("\nサービス停止中です...");
    if (!Stop(s) && !s.optional) {
      // The services already stopped run again before the command ends.
      start_all();
      return Finish(kExitChangeFailed);
    }
  }
  Print("\nサービスを停止しました。");
  Print("\n初期化中･･･");

  std::uint32_t recorded = 0;
  const std::string log_dir = LocalFolder(log_path);
  bool deleted = false;
  for (const char* name : {"TAVOWATCH.LOG", "TavoWatch.Log"})
    deleted = ::unlink((log_dir + name).c_str()) == 0 || deleted;
  if (!deleted) recorded = kExitChangeFailed;
  // Only the saved output files ("*.tmp"); whatever else is kept there stays.
  if (recorded == 0 && all_output) DeleteFiles(LocalFolder(stdout_path), true);
  if (recorded == 0 && !keep_numbers) {
    platform::RegKey svc, jq;
    std::string queue_dir;
    if (svc.Open(platform::RegRoot::LocalMachine, key + "\\TVOPSVC", platform::KEY_ALL_ACCESS) != 0 ||
        svc.SetDword("JobNumber", 0) != 0) {
      recorded = kExitChangeFailed;
    } else if (jq.Open(platform::RegRoot::LocalMachine, key + "\\JOBQUEUE") != 0 ||
               jq.GetString("JobQueDir", &queue_dir) != 0) {
      recorded = kExitChangeFailed;
    } else {
      const std::string dir = LocalFolder(queue_dir);
      DeleteFiles(dir);
      std::error_code ec;
      for (const fs::directory_entry& sub : fs::directory_iterator(dir, ec)) {
        struct stat st {};
        if (::lstat(sub.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) DeleteFiles(sub.path().string());
      }
    }
  }
  if (!start_all()) return Finish(kExitChangeFailed);
  if (recorded != 0) return Finish(recorded);
  Print("\n正常終了しました。");
  return 0;
}
