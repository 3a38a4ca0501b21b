// tvopsvcenv: shows the operation service's settings of a server and
// changes one of them through the client library; the service applies the
// change itself.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands/common/admin.h"
#include "libs/TAVO/tavo.h"
#include "platform/text/text.h"

namespace {

using namespace tvcmd;

// Changes one field of the operation service's settings record, or just shows the record when no
// kind is given. ParseCommandLine turns the arguments into an Options, whose kind picks the branch
// in Apply. Apply checks the value and alters that one field of a TAV_OPSVC_CONFIG, leaving the
// others as they came from the server. Show turns such a record into text. main only hands these
// functions, with the library's getter and setter, to SettingsCommandMain.
const char* const kUsage[] = {
    "TavoWatchサービス環境情報を表示/設定します",
    "使い方：tvopsvcenv [オプション] [変更パラメータ種別 パラメータ] ",
    "　オプション",
    "　　[/s:サーバ]　　環境を表示/変更したいTAVOサーバ名を指定します",
    "　[変更パラメータ種別]　変更したパラメータの種別を指定します",
    "　　　　　　　　　　　省略時は現在の環境情報が表示されます",
    "　　log       最大保存ログ件数",
    "　　droka     DR-OKA環境ジョブ監視指定",
    "　　perf      パフォーマンスデータ取得間隔(秒)",
    "　　logdir    ログファイル作成ディレクトリ",
    "　　stddir    標準出力ファイル作成ディレクトリ",
    "　　jobjd     ジョブ起動法式",
    "　　hjob      保留ジョブ起動方式",
    "　　chkwm     稼動マシン状態チェック間隔(秒)",
    "　　hjobkeep  保留ジョブ保存期間(日)",
    "　パラメータ　        設定したい値を指定します",
    "　　log       1000-50000",
    "　　droka     ON:監視する OFF:監視しない",
    "　　perf      10-3600(0:監視しない)",
    "　　logdir    ディレクトリを指定",
    "　　stddir    ディレクトリを\\\\マシン名\\共有名形式で指定",
    "　　jobjd     S:サービスアカウント L:ログオンユーザアカウント",
    "　　hjob      ALLHOLD:全て保留 ALLEXEC:全て実行",
    "　　          ONLYSCH:スケジュールジョブのみ実行 ALLDEL:全て削除",
    "　　chkwm     10-3600",
    "　　hjobkeep  0-10",
};

// The service's value for "no sampling".
constexpr TAVO_DWORD kSamplingOff = 0xFFFFFFFFu;

// An empty kind means that only a display was asked for. When parsing succeeds with a kind, a
// value word was given too, though it may be an empty string.
struct Options {
  std::string server;
  std::string kind;
  std::string value;
};

// Keep in step with the branches of Apply: a word found only here parses and is then refused
// there, and a word found only there never gets past the parser.
const char* const kKinds[] = {"log", "droka", "perf", "logdir", "stddir", "jobjd", "hjob", "chkwm", "hjobkeep"};

// Takes options, then a kind, then its value, as in "/s:SRV log 2000". A slash marks an option
// only before the kind, so "logdir /var/log" takes the path as the value. On false, the Options
// may be partly filled.
bool ParseCommandLine(int argc, char** argv, Options* o) {
  bool has_server = false, has_kind = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!has_kind && !a.empty() && a[0] == '/') {
      if (!platform::StartsWithNoCase(a, "/s:") || !ReadServerOption(a, 16, &has_server, &o->server)) return false;
      continue;
    }
    if (!has_kind) {
      bool known = false;
      for (const char* k : kKinds) known = known || platform::EqualsNoCase(a, k);
      if (!known) return false;
      // Apply compares kinds exactly, so "DROKA" must become "droka" here.
      o->kind = platform::LowerAscii(a);
      has_kind = true;
      continue;
    }
    // A coarse limit for every kind; Apply sets the narrower one of 256 bytes for folders.
    if (a.size() > 1024) return false;
    o->value = a;
    return true;  // parsing stops after the value
  }
  // Reached when no value was read: no words, or only a server option, is a valid request to show,
  // while "log" alone fails.
  return !has_kind;  // a kind needs its value
}

// Prints the settings of the record as the server has them.
void Show(const TAV_OPSVC_CONFIG& c) {
  std::string out = Format("最大保存ログ件数：%lu件\r\n", static_cast<unsigned long>(c.dwMaxJobNo));
  out += Format("DR-OKAジョブ監視：%s\r\n", c.dwDrOka ? "ON(監視あり)" : "OFF(監視なし)");
  // Both 0 and kSamplingOff count as off. Other values are milliseconds, shown in whole seconds:
  // 10000 gives 10.
  if (c.dwInterValOfJobStatus == 0 || c.dwInterValOfJobStatus == kSamplingOff)
    out += "パフォーマンスデータ取得間隔：取得しない\r\n";
  else
    out +=
        Format("パフォーマンスデータ取得間隔：%lu秒\r\n", static_cast<unsigned long>(c.dwInterValOfJobStatus / 1000));
  out += Format("ログファイル作成ディレクトリ：%.256s\r\n", c.szLogFilePath);
  out += Format("標準出力ファイル作成ディレクトリ：%.258s\r\n", c.szStdOutPath);
  out +=
      Format("ジョブ起動方式：%s\r\n", c.dwUseOfDMOnCUI == 3 ? "L(ログオンユーザアカウント)" : "S(サービスアカウント)");
  // The default covers the 4 that Apply stores for ALLDEL, and also any value outside 0 to 2.
  const char* hold = "ALLDEL(全て削除)";
  switch (c.dwQueueJobControl) {
    case 0: hold = "ALLHOLD(全て保留)"; break;
    case 1: hold = "ALLEXEC(全て起動)"; break;
    case 2: hold = "ONLYSCH(スケジュールジョブのみ起動)"; break;
    default: break;
  }
  out += Format("保留ジョブ起動方式：%s\r\n", hold);
  out += Format("稼動マシン状態チェック間隔：%lu秒\r\n", static_cast<unsigned long>(c.dwMachineCheckIntervalTime));
  out += Format("保留ジョブ保存期間：%lu日\r\n", static_cast<unsigned long>(c.dwQueueJobSaveDay));
  Print(out);
}

// Sets the one field of kind; false for a value out of range.
bool Apply(const Options& o, TAV_OPSVC_CONFIG* c) {
  const std::string& v = o.value;
  std::uint64_t n = 0;
  if (o.kind == "log") {
    if (!ReadUnsigned(v, 50000, &n) || n < 1000) return false;
    c->dwMaxJobNo = static_cast<TAVO_DWORD>(n);
  } else if (o.kind == "droka") {
    if (platform::EqualsNoCase(v, "on")) c->dwDrOka = 1;
    else if (platform::EqualsNoCase(v, "off")) c->dwDrOka = 0;
    else return false;
  } else if (o.kind == "perf") {
    // Read as a signed number: a minus sign is out of range.
    std::string digits = !v.empty() && v[0] == '+' ? v.substr(1) : v;
    // 0 is let through as "off", so the refused gap is 1 to 9.
    if (!ReadUnsigned(digits, 3600, &n) || (n != 0 && n < 10)) return false;
    // Seconds become milliseconds: 10 is stored as 10000, and the largest, 3600, as 3600000, which
    // fits 32 bits.
    c->dwInterValOfJobStatus = n == 0 ? kSamplingOff : static_cast<TAVO_DWORD>(n * 1000);
  } else if (o.kind == "logdir" || o.kind == "stddir") {
    if (v.empty() || v.size() > 256) return false;
    // The bytes must be unsigned: as signed chars, the lead bytes of Japanese text would be
    // negative and be refused as control characters.
    for (unsigned char ch : v)
      if (ch < 0x20) return false;
    char* field = o.kind == "logdir" ? c->szLogFilePath : c->szStdOutPath;
    std::size_t size = o.kind == "logdir" ? sizeof c->szLogFilePath : sizeof c->szStdOutPath;
    // Clears the whole field first, so that no tail of a longer old path stays behind a shorter
    // new one.
    std::memset(field, 0, size);
    std::memcpy(field, v.data(), v.size());
  } else if (o.kind == "jobjd") {
    if (platform::EqualsNoCase(v, "s")) c->dwUseOfDMOnCUI = 0;
    else if (platform::EqualsNoCase(v, "l")) c->dwUseOfDMOnCUI = 3;
    else return false;
  } else if (o.kind == "hjob") {
    // ALLDEL is stored as 4, not 3; Show relies on its default branch to name it.
    if (platform::EqualsNoCase(v, "allhold")) c->dwQueueJobControl = 0;
    else if (platform::EqualsNoCase(v, "allexec")) c->dwQueueJobControl = 1;
    else if (platform::EqualsNoCase(v, "onlysch")) c->dwQueueJobControl = 2;
    else if (platform::EqualsNoCase(v, "alldel")) c->dwQueueJobControl = 4;
    else return false;
  } else if (o.kind == "chkwm") {
    if (!ReadUnsigned(v, 3600, &n) || n < 10) return false;
    c->dwMachineCheckIntervalTime = static_cast<TAVO_DWORD>(n);
  } else if (o.kind == "hjobkeep") {
    if (!ReadUnsigned(v, 10, &n)) return false;
    c->dwQueueJobSaveDay = static_cast<TAVO_DWORD>(n);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return SettingsCommandMain<TAV_OPSVC_CONFIG, Options>(argc, argv, kUsage, ParseCommandLine, TavoGetOpsvcInfo, Apply,
                                                        TavoSetOpsvcInfo, Show);
}
