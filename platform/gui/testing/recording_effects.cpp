/*
 * Stands in for the person and the system in GUI tests: each request is recorded first, then
 * answered by the test's function or a default. Faked starts and stops share a list of running
 * ids, so a stop succeeds only for a program that was started.
 */
#include "platform/gui/testing/recording_effects.h"

#include <algorithm>

#include <QDialog>

namespace platform::gui::testing {

int RecordingEffects::RunDialog(QDialog& dialog) {
  dialogs.push_back(dialog.windowTitle());
  return answer_dialog ? answer_dialog(dialog) : QDialog::Rejected;
}

Answer RecordingEffects::ShowMessage(QWidget*, const NumberedMessage& m) {
  messages.push_back(m);
  if (answer_message) return answer_message(m);
  // Only a question is declined here, except that YesNoCancel gives Cancel for every kind.
  switch (m.buttons) {
    case Buttons::Ok: return Answer::Ok;
    case Buttons::OkCancel: return m.kind == MessageKind::Question ? Answer::Cancel : Answer::Ok;
    case Buttons::YesNo: return m.kind == MessageKind::Question ? Answer::No : Answer::Yes;
    case Buttons::YesNoCancel: return Answer::Cancel;
  }
  return Answer::Ok;
}

DWORD RecordingEffects::StartProgram(const ProgramStart& start, std::int64_t* pid) {
  starts.push_back(start);
  if (really_start) return starter_.Start(start, pid);
  // A set failure returns before an id is used up, and *pid stays untouched.
  if (start_result != 0) return start_result;
  fake_running_.push_back(next_pid_);
  if (pid) *pid = next_pid_;
  ++next_pid_;
  return 0;
}

bool RecordingEffects::StopProgram(std::int64_t pid) {
  stopped.push_back(pid);
  if (really_start) return starter_.Stop(pid);
  // An id can be stopped once: 900000 gives true, then false, and both tries are in stopped.
  const auto it = std::find(fake_running_.begin(), fake_running_.end(), pid);
  if (it == fake_running_.end()) return false;
  fake_running_.erase(it);
  return true;
}

std::vector<int> RecordingEffects::numbers() const {
  std::vector<int> out;
  for (const NumberedMessage& m : messages) out.push_back(m.number);
  return out;
}

bool RecordingEffects::Shown(int number) const {
  return std::any_of(messages.begin(), messages.end(),
                     [number](const NumberedMessage& m) { return m.number == number; });
}

// Running ids and the next id stay, so a program started earlier can still be stopped.
void RecordingEffects::Clear() {
  dialogs.clear();
  messages.clear();
  help_pages.clear();
  urls.clear();
  starts.clear();
  stopped.clear();
}

}  // namespace platform::gui::testing
