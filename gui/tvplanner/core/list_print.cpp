#include "gui/tvplanner/core/list_print.h"

#include <cstdio>

#include "platform/text/text.h"

namespace planner {
namespace {

const char* const kPrintTitles[kColumnCount] = {"日付",     "時間",   "業務名",   "ｼﾞｮﾌﾞ名 ",  "ｼﾞｮﾌﾞｷｭｰ",
                                                "開始日",   "終了日", "ﾕｰｻﾞ名  ", "標準出力",  "優先順位",
                                                "投入ﾏｼﾝ ", "振替",   "周期",     "ｽｹｼﾞｭｰﾙNO", "ｻﾌﾞNO"};

// A text cut to a number of bytes as the printer's code page counts them
// (a character is never split).
std::string CutBytes(const std::string& utf8, std::size_t bytes) {
  return Utf8(std::string(platform::CutToBytes(Cp932(utf8), bytes)));
}

// The column texts of the print: those of the screen but for the names
// cut to 18 bytes, the output watch and repeat as なし or あり, and the
// numbers followed by a blank.
std::string PrintText(const ScheduleListRow& r, int column) {
  char b[24];
  switch (column) {
    case 2:
    case 3: return CutBytes(ColumnText(r, column, false), 18);
    case 8: return (r.entry.job.flags & 0x100) ? "あり" : "なし";
    case 12: return r.entry.rules.empty() || r.entry.rules[0].interval == 0 ? "なし" : "あり";
    case 13: std::snprintf(b, sizeof b, "%0*u ", ColumnMaxWidth(13), r.entry.number); return b;
    case 14:
      std::snprintf(b, sizeof b, "%0*u ", ColumnMaxWidth(14),
                    r.rule_no != 0 ? r.rule_no : unsigned(r.entry.rules.size()));
      return b;
    default: return ColumnText(r, column, false);
  }
}

}  // namespace

int CheckPrintMargins(const PrintOptions& o) {
  if (o.top_mm < 0 || o.top_mm > 50) return 65;
  if (o.bottom_mm < 0 || o.bottom_mm > 50) return 66;
  if (o.left_mm < 0 || o.left_mm > 50) return 67;
  return 0;
}

std::string PrintTitle(bool date_list, std::uint32_t date, bool hide_others) {
  std::string t;
  if (!date_list) {
    t = "ｽｹｼﾞｭｰﾙ 全登録一覧";
  } else {
    char b[64];
    std::snprintf(b, sizeof b, "%04u年%02u月%02u日 ｽｹｼﾞｭｰﾙ一覧", date >> 16, (date >> 8) & 0xFF, date & 0xFF);
    t = b;
  }
  if (hide_others) t += "[他ユーザ非表示]";
  return t;
}

std::vector<platform::gui::Page> LayOutSchedulePrint(const std::vector<ScheduleListRow>& rows, bool date_list,
                                                     const PrintOptions& o, const platform::gui::PageGrid& grid,
                                                     const std::string& title, const std::string& date) {
  using platform::gui::Page;
  std::vector<Page> pages;
  const int columns = date_list ? kColumnCount : kColumnCount - 1;
  // The columns that fit: each takes its width and two blanks.
  std::vector<std::pair<int, int>> at;  // column, start
  for (int k = 0, x = 0; k < columns; ++k) {
    const int w = ColumnWidth(k);
    if (x + w > grid.columns) break;
    at.emplace_back(k, x);
    x += w + 2;
  }
  // A row's column also needs its two blanks inside the line (the last
  // column, the rule number, only its width), so a row may stop one
  // column before the titles do.
  std::vector<std::pair<int, int>> row_at;
  for (const auto& [k, x] : at) {
    if (x + ColumnWidth(k) + (k == kColumnCount - 1 ? 0 : 2) > grid.columns) break;
    row_at.emplace_back(k, x);
  }
  // The page header on line 1, the column line on line 4 (line 1 without
  // a header), the rows from the line after it: 4 × m rows a page, with
  // at least three lines free at the bottom.
  const bool head = o.title || o.date || o.page_number;
  const int header_lines = head ? 5 : 2;
  const int per_page = std::max(1, (grid.lines - header_lines - 3) / 4) * 4;
  auto new_page = [&]() {
    Page p;
    const int n = int(pages.size()) + 1;
    if (o.title) p.texts.push_back({1, 0, 0, title});
    if (o.date) p.texts.push_back({1, -22, 0, date});
    if (o.page_number) p.texts.push_back({1, -10, 0, "Page:" + std::to_string(n)});
    const int line = header_lines - 1;
    for (const auto& [k, x] : at) {
      p.texts.push_back({line, x, ColumnWidth(k), kPrintTitles[k]});
      p.rules.push_back({line, x, ColumnWidth(k)});
    }
    pages.push_back(std::move(p));
  };
  // A page is ended as soon as it is full, so a list that fills its last
  // page prints the closing line on a page of its own.
  new_page();
  int line = header_lines;
  for (const auto& r : rows) {
    for (const auto& [k, x] : row_at) pages.back().texts.push_back({line, x, ColumnWidth(k), PrintText(r, k)});
    ++line;
    if (line > header_lines + per_page - 1) {
      new_page();
      line = header_lines;
    }
  }
  pages.back().texts.push_back({line + 2, 0, 0, "*** End of List ***"});
  return pages;
}

}  // namespace planner
