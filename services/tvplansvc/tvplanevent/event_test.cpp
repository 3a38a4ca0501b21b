// The event-start engine: what an event puts into a job, the requests of
// the schedule pipe with their identity rules, the pitcher's choice of
// entries, the adjustment pass and the exclusive-name rules.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "services/tvplansvc/tvplanevent/event_engine.h"
#include "services/tvplansvc/tvplanlib/testing/test_engine.h"

namespace tvss {
namespace {

using testing::MemorySession;
using testing::RecordingThrower;
using testing::TakeThrown;

// ---- what an event puts into the job ------------------------------------------------

struct ThrownRecord {
  std::string title, params, output;
};
ThrownRecord g_last;
std::uint32_t KeepRecord(const char*, const void* record, std::uint32_t* job_no) {
  const auto* r = static_cast<const THROWINFOEX*>(record);
  g_last = {r->szJobName, r->szParameters, r->szStdoutFile};
  *job_no = 7;
  return 0;
}

std::string Block(const std::vector<std::string>& items) {
  std::string b;
  for (const auto& i : items) b += i + '\0';
  b += '\0';
  b.resize(kEventParamBlock, '\0');
  return b;
}

TEST(EventEntryTest, EventValuesGoIntoTheJobAsData) {
  struct Case {
    const char* name;
    std::string params, title, output, message;
    std::vector<std::string> block;
    std::string want_params, want_title, want_output;
  };
  const Case kCases[] = {
      {"message twice, a message holding the pattern",
       "-a \"$MSG$\" $MSG$",
       "T",
       "",
       "x $MSG$ y",
       {},
       "-a \"x $MSG$ y\" \"x $MSG$ y\"",
       "T",
       ""},
      {"two named values everywhere",
       "$HOST$:$PORT$",
       "JOB_$HOST$",
       "out_$HOST$.txt",
       "m",
       {"HOST=srv1", "PORT=80"},
       "srv1:80",
       "JOB_srv1",
       "out_srv1.txt"},
      {"a string without = and an absent pattern change nothing",
       "$A$ $B$",
       "T",
       "",
       "m",
       {"NOEQUALS", "C=3"},
       "$A$ $B$",
       "T",
       ""},
      {"only the first = splits", "$K$", "T", "", "m", {"K=a=b"}, "a=b", "T", ""},
      {"a value that is a path stays out of the name and the file",
       "$P$",
       "J$P$",
       "o$P$",
       "m",
       {"P=../../etc/x"},
       "../../etc/x",
       "J$P$",
       "o$P$"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CTvssEventEntry e;
    e.parameters = c.params;
    e.title = c.title;
    e.output_file = c.output;
    if (!c.output.empty()) e.flags |= kJobWatchOutput;
    std::string block = Block(c.block);
    tvtime now(2026, 12, 15, 10, 0, 0);
    ASSERT_EQ(e.RunByEvent(now, "EV01", c.message, block.data(), &KeepRecord), 0u);
    EXPECT_EQ(g_last.params, c.want_params);
    EXPECT_EQ(g_last.title, c.want_title);
    EXPECT_EQ(g_last.output, c.want_output);
    EXPECT_EQ(e.last_id, "EV01");
    EXPECT_EQ(e.last_message, c.message);
    EXPECT_EQ(e.last_job_no, 7u);
    EXPECT_EQ(e.last_run, now);
  }
  // Run now replaces only the message, and names the run "----".
  CTvssEventEntry e;
  e.parameters = "$MSG$ $HOST$";
  ASSERT_EQ(e.RunNow(tvtime(2026, 1, 2), "hello", &KeepRecord), 0u);
  EXPECT_EQ(g_last.params, "hello $HOST$");
  EXPECT_EQ(e.last_id, "----");
}

// What a sender puts into the parameters stays data inside the argument
// where its pattern stands: quotes, blanks and backslashes in a message or
// a value neither add arguments nor end the entry's quoting. Plain values
// give the text of a plain replacement.
TEST(EventEntryTest, SentTextStaysInsideItsArgument) {
  struct Case {
    const char* name;
    std::string params, message;
    std::vector<std::string> block;
    std::vector<std::string> argv;  // as the job engine splits the parameters
    std::string text;               // the exact text, where it matters
  };
  const Case kCases[] = {
      {"a plain message", "-m $MSG$", "hello", {}, {"-m", "hello"}, "-m hello"},
      {"an empty message adds no argument", "-m $MSG$", "", {}, {"-m"}, "-m "},
      {"quotes that would end the entry's quoting",
       "-m \"$MSG$\" -n",
       "a\" --all \"b",
       {},
       {"-m", "a\" --all \"b", "-n"},
       ""},
      {"blanks stay one argument", "$MSG$ tail", "rm -rf ~", {}, {"rm -rf ~", "tail"}, ""},
      {"a trailing backslash before the entry's closing quote", "\"$MSG$\" x", "dir\\", {}, {"dir\\", "x"}, ""},
      {"an entry's backslash before a quote of the message", "\\$MSG$", "\"x", {}, {"\\\"x"}, ""},
      {"the entry's own quoting kept", "-a \"x,y\" $MSG$", "p q", {}, {"-a", "x,y", "p q"}, ""},
      {"named values too",
       "--to $T$ --subject \"$S$\"",
       "m",
       {"T=a b", "S=x\" y"},
       {"--to", "a b", "--subject", "x\" y"},
       ""},
      {"a value is not searched for patterns", "$MSG$", "$A$", {"A=zz z"}, {"$A$"}, "$A$"},
      {"a name that could span the entry's quoting is ignored",
       "\"$A$\" \"$B$\"",
       "m",
       {"A$\" \"$B=x"},
       {"$A$", "$B$"},
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CTvssEventEntry e;
    e.parameters = c.params;
    e.title = "T";
    std::string block = Block(c.block);
    ASSERT_EQ(e.RunByEvent(tvtime(2026, 12, 15, 10, 0, 0), "EV01", c.message, block.data(), &KeepRecord), 0u);
    EXPECT_EQ(platform::SplitCommandLine(g_last.params), c.argv) << g_last.params;
    if (!c.text.empty()) {
      EXPECT_EQ(g_last.params, c.text);
    }
  }
  // The same for a run by request.
  CTvssEventEntry e;
  e.parameters = "-m $MSG$";
  ASSERT_EQ(e.RunNow(tvtime(2026, 1, 2), "x\" \"y", &KeepRecord), 0u);
  EXPECT_EQ(platform::SplitCommandLine(g_last.params), (std::vector<std::string>{"-m", "x\" \"y"}));
}

TEST(EventEntryTest, TrimmingKeepsFirstCharacterAndWholeDoubleByteCharacters) {
  EXPECT_EQ(TrimEventText("EV1 ", 5), "EV1");
  EXPECT_EQ(TrimEventText("    ", 5), " ");
  EXPECT_EQ(TrimEventText("\x82\x20  ", 8), "\x82\x20");  // the trail byte 0x20 is not a blank
  EXPECT_EQ(TrimEventText("ab\t\r\n", 8), "ab");
}

// ---- requests --------------------------------------------------------------------------

std::vector<std::uint8_t> EntryBody(std::uint16_t no, std::vector<std::string> ids, const std::string& title,
                                    const std::string& params, std::uint32_t status = 1,
                                    std::vector<std::string> names = {}, std::uint32_t begin = 0,
                                    std::uint32_t end = 0) {
  std::vector<std::uint8_t> e;
  auto put16 = [&](std::uint32_t v) { e.push_back(std::uint8_t(v)), e.push_back(std::uint8_t(v >> 8)); };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) e.push_back(std::uint8_t(v >> (8 * i)));
  };
  auto str = [&](const std::string& s) { e.insert(e.end(), s.begin(), s.end()), e.push_back(0); };
  put16(no), put16(std::uint32_t(ids.size())), put16(std::uint32_t(names.size()));
  put32(status), put32(begin), put32(end);
  for (const auto& id : ids) {
    char slot[5] = {};
    std::memcpy(slot, id.data(), std::min<std::size_t>(4, id.size()));
    e.insert(e.end(), slot, slot + 5);
  }
  put32(2), put16(0), put16(0);
  str(title), str("/bin/true"), str(params), str("/tmp"), str(""), str("");
  for (const auto& n : names) str(n);
  std::vector<std::uint8_t> body;
  body.push_back(1), body.push_back(0);
  body.push_back(std::uint8_t(e.size())), body.push_back(std::uint8_t(e.size() >> 8));
  body.insert(body.end(), e.begin(), e.end());
  return body;
}

std::vector<std::uint8_t> U16(std::uint16_t a) { return {std::uint8_t(a), std::uint8_t(a >> 8)}; }

std::vector<std::string> g_audits;
std::int32_t RecordAudit(const char* user, const char*, const char* action, const char* detail) {
  g_audits.push_back(std::string(user) + "|" + action + "|" + detail);
  return 1;
}

class EventEngineTest : public testing::EngineTest {
 protected:
  EventEngine& StartEvents() {
    SetEventAuditWriter(&RecordAudit);
    g_audits.clear();
    events_ = std::make_unique<EventEngine>();
    events_->SetThrower(&RecordingThrower);
    events_->SetReception(false);
    EXPECT_EQ(events_->Start(Info()), 0u);
    EXPECT_TRUE(events_->WaitReady(60000));
    return *events_;
  }
  void TearDown() override {
    events_.reset();
    EngineTest::TearDown();
  }
  std::uint16_t Register(std::vector<std::uint8_t> body, const char* user = "tavouser") {
    MemorySession s(2200, std::move(body), user);
    EXPECT_EQ(DispatchEvent(*events_, s), 0);
    EXPECT_EQ(s.replies.at(0).id, 2201);
    EXPECT_EQ(s.replies.at(0).error, 0);
    if (s.replies[0].data.size() < 4) return 0;
    return std::uint16_t(s.replies[0].data[2] | (s.replies[0].data[3] << 8));
  }
  CTvssEventEntry Stored(std::uint16_t no) {
    std::lock_guard lock(events_->file_mutex());
    CTvssEventEntry e;
    tvfindex rec;
    events_->events().Read(no, e, rec);
    return e;
  }
  std::unique_ptr<EventEngine> events_;
};

TEST_F(EventEngineTest, RegisteredListedSwitchedRunAndDeletedByTheirOwner) {
  EventEngine& en = StartEvents();
  {
    MemorySession none(2204, U16(0));
    ASSERT_EQ(DispatchEvent(en, none), 0);
    EXPECT_EQ(none.replies.at(0).error, 2) << "nothing stored";
  }
  // Seven identifiers of which five are kept; the job belongs to the
  // connection's user, whatever the record says.
  std::uint16_t no = Register(EntryBody(0, {"A1", "A2", "A3", "A4", "A5", "A6", "A7"}, "業務E", "-m $MSG$"));
  ASSERT_NE(no, 0);
  CTvssEventEntry e = Stored(no);
  EXPECT_EQ(e.ids.size(), 5u);
  EXPECT_EQ(e.user, "tavouser");
  EXPECT_EQ(e.machine, "HOSTA");
  ASSERT_FALSE(g_audits.empty());
  EXPECT_EQ(g_audits.back(), "tavouser|イベント起動ジョブ登録|" + std::to_string(no) + " イベントID(A1-A2-A3-A4-A5)");

  {
    MemorySession one(2204, U16(no));
    ASSERT_EQ(DispatchEvent(en, one), 0);
    const auto& r = one.replies.at(0);
    ASSERT_EQ(r.error, 0);
    std::uint16_t size = std::uint16_t(r.data[0] | (r.data[1] << 8));
    EXPECT_EQ(r.data.size(), size + 4u) << "size, record, two zero bytes";
    EXPECT_EQ(r.data[2] | (r.data[3] << 8), no);
  }
  // Another plain user can neither switch, run nor delete it.
  for (std::int32_t id : {2208, 3100, 2202}) {
    SCOPED_TRACE(id);
    std::vector<std::uint8_t> body = U16(no);
    if (id == 2208) body.push_back(0), body.push_back(0);
    if (id == 3100) body.push_back(0);
    MemorySession other(id, body, "intruder");
    ASSERT_EQ(DispatchEvent(en, other), 0);
    EXPECT_EQ(other.replies.at(0).error, 15);
  }
  EXPECT_TRUE(TakeThrown().empty());

  MemorySession off(2208, {std::uint8_t(no), 0, 0, 0});
  ASSERT_EQ(DispatchEvent(en, off), 0);
  EXPECT_EQ(off.replies.at(0).error, 0);
  EXPECT_FALSE(Stored(no).IsEnabled());

  // Run now submits even a disabled entry, as its registrar.
  std::vector<std::uint8_t> run = U16(no);
  for (char c : std::string("hi")) run.push_back(std::uint8_t(c));
  run.push_back(0);
  MemorySession now(3100, run);
  ASSERT_EQ(DispatchEvent(en, now), 0);
  ASSERT_EQ(now.replies.at(0).error, 0);
  ASSERT_EQ(now.replies[0].data.size(), 17u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(now.replies[0].data.data()) + 12), "----");
  auto thrown = TakeThrown();
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].user, "tavouser");
  EXPECT_EQ(Stored(no).last_message, "hi");

  // A run-now body over 148 bytes is refused whole.
  std::vector<std::uint8_t> big = U16(no);
  big.resize(200, 'x');
  MemorySession huge(3100, big);
  ASSERT_EQ(DispatchEvent(en, huge), 0);
  EXPECT_NE(huge.replies.at(0).error, 0);
  EXPECT_TRUE(TakeThrown().empty());

  MemorySession del(2202, U16(no));
  ASSERT_EQ(DispatchEvent(en, del), 0);
  EXPECT_EQ(del.replies.at(0).error, 0);
  MemorySession again(2202, U16(no));
  ASSERT_EQ(DispatchEvent(en, again), 0);
  EXPECT_EQ(again.replies.at(0).error, 0) << "an absent entry deletes as done";
}

TEST_F(EventEngineTest, ChangeKeepsTheNumberAndClearsTheHistory) {
  EventEngine& en = StartEvents();
  std::uint16_t no = Register(EntryBody(0, {"C1"}, "業務C", ""));
  MemorySession run(3100, {std::uint8_t(no), 0, 0});
  ASSERT_EQ(DispatchEvent(en, run), 0);
  ASSERT_FALSE(Stored(no).last_run.IsZero());
  EXPECT_EQ(Register(EntryBody(no, {"C2"}, "業務C2", "")), no);
  CTvssEventEntry e = Stored(no);
  EXPECT_EQ(e.title, "業務C2");
  EXPECT_TRUE(e.last_run.IsZero());
  EXPECT_EQ(Register(EntryBody(900, {"C3"}, "業務N", "")), no + 1) << "an unknown number registers anew";
  // A second entry smaller than 32 bytes: the first is saved, error 1.
  auto body = EntryBody(0, {"D1"}, "業務D", "");
  body[0] = 2;
  body.push_back(10), body.push_back(0);
  body.resize(body.size() + 10, 0);
  MemorySession two(2200, body);
  ASSERT_EQ(DispatchEvent(en, two), 0);
  EXPECT_EQ(two.replies.at(0).error, 1);
  EXPECT_TRUE(two.replies[0].data.empty());
  EXPECT_EQ(two.drained, 10u);
}

TEST_F(EventEngineTest, PitcherStartsEnabledValidEntriesOfTheIdInNumberOrder) {
  EventEngine& en = StartEvents();
  tvtime today = en.Now(), yesterday = today, tomorrow = today;
  yesterday.AddDays(-1);
  tomorrow.AddDays(1);
  std::uint16_t a = Register(EntryBody(0, {"EV1"}, "業務A", "$MSG$"));
  std::uint16_t b = Register(EntryBody(0, {"EV1"}, "業務B", "$MSG$", 1, {}, 0, today.DateWord()));
  Register(EntryBody(0, {"EV1"}, "業務OFF", "", 0));
  Register(EntryBody(0, {"EV1"}, "業務END", "", 1, {}, 0, yesterday.DateWord()));
  Register(EntryBody(0, {"EV1"}, "業務LATER", "", 1, {}, tomorrow.DateWord(), 0));
  Register(EntryBody(0, {"ev1"}, "業務CASE", ""));
  EventBuffer ev;
  ev.id = TrimEventText("EV1 ", 5);
  ev.message = "msg";
  en.Pitch(ev);
  auto thrown = TakeThrown();
  ASSERT_EQ(thrown.size(), 2u);
  EXPECT_EQ(thrown[0].title, "業務A");
  EXPECT_EQ(thrown[1].title, "業務B");
  EXPECT_EQ(Stored(a).last_id, "EV1");
  EXPECT_EQ(Stored(b).last_message, "msg");
  // The adjustment deletes what has ended and keeps what has not begun.
  // The adjustment thread's own first pass may come after the entries are
  // stored and delete the ended one first, and a freed number is given
  // again: what is kept is told by business name.
  en.AdjustPass(today);
  std::lock_guard lock(en.file_mutex());
  std::vector<std::string> kept;
  for (auto pos = en.events().First(); pos != en.events().End(); ++pos) {
    CTvssEventEntry e;
    tvfindex rec;
    en.events().ReadAt(e, rec, pos);
    kept.push_back(e.title);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"業務A", "業務B", "業務OFF", "業務LATER", "業務CASE"}))
      << "業務B ends today and is still valid today";
}

// An event of a sender without any right on the server starts nothing; a
// sender with a right starts the entries of its identifier; an event that
// names no sender came from a service account.
TEST_F(EventEngineTest, SenderWithoutAnyRightStartsNothing) {
  EventEngine& en = StartEvents();
  std::vector<std::string> asked;
  en.SetSenderCheck([&](const std::string& user) {
    asked.push_back(user);
    return user == "tavouser";
  });
  Register(EntryBody(0, {"EV9"}, "他人の業務", "$MSG$"), "tavoadmin");
  struct Case {
    const char* user;
    std::size_t started;
  } const kCases[] = {{"norights", 0}, {"tavouser", 1}, {"", 1}};
  for (const auto& c : kCases) {
    EventBuffer ev;
    ev.user = c.user;
    ev.id = "EV9";
    ev.message = "chosen";
    en.Pitch(ev);
    EXPECT_EQ(TakeThrown().size(), c.started) << c.user;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"norights", "tavouser"}));
  EXPECT_NE(tvtest::ReadFile(trace_ + "/EVENT.LOG").find("[USER=norights, ID=EV9]"), std::string::npos);
}

TEST_F(EventEngineTest, ExclusiveNamesFollowEachOther) {
  StartEvents();
  std::uint16_t b = Register(EntryBody(0, {"B1"}, "業務B", ""));
  std::uint16_t a2 = Register(EntryBody(0, {"A2"}, "業務A", "", 1, {"業務X"}));
  std::uint16_t a = Register(EntryBody(0, {"A1"}, "業務A", "", 1, {"業務B"}));
  EXPECT_TRUE(Stored(b).exclusive.Contains("業務A")) << "B names A in return";
  CTvssEventEntry other = Stored(a2);
  EXPECT_TRUE(other.exclusive.Contains("業務B")) << "the same business name shares the list";
  EXPECT_FALSE(other.exclusive.Contains("業務X"));
  // Deleting one of the two bearers of 業務A keeps it in B's list; the last
  // one takes it away.
  MemorySession d1(2202, U16(a));
  ASSERT_EQ(DispatchEvent(*events_, d1), 0);
  EXPECT_TRUE(Stored(b).exclusive.Contains("業務A"));
  MemorySession d2(2202, U16(a2));
  ASSERT_EQ(DispatchEvent(*events_, d2), 0);
  EXPECT_FALSE(Stored(b).exclusive.Contains("業務A"));
}

TEST_F(EventEngineTest, DumpListsEveryEntry) {
  StartEvents();
  Register(EntryBody(0, {}, "業務Z", "", 1, {"業務Y"}));
  events_.reset();
  std::string out = tmp() + "/dump.txt";
  ASSERT_EQ(TvssDumpEventFile(data_, out), 0u);
  std::string text = tvtest::ReadFile(out);
  EXPECT_NE(text.find("[EVENT]\n*****\nENTRY NO      : 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("EVENT-ID"), std::string::npos);
  EXPECT_NE(text.find("EXCLUSIVE     : 業務Y, \n"), std::string::npos);
  EXPECT_NE(text.find("STATUS        : 有効"), std::string::npos);
}

// The dump beside the running engine only reads the event file: the
// engine's next commits are not refused, so registrations go on.
TEST_F(EventEngineTest, DumpBesideTheRunningEngineLeavesItsFileCurrent) {
  StartEvents();
  std::uint16_t first = Register(EntryBody(0, {"D1"}, "業務D", ""));
  ASSERT_NE(first, 0);
  std::string out = tmp() + "/dump.txt";
  ASSERT_EQ(TvssDumpEventFile(data_, out), 0u);
  EXPECT_NE(tvtest::ReadFile(out).find("ENTRY NO      : " + std::to_string(first) + "\n"), std::string::npos);
  std::uint16_t second = Register(EntryBody(0, {"D2"}, "業務D", ""));
  EXPECT_NE(second, 0) << tvtest::ReadFile(trace_ + "/EVENT.LOG");
  EXPECT_EQ(Stored(second).ids.size(), 1u);
}

// Another opener that commits the event file behind the engine's back
// makes the engine's next commit fail: the request is answered with its
// error, the change is not held in memory to be saved later, and the trace
// names the file and the code.
TEST_F(EventEngineTest, AFailedCommitDropsTheChangeAndIsTraced) {
  StartEvents();
  std::uint16_t kept = Register(EntryBody(0, {"K1"}, "業務K", ""));
  ASSERT_NE(kept, 0);
  const std::string file = JoinPath(data_, kEventFile);
  {
    tventryfile<CTvssEventEntry> f;
    f.Open(file, kEntryFileMode);
    f.Close();  // commits
  }
  MemorySession add(2200, EntryBody(0, {"K2"}, "業務K", ""), "tavouser");
  ASSERT_EQ(DispatchEvent(*events_, add), 0);
  EXPECT_EQ(add.replies.at(0).error, 14);
  MemorySession del(2202, U16(kept));
  ASSERT_EQ(DispatchEvent(*events_, del), 0);
  EXPECT_EQ(del.replies.at(0).error, 14);
  {
    std::lock_guard lock(events_->file_mutex());
    EXPECT_EQ(events_->events().IndexCount(), 1u) << "neither the addition nor the deletion is held";
    EXPECT_TRUE(events_->events().Contains(kept));
  }
  const std::string trace = tvtest::ReadFile(trace_ + "/EVENT.LOG");
  EXPECT_NE(trace.find("データファイル保存失敗[" + file + "]"), std::string::npos) << trace;
}

// Data and trace folders with Japanese names (CP932 in the product block,
// made under the system's names): the entry file is kept there over a
// restart, and the trace shows its path in CP932.
TEST_F(EventEngineTest, JapaneseDataAndTraceFoldersHoldTheFileAndTraceInCp932) {
  data_ = tmp() + "/" + platform::SystemPath("イベントデータ");
  trace_ = tmp() + "/" + platform::SystemPath("トレース");
  ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(trace_.c_str(), 0755), 0);
  StartEvents();
  std::uint16_t no = Register(EntryBody(0, {"K1"}, "業務K", ""));
  ASSERT_NE(no, 0);
  events_.reset();
  EXPECT_EQ(::access(JoinPath(data_, kEventFile).c_str(), F_OK), 0);
  StartEvents();
  EXPECT_EQ(Stored(no).number_, no);
  events_.reset();
  const std::string trace = tvtest::ReadFile(trace_ + "/EVENT.LOG");
  const std::string shown = platform::Cp932FromSystem(JoinPath(data_, kEventFile));
  EXPECT_NE(trace.find("イベントエントリファイル[" + shown + "]オープン\r\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(platform::SystemPath("イベントデータ")), std::string::npos);
}

// A listing's trace at level 7 names what was asked, each entry read and
// each record sent.
TEST_F(EventEngineTest, ListingTracesEachEntryItReadsAndSends) {
  EventEngine& en = StartEvents();
  std::uint16_t a = Register(EntryBody(0, {"L1"}, "業務L", ""));
  std::uint16_t b = Register(EntryBody(0, {"L2"}, "業務M", ""));
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  const std::string na = std::to_string(a), nb = std::to_string(b);
  struct Case {
    std::uint16_t asked;
    std::vector<std::string> lines;
  } const kCases[] = {
      {0,
       {"要求受信[ENTRYNO=すべて]", "応答送信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ参照, NUMENTRY=2]", "エントリ読込[ENTRYNO=" + na + "]",
        "応答送信[ENTRYNO=" + na + " CONTENTS]", "エントリ読込[ENTRYNO=" + nb + "]",
        "応答送信[ENTRYNO=" + nb + " CONTENTS]"}},
      {b,
       {"要求受信[ENTRYNO=" + nb + "]", "エントリ読込[ENTRYNO=" + nb + "]",
        "応答送信[ID=ｲﾍﾞﾝﾄ起動ｴﾝﾄﾘ参照, ERROR=0, DATA]"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.asked);
    const std::size_t before = tvtest::ReadFile(trace_ + "/EVENT.LOG").size();
    MemorySession get(2204, U16(c.asked));
    ASSERT_EQ(DispatchEvent(en, get), 0);
    ASSERT_EQ(get.replies.at(0).error, 0);
    const std::string trace = tvtest::ReadFile(trace_ + "/EVENT.LOG").substr(before);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      std::size_t found = trace.find(line + "\r\n", at);
      ASSERT_NE(found, std::string::npos) << line << " in order in\n" << trace;
      at = found + line.size();
    }
  }
}

// A change writes the status item when the status word differs, even where
// its text shows only the enabled bit; a save traces the entry's lines.
TEST_F(EventEngineTest, ChangeWritesTheStatusItemWhenTheWordDiffers) {
  EventEngine& en = StartEvents();
  (void)en;
  struct Case {
    std::uint32_t from, to;
    const char* item;  // nullptr: no status item
  } const kCases[] = {
      {1, 3, "イベント起動の有効(する⇒する)"},
      {1, 0, "イベント起動の有効(する⇒しない)"},
      {0, 1, "イベント起動の有効(しない⇒する)"},
      {3, 3, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.to);
    std::uint16_t no = Register(EntryBody(0, {"S1"}, "業務S", "", c.from));
    ASSERT_NE(no, 0);
    g_audits.clear();
    const std::size_t before = tvtest::ReadFile(trace_ + "/EVENT.LOG").size();
    ASSERT_EQ(Register(EntryBody(no, {"S1"}, "業務S", "", c.to)), no);
    const std::string want = std::to_string(no) + " " + (c.item != nullptr ? c.item : "");
    bool found = false;
    for (const std::string& a : g_audits)
      if (a.find("イベント起動の有効(") != std::string::npos) {
        found = true;
        EXPECT_EQ(a, "tavouser|イベント起動ジョブ変更|" + want);
      }
    EXPECT_EQ(found, c.item != nullptr);
    const std::string trace = tvtest::ReadFile(trace_ + "/EVENT.LOG").substr(before);
    const std::size_t contents = trace.find("CONTENTS ... \r\n");
    ASSERT_NE(contents, std::string::npos) << trace;
    EXPECT_NE(trace.find("ENTRY NO      : " + std::to_string(no) + "\r\n", contents), std::string::npos) << trace;
  }
}

}  // namespace
}  // namespace tvss
