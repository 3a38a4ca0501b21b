// tvcsv2net: converts job-net CSV files into job-net files through the
// converter library, over a wildcard pattern, with backups of the files it
// replaces.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "commands/tvcsv2net/convert_dialog.h"
#include "libs/tvnetconv/tvnetconv.h"
#include "platform/text/text.h"

namespace {

constexpr std::uint32_t kRunCommandLine = 0x01, kSwitchU = 0x02, kSwitchO = 0x04, kSwitchI = 0x08, kSwitchE = 0x10,
                        kSwitchA = 0x20, kSeveral = 0x40;
enum Mode { kOrdinary = 0, kError = 1, kReport = 2, kOverwrite = 3 };
enum Kind { kInfo = 1, kQuestion = 2, kWarn = 3, kStop = 4 };
enum Answer { kOk, kYes, kNo, kCancel };

const char* const kUsage[] = {
    "tvcsv2net [ﾄﾞﾗｲﾌﾞ:][ﾊﾟｽ]変換元ﾌｧｲﾙ名 [変換先ﾃﾞｨﾚｸﾄﾘ] [ｵﾌﾟｼｮﾝ]\n",
    "\n",
    "[ﾄﾞﾗｲﾌﾞ:][ﾊﾟｽ]変換元ﾌｧｲﾙ名\n",
    "変換元ﾌｧｲﾙ名は必須項目です。\n",
    "ﾜｲﾙﾄﾞｶｰﾄﾞ等を使用することで複数ﾌｧｲﾙの変換が可能です。\n",
    "\n",
    "[変換先ﾃﾞｨﾚｸﾄﾘ]\n",
    "指定しない場合、変換元ﾌｧｲﾙと同ﾃﾞｨﾚｸﾄﾘにﾌｧｲﾙを作成します。\n",
    "\n",
    "ｵﾌﾟｼｮﾝ:以下のｵﾌﾟｼｮﾝが指定可能です\n",
    "[/U] 変換先ﾌｧｲﾙが既に存在する場合、bakﾌｧｲﾙを作成、上書きします。\n",
    "      /Oと同時に指定された場合は無効です。\n",
    "[/O] 変換先ﾌｧｲﾙが既に存在する場合、bakﾌｧｲﾙを作成せず上書きします。\n",
    "[/I] 不正項目が存在した場合、無条件に既定値をセットします。\n",
    "[/E] 変換対象外ﾌｧｲﾙのﾒｯｾｰｼﾞﾀﾞｲｱﾛｸﾞを表示しません。\n",
    "[/A] すべてのﾒｯｾｰｼﾞﾀﾞｲｱﾛｸﾞを表示しません。\n",
};

const char* MessageText(int number) {
  switch (number) {
    case 51: return "ファイルの読み込みに失敗しました。";
    case 77: return "変換元ファイル名が誤っています。";
    case 87: return "変換先ディレクトリ名が誤っています。";
    case 300: return "変換処理は終了しました。";
    case 305: return "変換処理を全強制終了します。";
    case 400: return "既に存在するファイルです。上書きしてもよろしいですか？";
    default: return "";
  }
}

struct Run {
  std::uint32_t switches = kRunCommandLine;
  std::string source, dest_folder;
  std::string cur_source, cur_dest;  // cut to 40 bytes, for the framing
  int converted = 0;
  bool stop = false;

  bool Several() const { return (switches & kSeveral) != 0; }

  Answer Show(Mode mode, Kind kind, int number) {
    if (switches & kSwitchA) return kind == kQuestion ? kYes : kOk;
    if ((switches & (kSwitchU | kSwitchO)) && (mode == kOrdinary || mode == kOverwrite))
      return kind == kQuestion ? kYes : kOk;
    std::string text;
    if (mode == kOrdinary || mode == kOverwrite) {
      text = "変換元ﾌｧｲﾙ名：" + cur_source + " \n変換先ﾌｧｲﾙ名：" + cur_dest + " \n\n";
    } else if (mode == kReport) {
      char count[64];
      std::snprintf(count, sizeof count, "処理ファイル件数 %05d件\n", converted);
      text = count;
    }
    char tag[16];
    std::snprintf(tag, sizeof tag, "<CJ%03d>", number);
    tvcmd::WriteStdout(text + MessageText(number) + tag + "\n");
    const bool cancel = Several() && (mode == kOrdinary || mode == kOverwrite);
    if (kind != kQuestion && !cancel) return kOk;
    tvcmd::WriteStdout(kind == kQuestion ? (cancel ? "(y/n/c) " : "(y/n) ") : "(Enter/c) ");
    for (;;) {
      int c = std::getchar();
      if (c == EOF) return kind == kQuestion ? kNo : kOk;
      c = std::tolower(c);
      if (kind == kQuestion && c == 'y') return kYes;
      if (kind == kQuestion && c == 'n') return kNo;
      if (kind != kQuestion && c == '\n') return kOk;
      if (cancel && c == 'c') {
        stop = true;
        return kCancel;
      }
    }
  }
};

// The path as a full CP932 path: a relative one joined to the working
// folder, which the system names in its own characters. False when that
// folder has no faithful CP932 form.
bool Full(const std::string& path, std::string* full) {
  *full = path;
  if (!path.empty() && path[0] == '/') return true;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return true;
  std::string base;
  if (!platform::SystemToCp932(cwd, &base)) return false;
  *full = base + "/" + path;
  return true;
}

// false for a bad command line or /? (*usage set).
bool Parse(int argc, char** argv, Run* run, bool* usage) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  for (char& c : line)
    if (c == '\t') c = ' ';
  std::vector<std::string> words;
  std::string w;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w.push_back(line[i]);
    }
  }
  bool options = false;
  for (const std::string& word : words) {
    if (tvcmd::IsOptionWord(word) || options) {
      options = true;
      if (word == "/?") {
        *usage = true;
        return false;
      }
      std::string u;
      for (char c : word) u.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      for (std::size_t k = 0; k < u.size(); ++k) {
        if (u[k] != '/') continue;
        char o = k + 1 < u.size() ? u[k + 1] : '\0';
        if (o == 'U') run->switches |= kSwitchU;
        else if (o == 'O') run->switches |= kSwitchO;
        else if (o == 'I') run->switches |= kSwitchI;
        else if (o == 'E') run->switches |= kSwitchE;
        else if (o == 'A') run->switches |= kSwitchA;
        else return false;
      }
      continue;
    }
    if (run->source.empty()) run->source = word;
    else run->dest_folder += word;  // blanks in the folder are dropped
  }
  if (run->switches & kSwitchO) run->switches &= ~kSwitchU;
  if (run->source.empty()) return false;
  if (!Full(run->source, &run->source) || run->source.size() > 256) return false;
  std::string folder = run->source.substr(0, run->source.rfind('/'));
  if (run->dest_folder.empty()) run->dest_folder = folder;
  else if (!Full(run->dest_folder, &run->dest_folder)) return false;
  while (run->dest_folder.size() > 1 && run->dest_folder.back() == '/') run->dest_folder.pop_back();
  return run->dest_folder.size() + 1 <= 256;
}

// A name for the framing: 40 bytes at most, never ending inside a
// double-byte character, and shown under the terminal rule.
std::string Cut40(const std::string& s) { return platform::TerminalSafe(platform::CutToBytes(s, 40)); }

// A name refused because it has no faithful form on the other side: shown
// (under the terminal rule), then the message of the field it stands in.
void Refuse(Run& run, const std::string& cp932_name, int number) {
  if (!(run.switches & kSwitchA)) tvcmd::WriteStdout(platform::TerminalSafe(cp932_name) + "\n");
  run.Show(kError, kWarn, number);
}

std::string DestinationName(const std::string& name) {
  std::string base = name;
  if (base.size() >= 4 && base[base.size() - 4] == '.') base.resize(base.size() - 4);
  return base + ".jnt";
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  Run run;
  bool usage = false;
  // Without a command line the program is its dialog.
  if (argc < 2) return tvcsv2net::RunConvertDialog(argc, argv);
  if (!Parse(argc, argv, &run, &usage)) {
    for (const char* line : kUsage) tvcmd::WriteStdout(line);
    return 0;
  }
  // The names reach the system as typed, in its own characters; the
  // names found there come back to CP932 for what is shown.
  std::string system_source, system_dest_folder;
  if (!platform::Cp932ToSystem(run.source, &system_source)) {
    Refuse(run, run.source, 77);
    return 0;
  }
  if (!platform::Cp932ToSystem(run.dest_folder, &system_dest_folder)) {
    Refuse(run, run.dest_folder, 87);
    return 0;
  }
  struct stat st {};
  if (::stat(system_source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) run.switches |= kSeveral;
  std::size_t slash = system_source.rfind('/');
  std::string folder = system_source.substr(0, slash);
  std::string pattern = system_source.substr(slash + 1);
  const std::string shown_folder = run.source.substr(0, run.source.rfind('/'));
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.empty() ? "/" : folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || ::fnmatch(pattern.c_str(), n.c_str(), FNM_CASEFOLD) != 0) continue;
      struct stat s {};
      if (::stat((folder + "/" + n).c_str(), &s) == 0 && !S_ISDIR(s.st_mode)) names.push_back(n);
    }
    ::closedir(d);
  }
  if (names.empty()) {
    run.Show(kError, kInfo, 77);
    return 0;
  }
  if (::stat(system_dest_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    run.Show(kError, kWarn, 87);
    return 0;
  }
  for (const std::string& n : names) {
    if (run.stop) break;
    std::string src = folder + "/" + n;
    std::string dst = system_dest_folder + "/" + DestinationName(n);
    // The net's own name inside it is CP932: a name without a faithful
    // form there is refused, and nothing is written for it.
    std::string cp932_name;
    if (!platform::SystemToCp932(n, &cp932_name)) {
      Refuse(run, shown_folder + "/" + platform::Cp932FromSystem(n), 77);
      continue;
    }
    run.cur_source = Cut40(shown_folder + "/" + cp932_name);
    run.cur_dest = Cut40(run.dest_folder + "/" + DestinationName(cp932_name));
    if (::access(dst.c_str(), F_OK) == 0) {
      Answer a = run.Show(kOverwrite, kQuestion, 400);
      if (a == kCancel) break;
      if (a == kNo) continue;
      if (!(run.switches & kSwitchO) && !tvcsv2net::CopyFile(dst, tvcsv2net::BackupName(dst))) {
        run.Show(kOrdinary, kStop, 51);
        continue;
      }
    }
    int32_t r = TvNetConvert(nullptr, src.c_str(), dst.c_str(), 1, run.switches);
    if (r == TVNETCONV_STOP_ALL) run.stop = true;
    if (r == TVNETCONV_CONVERTED) ++run.converted;
  }
  if (run.stop) {
    run.Show(run.Several() ? kReport : kError, kInfo, 305);
  } else {
    run.Show(run.Several() ? kReport : kError, kInfo, 300);
  }
  return 0;
}
