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

inline constexpr bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
inline constexpr bool IsTrailByte(unsigned char c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }
inline constexpr bool IsHalfWidthKatakana(unsigned char c) { return c >= 0xA1 && c <= 0xDF; }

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
std::size_t FindFirstOf(std::string_view s, std::string_view set, std::size_t from = 0);
std::size_t FindLastOf(std::string_view s, std::string_view set);
// First occurrence of needle that starts on a character boundary at or
// after from; the ...NoCase form folds ASCII letters outside double-byte
// characters.
std::size_t FindText(std::string_view s, std::string_view needle, std::size_t from = 0);
std::size_t FindTextNoCase(std::string_view s, std::string_view needle, std::size_t from = 0);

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
//
// Into CP932 the strict forms are faithful: they also refuse a character
// whose CP932 code reads back as another one (WAVE DASH 〜 has the code of
// ～, and ‖ − ¢ £ ¬ — ¥ ‾ those of ∥ － ￠ ￡ ￢ ―, the backslash and the
// tilde), since a path, program, argument, environment value or folder
// must reach the system as it was typed. The ...Nearest forms keep the
// look-alike's code, for a text the suite only shows (a business name, a
// title, a message), and fail only where the strict ones fail on a
// sequence with no mapping.

// The result may be the input's own string (Utf8ToCp932(s, &s)).
bool Cp932ToUtf8(std::string_view cp932, std::string* out);
bool Utf8ToCp932(std::string_view utf8, std::string* out);
bool Utf8ToCp932Nearest(std::string_view utf8, std::string* out);
bool Cp932ToUtf16(std::string_view cp932, std::u16string* out);
bool Utf16ToCp932(std::u16string_view utf16, std::string* out);
bool Utf16ToCp932Nearest(std::u16string_view utf16, std::string* out);

std::string Utf8FromCp932(std::string_view cp932);
std::string Cp932FromUtf8(std::string_view utf8);
std::u16string Utf16FromCp932(std::string_view cp932);
std::string Cp932FromUtf16(std::u16string_view utf16);

// ---- The system's character set ------------------------------------------
// CP932 is the suite's own code page, not the system's. What crosses into
// the system (a path opened or started, arguments, environment values, a
// working folder, text for a terminal) goes from CP932 to the character
// set of the environment's locale (LC_ALL, LC_CTYPE, LANG: nl_langinfo's
// codeset, UTF-8 when the locale names none); what comes back (a name read
// from the system, a program's output shown) goes the other way. Records
// and files of the suite stay CP932.

// The iconv name of that character set, decided once per process: "UTF-8",
// "CP932" for every name of Shift-JIS, or the locale's own (e.g. "EUC-JP").
const std::string& SystemCodeset();
// Strict forms: false (out holding what converted so far) for a character
// without a form in the other set.
bool Cp932ToSystem(std::string_view cp932, std::string* out);
bool SystemToCp932(std::string_view text, std::string* out);
// A character whose CP932 code reads back as another keeps that code.
bool SystemToCp932Nearest(std::string_view text, std::string* out);
// Replacing forms, for text only shown: '?' or U+FFFD (or the set's own
// replacement) for what has no form.
std::string SystemFromCp932(std::string_view cp932);
std::string Cp932FromSystem(std::string_view text);
// A CP932 path or name as the system spells it; a name with no form there
// is kept as it is, so that the system reports it missing.
std::string SystemPath(std::string_view cp932);

// ---- Console --------------------------------------------------------------
// The suite's own messages are CP932; a terminal shows them in the
// system's character set above, each line ended by LF alone (a CR LF of a
// message becomes LF). Job output is passed on untouched and never goes
// through these.

enum class ConsoleCharset {
  kUtf8,
  kCp932,
  kOther,  // another set: SystemCodeset() names it
};

// CP932 for the codesets that name Shift-JIS ("SHIFT_JIS", "SJIS", "CP932",
// "WINDOWS-31J", any case and punctuation), UTF-8 for UTF-8 and for a
// locale that names no set (C, POSIX: "ANSI_X3.4-1968", "" ...), kOther for
// any other ("EUC-JP").
ConsoleCharset ConsoleCharsetFromCodeset(std::string_view codeset);
// The charset of the environment's locale (LC_ALL, LC_CTYPE, LANG), decided
// once per process.
ConsoleCharset TerminalCharset();

// Writes CP932 text to the stream in the terminal's charset with LF line
// ends; true when all of it was written. A line that the last message on
// standard output or error left open is ended when the program exits.
bool ConsoleWrite(std::FILE* stream, std::string_view cp932);
bool ConsoleWrite(std::FILE* stream, std::string_view cp932, ConsoleCharset charset);
// printf-style: formats (CP932 format and arguments) and writes as above.
bool ConsolePrintf(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text a terminal is given for a CP932 message: converted as above and
// each CR LF made LF.
std::string ConsoleText(std::string_view cp932, ConsoleCharset charset);

// ---- Text a user supplied, shown -----------------------------------------
// The terminal rule, for every text that came from a user (a business
// name, a command, an event's message) and is printed or written to a
// terminal: every control character but the tab is shown as ^X (^? for
// DEL), the C1 controls (U+0080..U+009F, CSI among them) and bytes that
// begin no character are dropped. Each line feed is written as line_end,
// or shown as ^J when line_end is empty (a field of a listing, which a
// line feed would end). No such text can make a terminal do anything but
// show it, or forge a line of a listing or a trace. The records and files
// keep their bytes: only what is shown is filtered.
std::string TerminalSafeUtf8(std::string_view utf8, std::string_view line_end = {});
// The same rule on a CP932 text, the result CP932 for the suite's own
// printing (ConsoleWrite, a trace line); a byte that begins no CP932
// character becomes '?'.
std::string TerminalSafe(std::string_view cp932, std::string_view line_end = {});

// Text typed at the terminal (a command's arguments, an option variable)
// in CP932, as the output goes the other way: from the locale's charset
// (UTF-8 unless it names another). False (out holding what converted so
// far) for a sequence that is not of that set or has no CP932 form. Under
// the C locale, whose terminal may send anything, text that is not UTF-8
// passes unchanged. A character whose CP932 code reads back as another is
// refused too; the ...Nearest form keeps that code (a title typed).
bool ConsoleTextToCp932(std::string_view text, std::string* out);
bool ConsoleTextToCp932Nearest(std::string_view text, std::string* out);

}  // namespace platform
