// The schedule-service connector against a fake schedule service on the
// pipe: the session record, accepted, busy and refused sessions, framed
// exchanges with and without data, answers too large for the buffer, an
// absent and a silent service.
#include "services/tvopsvc/api/schedule_connector.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/schedule_session.h"
#include "platform/error/error.h"
#include "platform/text/text.h"
#include "services/tvopsvc/api/test_peer.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc::api {
namespace {

using common::LONG;

// A schedule service for one connection at a time: answers the session
// record with connect_error, then each request with the next scripted
// answer (error word and data size); silent answers nothing.
class FakePlanService {
 public:
  // The header's size and the data sent are independent. The list tests announce 2 bytes, the
  // entry count, while the entries themselves follow behind it in the same write.
  struct Answer {
    LONG error;
    LONG size;           // the header's data size
    std::string data{};  // sent behind the header (filler bytes when empty)
  };
  // The pipe is created before the thread starts, so a connector built after this constructor
  // finds the name already there. It has a single instance, hence one client at a time.
  FakePlanService(LONG connect_error, std::deque<Answer> answers, bool silent = false)
      : connect_error_(connect_error), answers_(std::move(answers)), silent_(silent) {
    EXPECT_EQ(platform::CreateNamedPipe("\\\\.\\pipe\\tvschsvc", platform::PIPE_ACCESS_DUPLEX,
                                        platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1, 32012, 32012,
                                        0, &pipe_),
              0u);
    thread_ = std::thread([this] { Serve(); });
  }
  // The stop is requested first, so the loop condition in Serve is already false once its pipe
  // calls break off. The join comes before the members that Serve uses are destroyed.
  ~FakePlanService() {
    stop_.request_stop();
    pipe_.Close();
    thread_.join();
  }
  std::string session_texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  int requests() const { return requests_; }
  // Counts session records answered, not pipe opens. A silent service drops the record before
  // counting, so it stays at 0 there.
  int connections() const { return connections_; }
  // Each request record as it came: id, then its body.
  std::vector<std::pair<LONG, std::string>> records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  // The outer loop runs once per client, the inner one once per message. A failed read or write is
  // taken as the end of that client, and Disconnect then frees the single instance for the next
  // one.
  void Serve() {
    while (!stop_.stop_requested()) {
      DWORD rc = pipe_.Connect(platform::kInfinite, stop_.get_token());
      // ERROR_PIPE_CONNECTED means that the client opened the pipe before this wait began, so it
      // counts as a connection like 0 does.
      if (rc != 0 && rc != platform::ERROR_PIPE_CONNECTED) return;
      std::vector<unsigned char> in(32012);
      for (;;) {
        DWORD n = 0;
        if (pipe_.Read(in.data(), static_cast<DWORD>(in.size()), &n) != 0) break;
        common::TVSS_HEADER h;
        std::memcpy(&h, in.data(), sizeof h);
        // The record is swallowed and the pipe stays open, so the client sees no broken pipe and
        // must run into its own reply time-out.
        if (silent_) continue;
        std::vector<unsigned char> out;
        if (h.RecordId == common::TVSS_RECID_CONNECT) {
          ++connections_;
          {
            std::lock_guard<std::mutex> lock(mu_);
            // The texts start behind the 8-byte request header. Assigning with a length keeps the
            // terminators between them, which the test compares too.
            texts_.assign(reinterpret_cast<const char*>(in.data()) + 8, h.DataSize);
          }
          // 22 bytes are the 12-byte header and the 10 data bytes it announces; resize fills the
          // data with zeros.
          out.resize(22);
          common::TVSS_ANSHEADER a{common::TVSS_RECID_CONNECT_REPLY, 10, connect_error_};
          std::memcpy(out.data(), &a, sizeof a);
        } else {
          ++requests_;
          {
            std::lock_guard<std::mutex> lock(mu_);
            // The body length comes from the bytes read, not from the header's DataSize, so
            // surplus or missing bytes show up when a test compares the record.
            records_.emplace_back(h.RecordId, std::string(reinterpret_cast<const char*>(in.data()) + 8, n - 8));
          }
          // Once the script is used up, a request is answered with error 0 and no data. The queue
          // needs no lock, since after construction it is touched by the serving thread alone.
          Answer ans{0, 0};
          if (!answers_.empty()) {
            ans = answers_.front();
            answers_.pop_front();
          }
          // The filler is non-zero so that a test can tell received bytes from the zeros its
          // buffer started with.
          out.assign(12 + ans.size, 0x33);
          // Scripted data replaces the filler completely, and its length may differ from ans.size.
          if (!ans.data.empty()) out.resize(12), out.insert(out.end(), ans.data.begin(), ans.data.end());
          // The reply's record id is the request's plus one: 6001 is answered with 6002.
          common::TVSS_ANSHEADER a{h.RecordId + 1, ans.size, ans.error};
          std::memcpy(out.data(), &a, sizeof a);
        }
        DWORD w = 0;
        if (pipe_.Write(out.data(), static_cast<DWORD>(out.size()), &w) != 0) break;
      }
      pipe_.Disconnect();
    }
  }

  LONG connect_error_;
  std::deque<Answer> answers_;
  bool silent_;
  platform::NamedPipe pipe_;
  std::stop_source stop_;
  // Empty until the constructor body assigns it, by which time the members declared below it exist
  // and Serve may use them.
  std::thread thread_;
  std::mutex mu_;
  std::string texts_;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::vector<std::pair<LONG, std::string>> records_;
};

class PlanConnectorTest : public tvtest::MachineRootTest {};

// Short limits keep the failing cases quick: an absent pipe is given up after 3 tries 10 ms apart,
// a silent service after 2 seconds.
PlansvcOptions Quick() {
  PlansvcOptions o;
  o.open_tries = 3;
  o.open_interval_ms = 10;
  o.reply_timeout_ms = 2000;
  return o;
}

TEST_F(PlanConnectorTest, SessionRecordAndTheServicesVerdict) {
  struct Case {
    const char* name;
    LONG verdict;
    DWORD result;
  };
  const Case kCases[] = {
      {"accepted", common::kTvssConnectAccepted, 0},
      {"another schedule GUI holds it", common::kTvssConnectBusy, kPlanAlreadyConnected},
      {"refused", common::kTvssConnectRefused, common::tverr::kRightsCheckFailed},
      {"version not accepted", common::kTvssConnectBadVersion, common::tverr::kRightsCheckFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlanService svc(c.verdict, {});
    PlansvcConnector conn(Quick());
    // The verdict 1 is the accepted one, so the accepted case also introduces itself as a schedule
    // GUI and sends "TVSCH"; the other three send "TVAPI".
    EXPECT_EQ(conn.Connect("alice", "SRV01", "WS1", c.verdict == 1), c.result);
    EXPECT_EQ(conn.connected(), c.result == 0);
    // The explicit lengths keep the embedded terminators, which a plain literal would lose: 6 + 6
    // + 4 = 16 bytes for user, server and workstation, then 6 for the client kind and 6 for the
    // version.
    std::string want = std::string("alice\0SRV01\0WS1\0", 16) +
                       (c.verdict == 1 ? std::string("TVSCH\0", 6) : std::string("TVAPI\0", 6)) +
                       std::string("07.20\0", 6);
    EXPECT_EQ(svc.session_texts(), want);
    if (c.result == 0) {
      // A second Connect does not touch the pipe.
      EXPECT_EQ(conn.Connect("bob", "SRV01", "WS2", false), kPlanAlreadyConnected);
      // "bob" and "WS2" would appear here if the second Connect had sent a session record.
      EXPECT_EQ(svc.session_texts(), want);
      conn.Disconnect();
      EXPECT_FALSE(conn.connected());
    }
  }
}

TEST_F(PlanConnectorTest, ExchangesKeepTheBufferAndThePipeInStep) {
  // Five answers on one connection, in the order of kCases. The 5000-byte one exceeds the
  // 1024-byte buffer; were its rest left in the pipe, the fifth exchange would read filler as its
  // header.
  FakePlanService svc(1, {{0, 0}, {5, 0}, {0, 100}, {0, 5000}, {0, 8}});
  PlansvcConnector conn(Quick());
  ASSERT_EQ(conn.Connect("alice", "SRV01", "WS1", false), 0u);
  struct Case {
    const char* name;
    DWORD result;
    LONG size;  // data size in the answer header
  };
  const Case kCases[] = {
      {"no data", 0, 0},
      {"service error 5", 0x62000005, 0},
      {"100 bytes", 0, 100},
      {"more than the buffer", platform::ERROR_INSUFFICIENT_BUFFER, 5000},
      {"next exchange still in step", 0, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> buf(1024, 0);
    // The request is 12 bytes long: the 8-byte header and the 4 zero data bytes it announces.
    common::TVSS_HEADER h{6001, 4};
    std::memcpy(buf.data(), &h, sizeof h);
    EXPECT_EQ(conn.Transact(buf.data(), 12, static_cast<DWORD>(buf.size())), c.result);
    common::TVSS_ANSHEADER a;
    std::memcpy(&a, buf.data(), sizeof a);
    // The response header is expected in the buffer even when Transact fails, so the caller can
    // still read the announced size, 5000 in the oversized case.
    EXPECT_EQ(a.DataSize, c.size);
    if (c.result == 0 && c.size > 0) {
      EXPECT_EQ(buf[12], 0x33);
      // The last data byte: with 100 bytes behind the 12-byte header that is index 111.
      EXPECT_EQ(buf[11 + c.size], 0x33);
    }
    // Index 112 is the first byte after a 100-byte answer and must still be 0. In the oversized
    // case the same check shows that the dropped data left no trace there.
    EXPECT_EQ(buf[12 + 100], c.size > 100 && c.result == 0 ? 0x33 : 0);
  }
  EXPECT_EQ(svc.requests(), 5);
}

TEST_F(PlanConnectorTest, AbsentAndSilentServices) {
  {
    // No fake service runs in this block, so the pipe name does not exist and the open tries run
    // out.
    PlansvcConnector conn(Quick());
    EXPECT_EQ(conn.Connect("alice", "SRV01", "WS1", false), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(conn.connected());
  }
  {
    FakePlanService svc(1, {}, true);
    PlansvcConnector conn(Quick());
    EXPECT_EQ(conn.Connect("alice", "SRV01", "WS1", false), platform::ERROR_SEM_TIMEOUT);
    EXPECT_FALSE(conn.connected());
  }
}

// ---- the schedule requests of the API server ----------------------------------

namespace tvapi = common::tvapi;

// Little-endian, and only the low 16 bits are kept: 0x10005 gives the bytes 05 00, which is how
// the expected records express the cut entry number.
std::string U16(unsigned v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string U32(DWORD v) { return U16(v & 0xFFFF) + U16(v >> 16); }
std::string Zeros(std::size_t n) { return std::string(n, '\0'); }
// Pads with zeros to a fixed width. A text as long as the width or longer is cut there and has no
// terminator.
std::string Slot(const std::string& text, std::size_t width) {
  std::string s = text;
  s.resize(width, '\0');
  return s;
}

// Check returns true but grants no right bits, so a refusal rests on the empty mask and not on a
// failed lookup.
class NoRights : public RightsSource {
 public:
  bool Check(const std::string&, const std::string&, DWORD* rights) override {
    *rights = 0;
    return true;
  }
};

// A test creates its FakePlanService, sets spool_setting_ if it needs another folder, then calls
// Serve and Ask. Serve reads the setting once, so a later change has no effect on the running
// manager.
class ScheduleRequestTest : public tvtest::MachineRootTest {
 protected:
  void Serve(RightsSource* rights = nullptr) {
    TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.rights = rights;
    manager_ = std::make_unique<TvapiManagerEx>(o);
    ScheduleRequestOptions so;
    so.plan = Quick();
    so.spool_folder = spool_setting_.empty() ? spool_.path() : spool_setting_;
    InstallScheduleHandlers(*manager_, so);
    ASSERT_EQ(manager_->Start(), 0u);
  }
  void TearDown() override {
    // The manager is null when Serve did not get that far or when a test has already reset it.
    if (manager_) manager_->Stop();
    tvtest::MachineRootTest::TearDown();
  }
  // One request and its answer.
  common::TVAPI_RESPONSE_HEADER Ask(DWORD id, const std::string& body, std::string* data) {
    testing::RawClient c(manager_->port());
    common::TVAPI_RESPONSE_HEADER h{};
    EXPECT_TRUE(c.authenticated());
    // The request names the account the test process runs under, with "root" as the fallback if
    // the uid has no passwd entry.
    const passwd* pw = ::getpwuid(::geteuid());
    EXPECT_EQ(c.Send(id, body, pw != nullptr ? pw->pw_name : "root"), 0u);
    EXPECT_EQ(c.Receive(&h, data), 0u);
    return h;
  }
  tvtest::TempDir spool_;
  std::string spool_setting_;  // the installation's TEMP as set (CP932), "" for spool_
  std::unique_ptr<TvapiManagerEx> manager_;
};

TEST_F(ScheduleRequestTest, RecordsSentAndAnswersGiven) {
  const std::string rule = U32(0) + U32(0x100) + U32(0x07EA0C0F) + U32(0) + U32(0x0A1E00) + U32(60) + U32(3);
  const std::string key = U32(0x10005) + U32(2) + U32(0x07EA0C0F) + U32(0x0A1E00);
  // The 16-byte API key shrinks to 14 bytes on the pipe because the entry number narrows from 32
  // to 16 bits, 0x10005 becoming 5.
  const std::string key14 = U16(5) + U32(2) + U32(0x07EA0C0F) + U32(0x0A1E00);
  struct Case {
    const char* name;
    DWORD id;
    std::string body;
    LONG record;
    std::string sent;
    std::string answer;  // the schedule service's answer data
    DWORD response_id;
    std::string response;
  };
  // The rows pin down the conversions between the two layouts. Any non-zero check word becomes one
  // byte 1, and 0x10000 becomes the 16-bit 1 instead of being cut to 0. The calendar's 34 is the
  // length of the entry behind it: 2 + 16 + 2 + 2 + 12.
  const Case kCases[] = {
      {"delete: the number's low 16 bits", tvapi::DELSCHEDULE, U32(0x10005), 2002, U16(5), "", 0x80060030, ""},
      {"clear: no body", tvapi::CLEARSCHEDULE, "", 2006, "", "", 0x80060032, ""},
      {"change with check word 7", tvapi::CHANGESCHEDULE, key + rule + U32(7), 3000, key14 + rule + "\x01", "", 0x60038,
       ""},
      {"change without check", tvapi::CHANGESCHEDULE, key + rule + U32(0), 3000, key14 + rule + std::string(1, '\0'),
       "", 0x60038, ""},
      {"run now", tvapi::TRIGGERSCHEDULE, key + rule, 3002, key14 + rule, U16(1) + U32(0x0A1F00), 0x60039,
       U32(1) + U32(0x0A1F00) + U32(0)},
      {"cancel", tvapi::CANCELSCHEDULE, key, 3004, key14, "", 0x6003A, ""},
      {"event start switched on by a high bit", tvapi::CHANGESCHEVENT, U32(3) + U32(0x10000), 2208, U16(3) + U16(1), "",
       0x6003B, ""},
      {"event start run now", tvapi::TRIGGERSCHEVENT, U32(3), 3100, U16(3) + std::string(1, '\0'),
       U32(1) + U32(0x07EA0C0F) + U32(0x0A1E00) + Slot("EV01", 5), 0x6003C, U32(0) + U32(0x07EA0C0F) + U32(0)},
      {"day list", tvapi::ENUMDAYSCHEDULE, U32(0x07EA0C0F), 2104, U32(0x07EA0C0F), U16(1) + U32(9) + Zeros(24),
       0x80060033, U32(1) + U32(9) + Zeros(24)},
      {"calendar", tvapi::ADDCALENDAR, U32(0x10002) + Slot("WORKS", 16) + U16(4) + U16(1) + Zeros(12), 4000,
       U16(1) + U16(34) + U16(2) + Slot("WORKS", 16) + U16(4) + U16(1) + Zeros(12), U16(1) + U16(2), 0x8006003D,
       U32(2)},
  };
  std::deque<FakePlanService::Answer> answers;
  // The fake hands out answers in the order queued, so they must follow the order of kCases.
  for (const Case& c : kCases) answers.push_back({0, static_cast<LONG>(c.answer.size()), c.answer});
  FakePlanService svc(1, answers);
  Serve();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t before = svc.records().size();
    std::string data;
    common::TVAPI_RESPONSE_HEADER h = Ask(c.id, c.body, &data);
    EXPECT_EQ(h.ResponseId, c.response_id);
    EXPECT_EQ(h.Error, 0u);
    EXPECT_EQ(data, c.response);
    auto records = svc.records();
    // One API request must cause exactly one record. The assertion also guards records.back()
    // below against an empty list.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().first, c.record);
    EXPECT_EQ(records.back().second, c.sent);
  }
}

TEST_F(ScheduleRequestTest, WithoutTheUseRightNothingReachesTheScheduleService) {
  FakePlanService svc(1, {});
  NoRights none;
  Serve(&none);
  // The loop relies on the request ids being consecutive. The 48 zero bytes suit no particular
  // request; the missing right has to decide the answer whatever the body.
  for (DWORD id = tvapi::ADDSCHEDULE; id <= tvapi::ENUMCALENDAR; ++id) {
    SCOPED_TRACE(id);
    std::string data;
    common::TVAPI_RESPONSE_HEADER h = Ask(id, Zeros(48), &data);
    EXPECT_EQ(h.Error, common::tverr::kNoUseRight);
    EXPECT_EQ(data, "");
  }
  EXPECT_EQ(svc.connections(), 0);
}

// A schedule entry as the schedule service lists it (without its size).
std::string PipeEntry(unsigned no, bool second) {
  // Builds the packed pipe form, with 16-bit numbers and strings of their own length. The first
  // form comes to 112 bytes: 20 of head, 28 of rule, 2 of calendar, 8 of job numbers, 44 of job
  // strings, 6 for "OTHER" and 4 for the last word.
  std::string e = U16(no) + U16(1) + U16(1) + U16(1) + U32(0x100) + U32(0x07EA0101) + U32(0);
  e += U32(0) + U32(0) + U32(0) + U32(0) + U32(0x0A0000) + U32(0) + U32(0);  // one rule
  e += U16(7);                                                               // one calendar
  e += U32(0x101) + U16(5) + U16(1);
  for (const char* t : {"TITLE", "/bin/job", "-x", "/tmp", "Q1", "out.txt", "ALICE", "WS1"}) e += std::string(t) + '\0';
  e += std::string("OTHER") + '\0';
  // The non-zero word goes together with the second job part appended below and comes back as
  // dwNotice.
  e += U32(second ? 0x1000000 : 0);
  if (second) {
    e += U32(0) + U16(0) + U16(0);
    // Six strings here against eight in the first job part: no user or machine name travels with
    // it. This adds 27 bytes, making 139.
    for (const char* t : {"LEFT", "/bin/left", "", "", "", ""}) e += std::string(t) + '\0';
  }
  return e;
}

// The installation's TEMP folder is set in CP932: a Japanese folder is
// found under the name the system gives it (UTF-8 here), and a setting
// without a faithful form there is refused, never opened as another.
TEST_F(ScheduleRequestTest, TheSpoolFolderIsFoundUnderItsSystemName) {
  ASSERT_EQ(platform::SystemCodeset(), "UTF-8") << "the test names folders in UTF-8";
  const std::string job = platform::Utf8FromCp932("\x83\x57\x83\x87\x83\x75");  // ジョブ
  ASSERT_EQ(::mkdir((spool_.path() + "/" + job).c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::string setting;
    bool answered;
  };
  const Case kCases[] = {
      {"a Japanese folder", spool_.path() + "/\x83\x57\x83\x87\x83\x75", true},
      // A byte that begins no CP932 character names no folder.
      {"no form", spool_.path() + "/\x83", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string one = PipeEntry(3, false), two = PipeEntry(4, true);
    // The list is a 16-bit count, then each entry behind its own 16-bit length.
    std::string all = U16(2) + U16(one.size()) + one + U16(two.size()) + two;
    FakePlanService svc(1, {{0, 2, all}, {2, 0}});
    spool_setting_ = c.setting;
    Serve();
    std::string data;
    common::TVAPI_RESPONSE_HEADER h = Ask(tvapi::ENUMSCHEDULE, U32(0), &data);
    EXPECT_EQ(h.Error == 0, c.answered) << h.Error;
    // The manager is stopped and dropped within the loop so that the next Serve builds one with
    // the next folder, and before this round's fake service goes away.
    manager_->Stop();
    manager_.reset();
  }
}

TEST_F(ScheduleRequestTest, EntryListsAreSpooledIntoTheApiLayout) {
  std::string one = PipeEntry(3, false), two = PipeEntry(4, true);
  std::string all = U16(2) + U16(one.size()) + one + U16(two.size()) + two;
  // The first request gets the list, with just the 2-byte count announced in the header; the
  // second gets error 2.
  FakePlanService svc(1, {{0, 2, all}, {2, 0}});
  Serve();
  std::string data;
  common::TVAPI_RESPONSE_HEADER h = Ask(tvapi::ENUMSCHEDULE, U32(0), &data);
  ASSERT_EQ(h.Error, 0u);
  EXPECT_EQ(h.ResponseId, 0x80060031u);
  // Fixed-width sizes: head 28, job part 1144, rule 28, calendar 4 and name 33 make 1237. The
  // second entry has one more job part, 2381, so the whole answer is 4 + 1237 + 2381 = 3622 bytes.
  const std::size_t first = 28 + 1144 + 28 + 4 + 33, second = first + 1144;
  ASSERT_EQ(data.size(), 4 + first + second);
  EXPECT_EQ(data.substr(0, 4), U32(2));
  TAV_SCHEDULE_ENTRY head;
  std::memcpy(&head, data.data() + 4, sizeof head);
  EXPECT_EQ(head.dwEntryNo, 3u);
  EXPECT_EQ(head.wReserved, 0u);
  EXPECT_EQ(head.dwMode, 0x100u);
  EXPECT_EQ(head.dwNotice, 0u);
  TAV_SCHEDULE_JOB job;
  std::memcpy(&job, data.data() + 4 + 28, sizeof job);
  EXPECT_STREQ(job.szOutputFile, "out.txt");
  EXPECT_STREQ(job.szUserName, "ALICE");
  EXPECT_STREQ(job.szMachineName, "WS1");
  EXPECT_EQ(job.dwJobFlags, 0x101u);
  // Nothing but the text behind a string's terminator.
  EXPECT_EQ(std::string(job.szTitle, sizeof job.szTitle), Slot("TITLE", 33));
  // Points at the rule, offset 1176. The calendar follows its 28 bytes, and the name starts 4
  // bytes later at 32.
  const char* rest = data.data() + 4 + 28 + 1144;
  EXPECT_EQ(std::string(rest + 28, 4), U32(7)) << "calendar widened to 32 bits";
  EXPECT_EQ(std::string(rest + 32, 33), Slot("OTHER", 33));
  // The second entry carries its second job part right after the first.
  const char* next = data.data() + 4 + first;
  // The second entry starts at the odd offset 1241, so the structures are copied out instead of
  // being read in place.
  std::memcpy(&head, next, sizeof head);
  EXPECT_EQ(head.dwEntryNo, 4u);
  EXPECT_EQ(head.dwNotice, 0x1000000u);
  std::memcpy(&job, next + 28 + 1144, sizeof job);
  EXPECT_STREQ(job.szTitle, "LEFT");
  // The pipe form has no user name for this part, so the field must come out empty and not repeat
  // "ALICE" from the first.
  EXPECT_STREQ(job.szUserName, "");

  // Nothing registered: the service's error 2, no body, no spool left.
  h = Ask(tvapi::ENUMSCHEDULE, U32(0), &data);
  EXPECT_EQ(h.Error, 0x62000002u);
  EXPECT_EQ(data, "");
  DIR* d = ::opendir(spool_.path().c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++files;
  ::closedir(d);
  // Checked after one successful and one failed listing, so a spool file left behind by either
  // would be counted.
  EXPECT_EQ(files, 0);
}

}  // namespace
}  // namespace opsvc::api
