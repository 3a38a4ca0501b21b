/*
 * Computes the button grid from pixel sizes and an item count, then answers where a button lies,
 * which one a point hits and how far the rows may scroll. LayoutButtons makes the GridLayout that
 * the placing, hit and scrolling functions read, and ButtonAt and HitTest must be given the same
 * GridMetrics again. Zero columns means that no button fits, and it is tested before each division
 * by the column count. CaptionLines stands apart and only splits text.
 */
#include "gui/tvpanelgui/core/grid_layout.h"

#include <algorithm>

#include "platform/text/text.h"

namespace panel {

GridLayout LayoutButtons(const GridMetrics& m, int client_width, int client_height, int count, int selection,
                         bool scrollbar_shown) {
  GridLayout g;
  int width = client_width;
  const int sw = m.reserve_scrollbar ? m.scrollbar_width : 0;
  if (m.reserve_scrollbar && scrollbar_shown) width += m.scrollbar_width;
  // Columns: the most n with n*W + (n-1)*HS below the width less 1.5 gaps.
  const int room = width - (3 * m.hgap) / 2 - sw;
  // With the default metrics and a width of 400, room is 400 - 48 - 16 = 336; two buttons need 232
  // and three need 364, so there are 2 columns.
  int n = 0;
  while ((n + 1) * m.width + n * m.hgap < room) ++n;
  g.columns = n;
  g.left = (width - (n - 1) * (m.width + m.hgap) - m.width - sw) / 2;
  if (m.reserve_scrollbar && !scrollbar_shown) g.left += m.border;
  g.top = m.vgap + m.top_margin;
  // Rows: the first needs H, each further one VS + H.
  int space = client_height - g.top;
  for (;;) {
    const int need = g.rows == 0 ? m.height : m.vgap + m.height;
    if (space < need) {
      if (space > 0) {
        ++g.rows;
        g.partial = true;
      }
      break;
    }
    space -= need;
    ++g.rows;
    // A rest no larger than the gap would show no part of another button, so it adds no partial
    // row. With the defaults, height 400 gives 3 full rows and 4 pixels over, while height 300
    // gives 2 full rows and a partial third.
    if (space <= m.vgap) break;
  }
  if (!g.partial) g.bottom_rest = client_height - g.rows * (m.vgap + m.height) - m.top_margin;
  if (g.columns == 0) return g;
  g.total_rows = (std::max(count, 1) - 1) / g.columns + 1;
  // Offsets the extra row that max_first adds for a partial layout: with 5 rows of items and one
  // cut row shown, max_first is 4 + 1 - 1 = 4, the last row.
  if (g.partial && g.rows == 1) g.total_rows = std::max(g.total_rows - 1, 0);
  if (selection >= 0) {
    const int r = selection / g.columns + 1;
    // Puts the selected row last among the fully visible ones. For row 4 with 3 rows shown,
    // first_row is 1, or 2 when the third row is cut.
    if (!g.partial) g.first_row = r < g.rows ? 0 : r - g.rows;
    else if (r < g.rows - 1) g.first_row = 0;
    else g.first_row = g.rows == 1 ? r - g.rows : r - g.rows + 1;
  }
  g.max_first = std::max(g.total_rows + (g.partial ? 1 : 0) - g.rows, 0);
  g.first_row = std::clamp(g.first_row, 0, g.max_first);
  return g;
}

ButtonPos ButtonAt(const GridMetrics& m, const GridLayout& g, int index) {
  ButtonPos p;
  if (g.columns == 0 || index < 0) return p;
  p.x = (m.width + m.hgap) * (index % g.columns) + g.left;
  const int row = index / g.columns - g.first_row;
  p.y = row * (m.height + m.vgap) + g.top;
  p.visible = row >= 0 && row < g.rows;
  return p;
}

bool InFullRows(const GridLayout& g, int index) {
  if (g.columns == 0 || index < 0) return false;
  const int row = index / g.columns - g.first_row;
  // A lone cut row has full_rows() of 0, which would make no item count as in view.
  const int full = g.rows == 1 ? 1 : g.full_rows();
  return row >= 0 && row < full;
}

int HitTest(const GridMetrics& m, const GridLayout& g, int count, int x, int y, int skip) {
  if (g.columns == 0) return -1;
  const int first = g.first_row * g.columns;
  const int last = std::min(count, (g.first_row + g.rows) * g.columns);
  for (int i = first; i < last; ++i) {
    if (i == skip) continue;
    const ButtonPos p = ButtonAt(m, g, i);
    // With a gap of 0 neighbours share an edge, and the lower index wins.
    if (x >= p.x && x <= p.x + m.width && y >= p.y && y <= p.y + m.height) return i;
  }
  return -1;
}

int PageRows(const GridLayout& g) { return g.partial && g.rows > 1 ? g.rows - 1 : g.rows; }

int ScrolledRow(const GridLayout& g, int delta_rows) { return std::clamp(g.first_row + delta_rows, 0, g.max_first); }

std::vector<std::string> CaptionLines(const std::string& caption) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  auto blank = [&](std::size_t at) {
    return caption[at] == ' ' || caption[at] == '\t' || caption[at] == '\n' || caption[at] == '\r';
  };
  while (i < caption.size()) {
    while (i < caption.size() && blank(i)) ++i;
    if (i >= caption.size()) break;
    const std::size_t start = i;
    while (i < caption.size() && !blank(i)) i = platform::NextChar(caption, i);
    std::string word = caption.substr(start, std::min(i, caption.size()) - start);
    // At most 80 characters a line.
    std::size_t chars = 0, cut = 0;
    while (cut < word.size() && chars < 80) {
      cut = platform::NextChar(word, cut);
      ++chars;
    }
    // The rest of a longer word is dropped, not carried to another line, since i already stands
    // behind the word.
    word.resize(std::min(cut, word.size()));
    lines.push_back(word);
  }
  return lines;
}

}  // namespace panel
