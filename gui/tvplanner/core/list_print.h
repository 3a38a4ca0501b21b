// The print of a schedule list as pages (platform/gui/pages.h), laid out
// from a copy of the rows: the title, print date and "Page:n" as the print
// settings ask, the column titles with a rule under each, one line per
// row (a multiple of four on a page) and "*** End of List ***" after the
// last. Columns that do not fit the page's width are left out.
#pragma once

#include <string>
#include <vector>

#include "gui/tvplanner/core/schedule_rows.h"
#include "platform/gui/pages.h"

namespace planner {

struct PrintOptions {
  bool page_number = true, date = true, title = true;
  int top_mm = 10, bottom_mm = 10, left_mm = 10;  // each 0..50
};

// 0, or message 65, 66 or 67 for the first margin out of 0..50.
int CheckPrintMargins(const PrintOptions& o);

// title: "ｽｹｼﾞｭｰﾙ 全登録一覧" or the date list's; date "YYYY/MM/DD".
std::vector<platform::gui::Page> LayOutSchedulePrint(const std::vector<ScheduleListRow>& rows, bool date_list,
                                                     const PrintOptions& options, const platform::gui::PageGrid& grid,
                                                     const std::string& title, const std::string& date);
std::string PrintTitle(bool date_list, std::uint32_t date, bool hide_others);

}  // namespace planner
