// The logic of the monitor's small settings dialogs, without widgets:
// the operating-environment form (what it reads from and writes to
// tavowatch.ini, its checks and what changes when it is applied), the
// print options with their margins, and the counting of the receive window.
#pragma once

#include <string>
#include <vector>

#include "gui/tvmonitor/core/monitor_records.h"

#include "gui/tvmonitor/core/settings.h"

namespace monitor {

// The working copy of the operating-environment dialog. Numbers stay as
// typed until they are checked.
struct EnvForm {
  bool update_mode = false;
  std::string auto_sec;
  bool start_day_mode = false;
  std::string start_day;
  bool run_dir = false, run_mac = false;
  std::string mac_name;
  bool tool_bar = true, stat_bar = true;
  int update_color = 0, update_type = 0;  // -1: nothing selected
  bool edit_sel = false;
  std::string edit;
  bool job_nest = true, detail_nest = false;
  bool vexo = false;
  bool org_time_mode = false;
  std::string org_time;
  int ruler_type = 0;  // 0 narrow, 1 wide
  bool operator==(const EnvForm&) const = default;
};

// [ENV_MAX] MAX_Sec/MAX_Day, [ENV_MINI] MIN_Sec/MIN_Day.
struct EnvRanges {
  int min_sec = 10, max_sec = 3600;
  int min_day = 0, max_day = 100;
};
EnvRanges ReadEnvRanges(const std::string& watch_file);

EnvForm EnvFormOf(const MonitorSettings& s);
// The dialog filled from [ENV_DEF] (button "既定値"); the hidden-job
// choice and the detail nesting end cleared.
EnvForm EnvDefaults(const std::string& watch_file);

// Turning automatic update off puts at least 10 back into the seconds.
void UncheckAutoUpdate(EnvForm* f);
// Turning off the nesting of started jobs clears the detail nesting.
void SetJobNest(EnvForm* f, bool on);
// One step (delta +1 or -1) of a spin over its field: the field's number
// moved and held to low..high; a field holding no number starts at low.
std::string SpinField(const std::string& text, int delta, int low, int high);

// The checks of OK and "登録": 0, or message 160 (seconds, tab 0),
// 161 (days, tab 0), 162 (base hour, tab 1); 1 when the colour or the
// type is not selected (the dialog stays, no message).
int CheckEnvForm(const EnvForm& f, const EnvRanges& r, int* tab);

// What applying changed (the caller acts on each).
struct EnvChanges {
  bool tool_bar = false, status_bar = false;  // shown state changed
  bool full_request = false;                  // start date, vexo or JobNest
  bool close_dependents = false;
  bool repaint = false;            // colour or type
  bool gantt_scale = false;        // ruler, base-hour mode or hour
  bool gantt_scroll_home = false;  // base-hour mode or hour
  bool detail_rebuild = false;     // DetailNest alone
};
// OK: copies the checked form into the settings. Call after CheckEnvForm
// returned 0.
EnvChanges ApplyEnvForm(const EnvForm& f, MonitorSettings* s);
// "登録": writes the form's keys to tavowatch.ini (the running settings
// are left alone). False when a write failed.
bool RegisterEnvForm(const EnvForm& f, bool ex_use, const std::string& watch_file);

// The [FONT] record of the list font (LOGFONT fields).
struct FontRecord {
  long height = 0, width = 0, escapement = 0, orientation = 0, weight = 400;
  int italic = 0, underline = 0, strike_out = 0, char_set = 128, out_precision = 0, clip_precision = 0, quality = 0,
      pitch_and_family = 1;  // fixed pitch
  std::string face;
};
// Writes Height, Width, Escapement, Orientation, Weight ("%ld"), Italic,
// Underline, StrikeOut, CharSet, OutPrecision, ClipPrecision, Quality,
// PitchAndFamily ("%d") and FaceName.
bool WriteFontRecord(const FontRecord& f, const std::string& watch_file);

// The print options: bits 1 page number, 2 print date, 4 title; margins
// in millimetres.
struct PrintOptions {
  int bits = 7;
  int top = 10, bottom = 10, left = 10;
};
// "実行": 0 and the options set, or message 180/181/182 for the first
// margin that is empty, not a number or outside 0..50 (margins before it
// are kept).
int CheckPrintForm(bool page, bool date, bool title, const std::string& top, const std::string& bottom,
                   const std::string& left, PrintOptions* out);

// Page layout of a printed list, in lines of the printer font. The header
// (title, date and "Page:%u" on line 1) takes lines 0..4 when any header
// bit is set, else the column titles alone on line 1; record lines follow
// in multiples of four, three lines stay free at the bottom.
int PrintFirstRecordLine(int bits);
int PrintRecordsPerPage(int lines_per_page, int bits);
// Records on each page for a list of `records` entries; a page that fills
// exactly starts one more page, which carries the end-of-list line.
std::vector<int> PaginatePrint(int records, int lines_per_page, int bits);
// The page number text at the header's right end.
std::string PrintPageText(unsigned page);
// Print width in characters of a column kind (display width for texts).
int PrintWidth(int kind, int display_width);
// A CP932 text cut to at most `bytes` bytes, never inside a double-byte
// character. The printed title keeps 31 bytes.
std::string TruncateMbcs(const std::string& cp932, int bytes);
// The printed field (CP932) of a job for a column kind, in the kind's print
// format (`width` is the display width of the text kinds, cut to it).
std::string PrintCell(int kind, const JobEntry& j, int width);

// The receive window's counting (window message 1044).
class ReceiveProgress {
 public:
  ReceiveProgress(bool bar, unsigned long max_jobs) : bar_(bar), max_(max_jobs) {}
  // 1 records received, 2 job queues received, 3 initialising.
  void Update(int what, long count);
  // The maximum of monitored jobs, once the service has said it.
  void set_maximum(unsigned long max_jobs) { max_ = max_jobs; }
  const std::string& text() const { return text_; }  // CP932
  int position() const { return position_; }         // 0..20
  bool bar() const { return bar_; }

 private:
  bool bar_;
  unsigned long max_;
  std::string text_;
  int position_ = 0;
  bool counting_ = false;
};

}  // namespace monitor
