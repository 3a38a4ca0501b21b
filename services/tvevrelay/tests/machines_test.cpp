// Events between two machines (network namespaces): a server relay on
// MACHA and a running-machine relay on MACHB, each with its own machine
// root, registry and settings; senders and waiters are processes of the
// machines themselves.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "platform/hostlink/transport.h"
#include "platform/mailslot/mailslot.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "services/tvevrelay/tests/relay_fixture.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace tvtest {
namespace {

std::string Bin() {
  const char* d = std::getenv("TAVO_BIN_DIR");
  return d != nullptr ? d : ".";
}

// Each machine of these tests is a network namespace of its own, where the
// relay keeps the suite's usual port, as on a real host.
constexpr platform::WORD kRelayPort = platform::kEvRelayFallbackPort;

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (done()) return true;
    ::usleep(50000);
  }
  return done();
}

class Machines : public ::testing::Test {
 protected:
  // tavo_ini: extra TAVO.INI lines of each machine.
  void SetUpMachines(const std::string& extra_a = "", const std::string& extra_b = "", int count = 2) {
    {
      std::string why = NetnsUnavailableReason();
      TV_REQUIRE(why.empty()) << why;
    }
    std::string error;
    ASSERT_TRUE(m_.Create(dir_.path(), &error, count)) << error;
    for (int i = 0; i < count; ++i) {
      std::string install = Install(i);
      std::filesystem::create_directories(install);
      std::string common_keys =
          "[Socket]\nErrorRetry=1\nErrorRetryInterval=0\nRecvTimeLimit=10\n"
          "[Win32API]\nAPIRetry=0\nAPIRetryInterval=0\n";
      WriteFile(install + "/TAVO.INI", "[Control]\nSERVER_NAME=MACHA\n" + common_keys + (i == 0 ? extra_a : extra_b));
      WriteFile(install + "/TVOPSVC.INI", common_keys);
      int rc = m_.RunAs(i, "", [install, count] {
        if (platform::WriteProductInfo(install, "07.20") != 0) return 1;
        platform::RegKey k;
        const std::string p = platform::kProductKey;
        const char* names[3] = {"MACHA", "MACHB", "MACHC"};
        for (int n = 0; n < count; ++n) {
          if (k.Create(platform::RegRoot::LocalMachine, p + "\\MACHINE\\" + names[n]) != 0) return 2;
        }
        if (k.Create(platform::RegRoot::LocalMachine, p + "\\JOBQUEUE\\QB") != 0) return 3;
        std::string slots(17, '\0');
        std::memcpy(slots.data(), "MACHB", 5);
        if (k.SetDword("MachineCount", 1) != 0) return 4;
        if (k.SetValue("MachineName", platform::REG_MULTI_SZ, slots.data(), 17) != 0) return 5;
        return 0;
      });
      ASSERT_EQ(rc, 0) << "registry of machine " << i;
    }
  }
  void StartRelays() {
    std::string error;
    for (int i = 0; i < m_.count(); ++i) {
      ASSERT_TRUE(m_.StartReady(i, {Bin() + "/tvevrelay_host", i == 0 ? "1" : "0", Install(i)}, &error)) << error;
    }
  }
  std::string Install(int i) { return dir_.path() + "/" + m_.machine(i).name + "-install"; }

  // A waiter on machine i: 0 when it got `id` with `message` at the start
  // of its text, 12 on time-out, other codes otherwise.
  std::future<int> Waiter(int i, const char* id, const char* message, int timeout_s) {
    // A program of its own: the receive starts threads, which a child
    // forked from this threaded process should not.
    std::vector<std::string> argv{Bin() + "/tvevrelay_host", "receive", id, message, std::to_string(timeout_s)};
    return std::async(std::launch::async, [=, this] { return m_.Run(i, argv, (timeout_s + 20) * 1000); });
  }
  // Sends from machine i until every waiter is done (a pulse reaches only
  // waiters that already wait); each send must be acknowledged.
  void SendUntilDone(int i, const char* to_queue, const char* id, const char* message,
                     std::initializer_list<std::future<int>*> waiters) {
    for (int n = 0; n < 60; ++n) {
      int rc = m_.RunAs(i, "", [=] { return static_cast<int>(TavoSendEvent("MACHA", to_queue, id, message) != 0); });
      ASSERT_EQ(rc, 0) << "send " << n << " not acknowledged";
      bool all = true;
      for (auto* w : waiters) {
        all = all && w->wait_for(std::chrono::milliseconds(250)) == std::future_status::ready;
      }
      if (all) return;
    }
  }
  void TearDown() override {
    if (!HasFailure()) return;
    // The relays' and the library's traces tell where an event stopped.
    for (int i = 0; i < m_.count(); ++i) {
      for (const char* f :
           {"TAVOEVT.LOG", "TAVOEVTD.LOG", "TAVOEVTS.LOG", "TAVOEVTP.LOG", "TAVOEVTM.LOG", "LOG/TAVODLLE.log"}) {
        std::string text = ReadFile(Install(i) + "/" + f);
        if (text.size() > 3000) text = text.substr(text.size() - 3000);
        std::cerr << "---- machine " << i << " " << f << "\n" << text << "\n";
      }
    }
  }
  using DWORD = platform::DWORD;
  TempDir dir_;
  TwoMachines m_;
};

TEST_F(Machines, AnEventForEveryMachineReachesWaitersOnBothByTcp) {
  SetUpMachines();
  StartRelays();
  auto b = Waiter(1, "EV1", "to all", 30);
  auto a = Waiter(0, "EV1", "to all", 30);
  SendUntilDone(0, nullptr, "EV1", "to all", {&b, &a});
  EXPECT_EQ(b.get(), 0);
  EXPECT_EQ(a.get(), 0);
}

TEST_F(Machines, AnEventForAJobQueueReachesOnlyThatQueuesMachines) {
  SetUpMachines();
  StartRelays();
  auto b = Waiter(1, "Q1", "queue", 30);
  auto a = Waiter(0, "Q1", "queue", 6);
  SendUntilDone(0, "QB", "Q1", "queue", {&b});
  EXPECT_EQ(b.get(), 0);
  EXPECT_EQ(a.get(), 12) << "the server is not a machine of the queue";
}

TEST_F(Machines, WithThreeMachinesAQueueReachesOnlyItsMachineAndEveryMachineReachesBoth) {
  SetUpMachines("", "", 3);
  StartRelays();
  auto b = Waiter(1, "Q3", "queue", 30);
  auto c = Waiter(2, "Q3", "queue", 6);
  SendUntilDone(0, "QB", "Q3", "queue", {&b});
  EXPECT_EQ(b.get(), 0);
  EXPECT_EQ(c.get(), 12) << "MACHC is no machine of the queue";
  auto b2 = Waiter(1, "ALL", "all three", 30);
  auto c2 = Waiter(2, "ALL", "all three", 30);
  SendUntilDone(0, nullptr, "ALL", "all three", {&b2, &c2});
  EXPECT_EQ(b2.get(), 0);
  EXPECT_EQ(c2.get(), 0);
}

TEST_F(Machines, ASenderOnBReachesTheServerByPipeWhenTcpFails) {
  // B's relay and library use port 1, where the server has no relay: B's
  // sends fall back to \\MACHA\pipe, and the server's forwarding to B (on
  // the server's port, where B has none) goes by B's mailslot.
  SetUpMachines("", "[EventInfo]\nPort=1\n");
  std::string error;
  ASSERT_TRUE(m_.StartHostd(0, &error)) << error;
  ASSERT_TRUE(m_.StartHostd(1, &error)) << error;
  StartRelays();
  auto b = Waiter(1, "PIP", "by pipe", 40);
  SendUntilDone(1, nullptr, "PIP", "by pipe", {&b});
  EXPECT_EQ(b.get(), 0);
}

TEST_F(Machines, TheServerForwardsByMailslotWhenTheMachinesTcpFails) {
  // The server forwards to port 7002, where B has no relay: the relay
  // mailslot of B (through B's hostd) carries the event.
  SetUpMachines("[EventInfo]\nPort=7002\n", "");
  std::string error;
  ASSERT_TRUE(m_.StartHostd(1, &error)) << error;
  StartRelays();
  auto b = Waiter(1, "MS", "by mailslot", 40);
  SendUntilDone(0, nullptr, "MS", "by mailslot", {&b});
  EXPECT_EQ(b.get(), 0);
}

// A plain user of MACHA writes events straight into MACHB's relay mailslot
// (through MACHB's hostd): the relay sees that user, not hostd, so an event
// claiming root is refused and one in the user's own name is delivered.
TEST_F(Machines, AMailslotEventThroughHostdCarriesItsAuthenticatedSender) {
  SetUpMachines();
  std::string error;
  ASSERT_TRUE(m_.StartHostd(1, &error)) << error;
  StartRelays();
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "no test user tavouser";
  auto write_as_user = [&](const char* id, const char* claimed) {
    std::string rec = EventBytes(id, "via mailslot", claimed, 1220, "MACHB");
    return m_.RunAs(0, "tavouser", [rec] {
      hostd::InstallRemoteTransports();
      platform::MailslotWriter w;
      if (platform::OpenMailslot("\\\\MACHB\\mailslot\\TAVO_EVENT_WORK", &w) != 0) return 1;
      DWORD n = 0;
      return w.Write(rec.data(), static_cast<DWORD>(rec.size()), &n) == 0 ? 0 : 2;
    });
  };
  // Claiming root: written, never delivered.
  auto forged = Waiter(1, "FRG", "via mailslot", 8);
  for (int n = 0; n < 12 && forged.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready; ++n)
    ASSERT_EQ(write_as_user("FRG", "ROOT"), 0);
  EXPECT_EQ(forged.get(), 12) << "an event claiming root from a plain user";
  // In the user's own name: delivered.
  auto own = Waiter(1, "OWN", "via mailslot", 30);
  for (int n = 0; n < 60 && own.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready; ++n)
    ASSERT_EQ(write_as_user("OWN", "TAVOUSER"), 0);
  EXPECT_EQ(own.get(), 0);
  const std::string trace = ReadFile(Install(1) + "/TAVOEVTM.LOG");
  EXPECT_NE(trace.find("claiming user ROOT"), std::string::npos) << trace;
}

TEST_F(Machines, AStampedEventThatArrivesTwiceIsDeliveredOnceOnTheMachine) {
  SetUpMachines();
  for (int i = 0; i < 2; ++i) WriteFile(Install(i) + "/TVOPSVC.INI", "[EventInfo]\nSYS=ON\n");
  StartRelays();
  const std::string area_b = m_.machine(1).root + "/run/evrelay/TAVO_EVENT_MAP";
  auto sequence = [&] {
    std::string a = ReadFile(area_b);
    return a.size() >= 4 ? common::LoadLe32(a.data()) : 0xFFFFFFFFu;
  };
  auto b = Waiter(1, "*", "twice", 30);
  // The same stamped record, sent to the server twice (as a sender's retry
  // after a lost answer would).
  std::string rec = EventBytes("DUP", "twice", "ROOT", 1220);
  auto* msg = reinterpret_cast<common::TV_EVENT_MESSAGE*>(rec.data());
  common::EventTime t{2026, 12, 2, 15, 13, 30, 0, 5};
  std::memcpy(msg->stSendTime, &t, 16);
  common::StoreLe32(msg->dwSequence, 4242);
  std::strcpy(msg->caToTavoServer, "MACHA");
  std::strcpy(msg->caFromWorkMachine, "MACHA");
  auto send = [&] { return m_.RunAs(0, "", [&] { return SendRaw(kRelayPort, rec) == "ACK" ? 0 : 1; }); };
  std::uint32_t before = sequence();
  for (int n = 0; n < 60 && b.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready; ++n) {
    ASSERT_EQ(send(), 0);
  }
  EXPECT_EQ(b.get(), 0);
  std::uint32_t after_first = sequence();
  EXPECT_NE(after_first, before);
  ASSERT_EQ(send(), 0);
  EXPECT_EQ(sequence(), after_first) << "the second copy was delivered again";
  std::string file = ReadFile(Install(1) + "/LOG/TAVOEVTR.DAT");
  EXPECT_EQ(file.size(), 4u + 44u);
}

// The server forwards to a machine whose relay takes the event and never
// answers, with no limit on the answer: a stop of the server's relay ends
// that wait at once instead of hanging its host.
TEST_F(Machines, AStopEndsAForwardingThatWaitsForASilentMachine) {
  SetUpMachines();
  WriteFile(Install(0) + "/TAVO.INI",
            "[Control]\nSERVER_NAME=MACHA\n[Socket]\nErrorRetry=0\nRecvTimeLimit=-1\n"
            "[Win32API]\nAPIRetry=0\nAPIRetryInterval=0\n");
  std::string error;
  ASSERT_TRUE(m_.StartReady(1, {Bin() + "/tvevrelay_host", "silent", Install(1)}, &error)) << error;
  const pid_t server = m_.Start(0, {Bin() + "/tvevrelay_host", "1", Install(0)});
  ASSERT_GT(server, 0);
  ASSERT_EQ(m_.RunAs(0, "",
                     [] {
                       for (int i = 0; i < 500; ++i) {
                         platform::Socket s;
                         platform::ConnectOptions o;
                         o.retry = platform::RetrySettings{0, 0, 0, 0};
                         if (platform::ConnectTcp(std::string("127.0.0.1"), kRelayPort, o, &s) == 0) return 0;
                         ::usleep(10000);
                       }
                       return 1;
                     }),
            0)
      << "the server's relay does not listen";
  auto sent = std::async(std::launch::async, [&] {
    return m_.RunAs(
        0, "",
        [] { return SendRaw(kRelayPort, EventBytes("SIL", "to a silent one", "ROOT", 175, "QB")) == "" ? 0 : 1; },
        60000);
  });
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(Install(1) + "/received"); }, 30000))
      << "the silent machine never got the event";
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  bool ended = WaitFor([&] { return ::waitpid(server, nullptr, WNOHANG) == server; }, 10000);
  if (!ended) ::kill(server, SIGKILL);
  EXPECT_TRUE(ended) << "the relay's stop hangs in the forwarding";
  sent.wait();
}

}  // namespace
}  // namespace tvtest
