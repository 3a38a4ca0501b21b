// tvevlogbox: the event-log update box (elements: log, source, category,
// type 0 any / 1 information / 2 warning / 3 error / 4 success audit / 5
// failure audit, event identifier 0 any, user, computer, description,
// data in hexadecimal). Waits for a record written to the log after the
// wait began that matches every element given: source, category (its
// text, or its number), user and computer without regard to case, the
// description within the record's texts, the data within its data; a
// record a plain user wrote only when the box names him. The
// result holds the record's source, category, type, identifier, user,
// computer, texts and data; lines test them (numbers 2 to 9).
#include <cstring>

#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/evboxes/box_util.h"
#include "services/tvevserver/message_file.h"

namespace {

constexpr platform::WORD kTypes[] = {0, 4, 2, 1, 8, 16};  // by the box's type number

int TypeNumber(platform::WORD t) {
  for (int i = 1; i < 6; ++i)
    if (kTypes[i] == t) return i;
  return 0;
}

// The text of a record's category, as the server lists categories.
std::string CategoryText(const std::string& log, const std::string& source, platform::WORD category) {
  if (category == 0) return "";
  platform::RegKey k;
  if (k.Open(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + "\\" + source,
             platform::KEY_READ) != 0)
    return std::to_string(category);
  std::string file;
  platform::DWORD type = 0;
  if (k.QueryValue("CategoryMessageFile", &type, &file) == 0)
    while (!file.empty() && file.back() == '\0') file.pop_back();
  evsrv::MessageFile messages;
  (void)messages.Load(evsrv::ExpandVariables(file));
  std::string t;
  if (!messages.Format(category, 256, &t)) return std::to_string(category);
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
  return t;
}

std::string Hex(const std::string& bytes) {
  static constexpr char k[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += k[c >> 4], out += k[c & 15];
  return out;
}

std::string Texts(const platform::EventRecord& r) {
  std::string out;
  for (const std::string& s : r.strings) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::vector<std::string> Fields(const std::string& log, const platform::EventRecord& r) {
  return {r.source,
          CategoryText(log, r.source, r.category),
          std::to_string(TypeNumber(r.event_type)),
          std::to_string(r.event_id & 0xFFFF),
          r.user,
          r.computer,
          Texts(r),
          Hex(r.data)};
}

bool Matches(const evbox::EventLogProps& p, const std::vector<std::string>& f, const platform::EventRecord& r) {
  auto same = [](const std::string& want, const std::string& got) {
    return want.empty() || platform::EqualsNoCase(want, got);
  };
  if (!same(p.source, f[0])) return false;
  if (!p.category.empty() && !platform::EqualsNoCase(p.category, f[1]) && p.category != std::to_string(r.category))
    return false;
  if (p.type > 0 && p.type < 6 && r.event_type != kTypes[p.type]) return false;
  if (p.event_id != 0 && (r.event_id & 0xFFFF) != (p.event_id & 0xFFFF) && r.event_id != p.event_id) return false;
  if (!same(p.user, f[4]) || !same(p.computer, f[5])) return false;
  // Anyone may write a record under any source and identifier through the
  // log's helper: a plain user's record (marked so by the helper) is
  // never taken for a service's, and matches only a box that waits for
  // that user's records by name.
  if (r.plain_user && (p.user.empty() || !platform::EqualsNoCase(p.user, r.user))) return false;
  if (!p.description.empty() && platform::FindText(f[6], p.description) == platform::npos) return false;
  if (!p.data.empty() && f[7].find(platform::UpperAscii(p.data)) == std::string::npos) return false;
  return true;
}

}  // namespace

// The server shows the box waiting only once its watch is set.
extern "C" __attribute__((visibility("default"))) const int32_t EMReportsWaitSet = 1;

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  const auto p = tvevbox::BoxProps<evbox::EventLogProps>(box);
  const std::string log = p.log.empty() ? "Application" : p.log;
  platform::EventLogReader reader;
  if (reader.Open("", log) != 0) return 0x80000001u;
  platform::DWORD oldest = 0, count = 0;
  (void)reader.GetOldestRecord(&oldest);
  (void)reader.GetNumberOfRecords(&count);
  platform::DWORD next = count == 0 ? 1 : oldest + count;
  EMWaitSet(box);  // records from `next` on count
  for (;;) {
    platform::EventRecord r;
    platform::DWORD rc = reader.Read(platform::EVENTLOG_SEEK_READ | platform::EVENTLOG_FORWARDS_READ, next, &r);
    if (rc == 0) {
      ++next;
      const std::vector<std::string> f = Fields(log, r);
      if (!Matches(p, f, r)) continue;
      EMAddResult(box, tvevbox::JoinFields(f).c_str());
      return EM_EVT_OCCURRED;
    }
    if (rc == platform::ERROR_EVENTLOG_FILE_CHANGED) {
      reader.Close();
      if (reader.Open("", log) != 0) return 0x80000001u;
      next = 1;
      continue;
    }
    if (EMWaitStop(box, 200)) return EM_EVT_NONE;
    // Read the log afresh: records written since by other processes.
    reader.Close();
    if (reader.Open("", log) != 0) return 0x80000001u;
  }
}

// Numbers 2 to 9: source, category, type (the line holds the choice's
// index in the name's value list: 0 information ...), identifier, user,
// computer, description, data.
extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO* box, ALLINFO* line,
                                                                              uint32_t index) {
  const char* result = tvevbox::Result(box, index);
  const tvevbox::Condition c = tvevbox::LineCondition(line);
  if (result == nullptr || c.item < 2 || c.item > 9) return 1;
  const std::vector<std::string> f = tvevbox::SplitFields(result, 8);
  const std::string& got = f[std::size_t(c.item - 2)];
  int sign;
  if (c.item == 4 || c.item == 5) {
    std::uint32_t want = 0;
    if (!tvevbox::LineNumber(c.value, &want)) return 1;
    if (c.item == 4) ++want;  // choice index 0 is type 1
    sign = tvevbox::Sign((long long)std::strtoll(got.c_str(), nullptr, 10) - (long long)want);
  } else {
    sign = tvevbox::Sign(platform::CompareNoCase(got, c.value));
  }
  return tvevbox::Holds(sign, c.op) ? 0 : 1;
}
