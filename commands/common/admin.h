// What the administration commands share beyond the command line: their
// ending through the exit-code message, the calling user, the server
// option and the rights check of the console-command library. Header only.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/common/command.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/text/text.h"

namespace tvcmd {

inline constexpr std::uint32_t kExitMemory = 14;
inline constexpr std::uint32_t kExitParameter = 50;
inline constexpr std::uint32_t kExitNoAnswer = 51;
inline constexpr std::uint32_t kExitNoServer = 52;
inline constexpr std::uint32_t kExitNoInstall = 53;
inline constexpr std::uint32_t kExitNotServer = 54;
inline constexpr std::uint32_t kExitNoQueue = 56;
inline constexpr std::uint32_t kExitUnreachable = 57;
inline constexpr std::uint32_t kExitSystem = 58;
inline constexpr std::uint32_t kExitNoFile = 62;
inline constexpr std::uint32_t kExitDiskFull = 63;
inline constexpr std::uint32_t kExitNoRights = 65;
inline constexpr std::uint32_t kExitDenied = 66;
inline constexpr std::uint32_t kExitChangeFailed = 70;
inline constexpr std::uint32_t kServerUnreachable = 0x60000002u;

inline constexpr std::uint32_t kMaskShow = 3;
inline constexpr std::uint32_t kMaskChange = 0x100;

inline void Print(std::string_view text) {
  std::uint32_t detail = 0;
  std::string t(text);
  CmdPrintText(t.c_str(), TVC_STD_OUTPUT_HANDLE, &detail);
}

// Prints every usage line with its CR LF.
template <std::size_t N>
void PrintLines(const char* const (&lines)[N]) {
  for (const char* line : lines) Print(std::string(line) + "\r\n");
}

// Prints the message of code through the console-command library and
// gives the process exit status for it.
inline int Finish(std::uint32_t code, std::uint32_t detail_code = 0) {
  std::uint32_t d = 0;
  CmdPrintCodeMessage(code, detail_code, TVC_STD_OUTPUT_HANDLE, &d);
  return ProcessExitStatus(code);
}

// The user who runs the command: the real user id's account, whatever the
// command line or the environment says.
inline bool CallingUser(std::string* user) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  *user = found->pw_name;
  return true;
}

// A name that goes into a fixed field of a record, a registry key name or
// a file name: not empty, fits field_size with its terminating zero, and
// holds no path character or control character.
inline bool IsPlainName(std::string_view name, std::size_t field_size) {
  if (name.empty() || name.size() >= field_size) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|')
      return false;
  }
  return name != "." && name != "..";
}

// The value of a "/s:NAME" option: the server, upper-cased. False when
// NAME is not a plain name that fits field_size or, where the option may
// stand once only (seen given), when it came before.
inline bool ReadServerOption(std::string_view option, std::size_t field_size, bool* seen, std::string* server) {
  if ((seen != nullptr && *seen) || !IsPlainName(option.substr(3), field_size)) return false;
  *server = platform::UpperAscii(option.substr(3));
  if (seen != nullptr) *seen = true;
  return true;
}

// An unsigned decimal number of digits only, at most max.
inline bool ReadUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

// The default server name (tvcmdlib #4); false when there is none.
inline bool DefaultServer(std::string* server) {
  char buf[64] = {};
  std::uint32_t code = 0;
  if (CmdGetDefaultServer(buf, &code) == 0 || buf[0] == '\0') return false;
  *server = buf;
  return true;
}

// The rights check of the settings commands (tvcmdlib #24 for the calling
// user; the server checks the connected user again): 0, or the exit code
// (unreachable_code when the server cannot be reached, 65, 66).
inline std::uint32_t CheckCallerRights(const std::string& server, std::uint32_t mask,
                                       std::uint32_t unreachable_code = kExitNoRights, std::uint32_t* held = nullptr) {
  std::string user;
  if (!CallingUser(&user)) return kExitNoRights;
  std::uint32_t permitted = 0;
  std::uint32_t rc = CmdCheckUserRight(server.c_str(), server.c_str(), user.c_str(), mask, &permitted);
  if (rc == kServerUnreachable) return unreachable_code;
  if (rc != 0) return kExitNoRights;
  if (permitted == 0) return kExitDenied;
  if (held != nullptr) *held = permitted;
  return 0;
}

// The opening of the settings commands: the fault handler; "/?" alone
// prints usage; parse reads the command line into *o (false: 50); without
// a server named or a default one, 53; the caller's rights on the server,
// to change where changes(*o) says so, else to look (unreachable_code when
// the server cannot be reached). Empty to go on, else the exit status.
template <typename Options, std::size_t N, typename Parse, typename Changes>
std::optional<int> OpenSettingsCommand(int argc, char** argv, const char* const (&usage)[N], Parse parse,
                                       Changes changes, Options* o, std::uint32_t unreachable_code = kExitNoRights) {
  InstallFaultHandler();
  if (argc == 2 && std::string_view(argv[1]) == "/?") {
    PrintLines(usage);
    return 0;
  }
  if (!parse(argc, argv, o)) return Finish(kExitParameter);
  if (o->server.empty() && !DefaultServer(&o->server)) return Finish(kExitNoInstall);
  if (std::uint32_t rc = CheckCallerRights(o->server, changes(*o) ? kMaskChange : kMaskShow, unreachable_code))
    return Finish(rc);
  return std::nullopt;
}

// The main of the commands that show a service's settings record and
// change one of its fields. Options holds server (empty: the default
// server) and kind (empty: only show). First the opening above; then, to
// change, the record read by get (a failure ends with 51 and its error),
// changed by apply (false: a value out of range, 50) and written back by
// set (a failure is 70); last the record read again (no memory: 14, no
// answer: 51) and printed by show. The exit status.
template <typename Config, typename Options, std::size_t N, typename Parse, typename Get, typename Apply, typename Set,
          typename Show>
int SettingsCommandMain(int argc, char** argv, const char* const (&usage)[N], Parse parse, Get get, Apply apply,
                        Set set, Show show) {
  Options o;
  const auto changes = [](const Options& x) { return !x.kind.empty(); };
  if (std::optional<int> end = OpenSettingsCommand(argc, argv, usage, parse, changes, &o)) return *end;
  const bool change = changes(o);
  if (change) {
    std::unique_ptr<Config> c(new (std::nothrow) Config{});
    if (!c) return Finish(kExitMemory);
    if (auto rc = get(o.server.c_str(), c.get()); rc != 0) return Finish(kExitNoAnswer, rc);
    if (!apply(o, c.get())) return Finish(kExitParameter);
    if (set(o.server.c_str(), c.get()) != 0) return Finish(kExitChangeFailed, 0);
  }
  std::unique_ptr<Config> now(new (std::nothrow) Config{});
  if (!now) return Finish(kExitMemory);
  if (get(o.server.c_str(), now.get()) != 0) return Finish(kExitNoAnswer);
  show(*now);
  return 0;
}

}  // namespace tvcmd
