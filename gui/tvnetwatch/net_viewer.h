// The job-net viewers tvnetwatch and tvnetstatus, which the job monitor
// starts for a selected job net. What the monitor relies on: the command
// line "<job> <period> <tool bar> <status bar> <hidden-job mode>
// [-SERVER name]", a visible main window whose title begins with
// "ジョブネット状況表示", and that it closes when asked to (a close of its
// window, or SIGTERM from the monitor that started it). The monitor starts
// them from its own program folder (gui/tvmonitor/app).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netviewer {

enum class Kind { kWatch, kStatus };

struct ViewerOptions {
  std::int32_t job = 0;
  std::int32_t period_sec = 0;  // 0: no automatic update
  bool tool_bar = false;
  bool status_bar = false;
  bool hidden_mode = false;
  std::string server;  // empty: the default server
};
// false for a command line the monitor would never write (missing or
// non-numeric fields, a job number of 0 or below, a negative period).
bool ParseViewerArgs(const std::vector<std::string>& args, ViewerOptions* out);

// The title's fixed beginning (UTF-8).
inline constexpr char kTitlePrefix[] = "ジョブネット状況表示";

}  // namespace netviewer
