/*
 * Turns operation log entries into CSV lines and back, and derives from names, times and sizes
 * when a log file has to be changed. The start time travels in the file name: FileNameFor writes
 * it in local time, ParseFileName recovers it, and NeedsSwitch compares such a time with the last
 * rotation point. On the way out, FormatEntry masks the option before quoting it; on the way in,
 * ParseEntry undoes the quoting but not the masking. The functions share no mutable state, but the
 * results depend on the process's time zone.
 */
#include "libs/tvauditlog/audit_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/text/text.h"

namespace tvaudit {

namespace {

// Accepts one or two decimal digits and nothing else, so signs, blanks and empty text fail. *out
// is written only on success.
bool Digits(std::string_view s, int* out) {
  if (s.empty() || s.size() > 2) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// A field of the CSV line: one line, quoted when it must be; its other
// controls are shown as ^X (a user's name or title drives no terminal).
std::string CsvField(std::string_view s) {
  // Line breaks go first, so TerminalSafe never sees them and they end up as blanks; CR LF gives
  // two. The value a"b,c comes out as "a""b,c".
  std::string v(s);
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  v = platform::TerminalSafe(v);
  if (v.find_first_of(",\"") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

}  // namespace

bool ParseRotateTime(std::string_view text, Settings* st) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  int h = 0, m = 0;
  // Only the first colon splits, so "1:2:3" fails on its second part "2:3", while "7:05" gives 7
  // and 5. Both parts are checked before st is touched.
  if (!Digits(text.substr(0, colon), &h) || !Digits(text.substr(colon + 1), &m)) return false;
  if (h > 23 || m > 59) return false;
  st->rotate_hour = h;
  st->rotate_minute = m;
  return true;
}

std::string FileNameFor(std::string_view component, std::time_t started, int n) {
  std::tm tm = LocalTm(started);
  char buf[64];
  std::snprintf(buf, sizeof buf, "_%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string name = "SOX" + std::string(component) + buf;
  if (n > 0) {
    // The remainder keeps the suffix at three digits. Component "L", started 2024-03-05 09:07:02,
    // with n = 2 gives SOXL_20240305_090702_002.LOG.
    std::snprintf(buf, sizeof buf, "_%03d", n % 1000);
    name += buf;
  }
  return name + ".LOG";
}

bool IsComponentFileName(std::string_view name, std::string_view component) {
  std::string prefix = "SOX" + std::string(component) + "_";
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.size() < 4 || name.substr(name.size() - 4) != ".LOG") return false;
  std::time_t t;
  // The prefix and extension alone would admit names without a start time, so the stamp must parse
  // as well; the time itself is dropped.
  return ParseFileName(name, &t);
}

bool ParseFileName(std::string_view name, std::time_t* started) {
  // SOX<c>_YYYYMMDD_HHMMSS...
  if (name.size() < 4 + 1 + 15 || name.substr(0, 3) != "SOX") return false;
  std::string_view stamp = name.substr(5, 15);
  // The component must be exactly one byte, because the stamp is read at fixed offset 5. Whatever
  // follows the 15 stamp characters is ignored, so a "_NNN" suffix does no harm.
  if (name[4] != '_' || stamp[8] != '_') return false;
  int v[6];
  const int at[6] = {0, 4, 6, 9, 11, 13};
  const int len[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    int x = 0;
    for (int k = 0; k < len[i]; ++k) {
      char c = stamp[at[i] + k];
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    v[i] = x;
  }
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  // Lets mktime work out whether daylight saving time applied at that local time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  *started = t;
  return true;
}

std::time_t LastRotationPoint(std::time_t now, int hour, int minute) {
  std::tm tm = LocalTm(now);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t today = std::mktime(&tm);
  if (today <= now) return today;
  // Today's point is still ahead, so yesterday's counts: at 08:00 with rotation at 09:30, the
  // result is 09:30 of the day before. Stepping tm_mday instead of subtracting 86400 seconds keeps
  // the clock time across a daylight saving change, and mktime turns day 0 into the last day of
  // the previous month.
  tm = LocalTm(now);
  tm.tm_mday -= 1;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

bool NeedsSwitch(const Settings& st, std::time_t started, std::time_t now, std::uint64_t size, std::size_t entry_size) {
  bool by_date = st.rotate_mode == 1 || st.rotate_mode == 3;
  bool by_size = st.rotate_mode == 2 || st.rotate_mode == 3;
  // A file started exactly at the rotation point is kept; only an older one is left.
  if (by_date && started < LastRotationPoint(now, st.rotate_hour, st.rotate_minute)) return true;
  // An empty file is never left for its size, otherwise an entry above the limit would force a
  // switch each time. A limit of 0 turns the size rule off.
  if (by_size && st.rotate_size_mb > 0 && size > 0) {
    // Widened before multiplying, since 4096 MB would already overflow 32 bits. With 10 MB the
    // limit is 10485760 bytes, and an entry that reaches it exactly still fits.
    std::uint64_t limit = static_cast<std::uint64_t>(st.rotate_size_mb) * 1048576u;
    if (size + entry_size > limit) return true;
  }
  return false;
}

// 11644473600 is the number of seconds from 1601 to 1970, and each second holds 10000000 units of
// 100 ns.
std::uint64_t FileTimeFromUnix(std::time_t t) { return (static_cast<std::uint64_t>(t) + 11644473600ull) * 10000000ull; }

std::string MaskSecrets(std::string_view option) {
  static const char* const kNames[] = {"AUTHSTR", "PASSWORD", "PASSWD", "PWD", "パスワード"};
  std::string out(option);
  std::size_t from = 0;
  while (from < out.size()) {
    // Finds the leftmost of the names at or after from, so the text is handled in one pass from
    // left to right.
    std::size_t best = std::string::npos, best_len = 0;
    for (const char* n : kNames) {
      std::size_t at = platform::FindTextNoCase(out, n, from);
      if (at < best) {
        best = at;
        best_len = std::strlen(n);
      }
    }
    if (best == std::string::npos) break;
    // The rest of the name runs to the first '(' or '=' (or a blank).
    std::size_t p = best + best_len;
    while (p < out.size() && out[p] != '(' && out[p] != '=' && out[p] != ' ' && out[p] != ',') {
      p = platform::NextChar(out, p);
    }
    // The name ended without a value, so there is nothing to mask; the search resumes behind it.
    if (p >= out.size() || (out[p] != '(' && out[p] != '=')) {
      from = p;
      continue;
    }
    if (out[p] == '(') {
      std::size_t close = platform::FindChar(out, ')', p + 1);
      if (close == std::string::npos) close = out.size();
      std::string inner = out.substr(p + 1, close - p - 1);
      // The arrow is kept to show that a value was changed: PWD(a⇒b) becomes PWD(****⇒****), and
      // PWD(a) becomes PWD(****). The fixed mask also hides the length.
      std::string masked = platform::FindText(inner, "⇒") != std::string::npos ? "****⇒****" : "****";
      out.replace(p + 1, close - p - 1, masked);
      from = p + 1 + masked.size() + 1;
    } else {
      std::size_t end = platform::FindFirstOf(out, ", ", p + 1);
      if (end == std::string::npos) end = out.size();
      out.replace(p + 1, end - p - 1, "****");
      // Resumes after the equals sign and four asterisks, so PWD=abc,X=1 becomes PWD=****,X=1 and
      // the search goes on at the comma.
      from = p + 5;
    }
  }
  return out;
}

std::string FormatEntry(std::time_t now, int millis, std::string_view user, std::string_view target,
                        std::string_view action, std::string_view option) {
  std::tm tm = LocalTm(now);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  std::string line = stamp;
  for (std::string_view f : {user, target, action}) {
    line += ',';
    line += CsvField(f);
  }
  line += ',';
  // Masking comes before quoting, so it searches the option as given, without doubled quotes.
  line += CsvField(MaskSecrets(option));
  line += "\r\n";
  return line;
}

namespace {

// Every field of a line. A quoted field runs to its closing quote (a
// doubled quote inside stands for one); what follows the closing quote up
// to the next comma is kept with it. Commas and quotes are never the second
// byte of a CP932 character, so the line is walked byte by byte.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  for (;;) {
    std::string f;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            f += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        f += line[i++];
      }
    }
    while (i < line.size() && line[i] != ',') f += line[i++];
    fields.push_back(std::move(f));
    // Tested after the push, so an empty line gives one empty field and a trailing comma adds an
    // empty last one.
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return fields;
}

bool IsComponent(const std::string& f) { return f == "L" || f == "S" || f == "E"; }

}  // namespace

Entry ParseEntry(std::string_view line) {
  std::vector<std::string> f = SplitFields(line);
  // The earlier writer put the computer and the component after the date.
  if (f.size() == 7 && IsComponent(f[2])) f.erase(f.begin() + 1, f.begin() + 3);
  // Pads short lines so that the five indexes below exist; the maximum keeps longer lines from
  // being cut.
  f.resize(std::max<std::size_t>(f.size(), 5));
  return Entry{f[0], f[1], f[2], f[3], f[4]};
}

}  // namespace tvaudit
