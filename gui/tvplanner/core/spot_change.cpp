/*
 * Decides whether a one-time change to a planned run may be sent. A rule's packed repetition is
 * first turned into a SpotRun; CheckSpotChange then takes the chosen action, that run and the
 * current time, and either passes or refuses, naming the field to correct where there is one.
 * Nothing is stored between calls, and dates and times are local.
 */
#include "gui/tvplanner/core/spot_change.h"

#include "gui/tvplanner/core/date_spin.h"
#include "gui/tvplanner/core/month_matrix.h"
#include "libs/plancsv/schedule_csv.h"

namespace planner {

namespace {

bool Text(const Notify& notify, const char* text, Kind kind = Kind::Warning) {
  Notice n;
  n.kind = kind;
  n.text = text;
  return notify(n);
}

bool Confirm(const Notify& notify, const char* what) {
  return Text(notify, (std::string(what) + "\nよろしいですか？").c_str(), Kind::Question);
}

DateValue Today(std::time_t now, int* seconds) {
  tm t{};
  localtime_r(&now, &t);
  if (seconds) *seconds = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
}

constexpr const char* kCrossesMidnight = "日をまたぐ時間周期は設定できません。";

}  // namespace

ChangeForm::Action DefaultAction(int default_tab) {
  return default_tab == 2 ? ChangeForm::kCancel : default_tab == 3 ? ChangeForm::kMove : ChangeForm::kRunNow;
}

SpotRun SpotRunOf(std::uint32_t list_date, std::uint16_t status, const common::TVSS_SCHRULE& rule) {
  SpotRun r;
  r.list_date = list_date;
  r.status = status;
  r.interval = rule.interval;
  r.until = (rule.flags & tvcsv::kRuleUntil) != 0;
  // repeat has two readings, chosen by the until flag: an end time packed as hour, minute and
  // second, or the number of runs.
  if (r.until) r.end = rule.repeat;
  else r.count = rule.repeat;
  return r;
}

bool RepeatsCrossMidnight(const SpotRun& run, int start) {
  if (run.interval == 0) return false;
  const long step = long(run.interval);
  if (run.until) {
    const long end = long((run.end >> 16) & 0xFF) * 3600 + long((run.end >> 8) & 0xFF) * 60 + long(run.end & 0xFF);
    // An end time earlier in the day than the start lies on the next day.
    if (end == 0 || end >= start) return false;
    // Finds the last start before the end on the next day. From 23:00 (82800) until 00:30 (1800 +
    // 86400), hourly steps reach 86400 and cross; two-hour steps stop at 82800 and do not.
    long last = start;
    for (long t = start; t < end + 86400; t += step) last = t;
    return last >= 86400;
  }
  // The first run is k = 0, so the last is k = count - 1; written as k + 1 <= count, a count of 0
  // cannot wrap around.
  for (std::uint32_t k = 1; k + 1 <= run.count; ++k)
    if (start + long(k) * step >= 86400) return true;
  return false;
}

bool CheckSpotChange(const ChangeForm& f, const SpotRun& run, std::time_t now, bool one_day, bool confirm,
                     const Notify& notify, SpotField* focus) {
  *focus = SpotField::kNone;
  int now_s = 0;
  const DateValue today = Today(now, &now_s);
  switch (f.action) {
    case ChangeForm::kRunNow:
      if (confirm && !Confirm(notify, "対象のスケジュールジョブを即時実行します。")) return false;
      // The comma throws away the notice's answer, so a refusal returns false whatever notify
      // says.
      if (one_day && RepeatsCrossMidnight(run, now_s)) return Text(notify, kCrossesMidnight), false;
      return true;
    case ChangeForm::kCancel: {
      if (confirm && !Confirm(notify, "対象のスケジュールジョブを削除します。")) return false;
      if (run.status & 1) return Text(notify, "既に実行済みのスケジュールは削除できません。<S068>"), false;
      const DateValue listed{int(run.list_date >> 16), int((run.list_date >> 8) & 0xFF), int(run.list_date & 0xFF)};
      if (Before(listed, today)) return Text(notify, "過去のスケジュールは取り消しできません。<S068>"), false;
      return true;
    }
    case ChangeForm::kMove: break;
  }
  const int y = int(f.date >> 16), m = int((f.date >> 8) & 0xFF), d = int(f.date & 0xFF);
  // The order matters: DaysInMonth is reached only with a year and month already in range.
  if (y < 1994 || y > 2037 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) {
    *focus = y < 1994 || y > 2037 ? SpotField::kYear : m < 1 || m > 12 ? SpotField::kMonth : SpotField::kDay;
    return Text(notify, "変更日が正しくありません。"), false;
  }
  const DateValue to{y, m, d};
  const int at = f.hour * 3600 + f.minute * 60;
  if (to == today) {
    // The moment today at the time entered, seconds as now.
    if (at + now_s % 60 < now_s + 300) {
      *focus = SpotField::kMinute;
      return Text(notify, "現在の時刻＋5分より以前に一時変更することはできません。<S048>"), false;
    }
  } else if (Before(to, today)) {
    return Text(notify, "現在より以前に一時変更することはできません。<S048>"), false;
  }
  if (one_day && RepeatsCrossMidnight(run, at)) return Text(notify, kCrossesMidnight), false;
  if (confirm && !Confirm(notify, "対象のスケジュールジョブを一時変更します。")) return false;
  return true;
}

}  // namespace planner
