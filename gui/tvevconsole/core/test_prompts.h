// A Prompts fake for the console's tests: keeps every message shown (its
// text back in CP932, as the console wrote it) and answers with the reply
// the test chose (default: OK / Yes).
#pragma once

#include <string>
#include <vector>

#include "gui/tvevconsole/core/prompts.h"

namespace evconsole {

class RecordingPrompts : public Prompts {
 public:
  Answer ShowMessage(const platform::gui::NumberedMessage& m) override {
    messages.push_back(m);
    shown.push_back(platform::Cp932FromUtf8(m.text));
    icons.push_back(m.kind);
    if (!answers.empty()) {
      Answer r = answers.front();
      answers.erase(answers.begin());
      return r;
    }
    return m.buttons == Buttons::YesNo || m.buttons == Buttons::YesNoCancel ? Answer::Yes : Answer::Ok;
  }
  std::string Last() const { return shown.empty() ? "" : shown.back(); }
  std::vector<platform::gui::NumberedMessage> messages;
  std::vector<std::string> shown;
  std::vector<MessageKind> icons;
  std::vector<Answer> answers;
};

}  // namespace evconsole
