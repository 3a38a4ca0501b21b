// The schedule-service connector against a fake schedule service on the
// pipe: the session record, accepted, busy and refused sessions, framed
// exchanges with and without data, answers too large for the buffer, an
// absent and a silent service.
#include "opsvc/api/schedule_connector.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/records/schedule_session.h"
#include "platform/error/error.h"
#include "tests/support/machine_root.h"

namespace opsvc::api {
namespace {

using common::LONG;

// A schedule service for one connection at a time: answers the session
// record with connect_error, then each request with the next scripted
// answer (error word and data size); silent answers nothing.
class FakePlanService {
 public:
  struct Answer {
    LONG error;
    LONG size;
  };
  // The pipe is created before the thread starts, so a client finds the name as soon as the
  // constructor has returned.
  FakePlanService(LONG connect_error, std::deque<Answer> answers, bool silent = false)
      : connect_error_(connect_error), answers_(std::move(answers)), silent_(silent) {
    EXPECT_EQ(platform::CreateNamedPipe("\\\\.\\pipe\\tvschsvc", platform::PIPE_ACCESS_DUPLEX,
                                        platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
                                        1, 32012, 32012, 0, &pipe_),
              0u);
    thread_ = std::thread([this] { Serve(); });
  }
  // The stop request ends the wait for a client and closing the pipe ends a pending read; the join
  // must come before the members used by the thread are destroyed.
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

 private:
  // Serves clients one after another: a failed read or write ends the inner loop, and the pipe is
  // then disconnected for the next client.
  void Serve() {
    while (!stop_.stop_requested()) {
      DWORD rc = pipe_.Connect(platform::kInfinite, stop_.get_token());
      // ERROR_PIPE_CONNECTED means that the client arrived before this call, which is as good as
      // success.
      if (rc != 0 && rc != platform::ERROR_PIPE_CONNECTED) return;
      std::vector<unsigned char> in(32012);
      for (;;) {
        DWORD n = 0;
        if (pipe_.Read(in.data(), static_cast<DWORD>(in.size()), &n) != 0) break;
        common::TVSS_HEADER h;
        std::memcpy(&h, in.data(), sizeof h);
        // The record is read but not answered, so the client runs into its reply timeout.
        if (silent_) continue;
        std::vector<unsigned char> out;
        if (h.RecordId == common::TVSS_RECID_CONNECT) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            // The texts follow the 8-byte header, and DataSize includes their terminators.
            texts_.assign(reinterpret_cast<const char*>(in.data()) + 8, h.DataSize);
          }
          // 22 bytes are the 12-byte answer header and the 10 data bytes it announces.
          out.resize(22);
          common::TVSS_ANSHEADER a{common::TVSS_RECID_CONNECT_REPLY, 10, connect_error_};
          std::memcpy(out.data(), &a, sizeof a);
        } else {
          ++requests_;
          Answer ans{0, 0};
          // Once the script is used up, further requests get error 0 and no data.
          if (!answers_.empty()) {
            ans = answers_.front();
            answers_.pop_front();
          }
          // The whole answer is filled with 0x33 and the header then overwrites the first 12
          // bytes, so the tests can recognise data bytes.
          out.assign(12 + ans.size, 0x33);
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
  std::thread thread_;
  std::mutex mu_;
  std::string texts_;
  // Atomic because the service thread counts while the test thread reads.
  std::atomic<int> requests_{0};
};

class PlanConnectorTest : public tvtest::MachineRootTest {};

// Short pauses keep the absent-service case quick; a silent service costs the full two seconds.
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
    // Declared before the connector, so the connector is destroyed first and the service outlives
    // its client.
    FakePlanService svc(c.verdict, {});
    PlansvcConnector conn(Quick());
    // The schedule GUI flag is set only in the case with verdict 1, so both client names occur in
    // the session record.
    EXPECT_EQ(conn.Connect("alice", "SRV01", "WS1", c.verdict == 1), c.result);
    EXPECT_EQ(conn.connected(), c.result == 0);
    // The lengths are given because the texts contain zero bytes; without them the string would
    // end after alice.
    std::string want = std::string("alice\0SRV01\0WS1\0", 16) +
                       (c.verdict == 1 ? std::string("TVSCH\0", 6) : std::string("TVAPI\0", 6)) +
                       std::string("07.20\0", 6);
    EXPECT_EQ(svc.session_texts(), want);
    if (c.result == 0) {
      // A second Connect does not touch the pipe.
      EXPECT_EQ(conn.Connect("bob", "SRV01", "WS2", false), kPlanAlreadyConnected);
      EXPECT_EQ(svc.session_texts(), want);
      conn.Disconnect();
      EXPECT_FALSE(conn.connected());
    }
  }
}

TEST_F(PlanConnectorTest, ExchangesKeepTheBufferAndThePipeInStep) {
  // The answers are used up in the order of kCases, one for each exchange.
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
    common::TVSS_HEADER h{6001, 4};
    std::memcpy(buf.data(), &h, sizeof h);
    // The request is 12 bytes long: the 8-byte header and the 4 data bytes it announces.
    EXPECT_EQ(conn.Transact(buf.data(), 12, static_cast<DWORD>(buf.size())), c.result);
    common::TVSS_ANSHEADER a;
    std::memcpy(&a, buf.data(), sizeof a);
    // Checked for the failing cases too: the answer header is in the buffer even when 5000 bytes
    // did not fit.
    EXPECT_EQ(a.DataSize, c.size);
    if (c.result == 0 && c.size > 0) {
      EXPECT_EQ(buf[12], 0x33);
      // Together with the line before, this covers the first and last data byte: offsets 12 and
      // 111 for 100 bytes, 12 and 19 for 8.
      EXPECT_EQ(buf[11 + c.size], 0x33);
    }
    // Offset 112 lies just past an answer of 100 bytes and must still be 0. In the 5000-byte case
    // it shows that dropped data never reached the buffer.
    EXPECT_EQ(buf[12 + 100], c.size > 100 && c.result == 0 ? 0x33 : 0);
  }
  // The session record is not counted, so five exchanges make five requests.
  EXPECT_EQ(svc.requests(), 5);
}

TEST_F(PlanConnectorTest, AbsentAndSilentServices) {
  {
    PlansvcConnector conn(Quick());
    // No pipe of that name exists, so the error of the last of three attempts comes back.
    EXPECT_EQ(conn.Connect("alice", "SRV01", "WS1", false), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(conn.connected());
  }
  {
    FakePlanService svc(1, {}, true);
    PlansvcConnector conn(Quick());
    // The pipe opens and the session record is sent, but the reply never comes; the timeout is
    // passed on and no session is left.
    EXPECT_EQ(conn.Connect("alice", "SRV01", "WS1", false), platform::ERROR_SEM_TIMEOUT);
    EXPECT_FALSE(conn.connected());
  }
}

}  // namespace
}  // namespace opsvc::api
