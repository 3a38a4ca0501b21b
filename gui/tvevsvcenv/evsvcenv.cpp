/*
 * Decides what the settings utility of the event manager service does, with no widget of its own.
 * SelectServer checks a typed name and the user's rights and yields a Selection; OpenSettings has
 * Locate turn that into paths and ReadSettings read the file; a SettingsForm then holds all three
 * results while the user edits. Its Ok checks the input, asks for the rights a second time and
 * writes the file. Refusals are shown by message id. Paths are CP932 bytes, so scans for
 * separators step over whole double-byte characters.
 */
#include "gui/tvevsvcenv/evsvcenv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace evsvcenv {
namespace {

// The %1 of 113 receives an error number and that of 115 the server's name, both handed to
// Ui::Show by SettingsForm::Ok.
constexpr Message kMessages[] = {
    {103, "設定ファイルが他のアプリケーションで開かれています。", MessageKind::Warning},
    {104, "指定ディレクトリ名が長すぎます。", MessageKind::Warning},
    {105, "値が入力されていない項目があります。", MessageKind::Warning},
    {106, "設定ファイルを更新します。よろしいですか？", MessageKind::Question},
    {107, "INIファイルが見つかりません。", MessageKind::Warning},
    {108, "既定値に戻します。よろしいですか？", MessageKind::Question},
    {109, "サーバ名が指定されていません。", MessageKind::Warning},
    {110, "サーバに接続できません。サーバが起動していない可能性があります。", MessageKind::Error},
    {111, "設定ファイルが見つかりませんでした。一覧から選択しますか？", MessageKind::Question},
    {112, "設定ファイルは無効です。", MessageKind::Warning},
    {113, "INIファイルの更新に失敗しました。(エラーコード：%1)", MessageKind::Error},
    {114, "不正なサーバ名です。", MessageKind::Warning},
    {115, "%1の設定ファイルを更新しました。\n新しい設定はサービスを再起動した後から有効になります。",
     MessageKind::Information},
    {116, "設定できる権限がありません。参照モードで実行します。", MessageKind::Warning},
    {119, "サーバを使用する権限がありません。", MessageKind::Warning},
    {120, "設定できる権限がないため更新を行いません。", MessageKind::Warning},
    {121, "起動オプションエラーです。", MessageKind::Warning},
    {126, "TAVOサーバが起動していません。", MessageKind::Warning},
    {129, "ログファイル用ディレクトリが不正です。", MessageKind::Warning},
    {130, "イベント定義用ディレクトリが不正です。", MessageKind::Warning},
    // The dialog library's own range and length checks.
    {901, "1～50000の範囲の整数を入力してください。", MessageKind::Warning},
    {902, "256文字以内で入力してください。", MessageKind::Warning},
};

bool IsSep(char c) { return c == '\\' || c == '/'; }

// At most n bytes, never half a double-byte character.
std::string CutBytes(const std::string& text, std::size_t n) {
  // Goes on character by character while the next one still fits. With n = 15, fourteen single
  // bytes and then a double-byte character give 14 + 2 = 16, so the result is 14 bytes long.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t len = platform::CharLength(text, at);
    if (at + len > n) break;
    at += len;
  }
  return text.substr(0, at);
}

// The last separator (a trail byte of a double-byte character is none).
std::size_t LastSeparator(const std::string& s) {
  // The trail byte of a CP932 character can be 0x5C, the backslash, as in 表 (0x95 0x5C). A lead
  // byte with nothing after it is treated as a single byte. The result is npos when there is no
  // separator.
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (platform::IsLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) {
      ++i;
      continue;
    }
    if (IsSep(s[i])) last = i;
  }
  return last;
}

// Share paths are written with backslashes, so a folder named with slashes is converted before it
// is appended to one. The length does not change.
std::string WithBackslashes(std::string s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (platform::IsLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) {
      ++i;
      continue;
    }
    if (s[i] == '/') s[i] = '\\';
  }
  return s;
}

// A folder ending in its own separator ('/' for a path of this system).
std::string Closed(const std::string& folder) {
  if (folder.empty() || IsSep(folder.back())) return folder;
  // "/var/log" becomes "/var/log/" and "D:\LOG" becomes "D:\LOG\"; a name without any separator
  // gets a backslash.
  const bool posix = folder.find('/') != std::string::npos && folder.find('\\') == std::string::npos;
  return folder + (posix ? '/' : '\\');
}

bool ValidLines(const std::string& t, DWORD* v) {
  // Five digits are enough for 50000 and keep the number far from overflow. Signs and blanks are
  // refused, leading zeros are not: "00500" gives 500, while "0" and "50001" fail the range check.
  // *v is set only on success.
  if (t.empty() || t.size() > 5) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  const long n = std::strtol(t.c_str(), nullptr, 10);
  if (n < kLinesMin || n > kLinesMax) return false;
  *v = DWORD(n);
  return true;
}

}  // namespace

const Message* FindMessage(int id) {
  for (const Message& m : kMessages)
    if (m.id == id) return &m;
  return nullptr;
}

// Options start with "-" or "/" and are compared in upper case, so "/s" and "-SERVER" mean the
// same. Arguments without such a sign are passed over, among them a server name already taken by
// the option before it.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  bool option_error = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || (a[0] != '-' && a[0] != '/')) continue;
    const std::string rest = platform::UpperAscii(a.substr(1));
    if (rest == "?") {
      c.help = true;
    } else if (rest == "S" || rest == "SERVER") {
      if (i + 1 >= args.size()) {
        option_error = true;
      } else {
        c.server = CutBytes(args[i + 1], 15);
        // The name is examined as an argument too: it is one only when it
        // does not begin with "-" or "/".
      }
    } else if (rest == "V" || rest == "VERSION") {
      c.version = true;
    } else {
      option_error = true;
    }
  }
  if (option_error) {
    // One bad option discards everything gathered, so a result with error set carries no server,
    // help or version.
    c = CommandLine{};
    c.error = true;
  }
  return c;
}

// Asks the host twice, with the masks 256 and 3, which are the values of kRightChange and
// kRightLook. A result other than 0 and kApiUnreachable counts as a right not given, not as a
// failure.
Rights CheckRights(Host& host) {
  Rights r;
  const std::string user = CutBytes(host.UserName(), 256);
  bool allowed = false;
  DWORD rc = host.CheckUser(user, 256, &allowed);
  if (rc == kApiUnreachable) {
    r.reachable = false;
    return r;
  }
  if (rc == 0 && allowed) r.flags |= kRightChange;
  // Reset so that the answer to the first question cannot pass for the second.
  allowed = false;
  rc = host.CheckUser(user, 3, &allowed);
  if (rc == kApiUnreachable) {
    r.reachable = false;
    // The change right may already be set here; an unreachable result must not carry it.
    r.flags = 0;
    return r;
  }
  if (rc == 0 && allowed) r.flags |= kRightLook;
  return r;
}

// Gives the folder with its closing separator, which Locate relies on when it appends the file
// name: "C:\EV\tvevsvc.exe" gives "C:\EV\".
std::string FolderOfImage(const std::string& image) {
  std::string program = image;
  // The program of a command line: quoted, or up to the first blank of
  // a path that names an existing program is not known here, so a quoted
  // path is unquoted and an unquoted one taken whole.
  if (!program.empty() && program[0] == '"') {
    // The search starts behind the opening quote, and close - 1 is the length between the quotes.
    // Without a closing quote the rest of the text is taken.
    const std::size_t close = program.find('"', 1);
    program = program.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  const std::size_t sep = LastSeparator(program);
  return sep == std::string::npos ? std::string() : program.substr(0, sep + 1);
}

// The name is checked before the host is asked anything, then the rights, then the service's
// folder. *out is filled only when all have passed, so a refusal leaves the caller's selection as
// it was.
bool SelectServer(Host& host, Ui& ui, const std::string& typed, Selection* out) {
  const std::string server = platform::UpperAscii(typed);
  if (server.empty()) {
    ui.Show(109);
    return false;
  }
  // Locate places the name between backslashes in a share path, where another backslash would
  // split it into a server and a share.
  if (server.find('\\') != std::string::npos) {
    ui.Show(114);
    return false;
  }
  const Rights r = CheckRights(host);
  if (!r.reachable) {
    ui.Show(126);
    return false;
  }
  if (r.flags == 0) {
    ui.Show(119);
    return false;
  }
  std::string image;
  const std::string folder = host.ImagePath(server, &image) ? FolderOfImage(image) : std::string();
  if (folder.empty()) {
    ui.Show(110);
    return false;
  }
  // Shown only once the folder is known, so a user who may only look sees either a refusal or this
  // notice, not both.
  if ((r.flags & kRightChange) == 0) ui.Show(116);
  out->server = server;
  out->folder = folder;
  out->rights = r.flags;
  return true;
}

// The given list keeps its order and new names go to its end. The comparison is exact, so "SV1"
// and "sv1" are two entries. When discovery fails the list comes back unchanged.
std::vector<std::string> SearchServers(Host& host, std::vector<std::string> list, std::string* error) {
  std::vector<std::string> found;
  error->clear();
  if (!host.Discover(&found, error)) return list;
  for (const std::string& n : found)
    if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
  return list;
}

// For server SV1 and folder "C:\EV\" the file is "C:\EV\tvevsvc.ini" to the server and
// "\\SV1\C$\EV\tvevsvc.ini" to this computer. The share form is built for the local computer too;
// remote only records whether the names differ, ignoring case.
Location Locate(Host& host, const Selection& s) {
  Location l;
  l.remote = !platform::EqualsNoCase(host.ComputerName(), s.server);
  l.local_path = s.folder + "tvevsvc.ini";
  const std::string& p = l.local_path;
  if (p.size() >= 3 && p[1] == ':') {
    // A drive's administrative share: \\SERVER\C$\rest.
    l.share_path = "\\\\" + s.server + "\\" + p.substr(0, 1) + "$\\" + p.substr(3);
    // The path tested above includes the file name, so the folder itself may be shorter than 3;
    // substr would throw for a start beyond its end.
    l.share_folder =
        "\\\\" + s.server + "\\" + p.substr(0, 1) + "$\\" + s.folder.substr(std::min<std::size_t>(3, s.folder.size()));
    return l;
  }
  // A folder of this system: the share of the server whose folder holds
  // it (the longest such folder), else the hidden share of the server's
  // root, C$, which every machine has for its administrators, as a drive
  // of a Windows server has its own.
  std::vector<std::pair<std::string, std::string>> shares;
  std::size_t best = 0;
  std::string share;
  if (host.Shares(s.server, &shares)) {
    for (const auto& [name, folder] : shares) {
      std::string f = folder;
      while (f.size() > 1 && IsSep(f.back())) f.pop_back();
      // A matching beginning is not enough, it must end at a separator: "/srv/ev" covers
      // "/srv/ev/" but not "/srv/evx/". The root covers every path that starts with "/".
      const bool covers = s.folder.compare(0, f.size(), f) == 0 &&
                          (f == "/" || s.folder.size() == f.size() || IsSep(s.folder[f.size()]));
      // Of two shares of the same folder the first in the table stays.
      if (covers && f.size() >= best && (share.empty() || f.size() > best)) {
        best = f.size();
        share = name;
      }
    }
  }
  if (share.empty()) {
    // Both share paths stay empty, which OpenSettings treats as a file not found.
    if (s.folder.empty() || !IsSep(s.folder.front())) return l;  // no path this machine can reach
    share = "C$";
    best = 1;
  }
  // With the share EV on "/srv/ev" and the folder "/srv/ev/bin/", best is 7 and the rest "/bin/";
  // without its leading separator it gives "\\SV1\EV\bin\".
  std::string rest = s.folder.substr(best == 1 ? 1 : best);
  while (!rest.empty() && IsSep(rest.front())) rest.erase(0, 1);
  l.share_folder = "\\\\" + s.server + "\\" + share + "\\" + WithBackslashes(rest);
  l.share_path = l.share_folder + "tvevsvc.ini";
  return l;
}

// The suffix joins the folder's own name, so the default lies beside the program folder, not in
// it: "C:\EV\" with "LOG" gives "C:\EVLOG".
std::string DefaultFolder(const std::string& folder, const char* suffix) {
  return (folder.empty() ? folder : folder.substr(0, folder.size() - 1)) + suffix;
}

int ReadSettings(Host& host, const Location& where, const Selection& s, Settings* out) {
  // Asked before reading, so that a file in use is reported as such (103) and not as an invalid
  // one (112).
  if (host.HeldOpen(where.share_path)) return 103;
  std::string text;
  if (host.ReadFile(where.share_path, &text) != 0) return 112;
  platform::IniFile ini;
  ini.SetText(text);
  const std::vector<std::string> sections = ini.SectionNames();
  // All five sections must exist for the file to count as valid, though no value of RETRY or
  // WAITCOUNT is read here.
  for (const char* need : {"LOGPATH", "OUTPATH", "LOGKEEPLINE", "RETRY", "WAITCOUNT"})
    if (std::find(sections.begin(), sections.end(), need) == sections.end()) return 112;
  // A missing key and an empty value are the same failure.
  auto value = [&](const char* section, const char* key, std::string* v) {
    std::optional<std::string> got = ini.Value(section, key);
    if (!got || got->empty()) return false;
    *v = CutBytes(*got, 256);
    return true;
  };
  std::string lines;
  // The values go straight into *out, so after a 112 it may be partly filled and must not be used.
  if (!value("LOGPATH", "DATALOG", &out->log_folder) || !value("OUTPATH", "OUTLOG", &out->def_folder) ||
      !value("LOGKEEPLINE", "LOGKEEPLINE", &lines))
    return 112;
  // Text that is no number becomes 0, and the range is not checked here; SettingsForm::Ok refuses
  // such a value later.
  out->lines = DWORD(std::strtoul(lines.c_str(), nullptr, 10));
  out->default_log = DefaultFolder(s.folder, "LOG");
  out->default_def = DefaultFolder(s.folder, "TVEV");
  return 0;
}

bool OpenSettings(Host& host, Ui& ui, const Selection& s,
                  const std::function<std::string(const std::string& start)>& pick, Location* where, Settings* out) {
  *where = Locate(host, s);
  bool folder = false;
  if (where->share_path.empty() || host.Status(where->share_path, &folder) != 0) {
    if (ui.Ask(111) != Answer::Yes) return false;
    // The picked path replaces both names of the file, while remote and share_folder keep what
    // Locate found, since SettingsForm::BrowseStart uses them.
    const std::string chosen = pick(where->remote ? where->share_folder : s.folder);
    if (chosen.empty()) return false;
    where->share_path = chosen;
    where->local_path = chosen;
  }
  const int m = ReadSettings(host, *where, s, out);
  if (m != 0) {
    ui.Show(m);
    return false;
  }
  return true;
}

// The edits start as copies of what was read. read_ itself is not changed by editing; Defaults
// takes the default folders from it.
SettingsForm::SettingsForm(Selection selection, Location where, Settings read)
    : selection_(std::move(selection)), where_(std::move(where)), read_(std::move(read)) {
  log_folder = read_.log_folder;
  def_folder = read_.def_folder;
  lines = std::to_string(read_.lines);
}

void SettingsForm::StepLines(int delta) {
  // Text that is no number counts as 0, so a step up from an empty edit gives 1 and a step down
  // wraps to 50000. A step past a limit lands on the opposite limit, whatever its size.
  long v = std::strtol(lines.c_str(), nullptr, 10) + delta;
  if (v > kLinesMax) v = kLinesMin;
  if (v < kLinesMin) v = kLinesMax;
  lines = std::to_string(v);
  Changed();
}

void SettingsForm::Defaults(Ui& ui) {
  if (ui.Ask(108) != Answer::Yes) return;
  // Only the edits change; the file is untouched until Ok.
  lines = std::to_string(kLinesDefault);
  log_folder = read_.default_log;
  def_folder = read_.default_def;
  ok_enabled = true;
}

void SettingsForm::Browsed(Ui& ui, bool log, const std::string& path) {
  if (path.size() > 256) {
    ui.Show(104);
    return;
  }
  // An empty path leaves the edit and the OK button as they were.
  if (path.empty()) return;
  (log ? log_folder : def_folder) = path;
  Changed();
}

// Until the question is answered, each refusal keeps the dialog open for correction. Cancel also
// returns to it, and No closes without writing. After a Yes every way out closes the dialog,
// whether or not the file was written.
SettingsForm::Outcome SettingsForm::Ok(Host& host, Ui& ui) {
  if (log_folder.empty() || def_folder.empty()) {
    ui.Show(105);
    return Outcome::kStay;
  }
  bool folder = false;
  if (host.Status(log_folder, &folder) != 0 || !folder) {
    ui.Show(129);
    return Outcome::kStay;
  }
  // Reset, so that the result for the first folder cannot stand in for the second.
  folder = false;
  if (host.Status(def_folder, &folder) != 0 || !folder) {
    ui.Show(130);
    return Outcome::kStay;
  }
  DWORD keep = 0;
  if (!ValidLines(lines, &keep)) {
    ui.Show(901);
    return Outcome::kStay;
  }
  if (log_folder.size() > 256 || def_folder.size() > 256) {
    ui.Show(902);
    return Outcome::kStay;
  }
  switch (ui.Ask(106)) {
    case Answer::Cancel: return Outcome::kStay;
    case Answer::No: return Outcome::kClose;
    case Answer::Yes:
    case Answer::Ok: break;
  }
  // The file was there when the settings were opened, but may have gone while the dialog was open.
  bool is_folder = false;
  if (host.Status(where_.share_path, &is_folder) != 0) {
    ui.Show(107);
    return Outcome::kClose;
  }
  // Asked again and not taken from selection_, because the rights may have changed since the
  // server was selected. If the check cannot be made, the dialog closes without a message.
  const Rights r = CheckRights(host);
  if (!r.reachable) return Outcome::kClose;
  if ((r.flags & kRightChange) == 0) {
    ui.Show(120);
    return Outcome::kClose;
  }
  const std::pair<const char*, const char*> keys[] = {
      {"LOGPATH", "DATALOG"}, {"OUTPATH", "OUTLOG"}, {"LOGKEEPLINE", "LOGKEEPLINE"}};
  // In the same order as keys, as the loop pairs them by index. The number is written from its
  // parsed value, so "00500" is stored as 500.
  const std::string values[] = {Closed(log_folder), Closed(def_folder), std::to_string(keep)};
  for (int i = 0; i < 3; ++i) {
    // Each value as the profile writer writes one: the file read, the
    // key set, the whole file written back.
    std::string text;
    DWORD e = host.ReadFile(where_.share_path, &text);
    if (e == 0) {
      platform::IniFile ini;
      ini.SetText(text);
      e = ini.SetString(keys[i].first, keys[i].second, values[i]);
      if (e == 0) e = host.WriteFile(where_.share_path, ini.text());
    }
    // The first failure ends the loop; values written in earlier rounds stay in the file.
    if (e != 0) {
      ui.Show(113, std::to_string(e));
      return Outcome::kClose;
    }
  }
  ui.Show(115, selection_.server);
  return Outcome::kClose;
}

}  // namespace evsvcenv
