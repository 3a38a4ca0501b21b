// tvpanelconv: converts S-model menu sources into business-menu files
// (Ver4.00 layout), every source a pattern matches into a target folder.
// Started without arguments it shows its dialog (dialog_main.h). In the
// batch form its messages go to standard output, and questions are read
// as keys from standard input (y, n, c) unless /A, /UY or /UN answer them.
// The exit status is 0, or the number of the message that ended the run
// or the last file's failure.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "commands/common/share_path.h"
#include "commands/tvpanelconv/dialog_main.h"
#include "commands/tvpanelconv/messages.h"
#include "commands/tvpanelconv/smodel.h"
#include "libs/common/menufile/menu_file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace {

using namespace tvpanelconv;

std::string Text(int n, int item = 0) { return tvpanelconv::MessageText(n, item); }

void Usage() {
  tvcmd::WriteStdout(
      "使い方：tvpanelconv.exe 変換元ﾌｧｲﾙ名 [変換先ﾃﾞｨﾚｸﾄﾘ] [ｵﾌﾟｼｮﾝ]\n"
      "　変換元ﾌｧｲﾙ名\t\t変換元ﾌｧｲﾙ名指定（Wildcard指定可）\n"
      "　変換先ﾃﾞｨﾚｸﾄﾘ\t\t変換先ﾃﾞｨﾚｸﾄﾘ指定（未指定時変換元ﾊﾟｽ）\n"
      "　ｵﾌﾟﾟｼｮﾝ\n"
      "　　/D:実行ﾃﾞｨﾚｸﾄﾘ\t実行ﾃﾞｨﾚｸﾄﾘ指定\n"
      "　　/N\t\t\tﾕﾆｯﾄ以外は出力しない\n"
      "　　/UY\t\t\t変換先ﾌｧｲﾙがすでに存在する場合、無条件に上書きする\n"
      "　　/UN\t\t\t変換先ﾌｧｲﾙがすでに存在する場合、変換しない\n"
      "　　/E\t\t\t変換対象外ﾌｧｲﾙのﾒｯｾｰｼﾞ出力をしない\n"
      "　　/A\t\t\tすべてのﾒｯｾｰｼﾞ出力をしない\n");
}

struct Options {
  std::string source;
  std::string target;
  std::string folder;  // /D:
  bool has_folder = false;
  bool other_items = true;
  bool yes = false, no = false, quiet_files = false, silent = false;
};

bool Parse(const std::string& line, Options* o) {
  std::vector<std::string> words;
  for (std::string_view w : platform::Split(line, ' '))
    if (!w.empty()) words.emplace_back(w);
  if (words.empty()) return false;
  o->source = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (platform::StartsWithNoCase(w, "/D:")) {
      if (!o->has_folder) o->folder = std::string(platform::CutToBytes(w.substr(3), 256));
      o->has_folder = true;
    } else if (platform::EqualsNoCase(w, "/N")) {
      o->other_items = false;
    } else if (platform::EqualsNoCase(w, "/UY")) {
      o->yes = true;
    } else if (platform::EqualsNoCase(w, "/UN")) {
      o->no = true;
    } else if (platform::EqualsNoCase(w, "/E")) {
      o->quiet_files = true;
    } else if (platform::EqualsNoCase(w, "/A")) {
      o->silent = true;
    } else if (w[0] == '/' && tvcmd::IsOptionWord(w)) {
      return false;
    } else if (i == 1) {
      o->target = w;  // the target folder stands before the first option
    }
  }
  return o->source.size() <= 256 && o->target.size() <= 256;
}

// The path as a full CP932 path: a relative one joined to the working
// folder, which the system names in its own characters. False when that
// folder has no faithful CP932 form.
bool Full(const std::string& p, std::string* full) {
  *full = platform::ToSlashes(p);
  if (!full->empty() && (*full)[0] == '/') return true;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return true;
  std::string base;
  if (!platform::SystemToCp932(cwd, &base)) return false;
  *full = base + "/" + *full;
  return true;
}

bool EndsWithNoCase(const std::string& s, const char* tail) {
  std::size_t n = std::char_traits<char>::length(tail);
  return s.size() >= n && platform::EqualsNoCase(std::string_view(s).substr(s.size() - n), tail);
}

class Run {
 public:
  explicit Run(const Options& o) : o_(o) {}

  int Batch() {
    // The names reach the system as typed, in its own characters; one it
    // cannot name so is a wrong name. The names found there come back to
    // CP932 for what is shown.
    std::string full, pattern;
    if (!Full(o_.source, &full) || !platform::Cp932ToSystem(full, &pattern)) return Ended(204);
    std::string src_folder = pattern.substr(0, pattern.rfind('/'));
    if (src_folder.empty()) src_folder = "/";
    std::string name_pattern = pattern.substr(pattern.rfind('/') + 1);
    std::string target = src_folder;
    if (!o_.target.empty() && (!Full(o_.target, &full) || !platform::Cp932ToSystem(full, &target))) return Ended(214);
    while (target.size() > 1 && target.back() == '/') target.pop_back();

    std::vector<std::string> names;
    if (DIR* d = ::opendir(src_folder.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        struct stat st;
        if (n == "." || n == ".." || ::fnmatch(name_pattern.c_str(), n.c_str(), FNM_CASEFOLD) != 0) continue;
        if (::stat((src_folder + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) return Ended(204);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ended(214);

    tvpanelconv::ReadOptions ro;
    ro.other_items = o_.other_items;
    ro.folder = o_.folder;
    // The execution folder goes into menus that other machines open: a
    // local folder is written as its network path when a share covers it.
    if (!ro.folder.empty() && ro.folder[0] == '/') {
      std::string folder = ro.folder;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      std::string net = tvcmd::ToNetworkPath(folder + "/dummy.tmp");
      ro.folder = net.substr(0, net.size() - std::string("dummy.tmp").size() - 1);
      if (ro.folder.empty()) ro.folder = folder;
    }
    DoubleByteTable table;
    LoadDoubleByteTable(platform::ProgramFolder() + "/tvpanelconv.dbcs", &table);
    for (const std::string& n : names) {
      if (cancel_) break;
      if (EndsWithNoCase(n, ".TPN") || EndsWithNoCase(n, ".BAK")) continue;
      std::string stem = n;
      std::size_t dot = stem.rfind('.');
      if (dot != std::string::npos && stem.size() - dot == 4) stem.resize(dot);
      const std::string src = src_folder + "/" + n;
      const std::string dst = target + "/" + stem + ".tpn";
      // A name without a faithful CP932 form is refused, naming it.
      const bool faithful =
          platform::SystemToCp932(n, &src_name_) && platform::SystemToCp932(stem + ".tpn", &dst_name_);
      if (!faithful) {
        src_name_ = platform::Cp932FromSystem(n);
        dst_name_ = platform::Cp932FromSystem(stem + ".tpn");
        FileMessage(204, 0);
        continue;
      }
      if (::access(dst.c_str(), F_OK) == 0 && !Ask()) continue;
      std::vector<menufile::MenuItem> items;
      ReadResult r = ReadSourceFile(src, ro, table, &items);
      if (r.message != 0) {
        FileMessage(r.message, r.item);
        continue;
      }
      menufile::Menu menu;
      menu.items = std::move(items);
      menufile::SaveResult s = menufile::SaveMenuFile(dst, menu, menufile::WriteLayout::kVer4);
      if (!s.ok()) {
        FileMessage(s.fault == menufile::SaveFault::kBackup || s.detail == ENOSPC ? 211 : 210, 0);
        if (s.fault == menufile::SaveFault::kBackup) break;
        continue;
      }
      ++converted_;
      status_ = 0;
    }
    if (!o_.silent) {
      char count[32];
      std::snprintf(count, sizeof count, "処理件数  %05d件\n", converted_);
      tvcmd::WriteStdout(std::string(count) + Text(cancel_ ? 302 : 300) + "\n");
    }
    return status_;
  }

 private:
  int Ended(int n) {
    if (!o_.silent) tvcmd::WriteStdout(Text(n) + "\n");
    return n;
  }
  // The files' names are the user's: shown under the terminal rule.
  std::string Prefix(bool question) const {
    std::string p = "変換元ﾌｧｲﾙ名：" + platform::TerminalSafe(src_name_);
    if (question) p += " \n変換先ﾌｧｲﾙ名：" + platform::TerminalSafe(dst_name_);
    return p + " \n\n";
  }
  void FileMessage(int n, int item) {
    status_ = n;
    if (!o_.silent && !o_.quiet_files) tvcmd::WriteStdout(Prefix(false) + Text(n, item) + "\n");
  }
  bool Ask() {
    if (o_.silent || o_.yes) return true;
    if (o_.no) return false;
    tvcmd::WriteStdout(Prefix(true) + Text(400) + " (y/n/c)\n");
    for (;;) {
      char c = 0;
      ssize_t got = ::read(0, &c, 1);
      if (got <= 0) return false;  // nobody to answer: keep the existing file
      c = static_cast<char>(c | 0x20);
      if (c == 'y') return true;
      if (c == 'n') return false;
      if (c == 'c') {
        cancel_ = true;
        return false;
      }
    }
  }

  Options o_;
  std::string src_name_, dst_name_;
  int converted_ = 0;
  int status_ = 0;
  bool cancel_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  for (char& c : line)
    if (c == '\t') c = ' ';
  Options o;
  // Without arguments the program is its dialog.
  if (line.empty()) return tvpanelconv::RunConverterDialog(argc, argv);
  if (line == "/?" || !Parse(line, &o)) {
    Usage();
    return line == "/?" ? 0 : 2;
  }
  return tvcmd::ProcessExitStatus(static_cast<std::uint32_t>(Run(o).Batch()));
}
