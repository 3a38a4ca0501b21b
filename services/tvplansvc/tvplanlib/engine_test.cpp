#include "services/tvplansvc/tvplanlib/engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "services/tvplansvc/tvplanlib/dump.h"
#include "services/tvplansvc/tvplanlib/testing/test_engine.h"
#include "tests/support/require.h"

namespace tvss {
namespace {

using testing::DailyAt;
using testing::EngineTest;
using testing::MemorySession;
using testing::RegisterBody;
using testing::TakeThrown;

std::string Olefile(const std::string& path) {
  std::string cmd =
      "/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
      "print(' '.join(sorted('/'.join(e) for e in o.listdir())))\" " +
      path;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

std::uint16_t Register(ScheduleEngine& en, const std::vector<common::TVSS_SCHRULE>& rules,
                       tvtime received = tvtime(2025, 3, 3, 8, 0, 0)) {
  MemorySession s(2000, RegisterBody(0, rules, "業務A", "/bin/true"));
  s.received = received;
  EXPECT_EQ(Dispatch(en, s), 0);
  EXPECT_EQ(s.replies.at(0).error, 0);
  if (s.replies.at(0).data.size() < 4) return 0;
  return std::uint16_t(s.replies[0].data[2] | (s.replies[0].data[3] << 8));
}

TEST_F(EngineTest, NewFilesDefaultCalendarAndIndependentReader) {
  auto& en = Start();
  EXPECT_EQ(en.calendars().IndexCount(), 1u);
  CTvssCalendar c;
  tvfindex rec;
  en.calendars().Read(1, c, rec);
  EXPECT_EQ(c.name, "ｶﾚﾝﾀﾞｰ");
  Register(en, {DailyAt(9, 0)});
  EXPECT_EQ(Olefile(data_ + "/TVSSSCH.DAT"), "00001 map\n");
  EXPECT_EQ(Olefile(data_ + "/TVSSCAL.DAT"), "00001 map\n");
  std::string out = tmp() + "/dump.txt";
  en.Exit();
  EXPECT_EQ(TvssDumpFile(data_, out), 0u);
  std::string dump = tvtest::ReadFile(out);
  EXPECT_NE(dump.find("[SCHEDULE ENTRY]\nSUPPLEMENT: EntryNo = 1, Deleted = 0, Next = 2025/3/3 9:0:0"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("[CALENDAR]\n*****\nENTRY NO      : 1"), std::string::npos);
}

// Data and trace folders with Japanese names (CP932 in the product block,
// made under the system's names): the files are kept there, and the trace
// shows their paths in CP932 like the rest of its lines.
TEST_F(EngineTest, JapaneseDataAndTraceFoldersHoldTheFilesAndTraceInCp932) {
  data_ = tmp() + "/" + platform::SystemPath("スケジュールデータ");
  trace_ = tmp() + "/" + platform::SystemPath("トレース");
  ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(trace_.c_str(), 0755), 0);
  auto& en = Start();
  Register(en, {DailyAt(9, 0)});
  EXPECT_EQ(Olefile(data_ + "/TVSSSCH.DAT"), "00001 map\n");
  EXPECT_EQ(Olefile(data_ + "/TVSSCAL.DAT"), "00001 map\n");
  en.Exit();
  const std::string trace = TraceText();
  const std::string shown = platform::Cp932FromSystem(data_);
  EXPECT_NE(trace.find("スケジュールエントリファイル[" + shown + "/TVSSSCH.DAT]オープン\r\n"), std::string::npos)
      << trace;
  EXPECT_EQ(trace.find(platform::SystemPath("スケジュールデータ")), std::string::npos);
}

// The minute loop against a clock moved by hand: each run is submitted
// once, as the user who registered it.
TEST_F(EngineTest, MinutesJumpsAndSuspension) {
  WriteParam("CheckMissing", 5);
  auto& en = Start();
  Register(en, {DailyAt(9, 0), DailyAt(9, 30)});
  struct Step {
    tvtime now;
    bool suspended;
    std::vector<std::string> want;  // runs submitted in this step
  };
  const Step kSteps[] = {
      {{2025, 3, 3, 8, 58, 0}, false, {}},
      {{2025, 3, 3, 9, 0, 0}, false, {"9:00"}},
      {{2025, 3, 3, 9, 0, 20}, false, {}},  // the same minute again
      {{2025, 3, 3, 9, 28, 0}, false, {}},
      {{2025, 3, 3, 9, 32, 0}, false, {"9:30"}},  // +4 minutes: 9:29 to 9:31 replayed
      {{2025, 3, 3, 9, 20, 0}, false, {}},        // the clock set back
      {{2025, 3, 3, 9, 31, 0}, false, {}},
      {{2025, 3, 4, 8, 59, 0}, true, {}},
      {{2025, 3, 4, 9, 0, 0}, true, {}},   // suspended: not submitted
      {{2025, 3, 4, 9, 1, 0}, false, {}},  // resumed: a pass, no replay
      {{2025, 3, 4, 9, 29, 0}, false, {}},
      {{2025, 3, 4, 10, 29, 0}, false, {}},  // +60: only the last 5 minutes replayed
  };
  for (const auto& st : kSteps) {
    if (st.suspended) en.Suspend();
    else en.Resume();
    en.MinuteStep(false, st.now);
    en.WaitWorkers();
    auto thrown = TakeThrown();
    EXPECT_EQ(thrown.size(), st.want.size()) << st.now;
    for (const auto& t : thrown) {
      EXPECT_EQ(t.user, "tavouser");
      EXPECT_EQ(t.title, "業務A");
    }
  }
  std::string log = TraceText();
  EXPECT_NE(log.find("時間の欠落が発生（＋3分間）<MAX:5>"), std::string::npos);
  EXPECT_NE(log.find("時間の欠落が発生（＋6分間以上<MAX:5>)"), std::string::npos);
  // The 9:00 run of 3/4 (suspended) and the 9:30 run (clock jump) were not
  // made: both are written down with their reason.
  EXPECT_NE(log.find("未投入[ENTRYNO=1][2025/03/04 (第 0 tue) 09:00:00]"), std::string::npos) << log;
  EXPECT_NE(log.find("未投入[ENTRYNO=1][2025/03/04 (第 0 tue) 09:30:00]"), std::string::npos);
}

// Minutes of a suspension are not replayed (the service was told to stop
// submitting), but every run they held is written down as not made, also
// the runs of the later days that no pass had planned yet.
TEST_F(EngineTest, EveryRunOfALongSuspensionIsWrittenDown) {
  auto& en = Start();
  Register(en, {DailyAt(9, 0)});
  en.MinuteStep(false, tvtime(2025, 3, 3, 8, 59, 0));
  en.Suspend();
  en.MinuteStep(false, tvtime(2025, 3, 3, 9, 0, 0));
  en.MinuteStep(false, tvtime(2025, 3, 6, 10, 0, 0));
  en.Resume();
  en.MinuteStep(false, tvtime(2025, 3, 6, 10, 1, 0));
  en.WaitWorkers();
  EXPECT_TRUE(TakeThrown().empty());
  std::string log = TraceText();
  for (int day : {3, 4, 5, 6}) {
    char want[96];
    std::snprintf(want, sizeof want, "未投入[ENTRYNO=1][2025/03/%02d (第 0 %s) 09:00:00]", day,
                  day == 3   ? "mon"
                  : day == 4 ? "tue"
                  : day == 5 ? "wed"
                             : "thu");
    std::size_t at = log.find(want);
    EXPECT_NE(at, std::string::npos) << want << "\n" << log;
    EXPECT_EQ(log.find(want, at + 1), std::string::npos) << want;  // once
  }
  std::lock_guard lock(en.data_mutex());
  auto pos = en.schedules().Find(1);
  ASSERT_NE(pos, en.schedules().End());
  EXPECT_EQ(pos->next_date, (2025u << 16) | (3u << 8) | 7u);
}

TEST_F(EngineTest, DaylightSavingSkipIsReplayed) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto& en = Start();
  Register(en, {DailyAt(2, 30)}, tvtime(2025, 3, 30, 1, 0, 0));  // 02:30 does not exist that day in Berlin
  en.MinuteStep(false, tvtime(2025, 3, 30, 1, 59, 0));
  en.MinuteStep(false, tvtime(2025, 3, 30, 3, 0, 0));
  en.WaitWorkers();
  EXPECT_EQ(TakeThrown().size(), 1u);
  EXPECT_EQ(TraceText().find("時刻変更を検出"), std::string::npos);
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(EngineTest, FailedSubmissionIsNotRetriedAndIsTraced) {
  auto& en = Start();
  Register(en, {DailyAt(9, 0)});
  testing::g_throw_result = 0x60000002;
  en.MinuteStep(false, tvtime(2025, 3, 3, 9, 0, 0));
  en.WaitWorkers();
  testing::g_throw_result = 0;
  en.MinuteStep(false, tvtime(2025, 3, 3, 9, 0, 30));
  en.WaitWorkers();
  EXPECT_TRUE(TakeThrown().empty());
  EXPECT_NE(TraceText().find("投入失敗[ENTRYNO=1][2025/3/3 09:00] (0x60000002)"), std::string::npos);
}

// The pitcher traces its commits as a scheduling pass does: with
// SchCommitMode 1 one after each saved entry, otherwise one at the end.
TEST_F(EngineTest, PitcherTracesItsCommits) {
  struct Case {
    std::uint32_t commit_mode;
    std::vector<std::string> steps;  // the pitcher's saves and commits, in order
  };
  const Case kCases[] = {
      {0, {"保存", "保存", "コミット"}},
      {1, {"保存", "コミット", "保存", "コミット"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.commit_mode);
    WriteParam("SchCommitMode", c.commit_mode);
    auto& en = Start();
    Register(en, {DailyAt(9, 0)});
    Register(en, {DailyAt(9, 0)});
    const std::size_t before = TraceText().size();
    en.MinuteStep(false, tvtime(2025, 3, 3, 9, 0, 0));
    en.WaitWorkers();
    const std::string all = TraceText().substr(before);
    const std::size_t from = all.find("ジョブピッチャ開始★[2025/03/03 09:00]");
    ASSERT_NE(from, std::string::npos) << all;
    const std::size_t to = all.find("ジョブピッチャ終了★[2025/03/03 09:00]", from);
    ASSERT_NE(to, std::string::npos) << all;
    std::vector<std::string> steps;
    for (std::size_t at = from; at < to;) {
      std::size_t end = all.find("\r\n", at);
      if (end == std::string::npos || end > to) end = to;
      const std::string line = all.substr(at, end - at);
      // A save ("保存[ENTRYNO=n]") or a commit, failures left out.
      const std::size_t save = line.find("保存[ENTRYNO=");
      if (save != std::string::npos && line.back() == ']') steps.push_back("保存");
      const std::size_t commit = line.find("コミット");
      if (commit != std::string::npos && commit + std::strlen("コミット") == line.size()) steps.push_back("コミット");
      at = end + 2;
    }
    EXPECT_EQ(steps, c.steps) << all.substr(from, to - from);
    engine_.reset();
  }
}

// TvssStart fails without the service's exit event (0xE0010003) and, when it
// reads the block itself, without the product-information mapping
// (0xE0010005); nothing is left running.
TEST_F(EngineTest, StartFailures) {
  exit_ = platform::Event();
  ScheduleEngine a;
  EXPECT_EQ(a.Start(Info()), kErrObject);
  ScheduleEngine b;
  EXPECT_EQ(b.Start(), kErrSharedMemory);
}

// The texts of the warnings in the event log (the recovery notices), each
// after the name of the service.
std::vector<std::string> WarningTexts() {
  std::vector<std::string> texts;
  platform::EventLogReader events;
  EXPECT_EQ(events.Open("", "Application"), 0u);
  platform::EventRecord rec;
  while (events.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
    if (rec.event_id == kEventWarning && !rec.strings.empty()) texts.push_back(rec.strings.back());
  return texts;
}

// DataRecover 1: a damaged data file is restored from its backup after the
// open attempts; the damaged one is kept as ".brkn", and the notice says so.
TEST_F(EngineTest, DamagedFileIsRestoredFromTheBackup) {
  WriteParam("DataRecover", 1);
  {
    auto& en = Start();
    ASSERT_EQ(en.settings().data_recover, 1u) << TraceText();
    Register(en, {DailyAt(9, 0)});
    en.Exit();
  }
  ASSERT_TRUE(tvtest::ReadFile(trace_ + "/TVSSSCH.DAT.bak").size() > 0);
  tvtest::WriteFile(data_ + "/TVSSSCH.DAT", "damaged");
  auto& en = Start();
  EXPECT_EQ(en.schedules().IndexCount(), 1u);
  EXPECT_EQ(tvtest::ReadFile(trace_ + "/TVSSSCH.DAT.brkn"), "damaged");
  EXPECT_NE(TraceText().find("スケジュールファイルデータ復旧"), std::string::npos);
  EXPECT_EQ(WarningTexts(),
            std::vector<std::string>{"スケジュールデータの破損を検出しました。\r\n"
                                     "運転途中にデータファイルへのアクセスが切断された可能性があります。\r\n"
                                     "スケジュールデータは、最後に書き込みが成功した時点への復旧に成功しました。\r\n"
                                     "スケジュールジョブは継続されます。\r\n\r\n"
                                     "修復ファイル名：　" +
                                     data_ + "/TVSSSCH.DAT\r\n破損ファイルのバックアップコピーは　" + trace_ +
                                     "/TVSSSCH.DAT.brkn　で作成されました。"});
}

// Bytes flipped inside the file (here 200 bytes over one entry's stream):
// the file still opens, but that entry no longer reads. With a whole
// backup (DataRecover 1) the backup takes the file's place at once and the
// damaged file is kept as ".brkn"; without one, the damaged entry is
// reported and the other entries are listed and run.
void FlipBytesOf(const std::string& path, const std::string& inside) {
  std::string bytes = tvtest::ReadFile(path);
  std::size_t at = bytes.find(inside);
  ASSERT_NE(at, std::string::npos);
  at = at > 60 ? at - 60 : 0;
  for (std::size_t i = at; i < at + 200 && i < bytes.size(); ++i) bytes[i] = char(~bytes[i]);
  tvtest::WriteFile(path, bytes);
}

TEST_F(EngineTest, BytesFlippedInsideTheFileAreRecoveredFromAWholeBackup) {
  for (std::uint32_t recover : {1u, 0u}) {
    SCOPED_TRACE(recover);
    ::unlink((data_ + "/TVSSSCH.DAT").c_str());
    ::unlink((trace_ + "/TVSSSCH.DAT.bak").c_str());
    WriteParam("DataRecover", recover);
    {
      auto& en = Start();
      for (int i = 0; i < 12; ++i) {
        MemorySession s(2000, RegisterBody(0, {DailyAt(9, i)}, "業務" + std::to_string(100 + i), "/bin/true"));
        s.received = tvtime(2025, 3, 3, 8, 0, 0);
        ASSERT_EQ(Dispatch(en, s), 0);
        ASSERT_EQ(s.replies.at(0).error, 0);
      }
      en.Exit();
    }
    ASSERT_NO_FATAL_FAILURE(FlipBytesOf(data_ + "/TVSSSCH.DAT", "業務106"));
    const std::string flipped = tvtest::ReadFile(data_ + "/TVSSSCH.DAT");
    auto& en = Start();
    std::lock_guard lock(en.data_mutex());
    std::vector<std::uint16_t> bad = en.schedules().DamagedEntries();
    EXPECT_EQ(en.schedules().IndexCount(), 12u);
    if (recover == 1) {
      EXPECT_TRUE(bad.empty()) << TraceText();
      EXPECT_EQ(tvtest::ReadFile(trace_ + "/TVSSSCH.DAT.brkn"), flipped);
      EXPECT_NE(TraceText().find("スケジュールファイルデータ復旧"), std::string::npos);
    } else {
      EXPECT_FALSE(bad.empty());
      EXPECT_LT(bad.size(), 12u);
      EXPECT_NE(TraceText().find("破損エントリ[ENTRYNO="), std::string::npos) << TraceText();
    }
  }
}

// DataRecover 2: a clean stop removes the backups; a backup found at start
// means the last run ended without one, and the file is restored from it.
TEST_F(EngineTest, ForcedRecoveryAfterAnUncleanStop) {
  WriteParam("DataRecover", 2);
  {
    auto& en = Start();
    Register(en, {DailyAt(9, 0)});
    EXPECT_TRUE(tvtest::ReadFile(trace_ + "/TVSSSCH.DAT.bak").size() > 0);
    en.Exit();
  }
  struct stat st {};
  EXPECT_NE(::stat((trace_ + "/TVSSSCH.DAT.bak").c_str(), &st), 0);
  {
    auto& en = Start();
    Register(en, {DailyAt(10, 0)});
    engine_.release();  // NOLINT(bugprone-unused-return-value): leaked on purpose, no clean stop: the backup stays
    (void)en;
  }
  auto& en = Start();
  EXPECT_NE(TraceText().find("スケジュールファイル強制復旧モード"), std::string::npos);
  EXPECT_EQ(en.schedules().IndexCount(), 2u);
  // Both files came back from their backups, each with its notice.
  auto notice = [&](const std::string& kind, const std::string& file) {
    return kind + "データの強制復旧を行いました。\r\n" + kind +
           "データは、バックアップデータからの復旧に成功しました。\r\n"
           "スケジュールジョブは継続されます。\r\n\r\n"
           "修復ファイル名：　" +
           data_ + "/" + file + "\r\nバックアップファイル名：　" + trace_ + "/" + file + ".bak";
  };
  EXPECT_EQ(WarningTexts(),
            (std::vector<std::string>{notice("スケジュール", "TVSSSCH.DAT"), notice("カレンダ", "TVSSCAL.DAT")}));
}

// The service killed while it commits: the data file and its backup are
// whole compound files (one of the last commits), and the next start finds
// every entry whose registration was answered.
TEST_F(EngineTest, KillDuringCommitsLosesNoAnsweredEntry) {
  WriteParam("DataRecover", 1);
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    ScheduleEngine en;
    en.SetThrower(&testing::RecordingThrower);
    en.SetProgramFolder(tmp());
    en.SetManualMinutes(true);
    if (en.Start(Info()) != 0 || !en.WaitReady(60000)) ::_exit(2);
    for (int i = 0;; ++i) {
      MemorySession s(2000, RegisterBody(0, {DailyAt(9, i % 60)}, "業務", "/bin/true"));
      Dispatch(en, s);
      if (!s.replies.empty() && s.replies[0].error == 0) {
        std::uint16_t no = std::uint16_t(s.replies[0].data[2] | (s.replies[0].data[3] << 8));
        (void)!::write(pipefd[1], &no, 2);
      }
    }
  }
  ::close(pipefd[1]);
  std::vector<std::uint16_t> answered;
  std::uint16_t no;
  while (answered.size() < 40 && ::read(pipefd[0], &no, 2) == 2) answered.push_back(no);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipefd[0]);
  ASSERT_EQ(answered.size(), 40u);
  for (const std::string& f : {data_ + "/TVSSSCH.DAT", trace_ + "/TVSSSCH.DAT.bak"}) {
    std::unique_ptr<platform::Storage> st;
    EXPECT_EQ(platform::Storage::Open(f, kEntryFileMode, &st), 0u) << f;
    EXPECT_NE(Olefile(f).find("map"), std::string::npos) << f;
  }
  auto& en = Start();
  for (auto n : answered) EXPECT_TRUE(en.schedules().Contains(n)) << n;
  EXPECT_EQ(TraceText().find("データ復旧"), std::string::npos);  // the data file itself was sound
}

// A registration whose commit fails (the disk is full) is answered with
// error 14 and leaves nothing: it is neither kept in memory nor saved by
// the next commit that succeeds. Runs as root in a child with a mount
// namespace of its own and a small tmpfs for the data folder.
TEST_F(EngineTest, RegistrationThatFailedToCommitLeavesNothing) {
  TV_REQUIRE(::geteuid() == 0) << "needs root for a mount namespace";
  int step = tvtest::InSmallTmpfs(data_, "512k", [&] {
    auto reg = [&](ScheduleEngine& en, const std::string& title) {
      MemorySession s(2000, RegisterBody(0, {DailyAt(9, 0)}, title, "/bin/true"));
      s.received = tvtime(2025, 3, 3, 8, 0, 0);
      if (Dispatch(en, s) != 0 || s.replies.empty()) return -1;
      return int(s.replies[0].error);
    };
    const std::string filler = data_ + "/filler";
    {
      ScheduleEngine en;
      en.SetThrower(&testing::RecordingThrower);
      en.SetProgramFolder(tmp());
      en.SetManualMinutes(true);
      if (en.Start(Info()) != 0 || !en.WaitReady(60000)) return 1;
      if (reg(en, "業務A") != 0) return 2;
      tvtest::FillDisk(filler);
      if (reg(en, "業務B") != 14) return 3;
      {
        std::lock_guard lock(en.data_mutex());
        if (en.schedules().IndexCount() != 1) return 4;  // not kept in memory
      }
      ::unlink(filler.c_str());
      if (reg(en, "業務C") != 0) return 5;
      en.Exit();
    }
    ScheduleFile f;
    f.Open(data_ + "/TVSSSCH.DAT", kEntryFileMode);
    std::vector<std::string> titles;
    for (const auto& [no, b] : f.Businesses()) titles.push_back(b.title);
    return titles == std::vector<std::string>{"業務A", "業務C"} ? 0 : 6;  // nor saved by the next commit
  });
  EXPECT_EQ(step, 0) << "the step that failed\n" << TraceText();
}

// A request that arrives while the manager is still opening the data files
// (here its first attempt fails on a damaged file, which is gone before the
// second) waits for the files instead of being answered with a file error.
TEST_F(EngineTest, RequestOfTheFirstMomentsWaitsForTheDataFiles) {
  WriteParam("DataRecover", 0);
  tvtest::WriteFile(data_ + "/TVSSSCH.DAT", "damaged");
  engine_ = std::make_unique<ScheduleEngine>();
  engine_->SetThrower(&testing::RecordingThrower);
  engine_->SetProgramFolder(tmp());
  engine_->SetManualMinutes(true);
  ASSERT_EQ(engine_->Start(Info()), 0u);
  auto answer = std::async(std::launch::async, [&] {
    MemorySession s(2000, RegisterBody(0, {DailyAt(9, 0)}, "業務A", "/bin/true"));
    s.received = tvtime(2025, 3, 3, 8, 0, 0);
    int rc = Dispatch(*engine_, s);
    return std::make_pair(rc, s.replies.empty() ? -1 : s.replies[0].error);
  });
  for (int i = 0; i < 500 && TraceText().find("リトライします") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(TraceText().find("リトライします"), std::string::npos) << TraceText();
  ::unlink((data_ + "/TVSSSCH.DAT").c_str());
  auto [rc, error] = answer.get();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(error, 0) << TraceText();
  ASSERT_TRUE(engine_->WaitReady(60000)) << TraceText();
  EXPECT_EQ(engine_->schedules().IndexCount(), 1u);
}

// A data file that can be neither opened nor restored (no backup) stops the
// whole service through its exit event; nothing crashes.
TEST_F(EngineTest, UnreadableFileWithoutBackupStopsTheService) {
  tvtest::WriteFile(data_ + "/TVSSSCH.DAT", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, 'x'));
  engine_ = std::make_unique<ScheduleEngine>();
  engine_->SetThrower(&testing::RecordingThrower);
  engine_->SetProgramFolder(tmp());
  engine_->SetManualMinutes(true);
  ASSERT_EQ(engine_->Start(Info()), 0u);
  EXPECT_FALSE(engine_->WaitReady(60000));
  EXPECT_EQ(platform::WaitForSingleObject(exit_, 0), platform::WAIT_OBJECT_0);
  std::string log = TraceText();
  EXPECT_NE(log.find("オープン失敗(800300fb)"), std::string::npos) << log;
  EXPECT_NE(log.find("スケジュールマネージャ異常終了"), std::string::npos);
}

// A damaged entry stream inside a sound file: the pass and the pitcher
// write the failure down and go on with the other entries.
TEST_F(EngineTest, DamagedEntryIsSkippedAndTheOthersRun) {
  {
    auto& en = Start();
    Register(en, {DailyAt(9, 0)});
    Register(en, {DailyAt(9, 0)});
    en.Exit();
  }
  {
    std::unique_ptr<platform::Storage> st;
    ASSERT_EQ(platform::Storage::Open(data_ + "/TVSSSCH.DAT", kEntryFileMode, &st), 0u);
    std::unique_ptr<platform::Stream> s;
    ASSERT_EQ(st->CreateStream("00001", platform::STGM_READWRITE | platform::STGM_CREATE, &s), 0u);
    (void)s->Write("\x01\x00\xff\xff\xff\x7f", 6, nullptr);  // a rule count the stream cannot hold
    s.reset();
    ASSERT_EQ(st->Commit(), 0u);
  }
  auto& en = Start();
  en.MinuteStep(true, tvtime(2025, 3, 3, 8, 59, 0));  // a pass plans both from then
  en.WaitWorkers();
  en.MinuteStep(false, tvtime(2025, 3, 3, 9, 0, 0));
  en.WaitWorkers();
  auto thrown = TakeThrown();
  std::string log = TraceText();
  ASSERT_EQ(thrown.size(), 1u) << log;
  EXPECT_NE(log.find("読込[ENTRYNO=1]失敗"), std::string::npos) << log;
  EXPECT_NE(log.find("投入[ENTRYNO=2][2025/03/03 09:00]成功"), std::string::npos);
}

// The service starts again in or around the minute of a run: whatever second
// it starts in, the run is either made (due at the start or later) or, due
// before it, written down and reported as left over by the start-up pass,
// and never both. The clock is the engine's own, set by the test; the minute
// loop's wake-ups are the ones a real loop makes after such a start.
std::atomic<std::time_t> g_clock{0};
std::time_t TestClock() { return g_clock.load(); }

struct RestartCase {
  const char* name;
  tvtime start;
  bool made;  // else reported as left over
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class StartUpPassTest : public EngineTest, public ::testing::WithParamInterface<RestartCase> {
 protected:
  ScheduleEngine& StartAt(const tvtime& now) {
    g_clock = now.ToTimeT();
    engine_ = std::make_unique<ScheduleEngine>();
    engine_->SetThrower(&testing::RecordingThrower);
    engine_->SetProgramFolder(tmp());
    engine_->SetManualMinutes(true);
    engine_->SetClock(&TestClock);
    EXPECT_EQ(engine_->Start(Info()), 0u);
    EXPECT_TRUE(engine_->WaitReady(60000));
    return *engine_;
  }
};

TEST_P(StartUpPassTest, ARunAtTheRestartIsMadeOrReportedOnce) {
  const RestartCase& c = GetParam();
  WriteParam("AlertType", 0x10000);  // the start-up pass reports left-over runs
  {
    auto& en = StartAt(tvtime(2025, 3, 3, 8, 0, 0));
    MemorySession s(2000, RegisterBody(0, {DailyAt(9, 0)}, "業務A", "/bin/true", 0, {}, {}, kAlertLeftOver));
    s.received = tvtime(2025, 3, 3, 8, 0, 0);
    ASSERT_EQ(Dispatch(en, s), 0);
    ASSERT_EQ(s.replies.at(0).error, 0);
    en.MinuteStep(false, tvtime(2025, 3, 3, 8, 58, 0));
    en.WaitWorkers();
    en.Exit();  // down from 8:58 on
  }
  auto& en = StartAt(c.start);
  // The wake-ups of the minute loop: at each minute's start after the start.
  tvtime wake = c.start;
  wake.second_ = 0;
  for (int i = 0; i < 2; ++i) {
    wake.AddMinutes(1);
    en.MinuteStep(false, wake);
    en.WaitWorkers();
  }
  en.Exit();
  auto thrown = TakeThrown();
  std::string log = TraceText();
  int traced = 0;
  for (std::size_t at = log.find("未投入[ENTRYNO=1][2025/03/03"); at != std::string::npos;
       at = log.find("未投入[ENTRYNO=1][2025/03/03", at + 1))
    ++traced;
  int notices = 0;
  platform::EventLogReader events;
  ASSERT_EQ(events.Open("", "Application"), 0u);
  platform::EventRecord rec;
  while (events.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
    if (rec.event_id == 0xA000089Bu) ++notices;
  EXPECT_EQ(thrown.size(), c.made ? 1u : 0u) << log;
  EXPECT_EQ(traced, c.made ? 0 : 1) << log;
  EXPECT_EQ(notices, c.made ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(StartSeconds, StartUpPassTest,
                         ::testing::Values(RestartCase{"SecondBefore", {2025, 3, 3, 8, 59, 59}, true},
                                           RestartCase{"AtTheRun", {2025, 3, 3, 9, 0, 0}, true},
                                           RestartCase{"SecondAfter", {2025, 3, 3, 9, 0, 1}, false},
                                           RestartCase{"HalfAMinuteAfter", {2025, 3, 3, 9, 0, 30}, false},
                                           RestartCase{"LastSecondOfTheMinute", {2025, 3, 3, 9, 0, 59}, false},
                                           RestartCase{"NextMinute", {2025, 3, 3, 9, 1, 0}, false}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tvss
