// What the box dialogs and the small dialogs edit, without widgets: each
// dialog fills its form from the record, its widgets edit the form, and on
// OK the form's store function checks it and writes the record (0) or
// names the message that keeps the dialog open. Tests fill the forms.
#pragma once

#include <string>
#include <vector>

#include "libs/common/jobnet/jobnet_model.h"

namespace designer {

// The abnormal-end actions of the job dialog's list, in its order.
enum class EndAction { Continue, Terminate, KillAll, TerminateRecovery, KillAllRecovery, Mail, Alert };

// The normal job dialog (also event send and receive, and the tool jobs
// whose own dialogs fall back to it).
struct JobBoxForm {
  std::string name, exec, para, dir, que, iconFile;
  int iconId = 0;
  bool watch = false;
  bool append = true;  // else overwrite
  std::string outfile;
  bool timeLimit = false;
  std::string hours = "0", minutes = "0";
  int startMethod = 0;  // 0 none, 1 service account, 2 logged-on user
  bool endRule = false;
  bool decimal = false;
  std::string low, high;
  EndAction action = EndAction::Continue;
  // The recovery job (the recovery dialog edits it); defined once a
  // recovery job was completed or the box had one.
  bool recoveryDefined = false;
  jobnet::BoxExtension recovery;
  // A reversed range is stored only when the user agreed (question 670).
  bool reversedRangeAccepted = false;
};

JobBoxForm JobFormFrom(const jobnet::BoxRecord& r);
// 0 stored; else 60 no job name, 65 a bad end code, 670 a reversed range
// not yet agreed to, 66 no recovery job, 68 a bad time limit.
int StoreJobForm(const JobBoxForm& f, jobnet::BoxRecord* r);
// The end-code check of StoreJobForm alone: 0, 65 or 670 (always 0 while
// the end-code rule is off).
int CheckJobEndCodes(const JobBoxForm& f);
// The decimal and hexadecimal radios: converts both end codes; 0 done,
// 65 when one cannot be converted (the form is then unchanged).
int SwitchEndCodeBase(JobBoxForm& f, bool decimal);
// The same on two texts in the base *decimal (the job and the branch
// dialogs): codes from 0 to 2147483647 switch, anything else is 65 and
// leaves the texts and the base as they were.
int SwitchEndCodeTexts(std::string* low, std::string* high, bool* decimal, bool toDecimal);

// The up-down control that the hours and minutes of a time limit share:
// one step (+1 or -1) of the field it serves. Minutes wrap into the hours
// (59 up: 0 and an hour more; 0 down: 59 and an hour less), hours wrap
// between 1000 and 0; a field that reads as no number counts as 1.
void StepTimeLimit(std::string* hours, std::string* minutes, bool minutesField, int delta);

// The recovery job dialog.
struct RecoveryForm {
  std::string name, exec, para, dir, que, outfile;
  bool watch = false, append = false;
  bool timeLimit = false;
  std::string hours = "0", minutes = "0";
  int startMethod = 0;
};
RecoveryForm RecoveryFormFrom(const jobnet::BoxExtension& e);
// 0 stored; 60 no job, 68 a bad time limit.
int StoreRecoveryForm(const RecoveryForm& f, jobnet::BoxExtension* e);

enum class BranchKind { Code, Parameter, File };

struct BranchForm {
  std::string name;
  BranchKind kind = BranchKind::Code;
  bool decimal = false;
  std::string low, high;
  std::string variable, value;
  std::string file;
  bool emptyIsMissing = false;
  bool reversedRangeAccepted = false;
};
BranchForm BranchFormFrom(const jobnet::BoxRecord& r);
// 0 stored; 71 no name, 65 a bad or missing end code, 670 a reversed
// range, 70 a parameter without name or value, 69 a file branch without file.
int StoreBranchForm(const BranchForm& f, jobnet::BoxRecord* r);

// The connector dialog: the number, unique per side.
struct ConnectorForm {
  bool from = true;
  std::string number = "1";
};
ConnectorForm ConnectorFormFrom(const jobnet::BoxRecord& r, const jobnet::JobNetModel& m, int maxJoinBox);
// 0 stored; 77 not a number in 1..maxJoinBox, 76 taken by another box of
// the side. slot: the box being edited (-1 for a new one).
int StoreConnectorForm(const ConnectorForm& f, const jobnet::JobNetModel& m, int slot, int maxJoinBox,
                       jobnet::BoxRecord* r);

// The job-net environment: entries "NAME = value".
struct EnvironmentForm {
  std::vector<std::string> entries;
  std::string name, value;  // the two edits
  // "更新": 0 done, 82 no name, 83 no value, 84 a 101st entry.
  int Update();
  void Remove(int index);
  // Whether OK must first ask (660): the edits hold a line not in the list.
  bool PendingEdit() const;
};

// The layout and print zoom: 20 to 200 percent (72 otherwise).
struct ZoomForm {
  bool print = false;
  int percent = 100;
  std::string text;  // as typed; empty: percent
  int Store();
};

// The operating-environment settings.
struct SettingsForm {
  bool toolBar = true, statusBar = true, extended = true, dropOpensFile = true, backupMenu = true;
  void Defaults() { toolBar = statusBar = extended = dropOpensFile = backupMenu = true; }
};

// Standard output as the record's flags hold it: watched or not, appended
// (else overwritten; neither direction set counts as appended).
std::uint32_t OutFlags(bool watch, bool append);
void ReadOutFlags(std::uint32_t flags, bool* watch, bool* append);

// How a tool job runs beside its command (the alert and mail dialogs, and
// without the time limit the event dialogs): standard output, the time
// limit, the start method; for a box or for a recovery job.
struct JobRunForm {
  bool watch = false, append = true;
  std::string outfile;
  bool timeLimit = false;
  std::string hours = "0", minutes = "0";
  int startMethod = 0;
};
JobRunForm RunFormOf(const jobnet::BoxRecord& r);
JobRunForm RunFormOf(const jobnet::BoxExtension& e);
// 0 stored, 68 a bad time limit (nothing stored then). An empty output
// file keeps the one stored.
int StoreRunForm(const JobRunForm& f, jobnet::BoxRecord* r);
int StoreRunForm(const JobRunForm& f, jobnet::BoxExtension* e);

// The tool jobs, which differ only in their command name.
bool IsToolJob(const jobnet::BoxRecord& r, const char* command);
// The file name of a command without folder and extension, cut to a box
// name (32 bytes).
std::string JobNameFromCommand(const std::string& command);
// The folder of a command ("" for a bare name, "/" for one in the root).
std::string DirectoryOfCommand(const std::string& command);

// A box not yet defined takes its shape from the kind list (0 job, 1 event
// send, 2 event receive, 3 branch, 4 string search, 5 connector FROM, 6
// connector TO, 7 and up the tool jobs) before its dialog opens: a branch
// or a connector stays what it is for the job kinds; a connector turns FROM
// or TO for 5 and 6; the branch kind changes nothing. The recovery bits are
// kept.
void PrepareUndefinedBox(jobnet::BoxRecord& record, int currentKind);

}  // namespace designer
