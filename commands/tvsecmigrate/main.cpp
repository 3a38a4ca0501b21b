// tvsecmigrate [-c | -d]: converts the old rights store of this server into
// the current one (-c: convert only, -d: delete the old store only, no
// argument: convert, then delete) and prints one line. "/?" prints the
// usage; any other command line is refused before anything changes, so
// that a mistyped option never converts and deletes the old store.
#include <cstdio>
#include <cstring>

#include "libs/tvsec/tvsec.h"
#include "platform/base/machine.h"
#include "platform/text/text.h"

namespace {

const char* const kUsage[] = {
    "旧形式のセキュリティ情報を現在の形式に変換します\r\n",
    "使い方：tvsecmigrate [-c | -d]\r\n",
    "　（なし）　変換したのち旧形式のセキュリティ情報を削除します\r\n",
    "　-c　　　　変換だけを行います\r\n",
    "　-d　　　　旧形式のセキュリティ情報の削除だけを行います\r\n",
};

void Usage() {
  for (const char* l : kUsage) platform::ConsoleWrite(stdout, l);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int mode = 0;
  // "--help" asks for the usage as "/?" does, as for every command.
  if (argc == 2 && (std::strcmp(argv[1], "/?") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    Usage();
    return 0;
  }
  if (argc == 2 && std::strlen(argv[1]) == 2 && argv[1][0] == '-' && std::strchr("cCdD", argv[1][1]) != nullptr) {
    mode = argv[1][1] == 'c' || argv[1][1] == 'C' ? 1 : 2;
  } else if (argc != 1) {
    platform::ConsoleWrite(stdout, "パラメータの指定が誤っています。\r\n");
    Usage();
    return 1;
  }
  std::string computer = platform::ComputerName().substr(0, 15);
  TavUnlockSecurity();  // its result does not change what follows
  int result = TavSecurityConv1to2(computer.c_str(), mode);
  platform::ConsoleWrite(stdout, mode == 2 ? "［セキュリティ情報］削除に" : "［セキュリティ情報］変換に");
  platform::ConsoleWrite(stdout, result == 1 ? "成功しました。\n" : "失敗しました。\n");
  std::fflush(stdout);
  return result == 1 ? 0 : 1;
}
