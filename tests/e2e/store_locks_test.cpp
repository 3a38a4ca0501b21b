// A plain user against the stores of an instance made by scripts/instance:
// he holds a read lock on every byte of every file of the stores he can
// open, and stops (SIGSTOP) the event log's helper he started while it
// holds what it holds. Root's tvsecurity, the instance's restart (hostd's
// start first) and the services' event-log writes still complete, and his
// own reads of the registry and his records still work.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/eventlog/eventlog.h"
#include "tests/e2e/road_support.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using roadtest::Outcome;

// The service's "started" event, which every start of the instance writes.
constexpr platform::DWORD kServiceStarted = 0x600004B3;

// A plain user's process that holds a read lock (from byte 0 to past every
// end) on each file of the stores under root it can open, until the test
// lets it go.
class Holder {
 public:
  Holder(const char* user, const std::string& root) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    report_read_ = platform::UniqueFd(report[0]);
    report_write_ = platform::UniqueFd(report[1]);
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    hold_read_ = platform::UniqueFd(hold[0]);
    hold_write_ = platform::UniqueFd(hold[1]);
    pid_ = tvtest::StartAs(user, [this, root] {
      report_read_ = platform::UniqueFd();
      hold_write_ = platform::UniqueFd();
      int held = 0;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(
               root, std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The stores' files: the registry's and the event log's, their
        // journals and copies (the other files of the root have tests of
        // their own).
        const std::string name = it->path().filename().string();
        const std::string folder = it->path().parent_path().filename().string();
        if (!it->is_regular_file(ec) || (name.rfind("registry", 0) != 0 && name.rfind("eventlog", 0) != 0 &&
                                         folder.rfind("registry", 0) != 0 && folder.rfind("eventlog", 0) != 0)) {
          continue;
        }
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct flock l {};
        l.l_type = F_RDLCK;
        l.l_whence = SEEK_SET;
        // What a service holds to write (its run/ locks) he takes no turn on.
        if (::fcntl(fd, F_OFD_SETLK, &l) == 0) ++held;
      }
      const char n = static_cast<char>(std::min(held, 127));
      if (::write(report_write_.get(), &n, 1) != 1) return 1;
      char c;
      (void)!::read(hold_read_.get(), &c, 1);
      return 0;
    });
    report_write_ = platform::UniqueFd();
    hold_read_ = platform::UniqueFd();
  }
  ~Holder() {
    // Its end of the hold pipe first: the holder reads the end of it and
    // lets go.
    hold_write_ = platform::UniqueFd();
    if (pid_ > 0) (void)tvtest::WaitChild(pid_);
    report_read_ = platform::UniqueFd();
  }
  // How many files it holds locks on, or -1 when it did not get there.
  int Held() {
    char n = 0;
    return pid_ > 0 && ::read(report_read_.get(), &n, 1) == 1 ? n : -1;
  }

 private:
  platform::UniqueFd report_read_, report_write_;
  platform::UniqueFd hold_read_, hold_write_;
  pid_t pid_ = -1;
};

// Whether process pid holds a lock through one of its descriptors (its
// fdinfo lists it) or has a file of the event log's spool folder open.
bool HoldsLockOrSpool(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int fd = 3; fd < 32; ++fd) {
    char target[4096];
    const ssize_t n = ::readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<size_t>(n)).find("eventlog-spool") != std::string::npos) return true;
    // The locks taken through a descriptor are listed with it.
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("lock:", 0) == 0) return true;
    }
  }
  return false;
}

bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

class StoreLocksTest : public roadtest::SuiteInstanceTest {
 protected:
  static void SetUpTestSuite() {
    SuiteInstanceTest::SetUpTestSuite();
    if (inst_ != nullptr && error_.empty()) Activate();
  }
  void SetUp() override {
    SuiteInstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "no user tavouser (scripts/daemons start-test-deps makes it)";
  }
  // A command with a bound: a wait for a lock ends it.
  static Outcome Bounded(const std::vector<std::string>& argv, const std::string& user = "") {
    std::vector<std::string> all{"timeout", "-s", "KILL", "90"};
    all.insert(all.end(), argv.begin(), argv.end());
    return inst_->Command(all, user, 120000, tmp_->path());
  }
  static int Records(const std::function<bool(const platform::EventRecord&)>& which) {
    platform::EventLogReader reader;
    if (reader.Open("", "Application") != 0) return -1;
    int n = 0;
    platform::EventRecord r;
    while (reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &r) == 0) {
      n += which(r) ? 1 : 0;
    }
    return n;
  }
};

TEST_F(StoreLocksTest, APlainUsersLocksDelayNoRegistryWriteNorTheInstancesStart) {
  Holder holder("tavouser", inst_->root());
  ASSERT_GE(holder.Held(), 0) << "the plain user's holder did not start";
  Outcome o = Bounded({"tvsecurity", "tavouser", "use", "throw"});
  EXPECT_EQ(o.status, 0) << "root's tvsecurity: " << o.output;
  // The whole instance again, hostd first, while he holds on.
  inst_->Stop();
  std::string error;
  EXPECT_TRUE(inst_->Start(&error)) << error;
  // His own reads: the registry in text, and a submission that reads its
  // settings and rights there.
  o = Bounded({"tvp-reg", "query", "HKLM\\SOFTWARE\\Halvik\\TAVO", "PathName"}, "tavouser");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find(inst_->install()), std::string::npos) << o.output;
  const std::string script = tmp_->path() + "/his.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 7\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  o = Bounded({"tvsubmit", script}, "tavouser");
  EXPECT_EQ(o.status, 7) << o.output;
}

TEST_F(StoreLocksTest, AStoppedEventLogHelperDelaysNoServicesWrite) {
  platform::EventRecord req;
  req.event_type = platform::EVENTLOG_INFORMATION_TYPE;
  req.event_id = kServiceStarted;
  req.log = "Application";
  req.source = "TAVO";
  req.strings = {"his own start"};
  const std::string request = tmp_->path() + "/request";
  std::ofstream(request, std::ios::binary) << platform::EncodeHelperRequest(req);
  ASSERT_EQ(::chmod(request.c_str(), 0644), 0);
  const std::string helper = inst_->install() + "/tvp-eventlog";
  const std::string root = inst_->root();
  {
    // A log of some size, as a machine's gets: the helper that opened it
    // read every page of it.
    platform::EventSource src;
    ASSERT_EQ(src.Register("", "TAVO"), 0u);
    const std::string big(platform::kMaxEventData, '\x5A');
    for (int i = 0; i < 150; ++i) {
      ASSERT_EQ(src.Report(platform::EVENTLOG_INFORMATION_TYPE, 0, 1, {"filler"}, big.data(), platform::kMaxEventData),
                0u);
    }
  }
  auto service_starts = [] {
    return Records([](const platform::EventRecord& r) { return r.event_id == kServiceStarted && !r.plain_user; });
  };

  // He starts the helper and stops it at the moment it holds something
  // (or after stop_after_ms); the operation service starts again
  // meanwhile, which writes its start to the log.
  bool caught = false;  // the last run's stop came while it held something
  auto run = [&](long long stop_after_ms) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd told_read(fds[0]), told_write(fds[1]);
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd go_read(fds[0]), go_write(fds[1]);
    const pid_t user = tvtest::StartAs("tavouser", [&]() -> int {
      told_read = platform::UniqueFd();
      go_write = platform::UniqueFd();
      const pid_t h = ::fork();
      if (h == 0) {
        const int in = ::open(request.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::dup2(in, 0) != 0) ::_exit(90);
        ::setenv("TAVO_MACHINE_ROOT", root.c_str(), 1);
        ::execl(helper.c_str(), "tvp-eventlog", "write", static_cast<char*>(nullptr));
        ::_exit(91);
      }
      if (::write(told_write.get(), &h, sizeof h) != static_cast<ssize_t>(sizeof h)) return 1;
      char c;
      if (::read(go_read.get(), &c, 1) == 1) (void)::kill(h, SIGSTOP);
      (void)!::write(told_write.get(), &c, 1);
      if (::read(go_read.get(), &c, 1) == 1) (void)::kill(h, SIGCONT);
      int status = 0;
      if (::waitpid(h, &status, 0) != h || !WIFEXITED(status)) return 2;
      return WEXITSTATUS(status);
    });
    told_write = platform::UniqueFd();
    go_read = platform::UniqueFd();
    ASSERT_GT(user, 0);
    pid_t h = 0;
    ASSERT_EQ(::read(told_read.get(), &h, sizeof h), static_cast<ssize_t>(sizeof h));
    const long long at = tvtest::MonotonicMs() + stop_after_ms;
    caught = false;
    while (Running(h) && !(caught = HoldsLockOrSpool(h)) && tvtest::MonotonicMs() < at) {
    }
    char c = 's';
    ASSERT_EQ(::write(go_write.get(), &c, 1), 1);
    ASSERT_EQ(::read(told_read.get(), &c, 1), 1);
    const int before = service_starts();
    std::string error;
    ASSERT_TRUE(inst_->KillService(&error)) << error;
    EXPECT_TRUE(inst_->Start(&error)) << "the service did not start again beside the stopped helper: " << error;
    EXPECT_GT(service_starts(), before) << "the service's start is not in the log";
    ASSERT_EQ(::write(go_write.get(), &c, 1), 1);
    go_write = platform::UniqueFd();
    EXPECT_EQ(tvtest::WaitChild(user), 0) << "the helper failed";
    told_read = platform::UniqueFd();
  };
  // Stopped where it holds a lock (or its record's file), else at its end
  // (a few tries); then stopped at once.
  int runs = 0;
  for (int i = 0; i < 4 && !caught; ++i, ++runs) run(60000);
  run(0);
  ++runs;
  EXPECT_EQ(Records([&](const platform::EventRecord& r) { return r.strings == req.strings; }), runs)
      << "his records did not arrive";
}

}  // namespace
