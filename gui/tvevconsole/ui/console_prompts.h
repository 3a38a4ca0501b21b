// The console's messages through the GUI layer's effects seam.
#pragma once

#include <QWidget>

#include "gui/tvevconsole/core/prompts.h"
#include "platform/gui/effects.h"

namespace evconsole {

class EffectsPrompts : public Prompts {
 public:
  explicit EffectsPrompts(platform::gui::Effects& effects) : effects_(effects) {}
  void SetOwner(QWidget* owner) { owner_ = owner; }
  Answer ShowMessage(const platform::gui::NumberedMessage& message) override {
    return effects_.ShowMessage(owner_, message);
  }

 private:
  platform::gui::Effects& effects_;
  QWidget* owner_ = nullptr;
};

}  // namespace evconsole
