// The job submission dialogs without their widgets: the fields and the
// detail block (priority, keeping of the standard output, run-time limit,
// start method) turned into the submission request, with the dialogs'
// messages; and the command line of the job-net viewers.
#pragma once

#include <string>
#include <vector>

#include "gui/tvmonitor/core/job_detail.h"
#include "gui/tvmonitor/core/monitor_session.h"

namespace monitor {

struct SubmitDetail {
  int priority = 2;     // 0 REALTIME .. 3 IDLE
  int output_mode = 0;  // 0 none, 1 overwrite, 2 append, 3/4 the same to a named file
  bool limit_on = false;
  DWORD limit_minutes = 1;
  int start_method = 0;
  std::string output_file;
};

// The detail dialog's fields on "設定": 0 and the new block, or message 81.
struct DetailFields {
  int priority = 2;
  bool keep_output = false;
  bool append = false;
  std::string output_file;
  bool limit_on = false;
  std::string hours, minutes;
  int start_method = 0;
};
int ApplyDetailFields(const DetailFields& f, SubmitDetail* d);
// The time field that message 81 sends the focus to: 1 the hours (not a
// number or above 1000, checked first), 2 the minutes (not a number or 60
// and above), 0 none (also while the limit is off).
int BadTimeField(const DetailFields& f);
// One step (delta +1 or -1) of the up-down control beside the time fields,
// bound to the field last entered: on the minutes 60 gives 00 and one hour
// more (1000 wrapping to 0), -1 gives 59 and one hour less (0 wrapping to
// 1000); on the hours 1001 gives 0 and -1 gives 1000. A field holding no
// number counts as 0. The fields come back as the dialog writes them
// ("%ld" hours, "%02ld" minutes).
void StepTimeFields(std::string* hours, std::string* minutes, bool on_minutes, int delta);
DetailFields DetailFieldsOf(const SubmitDetail& d);

// Texts CP932.
struct SubmitFields {
  std::string business, job, parameters, run_dir, queue;
};
struct SubmitSettings {
  bool run_dir = true;                    // [ENV] RunDir
  bool fixed_queue = false;               // [ENV] RunMac
  std::string fixed_queue_name;           // [ENV] MacName
  std::string computer;                   // this computer, upper case
  std::string server{}, rights_server{};  // for the queue chooser
};
struct SubmitBuild {
  int message = 0;  // 80 empty job name
  // A field longer than its request field keeps (255 bytes: a path given
  // by a drop, a file chooser or an inserted file name): which one, and
  // nothing is built. Such a text is refused, never sent cut. 1 the job
  // name, 2 the parameters, 3 the run directory; 0 none.
  int too_long = 0;
  Submission job;
  int follow_up = 0;  // 2 to this computer, 3 another
};
SubmitBuild BuildSubmission(const SubmitFields& f, const SubmitDetail& d, const SubmitSettings& s);

// A listed job submitted again: the dialog's fields and detail block from
// the job's information record, so that what it ran with is sent again.
// The output mode comes from the record's flags (0x400 appended, 0x800 the
// output field names a file holding the file's name, 0x1000 kept); for a
// named file the name is that file's first line (first_line), empty when
// it cannot be read. The folder stays empty without the RunDir setting.
// found is false when the record's job number is 0: the dialog opens
// unfilled.
struct SubmitPrefill {
  bool found = false;
  SubmitFields fields;
  SubmitDetail detail;
};
SubmitPrefill PrefillOfJob(const JOBINFO& r, bool run_dir, const FirstLineReader& first_line);

// The file name of a path without folder and extension, cut to 32 bytes.
std::string BusinessOfPath(const std::string& path);
// The folder of a path: drive and folder without the trailing separator
// unless that leaves 3 characters or fewer.
std::string FolderOfPath(const std::string& path);

// The job-net viewer's arguments: job number, update period (0 without
// automatic update), tool bar, status bar, hidden-job mode, and
// -SERVER name when the monitor was started with one.
struct ViewerSettings {
  bool alternative = false;  // [Env] TvjexeName "TVNETSTATUS.EXE"
  bool auto_update = false;
  int auto_sec = 30;
  bool tool_bar = true, status_bar = true, hidden_mode = false;
  std::string server_switch;
};
std::vector<std::string> NetViewerArgs(DWORD job, const ViewerSettings& s);
// "tvnetwatch" or "tvnetstatus".
const char* NetViewerProgram(const ViewerSettings& s);

}  // namespace monitor
