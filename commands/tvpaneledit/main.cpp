// tvpaneledit: replaces one string by another in chosen fields of every
// item of the menu files that a name or a wildcard pattern gives, each
// touched file rewritten in the Ver5.00 layout with its old contents kept
// in the backup file beside it.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "commands/tvpaneledit/replace.h"
#include "libs/common/menufile/icon_image.h"
#include "libs/common/menufile/menu_file.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace {

using namespace tvpaneledit;

constexpr std::uint32_t kParameterError = 50;
constexpr std::uint32_t kNoFile = 62;
constexpr std::uint32_t kFileError = 64;
constexpr std::size_t kPathMax = 256;

void Print(const std::string& text) {
  std::uint32_t detail = 0;
  CmdPrintText(text.c_str(), TVC_STD_OUTPUT_HANDLE, &detail);
}

void Message(std::uint32_t code, std::uint32_t error) {
  std::uint32_t detail = 0;
  CmdPrintCodeMessage(code, error, TVC_STD_OUTPUT_HANDLE, &detail);
  if (code == kFileError) Print("\n");
}

void Usage() {
  static constexpr const char* kLines[] = {
      "メニューファイル内の文字列を一括置換します。",
      "使い方：tvpaneledit [ｵﾌﾟｼｮﾝ] 置換文字列 置換後文字列 ﾒﾆｭｰﾌｧｲﾙ名",
      "  ｵﾌﾟｼｮﾝ",
      "      [/q]       置換時に確認する",
      "      [/i:項目]  置換対象項目を指定（省略時全項目対象）",
      "           tl     業務名",
      "           jn     ジョブ名",
      "           jp     パラメータ",
      "           dr     実行ディレクトリ",
      "           qn     投入先キュー名",
      "           if     アイコンファイル名",
      "           of     標準出力保存先ファイル名",
      "           et     ジョブ起動方式",
      "           bf     ビットマップファイル名",
      "  置換文字列    置換したい文字列を指定（スペースを含めたい場合は\"\"で囲む）",
      "  置換後文字列  置換後の文字列を指定（スペースを含めたい場合は\"\"で囲む）",
      "  ﾒﾆｭｰﾌｧｲﾙ名    置換するメニューファイル名（DOS表記のWildcard指定も可能）",
  };
  for (const char* line : kLines) Print(std::string(line) + "\n");
}

// One key from standard input, without echo when it is a terminal; 0 at
// its end.
char ReadKey() {
  struct termios saved;
  bool tty = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (tty) {
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
  }
  char c = 0;
  ssize_t n;
  do {
    n = ::read(0, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (tty) ::tcsetattr(0, TCSANOW, &saved);
  return n == 1 ? c : 0;
}

struct Options {
  bool confirm = false;
  bool has_field = false;
  Field field = Field::kTl;
  std::vector<std::string> positional;
};

bool ParseArguments(int argc, char** argv, Options* o) {
  if (argc < 4 || argc > 6) return false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Words typed in a UTF-8 terminal become the CP932 of the menu files.
    std::string cp932;
    if (platform::TerminalCharset() == platform::ConsoleCharset::kUtf8 && platform::Utf8ToCp932(a, &cp932)) a = cp932;
    if (!a.empty() && a[0] == '/' && (tvcmd::SameOption(a, "/q") || platform::StartsWithNoCase(a, "/i:"))) {
      if (tvcmd::SameOption(a, "/q")) {
        if (o->confirm) return false;
        o->confirm = true;
      } else {
        Field f;
        if (o->has_field || !FieldOf(std::string_view(a).substr(3), &f)) return false;
        o->has_field = true;
        o->field = f;
      }
      continue;
    }
    // Any other option is an error; the menu file (the third word) may be
    // an absolute path, which begins with a slash here.
    if (!a.empty() && a[0] == '/' && (o->positional.size() < 2 || tvcmd::IsOptionWord(a))) return false;
    if (a.empty() || o->positional.size() == 3) return false;
    if (a.size() > kPathMax) return false;  // buffers hold what a field can
    o->positional.push_back(a);
  }
  return o->positional.size() == 3;
}

// The folder and the name pattern of the menu-file argument as a full path.
bool FullPattern(const std::string& arg, std::string* folder, std::string* pattern) {
  std::string p = platform::ToSlashes(arg);
  if (p[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    std::string base = cwd;
    if (base.size() + 1 > kPathMax) return false;
    p = base + (base.ends_with('/') ? "" : "/") + p;
  }
  if (p.size() > kPathMax) return false;
  std::size_t slash = p.rfind('/');
  *folder = slash == 0 ? "/" : p.substr(0, slash);
  *pattern = p.substr(slash + 1);
  return !pattern->empty();
}

bool IsMenuName(const std::string& name) {
  return name.size() >= 5 && platform::EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".TPN");
}

std::vector<std::string> MatchingFiles(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) != 0) continue;
    std::string full = folder + (folder.ends_with('/') ? "" : "/") + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !IsMenuName(name)) continue;
    if (full.size() > kPathMax) continue;
    names.push_back(full);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// One file: read, replace, refresh the icons, save. The status of the file.
std::uint32_t Treat(const std::string& path, const Options& o, bool* stop) {
  menufile::Menu menu;
  menufile::ReadFailure rf = menufile::ReadMenuFile(path, menufile::ToolReadOptions(), &menu);
  if (!rf.ok()) {
    Message(kFileError, rf.detail != 0 ? static_cast<std::uint32_t>(rf.detail) : 13 /* ERROR_INVALID_DATA */);
    return kFileError;
  }
  std::vector<std::pair<std::string, std::string>> read;
  for (const auto& item : menu.items) read.emplace_back(item.icon_file, item.program);
  const std::string& search = o.positional[0];
  const std::string& replacement = o.positional[1];
  if (o.has_field) {
    ReplaceField(menu, o.field, search, replacement);
  } else {
    for (Field f : kAllFields) ReplaceField(menu, f, search, replacement);
  }
  for (std::size_t i = 0; i < menu.items.size(); ++i)
    menufile::RefreshIcon(menu.items[i], read[i].first, read[i].second);
  // An item whose new image would pass the record limit keeps no image.
  for (auto& item : menu.items)
    if (menufile::RecordSize(item) > menufile::kRecordMax) item.image.clear();
  menufile::SaveResult sr = menufile::SaveMenuFile(path, menu);
  if (sr.ok()) return 0;
  Message(kFileError, sr.detail != 0 ? static_cast<std::uint32_t>(sr.detail) : 13);
  // A backup that cannot be made ends the run; the files not reached stay
  // untouched.
  if (sr.fault == menufile::SaveFault::kBackup) *stop = true;
  return kFileError;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (argc >= 2 && std::string(argv[1]) == "/?") {
    Usage();
    return 0;
  }
  Options o;
  std::string folder, pattern;
  if (!ParseArguments(argc, argv, &o) || !FullPattern(o.positional[2], &folder, &pattern)) {
    Message(kParameterError, 0);
    return tvcmd::ProcessExitStatus(kParameterError);
  }
  std::vector<std::string> files = MatchingFiles(folder, pattern);
  if (files.empty()) {
    Message(kNoFile, 2 /* ERROR_FILE_NOT_FOUND */);
    return tvcmd::ProcessExitStatus(kNoFile);
  }
  std::uint32_t status = 0;
  bool confirm = o.confirm;
  for (const std::string& path : files) {
    Print(path + "\n");
    if (confirm) {
      Print("このﾌｧｲﾙ内の文字列を一括置換しますか？\n");
      Print("(y:置換する s:置換しない a:以降全て置換 c:中断)\n");
      char answer = 0;
      for (;;) {
        char k = ReadKey();
        if (k == 0) k = 'c';  // no more input: stop where we are
        k = static_cast<char>(k | 0x20);
        if (k == 'y' || k == 's' || k == 'a' || k == 'c') {
          answer = k;
          break;
        }
      }
      if (answer == 'c') return tvcmd::ProcessExitStatus(status);
      if (answer == 's') continue;
      if (answer == 'a') confirm = false;
    }
    bool stop = false;
    status = Treat(path, o, &stop);
    if (stop) break;
  }
  return tvcmd::ProcessExitStatus(status);
}
