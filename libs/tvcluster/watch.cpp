// The group watch: at its start the suite's services for a group online
// here; then a thread that follows the cluster product's events.
#include <cstring>

#include "binders.h"
#include "cluster.h"
#include "platform/error/error.h"

namespace tvcl {

namespace {

// Keeps the suite's services in step with the cluster groups. StartGroupWatcher starts the watch
// thread, refreshes the groups and starts the services if a TAVO group, or failing that a JOB
// group, is usable on this computer. WatchThread waits for the stop event or the cluster product's
// event and hands each cluster wake-up to ProcessClusterEvents, which fetches the records one by
// one for React. Start, React and stop work under ModelMutex(), since they share the group list,
// the group states and failover_unit_. StopGroupWatcher ends the thread first and stops the
// running group's services afterwards.
std::string Name(const char* field) { return std::string(field, strnlen(field, quorin::kNameSize)); }

// A candidate for the start: online, or online-fail with its three
// resources online.
bool Candidate(CCluster* c, CClusterGroup* g, const char* kind) {
  // Status 2 is taken at once, without a look at the resources; with 18 the three states below
  // decide. A group at 18 with drive 2, VIP 2 and Vcom 3 is refused.
  if (g->m_dwGroupStatus == 2) return true;
  if (g->m_dwGroupStatus != 18) return false;
  c->Trace("%s's DriveStatus is %u", kind, g->m_dwDriveStatus);
  c->Trace("%s's VipStatus is %u", kind, g->m_dwVipStatus);
  c->Trace("%s's VcomStatus is %u", kind, g->m_dwVcomStatus);
  return g->m_dwDriveStatus == 2 && g->m_dwVipStatus == 2 && g->m_dwVcomStatus == 2;
}

}  // namespace

DWORD CCluster::StartGroupWatcher() {
  // The lock is held to the end, so the new thread's first reaction waits until the start made
  // here is finished.
  std::unique_lock lock(ModelMutex());
  if (!initialized_) return 1;
  // A second call while the watch runs succeeds and changes nothing. Assigning over a joinable
  // std::thread would end the process.
  if (watching_) return 0;
  stop_event_ = platform::CreateEvent(true, false);
  // 8 stands in when the failed call left no error code, so a failure is never returned as 0.
  if (!stop_event_) return platform::GetLastError() != 0 ? platform::GetLastError() : 8;
  try {
    watch_thread_ = std::thread([this] { WatchThread(); });
  } catch (const std::exception&) {
    // std::thread throws when no thread can be made. The event is closed again and watching_ stays
    // false, so a later call can start afresh.
    stop_event_.Close();
    return 8;
  }
  watching_ = true;

  Trace("Computer name = %s", computer_name_.c_str());
  Trace("All groups on this server");
  for (CClusterGroup* g : groups_) {
    UpdateGroupStatus(g->m_strGroupName);
    Trace("\tGrp=%s,CurSv=%s,Vcom=%s,SvType=%s", g->m_strGroupName.c_str(), g->m_strCurrentServer.c_str(),
          g->m_strVcomName.c_str(), ServerTypeText(g->m_dwServerType));
  }
  CClusterGroup* candidate = nullptr;
  Trace("Search TAVO Server");
  for (CClusterGroup* g : groups_) {
    if (g->m_dwServerType != kServerTypeTavo || !SameName(g->m_strCurrentServer, computer_name_)) continue;
    Trace("Find TAVO Server is %s", g->m_strGroupName.c_str());
    Trace("TAVO Server's Status is %u", g->m_dwGroupStatus);
    UpdateGroupStatus(g->m_strGroupName);
    if (g->m_dwGroupStatus == 2) {
      candidate = g;
      Trace("Fined TAVO Server is All Right");
    } else if (g->m_dwGroupStatus == 18) {
      Trace("Find TAVO Server is not All Right");
      if (Candidate(this, g, "TAVO Server")) {
        candidate = g;
        Trace("Find TAVO Server's Drive & Vip & Vcom are All Right");
      }
    }
    Trace("Searching TAVO Server is Over");
    // Only the first TAVO group on this computer is looked at. If it is not usable, the search
    // goes on to the JOB groups, not to another TAVO group.
    break;
  }
  if (candidate == nullptr) {
    Trace("Search JOB Server");
    // Unlike the TAVO search, this one passes over an unusable group and tries the next.
    for (CClusterGroup* g : groups_) {
      if (g->m_dwServerType == kServerTypeJob && SameName(g->m_strCurrentServer, computer_name_)) {
        Trace("Find JOB Server is %s", g->m_strGroupName.c_str());
        Trace("JOB Server's Status is %u", g->m_dwGroupStatus);
        UpdateGroupStatus(g->m_strGroupName);
        if (g->m_dwGroupStatus == 2) {
          Trace("Find JOB Server is All Right");
          candidate = g;
          break;
        }
        if (g->m_dwGroupStatus == 18 && Candidate(this, g, "JOB Server")) {
          Trace("Find JOB Server is not All Right");
          candidate = g;
          break;
        }
      }
      Trace("%s 's Check is Over", g->m_strGroupName.c_str());
    }
  }
  if (candidate == nullptr) {
    Trace("No online group on this server.");
    // Not a failure: the watch is running, and a later event can still start the services.
    return 0;
  }
  Trace("Start TAVO (Grp=%s)", candidate->m_strGroupName.c_str());
  std::string name = candidate->m_strGroupName;
  UpdateGroupStatus(name);
  Trace("[OnStartGroup] Start Virtual Server");
  StartVirtualServer();
  return 0;
}

void CCluster::WatchThread() {
  platform::Event watch = platform::CreateEvent(true, false);
  if (!watch) {
    Trace("Failed to create the watch event: error=%u", platform::GetLastError());
    return;
  }
  QuorinApi().StartEventWatch(&watch);
  Trace("Wait for Quorin Event start");
  for (;;) {
    // false asks for either event, not both: index 0 is the stop, index 1 the cluster's event.
    DWORD w = platform::WaitForMultipleObjects({&stop_event_, &watch}, false, platform::INFINITE);
    if (w == platform::WAIT_OBJECT_0) break;
    if (w == platform::WAIT_OBJECT_0 + 1) {
      ProcessClusterEvents(&watch);
      continue;
    }
    // The wait itself failed: wait again after a pause, never spin.
    Trace("Failed to wait for Quorin Event: error=%u", platform::GetLastError());
    // The pause waits on the stop event, so a stop asked for meanwhile still ends the thread
    // without delay.
    if (platform::WaitForSingleObject(stop_event_, 1000) == platform::WAIT_OBJECT_0) break;
  }
  // The watch was given the address of a local event, so it has to be cancelled before this
  // function returns and the event is gone.
  QuorinApi().CancelEventWatch(&watch);
}

void CCluster::ProcessClusterEvents(platform::Event* watch_event) {
  for (;;) {
    quorin::EventRecord e;
    // Cleared for every record, so no name of the record before shows through in a field that the
    // next one leaves unfilled.
    std::memset(&e, 0, sizeof e);
    DWORD size = sizeof e, more = 0;
    if (!QuorinApi().GetEventInfo(watch_event, &e, &size, &more)) return;
    React(e);
    if (more == 0) return;
  }
}

// Runs on the watch thread, one event at a time. name1 is the server in the node events and the
// group in the group events, where name2 and name3 hold the server, or the source and the
// destination. Codes without a case are ignored.
void CCluster::React(const quorin::EventRecord& e) {
  std::lock_guard lock(ModelMutex());
  const std::string a = Name(e.name1), b = Name(e.name2), c = Name(e.name3);
  switch (e.code) {
    case quorin::kEventLeaveCluster: {
      // Without the cluster this node may not keep its groups: the other
      // node takes them over, and the suite must not run on both.
      Trace("QUORIN_EVENT_LEAVE_CLUSTER(Sv=%s)", a.c_str());
      // Only this computer's own departure stops the services here.
      if (!SameName(a, computer_name_)) break;
      if (CClusterGroup* g = FindRunningGroup()) {
        Trace("[OnLeaveCluster] Stop Virtual Server (Grp=%s)", g->m_strGroupName.c_str());
        std::string name = g->m_strGroupName;
        StopVirtualServer(name.c_str(), 1);
      }
      break;
    }
    case quorin::kEventReturnToCluster:
      Trace("QUORIN_EVENT_RETURN_TO_CLUSTER(Sv=%s)", a.c_str());
      // The groups are read again only if the list is empty; a filled list is kept.
      if (groups_.empty() && SameName(a, computer_name_)) RefreshGroups();
      break;
    case quorin::kEventFailoverStart:
      Trace("QUORIN_EVENT_FAILOVER_START(Sv=%s)", a.c_str());
      Trace("[OnStartFailover] Set Failover Unit = NODE");
      // Until the node's failover ends, the end of a single group's failover starts nothing. With
      // two groups failing over, StartVirtualServer is called once, at kEventFailoverEnd, and not
      // three times.
      failover_unit_ = kUnitNode;
      break;
    case quorin::kEventFailoverEnd:
      Trace("QUORIN_EVENT_FAILOVER_END(Sv=%s)", a.c_str());
      Trace("[OnEndFailover] Failover Unit = NODE");
      Trace("[OnEndFailover] Category A,B (Destination)");
      Trace("[OnEndFailover] StartVirtualServer");
      StartVirtualServer();
      // Back to GROUP, so that a later failover of one group alone starts the services itself.
      failover_unit_ = kUnitGroup;
      break;
    case quorin::kEventGroupStart:
      Trace("QUORIN_EVENT_GROUP_START(Grp=%s,Sv=%s)", a.c_str(), b.c_str());
      UpdateGroupStatus(a);
      Trace("[OnStartGroup] Start Virtual Server");
      StartVirtualServer();
      break;
    case quorin::kEventGroupStop:
      Trace("QUORIN_EVENT_GROUP_STOP(Grp=%s,Sv=%s)", a.c_str(), b.c_str());
      UpdateGroupStatus(a);
      Trace("[OnStopGroup] Start Virtual Server");
      StartVirtualServer();
      break;
    case quorin::kEventGroupFailoverStart:
      Trace("QUORIN_EVENT_GROUP_FAILOVER_START(Grp=%s,SrcSv=%s,DstSv=%s)", a.c_str(), b.c_str(), c.c_str());
      UpdateGroupStatus(a);
      break;
    case quorin::kEventGroupFailoverEnd:
      Trace("QUORIN_EVENT_GROUP_FAILOVER_END(Grp=%s,SrcSv=%s,DstSv=%s)", a.c_str(), b.c_str(), c.c_str());
      UpdateGroupStatus(a);
      if (failover_unit_ == kUnitGroup) {
        Trace("[OnEndGroupFailover] Failover Unit = GROUP ---> operation");
        Trace("[OnEndGroupFailover] Start Virtual Server");
        StartVirtualServer();
      } else {
        Trace("[OnEndGroupFailover] Failover Unit = NODE ---> no operation");
      }
      break;
    case quorin::kEventGroupFailoverFailure:
      Trace("QUORIN_EVENT_GROUP_FAILOVER_FAILURE(Grp=%s,SrcSv=%s,DstSv=%s)", a.c_str(), b.c_str(), c.c_str());
      Trace("[OnFailedGroupFailover] no operation");
      UpdateGroupStatus(a);
      break;
    case quorin::kEventGroupMoveStart:
      Trace("QUORIN_EVENT_GROUP_MOVE_START(Grp=%s,SrcSv=%s,DstSv=%s)", a.c_str(), b.c_str(), c.c_str());
      for (CClusterGroup* g : groups_)
        if (SameName(g->m_strGroupName, a) && g->m_dwServerType != kServerTypeOther)
          UpdateGroupStatus(g->m_strGroupName);
      break;
    case quorin::kEventGroupMoveEnd:
      Trace("QUORIN_EVENT_GROUP_MOVE_END(Grp=%s,SrcSv=%s,DstSv=%s)", a.c_str(), b.c_str(), c.c_str());
      UpdateGroupStatus(a);
      Trace("[OnEndGroupMove] Start Virtual Server");
      StartVirtualServer();
      break;
    case quorin::kEventGroupMoveFailure:
      Trace("QUORIN_EVENT_GROUP_MOVE_FAILURE(Grp=%s,SrcSv=%s,DstSv=%s)", a.c_str(), b.c_str(), c.c_str());
      Trace("[OnFailedGroupMove] no operation");
      UpdateGroupStatus(a);
      break;
    default: break;
  }
}

// Must not be called on the watch thread or under the model lock: it waits for that thread, whose
// reaction may itself be waiting for the lock.
void CCluster::StopGroupWatcher() {
  {
    std::lock_guard lock(ModelMutex());
    // Without a running watch nothing is stopped, the services included.
    if (!initialized_ || !watching_) return;
    stop_event_.Set();
  }
  // The watch thread takes the lock for its reactions: wait without it.
  if (watch_thread_.joinable()) watch_thread_.join();
  std::lock_guard lock(ModelMutex());
  watching_ = false;
  if (CClusterGroup* g = FindRunningGroup()) {
    Trace("Stop TAVO (Grp=%s)", g->m_strGroupName.c_str());
    if (g->m_dwServerType == kServerTypeTavo) StopTavoServer(g, 0);
    else StopJobServer(g, 0);
  }
  // Closed only after the join, as the thread waits on this event until it ends.
  stop_event_.Close();
}

}  // namespace tvcl
