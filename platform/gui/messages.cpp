/*
 * Builds messages from a table of numbered texts. Text looks a number up and writes it into the
 * tag; Message calls Text, puts any details in front of the tag and adds the caption, kind and
 * buttons. Strings are stored as UTF-8 and pass through QString for the editing.
 */
#include "platform/gui/messages.h"

#include <cstdio>

namespace platform::gui {

NumberedMessage PlainMessage(const QString& caption, const QString& text, MessageKind kind, Buttons buttons) {
  return PlainMessage(caption.toStdString(), text.toStdString(), kind, buttons);
}

StringTable::StringTable(std::string caption, std::string suffix_format,
                         std::initializer_list<std::pair<const int, const char*>> texts)
    : caption_(std::move(caption)), suffix_(std::move(suffix_format)) {
  for (const auto& [n, t] : texts) texts_[n] = t;
}

QString StringTable::Text(int number) const {
  const auto it = texts_.find(number);
  if (it == texts_.end()) return {};
  std::string t = it->second;
  // The tag is the only place a number goes; the text itself is no format.
  const auto at = t.find(suffix_);
  // Only the first occurrence of the suffix is replaced: with "<L%03d>" and number 7 it becomes
  // "<L007>". snprintf cuts a tag longer than 31 characters.
  if (!suffix_.empty() && at != std::string::npos) {
    char tag[32];
    std::snprintf(tag, sizeof tag, suffix_.c_str(), number);
    t.replace(at, suffix_.size(), tag);
  }
  return QString::fromStdString(t);
}

NumberedMessage StringTable::Message(int number, MessageKind kind, const QString& extra) const {
  return Message(number, kind, DefaultButtons(kind), extra);
}

NumberedMessage StringTable::Message(int number, MessageKind kind, Buttons buttons, const QString& extra) const {
  NumberedMessage m;
  m.number = number;
  m.kind = kind;
  m.buttons = buttons;
  m.default_button = FirstButton(buttons);
  m.caption = caption_;
  QString text = Text(number);
  if (!extra.isEmpty()) {
    // Details go before the number tag, as the texts show them.
    const int tag = text.lastIndexOf('<');
    // The tag is already filled in, so it is found by its last '<', not by suffix_. A text without
    // one, such as the empty text of an unknown number, gets the details at its end.
    if (tag >= 0) text.insert(tag, extra);
    else text += extra;
  }
  m.text = text.toStdString();
  return m;
}

}  // namespace platform::gui
