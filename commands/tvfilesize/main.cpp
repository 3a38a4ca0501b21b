// tvfilesize: ends with a code that says whether a file is empty (/c, the
// default) or with the file's size (/s); /o also prints the result.
// Parameter errors print the usage line on standard error and end with 0.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/common/command.h"

namespace {

constexpr std::uint32_t kEmpty = 0;
constexpr std::uint32_t kNotEmpty = 1;
constexpr std::uint32_t kMissing = 255;
constexpr std::uint32_t kNoSize = 0xFFFFFFFFu;

void Usage(const char* program) { tvcmd::PrintStderr("\n使用方法 : %s [/c] [/s] ファイル名\n\n", program); }

void Help(const char* program) {
  tvcmd::PrintStdout("\n使用方法 : %s [/c] [/s] ファイル名\n\n", program);
  tvcmd::WriteStdout("      /c : 以下の値を戻り値として返します。\n");
  tvcmd::PrintStdout("             ファイルサイズが 0 のとき          ･･･ %lu\n", 0ul);
  tvcmd::PrintStdout("             ファイルサイズが 1 以上のとき      ･･･ %lu\n", 1ul);
  tvcmd::WriteStdout("             ファイルが存在しないとき\n");
  tvcmd::PrintStdout("             ファイルサイズの取得ができないとき ･･･ %lu\n", 255ul);
  tvcmd::WriteStdout("      /s : 戻り値として、指定されたファイルのサイズを返します。\n");
  tvcmd::PrintStdout("           ファイルが存在しないときは、%ldL を返します。\n\n", -1l);
  tvcmd::WriteStdout("  このコマンドは、ファイル名で指定したファイルのサイズを返すものです。\n");
  tvcmd::WriteStdout("  /c /s オプションは同時に指定することはできません。\n");
  tvcmd::WriteStdout("  また、/c /s オプションがともに省略されたときは /c が指定されたもの\n");
  tvcmd::WriteStdout("  として処理します。\n");
  tvcmd::PrintStdout("  パラメータエラーについては、%lu を返します。\n\n", 0ul);
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  const char* program = argv[0];
  std::vector<std::string> words;
  {
    std::string line = tvcmd::JoinCommandLine(argc, argv);
    std::size_t pos = 0;
    for (std::string w; tvcmd::NextWord(line, &pos, &w);) words.push_back(w);
  }
  if (words.empty()) {
    Usage(program);
    return 0;
  }
  if (tvcmd::SameOption(words[0], "/h") || words[0] == "/?") {
    Help(program);
    return 0;
  }

  bool print = false;
  char mode = 0;  // 'c' or 's' once given
  std::size_t i = 0;
  // Any number of /o first, then at most one of /c and /s: an /o after
  // the mode is an option out of place.
  for (; i < words.size() && tvcmd::IsOptionWord(words[i]); ++i) {
    const std::string& w = words[i];
    if (tvcmd::SameOption(w, "/o") && mode == 0) {
      print = true;
    } else if ((tvcmd::SameOption(w, "/c") || tvcmd::SameOption(w, "/s")) && mode == 0) {
      mode = static_cast<char>(w[1] | 0x20);
    } else {
      Usage(program);
      return 0;
    }
  }
  if (words.size() - i != 1) {
    Usage(program);
    return 0;
  }
  const bool as_size = mode == 's';

  std::uint32_t result;
  struct stat st;
  if (::stat(words[i].c_str(), &st) != 0) {
    result = as_size ? kNoSize : kMissing;
  } else {
    // A folder counts as a file of size 0; a size that 32 bits cannot hold
    // is reported as not obtainable rather than as a wrong size.
    std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    if (size == 0) {
      result = kEmpty;
    } else if (!as_size) {
      result = kNotEmpty;
    } else {
      result = size >= kNoSize ? kNoSize : static_cast<std::uint32_t>(size);
    }
  }
  if (print) tvcmd::PrintStdout("%lu\n", static_cast<unsigned long>(result));
  return tvcmd::ProcessExitStatus(result);
}
