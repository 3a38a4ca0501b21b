// The client protocol's requests against an API server of this process
// whose handlers record what reaches them and answer as the case says: the
// API request each client request becomes (id and body offsets), the reply
// each API answer becomes (id, count, length, body), the record sets and
// their batches, the environment tool's holder, the version refusal, and
// the job list over a job log of its own.
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/queue_job_record.h"
#include "libs/tvlog/log_file.h"
#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/api/test_peer.h"
#include "services/tvopsvc/client/client_manager.h"
#include "services/tvopsvc/client/job_list.h"
#include "services/tvopsvc/client/test_client_pipe.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc::client {
namespace {

using testing::Body;
using testing::ClientPipe;
using testing::HelloBody;
using testing::Rec;

// The rights source of the in-process API server. It answers true for whichever name it is given,
// so no user is unknown here. The tests themselves connect as root and hold every right; "plain"
// appears as the owner of a queued job.
class AllRights : public api::RightsSource {
 public:
  bool Check(const std::string&, const std::string& user, DWORD* rights) override {
    *rights = user == "plain" ? 0x3 : common::kRightsAll;
    return true;
  }
};

// What reached a fake handler, and what it answers.
struct Seen {
  DWORD id = 0;
  std::vector<unsigned char> body;
  std::string user;
  // Only Stream fills this in. Fake's record stops at the user, so it stays 0 there whatever the
  // header held.
  DWORD mode = 0;  // the request header's mode
};
// What Fake sends back. The data is copied into the session's buffer in one piece and must fit it;
// larger answers belong in SetStream. With a nonzero error the size goes out as 0 and the data is
// not delivered.
struct Answer {
  DWORD error = 0;
  std::vector<unsigned char> data;
};

// Copies the word out because the offsets need not be aligned. A word that would run past the end
// reads as 0, so an expected 0 alone does not prove the field was sent; the table compares the
// body's size as well.
DWORD At(const std::vector<unsigned char>& v, std::size_t at) {
  DWORD w = 0;
  if (at + 4 <= v.size()) std::memcpy(&w, v.data() + at, 4);
  return w;
}
// The scan is bounded by the end of the buffer, so a field without a terminator is cut there. An
// offset beyond the end gives the same empty text as a blank field.
std::string TextAt(const std::vector<unsigned char>& v, std::size_t at) {
  if (at >= v.size()) return {};
  const char* p = reinterpret_cast<const char*>(v.data() + at);
  return std::string(p, strnlen(p, v.size() - at));
}

// Puts the client pipe between a test client and an API server in the same process. A request goes
// from ClientPipe through pipe_ to api_, where Fake or Stream notes what arrived and answers as
// the test arranged. The handlers run apart from the test body, so mu_ guards seen_, answer_ and
// stream_, and the two switches are atomic. Tests call StartPipe themselves, after SetUp has
// started the API server.
class ClientProtocolTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    TV_REQUIRE(api::testing::MungeRunning()) << "munged is not running";
    api::ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.session.configured_server = "SRV01";
    o.rights = &rights_;
    api_ = std::make_unique<api::TvapiManagerEx>(o);
    // These requests are answered in one piece by Fake; the ids of the next loop carry record sets
    // and go to Stream. A test that uses another API id must add it to the right list, before
    // Start.
    for (DWORD id : {0x20004u, 0x60028u, 0x70051u, 0x5001Cu, 0x3000Bu, 0x6002Bu, 0x6002Cu, 0x60043u, 0x60052u, 0x60053u,
                     0x6002Au, 0x5001Eu, 0x50015u, 0x50014u, 0x60042u, 0x5001Bu, 0x60046u, 0x60044u})
      api_->SetHandler(id, [this](api::TvapiManagerEx&, api::TvapiSessionSock& s) { Fake(s); });
    for (DWORD id : {0x50013u, 0x50012u, 0x60026u, 0x60041u, 0x60051u, 0x6002Du})
      api_->SetHandler(id, [this](api::TvapiManagerEx&, api::TvapiSessionSock& s) { Stream(s); });
    ASSERT_EQ(api_->Start(), 0u);
  }
  // Not part of SetUp, so that a test can change the options before the manager is built from
  // them. The port is known only once api_ has started.
  void StartPipe(std::function<void(ClientPipeOptions&)> adjust = {}) {
    ClientPipeOptions c;
    c.api_target = "127.0.0.1";
    c.api.port = api_->port();
    c.api.retry = platform::RetrySettings{0, 0, 0, 0};
    c.configured_server = "SRV01";
    c.install_kind = 1;
    c.computer_name = "HOMEPC";
    // An old installation, so that older clients pass the version check.
    c.installed_version = "02.00";
    // The live settings the manager reads through its link. Cases depend on these values:
    // StdOutPath becomes the output folder of a thrown job, and AutoJobInfo 7 fills a field that
    // an older client's settings record leaves empty.
    c.links.current_config = [](common::OpsvcConfig* out) {
      *out = {};
      common::SetFieldText(out->StdOutPath, "/var/stdout/");
      common::SetFieldText(out->LogFilePath, "/var/log/");
      out->AutoJobInfo = 7;
      out->MaxJobNo = 3000;
      return true;
    };
    // Only puts a fixed prefix before the path, so a converted path is easy to tell from a local
    // one: /var/stdout/ becomes \\HOMEPC\share/var/stdout/.
    c.links.path_to_share = [](const std::string& local, std::string* unc) {
      *unc = "\\\\HOMEPC\\share" + local;
      return true;
    };
    c.log = log_.Sink();
    // Runs after the defaults, so a test can replace any of them, such as the installed version.
    if (adjust) adjust(c);
    pipe_ = std::make_unique<ClientManager>(c);
    ASSERT_EQ(pipe_->Start(), 0u);
  }
  // The pipe stops first because its connections hold sessions on the API server. Both must stop
  // here and not in their destructors: mu_, seen_ and the other members the handlers use are
  // declared after api_ and would be destroyed before it. The null checks cover a SetUp that ended
  // early.
  void TearDown() override {
    if (pipe_) pipe_->Stop();
    if (api_) api_->Stop();
    MachineRootTest::TearDown();
  }
  // Answers a request with a single block. Request and answer share s.data, so the body has to be
  // recorded before the answer is copied over it. The lock is released before anything is sent.
  void Fake(api::TvapiSessionSock& s) {
    if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
    Answer a;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({s.request.RequestId, std::vector<unsigned char>(s.data, s.data + s.request.DataSize),
                       std::string(common::FieldText(s.user_name))});
      a = answer_;
    }
    if (!a.data.empty()) std::memcpy(s.data, a.data.data(), a.data.size());
    s.SetResponse(a.error, a.error == 0 ? static_cast<DWORD>(a.data.size()) : 0);
    // Comes after SetResponse, so that call cannot replace the altered id, and before
    // ReturnResponse sends the header.
    if (wrong_id_) s.response.ResponseId = 0x80001234;
    s.ReturnResponse();
  }
  // A streamed answer: the header with the data's size, then the data.
  void Stream(api::TvapiSessionSock& s) {
    if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
    std::vector<unsigned char> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({s.request.RequestId, std::vector<unsigned char>(s.data, s.data + s.request.DataSize),
                       std::string(common::FieldText(s.user_name)), s.request.Mode});
      // Copied out so that the lock is not held while sending. An id without a stream gets an
      // empty entry here and is answered with size 0.
      all = stream_[s.request.RequestId];
    }
    // The request is already in seen_ at this point, but the client side gets no response header
    // at all.
    if (hang_up_) {
      s.Close();
      return;
    }
    s.SetResponse(0, static_cast<DWORD>(all.size()));
    if (wrong_id_) s.response.ResponseId = 0x80001234;
    if (s.ReturnResponseHeader() != 0) return;
    // The header has announced the whole size, so the data may follow in pieces no larger than the
    // session's buffer. A failed send ends the handler with the rest unsent.
    for (std::size_t at = 0; at < all.size();) {
      std::size_t n = std::min<std::size_t>(all.size() - at, sizeof s.data);
      std::memcpy(s.data, all.data() + at, n);
      if (s.ReturnResponseData(static_cast<DWORD>(n)) != 0) return;
      at += n;
    }
  }
  // Hands over the recorded requests and leaves the list empty, so the next call returns only what
  // arrived in between.
  std::vector<Seen> Taken() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Seen> v;
    v.swap(seen_);
    return v;
  }
  // One answer serves every id that Fake handles and stays in force until it is replaced. Streams,
  // by contrast, are kept per id.
  void SetAnswer(Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(a);
  }
  void SetStream(DWORD id, std::vector<unsigned char> data) {
    std::lock_guard<std::mutex> lock(mu_);
    stream_[id] = std::move(data);
  }
  // A connection after its hello.
  std::unique_ptr<ClientPipe> Connect(const std::string& version = "07.20", const std::string& tag = "TCMD") {
    auto c = std::make_unique<ClientPipe>();
    Rec r;
    // The hello names no user, so the connection counts as the process's own account. Returns null
    // when the pipe did not open, no reply came or the reply was not 256; callers check the
    // pointer before using it.
    if (!c->ok() || !c->Ask(1, HelloBody("", tag, version), &r) || r.id() != 256) return nullptr;
    return c;
  }

  AllRights rights_;
  std::unique_ptr<api::TvapiManagerEx> api_;
  std::unique_ptr<ClientManager> pipe_;
  api::testing::LogLines log_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  Answer answer_;
  std::map<DWORD, std::vector<unsigned char>> stream_;
  std::atomic<bool> wrong_id_{false};
  std::atomic<bool> hang_up_{false};
};

// An expected word at a byte offset, counted from the start of the API request's body or, for
// replies, from behind the 12-byte record header.
struct Word {
  std::size_t at;
  DWORD value;
};
struct Text {
  std::size_t at;
  const char* text;
};

// Packs the words one after another in the machine's byte order. Words({}) is a plain success
// without data, and Words({}, code) a refusal.
Answer Words(std::vector<DWORD> w, DWORD error = 0) {
  Answer a;
  a.error = error;
  for (DWORD v : w) {
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    a.data.insert(a.data.end(), b, b + 4);
  }
  return a;
}

TEST_F(ClientProtocolTest, ForwardedRequestsBecomeTheirApiRequestAndTheAnswerTheirReply) {
  StartPipe();
  // One client request and both of its results: the API request it must turn into (the api_
  // fields) and the reply the client must get for the given answer. Offsets that are not listed
  // are not compared.
  struct Case {
    const char* what;
    const char* version;
    DWORD id;
    Body body;
    Answer answer;
    DWORD api_id;
    // The exact size of the API body, which shows where fixed fields are packed. The exclusive
    // release sends its names in 33-byte fields at 8 and 41, but the API body holds them end to
    // end: 8 + 6 + 6 bytes, with RES_A at 8 and RES_B at 14. A created queue adds 17 bytes for
    // each of its two machines to the 80 fixed ones.
    DWORD api_size;
    std::vector<Word> api_words;
    std::vector<Text> api_texts;
    DWORD reply_id;
    // Its meaning depends on the request: the job number for a kill, a throw or a continue, -1 on
    // a refusal, and 0 for most of the others.
    std::int32_t count;
    DWORD length;
    std::vector<Word> reply_words;  // body offsets
  };
  common::TV_QUEUE_JOB_RECORD detail{};
  detail.RecordSize = 4172;
  detail.JobNo = 4242;
  common::SetFieldText(detail.QueueName, "Q1");
  common::SetFieldText(detail.Command, "/bin/true");
  Answer detail_answer;
  // The answer is the packed size of the detail record followed by the packed bytes. The buffer
  // starts at the largest size because the packed size is known only after the conversion, then
  // shrinks to 4 + dn. The client must get the full 4172-byte record back.
  detail_answer.data.assign(4 + common::kQueueJobDetailMax, 0);
  DWORD dn = static_cast<DWORD>(common::ConvertQueueJobToDetail(
      std::span<platform::BYTE>(detail_answer.data.data() + 4, common::kQueueJobDetailMax), detail));
  std::memcpy(detail_answer.data.data(), &dn, 4);
  detail_answer.data.resize(4 + dn);
  // The API answer has its flags at 0 and the menu path at 8. The reply has another layout, with
  // the path at body offset 85, which is checked separately below the table.
  Answer menu;
  menu.data.assign(308, 0);
  DWORD flags = 0x10;
  std::memcpy(menu.data.data(), &flags, 4);
  std::memcpy(menu.data.data() + 8, "/home/m.tpn", 12);
  Answer config;
  config.data.assign(sizeof(common::OpsvcConfig), 0);
  {
    common::OpsvcConfig c{};
    common::SetFieldText(c.StdOutPath, "\\\\SRV\\out\\");
    common::SetFieldText(c.DSN, "jobsdb");
    c.MaxJobNo = 5000;
    std::memcpy(config.data.data(), &c, sizeof c);
  }
  // A refusal becomes reply 259 with two words, the client code and the API error: 0x60000007
  // gives 0xFFFF0201, 0x6000000A gives 0xFFFF0206. The continue cases cross the 128-box limit of
  // the first array. Box 128 sits at 12 + 4 * 127 and goes to 68 + 4 * 127, while box 129, at 524,
  // goes to a second array at 2620. A 04.00 client still passes its count of 130, but the second
  // array stays zero.
  const Case kCases[] = {
      {"kill",
       "07.20",
       3,
       Body(8).U32(4, 77),
       Words({}),
       0x20004,
       12,
       {{0, 77}, {4, 0}, {8, 0xFFFFFFFF}},
       {},
       263,
       77,
       0,
       {}},
      {"kill refused",
       "07.20",
       3,
       Body(8).U32(4, 77),
       Words({}, 0x6000000A),
       0x20004,
       12,
       {},
       {},
       259,
       -1,
       8,
       {{0, 0xFFFF0206}, {4, 0x6000000A}}},
      {"hold", "07.20", 97, Body(4).U32(0, 5), Words({}), 0x20004, 12, {{0, 5}, {4, 4}}, {}, 353, 0, 0, {}},
      {"release", "07.20", 14, Body(4).U32(0, 5), Words({}), 0x20004, 12, {{4, 5}}, {}, 270, 0, 0, {}},
      {"delete", "07.20", 13, Body(4).U32(0, 5), Words({}), 0x20004, 12, {{4, 6}}, {}, 269, 0, 0, {}},
      {"job net stop refused",
       "07.20",
       102,
       Body(4).U32(0, 9),
       Words({}, 0x60000007),
       0x20004,
       12,
       {{4, 7}},
       {},
       259,
       -1,
       8,
       {{0, 0xFFFF0201}, {4, 0x60000007}}},
      {"move, position 0",
       "07.20",
       98,
       Body(24).U32(0, 8).Text(8, "Q1"),
       Words({}),
       0x60028,
       40,
       {{0, 8}, {4, 0xFFFFFFFF}},
       {{8, "Q1"}},
       354,
       0,
       0,
       {}},
      {"move to another queue",
       "07.20",
       99,
       Body(40).U32(0, 8).U32(4, 2).Text(8, "Q1").Text(24, "Q2"),
       Words({}),
       0x60028,
       40,
       {{4, 2}},
       {{8, "Q1"}, {24, "Q2"}},
       355,
       0,
       0,
       {}},
      {"priority",
       "07.20",
       15,
       Body(20).U32(0, 8).Text(4, "Q1"),
       Words({}),
       0x60028,
       40,
       {{4, 0}},
       {{8, "Q1"}},
       272,
       0,
       0,
       {}},
      {"throw to this computer's queue",
       "07.20",
       2,
       Body(1800).Text(28, "HOMEPC").U32(48, 3).Text(342, "/bin/true").Text(856, "/client/chosen"),
       Words({1234}),
       0x70051,
       3132,
       {{16, 3}},
       {{592, "root"}, {633, "WS1"}, {649, "HOMEPC"}, {698, "/bin/true"}, {1726, "/var/stdout/"}},
       261,
       1234,
       0,
       {}},
      {"throw to another queue",
       "07.20",
       2,
       Body(1800).Text(28, "Q1").Text(342, "/bin/true"),
       Words({1235}),
       0x70051,
       3132,
       {},
       {{1726, "\\\\HOMEPC\\share/var/stdout/"}},
       261,
       1235,
       0,
       {}},
      {"throw refused",
       "07.20",
       2,
       Body(1800).Text(28, "Q1"),
       Words({}, 0x60000007),
       0x70051,
       3132,
       {},
       {},
       259,
       -1,
       8,
       {{0, 0xFFFF0201}, {4, 0x60000007}}},
      {"continue, 130 boxes, 05.00",
       "05.00",
       35,
       Body(3500).U32(8, 130).U32(12, 11).U32(12 + 4 * 127, 12).U32(524, 13).U32(528, 14),
       Words({99}),
       0x70051,
       3132,
       {{64, 130}, {68, 11}, {68 + 4 * 127, 12}, {2620, 13}, {2624, 14}},
       {},
       291,
       99,
       3500,
       {}},
      {"continue, 130 boxes, 04.00",
       "04.00",
       35,
       Body(3500).U32(8, 130).U32(524, 13),
       Words({98}),
       0x70051,
       3132,
       {{64, 130}, {2620, 0}},
       {},
       291,
       98,
       3500,
       {}},
      {"machine deleted", "07.20", 56, Body(16).Text(0, "M1"), Words({}), 0x5001C, 16, {}, {{0, "M1"}}, 307, 0, 0, {}},
      {"machine added",
       "07.20",
       55,
       Body(20).Text(0, "M2").U32(16, 4),
       Words({}),
       0x5001B,
       48,
       {{36, 4}, {40, 0}, {44, 1}},
       {{0, "M2"}, {16, "M2"}},
       311,
       0,
       0,
       {}},
      {"queue job detail",
       "07.20",
       100,
       Body(20).U32(0, 4242).Text(4, "Q1"),
       detail_answer,
       0x3000B,
       20,
       {{0, 4242}},
       {{4, "Q1"}},
       100,
       0,
       4172,
       {{4, 4242}}},
      {"menu settings", "07.20", 17, Body(100), menu, 0x6002B, 80, {{0, 0x30}}, {{20, "root"}}, 273, 0, 344, {{0, 2}}},
      {"menu file of the caller",
       "07.20",
       18,
       Body(400).Text(41, "/m.tpn"),
       Words({}),
       0x6002C,
       384,
       {{0, 0x10}},
       {{8, "/m.tpn"}, {324, "root"}},
       274,
       0,
       0,
       {}},
      {"audit on", "07.20", 68, Body(20).U32(16, 5), Words({}), 0x60043, 4, {{0, 1}}, {}, 324, 0, 0, {}},
      {"audit state", "07.20", 67, Body(), Words({1}), 0x60042, 0, {}, {}, 323, 0, 4, {{0, 1}}},
      {"launch user added",
       "07.20",
       71,
       Body(70).U32(4, 1).Text(24, "bob"),
       Words({}),
       0x60052,
       64,
       {},
       {{20, "bob"}},
       327,
       0,
       0,
       {}},
      {"launch user removed",
       "07.20",
       71,
       Body(70).U32(4, 0).Text(24, "bob"),
       Words({}),
       0x60053,
       64,
       {},
       {{20, "bob"}},
       327,
       0,
       0,
       {}},
      {"exclusive release",
       "07.20",
       101,
       Body(120).U32(0, 6).U32(4, 2).Text(8, "RES_A").Text(41, "RES_B"),
       Words({}),
       0x6002A,
       8 + 6 + 6,
       {{0, 6}, {4, 2}},
       {{8, "RES_A"}, {14, "RES_B"}},
       357,
       0,
       0,
       {}},
      {"queue created",
       "07.20",
       49,
       Body(3444)
           .U32(0, 1)
           .U32(8, 2)
           .U32(12, 5)
           .U32(16, 2)
           .Text(20, "M1")
           .Text(37, "M2")
           .Text(3420, "NEWQ")
           .U32(3436, 3)
           .U32(3440, 4),
       Words({}),
       0x5001E,
       80 + 34,
       {{20, 1}, {28, 2}, {36, 100}, {52, 5}, {56, 3}, {60, 4}},
       {{4, "NEWQ"}, {80, "M1"}, {97, "M2"}},
       305,
       0,
       0,
       {}},
      {"settings from an older client",
       "07.20",
       5,
       Body(1596).Text(20, "/new/log/").U32(12, 2000),
       Words({}),
       0x50015,
       1608,
       {{12, 2000}, {564, 7}},
       {{20, "/new/log/"}, {277, ""}},
       264,
       -1,
       0,
       {}},
      {"settings for an older client", "07.20", 8, Body(), config, 0x50014, 0, {}, {}, 264, 0, 1596, {{12, 5000}}},
      {"standard-output folder", "07.20", 6, Body(), config, 0x50014, 0, {}, {}, 262, 0, 0, {}},
      {"rights removed",
       "07.20",
       65,
       Body(140).U32(0, 1).U32(4, 3).Text(32, "SRV01").Text(48, "bob").Text(89, "Q1"),
       Words({}),
       0x60046,
       84,
       {{0, 2}, {4, 3}},
       {{8, "SRV01"}, {24, "bob"}, {65, "Q1"}},
       321,
       0,
       0,
       {}},
      {"load balance", "07.20", 58, Body(), Words({1, 2, 3}), 0x60044, 0, {}, {}, 314, 0, 12, {{0, 1}, {4, 2}, {8, 3}}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    auto c = Connect(k.version);
    ASSERT_TRUE(c);
    // Drops whatever was recorded up to the end of the hello, so that the count below covers this
    // request alone.
    Taken();
    SetAnswer(k.answer);
    Rec r;
    ASSERT_TRUE(c->Ask(k.id, k.body, &r));
    std::vector<Seen> seen = Taken();
    // Exactly one: a request that was sent twice, or split into several API calls, fails here.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, k.api_id);
    EXPECT_EQ(seen[0].body.size(), k.api_size);
    EXPECT_EQ(seen[0].user, "root");
    for (const Word& w : k.api_words) EXPECT_EQ(At(seen[0].body, w.at), w.value) << "api word " << w.at;
    for (const Text& t : k.api_texts) EXPECT_EQ(TextAt(seen[0].body, t.at), t.text) << "api text " << t.at;
    EXPECT_EQ(r.id(), k.reply_id);
    EXPECT_EQ(r.count(), k.count);
    EXPECT_EQ(r.length(), k.length);
    // A reply to a client that is not a monitor has the full size, 12 bytes of header and 4000 of
    // body, however small its stated length is.
    EXPECT_EQ(r.b.size(), 4012u);
    for (const Word& w : k.reply_words) EXPECT_EQ(r.W(w.at), w.value) << "reply word " << w.at;
    // The folder is in the body although the reply states length 0, so the length cannot be used
    // to find it.
    if (k.id == 6) {
      EXPECT_EQ(r.T(0, 257), "\\\\SRV\\out\\");
    }
    // Older clients expect the DSN at 564. In the settings record sent to the API the word at 564
    // is AutoJobInfo, so the two layouts cannot be copied over each other.
    if (k.id == 8) {
      EXPECT_EQ(r.T(564, 256), "jobsdb");
    }
    if (k.id == 17) {
      EXPECT_EQ(r.T(85, 260), "/home/m.tpn");
    }
  }
}

void Append32(std::vector<unsigned char>* v, DWORD w) {
  unsigned char b[4];
  std::memcpy(b, &w, 4);
  v->insert(v->end(), b, b + 4);
}

// Counts of the replies of a set up to its end reply.
std::vector<std::int32_t> Counts(const std::vector<Rec>& set) {
  std::vector<std::int32_t> v;
  v.reserve(set.size());
  for (const Rec& r : set) v.push_back(r.count());
  return v;
}

TEST_F(ClientProtocolTest, RecordSetsComeInBatchesOfTheBodyAreaAndEndWithTheEndReply) {
  StartPipe();
  // 100 queues: 56-byte records (71 a batch) from "03.00", 48 before.
  std::vector<unsigned char> queues;
  Append32(&queues, 100);
  for (int i = 0; i < 100; ++i) {
    // An 80-byte API record with the name at 4. The fields move on the way to the client: the 3 at
    // 28 arrives at 24, the priority from 52 at 40 and the retry value from 56 at 48.
    unsigned char q[80] = {};
    std::snprintf(reinterpret_cast<char*>(q + 4), 16, "Q%03d", i);
    DWORD words[6] = {1, 0, 3, 1, 100, 2};
    std::memcpy(q + 20, words, sizeof words);
    DWORD prio = 5, retry = 7, interval = 9;
    std::memcpy(q + 52, &prio, 4);
    std::memcpy(q + 56, &retry, 4);
    std::memcpy(q + 60, &interval, 4);
    queues.insert(queues.end(), q, q + 80);
  }
  SetStream(0x50013, queues);
  // 260 machines of 48 bytes: 16-byte records, 250 a batch.
  std::vector<unsigned char> machines;
  Append32(&machines, 260);
  for (int i = 0; i < 260; ++i) {
    unsigned char m[48] = {};
    std::snprintf(reinterpret_cast<char*>(m), 16, "M%03d", i);
    machines.insert(machines.end(), m, m + 48);
  }
  SetStream(0x50012, machines);
  // Rights entries: a word, a length, the name (one longer than a record holds).
  std::vector<unsigned char> rights;
  Append32(&rights, 2);
  // A reply record is 48 bytes, a word and a 44-byte name field. Of these 60 characters 43 remain,
  // followed by the terminator.
  const std::string long_name(60, 'n');
  for (const std::string& n : {std::string("alice"), long_name}) {
    Append32(&rights, 0x3);
    Append32(&rights, static_cast<DWORD>(n.size() + 1));
    rights.insert(rights.end(), n.begin(), n.end());
    rights.push_back(0);
  }
  SetStream(0x60041, rights);

  struct Case {
    const char* what;
    const char* version;
    DWORD id;
    DWORD reply;
    // A batch is as many whole records as fit in the 4000-byte body. 4000 / 56 gives 71, leaving
    // 29 of the 100 queues; 4000 / 48 gives 83, leaving 17; 4000 / 16 gives exactly 250, leaving
    // 10 of the 260 machines. The -1 is the end reply.
    std::vector<std::int32_t> counts;
    DWORD first_record_size;
  } const kCases[] = {
      {"queues, 07.20", "07.20", 52, 308, {71, 29, -1}, 56},
      {"queues, 02.00", "02.00", 52, 308, {83, 17, -1}, 48},
      {"machines", "07.20", 57, 313, {250, 10, -1}, 16},
      {"rights entries", "07.20", 66, 322, {2, -1}, 48},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    auto c = Connect(k.version);
    ASSERT_TRUE(c);
    std::vector<Rec> set;
    ASSERT_TRUE(c->Set(k.id, Body(60).Text(24, "SRV01"), k.reply, &set));
    EXPECT_EQ(Counts(set), k.counts);
    for (const Rec& r : set) {
      EXPECT_EQ(r.id(), k.reply);
      // The end reply's -1 is no number of records and would turn into a huge unsigned factor.
      if (r.count() > 0) {
        EXPECT_EQ(r.length(), k.first_record_size * static_cast<DWORD>(r.count()));
      }
    }
    if (k.id == 52) {
      // The queue list is asked with rights mode 0 in its body, as a call
      // made inside the client library (header mode 1).
      std::vector<Seen> seen = Taken();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().id, 0x50013u);
      EXPECT_EQ(seen.back().body, std::vector<unsigned char>(4, 0));
      EXPECT_EQ(seen.back().mode, 1u);
      EXPECT_EQ(set[0].T(0, 16), "Q000");
      EXPECT_EQ(set[0].W(24), 3u) << "maximum running";
      EXPECT_EQ(set[0].W(40), 5u) << "priority";
      // Only the 56-byte record has a retry word at 48. In the 48-byte form that offset is already
      // the next queue's name, so the word is compared with itself there.
      EXPECT_EQ(set[0].W(48), k.first_record_size == 56 ? 7u : set[0].W(48));
      EXPECT_EQ(set[0].T(k.first_record_size, 16), "Q001");
    }
    if (k.id == 57) {
      // The second batch starts at M250, so its tenth record is the last machine.
      EXPECT_EQ(set[1].T(16 * 9, 16), "M259");
    }
    if (k.id == 66) {
      EXPECT_EQ(set[0].W(0), 3u);
      EXPECT_EQ(set[0].T(4, 44), "alice");
      EXPECT_EQ(set[0].T(52, 44), std::string(43, 'n')) << "cut to the record";
    }
  }
  // An empty set: one reply with count 0, then the end.
  std::vector<unsigned char> none;
  Append32(&none, 0);
  SetStream(0x50012, none);
  auto c = Connect();
  std::vector<Rec> set;
  ASSERT_TRUE(c->Set(57, Body(), 313, &set));
  EXPECT_EQ(Counts(set), (std::vector<std::int32_t>{0, -1}));
}

// A machine set that cannot be had is one result reply: its code is the
// receive failure when the answer did not come, and 0xFFFF0309 only when
// the request itself could not be sent (the session is closed by then).
TEST_F(ClientProtocolTest, AFailedMachineSetNamesWhatFailed) {
  StartPipe();
  auto c = Connect();
  ASSERT_TRUE(c);
  hang_up_ = true;
  // The order matters, as both cases use one connection. The first request is sent and the server
  // closes the session without answering; the second then finds that session gone and fails on
  // sending.
  const struct {
    const char* what;
    DWORD code;
  } kCases[] = {
      {"the server hangs up before its answer", 0x60000002},
      {"the request cannot be sent", 0xFFFF0309},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    Rec r;
    ASSERT_TRUE(c->Ask(57, Body(), &r));
    EXPECT_EQ(r.id(), 259u);
    EXPECT_EQ(r.length(), 8u);
    EXPECT_EQ(r.W(0), k.code);
    EXPECT_EQ(r.W(4), 0u);
  }
}

// The queued jobs: the time stamp, then the 780-byte records of the jobs
// with a command, the caller's own unless he may see all; a client before
// "03.00" gets their first 420 bytes.
TEST_F(ClientProtocolTest, QueuedJobsAreFilteredAndCutForOlderClients) {
  StartPipe();
  std::vector<unsigned char> stream;
  DWORD n = 0;
  // Appends a stream entry: a running number, the packed length, then the packed record. The
  // number must not be 0, since a 0 in its place ends the stream.
  auto entry = [&](DWORD job, const char* user, const char* command) {
    common::TAV_QUEUEJOB_INFO info{};
    info.Size = 780;
    info.JobNo = static_cast<LONG>(job);
    common::SetFieldText(info.UserName, user);
    common::SetFieldText(info.QueueName, "Q1");
    common::SetFieldText(info.Command, command);
    std::vector<unsigned char> e(common::kQueueInfoEntryMax);
    std::size_t len = common::ConvertQueueJobToQInfo(std::span<platform::BYTE>(e.data(), e.size()), info);
    Append32(&stream, ++n);
    Append32(&stream, static_cast<DWORD>(len));
    stream.insert(stream.end(), e.begin(), e.begin() + static_cast<long>(len));
  };
  entry(11, "root", "/bin/a");
  entry(12, "plain", "/bin/b");
  // A job without a command, which must not reach the client. It comes last, so the two jobs
  // before it stay next to each other in the batch.
  entry(13, "root", "");
  Append32(&stream, 0);
  SetStream(0x60026, stream);
  struct Case {
    const char* version;
    DWORD record_size;
  } const kCases[] = {{"07.20", 780}, {"02.00", 420}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.version);
    auto c = Connect(k.version);
    ASSERT_TRUE(c);
    std::vector<Rec> set;
    ASSERT_TRUE(c->Set(12, Body(), 268, &set));
    // The time stamp (271), one batch and the end reply. The time stamp carries the time in its
    // count field, and the five seconds allow for a slow run.
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set[0].id(), 271u);
    EXPECT_NEAR(static_cast<double>(set[0].count()), static_cast<double>(::time(nullptr)), 5.0);
    EXPECT_EQ(set[1].count(), 2) << "the job without a command is left out";
    EXPECT_EQ(set[1].length(), 2 * k.record_size);
    // Each record begins with its own size, so it has to be rewritten when the record is cut: 420
    // and not 780 for the old client. The second job then starts at 420, with its number at 432.
    EXPECT_EQ(set[1].W(0), k.record_size);
    EXPECT_EQ(set[1].W(12), 11u);
    EXPECT_EQ(set[1].W(k.record_size + 12), 12u);
    // Job 12 belongs to another user and is listed because the caller, root, holds every right.
    EXPECT_EQ(set[1].T(k.record_size + 40, 41), "plain");
    EXPECT_EQ(set[2].count(), -1);
  }
}

TEST_F(ClientProtocolTest, OneEnvironmentToolAtATimeAndTheVersionRefusalIsReported) {
  std::vector<std::string> refused;
  std::mutex m;
  StartPipe([&](ClientPipeOptions& o) {
    // StartPipe's default of 02.00 would let the 06.00 client in, and no refusal could be seen.
    o.installed_version = "07.20";
    o.links.report_version_refused = [&](const std::string& tag) {
      std::lock_guard<std::mutex> lock(m);
      refused.push_back(tag);
    };
  });
  Rec r;
  {
    // Held by pointer so that it can be closed in the middle of the test while the second
    // connection stays open.
    auto first = std::make_unique<ClientPipe>();
    ASSERT_TRUE(first->Ask(1, HelloBody("", "TVENV"), &r));
    EXPECT_EQ(r.id(), 256u);
    ClientPipe second;
    ASSERT_TRUE(second.Ask(1, HelloBody("", "TVENV").Text(63, "WS2"), &r));
    EXPECT_EQ(r.id(), 0xFFFF0501u);
    EXPECT_EQ(r.T(0, 41), "root") << "the holder's user";
    EXPECT_EQ(r.T(41, 16), "WS1") << "the holder's computer";
    // The disconnect record ends the connection on the server side, which frees the holder. That
    // happens on its own time, so the second client repeats its hello for up to 100 rounds of 20
    // ms.
    ASSERT_TRUE(first->Send(0xFFFFFFFF));
    first.reset();
    // Once the first has gone, the next one is taken.
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(second.Ask(1, HelloBody("", "TVENV").Text(63, "WS2"), &r));
      if (r.id() == 256u) break;
      ::usleep(20000);
    }
    EXPECT_EQ(r.id(), 256u);
  }
  // A client too old: 0xFFFF0101 with this release's version, reported
  // once; a tag whose second letter is R is not reported.
  ClientPipe c;
  // One connection sends all three hellos: a refused hello gets its reply but does not end the
  // connection.
  ASSERT_TRUE(c.Ask(1, HelloBody("", "TWTCH", "06.00"), &r));
  EXPECT_EQ(r.id(), 0xFFFF0101u);
  EXPECT_EQ(r.T(0, 6), "07.20");
  EXPECT_EQ(r.length(), 28u);
  ASSERT_TRUE(c.Ask(1, HelloBody("", "TRCMD", "06.00"), &r));
  EXPECT_EQ(r.id(), 0xFFFF0101u);
  ASSERT_TRUE(c.Ask(1, HelloBody("", "TWTCH", ""), &r));
  EXPECT_EQ(r.id(), 0xFFFF0100u) << "an empty version";
  std::lock_guard<std::mutex> lock(m);
  // One entry comes from the 06.00 client and one from the empty version, which is reported as
  // well although its reply id differs. TRCMD is missing because of its second letter.
  EXPECT_EQ(refused, (std::vector<std::string>{"TWTCH", "TWTCH"}));
}

TEST_F(ClientProtocolTest, OlderPipeNamesServeTheSameRequests) {
  StartPipe([](ClientPipeOptions& o) { o.old_pipes = true; });
  for (const char* name : {"tavoCLN", "tavlk", "mnu", "tvlk", "tavoenv"}) {
    SCOPED_TRACE(name);
    ClientPipe c(name);
    ASSERT_TRUE(c.ok());
    Rec r;
    ASSERT_TRUE(c.Ask(1, HelloBody("", "TCMD"), &r));
    EXPECT_EQ(r.id(), 256u);
  }
}

// What each kind of client finds in its hello's answer.
TEST_F(ClientProtocolTest, HelloAnswersCarryWhatEachKindOfClientNeeds) {
  // Plays the service's flag: the link returns it and clears it, so only the first monitor hello
  // sees true.
  bool recreated = true;
  StartPipe([&](ClientPipeOptions& o) {
    o.nqs_connector = '#';
    o.links.menu_share_name = [](std::string* share) {
      *share = "TAVOSHARE";
      return true;
    };
    o.links.take_log_recreated = [&recreated] {
      bool v = recreated;
      recreated = false;
      return v;
    };
  });
  struct Case {
    const char* tag;
    // For a monitor this fixes the size of its replies, header included: 500 gives 512 and 5120
    // gives 5132. Other clients get 4012 whatever they state.
    DWORD stated;  // the hello's body length
    DWORD length;  // the answer's
    std::size_t reply_size;
    int byte28;  // -1: not looked at
    const char* text28;
  } const kCases[] = {
      {"TWTCH", 500, 0x0FFFFFFF, 512, -1, nullptr},  // the job log was made anew
      {"TWTCH", 500, 28, 512, -1, nullptr},          // once only
      {"GLEAM", 5120, 28, 5132, -1, nullptr},        // the monitor's own tag: a monitor too
      {"SDSK", 85, 28, 4012, '#', nullptr},         {"TVENV", 85, 28, 4012, '#', nullptr},
      {"TPANL", 85, 28, 4012, -1, "TAVOSHARE"},     {"TCMD", 85, 28, 4012, 0, nullptr},
  };
  // The rows must keep their order, because the first TWTCH hello uses up the flag that the second
  // must find cleared.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.tag);
    ClientPipe c;
    Rec r;
    ASSERT_TRUE(c.Send(1, HelloBody("", k.tag), k.stated));
    ASSERT_TRUE(c.Receive(&r));
    EXPECT_EQ(r.id(), 256u);
    EXPECT_EQ(static_cast<DWORD>(r.count()), common::kRightsAll);
    EXPECT_EQ(r.length(), k.length);
    EXPECT_EQ(r.b.size(), k.reply_size);
    EXPECT_EQ(r.T(0, 6), "07.20");
    EXPECT_EQ(r.W(8), 1u) << "installation kind";
    EXPECT_EQ(r.T(12, 16), "SRV01");
    if (k.byte28 >= 0) {
      // b is the raw record with its 12-byte header, whereas T and W count from the body.
      EXPECT_EQ(r.b[12 + 28], k.byte28);
    }
    if (k.text28) {
      EXPECT_EQ(r.T(28, 100), k.text28);
    }
  }
}

// The business menu's users: everybody when *Everyone may use the menu,
// else the rights entries that may; a rights store that cannot answer is
// reported with its result.
TEST_F(ClientProtocolTest, MenuUsersComeFromTheUserListOrTheRightsEntries) {
  int result = 1;
  DWORD everyone = 0;
  StartPipe([&](ClientPipeOptions& o) {
    o.links.everyone_rights = [&](DWORD* rights) {
      *rights = everyone;
      return result;
    };
  });
  // The user list: a count, then for each user the length and text of the name and of the full
  // name. The lengths include the terminator, so "Full" counts 5.
  std::vector<unsigned char> users;
  Append32(&users, 2);
  for (const char* u : {"alice", "bob"}) {
    Append32(&users, static_cast<DWORD>(std::strlen(u) + 1));
    users.insert(users.end(), u, u + std::strlen(u) + 1);
    Append32(&users, 5);
    users.insert(users.end(), {'F', 'u', 'l', 'l', 0});
  }
  SetStream(0x6002D, users);
  std::vector<unsigned char> entries;
  Append32(&entries, 3);
  // Either of the bits 0x1 and 0x2 is enough for the menu, which lets carol and erin through;
  // dave's 0x100 is not.
  for (auto [name, word] : {std::pair<const char*, DWORD>{"carol", 0x1}, {"dave", 0x100}, {"erin", 0x2}}) {
    Append32(&entries, word);
    Append32(&entries, static_cast<DWORD>(std::strlen(name) + 1));
    entries.insert(entries.end(), name, name + std::strlen(name) + 1);
  }
  SetStream(0x60041, entries);
  // The names lie end to end from body offset 12, each with its terminator, and the stated length
  // marks the end of the last one. The step is therefore the length of the name plus one, not a
  // fixed field width.
  auto names = [](const Rec& r) {
    std::string all;
    for (std::size_t at = 12; at < r.length();
         at += std::strlen(reinterpret_cast<const char*>(r.b.data() + 12 + at)) + 1)
      all += r.T(at, 41) + ",";
    return all;
  };
  auto c = Connect();
  ASSERT_TRUE(c);
  std::vector<Rec> set;
  everyone = 0x3;
  ASSERT_TRUE(c->Set(19, Body(), 275, &set));
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].count(), 2);
  EXPECT_EQ(names(set[0]), "alice,bob,");
  EXPECT_EQ(set[1].count(), -1);
  // Without a menu right for *Everyone the list comes from the rights entries (0x60041) instead of
  // the user list (0x6002D).
  everyone = 0x100;
  ASSERT_TRUE(c->Set(19, Body(), 275, &set));
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(names(set[0]), "carol,erin,") << "only the entries that may use the menu";
  std::vector<Seen> seen = Taken();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().id, 0x60041u);
  EXPECT_EQ(TextAt(seen.back().body, 24), "SRV01");
  // The rights library found nothing. The answer is then a single reply with its own id and the
  // library's result as the count, without an end reply, hence Ask and not Set.
  result = 0;
  Rec r;
  ASSERT_TRUE(c->Ask(19, Body(), &r));
  EXPECT_EQ(r.id(), 0xFFFF0114u);
  EXPECT_EQ(r.count(), 0);
}

// A monitor (tag TWTCH) that gets an answer with another id is told so
// with 352; the session stays in step for the next request.
TEST_F(ClientProtocolTest, AMonitorIsToldOfAnAnswerWithTheWrongId) {
  StartPipe();
  std::vector<unsigned char> queues;
  // A well-formed set of one blank queue, so that the wrong id is the only thing amiss in the
  // answer to request 52.
  Append32(&queues, 1);
  queues.resize(4 + 80, 0);
  SetStream(0x50013, queues);
  auto c = Connect("07.20", "TWTCH");
  ASSERT_TRUE(c);
  auto other = Connect("07.20", "TCMD");
  ASSERT_TRUE(other);
  // Both clients have finished their hellos before the ids are altered, so the change affects the
  // requests below alone.
  SetAnswer(Words({55}));
  wrong_id_ = true;
  // Covers both ways of answering: 52 is a streamed set, the others are answered in one block.
  struct Case {
    DWORD id;
    Body body;
  } const kCases[] = {
      {2, Body(1800).Text(28, "Q1")}, {3, Body(8).U32(4, 1)}, {6, Body()}, {100, Body(20)}, {52, Body(4)}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.id);
    Rec r;
    ASSERT_TRUE(c->Ask(k.id, k.body, &r));
    EXPECT_EQ(r.id(), 259u);
    EXPECT_EQ(r.W(0), 0xFFFF0206u);
    EXPECT_EQ(r.W(4), 352u);
  }
  // Another kind of client takes the answer as it comes.
  Rec r;
  ASSERT_TRUE(other->Ask(3, Body(8).U32(4, 1), &r));
  EXPECT_EQ(r.id(), 263u);
  wrong_id_ = false;
  // A correct reply here shows that the rejected answers were read to their end. Bytes left over
  // on the session would be taken for this request's response header.
  ASSERT_TRUE(c->Ask(67, Body(), &r));
  EXPECT_EQ(r.id(), 323u) << "still in step";
}

}  // namespace
}  // namespace opsvc::client
