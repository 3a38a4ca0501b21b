// The cluster as this library sees it at one moment (a snapshot made from
// the CIB), and the events that one snapshot after another means.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "libs/quorinlib/quorinlib.h"

namespace quorin {

struct Resource {
  std::string id;
  DWORD type = 0;     // kResource*, 0 for a type the library does not know
  std::string text;   // disk: mount point; computer name: the name
  DWORD address = 0;  // IP address, network byte order
  DWORD status = kResourceOffline;
  std::string node;  // where it runs ("" when stopped)
};

struct Group {
  std::string id;
  std::vector<std::string> resources;  // every primitive of the group, in order
  DWORD status = kGroupOffline;
  std::string node;          // where it runs (online, online fail or recovery)
  bool stop_wanted = false;  // target-role Stopped
};

struct Snapshot {
  bool connected = false;
  std::string cluster_name;
  std::string local_node;
  std::vector<std::string> nodes;  // configured nodes, CIB order
  std::map<std::string, DWORD> node_ids;
  std::set<std::string> online;
  std::vector<Group> groups;
  std::vector<Resource> resources;

  const Group* FindGroup(const std::string& id) const;
  const Resource* FindResource(const std::string& id) const;
};

// The group's status from its primitives' states.
DWORD GroupStatusOf(const std::vector<const Resource*>& members, bool any_failed, std::string* node);

inline bool GroupIsOnline(DWORD status) { return status == kGroupOnline || status == kGroupOnlineFail; }

// Turns successive snapshots into the product's events. Remembers where
// each group was last online and which nodes' failovers are under way.
class EventTracker {
 public:
  // The events from the last snapshot to now, in the order they happened.
  std::vector<EventRecord> Next(const Snapshot& now);

 private:
  void Emit(std::vector<EventRecord>* out, DWORD code, const std::string& a, const std::string& b = {},
            const std::string& c = {});

  bool have_previous_ = false;
  Snapshot previous_;
  std::map<std::string, std::string> last_node_;  // group -> node where it was last online
  std::set<std::string> failing_nodes_;           // node failovers that have not ended
};

// Copies a name into a 16-byte field (cut to 15 bytes).
void PutName(char* field, const std::string& name);

}  // namespace quorin
