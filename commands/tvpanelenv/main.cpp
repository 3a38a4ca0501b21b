// tvpanelenv: shows or sets the business menu file a user's menu opens,
// kept by the operation service and reached over its menu client pipe
// "mnu". A menu file on a shared local folder is handed over as a network
// path of this computer.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "commands/common/share_path.h"
#include "libs/common/records/client_menu.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace {

// These codes serve twice: Finish prints the message for the code and also derives the exit status
// from it.
constexpr std::uint32_t kBadAnswer = 10;
constexpr std::uint32_t kParameterError = 50;
constexpr std::uint32_t kNoPipe = 51;
constexpr std::uint32_t kNoServer = 52;
constexpr std::uint32_t kNoUser = 58;
constexpr std::uint32_t kNoFile = 62;
constexpr std::uint32_t kNotMenu = 64;
constexpr std::uint32_t kPipeFailed = 70;
constexpr std::uint32_t kRetry = 3;
constexpr std::uint32_t kIntervalMs = 50;
constexpr char kProgramTag[] = "TVPEN";

void Print(const std::string& text) {
  std::uint32_t detail = 0;
  CmdPrintText(text.c_str(), TVC_STD_OUTPUT_HANDLE, &detail);
}

int Finish(std::uint32_t code, std::uint32_t error) {
  std::uint32_t detail = 0;
  CmdPrintCodeMessage(code, error, TVC_STD_OUTPUT_HANDLE, &detail);
  return tvcmd::ProcessExitStatus(code);
}

std::string Upper(std::string s) { return platform::UpperAscii(s); }

// Backslashes are turned into slashes before the lookup, so a path typed in DOS form is found too.
// A folder does not count, even when its name ends in .TPN.
bool IsFile(const std::string& arg) {
  struct stat st {};
  return ::stat(platform::ToSlashes(arg).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The menu file as a full path, through a share of this computer when one
// covers its folder.
bool NetworkPath(const std::string& arg, std::string* out) {
  if (arg.starts_with("\\\\")) {
    *out = arg;
    return arg.size() < 256;
  }
  std::string full = platform::ToSlashes(arg);
  // Reading the first character relies on the caller, which passes only names of at least four
  // characters.
  if (full[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    full = std::string(cwd) + (std::string_view(cwd).ends_with('/') ? "" : "/") + full;
  }
  // The length is checked before and after the conversion, because the network form can be longer
  // than the local path.
  if (full.size() >= 256) return false;
  *out = tvcmd::ToNetworkPath(full);
  return out->size() < 256;
}

// Lays out a request as header, body and zeros up to kClientRecordMax. The full record is sent
// whatever the body's size, and the header's last member gives the length of the body alone. Body
// is copied as raw bytes, so it must be a plain structure that fits behind the header.
template <typename Body>
std::vector<unsigned char> Request(common::DWORD id, const Body& body) {
  std::vector<unsigned char> r(common::kClientRecordMax, 0);
  common::TAV_CLIENT_HEADER h{id, 0, sizeof(Body)};
  std::memcpy(r.data(), &h, sizeof h);
  std::memcpy(r.data() + common::kClientHeaderSize, &body, sizeof body);
  return r;
}

void Put(char* field, std::size_t size, const std::string& text) { platform::CopyCut(field, size, text); }

}  // namespace

// Arguments, the menu file and the server name are settled before the pipe is opened, so a mistake
// in them never reaches the server. After that come the rights check, the greeting, the query for
// the current menu file and, when a name was given, the request that sets it.
int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (argc >= 2 && std::strcmp(argv[1], "/?") == 0) {
    for (const char* line :
         {"TavoPanelの環境を設定します。", "使い方：tvpanelenv.exe ［オプション］[メニューファイル名]", "  オプション",
          "      [/s:サーバ]       ジョブが存在するＴＡＶＯサーバ名を指定",
          "      [/u:ユーザ名]     参照／設定したいユーザ名を指定",
          "  [メニューファイル名] 設定したいメニューファイル名",
          "                      （省略時、設定されているメニューファイル名を表示）"})
      Print(std::string(line) + "\n");
    return 0;
  }
  // The calling user is the process's own; the server checks the pipe's
  // peer in any case.
  std::string caller, computer;
  if (passwd* pw = ::getpwuid(::geteuid())) caller = Upper(pw->pw_name);
  computer = Upper(platform::ComputerName());
  // Both names go into the greeting, so the command ends here when either is unknown, even if /u:
  // names another user.
  if (caller.empty() || computer.empty()) return Finish(kNoUser, 0);

  if (argc > 5) return Finish(kParameterError, 0);
  std::string server, user, menu;
  bool has_server = false, has_user = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (platform::StartsWithNoCase(a, "/s:")) {
      // A size of 3 means the option came without a value.
      if (has_server || a.size() == 3) return Finish(kParameterError, 0);
      server = Upper(a.substr(3));
      has_server = true;
    } else if (platform::StartsWithNoCase(a, "/u:")) {
      if (has_user || a.size() == 3) return Finish(kParameterError, 0);
      user = Upper(a.substr(3));
      has_user = true;
    } else if (!a.empty() && a[0] == '/' && tvcmd::IsOptionWord(a)) {
      // An absolute path begins with a slash as well; only words that IsOptionWord accepts are
      // refused here, and the others go on as menu file names.
      return Finish(kParameterError, 0);
    } else if (!a.empty()) {
      // The size test comes first because the subtraction would wrap around for a shorter word.
      if (a.size() < 4 || !platform::EqualsNoCase(std::string_view(a).substr(a.size() - 4), ".TPN"))
        return Finish(kNotMenu, 0);
      // A menu file on this computer must be there: the business menu
      // would otherwise open nothing. A network path is the server's to
      // reach and is taken as given.
      if (!a.starts_with("\\\\") && !IsFile(a)) return Finish(kNoFile, platform::ERROR_FILE_NOT_FOUND);
      if (!NetworkPath(a, &menu)) return Finish(kParameterError, 0);
    }
  }
  if (!has_server) {
    char name[64] = {};
    std::uint32_t code = 0;
    if (!CmdGetDefaultServer(name, &code)) return Finish(kNoServer, 0);
    server = name;
  }
  // The user whose setting is shown or changed. The greeting still names the caller, so the server
  // is told both.
  const std::string whose = has_user ? user : caller;

  TVC_PIPE pipe{TVC_INVALID_PIPE};
  std::uint32_t detail = 0;
  if (!CmdOpenPipe(&pipe, server.c_str(), "\\\\%s\\pipe\\mnu", kRetry, kIntervalMs, &detail))
    return Finish(kNoPipe, detail);
  // Once the pipe is open, failures leave through here so that it is closed before the message is
  // printed.
  auto close_and = [&](std::uint32_t code, std::uint32_t error) {
    std::uint32_t d = 0;
    CmdClosePipe(&pipe, &d);
    return Finish(code, error);
  };

  TVC_RIGHTQUERY query{};
  // Another user's setting asks for 256 whether it is shown or changed. For the caller's own,
  // showing asks for 3 and changing for 16. Naming oneself with /u: counts as one's own, in any
  // letter case.
  query.dwMask = !platform::EqualsNoCase(whose, caller) ? 256u : (menu.empty() ? 3u : 16u);
  Put(query.szServer, sizeof query.szServer, server);
  std::uint32_t result = 0;
  // Results 65 and 66 are passed on as the command's own code; any other failure becomes 70.
  if (!CmdCheckPipeRight(pipe.hPipe, query, kRetry, kIntervalMs, &result, &detail))
    return close_and(result == 65 || result == 66 ? result : kPipeFailed, detail);

  // One buffer serves every exchange, so whatever is needed from a reply must be copied out before
  // the next request.
  std::vector<unsigned char> reply(common::kClientReplySize);
  auto exchange = [&](const std::vector<unsigned char>& req, std::uint32_t size) {
    std::uint32_t code = 0;
    return CmdWriteRequest(pipe.hPipe, req.data(), static_cast<std::uint32_t>(req.size()), kRetry, kIntervalMs,
                           &code) &&
           CmdReadReply(pipe.hPipe, reply.data(), size, kRetry, kIntervalMs, &code);
  };
  auto reply_id = [&] {
    common::DWORD id;
    std::memcpy(&id, reply.data(), 4);
    return id;
  };

  common::TAV_CLIENT_HELLO hello{};
  Put(hello.Version, sizeof hello.Version, common::kClientVersion);
  Put(hello.ServerName, sizeof hello.ServerName, server);
  Put(hello.UserName, sizeof hello.UserName, caller);
  Put(hello.ComputerName, sizeof hello.ComputerName, computer);
  Put(hello.ProgramTag, sizeof hello.ProgramTag, kProgramTag);
  // The id is looked at only when the exchange succeeded; otherwise the buffer could still hold
  // zeros or an older reply.
  if (!exchange(Request(common::TVLK_RECID_COM_NAME, hello), common::kClientReplySize) ||
      reply_id() != common::TVLK_RECID_RSP_NAME)
    return close_and(kPipeFailed, 0);

  common::TAV_CLIENT_TPNINF ask{};
  Put(ask.UserName, sizeof ask.UserName, whose);
  if (!exchange(Request(common::TVLK_RECID_COM_TPNINF, ask), common::kClientReplySize))
    return close_and(kPipeFailed, 0);
  // A reply that arrives with another id gives 10, while a failed exchange gives 70.
  if (reply_id() != common::TVLK_RECID_RSP_TPNINF) return close_and(kBadAnswer, 0);
  common::TAV_CLIENT_TPNINF_RSP answer;
  std::memcpy(&answer, reply.data() + common::kClientHeaderSize, sizeof answer);
  std::string current;
  // For any other Kind the name stays empty. The length is bounded by the field because a name
  // that fills it has no terminating zero.
  if (answer.Kind == 0 || answer.Kind == 2)
    current.assign(answer.MenuFile, strnlen(answer.MenuFile, sizeof answer.MenuFile));

  // Without a menu file name the command only shows the setting: the label is printed even when
  // the name is empty, and no newline follows.
  if (menu.empty()) {
    Print(std::string("ﾒﾆｭｰﾌｧｲﾙ名：") + current);
    std::uint32_t d = 0;
    CmdClosePipe(&pipe, &d);
    return 0;
  }
  common::TAV_CLIENT_TPNTBL set{};
  Put(set.UserName, sizeof set.UserName, whose);
  Put(set.MenuFile, sizeof set.MenuFile, menu);
  if (!exchange(Request(common::TVLK_RECID_COM_TPNTBL, set), common::kClientReplySize) ||
      reply_id() != common::TVLK_RECID_RSP_TPNTBL)
    return close_and(kPipeFailed, 0);
  // Printed only after the server has confirmed the change; the name shown is the one that was
  // sent, in its network form where a share covers it.
  Print(std::string("ﾒﾆｭｰﾌｧｲﾙ名：") + menu);
  std::uint32_t d = 0;
  CmdClosePipe(&pipe, &d);
  return 0;
}
