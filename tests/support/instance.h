// Test fixture: one embedded instance of the suite, as scripts/instance
// makes it, inside a test's temporary folder: a machine root, an
// installation folder holding the build's programs (hard links) and what
// tvinstall lays down (registry values and settings files with their
// shipped defaults), TAVO.INI with this computer as the server and free API
// and event relay ports, and the daemons hostd, tvjobdaemon, tvopsvc -console and tvplansvc
// -console started in
// it and waited for. Activate() points this process (the client library)
// at the instance. Everything is stopped and removed afterwards.
//
//   tvtest::InstanceTest: a gtest fixture whose SetUp creates and starts
//   an instance (skipping when munged or root is missing, failing under CI); tests use
//   instance() and may Stop/Kill/Start the daemons themselves.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/machine_root.h"

namespace tvtest {

struct InstanceOptions {
  // More keys of section [Control] of TAVO.INI, e.g. "SM=2\r\n".
  std::string control_keys;
  // Extra lines for TAVO.INI (sections with their keys), e.g.
  // "[Socket]\r\nErrorRetry=0\r\n"; their values go over the instance's
  // own in a section both name.
  std::string extra_suite_ini;
  // Lines of TVOPSVC.INI (created only when not empty).
  std::string service_ini;
  // Daemons to start, in order.
  std::vector<std::string> daemons = {"hostd", "tvjobdaemon", "tvopsvc", "tvplansvc"};
  // Milliseconds a daemon may take to come up.
  int start_timeout_ms = 60000;
  // SERVER_NAME of TAVO.INI; empty: this computer.
  std::string server_name;
  // The API and hostd ports; 0: a free one. Machines of one system (in
  // network namespaces of their own) share fixed ones.
  int api_port = 0;
  int hostd_port = 0;
  // The batch-queue linkage (libtvnqslink.so), an optional part of an
  // installation; without it the engine starts with no linkage.
  bool batch_queue_linkage = false;
};

class Instance {
 public:
  // dir: an existing empty folder that will hold root/, install/, log/.
  explicit Instance(std::string dir);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Makes the folders, links the programs, writes the product key and
  // TAVO.INI; leaves this process activated. "" or what failed.
  std::string Create(const InstanceOptions& options = {});
  // Starts every daemon of the options that is not running and waits until
  // each is ready (hostd's ready line, the job daemon's pipe, tvopsvc's
  // API port and its started step). "" or what failed.
  std::string Start();
  // One daemon alone.
  std::string StartDaemon(const std::string& name);
  // SIGTERM to each running daemon in reverse order and waits for it
  // (SIGKILL after 30 s).
  void Stop();
  bool StopDaemon(const std::string& name, int timeout_ms = 30000);
  // SIGKILL, for crash and restart tests.
  void KillDaemon(const std::string& name);
  bool Running(const std::string& name) const;
  pid_t Pid(const std::string& name) const;

  // Grants a user rights on the server in the instance's rights store
  // (0x557 all; 0x400 submit, 0x040 other users' jobs, 0x003 use) and the
  // queue right on each of the queues (by default this computer's own
  // queue, the one a submission without a queue name goes to). After
  // Create; true when the store took them.
  bool GrantRights(const std::string& user, unsigned rights, std::vector<std::string> queues = {}) const;

  // Sets TAVO_MACHINE_ROOT and TAVO_INSTALL_DIR of this process and clears
  // the client variables a job would have, so libTAVO talks to this
  // instance.
  void Activate() const;
  // The variables for a child process (KEY=VALUE).
  std::vector<std::string> Environment() const;

  // Runs a program of the installation (a bare name) or any program (a
  // path) with the instance's environment, in the instance folder, as this
  // process's user or as user; its exit code (-1 when it could not run)
  // and what it wrote to its standard output and error.
  int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr,
                 const std::string& user = "") const;

  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }
  const std::string& install() const { return install_; }
  const std::string& server_name() const { return server_; }
  int api_port() const { return api_port_; }
  int hostd_port() const { return hostd_port_; }
  std::string ServiceLog() const;                           // install/LOG/TVOPSVC.LOG
  std::string DaemonOutput(const std::string& name) const;  // log/<name>.log
  // Waits until the service log holds text (default 60 s).
  bool WaitServiceLog(const std::string& text, int timeout_ms = 60000) const;

 private:
  // lines_before: the daemon's ready lines (tvopsvc's started steps in its
  // service log) before this start, so that only a line of this start counts.
  std::string WaitReady(const std::string& name, int ready_fd, std::size_t lines_before);

  std::string dir_, root_, install_, logdir_, server_;
  InstanceOptions options_;
  int api_port_ = 0;
  int hostd_port_ = 0;
  std::map<std::string, pid_t> pids_;
};

// A port for a test's own server, free for TCP and UDP and held for this
// process alone until it ends: no other test is given it, and it lies
// outside the kernel's range of automatic ports.
int FreeTcpPort();
int FreeUdpPort();

// uid and gid of a local user; false when there is none.
bool LookupUser(const std::string& name, uid_t* uid, gid_t* gid);

// Runs fn in a child process as the user (setgid, initgroups, setuid) and
// returns what it returned (0..119), or -1 when the child could not run.
int RunAsUser(const std::string& user, int (*fn)(void*), void* arg);

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Options for the instance SetUp makes; override to change them.
  virtual InstanceOptions Options() { return {}; }
  // Called after the instance was created (this process activated on it)
  // and before its daemons start: registry settings, files.
  virtual void BeforeStart() {}
  Instance& instance() { return *instance_; }
  const std::string& tmp() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Instance> instance_;
};

}  // namespace tvtest
