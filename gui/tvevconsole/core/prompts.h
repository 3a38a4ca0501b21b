// How the console's logic asks and tells the user: the GUI layer's one
// message (platform/gui/message.h, free of Qt) under the console's
// caption; the window shows it through its effects, tests with a
// recording fake. The console's own texts are CP932 and become the
// message's UTF-8 here.
#pragma once

#include <string>

#include "platform/gui/message.h"
#include "platform/text/text.h"

namespace evconsole {

using platform::gui::Answer;
using platform::gui::Buttons;
using platform::gui::MessageKind;

inline constexpr const char* kPromptCaption = "TAVO/tvevconsole";

class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual Answer ShowMessage(const platform::gui::NumberedMessage& message) = 0;
  // A CP932 text under the console's caption.
  Answer Show(const std::string& text, MessageKind kind, Buttons buttons) {
    return ShowMessage(platform::gui::PlainMessage(kPromptCaption, platform::Utf8FromCp932(text), kind, buttons));
  }
  void Warn(const std::string& text) { Show(text, MessageKind::Warning, Buttons::Ok); }
  void Info(const std::string& text) { Show(text, MessageKind::Information, Buttons::Ok); }
  void Error(const std::string& text) { Show(text, MessageKind::Error, Buttons::Ok); }
  bool Confirm(const std::string& text) { return Show(text, MessageKind::Question, Buttons::OkCancel) == Answer::Ok; }
  bool YesNo(const std::string& text) { return Show(text, MessageKind::Question, Buttons::YesNo) == Answer::Yes; }
};

}  // namespace evconsole
