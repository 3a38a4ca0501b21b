#include "platform/gui/program_start.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <QSocketNotifier>

#include "platform/error/error.h"
#include "platform/process/process.h"
#include "platform/process/program_check.h"

namespace platform::gui {

struct ProgramStarter::Child {
  platform::Process process;
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void(DWORD)> on_end;
};

ProgramStarter::ProgramStarter(QObject* parent) : QObject(parent) {}

ProgramStarter::~ProgramStarter() = default;

DWORD ProgramStarter::Start(const ProgramStart& s, std::int64_t* pid) {
  if (!s.user_chosen) {
    if (const DWORD e = platform::CheckInstalledProgram(s.program); e != 0) return e;
  } else if (s.program.empty()) {
    return platform::ERROR_FILE_NOT_FOUND;
  }
  platform::StartInfo info;
  info.application = s.program;
  info.argv.push_back(s.program);
  info.argv.insert(info.argv.end(), s.args.begin(), s.args.end());
  info.working_folder = s.folder;
  info.std_in = platform::StdHandle::Null();
  info.std_out = platform::StdHandle::Null();
  info.std_err = platform::StdHandle::Null();
  info.new_session = true;
  auto child = std::make_unique<Child>();
  if (const DWORD e = platform::StartProcess(info, &child->process); e != 0) return e;
  if (pid) *pid = child->process.id();
  child->on_end = s.on_end;
  Child* raw = child.get();
  // The end is heard on the GUI thread; the handle is then waited for, so
  // the program leaves no zombie and its id cannot be taken by another
  // process while we hold it.
  child->notifier = std::make_unique<QSocketNotifier>(raw->process.pidfd(), QSocketNotifier::Read);
  connect(child->notifier.get(), &QSocketNotifier::activated, this, [this, raw] { Ended(raw); });
  children_.push_back(std::move(child));
  return 0;
}

void ProgramStarter::Ended(Child* child) {
  child->notifier->setEnabled(false);
  DWORD code = 0;
  (void)child->process.Wait(0);
  (void)child->process.GetExitCode(&code);
  auto on_end = std::move(child->on_end);
  const auto it = std::find_if(children_.begin(), children_.end(),
                               [child](const std::unique_ptr<Child>& c) { return c.get() == child; });
  if (it != children_.end()) {
    // The notifier is deleted after this call returns.
    (*it)->notifier.release()->deleteLater();
    children_.erase(it);
  }
  if (on_end) on_end(code);
}

bool ProgramStarter::Stop(std::int64_t pid) {
  // The child is not waited for yet, so its id is still its own.
  for (const auto& c : children_)
    if (static_cast<std::int64_t>(c->process.id()) == pid) return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
  return false;
}

std::vector<std::int64_t> ProgramStarter::Running() const {
  std::vector<std::int64_t> out;
  for (const auto& c : children_) out.push_back(c->process.id());
  return out;
}

}  // namespace platform::gui
