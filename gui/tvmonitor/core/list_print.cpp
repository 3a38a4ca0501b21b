/*
 * Turns job rows into pages of placed texts and rules, ready to be drawn without further layout.
 * The columns are chosen once, before the paging, so every page shows the same ones at the same
 * places. A single row index then runs on from page to page, each page taking as many rows as its
 * pagination count says.
 */
#include "gui/tvmonitor/core/list_print.h"

#include "platform/text/text.h"

namespace monitor {

namespace gui = platform::gui;

namespace {

std::string TitleOf(int kind) {
  std::string t = ColumnTitle(kind);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace

ListPrint LayOutListPrint(const std::vector<JobEntry>& rows, const ColumnSet& set, const PrintOptions& o,
                          const gui::PageGrid& grid, const std::string& title, const std::string& date) {
  ListPrint out;
  const int bits = o.bits;
  // Cut before the conversion, because the limit counts CP932 bytes and a double-byte character
  // usually takes three in UTF-8.
  const std::string shown_title = platform::Utf8FromCp932(TruncateMbcs(title, 31));
  // The columns that fit, with their print widths and places.
  struct Place {
    int kind, width, display, column;
  };
  std::vector<Place> places;
  for (int used = 0; const Column& c : set) {
    const int w = PrintWidth(c.kind, c.width);
    // The first column that does not fit ends the choice, even if a narrower one follows. Print
    // widths 40, 30 and 10 on 80 columns: the first two start at 0 and 42, the third would end at
    // 84 and is dropped.
    if (used + w > grid.columns) break;
    places.push_back({c.kind, w, c.width, used});
    used += w + 2;
  }
  const int title_line = (bits & 7) ? 4 : 1;
  const std::vector<int> counts = PaginatePrint(static_cast<int>(rows.size()), grid.lines, bits);
  std::size_t r = 0;
  int line = 0;
  for (std::size_t pg = 0; pg < counts.size(); ++pg) {
    gui::Page page;
    const std::string number = PrintPageText(static_cast<unsigned>(pg + 1));
    if (bits & 4) page.texts.push_back({1, 0, 0, shown_title});
    if (bits & 2) page.texts.push_back({1, -22, 0, date});
    if (bits & 1) page.texts.push_back({1, -10, 0, number});
    out.page_numbers.push_back(bits & 1 ? number : std::string());
    for (const Place& p : places) {
      page.texts.push_back({title_line, p.column, 0, platform::Utf8FromCp932(TitleOf(p.kind))});
      page.rules.push_back({title_line, p.column, p.width});
    }
    line = PrintFirstRecordLine(bits);
    for (int k = 0; k < counts[pg]; ++k, ++r, ++line) {
      const JobEntry& j = rows[r];
      out.jobs.push_back(j.job_no);
      for (const Place& p : places)
        page.texts.push_back({line, p.column, p.width, platform::Utf8FromCp932(PrintCell(p.kind, j, p.display))});
    }
    // line already stands one past the last record, so two lines stay empty before this text.
    if (pg + 1 == counts.size()) page.texts.push_back({line + 2, 0, 0, "*** End of List ***"});
    out.pages.push_back(std::move(page));
  }
  return out;
}

}  // namespace monitor
