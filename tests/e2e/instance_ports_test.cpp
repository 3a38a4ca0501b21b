// The ports of instances made by scripts/instance: instances made at the
// same moment never share one (each port is reserved for its instance
// until it is removed), a start whose port another program holds says so
// and fails, a start after a create that failed part way makes the
// instance whole instead of taking a default port, and the event relay
// listens on the port the instance's senders use. Each test runs in a
// network namespace of its own; the instances take ports above the
// suite's defaults (TAVO_INSTANCE_PORTS=free), never a port a user's
// instance would take.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ini/ini.h"
#include "tests/e2e/road_support.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using roadtest::Instance;
using roadtest::Outcome;

constexpr char kRegistry[] = "/var/lib/tavo-instance-ports";

// The four ports an instance took, by what they are for.
std::map<std::string, int> PortsOf(const Instance& inst) {
  std::map<std::string, int> ports;
  platform::IniFile suite, ev;
  (void)suite.Load(inst.install() + "/TAVO.INI");
  (void)ev.Load(inst.install() + "/tvevsvc.ini");
  ports["api"] = static_cast<int>(suite.GetInt("TAVOSocket", "Port", 0));
  ports["relay"] = static_cast<int>(suite.GetInt("EventInfo", "Port", 0));
  ports["event manager"] = static_cast<int>(ev.GetInt("SOCKET", "PORT", 0));
  std::ifstream hostd(inst.dir() + "/hostd.port");
  int port = 0;
  hostd >> port;
  ports["hostd"] = port;
  return ports;
}

// The instance folder the port registry names for a port, "" when none.
std::string Holder(int port) {
  std::ifstream in(std::string(kRegistry) + "/" + std::to_string(port));
  std::string line;
  std::getline(in, line);
  return line;
}

// A listening TCP socket on every address, as another program's server.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class InstancePortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = roadtest::EnterPrivateNetwork();
    TV_REQUIRE(why.empty()) << why;
    ::setenv("TAVO_INSTANCE_PORTS", "free", 1);
    ::chmod(tmp_.path().c_str(), 0755);
  }
  void TearDown() override {
    // Every instance gives its ports back.
    for (auto& inst : made_) {
      std::string out;
      if (::access(inst->dir().c_str(), F_OK) == 0) inst->Script("remove", &out);
    }
  }
  Instance& Make(const std::string& name) {
    made_.push_back(std::make_unique<Instance>(tmp_.path() + "/" + name));
    return *made_.back();
  }

  tvtest::TempDir tmp_;
  std::vector<std::unique_ptr<Instance>> made_;
};

TEST_F(InstancePortsTest, InstancesMadeAtOnceNeverShareAPortAndRemovingOneGivesItsPortsBack) {
  constexpr int kCount = 4;
  std::vector<Instance*> insts;
  insts.reserve(kCount);
  for (int i = 0; i < kCount; ++i) insts.push_back(&Make("i" + std::to_string(i)));
  std::vector<std::string> errors(kCount);
  std::vector<std::thread> creates;
  creates.reserve(kCount);
  for (int i = 0; i < kCount; ++i) creates.emplace_back([&, i] { insts[i]->Create("", &errors[i]); });
  for (std::thread& t : creates) t.join();
  std::map<int, std::string> owner;  // port -> instance and what for
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(errors[i].empty()) << errors[i];
    for (const auto& [what, port] : PortsOf(*insts[i])) {
      ASSERT_GT(port, 0) << what << " of " << insts[i]->dir();
      const std::string who = insts[i]->dir() + " (" + what + ")";
      EXPECT_TRUE(owner.emplace(port, who).second) << "port " << port << " of " << who << " and of " << owner[port];
      EXPECT_EQ(Holder(port), insts[i]->dir()) << "port " << port << " is not reserved for " << who;
    }
  }
  // A removed instance's ports are free again; the others keep theirs.
  const std::map<std::string, int> first = PortsOf(*insts[0]);
  std::string out;
  ASSERT_EQ(insts[0]->Script("remove", &out), 0) << out;
  EXPECT_NE(::access(insts[0]->dir().c_str(), F_OK), 0) << "the instance folder is still there";
  for (const auto& [what, port] : first) EXPECT_NE(Holder(port), insts[0]->dir()) << what << " port " << port;
  for (const auto& [what, port] : PortsOf(*insts[1])) EXPECT_EQ(Holder(port), insts[1]->dir()) << what;
}

// The machines of one system, each in a network namespace of its own,
// share ports: an instance made with the ports of another takes them, and
// the other keeps their reservation.
TEST_F(InstancePortsTest, AnInstanceMadeWithTheOtherMachinesPortsTakesThem) {
  Instance& a = Make("a");
  Instance& b = Make("b");
  std::string error;
  ASSERT_TRUE(a.Create("", &error)) << error;
  ::setenv("TAVO_INSTANCE_PORTS_OF", a.dir().c_str(), 1);
  const bool made = b.Create("", &error);
  ::unsetenv("TAVO_INSTANCE_PORTS_OF");
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(PortsOf(b), PortsOf(a));
  for (const auto& [what, port] : PortsOf(a)) EXPECT_EQ(Holder(port), a.dir()) << what;
  std::string out;
  EXPECT_EQ(b.Script("create", &out), 0) << "made again: " << out;
}

TEST_F(InstancePortsTest, AStartMakesAPartlyMadeInstanceWholeAndFailsOnAPortAnotherProgramHolds) {
  Instance& inst = Make("one");
  // What a create that failed part way leaves: the folders, no ports.
  ::mkdir((tmp_.path() + "/one").c_str(), 0755);
  ASSERT_EQ(::mkdir((inst.dir()).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((inst.dir() + "/root").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((inst.dir() + "/install").c_str(), 0755), 0);
  std::ofstream(inst.root() + "/hosts") << "127.0.0.1 " << roadtest::ComputerName() << "\n";
  std::string error;
  ASSERT_TRUE(inst.Start(&error)) << error;
  std::map<std::string, int> ports = PortsOf(inst);
  for (const auto& [what, port] : ports) {
    EXPECT_GT(port, 17000) << what << ": not one of the instance's own";
    EXPECT_EQ(Holder(port), inst.dir()) << what << " port " << port << " is not reserved";
  }
  inst.Stop();

  // A port of the operation service held by another program: the start
  // names it and fails, and the service is not left waiting for it.
  struct Case {
    const char* port;
    const char* shown;
  };
  for (const Case& c : {Case{"api", "(API)"}, Case{"relay", "(event relay)"}}) {
    SCOPED_TRACE(c.port);
    Listener other(ports[c.port]);
    ASSERT_TRUE(other.ok());
    std::string out;
    EXPECT_NE(inst.Script("start", &out), 0) << out;
    const std::string said = "port " + std::to_string(ports[c.port]) + " " + c.shown + " is held by another program";
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(inst.ServicePid(), 0) << "the service was started";
    inst.Stop();
  }
  ASSERT_TRUE(inst.Start(&error)) << error;
}

// The port registry's lock is root's alone: a plain user cannot open it,
// so cannot hold up every create, start and remove of the machine's
// instances with a lock of their own.
TEST_F(InstancePortsTest, APlainUserCannotOpenThePortRegistrysLock) {
  Instance& inst = Make("locked");
  std::string error;
  ASSERT_TRUE(inst.Create("", &error)) << error;
  const std::string lock = "/var/lib/tavo-instance-ports/.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(tvtest::RunAs("tavouser",
                          [&] {
                            int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                            return fd < 0 ? 0 : ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 2 : 1;
                          }),
            0)
      << "the user opened the lock (2: and locked it)";
}

// An instance made from a build that is not there (another checkout's,
// removed since): its start needs no build and runs the programs it holds.
TEST_F(InstancePortsTest, AStartWithoutItsBuildRunsTheProgramsTheInstanceHolds) {
  Instance& inst = Make("away");
  std::string error;
  ASSERT_TRUE(inst.Create("", &error)) << error;
  const std::string script = std::string(TAVO_E2E_SOURCE_DIR) + "/scripts/instance";
  Outcome o = inst.Command({"env", "TAVO_BUILD_BIN=" + tmp_.path() + "/no-build", "bash", script, "start", inst.dir()},
                           "", 300000);
  ASSERT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("starting the programs"), std::string::npos) << o.output;
  EXPECT_NE(inst.ServicePid(), 0) << "the service does not run";
  inst.Stop();
}

// The relay of an instance on ports of its own listens on the port of its
// TAVO.INI, the one its senders use: an event sent over TCP alone (the
// pipe fallback off) reaches a waiter of the machine.
TEST_F(InstancePortsTest, TheRelayListensOnThePortItsSendersUse) {
  Instance& inst = Make("relay");
  std::string error;
  ASSERT_TRUE(inst.Create("", &error)) << error;
  const int relay = PortsOf(inst)["relay"];
  ASSERT_NE(relay, 7001);
  inst.AppendSuiteIni("[EVTENV]\r\nPIPE=0\r\n");
  ASSERT_TRUE(inst.Start(&error)) << error;
  EXPECT_TRUE(Accepts(relay)) << "nothing listens on the relay port " << relay;
  // A waiter for the event, and the event sent until the waiter has it.
  const std::string script = R"(
import ctypes, os, sys, threading
lib = ctypes.CDLL(os.path.join(os.environ["TAVO_INSTALL_DIR"], "libTAVO.so"))
lib.TavoReceiveEvent.restype = ctypes.c_uint32
lib.TavoSendEvent.restype = ctypes.c_uint32
got = {}
def wait():
    msg = ctypes.create_string_buffer(65)
    rid = ctypes.create_string_buffer(5)
    got["rc"] = lib.TavoReceiveEvent(b"PORT", None, None, None, msg, rid, 60)
    got["msg"] = msg.value.rstrip()
t = threading.Thread(target=wait)
t.start()
for _ in range(100):
    rc = lib.TavoSendEvent(None, None, b"PORT", b"by tcp")
    if rc != 0:
        print("send failed: 0x%08x" % rc)
        sys.exit(1)
    t.join(0.1)
    if not t.is_alive():
        break
t.join()
print("received", got.get("rc"), got.get("msg"))
sys.exit(0 if got.get("rc") == 0 and got.get("msg") == b"by tcp" else 2)
)";
  Outcome o = inst.Command({"/usr/bin/python3", "-c", script}, "", 180000);
  EXPECT_EQ(o.status, 0) << o.output;
}

}  // namespace
