// The one seam for a GUI's side effects: running a dialog modally,
// showing a numbered message, opening help or a web page, starting and
// stopping another program. Windows take an Effects at construction and
// never call QMessageBox, QDialog::exec, QDesktopServices or a process
// start themselves; tests pass the recording fake (testing/
// recording_effects.h), which answers instead of a person and keeps what
// was asked.
#pragma once

#include <cstdint>

#include <QString>

#include "platform/gui/messages.h"
#include "platform/gui/program_start.h"

class QDialog;
class QWidget;

namespace platform::gui {

// A help page: the file and a topic (context number; 0 the contents).
struct HelpRequest {
  QString file;
  int topic = 0;
};

class Effects {
 public:
  virtual ~Effects() = default;
  // Runs the dialog modally; its result (QDialog::Accepted, Rejected or
  // the code it was done() with).
  virtual int RunDialog(QDialog& dialog) = 0;
  virtual Answer ShowMessage(QWidget* owner, const NumberedMessage& message) = 0;
  // Opens a help page; nothing happens when the file does not exist.
  virtual void OpenHelp(const HelpRequest& help) = 0;
  virtual bool OpenUrl(const QString& url) = 0;
  // Starts a program (program_start.h); 0 and its id, or the error.
  virtual DWORD StartProgram(const ProgramStart& start, std::int64_t* pid = nullptr) = 0;
  // Asks a program started here to end; false for one it did not start.
  virtual bool StopProgram(std::int64_t pid) = 0;

  // The message shown; true for OK or Yes.
  bool Confirm(QWidget* owner, const NumberedMessage& message) {
    return NumberedMessage::Accepted(ShowMessage(owner, message));
  }

  // The effects of code reached without a window to hand them over (the
  // client library's dialogs behind its C exports): the desktop's unless a
  // test sets others.
  static Effects& Process();
  static void SetProcess(Effects* effects);  // null: the desktop's again
};

// The real desktop: Qt's message boxes and dialogs, the desktop's URL
// handler, the checked program start.
class DesktopEffects : public Effects {
 public:
  int RunDialog(QDialog& dialog) override;
  Answer ShowMessage(QWidget* owner, const NumberedMessage& message) override;
  void OpenHelp(const HelpRequest& help) override;
  bool OpenUrl(const QString& url) override;
  DWORD StartProgram(const ProgramStart& start, std::int64_t* pid = nullptr) override;
  bool StopProgram(std::int64_t pid) override;

 private:
  ProgramStarter starter_;
};

// The URL of a help page ("file:///...#topic", no fragment for topic 0).
QString HelpUrl(const HelpRequest& help);

}  // namespace platform::gui
