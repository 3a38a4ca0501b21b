// The job-net CSV file: the designer's CSV export and the converter's
// input (libtvnetconv, the designer's CSV import, tvcsv2net) are one format
// with one writer and one reader here, so a net the designer exports
// converts back to the same net.
//
// Layout (CP932, CR LF after every line, fields separated by "," without
// blanks; every field in double quotes except the markers and the column
// header; a quote inside a model text is doubled):
//   [INFO],"VERSION=R6.00","REVISION=0003","STATUS=E","FILENAME=x.jnt"
//   [ENV],"NAME=value",...
//   [EXEC],"BOX_NO=n"
//   BOX1,BOX2,行列,...        the column header: 33 labels (R6.00), 31 (R5.00), 29 (R3.00)
//   "0","","(row,col)","kind word",...   one line per box, 32 fields (33 with a recovery job)
//   "i,j(T)"                   one line per link, 0-based indexes, after all boxes
// The version 300 layout has no marker lines, no cell and fewer columns
// (25); its reader places the boxes after their predecessors.
//
// Coded words come in three wordings (Japanese, English keywords, digit
// codes); the reader takes all three. The writer's choice of words follows
// the designer's CSVOutputMode setting.
//
// What the CSV cannot carry: the time-out minutes of a box whose time-out
// is off, a normal-end value of a box whose end rule is off (the job-net
// file drops those too), the keep-order mark of a link and the icon bits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/common/jobnet/jobnet_model.h"

namespace jobnet {

enum class CsvWording { Japanese = 0, English = 1, Digits = 2 };

struct CsvWriteOptions {
  int version = 600;  // 600, 500, 300; any other: the R3.00 fallback layout
  CsvWording wording = CsvWording::Japanese;
  std::string fileName;  // the job net's own file name, for [INFO]
};

struct [[nodiscard]] CsvWriteResult {
  std::string text;
  int boxesWritten = 0;
};

// BuildJobNetCsv (versions 600, 500 and the fallback) and
// BuildJobNetCsvV300 (version 300) in one: the model is left as found.
CsvWriteResult BuildJobNetCsv(const JobNetModel& model, const CsvWriteOptions& options);

struct [[nodiscard]] CsvReadResult {
  bool ok = false;
  int line = 0;         // the line of the fault, 1-based
  std::string problem;  // what was wrong
};

// Reads either layout into an empty model (limits as set in it). Fields
// longer than their widths are an error, unless cutToWidth is set.
CsvReadResult ReadJobNetCsv(std::string_view text, JobNetModel& model, bool cutToWidth = false);

// One CSV line as its fields (a field in double quotes may hold commas and
// doubled quotes; double-byte characters are taken whole); false for an
// unclosed quote.
bool SplitCsvFields(std::string_view line, std::vector<std::string>* out);

// Whether the text looks like this format (an [INFO] line or the version
// 300 header first).
bool IsJobNetCsv(std::string_view text);

}  // namespace jobnet
