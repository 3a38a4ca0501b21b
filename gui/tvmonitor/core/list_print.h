// The print of a job list as pages (platform/gui/pages.h), laid out from a
// copy of the rows: on every page the title, the date and "Page:n" on line
// 1 as the print options say, the column titles with a rule under each,
// then the records, a line each and a multiple of four on a page;
// "*** End of List ***" after the last. Columns that do not fit the page's
// width are left out. The window
// only measures the page and draws what this lays out.
#pragma once

#include <string>
#include <vector>

#include "gui/tvmonitor/core/columns.h"
#include "gui/tvmonitor/core/dialog_forms.h"
#include "platform/gui/pages.h"

namespace monitor {

struct ListPrint {
  std::vector<platform::gui::Page> pages;
  std::vector<std::string> page_numbers;  // the "Page:n" text of each page ("" when off)
  std::vector<DWORD> jobs;                // the jobs printed, in order
};

// title: the list window's title (CP932, cut to 31 bytes as printed);
// date: "YYYY/MM/DD".
ListPrint LayOutListPrint(const std::vector<JobEntry>& rows, const ColumnSet& set, const PrintOptions& options,
                          const platform::gui::PageGrid& grid, const std::string& title, const std::string& date);

}  // namespace monitor
