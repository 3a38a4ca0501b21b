#include "services/tvplansvc/tvplanlib/pitch_journal.h"

#include <gtest/gtest.h>

#include "libs/plancommon/schedule_model.h"
#include "tests/support/machine_root.h"

namespace tvss {
namespace {

// What a start reads of the journal a service left: killed (UP lines, the
// last one counting, and the runs its pitcher made), stopped (END), or
// killed in the middle of a line (the torn line passed over).
TEST(PitchJournal, AStartReadsWhatTheLastRunLeft) {
  struct Case {
    const char* name;
    std::string text;
    bool clean;
    std::time_t awaiting;
    std::size_t runs;
  } const kCases[] = {
      {"killed", EncodeUp(1000, 1080) + EncodeRun({3, 1080, kRunSubmitted, 41}) + EncodeUp(1000, 1140), false, 1140, 1},
      {"stopped", EncodeUp(1000, 1080) + kJournalEnd, true, 1080, 0},
      {"torn", EncodeUp(1000, 1080) + EncodeRun({3, 1080, kRunSubmitted, 41}) + "RUN 4 10", false, 1080, 1},
      {"damaged", "UP x y\n" + EncodeUp(1000, 1080) + "RUN a b c d\n", false, 1080, 0},
      // A submission's outcome takes the place of its line written before
      // it; one without an outcome was under way (status 0).
      {"under way",
       EncodeUp(1000, 1080) + EncodeRun({3, 1080, 0, 0}) + EncodeRun({3, 1080, kRunSubmitted, 41}) +
           EncodeRun({4, 1080, 0, 0}),
       false, 1080, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PitchJournalState s = DecodePitchJournal(c.text);
    EXPECT_EQ(s.clean, c.clean);
    EXPECT_EQ(s.awaiting, c.awaiting);
    ASSERT_EQ(s.runs.size(), c.runs);
    if (c.runs != 0) {
      EXPECT_EQ(s.runs[0].entry, 3u);
      EXPECT_EQ(s.runs[0].job_no, 41u);
      EXPECT_EQ(s.runs[0].status, kRunSubmitted);
    }
    if (c.runs == 2) {
      EXPECT_EQ(s.runs[1].entry, 4u);
      EXPECT_EQ(s.runs[1].status, 0u);
    }
    EXPECT_EQ(s.DueWhileUp(1080), !c.clean);
    EXPECT_FALSE(s.DueWhileUp(999));
  }
  // No journal: a first start, nothing to take in.
  tvtest::TempDir dir;
  EXPECT_TRUE(PitchJournal::Read(dir.path() + "/none").clean);
}

// The journal as the service keeps it: the UP line written over in place,
// the runs appended, a commit cutting them, a stop ending it.
TEST(PitchJournal, TheServiceKeepsItShort) {
  tvtest::TempDir dir;
  const std::string path = dir.path() + "/" + kPitchJournalFile;
  PitchJournal j;
  j.Begin(path, 1000, 1020);
  j.Awaiting(1080);
  j.Made({7, 1080, kRunSubmitted, 12});
  j.Made({8, 1080, kRunFailed, 0});
  PitchJournalState s = PitchJournal::Read(path);
  EXPECT_FALSE(s.clean);
  EXPECT_EQ(s.up_since, 1000);
  EXPECT_EQ(s.awaiting, 1080);
  ASSERT_EQ(s.runs.size(), 2u);
  EXPECT_EQ(s.runs[1].entry, 8u);
  EXPECT_EQ(s.runs[1].status, kRunFailed);
  j.Committed();
  j.Awaiting(1140);
  s = PitchJournal::Read(path);
  EXPECT_TRUE(s.runs.empty());
  EXPECT_EQ(s.awaiting, 1140);
  EXPECT_EQ(tvtest::ReadFile(path), EncodeUp(1000, 1140));
  j.End();
  EXPECT_TRUE(PitchJournal::Read(path).clean);
}

}  // namespace
}  // namespace tvss
