// The events that successive cluster snapshots mean: a move, a node's
// failure with its groups taking over elsewhere, a stop, a failed start,
// and this node losing its cluster.
#include "libs/quorinlib/cluster_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quorin;

// One group "g1" of an IP address and a computer name, both on `node`
// ("" stopped), nodes A and B online as given.
Snapshot View(const std::string& node, std::set<std::string> online = {"nodeA", "nodeB"}, DWORD group_status = 0,
              bool stop_wanted = false) {
  // The local node is B on purpose: the tracker reports a returning node only when it is not the
  // local one, so A coming back shows up as a peer's return.
  Snapshot s;
  s.connected = true;
  s.local_node = "nodeB";
  s.nodes = {"nodeA", "nodeB"};
  s.online = std::move(online);
  Resource ip{"vip", kResourceIpAddress, "", 0x6400620a, node.empty() ? kResourceOffline : kResourceOnline, node};
  Resource vs{"vs", kResourceComputerName, "TAVOVS", 0, ip.status, node};
  s.resources = {ip, vs};
  Group g;
  g.id = "g1";
  g.resources = {"vip", "vs"};
  g.stop_wanted = stop_wanted;
  // With `node` empty both resources are offline, so this gives kGroupOffline and leaves g.node
  // empty. The pointers hold because s.resources is not changed after this.
  g.status = GroupStatusOf({&s.resources[0], &s.resources[1]}, false, &g.node);
  // Zero keeps the computed status. The override is needed for kGroupOfflineFail, which the call
  // above cannot return with any_failed false.
  if (group_status != 0) g.status = group_status;
  s.groups = {g};
  return s;
}

// Renders events as "22(g1,nodeA) 23(g1,nodeA,nodeB)", leaving out an empty second or third name;
// no events give "".
std::string Text(const std::vector<EventRecord>& events) {
  std::string out;
  for (const EventRecord& e : events) {
    if (!out.empty()) out += " ";
    out += std::to_string(e.code) + "(" + e.name1;
    if (e.name2[0]) out += std::string(",") + e.name2;
    if (e.name3[0]) out += std::string(",") + e.name3;
    out += ")";
  }
  return out;
}

// `steps` and `events` run in parallel, one expected text per step, and both start after a view
// with g1 online on nodeA.
struct Case {
  const char* what;
  std::vector<Snapshot> steps;      // after the first view
  std::vector<std::string> events;  // per step
};

TEST(EventTrackerTest, SnapshotsBecomeTheProductsEvents) {
  const Snapshot disconnected = [] {
    Snapshot s;
    s.local_node = "nodeB";
    return s;
  }();
  // In the two-step failure, the first view lacks A and has g1 offline, so 4 and 19 come out and
  // the failover stays open. The second view finds g1 on B, which gives 20 and only then 5. After
  // a lost cluster the tracker still holds the old groups, so finding g1 on A again adds nothing
  // to the 3.
  const Case kCases[] = {
      {"a move from A to B", {View(""), View("nodeB")}, {"22(g1,nodeA)", "23(g1,nodeA,nodeB)"}},
      {"a move seen at once", {View("nodeB")}, {"22(g1,nodeA) 23(g1,nodeA,nodeB)"}},
      {"node A fails, the group comes up on B",
       {View("", {"nodeB"}), View("nodeB", {"nodeB"})},
       {"4(nodeA) 19(g1,nodeA)", "20(g1,nodeA,nodeB) 5(nodeA)"}},
      {"node A fails and the group is on B in the same view",
       {View("nodeB", {"nodeB"})},
       {"4(nodeA) 19(g1,nodeA) 20(g1,nodeA,nodeB) 5(nodeA)"}},
      {"node A comes back", {View("nodeA", {"nodeB"}), View("nodeA")}, {"4(nodeA) 5(nodeA)", "3(nodeA)"}},
      {"a stop by wish", {View("", {"nodeA", "nodeB"}, 0, true)}, {"18(g1,nodeA)"}},
      {"a move that fails",
       {View(""), View("", {"nodeA", "nodeB"}, kGroupOfflineFail)},
       {"22(g1,nodeA)", "24(g1,nodeA)"}},
      {"this node loses its cluster, then comes back", {disconnected, View("nodeA")}, {"2(nodeB)", "3(nodeB)"}},
  };
  for (const Case& c : kCases) {
    // A fresh tracker for each case, since it remembers last nodes and open failovers between
    // calls.
    EventTracker t;
    EXPECT_EQ(Text(t.Next(View("nodeA"))), "") << c.what << ": the first view tells nothing";
    ASSERT_EQ(c.steps.size(), c.events.size()) << c.what;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(Text(t.Next(c.steps[i])), c.events[i]) << c.what << ", step " << i;
  }
}

// The first view has g1 stopped, so no last node is recorded and coming online counts as a start,
// not the end of a move.
TEST(EventTrackerTest, AGroupStartedFromStoppedIsAStartOnItsNode) {
  EventTracker t;
  EXPECT_EQ(Text(t.Next(View(""))), "");
  EXPECT_EQ(Text(t.Next(View("nodeB"))), "17(g1,nodeB)");
  EXPECT_EQ(Text(t.Next(View("nodeB"))), "") << "nothing changed";
}

TEST(GroupStatusTest, FromItsResources) {
  Resource on{"a", kResourceDisk, "", 0, kResourceOnline, "nodeA"};
  Resource on_b{"b", kResourceDisk, "", 0, kResourceOnline, "nodeB"};
  Resource off{"c", kResourceDisk, "", 0, kResourceOffline, ""};
  std::string node;
  EXPECT_EQ(GroupStatusOf({&on, &on}, false, &node), kGroupOnline);
  EXPECT_EQ(node, "nodeA");
  EXPECT_EQ(GroupStatusOf({&on, &off}, false, &node), kGroupRecovery);
  EXPECT_EQ(GroupStatusOf({&on, &off}, true, &node), kGroupOnlineFail);
  EXPECT_EQ(GroupStatusOf({&on, &on_b}, false, &node), kGroupRecovery) << "split over two nodes";
  // `node` still holds "nodeA" from the calls above, so the check that follows shows that the
  // function clears it.
  EXPECT_EQ(GroupStatusOf({&off}, false, &node), kGroupOffline);
  EXPECT_EQ(node, "");
  EXPECT_EQ(GroupStatusOf({&off}, true, &node), kGroupOfflineFail);
  EXPECT_EQ(GroupStatusOf({}, false, &node), kGroupOffline);
}

}  // namespace
