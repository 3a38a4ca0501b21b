// tvsecmigrate [-c | -d]: converts the old rights store of this server into
// the current one (-c: convert only, -d: delete the old store only, any
// other command line: convert, then delete) and prints one line.
#include <cstdio>
#include <cstring>

#include "platform/base/machine.h"
#include "platform/text/text.h"
#include "seclib/sec/tvsec.h"

int main(int argc, char** argv) {
  int mode = 0;
  if (argc == 2 && std::strlen(argv[1]) == 2 && argv[1][0] == '-') {
    char o = argv[1][1];
    if (o == 'c' || o == 'C') mode = 1;
    if (o == 'd' || o == 'D') mode = 2;
  }
  std::string computer = platform::ComputerName().substr(0, 15);
  TavUnlockSecurity();  // its result does not change what follows
  int result = TavSecurityConv1to2(computer.c_str(), mode);
  platform::ConsoleWrite(stdout, mode == 2 ? "［セキュリティ情報］削除に" : "［セキュリティ情報］変換に");
  platform::ConsoleWrite(stdout, result == 1 ? "成功しました。\n" : "失敗しました。\n");
  std::fflush(stdout);
  return result == 1 ? 0 : 1;
}
