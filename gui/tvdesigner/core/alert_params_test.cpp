/*
 * Checks that alert forms and parameter text convert into each other, and what StoreAlertBox fills
 * in or refuses. One table builds text from forms and reads it back, a second reads handwritten
 * texts, and the last part stores a form first without and then with a message.
 */
#include "gui/tvdesigner/core/alert_params.h"

#include <gtest/gtest.h>

namespace designer {
namespace {

TEST(AlertParamsTest, TheParameterTextAndItsReading) {
  struct Case {
    const char* what;
    int level;
    bool console, pager;
    const char* message;
    const char* para;
  };
  const Case kCases[] = {
      {"error alone", 2, false, false, "disk full", "/E \"disk full\""},
      {"warning to both", 1, true, true, "late", "/M /P /W \"late\""},
      {"quotes dropped", 0, false, false, "say \"hi\"", "/I \"say hi\""},
  };
  for (const Case& c : kCases) {
    AlertForm f;
    f.level = c.level;
    f.console = c.console;
    f.pager = c.pager;
    f.message = c.message;
    std::string p = BuildAlertParameters(f);
    EXPECT_EQ(p, c.para) << c.what;
    AlertForm back = AlertFormFromParameters("", p, "");
    EXPECT_EQ(back.level, c.level) << c.what;
    EXPECT_EQ(back.console, c.console) << c.what;
    // Building again from the form read back covers the message and the pager too. The message
    // cannot be compared with the case's own, since say "hi" comes back as say hi.
    EXPECT_EQ(BuildAlertParameters(back), p) << c.what;
  }
  EXPECT_EQ(AlertFormFromParameters("", "/W /E \"x\"", "").level, 2) << "an error wins over a warning";
  // The message runs from the first to the last double quote.
  struct Reading {
    const char *para, *message;
  };
  // The third text has a single quote, which is both the first and the last, so no message lies
  // between.
  const Reading kReadings[] = {
      {"/I \"a \"b\" c\"", "a \"b\" c"},
      {"/I \"plain\"", "plain"},
      {"/I \"one", ""},
      {"/I none", ""},
  };
  for (const Reading& c : kReadings) EXPECT_EQ(AlertFormFromParameters("", c.para, "").message, c.message) << c.para;
  AlertForm empty = AlertFormFromParameters("", "", "");
  EXPECT_EQ(empty.level, 0);
  EXPECT_FALSE(empty.name.empty()) << "the default name";
  jobnet::BoxRecord r;
  EXPECT_EQ(StoreAlertBox(empty, &r), 92) << "no message";
  AlertForm ok = empty;
  ok.message = "m";
  ASSERT_EQ(StoreAlertBox(ok, &r), 0);
  EXPECT_EQ(r.exec, "TVALERT");
  EXPECT_EQ(r.endcond, 1);
  EXPECT_EQ(r.norvLow, "0");
  EXPECT_EQ(r.norvHigh, "0");
  EXPECT_EQ(r.codeRadix, 1);
}

}  // namespace
}  // namespace designer
