/*
 * Turns a viewer's options into a command line and back, starts the viewer program with it, and
 * later asks that process to end. ViewerArguments and ParseViewerArgs are the two halves of one
 * format, so a field added to one must be added to the other at the same place. StartViewer hands
 * out the process id that CloseViewer needs; nothing else is kept between the calls.
 */
#include "outside/tvnetwatch/net_viewer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/process/process.h"
#include "platform/text/text.h"

namespace netviewer {

namespace {

// The whole text must be a number: *end catches trailing characters, as in "12x", and errno,
// cleared first because strtol does not reset it, catches overflow. On false, out is left as it
// was.
bool Number(const std::string& s, long min, long max, std::int32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<std::int32_t>(v);
  return true;
}

bool Flag(const std::string& s, bool* out) {
  std::int32_t v = 0;
  if (!Number(s, 0, 1, &v)) return false;
  *out = v == 1;
  return true;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Fields are stored as they are read, so after a false return o may be partly filled.
bool ParseViewerArgs(const std::vector<std::string>& args, ViewerOptions* o) {
  if (args.size() != 5 && args.size() != 7) return false;
  if (!Number(args[0], 1, INT32_MAX, &o->job) || !Number(args[1], 0, INT32_MAX, &o->period_sec) ||
      !Flag(args[2], &o->tool_bar) || !Flag(args[3], &o->status_bar) ||
      !Flag(args[4], &o->hidden_mode))
    return false;
  if (args.size() == 7) {
    if (!platform::EqualsNoCase(args[5], "-SERVER") || args[6].empty() || args[6].size() > 15)
      return false;
    o->server = platform::UpperAscii(args[6]);
  }
  return true;
}

std::vector<std::string> ViewerArguments(const ViewerOptions& o) {
  std::vector<std::string> a = {std::to_string(o.job), std::to_string(o.period_sec),
                                o.tool_bar ? "1" : "0", o.status_bar ? "1" : "0",
                                o.hidden_mode ? "1" : "0"};
  if (!o.server.empty()) {
    a.push_back("-SERVER");
    a.push_back(o.server);
  }
  return a;
}

std::string ViewerProgram(const std::string& folder, const std::string& tvjexe_name) {
  std::string f = folder;
  if (!f.empty() && f.back() != '/') f += '/';
  return f + (platform::EqualsNoCase(tvjexe_name, "TVNETSTATUS.EXE") ? "tvnetstatus" : "tvnetwatch");
}

std::uint32_t StartViewer(const std::string& program, const ViewerOptions& o, pid_t* pid) {
  if (program.empty() || program[0] != '/') return 2;  // ERROR_FILE_NOT_FOUND
  platform::StartInfo info;
  info.application = program;
  info.argv.push_back(program);
  for (std::string& a : ViewerArguments(o)) info.argv.push_back(std::move(a));
  info.std_in = platform::StdHandle::Null();
  info.new_session = true;
  platform::Process p;
  const std::uint32_t e = platform::StartProcess(info, &p);
  if (e == 0 && pid) *pid = static_cast<pid_t>(p.id());
  p.Close();
  return e;
}

bool CloseViewer(pid_t pid) {
  if (pid <= 0) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[PATH_MAX];
  // readlink writes no terminating zero; the length comes from its return value.
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  std::string exe(target, static_cast<std::size_t>(n));
  // Linux adds this suffix to the link once the program file has been removed or replaced. Without
  // the cut, a viewer still running from the old file would not be recognised.
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  const std::string base = BaseName(exe);
  if (base != "tvnetwatch" && base != "tvnetstatus") return false;
  return ::kill(pid, SIGTERM) == 0;
}

}  // namespace netviewer
