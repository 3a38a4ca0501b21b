// tvsleep: pauses for a number of seconds.
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands/common/command.h"
#include "commands/common/usage.h"
#include "libs/tvcmdlib/tvcmdlib.h"

namespace {

// Sleeps for a number of seconds from 0 to 4294967 given as the first argument, or prints the
// parameter message and ends with 50.
constexpr std::uint32_t kCommandLineError = 50;
// The largest pause whose milliseconds fit 32 bits.
constexpr unsigned long kMaxSeconds = 4294967;
constexpr std::size_t kMaxTextLength = 7;

const char* const kUsage[] = {
    "指定時間、スリープします\r\n",
    "使い方：tvsleep スリープ時間(秒)\r\n",
    "　スリープ時間　スリープする時間を秒単位で指定します\r\n",
};

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (tvcmd::ShowUsageIfAsked(argc, argv, kUsage)) return 0;
  uint32_t detail = 0;
  long value = 0;
  // The length test comes first, so sscanf reads at most 7 characters and cannot overflow. A
  // leading number is enough: 5x sleeps 5 s. 4294967 passes, being 4294967000 ms; 4294968 does
  // not.
  if (argc < 2 || std::strlen(argv[1]) > kMaxTextLength || std::sscanf(argv[1], "%ld", &value) != 1 ||
      static_cast<std::uint32_t>(value) > kMaxSeconds || value < 0) {
    CmdPrintCodeMessage(kCommandLineError, 0, TVC_STD_OUTPUT_HANDLE, &detail);
    return tvcmd::ProcessExitStatus(kCommandLineError);
  }
  tvcmd::SleepMs(static_cast<std::uint64_t>(value) * 1000);
  return 0;
}
