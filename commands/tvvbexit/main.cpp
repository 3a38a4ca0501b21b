// tvvbexit: ends with the signed decimal number a program wrote into a
// text file, deleting the file unless /u is given.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "commands/common/command.h"
#include "commands/common/usage.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace {

constexpr std::uint32_t kCommandLineError = 50;
constexpr std::uint32_t kFileMissing = 62;

const char* const kUsage[] = {
    "指定のファイルの内容を終了コードとして終了します\r\n",
    "使い方：tvvbexit [オプション] ファイル名\r\n",
    "　オプション\r\n",
    "　　[/u]　  　指定されたファイルを削除しません\r\n",
    "　ファイル名  終了コードが保存されているファイルを指定します\r\n",
};

int Fail(std::uint32_t code, std::uint32_t detail_code) {
  uint32_t detail = 0;
  CmdPrintCodeMessage(code, detail_code, TVC_STD_OUTPUT_HANDLE, &detail);
  return tvcmd::ProcessExitStatus(code);
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (tvcmd::ShowUsageIfAsked(argc, argv, kUsage)) return 0;
  bool keep = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    if (platform::EqualsNoCase(argv[i], "/u")) {
      keep = true;
      continue;
    }
    file = argv[i];
    break;
  }
  if (file.empty()) return Fail(kCommandLineError, 0);
  // The argument is CP932; the file is opened under the system's name, and
  // a name without a faithful form there is not found, never another file.
  std::string local;
  if (!platform::Cp932ToSystem(file, &local)) return Fail(kFileMissing, platform::ERROR_NO_UNICODE_TRANSLATION);
  file = local;

  std::FILE* f = std::fopen(file.c_str(), "rbe");
  if (f == nullptr) return Fail(kFileMissing, platform::Win32FromErrno(errno));
  int c;
  do {
    c = std::fgetc(f);
  } while (c != EOF && c != 0xFF && std::isspace(c));
  if (c == EOF || c == 0xFF) {
    // Nothing written yet: the file stays for the program that fills it.
    std::fclose(f);
    return 0;
  }
  std::ungetc(c, f);
  long value = 0;
  if (std::fscanf(f, "%ld", &value) != 1) value = 0;
  std::fclose(f);
  if (!keep) std::remove(file.c_str());
  return tvcmd::ProcessExitStatus(static_cast<std::uint32_t>(value));
}
