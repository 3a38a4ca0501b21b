// The machine's event log: <machine root>/eventlog.db holds the logs
// "Application" and "System", <machine root>/eventlog-security.db the log
// "Security" (administrators only, for reading and writing).
//
// A record carries the times it was generated and written, its source,
// type, category, event id, the user of the reporting process (its real
// uid, never a name from the caller), the computer name, insertion strings
// and binary data. Every report also goes to syslog as one UTF-8 line
// (LOG_USER). Sources are registered under the registry key
// SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>; a source that
// is not registered writes to "Application". Message texts by source and
// event id (the message catalogue) live under the source's key, in its
// subkey "Messages", as REG_SZ values named by the id in 8 hex digits.
//
// Processes of users who are not administrators write through the helper
// program tvp-eventlog (installed set-group-id tavoadm), which takes the
// user from its real uid, the log from the source's registration, and
// marks the record (EventRecord::plain_user). Who may read, back up or
// clear a log is decided on the caller's real ids and groups, never on the
// group a set-group-id program holds. A damaged file gives ERROR_EVENTLOG_FILE_CORRUPT
// with a message naming it (standard error, syslog, EventLogLastMessage).
// Texts are CP932.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace platform {

// Event types.
inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Read flags: one of SEQUENTIAL/SEEK with one of FORWARDS/BACKWARDS.
inline constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x0001;
inline constexpr DWORD EVENTLOG_SEEK_READ = 0x0002;
inline constexpr DWORD EVENTLOG_FORWARDS_READ = 0x0004;
inline constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x0008;

inline constexpr char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
inline constexpr DWORD kMaxInsertionStrings = 256;
inline constexpr DWORD kMaxEventData = 0x10000;

struct EventRecord {
  std::string log;
  DWORD record_number = 0;
  DWORD time_generated = 0;  // seconds since 1970-01-01 UTC
  DWORD time_written = 0;
  DWORD event_id = 0;
  WORD event_type = 0;
  WORD category = 0;
  std::string source;
  std::string computer;
  std::uint32_t uid = 0;
  std::string user;  // the name of uid when known
  std::vector<std::string> strings;
  std::string data;
  // Written through the helper for a user who is no administrator: such a
  // user may name any source and id, so readers show the mark with it.
  bool plain_user = false;
};

// RegisterEventSource / ReportEvent / DeregisterEventSource.
class EventSource {
 public:
  EventSource();
  ~EventSource();
  EventSource(EventSource&&) noexcept;
  EventSource& operator=(EventSource&&) noexcept;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // server "" or this machine's name; other machines: ERROR_BAD_NETPATH
  // until hostd carries event logs.
  [[nodiscard]] DWORD Register(std::string_view server, std::string_view source);
  void Deregister();
  bool valid() const { return !source_.empty(); }
  const std::string& log() const { return log_; }

  DWORD Report(WORD type, WORD category, DWORD event_id, const std::vector<std::string>& strings,
               const void* data = nullptr, DWORD data_size = 0);
  // The system's shape: count and array of strings (null entries count as "").
  DWORD Report(WORD type, WORD category, DWORD event_id, WORD count, const char* const* strings, DWORD data_size,
               const void* data);

 private:
  std::string source_;
  std::string log_;
};

// OpenEventLog / OpenBackupEventLog / ReadEventLog and the log operations.
class EventLogReader {
 public:
  EventLogReader();
  ~EventLogReader();
  EventLogReader(EventLogReader&&) noexcept;
  EventLogReader& operator=(EventLogReader&&) noexcept;
  EventLogReader(const EventLogReader&) = delete;
  EventLogReader& operator=(const EventLogReader&) = delete;

  // log: "Application", "System" or "Security" (ASCII case ignored; other
  // names read as "Application", as the system does). Every log needs an
  // administrator (ERROR_ACCESS_DENIED): the records name users and
  // commands.
  [[nodiscard]] DWORD Open(std::string_view server, std::string_view log);
  // Opens a file written by Backup, read-only.
  [[nodiscard]] DWORD OpenBackup(std::string_view server, const std::string& file);
  void Close();
  bool valid() const;

  // Sequential reads go on from the last record read (the oldest, or with
  // BACKWARDS the newest, first); a seek read returns record_number and
  // moves there. ERROR_HANDLE_EOF past the end, ERROR_INVALID_PARAMETER for
  // a record that is not in the log or bad flags, ERROR_EVENTLOG_FILE_CHANGED
  // after the log was cleared under this handle.
  [[nodiscard]] DWORD Read(DWORD flags, DWORD record_number, EventRecord* record);

  [[nodiscard]] DWORD GetNumberOfRecords(DWORD* count);
  [[nodiscard]] DWORD GetOldestRecord(DWORD* record_number);  // 0 for an empty log

  // Writes the log to a new file (ERROR_ALREADY_EXISTS when it exists);
  // that file opens with OpenBackup.
  [[nodiscard]] DWORD Backup(const std::string& file);
  // Empties the log (administrators only), after writing it to backup_file
  // when one is given; record numbers start again at 1.
  [[nodiscard]] DWORD Clear(const std::string& backup_file = "");

  const std::string& log() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Registers a source for a log (creates its registry key; administrators).
[[nodiscard]] DWORD AddEventSource(std::string_view log, std::string_view source);
[[nodiscard]] DWORD RemoveEventSource(std::string_view log, std::string_view source);
// The log a source writes to: the log whose key holds the source, else
// "Application".
std::string EventSourceLog(std::string_view source);

// Message catalogue. Texts use %1 .. %99 for the insertion strings and %%
// for a percent sign.
[[nodiscard]] DWORD SetEventMessage(std::string_view log, std::string_view source, DWORD event_id,
                                    std::string_view text);
std::string FormatInsertions(std::string_view text, const std::vector<std::string>& strings);
// The record's text from the catalogue; without one, a line that names the
// id and lists the insertion strings. ERROR_SUCCESS when a text was found,
// ERROR_FILE_NOT_FOUND when the fallback was used.
[[nodiscard]] DWORD FormatEventMessage(const EventRecord& record, std::string* text);

// The last failure's text of this thread's event-log calls (names the file).
std::string EventLogLastMessage();

// The request a process hands the helper on its standard input: the
// record's type, category, id, strings, data, log and source (who, where
// and when the helper takes itself).
std::string EncodeHelperRequest(const EventRecord& record);

// The helper's work (tvp-eventlog write): reads one record written by
// EncodeHelperRequest from fd and stores it for the real user, marked
// unless that user is an administrator. With a borrowed group it writes
// only the log of an instance's machine root. Returns a Win32 error.
[[nodiscard]] DWORD WriteEventFromHelper(int fd);

}  // namespace platform
