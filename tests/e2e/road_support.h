// The road of a job on a whole embedded instance: the instance is made and
// started by scripts/instance in a temporary folder, inside a network
// namespace of the test's own, on ports above the suite's defaults
// (TAVO_INSTANCE_PORTS=free, unless the test's environment says otherwise),
// and the suite's commands run against it as a user would run them after
// `eval "$(scripts/instance env DIR)"`.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/machine_root.h"

namespace roadtest {

// Moves this process into a network namespace of its own with the loopback
// interface up; processes it starts afterwards are in it too. "" on
// success, else why it cannot (not root, no namespaces here).
std::string EnterPrivateNetwork();

// What a command printed (standard output and error together) and how it
// ended.
struct Outcome {
  int status = -1;  // exit status; -1 when it did not end in time or died
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  std::string output;  // as printed (CP932)
};

class Instance {
 public:
  // dir: a folder of the test (made when missing); the instance lives in
  // dir/inst. The folders are opened to all users so that jobs and commands
  // of a plain user can reach the installation.
  explicit Instance(std::string dir);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // scripts/instance create, then the settings text (tvp-reg import form)
  // and a hosts table naming this computer 127.0.0.1.
  bool Create(const std::string& settings, std::string* error);
  // scripts/instance start, then waits until the service answers on its
  // API port (60 s at most).
  bool Start(std::string* error);
  // Adds lines to the installation's TAVO.INI (CR LF line ends expected).
  void AppendSuiteIni(const std::string& text) const;
  // scripts/instance stop; what still runs a program of the installation
  // afterwards is ended too (and named on standard error).
  void Stop();
  // Kills the operation service with SIGKILL and waits until it is gone.
  bool KillService(std::string* error);
  // The same for another daemon of the instance (its pid file under run/).
  bool KillDaemon(const std::string& name, std::string* error);
  // The service's process id from its pid file, 0 when not running.
  pid_t ServicePid() const;

  // The environment of `scripts/instance env DIR`, evaluated.
  std::vector<std::string> Environment() const;

  // Runs a program with the instance's environment (PATH first finds the
  // installation folder), as user ("" keeps this process's), in folder cwd
  // ("" keeps this process's), and collects what it prints.
  Outcome Command(const std::vector<std::string>& argv, const std::string& user = "", int timeout_ms = 120000,
                  const std::string& cwd = "") const;

  // As Command, with more environment settings (KEY=VALUE over the
  // instance's; a LANG alone names the locale), and with terminal on a
  // pseudo-terminal of its own instead of a pipe: its standard input,
  // output and error and its controlling terminal, passing bytes
  // unchanged. On a terminal everything written to it is collected, also
  // by processes that outlive the program, until none holds it.
  Outcome CommandWith(const std::vector<std::string>& argv, const std::string& user,
                      const std::vector<std::string>& settings, bool terminal, const std::string& cwd,
                      int timeout_ms = 120000) const;

  // Runs scripts/instance WHAT on this instance; its exit status, with what
  // it printed. link: the programs go in as hard links of the build's
  // (TAVO_INSTANCE_LINK=1), else as copies.
  int Script(const std::string& what, std::string* output, bool link = true) const;

  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }
  const std::string& install() const { return install_; }
  // The job log file of the service.
  std::string JobLogPath() const;
  // The folder that holds one folder per job queue.
  std::string QueueDir() const;

 private:
  std::string base_;
  std::string dir_;
  std::string root_;
  std::string install_;
  bool started_ = false;
  mutable std::vector<std::string> env_cache_;
  // The writing end of the guard's pipe (see StartGuard), -1 before.
  mutable int guard_fd_ = -1;

  std::vector<std::string> ScriptEnvironment(bool link) const;
  void StartGuard() const;
  void EndGuard();
};

// Settings text (tvp-reg import form) for a queue under the product key.
struct QueueSpec {
  std::string name;
  unsigned multiplicity = 1;
  unsigned priority = 1;
};
std::string QueueSettings(const std::vector<QueueSpec>& queues);
// Every right for user on the server and on the queues named.
std::string RightsSetting(const std::string& user, const std::vector<std::string>& queues);
// A value of the operation service's TVOPSVC\INITINFO key.
std::string InitInfoSetting(const std::string& name, unsigned value);

// This computer's name as the suite uses it (upper case, 15 characters);
// its default job queue has the same name.
std::string ComputerName();

// Whether a process with this id exists.
bool ProcessAlive(pid_t pid);
// The ids of processes whose command line contains `needle` (the instance
// folder, say), this process excluded.
std::vector<pid_t> ProcessesWith(const std::string& needle);
// The ids of live processes whose program lies in `folder` (a path ending
// in "/"; a program deleted since counts too), this process excluded.
std::vector<pid_t> ProgramsOf(const std::string& folder);

// One instance for a whole test suite, made as scripts/instance makes it
// (shipped settings) and started in a network namespace of the suite's own;
// every test of the suite fails when it could not be had (outside CI, one
// that cannot have a namespace skips). Activate() points this process (the
// client library, the registry, the event log) at the instance, as
// `eval "$(scripts/instance env DIR)"` points a shell.
class SuiteInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static void Activate();

  static std::string skip_, error_;
  static tvtest::TempDir* tmp_;
  static Instance* inst_;
};

}  // namespace roadtest
