// tvauditctl: starts, stops and switches the operation log the operation
// service writes, and shows or changes its settings, through the client
// library after a rights check. Every value is checked before the record
// is written.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "commands/common/admin.h"
#include "libs/TAVO/tavo.h"
#include "platform/text/text.h"

namespace {

using namespace tvcmd;

const char* const kUsage[] = {
    "操作ログ出力の開始/停止/切替を行います\r\n",
    "また、操作ログ環境情報を表示/設定します\r\n",
    "使い方：tvauditctl [要求パラメータ種別 [パラメータ1]] \r\n",
    "　　　　        | [変更パラメータ種別 パラメータ2] \r\n",
    "　[要求パラメータ種別]　要求したいパラメータの種別を指定します\r\n",
    "　　　on        ログの出力を開始します\r\n",
    "　　　off       ログの出力を停止します\r\n",
    "　　　renew     ログファイルを切り替えます\r\n",
    "　　パラメータ1         設定したい値を指定します\r\n",
    "　　　renew     look    :操作ログ(TavoWatch)を切り替えます\r\n",
    "　　    　      schedule:操作ログ(TavoPlan)を切り替えます\r\n",
    "　　    　      event   :操作ログ(SignalDesk)を切り替えます\r\n",
    "　　        　  all     :全ての操作ログを切り替えます\r\n",
    "　[変更パラメータ種別]　変更したいパラメータの種別を指定します\r\n",
    "　　　mode      切替タイミング\r\n",
    "　　　ctime     切替時刻\r\n",
    "　　　size      最大サイズ\r\n",
    "　　　dir       作成ディレクトリ\r\n",
    "　　　interval  リトライ間隔\r\n",
    "　　　retry     リトライ回数\r\n",
    "　　　option    ログ出力エラー発生時のサービス動作\r\n",
    "　　パラメータ2         設定したい値を指定します\r\n",
    "　　　mode      day    :日付で切り替えます\r\n",
    "　　  　        size   :サイズで切り替えます\r\n",
    "　　    　      daysize:日付とサイズで切り替えます\r\n",
    "　　　ctime     hh:mm\r\n",
    "　　　size      1-100(MB)\r\n",
    "　　　dir       ディレクトリを指定\r\n",
    "　　　interval  100-1000(ミリ秒毎)\r\n",
    "　　　retry     1-100(回)\r\n",
    "　　　option    stop:サービスを停止します\r\n",
    "　　  　        none:サービスを停止しません\r\n",
    "　※パラメータ種別の省略時は、現在の環境情報が表示されます\r\n",
};
// Index from 0 of the "event" line in kUsage, which main leaves out when event_manager is false.
// It must move with that line when lines are added or removed above it.
constexpr int kEventUsageLine = 11;

// Prints the message for code and detail and returns the exit status made from code, so main can
// leave with return End(...).
int End(std::uint32_t code, std::uint32_t detail) {
  std::uint32_t d = 0;
  CmdPrintAuditCodeMessage(code, detail, TVC_STD_OUTPUT_HANDLE, &d);
  return ProcessExitStatus(code);
}

struct Options {
  std::string server;
  std::string keyword;
  std::string value;
  bool has_value = false;
};

// Compared without regard to case. A new keyword needs an entry here and a branch in Apply, which
// returns 0 without a change for a keyword it has no branch for.
const char* const kKeywords[] = {"on", "off", "renew", "mode", "ctime", "size", "dir", "interval", "retry", "option"};

// 0, or the detail of the parameter error plus 1 (so that detail 0 fits).
int ParseCommandLine(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Slash words are options only before the keyword. After it the next word is the value, so
    // "dir /var/log" passes a path and not an unknown option.
    if (o->keyword.empty() && !a.empty() && a[0] == '/') {
      if (platform::StartsWithNoCase(a, "/s:")) {
        if (!ReadServerOption(a, 18, nullptr, &o->server)) return 1 + 1;
      } else if (!platform::EqualsNoCase(a, "/super")) {
        return 1 + 1;
      }
      continue;
    }
    if (o->keyword.empty()) {
      bool known = false;
      for (const char* k : kKeywords) known = known || platform::EqualsNoCase(a, k);
      if (!known) return 2 + 1;
      // Stored in lower case because Apply and main compare the keyword exactly.
      o->keyword = platform::LowerAscii(a);
      continue;
    }
    o->value = a;
    o->has_value = true;
    break;  // the value ends the scan
  }
  return 0;
}

// Applies the keyword; 0, or the parameter error's detail plus 1.
int Apply(const Options& o, const std::string& server, TAV_SOX_CONFIG* c) {
  // The record c holds the settings just read from the service. Each branch changes only its own
  // field, and main writes the whole record back, so the other settings keep their values.
  const std::string& v = o.value;
  std::uint64_t n = 0;
  if (o.keyword == "on") {
    c->dwSoxTrace = 1;
  } else if (o.keyword == "off") {
    c->dwSoxTrace = 0;
  } else if (o.keyword == "renew") {
    // One bit for each log, the same bits Show passes to LogLines: 1 TavoWatch, 2 TavoPlan, 4
    // SignalDesk; 7 is all three. A missing or unknown value gives 0 and is refused.
    TAVO_DWORD bits = platform::EqualsNoCase(v, "look")       ? 1
                      : platform::EqualsNoCase(v, "schedule") ? 2
                      : platform::EqualsNoCase(v, "event")    ? 4
                      : platform::EqualsNoCase(v, "all")      ? 7
                                                              : 0;
    if (bits == 0) return 3 + 1;
    c->dwSoxTraceRenew = bits;
  } else if (o.keyword == "mode") {
    TAVO_DWORD m = platform::EqualsNoCase(v, "day")       ? 1
                   : platform::EqualsNoCase(v, "size")    ? 2
                   : platform::EqualsNoCase(v, "daysize") ? 3
                                                          : 0;
    if (m == 0) return 4 + 1;
    c->dwSoxRotateMode = m;
  } else if (o.keyword == "ctime") {
    std::uint64_t h = 0, m = 0;
    // The form is strictly hh:mm, with 23 and 59 as upper limits: 09:30 is taken, 9:30 fails on
    // its length.
    if (v.size() != 5 || v[2] != ':' || !ReadUnsigned(v.substr(0, 2), 23, &h) || !ReadUnsigned(v.substr(3, 2), 59, &m))
      return 5 + 1;
    // Cleared first, so that nothing of the former time remains behind the five characters.
    std::memset(c->szSoxRotateTime, 0, sizeof c->szSoxRotateTime);
    std::memcpy(c->szSoxRotateTime, v.data(), 5);
  } else if (o.keyword == "size") {
    // ReadUnsigned is given the upper limit; the lower one is tested here, as for interval and
    // retry.
    if (!ReadUnsigned(v, 100, &n) || n < 1) return 6 + 1;
    c->dwSoxRotateSize = static_cast<TAVO_DWORD>(n);
  } else if (o.keyword == "dir") {
    std::string dir = v;
    // A path that starts with two backslashes, the form of a network path, is refused with detail
    // 0.
    if (dir.rfind("\\\\", 0) == 0) return 0 + 1;
    // Without a directory the default is the folder reported for the server plus SOX: /x/y becomes
    // /x/y/SOX and, with the separator added below, /x/y/SOX/.
    if (!o.has_value || dir.empty()) {
      char folder[260] = {};
      if (TavoGetPPRegInfo2(server.c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr, folder, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr) != 0)
        return 0 + 1;
      dir = std::string(folder);
      if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
      dir += "SOX";
    }
    // The stored path always ends in a separator. back() is valid here because an empty value was
    // replaced by the default above.
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    // Control characters are refused. The bytes are taken as unsigned because the upper half, used
    // by Japanese text, would count as below 0x20 where char is signed.
    for (unsigned char ch : dir)
      if (ch < 0x20) return 0 + 1;
    // Using >= keeps one byte free for the terminating zero.
    if (dir.size() >= sizeof c->szSoxLogPath) return 0 + 1;
    std::memset(c->szSoxLogPath, 0, sizeof c->szSoxLogPath);
    std::memcpy(c->szSoxLogPath, dir.data(), dir.size());
  } else if (o.keyword == "interval") {
    if (!ReadUnsigned(v, 1000, &n) || n < 100) return 7 + 1;
    // Rounded down to full hundreds: 250 is stored as 200. The lower limit of 100 keeps the result
    // from becoming 0.
    c->dwSoxRetryInterval = static_cast<TAVO_DWORD>(n / 100 * 100);
  } else if (o.keyword == "retry") {
    if (!ReadUnsigned(v, 100, &n) || n < 1) return 8 + 1;
    c->dwSoxRetryCount = static_cast<TAVO_DWORD>(n);
  } else if (o.keyword == "option") {
    if (platform::EqualsNoCase(v, "stop")) c->dwSoxServiceOption = 1;
    else if (platform::EqualsNoCase(v, "none")) c->dwSoxServiceOption = 0;
    else return 9 + 1;
  }
  return 0;
}

// Takes a file time, in units of 100 ns since 1601, as two halves with the low one first, and
// gives local time. Zero means no time and shows as dashes.
std::string FileTimeText(const TAVO_DWORD t[2]) {
  unsigned long long ft = (static_cast<unsigned long long>(t[1]) << 32) | t[0];
  if (ft == 0) return "---";
  const unsigned long long kEpochDiff = 116444736000000000ULL;
  // The difference is the file time of 1 January 1970; dividing by 10,000,000 turns the units into
  // seconds. Earlier times are held at 0, because the unsigned subtraction would wrap.
  time_t secs = ft > kEpochDiff ? static_cast<time_t>((ft - kEpochDiff) / 10000000ULL) : 0;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Builds the lines for one log. When logging is off the state reads as disabled, even if the log's
// switching bit is set.
std::string LogLines(const char* head, const TAV_SOX_CONFIG& c, TAVO_DWORD bit, const char* file, std::size_t file_size,
                     const TAVO_DWORD created[2], const TAVO_DWORD size[2]) {
  std::string out = Format("%s切替%s\r\n", head,
                           c.dwSoxTrace == 0           ? "無効"
                           : (c.dwSoxTraceRenew & bit) ? "処理中"
                                                       : "可能");
  // The length is bounded by the field, so a name that fills it without a terminating zero is not
  // read past its end.
  std::string path(file, strnlen(file, file_size));
  std::size_t cut = path.find_last_of("\\/");
  if (cut != std::string::npos) path = path.substr(cut + 1);
  out += Format("　　　　ファイル名     ：%s\r\n", path.empty() ? "---" : path.c_str());
  out += Format("　　　　作成日時　     ：%s\r\n", FileTimeText(created).c_str());
  unsigned long long bytes = (static_cast<unsigned long long>(size[1]) << 32) | size[0];
  std::string mb = "0";
  if (bytes != 0) {
    // One MB counts as 1024 * 1000 bytes here, so 1,024,000 bytes show as 1.000. Smaller amounts
    // are raised to 0.001, so that a file with 500 bytes does not look empty.
    double v = static_cast<double>(bytes) / 1024.0 / 1000.0;
    if (v < 0.001) v = 0.001;
    mb = Format("%.03f", v);
  }
  out += Format("　　　　サイズ　　     ：%sMB\r\n", mb.c_str());
  return out;
}

// Returns 0 or an exit code, with the service's error in detail. The text is printed in one piece
// at the end, so a failed query prints none of it.
std::uint32_t Show(const std::string& server, bool event_manager, std::uint32_t* detail) {
  std::unique_ptr<TAV_SOX_CONFIG> c(new (std::nothrow) TAV_SOX_CONFIG{});
  if (!c) return 100;
  if (TAVO_DWORD rc = TavoGetSoxInfo(server.c_str(), c.get()); rc != 0) {
    *detail = rc;
    return kExitNoAnswer;
  }
  std::string out = Format("操作ログ　　　　   　  ：%s\r\n", c->dwSoxTrace == 1 ? "出力する" : "出力しない");
  // Bit, file name and array index must belong to the same log: bit 1 goes with index 0, bit 2
  // with 1, bit 4 with 2.
  out += LogLines("操作ログ(TavoWatch)        ：", *c, 1, c->szFileL, sizeof c->szFileL, c->dwCreated[0],
                  c->dwFileSize[0]);
  out += LogLines("操作ログ(TavoPlan)    ：", *c, 2, c->szFileS, sizeof c->szFileS, c->dwCreated[1], c->dwFileSize[1]);
  if (event_manager)
    out += LogLines("操作ログ(SignalDesk) ：", *c, 4, c->szFileE, sizeof c->szFileE, c->dwCreated[2], c->dwFileSize[2]);
  const char* mode = c->dwSoxRotateMode == 1   ? "日付"
                     : c->dwSoxRotateMode == 2 ? "サイズ"
                     : c->dwSoxRotateMode == 3 ? "日付とサイズ"
                                               : "";
  out += Format("切替タイミング　　     ：%s\r\n", mode);
  // The precision here and in the directory line limits how much of the fixed-size field is read.
  out += Format("切替時刻　　　　　     ：%.7s\r\n", c->szSoxRotateTime);
  out += Format("最大サイズ　　　　     ：%luMB\r\n", static_cast<unsigned long>(c->dwSoxRotateSize));
  out += Format("作成ディレクトリ　     ：%.263s\r\n", c->szSoxLogPath);
  out += Format("リトライ間隔　　　     ：%luミリ秒\r\n", static_cast<unsigned long>(c->dwSoxRetryInterval));
  out += Format("リトライ回数　　　     ：%lu回\r\n", static_cast<unsigned long>(c->dwSoxRetryCount));
  out += Format("ログ出力エラー発生時のサービス動作：%s\r\n", c->dwSoxServiceOption == 1 ? "停止する" : "停止しない");
  Print(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  char ev_folder[260] = {};
  // Only the return value counts: zero makes the SignalDesk lines appear in the usage text and in
  // the display.
  const bool event_manager = TavoGetPPRegInfoEx(4, nullptr, nullptr, nullptr, nullptr, nullptr, ev_folder, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
  // Recognised only as the sole argument; together with others before the keyword,
  // ParseCommandLine refuses it as an unknown option.
  if (argc == 2 && std::strcmp(argv[1], "/?") == 0) {
    for (int i = 0; i < static_cast<int>(std::size(kUsage)); ++i)
      if (i != kEventUsageLine || event_manager) Print(kUsage[i]);
    return 0;
  }
  Options o;
  // Takes off the 1 that ParseCommandLine added, so a returned 3 is reported as detail 2.
  if (int bad = ParseCommandLine(argc, argv, &o)) return End(kExitParameter, static_cast<std::uint32_t>(bad - 1));
  std::string default_server;
  if (!DefaultServer(&default_server)) return End(kExitNoInstall, 0);
  const std::string server = o.server.empty() ? default_server : o.server;
  // Without a keyword the settings are only shown, and the rights check asks for the show mask
  // instead of the change mask.
  const bool change = !o.keyword.empty();
  std::string user;
  if (!CallingUser(&user)) return End(kExitNoRights, 0);
  std::uint32_t permitted = 0;
  std::uint32_t rc =
      CmdCheckUserRight(server.c_str(), server.c_str(), user.c_str(), change ? kMaskChange : kMaskShow, &permitted);
  if (rc != 0) return End(kExitNoRights, rc);
  // The check itself worked, but the user lacks the right; a check that failed has ended above
  // with its own code.
  if (permitted == 0) return End(kExitDenied, change ? 0x60000033u : 0x60000004u);
  std::uint32_t detail = 0;
  if (change) {
    std::unique_ptr<TAV_SOX_CONFIG> c(new (std::nothrow) TAV_SOX_CONFIG{});
    if (!c) return End(100, 0);
    if (TAVO_DWORD e = TavoGetSoxInfo(server.c_str(), c.get()); e != 0) return End(kExitNoAnswer, e);
    // The switching bits are kept aside and cleared, so that writing back a change of, say, the
    // size does not request a switch as well. The kept bits serve the test after Apply: with 1
    // pending, "renew all" (7) is refused because 7 & 1 is not 0.
    const TAVO_DWORD switching = c->dwSoxTraceRenew;
    c->dwSoxTraceRenew = 0;
    if (int bad = Apply(o, server, c.get())) return End(kExitParameter, static_cast<std::uint32_t>(bad - 1));
    // A log already being switched is not switched again.
    if (o.keyword == "renew" && (switching & c->dwSoxTraceRenew) != 0) return End(kExitParameter, 3);
    if (TAVO_DWORD e = TavoSetSoxInfo(server.c_str(), c.get()); e != 0) return End(kExitChangeFailed, e);
  }
  // Also runs after a change and reads the settings anew, so the user sees what the service now
  // reports. If this query fails, the exit status is an error although the change was accepted.
  if (std::uint32_t r = Show(server, event_manager, &detail)) return End(r, detail);
  return 0;
}
