// Test host for the engine: a machine root with the product key and quick
// retry settings, a fake status-pipe server that records every notice, and
// helpers that build job requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/job_request.h"
#include "libs/common/records/status_message.h"
#include "platform/eventlog/eventlog.h"
#include "platform/pipe/pipe.h"
#include "tests/support/machine_root.h"

namespace runnertest {

using platform::DWORD;

// One notice as the fake service decoded it.
struct Notice {
  DWORD kind = 0;
  DWORD job_no = 0;
  int connection = 0;  // which connection carried it (from 1)
  bool answered = false;
  std::vector<unsigned char> bytes;  // the decoded message
  const common::STATUS_MESSAGE_BLOCK& block() const {
    return *reinterpret_cast<const common::STATUS_MESSAGE_BLOCK*>(bytes.data() + 4);
  }
  const common::TvStatusEndMessage& end() const {
    return *reinterpret_cast<const common::TvStatusEndMessage*>(bytes.data());
  }
};

// The operation service's status pipe as a test peer: serves every
// connection on a thread of its own, reads message after message until the
// client goes away and answers each (or not, or wrongly, or by dropping the
// connection, as told).
class FakeStatusServer {
 public:
  enum class Answer {
    kRight,
    kNever,
    kWrong,
    // Every connection's second message is read and the connection then
    // closed without an answer; the others are answered right.
    kDropSecond,
  };
  explicit FakeStatusServer(Answer answer = Answer::kRight);
  ~FakeStatusServer();
  // Waits for a notice of `kind` for `job_no`; false after the time-out.
  bool WaitFor(DWORD kind, DWORD job_no, Notice* out, int timeout_ms = 30000);
  int Count(DWORD kind, DWORD job_no);
  // Waits until `count` notices of `kind` for `job_no` have come; false
  // after the time-out.
  bool WaitForCount(DWORD kind, DWORD job_no, int count, int timeout_ms = 30000);
  // Every notice so far, in the order they were read.
  std::vector<Notice> Notices();
  // The most connections that were open at one time.
  int PeakConnections();
  // The most notices read and not yet answered at one time, over all
  // connections; each answer waits `answer_delay_ms` after its read.
  int PeakConversations();
  void set_answer_delay_ms(int ms) { answer_delay_ms_ = ms; }

 private:
  void Run();
  void Talk(platform::NamedPipe* pipe, int id);
  Answer answer_;
  bool stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notice> notices_;
  std::vector<std::unique_ptr<platform::NamedPipe>> pipes_;  // under mu_
  std::vector<std::thread> talks_;
  int open_ = 0, peak_ = 0;
  int in_flight_ = 0, peak_in_flight_ = 0;
  std::atomic<int> answer_delay_ms_{0};
  std::thread thread_;
};

class EngineTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override;
  // Values under TVOPSVC\INITINFO, written before the engine starts.
  void SetSetting(const char* name, DWORD value);
  // A request whose strings point into `texts_`.
  common::TV_JOB_REQUEST Request(DWORD job_no, const std::string& command, const std::string& params = "",
                                 const std::string& work = "");
  // Starts the engine (once per test process).
  void StartEngine();
  std::string Script(const std::string& name, const std::string& body);
  std::string SaveFile(DWORD job_no) const;
  // The engine's event-log entries with this identifier.
  std::vector<platform::EventRecord> Events(DWORD id);

  std::string stdout_dir_;
  std::string work_dir_;
  std::string computer_;

 private:
  std::vector<std::string> texts_;
  std::vector<std::unique_ptr<std::string>> owned_;
  const char* Keep(const std::string& s);
};

}  // namespace runnertest
