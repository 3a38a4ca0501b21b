// The monitor's session against a scripted server: the poll cycle fills
// the stores; short, over-long and garbled records, a server that closes
// mid-reply or never answers each end in the monitor's message and a
// closed connection, and the next Connect() works again. Also the record
// decoders' bounds, the store's merge and drop, search and CSV.
#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include "gui/tvmonitor/core/child_places.h"
#include "gui/tvmonitor/core/job_store.h"
#include "gui/tvmonitor/core/monitor_records.h"
#include "gui/tvmonitor/core/monitor_session.h"
#include "gui/tvmonitor/core/search.h"
#include "gui/tvmonitor/core/settings.h"
#include "libs/common/clientpipe/fake_server.h"
#include "libs/common/records/client_pipe.h"
#include "libs/common/records/queue_job_record.h"

namespace monitor {
namespace {

using Bytes = std::vector<unsigned char>;

void P32(Bytes& b, std::size_t at, DWORD v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(&b[at], &v, 4);
}
void P16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  std::memcpy(&b[at], &v, 2);
}
void PT(Bytes& b, std::size_t at, const std::string& s) {
  if (b.size() < at + s.size() + 1) b.resize(at + s.size() + 1);
  std::memcpy(&b[at], s.data(), s.size());
}

// The records written by their own encoders (libs/common/records), as the
// service writes them; the bad-input cases then break their bytes.
Bytes JobRecord(DWORD job, DWORD state, const std::string& cmd, const std::string& user = "ROOT") {
  common::ClientJobRecord j;
  j.fixed.JobNo = job;
  j.fixed.Status = state;
  j.fixed.StartTime = 1000;
  j.fixed.EndTime = state == 1 ? 1010 : 0;
  common::SetFieldText(j.fixed.QueueName, "Q1");
  common::SetFieldText(j.fixed.UserName, user);
  j.command = cmd;
  Bytes r(common::kClientJobRecordMax);
  r.resize(common::EncodeClientJobRecord(j, r.data()));
  return r;
}
Bytes QueueRecord(DWORD job, DWORD state) {
  common::TAV_QUEUEJOB_INFO q{};
  q.Size = static_cast<common::LONG>(common::kQueueJobInfoSize);
  q.JobNo = static_cast<common::LONG>(job);
  q.State = static_cast<common::LONG>(state);
  common::SetFieldText(q.UserName, "ROOT");
  common::SetFieldText(q.QueueName, "Q1");
  common::SetFieldText(q.Command, "/bin/sleep");
  const auto* b = reinterpret_cast<const unsigned char*>(&q);
  return Bytes(b, b + sizeof q);
}
Bytes Reply(DWORD id, std::int32_t count, const Bytes& body = {}, long stated = -1) {
  Bytes m(12 + body.size(), 0);
  P32(m, 0, id);
  P32(m, 4, static_cast<DWORD>(count));
  P32(m, 8, stated < 0 ? static_cast<DWORD>(body.size()) : static_cast<DWORD>(stated));
  if (!body.empty()) std::memcpy(&m[12], body.data(), body.size());
  return m;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A scripted server: each request is answered by the next scripted
// replies; kSilence means the read times out, kClose a broken pipe, kLong
// a message longer than the buffer.
struct Step {
  enum Kind { Data, Silence, Close, Long } kind = Data;
  Bytes bytes;
};
class ScriptedChannel : public ReplyChannel {
 public:
  explicit ScriptedChannel(std::deque<Step>* script, std::vector<DWORD>* requests)
      : script_(script), requests_(requests) {}
  DWORD Open(const std::string& name) override {
    opened_name = name;
    open_ = true;
    return 0;
  }
  DWORD Write(const unsigned char* d, std::size_t n, DWORD) override {
    if (!open_) return 6;
    if (write_result != 0) return write_result;
    DWORD id;
    std::memcpy(&id, d, 4);
    EXPECT_EQ(n, kPipeBufferSize);
    requests_->push_back(id);
    DWORD len;
    std::memcpy(&len, d + 8, 4);
    last_body.assign(d + 12, d + 12 + std::min<std::size_t>(len, n - 12));
    return 0;
  }
  DWORD Read(unsigned char* buf, std::size_t size, std::size_t* got, DWORD) override {
    *got = 0;
    if (!open_) return 6;
    if (script_->empty()) return kWaitTimeout;
    Step s = script_->front();
    script_->pop_front();
    switch (s.kind) {
      case Step::Silence: return kWaitTimeout;
      case Step::Close: open_ = false; return kBrokenPipe;
      case Step::Long: *got = size; return kMoreData;
      case Step::Data: break;
    }
    *got = std::min(size, s.bytes.size());
    std::memcpy(buf, s.bytes.data(), *got);
    return 0;
  }
  void Close() override { open_ = false; }
  std::string opened_name;
  Bytes last_body;         // the body of the last request
  DWORD write_result = 0;  // what every write gives (0: written)

 private:
  std::deque<Step>* script_;
  std::vector<DWORD>* requests_;
  bool open_ = false;
};

Bytes EnvReply(DWORD max_jobs) {
  Bytes b(300, 0);
  P32(b, common::kEnvReplyMaxJobsAt - common::kClientHeaderSize, max_jobs);
  PT(b, common::kEnvReplyStdoutShareAt - common::kClientHeaderSize, "TAVSOUT");
  return Reply(264, 0, b);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ch = std::make_unique<ScriptedChannel>(&script, &requests);
    channel = ch.get();
    SessionOptions o;
    o.server = "SRV1";
    o.computer = "WS1";
    o.user = "root";
    o.timeout_ms = 50;
    session = std::make_unique<MonitorSession>(o, std::move(ch));
  }
  void Hello(DWORD permission = 0x557, DWORD max_jobs = 0) {
    script.push_back({Step::Data, Reply(256, static_cast<std::int32_t>(permission), Bytes(28))});
    script.push_back({Step::Data, EnvReply(max_jobs)});
  }
  void Cycle(std::vector<Bytes> job_replies, std::vector<Bytes> queue_replies) {
    script.push_back({Step::Data, Reply(260, 2000)});
    for (Bytes& b : job_replies) script.push_back({Step::Data, b});
    script.push_back({Step::Data, Reply(257, -1)});
    common::TAV_JOBQUEUE_LIST_ENTRY q1{};
    common::SetFieldText(q1.QueueName, "Q1");
    q1.MaxRunning = 2;
    const auto* names = reinterpret_cast<const unsigned char*>(&q1);
    script.push_back({Step::Data, Reply(308, 1, Bytes(names, names + sizeof q1))});
    script.push_back({Step::Data, Reply(308, -1)});
    script.push_back({Step::Data, Reply(271, 0)});
    for (Bytes& b : queue_replies) script.push_back({Step::Data, b});
    script.push_back({Step::Data, Reply(268, -1)});
  }
  std::deque<Step> script;
  std::vector<DWORD> requests;
  ScriptedChannel* channel = nullptr;
  std::unique_ptr<MonitorSession> session;
};

// The job-queue name table keeps every name the server lists, past 90
// as well: a queue beyond the 90th is still named in the search titles
// and the queue chooser.
TEST_F(SessionTest, TheQueueNameTableKeepsEveryListedQueue) {
  Hello();
  script.push_back({Step::Data, Reply(260, 2000)});
  script.push_back({Step::Data, Reply(257, -1)});
  for (int part = 0; part < 2; ++part) {
    Bytes body;
    for (int i = 0; i < 50; ++i) {
      common::TAV_JOBQUEUE_LIST_ENTRY q{};
      common::SetFieldText(q.QueueName, "Q" + std::to_string(part * 50 + i + 1));
      q.MaxRunning = 1;
      const auto* b = reinterpret_cast<const unsigned char*>(&q);
      body.insert(body.end(), b, b + sizeof q);
    }
    script.push_back({Step::Data, Reply(308, 50, body)});
  }
  script.push_back({Step::Data, Reply(308, -1)});
  script.push_back({Step::Data, Reply(271, 0)});
  script.push_back({Step::Data, Reply(268, -1)});
  ASSERT_TRUE(session->Poll(true)) << session->failure().what;
  ASSERT_EQ(session->queue_names().size(), 100u);
  EXPECT_EQ(session->queue_names()[90].name, "Q91");
  EXPECT_EQ(session->queue_names().back().name, "Q100");
}

TEST_F(SessionTest, PollCycleFillsBothStoresAndMergesDifferences) {
  Hello(0x557, 3);
  Cycle({Reply(257, 2, Concat({JobRecord(1, 0, "C:\\jobs\\run.bat"), JobRecord(2, 1, "/bin/ls")}))},
        {Reply(268, 1, QueueRecord(1, 0))});
  ASSERT_TRUE(session->Poll()) << session->failure().what;
  EXPECT_EQ(channel->opened_name, "\\\\SRV1\\pipe\\tavoCLN");
  EXPECT_EQ(requests, (std::vector<DWORD>{1, 8, 4, 52, 12}));
  EXPECT_EQ(session->stdout_share(), "TAVSOUT");
  ASSERT_EQ(session->jobs().size(), 2u);
  EXPECT_EQ(session->jobs().at(0).job_name, "run");
  EXPECT_EQ(session->jobs().at(0).elapsed, 1000u) << "running: to the server time";
  EXPECT_EQ(session->jobs().at(1).elapsed, 10u);
  ASSERT_EQ(session->queued().size(), 1u);
  EXPECT_EQ(session->queued()[0].state, 1);
  // A difference answer: job 1 ends, job 2 repeated unchanged, two new
  // jobs push the oldest out (limit 3).
  Cycle(
      {Reply(257, 4,
             Concat({JobRecord(1, 1, "run"), JobRecord(2, 0, "/bin/ls"), JobRecord(3, 0, "a"), JobRecord(4, 0, "b")}))},
      {});
  ASSERT_TRUE(session->Poll()) << session->failure().what;
  ASSERT_EQ(session->jobs().size(), 3u);
  EXPECT_EQ(session->jobs().Find(1), nullptr) << "the oldest was dropped";
  EXPECT_EQ(session->jobs().Find(2)->state, 1) << "an ended job stays ended";
  EXPECT_TRUE(session->queued().empty());
}

struct BadCase {
  const char* name;
  std::vector<Step> replies;  // after 260
  int message;
};

TEST_F(SessionTest, BadInputShowsTheMessageClosesAndReconnects) {
  Bytes rec = JobRecord(7, 0, "/bin/x");
  Bytes zero_len = rec;
  P16(zero_len, 0, 0);
  Bytes past = rec;
  P16(past, 0, 5000);
  Bytes text_past = rec;  // the command's counted text
  P16(text_past, common::kClientJobFixedSize, 900);
  const BadCase kCases[] = {
      {"short", {{Step::Data, Bytes{1, 1, 0}}}, 208},
      {"length word past the reply", {{Step::Data, Reply(257, 1, rec, 4000)}}, 208},
      {"record length 0", {{Step::Data, Reply(257, 1, zero_len)}}, 208},
      {"record past the body", {{Step::Data, Reply(257, 1, past)}}, 208},
      {"counted text past the record", {{Step::Data, Reply(257, 1, text_past)}}, 208},
      {"more records than the body", {{Step::Data, Reply(257, 3, rec)}}, 208},
      {"unknown reply", {{Step::Data, Reply(999, 0)}}, 208},
      {"over-long message", {{Step::Long, {}}}, 208},
      {"closed mid-reply", {{Step::Data, Reply(257, 1, rec)}, {Step::Close, {}}}, 201},
      {"never answers: a line error", {{Step::Silence, {}}}, 202},
  };
  for (const BadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    session->Disconnect();
    script.clear();
    Hello();
    script.push_back({Step::Data, Reply(260, 2000)});
    for (const Step& s : c.replies) script.push_back(s);
    EXPECT_FALSE(session->Poll());
    EXPECT_EQ(session->failure().message, c.message) << session->failure().what;
    EXPECT_TRUE(script.empty()) << "the failure came where the case put it";
    EXPECT_FALSE(session->failure().fatal);
    EXPECT_FALSE(session->connected());
    // The next attempt connects afresh and polls.
    script.clear();
    Hello();
    Cycle({Reply(257, 1, rec)}, {});
    EXPECT_TRUE(session->Poll()) << session->failure().what;
    EXPECT_NE(session->jobs().Find(7), nullptr);
  }
}

// A result in place of the jobs is the service's refusal of the job
// request: its own message (none for a code without one), the cycle ends
// there with the lists as they were, and the connection stays for the
// next poll.
TEST_F(SessionTest, ARefusalInTheJobAnswerShowsItsMessageAndKeepsTheConnection) {
  struct Case {
    DWORD code;
    int message;
  } const kCases[] = {{0xFFFF0001u, 1},  {0xFFFF0005u, 56}, {0xFFFF0011u, 5}, {0xFFFF0201u, 57},
                      {0xFFFF0203u, 59}, {0xFFFF020Du, 60}, {0xFFFF0777u, 0}, {0, 0}};
  Hello();
  Cycle({Reply(257, 1, JobRecord(7, 0, "/bin/x"))}, {});
  ASSERT_TRUE(session->Poll()) << session->failure().what;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    Bytes result(8, 0);
    P32(result, 0, c.code);
    script.push_back({Step::Data, Reply(260, 2000)});
    script.push_back({Step::Data, Reply(259, 0, result)});
    requests.clear();
    EXPECT_TRUE(session->Poll()) << session->failure().what;
    EXPECT_EQ(session->answer_message(), c.message);
    EXPECT_TRUE(session->connected());
    EXPECT_EQ(requests, std::vector<DWORD>{4}) << "no queue request after the refusal";
    EXPECT_NE(session->jobs().Find(7), nullptr) << "the lists keep what they held";
    // The next poll goes on on the same connection.
    Cycle({}, {});
    requests.clear();
    EXPECT_TRUE(session->Poll()) << session->failure().what;
    EXPECT_EQ(session->answer_message(), 0);
    EXPECT_EQ(requests, (std::vector<DWORD>{4, 52, 12}));
  }
}

TEST_F(SessionTest, RefusalsEndTheMonitor) {
  struct Case {
    Bytes reply;
    int message;
  };
  const Case kCases[] = {
      {Reply(256, 0, Bytes(28)), 203},
      {Reply(kRspRightsRefused, 3), 205},
      {Reply(kRspRightsRefused, 0x60000013), 204},
      {Reply(kRspVersionRefused, 0), 207},
  };
  for (const Case& c : kCases) {
    script.clear();
    script.push_back({Step::Data, c.reply});
    EXPECT_FALSE(session->Connect());
    EXPECT_EQ(session->failure().message, c.message);
    EXPECT_TRUE(session->failure().fatal);
  }
}

TEST_F(SessionTest, ControlRequestsAndTheirAnswers) {
  Hello();
  ASSERT_TRUE(session->Connect());
  script.push_back({Step::Data, Reply(353, 0)});
  ControlResult r = session->Send({Control::Hold, 5, "Q1"});
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.status, "ジョブを保留中...");
  // A refusal that has no message of its own is still shown as refused.
  Bytes res(8, 0);
  P32(res, 0, 0xFFFF0206);
  P32(res, 4, 0x60000013);
  script.push_back({Step::Data, Reply(259, -1, res)});
  r = session->Send({Control::Kill, 5});
  EXPECT_FALSE(r.accepted);
  EXPECT_NE(r.message, 0);
  EXPECT_EQ(requests.back(), kReqAbort);
}

TEST_F(SessionTest, ControlBodiesCarryTheirFieldsWhereTheServiceReadsThem) {
  struct Field {
    std::size_t at;
    DWORD number;      // a 32-bit word, or
    const char* text;  // a text (null: the word)
  };
  struct Case {
    const char* name;
    ControlRequest request;
    DWORD id, ack;
    std::size_t length;
    std::vector<Field> fields;
  };
  ControlRequest kill{Control::Kill, 7};
  kill.machine = "RUN1";
  ControlRequest stop{Control::StopRepeat, 8};
  stop.machine = "RUN2";
  ControlRequest cont{Control::ContinueRepeat, 9};
  cont.repeat_interval = 60;
  cont.repeat_limit = 5;
  cont.repeats_done = 2;
  cont.repeat_end = 1700000000;
  const Case kCases[] = {
      {"kill", kill, kReqAbort, 263, 24, {{0, 0, nullptr}, {4, 7, nullptr}, {8, 0, "RUN1"}}},
      {"stop repeating", stop, 102, 358, 20, {{0, 8, nullptr}, {4, 0, "RUN2"}}},
      // Interval, limit, repeats done, end time: in this order.
      {"continue repeating",
       cont,
       103,
       359,
       20,
       {{0, 9, nullptr}, {4, 60, nullptr}, {8, 5, nullptr}, {12, 2, nullptr}, {16, 1700000000, nullptr}}},
      {"move within",
       ControlRequest{Control::Move, 4, "Q1", "", 6},
       kReqQJobMove,
       354,
       40,
       {{0, 4, nullptr}, {4, 6, nullptr}, {8, 0, "Q1"}, {24, 0, ""}}},
      {"move to another",
       ControlRequest{Control::MoveQueue, 4, "Q1", "Q2", 0},
       kReqQJobMountMove,
       355,
       40,
       {{0, 4, nullptr}, {4, 0, nullptr}, {8, 0, "Q1"}, {24, 0, "Q2"}}},
  };
  Hello();
  ASSERT_TRUE(session->Connect());
  for (const Case& c : kCases) {
    script.push_back({Step::Data, Reply(c.ack, 0)});
    const ControlResult r = session->Send(c.request);
    EXPECT_TRUE(r.accepted) << c.name;
    EXPECT_EQ(requests.back(), c.id) << c.name;
    const Bytes& b = channel->last_body;
    ASSERT_EQ(b.size(), c.length) << c.name;
    for (const Field& f : c.fields) {
      if (f.text) {
        EXPECT_EQ(FieldText(&b[f.at], 16), f.text) << c.name << " +" << f.at;
      } else {
        DWORD v;
        std::memcpy(&v, &b[f.at], 4);
        EXPECT_EQ(v, f.number) << c.name << " +" << f.at;
      }
    }
  }
  EXPECT_EQ(AcknowledgementText(358), std::string("繰り返しジョブを停止中..."));
}

// A busy server (its job log or queues locked): the first cycle asks again
// at once, fully, as often as [ENV] Retry allows and then resets the
// connection; a later cycle waits for the next poll with the lists kept,
// and a full request answered busy is asked for again.
// A pipe that never opens: the system's error 53 (no such network path).
class UnreachableChannel : public ReplyChannel {
 public:
  DWORD Open(const std::string&) override { return 53; }
  DWORD Write(const unsigned char*, std::size_t, DWORD) override { return 6; }
  DWORD Read(unsigned char*, std::size_t, std::size_t* got, DWORD) override {
    *got = 0;
    return 6;
  }
  void Close() override {}
};

// The records of a TVMONITOR.LOG as (comment, code) pairs.
std::vector<std::pair<std::string, std::string>> TraceRecords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::pair<std::string, std::string>> out;
  std::string line, code;
  while (std::getline(in, line)) {
    if (line.rfind("Type:        ", 0) == 0) code = line.substr(line.find("CODE:") + 5, 8);
    if (line.rfind("Comment:     ", 0) == 0) out.emplace_back(line.substr(13), code);
  }
  return out;
}

// With tracing off, a pipe that cannot be opened still leaves its name and
// the system's error in the trace; each attempt of an automatic
// reconnection is recorded with its number, and the trace of a
// reconnection keeps what the earlier attempts wrote.
TEST(SessionTraces, AFailedOpenAndEachReconnectionAttemptAreRecorded) {
  char tmpl[] = "/tmp/tvmtrcXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  using Records = std::vector<std::pair<std::string, std::string>>;
  for (const bool automatic : {true, false}) {
    SessionOptions o;
    o.server = "SRV1";
    o.computer = "WS1";
    o.auto_reconnect = automatic;
    MonitorSession session(o, std::make_unique<UnreachableChannel>());
    session.SetTraceFolder(dir, false, 0, false);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(session.Connect());
    EXPECT_EQ(session.failure().message, 202);
    EXPECT_EQ(session.failure().detail1, 4u);
    EXPECT_EQ(session.failure().detail2, 0u);
    const std::pair<std::string, std::string> name{"ﾊﾟｲﾌﾟ名", "00000000"}, error{"ﾊﾟｲﾌﾟ ｵｰﾌﾟﾝ ｴﾗｰ NT", "00000035"},
        ng{"ConnectPipe()NG", "00000000"};
    const Records want = automatic ? Records{name, error, ng, {"再接続中・・", "00000001"},
                                             name, error, ng, {"再接続中・・", "00000002"},
                                             name, error, ng}
                                   : Records{name, error, ng};
    EXPECT_EQ(TraceRecords(dir + "TVMONITOR.LOG"), want) << (automatic ? "automatic" : "by hand");
  }
  std::remove((dir + "TVMONITOR.LOG").c_str());
  std::remove((dir + "TVLKRDTH.LOG").c_str());
  rmdir(tmpl);
}

// A hello that cannot be written, a hello not answered in time and a
// request whose write times out: each its message and its records, which
// are written with tracing off.
TEST_F(SessionTest, AConnectionThatDoesNotComeAboutAndAWriteThatTimesOut) {
  char tmpl[] = "/tmp/tvmhelXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  struct Case {
    const char* what;
    bool connected_first;
    DWORD write_result;
    int message;
    DWORD detail1;
    std::vector<std::string> records;  // in this order, among the others
  } const kCases[] = {
      {"hello not written", false, 6, 202, 4, {"hello", "ConnectPipe()NG"}},
      {"hello not answered", false, 0, 201, 5, {"ｾｷｭﾘﾃｨ待ち ﾀｲﾑｱｳﾄ"}},
      {"request write timed out", true, kWaitTimeout, 202, 1, {"Write Time Out", "Write Time Out(F)"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    session->Disconnect();
    script.clear();
    std::remove((dir + "TVMONITOR.LOG").c_str());
    session->SetTraceFolder(dir, false, 0, false);
    channel->write_result = 0;
    if (c.connected_first) {
      Hello();
      ASSERT_TRUE(session->Connect());
    }
    channel->write_result = c.write_result;
    EXPECT_FALSE(session->Poll());
    EXPECT_EQ(session->failure().message, c.message);
    EXPECT_EQ(session->failure().detail1, c.detail1);
    EXPECT_FALSE(session->connected());
    std::vector<std::string> got;
    for (const auto& r : TraceRecords(dir + "TVMONITOR.LOG"))
      if (std::find(c.records.begin(), c.records.end(), r.first) != c.records.end()) got.push_back(r.first);
    EXPECT_EQ(got, c.records);
  }
  channel->write_result = 0;
  std::remove((dir + "TVMONITOR.LOG").c_str());
  std::remove((dir + "TVLKRDTH.LOG").c_str());
  rmdir(tmpl);
}

// The windows' own records (a standard-output file that cannot be opened
// or discarded, a save dialog left without a file) are ordinary error
// records: they reach the trace only with tracing on; the connection's
// failures are written either way.
TEST_F(SessionTest, TheWindowsOwnRecordsFollowTheTraceSwitch) {
  char tmpl[] = "/tmp/tvmwinXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  const std::vector<std::string> own = {"標準出力ﾌｧｲﾙ", "標準出力破棄ｴﾗｰ", "GetSaveFileNameｴﾗｰ"};
  for (const bool tracing : {false, true}) {
    SCOPED_TRACE(tracing ? "tracing on" : "tracing off");
    std::remove((dir + "TVMONITOR.LOG").c_str());
    session->SetTraceFolder(dir, tracing, 0, false);
    Hello();
    ASSERT_TRUE(session->Connect());
    for (const std::string& c : own) session->Trace(TraceType::Error, 0, c, "C:\\out\\job.txt");
    channel->write_result = 6;
    EXPECT_FALSE(session->Poll());
    channel->write_result = 0;
    std::vector<std::string> got;
    for (const auto& r : TraceRecords(dir + "TVMONITOR.LOG"))
      if (std::find(own.begin(), own.end(), r.first) != own.end() || r.first == "ﾊﾟｲﾌﾟ書き込み ｴﾗｰ NT")
        got.push_back(r.first);
    std::vector<std::string> want = tracing ? own : std::vector<std::string>{};
    want.push_back("ﾊﾟｲﾌﾟ書き込み ｴﾗｰ NT");
    EXPECT_EQ(got, want);
    session->Disconnect();
    script.clear();
  }
  std::remove((dir + "TVMONITOR.LOG").c_str());
  std::remove((dir + "TVLKRDTH.LOG").c_str());
  rmdir(tmpl);
}

// With tracing on, a connection and its first cycle leave their records
// in the order of the answers, each with its code.
TEST_F(SessionTest, ACycleLeavesItsRecordsInTheTrace) {
  char tmpl[] = "/tmp/tvmcycXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  session->SetTraceFolder(dir, true, 0, false);
  Hello(0x557);
  Cycle({Reply(257, 1, JobRecord(1, 0, "/bin/x"))}, {Reply(268, 1, QueueRecord(1, 0))});
  ASSERT_TRUE(session->Poll(true)) << session->failure().what;
  session->Disconnect();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : TraceRecords(dir + "TVMONITOR.LOG"))
    if (r.first != "ﾊﾟｲﾌﾟ名" && r.first != "WritePipe dwID" && r.first != "非同期読み込み呼び出し" &&
        r.first != "DisConnectPipe")
      got.push_back(r);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ｾｷｭﾘﾃｨ受信", "00000557"},      {"環境設定情報要求", "00000000"}, {"環境設定情報受信", "00000000"},
      {"ｼﾞｮﾌﾞ要求(ﾓｰﾄﾞ)", "00000001"}, {"ｼﾞｮﾌﾞ要求時刻", "000007D0"},    {"ｼﾞｮﾌﾞ解放", "00000000"},
      {"受信ﾃﾞｰﾀ件数", "00000001"},    {"受信ﾃﾞｰﾀ件数", "FFFFFFFF"},     {"ｼﾞｮﾌﾞｾｯﾄ", "00000000"},
      {"ｷｭｰ要求", "00000000"},         {"受信ﾃﾞｰﾀ件数", "00000001"},     {"受信ﾃﾞｰﾀ件数", "FFFFFFFF"},
      {"ｷｭｰ解放", "00000000"},         {"受信ﾃﾞｰﾀ件数", "00000001"},     {"受信ﾃﾞｰﾀ件数", "FFFFFFFF"},
      {"ｷｭｰｾｯﾄ", "00000000"},
  };
  EXPECT_EQ(got, want);
  std::remove((dir + "TVMONITOR.LOG").c_str());
  std::remove((dir + "TVLKRDTH.LOG").c_str());
  rmdir(tmpl);
}

// With [Debug] PipeErrTrace on, every result reply leaves its two codes in
// the trace even with tracing off; a client connection error its own record.
TEST_F(SessionTest, ResultCodesReachTheTraceWhenAsked) {
  char tmpl[] = "/tmp/tvmerrXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  for (const bool asked : {true, false}) {
    session->Disconnect();
    script.clear();
    session->SetTraceFolder(dir, false, 0, false, asked);
    Hello();
    ASSERT_TRUE(session->Connect());
    Bytes res(8, 0);
    P32(res, 0, 0xFFFF0008);
    P32(res, 4, 0x2A);
    script.push_back({Step::Data, Reply(259, -1, res)});
    const ControlResult r = session->Send({Control::Kill, 5});
    EXPECT_EQ(r.message, 15);
    session->Disconnect();
    using Records = std::vector<std::pair<std::string, std::string>>;
    Records got;
    for (const auto& rec : TraceRecords(dir + "TVMONITOR.LOG"))
      if (rec.first == "ERROR CODE" || rec.first == "DETAIL CODE") got.push_back(rec);
    const Records want = asked ? Records{{"ERROR CODE", "FFFF0008"}, {"DETAIL CODE", "0000002A"}} : Records{};
    EXPECT_EQ(got, want) << asked;
  }
  std::remove((dir + "TVMONITOR.LOG").c_str());
  std::remove((dir + "TVLKRDTH.LOG").c_str());
  rmdir(tmpl);
}

// [ENV_DEF] ElapsGetJobInfo pauses before each job records reply (the
// start and the end of the set included), never after the others.
TEST_F(SessionTest, APauseComesBeforeEachJobRecordsReply) {
  session = std::make_unique<MonitorSession>(
      [] {
        SessionOptions o;
        o.server = "SRV1";
        o.computer = "WS1";
        o.timeout_ms = 50;
        o.job_reply_pause_ms = 40;
        return o;
      }(),
      std::make_unique<ScriptedChannel>(&script, &requests));
  Hello();
  Cycle({Reply(257, 1, JobRecord(1, 0, "/bin/x"))}, {});
  const auto now_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  const long long started = now_ms();
  ASSERT_TRUE(session->Poll(true)) << session->failure().what;
  EXPECT_GE(now_ms() - started, 80) << "two replies 257";
}

TEST(SessionBusy, TheFirstCycleAsksAgainLaterCyclesKeepTheLists) {
  namespace fake = clientpipe::testing;
  const std::string busy_text = "他のプロセスがアクセス中のため、ジョブ情報を取得できませんでした。";
  fake::FakeService service;
  service.jobs = {fake::Job(1, 1), fake::Job(2, 0)};
  service.queues = {fake::Queue("Q1")};
  int queue_busy = 0;
  service.hook = [&](DWORD id, const std::vector<unsigned char>&, std::deque<fake::Message>* out) {
    if (id != common::TAVO_COM_REQUEST_JOBQUE || queue_busy == 0) return false;
    --queue_busy;
    out->push_back({fake::Record(common::TAVO_RSP_REQUEST_JOBQUE, common::kClientSetBusy)});
    return true;
  };
  // The job requests since the last look: whether each asked for the whole set.
  std::size_t seen = 0;
  const auto job_requests = [&] {
    std::vector<DWORD> restart;
    for (; seen < service.requests.size(); ++seen) {
      const auto& r = service.requests[seen];
      if (r.id != common::TVLK_RECID_COM_JINFO) continue;
      common::TVLK_JINFO_REQUEST body{};
      std::memcpy(&body, r.body.data(), std::min(r.body.size(), sizeof body));
      restart.push_back(body.Restart);
    }
    return restart;
  };
  SessionOptions o;
  o.server = "SRV1";
  o.computer = "WS1";
  o.timeout_ms = 2000;
  o.busy_retries = 2;

  MonitorSession s(o, fake::MakeFakeChannel(&service));
  service.busy_answers = 2;
  ASSERT_TRUE(s.Poll()) << s.failure().what;
  EXPECT_EQ(job_requests(), (std::vector<DWORD>{1, 1, 1})) << "two retries, each a full request";
  EXPECT_EQ(s.jobs().size(), 2u);
  EXPECT_FALSE(s.first_cycle());

  // A busy answer of a later cycle: one request, the lists and the queued
  // jobs stay; the full request that went unanswered is the next one.
  service.queued = {fake::Queued(40, 7, "Q1")};
  ASSERT_TRUE(s.Poll());
  ASSERT_EQ(s.queued().size(), 1u);
  job_requests();
  service.busy_answers = 1;
  ASSERT_TRUE(s.Poll(true));
  EXPECT_EQ(job_requests(), (std::vector<DWORD>{1}));
  EXPECT_EQ(s.status(), busy_text);
  EXPECT_EQ(s.jobs().size(), 2u) << "a busy full answer empties nothing";
  EXPECT_EQ(s.queued().size(), 1u);
  EXPECT_TRUE(s.connected());
  ASSERT_TRUE(s.Poll(false));
  EXPECT_EQ(job_requests(), (std::vector<DWORD>{1})) << "the unanswered full request again";
  ASSERT_TRUE(s.Poll(false));
  EXPECT_EQ(job_requests(), (std::vector<DWORD>{0}));

  // The retries spent: the connection is reset with the busy text and no
  // message of its own; the next poll connects afresh.
  MonitorSession t(o, fake::MakeFakeChannel(&service));
  service.busy_answers = 3;
  EXPECT_FALSE(t.Poll());
  EXPECT_EQ(t.failure().message, 0);
  EXPECT_EQ(t.failure().status, busy_text);
  EXPECT_FALSE(t.failure().fatal);
  EXPECT_FALSE(t.connected());
  job_requests();
  ASSERT_TRUE(t.Poll()) << t.failure().what;
  EXPECT_EQ(t.jobs().size(), 2u);

  // A busy job-queue list in the first cycle starts the cycle again too.
  MonitorSession u(o, fake::MakeFakeChannel(&service));
  job_requests();
  queue_busy = 1;
  ASSERT_TRUE(u.Poll()) << u.failure().what;
  EXPECT_EQ(job_requests(), (std::vector<DWORD>{1, 1}));
  EXPECT_EQ(u.queued().size(), 1u);
}

// StartDayMode with StartDay 3: the job request asks from the local date
// three days before today.
TEST(SessionDays, TheRequestAsksFromTheStartDate) {
  namespace fake = clientpipe::testing;
  fake::FakeService service;
  service.jobs = {fake::Job(1, 1)};
  service.queues = {fake::Queue("Q1")};
  SessionOptions o;
  o.server = "SRV1";
  o.computer = "WS1";
  o.timeout_ms = 2000;
  o.start_day_mode = true;
  o.start_day = 3;
  MonitorSession s(o, fake::MakeFakeChannel(&service));
  const std::time_t before = std::time(nullptr) - 3 * 86400;
  ASSERT_TRUE(s.Poll()) << s.failure().what;
  const std::time_t after = std::time(nullptr) - 3 * 86400;
  const std::vector<unsigned char> b = service.LastBody(common::TVLK_RECID_COM_JINFO);
  ASSERT_EQ(b.size(), sizeof(common::TVLK_JINFO_REQUEST));
  common::TVLK_JINFO_REQUEST body{};
  std::memcpy(&body, b.data(), sizeof body);
  EXPECT_EQ(body.DateMode, 1u);
  const auto date = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return std::string(text);
  };
  const std::string sent(common::FieldText(body.StartDate));
  EXPECT_TRUE(sent == date(before) || sent == date(after)) << sent;
}

// StartDayMode: the first request of a new day (month or day) is a full one.
TEST(SessionDays, ARequestOfANewDayIsFull) {
  const auto day = [](int mon, int mday) {
    std::tm t{};
    t.tm_mon = mon;
    t.tm_mday = mday;
    return t;
  };
  struct Step {
    std::tm now;
    bool full;
  };
  const Step kSteps[] = {
      {day(0, 31), false},                     // the first request: nothing remembered
      {day(0, 31), false}, {day(1, 1), true},  // the day after midnight
      {day(1, 1), false},  {day(2, 1), true},  // the same day of the month, another month
      {day(2, 1), false},
  };
  int remembered = -1;
  for (const Step& st : kSteps) EXPECT_EQ(RequestDayChanged(&remembered, st.now), st.full);
}

TEST(MonitorRecords, JobNamesAndQueueNamesAreBounded) {
  EXPECT_EQ(JobNameOf("C:\\a b\\job.bat"), "job");
  EXPECT_EQ(JobNameOf("/bin/sleep"), "sleep");
  // 20 double-byte characters: 32 bytes kept, no half character.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\x83\x57";
  EXPECT_EQ(JobNameOf(wide + ".exe").size(), 32u);
  std::vector<QueueName> names;
  Bytes body(56, 0);
  EXPECT_EQ(DecodeQueueNames(body.data(), body.size(), 2, &names), Decode::Garbled);
  EXPECT_EQ(DecodeQueueNames(body.data(), body.size(), -5, &names), Decode::Garbled);
  std::vector<QueueEntry> q;
  Bytes small = QueueRecord(1, 0);
  P32(small, 0, 100);
  EXPECT_EQ(DecodeQueueRecords(small.data(), small.size(), 1, &q), Decode::Garbled);
}

// Between two answers a job's elapsed time runs on only while its record
// says it runs; an ended, held-back or unknown job keeps what it had.
// A difference record of a stored job changes its state and what a run
// changes; its names, start, priority and queue stay as first stored.
TEST(MonitorJobStore, ADifferenceRecordChangesOnlyWhatARunChanges) {
  JobEntry first;
  first.job_no = 5;
  first.state = 0;
  first.wire_state = 0;
  first.start = 1000;
  first.priority = 1;
  first.business = "biz";
  first.job_name = "run";
  first.queue = "Q1";
  first.user = "ROOT";
  first.runner = "SRV1";
  first.submitter = "WS1";
  first.start_method = 1;
  JobEntry later = first;
  later.business = "other";
  later.job_name = "other";
  later.queue = "Q2";
  later.user = "X";
  later.runner = "M2";
  later.submitter = "M3";
  later.start = 1500;
  later.priority = 3;
  later.start_method = 2;
  later.kind = 0x4000;
  later.event_id = "E1";
  later.output_file = "OUT";
  later.has_children = 1;
  later.cpu = 9;
  later.user_cpu = 8;
  later.min_mem = 7;
  later.max_mem = 6;
  JobStore store;
  store.set_server_time(1300);
  ASSERT_TRUE(store.Add(first, true));
  // Still running: the elapsed time counts from the stored start.
  ASSERT_TRUE(store.Add(later, false));
  const JobEntry* j = store.Find(5);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->elapsed, 300u);
  EXPECT_EQ(j->marks, 0x8000);
  EXPECT_EQ(j->event_id, "E1");
  EXPECT_EQ(j->output_file, "OUT");
  EXPECT_EQ(j->has_children, 1u);
  EXPECT_EQ(j->cpu + j->user_cpu + j->min_mem + j->max_mem, 30u);
  // It ends: the end and end code come with it.
  later.state = 1;
  later.wire_state = 1;
  later.end = 1900;
  later.end_code = 4;
  ASSERT_TRUE(store.Add(later, false));
  EXPECT_EQ(j->state, 1);
  EXPECT_EQ(j->end, 1900u);
  EXPECT_EQ(j->end_code, 4u);
  EXPECT_EQ(j->elapsed, 900u) << "from the stored start";
  EXPECT_EQ(j->marks, 0x8001);
  const struct {
    const char* field;
    std::string kept, was;
  } kKept[] = {{"business", j->business, "biz"}, {"job name", j->job_name, "run"}, {"queue", j->queue, "Q1"},
               {"user", j->user, "ROOT"},        {"runner", j->runner, "SRV1"},    {"submitter", j->submitter, "WS1"}};
  for (const auto& k : kKept) EXPECT_EQ(k.kept, k.was) << k.field;
  EXPECT_EQ(j->start, 1000u);
  EXPECT_EQ(j->priority, 1);
  EXPECT_EQ(j->start_method, 1);
  EXPECT_EQ(j->kind, 0);
}

TEST(MonitorRecords, ElapsedTimeRunsOnOnlyForRunningJobs) {
  const struct {
    DWORD wire, start, elapsed, now, want;
  } kCases[] = {
      {0, 1000, 60, 1090, 90},                              // running: from the start
      {5, 1000, 60, 1090, 90},                              // running-like states alike
      {15, 1000, 60, 1090, 90}, {0, 1100, 0, 1090, 0},      // a start after the server's time: never negative
      {0, 0, 0, 1090, 0},                                   // no start yet
      {1, 1000, 30, 1090, 30},                              // ended: the record's end fixed it
      {3, 1000, 30, 1090, 30},  {127, 1000, 30, 1090, 30},  // no information
  };
  for (const auto& c : kCases) {
    JobEntry j;
    j.wire_state = c.wire;
    j.state = JobDisplayState(c.wire);
    j.start = c.start;
    j.elapsed = c.elapsed;
    EXPECT_EQ(ElapsedAt(j, c.now), c.want) << "wire state " << c.wire << " start " << c.start;
  }
}

// A "*text" condition matches whole characters at the end: "*A" does not
// find a name ending in a double-byte character whose second byte is 'A'
// (ア, 0x83 0x41), nor does "*\x41" hide inside one; case folds only
// single-byte letters.
TEST(MonitorSearch, ASuffixMatchesWholeCharactersOnly) {
  struct Case {
    const char* typed;
    const char* business;
    bool matches;
  } const kCases[] = {
      {"*A", "\x83\x41", false},   // ア
      {"*A", "X\x83\x41", false},  // Xア
      {"*a",
       "\x83\x41"
       "A",
       true},                            // アA
      {"*\x83\x41", "X\x83\x41", true},  // *ア: Xア
      {"*\x41", "\x82\xa0\x83\x41", false},
      {"*ab", "xAB", true},
      {"*\x82\xa0", "\x82\xa0", true},  // the whole name
  };
  for (const Case& c : kCases) {
    SearchCondition cond;
    cond.business = TextCondition::Parse(c.typed);
    JobEntry j;
    j.business = c.business;
    EXPECT_EQ(Matches(cond, j), c.matches) << c.typed << " on " << c.business;
  }
}

TEST(MonitorSearch, ConditionsAsTyped) {
  JobEntry a;
  a.business = "abc";
  a.job_name = "Nightly";
  a.state = 1;
  a.end_code = 5;
  JobEntry empty;
  empty.state = 0;
  empty.end_code = 5;
  SearchCondition c;
  c.business = TextCondition::Parse("A*");
  EXPECT_TRUE(Matches(c, a));
  EXPECT_FALSE(Matches(c, empty));
  c = {};
  c.job_name = TextCondition::Parse("*");
  EXPECT_TRUE(Matches(c, a));
  EXPECT_TRUE(Matches(c, empty));
  c = {};
  c.job_name = TextCondition::Parse("*LY");
  EXPECT_TRUE(Matches(c, a));
  c = {};
  c.end_code_range = true;
  c.end_low = 0;
  c.end_high = 10;
  EXPECT_TRUE(Matches(c, a));
  EXPECT_FALSE(Matches(c, empty)) << "a running job never matches an end-code range";
  // From 12/31 23:00 does not find a job of 1 January of the next year:
  // the year plays no part, and 01/01 sorts before 12/31.
  c = {};
  c.start.cmp = Compare::From;
  c.start.when.tm_year = 2025 - 1900;
  c.start.when.tm_mon = 11;
  c.start.when.tm_mday = 31;
  c.start.when.tm_hour = 23;
  std::tm jan{};
  jan.tm_year = 2026 - 1900;
  jan.tm_mday = 1;
  jan.tm_min = 30;
  jan.tm_isdst = -1;
  a.start = static_cast<DWORD>(mktime(&jan));
  EXPECT_FALSE(Matches(c, a));
  // Until 01/01 12:00 finds it, whatever the condition's year.
  c.start.cmp = Compare::Until;
  c.start.when.tm_mon = 0;
  c.start.when.tm_mday = 1;
  c.start.when.tm_hour = 12;
  EXPECT_TRUE(Matches(c, a));
  // A running job's end time of 0 is compared as the time it converts to.
  c = {};
  c.end.cmp = Compare::From;
  c.end.when.tm_mon = 0;
  c.end.when.tm_mday = 1;
  a.end = 0;
  EXPECT_TRUE(Matches(c, a)) << "the end time 0 converts to a time at or after 01/01 00:00";
  c = {};
  // Only the newest max_jobs records are searched.
  std::vector<JobEntry> src(5, a);
  for (DWORD i = 0; i < 5; ++i) src[i].job_no = i + 1;
  const auto found = SelectJobs({}, src, 2);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].job_no, 4u);
}

TEST(MonitorCsv, FieldsAreQuotedAndFormulasDefused) {
  EXPECT_EQ(CsvField("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(CsvField("=cmd()"), "\"'=cmd()\"");
  JobEntry j;
  j.job_no = 42;
  j.state = 1;
  j.business = "x,y";
  const std::string csv = JobsCsv({j}, true);
  EXPECT_NE(csv.find("\"x,y\""), std::string::npos);
  EXPECT_NE(csv.find(",42\r\n"), std::string::npos);
}

// Child windows take their size from the frame's area: new ones three
// quarters of it one title bar apart, cascaded ones as large as the steps
// leave (never below three quarters), both back at the corner when the
// steps run out of room.
TEST(MonitorChildPlaces, NewAndCascadedWindowsFollowTheArea) {
  struct Case {
    int nth;
    ChildRect want;
  };
  const Case kNew[] = {{0, {0, 0, 750, 450}},
                       {1, {25, 25, 750, 450}},
                       {6, {150, 150, 750, 450}},
                       {7, {0, 0, 750, 450}}};  // 175 + 450 would leave the 600 rows
  for (const Case& c : kNew) EXPECT_EQ(NewChildPlace(1000, 600, c.nth, 25), c.want) << c.nth;

  const std::vector<ChildRect> three = CascadePlaces(1000, 600, 3, 25);
  EXPECT_EQ(three, (std::vector<ChildRect>{{0, 0, 950, 550}, {25, 25, 950, 550}, {50, 50, 950, 550}}));
  const std::vector<ChildRect> many = CascadePlaces(1000, 600, 12, 25);
  ASSERT_EQ(many.size(), 12u);
  for (const ChildRect& r : many) {
    EXPECT_EQ(r.width, 750);
    EXPECT_EQ(r.height, 450);
    EXPECT_LE(r.y + r.height, 600) << "inside the area";
  }
  EXPECT_EQ(many[6].y, 150);
  EXPECT_EQ(many[7].y, 0) << "back at the corner";
  EXPECT_TRUE(CascadePlaces(1000, 600, 0, 25).empty());
  EXPECT_EQ(CascadePlaces(1000, 600, 1, 25), (std::vector<ChildRect>{{0, 0, 1000, 600}}));
}

TEST(MonitorSettings, TheCommandLineNamesTheServer) {
  struct Case {
    std::vector<const char*> args;
    const char* server;
  };
  for (const Case& c : std::vector<Case>{
           {{"tvmonitor", "-server", "  host1", "-super"}, "HOST1"},
           {{"tvmonitor", "-server   host1 -super"}, "HOST1"},
           {{"tvmonitor", "-SERVERhost2"}, "HOST2"},
           {{"tvmonitor", "-super", "-Server", "abcdefghijklmnopqrst"}, "ABCDEFGHIJKLMNOP"},
           {{"tvmonitor", "-super"}, ""},
           {{"tvmonitor"}, ""},
       }) {
    EXPECT_EQ(ServerOfCommandLine(static_cast<int>(c.args.size()), c.args.data()), c.server) << c.args.back();
  }
}

// [VEXO] ExUse forbids the hidden-job mode only with a first character
// '0' or when it is missing; vexo then asks for the mode.
TEST(MonitorSettings, OnlyAnExUseOfZeroForbidsTheHiddenJobMode) {
  char tmpl[] = "/tmp/tvmexuXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  struct Case {
    const char* lines;
    bool ex_use, vexo;
  } const kCases[] = {
      {"", false, false},
      {"ExUse=\r\nvexo=1\r\n", true, true},
      {"ExUse=0\r\nvexo=1\r\n", false, false},
      {"ExUse=01\r\nvexo=1\r\n", false, false},
      {"ExUse=1\r\nvexo=1\r\n", true, true},
      {"ExUse=x\r\nvexo=0\r\n", true, false},
      {"vexo=1\r\n", false, false},
  };
  for (const Case& c : kCases) {
    std::ofstream(dir + "tavowatch.ini", std::ios::trunc) << "[VEXO]\r\n" << c.lines;
    const MonitorSettings s = LoadSettings(dir, "");
    EXPECT_EQ(s.ex_use, c.ex_use) << c.lines;
    EXPECT_EQ(s.vexo, c.vexo) << c.lines;
  }
  std::filesystem::remove_all(dir);
}

TEST(MonitorSettings, DefaultsAndTheFilesKeys) {
  char tmpl[] = "/tmp/tvmsetXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  MonitorSettings d = LoadSettings(dir, "");
  EXPECT_EQ(d.messages, std::vector<int>{12}) << "no tavowatch.ini";
  {
    // The defaults' start leaves ThrowDef for the next one.
    std::ifstream f(dir + "tavowatch.ini");
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("ThrowDef=ON"), std::string::npos) << text.str();
  }
  EXPECT_FALSE(d.throw_def) << "written for the next start, not this one";
  EXPECT_TRUE(LoadSettings(dir, "").throw_def);
  EXPECT_EQ(d.timeout_ticks, 12);
  EXPECT_EQ(d.busy_retries, 5);
  EXPECT_TRUE(d.tool_bar);
  EXPECT_FALSE(d.auto_update);
  EXPECT_EQ(d.auto_sec, 30);
  std::ofstream(dir + "TAVO.INI") << "[Control]\r\nSERVER_NAME=host9\r\n[ENV]\r\nTimeOut=3\r\nRetry=2\r\n";
  std::ofstream(dir + "tavowatch.ini") << "[ENV]\r\nToolBar=0x\r\nUpdateMode=1\r\nAutoSec=90\r\n"
                                          "StartDayMode=1\r\nStartDay=3\r\n";
  MonitorSettings s = LoadSettings(dir, "");
  EXPECT_EQ(s.server, "HOST9");
  EXPECT_EQ(s.rights_server, "HOST9");
  EXPECT_EQ(s.timeout_ticks, 12) << "3 / 5 is 0, which becomes 12";
  EXPECT_EQ(s.busy_retries, 2);
  EXPECT_FALSE(s.tool_bar) << "only the first character counts";
  EXPECT_TRUE(s.auto_update);
  EXPECT_EQ(s.auto_sec, 90);
  EXPECT_TRUE(s.start_day_mode);
  EXPECT_EQ(s.start_day, 3);
  EXPECT_EQ(LoadSettings(dir, "other").server, "OTHER") << "-SERVER wins";
  EXPECT_EQ(LoadSettings(dir, "abcdefghijklmnopqrst").server, "ABCDEFGHIJKLMNOP") << "16 characters";
  // The list font keeps its weight and style from one start to the next.
  std::ofstream(dir + "tavowatch.ini") << "[FONT]\r\nFaceName=Mono\r\nHeight=-14\r\nWeight=700\r\nItalic=1\r\n"
                                          "Underline=0\r\nStrikeOut=1\r\n";
  const MonitorSettings font = LoadSettings(dir, "");
  EXPECT_EQ(font.font_face, "Mono");
  EXPECT_EQ(font.font_height, -14);
  EXPECT_EQ(font.font_weight, 700);
  EXPECT_TRUE(font.font_italic);
  EXPECT_FALSE(font.font_underline);
  EXPECT_TRUE(font.font_strike_out);
  std::ofstream(dir + "tavowatch.ini") << "[ENV]\r\nAutoSec=abc\r\n";
  EXPECT_EQ(LoadSettings(dir, "").auto_sec, 0) << "not a number";
  s.job_columns = "2:80,0:40";
  ASSERT_TRUE(SaveSettings(dir, s));
  EXPECT_EQ(LoadSettings(dir, "").job_columns, "2:80,0:40");
  std::remove((dir + "TAVO.INI").c_str());
  std::remove((dir + "tavowatch.ini").c_str());
  rmdir(tmpl);
}

}  // namespace
}  // namespace monitor
