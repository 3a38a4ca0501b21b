/*
 * Writes and reads event records by walking a format string. The Format functions turn each value
 * into text through WalkFormat and ElementText and differ only in how they join the pieces. The
 * Spread functions go the other way: they cut elements off the front of the record, which is used
 * up on the way, and Store converts each for its slot. CutRecord and DivideRecord come before
 * that, separating stored text into records and a record into its parts.
 */
#include "libs/tvevform/tvevform.h"

#include <cstdint>
#include <cstdlib>

#include "platform/text/text.h"

namespace tvevform {
namespace {

constexpr char kSep = ';';
constexpr char kEnd = '\n';
constexpr char kQuote = '"';

// One letter follows '%', with no width or flags: in "%5d" the conversion is '5' and the 'd' is
// plain text. A letter added here also needs a case in ElementText and in Store, which otherwise
// answer false.
bool IsConversion(char c) { return c == 'S' || c == 's' || c == 'n' || c == 'c' || c == 'd' || c == 'u'; }

// atoi rules: blanks, a sign, digits up to the first other character; a
// value outside 32 bits is held at the nearest limit.
std::int32_t AtoiRules(const std::string& s) {
  // Reading into 64 bits leaves room to see that a 32-bit limit was passed, and strtoll itself
  // stops at its own limits for still longer numbers. Text without digits, the empty text
  // included, gives 0.
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// As AtoiRules, but over the unsigned range: "-1" stands for 4294967295
// as the signed reading would give it; larger values are held there.
std::uint32_t UnsignedRules(const std::string& s) {
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > static_cast<long long>(UINT32_MAX)) return UINT32_MAX;
  if (v < INT32_MIN) return static_cast<std::uint32_t>(INT32_MIN);
  // The conversion wraps modulo 2^32, so -1 becomes 4294967295 and -4 becomes 4294967292.
  return static_cast<std::uint32_t>(v);
}

// False means that the value's type does not fit the letter. The header flag matters for %S and %s
// only, the texts that may need quotes.
bool ElementText(char conv, const FormValue& value, bool header, std::string* text) {
  switch (conv) {
    case 'S':
    case 's':
    case 'n': {
      const auto* sv = std::get_if<std::string_view>(&value);
      if (!sv) return false;
      *text = (header && conv != 'n') ? QuoteElement(*sv) : std::string(*sv);
      return true;
    }
    case 'c': {
      if (const auto* c = std::get_if<char>(&value)) {
        *text = std::string(1, *c);
        return true;
      }
      // Only the low byte of the number is kept, so 65 gives "A".
      if (const auto* i = std::get_if<std::int32_t>(&value)) {
        *text = std::string(1, static_cast<char>(*i));
        return true;
      }
      return false;
    }
    case 'd':
      if (const auto* i = std::get_if<std::int32_t>(&value)) {
        *text = std::to_string(*i);
        return true;
      }
      // The same 32 bits are read as signed: 4294967295 is written as "-1".
      if (const auto* u = std::get_if<std::uint32_t>(&value)) {
        *text = std::to_string(static_cast<std::int32_t>(*u));
        return true;
      }
      return false;
    case 'u':
      if (const auto* u = std::get_if<std::uint32_t>(&value)) {
        *text = std::to_string(*u);
        return true;
      }
      if (const auto* i = std::get_if<std::int32_t>(&value)) {
        *text = std::to_string(static_cast<std::uint32_t>(*i));
        return true;
      }
      return false;
  }
  return false;
}

// Walks format, producing one element text per conversion.
template <typename Emit>
bool WalkFormat(std::string_view format, std::span<const FormValue> values, bool header, Emit emit) {
  // Text between conversions is ignored, and so are surplus values. A lone '%' at the end or a
  // missing value fails, but what was emitted before that stays in the caller's output.
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size()) return false;
    const char conv = format[++i];
    // An unknown letter uses up no value: "%s%5d%%%d" takes two values, for %s and for the last
    // %d.
    if (!IsConversion(conv)) continue;
    if (next == values.end()) return false;
    std::string text;
    if (!ElementText(conv, *next++, header, &text)) return false;
    emit(text);
  }
  return true;
}

bool Store(char conv, std::string element, const SpreadSlot& slot) {
  switch (conv) {
    case 'S':
    case 's':
    case 'n':
      if (auto* const* s = std::get_if<std::string*>(&slot)) {
        **s = std::move(element);
        return true;
      }
      return false;
    case 'c':
      if (auto* const* c = std::get_if<char*>(&slot)) {
        **c = element.empty() ? '\0' : element[0];
        return true;
      }
      return false;
    case 'u':
      // An unsigned element keeps its whole range: a value written with
      // %u reads back unchanged (atoi rules would hold it at 2147483647).
      if (auto* const* u = std::get_if<std::uint32_t*>(&slot)) {
        **u = UnsignedRules(element);
        return true;
      }
      // %u into a signed slot is read like %d, so "3000000000" is stored as 2147483647.
      [[fallthrough]];
    case 'd': {
      const std::int32_t v = AtoiRules(element);
      if (auto* const* i = std::get_if<std::int32_t*>(&slot)) {
        **i = v;
        return true;
      }
      // With %d the signed limits apply even to an unsigned slot: "-4" is stored as 4294967292,
      // but "3000000000" as 2147483647.
      if (auto* const* u = std::get_if<std::uint32_t*>(&slot)) {
        **u = static_cast<std::uint32_t>(v);
        return true;
      }
      return false;
    }
  }
  return false;
}

// Takes text up to the single-byte character c (c removed); the whole text
// when c does not occur.
std::string TakeUpTo(std::string& text, char c) {
  const std::size_t at = platform::FindChar(text, c);
  std::string out;
  if (at == platform::npos) {
    // out is still empty here, so the swap also leaves text empty, which callers take as the end
    // of the input.
    out.swap(text);
  } else {
    out = text.substr(0, at);
    text.erase(0, at + 1);
  }
  return out;
}

std::size_t CountQuotes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = platform::FindChar(s, kQuote); at != platform::npos;
       at = platform::FindChar(s, kQuote, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

std::string QuoteElement(std::string_view text) {
  // A line feed does not cause quoting and is not escaped. An empty text stays empty, without
  // quotes.
  if (platform::FindChar(text, kQuote) == platform::npos && platform::FindChar(text, kSep) == platform::npos) {
    return std::string(text);
  }
  std::string out(1, kQuote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = platform::CharLength(text, pos);
    // Only a one-byte character can be a quote to double: x";y becomes "x"";y" with its outer
    // quotes.
    if (len == 1 && text[pos] == kQuote) out += kQuote;
    out.append(text.substr(pos, len));
    pos += len;
  }
  out += kQuote;
  return out;
}

std::string UnquoteElement(std::string_view element) {
  if (platform::FindChar(element, kQuote) == platform::npos) return std::string(element);
  std::string_view body = element;
  // The outer quotes go first, then pairs shrink to one: """" loses its ends, and the remaining ""
  // yields a single quote. The second emptiness check covers an element that is just one quote.
  if (!body.empty() && body.front() == kQuote) body.remove_prefix(1);
  if (!body.empty() && body.back() == kQuote && !platform::IsTrailAt(body, body.size() - 1)) {
    body.remove_suffix(1);
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t len = platform::CharLength(body, pos);
    out.append(body.substr(pos, len));
    // The first quote of the pair was appended above; stepping by 2 skips the second. A quote that
    // stands alone is kept.
    if (len == 1 && body[pos] == kQuote && pos + 1 < body.size() && body[pos + 1] == kQuote) {
      pos += 2;
    } else {
      pos += len;
    }
  }
  return out;
}

// The answer is true even when nothing is left, so a loop over a text must stop on text being
// empty. An empty record is no end mark, since a blank line gives one too. The two strings must be
// different objects because record is cleared first.
bool CutRecord(std::string& record, std::string& text) {
  record.clear();
  if (text.empty()) return true;
  record += TakeUpTo(text, kEnd);
  while (!text.empty() && text[0] == kSep) {
    record += kEnd;
    record += TakeUpTo(text, kEnd);
  }
  return true;
}

bool CutElement(std::string& element, std::string& text) {
  element.clear();
  if (text.empty()) return true;
  if (text[0] != kQuote) {
    element = TakeUpTo(text, kSep);
    return true;
  }
  // A quote followed by ';' may end the element or be the second half of a doubled quote inside
  // it. The count of quotes taken so far decides: with "x"";y";9 the first hit gives "x""; with 3
  // quotes, which is odd, so the search goes on. The second hit makes 4, and the element ends
  // there, leaving 9 in text.
  static constexpr std::string_view kQuoteSep = "\";";
  for (;;) {
    const std::size_t at = platform::FindText(text, kQuoteSep);
    if (at == platform::npos) {
      // The last element has no ';' after it, and an unclosed quote never finds its end; both take
      // all that remains.
      element += text;
      text.clear();
    } else {
      element.append(text, 0, at + kQuoteSep.size());
      text.erase(0, at + kQuoteSep.size());
    }
    if (CountQuotes(element) % 2 == 0 || text.empty()) break;
  }
  if (!element.empty() && element.back() == kSep && !platform::IsTrailAt(element, element.size() - 1)) {
    element.pop_back();
  }
  return true;
}

int DivideRecord(std::string& record, std::string& key, std::string& rest) {
  std::string first;
  // The tag is removed from record whatever its letter, so the cases below work on what follows
  // it.
  if (!CutElement(first, record)) return 0;
  if (first.empty()) return 0;
  const char letter = first[0];
  switch (letter) {
    case 'A':
    case 'E':
    case 'L': {
      std::string line_rest = TakeUpTo(record, kEnd);
      // CutElement dropped the ';' behind the tag, so it is put back: "E1" and "2;Ev" give the key
      // "E1;2;Ev".
      key = first + kSep + line_rest;
      rest.swap(record);
      record.clear();
      break;
    }
    case 'G': {
      key = first;
      std::string value;
      // The value keeps its quotes, if it has them, because UnquoteElement is not applied here.
      if (!CutElement(value, record)) return 0;
      rest = std::move(value);
      break;
    }
    // key is left as the caller passed it, and record still holds the same text as rest.
    case 'P': rest = record; break;
    default: break;
  }
  // Through unsigned char, a first byte of 0x80 or above gives a positive number instead of a
  // negative one.
  return static_cast<unsigned char>(letter);
}

bool CutString(std::string& out, std::string& text, std::string_view delimiter, bool keep) {
  if (delimiter.empty()) {
    out.swap(text);
    text.clear();
    return true;
  }
  const std::size_t at = platform::FindText(text, delimiter);
  if (at == platform::npos) {
    out.swap(text);
    text.clear();
    return true;
  }
  // keep affects out only; the delimiter leaves text either way. "ab--cd" cut at "--" gives "ab--"
  // or "ab", and text is "cd" in both cases.
  out = text.substr(0, keep ? at + delimiter.size() : at);
  text.erase(0, at + delimiter.size());
  return true;
}

bool FormatRecHeader(std::string& out, std::string_view format, std::span<const FormValue> values) {
  out.clear();
  const bool ok = WalkFormat(format, values, true, [&](const std::string& t) {
    out += t;
    out += kSep;
  });
  // A format without conversions leaves out empty, where back() would be undefined, so it fails
  // here although FormatRecData accepts it.
  if (!ok || out.empty()) return false;
  out.back() = kEnd;
  return true;
}

bool FormatRecData(std::string& out, std::string_view format, std::span<const FormValue> values) {
  out.clear();
  return WalkFormat(format, values, false, [&](const std::string& t) {
    out += kSep;
    out += t;
    out += kEnd;
  });
}

// Appends without clearing out, unlike the two functions above, so a header line can be built
// element by element. Its line feed is left to the caller.
bool FormatElem(std::string& out, std::string_view value) {
  out += QuoteElement(value);
  out += kSep;
  return true;
}

bool SpreadRecHeader(std::string& record, std::string_view format, std::span<const SpreadSlot> slots) {
  // Otherwise the line feed would end up in the last text element: "T;a\n" would give "a\n".
  if (!record.empty() && record.back() == kEnd) record.pop_back();
  auto next = slots.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size()) return false;
    const char conv = format[++i];
    std::string element;
    if (conv == 'n') {
      element = record.empty() ? std::string() : TakeUpTo(record, kSep);
    } else {
      // The element is cut before the letter is checked, which is how an unknown letter discards
      // one. Once record is empty, the cut yields empty elements, stored as "", 0 or '\0'.
      if (!CutElement(element, record)) return false;
      element = UnquoteElement(element);
    }
    if (!IsConversion(conv)) continue;
    if (next == slots.end()) return false;
    if (!Store(conv, std::move(element), *next++)) return false;
  }
  return true;
}

bool SpreadRecData(std::string& record, std::string_view format, std::span<const SpreadSlot> slots) {
  auto next = slots.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size()) return false;
    const char conv = format[++i];
    std::string element;
    if (!record.empty()) {
      // Only one ';' is the line's mark: a value ";x" is stored as ";;x" and reads back as ";x".
      if (record[0] == kSep) record.erase(0, 1);
      element = TakeUpTo(record, kEnd);
    }
    if (!IsConversion(conv)) continue;
    if (next == slots.end()) return false;
    if (!Store(conv, std::move(element), *next++)) return false;
  }
  return true;
}

}  // namespace tvevform
