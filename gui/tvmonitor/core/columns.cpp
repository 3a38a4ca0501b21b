/*
 * Describes list columns by a kind number and turns job and queue records into the texts shown
 * under them. The kind is both the index into kKinds and kCsvTitles and the case label in JobCell,
 * QueueCell and CsvCell, so all of these have to agree. A column set comes from ReadColumns, which
 * falls back to DefaultColumns, and goes back to the ini file through WriteColumns. CSV heading
 * and data lines are both built by CsvRow, so their fields line up.
 */
#include "gui/tvmonitor/core/columns.h"

#include <cstdio>
#include <ctime>

#include "gui/tvmonitor/core/search.h"
#include "platform/gui/settings_binder.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

struct KindInfo {
  const char* title;
  const char* dialog_title;
  int width;
  int max;  // 0: fixed
};

// The position in this table is the kind number that the ini file stores, so reordering entries
// would change the meaning of saved sets. The blanks in a title count too: for resizable kinds
// WidthRange takes the title's byte length as the minimum width.
const KindInfo kKinds[kColumnKinds] = {
    {"業務名", "業務名　　　", 16, 32},  {"日付 ", "日付　　　　", 6, 0},     {"開始 ", "開始　　　　", 6, 0},
    {"終了 ", "終了　　　　", 6, 0},     {"経過時間", "経過時間　　", 10, 0}, {"状態    ", "状態　　　　", 9, 0},
    {"終了ｺｰﾄﾞ", "終了コード　", 10, 0}, {"ﾕｰｻﾞ名", "ユーザ名　　", 8, 40},   {"ｼﾞｮﾌﾞｷｭｰ", "ジョブキュー", 8, 15},
    {"稼働ﾏｼﾝ", "稼働マシン　", 8, 15},  {"投入ﾏｼﾝ", "投入マシン　", 8, 15},  {"優先順位", "優先順位　　", 10, 0},
    {"ｼﾞｮﾌﾞ名", "ジョブ名　　", 16, 32}, {"CPU時間", "CPU時間　　 ", 12, 0},  {"user", "user CPU　　", 6, 0},
    {"min MEM", "min MEM　　 ", 10, 0},  {"max MEM", "max MEM　　 ", 10, 0},  {"ｼﾞｮﾌﾞNO", "ジョブNO　　", 10, 0},
    {"起動", "起動　　　　", 5, 0},
};

bool ValidKind(int k) { return k >= 0 && k < kColumnKinds; }

// "%02d/%02d" (month, day) or "%02d:%02d" (hour, minute) of a local time.
std::string Time(DWORD t, bool date, const char* bad) {
  const std::time_t tt = t;
  std::tm tm{};
  // Fails when the year does not fit in tm. A time of 0 is not a failure and formats as the epoch,
  // so a caller that wants a placeholder for it has to test first, as JobCell does.
  if (!localtime_r(&tt, &tm)) return bad;
  char buf[32];
  if (date) std::snprintf(buf, sizeof buf, "%02d/%02d", tm.tm_mon + 1, tm.tm_mday);
  else std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// Texts stay CP932, as the records and this file's literals are.
const std::string& Utf(const std::string& cp932) { return cp932; }

}  // namespace

const char* ColumnTitle(int kind) { return ValidKind(kind) ? kKinds[kind].title : ""; }
const char* ColumnDialogTitle(int kind) { return ValidKind(kind) ? kKinds[kind].dialog_title : ""; }
int DefaultWidth(int kind) { return ValidKind(kind) ? kKinds[kind].width : 0; }
bool Resizable(int kind) { return ValidKind(kind) && kKinds[kind].max != 0; }

// For a fixed kind both ends are the default width, so kind 1 gives {6, 6}; an invalid kind gives
// {0, 0}.
std::pair<int, int> WidthRange(int kind) {
  if (!Resizable(kind)) return {DefaultWidth(kind), DefaultWidth(kind)};
  // The size is in bytes, and a kanji takes two in CP932: the three characters of kind 0 make the
  // range {6, 32}.
  const int min = static_cast<int>(std::string_view(kKinds[kind].title).size());
  return {min, kKinds[kind].max};
}

// The queue kinds listed here are the ones QueueCell has a text for; a kind added to one needs
// adding to the other, or its cells stay blank.
bool Offered(ListType type, int kind) {
  if (!ValidKind(kind)) return false;
  if (type == ListType::Jobs) return true;
  switch (kind) {
    case 0:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
    case 17: return true;
    default: return false;
  }
}

// The order here is the display order, not kind order: kind 18 stands right after kind 4. Kinds 13
// to 17 are left out of the job default.
ColumnSet DefaultColumns(ListType type) {
  static const int kJob[] = {0, 1, 2, 3, 4, 18, 5, 6, 7, 8, 9, 10, 11, 12};
  static const int kQueue[] = {8, 0, 5, 7, 10, 12, 17};
  ColumnSet set;
  if (type == ListType::Jobs)
    for (int k : kJob) set.push_back({k, DefaultWidth(k)});
  else
    for (int k : kQueue) set.push_back({k, DefaultWidth(k)});
  return set;
}

// The extra character per column is part of the sum: the default queue set has widths totalling 75
// in 7 columns, so the line is 2 + 75 + 7 = 84.
int LineWidth(ListType type, const ColumnSet& set) {
  int w = type == ListType::Jobs ? 4 : 2;
  for (const Column& c : set) w += c.width + 1;
  return w;
}

// The set is taken whole or not at all: one unreadable entry drops the columns already read and
// returns the default.
ColumnSet ReadColumns(const std::string& ini, ListType type, bool* bad) {
  const char* section = type == ListType::Jobs ? "Dsplay" : "DsplayQ";
  *bad = false;
  const platform::gui::SettingsBinder file(ini);
  int count = 0;
  // Text that does not begin with a number counts as 0, which the range check below turns into the
  // default set.
  if (std::sscanf(file.Text(section, "Col_Cnt", "0", 255).c_str(), "%d", &count) != 1) count = 0;
  ColumnSet set;
  // A set holds at most one column per kind.
  if (count <= 0 || count > kColumnKinds) {
    *bad = true;
    return DefaultColumns(type);
  }
  for (int i = 1; i <= count; ++i) {
    char key[24];
    std::snprintf(key, sizeof key, "Column_%d", i);
    int kind = -1, width = 0;
    if (std::sscanf(file.Text(section, key, "", 255).c_str(), "%d,%d", &kind, &width) != 2 || !ValidKind(kind)) {
      *bad = true;
      return DefaultColumns(type);
    }
    // Fixed kinds take their own width; the others the file's (a width
    // below one character becomes the default).
    if (!Resizable(kind) || width <= 0 || width > 256) width = DefaultWidth(kind);
    set.push_back({kind, width});
  }
  return set;
}

bool WriteColumns(const std::string& ini, ListType type, const ColumnSet& set) {
  const char* section = type == ListType::Jobs ? "Dsplay" : "DsplayQ";
  const platform::gui::SettingsBinder file(ini);
  bool ok = file.Put(section, "Col_Cnt", static_cast<long long>(set.size()));
  // Running over all 20 keys, not just the set's size, clears entries left by an earlier, longer
  // set.
  for (int i = 1; i <= 20; ++i) {
    char key[24];
    std::snprintf(key, sizeof key, "Column_%d", i);
    std::string v;
    if (static_cast<std::size_t>(i) <= set.size())
      v = std::to_string(set[i - 1].kind) + "," + std::to_string(set[i - 1].width);
    // Put stands before ok so that the remaining keys are still written after one fails; the
    // result is true only if every write succeeded.
    ok = file.Put(section, key, v) && ok;
  }
  return ok;
}

std::string JobCell(int kind, const JobEntry& j) {
  char buf[64];
  switch (kind) {
    case 0: return Utf(j.business);
    case 1: return j.start ? Time(j.start, true, "**/**") : "**/**";
    case 2: return j.start ? Time(j.start, false, "**:**") : "**:**";
    case 3: return j.end ? Time(j.end, false, "**:**") : "";
    case 4: return j.state == kJobStateUnknown ? "" : SecondsToHms(j.elapsed);
    case 5: return kJobStateWords[j.state];
    case 6:
      // Tested before the active states, so 5 and 6 show their event id even if IsActiveJobState
      // accepts them. Jobs that are active, in state 9 or unknown have a blank cell; the rest show
      // the end code in hex.
      if (j.state == 5 || j.state == 6) return "(" + Utf(j.event_id) + ")";
      if (IsActiveJobState(j.state) || j.state == 9 || j.state == kJobStateUnknown) return "";
      std::snprintf(buf, sizeof buf, "%08x", j.end_code);
      return buf;
    case 7: return Utf(j.user);
    case 8: return Utf(j.queue);
    case 9: return Utf(j.runner);
    case 10: return Utf(j.submitter);
    case 11: {
      static const char* const kWords[] = {"REALTIME", "HIGH", "NORMAL", "IDLE", "不明"};
      // A priority outside 0 to 4 is shown with the last word of the table.
      return kWords[j.priority >= 0 && j.priority <= 4 ? j.priority : 4];
    }
    case 12: return Utf(j.job_name);
    case 13:
      // The dashes last only while the job is active; afterwards the CPU time is shown. Kinds 14
      // to 16 show dashes in every state when has_children is 1.
      if (j.has_children == 1 && IsActiveJobState(j.state)) return "------------";
      // Splits milliseconds: 3723004 gives 01:02:03.004. Hours are not wrapped at 24.
      std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", j.cpu / 3600000, j.cpu % 3600000 / 60000,
                    j.cpu % 60000 / 1000, j.cpu % 1000);
      return buf;
    case 14:
      if (j.has_children == 1) return "--- %";
      std::snprintf(buf, sizeof buf, "%03u %%", j.user_cpu);
      return buf;
    case 15:
    case 16:
      if (j.has_children == 1) return "----- KB";
      // Both memory kinds share this line; 1234567 shows as 01234 KB.
      std::snprintf(buf, sizeof buf, "%05u KB", (kind == 15 ? j.min_mem : j.max_mem) / 1000);
      return buf;
    case 17: std::snprintf(buf, sizeof buf, "%010u", j.job_no); return buf;
    case 18: return j.start_method == 0 ? "-----" : j.start_method == 1 ? "ｻｰﾋﾞｽ" : "ﾛｸﾞｵﾝ";
  }
  return "";
}

std::string QueueCell(int kind, const QueueEntry& q) {
  char buf[32];
  switch (kind) {
    // The asterisk marks entries for which by_schedule() holds.
    case 0: return (q.by_schedule() ? "*" : "") + Utf(q.business);
    case 5: return kQueueStateWords[q.state];
    case 7: return Utf(q.user);
    case 8: return Utf(q.queue);
    case 10: return Utf(q.submitter);
    case 12: return Utf(q.job_name);
    case 17: std::snprintf(buf, sizeof buf, "%010u", q.job_no); return buf;
  }
  return "";
}

namespace {

// Kept apart from the header titles in kKinds because these have no padding blanks and kinds 14
// and 18 have longer names. The order is again the kind number.
const char* const kCsvTitles[kColumnKinds] = {"業務名",  "日付",     "開始",    "終了",         "経過時間",
                                              "状態",    "終了ｺｰﾄﾞ", "ﾕｰｻﾞ名",  "ｼﾞｮﾌﾞｷｭｰ",     "稼働ﾏｼﾝ",
                                              "投入ﾏｼﾝ", "優先順位", "ｼﾞｮﾌﾞ名", "CPU時間",      "user CPU",
                                              "min MEM", "max MEM",  "ｼﾞｮﾌﾞNO", "ｼﾞｮﾌﾞ起動方式"};

// A fixed word of the system, quoted as it stands.
std::string Word(const std::string& w) { return "\"" + w + "\","; }
// A text of a record: quotes doubled, formulas defused.
std::string Text(const std::string& t) { return CsvField(t) + ","; }

// Every path returns its field with the closing comma, even for an empty one, because CsvRow just
// joins the results and a missing comma would shift the later columns.
std::string CsvCell(int kind, const JobEntry& j) {
  char buf[32];
  // Out-of-range states become unknown, which keeps the index into kJobStateWords within 0 to
  // kJobStateUnknown.
  const int state = j.state >= 0 && j.state <= kJobStateUnknown ? j.state : kJobStateUnknown;
  const bool no_stats = j.has_children == 1;  // 1: the record carries no statistics
  switch (kind) {
    case 0: return Text(j.business);
    case 1: return Word(Time(j.start, true, "00/00"));
    case 2: return Word(Time(j.start, false, "00:00"));
    case 3: return j.end == 0 ? "," : Word(Time(j.end, false, "00:00"));
    case 4: return state == kJobStateUnknown ? "," : Word(SecondsToHms(j.elapsed));
    case 5: return Word(kJobStateWords[state]);
    case 6:
      if (state == 5 || state == 6) {
        std::string id;
        // The quotes are doubled here by hand because the parentheses belong inside the quoted
        // field: ab"c becomes "(ab""c)".
        for (char ch : j.event_id) id += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        return "\"(" + id + ")\",";
      }
      if (IsActiveJobState(state) || state == 9 || state == kJobStateUnknown) return ",";
      std::snprintf(buf, sizeof buf, "%08x", j.end_code);
      return Word(buf);
    case 7: return Text(j.user);
    case 8: return Text(j.queue);
    case 9: return Text(j.runner);
    case 10: return Text(j.submitter);
    case 11: {
      static const char* const kWords[] = {"REALTIME", "HIGH", "NORMAL", "IDLE", "不明"};
      return Word(kWords[j.priority >= 0 && j.priority <= 4 ? j.priority : 4]);
    }
    case 12: return Text(j.job_name);
    case 13:
      if (no_stats && IsActiveJobState(state)) return ",";
      // Statistics go out as plain numbers without units or padding, here the milliseconds
      // themselves, where JobCell formats them for reading.
      return std::to_string(j.cpu) + ",";
    case 14: return no_stats ? "," : std::to_string(j.user_cpu) + ",";
    case 15: return no_stats ? "," : std::to_string(j.min_mem / 1000) + ",";
    case 16: return no_stats ? "," : std::to_string(j.max_mem / 1000) + ",";
    case 17: return std::to_string(j.job_no) + ",";
    case 18: return Word(j.start_method == 1 ? "ｻｰﾋﾞｽ" : j.start_method == 2 ? "ﾛｸﾞｵﾝ" : "-----");
  }
  return ",";
}

std::string EndLine(std::string line) {
  // Removes one comma only. If the last field is empty, the comma before it stays and the field
  // count is kept; an empty set gives a bare line end.
  if (!line.empty() && line.back() == ',') line.pop_back();
  return line + "\r\n";
}

// field is called with valid kinds only, which CsvHeading relies on when it indexes kCsvTitles
// directly. An invalid kind in the set is skipped in heading and data alike.
template <class Field>
std::string CsvRow(const ColumnSet& shown, bool all, Field field) {
  std::string line;
  if (all) {
    for (int k = 0; k < kColumnKinds; ++k) line += field(k);
  } else {
    for (const Column& c : shown)
      if (ValidKind(c.kind)) line += field(c.kind);
  }
  return EndLine(std::move(line));
}

}  // namespace

const char* CsvTitle(int kind) { return ValidKind(kind) ? kCsvTitles[kind] : ""; }

std::string CsvHeading(const ColumnSet& shown, bool all) {
  return CsvRow(shown, all, [](int k) { return std::string(kCsvTitles[k]) + ","; });
}

std::string CsvLine(const JobEntry& j, const ColumnSet& shown, bool all) {
  return CsvRow(shown, all, [&j](int k) { return CsvCell(k, j); });
}

// The result is never empty. For example, kind 0x8005 adds kNet then kSch, while 0xC005 adds only
// kRpt, since the repeating bit 0x4000 suppresses the net picture.
std::vector<JobMark> RowMarks(const JobEntry& j, bool job_nest, bool detail_nest) {
  std::vector<JobMark> out;
  if (j.has_children == 1 && job_nest && (j.parent == 0 || detail_nest)) out.push_back(JobMark::kDtl);
  const bool repeating = (j.kind & 0x4000) != 0, continued = (j.kind & 0x2000) != 0;
  if (!repeating && (j.kind & 0x0F) == 5) out.push_back(continued ? JobMark::kCon : JobMark::kNet);
  if ((j.kind & 0x1000) != 0 && !j.output_file.empty()) out.push_back(JobMark::kOut);
  if ((j.kind & 0x8000) != 0) out.push_back(!repeating ? JobMark::kSch : continued ? JobMark::kRptC : JobMark::kRpt);
  else if (out.empty()) out.push_back(JobMark::kNml);
  return out;
}

}  // namespace monitor
