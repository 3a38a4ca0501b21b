/*
 * Rewrites one field, or the wallpaper, of a menu already in memory; reading and saving stay with
 * the caller. ReplaceField picks each item's text and its byte limit and passes them to
 * ReplaceText, which substitutes, cuts and numbers in that order. The wallpaper belongs to the
 * header and the start method is a number, so both are handled before the item loop.
 */
#include "commands/tvpaneledit/replace.h"

#include "platform/text/text.h"

namespace tvpaneledit {

bool FieldOf(std::string_view code, Field* field) {
  // Must stay in step with kAllFields, because the index found here selects the field there; bf
  // precedes et in both.
  static constexpr const char* kCodes[] = {"tl", "jn", "jp", "dr", "qn", "if", "of", "bf", "et"};
  for (std::size_t i = 0; i < std::size(kCodes); ++i) {
    if (platform::EqualsNoCase(code, kCodes[i])) {
      *field = kAllFields[i];
      return true;
    }
  }
  return false;
}

std::string ReplaceText(std::string_view text, std::string_view search, std::string_view replacement, std::size_t limit,
                        int n) {
  // An empty search would give pos no way to advance. This return also leaves "$NUM" unexpanded,
  // unlike a longer text without a match.
  if (text.size() < search.size() || search.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  // Matches start on character boundaries only, so that a trail byte of a
  // double-byte character (such as a '\' or a letter) is never taken for
  // part of the search string.
  for (;;) {
    std::size_t at = platform::FindText(text, search, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(replacement);
    pos = at + search.size();
  }
  out.append(text.substr(pos));
  // The cut precedes the numbering, so "$NUM" counts as four bytes here whatever n is.
  out = std::string(platform::CutToBytes(out, limit));
  const std::string number = std::to_string(n);
  std::string done;
  pos = 0;
  for (;;) {
    std::size_t at = platform::FindTextNoCase(out, "$NUM", pos);
    if (at == std::string::npos) break;
    done.append(out, pos, at - pos);
    done += number;
    pos = at + 4;
  }
  done.append(out, pos);
  return done;
}

void ReplaceField(menufile::Menu& menu, Field field, std::string_view search, std::string_view replacement) {
  if (field == Field::kBf) {
    menu.header.wallpaper = ReplaceText(menu.header.wallpaper, search, replacement, 256, 1);
    return;
  }
  if (field == Field::kEt) {
    // Only a whole value of 0, 1 or 2 is accepted; anything else gives -1 and leaves the menu
    // unchanged.
    auto digit = [](std::string_view s) { return s.size() == 1 && s[0] >= '0' && s[0] <= '2' ? s[0] - '0' : -1; };
    int from = digit(search), to = digit(replacement);
    if (from < 0 || to < 0) return;
    for (auto& item : menu.items)
      if (item.start_method == from) item.start_method = to;
    return;
  }
  // Counts items without a match too: "NEW$NUM" matching only in the third item gives NEW3.
  int n = 0;
  for (auto& item : menu.items) {
    ++n;
    std::string* text = nullptr;
    std::size_t limit = 256;
    switch (field) {
      case Field::kTl:
        text = &item.caption;
        limit = 80;
        break;
      case Field::kJn: text = &item.program; break;
      case Field::kJp: text = &item.parameters; break;
      case Field::kDr: text = &item.folder; break;
      case Field::kQn:
        text = &item.queue;
        limit = 15;
        break;
      case Field::kIf: text = &item.icon_file; break;
      case Field::kOf: text = &item.output_file; break;
      default: break;
    }
    if (text != nullptr) *text = ReplaceText(*text, search, replacement, limit, n);
  }
}

}  // namespace tvpaneledit
