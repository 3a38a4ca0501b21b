// The per-program string tables that make the suite's one message type
// (message.h). A program's logic names a message by its
// number; the table gives its text (with the number filled into the text's
// tag, "<L%03d>" and the like), the caption and the buttons; the effects
// seam (effects.h) shows it, and tests read it from the recording fake.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include <QString>

#include "platform/gui/message.h"

namespace platform::gui {

// A message without a number from Qt texts.
NumberedMessage PlainMessage(const QString& caption, const QString& text, MessageKind kind, Buttons buttons);
// Literals (UTF-8).
inline NumberedMessage PlainMessage(const char* caption, const char* text, MessageKind kind, Buttons buttons) {
  return PlainMessage(std::string(caption), std::string(text), kind, buttons);
}
// The message's text and caption as Qt strings.
inline QString TextOf(const NumberedMessage& m) { return QString::fromStdString(m.text); }
inline QString CaptionOf(const NumberedMessage& m) { return QString::fromStdString(m.caption); }

// A program's string table: message number to text (UTF-8 literals: GUI
// code compiles with a UTF-8 execution character set).
class StringTable {
 public:
  StringTable(std::string caption, std::string suffix_format,
              std::initializer_list<std::pair<const int, const char*>> texts);
  // The text of a number, formatted with the number as its only argument
  // (the texts end in a "<L%03d>"-like tag); empty when unknown.
  QString Text(int number) const;
  QString Caption() const { return QString::fromStdString(caption_); }
  bool Has(int number) const { return texts_.count(number) != 0; }
  // The message of a number; extra (details such as "\n    0004-0000")
  // goes before the tag.
  NumberedMessage Message(int number, MessageKind kind, const QString& extra = QString()) const;
  NumberedMessage Message(int number, MessageKind kind, Buttons buttons, const QString& extra = QString()) const;

 private:
  std::string caption_;
  std::string suffix_;
  std::map<int, std::string> texts_;
};

}  // namespace platform::gui
