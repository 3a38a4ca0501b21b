// The job-net file (".jnt"): one reader for every program that loads a job
// net into a JobNetModel, and the R6.00 writer.
//
// The text is CP932, lines end with CR LF; sections "[NET_INFORMATION]",
// "[NET_ENVIRONMENT]" and "[EXECUTION]" hold lines "key = value". Levels R1,
// R2, R3, R5 and R6 are read; the writer always writes R6.00:
//
//   [NET_INFORMATION]
//     VERSION = R6.00
//     REVISION = 0003
//     STATUS = E
//     FILENAME = sample.jnt
//   (empty line)
//   [NET_ENVIRONMENT]
//     NAME = value
//   (empty line)
//   [EXECUTION]
//     BOX_NO = n
//   (empty line)
//     #BOX = 1
//       key = value          (four blanks; the keys of WriteJobNetText)
//   (empty line)
//
// The programs that read it differ in a few limits and in how they report a
// refusal. Those differences are ReadOptions fields; a refusal is returned
// as a ReadFailure naming what was wrong, which each caller turns into its
// own numbers (DesignerMessagesFor, ToolErrorFor).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/jobnet/jobnet_model.h"

namespace jobnet {

enum class Section { None, Information, Environment, Execution };

enum class ReadFault {
  None,
  // The file and its lines.
  OpenFailed,  // detail: errno
  Empty,
  NulByte,
  LineTooLong,   // 64000 bytes without a line end
  KeyTooLong,    // line key over 999 bytes
  ValueTooLong,  // line value over 999 bytes
  BadByte,       // a byte that is no character, or a CR without LF
  // Sections.
  InformationNotFirst,
  EnvironmentMisplaced,
  ExecutionMisplaced,
  UnknownSection,
  KeyOutsideSection,
  MissingExecution,
  // [NET_INFORMATION].
  InformationEmpty,
  InformationDuplicate,  // key names it
  VersionUnsupported,
  RevisionLength,
  RevisionDigits,
  StatusBad,
  FileNameBad,
  InformationUnknownKey,
  // [NET_ENVIRONMENT].
  EnvironmentEmpty,
  EnvironmentLimit,
  // [EXECUTION].
  ExecutionEmptyKey,
  BoxNoDuplicate,
  BoxNoDigits,
  BoxNoLimit,
  BoxDigits,
  BoxLimit,
  BoxZero,
  BoxDuplicate,    // used twice or beyond BOX_NO
  BoxMisplaced,    // before BOX_NO, or the box before it has no adr
  R1KeyMisplaced,  // col, typ, refn, refp outside a box
  R1KeyUnknown,
  KeyUnknown,
  KeyDuplicate,     // key names it; also a key before BOX_NO or outside a box
  KeyTooLongValue,  // key names it
  KeyBadValue,      // key names it
  AdrNegative,
  // The checks after the lines.
  BoxMissing,
  SameCell,
  LinkUnknownBox,
  PredecessorNotBefore,
  SuccessorNotAfter,
  TooManyLinks,
};

struct ReadFailure {
  ReadFault fault = ReadFault::None;
  Section section = Section::None;
  std::string key;  // for the per-key faults
  int box = 0;      // number of the current box (for #BOX faults the one before)
  int level = 0;    // format level 1, 2, 3, 5 or 6 once VERSION was read
  int detail = 0;   // errno of OpenFailed
  bool ok() const { return fault == ReadFault::None; }
};

struct ReadOptions {
  JobNetLimits limits;              // grid and box count limits
  std::size_t textLimit = 255;      // exec, para, dir, outfile, iconfilename and their rec_ forms
  std::size_t fileNameLimit = 255;  // FILENAME
  // exectype, rec_exectype: true reads them only in R6 files (ignored
  // elsewhere, unchecked); false reads them from R3, R6 values 0 to 2.
  bool exectypeOnlyR6 = false;
  // An extension made by a rec_ text key starts with "overwrite" output:
  // at every level (true), or only at R2, which has no rec_outfiletype (false).
  bool recoveryOverwriteAnyLevel = false;
};

// The designer's rules (its settings give the grid and box limits).
ReadOptions DesignerReadOptions(const JobNetLimits& limits = {});
// The bulk-replace command's rules: 256 boxes, 64 columns, 40 rows.
ReadOptions ToolReadOptions();

struct [[nodiscard]] ReadResult {
  ReadFailure failure;
  bool droppedOffGrid = false;  // boxes outside the grid were deleted
};

// Reads a whole job-net text into the model. On failure the model is left
// as it was.
ReadResult ReadJobNetText(std::string_view text, const ReadOptions& options, JobNetModel& model);
ReadResult ReadJobNetFile(const std::string& path, const ReadOptions& options, JobNetModel& model);

// Splits one line (without its CR LF) into key and value: 1 a line with
// "=", 2 a line without (its text as key), 0 a comment; 9 key too long,
// 10 value too long, 11 a bad byte. With trim off only the blanks before
// the key are dropped.
int SplitKeyValueLine(std::string_view line, std::string* key, std::string* value, bool trim = true);

// The designer's message numbers for a refusal, in the order shown: a
// refused line gives 55, 54 or 53 by its section and then 51; anything
// else gives 51 alone.
std::vector<int> DesignerMessagesFor(const ReadFailure& failure);
// The bulk-replace command's error number (1001-1085, 2009-2011; the
// errno of a failed open).
int ToolErrorFor(const ReadFailure& failure);

enum class CompletenessRule {
  Designer,  // JobNetModel::IsJobNetComplete
  Tool,      // IsNetComplete
};

struct WriteOptions {
  std::string fileName;       // FILENAME, the file's own name
  bool raiseRevision = true;  // designer: revision + 1 (9999 stays)
  CompletenessRule completeness = CompletenessRule::Designer;
  // Designer: norv only with endcond set, errv "#CONTINUE" without it and
  // div_norv only on a code branch. Tool: each as stored.
  bool designerValueRules = true;
};

WriteOptions DesignerWriteOptions(std::string fileName);
WriteOptions ToolWriteOptions(std::string fileName);

// The bulk-replace command's completeness: connector numbers pair up, every
// box is named, no recovery run without a recovery job, every branch has one
// predecessor and a successor.
bool IsNetComplete(const JobNetModel& model);

// Builds the R6.00 text. Updates the model's revision and status to what
// was written.
std::string WriteJobNetText(JobNetModel& model, const WriteOptions& options);

// Writes a file so that it is either the old or the new content: a
// temporary file in the same folder, flushed, renamed over the target.
// The file keeps the owner, group and mode of the file it replaces (or of
// permissionsOf, when the old file was moved away first); a new file gets
// the mode any new file of the user gets (0666 less the umask). 0 or the
// errno of the step that failed; the target is untouched then.
int ReplaceFileAtomically(const std::string& path, std::string_view content, const std::string& permissionsOf = {});

}  // namespace jobnet
