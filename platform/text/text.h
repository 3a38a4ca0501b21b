// Shift-JIS (code page 932) text: conversion to and from UTF-8 and UTF-16
// through iconv's "CP932" table, and the lead-byte aware helpers that every
// routine cutting, splitting, searching, comparing or case-folding the suite's
// 8-bit strings uses.
//
// A double-byte character is a lead byte (0x81-0x9F, 0xE0-0xFC) followed by a
// trail byte (0x40-0x7E, 0x80-0xFC). Trail bytes include '\' (0x5C), '|', '['
// and the ASCII letters, so no byte-wise search or case fold may look at
// them. Half-width katakana (0xA1-0xDF) are single bytes. A lead byte with no
// valid trail byte after it stands alone as one (broken) character.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr bool IsLeadByte(unsigned char c) {
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}
inline constexpr bool IsTrailByte(unsigned char c) {
  return c >= 0x40 && c <= 0xFC && c != 0x7F;
}
inline constexpr bool IsHalfWidthKatakana(unsigned char c) {
  return c >= 0xA1 && c <= 0xDF;
}

// ---- Characters -----------------------------------------------------------

// Bytes of the character starting at pos: 2 for a lead byte followed by a
// trail byte, else 1; 0 at or past the end.
std::size_t CharLength(std::string_view s, std::size_t pos);
// Start of the character after the one at pos (s.size() at the end).
std::size_t NextChar(std::string_view s, std::size_t pos);
// Start of the character before pos (0 when pos is 0). pos must be a
// character boundary.
std::size_t PrevChar(std::string_view s, std::size_t pos);
// True when the byte at pos is the second byte of a double-byte character.
bool IsTrailAt(std::string_view s, std::size_t pos);
// Number of characters (a double-byte character counts once).
std::size_t CharCount(std::string_view s);

// The longest prefix of at most max_bytes bytes that does not split a
// double-byte character (one straddling the limit is dropped whole).
std::size_t CutLength(std::string_view s, std::size_t max_bytes);
std::string_view CutToBytes(std::string_view s, std::size_t max_bytes);
// Copies at most size - 1 bytes without splitting a character and
// terminates; returns the bytes copied. Nothing is written when size is 0.
std::size_t CopyCut(char* dest, std::size_t size, std::string_view s);

// ---- Searching (single-byte characters never match a trail byte) ----------

inline constexpr std::size_t npos = std::string_view::npos;

// First single-byte character c at or after from.
std::size_t FindChar(std::string_view s, char c, std::size_t from = 0);
// Last single-byte character c.
std::size_t FindLastChar(std::string_view s, char c);
// First / last single-byte character that is one of set (e.g. "\\/").
std::size_t FindFirstOf(std::string_view s, std::string_view set,
                        std::size_t from = 0);
std::size_t FindLastOf(std::string_view s, std::string_view set);
// First occurrence of needle that starts on a character boundary at or
// after from; the ...NoCase form folds ASCII letters outside double-byte
// characters.
std::size_t FindText(std::string_view s, std::string_view needle,
                     std::size_t from = 0);
std::size_t FindTextNoCase(std::string_view s, std::string_view needle,
                           std::size_t from = 0);

// The texts between the single-byte separators (n separators give n + 1
// texts; an empty text gives one empty text).
std::vector<std::string_view> Split(std::string_view s, char sep);

// Leading and trailing blanks and tabs removed.
std::string_view TrimBlanks(std::string_view s);

// ---- Case (ASCII only; double-byte characters are left as they are) -------

void UpperAsciiInPlace(std::string& s);
void LowerAsciiInPlace(std::string& s);
std::string UpperAscii(std::string_view s);
std::string LowerAscii(std::string_view s);
// Byte-wise comparison with ASCII letters folded, double-byte characters
// compared exactly: negative, 0 or positive.
int CompareNoCase(std::string_view a, std::string_view b);
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

// ---- Conversion -----------------------------------------------------------
// The strict forms return false on a byte sequence that has no mapping
// (out keeps what converted so far); the plain forms replace such bytes by
// U+FFFD (to Unicode) or '?' (to CP932) and never fail.

bool Cp932ToUtf8(std::string_view cp932, std::string* out);
bool Utf8ToCp932(std::string_view utf8, std::string* out);
bool Cp932ToUtf16(std::string_view cp932, std::u16string* out);
bool Utf16ToCp932(std::u16string_view utf16, std::string* out);

std::string Utf8FromCp932(std::string_view cp932);
std::string Cp932FromUtf8(std::string_view utf8);
std::u16string Utf16FromCp932(std::string_view cp932);
std::string Cp932FromUtf16(std::u16string_view utf16);

// ---- Console --------------------------------------------------------------
// The suite's own messages are CP932; a terminal shows them in the charset
// of the locale. Job output is passed on untouched and never goes through
// these.

enum class ConsoleCharset { kUtf8, kCp932 };

// CP932 for the codesets that name Shift-JIS ("SHIFT_JIS", "SJIS", "CP932",
// "WINDOWS-31J", any case and punctuation), UTF-8 for everything else.
ConsoleCharset ConsoleCharsetFromCodeset(std::string_view codeset);
// The charset of the environment's locale (LC_ALL, LC_CTYPE, LANG), decided
// once per process.
ConsoleCharset TerminalCharset();

// Writes CP932 text to the stream in the terminal's charset; true when all
// of it was written.
bool ConsoleWrite(std::FILE* stream, std::string_view cp932);
bool ConsoleWrite(std::FILE* stream, std::string_view cp932,
                  ConsoleCharset charset);
// printf-style: formats (CP932 format and arguments) and writes as above.
bool ConsolePrintf(std::FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Text typed at the terminal (a command's arguments, an option variable)
// in CP932, as the output goes the other way: from UTF-8 unless the locale
// is CP932, where it stays as it is. False (out holding what converted so
// far) for a sequence that is no UTF-8 or has no CP932 form. Under the C
// locale, whose terminal may send anything, text that is not UTF-8 passes
// unchanged.
bool ConsoleTextToCp932(std::string_view text, std::string* out);

}  // namespace platform
