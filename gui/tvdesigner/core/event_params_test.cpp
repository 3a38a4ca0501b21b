/*
 * Checks event box parameters in both directions: texts that must survive reading and storing,
 * forms that must be refused with a given code, and record fields the form has to carry. The table
 * rows each work on a new record, so one row cannot influence the next. The checks that follow a
 * table go deeper into one form, in places storing it twice to see which fields change. Rows that
 * break two rules at once pin down the order of the checks in StoreEventForm.
 */
#include "gui/tvdesigner/core/event_params.h"

#include <gtest/gtest.h>

namespace designer {
namespace {

// Sets only kind and para, so fields such as que and the extension keep the defaults of a new
// record.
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
    // Equal to para in each row, because reading and storing without an edit must change nothing.
    const char* written;
  };
  const Case kCases[] = {
      {"receive", jobnet::kKindEventReceive, "/T:30 A01", "/T:30 A01"},
      {"receive, long forms", jobnet::kKindEventReceive, "/NOLOG /TIMEOUT:30 A01", "/NOLOG /TIMEOUT:30 A01"},
      {"receive any event", jobnet::kKindEventReceive, "*", "*"},
      {"send", jobnet::kKindEventSend, "/S:HOST2 /Q:Q1 E01 \"done\"", "/S:HOST2 /Q:Q1 E01 \"done\""},
      {"send, quote in the message", jobnet::kKindEventSend, "/N E9 \"say \\\"hi\\\"\"", "/N E9 \"say \\\"hi\\\"\""},
      {"send, a message of two words", jobnet::kKindEventSend, "/S:HOST2 /Q:Q1 E01 \"all  done\"",
       "/S:HOST2 /Q:Q1 E01 \"all  done\""},
      {"receive, the longest time-out", jobnet::kKindEventReceive, "/T:4294967 A01", "/T:4294967 A01"},
  };
  for (const Case& c : kCases) {
    jobnet::BoxRecord r = EventBox(c.kind, c.para);
    EventForm f = EventFormFrom(r);
    EXPECT_TRUE(f.parsed) << c.what;
    // Stops the test on a refusal: r.para would then still hold the input, and the comparison
    // below would pass without anything having been written.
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
    // The expected return value of StoreEventForm, 0 for stored.
    int message;
  };
  // The rows leave abnormalEnd false, so the recovery check (66) cannot answer first. The limit
  // lies between 4294967 s, which is 4294967000 ms, and 4294968 s, which passes the 32-bit maximum
  // of 4294967295.
  const Case kCases[] = {
      {"no ID", false, "", "", 62},
      {"no ID, a time-out typed", false, "", "30", 62},
      {"ID with a sign", false, "A-1", "", 63},
      {"long ID", true, "ABCDE", "", 63},
      {"star to send", true, "*", "", 63},
      {"bad time-out", false, "A1", "3x", 64},
      {"time-out over 32 bits of milliseconds", false, "A1", "4294968", 64},
      {"time-out of seven nines", false, "A1", "9999999", 64},
      {"time-out checked before the ID", false, "A-1", "4294968", 64},
      {"the longest time-out", false, "A1", "4294967", 0},
      {"a time-out on a send box is no check", true, "A1", "9999999", 0},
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
  // Position 3 is stored as code 5. The recovery job below is a plain command, so its missing
  // parameters are no reason to refuse.
  f.action = 3;
  jobnet::BoxRecord r;
  r.kind = jobnet::kKindRecoveryDefined;
  r.Extension().rec_exec = "/opt/batch/fix.sh";
  ASSERT_EQ(StoreEventForm(f, &r), 0);
  EXPECT_EQ(r.endcond, 1);
  // The normal code is the single value 0, which is how "any other code takes the action" is
  // stored.
  EXPECT_EQ(r.norvLow, "0");
  EXPECT_EQ(r.norvForm, 1);
  EXPECT_EQ(r.errv, 5);
}

// A recovery action needs its recovery job before anything else is
// checked (66); the receive box does not ask for the job's command. The
// list shows a recovery by the alert or the mail job as that action.
TEST(EventParamsTest, ARecoveryActionNeedsItsRecoveryJob) {
  struct Case {
    const char* what;
    bool send;
    bool abnormal;
    int action;
    // Sets kKindRecoveryDefined independently of the command, so that a job can be defined and
    // still have no command.
    bool defined;
    const char* exec;
    const char* para;
    int message;
  };
  const Case kCases[] = {
      {"no recovery job", false, true, 3, false, "", "", 66},
      {"mail chosen, its dialog not completed", true, true, 5, false, "", "", 66},
      {"receive: a recovery job without a command", false, true, 3, true, "", "", 0},
      {"send: a recovery job without a command", true, true, 3, true, "", "", 66},
      {"the mail job without its parameters", true, true, 5, true, "TVMAILER", "", 66},
      {"the mail job", true, true, 5, true, "TVMAILER", "/T:ops@example.org", 0},
      {"no abnormal-end action: no check", false, false, 5, false, "", "", 0},
      {"a plain action: no check", true, true, 2, false, "", "", 0},
      {"checked before the event ID", false, true, 4, false, "", "", 66},
  };
  for (const Case& c : kCases) {
    EventForm f;
    f.send = c.send;
    // This row breaks two rules, no recovery job and no event ID, so the order decides between 66
    // and 62. It is picked by its name: renamed, it would get the ID E1 and pass without testing
    // the order.
    f.eventId = std::string(c.what) == "checked before the event ID" ? "" : "E1";
    f.abnormalEnd = c.abnormal;
    f.action = c.action;
    jobnet::BoxRecord r;
    if (c.defined) r.kind = jobnet::kKindRecoveryDefined;
    // The extension is touched only when a row has something to put in it, so the other rows also
    // cover a record on which nobody asked for one.
    if (*c.exec || *c.para) {
      r.Extension().rec_exec = c.exec;
      r.Extension().rec_para = c.para;
    }
    EXPECT_EQ(StoreEventForm(f, &r), c.message) << c.what;
  }
  struct Shown {
    std::int32_t errv;
    const char* exec;
    int position;
  };
  // For codes 5 and 6 the recovery command decides first, whatever its case: code 6 shows as 5
  // with "tvmailer" and as 4 with no command. Code 9 has no position and shows as 0.
  for (const Shown& c :
       {Shown{5, "tvalert", 6}, Shown{5, "TVMAILER", 5}, Shown{5, "/opt/fix.sh", 3}, Shown{6, "TVALERT", 6},
        Shown{6, "tvmailer", 5}, Shown{6, "", 4}, Shown{2, "", 2}, Shown{9, "", 0}}) {
    jobnet::BoxRecord r = EventBox(jobnet::kKindEventReceive, "A01");
    r.endcond = 1;
    r.errv = c.errv;
    r.Extension().rec_exec = c.exec;
    EXPECT_EQ(EventFormFrom(r).action, c.position) << c.errv << " " << c.exec;
  }
}

// Each row goes through quoting and back, so the two functions are held to the same rules for
// quotes and for a backslash at the end.
TEST(EventParamsTest, FreeTextIsQuotedWithBackslashes) {
  struct Case {
    const char* what;
    std::string text, quoted;
  };
  const Case kCases[] = {
      {"plain", "done", "\"done\""},
      {"a quote between two letters", "a\"b", "\"a\\\"b\""},
      {"a trailing backslash", "C:\\", "\"C:\\\\\""},
      {"empty", "", "\"\""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(QuoteStringParameter(c.text), c.quoted) << c.what;
    // Starts as "x" so that the empty row proves the text is cleared and not merely left alone.
    std::string back = "x";
    ASSERT_TRUE(UnquoteStringParameter(c.quoted, &back)) << c.what;
    EXPECT_EQ(back, c.text) << c.what;
  }
  std::string text;
  // The first text has no quotes and the second lacks the closing one; both ends are required.
  EXPECT_FALSE(UnquoteStringParameter("done", &text));
  EXPECT_FALSE(UnquoteStringParameter("\"done", &text));
  // A message not in quotes opens empty, and the dialog warns (67).
  EventForm f = EventFormFrom(EventBox(jobnet::kKindEventSend, "E01 done"));
  EXPECT_FALSE(f.parsed);
  EXPECT_TRUE(f.message.empty());
  // A message that cannot be read does not cost the ID that was read before it.
  EXPECT_EQ(f.eventId, "E01");
}

}  // namespace
// Reads from one record and stores into another, so the values found at the end can only have come
// through the form.
TEST(EventParamsTest, StandardOutputAndTheStartMethodAreKept) {
  jobnet::BoxRecord r;
  r.kind = jobnet::kKindEventReceive;
  r.para = "A01";
  // The overwrite bit reads as append false, and both bits have to come out again when the form is
  // stored.
  r.outFlags = jobnet::kOutWatch | jobnet::kOutOverwrite;
  r.outfile = "/var/log/wait.out";
  r.exectype = 2;
  EventForm f = EventFormFrom(r);
  EXPECT_TRUE(f.watch);
  EXPECT_FALSE(f.append);
  EXPECT_EQ(f.outfile, "/var/log/wait.out");
  EXPECT_EQ(f.startMethod, 2);
  jobnet::BoxRecord back;
  back.kind = jobnet::kKindEventReceive;
  ASSERT_EQ(StoreEventForm(f, &back), 0);
  EXPECT_EQ(back.outFlags, r.outFlags);
  EXPECT_EQ(back.outfile, r.outfile);
  EXPECT_EQ(back.exectype, 2);
  // A box without a direction counts as appended, not watched.
  jobnet::BoxRecord fresh;
  // With an empty para the form has no event ID; reading does not complain about that, storing
  // would return 62.
  fresh.kind = jobnet::kKindEventSend;
  f = EventFormFrom(fresh);
  EXPECT_FALSE(f.watch);
  EXPECT_TRUE(f.append);
}

}  // namespace designer

namespace designer {
namespace {
// The parameter words read back at their edges: quoted server and queue
// values, the box's own queue where no /Q: is given, a later plain word as
// the event ID, words that cannot be taken back; and the fixed values OK
// writes (the command, the long spelling kept, the end code 0).
TEST(EventParamsTest, ParameterWordsReadBackAtTheirEdges) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    const char* para;
    // The box's own queue, set in the record beside the parameter text; the form shows it when no
    // /Q option is read.
    const char* que;
    const char* server;
    const char* queue;
    const char* id;
    const char* message;
    bool parsed;
  };
  // An ID of five characters is dropped, not cut to four. In the time-out rows only the option is
  // refused, and the ID after it is still read.
  const Case kCases[] = {
      {"quoted server", jobnet::kKindEventSend, "/S:\"HOST2\" E01", "", "HOST2", "", "E01", "", true},
      {"quoted queue", jobnet::kKindEventSend, "/Q:\"Q1\" E01", "", "", "Q1", "E01", "", true},
      {"own queue without /Q", jobnet::kKindEventSend, "E01", "OWNQ", "", "OWNQ", "E01", "", true},
      {"five-char id", jobnet::kKindEventSend, "ABCDE", "", "", "", "", "", false},
      {"unquoted message", jobnet::kKindEventSend, "E01 hello", "", "", "", "E01", "", false},
      {"receive two words", jobnet::kKindEventReceive, "A1 B2", "", "", "", "B2", "", true},
      {"receive own queue", jobnet::kKindEventReceive, "A1", "RQ", "", "RQ", "A1", "", true},
      // A time-out word without digits is no time-out: the dialog warns (67).
      {"empty long time-out", jobnet::kKindEventReceive, "/TIMEOUT: A1", "", "", "", "A1", "", false},
      {"empty short time-out", jobnet::kKindEventReceive, "/T: A1", "", "", "", "A1", "", false},
      {"time-out without a colon", jobnet::kKindEventReceive, "/T A1", "", "", "", "A1", "", false},
  };
  for (const Case& c : kCases) {
    jobnet::BoxRecord r;
    r.kind = c.kind;
    r.para = c.para;
    r.que = c.que;
    EventForm f = EventFormFrom(r);
    EXPECT_EQ(f.server, c.server) << c.what;
    EXPECT_EQ(f.queue, c.queue) << c.what;
    EXPECT_EQ(f.eventId, c.id) << c.what;
    EXPECT_EQ(f.message, c.message) << c.what;
    EXPECT_EQ(f.parsed, c.parsed) << c.what;
  }
  jobnet::BoxRecord r;
  r.kind = jobnet::kKindEventReceive;
  r.para = "/TIMEOUT:9 A1";
  EventForm f = EventFormFrom(r);
  EXPECT_TRUE(f.longTimeout);
  // Only the value changes here; longTimeout, set by the reading, makes the store write
  // "/TIMEOUT:" again.
  f.timeout = "5";
  ASSERT_EQ(StoreEventForm(f, &r), 0);
  EXPECT_EQ(r.para, "/TIMEOUT:5 A1");
  EXPECT_EQ(r.exec, "TVCATCH");
  EXPECT_EQ(r.endcond, 0);
  // Stored a second time into the same record, the form must switch the end rule on. The action is
  // still 0, so no recovery job is asked for.
  f.abnormalEnd = true;
  ASSERT_EQ(StoreEventForm(f, &r), 0);
  EXPECT_EQ(r.endcond, 1);
  EXPECT_EQ(r.norvForm, 1);
  EXPECT_EQ(r.norvLow, "0");
  EXPECT_EQ(r.codeRadix, 1);
}
}  // namespace
}  // namespace designer
