// tvexitcode: ends with the exit code that tvsubmit /CODE: stored in a file
// (then deletes the file unless /UNDELETE), or with the /CODE: value.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "commands/common/command.h"

namespace {

// Reads the words from left to right until the first one that is no option, which names the file.
// A code read from the file replaces one given by /CODE:, and with neither the result is 0.
// Results and errors alike leave through tvcmd::ProcessExitStatus.
constexpr std::uint32_t kUsageShown = 0x60000000;
constexpr std::uint32_t kOptionError = 0x20000001;
constexpr std::uint32_t kFileUnreadable = 0x20000013;
constexpr std::size_t kMaxFileName = 256;
// Long enough for the largest value in either form: "0xFFFFFFFF" and "4294967295" have 10
// characters each.
constexpr std::size_t kMaxCodeText = 10;

const char* const kUsage[] = {
    "\r\n使用方法：TVEXITCODE.EXE [ｵﾌﾟｼｮﾝ] [終了ｺｰﾄﾞﾌｧｲﾙ名]\r\n\r\n",
    "　ｵﾌﾟｼｮﾝ：以下のｵﾌﾟｼｮﾝが指定可能です。\r\n",
    "　　[/UNDELETE]　　　　指定ﾌｧｲﾙ削除抑止指定\r\n",
    "                         (既定値：指定ﾌｧｲﾙを削除します)\r\n",
    "　　[/CODE:終了ｺｰﾄﾞ]   指定された終了ｺｰﾄﾞをTVEXITCODEの終了ｺｰﾄﾞとします\r\n",
    "　終了ｺｰﾄﾞﾌｧｲﾙ名：TVSUBMIT.EXEの/CODEｵﾌﾟｼｮﾝで指定したﾌｧｲﾙ名を指定してください。\r\n",
    "　　○ｵﾌﾟｼｮﾝ指定は最初の１文字のみでも可能です。\r\n",
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "0x" and hexadecimal digits, or decimal digits, all of the value, fitting
// 32 bits.
bool ParseCode(const std::string& v, std::uint32_t* out) {
  if (v.empty() || v.size() > kMaxCodeText) return false;
  int base = 10;
  std::size_t i = 0;
  // A bare "0x" stays decimal and then fails at the x.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    i = 2;
  }
  std::uint64_t n = 0;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (base == 16 ? !IsHex(c) : !(c >= '0' && c <= '9')) return false;
    // Setting bit 0x20 folds capitals to small letters: F becomes f, giving 15.
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    n = n * base + d;
    // Checked at each digit; 4294967296 has an allowed length but is refused here.
    if (n > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<std::uint32_t>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  // Without arguments nothing is printed; only the status tells.
  if (argc < 2) return tvcmd::ProcessExitStatus(kUsageShown);
  // "/???" is the help of old batch files; "/?" and "--help" are every
  // command's.
  if (argc == 2 &&
      (std::string(argv[1]) == "/???" || std::string(argv[1]) == "/?" || std::string(argv[1]) == "--help")) {
    for (const char* line : kUsage) tvcmd::WriteStdout(line);
    return tvcmd::ProcessExitStatus(kUsageShown);
  }

  std::uint32_t code = 0;
  bool keep = false;
  std::string file;
  std::string line = tvcmd::JoinCommandLine(argc, argv);
  std::size_t pos = 0;
  std::string word;
  bool option_error = false;
  while (tvcmd::NextWord(line, &pos, &word)) {
    if (!tvcmd::IsOptionWord(word)) {
      // A name over 256 bytes is passed over without a message, and the /CODE: value or 0 stands.
      // Options after the file name are not read.
      if (word.size() >= 1 && word.size() <= kMaxFileName) file = word;
      break;
    }
    std::size_t colon = word.find(':');
    // The text between the option sign and the colon: "/CODE:5" gives "CODE".
    std::string name = word.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
    if (tvcmd::SameOption(name, "UNDELETE") || tvcmd::SameOption(name, "U")) {
      if (colon != std::string::npos) {
        option_error = true;
        break;
      }
      keep = true;
    } else if (tvcmd::SameOption(name, "CODE") || tvcmd::SameOption(name, "C")) {
      std::uint32_t v = 0;
      if (colon == std::string::npos || !ParseCode(word.substr(colon + 1), &v)) {
        option_error = true;
        break;
      }
      // A later /CODE: replaces an earlier one.
      code = v;
    } else {
      option_error = true;
      break;
    }
  }
  // Comes before any file access, so a bad option leaves the file in place.
  if (option_error) {
    tvcmd::PrintStdout("オプションの指定が違います。(エラーコード:%08lx)\r\n",
                       static_cast<unsigned long>(kOptionError));
    return tvcmd::ProcessExitStatus(kOptionError);
  }

  if (!file.empty()) {
    if (!tvcmd::ReadExitCodeFile(file, &code)) {
      tvcmd::PrintStdout("終了コード保存ファイルを読込できませんでした。(エラーコード:%08lx)\r\n",
                         static_cast<unsigned long>(kFileUnreadable));
      return tvcmd::ProcessExitStatus(kFileUnreadable);
    }
    // Reached only after a successful read; a failed delete does not change the exit code.
    if (!keep) std::remove(file.c_str());
  }
  return tvcmd::ProcessExitStatus(code);
}
