// tvevlogbox: the event-log update box. Slots: 0 the log ("Application"
// when empty), 1 the source (empty: any), 2 the event identifier (decimal,
// or hexadecimal after "h"; empty: any), 3 the types as a bit mask (1
// error, 2 warning, 4 information; empty: any). Waits for a record written
// after the wait began; the result is "source;id;first insertion string".
#include "outside/tvevboxes/box_util.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  std::string log = tvevbox::Slot(box, 0);
  if (log.empty()) log = "Application";
  std::string source = tvevbox::Slot(box, 1);
  bool any_id = tvevbox::Slot(box, 2).empty();
  unsigned long id = tvevbox::SlotNumber(box, 2, 0);
  unsigned long types = tvevbox::SlotNumber(box, 3, 0xFFFF);
  platform::EventLogReader reader;
  if (reader.Open("", log) != 0) return 0x80000001u;
  platform::DWORD oldest = 0, count = 0;
  reader.GetOldestRecord(&oldest);
  reader.GetNumberOfRecords(&count);
  platform::DWORD next = count == 0 ? 1 : oldest + count;
  for (;;) {
    platform::EventRecord r;
    platform::DWORD rc = reader.Read(platform::EVENTLOG_SEEK_READ | platform::EVENTLOG_FORWARDS_READ, next, &r);
    if (rc == 0) {
      ++next;
      bool match = (source.empty() || platform::EqualsNoCase(source, r.source)) &&
                   (any_id || (r.event_id & 0xFFFF) == (id & 0xFFFF) || r.event_id == id) &&
                   (r.event_type & types) != 0;
      if (!match) continue;
      std::string text = r.source + ";" + std::to_string(r.event_id & 0xFFFF) + ";" +
                         (r.strings.empty() ? std::string() : r.strings[0]);
      EMAddResult(box, text.c_str());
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

extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO*, ALLINFO*, uint32_t) {
  return 0;
}
