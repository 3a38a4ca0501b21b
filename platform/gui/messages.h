// The one numbered-message type of the suite's GUIs and the per-program
// string tables that make them. A program's logic names a message by its
// number; the table gives its text (with the number filled into the text's
// tag, "<L%03d>" and the like), the caption and the buttons; the effects
// seam (effects.h) shows it, and tests read it from the recording fake.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include <QString>

namespace platform::gui {

enum class MessageKind { Error, Information, Warning, Question };
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel };
enum class Answer { Ok, Cancel, Yes, No };

struct NumberedMessage {
  int number = 0;  // 0: a text of its own, without a number
  QString text;    // as shown: tag filled in, details added
  QString caption;
  MessageKind kind = MessageKind::Warning;
  Buttons buttons = Buttons::Ok;
  // OK or Yes.
  static bool Accepted(Answer a) { return a == Answer::Ok || a == Answer::Yes; }
};

// The buttons a kind of message has unless the caller chooses: a question
// asks with OK and Cancel, the others have OK alone.
Buttons DefaultButtons(MessageKind kind);

// A message without a number (a caption and a text of the caller's).
NumberedMessage PlainMessage(const QString& caption, const QString& text, MessageKind kind,
                             Buttons buttons);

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
