/*
 * Carries out three schedule commands, each as one flow: read the arguments, settle the server and
 * the caller's right, list candidates, match them by business name and act on the matches. No
 * action is sent before Prologue has succeeded. Without /a a counting pass comes first, so that a
 * name with several matches is refused with nothing done. Failing results become exit codes
 * through EnumCode or ActionCode, and Fail prints the code that is returned. Library calls go
 * through the PlanCommandSystem handed in, which DefaultPlanCommandSystem binds to the real
 * libraries.
 */
#include "commands/plancmd/plan_commands.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "commands/common/command.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/text/text.h"

namespace tvcmd {
namespace {

constexpr std::uint32_t kBadLine = 50;
constexpr std::uint32_t kNotFound = 59;
constexpr std::uint32_t kRightUnknown = 65;
constexpr std::uint32_t kNoRight = 66;
constexpr std::uint32_t kSeveral = 80;
constexpr std::uint32_t kFailed = 100;
constexpr std::uint32_t kPlanBase = 0x62000000;
constexpr std::uint32_t kNotChangeable = 0x62000009;
// The service's answer for an entry another user registered (or one it
// could not read).
constexpr std::uint32_t kNotTheOwners = 15;
constexpr std::size_t kTitleChars = 32;

// Takes the base off a result of the 0x62 range and leaves others whole: 0x62000009 becomes 9,
// while 0x60000002 is passed on as it is.
std::uint32_t Detail(std::uint32_t r) { return (r & 0xFF000000u) == kPlanBase ? r - kPlanBase : r; }

// A failing list of runs or entries.
std::uint32_t EnumCode(std::uint32_t r) {
  // An empty list arrives here as well, since DefaultPlanCommandSystem turns it into kPlanBase +
  // 2; the caller then gets 59, as for a name that matches nothing.
  if (r == kPlanBase + 2) return kNotFound;
  if (r == kPlanBase + 0xc) return 72;
  return kFailed;
}

// A failing action.
std::uint32_t ActionCode(std::uint32_t r) {
  switch (r) {
    case kPlanBase + 2: return kNotFound;
    case kPlanBase + 6: return 74;
    case kPlanBase + 9: return 75;
    case kPlanBase + 0xa: return 76;
    case kPlanBase + 0xc: return 72;
    case kPlanBase + 0xd: return 77;
    // Results outside the 0x62 range end here, and so does kPlanBase + 15 (kNotTheOwners): the
    // exit code is 100 and the detail carries the number.
    default: return kFailed;
  }
}

std::uint32_t Fail(const PlanCommandSystem& sys, std::uint32_t code, std::uint32_t detail = 0) {
  sys.print_code(code, detail);
  return code;
}

void Usage(const PlanCommandSystem& sys, const std::vector<const char*>& lines) {
  for (const char* l : lines) {
    sys.print(l);
    sys.print("\r\n");
  }
}

bool IsOption(const std::string& a) { return !a.empty() && (a[0] == '/' || a[0] == '-'); }
char Letter(const std::string& a) { return a.size() > 1 ? char(std::tolower(static_cast<unsigned char>(a[1]))) : '\0'; }
// The value of "/x:value"; false without the colon.
bool Value(const std::string& a, std::string* v) {
  // The colon must be the third character: "/t:" is accepted with an empty value, while "/title:X"
  // picks the t option by its letter and then fails here. On false *v is left as it was.
  if (a.size() < 3 || a[2] != ':') return false;
  *v = a.substr(3);
  return true;
}

// Both sides of a name comparison go through this cut, so names that agree in their first 32 bytes
// count as the same. Cutting one side alone would make a longer name impossible to find.
std::string Title(const std::string& t) { return t.substr(0, kTitleChars); }

// Server, then the rights of the caller: 0 or the exit code (printed).
std::uint32_t Prologue(const PlanCommandSystem& sys, std::string* server) {
  if (server->empty()) {
    std::uint32_t code = 0;
    if (!sys.default_server(server, &code)) return Fail(sys, code);
  }
  std::uint32_t permitted = 0;
  std::string user = sys.user().substr(0, 40);
  if (sys.check_right(*server, user, &permitted) != 0) return Fail(sys, kRightUnknown);
  if (permitted == 0) return Fail(sys, kNoRight);
  return 0;
}

const std::vector<const char*> kShiftUsage = {
    "使い方：tvplanshift [オプション] \"業務名\"",
    "  オプション",
    "    [/s:サーバ]             接続先サーバ名",
    "    /e|/f|/c",
    "       e                    日時変更",
    "       f                    即時実行",
    "       c                    取り消し",
    "    /o:\"yyyy/mm/dd hh:mm\"   変更元日時",
    "    [/n:\"yyyy/mm/dd hh:mm\"] 変更先日時(日時変更)",
    "    [/a]                    該当スケジュール全てに設定",
    "    /t:\"業務名\"  　　      変更する業務名",
    "",
    "/aオプション省略時,該当スケジュールが複数存在するとエラーになります。",
};

const std::vector<const char*> kSwitchUsage = {
    "使い方：tveventswitch [オプション] on|off",
    "  オプション",
    "    [/s:サーバ]             接続先サーバ名",
    "    [/a]                    該当イベント起動全てに設定",
    "    /t:\"業務名\"            即時実行するイベント起動の業務名",
    "",
    "  スイッチ",
    "    on                      有効",
    "    off                     無効",
    "",
    "/aオプション省略時,該当イベントが複数存在するとエラーになります。",
};

const std::vector<const char*> kFireUsage = {
    "使い方：tveventfire [オプション]",
    "  オプション",
    "  　[/s:サーバ]             接続先サーバ名",
    "    [/a]                    該当イベント起動全てに設定",
    "    /t:\"業務名\"            即時実行するイベント起動の業務名",
    "",
    "/aオプション省略時,該当イベントが複数存在するとエラーになります。",
};

// Shared flow of RunEventSwitch and RunEventFire. fire chooses the usage text, whether on or off
// is required, and the call made for each match.
std::uint32_t RunEventCommand(const std::vector<std::string>& args, const PlanCommandSystem& sys, bool fire) {
  std::string server, title;
  bool all = false, titled = false, usage = false, bad = false;
  int on = -1;
  for (const std::string& a : args) {
    if (!IsOption(a)) {
      // For the switch command on and off may be written in any case and the last one counts.
      // Other words are skipped without an error.
      if (!fire && (a.size() == 2 || a.size() == 3)) {
        std::string w = a;
        for (char& c : w) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (w == "on") on = 1;
        else if (w == "off") on = 0;
      }
      continue;
    }
    std::string v;
    switch (Letter(a)) {
      case '?': usage = true; break;
      case 's':
        bad |= !Value(a, &v);
        server = v.substr(0, 15);
        break;
      case 'a': all = true; break;
      case 't':
        bad |= !Value(a, &v);
        title = Title(v);
        titled = true;
        break;
      case 'm':
        if (!fire) bad = true;  // accepted by tveventfire, never passed on
        break;
      default: bad = true;
    }
  }
  if (usage) return Usage(sys, fire ? kFireUsage : kSwitchUsage), 0;
  if (bad || !titled || (!fire && on < 0)) return Fail(sys, kBadLine);
  if (std::uint32_t e = Prologue(sys, &server)) return e;

  std::vector<std::pair<std::uint32_t, std::string>> entries;
  auto list = [&]() -> std::uint32_t {
    entries.clear();
    std::uint32_t r = sys.event_entries(server, &entries);
    return r == 0 ? 0 : r;
  };
  if (!all) {
    if (std::uint32_t r = list()) return Fail(sys, EnumCode(r), Detail(r));
    int n = 0;
    for (const auto& e : entries) n += Title(e.second) == title ? 1 : 0;
    if (n > 1) return Fail(sys, kSeveral);
  }
  if (std::uint32_t r = list()) return Fail(sys, EnumCode(r), Detail(r));
  int count = 0;
  std::uint32_t recorded = 0;
  for (const auto& e : entries) {
    // The first failing action ends the round: entries after it aren't touched, those before it
    // stay changed, and the failure decides the exit code.
    if (recorded != 0) break;
    if (Title(e.second) != title) continue;
    ++count;
    if (e.first == 0) continue;
    recorded = fire ? sys.fire_event(server, e.first) : sys.switch_event(server, e.first, std::uint32_t(on));
  }
  if (count == 0) return Fail(sys, kNotFound);
  if (recorded == kPlanBase + kNotTheOwners) {
    // The service acts on an event start only for the user who registered
    // it (and for its own account): the caller is told what he lacks.
    std::string text = "イベント起動[" + platform::TerminalSafe(title) + "]は別のユーザが登録したものです。" +
                       (fire ? "即時実行" : "有効・無効の切り替え") +
                       "は、登録したユーザかTAVOサービスのアカウント(root)だけができます。\r\n";
    sys.print(text.c_str());
  }
  if (recorded != 0) return Fail(sys, ActionCode(recorded), Detail(recorded));
  return 0;
}

}  // namespace

// The date word is year, month and day packed as year << 16, month << 8 and day: 2024/02/29 gives
// 0x07E8021D. The time word has the hour and minute in the same places over a zero low byte: 23:59
// gives 0x173B00. Both outputs are written only after all checks have passed.
bool ParseRunTime(const std::string& text, std::uint32_t* date, std::uint32_t* time) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char tail = 0;
  // The extra %c catches text after the minutes: "10:00x" makes n = 6 and is refused. Three fields
  // are a date alone, five a date with a time, and four an hour without minutes, which is refused
  // too.
  int n = std::sscanf(text.c_str(), "%d/%d/%d %d:%d%c", &y, &mo, &d, &h, &mi, &tail);
  if (n < 3 || n == 4 || n > 5) return false;
  if (n == 3) h = mi = 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1994 || y > 2037 || mo < 1 || mo > 12) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d < 1 || d > days || h < 0 || h > 23 || mi < 0 || mi > 59) return false;
  *date = std::uint32_t(y) << 16 | std::uint32_t(mo) << 8 | std::uint32_t(d);
  *time = std::uint32_t(h) << 16 | std::uint32_t(mi) << 8;
  return true;
}

// Acts on the runs that start on the /o: day in the /o: minute under the given business name. op
// is 1 to move, 2 to run now and 3 to cancel; with 0 the runs are looked up and matched but no
// action is sent.
std::uint32_t RunPlanShift(const std::vector<std::string>& args, const PlanCommandSystem& sys) {
  std::string server, title;
  int op = 0;
  bool all = false, titled = false, usage = false, bad = false, from_ok = false, to_ok = false;
  std::uint32_t from_date = 0, from_time = 0, to_date = 0, to_time = 0;
  std::string bare;  // the first word that is no option
  for (const std::string& a : args) {
    if (!IsOption(a)) {
      if (bare.empty()) bare = a;
      continue;
    }
    std::string v;
    char l = Letter(a);
    switch (l) {
      case '?': usage = true; break;
      case 's':
        bad |= !Value(a, &v);
        server = v.substr(0, 16);
        break;
      case 'e':
      case 'f':
      case 'c':
        if (op != 0) bad = true;
        op = l == 'e' ? 1 : l == 'f' ? 2 : 3;
        break;
      case 'a': all = true; break;
      case 'o': from_ok = Value(a, &v) && ParseRunTime(v, &from_date, &from_time); break;
      case 'n':
        // Read only after /e.
        if (op == 1) to_ok = Value(a, &v) && ParseRunTime(v, &to_date, &to_time);
        break;
      case 't':
        bad |= !Value(a, &v);
        title = Title(v);
        titled = true;
        break;
      default: bad = true;
    }
  }
  if (usage) return Usage(sys, kShiftUsage), 0;
  // The usage shows the business name as a word of its own: without /t:
  // the first such word names it (beside /t: the words are ignored).
  if (!titled && !bare.empty()) {
    title = Title(bare);
    titled = true;
  }
  // A move needs a target, and /n: sets to_ok only once /e has been read, so "/n:" placed before
  // "/e" ends here with 50.
  if (bad || !titled || !from_ok || (op == 1 && !to_ok)) return Fail(sys, kBadLine);
  if (std::uint32_t e = Prologue(sys, &server)) return e;

  TAV_PLANSVC_CONFIG cfg{};
  if (std::uint32_t r = sys.plansvc_info(server, &cfg)) return Fail(sys, kFailed, r);
  const std::uint32_t check = cfg.wPowerCheck <= 1 ? cfg.wPowerCheck : 0;

  int count = 0;
  std::uint32_t recorded = 0;
  // One walk through the day's runs, used to count (act false) and to act (act true). A failing
  // day list is the return value, whereas a failing title lookup or action goes to recorded while
  // the walk still returns 0; the caller must look at both.
  auto pass = [&](bool act) -> std::uint32_t {
    std::vector<TAV_DAY_RUN> runs;
    if (std::uint32_t r = sys.day_runs(server, from_date, &runs)) return r;
    for (const TAV_DAY_RUN& run : runs) {
      if (recorded != 0) break;
      // Drops the lowest byte and compares hour and minute: 10:00 is 0x0A0000 and becomes 0x0A00,
      // so runs within the same minute match whatever that byte holds.
      if (((run.dwTime >> 8) & 0xFFFF) != ((from_time >> 8) & 0xFFFF)) continue;
      std::string t;
      // A failed lookup ends the walk, since the run can't be ruled in or out by name. count keeps
      // the matches seen so far, which the check after the counting pass relies on.
      if (std::uint32_t r = sys.schedule_title(server, run.dwEntryNo, &t)) {
        recorded = r;
        break;
      }
      if (Title(t) != title) continue;
      ++count;
      if (!act) continue;
      std::uint32_t r = 0;
      const std::uint32_t repeat_flags = run.dwRepeatFlags & 0x1300;
      if (op == 1) {
        TAV_SCHEDULE_POINT p{0, repeat_flags, to_date, 0, to_time, run.dwInterval, run.dwRepeat};
        r = sys.change(server, run.dwEntryNo, run.dwScheduleNo, from_date, from_time, p, check);
      } else if (op == 2) {
        TAV_SCHEDULE_POINT p{0, repeat_flags, 0, 0, 0, run.dwInterval, run.dwRepeat};
        r = sys.trigger(server, run.dwEntryNo, run.dwScheduleNo, from_date, from_time, p);
      } else if (op == 3) {
        // A run that has been submitted cannot be taken back.
        r = (run.dwKindState & 0xFFFF) == 1 ? kNotChangeable
                                            : sys.cancel(server, run.dwEntryNo, run.dwScheduleNo, from_date, from_time);
      }
      // For a move or an immediate start this answer counts as done, and the walk goes on to the
      // next run. For a cancel it stays an error and becomes exit code 75.
      if (r == kNotChangeable && op != 3) r = 0;
      if (r != 0) recorded = r;
    }
    return 0;
  };
  if (!all) {
    // More than one match is refused even when a later lookup of the
    // counting pass failed: without /a, two runs are never acted on.
    if (std::uint32_t r = pass(false)) return Fail(sys, EnumCode(r), Detail(r));
    if (count > 1) return Fail(sys, kSeveral);
  }
  // The counting pass has left its results here. A lookup failure still in recorded would stop the
  // acting pass at its first run, and the old count would hide that no run matched this time.
  count = 0;
  recorded = 0;
  if (std::uint32_t r = pass(true)) return Fail(sys, EnumCode(r), Detail(r));
  // 59 is given only when no lookup failed; with a failed lookup and no match, the next test
  // reports that failure instead.
  if (count == 0 && recorded == 0) return Fail(sys, kNotFound);
  if (recorded != 0) return Fail(sys, ActionCode(recorded), Detail(recorded));
  return 0;
}

std::uint32_t RunEventSwitch(const std::vector<std::string>& args, const PlanCommandSystem& sys) {
  return RunEventCommand(args, sys, false);
}

std::uint32_t RunEventFire(const std::vector<std::string>& args, const PlanCommandSystem& sys) {
  return RunEventCommand(args, sys, true);
}

PlanCommandSystem DefaultPlanCommandSystem() {
  PlanCommandSystem s;
  s.print = [](const char* text) {
    std::uint32_t d = 0;
    CmdPrintText(text, TVC_STD_OUTPUT_HANDLE, &d);
  };
  s.print_code = [](std::uint32_t code, std::uint32_t detail) {
    CmdPrintCodeMessage(code, 0, TVC_STD_OUTPUT_HANDLE, &detail);
  };
  s.default_server = [](std::string* server, std::uint32_t* code) {
    char buf[16] = {};
    if (CmdGetDefaultServer(buf, code) == 0) return false;
    *server = buf;
    return true;
  };
  s.check_right = [](const std::string& server, const std::string& user, std::uint32_t* permitted) {
    return CmdCheckUserRight(server.c_str(), server.c_str(), user.c_str(), 4, permitted);
  };
  s.user = [] {
    // The name is copied into the returned string while buf still exists, because pw_name points
    // into it. An unknown user or a failed lookup gives an empty name, which goes on to the right
    // check.
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::string();
    return std::string(found->pw_name);
  };
  s.plansvc_info = [](const std::string& server, TAV_PLANSVC_CONFIG* c) {
    return TavoGetPlansvcInfo(server.c_str(), c);
  };
  s.day_runs = [](const std::string& server, std::uint32_t date, std::vector<TAV_DAY_RUN>* runs) {
    auto collect = [](TAV_DAY_RUN* r, void* user) -> TAVO_LONG {
      static_cast<std::vector<TAV_DAY_RUN>*>(user)->push_back(*r);
      return 0;
    };
    std::uint32_t r = TavoEnumDaySchedule(server.c_str(), date, collect, runs);
    // A day without runs is an empty list to the library.
    return r == 0 && runs->empty() ? kPlanBase + 2 : r;
  };
  s.schedule_title = [](const std::string& server, std::uint32_t no, std::string* title) {
    // szTitle is read up to its full size at most, so a title that fills the field without a
    // terminating zero is taken whole and nothing beyond it is read.
    auto collect = [](TAV_SCHEDULE_ENTRY*, TAV_SCHEDULE_JOB* job, TAV_SCHEDULE_POINT*, TAVO_DWORD*, char*,
                      TAV_SCHEDULE_JOB*, void* user) -> TAVO_LONG {
      *static_cast<std::string*>(user) = std::string(job->szTitle, strnlen(job->szTitle, sizeof job->szTitle));
      return 1;
    };
    title->clear();
    return TavoEnumSchedule(server.c_str(), no, collect, title);
  };
  s.change = [](const std::string& server, std::uint32_t no, std::uint32_t rule, std::uint32_t date, std::uint32_t time,
                TAV_SCHEDULE_POINT p,
                std::uint32_t check) { return TavoChangeSchedule(server.c_str(), no, rule, date, time, p, check); };
  s.trigger = [](const std::string& server, std::uint32_t no, std::uint32_t rule, std::uint32_t date,
                 std::uint32_t time, TAV_SCHEDULE_POINT p) {
    return TavoTriggerSchedule(server.c_str(), no, rule, date, time, p, nullptr, nullptr, nullptr);
  };
  s.cancel = [](const std::string& server, std::uint32_t no, std::uint32_t rule, std::uint32_t date,
                std::uint32_t time) { return TavoCancelSchedule(server.c_str(), no, rule, date, time); };
  s.event_entries = [](const std::string& server, std::vector<std::pair<std::uint32_t, std::string>>* out) {
    auto collect = [](TAV_SCHEVENT_ENTRY* h, TAV_SCHEDULE_JOB* job, char*, char*, void* user) -> TAVO_LONG {
      static_cast<std::vector<std::pair<std::uint32_t, std::string>>*>(user)->emplace_back(
          h->dwEntryNo, std::string(job->szTitle, strnlen(job->szTitle, sizeof job->szTitle)));
      return 0;
    };
    std::uint32_t r = TavoEnumSchevent(server.c_str(), 0, collect, out);
    return r == 0 && out->empty() ? kPlanBase + 2 : r;
  };
  s.switch_event = [](const std::string& server, std::uint32_t no, std::uint32_t on) {
    return TavoChangeSchevent(server.c_str(), no, on);
  };
  s.fire_event = [](const std::string& server, std::uint32_t no) {
    return TavoTriggerSchevent(server.c_str(), no, nullptr, nullptr, nullptr);
  };
  return s;
}

// A business name, as a word or after /t:, is a text the suite shows and
// looks up as it stores it; the server name is not.
bool ShownArgument(int, char** argv, int i) {
  const std::string a = argv[i];
  return !IsOption(a) || Letter(a) == 't';
}

}  // namespace tvcmd
