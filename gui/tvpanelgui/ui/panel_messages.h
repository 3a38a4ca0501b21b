// The business menu's string table: numbered messages ("<M%03d>" tag,
// caption "TAVO メッセージ"), status texts 3000 to 3020 and the status
// texts of the commands.
#pragma once

#include <QString>
#include <QStringList>

#include "platform/gui/messages.h"

namespace panel {

const platform::gui::StringTable& PanelMessages();

// The text of number with its "%d" and "%s" filled from args in order
// (number 201: the text, its tag, a line break, four blanks, args[0]).
platform::gui::NumberedMessage PanelMessage(int number, platform::gui::MessageKind kind, const QStringList& args = {},
                                            platform::gui::Buttons buttons = platform::gui::Buttons::Ok);
// The suite's help file, beside the program.
QString PanelHelpFile();

// A status text (3000 and up, or a command's), its arguments filled in.
QString StatusText(int number, const QStringList& args = {});

}  // namespace panel
