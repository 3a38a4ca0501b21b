// The event-start CSV file, versions 5.0 (written) and 4.0 and 3.0 (read):
// "[Version=5.0]", an empty line, the column line, then one line per
// event-start entry. The schedule manager and tvplancsv share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/TAVO/tavo.h"

namespace tvcsv {

struct EventStartRow {
  std::uint32_t number = 0;  // written; never read back
  std::vector<std::string> ids;
  bool enabled = true;
  std::uint32_t begin = 0, end = 0;  // year<<16|month<<8|day, 0 none
  std::uint32_t flags = 2;           // bits 0-1 priority, 0x100 watched, 0x1000 overwrite
  std::uint32_t timeout = 0;         // minutes
  std::uint16_t start_mode = 0;      // 0 none, 1 service, 2 logon session
  std::string title, path, parameters, directory, queue, output;
  std::vector<std::string> names;
  bool operator==(const EventStartRow&) const = default;
};

// The whole file.
std::string WriteEventStartCsv(const std::vector<EventStartRow>& rows);

struct EventCsvOptions {
  std::string queue;  // not empty: replaces the queue of every row
  // The schedule manager's reading: a priority must be one of the four
  // words. The command's reading takes any other word as NORMAL.
  bool manager = false;
};

// One refused line: its record number (counting the lines that are not
// empty and not comments) and the message for it.
struct RowError {
  int record = 0;
  int column = 0;
  std::string message;
};

struct [[nodiscard]] EventCsvResult {
  bool header_ok = false;  // false: message 71, nothing read
  int version = 0;         // 3, 4 or 5
  std::vector<EventStartRow> rows;
  std::vector<int> row_records;  // the record number of each row
  std::vector<RowError> errors;
};

// Reads the file. Every row is checked whole before it is kept, so a
// refused line contributes nothing.
EventCsvResult ReadEventStartCsv(const std::string& text, const EventCsvOptions& options = {});

// The client library's records of a row (the counts set), and back.
void ToApi(const EventStartRow& row, TAV_SCHEVENT_ENTRY* head, TAV_SCHEDULE_JOB* job, std::string* ids,
           std::string* names);
EventStartRow FromApi(const TAV_SCHEVENT_ENTRY& head, const TAV_SCHEDULE_JOB& job, const char* ids, const char* names);

// The schedule pipe's forms: the registration record of one entry (without
// the u16 count and size), and one entry of a list reply (after its size).
std::vector<std::uint8_t> EncodeEventRow(const EventStartRow& row);
// The last start of an event start as the service reports it (not in the
// file): date year<<16|month<<8|day (0 none), time hour<<16|minute<<8|
// second, the identifier of the event and its message.
struct EventLastStart {
  std::uint32_t date = 0, time = 0;
  std::string id, message;
};
bool DecodeEventRow(const std::uint8_t* p, std::size_t n, EventStartRow* row, EventLastStart* last = nullptr);

}  // namespace tvcsv
