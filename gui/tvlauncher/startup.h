// tvlauncher's start-up without widgets: the command line, the launcher's
// keys of TAVO.INI, the icon pitch, the probe of the server over the
// client pipe, the client folder matching the server's version, the icon
// set, the programs it starts and the launcher's numbered messages. The
// bar window (bar_window.cpp) only shows what this decides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/common/clientpipe/session.h"

#include "platform/gui/message.h"

namespace launcher {

using DWORD = std::uint32_t;

// ---- Messages ---------------------------------------------------------------
// The kind (icon) of a message is the GUI layer's (message.h, free of Qt).
using platform::gui::MessageKind;
using Icon = MessageKind;
struct Message {
  const char* tag;   // "E021"
  const char* text;  // UTF-8, ends with "<tag>"
  bool caption_b;    // "TAVO メッセージ" instead of "ORVEX/TAVO メッセージ"
  Icon icon;
  bool closes;  // the bar closes after it
};
// The message of a tag; E027 and E029 stand on two texts each: "E027" is
// the 3.x text, "E027/4" the 4.x one; "E029" the icon text, "E029/6" the
// 6.x one. Null for an unknown tag.
const Message* FindMessage(const std::string& tag);
const char* CaptionOf(const Message& m);
// The start message of an icon index (E102, E104, E103, E101, E108, E109).
const char* StartMessageTag(int icon);

// ---- Start-up state ---------------------------------------------------------
struct StartupState {
  std::string install_folder;  // ends in '/'
  std::string client_folder;   // install folder + version folder
  std::string given_server;    // upper case, at most 15 characters
  std::string current_server;
  std::string server_version;  // "07.20"
  int generation = 0;          // 1 to 7
  DWORD product_form = 0;      // 2: sold under the brand name
  bool super_mode = false;
  bool cluster_mode = false;
  std::string console_folder;  // ends in '/', or empty
  bool console_present = false;
  unsigned icon_pitch = 70;
  bool nt = true;
  std::string computer;  // this computer's name
  std::string user;      // the caller's login name
};

// The server name of "-SERVER name" (the rest of the command line after
// the first token, leading backslashes dropped), upper-cased; empty when
// the first token is no "-SERVER", the name is missing, holds a blank or
// is longer than 15 characters.
std::string ParseServerArgument(const std::string& command_line);

// [Control] SERVER_NAME (default "NOTHING", 15 characters).
std::string ReadDefaultServer(const std::string& ini_path);
// [CONTROL] MODE and Quorin, writing "NORMAL" and "0" where missing.
void ReadModes(const std::string& ini_path, bool* super_mode, bool* cluster_mode);
// IconSpacing text of HKCU\Control Panel\Desktop read into a 4-byte
// buffer: a number of at most 3 digits, else 70.
unsigned ParseIconSpacing(const std::string& text, bool fits);
unsigned ReadIconPitch();
// The same after a desktop change: false when the value cannot be read
// (the pitch then stays as it is).
bool ReadIconSpacing(unsigned* pitch);

// ---- Server probe -------------------------------------------------------------
struct ProbeOptions {
  int reply_timeout_ms = 15000;  // a write or read that takes longer fails the attempt
  int busy_retry_ms = 500;       // wait between opens of a busy pipe
  int busy_limit_ms = 60000;     // a pipe busy for longer fails the attempt
  int max_attempts = 8;          // name changes reported by the server
};
using ChannelFactory = std::function<std::unique_ptr<clientpipe::ReplyChannel>()>;
struct [[nodiscard]] ProbeResult {
  std::string message;  // "" on success, else the tag shown before the end
};
// Probes the given server until it decides; fills current server name,
// version, generation and product form.
ProbeResult ProbeServer(StartupState* state, const ChannelFactory& channels, const ProbeOptions& options = {});
// The hello record the launcher sends (4012 bytes).
std::vector<unsigned char> HelloRecord(const StartupState& state);

// ---- Client folder ------------------------------------------------------------
struct VersionFolder {
  std::string folder;   // "V71/" or "" for the installation folder itself
  std::string missing;  // message tag when the folder is missing
};
// The folder for a server; missing "E022" when the version is unknown.
VersionFolder ChooseVersionFolder(int generation, const std::string& version);
// Looks the folder up and completes the client folder (copying TAVO.INI
// into V2 to V71 when missing there); "" or the message tag that ends the
// start.
std::string SetClientFolder(StartupState* state);

// ---- Icons and programs ----------------------------------------------------------
struct IconInfo {
  const char* label;
  const char* program;  // file name in the client (or console) folder
  int resource;
};
const IconInfo& IconAt(int index);
// Indices of the bar's icons for the server.
std::vector<int> IconSet(const StartupState& state);

struct Launch {
  std::string program;            // full path
  std::vector<std::string> args;  // switches, each one argument
};
// The program of an icon; the bar starts it through the GUI layer's checked
// start (the installation's own program only).
Launch LaunchFor(int icon, const StartupState& state);

// ---- The whole start-up -----------------------------------------------------------
struct StartupHooks {
  ChannelFactory channels;
  std::function<void(const Message&)> show;  // a message before any window
  ProbeOptions probe;
};
// Steps 1 to 10; false when the start ends (the message was shown).
bool RunStartup(const std::string& command_line, const StartupHooks& hooks, StartupState* state);

}  // namespace launcher
