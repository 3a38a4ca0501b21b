// tvplansvcenv: shows the schedule service's settings of a server and
// changes one of them (record keeping, submission notices, the pending-job
// notice) through the client library.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/common/admin.h"
#include "libs/TAVO/tavo.h"
#include "platform/text/text.h"

namespace {

using namespace tvcmd;

// Supplies the usage table, parser and callbacks that SettingsCommandMain runs the command with.
// ParseCommandLine checks the form of the words and fills Options, Apply checks ranges and changes
// a TAV_PLANSVC_CONFIG in place, and Show turns such a record into text. Apply gets a whole record
// and alters only the named setting, so the other fields go back with the values they came with.
const char* const kUsage[] = {
    "TavoPlanサービス環境情報を表示/設定します",
    "使い方：tvplansvcenv [オプション] [変更パラメータ種別 パラメータ1 [パラメータ2]] ",
    "　オプション",
    "　　/s:TAVOサーバ名　環境を表示/変更したいTAVOサーバを指定します",
    "　変更パラメータ種別　変更したパラメータの種別を指定します",
    "　　　　　　　　　　　省略時は現在の環境情報が表示されます",
    "　　expire    スケジュール保存期間(日)",
    "　　notify    投入通知",
    "　　ntime     積残ジョブ通知タイミング",
    "　パラメータ1,2       設定したい値を指定します",
    "　　expire    0-10",
    "　　notify    s 成功通知する",
    "　　          f 失敗通知する",
    "　　ntime     start サービス起動時に通知します",
    "　　          HH:MM 指定時間(HH時MM分)に通知します",
};

// Bits of dwNotice. Apply sets kPendingSet together with either of the two high bits, so start
// plus a time gives 0x30004, while both submission bits give 0x3.
constexpr std::uint32_t kNotifySuccess = 0x00001;
constexpr std::uint32_t kNotifyFailure = 0x00002;
constexpr std::uint32_t kPendingSet = 0x00004;
constexpr std::uint32_t kPendingAtStart = 0x10000;
constexpr std::uint32_t kPendingAtTime = 0x20000;

struct Options {
  std::string server;
  std::string kind;
  std::vector<std::string> values;
};

// Options are recognised only before the kind; after it a word beginning with / is taken as a
// value.
bool ParseCommandLine(int argc, char** argv, Options* o) {
  bool has_server = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (o->kind.empty() && !a.empty() && a[0] == '/') {
      if (!platform::StartsWithNoCase(a, "/s:") || !ReadServerOption(a, 18, &has_server, &o->server)) return false;
      continue;
    }
    if (o->kind.empty()) {
      if (!platform::EqualsNoCase(a, "expire") && !platform::EqualsNoCase(a, "notify") &&
          !platform::EqualsNoCase(a, "ntime"))
        return false;
      o->kind = platform::LowerAscii(a);
      continue;
    }
    if (a.size() > 1024) return false;
    o->values.push_back(a);
    if (o->values.size() == 2) break;  // parsing stops after the second value
  }
  // Only the form is checked here: ntime 24:00 passes because it has a colon, and Apply refuses
  // it. A kind without values passes too.
  for (const std::string& v : o->values) {
    if (o->kind == "notify" && !platform::EqualsNoCase(v, "s") && !platform::EqualsNoCase(v, "f")) return false;
    if (o->kind == "ntime" && !platform::EqualsNoCase(v, "start") && v.find(':') == std::string::npos) return false;
  }
  return true;
}

// Prints the settings of the record as the server has them.
void Show(const TAV_PLANSVC_CONFIG& c) {
  std::string out = Format("スケジュール保存期間：%u日\r\n", static_cast<unsigned>(c.wSavePeriod));
  const TAVO_DWORD flags = c.dwNotice;
  if (flags & kNotifySuccess) out += "投入通知：S(成功通知)\r\n";
  // When the success line is printed above, the failure line is indented under it instead of
  // repeating the label.
  if (flags & kNotifyFailure)
    out += Format((flags & kNotifySuccess) ? "　　　　　%s\r\n" : "投入通知：%s\r\n", "F(失敗通知)");
  if (flags & kPendingAtStart) out += "積残ジョブ通知タイミング：サービス起動時通知\r\n";
  if (flags & kPendingAtTime) {
    std::string at =
        Format("指定時間(%02lu:%02lu)", static_cast<unsigned long>(c.bHour), static_cast<unsigned long>(c.bMinute));
    out += Format((flags & kPendingAtStart) ? "　　　　　　　　　　　　　%s\r\n" : "積残ジョブ通知タイミング：%s\r\n",
                  at.c_str());
  }
  Print(out);
}

// Changes what kind names; false for a value out of range, in which case
// the caller writes nothing.
bool Apply(const Options& o, TAV_PLANSVC_CONFIG* c) {
  if (o.kind == "expire") {
    std::uint64_t n = 0;
    // The bound of 10 also means the cast to a word below loses nothing.
    if (o.values.empty() || !ReadUnsigned(o.values[0], 10, &n)) return false;
    c->wSavePeriod = static_cast<TAVO_WORD>(n);  // the power-calendar word beside it stays
  } else if (o.kind == "notify") {
    // Both bits are cleared first, so the values replace the old choice: f after 0x3 leaves 0x2,
    // and no value turns both off.
    c->dwNotice &= ~(kNotifySuccess | kNotifyFailure);
    for (const std::string& v : o.values)
      c->dwNotice |= platform::EqualsNoCase(v, "s") ? kNotifySuccess : kNotifyFailure;
  } else {
    // Only the bits are cleared: ntime alone leaves bHour and bMinute as they were.
    c->dwNotice &= ~(kPendingSet | kPendingAtStart | kPendingAtTime);
    for (const std::string& v : o.values) {
      if (platform::EqualsNoCase(v, "start")) {
        c->dwNotice |= kPendingSet | kPendingAtStart;
        continue;
      }
      const std::size_t colon = v.find(':');
      std::uint64_t h = 0, m = 0;
      // The record may already be changed when this fails: start 08:60 has set the start bits by
      // now, so a record must be dropped on false.
      if (!ReadUnsigned(v.substr(0, colon), 23, &h) || !ReadUnsigned(v.substr(colon + 1), 59, &m)) return false;
      c->dwNotice |= kPendingSet | kPendingAtTime;
      c->bHour = static_cast<unsigned char>(h);
      c->bMinute = static_cast<unsigned char>(m);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return SettingsCommandMain<TAV_PLANSVC_CONFIG, Options>(argc, argv, kUsage, ParseCommandLine, TavoGetPlansvcInfo,
                                                          Apply, TavoSetPlansvcInfo, Show);
}
