// Opening and saving job nets: the designer's two file drivers. A job net
// is read through libs/common/jobnet's reader (the engine's and the tools' own);
// CSV files come in through the converter library's TvConvertJNT.
//
// A save is made safe step by step: an existing target first gets its
// ".bak" copy (a second name of the file, or the file itself renamed
// where the file system has no second names); a probe file shows that the
// folder can be written; a scratch file of the text's full size shows
// there is room; the text then replaces the target whole, through a
// flushed temporary file in the same folder that takes the old file's
// owner, group and mode (a new file gets the user's usual mode). Any
// failure puts the backup back, so the target is the old file or the new
// one, never half of either. Every saved job-net file gets its icon
// companion (".jic") beside it, written the same way.
//
// What the drivers say goes through FileDriverHost by message number (the
// shell's string table holds the texts).
#pragma once

#include <cstdint>
#include <string>

#include "libs/common/jobnet/jobnet_csv.h"

namespace designer {

class JobNetDocument;

// Open kinds.
inline constexpr int kOpenJobNet = 17;  // chosen in the open dialog
inline constexpr int kOpenCsv = 20;     // a CSV file, converted
// Save forms: 0x01 job-net, 0x02 batch file, 0x04 CSV; 0x40 asks first.
inline constexpr int kSaveJobNet = 33;
inline constexpr int kSaveJobNetAs = 65;
inline constexpr int kSaveBatchAs = 66;
inline constexpr int kSaveCsvAs = 68;

class FileDriverHost {
 public:
  virtual ~FileDriverHost() = default;
  // A numbered message; the table knows its kind.
  virtual void Message(int number) = 0;
  // A yes-or-no question; true for Yes.
  virtual bool Ask(int number) = 0;
  // A short text in the status bar's message pane.
  virtual void Status(int number) = 0;
  // The wait cursor: on once the file to read is known, off when the load
  // ends, whatever its result.
  virtual void Busy(bool /*on*/) {}
  // The open and save dialogs; false when cancelled.
  virtual bool ChooseOpenPath(int kind, std::string* path) = 0;
  virtual bool ChooseSavePath(int form, const std::string& folder, const std::string& name, std::string* path) = 0;
};

// The converter's entry point: (owner, CSV path, job-net path, 1, 7) -> 1
// when converted.
using ConvertFunction = int (*)(void*, const char*, const char*, int, int);

struct FileOptions {
  int csvVersion = 600;
  jobnet::CsvWording csvWording = jobnet::CsvWording::Japanese;
  std::string tempFolder = "/tmp";
  ConvertFunction convert = nullptr;  // the converter library's TvConvertJNT
};

// 1 when a job net was loaded into the document (path then holds what was
// read; after a CSV import it is empty and the net is marked modified).
int LoadJobNetFile(JobNetDocument& doc, FileDriverHost& host, std::string* path, int kind, const FileOptions& options);
// 1 when saved (for the "as" forms path receives the target).
int SaveJobNetFile(JobNetDocument& doc, FileDriverHost& host, std::string* path, int form, const FileOptions& options);

// The box's icon bits from its icon file, else its program (none when
// neither gives an icon image).
void ApplyBoxIcon(jobnet::Box& box);

// The helpers of the drivers.
struct FileNameParts {
  std::string name;    // name and extension
  std::string folder;  // without a final separator
};
FileNameParts SetCurrentFileName(const std::string& path);
std::string BackupPathOf(const std::string& path);                          // the text from the last "." becomes ".bak"
std::string WithExtension(const std::string& name, const char* extension);  // ".bat", ".csv"
// The ".jic" companion: "%%6.00%%<own name>%%<boxes>" CR LF, then per box
// its number, 0x0C, the bits' length, 0x0C, the bits, 0x0C, CR LF.
std::string IconCompanionText(const jobnet::JobNetModel& model, const std::string& companionName);

}  // namespace designer
