// ServerManager: the server's record of its running machines' services.
// A running machine announces its start (0xFF0001) and stop (0xFF0002),
// through TUNNELING with manager code 1 or, from the cluster library, on
// the server pipe \\.\pipe\tavoSRV. A start in failover mode re-submits
// the jobs left in the "FO" queue files; a stop ends the machine's jobs.
// NotifyStarted / NotifyStopped are the running machine's side.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "services/tvopsvc/service/pipe_manager_base.h"

namespace opsvc {

using platform::BYTE;
using platform::DWORD;

inline constexpr DWORD kServerStarted = 0xFF0001;
inline constexpr DWORD kServerStopped = 0xFF0002;
inline constexpr DWORD kServerRecordSize = 36;
inline constexpr DWORD kServerReplySize = 4012;
inline constexpr char kServerPipeName[] = "\\\\.\\pipe\\tavoSRV";

// A started or stopped notice read from either record layout.
struct ServerNotice {
  DWORD code = 0;
  DWORD failover = 0;
  std::string machine;
};

// Parses a server-pipe record of `size` bytes; false when it is too short
// to hold a code and a machine name. A name without its NUL ends at the
// record's end or its 16th byte.
bool ParseServerRecord(const BYTE* record, DWORD size, ServerNotice* out);
// The 36-byte record of the current layout.
std::string MakeServerRecord(DWORD code, DWORD failover, const std::string& machine);

// What a notice acts on: the queue manager, the running-job list, the
// settings and the event log, as hooks so that each can stand alone.
struct ServerManagerHooks {
  std::function<void(const std::string& machine, DWORD state, DWORD failover)> set_machine_state;
  std::function<void()> restore_failover_jobs;
  std::function<bool(const std::string& machine)> is_registered;
  std::function<bool()> auto_register;  // AutoMachineRegist of section Env
  // Adds the machine with the queue manager's job limit and gives it the
  // default rights: 0 or the error.
  std::function<DWORD(const std::string& machine)> register_machine;
  // Ends the machine's jobs (queued and running) with mode 64, code -16.
  std::function<void(const std::string& machine)> terminate_jobs;
  std::function<std::size_t(const std::string& machine)> running_jobs;
  std::function<void(platform::WORD type, DWORD id, const std::vector<std::string>& strings)> report;
  std::function<void(const std::string& line)> trace;
  // Sends a record to the server's ServerManager (TUNNELING, code 1).
  std::function<DWORD(std::string* record)> send_to_server;
  // The name of the server that send_to_server reaches (for the trace).
  std::function<std::string()> server_name;
  DWORD stop_wait_seconds = 30;
  DWORD stop_poll_ms = 1000;
};

class ServerManager : public PipeManagerBase {
 public:
  explicit ServerManager(ServerManagerHooks hooks);
  ~ServerManager() override;
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // Serves the server pipe (service account only), one thread per client.
  DWORD Start(const std::string& pipe_name = kServerPipeName);
  using PipeManagerBase::Stop;

  // Acts on one record (pipe or tunnel) and makes the reply in place: the
  // length word becomes 0. Always 0.
  DWORD DoDispatch(BYTE* record, DWORD size);

  DWORD NotifyStarted(DWORD failover, const std::string& machine);
  DWORD NotifyStopped(DWORD failover, const std::string& machine);

 private:
  void OnConnection(platform::NamedPipe* pipe) override;
  void OnCreateFailed(DWORD error) override;
  void Started(const ServerNotice& n);
  void Stopped(const ServerNotice& n);
  void Trace(const std::string& line) const;

  ServerManagerHooks hooks_;
};

}  // namespace opsvc
