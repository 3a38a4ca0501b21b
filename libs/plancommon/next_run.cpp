// Next-run computation: occurrences of one rule, the candidate run of a rule
// under the entry's rest-day handling, validity period and temporary
// changes, and the entry's run list.
//
// Mends of the computation, each marked below:
// - a rule for a day that a month lacks (29th to 31st, 29 February) gives no
//   run in that month instead of a run on a date that does not exist;
// - a last-day rule asked later on the same day compares the whole time;
// - offsets are exact however long, in calendar or working days: the next
//   run is the first (source moved by the offset) after the time asked, so
//   no source month is skipped;
// - a run shifted to the previous working day that falls before the begin
//   date is left out, and the next occurrence still gives the next run.
#include <algorithm>

#include "libs/plancommon/schedule_model.h"

namespace tvss {
namespace {

int Sel(std::int16_t v) { return v; }

bool DateValid(const tvtime& c) {
  return c.month_ >= 1 && c.month_ <= 12 && c.day_ >= 1 && c.day_ <= tvtime::DaysInMonth(c.year_, c.month_);
}

tvtime WithTimeMinus1(tvtime t) {
  t.SetTime(-1, -1, -1);
  return t;
}

}  // namespace

void CTvssSchedule::MoveByOffset(tvtime& c, const CTvssScheduleEntry* entry) const {
  bool back = (flags & kRuleBackwards) != 0;
  if ((flags & kRuleWorkingDays) && entry != nullptr) {
    if (entry->IsRestDay(c)) {
      if (back) entry->PreviousWorkingDay(c);
      else entry->NextWorkingDay(c);
    }
    for (int i = 0; i < offset; ++i) {
      if (back) entry->PreviousWorkingDay(c);
      else entry->NextWorkingDay(c);
    }
    return;
  }
  c.AddDays(back ? -offset : offset);
}

bool CTvssSchedule::Matches(const tvtime& t0) const {
  tvtime t = t0;
  t.ComputeWeekday();
  if (flags & kRuleWeekday) {
    if (t.weekday_ != exec_time.weekday_ || ((exec_time.week_ >> t.week_) & 1) == 0) return false;
  } else {
    auto pass = [](int sel, int value, int actual, int last) {
      return sel == kSelEvery || (sel == kSelFixed && value == actual) || (sel == kSelLast && actual == last);
    };
    if (!pass(time_type.year_, exec_time.year_, t.year_, 2037)) return false;
    if (!pass(time_type.month_, exec_time.month_, t.month_, 12)) return false;
    if (!pass(time_type.day_, exec_time.day_, t.day_, tvtime::DaysInMonth(t.year_, t.month_))) return false;
  }
  auto pass_t = [](int sel, int value, int actual, int last) {
    return sel == kSelEvery || (sel == kSelFixed && value == actual) || (sel == kSelLast && actual == last);
  };
  return pass_t(time_type.hour_, exec_time.hour_, t.hour_, 23) &&
         pass_t(time_type.minute_, exec_time.minute_, t.minute_, 59);
}

bool CTvssSchedule::NextOccurrence(const tvtime& from_in, tvtime& result, const CTvssScheduleEntry* entry) const {
  const tvtime H = Horizon();
  // Mend: a rule with an offset is searched over its source dates, each
  // moved by the offset (calendar or working days) as a whole, and the first
  // moved date after the time asked is the answer. The move keeps the order
  // of the sources, so the search starts at the earliest source whose move
  // can still lie after that time: the time asked itself for backward
  // offsets, and that time moved back by the offset (one more working day
  // for working-day offsets) for forward ones. An offset of a month or more
  // then skips no source.
  const bool shift_exact = ExactOffset();
  const bool back = (flags & kRuleBackwards) != 0;
  const bool working = (flags & kRuleWorkingDays) && entry != nullptr;
  tvtime from = from_in;
  if (shift_exact && !back) {
    if (working) {
      for (int i = 0; i <= offset; ++i) entry->PreviousWorkingDay(from);
    } else {
      from.AddDays(-offset);
    }
  }
  const tvtime& s = time_type;
  const tvtime& v = exec_time;
  tvtime c = from;
  c.second_ = 0;
  // 1. minute
  if (Sel(s.minute_) == kSelFixed) {
    if (c.minute_ >= v.minute_) c.AddHours(1);
    c.minute_ = v.minute_;
  } else if (Sel(s.minute_) == kSelLast) {
    if (from.minute_ == 59) c.AddHours(1);
    c.minute_ = 59;
  } else {
    c.AddMinutes(1);
  }
  // 2. hour
  if (Sel(s.hour_) == kSelFixed) {
    if (c.hour_ > v.hour_) c.AddDays(1);
    c.hour_ = v.hour_;
  } else if (Sel(s.hour_) == kSelLast) {
    if (c.hour_ == 23 && from.minute_ >= c.minute_) c.AddDays(1);
    c.hour_ = 23;
  }
  for (int guard = 0; guard < 100000; ++guard) {
    if (flags & kRuleWeekday) {
      unsigned bits = unsigned(v.week_) & 0x1F;
      if (bits == 0) break;
      c.ComputeWeekday();
      if (c.weekday_ < v.weekday_) c.AddDays(v.weekday_ - c.weekday_);
      else if (c.weekday_ > v.weekday_) c.AddDays(7 - c.weekday_ + v.weekday_);
      bool found = false;
      while (c <= H) {
        c.ComputeWeekday();
        if ((bits >> c.week_) & 1) {
          found = true;
          break;
        }
        c.AddDays(7);
      }
      if (!found) break;
    } else {
      const CTvssSchedule* self = this;
      auto moved = [&](tvtime p) {
        if (!shift_exact) self->MoveByOffset(p, entry);
        return p;
      };
      if (Sel(s.day_) == kSelFixed) {
        if (v.day_ > tvtime::DaysInMonth(c.year_, c.month_)) c.AddMonths(1);
        tvtime p = c;
        p.day_ = v.day_;
        p = moved(p);
        if (c.CompareDate(p) > 0) c.AddMonths(1);
        // Mend: a month that lacks the day has no run of this rule.
        for (int i = 0; i < 12 && v.day_ > tvtime::DaysInMonth(c.year_, c.month_); ++i) c.AddMonths(1);
        c.day_ = v.day_;
      } else if (Sel(s.day_) == kSelLast) {
        int L = tvtime::DaysInMonth(c.year_, c.month_);
        // Mend: the whole time is compared, not the hours only.
        tvtime atL = c;
        atL.day_ = std::int16_t(L);
        if (c.day_ == L && atL <= from) {
          c.AddMonths(1);
          L = tvtime::DaysInMonth(c.year_, c.month_);
        }
        tvtime p = c;
        p.day_ = std::int16_t(L);
        p = moved(p);
        if (c.CompareDate(p) > 0) {
          c.AddMonths(1);
          L = tvtime::DaysInMonth(c.year_, c.month_);
        }
        c.day_ = std::int16_t(L);
      }
      int month_before = c.month_;
      if (Sel(s.month_) == kSelFixed) {
        if (c.month_ > v.month_) c.AddYears(1);
        c.month_ = v.month_;
      } else if (Sel(s.month_) == kSelLast) {
        if (c.month_ == 12 && from.day_ >= c.day_) c.AddYears(1);
        c.month_ = 12;
      }
      if (c.month_ != month_before && Sel(s.day_) == kSelEvery) {
        // A jump to another month starts at its first day and first time.
        c.day_ = 1;
        if (Sel(s.hour_) == kSelEvery) c.hour_ = 0;
        if (Sel(s.minute_) == kSelEvery) c.minute_ = 0;
      }
      if (Sel(s.day_) == kSelLast) c.day_ = std::int16_t(tvtime::DaysInMonth(c.year_, c.month_));
      // Mend: a fixed month and day that this year lacks (29 February) runs
      // in the next year that has it; a fixed year without it has no run.
      if (Sel(s.day_) == kSelFixed && !DateValid(c)) {
        if (Sel(s.year_) == kSelFixed) break;
        for (int i = 0; i < 8 && !DateValid(c); ++i) c.AddYears(1);
        if (!DateValid(c)) break;
      }
      if (c > H) break;
      if (Sel(s.year_) == kSelFixed) {
        if (c.year_ > v.year_) break;
        c.year_ = v.year_;
      } else if (Sel(s.year_) == kSelLast) {
        c.year_ = 2037;
      }
      if (!DateValid(c)) break;
    }
    tvtime base = c;
    MoveByOffset(c, entry);
    tvtime target = shift_exact ? from_in : from;
    if (c > target && c < H) {
      c.ComputeWeekday();
      result = c;
      return true;
    }
    if (c >= H) break;
    c = base;
    c.AddDays(1);
    if (Sel(s.day_) == kSelEvery || (flags & kRuleWeekday)) {
      if (Sel(s.hour_) == kSelEvery) c.hour_ = 0;
      if (Sel(s.minute_) == kSelEvery) c.minute_ = 0;
    }
  }
  result = H;
  return false;
}

bool CTvssScheduleEntry::FindCandidate(const tvtime& t_in, std::uint32_t n, const tvtime& m,
                                       CTvssSchedulePoint& run) const {
  const tvtime H = Horizon();
  run.ResetToNone();
  const CTvssSchedule* R = Rule(n);
  if (R == nullptr) return false;
  tvtime t = t_in;
  int mode = RestMode();
  std::uint32_t marks = (flags & kEntryPowerCheck) ? kRunPowerCheck : 0;
  bool wd = (R->flags & kRuleWorkingDays) != 0, back = (R->flags & kRuleBackwards) != 0;
  // Rules with an offset get their exact next run from NextOccurrence
  // itself, so the search starts at t and none of the offset's own
  // adjustments of the search start apply.
  bool exact_offset = R->ExactOffset();
  const tvtime& tt = R->time_type;
  bool daily = !(R->flags & kRuleWeekday) && tt.year_ == kSelEvery && tt.month_ == kSelEvery && tt.day_ == kSelEvery;
  if ((daily || wd) && (mode == 1 || mode == 2)) mode = 0;
  tvtime g = t;
  if (mode == 2 && m > g) g = m;
  tvtime h, f;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    bool redo = false, stop = false, adjusted = false;
    int kind = 0;
    h = t;
    f = tvtime();
    if (!back && wd && !exact_offset) {
      for (int i = 0; i < R->offset + 1; ++i) PreviousWorkingDay(g);
      g.AddDays(1);
    } else if (!back && R->offset > 0 && !exact_offset) {
      if (mode == 1) PreviousWorkingDay(g);
      else if (mode == 2) NextWorkingDay(g);
      g.AddDays(-R->offset);
    }
    marks &= kRunPowerCheck;
    for (int turn = 0; turn < 100000 && h >= t && h < H && !stop; ++turn) {
      if (!(wd && !back) && !adjusted && mode == 1) {
        adjusted = true;
        if (m.IsZero()) {
          tvtime before = g;
          before.AddDays(-1);
          if (IsRestDay(before)) {
            PreviousWorkingDay(g);
            g.AddDays(1);
          }
        } else {
          g = m;
        }
      }
      if (!R->NextOccurrence(g, h, this)) {
        h = H;
        break;
      }
      if (wd && !back && !exact_offset && h <= t) {
        h = WithTimeMinus1(t);
        NextWorkingDay(h);
        g = h;
        continue;
      }
      if (!wd && !back && R->offset > 0) {
        if (mode == 1 && h <= t)
          while (h <= t && IsRestDay(h)) NextWorkingDay(h);
        if (h <= t) {
          // The exact offset search goes on from t itself.
          g = exact_offset ? t : WithTimeMinus1(t);
          if (!exact_offset) NextWorkingDay(g);
          h = t;
          continue;
        }
      }
      if (wd) {
        stop = true;
        break;
      }
      f = h;
      switch (mode) {
        case 0:
          if (IsRestDay(h) && h < H) {
            g = h;
            continue;
          }
          stop = true;
          break;
        case 1:
          if (IsRestDay(h)) NextWorkingDay(h);
          if (h > t) {
            marks |= kRunShiftNext;
            stop = true;
          } else {
            h = f;
          }
          break;
        case 2:
          if (IsRestDay(h)) {
            PreviousWorkingDay(h);
            if (!begin_time.IsZero() && h < begin_time) {
              // Mend: this occurrence is left out; the next one still runs.
              g = f;
              h = t;
              continue;
            }
          }
          if (h > t) {
            marks |= kRunShiftPrev;
            stop = true;
          } else {
            h = f;
            NextWorkingDay(h);
          }
          break;
        default:
          marks |= kRunOnRestDay;
          stop = true;
          break;
      }
      if (!stop) {
        if (R->offset > 0 && !wd && !back && !exact_offset) h.AddDays(R->offset);
        else h.AddDays(1);
        h.SetTime(-1, -1, -1);
        while (h <= t) h.AddDays(1);
        g = h;
      }
    }
    // 6. the natural run
    run.ResetToNone();
    bool natural = h < H && (end_time.IsZero() || !(end_time < h));
    if (natural) run = CTvssSchedulePoint(f, n, *R, marks), run.rule.exec_time = h;
    tvtime natural_time = natural ? h : H;
    // 7. temporary changes of rule n
    for (const auto& c : changes) {
      if (c.source_rule == n && c.source_time == h) {
        if (c.RunTime() <= t || c.RunTime() >= h) redo = true;
        break;
      }
    }
    auto earliest = FindEarliestChange(t, n);
    if (earliest != changes.end()) {
      const tvtime& et = earliest->RunTime();
      bool take = false;
      if (et < natural_time) take = true, kind = 1;
      else if (et == natural_time && redo) take = true, kind = 2;
      else if (et == natural_time && !begin_time.IsZero() && begin_time > h) take = true, kind = 3;
      if (take) {
        run = *earliest;
        redo = false;
      }
    }
    if (kind == 0 && !begin_time.IsZero() && begin_time > h && h < H) redo = true;
    if (!redo) break;
    // 8. search again after the replaced run
    t = h;
    if (!back && wd && !exact_offset) {
      if (IsRestDay(h)) NextWorkingDay(h);
      for (int i = 0; i < R->offset; ++i) NextWorkingDay(h);
    }
    g = h;
  }
  return run.RunTime() < H;
}

CTvssScheduleEntry::RunList::const_iterator CTvssScheduleEntry::FindEarliestChange(const tvtime& t,
                                                                                   std::uint32_t n) const {
  auto best = changes.end();
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (n != 0 && it->source_rule != n) continue;
    if (!(it->RunTime() > t) || !(it->RunTime() < Horizon())) continue;
    if (best == changes.end() || it->RunTime() < best->RunTime()) best = it;
  }
  return best;
}

CTvssScheduleEntry::RunList::iterator CTvssScheduleEntry::FindChangeBySource(const tvtime& t, std::uint32_t n) {
  for (auto it = changes.begin(); it != changes.end(); ++it)
    if (it->source_time == t && (n == 0 || it->source_rule == n)) return it;
  return changes.end();
}

CTvssScheduleEntry::RunList::iterator CTvssScheduleEntry::FindChangeByRunTime(const tvtime& t, std::uint32_t n) {
  for (auto it = changes.begin(); it != changes.end(); ++it)
    if (it->RunTime() == t && (n == 0 || it->source_rule == n)) return it;
  return changes.end();
}

CTvssScheduleEntry::RunList::iterator CTvssScheduleEntry::FindRunAt(const tvtime& t, std::uint32_t n) {
  for (auto it = runs.begin(); it != runs.end(); ++it)
    if (it->RunTime() == t && (n == 0 || it->source_rule == n) && (it->flags & kRunSubmitted) == 0) return it;
  return runs.end();
}

CTvssScheduleEntry::RunList::iterator CTvssScheduleEntry::FindNextOpenRun(const tvtime& t, std::uint32_t n) {
  for (auto it = runs.begin(); it != runs.end(); ++it)
    if (it->RunTime() >= t && (n == 0 || it->source_rule == n) && it->IsOpen()) return it;
  return runs.end();
}

namespace {
std::uint32_t Insert(tvlist<CTvssSchedulePoint>& list, const CTvssSchedulePoint& run, bool is_run, bool once) {
  auto it = list.begin();
  for (; it != list.end(); ++it) {
    if (it->RunTime() > run.RunTime()) break;
    if (it->RunTime() == run.RunTime()) {
      if (is_run && once && (run.flags & (kRunMoved | kRunNow | kRunCancelled)) == 0) return 0xE0020001;
      if (it->source_time > run.source_time) break;
      if (*it == run) return is_run ? 0xE0020001 : 0;
    }
  }
  if (list.full()) return 8;
  list.InsertBefore(it, run);
  return 0;
}
}  // namespace

std::uint32_t CTvssScheduleEntry::AddRun(const CTvssSchedulePoint& run) {
  return Insert(runs, run, true, (flags & kEntrySubstituteOnce) != 0);
}

std::uint32_t CTvssScheduleEntry::AddChange(const CTvssSchedulePoint& run) {
  return Insert(changes, run, false, false);
}

std::uint32_t CTvssScheduleEntry::PlanSchedule(const tvtime& t, std::uint32_t n, CTvssSchedulePoint* out) {
  CTvssSchedulePoint run;
  run.ResetToNone();
  std::uint32_t count = 0;
  bool found = FindCandidate(t, n, tvtime(), run);
  if (found) {
    std::uint32_t rc = AddRun(run);
    if (rc != 0) {
      if (rc == 0xE0020001 && out) *out = run;
      return rc;
    }
    count = 1;
  }
  if (out) *out = run;
  const CTvssSchedule* R = Rule(n);
  if (!found || R == nullptr) return 0;
  bool same_time_rule =
      (R->flags & kRuleWeekday) || (R->time_type.year_ == kSelEvery && R->time_type.day_ != kSelEvery);
  if (!same_time_rule || (flags & kEntrySubstituteOnce)) return 0;
  if (run.source_time.IsZero()) return 0;
  tvtime prev = run.RunTime();
  tvtime next = run.source_time;
  next.AddDays(1);
  if (next.CompareDate(t) == 0) next.AddDays(1);
  while (count < max_same_time) {
    CTvssSchedulePoint more;
    if (!FindCandidate(next, n, next, more)) break;
    if (more.RunTime() != prev || more.RunTime() >= Horizon()) break;
    if (AddRun(more) != 0) break;
    ++count;
    if (more.source_time.IsZero()) break;
    next = more.source_time;
    next.AddDays(1);
    prev = more.RunTime();
  }
  return 0;
}

int CTvssScheduleEntry::PlanRuns(const tvtime& t_in, bool recompute) {
  if (deletion_reserved) return 0;
  if (rules.size() == 0) return 1;
  tvtime t = t_in;
  if (!begin_time.IsZero() && t < begin_time) {
    t = begin_time;
    t.AddSeconds(-1);
  }
  if (recompute) {
    for (auto it = FindNextOpenRun(t, 0); it != runs.end();) {
      const CTvssSchedule* R = Rule(it->source_rule);
      bool special = (it->flags & (kRunMoved | kRunNow | kRunCancelled)) != 0;
      bool drop = (!(it->flags & kRunOnRestDay) && IsRestDay(it->RunTime())) ||
                  (it->flags & (kRunShiftNext | kRunShiftPrev)) != 0 ||
                  (R != nullptr && (R->flags & kRuleWorkingDays) && !special);
      if (drop && it->IsOpen()) it = runs.Erase(it);
      else ++it;
    }
  }
  for (std::uint32_t n = 1; n <= rules.size(); ++n) (void)PlanSchedule(t, n);
  return 1;
}

void CTvssScheduleEntry::NextRunTime(tvtime& t) const {
  for (const auto& r : runs) {
    if (r.RunTime() > t && r.IsOpen() && !(r.flags & kRunCancelled) && !r.RunTime().IsZero()) {
      t = r.RunTime();
      return;
    }
  }
  t = NoNextRun();
}

void CTvssScheduleEntry::ReserveDeletion(const tvtime& t) {
  deletion_reserved = true;
  auto it = FindNextOpenRun(t, 0);
  while (it != runs.end()) it = runs.Erase(it);
}

void CTvssScheduleEntry::PurgeOldRuns(const tvtime& t, int days) {
  tvtime cut = t;
  cut.SetTime(0, 0, 0);
  cut.AddDays(-days);
  auto purge = [&](RunList& list) {
    for (auto it = list.begin(); it != list.end();) {
      if (it->source_time < cut && it->RunTime() < cut) it = list.Erase(it);
      else ++it;
    }
  };
  // The last run is looked at before the purge removes it, so that a
  // one-time entry whose run has ended is reserved for deletion.
  bool last_before_cut = !runs.empty() && runs.back().RunTime() < cut;
  purge(changes);
  purge(runs);
  if (!end_time.IsZero() && end_time < cut) {
    ReserveDeletion(t);
    return;
  }
  bool one_time = rules.size() > 0;
  for (const auto& r : rules)
    if ((r.flags & kRuleWeekday) || r.time_type.year_ != kSelFixed || r.time_type.month_ != kSelFixed ||
        r.time_type.day_ != kSelFixed)
      one_time = false;
  if (one_time && last_before_cut) ReserveDeletion(t);
}

}  // namespace tvss
