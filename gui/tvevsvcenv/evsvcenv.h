// tvevsvcenv without widgets: the command line, the server selection with
// its rights check and discovery, the lock of one utility per server, the
// location and reading of the event manager service's settings file
// (tvevsvc.ini, reached through the server's share of its folder) and the
// settings dialog's rules, checks and writing. The dialogs
// (evsvcenv_window.h) only show what this decides; every side effect goes
// through Host and every message box through Ui.
//
// Message texts are UTF-8 (as the GUI layer shows them); paths and values
// are CP932 bytes, as the settings file holds them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/message.h"

namespace evsvcenv {

using DWORD = std::uint32_t;

// The kind (icon) of a message and its answer are the GUI layer's
// (message.h, free of Qt).
using platform::gui::Answer;
using platform::gui::MessageKind;
using Icon = MessageKind;

struct Message {
  int id;
  const char* text;  // "%1" stands for an insertion
  Icon icon;
};
// The message of an id (103 to 130), or null.
const Message* FindMessage(int id);
// Fixed texts of the library messages.
inline constexpr char kDllInitFailed[] = "DLLの初期化に失敗しました。";
inline constexpr char kDllPathBad[] = "DLLのパスが不正です。";

// Rights flags of the selection.
inline constexpr DWORD kRightChange = 0x100;
inline constexpr DWORD kRightLook = 0x003;
inline constexpr DWORD kApiUnreachable = 0x60000002;

inline constexpr int kLinesMin = 1;
inline constexpr int kLinesMax = 50000;
inline constexpr int kLinesDefault = 1000;

// ---- command line ----
struct CommandLine {
  std::string server;  // the name after /S, cut to 15 characters
  bool help = false;
  bool version = false;
  bool error = false;  // message 121
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// ---- side effects ----
class Host {
 public:
  virtual ~Host() = default;
  virtual std::string ComputerName() = 0;
  virtual std::string UserName() = 0;
  // The client API's rights check of the user for mask (TavoCheckUser2 of
  // the installation's default server): its result; *allowed when 1.
  virtual DWORD CheckUser(const std::string& user, DWORD mask, bool* allowed) = 0;
  // ImagePath of the service tvevsvc in the server's registry.
  virtual bool ImagePath(const std::string& server, std::string* image) = 0;
  // The server's shares: name and folder, in the table's order.
  virtual bool Shares(const std::string& server, std::vector<std::pair<std::string, std::string>>* shares) = 0;
  // 0 when the file (or folder) at path can be examined, else the error.
  virtual DWORD Status(const std::string& path, bool* folder) = 0;
  // Another program holds the file open (a file that cannot be told: no).
  virtual bool HeldOpen(const std::string& path) = 0;
  virtual DWORD ReadFile(const std::string& path, std::string* text) = 0;
  virtual DWORD WriteFile(const std::string& path, const std::string& text) = 0;
  // The names the event manager servers of the network answer a
  // discovery with; false and *error set when the socket library fails.
  virtual bool Discover(std::vector<std::string>* names, std::string* error) = 0;
};

// What a message box shows or asks.
class Ui {
 public:
  virtual ~Ui() = default;
  virtual void Show(int id, const std::string& insertion = {}) = 0;
  virtual Answer Ask(int id) = 0;
};

// ---- rights and server selection ----
struct Rights {
  bool reachable = true;
  DWORD flags = 0;
};
Rights CheckRights(Host& host);

struct Selection {
  std::string server;  // upper case, at most 15 characters
  std::string folder;  // the service's program folder as the server names it, ending in a separator
  DWORD rights = 0;
};

// OK of the selection dialog with the typed text: true and the selection
// when it may close (message 116 shown first when only looking is
// allowed); false after the refusal's message.
bool SelectServer(Host& host, Ui& ui, const std::string& typed, Selection* out);
// "検索": the list with the names found added (each once, exactly); the
// library's failure message, when it failed, in *error.
std::vector<std::string> SearchServers(Host& host, std::vector<std::string> list, std::string* error);

// The program folder of an ImagePath (its first word, quotes removed, up
// to and including its last separator); empty when it has none.
std::string FolderOfImage(const std::string& image);

// ---- the settings file ----
struct Location {
  bool remote = false;
  std::string local_path;    // the file as the server names it
  std::string share_path;    // how this computer reaches it
  std::string share_folder;  // the program folder in its share form
};
Location Locate(Host& host, const Selection& s);

struct Settings {
  std::string log_folder, def_folder;  // as read
  DWORD lines = 0;
  std::string default_log, default_def;
};
// The values of the file: 0, or the message that ends the program (103,
// 112).
int ReadSettings(Host& host, const Location& where, const Selection& s, Settings* out);
// Locates and reads the settings file for a selection: false when the
// program ends (after the messages shown). When the file cannot be
// reached, message 111 asks whether to pick it; pick is the file dialog
// (its start folder in, the chosen path or "" out).
bool OpenSettings(Host& host, Ui& ui, const Selection& s,
                  const std::function<std::string(const std::string& start)>& pick, Location* where, Settings* out);

// The folder's default (the program folder without its last separator,
// followed directly by suffix).
std::string DefaultFolder(const std::string& folder, const char* suffix);

// ---- the settings dialog ----
class SettingsForm {
 public:
  SettingsForm(Selection selection, Location where, Settings read);

  // What the dialog shows.
  std::string log_folder, def_folder, lines;  // edits 1000, 1002, 1004
  bool ok_enabled = false;
  bool reference() const { return (selection_.rights & kRightChange) == 0; }
  // With no right at all the dialog closes as cancelled.
  bool closes_at_once() const { return (selection_.rights & (kRightChange | kRightLook)) == 0; }
  const Selection& selection() const { return selection_; }
  const Location& location() const { return where_; }

  // Any edit changed.
  void Changed() { ok_enabled = true; }
  // The up-down control of 1004: one step, wrapping 50000 <-> 1.
  void StepLines(int delta);
  // "既定値": after a Yes to message 108.
  void Defaults(Ui& ui);
  // A folder chosen with the browser for edit 1000 (log) or 1002.
  void Browsed(Ui& ui, bool log, const std::string& path);
  // The browser's start folder.
  std::string BrowseStart() const { return where_.remote ? where_.share_folder : selection_.folder; }

  enum class Outcome { kStay, kClose };
  // OK, steps 1 to 7.
  Outcome Ok(Host& host, Ui& ui);

 private:
  Selection selection_;
  Location where_;
  Settings read_;
};

}  // namespace evsvcenv
