/*
 * Plays the service end of the job status pipe for engine tests and prepares the machine state the
 * engine reads. One thread accepts connections and hands them to talker threads, which decode
 * messages, store them as notices and then answer as the chosen mode says; tests query or wait on
 * those notices under one mutex and condition variable. The fixture writes product info, settings
 * and a queue before the engine starts, so a test adjusts settings first, then calls StartEngine,
 * then submits what Request builds.
 */
#include "services/tvrunner/tests/runner_fixture.h"

#include <sys/stat.h>

#include <cstring>

#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/exports.h"

namespace runnertest {

FakeStatusServer::FakeStatusServer(Answer answer) : answer_(answer) {
  thread_ = std::thread([this] { Run(); });
}

// The order matters: once the accepting thread is joined, pipes_ and talks_ can no longer grow.
// Closing the pipes then ends reads that would otherwise block for as long as the engine keeps its
// connection. The talkers are joined without the lock, because Talk takes mu_ on its way out and
// would deadlock.
FakeStatusServer::~FakeStatusServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  thread_.join();
  {
    // Connections still held by the engine end here.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& p : pipes_) p->Close();
  }
  for (auto& t : talks_) t.join();
}

void FakeStatusServer::Run() {
  std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  auto pipe = std::make_unique<platform::NamedPipe>();
  int id = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    // A pipe whose Connect timed out is still valid and is used again; a new instance is created
    // only after the previous one went to a talker.
    if (!pipe->valid() && platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX,
                                                    platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 255,
                                                    1432, 1432, 0, pipe.get()) != 0) {
      ADD_FAILURE() << "status pipe not created";
      return;
    }
    // The short wait lets the loop look at stop_ regularly, so the destructor's join is not held
    // up when no client comes. ERROR_PIPE_CONNECTED means the client arrived before this call and
    // counts as success.
    DWORD e = pipe->Connect(100);
    if (e != 0 && e != platform::ERROR_PIPE_CONNECTED) continue;
    // Taken before the move below; the pipe object keeps its address when pipes_ grows, since the
    // vector holds only owning pointers.
    platform::NamedPipe* p = pipe.get();
    std::lock_guard<std::mutex> lock(mu_);
    pipes_.push_back(std::move(pipe));
    pipe = std::make_unique<platform::NamedPipe>();
    talks_.emplace_back([this, p, n = ++id] { Talk(p, n); });
  }
}

void FakeStatusServer::Talk(platform::NamedPipe* pipe, int id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    peak_ = std::max(peak_, ++open_);
  }
  for (int count = 1;; ++count) {
    // Cleared for every message, so fields beyond a short message read as zero and not as
    // leftovers of the one before.
    alignas(8) unsigned char buf[common::kStatusMessageMaxRead] = {};
    DWORD got = 0;
    if (pipe->Read(buf, sizeof buf, &got) != 0 || got < 4) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      peak_in_flight_ = std::max(peak_in_flight_, ++in_flight_);
    }
    // Slept without the lock, so that notices on other connections can be in flight at the same
    // time and show in the peak.
    if (int delay = answer_delay_ms_.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Notice n;
    n.connection = id;
    std::memcpy(&n.kind, buf, 4);
    if (n.kind == common::TAVO_MAILID_CREATE || n.kind == common::TAVO_MAILID_ERROR ||
        n.kind == common::TAVO_MAILID_CRIANT) {
      // Decoded in place, so the bytes kept below are the decoded form.
      auto* m = reinterpret_cast<common::TvStatusJobBlockMessage*>(buf);
      EXPECT_TRUE(common::DecodeJobBlockMessage(m, got));
      n.job_no = m->Block.JobNo;
      n.bytes.assign(buf, buf + common::kJobBlockMessageSize);
    } else {
      std::memcpy(&n.job_no, buf + 4, 4);
      // At least 48 bytes are kept: a 12-byte message is stored with 36 zero bytes after it.
      n.bytes.assign(buf, buf + std::max<DWORD>(got, 48));
    }
    common::TvStatusAck ack{n.kind, n.job_no};
    // The XOR changes any job number: 77 (0x4D) is acknowledged as 0x5A17.
    if (answer_ == Answer::kWrong) ack.JobNo ^= 0x5A5A;
    // The count is per connection, so a notice sent again over a new connection is message 1 there
    // and gets its answer.
    bool drop = answer_ == Answer::kDropSecond && count == 2;
    n.answered = answer_ != Answer::kNever && !drop;
    {
      // Kept before it is answered: what the engine saw answered is here.
      std::lock_guard<std::mutex> lock(mu_);
      notices_.push_back(std::move(n));
      cv_.notify_all();
    }
    {
      // The conversation ends with its answer (or with none).
      std::lock_guard<std::mutex> lock(mu_);
      // Lowered before the write: a client that sends its next notice as soon as it has the answer
      // must not be counted as overlapping this one.
      --in_flight_;
    }
    if (answer_ != Answer::kNever && !drop) {
      DWORD w = 0;
      (void)pipe->Write(&ack, sizeof ack, &w);
    }
    // Without an answer the connection is held until the engine gives up
    // (the next read fails), or dropped at once.
    if (drop) break;
  }
  pipe->Close();
  std::lock_guard<std::mutex> lock(mu_);
  --open_;
}

std::vector<Notice> FakeStatusServer::Notices() {
  std::lock_guard<std::mutex> lock(mu_);
  return notices_;
}

int FakeStatusServer::PeakConversations() {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_in_flight_;
}

int FakeStatusServer::PeakConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

// Notices that came before the call count too, as the predicate is checked before any waiting.
// With repeated notices, the earliest match is copied out; on a time-out `out` is left untouched.
bool FakeStatusServer::WaitFor(DWORD kind, DWORD job_no, Notice* out, int timeout_ms) {
  timeout_ms = tvtest::TimeLimitMs(timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& n : notices_) {
      if (n.kind == kind && n.job_no == job_no) {
        if (out) *out = n;
        return true;
      }
    }
    return false;
  });
}

// Counts from the server's start, not from this call: with two already in, waiting for 3 needs
// just one more.
bool FakeStatusServer::WaitForCount(DWORD kind, DWORD job_no, int count, int timeout_ms) {
  timeout_ms = tvtest::TimeLimitMs(timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    int c = 0;
    for (const auto& n : notices_) c += n.kind == kind && n.job_no == job_no;
    return c >= count;
  });
}

int FakeStatusServer::Count(DWORD kind, DWORD job_no) {
  std::lock_guard<std::mutex> lock(mu_);
  int c = 0;
  for (const auto& n : notices_) c += n.kind == kind && n.job_no == job_no;
  return c;
}

void EngineTest::SetUp() {
  MachineRootTest::SetUp();
  ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
  computer_ = platform::ComputerName();
  // The server named here is this same computer, which Request also puts in ServerName.
  tvtest::WriteFile(install_dir() + "/TAVO.INI", "[Control]\r\nSERVER_NAME=" + computer_ + "\r\n");
  stdout_dir_ = tmp() + "/stdout";
  work_dir_ = tmp() + "/work";
  ASSERT_TRUE(platform::MakeDirs(stdout_dir_));
  ASSERT_TRUE(platform::MakeDirs(work_dir_));
  ::chmod(tmp().c_str(), 0755);
  ::chmod(work_dir_.c_str(), 0777);
  // Quick retries: a test waits seconds, not minutes.
  SetSetting("RetryCountOfJobCheck", 1);
  SetSetting("RetryCountMaxOfCheckDirectory", 0);
  SetSetting("RetryCountMaxOfJobStatusSend", 3);
  SetSetting("RetryIntervalMinOfJobStatusSend", 20);
  SetSetting("RetryIntervalMaxOfJobStatusSend", 40);
  SetSetting("TimeOutOfJobStatusReply", 500);
  SetSetting("TimeLimitCheckInterval", 200);
  SetSetting("UseOfDMOnCUI", 0);
  platform::RegKey q;
  // The queue that Request names, with a single retry and no interval for execution errors.
  ASSERT_EQ(q.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\JOBQUEUE\\TESTQ"), 0u);
  (void)q.SetDword("ExecErrorRetryCount", 1);
  (void)q.SetDword("ExecErrorRetryInterval", 0);
}

void EngineTest::SetSetting(const char* name, DWORD value) {
  platform::RegKey key;
  ASSERT_EQ(
      key.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\" + common::kRegInitInfo),
      0u);
  ASSERT_EQ(key.SetDword(name, value), 0u);
}

void EngineTest::StartEngine() {
  // Starts at a nonzero value, so the check for 0 below shows that the engine really wrote it.
  DWORD nqs = 7;
  ASSERT_EQ(TvInitializeJobControl(&nqs), 1u);
  EXPECT_EQ(nqs, 0u);
}

// Each string has its own allocation, because short strings store their characters inside the
// object and would move when the vector grows. The pointers stay good until the fixture is
// destroyed.
const char* EngineTest::Keep(const std::string& s) {
  owned_.push_back(std::make_unique<std::string>(s));
  return owned_.back()->c_str();
}

common::TV_JOB_REQUEST EngineTest::Request(DWORD job_no, const std::string& command, const std::string& params,
                                           const std::string& work) {
  common::TV_JOB_REQUEST r{};
  r.ServerName = Keep(computer_);
  r.JobNo = job_no;
  r.Priority = 2;
  r.StdoutMode = 1;
  r.SysStdoutFolder = Keep(stdout_dir_);
  r.StdInHandle = r.StdOutHandle = r.StdErrHandle = 0xFFFFFFFF;
  r.UserName = Keep("root");
  r.MachineName = Keep(computer_);
  r.QueueName = Keep("testq");
  r.Flags = common::kJobRequestFlagQueued;
  r.Command = Keep(command);
  r.Parameters = Keep(params);
  // An empty `work` means the default folder; a test that wants an empty one must set WorkFolder
  // on the returned request.
  r.WorkFolder = Keep(work.empty() ? work_dir_ : work);
  r.RunningMachine = Keep(computer_);
  return r;
}

std::string EngineTest::Script(const std::string& name, const std::string& body) {
  std::string path = tmp() + "/" + name;
  tvtest::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The job number becomes eight hex digits, padded with zeros: job 77 gives 0000004d.tmp. Even the
// largest DWORD needs only 13 bytes with the terminator, so the buffer suffices.
std::string EngineTest::SaveFile(DWORD job_no) const {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.tmp", static_cast<unsigned long>(job_no));
  return stdout_dir_ + "/" + name;
}

}  // namespace runnertest

namespace runnertest {

// Reads the Application log from its oldest entry on, so matches come back in the order they were
// logged. A log that cannot be opened gives an empty list, just like one without matches.
std::vector<platform::EventRecord> EngineTest::Events(DWORD id) {
  std::vector<platform::EventRecord> out;
  platform::EventLogReader reader;
  if (reader.Open("", "Application") != 0) return out;
  platform::EventRecord r;
  while (reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &r) == 0) {
    if (r.event_id == id) out.push_back(r);
  }
  return out;
}

}  // namespace runnertest
