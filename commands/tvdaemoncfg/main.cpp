// tvdaemoncfg: shows and sets how often and how fast the job daemon
// retries its check of the operation service (two values under the
// job daemon's key). Writes to standard output directly.
//
// Exit codes: 0 after a display, a setting or the usage; the message's
// number (50, 81, 82) or the rights code (65, 66) after an error, so that
// batch files see failures as failures. A setting needs the Control right
// on the default server.
#include <cstring>
#include <string>

#include "commands/common/admin.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

using platform::DWORD;

constexpr char kDmKey[] = "SOFTWARE\\Halvik\\ORTV\\DM";
constexpr char kCount[] = "DMOpsvcCheckRetryCount";
constexpr char kInterval[] = "DMOpsvcCheckRetryInterval";
constexpr DWORD kDefaultCount = 10;
constexpr DWORD kDefaultInterval = 5000;

const char* const kUsage[] = {
    "使用方法：TVDAEMONCFG.EXE [オプション]\r\n\r\n",
    "　オプション：以下のオプションが指定可能です。\r\n",
    "　　[/i[nterval]：リトライ間隔]  リトライ間隔をミリ秒単位で指定します。(100-10,000)\r\n",
    "　　[/c[ount]：リトライ回数]  　 リトライ回数を指定します。(1-60)\r\n",
    "　　[/?]                 　      コマンドヘルプを表示します。\r\n",
};

void Usage() {
  for (const char* l : kUsage) tvcmd::WriteStdout(l);
}

int ParameterError(int which) {
  tvcmd::PrintStdout("ERROR: 50 ﾊﾟﾗﾒｰﾀの指定が違います。(%d)\r\n\r\n", which);
  Usage();
  return 50;
}

void Block(const char* title, DWORD interval, DWORD count) {
  tvcmd::PrintStdout("%s \r\n", title);
  tvcmd::PrintStdout("　リトライ間隔(ミリ秒)　　：%u\r\n", interval);
  tvcmd::PrintStdout("　リトライ回数　　　　　  ：%u\r\n", count);
}

bool Read(DWORD* count, DWORD* interval) {
  platform::RegKey key;
  return key.Open(platform::RegRoot::LocalMachine, kDmKey) == 0 && key.GetDword(kCount, count) == 0 &&
         key.GetDword(kInterval, interval) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (argc == 2 && std::strcmp(argv[1], "/?") == 0) {
    Usage();
    return 0;
  }
  if (argc == 1) {
    DWORD count = 0, interval = 0;
    if (!Read(&count, &interval)) {
      tvcmd::WriteStdout("ERROR: 81 DM環境情報の取得に失敗しました。\r\n");
      return 81;
    }
    Block("現在の設定値", interval, count);
    return 0;
  }
  // The current values where present, else the defaults.
  DWORD count = kDefaultCount, interval = kDefaultInterval;
  {
    platform::RegKey key;
    if (key.Open(platform::RegRoot::LocalMachine, kDmKey) == 0) {
      DWORD v = 0;
      if (key.GetDword(kCount, &v) == 0) count = v;
      if (key.GetDword(kInterval, &v) == 0) interval = v;
    }
  }
  if (argc > 3) return ParameterError(1);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::uint64_t v = 0;
    if (a.size() >= 3 && a[0] == '/' && (a[1] == 'i' || a[1] == 'I') && a[2] == ':') {
      if (!tvcmd::ReadUnsigned(a.substr(3), 10000, &v) || v < 100) return ParameterError(2);
      interval = static_cast<DWORD>(v);
    } else if (a.size() >= 3 && a[0] == '/' && (a[1] == 'c' || a[1] == 'C') && a[2] == ':') {
      if (!tvcmd::ReadUnsigned(a.substr(3), 60, &v) || v < 1) return ParameterError(3);
      count = static_cast<DWORD>(v);
    } else {
      return ParameterError(1);
    }
  }
  // The job daemon's settings belong to the server's administrators.
  std::string server;
  if (!tvcmd::DefaultServer(&server)) return tvcmd::Finish(tvcmd::kExitNoServer);
  if (std::uint32_t rc = tvcmd::CheckCallerRights(server, tvcmd::kMaskChange)) return tvcmd::Finish(rc);
  platform::RegKey key;
  if (key.Create(platform::RegRoot::LocalMachine, kDmKey) != 0 || key.SetDword(kCount, count) != 0 ||
      key.SetDword(kInterval, interval) != 0) {
    tvcmd::WriteStdout("ERROR: 82 DM環境情報の登録に失敗しました。\r\n");
    return 82;
  }
  DWORD c = 0, iv = 0;
  if (!Read(&c, &iv)) {
    tvcmd::WriteStdout("ERROR: 81 DM環境情報の取得に失敗しました。\r\n");
    return 81;
  }
  Block("以下の値を設定しました。", iv, c);
  return 0;
}
