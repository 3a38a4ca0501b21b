// Twenty kill -9 rounds of the relay's host, the operation service, while
// events stream to a waiter on its machine: every event whose send was
// acknowledged reaches the waiter, and no event reaches it twice. The
// waiter waits for its identifier again and again (also across the
// restarts); the sender sends its next event as soon as the waiter has the
// last one and waits again. (One stream: the delivery area holds one event
// at a time, so events of other streams delivered in the same moment may
// be seen as the later one, restarts or not.)
#include <atomic>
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

#include "api/tavo.h"
#include "common/records/names.h"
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
    o.extra_suite_ini = "[EventInfo]\r\nPort=" + port + "\r\nSYS=ON\r\n[Socket]\r\nErrorRetry=3\r\n"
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

struct Channel {
  std::string id;
  std::mutex lock;
  std::vector<std::string> received;
  std::set<std::string> acked;
  int unanswered = 0;
};

bool Waiting(const std::string& id) {
  std::string padded = id;
  padded.resize(4, ' ');
  return static_cast<bool>(platform::OpenEvent(std::string(common::kEventWaiterPrefix) + padded));
}

TEST_F(RelayKillNine, TwentyRoundsLoseNoAcknowledgedEventAndDeliverNoneTwice) {
  TAVO_BOOL stamping = 0;
  TavoGetEventInfo(&stamping, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(stamping, 0) << "the library does not stamp its events";
  std::vector<std::unique_ptr<Channel>> channels;
  for (const char* id : {"KA"}) {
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
  for (auto& ch : channels) {
    Channel* c = ch.get();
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
      for (int n = 0; !stop; ++n) {
        std::size_t before;
        {
          std::lock_guard l(c->lock);
          before = c->received.size();
        }
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!stop && !Waiting(c->id) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stop) break;
        const std::string text = c->id + "-" + std::to_string(n);
        const bool ok = TavoSendEvent(nullptr, nullptr, c->id.c_str(), text.c_str()) == 0;
        {
          std::lock_guard l(c->lock);
          if (ok) c->acked.insert(text);
          else ++c->unanswered;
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
  std::mt19937 random(20261216);
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1200));
    instance().KillDaemon("tvopsvc");
    const std::string e = instance().StartDaemon("tvopsvc");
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
  if (HasFailure()) {
    for (const char* f : {"TAVOEVTD.LOG", "TAVOEVTS.LOG", "TAVOEVT.LOG", "LOG/TAVODLLE.log"}) {
      std::string text = ReadFile(instance().install() + "/" + f);
      if (text.size() > 6000) text = text.substr(text.size() - 6000);
      std::cerr << "---- " << f << "\n" << text << "\n";
    }
  }
}

}  // namespace
}  // namespace tvtest
