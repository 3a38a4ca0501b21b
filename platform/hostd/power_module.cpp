// Shutdown and restart of this machine for administrators of this or
// another machine, and notices to this machine's sessions from them: one pending request at a time, carried out when
// its delay has passed unless it was cancelled first. hostd runs the power action only when started with --power-action
// systemd (the service unit); otherwise every request, cancellation and action is recorded in <machine root>/power.log,
// which is what test machines use.
#include "platform/hostd/power_module.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/admin_file.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/notice/notice.h"

extern char** environ;

namespace hostd {

namespace {

using platform::DWORD;

PowerAction g_action = PowerAction::kRecord;

std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Record(const std::string& line) {
  const std::string path = platform::MachineRoot() + "/power.log";
  int fd = platform::OpenOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (fd < 0) {
    Log("power: cannot record in " + path);
    return;
  }
  std::string l = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, l.data(), l.size());
  ::close(fd);
}

// Runs a program without a shell and waits for it; its exit status.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  args.reserve(copy.size() + 1);
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Printable form of a message for the record: line ends and other control
// bytes become blanks.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return s;
}

class Pending {
 public:
  // Never destroyed: a request's timer thread is detached and may still
  // run as the process exits.
  static Pending& Get() {
    static Pending* const p = new Pending();
    return *p;
  }

  DWORD Request(bool restart, bool force, DWORD delay_s, const std::string& message, const std::string& who) {
    std::lock_guard lock(mutex_);
    if (active_) return platform::ERROR_SHUTDOWN_IN_PROGRESS;
    active_ = true;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancelled_ = cancelled;
    const std::string what = restart ? "reboot" : "shutdown";
    if (g_action == PowerAction::kRecord) {
      Record("request " + what + " delay=" + std::to_string(delay_s) + " force=" + (force ? "1" : "0") + " by=" + who +
             " message=" + OneLine(message));
    } else if (!message.empty()) {
      RunProgram({"/usr/bin/wall", message});
    }
    Log("power: " + what + " in " + std::to_string(delay_s) + " s requested by " + who);
    const std::uint64_t due = NowMs() + static_cast<std::uint64_t>(delay_s) * 1000;
    std::thread([this, cancelled, due, restart, force] {
      while (!cancelled->load() && NowMs() < due) {
        timespec t{0, 50 * 1000 * 1000};
        nanosleep(&t, nullptr);
      }
      std::lock_guard lock(mutex_);
      if (cancelled->load()) return;
      active_ = false;
      Act(restart, force);
    }).detach();
    return 0;
  }

  DWORD Abort(const std::string& who) {
    std::lock_guard lock(mutex_);
    if (!active_) return platform::ERROR_NO_SHUTDOWN_IN_PROGRESS;
    cancelled_->store(true);
    active_ = false;
    if (g_action == PowerAction::kRecord) Record("abort by=" + who);
    else RunProgram({"/usr/bin/wall", "shutdown cancelled"});
    Log("power: shutdown cancelled by " + who);
    return 0;
  }

 private:
  static void Act(bool restart, bool force) {
    const std::string verb = restart ? "reboot" : "poweroff";
    if (g_action == PowerAction::kRecord) {
      Record(verb + " force=" + (force ? "1" : "0"));
      return;
    }
    std::vector<std::string> argv = {"/usr/bin/systemctl", verb};
    // Force: inhibitors and logged-in users do not hold the action back.
    if (force) argv.push_back("--ignore-inhibitors");
    int rc = RunProgram(argv);
    Log("power: systemctl " + verb + " ended with " + std::to_string(rc));
  }

  std::mutex mutex_;
  bool active_ = false;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

bool IsAdministrator(const Session& s) { return s.administrator(); }

}  // namespace

void SetPowerAction(PowerAction action) { g_action = action; }

void AddNoticeHandlers(Server* server) {
  // An end-of-job notice of a job submitted from this machine, from the
  // operation service that ran it (the service account of a machine of the
  // system): shown on every session here.
  server->Handle(kOpMachineNotice, [](Session& s, const Frame& request) -> DWORD {
    BodyReader r(request.body);
    std::string text = r.Bytes(4096);
    if (!r.Done()) return s.Malformed(request);
    if (!IsAdministrator(s)) return s.Reply(kOpMachineNotice, platform::ERROR_PRIVILEGE_NOT_HELD);
    int reached = platform::WriteToTerminals(platform::UserTerminals(""), text);
    Log("notice from " + s.Who() + " shown on " + std::to_string(reached) + " terminal(s)");
    BodyWriter w;
    w.U32(static_cast<DWORD>(reached));
    return s.Reply(kOpMachineNotice, 0, w.str());
  });
}

void AddPowerHandlers(Server* server) {
  server->Handle(kOpPowerShutdown, [](Session& s, const Frame& request) -> DWORD {
    BodyReader r(request.body);
    DWORD flags = r.U32();
    DWORD delay = r.U32();
    std::string message = r.Bytes(4096);
    if (!r.Done()) return s.Malformed(request);
    if (!IsAdministrator(s)) return s.Reply(kOpPowerShutdown, platform::ERROR_PRIVILEGE_NOT_HELD);
    DWORD e = Pending::Get().Request((flags & kPowerRestart) != 0, (flags & kPowerForce) != 0, delay, message, s.Who());
    return s.Reply(kOpPowerShutdown, e);
  });
  server->Handle(kOpPowerAbort, [](Session& s, const Frame& request) -> DWORD {
    if (!request.body.empty()) return s.Malformed(request);
    if (!IsAdministrator(s)) return s.Reply(kOpPowerAbort, platform::ERROR_PRIVILEGE_NOT_HELD);
    return s.Reply(kOpPowerAbort, Pending::Get().Abort(s.Who()));
  });
}

}  // namespace hostd
