// The virtual server's start and stop: the suite's services under hostd's
// service manager, and the started/stopped notice on the server pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "binders.h"
#include "cluster.h"
#include "libs/common/records/service_account.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/service/service.h"

namespace tvcl {

namespace {

// Brings the suite's services up or down as failover groups come and go, and tells the running
// server about groups that need no service change. StartVirtualServer and StopVirtualServer look
// up the groups' states in the model and choose between a service sequence and a notice through
// NotifyServerPipe. A sequence pairs the service work with setting or resetting the server
// environment, and records success in the group's m_dwStatus. Both entry points hold the recursive
// model lock throughout, including the waits for services, so other users of the model block
// meanwhile.
constexpr DWORD kNoticeStarted = 0xFF0001;
constexpr DWORD kNoticeStopped = 0xFF0002;
constexpr DWORD kControlNormal = 128;
constexpr DWORD kControlFailover = 129;
constexpr DWORD kStateNotReached = 1053;  // ERROR_SERVICE_REQUEST_TIMEOUT
constexpr DWORD kEventError = 1;

// Any name other than the three tested gets the last text; in the sequences below that is kEvsvc.
const char* DisplayText(const char* service) {
  if (std::strcmp(service, kOpsvc) == 0) return "TavoWatch Service";
  if (std::strcmp(service, kPlansvc) == 0) return "TavoPlan Service";
  if (std::strcmp(service, kPulsesvc) == 0) return "Pulsix Service";
  return "SignalDesk Service";
}

// The callers turn both results into 0, so a node with only part of the suite installed still
// completes the sequences.
bool NotInstalled(DWORD r) { return r == platform::ERROR_INVALID_NAME || r == platform::ERROR_SERVICE_DOES_NOT_EXIST; }

void Report(DWORD id, const char* subject, DWORD error) {
  ReportToEventLog(kEventError, id, 4, &error, {subject, " "});
}

// Polls the service until it leaves `pending`, within the limit; the
// last state.
DWORD WaitState(const platform::ScHandle& svc, DWORD pending, DWORD poll_ms, DWORD limit_ms) {
  platform::SERVICE_STATUS st;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // The first sleep comes before the first query, so a call takes at least one poll interval. The
  // deadline is tested after a fresh query and can be overrun: with a poll of 500 ms and a limit
  // of 1200 ms, a service that stays pending is queried at about 500, 1000 and 1500 ms, and then
  // its state is returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  for (;;) {
    // A failed query gives 0, which is no Win32 service state, so both callers take it as the
    // wanted state not being reached.
    if (platform::QueryServiceStatus(svc, &st) != 0) return 0;
    if (st.dwCurrentState != pending || std::chrono::steady_clock::now() >= deadline) return st.dwCurrentState;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
}

}  // namespace

DWORD CCluster::StartSuiteService(const char* name, const std::vector<std::string>& args) {
  platform::ScHandle scm, svc;
  DWORD r = platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &scm);
  if (r != 0) return r;
  r = platform::OpenService(scm, name, platform::SERVICE_QUERY_STATUS | platform::SERVICE_START, &svc);
  if (NotInstalled(r)) return 0;  // a service that is not installed is skipped
  if (r != 0) return r;
  r = platform::StartService(svc, args);
  // A service that is already running still goes through the wait, which confirms its state at the
  // cost of one poll.
  if (r != 0 && r != platform::ERROR_SERVICE_ALREADY_RUNNING) return r;
  DWORD state = WaitState(svc, platform::SERVICE_START_PENDING, service_poll_ms, service_wait_limit_ms);
  if (state == platform::SERVICE_RUNNING) return 0;
  DWORD e = platform::GetLastError();
  // With no last error set, 1053 stands in, so that a service that missed its state is not
  // returned as 0, which means success.
  return e != 0 ? e : kStateNotReached;
}

DWORD CCluster::StopSuiteService(const char* name) {
  platform::ScHandle scm, svc;
  DWORD r = platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &scm);
  if (r != 0) return r;
  r = platform::OpenService(scm, name, platform::SERVICE_QUERY_STATUS | platform::SERVICE_STOP, &svc);
  if (NotInstalled(r)) return 0;
  if (r != 0) return r;
  platform::SERVICE_STATUS st;
  r = platform::ControlService(svc, platform::SERVICE_CONTROL_STOP, &st);
  // An inactive service is already where the stop would bring it, so this counts as done.
  if (r == platform::ERROR_SERVICE_NOT_ACTIVE) return 0;
  if (r != 0) return r;
  DWORD state = WaitState(svc, platform::SERVICE_STOP_PENDING, service_poll_ms, service_wait_limit_ms);
  if (state == platform::SERVICE_STOPPED) return 0;
  DWORD e = platform::GetLastError();
  return e != 0 ? e : kStateNotReached;
}

// Sends the control and returns without waiting for its effect. The handle asks only for the
// user-defined control right, which in the Win32 service model covers codes 128 to 255; both codes
// sent from here lie in that range.
DWORD CCluster::ControlSuiteService(const char* name, DWORD control) {
  platform::ScHandle scm, svc;
  DWORD r = platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &scm);
  if (r != 0) return r;
  r = platform::OpenService(scm, name, platform::SERVICE_USER_DEFINED_CONTROL, &svc);
  if (NotInstalled(r)) return 0;
  if (r != 0) return r;
  platform::SERVICE_STATUS st;
  return platform::ControlService(svc, control, &st);
}

DWORD CCluster::StartTavoServer(CClusterGroup* g) {
  Trace("Starting TAVO server");
  // The environment is set before any service is started, so a failure here returns with the
  // services untouched.
  DWORD r = SetServerEnvironment(g);
  if (r != 0) {
    Trace("Failed to set server environment: error=%u", r);
    Report(0xE00025E5, "TAVOサーバ", r);
    return r;
  }
  const char* services[] = {kOpsvc, kPlansvc, kPulsesvc};
  for (const char* s : services) {
    // Comparing pointers is enough here, because the array element was initialized from kOpsvc
    // itself. Only that service receives an argument.
    r = StartSuiteService(s, s == kOpsvc ? std::vector<std::string>{"Quorin"} : std::vector<std::string>{});
    // The first failure ends the sequence. Services started before it keep running, and m_dwStatus
    // is not set to started.
    if (r != 0) {
      Trace("Failed to start %s: error=%u", s, r);
      Report(0xE00025E6, DisplayText(s), r);
      return r;
    }
  }
  g->m_dwStatus = TVCL_STATUS_STARTED;
  Trace("Started TAVO server");
  return 0;
}

DWORD CCluster::StartJobServer(CClusterGroup* g) {
  Trace("Starting JOB server");
  DWORD r = SetServerEnvironment(g);
  if (r != 0) {
    Trace("Failed to set server environment: error=%u", r);
    Report(0xE00025E5, "稼動マシン", r);
    return r;
  }
  // A job server needs only this one service; the other two are started for a TAVO server alone.
  r = StartSuiteService(kOpsvc, {"Quorin"});
  if (r != 0) {
    Trace("Failed to start TVOPSVC: error=%u", r);
    Report(0xE00025E6, DisplayText(kOpsvc), r);
    return r;
  }
  g->m_dwStatus = TVCL_STATUS_STARTED;
  Trace("Started JOB server");
  return 0;
}

static DWORD StopSequence(CCluster* c, CClusterGroup* g, DWORD mode, bool tavo) {
  const char* kind = tavo ? "TAVO" : "JOB";
  bool failover = mode == 1;
  c->Trace("Control %s server (%s)", kind, failover ? "FAILOVER" : "NORMAL");
  // The control goes out before any service is stopped, so that kOpsvc learns whether this is a
  // failover or a normal stop. A failure is only traced and does not hold up the stop.
  DWORD r = c->ControlSuiteService(kOpsvc, failover ? kControlFailover : kControlNormal);
  if (r != 0) c->Trace("Failed to control TVOPSVC (%s): error=%u", failover ? "FAILOVER" : "NORMAL", r);
  c->Trace("Stopping %s server", kind);
  // This is the start order reversed, with kEvsvc, which the start methods above do not start, put
  // in front. The job list leaves out the two services that StartJobServer does not start.
  std::vector<const char*> order =
      tavo ? std::vector<const char*>{kEvsvc, kPulsesvc, kPlansvc, kOpsvc} : std::vector<const char*>{kEvsvc, kOpsvc};
  for (const char* s : order) {
    r = c->StopSuiteService(s);
    // Returning here skips the reset, so the environment stays in place while a service may still
    // be running, and the group keeps its status.
    if (r != 0) {
      c->Trace("Failed to stop %s: error=%u", s, r);
      Report(0xE00025E7, DisplayText(s), r);
      return r;
    }
  }
  r = c->ResetServerEnvironment(g);
  if (r != 0) {
    c->Trace("Failed to reset server environment: error=%u", r);
    return r;
  }
  g->m_dwStatus = TVCL_STATUS_STOPED;
  c->Trace("Stopped %s server", kind);
  return 0;
}

DWORD CCluster::StopTavoServer(CClusterGroup* g, DWORD mode) { return StopSequence(this, g, mode, true); }
DWORD CCluster::StopJobServer(CClusterGroup* g, DWORD mode) { return StopSequence(this, g, mode, false); }

void CCluster::StartVirtualServer() {
  std::lock_guard lock(ModelMutex());
  Trace("[StartVirtualServer] Category A,B,C,D,E (Destination)");
  CClusterGroup* stopped[kMaxGroupsOfAKind] = {};
  CClusterGroup* running[kMaxGroupsOfAKind] = {};
  CClusterGroup* online[kMaxGroupsOfAKind] = {};
  // The counts bound the loops over the fixed arrays below, so each is capped at the array size.
  std::size_t n_stopped = std::min(FindGroupOnlineStopped(stopped, kMaxGroupsOfAKind), kMaxGroupsOfAKind);
  if (n_stopped == 0) {
    Trace("[StartVirtualServer] no Tavo group stopped. nothing to be done");
    return;
  }
  std::size_t n_running = std::min(FindGroupOnlineRunning(running, kMaxGroupsOfAKind), kMaxGroupsOfAKind);
  std::size_t n_online = std::min(FindGroupOnline(online, kMaxGroupsOfAKind), kMaxGroupsOfAKind);
  auto announce = [&](CClusterGroup* g) {
    g->m_dwStatus = TVCL_STATUS_STARTED;
    char payload[24] = {};
    // The name starts at payload offset 8 and is cut to 15 bytes; 8 + 15 = 23, so the last of the
    // 24 bytes stays zero and ends the string.
    std::memcpy(payload + 4 + 4, g->m_strVcomName.c_str(), std::min<std::size_t>(15, g->m_strVcomName.size()));
    if (NotifyServerPipe(kNoticeStarted, payload, sizeof payload) == 0)
      Trace("[StartVirtualServer] Notified %s's virtual service started", g->m_strVcomName.c_str());
  };
  // Only the type of the first entry chooses the branch, so the order in which
  // FindGroupOnlineStopped fills the array matters.
  if (stopped[0]->m_dwServerType == kServerTypeJob) {
    Trace("[StartVirtualServer] starting Job Server group");
    // The index of the first group to announce. With two stopped groups and nothing running,
    // stopped[0] gets the services and only stopped[1] is announced; if a server is already
    // running, both are announced.
    std::size_t first = 0;
    if (n_running > 0) {
      Trace("[StartVirtualServer] already TAVO Service started");
    } else {
      Trace("[StartVirtualServer] Job Server must be started");
      StartJobServer(stopped[0]);
      first = 1;
    }
    for (std::size_t i = first; i < n_stopped; ++i) announce(stopped[i]);
    return;
  }
  Trace("[StartVirtualServer] TAVO Server must be started");
  // Both kinds of server use kOpsvc and the server environment, so the job server's stop sequence
  // runs before StartTavoServer sets them up for the new group. Mode 1 sends the failover control.
  if (n_running > 0) {
    Trace("[StartVirtualServer] running Job Server group must be stopped");
    StopJobServer(running[0], 1);
  }
  StartTavoServer(stopped[0]);
  for (std::size_t i = 1; i < n_online; ++i) announce(online[i]);
}

DWORD CCluster::StopVirtualServer(const char* name, DWORD mode) {
  std::lock_guard lock(ModelMutex());
  Trace("[StopVirtualServer] Category B,C,D,E (Source)");
  CClusterGroup* g = nullptr;
  if (!FindGroup(name, &g)) {
    Trace("[StopVirtualServer] Not a relative group/failed find group");
    return 0;
  }
  CClusterGroup* tavo = FindRunningTavoGroup();
  CClusterGroup* jobs[kMaxGroupsOfAKind] = {};
  std::size_t n_jobs = FindRunningJobGroups(jobs, kMaxGroupsOfAKind);
  // The count may exceed what the array holds, so loops over jobs use the capped value, while the
  // decision below needs the full count.
  std::size_t stored = std::min(n_jobs, kMaxGroupsOfAKind);
  bool is_job = false;
  for (std::size_t i = 0; i < stored; ++i) is_job = is_job || jobs[i] == g;
  if (is_job) Trace("[StopVirtualServer] %s is running Job Server Group.", g->m_strGroupName.c_str());
  enum { kStop, kNothing, kNotify } what;
  // The running TAVO group always takes the services down. A running job group does so only when
  // it is the last one: n_jobs includes the group itself, so without a TAVO group a count of 2
  // leads to a notice and a count of 1 to a stop.
  if (g == tavo) {
    Trace("[StopVirtualServer] %s is running Tavo Server Group. virtual Server has to be stopped",
          g->m_strGroupName.c_str());
    what = kStop;
  } else if (!is_job) {
    Trace("[StopVirtualServer] Not a relative group");
    what = kNothing;
  } else if (tavo != nullptr || n_jobs > 1) {
    Trace("[StopVirtualServer] other Tavo Group running. Notify virtual server stopped");
    what = kNotify;
  } else {
    Trace("[StopVirtualServer] no Tavo group remain. virtual Server has to be stopped");
    what = kStop;
  }
  if (what == kStop) {
    Trace("[StopVirtualServer] %s has stopping, and running %s's virtual server has to be stopped", name,
          g->m_strGroupName.c_str());
    if (g->m_dwServerType == kServerTypeTavo) {
      StopTavoServer(g, mode);
      // The job groups share the services that were just taken down, so they are marked stopped
      // without a sequence of their own.
      for (std::size_t i = 0; i < stored; ++i) {
        Trace("[StopVirtualServer] %s's virtual service stopped", jobs[i]->m_strGroupName.c_str());
        jobs[i]->m_dwStatus = TVCL_STATUS_STOPED;
      }
    } else {
      StopJobServer(g, mode);
    }
  } else if (what == kNotify) {
    Trace("[StopVirtualServer] Notify virtual server stopped");
    char payload[24] = {};
    std::memcpy(payload + 8, g->m_strVcomName.c_str(), std::min<std::size_t>(15, g->m_strVcomName.size()));
    if (NotifyServerPipe(kNoticeStopped, payload, sizeof payload) == 0)
      Trace("[StopVirtualServer] Notified %s's virtual service stopped", g->m_strVcomName.c_str());
  }
  // Reached in all three cases; only a name that FindGroup does not find returns earlier, with no
  // state changed.
  g->m_dwGroupStatus = 1;
  g->m_dwStatus = TVCL_STATUS_STOPED;
  Trace("[StopVirtualServer] F.O.G's m_dwStatus is TVCL_STATUS_STOPED");
  return 0;
}

// The notice goes out under this process's own identity, which is the
// service account (hostd starts the cluster service as it): the account
// file names the account, and its password is not needed, so it is never
// decoded here. The server pipe admits only the service account.
DWORD CCluster::NotifyServerPipe(DWORD code, char* payload, DWORD payload_size) {
  std::lock_guard lock(ModelMutex());
  std::string path = install_folder_ + "/" + common::kServiceAccountFile;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    DWORD e = platform::Win32FromErrno(errno);
    Trace("[StartVirtualServer] Cannot notify because tavovainf.set not found (%u)", e);
    return e;
  }
  char account[common::kServiceAccountFileSize] = {};
  struct stat st {};
  ssize_t n = ::pread(fd, account, sizeof account, 0);
  // The check uses the open descriptor, so it applies to the very file that was read, whatever the
  // path names later. The file must belong to root and not be writable by group or others.
  bool trusted = ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof account) || !trusted) {
    // A file that a plain user could have written names no account here.
    DWORD e = n < 0 ? platform::Win32FromErrno(errno) : (trusted ? 38u : 5u);
    Trace("[StartVirtualServer] Cannot notify because tavovainf.set not read (%u)", e);
    return e;
  }
  CClusterGroup* tavo = nullptr;
  if (!FindTavoServerGroup(&tavo)) {
    Trace("[StartVirtualServer] Cannot notify because tavo server group not found");
    return 0xFFFFFFFFu;
  }
  // When the TAVO group is also the one FindRunningGroup returns, the pipe is opened on this
  // machine as \\.\pipe\tavoSRV; otherwise the group's current server takes the place of the dot.
  std::string server = FindRunningGroup() == tavo ? "." : tavo->m_strCurrentServer;
  platform::NamedPipe pipe;
  DWORD r = platform::OpenNamedPipe("\\\\" + server + "\\pipe\\tavoSRV",
                                    platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe);
  if (r != 0) {
    Trace("[StartVirtualServer] Cannot notify because pipe not open (%u)", r);
    return r;
  }
  (void)pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE);
  // The record holds the code at offset 0, the total length at 8 and the payload from 12, which
  // gives 12 + 24 = 36 bytes. The callers' name at payload offset 8 therefore lands at offset 20.
  char record[36] = {};
  std::memcpy(record, &code, 4);
  DWORD total = 36;
  std::memcpy(record + 8, &total, 4);
  std::memcpy(record + 12, payload, std::min<DWORD>(payload_size, 24));
  // This and the value at offset 16 overwrite payload bytes 0 and 4 to 7, so they must come after
  // the copy. The callers leave those bytes zero and put the name behind them.
  record[12] = '*';
  DWORD one = 1;
  std::memcpy(record + 16, &one, 4);  // a virtual server
  DWORD done = 0;
  if ((r = pipe.Write(record, sizeof record, &done)) != 0) {
    Trace("[StartVirtualServer] Cannot notify because pipe not write (%u)", r);
    return r;
  }
  std::vector<char> reply(32012);
  // A result of 234 is let through like success; the checks on done and length below decide
  // whether the reply is used.
  if ((r = pipe.Read(reply.data(), static_cast<DWORD>(reply.size()), &done)) != 0 && r != 234) {
    Trace("[StartVirtualServer] Cannot notify because pipe not read (%u)", r);
    return r;
  }
  DWORD length = 0;
  if (done >= 12) std::memcpy(&length, reply.data() + 8, 4);
  // The length field counts the 12 header bytes, so a complete reply of 30 copies 18 bytes back
  // over the caller's payload. A reply that is too short, incomplete or too long leaves the
  // payload alone, and the call still returns 0.
  if (length > 12 && length - 12 < payload_size && done >= length) std::memcpy(payload, reply.data() + 12, length - 12);
  return 0;
}

}  // namespace tvcl
