// Two (or three) machines on one host for multi-machine tests: network namespaces
// joined by a veth pair (10.250.0.1/24 and 10.250.0.2/24, only inside the
// namespaces made here), each with its own machine root, computer name and
// hosts table naming both machines, and its own hostd when a test starts
// one. Needs root and `ip netns`; tests skip otherwise (and fail under CI):
//
//   tvtest::TwoMachines m;
//   std::string why = tvtest::NetnsUnavailableReason();
//   TV_REQUIRE(why.empty()) << why;   // tests/support/require.h
//   ASSERT_TRUE(m.Create(tmp(), &error)) << error;
//   ASSERT_TRUE(m.StartHostd(1, &error)) << error;
//   m.Enter(0);   // this thread (and threads it starts) is now machine 0
//
// Machine i is named "MACHA"/"MACHB" (TAVO_COMPUTER_NAME), its root is
// <base>/MACHA/root and the hosts table <root>/hosts lists both names with
// their addresses (platform::ResolveIPv4 reads it before DNS), so
// `\\MACHB\pipe\x` on machine 0 reaches machine 1's hostd. Nothing leaves
// the two namespaces.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tvtest {

// "" when namespaces can be made here, else why not.
std::string NetnsUnavailableReason();

struct NetMachine {
  std::string name;     // computer name
  std::string netns;    // namespace name under /run/netns
  std::string address;  // its address on the veth link
  std::string root;     // machine root
};

class TwoMachines {
 public:
  TwoMachines() = default;
  ~TwoMachines();
  TwoMachines(const TwoMachines&) = delete;
  TwoMachines& operator=(const TwoMachines&) = delete;

  // Makes both namespaces, the link, the roots and their hosts tables under
  // base_dir. False with the reason on failure. count 3 adds a third
  // machine "MACHC" (10.250.0.3); the three then meet on a bridge inside
  // machine 0's namespace, so every machine reaches every other.
  bool Create(const std::string& base_dir, std::string* error, int count = 2);
  int count() const { return count_; }

  const NetMachine& machine(int i) const { return machines_[i]; }

  // The environment of machine i: TAVO_MACHINE_ROOT, TAVO_COMPUTER_NAME,
  // and TAVO_HOSTD_PORT removed (each machine uses the service's port).
  std::vector<std::string> Environment(int i, const std::vector<std::string>& extra = {}) const;

  // Starts a program inside machine i; killed (SIGTERM, then SIGKILL) when
  // this object goes. Returns the pid, or -1.
  pid_t Start(int i, const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

  // Runs a program inside machine i and returns its exit code, or -1 when
  // it could not start, was killed, or did not end within timeout_ms (it
  // is killed then). Safe from several threads at once.
  int Run(int i, const std::vector<std::string>& argv, int timeout_ms);

  // Starts hostd of the build (TAVO_BIN_DIR) on machine i and waits until it
  // listens.
  bool StartHostd(int i, std::string* error);

  // Starts a program on machine i with descriptor 3 open for writing and
  // waits (30 s at most) until it writes a line starting with "ready" there.
  bool StartReady(int i, const std::vector<std::string>& argv, std::string* error);

  // Moves the calling thread into machine i: its network namespace, and the
  // process's TAVO_MACHINE_ROOT and TAVO_COMPUTER_NAME. Threads started
  // afterwards by this thread are in machine i too.
  bool Enter(int i, std::string* error);

  // Runs body in a child process on machine i as user (any user name; ""
  // keeps the caller's) and returns its exit code, or -1 when it could not
  // run or did not end within timeout_ms. The child only runs body and
  // exits; body reports through its exit code. The child starts without
  // the parent's sockets, so connections the parent closes really end.
  int RunAs(int i, const std::string& user, const std::function<int()>& body, int timeout_ms = 60000);

  // Of three machines: takes machine i (1 or 2) off the bridge, or puts it
  // back; what it sends or is sent meanwhile is lost, as on a cut cable.
  bool SetLink(int i, bool up, std::string* error);

 private:
  std::string hub_ends_[3];
  NetMachine machines_[3];
  int count_ = 2;
  std::vector<pid_t> children_;
  bool created_ = false;
};

}  // namespace tvtest
