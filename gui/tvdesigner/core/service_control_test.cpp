/*
 * Pins down how a service-control form turns into option text, how stored text turns back into a
 * form, which forms OK refuses, and what the service list returns. The text cases are tables run
 * through one loop, with the case's label or text attached to a failure so that it can be traced.
 * The list tests run on a fixture that supplies the service manager and creates the services they
 * look for.
 */
#include "gui/tvdesigner/core/service_control.h"

#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"

namespace designer {
namespace {

// Also expects the build to succeed, so it suits only texts within 255 bytes; the overlong case
// below calls BuildServiceCommand itself.
std::string Built(const ServiceControlForm& f) {
  std::string text;
  EXPECT_TRUE(BuildServiceCommand(f, &text));
  return text;
}

TEST(ServiceControlTest, TheParametersAreBuiltAndReadBack) {
  ServiceControlForm f;
  // Control is an index into the command's verbs: 0 start, 1 stop, 2 pause, 5 status, 6 auto.
  f.control = 1;
  f.returnState = true;
  f.timeoutOn = true;
  f.timeout = "30";
  f.service = "Spooler";
  EXPECT_EQ(Built(f), "/C:stop /R /T:30 Spooler");
  struct Case {
    const char* what;
    ServiceControlForm form;
    const char* text;
  };
  ServiceControlForm all;
  all.machine = "host b";
  all.byServiceName = true;
  all.dependents = 1;
  all.control = 6;
  all.failIfAlready = true;
  // The inner quotes must vanish in the built text, while the blank makes the whole name quoted:
  // my "svc" becomes "my svc".
  all.service = "my \"svc\"";
  ServiceControlForm plain;
  plain.service = "tvopsvc";
  const Case kCases[] = {
      {"every option", all, "/M:\"host b\" /S /DA /C:auto /A \"my svc\""},
      {"defaults", plain, "/C:start tvopsvc"},
  };
  for (const Case& c : kCases) {
    std::string text = Built(c.form);
    EXPECT_EQ(text, c.text) << c.what;
    ServiceControlForm back;
    ParseServiceCommand(text, &back);
    // The round trip compares texts, not forms, because building drops the quotes inside a service
    // name and the form read back therefore differs from the first one.
    EXPECT_EQ(Built(back), text) << c.what;
  }
  ServiceControlForm longer;
  longer.service = std::string(250, 's');
  std::string text;
  EXPECT_FALSE(BuildServiceCommand(longer, &text)) << "/C:start and 250 bytes pass 255";
  // "/C:start " takes 9 bytes, so 9 + 250 gives 259: the text is returned whole, not cut at 255,
  // even though the build reports failure.
  EXPECT_EQ(text.size(), 259u);
  // Quotes stay part of the word, and two blanks in a row yield no empty word between them.
  EXPECT_EQ(SplitParameters("a \"b c\"  d"), (std::vector<std::string>{"a", "\"b c\"", "d"}));
}

// How a stored text opens: each option once, the machine without its
// backslashes and quotes, a time-out of digits only (three at most), the
// first plain word as the service.
TEST(ServiceControlTest, AStoredTextOpensAsTheCommandReadsIt) {
  struct Case {
    const char* para;
    const char* machine;
    bool byName;
    int dependents, control;
    bool timeoutOn;
    const char* timeout;
    bool returnState, failIfAlready;
    const char* service;
  };
  // Rules worth noting: a dash works like a slash and case is ignored; "/T:1234" keeps "123", but
  // "/T:1x" is dropped whole and leaves the opening "10"; a machine is cut to 15 characters; an
  // unknown verb such as "/C:explode" becomes the service itself, so the "x" after it is lost.
  const Case kCases[] = {
      {"/M:\\\\SRV1 /S /DA /C:stop /R /A /T:30 \"Print Spooler\"", "SRV1", true, 1, 1, true, "30", true, true,
       "Print Spooler"},
      {"/T:1x Spooler", "", false, 0, 0, false, "10", false, false, "Spooler"},
      {"/T:1234 Spooler", "", false, 0, 0, true, "123", false, false, "Spooler"},
      {"Alpha Beta", "", false, 0, 0, false, "10", false, false, "Alpha"},
      {"-c:PAUSE -d /D /DA -m:one /M:two svc", "one", false, 2, 2, false, "10", false, false, "svc"},
      {"/C:status /C:stop x", "", false, 0, 5, false, "10", false, false, "x"},
      {"/M:\"my host\" x", "my host", false, 0, 0, false, "10", false, false, "x"},
      {"/M: /T: x", "", false, 0, 0, false, "10", false, false, "x"},
      {"/C:explode x", "", false, 0, 0, false, "10", false, false, "/C:explode"},
      {"/M:abcdefghijklmnopq x", "abcdefghijklmno", false, 0, 0, false, "10", false, false, "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.para);
    ServiceControlForm f;
    ParseServiceCommand(c.para, &f);
    EXPECT_EQ(f.machine, c.machine);
    EXPECT_EQ(f.byServiceName, c.byName);
    EXPECT_EQ(f.dependents, c.dependents);
    EXPECT_EQ(f.control, c.control);
    EXPECT_EQ(f.timeoutOn, c.timeoutOn);
    EXPECT_EQ(f.timeout, c.timeout);
    EXPECT_EQ(f.returnState, c.returnState);
    EXPECT_EQ(f.failIfAlready, c.failIfAlready);
    EXPECT_EQ(f.service, c.service);
  }
  ServiceControlForm f;
  ParseServiceCommand("/M:\\\\SRV1 /S /DA /C:stop /R /A /T:30 \"Print Spooler\"", &f);
  // Rebuilding gives the normal form: the two backslashes before SRV1 are gone, and everything
  // else returns in the same order.
  EXPECT_EQ(Built(f), "/M:SRV1 /S /DA /C:stop /R /A /T:30 \"Print Spooler\"");
}

TEST(ServiceControlTest, OkRefusesAMissingServiceAndATimeOutOutsideItsRange) {
  struct Case {
    const char* service;
    bool timeoutOn;
    const char* timeout;
    int message;
  };
  // A quoted blank counts as no service, both ends of the range are probed (9 fails, 10 and 999
  // pass), and a bad time-out matters only while its switch is on.
  const Case kCases[] = {
      {"", false, "10", 103},      {"\" \"", false, "10", 103}, {"Spooler", true, "9", 104}, {"Spooler", true, "10", 0},
      {"Spooler", true, "999", 0}, {"Spooler", true, "", 104},  {"Spooler", false, "9", 0},
  };
  for (const Case& c : kCases) {
    ServiceControlForm f;
    f.service = c.service;
    f.timeoutOn = c.timeoutOn;
    f.timeout = c.timeout;
    EXPECT_EQ(CheckServiceForm(f), c.message) << c.service << " " << c.timeout;
  }
}

// The service list comes from the machine's service manager.
class ServiceListTest : public tvtest::LocalServiceManagerTest {};

TEST_F(ServiceListTest, TheListHoldsTheMachinesServicesSorted) {
  CreateTestService("ZetaSvc", "Zeta display");
  CreateTestService("AlphaSvc", "Alpha display");
  std::vector<std::string> names, shown;
  ASSERT_EQ(ListServices("", true, &names), 0u);
  ASSERT_EQ(ListServices("", false, &shown), 0u);
  // Tests for membership rather than equality, so other services in the list do no harm.
  auto has = [](const std::vector<std::string>& v, const char* s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  EXPECT_TRUE(has(names, "AlphaSvc"));
  EXPECT_TRUE(has(names, "ZetaSvc"));
  EXPECT_TRUE(has(shown, "Alpha display"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> none;
  EXPECT_NE(ListServices("NOSUCHHOST9", true, &none), 0u);
}

}  // namespace
}  // namespace designer
