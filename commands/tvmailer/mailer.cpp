/*
 * Turns a settings file and a message text into the checked values and text pieces a mail is made
 * of. Settings are read key by key with defaults, and stored passwords are decoded only once the
 * file's permissions have passed. Fields given as options are first laid out as message text, so
 * they and message files go through one parser. The conversions then work on CP932 bytes: folding
 * and dot doubling need whole CP932 characters and so belong before the change to ISO-2022-JP.
 * Nothing is kept between calls; results go to the return value or the caller's object.
 */
#include "commands/tvmailer/mailer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "commands/tvmailer/digest.h"
#include "platform/base/admin_file.h"
#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace tvmailer {

std::uint32_t ExitCode(Failure failure, bool old_codes) {
  struct Codes {
    std::uint32_t small, large;
  };
  // An enumerator added without a case below would keep {0, 0} and exit like kNone.
  Codes c{0, 0};
  switch (failure) {
    case Failure::kNone: c = {0, 0}; break;
    case Failure::kParameter: c = {1, 0x60000000}; break;
    case Failure::kMemory: c = {2, 0x60000001}; break;
    case Failure::kConnect: c = {3, 0x60000002}; break;
    case Failure::kStartup: c = {4, 0x60000050}; break;
    case Failure::kSettings: c = {6, 0x60000052}; break;
    case Failure::kDialogue: c = {7, 0x60000053}; break;
    case Failure::kAuth: c = {8, 8}; break;
  }
  return old_codes ? c.small : c.large;
}

ServerAddress ParseServer(std::string_view value) {
  ServerAddress a;
  std::size_t end = value.find_first_of(":\r\n");
  a.host = std::string(value.substr(0, end));
  // A first digit of 0 is refused, so "h:0025" gives host "h" and port 0, the transport's default.
  // The host is cut at the colon either way.
  if (end != std::string_view::npos && value[end] == ':' && end + 1 < value.size() && value[end + 1] >= '1' &&
      value[end + 1] <= '9') {
    std::uint32_t port = 0;
    for (std::size_t i = end + 1; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
      port = port * 10 + static_cast<std::uint32_t>(value[i] - '0');
    // Only the low 16 bits count, so "h:70000" gives 4464. Unsigned wraparound in the loop leaves
    // those bits correct for longer numbers.
    a.port = port & 0xFFFF;
  }
  return a;
}

bool DecodeStoredPassword(std::string_view stored, unsigned offset, std::string* password) {
  if (!Base64Decode(stored, password)) return false;
  // The subtraction wraps within one byte: with offset 0x2D a stored 0xA0 becomes 0x73, 's'. An
  // empty value decodes to an empty password and has no first byte to lower.
  if (!password->empty())
    (*password)[0] = static_cast<char>(static_cast<unsigned char>((*password)[0]) - (offset & 0xFF));
  return true;
}

namespace {

// Others than the owner and the administrators may read or change the file.
bool Exposed(const struct stat& st) {
  if ((st.st_mode & (S_IRWXO)) != 0) return true;
  // Group rights are accepted when the group is 0 or the administrators' group; rights for others
  // have already failed above.
  if ((st.st_mode & (S_IRWXG)) == 0) return false;
  return st.st_gid != 0 && st.st_gid != platform::AdminGroupId();
}

}  // namespace

SettingsRead ReadSettings(const std::string& path, Settings* s) {
  *s = Settings{};
  platform::IniFile ini;
  std::uint32_t e = ini.Load(path);
  auto get = [&](const char* section, const char* key, const char* def) {
    return ini.GetString(section, key, def, 1024);
  };
  // Taken before the load result is looked at, because the caller needs the exit code style even
  // when the file cannot be read.
  s->old_codes = get("mail", "olderrorcode", "1") == "1";
  if (e != 0) return SettingsRead::kUnreadable;

  std::string smtp = get("mail", "smtp", "");
  s->smtp = ParseServer(smtp);
  s->smtp_check = get("mail", "smtp_check", "0") == "1";
  std::string type = get("mail", "smtp_type", "1");
  // Only the first character counts: "12" gives 1, and a value that is empty or starts with no
  // digit gives 0, which has no method bit set.
  s->smtp_type = !type.empty() && type[0] >= '0' && type[0] <= '9' ? static_cast<unsigned>(type[0] - '0') : 0;
  s->smtp_account = std::string(platform::CutToBytes(get("mail", "smtp_account", ""), 256));
  std::string smtp_pass = std::string(platform::CutToBytes(get("mail", "smtp_pass", ""), 63));
  s->pop_check = get("mail", "pop_check", "0") == "1";
  s->pop = ParseServer(get("mail", "pop", ""));
  s->pop_account = std::string(platform::CutToBytes(get("mail", "pop_account", ""), 256));
  std::string pop_pass = std::string(platform::CutToBytes(get("mail", "pop_pass", ""), 63));
  s->apop = get("mail", "pop_type", "0") == "1";
  s->pop_sleep_ms = static_cast<std::uint16_t>(ini.GetInt("mail", "pop_sleep", 0) & 0xFFFF);
  s->bracket_from = get("mail", "send_type", "0") == "1";
  s->crlf = get("mail", "CRLF", "0") == "1";
  unsigned offset = ini.GetInt("mail", "pass_offset", kDefaultPassOffset);
  int max = static_cast<int>(ini.GetInt("File", "ContentsMax", 0x7FFFFFFF));
  // Zero and values that turn negative as int both mean no practical limit.
  s->contents_max = max < 1 ? 0x7FFFFFFF : static_cast<std::uint32_t>(max);
  s->mime = get("Code", "Mime", "");
  s->content_type = get("Code", "ContentType", "");
  s->transfer_encoding = get("Code", "ContentTransferEncoding", "");

  if (s->smtp.host.empty()) return SettingsRead::kNoSmtp;
  // The permission check applies only when a password is present, and comes before decoding, so an
  // exposed file is reported as kExposed even if its password is also malformed.
  if (!smtp_pass.empty() || !pop_pass.empty()) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || Exposed(st)) return SettingsRead::kExposed;
  }
  // Both passwords must decode, even when smtp_check and pop_check are off.
  if (!DecodeStoredPassword(smtp_pass, offset, &s->smtp_pass) || !DecodeStoredPassword(pop_pass, offset, &s->pop_pass))
    return SettingsRead::kIncomplete;
  if (s->smtp_check && s->smtp_account.empty()) return SettingsRead::kIncomplete;
  if (s->pop_check && (s->pop_account.empty() || s->pop.host.empty())) return SettingsRead::kIncomplete;
  return SettingsRead::kOk;
}

// ---- Message ----------------------------------------------------------------

namespace {

bool EndsValue(char c) { return c == '\r' || c == '\n' || c == '\0' || c == 0x1A; }

// The value behind the first occurrence of tag at or after from (or only
// where it begins a line): up to the line end, NUL or 0x1A (and stop, when
// given), at most kFieldMax bytes. False when the tag is not there.
bool FieldValue(std::string_view text, std::string_view tag, bool line_start, char stop, std::string* value) {
  std::size_t at = 0;
  for (;;) {
    at = platform::FindTextNoCase(text, tag, at);
    if (at == std::string_view::npos) return false;
    if (!line_start || (at > 0 && text[at - 1] == '\n')) break;
    at += tag.size();
  }
  std::size_t begin = at + tag.size();
  std::size_t end = begin;
  while (end < text.size() && !EndsValue(text[end]) && (stop == 0 || text[end] != stop))
    end += platform::CharLength(text, end);
  // A lead byte at the very end can carry the step past the text, so the end is pulled back before
  // the length is computed.
  if (end > text.size()) end = text.size();
  *value = std::string(platform::CutToBytes(text.substr(begin, end - begin), kFieldMax));
  return true;
}

void SemicolonsToCommas(std::string* s) {
  for (std::size_t i = 0; i < s->size(); i += platform::CharLength(*s, i))
    if ((*s)[i] == ';') (*s)[i] = ',';
}

}  // namespace

bool ParseMessage(std::string_view text, std::uint32_t contents_max, Message* m) {
  *m = Message{};
  if (!FieldValue(text, "To:", false, 0, &m->to) || m->to.empty()) return false;
  SemicolonsToCommas(&m->to);
  if (!FieldValue(text, "From:", false, ';', &m->from) || m->from.empty()) return false;
  // Cc must begin a line because the search ignores case and would otherwise find the "cc:" inside
  // "Bcc:". With only "Bcc:d@x" present, the hidden address would become the visible Cc.
  if (FieldValue(text, "Cc:", true, 0, &m->cc)) SemicolonsToCommas(&m->cc);
  if (FieldValue(text, "Bcc:", false, 0, &m->bcc)) SemicolonsToCommas(&m->bcc);
  std::size_t subject_at = platform::FindTextNoCase(text, "Subject:");
  // Without a Subject there is no anchor for the body, so the message is accepted with an empty
  // one.
  if (subject_at == std::string_view::npos) return true;
  m->has_subject = true;
  FieldValue(text, "Subject:", false, 0, &m->subject);
  // Two line feeds are skipped, the end of the subject line and the end of the separator line
  // after it. In "Subject:s\n\nbody" the body starts at "body"; the separator's content is not
  // looked at.
  std::size_t lf = text.find('\n', subject_at);
  if (lf != std::string_view::npos) lf = text.find('\n', lf + 1);
  if (lf == std::string_view::npos) return true;
  std::string_view body = text.substr(lf + 1);
  std::size_t end = 0;
  while (end < body.size() && end < contents_max && body[end] != '\0' && body[end] != 0x1A) ++end;
  m->body = std::string(body.substr(0, end));
  return true;
}

// The blank line after Subject is the separator ParseMessage skips; without it the first body line
// would be lost. The size cap covers the body alone, not the header lines.
std::string BuildMessageText(const Message& f) {
  std::string t = "To:" + f.to + "\r\nCc:" + f.cc + "\r\nBcc:" + f.bcc + "\r\nFrom:" + f.from +
                  "\r\nSubject:" + f.subject + "\r\n\r\n";
  t += std::string(platform::CutToBytes(f.body, kBuiltMessageMax));
  return t;
}

std::string PrepareBody(std::string_view body) {
  constexpr std::size_t kLine = 76;
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 8);
  std::size_t column = 0;  // bytes of the current line so far
  for (std::size_t i = 0; i < body.size();) {
    std::size_t n = platform::CharLength(body, i);
    if (i + n > body.size()) n = body.size() - i;
    char c = body[i];
    if (c == '\n' || c == '\r') {
      out += c;
      if (c == '\n') column = 0;
      ++i;
      continue;
    }
    // A double-byte character is never split: at column 75 its two bytes would reach 77, so it
    // moves whole to the next line.
    if (column + n > kLine) {  // the character would pass the 76th byte
      out += "\r\n";
      column = 0;
    }
    // Tested after the fold, so a period that opens a folded line is doubled too. SMTP receivers
    // strip one leading period, and a line holding just one ends the mail. The added period counts
    // towards the 76 bytes.
    if (column == 0 && c == '.') {
      out += '.';
      ++column;
    }
    out.append(body.substr(i, n));
    column += n;
    i += n;
  }
  return out;
}

std::string ToIso2022Jp(std::string_view s, bool crlf) {
  std::string out;
  bool kanji = false;
  auto close = [&] {
    if (kanji) out += "\x1b(B";
    kanji = false;
  };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (platform::IsLeadByte(c) && i + 1 < s.size()) {
      unsigned c1 = c, c2 = static_cast<unsigned char>(s[i + 1]);
      if (!kanji) out += "\x1b$B";
      kanji = true;
      // Each lead byte covers two JIS rows, and trail bytes from 0x9E (after the decrement that
      // closes the gap at 0x7F) select the second. 0x8E 0x9A becomes 0x3B 0x7A; 0x8A 0xBF becomes
      // 0x34 0x41.
      c1 = (c1 <= 0x9F ? c1 - 0x71 : c1 - 0xB1) * 2 + 1;
      if (c2 > 0x7F) --c2;
      if (c2 >= 0x9E) {
        c2 -= 0x7D;
        ++c1;
      } else {
        c2 -= 0x1F;
      }
      out += static_cast<char>(c1 & 0x7F);
      out += static_cast<char>(c2 & 0x7F);
      i += 2;
      continue;
    }
    // Returning to ASCII before any single byte, line ends included, means that no line starts
    // inside a kanji run.
    close();
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += crlf ? "\r\n" : "\n";
      i += 2;
      continue;
    }
    if (c == '\n' && crlf) {
      out += "\r\n";
      ++i;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  close();
  return out;
}

std::string EncodedWord(std::string_view converted) { return "=?ISO-2022-JP?B?" + Base64Encode(converted) + "?="; }

std::string DateLine(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  ::localtime_r(&t, &tm);
  long off = tm.tm_gmtoff / 60;
  // The sign is split off first so that the hour and minute parts are both positive: -18000
  // seconds gives -300 minutes and prints as -0500, while 19800 gives +0530.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[96];
  std::snprintf(buf, sizeof buf, "Date: %s, %d %s %d %02d:%02d:%02d %c%02ld%02ld\r\n", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

}  // namespace tvmailer
