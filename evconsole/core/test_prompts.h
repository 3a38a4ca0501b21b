// A Prompts fake for the console's tests: keeps every text shown and
// answers with the reply the test chose (default: OK / Yes).
#pragma once

#include <string>
#include <vector>

#include "evconsole/core/prompts.h"

namespace evconsole {

class RecordingPrompts : public Prompts {
 public:
  Reply Show(const std::string& text, Icon icon, Ask buttons) override {
    shown.push_back(text);
    icons.push_back(icon);
    if (!answers.empty()) {
      Reply r = answers.front();
      answers.erase(answers.begin());
      return r;
    }
    return buttons == Ask::kYesNo || buttons == Ask::kYesNoCancel ? Reply::kYes : Reply::kOk;
  }
  std::string Last() const { return shown.empty() ? "" : shown.back(); }
  std::vector<std::string> shown;
  std::vector<Icon> icons;
  std::vector<Reply> answers;
};

}  // namespace evconsole
