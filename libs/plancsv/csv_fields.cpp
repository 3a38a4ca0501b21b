/*
 * Cuts CSV text into lines and fields, writes a field back in quotes, and packs dates into numbers
 * and back. A reader goes from SplitLines to SplitFields and then hands single fields to Words or
 * ParseDate; the functions share no state. Scanning is by byte, which suits CP932: the second byte
 * of a double-byte character is 0x40 or above, so it is not taken for a blank, quote, comma or
 * line end.
 */
#include "libs/plancsv/csv_fields.h"

#include <cctype>
#include <cstdio>

namespace tvcsv {

// The value must hold no line end, since SplitLines cuts there without looking at quotes.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower needs a non-negative value, hence the casts for bytes above 0x7F.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool SplitFields(std::string_view line, std::vector<std::string>* fields) {
  fields->clear();
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string v;
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          // A doubled quote is looked for before a closing one, so "a"",b" is the single field
          // a",b and does not end at the comma.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            v += '"';
            i += 2;
            continue;
          }
          // The closing quote is the one the field ends at (blanks, then a
          // comma or the line's end); a quote inside the text, as a writer
          // that does not double them leaves it, stays in the value.
          std::size_t j = i + 1;
          while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
          if (j < line.size() && line[j] != ',') {
            v += line[i++];
            continue;
          }
          i = j;
          closed = true;
          break;
        }
        v += line[i++];
      }
      if (!closed) return false;
      while (i < line.size() && line[i] != ',') ++i;  // text after the closing quote is dropped
    } else {
      std::size_t start = i;
      while (i < line.size() && line[i] != ',') ++i;
      v = Trim(line.substr(start, i - start));
    }
    fields->push_back(v);
    // Testing before the step over the comma makes a trailing comma add an empty field ("a," gives
    // "a" and "") and an empty line give one empty field.
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return true;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    // The test i > start keeps text[i - 1] inside the text when its first byte is a line feed.
    std::size_t end = i > start && text[i - 1] == '\r' ? i - 1 : i;
    lines.emplace_back(text.substr(start, end - start));
    start = i + 1;
  }
  // Only a last line without a line feed is left here, so a text ending in one adds no empty line.
  if (start < text.size()) {
    std::string_view last = text.substr(start);
    if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
    lines.emplace_back(last);
  }
  return lines;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// *word is set only on success and is then never 0, which leaves 0 free to mean no date.
// 2028/02/29 becomes 0x07EC021D.
bool ParseDate(std::string_view s, unsigned* word) {
  unsigned part[3] = {};
  std::size_t digits[3] = {};
  int k = 0;
  for (char c : s) {
    if (c == '/') {
      if (++k > 2) return false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    // A long run of digits may wrap here, but the digit count refuses it after the loop.
    part[k] = part[k] * 10 + unsigned(c - '0');
    ++digits[k];
  }
  if (k != 2 || digits[0] == 0 || digits[0] > 4 || digits[1] == 0 || digits[1] > 2 || digits[2] == 0 || digits[2] > 2)
    return false;
  unsigned y = part[0], m = part[1], d = part[2];
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1994 || y > 2037 || m < 1 || m > 12) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  *word = y << 16 | m << 8 | d;
  return true;
}

std::string FormatDate(unsigned word) {
  if (word == 0) return "";
  char b[16];
  std::snprintf(b, sizeof b, "%04u/%02u/%02u", word >> 16, (word >> 8) & 0xFF, word & 0xFF);
  return b;
}

}  // namespace tvcsv
