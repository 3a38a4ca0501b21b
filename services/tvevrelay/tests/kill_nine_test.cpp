// Kill -9 rounds of the relay's host, the operation service, while events
// stream to waiters on its machine: every event whose send was
// acknowledged reaches its waiter, and no event reaches it twice. Each
// waiter waits for its identifier again and again (also across the
// restarts); its sender sends its next event as soon as the waiter has the
// last one and waits again.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <iostream>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "tests/support/instance.h"

namespace tvtest {
namespace {

using Clock = std::chrono::steady_clock;

class RelayKillNine : public InstanceTest {
 protected:
  InstanceOptions Options() override {
    InstanceOptions o;
    const std::string port = std::to_string(FreeTcpPort());
    o.service_ini = "[EventInfo]\r\nPort=" + port + "\r\nSYS=ON\r\n";
    // Sends while the service is down fail soon; stamped ones carry their
    // stamp through the retries, so a copy the relay took before it died
    // is known for one.
    o.extra_suite_ini = "[EventInfo]\r\nPort=" + port +
                        "\r\nSYS=ON\r\n[Socket]\r\nErrorRetry=3\r\n"
                        "ErrorRetryInterval=1\r\nRecvTimeLimit=10\r\n[Win32API]\r\nAPIRetry=0\r\n";
    return o;
  }
  // The machine's event counter, as the installation makes it: without it
  // each stamped send waits out the counter's retries.
  void BeforeStart() override {
    platform::RegKey k;
    ASSERT_EQ(k.Open(platform::RegRoot::LocalMachine, platform::kProductKey, platform::KEY_ALL_ACCESS), 0u);
    ASSERT_EQ(k.SetDword("Event", 1), 0u);
  }
};

// The same with the library's retry settings left at their defaults, as a
// user has them: a sender whose answer a kill cut repeats its event over
// the restart.
class RelayKillAtWrites : public RelayKillNine {
 protected:
  InstanceOptions Options() override {
    InstanceOptions o;
    const std::string port = std::to_string(FreeTcpPort());
    o.service_ini = "[EventInfo]\r\nPort=" + port + "\r\nSYS=ON\r\n";
    o.extra_suite_ini = "[EventInfo]\r\nPort=" + port + "\r\nSYS=ON\r\n";
    return o;
  }
};

struct Channel {
  std::string id;
  std::mutex lock;
  std::vector<std::string> received;
  std::set<std::string> acked;
  std::set<std::string> refused;  // answered "not delivered"
  int unanswered = 0;
  std::atomic<bool> stop_sending{false};  // ends the sender after its send
};

bool Waiting(const std::string& id) {
  std::string padded = id;
  padded.resize(4, ' ');
  return static_cast<bool>(platform::OpenEvent(std::string(common::kEventWaiterPrefix) + padded));
}

// The waiter and the sender of one stream, until stop.
void StartStream(Channel* c, std::atomic<bool>& stop, std::vector<std::thread>& threads) {
  threads.emplace_back([c, &stop] {  // the waiter
    while (!stop) {
      char msg[65] = {}, got[5] = {};
      TAVO_DWORD r = TavoReceiveEvent(c->id.c_str(), nullptr, nullptr, nullptr, msg, got, 2);
      if (r == 0) {
        std::string text(msg, strnlen(msg, 64));
        text.erase(text.find_last_not_of(' ') + 1);
        std::lock_guard l(c->lock);
        c->received.push_back(text);
      } else if (r != 0x6000000Cu) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no relay at the moment
      }
    }
  });
  threads.emplace_back([c, &stop] {  // the sender
    for (int n = 0; !stop && !c->stop_sending; ++n) {
      std::size_t before;
      {
        std::lock_guard l(c->lock);
        before = c->received.size();
      }
      const auto until = Clock::now() + std::chrono::seconds(20);
      while (!stop && !Waiting(c->id) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stop) break;
      const std::string text = c->id + "-" + std::to_string(n);
      const bool ok = TavoSendEvent(nullptr, nullptr, c->id.c_str(), text.c_str()) == 0;
      {
        std::lock_guard l(c->lock);
        if (ok) {
          c->acked.insert(text);
        } else {
          c->refused.insert(text);
          ++c->unanswered;
        }
      }
      // The next one goes once the waiter has this one (or, unanswered,
      // after a moment in which it may still come).
      const auto wait = Clock::now() + std::chrono::seconds(ok ? 15 : 2);
      while (!stop && Clock::now() < wait) {
        {
          std::lock_guard l(c->lock);
          if (c->received.size() > before) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
}

// Kill rounds at random moments while a stream per identifier runs.
void KillRounds(Instance& instance, const std::vector<const char*>& ids, int rounds, unsigned seed) {
  TAVO_BOOL stamping = 0;
  TavoGetEventInfo(&stamping, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(stamping, 0) << "the library does not stamp its events";
  std::vector<std::unique_ptr<Channel>> channels;
  for (const char* id : ids) {
    channels.push_back(std::make_unique<Channel>());
    channels.back()->id = id;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // A failed round returns early: the streams end and are joined then too.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop, threads};
  for (auto& ch : channels) StartStream(ch.get(), stop, threads);
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1200));
    instance.KillDaemon("tvopsvc");
    const std::string e = instance.StartDaemon("tvopsvc");
    ASSERT_EQ(e, "") << "round " << round;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the last events arrive
  stop = true;
  for (auto& t : threads) t.join();
  threads.clear();
  std::size_t acked = 0;
  for (auto& ch : channels) {
    std::map<std::string, int> times;
    for (const std::string& m : ch->received) ++times[m];
    for (const auto& [m, n] : times) EXPECT_EQ(n, 1) << m << " delivered " << n << " times";
    for (const std::string& m : ch->acked) EXPECT_EQ(times.count(m), 1u) << m << " was acknowledged and never arrived";
    acked += ch->acked.size();
  }
  EXPECT_GT(acked, 100u) << "too little load to show anything";
  if (::testing::Test::HasFailure()) {
    for (const char* f : {"TAVOEVTD.LOG", "TAVOEVTS.LOG", "TAVOEVT.LOG", "LOG/TAVODLLE.log"}) {
      std::string text = ReadFile(instance.install() + "/" + f);
      if (text.size() > 6000) text = text.substr(text.size() - 6000);
      std::cerr << "---- " << f << "\n" << text << "\n";
    }
  }
}

TEST_F(RelayKillNine, TwentyRoundsLoseNoAcknowledgedEventAndDeliverNoneTwice) {
  KillRounds(instance(), {"KA"}, 20, 20261216);
}

// Streams of four identifiers: the senders a kill held back all send again
// at once after the restart, and their events reach the area within
// moments of each other, each to be read by its own waiter before the next
// is written over it.
TEST_F(RelayKillNine, FourStreamsLoseNoAcknowledgedEventAndDeliverNoneTwice) {
  KillRounds(instance(), {"KA", "KB", "KC", "KD"}, 15, 20261218);
}

// Waits up to limit_ms for the next change of one of names in folder (a
// watch made before); true when one came.
bool WaitModified(int watch, const std::vector<std::string>& names, int limit_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (Clock::now() < until) {
    pollfd p{watch, POLLIN, 0};
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      for (const std::string& name : names) {
        if (e->len > 0 && name == e->name) return true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

// Kills at the moments of a delivery where a crash can split what the
// relay keeps: at the first write of its bookkeeping for an event (before
// the delivery area is written), at the write of the duplicate record,
// at that write with the delivery area removed before the restart, so
// that the new relay makes a new one while the waiter waits on the old,
// and a moment after it (the answer cut) with the relay down for longer
// than the sender's error retries.
// Counted: acknowledged events that never arrived, events that arrived
// twice, and events the sender was told were not delivered that arrived.
void KillAtWrites(Instance& inst, int rounds) {
  TAVO_BOOL stamping = 0;
  TavoGetEventInfo(&stamping, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(stamping, 0) << "the library does not stamp its events";
  Channel channel;
  channel.id = "KB";
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop, threads};
  StartStream(&channel, stop, threads);
  const std::string log = inst.install() + "/LOG";
  const std::string area = platform::JoinPath(platform::MachineRunDir(), "evrelay", common::kMapEvent);
  const int kRounds = rounds;
  int at_moment = 0;
  std::mt19937 random(20261217);
  for (int round = 0; round < kRounds; ++round) {
    const int mode = round % 4;
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, log.c_str(), IN_MODIFY), 0) << log;
    std::vector<std::string> names{"TAVOEVTR.DAT"};
    if (mode == 0) names.push_back("TAVOEVTR.PND");
    if (WaitModified(watch, names, 20000)) ++at_moment;
    // Mode 3: a moment later, after the area's write and before the
    // answer, and down for longer than the sender's error retries.
    if (mode == 3) std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    inst.KillDaemon("tvopsvc");
    ::close(watch);
    if (mode == 2) ::unlink(area.c_str());
    if (mode == 3) std::this_thread::sleep_for(std::chrono::seconds(12));
    const std::string e = inst.StartDaemon("tvopsvc");
    ASSERT_EQ(e, "") << "round " << round;
    // A few events go through before the next kill.
    std::size_t got;
    {
      std::lock_guard l(channel.lock);
      got = channel.received.size();
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard l(channel.lock);
        if (channel.received.size() >= got + 3 || Clock::now() > until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The sender ends with its last send (its repeats included); then the
  // acknowledged events still on their way arrive.
  channel.stop_sending = true;
  threads[1].join();
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard l(channel.lock);
      std::set<std::string> got(channel.received.begin(), channel.received.end());
      bool all = true;
      for (const std::string& m : channel.acked) all = all && got.count(m) != 0;
      if (all || Clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  std::map<std::string, int> times;
  for (const std::string& m : channel.received) ++times[m];
  int lost = 0, twice = 0, refused_yet_delivered = 0;
  for (const auto& [m, n] : times) {
    if (n > 1) ++twice;
    EXPECT_EQ(n, 1) << m << " delivered " << n << " times";
  }
  for (const std::string& m : channel.acked) {
    if (times.count(m) == 0) ++lost;
    EXPECT_EQ(times.count(m), 1u) << m << " was acknowledged and never arrived";
  }
  for (const std::string& m : channel.refused) {
    if (times.count(m) != 0) ++refused_yet_delivered;
    EXPECT_EQ(times.count(m), 0u) << m << " was answered \"not delivered\" and arrived";
  }
  std::printf(
      "relay's host killed %d rounds (%d at a write of a delivery): acknowledged %zu, lost %d, "
      "twice %d, \"not delivered\" %zu, of them delivered %d\n",
      kRounds, at_moment, channel.acked.size(), lost, twice, channel.refused.size(), refused_yet_delivered);
  EXPECT_GE(at_moment, kRounds / 2) << "too few kills at the moments that matter";
  if (::testing::Test::HasFailure()) {
    for (const char* f : {"TAVOEVTD.LOG", "TAVOEVTS.LOG", "TAVOEVT.LOG", "LOG/TAVODLLE.log"}) {
      std::string text = ReadFile(inst.install() + "/" + f);
      if (text.size() > 6000) text = text.substr(text.size() - 6000);
      std::cerr << "---- " << f << "\n" << text << "\n";
    }
  }
}

TEST_F(RelayKillAtWrites, KillsAtTheDeliverysWritesLoseNoneRepeatNoneAndReportEachAsItWent) {
  KillAtWrites(instance(), 20);
}

// The same kills with the settings an installation ships (the relay's port
// only is the test's): they stamp the events, so that a copy the library
// sends again after a kill cut its answer is known and delivered once.
class RelayKillShipped : public InstanceTest {};

TEST_F(RelayKillShipped, TheShippedSettingsDeliverAnEventWhoseAnswerAKillCutOnce) { KillAtWrites(instance(), 8); }

}  // namespace
}  // namespace tvtest
