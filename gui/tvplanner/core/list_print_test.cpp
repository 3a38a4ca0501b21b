// The printed rows of a schedule list as the pages hold them: the header
// items, the column line, the print-only column rules, pages of a multiple
// of four rows and the closing line.
#include "gui/tvplanner/core/list_print.h"

#include <gtest/gtest.h>

#include <map>

namespace planner {
namespace {

// The texts of one printed line by their column.
using Line = std::map<int, std::string>;

Line TextsOn(const platform::gui::Page& page, int line) {
  Line out;
  for (const auto& t : page.texts)
    if (t.line == line) out[t.column] = t.text;
  return out;
}

ScheduleListRow Row(std::uint32_t number, const std::string& title, const std::string& path) {
  ScheduleListRow r;
  r.entry.number = number;
  r.entry.job.title = Cp932(title);
  r.entry.job.path = Cp932(path);
  r.entry.job.queue = "QUEUE1";
  r.entry.job.flags = 2 | 0x100;
  r.entry.user = "tavouser";
  r.entry.machine = "HOST1";
  r.entry.begin = 2026u << 16 | 4u << 8 | 1;
  common::TVSS_SCHRULE rule{};
  rule.number = 3;
  rule.time = 9u << 16 | 30u << 8;
  rule.interval = 600;
  r.entry.rules = {rule};
  r.time = "09:30";
  return r;
}

TEST(ListPrint, ThePrintedRowsFollowTheirOwnColumnRules) {
  ResetColumnWidths();
  ScheduleListRow run = Row(12, "月次締め処理の夜間バッチ業務です", "/opt/jobs/長い名前のジョブファイル名です.sh");
  run.date_list = true;
  run.date = 2026u << 16 | 4u << 8 | 7;
  run.rule_no = 3;
  run.status = 1;  // submitted
  ScheduleListRow plain = Row(7, "日次", "/bin/true");
  plain.date_list = true;
  plain.date = run.date;
  plain.rule_no = 0;  // the number of rules in its place
  plain.entry.job.flags = 0;
  plain.entry.rules[0].interval = 0;
  const platform::gui::PageGrid grid{60, 200};
  const auto pages =
      LayOutSchedulePrint({run, plain}, true, PrintOptions{}, grid, PrintTitle(true, run.date, true), "2026/04/07");
  ASSERT_EQ(pages.size(), 1u);
  const Line head = TextsOn(pages[0], 1);
  EXPECT_EQ(head.at(0), "2026年04月07日 ｽｹｼﾞｭｰﾙ一覧[他ユーザ非表示]");
  EXPECT_EQ(head.at(-22), "2026/04/07");
  EXPECT_EQ(head.at(-10), "Page:1");
  const Line titles = TextsOn(pages[0], 4);
  ASSERT_EQ(titles.size(), 15u) << "every column fits 200 characters";
  EXPECT_EQ(titles.at(0), "日付");
  EXPECT_EQ(pages[0].rules.size(), 15u) << "a rule under each title";
  // Column starts: each column takes its width and two blanks.
  std::vector<int> starts;
  for (const auto& [x, text] : titles) starts.push_back(x);
  EXPECT_EQ(starts[1], 22);
  EXPECT_EQ(starts[2], 30);
  auto at = [&](const Line& l, int column) { return l.at(starts[std::size_t(column)]); };
  EXPECT_EQ(at(titles, 7), "ﾕｰｻﾞ名  ");
  EXPECT_EQ(at(titles, 14), "ｻﾌﾞNO");
  const Line first = TextsOn(pages[0], 5), second = TextsOn(pages[0], 6);
  EXPECT_EQ(at(first, 1), "*09:30") << "a submitted run of a date list";
  EXPECT_EQ(at(second, 1), " 09:30");
  EXPECT_EQ(at(first, 2), "月次締め処理の夜間") << "18 bytes of the business name";
  EXPECT_EQ(at(first, 3), "長い名前のジョブフ") << "18 bytes of the job name";
  EXPECT_EQ(at(first, 8), "あり");
  EXPECT_EQ(at(second, 8), "なし");
  EXPECT_EQ(at(first, 9), "NORMAL");
  EXPECT_EQ(at(second, 9), "REALTIME");
  EXPECT_EQ(at(first, 12), "あり");
  EXPECT_EQ(at(second, 12), "なし");
  EXPECT_EQ(at(first, 13), "0000000012 ") << "the schedule number and its blank";
  EXPECT_EQ(at(first, 14), "0000000003 ");
  EXPECT_EQ(at(second, 14), "0000000001 ") << "no rule number: the number of rules";
  EXPECT_EQ(TextsOn(pages[0], 9).at(0), "*** End of List ***") << "two lines below the last row";
}

TEST(ListPrint, PagesHoldAMultipleOfFourRowsAndTheHeaderItemsAsChosen) {
  ResetColumnWidths();
  std::vector<ScheduleListRow> rows;
  for (std::uint32_t n = 1; n <= 17; ++n) rows.push_back(Row(n, "業務" + std::to_string(n), "/bin/true"));
  // 30 lines: m = (30 - 5 - 3) / 4 = 5, 20 rows a page; 18 lines: m = 2, 8.
  struct Case {
    int lines;
    PrintOptions options;
    std::vector<int> rows_per_page;
    int first_row_line;
  };
  PrintOptions bare;
  bare.title = bare.date = bare.page_number = false;
  const Case kCases[] = {
      {30, PrintOptions{}, {17}, 5},
      {18, PrintOptions{}, {8, 8, 1}, 5},
      {14, bare, {8, 8, 1}, 2},  // no header items: the column line on line 1, (14 - 2 - 3) / 4 = 2
      {17, PrintOptions{}, {8, 8, 1}, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lines);
    const auto pages = LayOutSchedulePrint(rows, false, c.options, platform::gui::PageGrid{c.lines, 200},
                                           PrintTitle(false, 0, false), "2026/04/07");
    ASSERT_EQ(pages.size(), c.rows_per_page.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
      int printed = 0;
      for (int line = c.first_row_line; line < c.lines; ++line) {
        const Line l = TextsOn(pages[p], line);
        if (!l.empty() && l.begin()->second != "*** End of List ***") ++printed;
      }
      EXPECT_EQ(printed, c.rows_per_page[p]) << "page " << p + 1;
      EXPECT_EQ(TextsOn(pages[p], c.first_row_line - 1).size(), 14u) << "the column line of the list of all";
      const Line head = TextsOn(pages[p], 1);
      if (c.options.title) {
        EXPECT_EQ(head.at(0), "ｽｹｼﾞｭｰﾙ 全登録一覧");
        EXPECT_EQ(head.at(-10), "Page:" + std::to_string(p + 1));
      }
    }
  }
  // Sixteen rows fill two pages of eight: the closing line gets a page of
  // its own.
  rows.resize(16);
  const auto pages = LayOutSchedulePrint(rows, false, PrintOptions{}, platform::gui::PageGrid{18, 200},
                                         PrintTitle(false, 0, false), "2026/04/07");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(TextsOn(pages[2], 7).at(0), "*** End of List ***");
  // A narrow page: the columns that do not fit are left out from the right.
  const auto narrow = LayOutSchedulePrint(rows, false, PrintOptions{}, platform::gui::PageGrid{18, 60},
                                          PrintTitle(false, 0, false), "2026/04/07");
  const Line titles = TextsOn(narrow[0], 4);
  ASSERT_EQ(titles.size(), 3u) << "日付 20, 時間 6 and 業務名 16 with their blanks fit 60";
  EXPECT_EQ(TextsOn(narrow[0], 5).size(), 3u);
  // A row's column needs its two blanks inside the line as well, so the
  // rows may stop one column before the titles: 業務名 ends at 46, its
  // blanks at 48.
  struct Fit {
    int chars;
    std::size_t titles, texts;
  };
  const Fit kFits[] = {{45, 2, 2}, {46, 3, 2}, {47, 3, 2}, {48, 3, 3}, {63, 3, 3}, {64, 4, 3}, {66, 4, 4}};
  for (const Fit& f : kFits) {
    SCOPED_TRACE(f.chars);
    const auto page = LayOutSchedulePrint(rows, false, PrintOptions{}, platform::gui::PageGrid{18, f.chars},
                                          PrintTitle(false, 0, false), "2026/04/07");
    EXPECT_EQ(TextsOn(page[0], 4).size(), f.titles);
    EXPECT_EQ(TextsOn(page[0], 5).size(), f.texts);
  }
}

}  // namespace
}  // namespace planner
