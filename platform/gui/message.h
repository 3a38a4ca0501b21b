// The one message of the suite's GUIs, free of Qt so that widget-free core
// code (a program's logic, the event console's prompts) describes what the
// user is to see: its text and caption (UTF-8), its kind (the icon), its
// buttons and the button that is the default. A window shows it through the
// effects seam (effects.h); tests read it from the recording fake. Header
// only: code without Qt includes it without linking the GUI layer.
#pragma once

#include <string>

namespace platform::gui {

enum class MessageKind { Error, Information, Warning, Question };
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel };
enum class Answer { Ok, Cancel, Yes, No };

// The buttons a kind of message has unless the caller chooses: a question
// asks with OK and Cancel, the others have OK alone.
inline Buttons DefaultButtons(MessageKind kind) {
  return kind == MessageKind::Question ? Buttons::OkCancel : Buttons::Ok;
}
// The default button of a set of buttons: the first (OK or Yes).
inline Answer FirstButton(Buttons buttons) {
  return buttons == Buttons::Ok || buttons == Buttons::OkCancel ? Answer::Ok : Answer::Yes;
}

struct NumberedMessage {
  int number = 0;       // 0: a text of its own, without a number
  std::string text;     // UTF-8, as shown: tag filled in, details added
  std::string caption;  // UTF-8
  MessageKind kind = MessageKind::Warning;
  Buttons buttons = Buttons::Ok;
  Answer default_button = Answer::Ok;  // one of buttons
  // OK or Yes.
  static bool Accepted(Answer a) { return a == Answer::Ok || a == Answer::Yes; }
};

// A message without a number (a caption and a text of the caller's, UTF-8);
// its default button is the first.
inline NumberedMessage PlainMessage(const std::string& caption, const std::string& text, MessageKind kind,
                                    Buttons buttons) {
  NumberedMessage m;
  m.caption = caption;
  m.text = text;
  m.kind = kind;
  m.buttons = buttons;
  m.default_button = FirstButton(buttons);
  return m;
}

}  // namespace platform::gui
