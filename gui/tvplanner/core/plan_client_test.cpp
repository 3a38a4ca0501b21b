// The client against a scripted pipe: the handshake's refusals, the resend
// after a power-off period, the older day list, and a pipe that breaks.
// Against a real schedule service: planner_e2e_test.
#include "gui/tvplanner/core/plan_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace planner {
namespace {

// Builds one scripted answer: three 32-bit values (request id, body length, error code) and then
// the body. The length covers only the body given here. The items of a list are queued after it
// with separate Say calls and are not counted in it.
Bytes Reply(std::int32_t id, std::int32_t error, const Bytes& body = {}) {
  Bytes b(12);
  std::int32_t h[3] = {id, std::int32_t(body.size()), error};
  std::memcpy(b.data(), h, 12);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Body of a handshake reply: the 32-bit rights word, then the server's version text. The + 1
// copies the terminating NUL too, so "07.20" gives 4 + 6 = 10 bytes.
Bytes ConnectBody(std::uint32_t rights, const char* version) {
  Bytes b(4);
  std::memcpy(b.data(), &rights, 4);
  b.insert(b.end(), version, version + std::strlen(version) + 1);
  return b;
}

// The test's side of the conversation. The pipe holds only a pointer to it, so a test can queue
// replies, set errors or read the sent requests while the client is already running.
struct Script {
  Bytes in;                 // what the server says, in order
  std::vector<Bytes> sent;  // each request written
  // -1 never breaks. Otherwise it is compared with sent.size(), so clearing sent also restarts
  // this count.
  int break_after = -1;     // writes accepted before the pipe breaks
  std::uint32_t open_error = 0;
  int opens = 0;
  std::uint32_t read_error = 109;  // what a failed read reports
};

// Plays a Script back as the transport. The read position belongs to the pipe and not to the
// Script, so each new pipe starts again at the first byte of in.
class ScriptedPipe : public PlanPipe {
 public:
  explicit ScriptedPipe(Script* s) : s_(s) {}
  std::uint32_t Open(const std::string&) override {
    ++s_->opens;
    return s_->open_error;
  }
  bool Write(const void* d, std::size_t n) override {
    // A refused write is not recorded, so sent holds just the requests that went out whole.
    if (s_->break_after >= 0 && int(s_->sent.size()) >= s_->break_after) return false;
    s_->sent.emplace_back(static_cast<const std::uint8_t*>(d), static_cast<const std::uint8_t*>(d) + n);
    return true;
  }
  bool Read(void* d, std::size_t n) override {
    // A read is all or nothing: when fewer than n bytes are left, nothing is consumed and the read
    // fails. The subtraction cannot wrap while in only grows, because at_ moves only after this
    // check.
    if (s_->in.size() - at_ < n) return false;
    std::memcpy(d, s_->in.data() + at_, n);
    at_ += n;
    return true;
  }
  void Close() override {}
  std::uint32_t LastError() const override { return s_->read_error; }

 private:
  Script* s_;
  std::size_t at_ = 0;
};

// Connects a client to a script and records what it shows. The usual order in a test is Make, then
// Say for the reply, then the client call that reads it, since a read with nothing queued fails at
// once instead of waiting. client is declared after the script and the lists, so it is destroyed
// before the things its pipe and callbacks refer to.
struct ClientFixture : ::testing::Test {
  std::vector<Notice> shown;
  std::vector<bool> answers;  // for questions, in order
  Script script;
  int dropped = 0;
  std::unique_ptr<PlanClient> client;
  ConnectInfo info{"SRV", "WS", "TAVOUSER", "SRV", 3};

  void Make() {
    client = std::make_unique<PlanClient>(
        [this](const Notice& n) {
          shown.push_back(n);
          // Plain messages return false without using up an answer. A question with no answer left
          // counts as No, so an unexpected question cannot make the client go on.
          if (n.kind != Kind::Question || answers.empty()) return false;
          bool a = answers.front();
          answers.erase(answers.begin());
          return a;
        },
        std::make_unique<ScriptedPipe>(&script));
    client->on_dropped = [this] { ++dropped; };
  }
  // Appends, so several replies can be queued ahead. They are read strictly in order, and bytes a
  // call leaves unread would be taken as the start of the next reply.
  void Say(const Bytes& b) { script.in.insert(script.in.end(), b.begin(), b.end()); }
  std::vector<int> Numbers() const {
    std::vector<int> v;
    for (const auto& n : shown) v.push_back(n.number);
    return v;
  }
};

TEST_F(ClientFixture, HandshakeRefusals) {
  // Refused by the service (the frame then closes), or a line that failed.
  struct Case {
    const char* what;
    Bytes reply;
    int message;
    bool refused;
  } const kCases[] = {
      {"another manager holds the service", Reply(5003, 12, ConnectBody(0x7, "07.20")), 187, true},
      {"rights check refused", Reply(5003, 0, ConnectBody(0, "07.20")), 189, true},
      {"a server of another version", Reply(5003, 1, ConnectBody(0x7, "06.00")), 189, true},
      {"no schedule right", Reply(5003, 1, ConnectBody(0x3, "07.20")), 280, true},
      {"a wrong reply", Reply(5005, 1, ConnectBody(0x7, "07.20")), 84, false},
      {"no reply", Bytes{}, 188, false},
  };
  // The right needed is bit 0x4: rights 0x7 contain it, while 0x3 do not and give 280. Rights of 0
  // give 189 instead. The last two cases are failures of the line, so they must leave refused()
  // false.
  for (const Case& c : kCases) {
    // The pipe made for each case reads from offset 0, so the previous reply has to go or it would
    // be read again. This also empties sent, which makes sent[0] after the loop the handshake of
    // the last case.
    script = Script{};
    shown.clear();
    Make();
    Say(c.reply);
    EXPECT_EQ(client->Connect(info), 0) << c.what;
    EXPECT_EQ(Numbers(), std::vector<int>{c.message}) << c.what;
    EXPECT_FALSE(client->connected()) << c.what;
    EXPECT_EQ(client->refused(), c.refused) << c.what;
  }
  // The record sent: user, server, computer, "TVSCH", "07.10".
  const Bytes& rec = script.sent.at(0);
  // Skips the request's 8-byte header. Requests have no error field, so it is 4 bytes shorter than
  // a reply's.
  const std::string body(rec.begin() + 8, rec.end());
  // The length is given because the text contains NULs: 9 + 4 + 3 + 6 + 6 = 28 bytes with each
  // terminator. The literal is split before 07.10 because "\007" in one piece would be read as a
  // single octal character.
  EXPECT_EQ(body, std::string("TAVOUSER\0SRV\0WS\0TVSCH\0"
                              "07.10\0",
                              28));
}

TEST_F(ClientFixture, NoPipeAfterEveryRetry) {
  Make();
  // Setting this after Make works because the pipe looks at the script on each Open.
  script.open_error = 2;
  EXPECT_EQ(client->Connect(info), 0);
  EXPECT_EQ(script.opens, 3);
  // Three failed attempts give one message, not one for each attempt.
  EXPECT_EQ(Numbers(), std::vector<int>{281});
  info.retries = 0;
  shown.clear();
  EXPECT_EQ(client->Connect(info), 0);
  // opens is not reset between the two calls, so an unchanged 3 means that the second Connect
  // never tried the pipe.
  EXPECT_EQ(script.opens, 3) << "Retry 0 makes no attempt";
  EXPECT_EQ(Numbers(), std::vector<int>{281});
}

TEST_F(ClientFixture, PowerOffPeriodAskedAndSentAgainWithoutTheCheck) {
  Make();
  Say(Reply(5003, 1, ConnectBody(0x7, "07.20")));
  ASSERT_EQ(client->Connect(info), 1);
  // Error 13 makes the client ask 608. The Yes queued below leads to the second request, which
  // takes the next reply.
  Say(Reply(2001, 13));
  // Two 16-bit values, low byte first: a count of 1 and the entry number 7 that RegisterSchedule
  // returns through no.
  Say(Reply(2001, 0, Bytes{1, 0, 7, 0}));
  answers = {true, false};  // register despite 608; no further registration
  PlanClient::Registration r;
  r.row.rules = {common::TVSS_SCHRULE{1, 0, 0, 0, 9u << 16, 0, 0}};
  r.row.job.path = "/bin/true";
  std::uint16_t no = 0;
  EXPECT_EQ(client->RegisterSchedule(r, &no), kFailed) << "No to 603 closes the sheet";
  EXPECT_EQ(no, 7);
  EXPECT_EQ(Numbers(), (std::vector<int>{608, 603}));
  // The handshake, the first registration and the one sent again.
  ASSERT_EQ(script.sent.size(), 3u);
  Bytes first = script.sent[1], second = script.sent[2];
  ASSERT_EQ(first.size(), second.size());
  // Entry flags at 8 (header) + 2 (count) + 2 (size) + 8.
  std::uint32_t f1, f2;
  std::memcpy(&f1, first.data() + 20, 4);
  std::memcpy(&f2, second.data() + 20, 4);
  EXPECT_EQ(f1, 0x100000u);
  EXPECT_EQ(f2, 0u);
  // The four flag bytes are made equal so that the comparison below covers all the other bytes of
  // the two requests.
  first[20] = second[20], first[21] = second[21], first[22] = second[22], first[23] = second[23];
  EXPECT_EQ(first, second) << "only the power-calendar check differs";
}

// The message of a run now is cut to 64 bytes without splitting a
// double-byte character.
TEST_F(ClientFixture, ARunNowMessageIsCutWholeCharactersOnly) {
  Make();
  Say(Reply(5003, 1, ConnectBody(0x7, "07.20")));
  ASSERT_EQ(client->Connect(info), 1);
  struct Case {
    std::string message;
    std::size_t sent;  // bytes of the message sent
  } const kCases[] = {
      {std::string(70, 'a'), 64},
      {"a" +
           [] {
             std::string k;
             // One double-byte character per pass, 81 bytes with the leading "a". After 31
             // characters 1 + 62 = 63 bytes are used, and the 64th would be a lead byte without
             // its second half, so the cut falls at 63.
             for (int i = 0; i < 40; ++i) k += "\x8A\xBF";
             return k;
           }(),
       63},
      {"ok", 2},
  };
  for (const Case& c : kCases) {
    // Removes the handshake or the previous case's request, so that sent[0] is the one under test.
    script.sent.clear();
    Say(Reply(3101, 0, Bytes(17)));
    EXPECT_EQ(client->RunEventStartNow(7, c.message), kDone);
    ASSERT_EQ(script.sent.size(), 1u);
    const Bytes& b = script.sent[0];
    // 8 bytes of header, 2 of the event start's number, the message and its NUL. For "ok" that is
    // 8 + 2 + 2 + 1 = 13.
    ASSERT_EQ(b.size(), 8 + 2 + c.sent + 1) << c.sent;
    EXPECT_EQ(std::string(b.begin() + 10, b.end() - 1), c.message.substr(0, c.sent));
  }
}

TEST_F(ClientFixture, OlderServerDayListAndAPipeThatBreaks) {
  Make();
  Say(Reply(5003, 1, ConnectBody(0x7, "07.20")));
  ASSERT_EQ(client->Connect(info), 1);
  // 2104 unknown to the server (its "not ours" answer), then 2101.
  Say(Reply(0, 1));
  // A list of one: the 16-bit count comes first, then the 16-byte item. Unlike the calendar and
  // schedule lists, the day list keeps its items inside the body, with no length before each.
  Bytes items = {1, 0};
  common::TVSS_DAYITEM item{3, 1, 1, 9u << 16};
  items.insert(items.end(), reinterpret_cast<std::uint8_t*>(&item), reinterpret_cast<std::uint8_t*>(&item) + 16);
  Say(Reply(2101, 0, items));
  std::vector<DayRun> runs;
  // The date is packed as year<<16 | month<<8 | day, here 1 March 2026.
  EXPECT_EQ(client->GetDateList(2026u << 16 | 3u << 8 | 1, &runs), kDone);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].entry, 3u);
  EXPECT_EQ(runs[0].status, 1);
  EXPECT_FALSE(runs[0].has_repeat);
  // Falling back to the older request is silent; the user sees no message for it.
  EXPECT_TRUE(shown.empty());
  // The server goes away: the list's communication message, the
  // connection dropped, nothing returned.
  script.break_after = int(script.sent.size());
  // Starts with one row in the list, so the empty check below proves that a failed call clears
  // what the caller passed in.
  std::vector<tvcsv::ScheduleRow> rows = {tvcsv::ScheduleRow{}};
  EXPECT_EQ(client->GetScheduleList(&rows), kLost);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(Numbers(), std::vector<int>{183});
  EXPECT_EQ(dropped, 1);
  EXPECT_FALSE(client->connected());
}

// A calendar from the service as the manager reads it: a table over its
// limit is cut there and its S012 warning shown once, in UTF-8; nothing
// there is old enough to convert.
TEST_F(ClientFixture, CalendarsAreReadWithTheManagersLimitsAndWarnings) {
  Make();
  Say(Reply(5003, 1, ConnectBody(0x7, "07.20")));
  ASSERT_EQ(client->Connect(info), 1);
  tvcsv::CalendarFile c;
  c.number = 4;
  c.name = "CAL";
  c.rules.push_back({2031u << 16 | 2031u, tvcsv::kCalRest, 2u << 8 | 3u});
  // Spreads 101 different dates over months of 28 days so that each one is valid: k = 0 is 1
  // August and k = 100 is 17 November 2032. With the 2031 rule above, 102 rest days go in.
  for (unsigned k = 0; k < 101; ++k)
    c.rules.push_back({2032u << 16 | 2032u, tvcsv::kCalRest, (8 + k / 28) << 8 | (1 + k % 28)});
  const Bytes item = tvcsv::EncodeCalendar(c);
  // The body holds just the 16-bit count. Each item then follows outside the announced size, with
  // its own 16-bit length, low byte first.
  Say(Reply(common::TVSS_RECID_CALENDAR_GET + 1, 0, Bytes{1, 0}));
  Say(Bytes{std::uint8_t(item.size()), std::uint8_t(item.size() >> 8)});
  Say(item);
  std::vector<tvcsv::CalendarFile> got;
  PlanClient::CalendarMarks marks;
  ASSERT_EQ(client->GetCalendars(&got, &marks), kDone);
  ASSERT_EQ(got.size(), 1u);
  const auto rest = std::count_if(got[0].rules.begin(), got[0].rules.end(),
                                  [](const tvcsv::CalendarRule& r) { return r.kind == tvcsv::kCalRest; });
  // Two rules are over the limit, yet the checks below expect a single warning: it is given for
  // the table and not for each dropped rule.
  EXPECT_EQ(rest, 100);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, Kind::Warning);
  EXPECT_EQ(shown[0].text,
            "休止日種別：不定期の指定件数が１００件を超えたため、以降のデータは無視されます。"
            "カレンダーにて確認を行ってください。<S012>");
  ASSERT_EQ(marks.convert.size(), 1u);
  EXPECT_FALSE(marks.convert[0]);
  EXPECT_FALSE(marks.notice);
}

// With tracing on, every read leaves the buffer before and after it; a
// failed read its error code and, unless the pipe just ended, the read
// error record.
TEST_F(ClientFixture, ReadsAreTracedBeforeAndAfterAndWhenTheyFail) {
  // mkdtemp writes the real name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/plantraceXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tvsschdl.log";
  // 109 stands for a broken line and 38 for the end of the pipe. Both passes use the same log path
  // and expect the same counts, which holds only if Open starts the log afresh.
  for (std::uint32_t error : {109u, 38u}) {
    SCOPED_TRACE(error);
    script = Script{};
    script.read_error = error;
    Make();
    TraceLog trace;
    ASSERT_TRUE(trace.Open(path));
    client->SetTrace(&trace);
    Say(Reply(5003, 1, ConnectBody(0x7, "07.20")));
    ASSERT_EQ(client->Connect(info), 1);
    int days = 0;
    EXPECT_EQ(client->GetRetention(&days), kFailed) << "no reply: the read fails";
    // The log is read while the trace is still open, so the records must reach the file without
    // waiting for a close.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    auto count = [&](const std::string& what) {
      int n = 0;
      for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("Comment:     書き込みデータ"), 2);
    // The handshake reply is read in two steps, header and then body. The retention request fails
    // on its header, so it adds a record before the read but none after it, hence 3 against 2.
    EXPECT_EQ(count("Comment:     読み込み前データ"), 3) << "two reads of the handshake, one of the retention";
    EXPECT_EQ(count("Comment:     読み込み後データ"), 2);
    EXPECT_EQ(count("Comment:     読み込み失敗"), 1);
    EXPECT_EQ(count("Comment:     読み込みエラー3"), error == 38 ? 0 : 1);
    if (error != 38) {
      EXPECT_NE(log.find("ERROR: 109"), std::string::npos) << log;
    }
    // The client keeps a bare pointer to a trace that lives only for this pass, so it is detached
    // before the trace goes out of scope.
    client->SetTrace(nullptr);
    client.reset();
  }
  std::remove(path.c_str());
  ::rmdir(dir);
}

// With tracing on, the replies leave their records by name: the
// handshake, the retention, each list's result and head, each schedule
// read and the day list's body, a calendar registered, the service's code
// of a calendar deletion, no calendars, and the end of the session.
TEST_F(ClientFixture, TheRepliesAreTracedByName) {
  char dir[] = "/tmp/plantraceXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tvsschdl.log";
  Make();
  TraceLog trace;
  ASSERT_TRUE(trace.Open(path));
  client->SetTrace(&trace);
  Say(Reply(5003, 1, ConnectBody(0x7, "07.20")));
  ASSERT_EQ(client->Connect(info), 1);
  Say(Reply(1003, 0, Bytes{7, 0}));
  int days = 0;
  EXPECT_EQ(client->GetRetention(&days), kDone);
  // Error 4 on the calendar list means that there are none. It counts as success, so the call
  // gives kDone and no items are queued.
  Say(Reply(common::TVSS_RECID_CALENDAR_GET + 1, 4));
  std::vector<tvcsv::CalendarFile> calendars;
  EXPECT_EQ(client->GetCalendars(&calendars), kDone);
  tvcsv::ScheduleRow row;
  row.job.title = "NIGHT";
  // The list form: the registration form with the user and machine after
  // the job's six texts.
  Bytes entry = tvcsv::EncodeScheduleRow(row);
  std::size_t at = 20 + 8;
  // Starting at byte 28, each pass moves just past the NUL of one text. After six passes, at is
  // where the list form has its user and machine.
  for (int t = 0; t < 6; ++t) at = std::size_t(std::find(entry.begin() + long(at), entry.end(), 0) - entry.begin()) + 1;
  const Bytes user_machine = {'U', 0, 'M', 0};
  entry.insert(entry.begin() + long(at), user_machine.begin(), user_machine.end());
  Say(Reply(common::TVSS_RECID_ENTRY_GET + 1, 0, Bytes{1, 0}));
  // Taken after the insertion, since the length has to include the four added bytes.
  Say(Bytes{std::uint8_t(entry.size()), std::uint8_t(entry.size() >> 8)});
  Say(entry);
  std::vector<tvcsv::ScheduleRow> rows;
  EXPECT_EQ(client->GetScheduleList(&rows), kDone);
  EXPECT_EQ(rows.size(), 1u);
  Bytes items = {1, 0};
  common::TVSS_DAYITEM2 item{};
  items.insert(items.end(), reinterpret_cast<std::uint8_t*>(&item),
               reinterpret_cast<std::uint8_t*>(&item) + sizeof item);
  // Answering with 2105 at once means that the client has no need of the older day list.
  Say(Reply(2105, 0, items));
  std::vector<DayRun> runs;
  EXPECT_EQ(client->GetDateList(2026u << 16 | 3u << 8 | 1, &runs), kDone);
  Say(Reply(4001, 0, Bytes{1, 0, 9, 0}));
  tvcsv::CalendarFile c;
  c.name = "CAL";
  EXPECT_EQ(client->RegisterCalendar(&c), kDone);
  Say(Reply(4005, 18));
  EXPECT_EQ(client->DeleteCalendar(9), kFailed);
  // Close sends a disconnect request while connected and reads this reply. The trace is detached
  // only afterwards, so that the record of the session's end is still written.
  Say(Reply(5005, 0));
  client->Close();
  client->SetTrace(nullptr);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  auto count = [&](const std::string& what) {
    int n = 0;
    // Includes the line end, so only a whole comment counts and not a longer one that begins with
    // the same words.
    const std::string line = "Comment:     " + what + "\n";
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* comment;
    // The schedule contents appear twice because the single schedule and the day list's body each
    // leave one such record.
    int times;
  } const kCases[] = {
      {"セキュリティ参照完了レコード", 1},
      {"保存期間参照完了レコード", 1},
      {"要求結果", 2},
      {"応答完了レコード", 2},
      {"休日情報なし。", 1},
      {"取得ｽｹｼﾞｭｰﾙ内容", 2},
      {"休止日ﾃﾞｰﾀ登録完了応答", 1},
      {"ｻｰﾋﾞｽｴﾗｰ", 1},
      {"接続終了完了レコード", 1},
  };
  for (const Case& k : kCases) EXPECT_EQ(count(k.comment), k.times) << k.comment;
  client.reset();
  // The file goes first, because rmdir removes only an empty directory.
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST(TraceRecords, FramesAndHexLines) {
  std::tm t{};
  // tm_isdst of -1 lets mktime work out summer time itself, so the local time comes back as
  // 05:06:07 in any time zone. The record prints tm_year as it is, 126 for 2026, but the month
  // counted from 1.
  t.tm_year = 126, t.tm_mon = 2, t.tm_mday = 4, t.tm_hour = 5, t.tm_min = 6, t.tm_sec = 7, t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  std::string empty = FormatTraceRecord(kTraceInformation, 0x1F, nullptr, 0, "c", when);
  EXPECT_EQ(empty, "\n" + std::string(78, '-') +
                       "\nType:        INFORMATION (ERROR CODE:0000001Fh)\nComment:     c\n"
                       "Date:        126-03-04                   Time:        05:06:07\nData Length: 0000h\n");
  std::uint8_t bytes[17];
  // The values 0x70 to 0x80, one more than the 16 that fit on a line, so the last one starts a
  // second line at offset 0010.
  for (int i = 0; i < 17; ++i) bytes[i] = std::uint8_t(0x70 + i);
  const std::string r = FormatTraceRecord(kTraceError, 0, bytes, 17, "x", when);
  const std::size_t head = r.find("      0  1  2");
  ASSERT_NE(head, std::string::npos);
  const std::string lines = r.substr(r.find('\n', head) + 1);
  // 78 columns and a line end make 79 characters, so index 79 is the start of the second line.
  // Within a line, the character column starts at 58.
  ASSERT_EQ(lines.size(), 2u * 79) << "two lines of 78 columns";
  EXPECT_EQ(lines.substr(0, 7), "0000 70");
  EXPECT_EQ(lines[58 + 15], '.') << "0x7F is shown as a dot";
  EXPECT_EQ(lines.substr(79, 7), "0010 80");
  EXPECT_EQ(lines[79 + 58], '.');
  EXPECT_NE(r.find("Type:        ERROR      "), std::string::npos);
}

TEST(PipeName, ThisComputerInAnyLetterCaseIsLocal) {
  EXPECT_EQ(SchedulePipeName("host1", "HOST1"), "\\\\.\\pipe\\tvschsvc");
  // The name of another server is put into upper case in the path.
  EXPECT_EQ(SchedulePipeName("other", "HOST1"), "\\\\OTHER\\pipe\\tvschsvc");
}

}  // namespace
}  // namespace planner
