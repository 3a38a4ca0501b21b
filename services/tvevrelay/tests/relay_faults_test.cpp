// The relay against what went wrong on real machines: a waiter that sleeps
// across a restart of the relay, plain users who hold every connection a
// relay reads at once, a sender who names another machine, a plug-in's
// acknowledgement and the count of delivered events.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/sync/sync.h"
#include "services/tvevrelay/tests/relay_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

namespace tvtest {
namespace {

using platform::DWORD;

// Sends bytes until the waiter is done; every send must be acknowledged.
Received SendUntil(std::future<Received>& waiter, platform::WORD port, const std::string& bytes) {
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(SendRaw(port, bytes), "ACK");
    if (waiter.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  return waiter.get();
}

class RelayFaults : public RelayTest {};

// A waiter that waits while its relay stops and starts again gets the
// events the new relay delivers; one that comes while no relay runs is told
// so at once.
TEST_F(RelayFaults, AWaiterAcrossARestartGetsTheNextRelaysEvents) {
  StartRelay(0);
  auto waiter = WaitFor("RS", 60);
  ASSERT_TRUE(WaiterPresent("RS  "));
  StopRelay();
  char msg[65];
  EXPECT_EQ(TavoReceiveEvent("XX", nullptr, nullptr, nullptr, msg, nullptr, 5), 0x60000002u)
      << "a waiter came while no relay ran";
  StartRelay(0);
  Received r = SendUntil(waiter, port(), EventBytes("RS", "after the restart", "ROOT"));
  EXPECT_EQ(r.result, 0u) << "the waiter of the old relay never saw the new one's event";
  EXPECT_EQ(r.message.substr(0, 17), "after the restart");
  // With no waiter left the stop removes the area.
  StopRelay();
  struct stat st {};
  EXPECT_NE(::stat(evrelay::EventAreaFile().c_str(), &st), 0);
}

// Sixty-four silent connections of one plain user, with and without a
// credential, leave the relay open to everyone else.
TEST_F(RelayFaults, APlainUsersSilentConnectionsDoNotKeepOthersOut) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr && ::getpwnam("tavoadmin") != nullptr) << "the test users are missing";
  StartRelay(0);
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const platform::WORD p = port();
  auto squatter = std::async(std::launch::async, [&] {
    return RunAs("tavouser", [&] {
      ::close(ready[0]);
      ::close(hold[1]);
      std::vector<platform::Socket> held;
      for (int i = 0; i < 80; ++i) {
        platform::Socket s;
        platform::ConnectOptions o;
        o.retry = platform::RetrySettings{0, 0, 0, 0};
        if (platform::ConnectTcp(std::string("127.0.0.1"), p, o, &s) != 0) return 10 + i;
        // Every other one proves who it is and then says nothing.
        if (i % 2 == 1 && !platform::AuthConnect(s.fd(), platform::kEvRelayService, 10000).ok()) {
          held.push_back(std::move(s));
          continue;
        }
        held.push_back(std::move(s));
      }
      (void)!::write(ready[1], "r", 1);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the test is done
      return 0;
    });
  });
  // The parent keeps its ends until the end: the child is forked on
  // another thread, at a moment this one does not know.
  pollfd pf{ready[0], POLLIN, 0};
  char c = 0;
  if (::poll(&pf, 1, 60000) != 1 || ::read(ready[0], &c, 1) != 1) {
    ::close(hold[1]);
    FAIL() << "the squatter could not connect: " << squatter.get();
  }
  EXPECT_EQ(SendRaw(p, EventBytes("ROO", "root still gets in", "ROOT")), "ACK");
  int admin = RunAs(
      "tavoadmin", [p] { return SendRaw(p, EventBytes("ADM", "so does another user", "TAVOADMIN")) == "ACK" ? 0 : 1; });
  EXPECT_EQ(admin, 0);
  ::close(hold[1]);
  EXPECT_EQ(squatter.get(), 0);
  for (int fd : {ready[0], ready[1], hold[0]}) ::close(fd);
}

// The sending machine a waiter reads is where the event came from.
TEST_F(RelayFaults, TheSendingMachineIsTheSendersNotTheRecordsClaim) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "the test user is missing";
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
  StartRelay(0);
  auto waiter = WaitFor("MCH", 30);
  ASSERT_TRUE(WaiterPresent("MCH "));
  std::string forged = EventBytes("MCH", "from elsewhere", "TAVOUSER");
  auto* m = reinterpret_cast<common::TV_EVENT_MESSAGE*>(forged.data());
  std::memset(m->caFromWorkMachine, 0, sizeof m->caFromWorkMachine);
  std::strcpy(m->caFromWorkMachine, "FORGEDHOST");
  const platform::WORD p = port();
  Received r;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(RunAs("tavouser", [&] { return SendRaw(p, forged) == "ACK" ? 0 : 1; }), 0);
    if (waiter.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  r = waiter.get();
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(r.machine, platform::ComputerName());
}

// Every event written into the area counts, also while the schedule
// service's plug-in acknowledges each one.
TEST_F(RelayFaults, EventsTheSchedulePlugInAcknowledgesAreCounted) {
  StartRelay(0);
  platform::Event plugin = platform::CreateEvent(true, false, common::kEventWaitPlansvc);
  platform::Event ack = platform::CreateEvent(true, false, common::kEventWaitPlansvcAck);
  ASSERT_TRUE(plugin && ack);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      if (platform::WaitForSingleObject(plugin, 100) != platform::WAIT_OBJECT_0) continue;
      plugin.Reset();
      ack.Set();
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SendRaw(port(), EventBytes("PLG", "for the plug-in", "ROOT")), "ACK");
  done = true;
  reader.join();
  EXPECT_EQ(relay().delivered(), 3u);
}

}  // namespace
}  // namespace tvtest
