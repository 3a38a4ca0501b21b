// The column catalogue of the monitor's lists (nineteen kinds with their
// header titles, default widths and width ranges), the column sets of the
// job lists and the queue lists as tavowatch.ini keeps them ([Dsplay] and
// [DsplayQ]: Col_Cnt, Column_n = "kind,width"), and the cell texts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gui/tvmonitor/core/monitor_records.h"

namespace monitor {

inline constexpr int kColumnKinds = 19;

struct Column {
  int kind = 0;
  int width = 0;  // characters
  bool operator==(const Column&) const = default;
};
using ColumnSet = std::vector<Column>;

enum class ListType { Jobs = 0, Queue = 1 };

// Header title of a kind (CP932, trailing blanks included).
const char* ColumnTitle(int kind);
// The title padded with ideographic spaces as the column dialogs show it.
const char* ColumnDialogTitle(int kind);
int DefaultWidth(int kind);
bool Resizable(int kind);  // 0, 7, 8, 9, 10, 12
// Width range of a resizable kind: the title's length in CP932 bytes up to
// the kind's maximum.
std::pair<int, int> WidthRange(int kind);
// Kinds the column dialog offers for a list type.
bool Offered(ListType type, int kind);

ColumnSet DefaultColumns(ListType type);
// 4 (jobs) or 2 (queues) plus width + 1 per column.
int LineWidth(ListType type, const ColumnSet& set);

// Reads the set of a list type from tavowatch.ini; *bad is set when the
// set was unusable (message 13) and the default is returned.
ColumnSet ReadColumns(const std::string& ini, ListType type, bool* bad);
// Writes Col_Cnt, Column_1..n and empties Column_n+1..20.
bool WriteColumns(const std::string& ini, ListType type, const ColumnSet& set);

// The pictures of a job row's mark cell, in the order they are combined
// (the first drawn, each further one laid over it): started jobs (with
// JobNest, for a top-level job or with DetailNest), a job net or a
// continued one (not repeating), kept output with a name, and the
// schedule's pictures (plain, repeating, repeating continued); the plain
// picture when nothing else applies.
enum class JobMark { kNml, kDtl, kNet, kOut, kSch, kCon, kRpt, kRptC };
std::vector<JobMark> RowMarks(const JobEntry& j, bool job_nest, bool detail_nest);

// Cell texts (CP932) of a job and of a queued job for a column kind.
std::string JobCell(int kind, const JobEntry& j);
std::string QueueCell(int kind, const QueueEntry& q);

// CSV export of a job list (CP932, as the system's files are). all: every
// kind 0..18 in kind order, else the shown column set in its order. Each
// field is followed by a comma and the line's last comma becomes CR LF.
// Texts from the records are quoted with their quotes doubled, and one
// that a spreadsheet would take as a formula gets an apostrophe first.
const char* CsvTitle(int kind);
std::string CsvHeading(const ColumnSet& shown, bool all);
std::string CsvLine(const JobEntry& j, const ColumnSet& shown, bool all);

}  // namespace monitor
