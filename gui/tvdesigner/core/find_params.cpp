#include "gui/tvdesigner/core/find_params.h"

#include "gui/tvdesigner/core/event_params.h"
#include "gui/tvdesigner/core/service_control.h"
#include "platform/text/text.h"

namespace designer {

FindForm FindFormFromParameters(const std::string& para) {
  FindForm f;
  bool seenText = false;
  std::string quoted;
  for (const QuotedWord& word : SplitQuotedWords(para)) {
    const std::string& w = word.text;
    // An option is the two characters alone: on this system a file name
    // may itself begin with "/" and a letter.
    std::string o = w.size() == 2 ? platform::UpperAscii(w) : std::string();
    if (o == "/V") f.notMatching = true;
    else if (o == "/C") f.count = true;
    else if (o == "/N") f.lineNumbers = true;
    else if (o == "/I") f.ignoreCase = true;
    else if (!seenText) {
      seenText = true;
      // Kept with its quotes: a 64-byte text whose double quotes each took
      // a backslash is read as far as the 130 bytes it can grow to.
      quoted = w.size() > 130 ? std::string() : w;
    } else {
      std::string name = w.size() >= 2 && w.front() == '"' && w.back() == '"' ? w.substr(1, w.size() - 2) : w;
      f.file = name.size() > 255 ? std::string() : name;
    }
  }
  std::string text;
  if (UnquoteStringParameter(quoted, &text) && text.size() <= 64) f.text = text;
  return f;
}

int BuildFindParameters(const FindForm& f, std::string* para) {
  if (f.text.empty()) return 73;
  if (f.file.empty()) return 74;
  std::string p;
  if (f.notMatching) p += "/V ";
  if (f.count) p += "/C ";
  if (f.lineNumbers) p += "/N ";
  if (f.ignoreCase) p += "/I ";
  p += QuoteStringParameter(f.text) + " ";
  p += f.file.find(' ') == std::string::npos ? f.file : "\"" + f.file + "\"";
  if (p.size() > 255) return 75;
  *para = p;
  return 0;
}

}  // namespace designer
