// Processes the installer runs, the job daemon it closes before its files
// are replaced, and the shares of the installation and output folders.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "libs/tvsetup/steps.h"
#include "libs/tvsetup/tvsetup.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/registry/product.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

using namespace tvsetup;
using platform::DWORD;

namespace {

// Runs programs for the installer, ends the job daemon, and adds, removes and looks up network
// shares. Launch builds the command line and ProcessLaunch runs it; TVIST_DeleteDM works through
// WindowClose, which finds its processes with JobDaemons. The exports return 0, an error number or
// a waited program's exit code, and report through PutText, except that a successful share lookup
// leaves the text alone. Nothing is remembered between calls.
constexpr std::size_t kMaxCommandLine = 263;

// With wait, the result is the program's own exit code, so a program that ends with 3 looks to
// Launch like error 3 and gets the failure message. Without wait, 0 means only that the program
// started, and exit_code is left untouched.
DWORD ProcessLaunch(const std::string& command_line, const char* folder, bool wait, std::string* detail,
                    DWORD* exit_code) {
  platform::StartInfo info;
  info.command_line = command_line;
  if (folder != nullptr) info.working_folder = folder;
  info.new_process_group = true;
  platform::Process process;
  // The limit covers the whole line, program, space and parameters together: 263 bytes are still
  // started, 264 are refused before StartProcess is called.
  DWORD e = command_line.size() > kMaxCommandLine ? platform::ERROR_FILENAME_EXCED_RANGE
                                                  : platform::StartProcess(info, &process);
  if (e != 0) {
    *detail = Format("ERROR->CreateProcess(%s): %lu", command_line.c_str(), static_cast<unsigned long>(e));
    return e;
  }
  if (!wait) {
    *detail = "SUCCESS: 0";
    return 0;
  }
  if (process.Wait(platform::INFINITE) != platform::WAIT_OBJECT_0) {
    e = platform::GetLastError();
    // A failed wait must not return 0, which Launch would report as a successful start, so a
    // missing error number is replaced.
    if (e == 0) e = platform::ERROR_INVALID_HANDLE;
    *detail = Format("ERROR->WaitForSingleObject(%s): %lu", command_line.c_str(), static_cast<unsigned long>(e));
    return e;
  }
  DWORD code = 0;
  if ((e = process.GetExitCode(&code)) != 0) {
    *detail = Format("ERROR->GetExitCodeProcess(%s): %lu", command_line.c_str(), static_cast<unsigned long>(e));
    return e;
  }
  // Signed, as the installer reads it: a program ended by a signal shows
  // its code (0xC0000000 plus the signal) as the negative number it is.
  *detail = Format("SUCCESS: <%d> 0", static_cast<int>(code));
  *exit_code = code;
  return code;
}

int32_t Launch(const char* program, const char* parameters, const char* folder, bool wait, char* text) {
  std::string prog = program != nullptr ? program : "";
  std::string line = prog;
  // Null parameters add nothing, while an empty string still adds the space, which counts towards
  // the length limit.
  if (parameters != nullptr) line += " " + std::string(parameters);
  std::string detail;
  DWORD code = 0;
  DWORD e = ProcessLaunch(line, folder, wait, &detail, &code);
  PutText(text,
          Format(e == 0 ? "%sを起動しました。\n%s" : "%sの起動に失敗しました。\n%s", prog.c_str(), detail.c_str()));
  // Large codes turn negative here: a program ended by signal 15 gives 0xC000000F, which the
  // caller receives as -1073741809.
  return static_cast<int32_t>(e);
}

// The running job daemon of this machine's installation: the process whose
// program is the installation folder's tvjobdaemon.
std::vector<DWORD> JobDaemons() {
  std::vector<DWORD> out;
  std::string folder = platform::InstallFolder();
  if (folder.empty()) return out;
  char want[4096];
  ssize_t n = -1;
  std::string program = platform::JoinPath(folder, "tvjobdaemon");
  // The exe links under /proc hold resolved paths, so the wanted path is resolved as well;
  // otherwise an installation folder reached through a link would never match. A program file that
  // does not exist gives an empty list.
  if (::realpath(program.c_str(), want) == nullptr) return out;
  for (const platform::ProcessEntry& p : platform::EnumProcesses()) {
    if (p.name != "tvjobdaemon") continue;
    char exe[4096];
    std::string link = "/proc/" + std::to_string(p.pid) + "/exe";
    // readlink writes no terminator, so one byte is held back for it.
    n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    // The process may have ended since it was listed; it is then simply not counted.
    if (n <= 0) continue;
    exe[n] = '\0';
    // The name alone is not enough: a tvjobdaemon started from another folder is left running.
    if (std::string(exe) == want) out.push_back(p.pid);
  }
  return out;
}

// Asks the job daemon to end and waits until it has (its window's close
// message here is the end signal, which the daemon handles by finishing
// the starts it has in hand).
DWORD WindowClose(std::string* detail) {
  std::vector<DWORD> daemons = JobDaemons();
  if (daemons.empty()) {
    *detail = Format("ERROR->FindWindow: %lu", static_cast<unsigned long>(platform::ERROR_FILE_NOT_FOUND));
    return platform::ERROR_FILE_NOT_FOUND;
  }
  // The result of kill is not looked at, because the loop below decides by searching for the
  // processes again.
  for (DWORD pid : daemons) ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(PendingWaitSeconds());
  while (!JobDaemons().empty()) {
    // The deadline is tested after a search, so a daemon that has already gone is a success even
    // when the time is up.
    if (std::chrono::steady_clock::now() >= until) {
      *detail = Format("ERROR->SendMessage: %lu", static_cast<unsigned long>(platform::ERROR_TIMEOUT));
      return platform::ERROR_TIMEOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *detail = "SUCCESS: 0";
  return 0;
}

// Brings both sides of a folder comparison to one form, so that /opt/Tavo and /OPT/TAVO count as
// the same folder.
std::string Fold(const std::string& path) { return platform::UpperAscii(TrimFolder(path.c_str())); }

}  // namespace

extern "C" {

int32_t TVIST_CreateProc(const char* program, const char* parameters, const char* folder, int32_t, char* text) {
  return Launch(program, parameters, folder, false, text);
}

int32_t TVIST_CreateProcWait(const char* program, const char* parameters, const char* folder, int32_t, char* text) {
  return Launch(program, parameters, folder, true, text);
}

int32_t TVIST_DeleteDM(char* text) {
  std::string detail;
  DWORD e = WindowClose(&detail);
  if (e == 0) {
    PutText(text, Format("DM.EXEを終了しました。\n%s", detail.c_str()));
    return 0;
  }
  // No daemon to end is the state the caller wants, so it gets its own message but still returns
  // 0; a timeout returns its error.
  if (e == platform::ERROR_FILE_NOT_FOUND) {
    PutText(text, Format("DM.EXEは存在しません。\n%s", detail.c_str()));
    return 0;
  }
  PutText(text, Format("DM.EXEの終了に失敗しました。\n%s", detail.c_str()));
  return static_cast<int32_t>(e);
}

int32_t TVIST_CreateShare(const char* folder, const char* share_name, char* share_out, char* text) {
  std::string name = share_name != nullptr ? share_name : "";
  platform::ShareInfo share;
  share.name = name;
  share.path = folder != nullptr ? folder : "";
  share.type = platform::STYPE_DISKTREE;
  share.permissions = 127;
  DWORD e = platform::NetShareAdd("", share);
  // A share name that is already taken counts as created, so running the installer again does not
  // fail here.
  if (e == 0 || e == platform::NERR_DuplicateShare) {
    // The size passed is 256, so share_out must have that much room.
    if (share_out != nullptr) platform::CopyCut(share_out, 256, name);
    PutText(text, Format("共有を作成しました。<%s>", name.c_str()));
    return 0;
  }
  // Emptied on failure so that the caller does not go on with an old name.
  if (share_out != nullptr) share_out[0] = '\0';
  std::string detail = Format("ERROR->NetShareAdd(%s): %lu", name.c_str(), static_cast<unsigned long>(e));
  PutText(text, Format("共有の作成に失敗しました。\n%s", detail.c_str()));
  return static_cast<int32_t>(e);
}

int32_t TVIST_DeleteShare(const char* folder, char* text) {
  std::vector<platform::ShareInfo> shares;
  DWORD failure = platform::NetShareEnum("", &shares);
  // More data is not treated as a failure; the loop works on the entries that were returned.
  if (failure == platform::ERROR_MORE_DATA) failure = 0;
  if (failure == 0) {
    const std::string want = Fold(folder != nullptr ? folder : "");
    for (const platform::ShareInfo& s : shares) {
      if (Fold(s.path) != want) continue;
      DWORD e = platform::NetShareDel("", s.name);
      // A share that vanished in the meantime is fine. Any other error is kept while the remaining
      // shares are still tried, so the last failure is the one reported.
      if (e != 0 && e != platform::NERR_NetNameNotFound) failure = e;
    }
  }
  // A folder without any share also ends in success, since failure is then still 0.
  if (failure != 0) {
    PutText(text, Format("共有の削除に失敗しました。 %lu", static_cast<unsigned long>(failure)));
    return static_cast<int32_t>(failure);
  }
  PutText(text, Format("共有を削除しました。 \n%s", folder != nullptr ? folder : ""));
  return 0;
}

int32_t TVIST_ReturnShareResource(const char* share_name, char* path_out, char* text) {
  std::string name = share_name != nullptr ? share_name : "";
  // The trace of the lookup, in the caller's current folder; the export
  // goes on without it when it cannot be written.
  // Never through a link planted in that folder.
  FILE* trace = nullptr;
  int fd = ::open("debug_get.txt", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // If fdopen fails, the descriptor still belongs to this function and has to be closed here;
  // otherwise fclose closes it at the end.
  if (fd >= 0 && (trace = ::fdopen(fd, "w")) == nullptr) ::close(fd);
  if (trace != nullptr) std::fprintf(trace, "Path= %s,\n", name.c_str());
  platform::ShareInfo share;
  DWORD e = platform::NetShareGetInfo("", name, &share);
  // Success fills path_out, which needs room for 512 bytes, and leaves text as it was; failure
  // does the reverse.
  if (e == 0) {
    if (path_out != nullptr) platform::CopyCut(path_out, 512, share.path);
    if (trace != nullptr) {
      std::fprintf(trace, "NetName= %s,ResourceName= %s\n", name.c_str(), share.path.c_str());
    }
  } else {
    std::string detail = Format("ERROR->():NetShareGetInfo %lu", static_cast<unsigned long>(e));
    PutText(text, Format("共有リソースの取得に失敗しました。 \n%s", detail.c_str()));
  }
  if (trace != nullptr) std::fclose(trace);
  return static_cast<int32_t>(e);
}

}  // extern "C"
