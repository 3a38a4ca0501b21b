/*
 * Runs the exported calls that change, list, initialise and convert stored rights, plus the launch
 * list and some older exports, on the SecTest fixture. A typical test writes through one export
 * and reads back through another, or straight from the registry with RegKey, so both return codes
 * and stored data are pinned. Steps inside a test build on the state left by earlier ones. Success
 * is 1 for TavControlSecurity and the checks, but 0 for TavSetSecurity and AddMachineToQueue.
 */
#include <cstdlib>

#include "libs/tvsec/sec_test_support.h"
#include "platform/base/machine.h"

namespace tvsec_test {
namespace {

using platform::DWORD;
using platform::RegKey;
using platform::RegRoot;

TEST_F(SecTest, EachChangeIsAuditedByTheRightsItChanged) {
  Switch("\"SuccessAudit", true);
  Switch("\"FailureAudit", true);
  struct Case {
    int group;
    const char* name;
    const char* queue;
    std::uint32_t rights;
    int operation;
    int result;
    std::vector<DWORD> ids;
  };
  // The rows run in order on one store, so each expectation counts on the grants before it. Eve's
  // server word goes 0x113, then 0x110 after the removal of 0x003, then 0x111, then 0x113 again;
  // the 0x100 grant then changes nothing and so reports nothing.
  const Case kCases[] = {
      {0, "eve", nullptr, 0x113, 1, 1, {0x2002102D, 0x2002102F, 0x20021032}},  // Control, Menu, Use
      {0, "eve", nullptr, 0x003, 2, 1, {0x2002105A}},                          // Use removed
      {0, "eve", nullptr, 0x001, 1, 1, {}},                                    // half the use pair
      {0, "eve", nullptr, 0x003, 1, 1, {}},                                    // 0x001 held: no Use event
      {0, "eve", nullptr, 0x100, 1, 1, {}},                                    // already held
      {1, "ops", nullptr, 0x440, 1, 1, {0x2002102E, 0x20021031}},              // Stop, then Throw
      {0, "eve", "Q1", 0x002, 1, 1, {}},                                       // the queue right: no event
      {0, "eve", nullptr, 0x100, 3, 5, {0xE00210CD}},
      {0, "eve", nullptr, 0x1000, 1, 4, {0xE0021158}},
      {0, "eve", "Q1", 0x004, 2, 4, {0xE0021130 + 80}},
  };
  NewAudits();
  for (const Case& c : kCases) {
    EXPECT_EQ(TavControlSecurity("SRV", "srv", c.group, c.name, c.queue, c.rights, c.operation), c.result)
        << c.name << " " << c.rights;
    EXPECT_EQ(Ids(NewAudits()), c.ids) << c.name << " " << std::hex << c.rights;
  }
  DWORD word = 0;
  RegKey users;
  // The quote belongs to the key name: rights on the server itself sit under a key called "SYSTEM,
  // which is why the literal escapes it.
  ASSERT_EQ(users.Open(RegRoot::LocalMachine, Root() + "\\\"SYSTEM\\SRV\\Users"), 0u);
  ASSERT_EQ(users.GetDword("eve", &word), 0u);
  EXPECT_EQ(word, 0x113u);
  // Removing everything deletes the value but keeps the keys.
  EXPECT_EQ(TavControlSecurity("SRV", "SRV", 0, "eve", nullptr, 0x557, 2), 1);
  EXPECT_NE(users.GetDword("eve", &word), 0u);
  // Starts at 7 so that the 0 below must have been written by the check, which returns 1 even when
  // no rights are found.
  std::uint32_t r = 7;
  EXPECT_EQ(TavSecurityCheck(nullptr, "SRV", 1, 0, "eve", nullptr, &r), 1);
  EXPECT_EQ(r, 0u);
}

TEST_F(SecTest, ListingsReturnTheEntriesOfOneObject) {
  // Listings read the named server's registry: this machine's.
  const std::string here = platform::ComputerName();
  const char* S = here.c_str();
  // The quoted "S" is a literal server argument, not the variable S; the user and group listings
  // below pass the variable, which holds this machine's name.
  ASSERT_EQ(TavControlSecurity("S", "dom1", 0, "ann", nullptr, 0x104, 1), 1);
  ASSERT_EQ(TavControlSecurity("S", "dom2", 0, "ben", nullptr, 0x001, 1), 1);
  ASSERT_EQ(TavControlSecurity("S", "dom2", 1, "grp", nullptr, 0x100, 1), 1);
  struct Case {
    std::uint32_t filter;
    bool groups;
    std::vector<std::string> names;
  };
  // Filter 0 lets all entries through. With 0x100, ann's 0x104 matches and ben's 0x001 does not;
  // no group holds 0x400, so that listing is empty but still succeeds.
  const Case kCases[] = {
      {0, false, {"DOM1/ann", "DOM2/ben"}}, {0x100, false, {"DOM1/ann"}}, {0, true, {"DOM2/grp"}}, {0x400, true, {}}};
  for (const Case& c : kCases) {
    std::uint32_t n = 0;
    tagTAV_SECURITYINFO* list = nullptr;
    int result = c.groups ? TavSecurityGroupEnum(S, "", c.filter, &n, &list)
                          : TavSecurityUserEnum(S, nullptr, c.filter, &n, &list);
    ASSERT_EQ(result, 1);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < n; ++i) names.push_back(std::string(list[i].domain) + "/" + list[i].name);
    EXPECT_EQ(names, c.names);
    std::free(list);
  }
  std::uint32_t n = 0;
  EXPECT_EQ(TavSecurityUserEnum(S, nullptr, 0x800, &n, nullptr), 4);
  EXPECT_EQ(TavSecurityUserEnum("elsewhere", nullptr, 0, &n, nullptr), 0);
  // Values of one domain key, into the caller's buffer.
  n = 0;
  // A null buffer makes this a count query. Only ben is counted under DOM2, since grp was stored
  // as a group.
  ASSERT_EQ(TavSecurityEnum("S", "DOM2", 0, 0, "", nullptr, &n), 1);
  EXPECT_EQ(n, 1u);
  tagTAV_SECURITYVALUE values[2] = {};
  std::uint32_t capacity = 0;
  EXPECT_EQ(TavSecurityEnum("S", "DOM2", 0, 0, "", values, &capacity), 6);  // no room
  capacity = 2;
  ASSERT_EQ(TavSecurityEnum("S", "DOM2", 0, 0, "", values, &capacity), 1);
  EXPECT_EQ(capacity, 1u);
  EXPECT_STREQ(values[0].name, "ben");
  EXPECT_EQ(values[0].value, 1u);
  // Starts nonzero because an unknown domain must overwrite it with 0 and count as an empty
  // listing, not an error.
  n = 5;
  EXPECT_EQ(TavSecurityEnum("S", "NOSUCH", 0, 0, "", nullptr, &n), 1);
  EXPECT_EQ(n, 0u);
  // Names that would reach other keys are refused.
  EXPECT_EQ(TavControlSecurity("S", "dom\\..\\x", 0, "ann", nullptr, 1, 1), 0);
  EXPECT_EQ(TavControlSecurity("S", "dom", 0, "ann", "Q\\x", 2, 1), 0);
}

TEST_F(SecTest, InitialisationGivesTheInstallerAndEveryoneTheirEntries) {
  std::string server = platform::ComputerName();
  ASSERT_EQ(TavInitializeSecurity2(server.c_str(), "setup"), 1);
  std::uint32_t r = 0;
  ASSERT_EQ(TavSecurityCheck(nullptr, server.c_str(), 1, 0, "*Everyone", nullptr, &r), 1);
  EXPECT_EQ(r, 0x557u);
  int on = 1;
  // A result of 0 stands for a switch that is off as well as for a failed call. The failure switch
  // is tested by its key, which initialisation must have created.
  EXPECT_EQ(TavGetSuccessAudit(server.c_str(), &on), 0);
  RegKey failure;
  EXPECT_EQ(failure.Open(RegRoot::LocalMachine, Root() + "\\\"FailureAudit"), 0u);
  bool done = false;
  for (const auto& e : NewAudits()) done |= e.event_id == 0x20000FA1u;
  EXPECT_TRUE(done);
  EXPECT_EQ(TavInitializeSecurity(nullptr, "setup"), 10000);
  EXPECT_EQ(TavInitializeSecurity(server.c_str(), ""), 10000);
}

TEST_F(SecTest, TheOldStoreIsConvertedAndRemoved) {
  const std::string v1 = "SYSTEM\\CurrentControlSet\\Services\\tvopsvc\\TavSecurity";
  for (const char* k : {"\\ann\\Control", "\\ann\\use", "\\ann\\Other", "\\SYSTEM\\Control", "\\\"SuccessAudit"}) {
    RegKey key;
    ASSERT_EQ(key.Create(RegRoot::LocalMachine, v1 + k), 0u);
  }
  std::string server = platform::ComputerName();
  std::uint32_t r = 7;
  EXPECT_EQ(TavSecurityCheck1(server.c_str(), "*Everyone", &r), 1);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(TavSecurityCheck1(server.c_str(), "ann", &r), 3);  // no such account here
  ASSERT_EQ(TavSecurityConv1to2(server.c_str(), 0), 1);
  EXPECT_EQ(TavSecurityCheck(nullptr, server.c_str(), 1, 0, "ann", nullptr, &r), 1);
  // Control gives 0x100 and use, despite its lower case, gives 0x003, together 0x103; Other adds
  // nothing.
  EXPECT_EQ(r, 0x103u);
  EXPECT_EQ(TavSecurityCheck(nullptr, server.c_str(), 1, 0, "nobody", server.c_str(), &r), 1);
  EXPECT_EQ(r, 0x002u);
  int on = 0;
  EXPECT_EQ(TavGetSuccessAudit(server.c_str(), &on), 1);
  RegKey gone;
  // 2 is ERROR_FILE_NOT_FOUND: the conversion removed the old root together with its subkeys.
  EXPECT_EQ(gone.Open(RegRoot::LocalMachine, v1), 2u);
  // Deleting an absent old store succeeds and writes nothing.
  EXPECT_EQ(TavSecurityConv1to2(server.c_str(), 2), 1);
}

TEST_F(SecTest, TheLaunchListAnswersForUsersAndTheirCachedGroups) {
  EXPECT_EQ(TavSetDMUser(0, "ann", 1), 1);
  EXPECT_EQ(TavSetDMUser(2, "ann", 1), 0);
  int listed = 0;
  EXPECT_EQ(TavIsDMUser(0, "ANN", &listed), 1);
  EXPECT_EQ(listed, 1);
  int allowed = 0;
  EXPECT_EQ(TavCheckDMUser("ann", &allowed), 1);
  EXPECT_EQ(allowed, 1);
  std::uint32_t n = 0;
  EXPECT_EQ(TavDMUserEnum(0, nullptr, &n), 1);
  EXPECT_EQ(n, 1u);
  // A last argument of 2 removes the name. TavIsDMUser then returns 0 with listed at 0, so its
  // result 0 covers plain absence too.
  EXPECT_EQ(TavSetDMUser(0, "ann", 2), 1);
  EXPECT_EQ(TavIsDMUser(0, "ann", &listed), 0);
  EXPECT_EQ(listed, 0);
}

TEST_F(SecTest, OlderBuildExportsKeepTheirResults) {
  char name[64] = {}, error[256] = {};
  EXPECT_EQ(TavGetUserName(name, error), 0);
  EXPECT_STREQ(name, "root");
  RegKey queue;
  ASSERT_EQ(queue.Create(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\ORTV\\JOBQUEUE\\Q1"), 0u);
  ASSERT_EQ(queue.SetDword("MachineCount", 1), 0u);
  // One machine takes 17 bytes here, 5 letters and 12 NULs; the explicit length keeps the string
  // from ending at the first NUL.
  std::string slot("HOSTA\0\0\0\0\0\0\0\0\0\0\0\0", 17);
  ASSERT_EQ(queue.SetValue("MachineName", platform::REG_MULTI_SZ, slot.data(), 17), 0u);
  EXPECT_EQ(AddMachineToQueue("Q1", "hostb"), 0);
  // HOSTA is already listed, letter case aside, so this succeeds without adding and the count ends
  // at 2.
  EXPECT_EQ(AddMachineToQueue("Q1", "hosta"), 0);
  DWORD count = 0;
  ASSERT_EQ(queue.GetDword("MachineCount", &count), 0u);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(queue.SetDword("MachineCount", 9), 0u);  // more than the value holds
  EXPECT_EQ(AddMachineToQueue("Q1", "hostc"), -1);
  EXPECT_EQ(AddMachineToQueue("NOQ", "hostc"), 2);
  EXPECT_EQ(TavCreateRegKey("SOFTWARE\\T\\A\\OLD\\x"), 1);
  RegKey v;
  ASSERT_EQ(v.Open(RegRoot::LocalMachine, "SOFTWARE\\T\\A\\OLD\\x", platform::KEY_ALL_ACCESS), 0u);
  ASSERT_EQ(v.SetDword("n", 5), 0u);
  // Moves the whole tree from A to B and renames OLD to NEW on the way, matching "old" without
  // regard to case; the value n must survive.
  EXPECT_EQ(TavRegKeyNameChange("SOFTWARE\\T\\A", "SOFTWARE\\T\\B", "old", "NEW"), 0);
  RegKey moved;
  EXPECT_EQ(moved.Open(RegRoot::LocalMachine, "SOFTWARE\\T\\B\\NEW\\x"), 0u);
  DWORD n = 0;
  EXPECT_EQ(moved.GetDword("n", &n), 0u);
  EXPECT_EQ(n, 5u);
  RegKey gone;
  EXPECT_EQ(gone.Open(RegRoot::LocalMachine, "SOFTWARE\\T\\A"), 2u);
  EXPECT_EQ(TavSetSecurity("SRV", "ann", nullptr, 0x004), 0);
  std::uint32_t r = 0;
  EXPECT_EQ(TavSecurityCheck(nullptr, "SRV", 1, 0, "ann", nullptr, &r), 1);
  EXPECT_EQ(r, 0x004u);
}

}  // namespace
}  // namespace tvsec_test
