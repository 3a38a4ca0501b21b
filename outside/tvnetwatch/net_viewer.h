// The job-net viewers tvnetwatch and tvnetstatus, which the job monitor
// starts for a selected job net. What the monitor relies on: the command
// line "<job> <period> <tool bar> <status bar> <hidden-job mode>
// [-SERVER name]", a visible main window whose title begins with
// "ジョブネット状況表示", and that it closes when asked to (a close of its
// window, or SIGTERM from the monitor that started it).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace netviewer {

enum class Kind { kWatch, kStatus };

struct ViewerOptions {
  std::int32_t job = 0;
  std::int32_t period_sec = 0;   // 0: no automatic update
  bool tool_bar = false;
  bool status_bar = false;
  bool hidden_mode = false;
  std::string server;            // empty: the default server
};
// false for a command line the monitor would never write (missing or
// non-numeric fields, a job number of 0 or below, a negative period).
bool ParseViewerArgs(const std::vector<std::string>& args, ViewerOptions* out);

// The title's fixed beginning (UTF-8).
inline constexpr char kTitlePrefix[] = "ジョブネット状況表示";

// ---- For the monitor: starting and closing the viewers ------------------------
// The arguments of a viewer for the options (without the program).
std::vector<std::string> ViewerArguments(const ViewerOptions& o);
// The viewer program of the installation: <program folder>/tvnetwatch, or
// tvnetstatus when [Env] TvjexeName is "TVNETSTATUS.EXE" (any case).
std::string ViewerProgram(const std::string& program_folder, const std::string& tvjexe_name);
// Starts the viewer (never found through the search path); 0 and its
// process id, or the error.
std::uint32_t StartViewer(const std::string& program, const ViewerOptions& o, pid_t* pid);
// Asks a viewer this monitor started to close: only while that process
// still runs one of the two viewer programs (a reused process id is left
// alone). True when it was asked.
bool CloseViewer(pid_t pid);

}  // namespace netviewer
