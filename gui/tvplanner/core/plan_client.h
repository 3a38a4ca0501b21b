// The schedule manager's end of the schedule pipe "tvschsvc" of one server
// (this machine, or another through hostd's pipe transport): opening it,
// the session handshake, and one function per request the manager sends.
// Every request is written whole and its reply read before the next one;
// a pipe failure drops the connection (the frame then shows the connect
// command again). What the user must see is reported through Notify as a
// numbered message; a question's answer comes back from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/tvplanner/core/trace_log.h"
#include "libs/common/records/schedule_records.h"
#include "libs/plancsv/calendar_csv.h"
#include "libs/plancsv/event_csv.h"
#include "libs/plancsv/schedule_csv.h"
#include "platform/gui/message.h"

namespace planner {

using Bytes = std::vector<std::uint8_t>;

// The kind of a notice is the GUI layer's (message.h, free of Qt).
using Kind = platform::gui::MessageKind;

// One message for the user: a number of the string table (its "%02ld"
// filled with code when has_code), or number 0 and a text of its own.
struct Notice {
  int number = 0;
  Kind kind = Kind::Warning;
  bool has_code = false;
  long code = 0;
  std::string text;
  std::string arg;         // fills a "%s" of the table's text (UTF-8)
  bool ok_cancel = false;  // a question with OK and Cancel rather than Yes and No
};
// Shows the notice; for a question true means Yes.
using Notify = std::function<bool(const Notice&)>;

// Results of the request functions.
inline constexpr int kFailed = 0;    // refused or failed, connection kept
inline constexpr int kDone = 1;      // done (registrations: stay for the next)
inline constexpr int kRejected = 2;  // input refused before sending
inline constexpr int kLost = 3;      // communication failure: connection dropped
inline constexpr int kLimit = 5;     // the server's entry limit

// "\\.\pipe\tvschsvc" when the server is this computer (letter case
// ignored), else "\\SERVER\pipe\tvschsvc".
std::string SchedulePipeName(const std::string& server, const std::string& computer);

// The byte transport under the client; tests may put a broken one in.
class PlanPipe {
 public:
  virtual ~PlanPipe() = default;
  // 0 or the system error code.
  virtual std::uint32_t Open(const std::string& name) = 0;
  virtual bool Write(const void* data, std::size_t n) = 0;
  // Exactly n bytes, or false.
  virtual bool Read(void* data, std::size_t n) = 0;
  virtual void Close() = 0;
  // Ends a read or write waiting on another thread (the window closing
  // while a request waits for the service); the line is then broken.
  virtual void Abort() {}
  // The system error code of the last failed read or write (38 for the
  // end of the pipe), 0 when not known.
  virtual std::uint32_t LastError() const { return 0; }
};
std::unique_ptr<PlanPipe> MakeNamedPipe();

// One planned run of a date (reply 2105, or 2101 without the repeat part).
struct DayRun {
  std::uint32_t entry = 0, rule = 0;
  std::uint16_t type = 0, status = 0;  // type 1 changed, 2 run now; status bit 0 submitted, 2 failed
  std::uint32_t time = 0;              // hour<<16|minute<<8|second
  std::uint32_t rule_flags = 0, interval = 0, repeat = 0;
  bool has_repeat = false;  // from 2105
};

// The run key of a planned run (entry, source rule, source date and time).
using RunKey = common::TVSS_POINTREQ;

struct ConnectInfo {
  std::string server;         // the chosen server (upper case)
  std::string computer;       // this machine (upper case)
  std::string user;           // the logged-on user (upper case)
  std::string rights_server;  // SERVER_NAME of TAVO.INI
  int retries = 10;           // [ENV] Retry
  std::string pipe_name{};    // another pipe than the server's tvschsvc (benches)
};

class PlanClient {
 public:
  explicit PlanClient(Notify notify, std::unique_ptr<PlanPipe> pipe = MakeNamedPipe());
  ~PlanClient();

  // The connect command: opens the pipe (Retry attempts; message 281 when
  // none succeeds) and runs the handshake. 1 connected; 0 otherwise.
  int Connect(const ConnectInfo& info);
  // The last handshake was refused by the service (187: another manager
  // works on it, 189: no rights could be had or another version, 280: the
  // user lacks the schedule right); the frame then closes and the program
  // ends. A line that failed during the handshake (188, 84) is no refusal.
  bool refused() const { return refused_; }
  // Ends the session (disconnect request while connected) and closes.
  void Close();
  // From another thread: breaks the line under a request that waits, which
  // then fails as a lost connection.
  void Abort() { pipe_->Abort(); }
  bool connected() const { return connected_; }
  // Called when a request drops the connection.
  std::function<void()> on_dropped;
  const std::string& server_version() const { return server_version_; }
  // Trace records of every write and read go here while it is open.
  void SetTrace(TraceLog* trace) { trace_ = trace; }
  std::uint32_t rights() const { return rights_; }

  int GetRetention(int* days);
  // The calendars as the manager reads them (tvcsv::DecodeManagerCalendar);
  // a table's overflow is warned about. marks: which of them the reading
  // converted (they are to be registered again), and whether one of them
  // asks for the conversion notice.
  struct CalendarMarks {
    std::vector<bool> convert;
    bool notice = false;
  };
  int GetCalendars(std::vector<tvcsv::CalendarFile>* out, CalendarMarks* marks = nullptr);
  int GetScheduleList(std::vector<tvcsv::ScheduleRow>* out);
  int GetDateList(std::uint32_t date, std::vector<DayRun>* out);

  struct Registration {
    tvcsv::ScheduleRow row;
    std::uint16_t change_entry = 0;  // 0: a new entry
    std::uint32_t change_rule = 0;   // the row's rule number in a change
    bool from_csv = false;           // no "continue?" question
    // The caller asks 603 itself once it reloaded its lists: a new entry
    // registered then gives 1, a failure 0 (or 3, 5) as above.
    bool caller_asks = false;
  };
  // 0 after the sheet is done, 1 to stay for the next registration (the
  // user said Yes to 603; or No to 608), 3 and 5 as above. *number: the
  // number the service gave the entry.
  int RegisterSchedule(const Registration& r, std::uint16_t* number = nullptr);
  // The last registration was not sent again after message 608 (the sheet
  // stays as it is).
  bool power_declined() const { return power_declined_; }
  // Many entries in one request (the CSV import); all or nothing.
  int RegisterSchedules(const std::vector<tvcsv::ScheduleRow>& rows, bool replace_all);
  int BeginRegistration();
  int DeleteSchedule(std::uint16_t entry);
  int RegisterCalendar(tvcsv::CalendarFile* calendar);
  int DeleteCalendar(std::uint16_t number);
  int ChangeRun(const RunKey& key, const common::TVSS_SCHRULE& to, bool check_power);
  int RunNow(const RunKey& key, const common::TVSS_SCHRULE& rule, std::uint16_t* outcome, std::uint32_t* time);
  int CancelRun(const RunKey& key);

  // Event starts (the event-start engine behind the same pipe).
  // last: each one's last start, in the same order.
  int GetEventStarts(std::vector<tvcsv::EventStartRow>* out, std::vector<tvcsv::EventLastStart>* last = nullptr);
  // change_no 0: a new one.
  int RegisterEventStart(const tvcsv::EventStartRow& row, std::uint16_t change_no);
  int DeleteEventStart(std::uint16_t number);
  int SwitchEventStart(std::uint16_t number, bool on);
  // message: the text for "$MSG$" of the job's parameters (at most 64 bytes).
  int RunEventStartNow(std::uint16_t number, const std::string& message = {});
  int ClearEventStarts();

 public:
  struct Reply {
    std::int32_t id = 0, size = 0, error = 0;
    Bytes body;  // the data the header announced
  };

 private:
  bool Send(std::int32_t id, const Bytes& body, std::int32_t stated_size = -1);
  bool ReadReply(Reply* r);
  bool Read(void* data, std::size_t n);
  // A list reply (2005, 4003, 2205): the counted items.
  bool ReadItems(const Reply& r, std::vector<Bytes>* items);
  void Drop(int message);
  // A trace record of what a reply said (nothing while tracing is off).
  void TraceNote(const void* data, std::size_t n, const char* comment);
  void TraceReply(const Reply& r, const char* comment);
  bool Say(int number, Kind kind = Kind::Warning, bool has_code = false, long code = 0);
  bool Ask(int number);
  // One request and its reply: kDone, kLost (dropped with comm_message) or
  // -1 for a reply of another request (message 84).
  int Exchange(std::int32_t id, const Bytes& body, int comm_message, Reply* r);
  // A list request for every record: the counted items.
  int List(std::int32_t id, int comm_message, int fail_message, std::vector<Bytes>* items);
  // A request answered by its error code alone: fail_message for a refusal
  // (none for quiet_error), comm_message for a broken line.
  int Simple(std::int32_t id, const Bytes& body, int fail_message, int comm_message = 93, int quiet_error = 0);

  Notify notify_;
  std::unique_ptr<PlanPipe> pipe_;
  bool open_ = false, connected_ = false, refused_ = false;
  std::string server_version_;
  std::uint32_t rights_ = 0;
  bool power_declined_ = false;
  TraceLog* trace_ = nullptr;
};

// Right bit of the rights word that the schedule manager needs.
inline constexpr std::uint32_t kScheduleRight = 0x4;

}  // namespace planner
