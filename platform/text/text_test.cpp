#include "platform/text/text.h"

#include <langinfo.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/require.h"

// Narrow literals are CP932 in this binary; u8"" literals stay UTF-8.
namespace platform {
namespace {

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// "表" is 95 5C and "ソ" 83 5C: their trail byte is the backslash. Clang
// has no CP932 execution charset (scripts/lint reads this file without the
// charset flag, so its literals are UTF-8 there): the size check is GCC's.
#ifndef __clang__
static_assert(sizeof("表") == 3 && sizeof("ソ") == 3);
#endif

TEST(Text, BackslashSearchSkipsTrailBytes) {
  struct Case {
    const char* text;
    std::size_t first;  // FindChar(text, '\\')
    std::size_t last;   // FindLastChar(text, '\\')
  };
  const Case kCases[] = {
      {"表", npos, npos},       {"ソ", npos, npos},       {"表\\", 2, 2},
      {"C:\\表\\ソ.txt", 2, 5}, {"\\\\HOST\\表ソ", 0, 6}, {"ｱ\\ｲ", 1, 1},  // half-width katakana are single bytes
      {"abc", npos, npos},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FindChar(c.text, '\\'), c.first) << c.text;
    EXPECT_EQ(FindLastChar(c.text, '\\'), c.last) << c.text;
    EXPECT_EQ(FindLastOf(c.text, "\\/"), c.last) << c.text;
  }
  // Searching from inside a character starts at the next character.
  EXPECT_EQ(FindChar("表\\", '\\', 1), 2u);
  EXPECT_EQ(FindFirstOf("a/表\\b", "\\", 0), 4u);
}

TEST(Text, SplitOnBackslashKeepsCharactersWhole) {
  std::vector<std::string_view> parts = Split("C:\\表\\ソ.txt", '\\');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "C:");
  EXPECT_EQ(parts[1], "表");
  EXPECT_EQ(parts[2], "ソ.txt");
  EXPECT_EQ(Split("", ',').size(), 1u);
  EXPECT_EQ(Split("a,,b,", ',').size(), 4u);
}

TEST(Text, CharacterSteps) {
  const std::string s = "a表ｱソ\\";  // a 95 5C B1 83 5C 5C
  ASSERT_EQ(s.size(), 7u);
  struct Case {
    std::size_t pos, length, next;
    bool trail;
  };
  const Case kCases[] = {
      {0, 1, 1, false}, {1, 2, 3, false}, {2, 1, 3, true},  {3, 1, 4, false},
      {4, 2, 6, false}, {5, 1, 6, true},  {6, 1, 7, false}, {7, 0, 7, false},
  };
  for (const auto& c : kCases) {
    if (!c.trail) {
      EXPECT_EQ(CharLength(s, c.pos), c.length) << c.pos;
    }
    EXPECT_EQ(NextChar(s, c.pos), c.next) << c.pos;
    EXPECT_EQ(IsTrailAt(s, c.pos), c.trail) << c.pos;
  }
  EXPECT_EQ(PrevChar(s, 7), 6u);
  EXPECT_EQ(PrevChar(s, 6), 4u);
  EXPECT_EQ(PrevChar(s, 4), 3u);
  EXPECT_EQ(PrevChar(s, 3), 1u);
  EXPECT_EQ(PrevChar(s, 0), 0u);
  EXPECT_EQ(CharCount(s), 5u);
  // A lead byte at the end, or before a byte that cannot be a trail byte,
  // stands alone.
  EXPECT_EQ(CharLength("\x95", 0), 1u);
  EXPECT_EQ(CharLength("\x95\n", 0), 1u);
}

TEST(Text, CuttingNeverSplitsACharacter) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* cut;
  };
  const Case kCases[] = {
      {"表示", 1, ""},         {"表示", 2, "表"},       {"表示", 3, "表"}, {"表示", 4, "表示"},
      {"表示", 10, "表示"},    {"aｱ表", 2, "aｱ"},       {"aｱ表", 3, "aｱ"}, {"aｱ表", 4, "aｱ表"},
      {"ab\x95", 3, "ab\x95"}, {"ジョブ名", 5, "ジョ"}, {"", 3, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(CutToBytes(c.text, c.max), c.cut) << c.text << c.max;

  char buf[4];
  EXPECT_EQ(CopyCut(buf, sizeof buf, "a表示"), 3u);
  EXPECT_STREQ(buf, "a表");
  EXPECT_EQ(CopyCut(buf, 3, "a表示"), 1u);
  EXPECT_STREQ(buf, "a");
}

TEST(Text, CaseFoldLeavesTrailBytesAlone) {
  // 英 89 70 ('p'), 学 8A 77 ('w'), 人 90 6C ('l'), ア 83 41 ('A').
  EXPECT_EQ(UpperAscii("英学人abcｱ"), "英学人ABCｱ");
  EXPECT_EQ(LowerAscii("アXYZ"), "アxyz");
  EXPECT_EQ(UpperAscii("c:\\表\\x"), "C:\\表\\X");

  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case kCases[] = {
      {"SERVER01", "server01", 0},
      {"英abc", "英ABC", 0},
      {"英", "\x89\x50", 1},   // 89 70 against 89 50: trail bytes are not folded
      {"ア", "\x83\x61", -1},  // 83 41 against 83 61
      {"abc", "abd", -1},
      {"abc", "ab", 1},
      {"", "", 0},
  };
  for (const auto& c : kCases) {
    int r = CompareNoCase(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.sign == 0);
  }
  EXPECT_TRUE(StartsWithNoCase("Yes please", "YES"));
  EXPECT_FALSE(StartsWithNoCase("英", "\x89"));  // prefix would end in a lead byte
  EXPECT_FALSE(StartsWithNoCase("NO", "NOT"));
}

TEST(Text, TextSearchMatchesOnlyWholeCharacters) {
  struct Case {
    const char* text;
    const char* needle;
    bool nocase;
    std::size_t at;
  };
  const Case kCases[] = {
      {"表\\a", "\\a", false, 2},  // not at the trail byte
      {"x英y", "p", true, npos},   // 'p' is the trail byte of 英
      {"x英y", "P", true, npos},
      {"x英Py", "p", true, 3},
      {"ソフト ソフト", "フト", false, 2},
      {"data.RUN.bat", ".run", true, 4},
      {"表示", "\x95", false, npos},  // a lone lead byte never matches a pair
      {"abc", "", false, 0},
  };
  for (const auto& c : kCases) {
    std::size_t r = c.nocase ? FindTextNoCase(c.text, c.needle) : FindText(c.text, c.needle);
    EXPECT_EQ(r, c.at) << c.text << " / " << c.needle;
  }
  EXPECT_EQ(FindText("ab ab", "ab", 1), 3u);
}

TEST(Text, Cp932ConversionBothWays) {
  // NEC special (row 13) and IBM extension characters, and the code page's
  // own choices for ～ － ∥ ￢ and the backslash, where plain Shift-JIS
  // tables differ.
  struct Case {
    const char8_t* utf8;
    const char* cp932;
  };
  const Case kCases[] = {
      {u8"表", "\x95\x5C"}, {u8"ソ", "\x83\x5C"}, {u8"ｱﾞ", "\xB1\xDE"},   {u8"①", "\x87\x40"},  {u8"㈱", "\x87\x8A"},
      {u8"髙", "\xFB\xFC"}, {u8"﨑", "\xFA\xB1"}, {u8"～", "\x81\x60"},   {u8"－", "\x81\x7C"}, {u8"∥", "\x81\x61"},
      {u8"￢", "\x81\xCA"}, {u8"\\~", "\\~"},     {u8"ジョブ", "ジョブ"}, {u8"", ""},
  };
  for (const auto& c : kCases) {
    const std::string utf8 = U8(c.utf8);
    std::string to932, to8;
    EXPECT_TRUE(Utf8ToCp932(utf8, &to932)) << utf8;
    EXPECT_EQ(to932, c.cp932) << utf8;
    EXPECT_TRUE(Cp932ToUtf8(c.cp932, &to8)) << utf8;
    EXPECT_EQ(to8, utf8);
    std::u16string wide;
    EXPECT_TRUE(Cp932ToUtf16(c.cp932, &wide));
    EXPECT_EQ(Cp932FromUtf16(wide), c.cp932) << utf8;
  }
  // Every 7-bit byte is itself both ways, alone and beside a 2-byte one.
  std::string seven;
  for (int c = 0; c < 0x80; ++c) seven += static_cast<char>(c);
  const std::string hyo = U8(u8"表");
  const std::pair<std::string, std::string> kSeven[] = {
      {seven, seven}, {seven + hyo, seven + "\x95\x5C"}, {hyo + seven, "\x95\x5C" + seven}};
  for (const auto& [utf8, cp932] : kSeven) {
    std::string to932, to8;
    EXPECT_TRUE(Utf8ToCp932(utf8, &to932));
    EXPECT_EQ(to932, cp932);
    EXPECT_TRUE(Cp932ToUtf8(cp932, &to8));
    EXPECT_EQ(to8, utf8);
  }
  // The NEC-selected rows decode to the same characters as the IBM rows;
  // writing them back gives the IBM codes.
  EXPECT_EQ(Utf8FromCp932("\xEE\xE0"), U8(u8"髙"));
  EXPECT_EQ(Utf8FromCp932("\xED\x95"), U8(u8"﨑"));
  EXPECT_EQ(Cp932FromUtf8(Utf8FromCp932("\xED\x40")), "\xFA\x5C");
  EXPECT_EQ(Utf16FromCp932("表"), u"表");
  // Seven-bit runs pass as they are and the characters between them are
  // converted; a trail byte in the seven-bit range (ソ and 表 end in '\')
  // belongs to its character, and a half-width kana stands alone.
  const std::pair<const char*, const char8_t*> kMixed[] = {
      {"a\\ソb表c", u8"a\\ソb表c"},
      {"ｼﾞｮﾌﾞNO 12 ジョブ", u8"ｼﾞｮﾌﾞNO 12 ジョブ"},
      {"x\x81", u8"x\uFFFD"},
      {"\x85\x40ソ", u8"\uFFFDソ"},
  };
  for (const auto& [cp932, utf8] : kMixed) EXPECT_EQ(Utf8FromCp932(cp932), U8(utf8)) << cp932;
}

TEST(Text, UnmappableBytesFailStrictlyOrAreReplaced) {
  std::string out;
  const std::string emoji = U8(u8"a\U0001F600b");  // no CP932 code
  EXPECT_FALSE(Cp932ToUtf8("ab\x81", &out));       // lead byte at the end
  EXPECT_FALSE(Utf8ToCp932(emoji, &out));
  EXPECT_EQ(Cp932FromUtf8(emoji), "a?b");
  EXPECT_EQ(Utf8FromCp932("a\x81"), U8(u8"a\uFFFD"));
  EXPECT_EQ(Utf8FromCp932("\x85\x40x"), U8(u8"\uFFFDx"));  // unassigned row
  EXPECT_EQ(Cp932FromUtf16(u"x\xD800y"), "x?y");           // lone surrogate
}

// Characters whose CP932 code belongs to a look-alike: the strict forms,
// which paths, programs, arguments and environment values take, refuse
// them; the nearest forms, for shown texts, keep the look-alike's code.
// The look-alikes themselves read back as they are and pass both.
TEST(Text, LookAlikeCodesAreRefusedStrictlyAndKeptNearest) {
  struct Case {
    const char8_t* utf8;
    const char16_t* utf16;  // the same, as a window hands it over
    const char* cp932;      // the nearest form
    bool faithful;
  };
  const Case kCases[] = {
      {u8"/tmp/wave\u301Cdash", u"/tmp/wave\u301Cdash",
       "/tmp/wave\x81\x60"
       "dash",
       false},
      {u8"\u2016", u"\u2016", "\x81\x61", false},
      {u8"\u2212", u"\u2212", "\x81\x7C", false},
      {u8"\u00A2", u"\u00A2", "\x81\x91", false},
      {u8"\u00A3", u"\u00A3", "\x81\x92", false},
      {u8"\u00AC", u"\u00AC", "\x81\xCA", false},
      {u8"\u2014", u"\u2014", "\x81\x5C", false},
      {u8"a\u00A5b", u"a\u00A5b", "a\\b", false},        // a yen sign is no backslash in a path
      {u8"\u203E", u"\u203E", "~", false},               // nor an overline a tilde
      {u8"x\U000E0041y", u"x\U000E0041y", "xy", false},  // a tag character has no code at all
      {u8"/tmp/wave\uFF5Edash", u"/tmp/wave\uFF5Edash",
       "/tmp/wave\x81\x60"
       "dash",
       true},
      {u8"\u2225", u"\u2225", "\x81\x61", true},
      {u8"\uFF0D", u"\uFF0D", "\x81\x7C", true},
      {u8"\uFFE0\uFFE1\uFFE2", u"\uFFE0\uFFE1\uFFE2", "\x81\x91\x81\x92\x81\xCA", true},
      {u8"\u2015", u"\u2015", "\x81\x5C", true},
      {u8"\u30B8\u30E7\u30D6", u"\u30B8\u30E7\u30D6", "\x83\x57\x83\x87\x83\x75", true},
  };
  for (const auto& c : kCases) {
    const std::string utf8 = U8(c.utf8);
    const std::u16string typed16 = c.utf16;
    SCOPED_TRACE(utf8);
    std::string out;
    EXPECT_EQ(Utf8ToCp932(utf8, &out), c.faithful);
    EXPECT_EQ(Utf16ToCp932(typed16, &out), c.faithful);
    std::string nearest;
    EXPECT_TRUE(Utf8ToCp932Nearest(utf8, &nearest));
    EXPECT_EQ(nearest, c.cp932);
    if (TerminalCharset() == ConsoleCharset::kUtf8) {
      EXPECT_EQ(ConsoleTextToCp932(utf8, &out), c.faithful);
      EXPECT_EQ(SystemToCp932(utf8, &out), c.faithful);
      EXPECT_TRUE(ConsoleTextToCp932Nearest(utf8, &nearest));
      EXPECT_EQ(nearest, c.cp932);
      EXPECT_TRUE(SystemToCp932Nearest(utf8, &nearest));
      EXPECT_EQ(nearest, c.cp932);
    }
    EXPECT_TRUE(Utf16ToCp932Nearest(typed16, &nearest));
    EXPECT_EQ(nearest, c.cp932);
    // A shown text takes the nearest form as before.
    EXPECT_EQ(Cp932FromUtf8(utf8), c.cp932);
    EXPECT_EQ(Cp932FromUtf16(typed16), c.cp932);
  }
  // No form at all stays refused by both.
  std::string out;
  EXPECT_FALSE(Utf8ToCp932Nearest(U8(u8"a\U0001F600b"), &out));
  EXPECT_FALSE(Utf16ToCp932Nearest(u"a\U0001F600b", &out));
}

// EUC-JP's WAVE DASH (A1 C1) takes the code of ～, which goes back to
// EUC-JP as another character (the locale is decided once per process: a
// child).
TEST(Text, EucJpLookAlikeCodesAreRefusedStrictly) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    tvtest::UseLangAlone("ja_JP.EUC-JP");
    std::string typed;
    int bad = 0;
    if (SystemToCp932("/tmp/\xA1\xC1", &typed)) bad |= 1;
    if (ConsoleTextToCp932("\xA1\xC1", &typed)) bad |= 2;
    if (!SystemToCp932Nearest("\xA1\xC1", &typed) || typed != "\x81\x60") bad |= 4;
    if (!SystemToCp932("\xA5\xB8", &typed) || typed != "\x83\x57") bad |= 8;  // ジ
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits)";
}

TEST(Text, ConsoleWritesInTheTerminalCharset) {
  struct Case {
    const char* codeset;
    ConsoleCharset charset;
  };
  const Case kCases[] = {
      {"UTF-8", ConsoleCharset::kUtf8},      {"ANSI_X3.4-1968", ConsoleCharset::kUtf8},
      {"SHIFT_JIS", ConsoleCharset::kCp932}, {"sjis", ConsoleCharset::kCp932},
      {"CP932", ConsoleCharset::kCp932},     {"Windows-31J", ConsoleCharset::kCp932},
      {"EUC-JP", ConsoleCharset::kOther},    {"", ConsoleCharset::kUtf8},
  };
  for (const auto& c : kCases) EXPECT_EQ(ConsoleCharsetFromCodeset(c.codeset), c.charset) << c.codeset;

  for (ConsoleCharset cs : {ConsoleCharset::kUtf8, ConsoleCharset::kCp932}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(ConsoleWrite(f, "ジョブ<E102>\r\n", cs));
    std::rewind(f);
    char buf[64] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::string want = cs == ConsoleCharset::kUtf8 ? U8(u8"ジョブ<E102>\n") : "ジョブ<E102>\n";
    EXPECT_EQ(std::string(buf, n), want);
  }
}

// The terminal's charset as the locale files give it, for each way the
// environment may name its locale (the answer is taken once per process,
// so each case runs in a child of its own).
TEST(Text, TerminalCharsetIsTheEnvironmentLocales) {
  struct Case {
    const char* lc_all;  // nullptr: unset
    const char* lc_ctype;
    const char* lang;
  };
  const Case kCases[] = {
      {nullptr, nullptr, "C.UTF-8"},
      {nullptr, nullptr, "C.utf8"},
      {nullptr, nullptr, nullptr},
      {nullptr, nullptr, "C"},
      {"", "", "C.UTF-8"},
      {nullptr, nullptr, "ja_JP.SJIS"},
      {nullptr, nullptr, "ja_JP.UTF-8@none"},
      {nullptr, nullptr, "xx_NOWHERE.UTF-8"},
      {nullptr, nullptr, "ja_JP"},
      {nullptr, "ja_JP.SJIS", "C.UTF-8"},
      {"C.UTF-8", "ja_JP.SJIS", "ja_JP.SJIS"},
      {"ja_JP.SJIS", "C.UTF-8", "C.UTF-8"},
      {nullptr, nullptr, "ja_JP.UTF8X"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("LC_ALL=") + (c.lc_all ? c.lc_all : "(unset)") +
                 " LC_CTYPE=" + (c.lc_ctype ? c.lc_ctype : "(unset)") + " LANG=" + (c.lang ? c.lang : "(unset)"));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto set = [](const char* name, const char* value) {
        if (value == nullptr) ::unsetenv(name);
        else ::setenv(name, value, 1);
      };
      set("LC_ALL", c.lc_all);
      set("LC_CTYPE", c.lc_ctype);
      set("LANG", c.lang);
      ConsoleCharset want = ConsoleCharset::kUtf8;
      locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
      if (loc != static_cast<locale_t>(0)) {
        want = ConsoleCharsetFromCodeset(::nl_langinfo_l(CODESET, loc));
        ::freelocale(loc);
      }
      _exit(TerminalCharset() == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Under a locale whose set is neither UTF-8 nor Shift-JIS (EUC-JP), the
// system's texts are in that set: messages go out in it with LF line ends,
// typed text comes back from it, and a character it lacks is refused by
// the strict forms. Each locale case runs in a child (decided once).
TEST(Text, SystemCharsetFollowsTheLocalesCodeset) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  const std::string euc_job = "\xA5\xB8\xA5\xE7\xA5\xD6";  // ジョブ
  struct Case {
    const char* lang;
    const char* codeset;
    std::string shown;  // ConsoleText("ジョブ\r\n")
  };
  const Case kCases[] = {
      {"ja_JP.EUC-JP", "EUC-JP", euc_job + "\n"},
      {"C.UTF-8", "UTF-8", U8(u8"ジョブ\n")},
      {"C", "UTF-8", U8(u8"ジョブ\n")},
      {"POSIX", "UTF-8", U8(u8"ジョブ\n")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lang);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      tvtest::UseLangAlone(c.lang);
      int bad = 0;
      if (SystemCodeset() != c.codeset) bad |= 1;
      if (ConsoleText("ジョブ\r\n", TerminalCharset()) != c.shown) bad |= 2;
      std::string typed;
      std::string want_typed = c.shown.substr(0, c.shown.size() - 1);
      if (!ConsoleTextToCp932(want_typed, &typed) || typed != "ジョブ") bad |= 4;
      std::string sys;
      if (!Cp932ToSystem("/tmp/ジョブ", &sys) || sys != "/tmp/" + want_typed) bad |= 8;
      if (!SystemToCp932(sys, &typed) || typed != "/tmp/ジョブ") bad |= 16;
      if (std::string(c.codeset) == "EUC-JP") {
        // "①" (87 40) has no EUC-JP form; "ｱ" has one of two bytes.
        if (Cp932ToSystem("x①", &sys)) bad |= 32;
        if (SystemFromCp932("x①ｱ") != "x?\x8E\xB1") bad |= 64;
        if (ConsoleTextToCp932(U8(u8"ジョブ"), &typed)) bad |= 128;  // UTF-8 is no EUC-JP
      }
      _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits)";
  }
}

// The terminal rule on a text a user supplied, in CP932 for the suite's
// printing and in UTF-8: controls shown, line feeds shown or written as
// the caller's line end, C1 controls and broken characters never passed.
TEST(Text, TerminalRuleShowsControlsAndKeepsCharacters) {
  struct Case {
    const char* name;
    std::string cp932, line_end, shown;  // shown: CP932
  } cases[] = {
      {"plain text as it is", "job-1 /bin/true", "", "job-1 /bin/true"},
      {"a window title and a cleared screen", "\x1b]0;owned\x07\x1b[2J\x1b[HFAKE", "", "^[]0;owned^G^[[2J^[[HFAKE"},
      {"a line end in a field", "a\r\nb", "", "a^M^Jb"},
      {"a line end kept as the caller's", "a\nb", "\n  ", "a\n  b"},
      {"tab kept, DEL shown", "a\tb\x7f", "", "a\tb^?"},
      {"kanji and half-width kana", "業務ｱｲ", "", "業務ｱｲ"},
      {"a character of two codes keeps its own", "\xee\xef", "", "\xee\xef"},
      {"a lead byte without its trail",
       "a\x9b"
       "2J",
       "", "a?2J"},
      {"a byte that begins no character",
       "a\x80"
       "b",
       "", "a?b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalSafe(c.cp932, c.line_end), c.shown) << c.name;
  }
  // The C1 controls of a UTF-8 text (CSI, U+009B) are dropped, a broken
  // sequence is dropped, every other character is kept.
  EXPECT_EQ(TerminalSafeUtf8("a\xc2\x9b"
                             "2J\xe6\xa5\xad\xff"),
            U8(u8"a2J業"));
}

// Each conversion with its input and result of one type gives the same
// answer when the result is the input's own string, in each locale (a child
// each: the system's set is decided once per process), also for a text
// long enough that the result outgrows the input's storage.
TEST(Text, ConversionsIntoTheirOwnInputAnswerAsIntoAnotherString) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  using Conversion = bool (*)(std::string_view, std::string*);
  struct Named {
    const char* name;
    Conversion convert;
  };
  const Named kConversions[] = {
      {"Cp932ToUtf8", Cp932ToUtf8},
      {"Utf8ToCp932", Utf8ToCp932},
      {"Utf8ToCp932Nearest", Utf8ToCp932Nearest},
      {"Cp932ToSystem", Cp932ToSystem},
      {"SystemToCp932", SystemToCp932},
      {"SystemToCp932Nearest", SystemToCp932Nearest},
      {"ConsoleTextToCp932", ConsoleTextToCp932},
      {"ConsoleTextToCp932Nearest", ConsoleTextToCp932Nearest},
  };
  std::string long_cp932, long_utf8;
  for (int i = 0; i < 200; ++i) {
    long_cp932 += "\x83\x57\x83\x87\x83\x75/";  // ジョブ
    long_utf8 += U8(u8"ジョブ/");
  }
  const std::string kInputs[] = {
      "\x83\x57\x83\x87\x83\x75",  // ジョブ, CP932
      "\xA5\xB8\xA5\xE7\xA5\xD6",  // ジョブ, EUC-JP
      U8(u8"/tmp/ジョブ"),         // UTF-8
      U8(u8"a\u301Cb"),            // WAVE DASH: a look-alike only
      long_cp932,
      long_utf8,
      "plain",
      "",
  };
  for (const char* lang : {"C.UTF-8", "ja_JP.EUC-JP"}) {
    for (const Named& c : kConversions) {
      SCOPED_TRACE(std::string(lang) + " " + c.name);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        tvtest::UseLangAlone(lang);
        int bad = 0;
        for (std::size_t i = 0; i < std::size(kInputs); ++i) {
          std::string other = "left over";
          const bool into_other = c.convert(kInputs[i], &other);
          std::string self = kInputs[i];
          const bool into_self = c.convert(self, &self);
          if (into_self != into_other || self != other) bad |= 1 << i;
        }
        ::_exit(bad);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "inputs (bits) that answered otherwise into themselves";
    }
  }
}

}  // namespace
}  // namespace platform
