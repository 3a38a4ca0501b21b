// The console's messages through the GUI layer's effects seam.
#pragma once

#include <QWidget>

#include "evconsole/core/prompts.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/gui/messages.h"

namespace evconsole {

// Passes the console's prompts to the GUI layer: the icon and the button set are translated to its
// enums, the text is converted from code page 932, and the answer is mapped back to a Reply. The
// effects object is held by reference and must outlive this one.
class EffectsPrompts : public Prompts {
 public:
  explicit EffectsPrompts(platform::gui::Effects& effects) : effects_(effects) {}
  // Kept as a plain pointer for later messages, so the widget must stay alive until another owner
  // or null is set.
  void SetOwner(QWidget* owner) { owner_ = owner; }
  Reply Show(const std::string& text, Icon icon, Ask buttons) override {
    using platform::gui::Answer;
    using platform::gui::Buttons;
    using platform::gui::MessageKind;
    // An icon other than the three tested here is shown as an error.
    const MessageKind kind = icon == Icon::kInformation ? MessageKind::Information
                             : icon == Icon::kQuestion  ? MessageKind::Question
                             : icon == Icon::kExclamation ? MessageKind::Warning
                                                          : MessageKind::Error;
    const Buttons b = buttons == Ask::kOk         ? Buttons::Ok
                      : buttons == Ask::kOkCancel ? Buttons::OkCancel
                      : buttons == Ask::kYesNo    ? Buttons::YesNo
                                                  : Buttons::YesNoCancel;
    switch (effects_.ShowMessage(owner_, platform::gui::PlainMessage(QStringLiteral("TAVO/tvevconsole"),
                                                                     platform::gui::FromCp932(text), kind, b))) {
      case Answer::Ok: return Reply::kOk;
      case Answer::Cancel: return Reply::kCancel;
      case Answer::Yes: return Reply::kYes;
      case Answer::No: return Reply::kNo;
    }
    // An answer outside the four cases counts as cancel.
    return Reply::kCancel;
  }

 private:
  platform::gui::Effects& effects_;
  QWidget* owner_ = nullptr;
};

}  // namespace evconsole
