// The legacy API pipe with the API server of this process behind it: the
// rights query carried as GETUSERINFO, streamed answers split over several
// records, ids the old API lacks, and records naming another user than the
// pipe's peer.
#include "services/tvopsvc/client/legacy_pipe.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/fields.h"
#include "platform/error/error.h"
#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/api/test_peer.h"
#include "services/tvopsvc/api/userinfo.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc::client {
namespace {

class Rights : public api::RightsSource {
 public:
  // Knows two users, one with all rights and one with just bit 0x1, so a test can ask for a bit
  // that "nobody" lacks; any other name fails.
  bool Check(const std::string&, const std::string& user, DWORD* rights) override {
    if (user == "root") *rights = common::kRightsAll;
    else if (user == "nobody") *rights = 0x1;
    else return false;
    return true;
  }
};

// Reads 0 beyond the end, so a short reply shows up as a failed comparison and not as a bad read.
DWORD At(const std::vector<unsigned char>& v, std::size_t off) {
  DWORD w = 0;
  if (off + 4 <= v.size()) std::memcpy(&w, v.data() + off, 4);
  return w;
}

using Record = std::vector<unsigned char>;

// A full-size zeroed record: fields a test does not set read as 0 or as empty text, which for the
// user means that nobody is claimed.
Record Old(DWORD id) {
  Record r(kLegacyRecordSize, 0);
  std::memcpy(r.data(), &id, 4);
  return r;
}
void Put(Record& r, std::size_t at, DWORD v) { std::memcpy(r.data() + at, &v, 4); }
// Writes no NUL of its own; the zeros from Old end the text.
void PutText(Record& r, std::size_t at, const char* s) { std::memcpy(r.data() + at, s, std::strlen(s)); }

class LegacyPipeTest : public tvtest::MachineRootTest {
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
    api::InstallUserInfoHandlers(*api_);
    // GETCHILDJOB answers children numbered 1..n, n from the parent number.
    api_->SetHandler(0x20005, [this](api::TvapiManagerEx&, api::TvapiSessionSock& s) {
      if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
      Seen(s);
      DWORD n = 0;
      // The first data word is what BuildData took from offset 4 of the old record, so a test sets
      // the number of children there. 2500 gives an answer of 4 + 10000 bytes.
      std::memcpy(&n, s.data, 4);
      std::vector<unsigned char> all(4 + 4 * n);
      std::memcpy(all.data(), &n, 4);
      for (DWORD i = 0; i < n; ++i) {
        DWORD job = i + 1;
        std::memcpy(all.data() + 4 + 4 * i, &job, 4);
      }
      SendPieces(s, all);
    });
    // ENUMLOG: n entries of 200 bytes each.
    api_->SetHandler(0x4000C, [this](api::TvapiManagerEx&, api::TvapiSessionSock& s) {
      if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
      Seen(s);
      DWORD n = 0;
      std::memcpy(&n, s.data, 4);
      // Each entry is a 4-byte marker and 200 bytes that include the length field, hence 204; the
      // last 4 bytes stay 0 as the end marker. The size is announced in the header, so
      // ExchangeLogStream hands this answer to ReadAnnounced.
      std::vector<unsigned char> all(204 * n + 4, 0);
      for (DWORD i = 0; i < n; ++i) {
        DWORD mark = 1;
        std::uint16_t len = 200;
        std::memcpy(all.data() + 204 * i, &mark, 4);
        std::memcpy(all.data() + 204 * i + 4, &len, 2);
        std::memset(all.data() + 204 * i + 6, static_cast<int>('a' + i % 26), 198);
      }
      SendPieces(s, all);
    });
    ASSERT_EQ(api_->Start(), 0u);
    opt_.api_target = "127.0.0.1";
    opt_.api.port = api_->port();
    opt_.api.retry = platform::RetrySettings{0, 0, 0, 0};
    opt_.configured_server = "SRV01";
    opt_.log = log_.Sink();
  }
  void TearDown() override {
    // The pipe goes first, because its connections may still be sending requests to the API
    // server.
    if (pipe_) pipe_->Stop();
    if (api_) api_->Stop();
    MachineRootTest::TearDown();
  }

  // An answer larger than the session's buffer, sent in pieces.
  static void SendPieces(api::TvapiSessionSock& s, const std::vector<unsigned char>& all) {
    // The header announces the full size once; the client counts the pieces against it, so their
    // borders do not matter.
    s.SetResponse(0, static_cast<DWORD>(all.size()));
    if (s.ReturnResponseHeader() != 0) return;
    for (std::size_t at = 0; at < all.size();) {
      std::size_t n = std::min(all.size() - at, sizeof s.data);
      std::memcpy(s.data, all.data() + at, n);
      if (s.ReturnResponseData(static_cast<DWORD>(n)) != 0) return;
      at += n;
    }
  }
  // Notes the logon user the server sees. The handlers run on the server's side while the test
  // reads the value, so both go through mu_.
  void Seen(api::TvapiSessionSock& s) {
    std::lock_guard<std::mutex> g(mu_);
    seen_user_ = std::string(common::FieldText(s.user_name));
  }
  std::string seen_user() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_user_;
  }

  // One record through the handler for the given peer; the replies.
  std::vector<Record> Handle(const Record& r, const std::string& peer, bool service, bool* answered = nullptr) {
    std::vector<Record> out;
    // Calls the handler directly, without a pipe, so a test can choose the peer's name and whether
    // it is the service account; the fixture's opt_ still leads to the real API server.
    bool a = HandleLegacyRecord(opt_, r.data(), static_cast<DWORD>(r.size()), peer, service,
                                [&](const unsigned char* p) { out.emplace_back(p, p + kLegacyRecordSize); });
    if (answered) *answered = a;
    return out;
  }

  // One record through the pipe; every reply until the server closes it.
  std::vector<Record> ThroughPipe(const Record& r) {
    std::vector<Record> out;
    platform::NamedPipe p;
    const std::string name = "\\\\.\\pipe\\tavoAPI";
    DWORD rc = platform::ERROR_PIPE_BUSY;
    // The pipe may have no free instance for a moment, so a busy result is waited on and tried
    // again, up to 50 times; any other error ends the loop at once.
    for (int i = 0; i < 50 && rc == platform::ERROR_PIPE_BUSY; ++i) {
      rc = platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &p);
      if (rc == platform::ERROR_PIPE_BUSY) platform::WaitNamedPipe(name, 1000);
    }
    EXPECT_EQ(rc, 0u);
    // In message mode one Read returns one reply record, which is what the size check in the loop
    // below relies on.
    if (rc != 0 || p.SetReadMode(platform::PIPE_READMODE_MESSAGE) != 0) return out;
    DWORD w = 0;
    EXPECT_EQ(p.Write(r.data(), static_cast<DWORD>(r.size()), &w), 0u);
    for (;;) {
      Record rep(kLegacyRecordSize, 0);
      DWORD n = 0;
      // The server closing its end makes Read fail, and that is the normal way out of this loop.
      if (p.Read(rep.data(), kLegacyRecordSize, &n) != 0) break;
      EXPECT_EQ(n, kLegacyRecordSize);
      out.push_back(std::move(rep));
    }
    return out;
  }
  void StartPipe(bool parallel) {
    opt_.parallel = parallel;
    pipe_ = std::make_unique<TvapiManager>(opt_);
    ASSERT_EQ(pipe_->Start(), 0u);
  }

  Rights rights_;
  LegacyPipeOptions opt_;
  std::unique_ptr<api::TvapiManagerEx> api_;
  std::unique_ptr<TvapiManager> pipe_;
  api::testing::LogLines log_;
  std::mutex mu_;
  std::string seen_user_;
};

// CHECKUSER2 through the pipe, serial and parallel: 1 only when the rights
// word holds every asked bit.
class LegacyPipeModeTest : public LegacyPipeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LegacyPipeModeTest, CheckUser2ComparesTheRightsWord) {
  StartPipe(GetParam());
  struct Case {
    const char* name;
    DWORD bits;
    DWORD want;
  } const kCases[] = {{"nobody", 0x1, 1}, {"nobody", 0x3, 0}, {"root", 0x3, 1}};
  // The asked bits stand at 4, the server at 8 and the queried user at 24. The claimed user at 65
  // stays empty, so the query runs as the pipe's peer. "nobody" holds 0x1 and thus passes for 0x1
  // but not for 0x3.
  for (const Case& c : kCases) {
    Record r = Old(0x5B);
    Put(r, 4, c.bits);
    PutText(r, 8, "SRV01");
    PutText(r, 24, c.name);
    std::vector<Record> got = ThroughPipe(r);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(At(got[0], 0), 0x15Bu);
    EXPECT_EQ(At(got[0], 4), 0u) << c.name;
    EXPECT_EQ(At(got[0], 8), c.want) << c.name << " bits " << c.bits;
  }
  // An id the old API does not have gets no reply.
  EXPECT_TRUE(ThroughPipe(Old(0x6)).empty());
}

// The parameter becomes opt_.parallel, so false runs the records under the serial_ mutex and true
// without it.
INSTANTIATE_TEST_SUITE_P(Modes, LegacyPipeModeTest, ::testing::Values(false, true));

TEST_F(LegacyPipeTest, ChildJobsComeInRecordsOfAThousand) {
  Record r = Old(0x5);
  Put(r, 4, 2500);
  std::vector<Record> got = Handle(r, "root", true);
  ASSERT_EQ(got.size(), 3u);
  const DWORD counts[] = {1000, 1000, 500}, more[] = {1, 1, 0};
  // Runs on across the records, which shows that no child is lost or repeated where one record
  // ends and the next begins.
  DWORD next = 1;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(At(got[i], 0), 0x105u);
    EXPECT_EQ(At(got[i], 8), counts[i]);
    EXPECT_EQ(At(got[i], 4012), more[i]);
    for (DWORD k = 0; k < counts[i]; ++k) ASSERT_EQ(At(got[i], 12 + 4 * k), next++);
  }
}

TEST_F(LegacyPipeTest, JobLogEntriesSpanSeveralRecords) {
  Record r = Old(0x41);
  Put(r, 4, 50);  // 50 entries of 200 bytes: 20 fit in one record
  std::vector<Record> got = Handle(r, "root", true);
  ASSERT_EQ(got.size(), 3u);
  DWORD total = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(At(got[i], 0), 0x141u);
    // The more flag is 1 in all but the last record. The 50 entries split into 20, 20 and 10,
    // since 16 + 20 * 200 = 4016 leaves no room for another 200 bytes.
    EXPECT_EQ(At(got[i], 8), i + 1 < got.size() ? 1u : 0u);
    DWORD n = At(got[i], 12);
    for (DWORD k = 0; k < n; ++k) {
      std::uint16_t len = 0;
      std::memcpy(&len, got[i].data() + 16 + 200 * k, 2);
      ASSERT_EQ(len, 200);
      // The letter depends on the entry's number over the whole answer, so total + k checks the
      // order across records as well.
      ASSERT_EQ(got[i][16 + 200 * k + 2], static_cast<unsigned char>('a' + (total + k) % 26));
    }
    total += n;
  }
  EXPECT_EQ(total, 50u);
}

// The pipe's peer is the caller: a plain user naming someone else is
// refused before anything is sent; naming itself or nobody acts as itself.
TEST_F(LegacyPipeTest, APlainPeerActsOnlyForItself) {
  struct Case {
    const char* named;
    DWORD error;
  } const kCases[] = {{"root", 0x60000013}, {"NOBODY", 0}, {"", 0}};
  for (const Case& c : kCases) {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Cleared for each case, so an empty name afterwards proves that the refused request did not
      // reach the server's handler.
      seen_user_.clear();
    }
    Record r = Old(0x5);
    Put(r, 4, 3);
    // Offset 16 is the place of the user name for id 0x5 in kTable.
    PutText(r, 16, c.named);
    std::vector<Record> got = Handle(r, "nobody", false);
    ASSERT_EQ(got.size(), 1u) << c.named;
    EXPECT_EQ(At(got[0], 4), c.error) << c.named;
    EXPECT_EQ(seen_user(), c.error ? "" : "nobody") << c.named;
  }
  EXPECT_TRUE(log_.Contains("for user root refused"));
  // The service account acts for the user it names.
  Record r = Old(0x5);
  // The parent number stays 0, so there are no children, yet one record with count 0 still comes
  // back.
  PutText(r, 16, "nobody");
  ASSERT_EQ(Handle(r, "root", true).size(), 1u);
  EXPECT_EQ(seen_user(), "nobody");
}

// The server unreachable: the reply carries the failure.
TEST_F(LegacyPipeTest, AnUnreachableServerIsReported) {
  // Stopped after SetUp stored its port, so the requests go to a port where this server no longer
  // answers.
  api_->Stop();
  Record r = Old(0x5B);
  Put(r, 4, 1);
  std::vector<Record> got = Handle(r, "root", true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(At(got[0], 4), 0u);
  EXPECT_EQ(At(got[0], 8), 0u);
  // 0x41 takes the streamed way and 0x5B the single Transaction; both must end in exactly one
  // record that carries the error.
  got = Handle(Old(0x41), "root", true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(At(got[0], 4), 0u);
}

}  // namespace
}  // namespace opsvc::client
