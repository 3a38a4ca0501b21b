/*
 * Carries the values of the settings dialogs between text fields, running settings and the ini
 * file, and formats jobs for printing. An EnvForm is filled from the settings or the ini defaults,
 * edited as text, checked by CheckEnvForm, and then applied to the settings or registered in the
 * file. The print functions work out page sizes, column widths and cell texts, which have to agree
 * with each other. ReceiveProgress is the one part that keeps state from call to call.
 */
#include "gui/tvmonitor/core/dialog_forms.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "gui/tvmonitor/core/search.h"
#include "platform/gui/settings_binder.h"

namespace monitor {

namespace {

// A whole signed decimal number; false for empty or trailing text.
bool Parse(const std::string& s, long* out) {
  // Leading blanks and a sign pass, as strtol takes them, but "12a" and "12 " fail. On failure
  // *out keeps its old value, so callers must test the result before using it.
  if (s.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != 0) return false;
  *out = v;
  return true;
}

}  // namespace

EnvRanges ReadEnvRanges(const std::string& watch_file) {
  EnvRanges r;
  const platform::gui::SettingsBinder ini(watch_file);
  r.max_sec = ini.Int("ENV_MAX", "MAX_Sec", 3600);
  r.max_day = ini.Int("ENV_MAX", "MAX_Day", 100);
  r.min_sec = ini.Int("ENV_MINI", "MIN_Sec", 10);
  r.min_day = ini.Int("ENV_MINI", "MIN_Day", 0);
  return r;
}

EnvForm EnvFormOf(const MonitorSettings& s) {
  EnvForm f;
  f.update_mode = s.auto_update;
  f.auto_sec = std::to_string(s.auto_sec);
  f.start_day_mode = s.start_day_mode;
  f.start_day = std::to_string(s.start_day);
  f.run_dir = s.run_dir;
  f.run_mac = s.run_mac;
  f.mac_name = s.mac_name;
  f.tool_bar = s.tool_bar;
  f.stat_bar = s.status_bar;
  f.update_color = s.update_color;
  f.update_type = s.update_type;
  f.edit_sel = s.edit_sel;
  f.edit = s.edit;
  f.job_nest = s.job_nest;
  // Detail nesting counts only under job nesting; SetJobNest, ApplyEnvForm and RegisterEnvForm
  // keep the same rule.
  f.detail_nest = s.job_nest && s.detail_nest;
  f.vexo = s.vexo;
  f.org_time_mode = s.org_time_mode;
  f.org_time = std::to_string(s.org_time);
  f.ruler_type = s.ruler_type == 0 ? 0 : 1;
  return f;
}

EnvForm EnvDefaults(const std::string& watch_file) {
  const platform::gui::SettingsBinder ini(watch_file);
  // A value as the dialog's fields hold it: at most room bytes (259 at most).
  auto key = [&](const char* k, std::size_t room, const char* def) {
    return ini.Text("ENV_DEF", k, def, std::min<std::size_t>(room, 259));
  };
  // Only the first character counts: "1" and "10" are on, while "2" and an empty value are off.
  auto flag = [&](const char* k, std::size_t room, const char* def) { return key(k, room, def).substr(0, 1) == "1"; };
  auto number = [&](const char* k, std::size_t room) {
    long v = 0;
    // Text that is no whole number reads as 0, the same as a missing key.
    return Parse(key(k, room, "0"), &v) ? static_cast<int>(v) : 0;
  };
  EnvForm f;
  f.update_mode = flag("UpdateMode", 1, "0");
  f.auto_sec = key("AutoSec", 2, "30");
  f.start_day_mode = flag("StartDayMode", 1, "0");
  f.start_day = key("StartDay", 1, "0");
  f.tool_bar = flag("ToolBar", 2, "0");
  f.stat_bar = flag("StatBar", 2, "0");
  f.run_dir = flag("RunDir", 2, "0");
  f.run_mac = flag("RunMac", 2, "0");
  f.mac_name = key("MacName", 15, "0");
  f.update_color = number("UpdateColor", 15);
  // An index outside the choices falls back to the first one, so the defaults pass the colour
  // check of CheckEnvForm.
  if (f.update_color < 0 || f.update_color > 9) f.update_color = 0;
  f.update_type = number("UpdateType", 15);
  if (f.update_type < 0 || f.update_type > 2) f.update_type = 0;
  f.org_time_mode = flag("OrgTimeMode", 2, "0");
  f.org_time = key("OrgTime", 1, "0");
  f.ruler_type = number("RulerType", 2) == 0 ? 0 : 1;
  f.edit_sel = flag("EditSel", 2, "0");
  f.edit = key("Edit", 256, "0");
  // The test is turned round compared with flag: whatever does not begin with "0" is on, so "2" or
  // an empty value still means nesting.
  f.job_nest = key("JobNest", 2, "1").substr(0, 1) != "0";
  f.detail_nest = false;
  f.vexo = false;
  return f;
}

void UncheckAutoUpdate(EnvForm* f) {
  f->update_mode = false;
  long v = 0;
  // The floor is a fixed 10, not the minimum from the ini file. "5", "abc" and an empty field
  // become "10", while "45" stays.
  if (!Parse(f->auto_sec, &v) || v < 10) f->auto_sec = "10";
}

void SetJobNest(EnvForm* f, bool on) {
  f->job_nest = on;
  // This works one way: turning the nesting back on does not bring the detail nesting back.
  if (!on) f->detail_nest = false;
}

std::string SpinField(const std::string& text, int delta, int low, int high) {
  long v = 0;
  if (!Parse(text, &v)) return std::to_string(low);
  // std::clamp needs low <= high, so a high below low is raised to low. With 10..3600, "30" and +1
  // give "31", and "5" and -1 give "10".
  return std::to_string(std::clamp<long>(v + delta, low, std::max(low, high)));
}

int CheckEnvForm(const EnvForm& f, const EnvRanges& r, int* tab) {
  long v = 0;
  // A number is checked only while its mode is on. Empty seconds or days pass, because
  // ApplyEnvForm reads them as 10 and 0; an empty base hour has no such meaning and fails below.
  // The first failure wins, and tab is written only together with a message.
  if (f.update_mode && !f.auto_sec.empty() && (!Parse(f.auto_sec, &v) || v < r.min_sec || v > r.max_sec)) {
    *tab = 0;
    return 160;
  }
  if (f.start_day_mode && !f.start_day.empty() && (!Parse(f.start_day, &v) || v < r.min_day || v > r.max_day)) {
    *tab = 0;
    return 161;
  }
  if (f.org_time_mode && (!Parse(f.org_time, &v) || v < 0 || v > 23)) {
    *tab = 1;
    return 162;
  }
  if (f.update_color < 0 || f.update_color > 9 || f.update_type < 0 || f.update_type > 2) return 1;
  return 0;
}

EnvChanges ApplyEnvForm(const EnvForm& f, MonitorSettings* s) {
  EnvChanges c;
  long v = 0;
  // Empty means 10 seconds, while text that is no number keeps the running value.
  const int sec = f.auto_sec.empty() ? 10 : (Parse(f.auto_sec, &v) ? static_cast<int>(v) : s->auto_sec);
  const int days = f.start_day.empty() ? 0 : (Parse(f.start_day, &v) ? static_cast<int>(v) : s->start_day);
  const int hour = Parse(f.org_time, &v) && v >= 0 && v <= 23 ? static_cast<int>(v) : s->org_time;
  // All comparisons read the old settings, so they must stay above the assignments that begin with
  // auto_update; moved below them, they would find hardly any change.
  c.tool_bar = f.tool_bar != s->tool_bar;
  c.status_bar = f.stat_bar != s->status_bar;
  // The day count matters only while the mode is on: going from 3 to 5 days asks for a new list,
  // but with the mode off before and after the difference is ignored.
  if (f.start_day_mode != s->start_day_mode || (f.start_day_mode && days != s->start_day))
    c.full_request = c.close_dependents = true;
  c.repaint = f.update_color != s->update_color || f.update_type != s->update_type;
  const bool hour_changed = f.org_time_mode != s->org_time_mode || (f.org_time_mode && hour != s->org_time);
  c.gantt_scale = hour_changed || f.ruler_type != s->ruler_type;
  c.gantt_scroll_home = hour_changed;
  if (f.vexo != s->vexo) c.full_request = c.close_dependents = true;
  // A changed JobNest already asks for the full list, so a change of the detail nesting is
  // reported only when JobNest stays the same.
  if (f.job_nest != s->job_nest) c.full_request = c.close_dependents = true;
  else if (f.detail_nest != s->detail_nest) c.detail_rebuild = true;

  s->auto_update = f.update_mode;
  // The number is stored only with its mode on, so one typed and then switched off leaves the old
  // setting in place. Days and base hour work the same way.
  if (f.update_mode) s->auto_sec = sec;
  s->start_day_mode = f.start_day_mode;
  if (f.start_day_mode) s->start_day = days;
  s->run_dir = f.run_dir;
  s->run_mac = f.run_mac;
  s->mac_name = f.mac_name;
  s->tool_bar = f.tool_bar;
  s->status_bar = f.stat_bar;
  s->update_color = f.update_color;
  s->update_type = f.update_type;
  s->edit_sel = f.edit_sel;
  s->edit = f.edit;
  s->job_nest = f.job_nest;
  s->detail_nest = f.job_nest && f.detail_nest;
  s->vexo = s->ex_use && f.vexo;
  s->org_time_mode = f.org_time_mode;
  if (f.org_time_mode) s->org_time = hour;
  s->ruler_type = f.ruler_type;
  return c;
}

bool RegisterEnvForm(const EnvForm& f, bool ex_use, const std::string& watch_file) {
  const platform::gui::SettingsBinder ini(watch_file);
  bool ok = true;
  // The write stands before && ok so that it runs even after an earlier failure. In the other
  // order the first failed key would stop all later ones.
  auto put = [&](const char* sec, const char* key, const std::string& v) { ok = ini.Put(sec, key, v) && ok; };
  auto put_flag = [&](const char* sec, const char* key, bool on) { ok = ini.PutFlag(sec, key, on) && ok; };
  long v = 0;
  // Without ex_use the key is not written, and whatever the file holds for it stays.
  if (ex_use) put_flag("VEXO", "vexo", f.vexo);
  put_flag("ENV", "DetailNest", f.job_nest && f.detail_nest);
  put_flag("ENV", "ToolBar", f.tool_bar);
  put_flag("ENV", "StatBar", f.stat_bar);
  put_flag("ENV", "RunDir", f.run_dir);
  put_flag("ENV", "RunMac", f.run_mac);
  if (f.run_mac) put("ENV", "MacName", f.mac_name);
  put_flag("ENV", "UpdateMode", f.update_mode);
  // The value goes through Parse and back to text, so " 45" is stored as "45"; empty or unreadable
  // text is stored as 10.
  if (f.update_mode) put("ENV", "AutoSec", std::to_string(f.auto_sec.empty() ? 10 : (Parse(f.auto_sec, &v) ? v : 10)));
  put_flag("ENV", "StartDayMode", f.start_day_mode);
  if (f.start_day_mode)
    put("ENV", "StartDay", std::to_string(f.start_day.empty() ? 0 : (Parse(f.start_day, &v) ? v : 0)));
  put("ENV", "UpdateColor", std::to_string(f.update_color));
  put("ENV", "UpdateType", std::to_string(f.update_type));
  put_flag("ENV", "OrgTimeMode", f.org_time_mode);
  if (f.org_time_mode) put("ENV", "OrgTime", std::to_string(Parse(f.org_time, &v) ? v : 0));
  put("ENV", "RulerType", f.ruler_type == 0 ? "0" : "1");
  put_flag("ENV", "EditSel", f.edit_sel);
  put("ENV", "Edit", f.edit);
  put_flag("ENV", "JobNest", f.job_nest);
  return ok;
}

bool WriteFontRecord(const FontRecord& f, const std::string& watch_file) {
  const platform::gui::SettingsBinder ini(watch_file);
  bool ok = true;
  // As in RegisterEnvForm, a failed key does not stop the rest; it only makes the result false.
  auto put = [&](const char* key, const std::string& v) { ok = ini.Put("FONT", key, v) && ok; };
  put("Height", std::to_string(f.height));
  put("Width", std::to_string(f.width));
  put("Escapement", std::to_string(f.escapement));
  put("Orientation", std::to_string(f.orientation));
  put("Weight", std::to_string(f.weight));
  put("Italic", std::to_string(f.italic));
  put("Underline", std::to_string(f.underline));
  put("StrikeOut", std::to_string(f.strike_out));
  put("CharSet", std::to_string(f.char_set));
  put("OutPrecision", std::to_string(f.out_precision));
  put("ClipPrecision", std::to_string(f.clip_precision));
  put("Quality", std::to_string(f.quality));
  put("PitchAndFamily", std::to_string(f.pitch_and_family));
  put("FaceName", f.face);
  return ok;
}

int PrintFirstRecordLine(int bits) { return (bits & 7) ? 5 : 2; }

// With 60 lines and all header bits, (60 - 5 - 3) / 4 gives 13 groups, so 52 records. With 10
// lines the division gives 0 and the floor of 1 applies.
int PrintRecordsPerPage(int lines_per_page, int bits) {
  const int h = PrintFirstRecordLine(bits);
  // A page too small for four record lines still carries one, so the
  // printing always moves on.
  return std::max(1, ((lines_per_page - h - 3) / 4) * 4);
}

// With 52 records per page, 60 records give {52, 8}, 52 give {52, 0} and none give {0}, so there
// is at least one page. The loop ends because PrintRecordsPerPage returns at least 1.
std::vector<int> PaginatePrint(int records, int lines_per_page, int bits) {
  const int per = PrintRecordsPerPage(lines_per_page, bits);
  std::vector<int> pages;
  int left = std::max(0, records);
  do {
    const int n = std::min(left, per);
    pages.push_back(n);
    left -= n;
    if (left == 0 && n < per) break;
  } while (true);
  return pages;
}

std::string PrintPageText(unsigned page) {
  char b[24];
  std::snprintf(b, sizeof b, "Page:%u", page);
  return b;
}

// The fixed widths match the texts PrintCell builds, such as 10 for the "%010u" job number and 12
// for "HH:MM:SS.mmm". Change a format there and its width here together.
int PrintWidth(int kind, int display_width) {
  switch (kind) {
    case 1:
    case 2:
    case 3:
    case 14:
    case 18: return 5;
    case 4:
    case 6:
    case 11:
    case 15:
    case 16: return 8;
    case 5: return 9;
    case 13: return 12;
    case 17: return 10;
    default: return display_width;
  }
}

// The text is walked from its start because a second byte can have the same value as a first byte,
// so the cut position alone does not show where a character begins. Two double-byte characters cut
// to 3 bytes leave 2. A negative limit gives an empty text.
std::string TruncateMbcs(const std::string& cp932, int bytes) {
  std::size_t i = 0;
  while (i < cp932.size()) {
    const unsigned char b = static_cast<unsigned char>(cp932[i]);
    const std::size_t len = ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) ? 2 : 1;
    // The second test drops a first byte that stands alone at the end of the text.
    if (i + len > static_cast<std::size_t>(std::max(0, bytes)) || i + len > cp932.size()) break;
    i += len;
  }
  return cp932.substr(0, i);
}

namespace {

// Month/day or hour:minute of a time in local time; "00/00" or "00:00"
// when it cannot be converted.
std::string PrintTime(DWORD t, bool date) {
  const std::time_t tt = t;
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return date ? "00/00" : "00:00";
  char b[16];
  // tm_mon counts from 0, hence the + 1 for the month.
  std::snprintf(b, sizeof b, date ? "%02d/%02d" : "%02d:%02d", date ? tm.tm_mon + 1 : tm.tm_hour,
                date ? tm.tm_mday : tm.tm_min);
  return b;
}

// Pads but never cuts; text already longer than the field comes back whole.
std::string PadTo(std::string s, std::size_t bytes) {
  if (s.size() < bytes) s.append(bytes - s.size(), ' ');
  return s;
}

}  // namespace

std::string PrintCell(int kind, const JobEntry& j, int width) {
  char b[64];
  const bool stats = j.has_children != 1;  // 1: the record carries no statistics
  switch (kind) {
    case 0: return TruncateMbcs(j.business, width);
    case 7: return TruncateMbcs(j.user, width);
    case 8: return TruncateMbcs(j.queue, width);
    case 9: return TruncateMbcs(j.runner, width);
    case 10: return TruncateMbcs(j.submitter, width);
    case 12: return TruncateMbcs(j.job_name, width);
    case 1: return PrintTime(j.start, true);
    case 2: return PrintTime(j.start, false);
    // An end time of 0 means no end yet and prints as blanks, not as the start of the epoch.
    case 3: return j.end == 0 ? std::string(5, ' ') : PrintTime(j.end, false);
    case 4: return j.state == kJobStateUnknown ? std::string(8, ' ') : SecondsToHms(j.elapsed);
    case 5: {
      // A state outside the word table is shown as the unknown one, which keeps the index within
      // bounds.
      const int s = j.state >= 0 && j.state <= kJobStateUnknown ? j.state : kJobStateUnknown;
      return PadTo(TruncateMbcs(kJobStateWords[s], 9), 9);
    }
    case 6:
      // In states 5 and 6 the column shows the awaited event, not an end code: six characters in
      // brackets fill the width of 8. A longer id is not cut.
      if (j.state == 5 || j.state == 6) return "(" + PadTo(j.event_id, 6) + ")";
      if (IsActiveJobState(j.state) || j.state == 9 || j.state == kJobStateUnknown) return std::string(8, ' ');
      std::snprintf(b, sizeof b, "%08x", j.end_code);
      return b;
    case 11: {
      static const char* const kWords[] = {"REALTIME", "HIGH", "NORMAL", "IDLE", "不明"};
      // Index 4 serves both for priority 4 and for values out of range.
      return PadTo(kWords[j.priority >= 0 && j.priority <= 4 ? j.priority : 4], 8);
    }
    case 13:
      // Only an active job shows dashes here; one that is no longer active prints its cpu value
      // even without statistics.
      if (!stats && IsActiveJobState(j.state)) return "------------";
      // The value is in milliseconds: 3723004 prints as 01:02:03.004. The widths are minimums, so
      // 100 hours or more make the cell wider.
      std::snprintf(b, sizeof b, "%02u:%02u:%02u.%03u", j.cpu / 3600000, j.cpu % 3600000 / 60000, j.cpu % 60000 / 1000,
                    j.cpu % 1000);
      return b;
    case 14:
      if (!stats) return "--- %";
      std::snprintf(b, sizeof b, "%03u %%", j.user_cpu);
      return b;
    case 15:
    case 16:
      if (!stats) return "----- KB";
      // Divides by 1000, not 1024: 2048000 prints as "02048 KB".
      std::snprintf(b, sizeof b, "%05u KB", (kind == 15 ? j.min_mem : j.max_mem) / 1000);
      return b;
    case 17: std::snprintf(b, sizeof b, "%010u", j.job_no); return b;
    case 18: return TruncateMbcs(j.start_method == 1 ? "ｻｰﾋﾞｽ" : j.start_method == 2 ? "ﾛｸﾞｵﾝ" : "-----", 5);
  }
  return "";
}

int CheckPrintForm(bool page, bool date, bool title, const std::string& top, const std::string& bottom,
                   const std::string& left, PrintOptions* out) {
  // The bits are set before the margins are checked, so they change even when a message is
  // returned.
  out->bits = (page ? 1 : 0) | (date ? 2 : 0) | (title ? 4 : 0);
  struct Field {
    const std::string& text;
    int* into;
    int message;
  } const fields[] = {{top, &out->top, 180}, {bottom, &out->bottom, 181}, {left, &out->left, 182}};
  for (const Field& f : fields) {
    long v = 0;
    // The order of the fields decides the message: top "10" with bottom "60" returns 181, with top
    // already stored and left untouched.
    if (!Parse(f.text, &v) || v < 0 || v > 50) return f.message;
    *f.into = static_cast<int>(v);
  }
  return 0;
}

void ReceiveProgress::Update(int what, long count) {
  char buf[64];
  switch (what) {
    case 1:
      // The factor 19 keeps the last step for the job queues: 50 of 200 gives 950 / 200 = 4, and
      // all 200 give 19. The product is taken in 64 bits so that a large count does not overflow,
      // and a maximum of 0 gives 0 instead of a division by zero.
      position_ = max_ == 0 ? 0 : static_cast<int>(static_cast<unsigned long long>(count < 0 ? 0 : count) * 19 / max_);
      // More records than the maximum would run past the bar: 300 of 200 gives 28 and is held at
      // 20.
      if (position_ > 20) position_ = 20;
      if (bar_) std::snprintf(buf, sizeof buf, "%ld 件", count);
      else std::snprintf(buf, sizeof buf, "%ld 件/%ld 件", count, static_cast<long>(max_));
      text_ = buf;
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "ジョブキュー %ld個", count);
      text_ = buf;
      position_ = 20;
      // Ends the round, so the next initialising step sets the bar back to 0.
      counting_ = false;
      break;
    case 3:
      text_ = "初期化";
      // Only the first initialising step of a round resets the bar; a repeated one changes the
      // text and leaves the position reached so far.
      if (!counting_) {
        position_ = 0;
        counting_ = true;
      }
      break;
    default: break;
  }
}

}  // namespace monitor
