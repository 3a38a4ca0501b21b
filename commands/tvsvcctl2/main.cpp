// tvsvcctl2: controls a service of this or another machine (start, stop,
// pause, continue, restart with its dependents, start type, status) and
// waits for each request to settle, or lists the services in a state or of
// a start type; one block per service on standard output, one summary line
// on standard error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/common/command.h"
#include "commands/tvsvcctl2/service.h"
#include "platform/base/machine.h"
#include "platform/text/text.h"

namespace {

using tvsvcctl2::DWORD;
using tvsvcctl2::Request;

// Printed line by line for /?. Parse takes a little more than is listed here: /I: for the poll
// interval, /TRACE, and the request word rebootall.
const char* const kUsage[] = {
    "",
    "ｻｰﾋﾞｽを制御します",
    "使い方：",
    "tvsvcctl2 [/M:ﾏｼﾝ名] [/S] [/DA|/D] [/A] [/R] [/T:秒] /C:要求種別 [\"ｻｰﾋﾞｽの表示名\"]",
    "  [/M:ﾏｼﾝ名]     制御を行うﾏｼﾝ名を指定",
    "                      *省略時はｶﾚﾝﾄﾏｼﾝ名となります。",
    "  [/S]           指定されたｻｰﾋﾞｽの表示名をｻｰﾋﾞｽ名とみなす",
    "                      *省略時はｻｰﾋﾞｽの表示名となります。",
    "  [/DA]          指定ｻｰﾋﾞｽに依存する全てのｻｰﾋﾞｽを制御する",
    "                      *省略時は依存するｻｰﾋﾞｽの制御は行いません。",
    "  [/D]           指定ｻｰﾋﾞｽに依存するｻｰﾋﾞｽを制御する",
    "                      *省略時は依存するｻｰﾋﾞｽの制御は行いません。",
    "                      *制御種別に「reboot」を指定したときのみ有効です。",
    "                       その他の場合には/DAと同等です。",
    "  [/A]           既に要求状態であった場合異常終了にする",
    "                      *省略時は異常終了にはしません。",
    "                      *制御種別「reboot」時は無効です。",
    "  [/R]           正常終了時の戻り値をｻｰﾋﾞｽの現在状態にする",
    "                      *省略時は正常終了時の戻り値は0です。",
    "  [/T:秒]        状態取得までの応答ﾀｲﾑｱｳﾄ秒を指定(10秒－999秒)",
    "                      *省略時は状態取得までの応答ﾀｲﾑｱｳﾄはしません。",
    "",
    "  /C:要求種別     制御要求する種別を以下のいずれかで指定",
    "      start       ｻｰﾋﾞｽ開始を行う",
    "      stop        ｻｰﾋﾞｽ停止を行う",
    "      pause       ｻｰﾋﾞｽ一時停止を行う",
    "      continue    ｻｰﾋﾞｽ再開を行う",
    "      status      ｻｰﾋﾞｽの状態を表示する",
    "      reboot      ｻｰﾋﾞｽ再起動を行う",
    "      auto        ｽﾀｰﾄｱｯﾌﾟ種類を「自動」にする",
    "      manual      ｽﾀｰﾄｱｯﾌﾟ種類を「手動」にする",
    "      disable     ｽﾀｰﾄｱｯﾌﾟ種類を「無効」にする",
    "",
    "  [\"ｻｰﾋﾞｽ表示名\"]  制御するｻｰﾋﾞｽ表示名を指定",
    "                      *省略時は制御要求種別に現在状態が該当するｻｰﾋﾞｽを",
    "                       列挙します。制御種別に「status/reboot」を指定し",
    "                       た場合には、全てのｻｰﾋﾞｽを列挙します。",
    "",
    "戻り値：",
    "    正常終了",
    "         0     正常終了しました。",
    "",
    "    *ｻｰﾋﾞｽ状態取得の場合は、現在状態により以下のいずれかを返します。",
    "         1(0x01) ｻｰﾋﾞｽは停止しています。",
    "         2(0x02) ｻｰﾋﾞｽは開始しています。",
    "         3(0x03) ｻｰﾋﾞｽは一時停止しています。",
    "         4(0x04) ｻｰﾋﾞｽは停止中です。",
    "         5(0x05) ｻｰﾋﾞｽは開始中です。",
    "         6(0x06) ｻｰﾋﾞｽは再開中です。",
    "         7(0x07) ｻｰﾋﾞｽは一時停止中です。",
    "         8(0x08) ｽﾀｰﾄｱｯﾌﾟ種類は「自動」です。",
    "         9(0x09) ｽﾀｰﾄｱｯﾌﾟ種類は「手動」です。",
    "        10(0x0A) ｽﾀｰﾄｱｯﾌﾟ種類は「無効」です。",
    "",
    "    異常終了",
    "        50(0x32) ﾊﾟﾗﾒｰﾀに誤りがあります。",
    "        51(0x33) ﾏｼﾝに接続できません。",
    "        52(0x34) ｻｰﾋﾞｽに接続できません。",
    "        53(0x35) ｻｰﾋﾞｽに要求した制御を行えません。",
    "        54(0x36) ｻｰﾋﾞｽの状態を取得できません。",
    "        55(0x37) 応答ﾀｲﾑｱｳﾄしました。",
    "        56(0x38) ｻｰﾋﾞｽは既に要求状態です。",
    "       100(0x64) その他のｴﾗｰが発生しました。",
    "",
    "その他：",
    "    /D指定でｻｰﾋﾞｽ再起動要求した場合、停止に成功した依存ｻｰﾋﾞｽのみ開始要",
    "    求します。",
    "    /DA指定でｻｰﾋﾞｽ再起動要求した場合、全ての依存ｻｰﾋﾞｽに起動要求します。",
    "    依存ｻｰﾋﾞｽの制御に失敗した場合でも処理は続行します。",
    "    応答ﾀｲﾑｱｳﾄは、ｻｰﾋﾞｽ制御毎に設定されます。",
};

// What Parse reads from the command line, with the defaults for options not given. The have_
// fields tell "not given" from a value and also catch an option given twice. Without /T: there is
// no time limit, and the state is polled once every 1000 ms.
struct Options {
  std::string machine;
  bool service_name = false;
  bool deps = false;
  bool deps_all = false;
  bool already_fails = false;
  bool state_code = false;
  bool have_timeout = false;
  DWORD timeout_s = 0;
  bool have_interval = false;
  DWORD interval_ms = 1000;
  bool trace = false;
  bool have_request = false;
  Request request = Request::kStatus;
  bool have_name = false;
  std::string name;
};

bool Same(std::string_view a, std::string_view b) { return platform::EqualsNoCase(a, b); }

// Strips the given characters from both ends and leaves those inside alone. A string made up of
// nothing else gives an empty one.
std::string Trim(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

bool AllDigits(std::string_view s) {
  // An empty string is refused here, so "/I:" with nothing behind it is an error and not the
  // number 0.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Compares without regard to case and leaves *r untouched when no word fits. The whole word must
// match; "stat" is not taken for "start" or "status".
bool ParseRequest(std::string_view v, Request* r) {
  struct {
    const char* word;
    Request r;
  } const kWords[] = {{"start", Request::kStart},         {"stop", Request::kStop},     {"pause", Request::kPause},
                      {"continue", Request::kContinue},   {"status", Request::kStatus}, {"reboot", Request::kReboot},
                      {"rebootall", Request::kRebootAll}, {"auto", Request::kAuto},     {"manual", Request::kManual},
                      {"disable", Request::kDisable}};
  for (const auto& w : kWords) {
    if (Same(v, w.word)) {
      *r = w.r;
      return true;
    }
  }
  return false;
}

// False on a parameter error.
bool Parse(const std::vector<std::string>& args, Options* o) {
  // The seen_ flags refuse a repeated option. They are separate from the values in Options, which
  // hold a default before the option is met.
  bool seen_m = false, seen_s = false, seen_d = false, seen_da = false, seen_a = false, seen_r = false,
       seen_trace = false;
  for (const std::string& a : args) {
    // Whatever doesn't begin with / or - is the service name, and there may be just one. A name
    // that itself begins with one of these can't be given, as it would be read as an option.
    if (a.empty() || (a[0] != '/' && a[0] != '-')) {
      if (o->have_name || a.empty()) return false;
      o->name = a;
      o->have_name = true;
      continue;
    }
    std::string_view body = std::string_view(a).substr(1);
    // Shared by the options without a value: the first use sets the field, a second one makes the
    // parse fail.
    auto flag = [&](bool* seen, bool* value) {
      if (*seen) return false;
      *seen = true;
      *value = true;
      return true;
    };
    if (body.size() >= 2 && Same(body.substr(0, 2), "M:")) {
      if (seen_m) return false;
      seen_m = true;
      // Drops every backslash, then blanks and quotes at the ends, so \\MACHB and MACHB name the
      // same machine. If nothing is left the option is an error and doesn't fall back to this
      // machine.
      std::string m;
      for (char c : body.substr(2)) {
        if (c != '\\') m.push_back(c);
      }
      o->machine = Trim(m, " \"");
      if (o->machine.empty()) return false;
    } else if (body.size() >= 2 && Same(body.substr(0, 2), "C:")) {
      if (o->have_request || !ParseRequest(body.substr(2), &o->request)) return false;
      o->have_request = true;
    } else if (body.size() >= 2 && Same(body.substr(0, 2), "T:")) {
      std::string_view v = body.substr(2);
      // The length check asks for two or three digits and the range check follows. "/T:9" fails on
      // length, "/T:09" passes it and fails on range, "/T:010" is accepted as 10.
      if (o->have_timeout || (v.size() != 2 && v.size() != 3) || !AllDigits(v)) return false;
      o->timeout_s = static_cast<DWORD>(std::strtoul(std::string(v).c_str(), nullptr, 10));
      if (o->timeout_s < 10 || o->timeout_s > 999) return false;
      o->have_timeout = true;
    } else if (body.size() >= 2 && Same(body.substr(0, 2), "I:")) {
      std::string_view v = body.substr(2);
      // Nine digits at most keep the number within 32 bits: 999999999 is below 4294967295.
      if (o->have_interval || !AllDigits(v) || v.size() > 9) return false;
      o->interval_ms = static_cast<DWORD>(std::strtoul(std::string(v).c_str(), nullptr, 10));
      // An interval of 0 would make the wait loop spin without a pause.
      if (o->interval_ms == 0) return false;
      o->have_interval = true;
    } else if (Same(body, "S")) {
      if (!flag(&seen_s, &o->service_name)) return false;
    } else if (Same(body, "D")) {
      if (!flag(&seen_d, &o->deps)) return false;
    } else if (Same(body, "DA")) {
      if (!flag(&seen_da, &o->deps_all)) return false;
    } else if (Same(body, "A")) {
      if (!flag(&seen_a, &o->already_fails)) return false;
    } else if (Same(body, "R")) {
      if (!flag(&seen_r, &o->state_code)) return false;
    } else if (Same(body, "TRACE")) {
      if (!flag(&seen_trace, &o->trace)) return false;
    } else {
      return false;
    }
  }
  // The two ask for different handling of the dependents at a restart, so giving both is an error
  // whatever the request is.
  if (o->deps && o->deps_all) return false;
  // The request is the one part that must be given. A missing name is fine and makes main list
  // services.
  return o->have_request;
}

// Writes the single line on standard error and returns the exit status. A failure shows the text
// of its code and the system error in hex. A success shows the general success text with the
// number that is returned, so a code of 2 from /R reads as success with (2). A listing has one
// blank added at the end of the line.
int Summary(DWORD code, bool failure, DWORD error, bool listing) {
  if (failure) {
    tvcmd::PrintStderr("%s(%u) <0x%08X>\n", tvsvcctl2::CodeText(code), static_cast<unsigned>(code),
                       static_cast<unsigned>(error));
  } else {
    tvcmd::PrintStderr("%s(%u)%s\n", tvsvcctl2::CodeText(0), static_cast<unsigned>(code), listing ? " " : "");
  }
  return tvcmd::ProcessExitStatus(code);
}

// Turns a service state into the number /R returns, as the usage text lists them. The two orders
// differ: running is state 4 but code 2, and start pending is state 2 but code 5. An unknown state
// gives 0.
DWORD StateCode(DWORD state) {
  switch (state) {
    case 1: return 1;
    case 4: return 2;
    case 7: return 3;
    case 3: return 4;
    case 2: return 5;
    case 5: return 6;
    case 6: return 7;
    default: return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  std::vector<std::string> args;
  // Blanks around an argument are dropped before anything looks at it, so " /S " counts as an
  // option and an argument of blanks alone becomes empty, which Parse refuses.
  for (int i = 1; i < argc; ++i) args.push_back(Trim(argv[i], " "));
  // Looks for the help option before parsing, so it wins wherever it stands and even if the other
  // arguments are wrong.
  for (const std::string& a : args) {
    if (a == "/?" || a == "-?") {
      // Shorter lines are filled up with blanks to a width of 71, so the trailing blanks belong to
      // the output.
      for (const char* line : kUsage) tvcmd::PrintStdout("%-71s\n", line);
      return 0;
    }
  }
  Options o;
  if (args.empty() || !Parse(args, &o)) {
    tvcmd::PrintStderr("%s(50)\n", tvsvcctl2::CodeText(50));
    return tvcmd::ProcessExitStatus(50);
  }
  // From here on the request alone tells the two kinds of restart apart, and the switch below
  // passes the difference to Reboot.
  if (o.deps_all && o.request == Request::kReboot) o.request = Request::kRebootAll;

  tvsvcctl2::CService svc;
  svc.machine = o.machine.empty() ? platform::ComputerName() : o.machine;
  if (o.service_name) {
    svc.service_name = o.name;
    // The mode decides which of the two names is printed, both in the blocks of a request and in a
    // listing. Without a name on the command line it still has that effect.
    svc.display_name_mode = 0;
  } else {
    svc.display_name = o.name;
    svc.display_name_mode = 1;
  }
  svc.dependents_flag = o.deps || o.deps_all ? 1 : 0;
  svc.trace = o.trace ? 1 : 0;
  svc.timeout_flag = o.have_timeout ? 1 : 0;
  svc.timeout_ms = o.timeout_s * 1000;
  svc.already_is_failure = o.already_fails ? 1 : 0;
  svc.poll_ms = o.interval_ms;

  tvsvcctl2::RecordList list;
  const bool start_type =
      o.request == Request::kAuto || o.request == Request::kManual || o.request == Request::kDisable;
  // Without a name nothing is controlled: the request becomes a filter. "stop" lists the stopped
  // services and "auto" those that start by themselves.
  if (!o.have_name) {
    int ok = start_type ? svc.ListByStartType(&list, o.request) : svc.ListByState(&list, o.request);
    DWORD code = ok ? DWORD{0} : svc.result;
    svc.Close();
    return Summary(code, !ok, svc.error, true);
  }

  // Open looks up the service name if just the display name was given. ResolveNames then finds
  // service_name set and asks the other way round, so afterwards both names are filled in with
  // what the manager has registered.
  if (!svc.Open(&list, 0) || !svc.ResolveNames(&list, 0)) {
    if (o.trace && !list.empty()) tvcmd::PrintStderr("%s\n", list.front()->error_text.c_str());
    DWORD code = svc.result, err = svc.error;
    svc.Close();
    return Summary(code, true, err, false);
  }
  list.clear();

  switch (o.request) {
    case Request::kStart: svc.Start(&list, 0); break;
    case Request::kStop: svc.Stop(&list, 0); break;
    case Request::kPause: svc.Pause(&list, 0); break;
    case Request::kContinue: svc.Continue(&list, 0); break;
    case Request::kStatus: svc.Status(&list, 0); break;
    case Request::kReboot: svc.Reboot(&list, false); break;
    case Request::kRebootAll: svc.Reboot(&list, true); break;
    default: svc.SetStartup(o.request, &list, 0); break;
  }
  // An already reached state leaves success at 0 with a result of its own, so it has to be told
  // apart from a real failure here.
  const bool already = svc.result == tvsvcctl2::kAlready;
  // With /A an already reached state fails, except for a restart.
  const bool reboot = o.request == Request::kReboot || o.request == Request::kRebootAll;
  if (!svc.success && !(already && (!o.already_fails || reboot))) {
    DWORD code = svc.result, err = svc.error;
    svc.Close();
    return Summary(code, true, err, false);
  }
  DWORD code = 0;
  // With /R the state is read anew after the request and becomes the exit status. A start that
  // ended in the running state gives 4, which StateCode turns into 2. Without /R a success is 0.
  if (o.state_code) {
    if (start_type) {
      svc.QueryStartType();
      code = svc.start_type == 2 ? 8 : svc.start_type == 3 ? 9 : svc.start_type == 4 ? 10 : 0;
    } else {
      svc.QueryStatus();
      code = StateCode(svc.status.dwCurrentState);
    }
  }
  svc.Close();
  return Summary(code, false, 0, false);
}
