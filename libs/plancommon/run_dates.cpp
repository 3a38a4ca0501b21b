#include "libs/plancommon/run_dates.h"

#include <algorithm>

namespace tvss {
namespace {

using common::TVSS_SCHRULE;

int SelOf(int v) { return v == 0 ? kSelEvery : v == 99 ? kSelLast : kSelFixed; }
int PartOf(int sel, int v) { return sel == kSelEvery ? 0 : sel == kSelLast ? 99 : v; }

}  // namespace

CTvssSchedule DecodeRule(const TVSS_SCHRULE& w, std::uint32_t number) {
  CTvssSchedule r;
  r.number = number;
  r.flags = w.flags;
  if (w.flags & kRuleWeekday) {
    r.time_type = tvtime();
    r.time_type.year_ = r.time_type.month_ = r.time_type.day_ = kSelEvery;
    r.exec_time.week_ = std::int16_t((w.date >> 16) & 0x1F);
    r.exec_time.weekday_ = std::int16_t(w.date & 0xFFFF);
  } else {
    int y = int(w.date >> 16), m = int((w.date >> 8) & 0xFF), d = int(w.date & 0xFF);
    r.time_type.year_ = std::int16_t(SelOf(y));
    r.time_type.month_ = std::int16_t(SelOf(m));
    r.time_type.day_ = std::int16_t(SelOf(d));
    r.exec_time.SetDate(y, m, d);
  }
  r.exec_time.SetTimeWord(w.time);
  r.offset = std::int32_t(w.offset > 32767 ? 32767 : w.offset);
  r.repeat_interval = w.interval;
  r.repeat_word = w.repeat;
  return r;
}

TVSS_SCHRULE EncodeRule(const CTvssSchedule& r) {
  TVSS_SCHRULE w{};
  w.number = r.number;
  w.flags = r.flags;
  if (r.flags & kRuleWeekday) {
    w.date = (std::uint32_t(r.exec_time.week_ & 0x1F) << 16) | std::uint32_t(r.exec_time.weekday_ & 0xFFFF);
  } else {
    w.date = (std::uint32_t(PartOf(r.time_type.year_, r.exec_time.year_)) << 16) |
             (std::uint32_t(PartOf(r.time_type.month_, r.exec_time.month_) & 0xFF) << 8) |
             std::uint32_t(PartOf(r.time_type.day_, r.exec_time.day_) & 0xFF);
  }
  w.time = r.exec_time.TimeWord();
  w.offset = std::uint32_t(r.offset);
  w.interval = r.repeat_interval;
  w.repeat = r.repeat_word;
  return w;
}

CTvssHoliday HolidayOfWire(const common::TVSS_HOLIDAY& wire) {
  common::TVSS_HOLIDAY h = wire;
  if (h.flags == 0 && (h.date >> 16) == 0) h.date |= (h.years >> 16) << 16;
  return CTvssHoliday(STvssHoliday{h.years, h.flags, h.date});
}

std::vector<MonthRun> RunsInMonth(const CTvssScheduleEntry& e, int year, int month, std::uint32_t rule) {
  std::vector<MonthRun> out;
  tvtime first(year, month, 1, 0, 0, 0);
  tvtime last(year, month, tvtime::DaysInMonth(year, month), 23, 59, 59);
  if (!e.end_time.IsZero() && e.end_time < last) last = e.end_time;
  if (last < first || (!e.begin_time.IsZero() && e.begin_time > last)) return out;
  // Unless runs on rest days are made all the same, a run of this month
  // lies on a working day of it: a month without one has none (and the
  // search, which would look for a working day up to the horizon, is
  // spared).
  if (e.RestMode() != 3) {
    bool working = false;
    for (tvtime d = first; !working && d <= last; d.AddDays(1)) {
      d.ComputeWeekday();
      working = !e.IsRestDay(d);
    }
    if (!working) return out;
  }
  for (std::uint32_t n = 1; n <= e.rules.size(); ++n) {
    if (rule != 0 && n != rule) continue;
    // Asked as the engine asks, each next run from the day of the one
    // before. The chain starts a month early (not before the period), so
    // that a run of the month before moved onto a day of this one past
    // its rest days is found as the service, going on from that month,
    // finds it.
    tvtime from = first;
    from.AddDays(-31);
    if (!e.begin_time.IsZero() && from < e.begin_time) from = e.begin_time;
    from.AddSeconds(-1);
    for (int guard = 0; guard < 128; ++guard) {
      CTvssSchedulePoint run;
      if (!e.FindCandidate(from, n, tvtime(), run)) break;
      const tvtime& t = run.RunTime();
      if (t > last || t >= Horizon()) break;
      if (t.year_ == year && t.month_ == month) out.push_back(MonthRun{t, n, run.flags, run.source_time});
      // The next day: repetitions and further runs of the same day do not
      // add a day.
      from = t;
      from.SetTime(23, 59, 59);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const MonthRun& a, const MonthRun& b) { return a.time < b.time; });
  return out;
}

}  // namespace tvss
