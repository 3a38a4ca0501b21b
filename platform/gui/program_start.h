// Starting other programs from a GUI: the suite's own programs only from
// the installation (platform::CheckInstalledProgram: a regular executable
// file that nobody but its owner or root may change, in a folder nobody
// else may change, never found on the search path), a program the user named in the settings (an editor)
// from the search path but never through a shell; every started program
// is waited for when it ends, so none is left behind as a zombie.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

namespace platform::gui {

using DWORD = std::uint32_t;

struct ProgramStart {
  std::string program;            // an absolute path (or, when user_chosen, a name on the search path)
  std::vector<std::string> args;  // each one argument, no shell
  std::string folder{};           // working folder; empty: the caller's
  // The program is one the user named in the settings, not one of the
  // suite's: it is found on the search path and not checked for its owner.
  bool user_chosen = false;
  // Called on the GUI thread once the program has ended (its exit code).
  std::function<void(DWORD exit_code)> on_end{};
};

// Starts programs and keeps them until they end. One per process is enough
// (Effects owns it); destroying it lets the programs run on.
class ProgramStarter : public QObject {
 public:
  explicit ProgramStarter(QObject* parent = nullptr);
  ~ProgramStarter() override;
  // 0 and the process id, or the error; the program runs in a session of its own.
  DWORD Start(const ProgramStart& start, std::int64_t* pid = nullptr);
  // Asks a program this starter started and that still runs to end
  // (SIGTERM); false for any other id.
  bool Stop(std::int64_t pid);
  // The ids of the programs that still run.
  std::vector<std::int64_t> Running() const;

 private:
  struct Child;
  void Ended(Child* child);
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace platform::gui
