// The button grid of the business menu, without a window: how many
// buttons a row holds, the rows shown, where a button lies, which rows are
// scrolled past, hit tests and the lines of a caption. The view paints what
// this decides; every number is in pixels of the view's client area.
#pragma once

#include <string>
#include <vector>

namespace panel {

struct GridMetrics {
  int width = 100, height = 100;  // W, H: one button
  int hgap = 32, vgap = 32;       // HS, VS
  int top_margin = 0;             // T, the menu's own
  bool reserve_scrollbar = true;  // StatusWidth
  int scrollbar_width = 16;       // SW when reserved
  int border = 1;
};

struct GridLayout {
  int columns = 0;  // C; 0 when not one button fits
  int rows = 0;     // R, a partly visible last row included
  bool partial = false;
  int left = 0;  // L
  int top = 0;   // TM = VS + T
  int bottom_rest = 0;
  int total_rows = 0;
  int first_row = 0;  // F
  int max_first = 0;  // M; 0: no scrolling
  bool scrollbar() const { return max_first > 0; }
  // Rows fully visible.
  int full_rows() const { return partial ? rows - 1 : rows; }
};

// Lays the grid out for a client area. scrollbar_shown: the bar is shown
// now with a maximum above 0 (its width is then given back, so the layout
// does not change when the bar comes and goes). selection: -1 or the item
// whose row comes into view.
GridLayout LayoutButtons(const GridMetrics& m, int client_width, int client_height, int count, int selection,
                         bool scrollbar_shown);

struct ButtonPos {
  int x = 0, y = 0;
  bool visible = false;  // in the visible rows
};
ButtonPos ButtonAt(const GridMetrics& m, const GridLayout& g, int index);
// Whether the item lies in a fully visible row (the last row counts when it
// is the only one).
bool InFullRows(const GridLayout& g, int index);
// The item whose rectangle (edges included) holds the point, among the
// count items of the visible rows; -1 for none. skip: never hit (the item
// being dragged).
int HitTest(const GridMetrics& m, const GridLayout& g, int count, int x, int y, int skip = -1);

// The first row the grid may scroll to for a step: line (+1 / -1) or page
// (+R / -R, R - 1 with a partial row), kept within 0..M.
int ScrolledRow(const GridLayout& g, int delta_rows);
int PageRows(const GridLayout& g);

// The caption's lines: blanks, tabs and line feeds at either end dropped,
// every run of them between words a line break, each line at most 80
// characters (CP932 bytes counted by character).
std::vector<std::string> CaptionLines(const std::string& caption);

}  // namespace panel
