// The designer's string table: the numbered messages ("<B%03d>" follows
// each text) and the short status texts of the first status pane.
#pragma once

#include <QString>

#include "platform/gui/messages.h"

namespace designer {

const platform::gui::StringTable& DesignerMessages();
// The kind of a numbered message (question, warning or error).
platform::gui::MessageKind DesignerMessageKind(int number);
platform::gui::NumberedMessage DesignerMessage(int number);
// Status texts (3000 and up) and the menu commands' prompts.
QString DesignerStatusText(int number);

inline constexpr const char* kProductTitle = "TAVO/TavoDesign";
// The caption of every message box.
inline constexpr const char* kMessageCaption = "TAVO メッセージ";

}  // namespace designer
