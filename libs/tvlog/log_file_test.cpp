#include "libs/tvlog/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace {

using platform::DWORD;
using platform::LONG;

constexpr DWORD kSlot = 2048;
constexpr const char* kVersion = "07.10";
constexpr const char* kDayKey = "SOFTWARE\\TestSuite\\TVOPSVC\\DAY";

// Exposes the protected members the tests need.
class TestLog : public CTvmLogFile {
 public:
  using CTvmLogFile::DayInfoSet;
  using CTvmLogFile::GetStartSeekPos;
  using CTvmLogFile::WriteBlock;
};

// A record whose every field follows from (job, tag), so that a torn or
// mixed record is recognised.
tagTAV_LOGINFO MakeRecord(DWORD job, DWORD tag = 0) {
  tagTAV_LOGINFO r{};
  r.JobNo = job;
  r.Status = tag;
  r.ExitCode = job * 7 + tag;
  r.StartTime = job ^ 0x5A5A5A5Au;
  std::snprintf(r.UserName, sizeof r.UserName, "user%u", job);
  std::snprintf(r.Command, sizeof r.Command, "/bin/job%u --tag=%u", job, tag);
  std::snprintf(r.OutputFile, sizeof r.OutputFile, "/var/out/%08x.tmp", job);
  std::snprintf(r.Parameters, sizeof r.Parameters, "p%u-%u", job, tag);
  std::memset(r.ConditionText1, static_cast<int>(job & 0xFF), sizeof r.ConditionText1);
  r.RecordSize = static_cast<platform::WORD>(766 + std::strlen(r.OutputFile) + 1 + std::strlen(r.Parameters) + 1);
  return r;
}

bool Intact(const tagTAV_LOGINFO& r) {
  tagTAV_LOGINFO want = MakeRecord(r.JobNo, r.Status);
  return std::memcmp(&want, &r, sizeof r) == 0;
}

std::string Bytes(const std::string& path) { return tvtest::ReadFile(path); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void Patch(const std::string& path, long offset, const void* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data, size, offset), static_cast<ssize_t>(size));
  ::close(fd);
}

struct Seen {
  LONG pos;
  DWORD job;
  bool operator==(const Seen&) const = default;
};

DWORD CollectSorted(CTvmLogFile*, tagTAV_LOGINFO* r, LONG pos, void* data) {
  static_cast<std::vector<Seen>*>(data)->push_back({pos, r->JobNo});
  return 0;
}
DWORD CollectReverse(tagTAV_LOGINFO* r, void* data) {
  static_cast<std::vector<Seen>*>(data)->push_back({0, r->JobNo});
  return 0;
}
DWORD CollectRuns(CTvmLogFile*, tagTAV_LOGINFO* first, DWORD slots, LONG pos, void* data) {
  auto* out = static_cast<std::vector<Seen>*>(data);
  const char* at = reinterpret_cast<const char*>(first);
  for (DWORD i = 0; i < slots; ++i, at += kSlot) {
    auto* r = reinterpret_cast<const tagTAV_LOGINFO*>(at);
    if (r->RecordSize != 0) out->push_back({static_cast<LONG>(pos + i * kSlot), r->JobNo});
  }
  return 0;
}

std::vector<Seen> Sorted(CTvmLogFile& log, LONG start, DWORD* result = nullptr) {
  std::vector<Seen> seen;
  DWORD r = log.SortedForeachRecord(CollectSorted, &seen, start);
  if (result != nullptr) *result = r;
  return seen;
}
std::vector<Seen> Reverse(CTvmLogFile& log) {
  std::vector<Seen> seen;
  EXPECT_EQ(log.ReverseForeachRecord(CollectReverse, &seen), 0u);
  return seen;
}
std::vector<Seen> Runs(CTvmLogFile& log, LONG start) {
  std::vector<Seen> seen;
  EXPECT_EQ(log.SortedForeachBlock(CollectRuns, &seen, start), 0u);
  return seen;
}

// Each test has its own machine root, so the day index lands in its own
// registry.
class JobLogTest : public tvtest::MachineRootTest {
 protected:
  std::string Path(const std::string& name = "TAVOWATCH.LOG") const { return dir_.path() + "/" + name; }
  // A new log of `max` records with `count` records appended.
  void Make(TestLog& log, DWORD max, DWORD count, const std::string& name = "TAVOWATCH.LOG") {
    DWORD made = max;
    ASSERT_EQ(log.Create(Path(name).c_str(), &made, kVersion, kDayKey), 0u);
    ASSERT_EQ(made, max);
    for (DWORD i = 1; i <= count; ++i) {
      tagTAV_LOGINFO r = MakeRecord(i);
      LONG pos = 0;
      ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
    }
  }
  tagTAV_LOGHEDREC Header(CTvmLogFile& log) {
    tagTAV_LOGHEDREC h{};
    EXPECT_EQ(log.GetHeader(&h), 0u);
    return h;
  }

  tvtest::TempDir dir_;
};

// ---- the ring and its walks ------------------------------------------------

// The ring as it must be: slot numbers of the records, oldest first.
struct Model {
  DWORD max;
  std::deque<Seen> ring;
  DWORD appended = 0;
  void Append(DWORD job) {
    LONG pos = ring.size() < max ? static_cast<LONG>((ring.size() + 1) * kSlot) : ring.front().pos;
    if (ring.size() == max) ring.pop_front();
    ring.push_back({pos, job});
  }
  std::vector<Seen> From(size_t index) const { return {ring.begin() + index, ring.end()}; }
};

struct RingCase {
  DWORD max;
  DWORD seeded;    // records laid down directly
  DWORD appended;  // records appended through UpdateRecord behind them
};

class RingWalkTest : public JobLogTest, public ::testing::WithParamInterface<RingCase> {};

// Lays the model's state of `seeded` appends into the file in one pass.
void Seed(TestLog& log, Model& model, DWORD seeded) {
  for (DWORD j = 1; j <= seeded; ++j) model.Append(j);
  std::vector<char> slots(static_cast<size_t>(model.max) * kSlot, 0);
  for (const Seen& s : model.ring) {
    tagTAV_LOGINFO r = MakeRecord(s.job);
    std::memcpy(&slots[(s.pos / kSlot - 1) * kSlot], &r, sizeof r);
  }
  DWORD done = 0;
  ASSERT_EQ(log.WriteBlock(slots.data(), model.max, &done, kSlot), 0u);
  tagTAV_LOGHEDREC h{};
  ASSERT_EQ(log.GetHeader(&h), 0u);
  h.RecordCount = static_cast<DWORD>(model.ring.size());
  const bool full = model.ring.size() == model.max;
  h.NextSeekPos = full ? (model.ring.front().pos) : static_cast<LONG>((model.ring.size() + 1) * kSlot);
  if (h.NextSeekPos >= static_cast<LONG>((model.max + 1) * kSlot)) h.NextSeekPos = kSlot;
  h.StartSeekPos = full ? h.NextSeekPos : kSlot;
  ASSERT_EQ(log.SetHeader(&h), 0u);
}

TEST_P(RingWalkTest, WalksFollowTheRing) {
  const RingCase c = GetParam();
  TestLog log;
  Make(log, c.max, 0);
  Model model{c.max, {}};
  Seed(log, model, c.seeded);
  for (DWORD j = c.seeded + 1; j <= c.seeded + c.appended; ++j) {
    const bool full = model.ring.size() == c.max;
    const Seen oldest = full ? model.ring.front() : Seen{0, 0};
    model.Append(j);
    tagTAV_LOGINFO r = MakeRecord(j), gone;
    LONG pos = 0;
    ASSERT_EQ(log.UpdateRecord(&r, &pos, &gone), 0u);
    ASSERT_EQ(pos, model.ring.back().pos) << "append " << j;
    EXPECT_EQ(gone.JobNo, oldest.job);  // the displaced record is handed back
    if (full) {
      EXPECT_TRUE(Intact(gone));
    }
  }

  // Header as the ring says.
  tagTAV_LOGHEDREC h = Header(log);
  const bool full = model.ring.size() == c.max;
  EXPECT_EQ(h.RecordCount, model.ring.size());
  const LONG next = full ? model.ring.front().pos
                         : static_cast<LONG>((model.ring.size() + 1) * kSlot) % static_cast<LONG>((c.max + 1) * kSlot);
  EXPECT_EQ(h.NextSeekPos, next == 0 ? static_cast<LONG>(kSlot) : next);
  EXPECT_EQ(h.StartSeekPos, full ? h.NextSeekPos : static_cast<LONG>(kSlot));

  // Oldest first from the oldest, from each of a few records, and from a
  // position that names nothing.
  EXPECT_EQ(Sorted(log, -1), model.From(0));
  EXPECT_EQ(Runs(log, -1), model.From(0));
  EXPECT_EQ(Sorted(log, 0), model.From(0));
  for (size_t i : {size_t{1}, model.ring.size() / 2, model.ring.size() - 1}) {
    if (model.ring.empty() || i >= model.ring.size()) continue;
    EXPECT_EQ(Sorted(log, model.ring[i].pos), model.From(i)) << "from index " << i;
    EXPECT_EQ(Runs(log, model.ring[i].pos), model.From(i)) << "from index " << i;
  }
  if (!full) {
    DWORD result = 1;
    EXPECT_TRUE(Sorted(log, h.NextSeekPos, &result).empty());
    EXPECT_EQ(result, 0u);
  }
  // A position inside a slot starts at that slot's record; below the first
  // slot, or past the start of the last used one, at the oldest.
  if (!model.ring.empty()) {
    const LONG used_end = static_cast<LONG>(model.ring.size() * kSlot);
    for (size_t i : {size_t{0}, model.ring.size() / 2}) {
      const LONG inside = model.ring[i].pos + 100;
      const std::vector<Seen> want = inside > used_end ? model.From(0) : model.From(i);
      EXPECT_EQ(Sorted(log, inside), want) << "inside slot of index " << i;
      EXPECT_EQ(Runs(log, inside), want) << "inside slot of index " << i;
    }
    EXPECT_EQ(Sorted(log, 2047), model.From(0));
    if (full) {
      EXPECT_EQ(Sorted(log, static_cast<LONG>((model.ring.size() + 1) * kSlot)), model.From(0));
    }
  }

  // Newest first.
  std::vector<Seen> reverse;
  for (auto it = model.ring.rbegin(); it != model.ring.rend(); ++it) reverse.push_back({0, it->job});
  EXPECT_EQ(Reverse(log), reverse);

  // Every record by its job number; the newest when a job has two.
  for (size_t i : {size_t{0}, model.ring.size() - 1}) {
    if (model.ring.empty()) break;
    tagTAV_LOGINFO found{};
    ASSERT_EQ(log.QueryRecord(model.ring[i].job, &found), 0u);
    EXPECT_TRUE(Intact(found));
    EXPECT_EQ(found.JobNo, model.ring[i].job);
  }
  tagTAV_LOGINFO none{};
  EXPECT_EQ(log.QueryRecord(999999, &none), CTvmLogFile::kNotFound);
}

const RingCase kRingCases[] = {
    {3, 0, 0},       {3, 0, 2},       {3, 0, 3},        {3, 0, 4},         {3, 0, 8},
    {1000, 995, 10}, {1000, 1000, 3}, {1500, 1490, 20}, {1500, 1500, 760}, {2500, 4990, 20},
};
INSTANTIATE_TEST_SUITE_P(Rings, RingWalkTest, ::testing::ValuesIn(kRingCases));

TEST_F(JobLogTest, NewLogIsHeaderAndZeroBlocks) {
  TestLog log;
  DWORD max = 1500;
  ASSERT_EQ(log.Create(Path().c_str(), &max, kVersion, kDayKey), 0u);
  EXPECT_EQ(max, 1500u);
  const std::string bytes = Bytes(Path());
  ASSERT_EQ(bytes.size(), 2048u + 2u * 2048000u);
  // count 0, start 2048, next 2048, reserved 0, versions, max 1500, slot 2048.
  const unsigned char header[40] = {0,   0,   0,   0, 0,    8,    0,   0,   0,   8,   0,   0, 0,   0,
                                    0,   0,   0,   0, 0,    0,    '0', '7', '.', '1', '0', 0, '0', '7',
                                    '.', '1', '0', 0, 0xDC, 0x05, 0,   0,   0,   8,   0,   0};
  EXPECT_EQ(std::memcmp(bytes.data(), header, sizeof header), 0);
  EXPECT_EQ(bytes.find_first_not_of('\0', sizeof header), std::string::npos);

  // An existing log is never replaced.
  CTvmLogFile again;
  DWORD max2 = 10;
  EXPECT_EQ(again.Create(Path().c_str(), &max2, "08.00", kDayKey), 6u);
  EXPECT_EQ(Bytes(Path()), bytes);
  EXPECT_FALSE(again.IsOpened());

  // A missing folder is told apart from a missing file.
  EXPECT_EQ(again.Open(Path("none.LOG").c_str(), 10, kVersion, kDayKey), 2u);
  EXPECT_EQ(again.Open((dir_.path() + "/no/TAVOWATCH.LOG").c_str(), 10, kVersion, kDayKey), 3u);
}

TEST_F(JobLogTest, FourAppendsIntoThreeSlots) {
  TestLog log;
  Make(log, 3, 0);
  const LONG want[] = {2048, 4096, 6144, 2048};
  tagTAV_LOGINFO gone;
  for (DWORD j = 1; j <= 4; ++j) {
    tagTAV_LOGINFO r = MakeRecord(j);
    LONG pos = 0;
    ASSERT_EQ(log.UpdateRecord(&r, &pos, &gone), 0u);
    EXPECT_EQ(pos, want[j - 1]);
  }
  EXPECT_EQ(gone.JobNo, 1u);
  tagTAV_LOGHEDREC h = Header(log);
  EXPECT_EQ(h.RecordCount, 3u);
  EXPECT_EQ(h.NextSeekPos, 4096);
  EXPECT_EQ(h.StartSeekPos, 4096);
  EXPECT_EQ(log.GetStartSeekPos(), 4096);
  EXPECT_EQ(Sorted(log, -1), (std::vector<Seen>{{4096, 2}, {6144, 3}, {2048, 4}}));
  EXPECT_EQ(Reverse(log), (std::vector<Seen>{{0, 4}, {0, 3}, {0, 2}}));

  // File order hands out the whole first block, unused slots as zeros.
  std::vector<Seen> all;
  ASSERT_EQ(log.ForeachRecord(CollectSorted, &all), 0u);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), (Seen{2048, 4}));
  EXPECT_EQ(all[2], (Seen{6144, 3}));
  EXPECT_EQ(all.back(), (Seen{2048000, 0}));

  // The same job rewrites its slot; a position that now holds another job
  // appends instead of overwriting it.
  tagTAV_LOGINFO r = MakeRecord(3, 1);
  LONG pos = 6144;
  ASSERT_EQ(log.UpdateRecord(&r, &pos, &gone), 0u);
  EXPECT_EQ(pos, 6144);
  EXPECT_EQ(gone.JobNo, 0u);
  EXPECT_EQ(Header(log).NextSeekPos, 4096);
  r = MakeRecord(1, 1);
  pos = 2048;  // job 1 was there, job 4 is now
  ASSERT_EQ(log.UpdateRecord(&r, &pos, &gone), 0u);
  EXPECT_EQ(pos, 4096);
  EXPECT_EQ(gone.JobNo, 2u);
  tagTAV_LOGINFO back{};
  ASSERT_EQ(log.ReadRecord(&back, 2048), 0u);
  EXPECT_EQ(back.JobNo, 4u);

  // Positions outside the ring and records without a length are refused.
  EXPECT_EQ(log.ReadRecord(&back, 3000), 87u);
  EXPECT_EQ(log.WriteRecord(&r, 8192), 87u);
  EXPECT_EQ(log.ReadRecord(&back, 2048 * 2000), 38u);
  tagTAV_LOGINFO blank{};
  pos = 0;
  EXPECT_EQ(log.UpdateRecord(&blank, &pos, nullptr), 87u);

  // Clear empties the header only; the next record goes to slot 1.
  ASSERT_EQ(log.Clear("07.20"), 0u);
  h = Header(log);
  EXPECT_EQ(h.RecordCount, 0u);
  EXPECT_EQ(h.StartSeekPos, 2048);
  EXPECT_EQ(h.MaxRecordCount, 3u);
  EXPECT_STREQ(h.CreateVersion, "07.20");
  EXPECT_TRUE(Sorted(log, -1).empty());
  ASSERT_EQ(log.ReadRecord(&back, 4096), 0u);
  EXPECT_EQ(back.JobNo, 1u);
  r = MakeRecord(9);
  pos = 0;
  ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
  EXPECT_EQ(pos, 2048);
  // The slots behind the new record still hold the cleared ones: no walk
  // but the file-order one hands them out.
  EXPECT_EQ(Sorted(log, -1), (std::vector<Seen>{{2048, 9}}));
  EXPECT_EQ(Runs(log, -1), (std::vector<Seen>{{2048, 9}}));
  EXPECT_EQ(Reverse(log), (std::vector<Seen>{{0, 9}}));
}

// ---- damaged files -----------------------------------------------------------

struct HeaderCase {
  const char* name;
  long offset;  // where the bytes go (-1: cut the file to `size` bytes)
  std::string bytes;
  long size;
  DWORD result;  // of Open with maximum 10
};

std::string U32(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

const HeaderCase kHeaderCases[] = {
    {"version_07_00", 26, std::string("07.00\0", 6), 0, 0x60010020},
    {"version_04_00", 26, std::string("04.00\0", 6), 0, 0x60010030},
    {"version_empty", 26, std::string(6, '\0'), 0, 0x60010030},
    {"version_newer", 26, std::string("08.00\0", 6), 0, 0},
    {"other_maximum", 32, U32(20), 0, 0x60010001},
    {"count_over_maximum", 0, U32(11), 0, 0x60010001},
    {"start_inside_slot", 4, U32(3000), 0, 0x60010002},
    {"next_beyond_file", 8, U32(0x7FFFF800), 0, 0x60010004},
    {"reserved_position", 12, U32(1) + U32(5), 0, 0x60010008},
    {"slot_size_1024", 36, std::string("\x00\x04", 2), 0, 0x60010040},
    {"slot_size_0", 36, std::string(2, '\0'), 0, 0x60010046},
    {"cut_inside_header", -1, "", 20, 0x60010077},
    {"empty_file", -1, "", 0, 0x60010077},
};

class HeaderCheckTest : public JobLogTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderCheckTest, DamagedHeaderIsRefusedAndRefreshed) {
  const HeaderCase& c = GetParam();
  {
    TestLog log;
    Make(log, 10, 2);
  }
  if (c.offset >= 0) {
    Patch(Path(), c.offset, c.bytes.data(), c.bytes.size());
  } else {
    ASSERT_EQ(::truncate(Path().c_str(), c.size), 0);
  }
  const std::string damaged = Bytes(Path());

  CTvmLogFile log;
  ASSERT_EQ(log.Open(Path().c_str(), 10, kVersion, kDayKey), c.result);
  if (c.result == 0) {
    EXPECT_EQ(Sorted(log, -1).size(), 2u);
    return;
  }
  // The file stays open; everything reports the damage until Refresh.
  EXPECT_TRUE(log.IsOpened());
  tagTAV_LOGINFO r = MakeRecord(5);
  LONG pos = 0;
  EXPECT_EQ(log.ReadRecord(&r, 2048), c.result);
  EXPECT_EQ(log.UpdateRecord(&r, &pos, nullptr), c.result);
  DWORD result = 0;
  Sorted(log, -1, &result);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Bytes(Path()), damaged);  // nothing was written to it

  DWORD max = 10;
  ASSERT_EQ(log.Refresh(&max, kVersion), 0u);
  EXPECT_EQ(max, 10u);
  // The damaged file is kept under a name of its own; the records of its
  // intact slots go on in the new log (none when the file was cut).
  const std::string copy = log.LastDamagedCopy();
  EXPECT_EQ(copy.rfind(Path("TAVOWATCH."), 0), 0u) << copy;
  EXPECT_EQ(copy.substr(copy.size() - 4), ".BAK");
  EXPECT_EQ(Bytes(copy), damaged);
  std::vector<Seen> kept;
  if (c.offset >= 0) kept = {{2048, 1}, {4096, 2}};
  EXPECT_EQ(Sorted(log, -1), kept);
  EXPECT_EQ(log.LastCarried(), kept.size());
  ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
  EXPECT_EQ(pos, static_cast<LONG>((kept.size() + 1) * kSlot));
  log.Close();

  CTvmLogFile reopened;
  ASSERT_EQ(reopened.Open(Path().c_str(), 10, kVersion, kDayKey), 0u);
  kept.push_back({pos, 5});
  EXPECT_EQ(Sorted(reopened, -1), kept);
  tagTAV_LOGINFO back{};
  ASSERT_EQ(reopened.QueryRecord(2, &back), c.offset >= 0 ? 0u : CTvmLogFile::kNotFound);
  if (c.offset >= 0) {
    EXPECT_TRUE(Intact(back));
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderCheckTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each damage keeps its own copy; slots that no longer hold a record stay
// behind, and a smaller log keeps the newest records.
TEST_F(JobLogTest, RepeatedDamageKeepsEveryCopyAndTheIntactRecords) {
  {
    TestLog log;
    Make(log, 10, 6);
  }
  std::string junk(1428, '\xA7');
  Patch(Path(), 3 * kSlot, junk.data(), junk.size());  // job 3's slot
  std::vector<std::string> copies;
  for (int round = 0; round < 2; ++round) {
    Patch(Path(), 0, std::string(40, '\0').data(), 40);  // the header is gone
    const std::string damaged = Bytes(Path());
    CTvmLogFile log;
    ASSERT_NE(log.Open(Path().c_str(), 10, kVersion, kDayKey), 0u);
    DWORD max = round == 0 ? 10 : 3;
    ASSERT_EQ(log.Refresh(&max, kVersion), 0u);
    copies.push_back(log.LastDamagedCopy());
    EXPECT_EQ(Bytes(copies.back()), damaged);
    if (round == 0) {
      EXPECT_EQ(Sorted(log, -1), (std::vector<Seen>{{2048, 1}, {4096, 2}, {6144, 4}, {8192, 5}, {10240, 6}}));
    } else {
      EXPECT_EQ(Sorted(log, -1), (std::vector<Seen>{{2048, 4}, {4096, 5}, {6144, 6}}));
      EXPECT_EQ(Header(log).MaxRecordCount, 3u);
    }
  }
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_NE(copies[0], copies[1]);
  EXPECT_TRUE(Exists(copies[0]));
  EXPECT_TRUE(Exists(copies[1]));
  EXPECT_FALSE(Exists(Path("TAVOWATCH.BAK")));
}

TEST_F(JobLogTest, BadSlotsAreNeverHandedOut) {
  TestLog log;
  Make(log, 5, 3);
  // Slot 2: bytes that are no record. Slot 3: a user name without its end.
  std::string junk(1428, '\xA7');
  Patch(Path(), 2 * kSlot, junk.data(), junk.size());
  std::string name(41, 'A');
  Patch(Path(), 3 * kSlot + offsetof(tagTAV_LOGINFO, UserName), name.data(), name.size());

  EXPECT_EQ(Sorted(log, -1), (std::vector<Seen>{{2048, 1}, {6144, 3}}));
  EXPECT_EQ(Runs(log, -1), (std::vector<Seen>{{2048, 1}, {6144, 3}}));
  EXPECT_EQ(Reverse(log), (std::vector<Seen>{{0, 3}, {0, 1}}));
  tagTAV_LOGINFO r{};
  EXPECT_EQ(log.ReadRecord(&r, 4096), 13u);
  EXPECT_EQ(r.JobNo, 0u);
  ASSERT_EQ(log.ReadRecord(&r, 6144), 0u);
  EXPECT_EQ(std::strlen(r.UserName), 40u);

  // The job whose slot went bad is appended anew and found there.
  tagTAV_LOGINFO again = MakeRecord(2, 1);
  LONG pos = 4096;
  ASSERT_EQ(log.UpdateRecord(&again, &pos, nullptr), 0u);
  EXPECT_EQ(pos, 8192);
  ASSERT_EQ(log.QueryRecord(2, &r), 0u);
  EXPECT_TRUE(Intact(r));
  EXPECT_EQ(r.Status, 1u);
}

// ---- change of file ------------------------------------------------------------

TEST_F(JobLogTest, ChangeToAnotherFolderMovesTheFileAsItIs) {
  TestLog log;
  Make(log, 5, 7);
  const std::string before = Bytes(Path());
  ASSERT_TRUE(platform::MakeDirs(dir_.path() + "/moved"));
  DWORD max = 5;
  ASSERT_EQ(log.Change((dir_.path() + "/moved").c_str(), &max, kVersion), 0u);
  EXPECT_FALSE(Exists(Path()));
  const std::string moved = dir_.path() + "/moved/TAVOWATCH.LOG";
  const std::string bytes = Bytes(moved);
  EXPECT_EQ(bytes, before);
  EXPECT_EQ(Sorted(log, -1), (std::vector<Seen>{{6144, 3}, {8192, 4}, {10240, 5}, {2048, 6}, {4096, 7}}));
  tagTAV_LOGINFO r = MakeRecord(8);
  LONG pos = 0;
  ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
  EXPECT_EQ(Bytes(moved).substr(pos, 1428), std::string(reinterpret_cast<char*>(&r), 1428));
}

struct ResizeCase {
  const char* name;
  DWORD max, appended, new_max;
  std::vector<DWORD> jobs;  // oldest first afterwards
  LONG next;
};

class ChangeResizeTest : public JobLogTest, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(ChangeResizeTest, KeepsTheNewestRecordsInOrder) {
  const ResizeCase& c = GetParam();
  TestLog log;
  Make(log, c.max, c.appended);
  CTvmLogFile before;  // opened on the old file (as another process would be)
  ASSERT_EQ(before.Open(Path().c_str(), c.max, kVersion, kDayKey), 0u);
  DWORD max = c.new_max;
  ASSERT_EQ(log.Change(dir_.path().c_str(), &max, "07.30"), 0u);
  EXPECT_EQ(max, c.new_max);
  EXPECT_FALSE(Exists(Path("TAVOWATCH.WRK")));
  EXPECT_FALSE(Exists(Path("TAVOWATCH.OLD")));
  tagTAV_LOGHEDREC h = Header(log);
  EXPECT_EQ(h.RecordCount, c.jobs.size());
  EXPECT_EQ(h.StartSeekPos, 2048);
  EXPECT_EQ(h.NextSeekPos, c.next);
  EXPECT_EQ(h.MaxRecordCount, c.new_max);
  EXPECT_STREQ(h.CreateVersion, kVersion);
  std::vector<Seen> want;
  for (size_t i = 0; i < c.jobs.size(); ++i) want.push_back({static_cast<LONG>((i + 1) * kSlot), c.jobs[i]});
  EXPECT_EQ(Sorted(log, -1), want);

  // Objects on the old file move to the new one under the same name, and so
  // does a new open.
  EXPECT_EQ(Sorted(before, -1), want);
  tagTAV_LOGINFO r = MakeRecord(77);
  LONG pos = 0;
  ASSERT_EQ(before.UpdateRecord(&r, &pos, nullptr), 0u);
  CTvmLogFile other;
  ASSERT_EQ(other.Open(Path().c_str(), c.new_max, kVersion, kDayKey), 0u);
  tagTAV_LOGINFO found{};
  EXPECT_EQ(other.QueryRecord(77, &found), 0u);
  EXPECT_EQ(Sorted(log, -1).back(), (Seen{pos, 77}));
}

const ResizeCase kResizeCases[] = {
    {"shrink_full", 10, 13, 5, {9, 10, 11, 12, 13}, 2048},
    {"shrink_not_full", 10, 4, 2, {3, 4}, 2048},
    {"grow_full", 5, 7, 8, {3, 4, 5, 6, 7}, 6 * 2048},
    {"same_size_here", 5, 2, 5, {1, 2}, 3 * 2048},
};
INSTANTIATE_TEST_SUITE_P(Sizes, ChangeResizeTest, ::testing::ValuesIn(kResizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobLogTest, ChangeOfDamagedLogKeepsIntactRecordsAndTheDamagedCopy) {
  {
    TestLog log;
    Make(log, 5, 2);
  }
  Patch(Path(), 26, "07.00", 6);
  const std::string damaged = Bytes(Path());
  // A work file left by an interrupted change does not stand in the way.
  tvtest::WriteFile(Path("TAVOWATCH.WRK"), "left over");
  CTvmLogFile log;
  ASSERT_EQ(log.Open(Path().c_str(), 5, kVersion, kDayKey), 0x60010020u);
  DWORD max = 4;
  EXPECT_EQ(log.Change(dir_.path().c_str(), &max, kVersion), 0x60010020u);
  EXPECT_EQ(Bytes(log.LastDamagedCopy()), damaged);
  EXPECT_EQ(Sorted(log, -1), (std::vector<Seen>{{2048, 1}, {4096, 2}}));
  tagTAV_LOGINFO r = MakeRecord(3);
  LONG pos = 0;
  ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);  // the damage is cleared
  EXPECT_EQ(pos, 6144);
  EXPECT_EQ(Header(log).MaxRecordCount, 4u);
}

// ---- day index ----------------------------------------------------------------

std::string DayKey(long when) {
  std::time_t t = when;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char name[48];
  std::snprintf(name, sizeof name, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(kDayKey) + "\\" + name;
}

DWORD DaySeek(long when, DWORD* seek) {
  platform::RegKey key;
  DWORD r = key.Open(platform::RegRoot::LocalMachine, DayKey(when));
  if (r != 0) return r;
  return key.GetDword("SeekSize", seek);
}

TEST_F(JobLogTest, DayIndexKeepsTheFirstPositionOfEachDay) {
  TestLog log;
  Make(log, 10, 0);
  const long day1 = 1700000000;         // 2023-11-14/15 depending on the zone
  const long day1_later = day1 + 3600;  // the same local day or the next
  const long day2 = day1 + 3 * 86400;
  ASSERT_EQ(log.DayInfoSet(day1, 0, 4096), 0u);
  ASSERT_EQ(log.DayInfoSet(day1, 0, 8192), 0u);
  ASSERT_EQ(log.DayInfoSet(day2, 0, 6144), 0u);
  DWORD seek = 0;
  ASSERT_EQ(DaySeek(day1, &seek), 0u);
  EXPECT_EQ(seek, 4096u);
  ASSERT_EQ(DaySeek(day2, &seek), 0u);
  EXPECT_EQ(seek, 6144u);
  if (DayKey(day1_later) == DayKey(day1)) {
    ASSERT_EQ(log.DayInfoSet(day1_later, 0, 2048), 0u);
    ASSERT_EQ(DaySeek(day1, &seek), 0u);
    EXPECT_EQ(seek, 4096u);
  }

  // A deletion removes one day; Clear and Create remove the whole index.
  ASSERT_EQ(log.DayInfoSet(0, day2, 0), 0u);
  EXPECT_EQ(DaySeek(day2, &seek), 2u);
  EXPECT_EQ(log.DayInfoSet(0, day2, 0), 0u);  // already gone: still 0
  ASSERT_EQ(DaySeek(day1, &seek), 0u);
  ASSERT_EQ(log.Clear(kVersion), 0u);
  EXPECT_EQ(DaySeek(day1, &seek), 2u);
  platform::RegKey parent;
  EXPECT_EQ(parent.Open(platform::RegRoot::LocalMachine, kDayKey), 2u);

  ASSERT_EQ(log.DayInfoSet(day2, 0, 2048), 0u);
  log.Close();
  TestLog other;
  Make(other, 10, 0, "OTHER.LOG");
  EXPECT_EQ(DaySeek(day2, &seek), 2u);
}

// ---- locking and other processes ------------------------------------------------

// Waits for one byte on a pipe; false when the other side went away.
bool WaitByte(int fd) {
  char c;
  return ::read(fd, &c, 1) == 1;
}
void SendByte(int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }

// Look-ups by job number go through the job index: the newest record of a
// job, none for a job the ring has dropped, and the right answer after
// another writer (another object on the same file, as another process
// would be) appended, wrapped the ring or wrote over a slot in place.
TEST_F(JobLogTest, LookUpsByJobNumberFollowEveryWriter) {
  TestLog log;
  Make(log, 5, 4);
  tagTAV_LOGINFO r;
  ASSERT_EQ(log.QueryRecord(3, &r), 0u);
  EXPECT_EQ(r.ExitCode, MakeRecord(3).ExitCode);
  EXPECT_EQ(log.QueryRecord(9, &r), CTvmLogFile::kNotFound);
  // A second record of job 2 (a restart): the newer one is found.
  tagTAV_LOGINFO again = MakeRecord(2, 7);
  LONG pos = 0;
  ASSERT_EQ(log.UpdateRecord(&again, &pos, nullptr), 0u);
  ASSERT_EQ(log.QueryRecord(2, &r), 0u);
  EXPECT_EQ(r.Status, 7u);
  // The ring is full (5): the next append drops job 1, the oldest.
  tagTAV_LOGINFO five = MakeRecord(5);
  pos = 0;
  ASSERT_EQ(log.UpdateRecord(&five, &pos, nullptr), 0u);
  tagTAV_LOGINFO six = MakeRecord(6);
  pos = 0;
  ASSERT_EQ(log.UpdateRecord(&six, &pos, nullptr), 0u);
  EXPECT_EQ(log.QueryRecord(1, &r), CTvmLogFile::kNotFound);
  ASSERT_EQ(log.QueryRecord(6, &r), 0u);

  // Another writer on the same file.
  TestLog other;
  ASSERT_EQ(other.Open(Path().c_str(), 5, kVersion, kDayKey), 0u);
  for (DWORD j = 7; j <= 9; ++j) {
    tagTAV_LOGINFO rec = MakeRecord(j);
    pos = 0;
    ASSERT_EQ(other.UpdateRecord(&rec, &pos, nullptr), 0u);
  }
  ASSERT_EQ(log.QueryRecord(9, &r), 0u) << "an append behind the index's back";
  EXPECT_EQ(log.QueryRecord(3, &r), CTvmLogFile::kNotFound) << "dropped by the other writer's appends";
  // The other writer puts job 9's record over job 8's slot in place.
  tagTAV_LOGINFO eight;
  ASSERT_EQ(log.QueryRecord(8, &eight), 0u);
  LONG eight_pos = 0;
  struct Find {
    static DWORD Proc(CTvmLogFile*, tagTAV_LOGINFO* rec, LONG p, void* data) {
      if (rec->JobNo == 8) *static_cast<LONG*>(data) = p;
      return 0;
    }
  };
  ASSERT_EQ(log.SortedForeachRecord(Find::Proc, &eight_pos, -1), 0u);
  ASSERT_NE(eight_pos, 0);
  tagTAV_LOGINFO nine = MakeRecord(9, 3);
  ASSERT_EQ(other.WriteRecord(&nine, eight_pos), 0u);
  EXPECT_EQ(log.QueryRecord(8, &r), CTvmLogFile::kNotFound);
  // This object's own in-place write of another job's slot.
  tagTAV_LOGINFO two = MakeRecord(2, 9);
  ASSERT_EQ(log.WriteRecord(&two, eight_pos), 0u);
  ASSERT_EQ(log.QueryRecord(2, &r), 0u);
  EXPECT_EQ(r.Status, 9u);
  // Cleared: nothing is found.
  ASSERT_EQ(other.Clear(kVersion), 0u);
  EXPECT_EQ(log.QueryRecord(6, &r), CTvmLogFile::kNotFound);
}

// An update at a known position writes in place only while that slot still
// holds the job: after another writer's record was put in the slot, a
// foreign write to the file or appends that wrapped over it, also inside a
// group, the record goes to a new slot and the other stays whole.
struct InPlaceCase {
  const char* name;
  int change;  // 0 none, 1 another writer's record in the slot, 2 a raw write, 3 appends over it
  bool grouped;
};

class InPlaceUpdateTest : public JobLogTest, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(InPlaceUpdateTest, WritesInPlaceOnlyWhileTheSlotHoldsTheJob) {
  const InPlaceCase c = GetParam();
  constexpr DWORD kMax = 4;
  TestLog log;
  Make(log, kMax, 2);
  tagTAV_LOGINFO r;
  ASSERT_EQ(log.QueryRecord(1, &r), 0u);  // the index is in use, as in the service
  tagTAV_LOGINFO a = MakeRecord(30);
  LONG pos = 0;
  ASSERT_EQ(log.UpdateRecord(&a, &pos, nullptr), 0u);
  const LONG slot = pos;
  const tagTAV_LOGINFO b = MakeRecord(40, 4);
  if (c.change == 1) {
    TestLog other;
    ASSERT_EQ(other.Open(Path().c_str(), kMax, kVersion, kDayKey), 0u);
    ASSERT_EQ(other.WriteRecord(&b, slot), 0u);
  } else if (c.change == 2) {
    Patch(Path(), slot, &b, sizeof b);
  } else if (c.change == 3) {
    TestLog other;
    ASSERT_EQ(other.Open(Path().c_str(), kMax, kVersion, kDayKey), 0u);
    for (DWORD j = 41; j <= 41 + kMax - 1; ++j) {
      tagTAV_LOGINFO rec = MakeRecord(j);
      LONG p = 0;
      ASSERT_EQ(other.UpdateRecord(&rec, &p, nullptr), 0u);
    }
  }
  if (c.grouped) log.BeginGroup();
  tagTAV_LOGINFO done = MakeRecord(30, 1);
  LONG at = slot;
  ASSERT_EQ(log.UpdateRecord(&done, &at, nullptr), 0u);
  if (c.grouped) {
    ASSERT_EQ(log.CommitGroup(), 0u);
  }

  TestLog reader;
  ASSERT_EQ(reader.Open(Path().c_str(), kMax, kVersion, kDayKey), 0u);
  ASSERT_EQ(reader.ReadRecord(&r, slot), 0u);
  if (c.change == 0) {
    EXPECT_EQ(at, slot) << "no change: the record stays in its slot";
    EXPECT_EQ(r.JobNo, 30u);
    EXPECT_EQ(r.Status, 1u);
    EXPECT_EQ(Header(reader).RecordCount, 3u);
    return;
  }
  EXPECT_NE(at, slot) << "the slot no longer held the job";
  EXPECT_NE(r.JobNo, 30u) << "another job's record was overwritten";
  EXPECT_TRUE(Intact(r));
  if (c.change != 3) {
    EXPECT_EQ(r.JobNo, 40u);
  }
  ASSERT_EQ(reader.ReadRecord(&r, at), 0u);
  EXPECT_EQ(r.JobNo, 30u);
  EXPECT_EQ(r.Status, 1u);
  EXPECT_TRUE(Intact(r));
}

const InPlaceCase kInPlaceCases[] = {
    {"Unchanged", 0, false},   {"UnchangedInGroup", 0, true},
    {"OtherWriter", 1, false}, {"OtherWriterThenGroup", 1, true},
    {"RawWrite", 2, false},    {"RawWriteThenGroup", 2, true},
    {"WrappedOver", 3, false}, {"WrappedOverThenGroup", 3, true},
};
INSTANTIATE_TEST_SUITE_P(Index, InPlaceUpdateTest, ::testing::ValuesIn(kInPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The index covers the ring newest first only as far as look-ups needed:
// whatever has been covered, appended or written in place since, each
// look-up answers with the record a whole walk would (the newest of the
// job), in a wrapped ring where many jobs hold two records far apart.
// Also with the writes and look-ups inside one group, whose index is kept
// without looking at the file until the commit.
TEST_F(JobLogTest, LookUpsAnswerAsAWholeWalkWhateverTheIndexCovers) {
  for (bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "in a group" : "single writes");
    ::unlink(Path().c_str());
    ::unlink(Path("TAVOWATCH.IDX").c_str());
    constexpr DWORD kMax = 3000;
    TestLog log;
    Make(log, kMax, 0);
    // Slot contents as the ring holds them: job and tag per slot, 1..kMax.
    std::vector<std::pair<DWORD, DWORD>> slots(kMax + 1, {0, 0});
    DWORD newest = 0;
    auto expected = [&](DWORD job) -> long {
      for (DWORD d = 0; d < kMax; ++d) {
        const DWORD slot = (newest + kMax - 1 - d) % kMax + 1;
        if (slots[slot].first == job) return slots[slot].second;
      }
      return -1;
    };
    // 4,200 records laid down at once: the ring wrapped, newest at slot 1200;
    // jobs 1..1500 twice, the second record 1,500 slots after the first.
    std::vector<char> block(static_cast<size_t>(kMax) * kSlot, 0);
    for (DWORD n = 1; n <= 4200; ++n) {
      const DWORD slot = (n - 1) % kMax + 1;
      const DWORD job = (n - 1) % 1500 + 1;
      slots[slot] = {job, n};
      newest = slot;
    }
    for (DWORD slot = 1; slot <= kMax; ++slot) {
      tagTAV_LOGINFO r = MakeRecord(slots[slot].first, slots[slot].second);
      std::memcpy(&block[(slot - 1) * kSlot], &r, sizeof r);
    }
    DWORD done = 0;
    ASSERT_EQ(log.WriteBlock(block.data(), kMax, &done, kSlot), 0u);
    tagTAV_LOGHEDREC h = Header(log);
    h.RecordCount = kMax;
    h.NextSeekPos = static_cast<LONG>((newest % kMax + 1) * kSlot);
    h.StartSeekPos = h.NextSeekPos;
    ASSERT_EQ(log.SetHeader(&h), 0u);
    if (grouped) log.BeginGroup();

    auto check = [&](DWORD job, const char* when) {
      tagTAV_LOGINFO r{};
      const long want = expected(job);
      if (want < 0) {
        EXPECT_EQ(log.QueryRecord(job, &r), CTvmLogFile::kNotFound) << when << ", job " << job;
        return;
      }
      ASSERT_EQ(log.QueryRecord(job, &r), 0u) << when << ", job " << job;
      EXPECT_EQ(r.Status, static_cast<DWORD>(want)) << when << ", job " << job;
      EXPECT_TRUE(Intact(r));
    };
    // Recent jobs first (the index covers a few slots), then older ones.
    for (DWORD job : {DWORD{1200 % 1500}, DWORD{1100}, DWORD{300}}) check(job, "recent");
    // Appends by this object: a job whose older record lies beyond the
    // covered slots, a new job, and the overwrite of the oldest slots.
    DWORD tag = 10000;
    for (DWORD job : {DWORD{1400}, DWORD{5000}, DWORD{1401}, DWORD{1402}}) {
      tagTAV_LOGINFO r = MakeRecord(job, ++tag);
      LONG pos = 0;
      ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
      newest = newest % kMax + 1;
      ASSERT_EQ(static_cast<DWORD>(pos) / kSlot, newest);
      slots[newest] = {job, tag};
    }
    for (DWORD job : {DWORD{1400}, DWORD{5000}, DWORD{1401}}) check(job, "after appends");
    // An in-place rewrite of an old record in a slot the index has not
    // covered (job 1304's first record): its newer record, further on and
    // not covered either, stays the answer. Another job's record written
    // over a slot in place starts the index anew.
    const DWORD old_slot = newest + 100;
    const DWORD rewritten = slots[old_slot].first;
    tagTAV_LOGINFO again = MakeRecord(rewritten, ++tag);
    ASSERT_EQ(log.WriteRecord(&again, static_cast<LONG>(old_slot * kSlot)), 0u);
    slots[old_slot].second = tag;
    check(rewritten, "after an in-place rewrite");
    const DWORD other_slot = old_slot + 1;
    const DWORD overwritten = slots[other_slot].first;
    tagTAV_LOGINFO moved = MakeRecord(1450, ++tag);
    ASSERT_EQ(log.WriteRecord(&moved, static_cast<LONG>(other_slot * kSlot)), 0u);
    slots[other_slot] = {1450, tag};
    for (DWORD job : {DWORD{1450}, overwritten, DWORD{1}, DWORD{1499}, DWORD{1500}, DWORD{9999}}) {
      check(job, "after an in-place write");
    }
    // Everything covered now: every job answers as the model says.
    for (DWORD job = 1; job <= 1500; job += 37) check(job, "all covered");
    if (grouped) {
      ASSERT_EQ(log.CommitGroup(), 0u);
      for (DWORD job : {DWORD{1450}, DWORD{1400}, DWORD{5000}, DWORD{1}}) check(job, "after the commit");
    }
  }
}

// Bytes this process has read through read system calls so far.
long long BytesRead() {
  std::string io = tvtest::ReadFile("/proc/self/io");
  std::size_t at = io.find("rchar:");
  return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 6);
}

// The job index saved beside the log: a process that opens the log finds
// any job, or that the log holds none of a number, by reading the saved
// file and one slot instead of walking the ring; and whatever was written
// since (appends here or by another writer, another job's record written
// in place, a damaged file), every look-up answers as a whole walk would.
TEST_F(JobLogTest, TheSavedIndexAnswersAFreshOpenAsAWholeWalkWould) {
  constexpr DWORD kMax = 3000;
  const std::string saved = Path("TAVOWATCH.IDX");
  {
    TestLog log;
    Make(log, kMax, kMax);
    tagTAV_LOGINFO r;
    // A number the log does not hold walks the whole ring, which is saved.
    EXPECT_EQ(log.QueryRecord(99999, &r), CTvmLogFile::kNotFound);
    EXPECT_TRUE(Exists(saved));
    ASSERT_EQ(log.Close(), 0u);
  }
  // Which record a walk would give: jobs 1..kMax, then what is appended.
  std::map<DWORD, DWORD> model;  // job -> tag, for the jobs the log holds
  for (DWORD j = 1; j <= kMax; ++j) model[j] = 0;
  auto check = [&](TestLog& log, const char* when) {
    for (DWORD job : {DWORD{1}, DWORD{2}, DWORD{kMax / 2}, DWORD{kMax}, DWORD{kMax + 1}, DWORD{kMax + 2},
                      DWORD{kMax + 3}, DWORD{77777}}) {
      tagTAV_LOGINFO r{};
      auto it = model.find(job);
      if (it == model.end()) {
        EXPECT_EQ(log.QueryRecord(job, &r), CTvmLogFile::kNotFound) << when << ", job " << job;
        continue;
      }
      ASSERT_EQ(log.QueryRecord(job, &r), 0u) << when << ", job " << job;
      EXPECT_EQ(r.Status, it->second) << when << ", job " << job;
      EXPECT_TRUE(Intact(r)) << when;
    }
  };
  {
    TestLog log;
    ASSERT_EQ(log.Open(Path().c_str(), kMax, kVersion, kDayKey), 0u);
    const long long before = BytesRead();
    tagTAV_LOGINFO r;
    ASSERT_EQ(log.QueryRecord(1, &r), 0u) << "the oldest";
    EXPECT_EQ(log.QueryRecord(88888, &r), CTvmLogFile::kNotFound);
    const long long read = BytesRead() - before;
    EXPECT_LT(read, static_cast<long long>(kMax) * kSlot / 8) << "the saved index, not a walk, answered";
    check(log, "a fresh open");
    // Appends here drop the oldest jobs and add new ones; the close saves.
    for (DWORD job : {DWORD{kMax + 1}, DWORD{kMax + 2}, DWORD{5}}) {
      tagTAV_LOGINFO rec = MakeRecord(job, 4);
      LONG pos = 0;
      ASSERT_EQ(log.UpdateRecord(&rec, &pos, nullptr), 0u);
      model.erase(model.begin()->first);
      model[job] = 4;
    }
    check(log, "after appends");
    ASSERT_EQ(log.Close(), 0u);
  }
  {
    TestLog log;
    ASSERT_EQ(log.Open(Path().c_str(), kMax, kVersion, kDayKey), 0u);
    const long long before = BytesRead();
    check(log, "a fresh open after the appends");
    EXPECT_LT(BytesRead() - before, static_cast<long long>(kMax) * kSlot / 8) << "saved at the close";
    // Another writer puts job kMax+3's record over job 2000's in place
    // without an index of its own: the saved file is no longer used.
    TestLog other;
    ASSERT_EQ(other.Open(Path().c_str(), kMax, kVersion, kDayKey), 0u);
    tagTAV_LOGINFO r;
    ASSERT_EQ(log.QueryRecord(2000, &r), 0u);
    LONG at = 0;
    struct Find {
      static DWORD Proc(CTvmLogFile*, tagTAV_LOGINFO* rec, LONG p, void* data) {
        if (rec->JobNo == 2000) *static_cast<LONG*>(data) = p;
        return 0;
      }
    };
    ASSERT_EQ(log.SortedForeachRecord(Find::Proc, &at, -1), 0u);
    tagTAV_LOGINFO moved = MakeRecord(kMax + 3, 6);
    ASSERT_EQ(other.WriteRecord(&moved, at), 0u);
    model.erase(2000);
    model[kMax + 3] = 6;
    EXPECT_FALSE(Exists(saved));
    check(log, "after another job's record in place");
    ASSERT_EQ(other.Close(), 0u);
    ASSERT_EQ(log.Close(), 0u);
  }
  {
    // A fresh walk saved it again; then a damaged file is not used.
    TestLog log;
    ASSERT_EQ(log.Open(Path().c_str(), kMax, kVersion, kDayKey), 0u);
    check(log, "walked");
    ASSERT_EQ(log.Close(), 0u);
    ASSERT_TRUE(Exists(saved));
    const std::string bytes = Bytes(saved);
    // A byte changed in the head, the block table, the first, a middle and
    // the last block of entries: each look-up answers as a walk would,
    // also where the damaged block would say a job is not there.
    const long kHead = 96, kTable = 3 * 16;
    for (long at : {20L, kHead + 4, kHead + kTable + 8, static_cast<long>(bytes.size() / 2),
                    static_cast<long>(bytes.size()) - 8}) {
      SCOPED_TRACE("byte " + std::to_string(at));
      std::ofstream(saved, std::ios::binary | std::ios::trunc) << bytes;
      const char flip = static_cast<char>(bytes[static_cast<std::size_t>(at)] ^ 0x10);
      Patch(saved, at, &flip, 1);
      TestLog damaged;
      ASSERT_EQ(damaged.Open(Path().c_str(), kMax, kVersion, kDayKey), 0u);
      check(damaged, "a damaged saved file");
      ASSERT_EQ(damaged.Close(), 0u);
    }
  }
}

TEST_F(JobLogTest, LockTimesOutWhileAnotherHolderHasIt) {
  TestLog log;
  Make(log, 5, 0);
  // Another thread of this process.
  int to_main[2], to_thread[2];
  ASSERT_EQ(::pipe2(to_main, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_thread, O_CLOEXEC), 0);
  std::thread holder([&] {
    log.Lock(platform::kInfinite);
    SendByte(to_main[1]);
    WaitByte(to_thread[0]);
    log.Unlock();
  });
  ASSERT_TRUE(WaitByte(to_main[0]));
  EXPECT_EQ(log.Lock(30), platform::WAIT_TIMEOUT);
  EXPECT_EQ(log.Unlock(), 0u);  // not the owner: nothing happens
  SendByte(to_thread[1]);
  holder.join();
  ASSERT_EQ(log.Lock(1000), 0u);
  ASSERT_EQ(log.Lock(0), 0u);  // the owner may take it again
  log.Unlock();
  log.Unlock();

  // Another process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CTvmLogFile own;
    bool ok = own.Open(Path().c_str(), 5, kVersion, kDayKey) == 0 && own.Lock(platform::kInfinite) == 0;
    if (ok) SendByte(to_main[1]);
    WaitByte(to_thread[0]);
    own.Unlock();
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_TRUE(WaitByte(to_main[0]));
  EXPECT_EQ(log.Lock(50), platform::WAIT_TIMEOUT);
  SendByte(to_thread[1]);
  EXPECT_EQ(log.Lock(platform::kInfinite), 0u);
  log.Unlock();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  for (int fd : {to_main[0], to_main[1], to_thread[0], to_thread[1]}) ::close(fd);
}

struct SharingCase {
  DWORD max;
  DWORD per_writer;
  bool update;      // then mark each record done in place
  DWORD group = 0;  // writes per group (BeginGroup .. CommitGroup), 0: none
};

class TwoProcessTest : public JobLogTest, public ::testing::WithParamInterface<SharingCase> {};

constexpr DWORD kWriterBase = 100000;

struct WalkView {
  std::vector<Seen> seen;
  std::vector<DWORD> status;
  bool ok = true;
};

// One sorted walk: every record intact, none twice, each writer's records
// in the order it wrote them.
WalkView Walk(CTvmLogFile& log) {
  WalkView view;
  DWORD r = log.SortedForeachRecord(
      [](CTvmLogFile*, tagTAV_LOGINFO* rec, LONG pos, void* data) -> DWORD {
        auto* v = static_cast<WalkView*>(data);
        if (!Intact(*rec)) v->ok = false;
        v->seen.push_back({pos, rec->JobNo});
        v->status.push_back(rec->Status);
        return 0;
      },
      &view, -1);
  if (r != 0) view.ok = false;
  std::map<DWORD, DWORD> last;  // writer -> last job seen
  for (const Seen& s : view.seen) {
    DWORD writer = s.job / kWriterBase;
    if (last.count(writer) != 0 && last[writer] >= s.job) view.ok = false;
    last[writer] = s.job;
  }
  return view;
}

// What both writers leave behind: the newest records, each writer's a run
// of its last ones, all done when they update.
bool Finished(const WalkView& v, const SharingCase& c) {
  if (v.seen.size() != std::min(c.max, 2 * c.per_writer)) return false;
  std::map<DWORD, std::vector<DWORD>> by_writer;
  for (size_t i = 0; i < v.seen.size(); ++i) {
    if (c.update && v.status[i] != 1) return false;
    by_writer[v.seen[i].job / kWriterBase].push_back(v.seen[i].job % kWriterBase);
  }
  if (by_writer.empty() || (c.max >= 2 * c.per_writer && by_writer.size() != 2)) return false;
  for (auto& [writer, jobs] : by_writer) {
    if (jobs.back() != c.per_writer) return false;
    for (size_t i = 1; i < jobs.size(); ++i) {
      if (jobs[i] != jobs[i - 1] + 1) return false;
    }
  }
  return true;
}

TEST_P(TwoProcessTest, WritersAndReaderShareOneLog) {
  const SharingCase c = GetParam();
  {
    TestLog log;
    Make(log, c.max, 0);
  }
  int go[2], done[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  auto spawn = [&](int role) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(go[1]);
    WaitByte(go[0]);  // start together
    CTvmLogFile log;
    if (log.Open(Path().c_str(), c.max, kVersion, kDayKey) != 0) ::_exit(2);
    if (role == 0) {
      // Reader: walks while the writers write, then once more after them.
      ::close(done[1]);
      ::fcntl(done[0], F_SETFL, O_NONBLOCK);
      for (;;) {
        char byte;
        const bool writers_done = ::read(done[0], &byte, 1) == 0;
        WalkView v = Walk(log);
        if (!v.ok) ::_exit(3);
        if (writers_done) ::_exit(Finished(v, c) ? 0 : 4);
      }
    }
    // Each write opens a group of c.group writes or ends one; the other
    // writer's appends come between the groups.
    DWORD in_group = 0;
    auto begin = [&] {
      if (c.group != 0 && in_group++ == 0) log.BeginGroup();
    };
    auto end = [&](bool last) {
      if (c.group == 0 || (in_group < c.group && !last)) return true;
      in_group = 0;
      return log.CommitGroup() == 0;
    };
    std::vector<LONG> where;
    for (DWORD i = 1; i <= c.per_writer; ++i) {
      tagTAV_LOGINFO r = MakeRecord(role * kWriterBase + i);
      LONG pos = 0;
      begin();
      if (log.UpdateRecord(&r, &pos, nullptr) != 0 || !end(i == c.per_writer)) ::_exit(5);
      where.push_back(pos);
    }
    for (DWORD i = 1; c.update && i <= c.per_writer; ++i) {
      tagTAV_LOGINFO r = MakeRecord(role * kWriterBase + i, 1);
      LONG pos = where[i - 1];
      begin();
      if (log.UpdateRecord(&r, &pos, nullptr) != 0 || pos != where[i - 1] || !end(i == c.per_writer)) ::_exit(6);
    }
    ::_exit(0);
  };
  pid_t pids[3] = {spawn(1), spawn(2), spawn(0)};
  ::close(go[0]);
  ::close(done[0]);
  for (pid_t p : pids) ASSERT_GT(p, 0);
  ::close(go[1]);  // all start

  for (int i = 0; i < 3; ++i) {
    const pid_t p = pids[i];
    if (i == 2) ::close(done[1]);  // writers are through: the reader ends
    int status = -1;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << p << " status " << status;
  }

  // Nothing lost: each writer's records are a run of its newest ones.
  TestLog log;
  ASSERT_EQ(log.Open(Path().c_str(), c.max, kVersion, kDayKey), 0u);
  WalkView v = Walk(log);
  ASSERT_TRUE(v.ok);
  EXPECT_TRUE(Finished(v, c));
  EXPECT_EQ(Header(log).RecordCount, std::min(c.max, 2 * c.per_writer));
}

const SharingCase kSharingCases[] = {{600, 250, true}, {100, 250, false}, {600, 250, true, 5}, {100, 250, false, 7}};
INSTANTIATE_TEST_SUITE_P(Sharing, TwoProcessTest, ::testing::ValuesIn(kSharingCases));

// ---- grouped commits -------------------------------------------------------

struct GroupCase {
  const char* name;
  DWORD max;
  DWORD appends;  // records appended inside the group (wrapping when > max)
  DWORD updates;  // then the newest ones marked done in place (status 1)
  bool commit;    // the group committed before the kill
};

class GroupCommitTest : public JobLogTest, public ::testing::WithParamInterface<GroupCase> {};

// A writer killed with SIGKILL inside its group (or just after its commit)
// leaves every record it wrote whole and the ring in order: the group only
// holds the sync back, never a write.
TEST_P(GroupCommitTest, KilledWriterLeavesWholeRecords) {
  const GroupCase c = GetParam();
  {
    TestLog log;
    Make(log, c.max, 0);
  }
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    CTvmLogFile log;
    if (log.Open(Path().c_str(), c.max, kVersion, kDayKey) != 0) ::_exit(2);
    log.BeginGroup();
    std::vector<LONG> where;
    for (DWORD i = 1; i <= c.appends; ++i) {
      tagTAV_LOGINFO r = MakeRecord(kWriterBase + i);
      LONG pos = 0;
      if (log.UpdateRecord(&r, &pos, nullptr) != 0) ::_exit(3);
      where.push_back(pos);
    }
    for (DWORD i = c.appends - c.updates + 1; i <= c.appends; ++i) {
      tagTAV_LOGINFO r = MakeRecord(kWriterBase + i, 1);
      LONG pos = where[i - 1];
      if (log.UpdateRecord(&r, &pos, nullptr) != 0) ::_exit(4);
    }
    if (c.commit && log.CommitGroup() != 0) ::_exit(5);
    if (::write(ready[1], "x", 1) != 1) ::_exit(6);
    for (;;) ::pause();  // killed here, the group open or committed
  }
  ::close(ready[1]);
  ASSERT_TRUE(WaitByte(ready[0]));
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  TestLog log;
  ASSERT_EQ(log.Open(Path().c_str(), c.max, kVersion, kDayKey), 0u);
  WalkView v = Walk(log);
  ASSERT_TRUE(v.ok);
  const DWORD kept = std::min(c.max, c.appends);
  ASSERT_EQ(v.seen.size(), kept);
  for (DWORD i = 0; i < kept; ++i) {
    const DWORD job = c.appends - kept + 1 + i;  // the newest, oldest first
    EXPECT_EQ(v.seen[i].job, kWriterBase + job) << i;
    EXPECT_EQ(v.status[i], job > c.appends - c.updates ? 1u : 0u) << i;
  }
  EXPECT_EQ(Header(log).RecordCount, kept);
}

const GroupCase kGroupCases[] = {
    {"OpenGroup", 8, 5, 2, false},
    {"OpenGroupWrapped", 6, 15, 3, false},
    {"Committed", 6, 9, 6, true},
};
INSTANTIATE_TEST_SUITE_P(Kill, GroupCommitTest, ::testing::ValuesIn(kGroupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While one thread's group is open, another thread's writes through the same
// log go on (and sync as ever), a second opener sees the group's records at
// once, and a commit without writes, or a second commit, is a no-op.
TEST_F(JobLogTest, GroupOfOneThreadLeavesOthersAlone) {
  TestLog log;
  Make(log, 16, 0);
  log.BeginGroup();
  std::vector<LONG> mine;
  for (DWORD i = 1; i <= 4; ++i) {
    tagTAV_LOGINFO r = MakeRecord(kWriterBase + i);
    LONG pos = 0;
    ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
    mine.push_back(pos);
  }
  std::thread other([&] {
    for (DWORD i = 1; i <= 4; ++i) {
      tagTAV_LOGINFO r = MakeRecord(2 * kWriterBase + i);
      LONG pos = 0;
      EXPECT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
    }
  });
  other.join();
  {
    CTvmLogFile reader;
    ASSERT_EQ(reader.Open(Path().c_str(), 16, kVersion, kDayKey), 0u);
    WalkView v = Walk(reader);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.seen.size(), 8u);
    tagTAV_LOGINFO back{};
    ASSERT_EQ(reader.ReadRecord(&back, mine.back()), 0u);
    EXPECT_EQ(back.JobNo, kWriterBase + 4);
  }
  EXPECT_EQ(log.CommitGroup(), 0u);
  EXPECT_EQ(log.CommitGroup(), 0u);
  log.BeginGroup();
  EXPECT_EQ(log.CommitGroup(), 0u);
  // After the group the thread's writes sync one by one again.
  tagTAV_LOGINFO r = MakeRecord(kWriterBase + 5);
  LONG pos = 0;
  EXPECT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
  EXPECT_EQ(Walk(log).seen.size(), 9u);
}

// A file put under the log's name (by hand, or by another process's
// Refresh) is noticed at the next record: the record lands in the file the
// name now shows, whether the writes before it were grouped or not. A
// Refresh by another process while a group is open waits for its commit,
// so the group's records are carried into the new log.
TEST_F(JobLogTest, AFileReplacedBetweenTwoRecordsIsNoticed) {
  struct Case {
    const char* name;
    bool group;       // the records written in groups
    bool by_refresh;  // replaced by another process's Refresh, else by hand
  };
  const Case cases[] = {
      {"by hand, single records", false, false},
      {"by hand, between two groups", true, false},
      {"another process's Refresh during a group", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path().c_str());
    TestLog log;
    Make(log, 8, 2);
    auto write = [&](DWORD job) {
      tagTAV_LOGINFO r = MakeRecord(job);
      LONG pos = 0;
      return log.UpdateRecord(&r, &pos, nullptr);
    };
    if (c.group) log.BeginGroup();
    ASSERT_EQ(write(3), 0u);
    pid_t child = -1;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const platform::UniqueFd ready_r(ready[0]), ready_w(ready[1]);
    if (c.by_refresh) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        SendByte(ready[1]);
        CTvmLogFile writer;
        DWORD max = 8;
        writer.Open(Path().c_str(), max, kVersion, kDayKey);
        ::_exit(writer.Refresh(&max, kVersion) == 0 ? 0 : 1);
      }
      ASSERT_TRUE(WaitByte(ready[0]));
      ::usleep(50 * 1000);  // the child's open now waits for the group
      ASSERT_EQ(write(4), 0u);
      ASSERT_EQ(log.CommitGroup(), 0u);
      int status = -1;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      if (c.group) {
        ASSERT_EQ(log.CommitGroup(), 0u);
      }
      TestLog fresh;
      Make(fresh, 8, 0, "NEW.LOG");
      ASSERT_EQ(fresh.Close(), 0u);
      ASSERT_EQ(::rename(Path("NEW.LOG").c_str(), Path().c_str()), 0);
    }
    if (c.group) log.BeginGroup();
    ASSERT_EQ(write(5), 0u);
    if (c.group) {
      ASSERT_EQ(log.CommitGroup(), 0u);
    }

    TestLog reader;
    ASSERT_EQ(reader.Open(Path().c_str(), 8, kVersion, kDayKey), 0u);
    std::vector<DWORD> jobs;
    for (const Seen& s : Walk(reader).seen) jobs.push_back(s.job);
    const std::vector<DWORD> want = c.by_refresh ? std::vector<DWORD>{1, 2, 3, 4, 5} : std::vector<DWORD>{5};
    EXPECT_EQ(jobs, want);
  }
}

// The writer knows which file its descriptor is open on, and tells by the
// path alone whether the path still names it. When it moved to another
// file that took the name, and the first file is then put back under the
// name, the next record goes to the file the name leads to, not to the
// one the writer had moved to.
TEST_F(JobLogTest, ARecordGoesToTheNamedFileAfterTheNameWentBack) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "between groups" : "single records");
    for (const char* name : {"TAVOWATCH.LOG", "FIRST.LOG", "SECOND.LOG", "NEW.LOG"}) ::unlink(Path(name).c_str());
    TestLog log;
    Make(log, 8, 2);
    auto write = [&](DWORD job) {
      if (group) log.BeginGroup();
      tagTAV_LOGINFO r = MakeRecord(job);
      LONG pos = 0;
      DWORD rc = log.UpdateRecord(&r, &pos, nullptr);
      if (group && rc == 0) rc = log.CommitGroup();
      return rc;
    };
    auto jobs_in = [&](const std::string& path) {
      TestLog reader;
      EXPECT_EQ(reader.Open(path.c_str(), 8, kVersion, kDayKey), 0u);
      std::vector<DWORD> jobs;
      for (const Seen& s : Walk(reader).seen) jobs.push_back(s.job);
      return jobs;
    };
    ASSERT_EQ(write(3), 0u);
    ASSERT_EQ(::rename(Path().c_str(), Path("FIRST.LOG").c_str()), 0);
    {
      TestLog fresh;
      Make(fresh, 8, 0, "NEW.LOG");
      ASSERT_EQ(fresh.Close(), 0u);
    }
    ASSERT_EQ(::rename(Path("NEW.LOG").c_str(), Path().c_str()), 0);
    ASSERT_EQ(write(4), 0u);  // into the new file under the name
    ASSERT_EQ(::rename(Path().c_str(), Path("SECOND.LOG").c_str()), 0);
    ASSERT_EQ(::rename(Path("FIRST.LOG").c_str(), Path().c_str()), 0);
    ASSERT_EQ(write(5), 0u);  // the first file has the name again
    EXPECT_EQ(jobs_in(Path()), (std::vector<DWORD>{1, 2, 3, 5}));
    EXPECT_EQ(jobs_in(Path("SECOND.LOG")), (std::vector<DWORD>{4}));
  }
}

}  // namespace
