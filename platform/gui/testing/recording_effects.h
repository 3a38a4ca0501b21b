// The recording fake of the effects seam for GUI tests: every dialog,
// message, help page, URL and program start is kept instead of shown or
// done, and answered as the test says. Unless told otherwise a dialog is
// rejected, a message is acknowledged (OK) and a question declined, and a
// program "starts" without a process (ids from 900000 on).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QString>

#include "platform/gui/effects.h"

namespace platform::gui::testing {

class RecordingEffects : public Effects {
 public:
  int RunDialog(QDialog& dialog) override;
  Answer ShowMessage(QWidget* owner, const NumberedMessage& message) override;
  void OpenHelp(const HelpRequest& help) override { help_pages.push_back(help); }
  bool OpenUrl(const QString& url) override {
    urls.push_back(url);
    return true;
  }
  DWORD StartProgram(const ProgramStart& start, std::int64_t* pid = nullptr) override;
  bool StopProgram(std::int64_t pid) override;

  // Answers instead of a person.
  std::function<int(QDialog&)> answer_dialog;                    // default: QDialog::Rejected
  std::function<Answer(const NumberedMessage&)> answer_message;  // default: OK, questions declined
  DWORD start_result = 0;                                        // the result of every start
  bool really_start = false;  // start the programs for real (through the checked start)

  // What was asked.
  std::vector<QString> dialogs;  // window titles of the dialogs run
  std::vector<NumberedMessage> messages;
  std::vector<HelpRequest> help_pages;
  std::vector<QString> urls;
  std::vector<ProgramStart> starts;
  std::vector<std::int64_t> stopped;

  // The numbers of the messages shown, in order.
  std::vector<int> numbers() const;
  bool Shown(int number) const;
  int LastNumber() const { return messages.empty() ? 0 : messages.back().number; }
  void Clear();

 private:
  std::int64_t next_pid_ = 900000;
  std::vector<std::int64_t> fake_running_;
  ProgramStarter starter_;
};

}  // namespace platform::gui::testing
