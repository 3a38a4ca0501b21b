// The mail sender's message reading, body preparation, conversion, headers,
// settings values and digests, checked against published test vectors and
// against glibc's own ISO-2022-JP converter.
#include <iconv.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "commands/tvmailer/digest.h"
#include "commands/tvmailer/mailer.h"
#include "platform/text/text.h"

namespace tvmailer {
namespace {

// Expected texts are written as UTF-8 literals and converted here, because the code under test
// takes CP932 bytes.
std::string Sjis(const char8_t* utf8) { return platform::Cp932FromUtf8(reinterpret_cast<const char*>(utf8)); }

std::string Iconv(const std::string& in, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Four times the input plus 16 leaves room for the escapes: one double-byte character alone
  // grows from 2 bytes to 8, with three-byte escapes on either side.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char* dst = out.data();
  std::size_t room = out.size();
  EXPECT_NE(iconv(cd, &src, &left, &dst, &room), static_cast<std::size_t>(-1));
  // The call without input flushes the converter's shift state. Without it, text ending in kanji
  // would lack the closing escape that ToIso2022Jp writes.
  iconv(cd, nullptr, nullptr, &dst, &room);
  iconv_close(cd);
  // room now holds the count of unwritten bytes, so subtracting it leaves exactly the converted
  // text.
  out.resize(out.size() - room);
  return out;
}

TEST(MailerDigest, PublishedVectors) {
  EXPECT_EQ(Hex(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // 1000 bytes make 15 full 64-byte blocks and a rest of 40, so this covers carrying the state
  // from block to block as well as the padding.
  EXPECT_EQ(Hex(Md5(std::string(1000, 'a'))), "cabe45dcc9ae5b66ba86600cca6b8ba8");
  // RFC 2195's CRAM-MD5 example and RFC 2104's first HMAC case.
  EXPECT_EQ(Hex(HmacMd5("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>")),
            "b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(Hex(HmacMd5(std::string(16, '\x0b'), "Hi There")), "9294727a3638bb1c13f48ef8158bfc9d");
  // An 80-byte key is longer than MD5's 64-byte block, so HMAC must hash it first; the shorter
  // keys above are padded instead.
  EXPECT_EQ(Hex(HmacMd5(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  // RFC 1939's APOP example.
  EXPECT_EQ(Hex(Md5("<1896.697170952@dbc.mtview.ca.us>tanstaaf")), "c4c9334bac560ecc979e58001b3e22fb");
}

TEST(MailerDigest, Base64) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // The lengths cover each remainder modulo 3, and so two, one and no padding characters.
  const Case kCases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : kCases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    std::string back;
    EXPECT_TRUE(Base64Decode(c.encoded, &back));
    EXPECT_EQ(back, c.plain);
  }
  std::string out;
  // In order: a character outside the alphabet, a single character that cannot make up a byte,
  // data after the padding, and too much padding.
  for (const char* bad : {"Zm9v!", "Z", "Zg=Zg", "Zg==="}) EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
  std::string all;
  // All byte values, NUL and those above 0x7F included, catch sign extension and early string
  // ends. 256 is 85 groups of three plus one byte, so the padded tail is covered too.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  ASSERT_TRUE(Base64Decode(Base64Encode(all), &out));
  EXPECT_EQ(out, all);
}

TEST(MailerSettings, ServerValuesAndStoredPasswords) {
  struct Case {
    const char* value;
    const char* host;
    std::uint32_t port;
  };
  // The port rows pin the edges: a leading zero or a letter leaves 0, 70000 wraps to 4464, and
  // reading stops at the first character that is no digit.
  const Case kCases[] = {{"mail.example", "mail.example", 0},
                         {"mail.example:2525", "mail.example", 2525},
                         {"mail.example:0025", "mail.example", 0},
                         {"mail.example:x", "mail.example", 0},
                         {"h:70000", "h", 70000 & 0xFFFF},
                         {"h:25junk", "h", 25},
                         {"", "", 0}};
  for (const Case& c : kCases) {
    ServerAddress a = ParseServer(c.value);
    EXPECT_EQ(a.host, c.host) << c.value;
    EXPECT_EQ(a.port, c.port) << c.value;
  }
  std::string stored = "secret";
  // 's' is 0x73, and adding 0x2D gives 0xA0, so the stored byte lies above ASCII and the decoder
  // has to handle it as unsigned.
  stored[0] = static_cast<char>(stored[0] + kDefaultPassOffset);
  std::string pass;
  ASSERT_TRUE(DecodeStoredPassword(Base64Encode(stored), kDefaultPassOffset, &pass));
  EXPECT_EQ(pass, "secret");
  // pass still holds "secret" from the call before, so this also shows that an empty stored value
  // replaces the old content.
  ASSERT_TRUE(DecodeStoredPassword("", kDefaultPassOffset, &pass));
  EXPECT_EQ(pass, "");
  EXPECT_FALSE(DecodeStoredPassword("not base64!", kDefaultPassOffset, &pass));
}

TEST(MailerSettings, ExitCodesSmallAndLarge) {
  struct Case {
    Failure f;
    std::uint32_t small, large;
  };
  // Every enumerator has a row. kAuth is the one failure whose code is the same in both styles.
  const Case kCases[] = {{Failure::kNone, 0, 0},
                         {Failure::kParameter, 1, 0x60000000},
                         {Failure::kMemory, 2, 0x60000001},
                         {Failure::kConnect, 3, 0x60000002},
                         {Failure::kStartup, 4, 0x60000050},
                         {Failure::kSettings, 6, 0x60000052},
                         {Failure::kDialogue, 7, 0x60000053},
                         {Failure::kAuth, 8, 8}};
  for (const Case& c : kCases) {
    EXPECT_EQ(ExitCode(c.f, true), c.small);
    EXPECT_EQ(ExitCode(c.f, false), c.large);
  }
}

TEST(MailerMessage, FieldsOfAMessageText) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char *to, *cc, *bcc, *from, *subject, *body;
  };
  // The NUL case passes an explicit length, since a plain literal would end at the NUL; 27 bytes
  // reach one character past it. The 0x1A case splits its literal because "cd" would otherwise be
  // read as more hex digits of the escape.
  const Case kCases[] = {
      {"the usage layout", "To:a@x;b@x\r\nCc:c@x\r\nBcc:d@x\r\nFrom:f@x\r\nSubject:hi\r\n\r\nline1\r\nline2\r\n", true,
       "a@x,b@x", "c@x", "d@x", "f@x", "hi", "line1\r\nline2\r\n"},
      {"Cc and Bcc left out, LF ends", "to:a@x\nfrom:f@x\nsubject:s\n\nbody", true, "a@x", "", "", "f@x", "s", "body"},
      {"Cc: inside a line is no Cc", "To:a@x\r\nFrom:f@x  Cc:zz\r\nSubject:s\r\n\r\nb", true, "a@x", "", "",
       "f@x  Cc:zz", "s", "b"},
      {"From ends at a semicolon, blanks kept", "To: a@x\r\nFrom: f@x;g@x\r\nSubject:s\r\n\r\n", true, " a@x", "", "",
       " f@x", "s", ""},
      {"the body ends at NUL", std::string("To:a\nFrom:f\nSubject:s\n\nab\0cd", 27), true, "a", "", "", "f", "s", "ab"},
      {"the body ends at 0x1A",
       "To:a\nFrom:f\nSubject:s\n\nab\x1a"
       "cd",
       true, "a", "", "", "f", "s", "ab"},
      {"no subject, no body", "To:a\nFrom:f\n\nbody", true, "a", "", "", "f", "", ""},
      {"no To", "From:f\nSubject:s\n\nb", false, "", "", "", "", "", ""},
      {"empty To", "To:\nFrom:f\n", false, "", "", "", "", "", ""},
      {"no From", "To:a\nSubject:s\n\nb", false, "", "", "", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Message m;
    ASSERT_EQ(ParseMessage(c.text, 0x7FFFFFFF, &m), c.ok);
    // A failed parse may leave some fields filled, such as To when From is missing, so they are
    // not compared.
    if (!c.ok) continue;
    EXPECT_EQ(m.to, c.to);
    EXPECT_EQ(m.cc, c.cc);
    EXPECT_EQ(m.bcc, c.bcc);
    EXPECT_EQ(m.from, c.from);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.body, c.body);
  }
  Message m;
  ASSERT_TRUE(ParseMessage("To:a\nFrom:f\nSubject:s\n\n0123456789", 4, &m));
  EXPECT_EQ(m.body, "0123") << "ContentsMax bounds the body";
  // The limit of 9 concerns the body alone: the address is cut at kFieldMax, 256, instead. The
  // text has no Subject and is still accepted.
  ASSERT_TRUE(ParseMessage("To:" + std::string(300, 'a') + "\nFrom:f\n", 9, &m));
  EXPECT_EQ(m.to.size(), 256u);
  Message fields;
  fields.to = "a@x";
  fields.from = "f@x";
  fields.subject = "s";
  fields.body = "hello";
  // The round trip ties the two functions together: the built text always has Cc and Bcc lines,
  // and empty ones must read back as empty fields rather than fail.
  ASSERT_TRUE(ParseMessage(BuildMessageText(fields), 0x7FFFFFFF, &m));
  EXPECT_EQ(m.to, "a@x");
  EXPECT_EQ(m.cc, "");
  EXPECT_EQ(m.body, "hello");
}

TEST(MailerMessage, DotsAndFolding) {
  const std::string kanji = Sjis(u8"漢");
  struct Case {
    const char* name;
    std::string body, sent;
  };
  // The limits are tested on both sides: 76 bytes stay whole and the 77th folds. In the last row
  // 74 letters and a two-byte character fill the line exactly, so the "b" moves on.
  const Case kCases[] = {
      {"100 characters: 76 and 24", std::string(100, 'a'), std::string(76, 'a') + "\r\n" + std::string(24, 'a')},
      {"76 stay one line", std::string(76, 'a') + "\r\n", std::string(76, 'a') + "\r\n"},
      {"a period starting the body or a line", ".a\n.b\r\n..", "..a\n..b\r\n..."},
      {"a period inside a line stays", "a.b", "a.b"},
      {"a period starting a folded line", std::string(76, 'a') + ".x", std::string(76, 'a') + "\r\n..x"},
      {"a double-byte character at the 76th byte moves", std::string(75, 'a') + kanji,
       std::string(75, 'a') + "\r\n" + kanji},
      {"one at bytes 75-76 stays", std::string(74, 'a') + kanji + "b", std::string(74, 'a') + kanji + "\r\nb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrepareBody(c.body), c.sent);
  }
}

TEST(MailerMessage, Iso2022JpMatchesTheSystemConverter) {
  const std::string text = Sjis(u8"ジョブ終了 abc 漢字テスト、全角１２３\r\n二行目");
  // glibc converts CP932 to ISO-2022-JP the same way for JIS X 0208 text.
  std::string expected = Iconv(Sjis(u8"ジョブ終了 abc 漢字テスト、全角１２３\n二行目"), "CP932", "ISO-2022-JP");
  // The expected text was built with a bare LF because ToIso2022Jp without crlf drops the CR,
  // while iconv passes line ends through unchanged.
  EXPECT_EQ(ToIso2022Jp(text, false), expected);
  std::string with_crlf = Iconv(text, "CP932", "ISO-2022-JP");
  EXPECT_EQ(ToIso2022Jp(text, true), with_crlf);
  EXPECT_EQ(ToIso2022Jp("a\nb\r\nc", true), "a\r\nb\r\nc");
  EXPECT_EQ(ToIso2022Jp("a\nb\r\nc", false), "a\nb\nc");
  // The character is 0x8E 0x9A in CP932 and maps to 0x3B 0x7A, which are the ASCII characters ";z"
  // between the two escapes.
  EXPECT_EQ(ToIso2022Jp(Sjis(u8"字"), false), "\x1b$B;z\x1b(B") << "the close follows the run";
  EXPECT_EQ(EncodedWord("abc"), "=?ISO-2022-JP?B?YWJj?=");
}

TEST(MailerMessage, DateLineFollowsTheSystemZone) {
  struct Case {
    const char* zone;
    const char* line;
  };
  const Case kCases[] = {
      {"Asia/Tokyo", "Date: Mon, 5 Jan 2009 09:03:07 +0900\r\n"},
      {"America/New_York", "Date: Mon, 5 Jan 2009 09:03:07 -0500\r\n"},
      {"Asia/Kolkata", "Date: Mon, 5 Jan 2009 09:03:07 +0530\r\n"},
      {"UTC", "Date: Mon, 5 Jan 2009 09:03:07 +0000\r\n"},
  };
  const char* saved = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  std::string keep = saved ? saved : "";
  for (const Case& c : kCases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    struct tm tm = {};
    // tm_year counts from 1900 and tm_mon from 0, so 109 and 0 mean January 2009. mktime reads
    // these fields as local time, so each zone shows the same clock time and only the offset
    // differs.
    tm.tm_year = 109;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    // A negative value lets mktime work out from the zone whether daylight saving applies.
    tm.tm_isdst = -1;
    EXPECT_EQ(DateLine(std::mktime(&tm)), c.line) << c.zone;
  }
  // An unset TZ and an empty one mean different things, so the variable is removed if it was not
  // there before; otherwise later tests in this process would run in another zone.
  if (saved) ::setenv("TZ", keep.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace tvmailer
