// Who gives way when every place of a server is taken.
#include "platform/socket/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// A gate of four places; each connection records whether it was ended.
struct Fixture {
  ConnectionGate gate{ConnectionGate::Limits{4, 2}};
  std::vector<int> ended;
  std::vector<ConnectionGate::Place> places;
  // Admits connection n (its number in `ended`); false when refused.
  bool Admit(int n) {
    ConnectionGate::Place p = gate.Admit([this, n] { ended.push_back(n); });
    if (!p) return false;
    places.push_back(std::move(p));
    return true;
  }
};

TEST(ConnectionGate, TheOldestUnknownPeerGivesWayFirst) {
  Fixture f;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.Admit(i));
  ASSERT_TRUE(f.places[0].Identify("alice", false));  // 0 is known, 1..3 are not
  ASSERT_TRUE(f.Admit(4));
  EXPECT_EQ(f.ended, std::vector<int>{1});
  ASSERT_TRUE(f.Admit(5));
  EXPECT_EQ(f.ended, (std::vector<int>{1, 2}));
  EXPECT_EQ(f.gate.size(), 4u);
}

TEST(ConnectionGate, AUserHoldsAtMostItsShareAndTheHeaviestUserGivesWay) {
  Fixture f;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.Admit(i));
  EXPECT_TRUE(f.places[0].Identify("mallory", false));
  EXPECT_TRUE(f.places[1].Identify("mallory", false));
  EXPECT_FALSE(f.places[2].Identify("mallory", false)) << "a third place for one user";
  EXPECT_FALSE(f.places[2]) << "a refused place is given back";
  EXPECT_TRUE(f.places[3].Identify("bob", false));
  ASSERT_TRUE(f.Admit(4));
  ASSERT_TRUE(f.places[4].Identify("carol", false));
  // Full with known users: a newcomer ends no one before its peer is
  // known, and one of a user at his share never does.
  ASSERT_TRUE(f.Admit(5));
  EXPECT_TRUE(f.ended.empty());
  EXPECT_FALSE(f.places[5].Identify("mallory", false));
  EXPECT_TRUE(f.ended.empty()) << "mallory holds her share: no one gives way to her";
  EXPECT_EQ(f.gate.size(), 4u);
  // Another user's newcomer takes the oldest place of the one holding most.
  ASSERT_TRUE(f.Admit(6));
  EXPECT_TRUE(f.ended.empty());
  EXPECT_TRUE(f.places[6].Identify("dave", false));
  EXPECT_EQ(f.ended, std::vector<int>{0});
  EXPECT_FALSE(f.places[0].Identify("mallory", false)) << "an ended place stays ended";
  EXPECT_EQ(f.gate.size(), 4u);
  // A newcomer waiting beyond the total gives way to the next one, whose
  // peer is as unknown; the service account takes a place too.
  ASSERT_TRUE(f.Admit(7));
  ASSERT_TRUE(f.Admit(8));
  EXPECT_EQ(f.ended, (std::vector<int>{0, 7}));
  EXPECT_FALSE(f.places[7].Identify("erin", false));
  EXPECT_TRUE(f.places[8].Identify("root", true));
  ASSERT_EQ(f.ended.size(), 3u) << "one user's place for the service account";
  EXPECT_NE(f.ended.back(), 8);
  EXPECT_EQ(f.gate.size(), 4u);
}

TEST(ConnectionGate, TheServiceAccountIsNeitherLimitedNorEndedAndAReleasedPlaceIsNeverInterrupted) {
  Fixture f;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(f.Admit(i));
    ASSERT_TRUE(f.places[i].Identify("root", true));
  }
  EXPECT_FALSE(f.Admit(4)) << "nothing to free";
  EXPECT_TRUE(f.ended.empty());
  f.places[3].Release();
  ASSERT_TRUE(f.Admit(5));
  f.gate.InterruptAll();
  EXPECT_EQ(f.ended, (std::vector<int>{0, 1, 2, 5}));
}

}  // namespace
}  // namespace platform
