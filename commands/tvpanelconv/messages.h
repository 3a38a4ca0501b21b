// The converter's numbered messages (CP932), shared by its batch and
// dialog forms: each text is followed by its tag "<SMnnn>".
#pragma once

#include <string>

#include "platform/gui/message.h"

namespace tvpanelconv {

// The kind (icon) of a message is the GUI layer's (message.h, free of Qt).
using MessageIcon = platform::gui::MessageKind;

// The text of message n (208 takes the item number); "" for an unknown n.
std::string MessageText(int n, int item = 0);
MessageIcon MessageIconOf(int n);

}  // namespace tvpanelconv
