// The spin buttons of the date and time fields, the check of typed
// numbers, and the temporary change dialog's checks on OK.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/tvplanner/core/date_spin.h"
#include "gui/tvplanner/core/spot_change.h"

namespace planner {
namespace {

// Each row makes one step on its own copy of the date, so rows do not depend on each other. A
// refused step must also leave the date as it was.
TEST(DateSpin, StepsKeepTheDateValidWithinTheYearsAndTheLowestDate) {
  // Earlier than the dates in the table, so it never stops a step down.
  const DateValue kNoLowest{1994, 1, 1};
  // lowest counts only for steps down. Refused rows leave to empty and are compared with from
  // instead.
  struct Case {
    DateValue from;
    DateField field;
    const char* typed;
    int dir;  // +1 up, -1 down
    DateValue lowest;
    bool stepped;
    DateValue to;
  } const kCases[] = {
      // Years: 29 February goes to the next (previous) leap year; 2038 is out.
      {{2004, 2, 29}, DateField::kYear, "2004", +1, kNoLowest, true, {2008, 2, 29}},
      {{2004, 2, 29}, DateField::kYear, "2004", -1, kNoLowest, true, {2000, 2, 29}},
      {{2025, 6, 1}, DateField::kYear, "2037", +1, kNoLowest, false, {}},
      {{2036, 2, 29}, DateField::kYear, "2036", +1, kNoLowest, false, {}},
      {{2025, 6, 1}, DateField::kYear, "2025", -1, {2025, 3, 1}, false, {}},
      {{2026, 2, 1}, DateField::kYear, "2026", -1, {2025, 3, 1}, false, {}},  // 2025/02/01 is before it
      // The typed year is what steps, the other parts come from the date.
      {{2025, 6, 1}, DateField::kYear, "2030", +1, kNoLowest, true, {2031, 6, 1}},
      // Months: to the next month long enough for the day.
      {{2026, 1, 31}, DateField::kMonth, "1", +1, kNoLowest, true, {2026, 3, 31}},
      {{2026, 12, 15}, DateField::kMonth, "12", +1, kNoLowest, true, {2027, 1, 15}},
      {{2037, 12, 15}, DateField::kMonth, "12", +1, kNoLowest, false, {}},
      {{2026, 3, 31}, DateField::kMonth, "3", -1, kNoLowest, true, {2026, 1, 31}},
      {{2026, 1, 10}, DateField::kMonth, "1", -1, kNoLowest, true, {2025, 12, 10}},
      {{2026, 5, 10}, DateField::kMonth, "5", -1, {2026, 5, 3}, false, {}},  // the lowest date's own month
      {{2026, 6, 1}, DateField::kMonth, "6", -1, {2026, 5, 3}, false, {}},   // 2026/05/01 is before it
      {{2026, 13, 1}, DateField::kMonth, "13", +1, kNoLowest, false, {}},
      // Days.
      {{2024, 2, 28}, DateField::kDay, "28", +1, kNoLowest, true, {2024, 2, 29}},
      {{2026, 12, 31}, DateField::kDay, "31", +1, kNoLowest, true, {2027, 1, 1}},
      {{2037, 12, 31}, DateField::kDay, "31", +1, kNoLowest, false, {}},
      {{2026, 3, 1}, DateField::kDay, "1", -1, kNoLowest, true, {2026, 2, 28}},
      {{2026, 3, 5}, DateField::kDay, "5", -1, {2026, 3, 5}, false, {}},
      {{2026, 4, 5}, DateField::kDay, "31", +1, kNoLowest, false, {}},  // April has no 31st
      // Text that is no number: undone, nothing stepped.
      {{2026, 4, 5}, DateField::kDay, "", +1, kNoLowest, false, {}},
      {{2026, 4, 5}, DateField::kYear, "2o26", -1, kNoLowest, false, {}},
  };
  for (const Case& c : kCases) {
    DateValue d = c.from;
    // Only the step down is given the lowest date; going up, the limit is the end of 2037.
    const bool stepped = c.dir > 0 ? SpinDateUp(&d, c.field, c.typed) : SpinDateDown(&d, c.field, c.typed, c.lowest);
    const std::string what = std::to_string(c.from.year) + "/" + std::to_string(c.from.month) + "/" +
                             std::to_string(c.from.day) + " field " + std::to_string(int(c.field)) + " typed " +
                             c.typed + (c.dir > 0 ? " up" : " down");
    EXPECT_EQ(stepped, c.stepped) << what;
    if (c.stepped) {
      EXPECT_EQ(d, c.to) << what << " gave " << d.year << "/" << d.month << "/" << d.day;
    } else {
      EXPECT_EQ(d, c.from) << what << " changed the date";
    }
  }
}

// A step past the end of a field carries into the next larger one, and the hour wraps with no date
// to carry into: 23:59 plus one minute gives 00:00. Hour 24 or text such as 6x is refused and the
// time stays.
TEST(TimeSpin, HoursWrapAndMinutesAndSecondsCarry) {
  struct Case {
    TimeValue from;
    TimeField field;
    const char* typed;
    int delta;
    bool stepped;
    int h, m, s;
  } const kCases[] = {
      {{23, 10, 0}, TimeField::kHour, "23", +1, true, 0, 10, 0},
      {{0, 10, 0}, TimeField::kHour, "0", -1, true, 23, 10, 0},
      {{9, 59, 0}, TimeField::kMinute, "59", +1, true, 10, 0, 0},
      {{23, 59, 0}, TimeField::kMinute, "59", +1, true, 0, 0, 0},
      {{0, 0, 0}, TimeField::kMinute, "00", -1, true, 23, 59, 0},
      {{10, 59, 59}, TimeField::kSecond, "59", +1, true, 11, 0, 0},
      {{10, 0, 0}, TimeField::kSecond, "0", -1, true, 9, 59, 59},
      {{10, 0, 0}, TimeField::kMinute, "12", +1, true, 10, 13, 0},  // the typed minute steps
      {{10, 0, 0}, TimeField::kHour, "24", +1, false, 10, 0, 0},
      {{10, 0, 0}, TimeField::kMinute, "6x", +1, false, 10, 0, 0},
  };
  // A time-out: 0 to 1000 hours.
  TimeValue out{1000, 59, 0};
  // The last argument is the number of hours before the wrap, so 1001 allows 0 to 1000: 1000:59
  // plus one minute gives 0:00.
  EXPECT_TRUE(SpinTime(&out, TimeField::kMinute, "59", +1, 1001));
  EXPECT_EQ(out.hour, 0);
  EXPECT_EQ(out.minute, 0);
  // Works on the result of the call above, so the order matters: 0:00 less one minute goes back to
  // 1000:59.
  EXPECT_TRUE(SpinTime(&out, TimeField::kMinute, "0", -1, 1001));
  EXPECT_EQ(out.hour, 1000);
  EXPECT_EQ(out.minute, 59);
  for (const Case& c : kCases) {
    TimeValue t = c.from;
    EXPECT_EQ(SpinTime(&t, c.field, c.typed, c.delta), c.stepped) << c.typed;
    EXPECT_EQ(t.hour, c.h) << c.typed;
    EXPECT_EQ(t.minute, c.m) << c.typed;
    EXPECT_EQ(t.second, c.s) << c.typed;
  }
}

TEST(DateSpin, TheDefaultEndOfAPeriod) {
  // 0x07E80200 is year 2024 and month 2: the year stands above the low 16 bits, the month and day
  // take a byte each. The period is one year less a day.
  EXPECT_EQ(DefaultPeriodEnd(0x07E80200 | 29), (2025u << 16) | (2u << 8) | 28u) << "2024/02/29 ends 2025/02/28";
  EXPECT_EQ(DefaultPeriodEnd((2026u << 16) | (1u << 8) | 1u), (2026u << 16) | (12u << 8) | 31u);
  // A full year would end on 2038/03/04, so the end is held at 2037/12/31.
  EXPECT_EQ(DefaultPeriodEnd((2037u << 16) | (3u << 8) | 5u), (2037u << 16) | (12u << 8) | 31u);
}

// The second argument limits the characters and the third the value; the text must keep to both
// and hold digits only.
TEST(TypedNumbers, AKeystrokeThatSpoilsTheFieldIsRefused) {
  // Empty text passes, so the field can be cleared before a new number is typed.
  EXPECT_TRUE(TypedNumberFits("", 2, 23));
  EXPECT_TRUE(TypedNumberFits("23", 2, 23));
  EXPECT_FALSE(TypedNumberFits("25", 2, 23));
  EXPECT_FALSE(TypedNumberFits("1a", 2, 59));
  // 123 is below 999, so it is the length limit of two that refuses it.
  EXPECT_FALSE(TypedNumberFits("123", 2, 999));
  EXPECT_TRUE(TypedNumberFits("1000", 4, 1000));
  EXPECT_FALSE(TypedNumberFits("-1", 4, 1000));
}

// Turns local calendar values into a time_t. tm counts years from 1900 and months from 0, and a
// tm_isdst of -1 makes mktime work out summer time itself; 0 could shift the result by an hour.
std::time_t At(int y, int mo, int d, int h, int mi, int s = 0) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Packs without checking, so the cases can build dates such as 2001/02/29 or month 13. With the
// year highest, valid packed dates compare in calendar order.
std::uint32_t Pack(int y, int m, int d) { return std::uint32_t(y) << 16 | std::uint32_t(m) << 8 | std::uint32_t(d); }

TEST(SpotChangeChecks, TheDialogStaysWithItsMessage) {
  // Five minutes on is 10:05:30, so 10:04 is too early and 10:06 is allowed.
  const std::time_t now = At(2026, 3, 10, 10, 0, 30);
  // 9u << 16 is 09:00, already past at now, yet cancelling this run is still allowed.
  const SpotRun plain = SpotRunOf(Pack(2026, 3, 10), 0, common::TVSS_SCHRULE{1, 0, 0, 0, 9u << 16, 0, 0});
  // This copy differs from plain only in its status and the next only in its list date, so each
  // cancel is refused for that one reason.
  SpotRun submitted = plain;
  submitted.status = 1;
  SpotRun yesterday = plain;
  yesterday.list_date = Pack(2026, 3, 9);
  struct Case {
    const char* what;
    ChangeForm form;
    SpotRun run;
    bool sent;
    std::string text;  // the message shown, "" none
    SpotField focus;
  } const kCases[] = {
      {"change to now + 4 min",
       {ChangeForm::kMove, Pack(2026, 3, 10), 10, 4},
       plain,
       false,
       "現在の時刻＋5分より以前に一時変更することはできません。<S048>",
       SpotField::kMinute},
      {"change to now + 6 min", {ChangeForm::kMove, Pack(2026, 3, 10), 10, 6}, plain, true, "", SpotField::kNone},
      {"change to 2001/02/29",
       {ChangeForm::kMove, Pack(2001, 2, 29), 9, 0},
       plain,
       false,
       "変更日が正しくありません。",
       SpotField::kDay},
      {"change to 2030/02/29",
       {ChangeForm::kMove, Pack(2030, 2, 29), 9, 0},
       plain,
       false,
       "変更日が正しくありません。",
       SpotField::kDay},
      {"change to 2028/02/29", {ChangeForm::kMove, Pack(2028, 2, 29), 9, 0}, plain, true, "", SpotField::kNone},
      {"change to 2038",
       {ChangeForm::kMove, Pack(2038, 1, 1), 9, 0},
       plain,
       false,
       "変更日が正しくありません。",
       SpotField::kYear},
      {"change to month 13",
       {ChangeForm::kMove, Pack(2026, 13, 1), 9, 0},
       plain,
       false,
       "変更日が正しくありません。",
       SpotField::kMonth},
      {"change to yesterday",
       {ChangeForm::kMove, Pack(2026, 3, 9), 23, 0},
       plain,
       false,
       "現在より以前に一時変更することはできません。<S048>",
       SpotField::kNone},
      {"cancel of a submitted run",
       {ChangeForm::kCancel},
       submitted,
       false,
       "既に実行済みのスケジュールは削除できません。<S068>",
       SpotField::kNone},
      {"cancel of yesterday's run",
       {ChangeForm::kCancel},
       yesterday,
       false,
       "過去のスケジュールは取り消しできません。<S068>",
       SpotField::kNone},
      {"cancel of today's run", {ChangeForm::kCancel}, plain, true, "", SpotField::kNone},
      {"run now", {ChangeForm::kRunNow}, plain, true, "", SpotField::kNone},
  };
  for (const Case& c : kCases) {
    // Fresh for each row, so a message or focus left by one row cannot pass for the result of the
    // next.
    std::vector<std::string> shown;
    SpotField focus = SpotField::kNone;
    // The callback keeps the text and answers Yes. The two false arguments switch off the check
    // for repeats past midnight and the confirmation question.
    const bool sent = CheckSpotChange(
        c.form, c.run, now, false, false, [&](const Notice& n) { return shown.push_back(n.text), true; }, &focus);
    EXPECT_EQ(sent, c.sent) << c.what;
    // Only the first message is compared, and no message counts as empty text.
    EXPECT_EQ(shown.empty() ? "" : shown[0], c.text) << c.what;
    EXPECT_EQ(int(focus), int(c.focus)) << c.what;
  }
}

TEST(SpotChangeChecks, ConfirmationAndRepeatsPastMidnight) {
  const std::time_t at_23 = At(2026, 3, 10, 23, 0, 0);
  // Every 30 minutes, three runs from 23:00: the third falls at midnight.
  SpotRun three = SpotRunOf(Pack(2026, 3, 10), 0, common::TVSS_SCHRULE{1, tvcsv::kRuleCount, 0, 0, 23u << 16, 1800, 3});
  // Two runs, at 23:00 and 23:30, stay within the day.
  SpotRun two = three;
  two.count = 2;
  // Until 01:00 every hour from 23:00 (the end lies on the next day).
  SpotRun until =
      SpotRunOf(Pack(2026, 3, 10), 0, common::TVSS_SCHRULE{1, tvcsv::kRuleUntil, 0, 0, 23u << 16, 3600, 1u << 16});
  std::vector<Notice> shown;
  auto record = [&](const Notice& n) { return shown.push_back(n), false; };  // No to every question
  SpotField focus;
  // Run now starts at the current time: 23:00 plus two intervals of 1800 seconds is 24:00, which
  // counts as the next day.
  EXPECT_FALSE(CheckSpotChange({ChangeForm::kRunNow}, three, at_23, true, false, record, &focus));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "日をまたぐ時間周期は設定できません。");
  EXPECT_TRUE(CheckSpotChange({ChangeForm::kRunNow}, two, at_23, true, false, record, &focus));
  EXPECT_TRUE(CheckSpotChange({ChangeForm::kRunNow}, three, at_23, false, false, record, &focus)) << "ONEDAY off";
  // The start is given in seconds of the day. An end of 01:00 is earlier than 23:00, so it belongs
  // to the next day.
  EXPECT_TRUE(RepeatsCrossMidnight(until, 23 * 3600));
  EXPECT_FALSE(RepeatsCrossMidnight(until, 0)) << "an end later in the day";
  // A move to 23:00 of another day is checked from the time entered.
  shown.clear();
  // The clock says 09:00, from which three runs would end at 10:00, so the refusal cannot come
  // from the current time.
  EXPECT_FALSE(CheckSpotChange({ChangeForm::kMove, Pack(2026, 3, 12), 23, 0}, three, At(2026, 3, 10, 9, 0), true, false,
                               record, &focus));
  ASSERT_EQ(shown.size(), 1u);
  // With ConfirmDlg, No to the question keeps the dialog and sends nothing.
  shown.clear();
  // The midnight check is off and the run is of today, so the question is the only notice
  // expected.
  EXPECT_FALSE(CheckSpotChange({ChangeForm::kCancel}, two, at_23, false, true, record, &focus));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, Kind::Question);
  EXPECT_EQ(shown[0].text, "対象のスケジュールジョブを削除します。\nよろしいですか？");
}

TEST(SpotChangeChecks, DefaultTabChoosesTheAction) {
  EXPECT_EQ(DefaultAction(1), ChangeForm::kRunNow);
  EXPECT_EQ(DefaultAction(2), ChangeForm::kCancel);
  EXPECT_EQ(DefaultAction(3), ChangeForm::kMove);
  // 0 matches none of the three tabs and gives run now, as 1 does.
  EXPECT_EQ(DefaultAction(0), ChangeForm::kRunNow);
}

}  // namespace
}  // namespace planner
