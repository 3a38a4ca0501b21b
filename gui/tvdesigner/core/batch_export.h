// The batch-file export: the job net as a batch file that runs its jobs
// one after the other through tvsubmit (which waits for each job and
// passes on its exit code). Branches become IF tests on exit codes,
// variables or files; recovery jobs become labelled sections that failing
// jobs jump to; tvexitcode carries exit codes across lines through small
// code files named B.N (B the output file's base name followed by
// %_TAVO_CURJOBNO%, N the box's index in three digits; B.999 the run's).
//
// The export expects a net that passes CheckDivergeLinks: below a branch
// the net is a tree.
#pragma once

#include <string>

#include "libs/common/jobnet/jobnet_model.h"

namespace designer {

struct BatchExport {
  bool ok = false;
  std::string text;
  bool invalidRange = false;  // some normal-end range was replaced (message 58)
};

// outputName: the batch file's own name (B is taken from it).
BatchExport BuildJobNetBatch(const jobnet::JobNetModel& model, const std::string& outputName);

// The end-code texts of the box dialogs: hexadecimal digits to the
// unsigned decimal text of their value modulo 2^32 (false, unchanged,
// for any other character); and decimal 0 to 2147483647 to "%08lx".
bool HexToDecimalText(std::string& text);
bool DecimalToHexText(std::string& text);

}  // namespace designer
