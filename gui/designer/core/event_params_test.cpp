/*
 * Checks the passage between the record of an event box and the form that edits it: EventFormFrom
 * fills a form from a record, and StoreEventForm writes a form into a record and returns 0 or a
 * message number. The tests either take a record through both and compare, or fill a form by hand
 * and look at what the store makes of it.
 */
#include "gui/designer/core/event_params.h"

#include <gtest/gtest.h>

namespace designer {
namespace {

jobnet::BoxRecord EventBox(std::uint32_t kind, const std::string& para) {
  jobnet::BoxRecord r;
  r.kind = kind;
  r.para = para;
  return r;
}

TEST(EventParamsTest, ParametersReadBackInTheSpellingTheyHad) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    const char* para;
    const char* written;
  };
  // The spelling has to survive the form: /T:30 and /TIMEOUT:30 each come back as typed. In the
  // last row each doubled quote stands for one quote in the message and must be doubled again on
  // writing.
  const Case kCases[] = {
      {"receive", jobnet::kKindEventReceive, "/T:30 A01", "/T:30 A01"},
      {"receive, long forms", jobnet::kKindEventReceive, "/NOLOG /TIMEOUT:30 A01", "/NOLOG /TIMEOUT:30 A01"},
      {"receive any event", jobnet::kKindEventReceive, "*", "*"},
      {"send", jobnet::kKindEventSend, "/S:HOST2 /Q:Q1 E01 \"done\"", "/S:HOST2 /Q:Q1 E01 \"done\""},
      {"send, quote in the message", jobnet::kKindEventSend, "/N E9 \"say \"\"hi\"\"\"", "/N E9 \"say \"\"hi\"\"\""},
  };
  for (const Case& c : kCases) {
    jobnet::BoxRecord r = EventBox(c.kind, c.para);
    EventForm f = EventFormFrom(r);
    EXPECT_TRUE(f.parsed) << c.what;
    ASSERT_EQ(StoreEventForm(f, &r), 0) << c.what;
    EXPECT_EQ(r.para, c.written) << c.what;
    EXPECT_EQ(r.exec, c.kind == jobnet::kKindEventSend ? "TVEMIT" : "TVCATCH") << c.what;
  }
  jobnet::BoxRecord send = EventBox(jobnet::kKindEventSend, "/Q:Q1 E01");
  EventForm f = EventFormFrom(send);
  ASSERT_EQ(StoreEventForm(f, &send), 0);
  EXPECT_TRUE(send.que.empty()) << "the destination queue lives in the parameters";
}

TEST(EventParamsTest, BadValuesAreRefusedAndTheEndRuleIsExitCodeZero) {
  struct Case {
    const char* what;
    bool send;
    std::string id, timeout;
    int message;
  };
  // 62 answers a missing ID, 63 a bad one, 64 a bad time-out. The star is refused only for
  // sending; the test above stores it for a receive box. A1 is a valid ID, so the time-out alone
  // is at fault.
  const Case kCases[] = {
      {"no ID", false, "", "", 62},        {"ID with a sign", false, "A-1", "", 63}, {"long ID", true, "ABCDE", "", 63},
      {"star to send", true, "*", "", 63}, {"bad time-out", false, "A1", "3x", 64},
  };
  for (const Case& c : kCases) {
    EventForm f;
    f.send = c.send;
    f.eventId = c.id;
    f.timeout = c.timeout;
    jobnet::BoxRecord r;
    EXPECT_EQ(StoreEventForm(f, &r), c.message) << c.what;
  }
  EventForm f;
  f.eventId = "E1";
  f.abnormalEnd = true;
  // Action 3 is stored as errv 5: the two numberings differ, so neither may be copied into the
  // other.
  f.action = 3;
  jobnet::BoxRecord r;
  ASSERT_EQ(StoreEventForm(f, &r), 0);
  EXPECT_EQ(r.endcond, 1);
  EXPECT_EQ(r.norvLow, "0");
  EXPECT_EQ(r.norvForm, 1);
  EXPECT_EQ(r.errv, 5);
}

}  // namespace
TEST(EventParamsTest, StandardOutputAndTheStartMethodAreKept) {
  jobnet::BoxRecord r;
  r.kind = jobnet::kKindEventReceive;
  r.para = "A01";
  r.outFlags = jobnet::kOutWatch | jobnet::kOutOverwrite;
  r.outfile = "/var/log/wait.out";
  r.exectype = 2;
  EventForm f = EventFormFrom(r);
  EXPECT_TRUE(f.watch);
  EXPECT_FALSE(f.append);
  EXPECT_EQ(f.outfile, "/var/log/wait.out");
  EXPECT_EQ(f.startMethod, 2);
  // A second record, since storing back into r would pass even if StoreEventForm left these fields
  // alone.
  jobnet::BoxRecord back;
  back.kind = jobnet::kKindEventReceive;
  ASSERT_EQ(StoreEventForm(f, &back), 0);
  EXPECT_EQ(back.outFlags, r.outFlags);
  EXPECT_EQ(back.outfile, r.outfile);
  EXPECT_EQ(back.exectype, 2);
  // A box without a direction counts as appended, not watched.
  jobnet::BoxRecord fresh;
  fresh.kind = jobnet::kKindEventSend;
  f = EventFormFrom(fresh);
  EXPECT_FALSE(f.watch);
  EXPECT_TRUE(f.append);
}

}  // namespace designer
