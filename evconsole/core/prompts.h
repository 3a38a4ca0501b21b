// How the console's logic asks and tells the user: the window answers with
// its message boxes, tests with a recording fake. Texts are CP932.
#pragma once

#include <string>

namespace evconsole {

enum class Icon { kInformation, kExclamation, kQuestion, kError, kStop };
enum class Ask { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class Reply { kOk, kCancel, kYes, kNo };

class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual Reply Show(const std::string& text, Icon icon, Ask buttons) = 0;
  void Warn(const std::string& text) { Show(text, Icon::kExclamation, Ask::kOk); }
  void Info(const std::string& text) { Show(text, Icon::kInformation, Ask::kOk); }
  void Error(const std::string& text) { Show(text, Icon::kError, Ask::kOk); }
  bool Confirm(const std::string& text) { return Show(text, Icon::kQuestion, Ask::kOkCancel) == Reply::kOk; }
  bool YesNo(const std::string& text) { return Show(text, Icon::kQuestion, Ask::kYesNo) == Reply::kYes; }
};

}  // namespace evconsole
