// PlansvcConnector: the client end of one connection to the schedule
// service's request pipe \\.\pipe\tvschsvc on this machine. Connect opens
// the pipe and introduces the API session with the session record 5002;
// the schedule requests then travel as framed records (an 8-byte request
// header, a 12-byte response header with the service's error word; layouts
// in libs/common/records/schedule_session.h).
//
// Every read waits at most the reply time-out, so a schedule service that
// stops answering cannot hold an API session for ever, and a response never
// goes past the caller's buffer.
#pragma once

#include <mutex>
#include <string>

#include "platform/pipe/pipe.h"
#include "services/tvopsvc/api/manager.h"

namespace opsvc::api {

// Results of the connector besides the Windows errors of the pipe.
inline constexpr DWORD kPlanAlreadyConnected = 0x6200000C;  // also: a schedule GUI holds it
inline constexpr DWORD kPlanErrorBase = 0x62000000;         // + the service's error word

struct PlansvcOptions {
  std::string pipe_name = "tvschsvc";
  DWORD open_tries = 10;
  DWORD open_interval_ms = 100;
  DWORD reply_timeout_ms = 30000;
};

class PlansvcConnector {
 public:
  explicit PlansvcConnector(PlansvcOptions options = {});
  virtual ~PlansvcConnector();
  PlansvcConnector(const PlansvcConnector&) = delete;
  PlansvcConnector& operator=(const PlansvcConnector&) = delete;

  // Opens the pipe and sends the session record for the session's user,
  // server and workstation; the client kind is "TVSCH" while the session's
  // request is LOGON, else "TVAPI". 0, kPlanAlreadyConnected (also when the
  // service answers 12), 0x60000013 (refused), or the pipe's error.
  DWORD Connect(const TvapiSessionSock& session);
  DWORD Connect(const std::string& user, const std::string& server, const std::string& workstation, bool schedule_gui);
  // One write of size bytes.
  DWORD Send(const void* buffer, DWORD size);
  // The 12-byte response header: 0, kPlanErrorBase + the error word, or
  // the pipe's error.
  DWORD RecvHeader(void* buffer);
  // size bytes of response data.
  DWORD RecvData(void* buffer, DWORD size);
  // Writes the request record in buffer (size bytes) and reads the response
  // (header and data) into the same buffer of capacity bytes. A response
  // that does not fit is read and dropped: ERROR_INSUFFICIENT_BUFFER.
  DWORD Transact(void* buffer, DWORD size, DWORD capacity);
  void Disconnect();
  bool connected() const;

 private:
  DWORD ReadExact(void* buffer, DWORD size);

  PlansvcOptions options_;
  mutable std::mutex lock_;
  platform::NamedPipe pipe_;
  bool connected_ = false;
};

// The API server's schedule-GUI connection (ManagerOptions::plan): one
// connector for the whole service.
// The seventeen schedule, event-start and calendar requests of the API
// (ADDSCHEDULE .. ENUMCALENDAR): each handler checks the caller's use
// right, opens its own connection to the schedule service as the session's
// authenticated user, exchanges one record and answers with the schedule
// service's result (0x62000000 + its error). The entry lists are spooled to
// "<spool_folder>/TVAPI<session>.TMP" first, so that the response header
// can announce their size; the file is unlinked at once and so lives only
// for the one request.
struct ScheduleRequestOptions {
  PlansvcOptions plan;
  // <installation>\TEMP as the settings hold it (CP932); opened as the
  // system names it, never as another folder.
  std::string spool_folder;
};
void InstallScheduleHandlers(TvapiManagerEx& manager, ScheduleRequestOptions options);

class PlanGuiConnector : public PlanConnector {
 public:
  explicit PlanGuiConnector(PlansvcOptions options = {}) : connector_(std::move(options)) {}
  DWORD Connect(TvapiSessionSock& session) override { return connector_.Connect(session); }
  void Disconnect(TvapiSessionSock&) override { connector_.Disconnect(); }
  PlansvcConnector& connector() { return connector_; }

 private:
  PlansvcConnector connector_;
};

}  // namespace opsvc::api
