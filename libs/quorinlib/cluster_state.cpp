#include "libs/quorinlib/cluster_state.h"

#include <algorithm>
#include <cstring>

namespace quorin {

const Group* Snapshot::FindGroup(const std::string& id) const {
  for (const Group& g : groups)
    if (g.id == id) return &g;
  return nullptr;
}

const Resource* Snapshot::FindResource(const std::string& id) const {
  for (const Resource& r : resources)
    if (r.id == id) return &r;
  return nullptr;
}

void PutName(char* field, const std::string& name) {
  std::memset(field, 0, kNameSize);
  std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), kNameSize - 1));
}

DWORD GroupStatusOf(const std::vector<const Resource*>& members, bool any_failed, std::string* node) {
  node->clear();
  std::size_t started = 0;
  for (const Resource* r : members) {
    if (r->status != kResourceOnline) continue;
    ++started;
    if (node->empty()) *node = r->node;
  }
  if (members.empty() || started == 0) return any_failed ? kGroupOfflineFail : kGroupOffline;
  bool one_node = std::all_of(members.begin(), members.end(),
                              [&](const Resource* r) { return r->status != kResourceOnline || r->node == *node; });
  if (started == members.size() && one_node) return kGroupOnline;
  return any_failed ? kGroupOnlineFail : kGroupRecovery;
}

void EventTracker::Emit(std::vector<EventRecord>* out, DWORD code, const std::string& a, const std::string& b,
                        const std::string& c) {
  EventRecord e{};
  e.code = code;
  PutName(e.name1, a);
  PutName(e.name2, b);
  PutName(e.name3, c);
  out->push_back(e);
}

std::vector<EventRecord> EventTracker::Next(const Snapshot& now) {
  std::vector<EventRecord> out;
  if (!have_previous_) {
    // The first view: nothing happened yet, only where groups are.
    for (const Group& g : now.groups)
      if (GroupIsOnline(g.status)) last_node_[g.id] = g.node;
    previous_ = now;
    have_previous_ = now.connected;
    return out;
  }
  if (previous_.connected && !now.connected) {
    // This node lost the cluster: its groups are no longer its own.
    Emit(&out, kEventLeaveCluster, now.local_node.empty() ? previous_.local_node : now.local_node);
    previous_.connected = false;
    return out;
  }
  if (!previous_.connected && now.connected) {
    Emit(&out, kEventReturnToCluster, now.local_node);
  }
  if (!now.connected) return out;

  // Nodes that left start a node failover; nodes that came back return.
  for (const std::string& n : previous_.online) {
    if (now.online.count(n) == 0) {
      Emit(&out, kEventFailoverStart, n);
      failing_nodes_.insert(n);
    }
  }
  if (previous_.connected) {
    for (const std::string& n : now.online)
      if (previous_.online.count(n) == 0 && n != now.local_node) Emit(&out, kEventReturnToCluster, n);
  }

  for (const Group& g : now.groups) {
    const Group* old = previous_.FindGroup(g.id);
    bool was_online = old != nullptr && GroupIsOnline(old->status);
    bool is_online = GroupIsOnline(g.status);
    std::string from = last_node_.count(g.id) ? last_node_[g.id] : std::string();
    bool from_failed = !from.empty() && failing_nodes_.count(from) != 0;

    if (was_online && (!is_online || g.node != old->node)) {
      // It left its node: a stop, the start of a move, or of a failover.
      if (failing_nodes_.count(old->node) != 0) Emit(&out, kEventGroupFailoverStart, g.id, old->node);
      else if (g.stop_wanted && !is_online) Emit(&out, kEventGroupStop, g.id, old->node);
      else Emit(&out, kEventGroupMoveStart, g.id, old->node);
      from = old->node;
      from_failed = failing_nodes_.count(from) != 0;
    }
    if (is_online && (!was_online || g.node != old->node)) {
      if (from.empty() || from == g.node) Emit(&out, kEventGroupStart, g.id, g.node);
      else if (from_failed) Emit(&out, kEventGroupFailoverEnd, g.id, from, g.node);
      else Emit(&out, kEventGroupMoveEnd, g.id, from, g.node);
      last_node_[g.id] = g.node;
    }
    if (!is_online && g.status == kGroupOfflineFail && (old == nullptr || old->status != kGroupOfflineFail) &&
        !from.empty() && from != g.node) {
      // It could not be brought up after it left its node.
      Emit(&out, from_failed ? kEventGroupFailoverFailure : kEventGroupMoveFailure, g.id, from);
    }
  }

  // A node failover ends once no group that was on the node waits for a
  // place: each is online elsewhere, stopped by wish, or failed.
  for (auto it = failing_nodes_.begin(); it != failing_nodes_.end();) {
    bool waiting = false;
    for (const Group& g : now.groups) {
      auto last = last_node_.find(g.id);
      if (last == last_node_.end() || last->second != *it) continue;
      if (!GroupIsOnline(g.status) && !g.stop_wanted && g.status != kGroupOfflineFail) waiting = true;
    }
    if (now.online.count(*it) != 0) waiting = false;  // it came back
    if (!waiting) {
      Emit(&out, kEventFailoverEnd, *it);
      it = failing_nodes_.erase(it);
    } else {
      ++it;
    }
  }
  previous_ = now;
  return out;
}

}  // namespace quorin
