// tvtaskexit: ends with the exit code given on its command line, in
// decimal, or in hexadecimal with a leading 0x or a trailing h.
#include <cstdint>
#include <string>

#include "commands/common/command.h"
#include "commands/common/usage.h"
#include "libs/tvcmdlib/tvcmdlib.h"

namespace {

constexpr std::uint32_t kCommandLineError = 50;

const char* const kUsage[] = {
    "指定した終了コードで終了します\r\n",
    "使い方：tvtaskexit 終了コード\r\n",
    "　終了コード：このコマンドの終了コードを指定します\r\n",
    "　　　　　　　最初に0xか最後にhがあったら16進数とみなします\r\n",
};

int Digit(char c, int base) {
  int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : 99;
  return d < base ? d : -1;
}

// The leading digits of text in base, as a 32-bit number (0 without any).
std::uint32_t Leading(std::string_view text, int base) {
  std::uint32_t v = 0;
  for (char c : text) {
    int d = Digit(c, base);
    if (d < 0) break;
    v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (tvcmd::ShowUsageIfAsked(argc, argv, kUsage)) return 0;
  uint32_t detail = 0;
  if (argc < 2) {
    CmdPrintCodeMessage(kCommandLineError, 0, TVC_STD_OUTPUT_HANDLE, &detail);
    return tvcmd::ProcessExitStatus(kCommandLineError);
  }
  std::string_view arg = argv[1];
  std::uint32_t code;
  if (arg.size() >= 2 && arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X')) {
    code = Leading(arg.substr(2), 16);
  } else if (!arg.empty() && (arg.back() == 'h' || arg.back() == 'H')) {
    code = Leading(arg.substr(0, arg.size() - 1), 16);
  } else {
    code = Leading(arg, 10);
  }
  return tvcmd::ProcessExitStatus(code);
}
