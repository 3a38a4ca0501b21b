#include "commands/tvplancsv/plancsv.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "commands/common/command.h"
#include "libs/common/records/schedule_records.h"
#include "libs/common/records/schedule_session.h"
#include "libs/plancsv/calendar_csv.h"
#include "libs/plancsv/csv_fields.h"
#include "libs/plancsv/event_csv.h"
#include "libs/plancsv/schedule_csv.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace tvplancsv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Results above kLib carry an exit code; those at or below it are Windows
// error codes (reported as 100).
constexpr std::uint32_t kLib = 0x20000000;
constexpr std::uint32_t kBadLine = 50;
constexpr std::uint32_t kFailed = 100;
constexpr std::uint32_t kTries = 10;
constexpr std::uint32_t kInterval = 1000;
// A reply that claims more than this is not believed.
constexpr std::size_t kMaxReply = 64u << 20;
// The most rules a service keeps of an entry and of a calendar.
constexpr std::size_t kMaxRules = 50;
constexpr std::size_t kMaxHolidays = 400;

std::uint32_t Code(std::uint32_t exit_code) { return kLib + exit_code; }

void Print(const std::string& text) {
  std::uint32_t d = 0;
  CmdPrintText(text.c_str(), TVC_STD_OUTPUT_HANDLE, &d);
}

std::uint32_t PrintCode(std::uint32_t code, std::uint32_t error = 0) {
  std::uint32_t d = 0;
  CmdPrintCodeMessage(code, error, TVC_STD_OUTPUT_HANDLE, &d);
  return code;
}

const char* const kUsage[] = {
    "TavoPlan 情報をCSV形式で入出力します。",
    "使い方：tvplancsv [オプション] ファイル名",
    "  オプション",
    "    [/s:サーバ]           接続先サーバ名",
    "    /sn|/sa|/so|/en|/ea|/eo|/hn|/ho:\"カレンダ名\"",
    "        sn                スケジュール新規入力",
    "        sa                スケジュール追加入力",
    "        so                スケジュール出力",
    "        en                イベント起動新規入力",
    "        ea                イベント起動追加入力",
    "        eo                イベント起動出力",
    "        hn                カレンダ入力",
    "        ho:\"カレンダ名\"   カレンダ出力",
    "    [/q:置換後キュー名]   キュー名置換(入力時のみ)",
    "",
    "  \"ファイル名\"            入出力CSVファイル名",
};

// Said before the failure's message when a change went out whole and its
// answer was lost: the service may have made it, so that the operator
// checks before running the command again.
constexpr char kMaybeApplied[] =
    "入力要求の送信後にスケジュールサービスからの応答が失われました。入力内容は登録されている可能性があります。\r\n";

bool IsOption(const std::string& a) { return (!a.empty() && a[0] == '-') || tvcmd::IsOptionWord(a); }

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsInput(Operation op) {
  return op == kScheduleNew || op == kScheduleAdd || op == kCalendarIn || op == kEventNew || op == kEventAdd;
}

// ---- the session --------------------------------------------------------------

class Session {
 public:
  explicit Session(TVC_PIPE p) : pipe_(p) {}
  TVC_PIPE* pipe() { return &pipe_; }
  bool change_unanswered() const { return change_unanswered_; }

  // One request and its reply header and data: 0, or the library's code
  // plus kLib. A change whose request went out whole but whose answer
  // never came may have been made (the service commits before it
  // answers): change_unanswered() tells.
  std::uint32_t Ask(std::int32_t id, const Bytes& data, common::TVSS_ANSHEADER* ans, Bytes* body, bool change = false) {
    Bytes rec(sizeof(common::TVSS_HEADER));
    common::TVSS_HEADER h{id, static_cast<std::int32_t>(data.size())};
    std::memcpy(rec.data(), &h, sizeof h);
    rec.insert(rec.end(), data.begin(), data.end());
    std::uint32_t code = 0;
    if (!CmdWriteRequest(pipe_.hPipe, rec.data(), std::uint32_t(rec.size()), kTries, kInterval, &code))
      return Code(code);
    if (!CmdReadReply(pipe_.hPipe, ans, sizeof *ans, kTries, kInterval, &code)) {
      change_unanswered_ = change_unanswered_ || change;
      return Code(code);
    }
    if (ans->DataSize < 0 || std::size_t(ans->DataSize) > kMaxReply) return Code(kFailed);
    body->assign(std::size_t(ans->DataSize), 0);
    if (!body->empty() && !Read(body->data(), body->size(), &code)) {
      change_unanswered_ = change_unanswered_ || (change && ans->Error == 0);
      return code;
    }
    return 0;
  }

  // A list request for every record (number 0): the records, or an empty
  // list when none is stored (error 2). *error: the service's other error.
  std::uint32_t List(std::int32_t id, std::vector<Bytes>* records, std::int32_t* error) {
    records->clear();
    common::TVSS_ANSHEADER ans{};
    Bytes body;
    if (std::uint32_t r = Ask(id, Bytes{0, 0}, &ans, &body)) return r;
    *error = ans.Error == 2 ? 0 : ans.Error;
    if (ans.Error != 0 || body.size() < 2) return 0;
    std::uint32_t count = std::uint32_t(body[0] | body[1] << 8);
    for (std::uint32_t k = 0; k < count; ++k) {
      std::uint8_t size[2];
      std::uint32_t code = 0;
      if (!Read(size, 2, &code)) return code;
      Bytes rec(std::size_t(size[0] | size[1] << 8));
      if (!rec.empty() && !Read(rec.data(), rec.size(), &code)) return code;
      records->push_back(std::move(rec));
    }
    return 0;
  }

 private:
  bool Read(void* p, std::size_t n, std::uint32_t* result) {
    std::uint32_t code = 0;
    if (CmdReadReply(pipe_.hPipe, p, std::uint32_t(n), kTries, kInterval, &code)) return true;
    *result = Code(code);
    return false;
  }
  TVC_PIPE pipe_;
  bool change_unanswered_ = false;
};

Bytes Counted(const Bytes& record) {
  Bytes b = {1, 0, std::uint8_t(record.size()), std::uint8_t(record.size() >> 8)};
  b.insert(b.end(), record.begin(), record.end());
  return b;
}

// Rows sent together in one registration request, which the service stores
// and commits together.
constexpr std::size_t kRowsPerRequest = 100;
constexpr std::size_t kBytesPerRequest = 256u << 10;

// A registration body of several entries (u16 count, then each entry with
// its u16 size).
Bytes CountedAll(const std::vector<Bytes>& records) {
  Bytes b = {std::uint8_t(records.size()), std::uint8_t(records.size() >> 8)};
  for (const Bytes& r : records) {
    b.push_back(std::uint8_t(r.size()));
    b.push_back(std::uint8_t(r.size() >> 8));
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

// A schedule registration of many entries: 0, 73 at the limit, else 70.
std::uint32_t RegisterEntries(Session& s, std::int32_t id, const std::vector<Bytes>& records) {
  for (const Bytes& r : records)
    if (r.size() > 0xFFFF) return Code(64);
  common::TVSS_ANSHEADER ans{};
  Bytes body;
  if (std::uint32_t r = s.Ask(id, CountedAll(records), &ans, &body, true)) return r;
  if (ans.Error == 5) return Code(73);
  return ans.Error == 0 ? 0 : Code(70);
}

// A registration: 0, 73 at the limit, else fail_code (as exit codes + kLib).
std::uint32_t Register(Session& s, std::int32_t id, const Bytes& record, std::uint32_t fail_code) {
  if (record.size() > 0xFFFF) return Code(64);
  common::TVSS_ANSHEADER ans{};
  Bytes body;
  if (std::uint32_t r = s.Ask(id, Counted(record), &ans, &body, true)) return r;
  if (ans.Error == 5) return Code(73);
  return ans.Error == 0 ? 0 : Code(fail_code);
}

std::uint32_t ClearAll(Session& s, std::int32_t id) {
  common::TVSS_ANSHEADER ans{};
  Bytes body;
  if (std::uint32_t r = s.Ask(id, {}, &ans, &body, true)) return r;
  return ans.Error == 0 ? 0 : Code(70);
}

std::uint32_t Calendars(Session& s, std::vector<tvcsv::CalendarFile>* out) {
  std::vector<Bytes> recs;
  std::int32_t error = 0;
  if (std::uint32_t r = s.List(common::TVSS_RECID_CALENDAR_GET, &recs, &error)) return r;
  if (error != 0) return Code(60);
  out->clear();
  for (const Bytes& b : recs) {
    tvcsv::CalendarFile c;
    if (!tvcsv::DecodeCalendar(b.data(), b.size(), &c)) return Code(60);
    out->push_back(std::move(c));
  }
  return 0;
}

tvcsv::CalendarNames Names(const std::vector<tvcsv::CalendarFile>& cals) {
  tvcsv::CalendarNames n;
  for (const auto& c : cals) n.emplace_back(c.number, c.name);
  return n;
}

// What is wrong with an input file, printed before the message of its
// code: the file, the line and the reason.
class Diagnosis {
 public:
  explicit Diagnosis(const std::string& file) : file_(file) {}
  void Say(const std::string& line) const { Print(file_ + ": " + line + "\r\n"); }
  void SayAt(std::size_t line_no, const std::string& what) const {
    Print(file_ + " " + std::to_string(line_no) + "行目: " + what + "\r\n");
  }
  // The file is not in the form: why, given whether the header of a form
  // was found (header_ok) and whether it would be found in the text taken
  // as UTF-8 (a file saved in the terminal's charset, not in CP932).
  std::uint32_t NotTheForm(const std::string& text, int version, bool version_known,
                           const std::function<bool(const std::string&)>& header_ok) const {
    if (text.empty()) {
      Say("ファイルが空です。");
      return Code(64);
    }
    std::string cp932;
    if (platform::Utf8ToCp932Nearest(text, &cp932) && cp932 != text && header_ok(cp932)) {
      Say("UTF-8 で書かれています。シフトJIS(CP932)で保存してください。");
      return Code(64);
    }
    std::vector<std::string> lines = tvcsv::SplitLines(text);
    // A version line of a form this kind of file does not have (a
    // calendar file saying [Version=5.0]) is no missing version line.
    std::vector<std::string> first;
    if (!lines.empty()) tvcsv::SplitFields(lines[0], &first);
    if (!version_known && !first.empty() && platform::StartsWithNoCase(platform::TrimBlanks(first[0]), "[Version="))
      version_known = true, version = -1;
    if (!version_known) {
      SayAt(1, "版の行([Version=5.0] など)がありません。");
      return Code(64);
    }
    if (version != 0) {
      SayAt(1, "この版のファイルは読めません。");
      return Code(64);
    }
    std::size_t at = 1;
    while (at < lines.size() && platform::TrimBlanks(lines[at]).empty()) ++at;
    SayAt(at + 1, "見出しの行がこの形式のものではありません。");
    return Code(64);
  }
  // The faulty lines of a file, one line each, before the message of 64.
  std::uint32_t Faulty(const std::vector<tvcsv::RowError>& errors) const {
    for (const auto& e : errors) Say(e.message.substr(0, e.message.find('\n')));
    return Code(64);
  }

 private:
  const std::string& file_;
};

// The system's text of an error, without its line end.
std::string SystemText(std::uint32_t e) {
  std::string t = platform::SystemMessage(e);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t.empty() ? "エラー " + std::to_string(e) : t;
}

// The version line names one of the forms (the codecs keep it at 0 when
// none matched).
bool VersionKnown(int version) { return version != 0; }

// ---- the operations ----------------------------------------------------------------

std::uint32_t ExportSchedules(Session& s, std::string* text) {
  std::vector<tvcsv::CalendarFile> cals;
  if (std::uint32_t r = Calendars(s, &cals)) return r;
  std::vector<Bytes> recs;
  std::int32_t error = 0;
  if (std::uint32_t r = s.List(common::TVSS_RECID_ENTRY_GET, &recs, &error)) return r;
  if (error != 0) return Code(21);
  std::vector<tvcsv::ScheduleRow> rows;
  std::size_t unreadable = 0;
  for (const Bytes& b : recs) {
    // The service sends an entry it cannot read as a record of size 0: the
    // others are written, and the missing ones are said.
    if (b.empty()) {
      ++unreadable;
      continue;
    }
    tvcsv::ScheduleRow row;
    if (!tvcsv::DecodeScheduleRow(b.data(), b.size(), &row)) return Code(21);
    rows.push_back(std::move(row));
  }
  if (unreadable != 0)
    Print("サービスが読み込めなかったスケジュールエントリ " + std::to_string(unreadable) +
          " 件は出力されませんでした。\r\n");
  *text = tvcsv::WriteScheduleCsv(rows, Names(cals));
  return 0;
}

// The whole file is checked before anything on the server changes: a file
// with a faulty line deletes and registers nothing.
std::uint32_t ImportSchedules(Session& s, const std::string& text, bool fresh, const Options& o) {
  const Diagnosis d(o.file);
  std::vector<tvcsv::CalendarFile> cals;
  if (!text.empty())
    if (std::uint32_t r = Calendars(s, &cals)) return r;
  // At most as many rules as any service keeps: it would drop the rest.
  auto read_as = [&](const std::string& t) { return tvcsv::ReadScheduleCsv(t, Names(cals), {o.queue, kMaxRules}); };
  tvcsv::ScheduleCsvResult read = read_as(text);
  if (text.empty() || !read.header_ok)
    return d.NotTheForm(text, 0, VersionKnown(read.version),
                        [&](const std::string& t) { return read_as(t).header_ok; });
  if (read.version < 3 || read.version > 100) return d.NotTheForm(text, read.version, true, nullptr);
  if (!read.errors.empty()) return d.Faulty(read.errors);
  std::vector<Bytes> records;
  for (const tvcsv::ScheduleRow& row : read.rows) records.push_back(tvcsv::EncodeScheduleRow(row));
  // A new set replaces the old one in one request, so that it is whole
  // or not at all, whatever happens meanwhile.
  if (fresh) return RegisterEntries(s, common::TVSS_RECID_ENTRY_REPLACE, records);
  // Added rows go in groups that the service commits together; a failing
  // row ends the import, the rows before it stay registered.
  std::vector<Bytes> group;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    group.push_back(std::move(records[i]));
    bytes += group.back().size() + 2;
    if (group.size() == kRowsPerRequest || bytes >= kBytesPerRequest || i + 1 == records.size()) {
      if (std::uint32_t r = RegisterEntries(s, common::TVSS_RECID_ENTRY_REGISTER, group)) return r;
      group.clear();
      bytes = 0;
    }
  }
  return 0;
}

std::uint32_t ExportEvents(Session& s, std::string* text) {
  std::vector<Bytes> recs;
  std::int32_t error = 0;
  if (std::uint32_t r = s.List(common::TVSS_RECID_EVENT_GET, &recs, &error)) return r;
  if (error != 0) return Code(21);
  std::vector<tvcsv::EventStartRow> rows;
  for (const Bytes& b : recs) {
    tvcsv::EventStartRow row;
    if (!tvcsv::DecodeEventRow(b.data(), b.size(), &row)) return Code(21);
    rows.push_back(std::move(row));
  }
  *text = tvcsv::WriteEventStartCsv(rows);
  return 0;
}

std::uint32_t ImportEvents(Session& s, const std::string& text, bool fresh, const Options& o) {
  const Diagnosis d(o.file);
  auto read_as = [&](const std::string& t) { return tvcsv::ReadEventStartCsv(t, {o.queue}); };
  tvcsv::EventCsvResult read = read_as(text);
  if (text.empty() || !read.header_ok)
    return d.NotTheForm(text, 0, VersionKnown(read.version),
                        [&](const std::string& t) { return read_as(t).header_ok; });
  if (!read.errors.empty()) return d.Faulty(read.errors);
  if (fresh)
    if (std::uint32_t r = ClearAll(s, common::TVSS_RECID_EVENT_NEWSTART)) return r;
  for (const tvcsv::EventStartRow& row : read.rows)
    if (std::uint32_t r = Register(s, common::TVSS_RECID_EVENT_REGISTER, tvcsv::EncodeEventRow(row), 59)) return r;
  return 0;
}

// The calendar of a name, without regard to case; the last match wins.
const tvcsv::CalendarFile* Find(const std::vector<tvcsv::CalendarFile>& cals, const std::string& name) {
  const tvcsv::CalendarFile* found = nullptr;
  for (const auto& c : cals)
    if (platform::EqualsNoCase(c.name, name)) found = &c;
  return found;
}

std::uint32_t ExportCalendar(Session& s, const std::string& name, std::string* text) {
  std::vector<tvcsv::CalendarFile> cals;
  if (std::uint32_t r = Calendars(s, &cals)) return r;
  const tvcsv::CalendarFile* c = Find(cals, name);
  if (c == nullptr) return Code(60);
  *text = tvcsv::WriteCalendarCsv(*c);
  return 0;
}

std::uint32_t ImportCalendar(Session& s, const std::string& text, const Options& o) {
  const Diagnosis d(o.file);
  tvcsv::CalendarCsvResult read = tvcsv::ReadCalendarCsv(text);
  if (text.empty() || !read.header_ok)
    return d.NotTheForm(text, 0, VersionKnown(read.version),
                        [](const std::string& t) { return tvcsv::ReadCalendarCsv(t).header_ok; });
  if (read.version < 3 || read.version > 100) return d.NotTheForm(text, read.version, true, nullptr);
  if (!read.errors.empty()) return d.Faulty(read.errors);
  if (read.calendar.rules.size() > kMaxHolidays) {
    d.Say("休日の規則が " + std::to_string(read.calendar.rules.size()) + " 件あります(" + std::to_string(kMaxHolidays) +
          " 件まで)。");
    return Code(64);
  }
  std::vector<tvcsv::CalendarFile> cals;
  if (std::uint32_t r = Calendars(s, &cals)) return r;
  if (const tvcsv::CalendarFile* same = Find(cals, read.calendar.name)) read.calendar.number = same->number;
  return Register(s, common::TVSS_RECID_CALENDAR_REGISTER, tvcsv::EncodeCalendar(read.calendar), 70);
}

// ---- files ---------------------------------------------------------------------------

std::uint32_t Errno() { return platform::Win32FromErrno(errno); }

std::uint32_t ReadWhole(int fd, std::string* text) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno();
    if (n == 0) return 0;
    text->append(buf, std::size_t(n));
  }
}

std::uint32_t WriteWhole(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno();
    at += std::size_t(n);
  }
  return ::fsync(fd) == 0 ? 0 : Errno();
}

std::string TempName(const std::string& file) {
  std::string t = file;
  t.back() = '~';
  return t == file ? file + "~" : t;
}

std::string CallingUser() {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return std::string(found->pw_name).substr(0, 40);
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* o) {
  *o = Options{};
  bool bad = false;
  auto set_op = [&](Operation op) {
    if (o->op != kNone) bad = true;
    o->op = op;
  };
  for (const std::string& a : args) {
    if (!IsOption(a)) {
      o->file += (o->file.empty() ? "" : " ") + a;
      continue;
    }
    const std::string l = Lower(a.substr(1));
    if (l == "?") {
      o->help = true;
      return true;
    }
    static const struct {
      const char* name;
      Operation op;
    } kOps[] = {{"sn", kScheduleNew}, {"sa", kScheduleAdd}, {"so", kScheduleOut}, {"hn", kCalendarIn},
                {"en", kEventNew},    {"ea", kEventAdd},    {"eo", kEventOut}};
    bool known = false;
    for (const auto& k : kOps)
      if (l == k.name) set_op(k.op), known = true;
    if (known) continue;
    const std::size_t colon = a.find(':');
    const std::string value = colon == std::string::npos ? "" : a.substr(colon + 1);
    if (l.rfind("ho:", 0) == 0) {
      set_op(kCalendarOut);
      if (value.empty() || value.size() > 31) bad = true;
      o->calendar = value;
    } else if (l.rfind("s:", 0) == 0) {
      o->server = std::string(platform::CutToBytes(value, 15));
    } else if (l.rfind("q:", 0) == 0) {
      if (value.empty() || value.size() > 15) bad = true;
      o->queue = value;
    } else if (l.rfind("u:", 0) == 0) {
      if (value.empty() || value.size() > 40) bad = true;
      o->user = value;
    } else {
      bad = true;
    }
  }
  return !bad && o->op != kNone && !o->file.empty() && o->file.size() <= 255;
}

std::uint32_t Run(const std::vector<std::string>& args) {
  Options o;
  if (!ParseOptions(args, &o)) return PrintCode(kBadLine);
  if (o.help) {
    for (const char* l : kUsage) Print(std::string(l) + "\r\n");
    return 0;
  }
  const bool input = IsInput(o.op);
  // A file the command cannot use: its name and the system's reason, then
  // the message of 100 with the error.
  auto file_failed = [](const std::string& file, std::uint32_t e) {
    Diagnosis(file).Say(SystemText(e));
    return PrintCode(kFailed, e);
  };
  // The names are CP932, as the command line came; the system spells them
  // in its own characters.
  const std::string file_path = platform::SystemPath(o.file);
  if (input) {
    struct stat st;
    if (::stat(file_path.c_str(), &st) != 0) return file_failed(o.file, Errno());
  }
  // Input: the named file. Output: a temporary file beside it that takes
  // the target's place only after complete success; it is made anew and
  // never through a link another user left there.
  const std::string temp = input ? std::string() : TempName(o.file);
  const std::string temp_path = input ? std::string() : platform::SystemPath(temp);
  int fd = -1;
  if (input) {
    fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) return file_failed(temp, Errno());
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }
  if (fd < 0) return file_failed(input ? o.file : temp, Errno());

  std::uint32_t result = 0;
  std::string text;
  if (input) {
    result = ReadWhole(fd, &text);
    if (result != 0) Diagnosis(o.file).Say(SystemText(result));
  }
  bool opened = false;
  TVC_PIPE pipe{TVC_INVALID_PIPE};
  if (result == 0 && o.server.empty()) {
    char buf[16] = {};
    std::uint32_t code = 0;
    if (CmdGetDefaultServer(buf, &code) == 0) result = Code(code);
    else o.server = buf;
  }
  if (result == 0) {
    std::uint32_t permitted = 0;
    if (CmdCheckUserRight(o.server.c_str(), o.server.c_str(), CallingUser().c_str(), 4, &permitted) != 0)
      result = Code(65);
    else if (permitted == 0) result = Code(66);
  }
  if (result == 0) {
    std::uint32_t code = 0, error = 0;
    if (!CmdOpenPlanPipe(&pipe, 1, o.server.c_str(), kTries, kInterval, &code, &error)) {
      ::close(fd);
      if (!input) ::unlink(temp_path.c_str());
      return PrintCode(code, error);
    }
    opened = true;
  }
  if (result == 0) {
    Session s(pipe);
    switch (o.op) {
      case kScheduleNew:
      case kScheduleAdd: result = ImportSchedules(s, text, o.op == kScheduleNew, o); break;
      case kScheduleOut: result = ExportSchedules(s, &text); break;
      case kEventNew:
      case kEventAdd: result = ImportEvents(s, text, o.op == kEventNew, o); break;
      case kEventOut: result = ExportEvents(s, &text); break;
      case kCalendarIn: result = ImportCalendar(s, text, o); break;
      case kCalendarOut: result = ExportCalendar(s, o.calendar, &text); break;
      case kNone: break;
    }
    pipe = *s.pipe();
    if (result != 0 && s.change_unanswered()) Print(kMaybeApplied);
  }
  if (opened) {
    // An input whose every change the service answered as made is done:
    // the service commits before it answers, so a closing that fails
    // afterwards (the service gone meanwhile) changes nothing of it, and a
    // failure here would report as failed a change that was made. An
    // output still fails, leaving its target as it was.
    std::uint32_t code = 0;
    if (!CmdClosePlanPipe(&pipe, kTries, kInterval, &code) && result == 0 && !input) result = Code(code);
  }
  if (!input && result == 0) result = WriteWhole(fd, text);
  ::close(fd);
  if (!input) {
    // The target is replaced only when the user may write it: a file that
    // is not the user's to change stays as it was.
    if (result == 0 && ::faccessat(AT_FDCWD, file_path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
      result = Errno();
    if (result == 0 && ::rename(temp_path.c_str(), file_path.c_str()) != 0) result = Errno();
    if (result != 0) ::unlink(temp_path.c_str());
  }
  if (result == 0) return 0;
  if (result <= kLib) return PrintCode(kFailed, result);
  return PrintCode(result - kLib);
}

}  // namespace tvplancsv
