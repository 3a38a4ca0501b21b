/*
 * Answers TUNNELING requests from other operation services and builds the machine parts of
 * ServiceWiring: the server manager's hooks, the started and stopped notices, and the table of
 * managers a request can reach. HandleTunneling reads the body, checks the peer, picks a slot by
 * the leading code and sends back the manager's result with the body it changed in place.
 * InstallMachineParts creates the table, so it has to run before SetTunnelManager and
 * InstallTunnel, which do nothing without one.
 */
#include "services/tvopsvc/service/tunnel_wiring.h"

#include <cstring>

#include "libs/common/records/api_headers.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/queue_admin.h"
#include "libs/common/records/status_message.h"
#include "platform/base/machine.h"
#include "platform/socket/socket.h"
#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/api/session.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/queue_manager.h"
#include "services/tvopsvc/queues/restore.h"
#include "services/tvopsvc/service/lists.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/server_manager.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/service_property.h"
#include "services/tvopsvc/service/trace.h"
#include "services/tvopsvc/service/wiring.h"

namespace opsvc {

namespace {

constexpr DWORD kErrNoRight = 0x60000004;
// The tests expect common::tverr::kParameter for these bodies, so the two values must stay equal.
constexpr DWORD kErrParameter = 0x60000000;

}  // namespace

bool TunnelPeerIsKnown(int fd, const std::vector<std::string>& names) {
  std::uint32_t peer = 0, local = 0;
  WORD port = 0;
  if (platform::PeerAddress(fd, &peer, &port) != 0) return false;
  if (platform::IsLoopbackAddress(peer)) return true;
  // A local caller may connect through the machine's network address instead of loopback; both
  // ends then show the same address.
  if (platform::LocalAddress(fd, &local, &port) == 0 && local == peer) return true;
  for (const std::string& n : names) {
    std::uint32_t a = 0;
    // Empty names and names that do not resolve are skipped, so one bad entry does not hide the
    // machines after it.
    if (!n.empty() && platform::ResolveIPv4(n, &a) == 0 && a == peer) return true;
  }
  return false;
}

namespace {

// Whether the peer may reach manager `code` with this payload. Only the
// operation services of this system tunnel: the service account (the
// credential's user; the credential key is the system's own) from this
// machine or from a machine it knows. A started or stopped notice comes
// from the machine it names, whether that is registered yet or not
// (automatic registration); it never speaks for another machine.
bool PeerMayTunnel(const TunnelTargets& t, api::TvapiSessionSock& s, DWORD code, const BYTE* payload, DWORD size) {
  // Checked first, so that no other account causes a record to be parsed or a machine name to be
  // resolved.
  if (!s.peer_is_service_account()) return false;
  if (code == kTunnelServerManager) {
    ServerNotice n;
    // An unreadable record leaves the name empty; TunnelPeerIsKnown skips it, and only a caller on
    // this machine gets through.
    if (!ParseServerRecord(payload, size, &n)) n.machine.clear();
    return TunnelPeerIsKnown(s.fd(), {n.machine});
  }
  return TunnelPeerIsKnown(s.fd(), t.peer_names ? t.peer_names() : std::vector<std::string>{});
}

}  // namespace

void HandleTunneling(const TunnelTargets& t, api::TvapiSessionSock& s) {
  DWORD size = s.request.DataSize;
  // No response is sent when the body cannot be read.
  if (s.RetrieveRequestData(size) != 0) return;
  auto log = [&t](const std::string& line) {
    if (t.log) t.log(line);
  };
  DWORD error = 0;
  DWORD code = 0;
  if (size >= 4) std::memcpy(&code, s.data, 4);
  // Points into the session's own buffer, so whatever a manager writes here is what ReturnResponse
  // sends back.
  BYTE* payload = s.data + 4;
  DWORD payload_size = size >= 4 ? size - 4 : 0;
  // The right comes before size and code, so a refused peer gets kErrNoRight whatever its body
  // holds. A body of 3 bytes from a known peer has code 0 and payload size 0 and ends as
  // kErrParameter. The range test on the code must stay ahead of the lookup, as it keeps the index
  // inside managers[5].
  if (!PeerMayTunnel(t, s, code, payload, payload_size)) {
    log("[TUNNELING] refused: peer " + s.peer().user + " is not a service of this system");
    error = kErrNoRight;
  } else if (size < 4) {
    error = kErrParameter;
  } else if (code < 1 || code > 4) {
    log("[TUNNELING] unknown manager code " + std::to_string(code));
    error = kErrParameter;
  } else if (!t.managers[code]) {
    log("[TUNNELING] manager " + std::to_string(code) + " is not part of this service");
    error = common::tverr::kCommunication;
  } else {
    error = t.managers[code](payload, payload_size);
  }
  // The answer has the size of the request, errors included: 4 bytes of code and 12 of payload
  // come back as 16. A manager can change its record but not lengthen it.
  s.SetResponse(error, size);
  s.ReturnResponse();
}

void InstallTunnelingHandler(api::TvapiManagerEx& m, std::shared_ptr<TunnelTargets> targets) {
  // The handler shares the table instead of copying it, so a slot filled later by SetTunnelManager
  // counts for requests from then on.
  m.SetHandler(common::tvapi::TUNNELING,
               [targets](api::TvapiManagerEx&, api::TvapiSessionSock& s) { HandleTunneling(*targets, s); });
}

// --- the service's machine parts: server pipe, notices, tunnel targets ---

void ServiceWiring::InstallMachineParts(ServiceParts& parts) {
  ServerManagerHooks h;
  h.set_machine_state = [this](const std::string& m, DWORD state, DWORD failover) {
    queues_->SetMachineState(m.c_str(), state, failover);
  };
  // Must not run during Install: InstallServiceWiring is then still initialising its static and
  // would be entered again.
  h.restore_failover_jobs = [] {
    const ServiceValues& p = Property().values();
    QueueRestore(*InstallServiceWiring().queues())
        .RestoreFailoverQueueFiles("FO", nullptr, p.opsvc.QueueJobControl, p.opsvc.QueueJobSaveDay);
  };
  h.is_registered = [this](const std::string& m) {
    // The lock covers the lookup; the pointer is only compared with null and not kept.
    std::lock_guard g(queues_->mutex());
    return queues_->FindMachine(m) != nullptr;
  };
  h.auto_register = [] { return Property().values().auto_machine_regist; };
  h.register_machine = [this](const std::string& m) -> DWORD {
    common::TAV_MACHINE_RECORD rec{};
    // The record starts zeroed and the copy leaves its last byte alone, so the name stays
    // terminated.
    std::strncpy(rec.MachineName, m.c_str(), sizeof rec.MachineName - 1);
    rec.MaxRunningJob = queues_->max_entry_job();
    DWORD r = queues_->AddMachine(rec);
    if (r == 0) queues_->SetDefaultSecurity(m.c_str());
    return r;
  };
  h.terminate_jobs = [this](const std::string& m) {
    // An empty name becomes null, as in TerminateJobs.
    const char* name = m.empty() ? nullptr : m.c_str();
    // As a DWORD this is 0xFFFFFFF0.
    DWORD code = static_cast<DWORD>(-16);
    QueueControl(*queues_).ControlTopJobs(name, common::kJobControlWithCode, code);
    jobs_->ControlMachineJobs(kElemTerminating, common::kJobControlWithCode, code, name);
  };
  h.running_jobs = [this](const std::string& m) -> std::size_t {
    if (m.empty()) return jobs_->GetCount();
    // For a named machine the result says only whether a job was found: three jobs there still
    // give 1. Only the empty name yields a real count.
    return jobs_->FindByMachine(m) != nullptr ? 1 : 0;
  };
  h.report = [](platform::WORD type, DWORD id, const std::vector<std::string>& strings) {
    ServiceReportEvent(type, id, strings);
  };
  h.trace = [](const std::string& line) { TraceWrite("%s", line.c_str()); };
  h.send_to_server = [this](std::string* record) {
    std::string server(common::FieldText(Property().values().server_name));
    return links_.SendTunneling(server, 1, record);
  };
  h.server_name = [this] { return std::string(common::FieldText(Property().values().server_name)); };
  server_manager_ = std::make_unique<ServerManager>(std::move(h));

  parts.start_server_pipe = [this] {
    DWORD r = server_manager_->Start();
    // A listener that fails to start is logged and nothing more; the caller is not told.
    if (r != 0) ServiceLog("INTER-SERVER LISTENER NOT STARTED (%u)", r);
  };
  parts.stop_server_pipe = [this] { server_manager_->Stop(); };
  parts.notify_started = [this](const std::string& own, DWORD mode) {
    DWORD r = server_manager_->NotifyStarted(mode, own);
    if (r != 0) TraceWrite("[ServerManager] 起動通知失敗 マシン=%s (0x%08x)", own.c_str(), r);
  };
  parts.notify_stopped = [this](const std::string& own, DWORD mode) {
    DWORD r = server_manager_->NotifyStopped(mode, own);
    if (r != 0) TraceWrite("[ServerManager] 停止通知失敗 マシン=%s (0x%08x)", own.c_str(), r);
  };

  // Two slots are filled here; the power manager's and the DrOka manager's stay empty, and answer
  // kCommunication, until SetTunnelManager sets them.
  tunnel_ = std::make_shared<TunnelTargets>();
  tunnel_->managers[kTunnelServerManager] = [this](BYTE* p, DWORD n) { return server_manager_->DoDispatch(p, n); };
  tunnel_->managers[kTunnelJobManager] = [this](BYTE* p, DWORD n) { return jobs_->DispatchRemote(p, n); };
  // Asked anew at each check that needs it, so a machine registered later is known without a
  // reinstall. A running machine accepts its server, a server the machines in its queue manager.
  tunnel_->peer_names = [this] {
    std::vector<std::string> names;
    ServiceProperty& p = Property();
    if (p.IsRunningMachine()) {
      names.emplace_back(common::FieldText(p.values().server_name));
    } else {
      MachineIterator it(*queues_);
      while (JobMachine* m = it.Next()) names.push_back(m->name());
    }
    return names;
  };
  tunnel_->log = [](const std::string& line) {
    TraceWrite("%s", line.c_str());
    // Matches the word in HandleTunneling's refusal line; rewording that line would drop refusals
    // from the service log.
    if (line.find("refused") != std::string::npos) ServiceLog("%s", line.c_str());
  };
}

void ServiceWiring::SetTunnelManager(DWORD code, std::function<DWORD(BYTE* payload, DWORD size)> handler) {
  // Other codes are ignored, so the server and job managers set above cannot be replaced from
  // outside.
  if (tunnel_ && (code == kTunnelPowerManager || code == kTunnelDrOkaManager))
    tunnel_->managers[code] = std::move(handler);
}

void ServiceWiring::InstallTunnel(api::TvapiManagerEx& m) {
  if (tunnel_) InstallTunnelingHandler(m, tunnel_);
}

}  // namespace opsvc
