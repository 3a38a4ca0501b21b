#include "gui/tvplanner/core/csv_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "gui/tvplanner/core/schedule_rows.h"
#include "platform/base/unique_fd.h"

namespace planner {
namespace {

bool Say(const CsvContext& c, int number, Kind kind, const std::string& text = {}, long code = 0,
         bool has_code = false) {
  Notice n;
  n.number = number;
  n.kind = kind;
  n.text = text;
  n.code = code;
  n.has_code = has_code;
  return c.notify ? c.notify(n) : false;
}

tvcsv::CalendarNames Names(const CsvContext& c) {
  tvcsv::CalendarNames names;
  if (c.calendars != nullptr)
    for (const auto& cal : *c.calendars) names.emplace_back(cal.number, cal.name);
  return names;
}

std::uint32_t Today(std::time_t now) {
  tm t{};
  localtime_r(&now, &t);
  return std::uint32_t(t.tm_year + 1900) << 16 | std::uint32_t(t.tm_mon + 1) << 8 | std::uint32_t(t.tm_mday);
}

// A refused record: its question (the reader's text with the record
// number and the column); true to go on.
bool AskGoOn(const CsvContext& c, const tvcsv::RowError& e) {
  if (e.column == -1) {
    // An entry marked as already run: told, and the load goes on.
    Say(c, 0, Kind::Information, Utf8(e.message));
    return true;
  }
  Notice n;
  n.number = 607;
  n.kind = Kind::Question;
  n.has_code = true;
  n.code = e.record;
  n.text = Utf8(e.message);
  return c.notify ? c.notify(n) : false;
}

// The process's file-creation mask, read without changing it (another
// thread may be creating a file meanwhile).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

int WriteInPlace(const std::string& path, const std::string& text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.ok()) return 206;
  // On the disk before it is reported saved: a close gives no word of a
  // failed write-back.
  return WriteAll(fd.get(), text) && ::fsync(fd.get()) == 0 ? 0 : 205;
}

}  // namespace

int WriteSavedFile(const std::string& path, const std::string& text) {
  struct stat link {};
  const bool exists = ::lstat(path.c_str(), &link) == 0;
  if (exists) {
    // The user must be allowed to write the file itself (never merely
    // to replace it because the folder lets him).
    const platform::UniqueFd probe(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!probe.ok()) return 206;
  }
  // A file whose identity others rely on is written where it is.
  if (exists && (!S_ISREG(link.st_mode) || link.st_nlink > 1 || link.st_uid != ::geteuid()))
    return WriteInPlace(path, text);
  std::string name = path + ".XXXXXX";
  platform::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  // A folder the user may not create in: the file itself is overwritten.
  if (!fd.ok()) return WriteInPlace(path, text);
  const mode_t mode = exists ? (link.st_mode & 07777) : (0666 & ~CurrentUmask());
  const bool ok = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), text) && ::fsync(fd.get()) == 0;
  fd = platform::UniqueFd();
  if (!ok || ::rename(name.c_str(), path.c_str()) != 0) {
    ::unlink(name.c_str());
    return 205;
  }
  return 0;
}

std::vector<tvcsv::ScheduleRow> DateListEntries(const std::vector<ScheduleListRow>& rows) {
  std::vector<tvcsv::ScheduleRow> out;
  for (const ScheduleListRow& r : rows) {
    tvcsv::ScheduleRow e = r.entry;
    if (!e.rules.empty()) {
      e.rules.resize(1);
      e.rules[0].time = r.TimeWord();
    }
    e.run_type = std::uint8_t(r.type == 1 || r.type == 2 ? r.type : 0);
    e.ran = (r.status & 1) != 0;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<tvcsv::ScheduleRow> ListedEntries(const std::vector<tvcsv::ScheduleRow>& entries,
                                              const UserFilter& filter) {
  std::vector<tvcsv::ScheduleRow> out;
  for (const tvcsv::ScheduleRow& e : entries)
    if (!(filter.role == 1 && filter.IsOtherUsers(e.user))) out.push_back(e);
  return out;
}

std::string SaveScopeText(bool date_list, std::uint32_t date, std::size_t count) {
  char text[400];
  if (date_list)
    std::snprintf(text, sizeof text,
                  "保存範囲: %04u/%02u/%02u の実行予定 %zu件\n"
                  "登録済みスケジュールではありません。新規登録で読み込むと、\n"
                  "登録済みのスケジュールは全てこの %zu件に置き換わります。",
                  date >> 16, (date >> 8) & 0xFF, date & 0xFF, count, count);
  else std::snprintf(text, sizeof text, "保存範囲: 登録済みスケジュール %zu件", count);
  return text;
}

bool SaveSchedulesText(const CsvContext& c, const std::vector<tvcsv::ScheduleRow>& entries, std::string* text) {
  const bool any = std::any_of(entries.begin(), entries.end(),
                               [](const tvcsv::ScheduleRow& r) { return !(r.flags & tvcsv::kEntryReserved) || r.ran; });
  if (!any) {
    Say(c, 402, Kind::Information);
    return false;
  }
  *text = tvcsv::WriteScheduleCsvForMode(c.csv_mode, entries, Names(c));
  return true;
}

std::string SaveCalendarText(const CsvContext& c, const tvcsv::CalendarFile& calendar) {
  return tvcsv::WriteCalendarCsvForMode(c.csv_mode, calendar);
}

int SavedMessage(const CsvContext& c, CsvKind kind) {
  const bool by_form = kind == CsvKind::kSaveSchedules || kind == CsvKind::kSaveCalendar;
  return by_form && c.csv_mode != 0 && c.csv_mode != 1 ? 0 : 403;
}

std::string SaveEventsText(const std::vector<tvcsv::EventStartRow>& rows) { return tvcsv::WriteEventStartCsv(rows); }

int LoadSchedules(const CsvContext& c, const std::string& text, bool new_registration, int* registered) {
  int done = 0;
  if (registered) *registered = 0;
  tvcsv::ScheduleCsvOptions o;
  o.manager.on = true;
  o.manager.server = c.server;
  o.manager.today = Today(c.now);
  o.manager.default_calendar = c.default_calendar;
  o.max_rules = 31;
  const tvcsv::ScheduleCsvResult r = tvcsv::ReadScheduleCsv(text, Names(c), o);
  if (!r.header_ok) {
    Say(c, 71, Kind::Error);
    return 0;
  }
  if (new_registration) {
    if (!Say(c, 604, Kind::Question)) return 0;
    if (c.client->BeginRegistration() != kDone) return 0;
  }
  // Rows and refused records in file order.
  std::size_t row = 0, err = 0;
  while (row < r.rows.size() || err < r.errors.size()) {
    const bool take_error =
        err < r.errors.size() && (row >= r.rows.size() || r.errors[err].record < r.row_records[row]);
    if (take_error) {
      if (!AskGoOn(c, r.errors[err++])) {
        if (registered) *registered = done;
        return 0;
      }
      continue;
    }
    PlanClient::Registration reg;
    reg.row = r.rows[row++];
    reg.from_csv = true;
    // Registered is 0 here (no question to go on); any other result,
    // No to the power-off question included, registered nothing and ends
    // the load.
    const int rc = c.client->RegisterSchedule(reg);
    if (rc != kFailed) {
      if (registered) *registered = done;
      return 0;
    }
    ++done;
  }
  if (registered) *registered = done;
  if (done > 0) Say(c, 404, Kind::Information, {}, done, true);
  else Say(c, 405, Kind::Information);
  return 1;
}

int LoadCalendar(const CsvContext& c, const std::string& text) {
  tvcsv::CalendarCsvOptions o;
  o.manager = true;
  const tvcsv::CalendarCsvResult r = tvcsv::ReadCalendarCsv(text, o);
  tvcsv::CalendarFile cal = r.calendar;
  // The name decides first (a name too long, an existing calendar to
  // overwrite, the limit of calendars), then the rest of the head, then
  // the records.
  // The place of the calendar the file replaces, if any.
  std::ptrdiff_t replaces = -1;
  if (r.headerless) {
    // A file without its head replaces the current calendar, once the user
    // agrees.
    const tvcsv::CalendarFile* current = nullptr;
    if (c.calendars != nullptr)
      for (const auto& have : *c.calendars)
        if (have.number == c.default_calendar) current = &have;
    if (current == nullptr) {
      Say(c, 71, Kind::Error);
      return 0;
    }
    char ask[160];
    std::snprintf(ask, sizeof ask, "カレントカレンダー： %s に上書きします。\nよろしいですか？<S615>",
                  Utf8(current->name).c_str());
    if (!Say(c, 0, Kind::Question, ask)) return 0;
    cal.name = current->name;
    cal.number = current->number;
    replaces = current - c.calendars->data();
  } else if (r.version != 0) {
    if (r.name_too_long) return Say(c, 0, Kind::Error, "ｶﾚﾝﾀﾞｰ名が長すぎます。"), 0;
    // The English form ends a wrong name line without a word.
    if (!r.name_ok) return r.version > 100 ? 0 : (Say(c, 71, Kind::Error), 0);
    const tvcsv::CalendarFile* same = nullptr;
    if (c.calendars != nullptr)
      for (const auto& have : *c.calendars)
        if (have.name == cal.name) same = &have;
    if (same != nullptr) {
      char ask[160];
      std::snprintf(ask, sizeof ask, "カレンダー： %s は既に存在します。\n上書きしてもよろしいですか？",
                    Utf8(cal.name).c_str());
      if (!Say(c, 0, Kind::Question, ask)) return 0;
      cal.number = same->number;
      replaces = same - c.calendars->data();
    } else if (c.calendars != nullptr && c.calendars->size() >= kMaxLoadedCalendars) {
      return Say(c, 0, Kind::Error, "これ以上カレンダーを登録することはできません。"), 0;
    }
  }
  if (!r.header_ok) {
    // The English form ends a wrong make-up line, or a text without a
    // column line, without a word.
    const bool english = r.version > 100;
    if (!(english && (!r.makeup_ok || r.no_columns))) Say(c, 71, Kind::Error);
    return 0;
  }
  // The questions in the order of their records: each faulty record, and
  // before the records after it the first old fixed-date holiday's.
  bool asked_update = r.old_fixed_record == 0;
  auto ask_update = [&] {
    asked_update = true;
    char text[1024];
    std::snprintf(text, sizeof text, "国民の祝日設定を以下の設定に更新します。\n\n%s\n%s\n%s\n%s\n%s\n\n%s\n%s",
                  "更新内容:", "成人の日 (西暦2000年以降  1月15日 -> 1月 第2月曜日)",
                  "体育の日 (西暦2000年以降 10月10日 ->10月 第2月曜日)",
                  "海の日    (西暦2003年以降  7月20日 -> 7月 第3月曜日)",
                  "敬老の日 (西暦2003年以降  9月15日 -> 9月 第3月曜日)", "休止日の解除設定は引き継がれます。",
                  "この処理が終了した後、カレンダの設定内容をご確認下さい。");
    Notice n;
    n.kind = Kind::Information;
    n.ok_cancel = true;
    n.text = text;
    if (c.notify && c.notify(n)) return true;
    Say(c, 0, Kind::Information, "カレンダCSVデータの読み込みを中止します。");
    return false;
  };
  for (const auto& e : r.errors) {
    if (!asked_update && e.record > r.old_fixed_record && !ask_update()) return 0;
    if (!AskGoOn(c, tvcsv::RowError{e.record, 0, e.message})) return 0;
  }
  if (!asked_update && !ask_update()) return 0;
  for (const std::string& w : r.warnings) Say(c, 0, Kind::Warning, Utf8(w));
  if (c.client->RegisterCalendar(&cal) != kDone) return 0;
  if (c.calendars != nullptr) {
    if (replaces >= 0) (*c.calendars)[std::size_t(replaces)] = cal;
    else c.calendars->push_back(cal);
  }
  Say(c, 406, Kind::Information);
  return 1;
}

// The event starts the service holds now (-1 when they could not be
// listed; the client has said why).
int CountEventStarts(const CsvContext& c) {
  std::vector<tvcsv::EventStartRow> rows;
  if (c.client->GetEventStarts(&rows) != kDone) return -1;
  return int(rows.size());
}

int LoadEvents(const CsvContext& c, const std::string& text, bool new_registration, int* registered) {
  int done = 0;
  if (registered) *registered = 0;
  const tvcsv::EventCsvResult r = tvcsv::ReadEventStartCsv(text, {.queue = {}, .manager = true});
  if (!r.header_ok) {
    Say(c, 71, Kind::Error);
    return 0;
  }
  if (new_registration) {
    if (!Say(c, 609, Kind::Question)) return 0;
    if (c.client->ClearEventStarts() != kDone) return 0;
  }
  // A full service takes nothing.
  const int held = CountEventStarts(c);
  if (held < 0) return 0;
  if (held >= kMaxEventStarts) {
    Say(c, 721, Kind::Information);
    return 0;
  }
  // Line by line in file order, the service's count taken before each line
  // and once more after the last: what was registered before a stop stays.
  std::size_t row = 0, err = 0;
  for (;;) {
    const int now_held = CountEventStarts(c);
    if (now_held < 0) break;
    if (now_held >= kMaxEventStarts) {
      Say(c, 721, Kind::Information);
      break;
    }
    if (row >= r.rows.size() && err >= r.errors.size()) break;
    const bool take_error =
        err < r.errors.size() && (row >= r.rows.size() || r.errors[err].record < r.row_records[row]);
    if (take_error) {
      if (!AskGoOn(c, r.errors[err++])) break;
      continue;
    }
    tvcsv::EventStartRow one = r.rows[row++];
    if (one.queue.empty()) one.queue = c.server.substr(0, 15);
    // A refused registration has been told by the client; the load stops.
    if (c.client->RegisterEventStart(one, 0) != kDone) break;
    ++done;
    if (c.registered_one) c.registered_one();
  }
  if (registered) *registered = done;
  if (done > 0) Say(c, 409, Kind::Information, {}, done, true);
  else Say(c, 410, Kind::Information);
  return 1;
}

}  // namespace planner
