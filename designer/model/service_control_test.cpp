/*
 * Checks that building and parsing the service-control text agree, and that the service list reads
 * a real service manager through the local fixture. The first test compares built texts with fixed
 * ones and then parses them; the second creates two services and looks for them in the list.
 */
#include "designer/model/service_control.h"

#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"

namespace designer {
namespace {

TEST(ServiceControlTest, TheParametersAreBuiltAndReadBack) {
  ServiceControlForm f;
  f.control = 1;
  f.returnState = true;
  f.timeoutOn = true;
  f.timeout = "30";
  f.service = "Spooler";
  EXPECT_EQ(BuildServiceCommand(f), "/C:stop /R /T:30 Spooler");
  struct Case {
    const char* what;
    ServiceControlForm form;
    const char* text;
  };
  // The blank in the machine name and the quotes in the service show both sides of the quoting:
  // the first calls for quotes, the second are removed before new ones are added.
  ServiceControlForm all;
  all.machine = "host b";
  all.byServiceName = true;
  all.dependents = 1;
  all.control = 6;
  all.failIfAlready = true;
  all.service = "my \"svc\"";
  ServiceControlForm plain;
  plain.service = "tvopsvc";
  const Case kCases[] = {
      {"every option", all, "/M:\"host b\" /S /DA /C:auto /A \"my svc\""},
      {"defaults", plain, "/C:start tvopsvc"},
  };
  for (const Case& c : kCases) {
    std::string text = BuildServiceCommand(c.form);
    EXPECT_EQ(text, c.text) << c.what;
    ServiceControlForm back;
    ASSERT_TRUE(ParseServiceCommand(text, &back)) << c.what;
    // The texts are compared, not the forms, because the forms may differ: the service comes back
    // as my svc, without its inner quotes.
    EXPECT_EQ(BuildServiceCommand(back), text) << c.what;
  }
  ServiceControlForm bad;
  // The option is known but its word is not in the table; in the next line the option itself is
  // unknown.
  EXPECT_FALSE(ParseServiceCommand("/C:explode x", &bad));
  EXPECT_FALSE(ParseServiceCommand("/Q x", &bad));
  ServiceControlForm longer;
  longer.service = std::string(300, 's');
  EXPECT_EQ(BuildServiceCommand(longer), "") << "over 255 bytes";
  // The quotes stay on the word, and the two blanks before d give no empty word.
  EXPECT_EQ(SplitParameters("a \"b c\"  d"), (std::vector<std::string>{"a", "\"b c\"", "d"}));
}

// The service list comes from the machine's service manager.
class ServiceListTest : public tvtest::LocalServiceManagerTest {};

TEST_F(ServiceListTest, TheListHoldsTheMachinesServicesSorted) {
  // Created in reverse order, so a list in order of creation would fail the sort check below.
  CreateTestService("ZetaSvc", "Zeta display");
  CreateTestService("AlphaSvc", "Alpha display");
  std::vector<std::string> names, shown;
  ASSERT_EQ(ListServices("", true, &names), 0u);
  ASSERT_EQ(ListServices("", false, &shown), 0u);
  // Looks only for presence, so other services on the machine do not disturb the test.
  auto has = [](const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); };
  EXPECT_TRUE(has(names, "AlphaSvc"));
  EXPECT_TRUE(has(names, "ZetaSvc"));
  EXPECT_TRUE(has(shown, "Alpha display"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> none;
  EXPECT_NE(ListServices("NOSUCHHOST9", true, &none), 0u);
}

}  // namespace
}  // namespace designer
