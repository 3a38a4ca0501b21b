// The record syntax of event definitions and box save data (code page 932).
//
// Header record: elements on one line, each followed by ';', the last ';'
// replaced by a line feed. A "%s"/"%S" element holding '"' or ';' is written
// between quotes with every '"' doubled; "%n" is written verbatim.
// Data record: one line per element, ';' + element + line feed, never quoted.
// A stored record is a header line followed by data lines; it goes on while
// the next line begins with ';'.
//
// Conversions: %S and %s text, %n verbatim text, %c one character, %d signed
// decimal (read back with atoi rules) and %u unsigned decimal (read back
// over the whole unsigned range, so that it round-trips). A '%' followed
// by any other character builds nothing and, when reading, discards one
// element. Every delimiter search skips the trail bytes of double-byte
// characters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tvevform {

// One value handed to a format; the conversion letter says how it is written.
using FormValue = std::variant<std::string_view, std::int32_t, std::uint32_t, char>;
// One place a read element is stored; the conversion letter picks the form.
using SpreadSlot = std::variant<std::string*, std::int32_t*, std::uint32_t*, char*>;

// The next stored record off the front of text: its first line and every
// following line that begins with ';', joined by line feeds, no final one.
bool CutRecord(std::string& record, std::string& text);
// Splits a record by its type letter (A, E, L: key = first line, rest = the
// data lines; G: key = tag, rest = second element; P: rest = all after the
// tag). Returns the letter, or 0 for an empty first element.
int DivideRecord(std::string& record, std::string& key, std::string& rest);
// The next header element off text, keeping its quotes.
bool CutElement(std::string& element, std::string& text);
// Text before (or through, with keep) the first occurrence of delimiter.
bool CutString(std::string& out, std::string& text, std::string_view delimiter, bool keep);

bool FormatRecHeader(std::string& out, std::string_view format, std::span<const FormValue> values);
bool FormatRecData(std::string& out, std::string_view format, std::span<const FormValue> values);
inline bool FormatRecHeader(std::string& out, std::string_view format, std::initializer_list<FormValue> values) {
  return FormatRecHeader(out, format, std::span<const FormValue>(values.begin(), values.size()));
}
inline bool FormatRecData(std::string& out, std::string_view format, std::initializer_list<FormValue> values) {
  return FormatRecData(out, format, std::span<const FormValue>(values.begin(), values.size()));
}
// Appends value, quoted as a header element, and one ';'.
bool FormatElem(std::string& out, std::string_view value);

bool SpreadRecHeader(std::string& record, std::string_view format, std::span<const SpreadSlot> into);
bool SpreadRecData(std::string& record, std::string_view format, std::span<const SpreadSlot> into);
inline bool SpreadRecHeader(std::string& record, std::string_view format, std::initializer_list<SpreadSlot> into) {
  return SpreadRecHeader(record, format, std::span<const SpreadSlot>(into.begin(), into.size()));
}
inline bool SpreadRecData(std::string& record, std::string_view format, std::initializer_list<SpreadSlot> into) {
  return SpreadRecData(record, format, std::span<const SpreadSlot>(into.begin(), into.size()));
}

// Quoting helpers used by the functions above.
std::string QuoteElement(std::string_view text);
std::string UnquoteElement(std::string_view element);

}  // namespace tvevform
