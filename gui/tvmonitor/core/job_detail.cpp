/*
 * Builds the detail text of one job in a single string, top to bottom. JobDetailText and
 * QueueJobDetailText return empty text for job number 0, let HeadLines write the shared lines,
 * then add their own output, time limit and repeat lines. Record fields become strings in Field,
 * paths are then unified by DisplayPath, and long values go through AppendWrapped, which writes
 * the line end itself. Nothing is kept between calls, and the builders touch a file only through
 * the reader the caller passes in, for which ReadFirstLine fits.
 */
#include "gui/tvmonitor/core/job_detail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "gui/tvmonitor/core/monitor_records.h"
#include "platform/path/path.h"
#include "platform/share/share_file.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

// The labels and words: this file's literals are CP932 already.
std::string C(const char* cp932) { return cp932; }

// N comes from the array type, so the bound given to FieldText follows the record's declaration; a
// plain pointer does not compile here.
template <std::size_t N>
std::string Field(const char (&f)[N]) {
  return FieldText(reinterpret_cast<const unsigned char*>(f), N);
}

// A number above 3 takes the fifth word, so 7 from a record cannot index past the table.
const char* PriorityWord(DWORD p) {
  static const char* const kWords[] = {"REALTIME", "HIGH", "NORMAL", "IDLE", "不明"};
  return kWords[p <= 3 ? p : 4];
}

// The line end is part of the result. 0 means no limit; 90 gives 1 hour and 30 minutes.
std::string TimeoutText(DWORD minutes) {
  if (minutes == 0) return C("なし\r\n");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u 時間 %02u 分\r\n", minutes / 60, minutes % 60);
  return C(buf);
}

// The interval is in seconds: 3725 shows as 1, 02 and 05. A limit or end time of 0 leaves its line
// out; the lines that do follow start with 13 blanks to stand under the value.
std::string RepeatText(DWORD interval, DWORD limit, DWORD done, DWORD end_time) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u時間%02u分%02u秒 毎", interval / 3600, interval % 3600 / 60, interval % 60);
  std::string out = C(buf);
  if (limit != 0) {
    std::snprintf(buf, sizeof buf, "\r\n             %u/%u 回", done, limit);
    out += C(buf);
  }
  if (end_time != 0) {
    // Seconds since 1970, shown in this machine's local time; if they cannot be converted, the
    // line is left out.
    const std::time_t t = end_time;
    std::tm tm{};
    if (localtime_r(&t, &tm)) {
      std::snprintf(buf, sizeof buf, "\r\n             %02d/%02d %02d:%02d:%02d まで", tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
      out += C(buf);
    }
  }
  return out + "\r\n";
}

}  // namespace

std::string DisplayPath(std::string_view path) {
  using platform::PathKind;
  const PathKind kind = platform::ParseWindowsPath(path).kind;
  bool slashes = false;
  if (kind == PathKind::kDrive || kind == PathKind::kUnc || kind == PathKind::kDevice) {
    slashes = false;
  } else if (!path.empty() && platform::IsPathSeparator(path[0])) {
    slashes = path[0] == '/';
  } else {
    // A relative path: its first separator decides; none, nothing to do.
    std::size_t i = 0;
    // Steps by whole characters, so a backslash that is the second byte of a character is not
    // taken for a separator. The minimum of 1 keeps the loop moving.
    while (i < path.size() && !(platform::IsPathSeparator(path[i]) && platform::CharLength(path, i) == 1))
      i += std::max<std::size_t>(1, platform::CharLength(path, i));
    if (i == path.size()) return std::string(path);
    slashes = path[i] == '/';
  }
  if (slashes) return platform::ToSlashes(path);
  // A slash is never the second byte of a double-byte character.
  std::string r(path);
  for (char& c : r)
    if (c == '/') c = '\\';
  return r;
}

std::string ReadFirstLine(const std::string& windows_path) {
  // Through the share layer, so that a named file on the server's machine
  // is read there.
  std::string s;
  if (platform::ReadShareFileAt(windows_path, 0, 257, &s) != 0) return {};
  if (const auto cr = s.find_first_of("\r\n"); cr != std::string::npos) s.resize(cr);
  if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

// With wrap 4, "ABCDEFGHIJ" becomes ABCD, EFGH and IJ on three lines. A wrap of 0 means no limit,
// and an empty value still ends its label's line.
void AppendWrapped(std::string* out, const std::string& value, std::size_t wrap) {
  if (wrap == 0 || value.size() <= wrap) {
    *out += value + "\r\n";
    return;
  }
  std::string_view rest = value;
  bool first = true;
  while (!rest.empty()) {
    std::size_t n = platform::CutLength(rest, wrap);
    if (n == 0) n = platform::CharLength(rest, 0);  // a width below one character
    *out += (first ? "" : "             ") + std::string(rest.substr(0, n)) + "\r\n";
    // substr clamps n by itself but remove_prefix does not, and a character length may exceed what
    // is left.
    rest.remove_prefix(std::min(n, rest.size()));
    first = false;
  }
}

// The lines both detail texts begin with: job number to priority.
template <typename Record>
std::string HeadLines(const Record& r, std::size_t wrap) {
  std::string t;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%010u\r\n", r.dwJobNo);
  t += C("ｼﾞｮﾌﾞ番号  ：") + buf;
  t += C("業務名     ：") + Field(r.szJobName) + "\r\n";
  t += C("ｼﾞｮﾌﾞ名    ：");
  AppendWrapped(&t, DisplayPath(Field(r.szCommand)), wrap);
  t += C("ﾊﾟﾗﾒｰﾀ     ：");
  AppendWrapped(&t, Field(r.szParameters), wrap);
  t += C("実行ﾃﾞｨﾚｸﾄﾘ：");
  AppendWrapped(&t, DisplayPath(Field(r.szWorkFolder)), wrap);
  t += C("ｼﾞｮﾌﾞｷｭｰ   ：") + Field(r.szQueueName) + "\r\n";
  t += C("優先順位   ：") + C(PriorityWord(r.dwPriority)) + "\r\n";
  return t;
}

std::string JobDetailText(const JOBINFO& r, std::size_t wrap, const FirstLineReader& first_line) {
  if (r.dwJobNo == 0) return {};
  std::string t = HeadLines(r, wrap);
  const DWORD flags = r.dwJobType;
  // The append bit 0x400 wins when 0x1000 is set as well.
  t += C("標準出力   ：") + C((flags & 0x400) ? "追加モード" : (flags & 0x1000) ? "上書きモード" : "なし") + "\r\n";
  t += C("出力ﾌｧｲﾙ名 ：");
  const std::string out_name = Field(r.szStdoutFile);
  // With 0x800 the field names a file whose first line holds the output name; without a reader the
  // value stays empty.
  AppendWrapped(&t, DisplayPath((flags & 0x800) ? (first_line ? first_line(out_name) : std::string()) : out_name),
                wrap);
  t += C("ﾀｲﾑｱｳﾄ時間 ：") + TimeoutText(r.dwTimeLimit);
  t += C("起動方式   ：") + C(r.wStartMethod == 1 ? "ｻｰﾋﾞｽ" : r.wStartMethod == 2 ? "ﾛｸﾞｵﾝ" : "-----") + "\r\n";
  t += C("繰り返し   ：");
  if (flags & 0x4000) t += RepeatText(r.dwRepeatInterval, r.dwRepeatLimit, r.dwRepeatCount, r.dwRepeatEndTime);
  else t += C("なし\r\n");
  return t;
}

std::vector<std::string> ExclusiveResources(const TV_QUEUE_JOB_RECORD& r) {
  std::vector<std::string> out;
  const std::size_t n = std::min<std::size_t>(r.dwExclusiveCount, 10);
  for (std::size_t i = 0; i < n; ++i) out.push_back(Field(r.szExclusive[i]));
  return out;
}

std::string QueueJobDetailText(const TV_QUEUE_JOB_RECORD& r, std::size_t wrap) {
  if (r.dwJobNo == 0) return {};
  std::string t = HeadLines(r, wrap);
  const DWORD mode = r.dwStdoutMode;
  // Modes 3 and 4 show the file field below, the others the folder field; so mode 2 is append with
  // the folder.
  t += C("標準出力   ：") + C(mode == 0 ? "なし" : (mode == 1 || mode == 3) ? "上書きモード" : "追加モード") + "\r\n";
  t += C("出力ﾌｧｲﾙ名 ：");
  AppendWrapped(&t, DisplayPath((mode == 3 || mode == 4) ? Field(r.szStdoutFile) : Field(r.szStdoutFolder)), wrap);
  t += C("ﾀｲﾑｱｳﾄ時間 ：") + TimeoutText(r.dwTimeLimit);
  t += C("繰り返し   ：");
  if (r.dwRepeatInterval != 0) t += RepeatText(r.dwRepeatInterval, r.dwRepeatLimit, r.dwRepeatCount, r.dwRepeatEndTime);
  else t += C("なし\r\n");
  t += C("排他資源   ：");
  const std::vector<std::string> res = ExclusiveResources(r);
  if (res.empty()) {
    t += C("なし\r\n");
  } else {
    t += res[0] + "\r\n";
    for (std::size_t i = 1; i < res.size(); ++i) t += C("           ：") + res[i] + "\r\n";
  }
  return t;
}

}  // namespace monitor
