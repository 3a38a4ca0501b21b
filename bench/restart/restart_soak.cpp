// Kill -9 rounds of the operation service on a real instance, with work in
// flight across each restart, and the figures of what came through:
//
//   restart_soak waits  [--rounds N] [--waits W] [--dm 0|1] [--kills K] [--retries R]
//     An instance made by scripts/instance (in a network namespace of its
//     own) with QueueJobControl 1: each round starts W tvsubmit processes
//     that wait for their jobs on a queue running three at once, kills the
//     service while most of them are still queued and starts it again (K
//     times, a later kill while jobs the last restart renumbered are still
//     queued). R: the waiting tvsubmit's tries, one a second, while the
//     service is away or does not know the number.
//     Every waiting tvsubmit must end with its own job's exit code (the
//     codes differ from job to job), no job may run twice.
//
//   restart_soak relaykills [--rounds N] [--streams S] [--waiters W] [--least-ms A] [--most-ms B]
//     The same instance; S streams of W waiters each (threads of this
//     program) and a sender per stream that sends its next event once every
//     waiter has the last one; the service is killed every A to B ms (1000
//     to 3000, 150 rounds by default) at whatever moment that is. Every
//     acknowledged event must reach every waiter of its stream once.
//
//   restart_soak events [--rounds N] [--streams S] [--per-round K] [--calm 1]
//     An instance as the installation ships it (stamped events, the
//     machine's event counter) whose service hosts the event relay; S
//     waiters wait for their identifiers again and again while a sender per
//     waiter sends its next event as soon as the last one arrived. Each
//     round kills the service at a moment of a delivery (at the relay's
//     bookkeeping writes, with the delivery area gone, a moment after the
//     write with the service down past the sender's retries, or at a random
//     moment) and starts it again once K events went through. Every
//     acknowledged event must arrive once; an event answered "not
//     delivered" must not arrive. --calm 1: the same load with no kill.
//
// Each loop is bounded in count and time. The program prints one line of
// figures and ends with 0 when nothing went wrong, 1 when something did
// (the cases are printed before the figures), 2 when the run could not
// be made.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/path/path.h"
#include "platform/sync/sync.h"
#include "tests/e2e/road_support.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

namespace {

using Clock = std::chrono::steady_clock;

int IntOption(int argc, char** argv, const char* name, int fallback) {
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

template <typename Pred>
bool WaitUntil(Pred cond, int limit_ms, int step_ms = 20) {
  const auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return true;
}

// ---- waiting submissions across restarts ---------------------------------

int CountJobFiles(const std::string& folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) n += std::strncmp(e->d_name, "JOB", 3) == 0;
    ::closedir(d);
  }
  return n;
}

int SoakWaits(int rounds, int waits, int dm, int kills, int retries) {
  const std::string why = roadtest::EnterPrivateNetwork();
  if (!why.empty()) {
    std::fprintf(stderr, "no network of its own: %s\n", why.c_str());
    return 2;
  }
  tvtest::TempDir tmp;
  const std::string& dir = tmp.path();
  ::chmod(dir.c_str(), 0755);
  roadtest::Instance inst(dir);
  std::string error;
  if (!inst.Create(roadtest::InitInfoSetting("QueueJobControl", 1) +
                       roadtest::InitInfoSetting("UseOfDMOnCUI", static_cast<unsigned>(dm)) +
                       roadtest::QueueSettings({{"SQ", 3, 1}}),
                   &error) ||
      !inst.Start(&error)) {
    std::fprintf(stderr, "instance: %s\n", error.c_str());
    return 2;
  }
  // A waiting tvsubmit tries again each second until the service is back.
  inst.AppendSuiteIni("[TVSUBMIT]\r\nTvsubmitRetryCount=" + std::to_string(retries) + "\r\n");
  const std::string job = dir + "/job.sh";
  tvtest::WriteFile(job, "#!/bin/sh\necho \"$3\" >> \"$1/ran\"\nsleep \"$4\"\nexit \"$2\"\n");
  ::chmod(job.c_str(), 0755);
  inst.Environment();  // filled once, before the threads read it
  const std::string queue = inst.QueueDir() + "/SQ";
  const char* const kSeconds[] = {"0", "0.05", "0.1", "0.2", "0.3"};
  std::map<std::string, int> code_of;
  struct Wrong {
    std::string tag;
    int want;
    roadtest::Outcome got;
  };
  std::vector<Wrong> wrong;
  int ended_right = 0, kills_with_queued = 0, queued_at_kills = 0, kills_done = 0;
  std::mt19937 random(20261218);
  const auto began = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> tags(waits);
    std::vector<roadtest::Outcome> outcomes(waits);
    std::vector<std::thread> waiters;
    for (int k = 0; k < waits; ++k) {
      tags[k] = "r" + std::to_string(round) + "w" + std::to_string(k);
      // 1..200, never 255 (tvsubmit's own error end), different in a round.
      const int code = (round * 37 + k * 11) % 200 + 1;
      code_of[tags[k]] = code;
      waiters.emplace_back([&, k, code] {
        outcomes[k] = inst.Command({"tvsubmit", "/QUEUE:SQ", job, dir, std::to_string(code), tags[k], kSeconds[k % 5]},
                                   "", 240000, dir);
      });
    }
    // Killed once every submission is in (queued or run) and this round's
    // jobs have begun to run, with most of them still queued.
    const std::string prefix = "r" + std::to_string(round) + "w";
    auto ran_now = [&] {
      int n = 0;
      for (const std::string& t : Lines(Slurp(dir + "/ran"))) n += t.rfind(prefix, 0) == 0;
      return n;
    };
    WaitUntil([&] { return ran_now() > 0 && ran_now() + CountJobFiles(queue) >= waits; }, 30000, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    int queued = 0;
    for (int kill = 0; kill < kills; ++kill) {
      // A later kill of the round comes once some of the jobs the last
      // restart took back have run and others are still queued.
      if (kill > 0) {
        const int before = ran_now();
        WaitUntil([&] { return ran_now() > before || CountJobFiles(queue) <= 3; }, 30000, 5);
      }
      const int now_queued = CountJobFiles(queue);
      if (kill == 0) queued = now_queued;
      if (!inst.KillService(&error)) {
        std::fprintf(stderr, "round %d: kill: %s\n", round, error.c_str());
        for (auto& t : waiters) t.join();
        return 2;
      }
      ++kills_done;
      queued_at_kills += now_queued;
      kills_with_queued += now_queued > 3;
      if (!inst.Start(&error)) {
        std::fprintf(stderr, "round %d: start: %s\n", round, error.c_str());
        for (auto& t : waiters) t.join();
        return 2;
      }
    }
    for (auto& t : waiters) t.join();
    for (int k = 0; k < waits; ++k) {
      const roadtest::Outcome& o = outcomes[k];
      if (o.status == code_of[tags[k]] && o.output.find("\xB4\xD7\xB0") == std::string::npos &&
          o.output.find("\x83\x47\x83\x89\x81\x5B") == std::string::npos) {
        ++ended_right;
      } else {
        wrong.push_back({tags[k], code_of[tags[k]], o});
      }
    }
    std::fprintf(stderr, "round %d: %d queued at the kill, %zu wrong so far\n", round, queued, wrong.size());
  }
  std::map<std::string, int> runs;
  for (const std::string& t : Lines(Slurp(dir + "/ran"))) ++runs[t];
  int twice = 0, never = 0;
  for (const auto& [tag, code] : code_of) {
    if (runs[tag] > 1) {
      ++twice;
      std::printf("%s ran %d times\n", tag.c_str(), runs[tag]);
    }
    never += runs[tag] == 0;
  }
  for (const Wrong& w : wrong) {
    std::string out = w.got.output.substr(0, 400);
    std::printf("%s: wanted %d, ended %d%s: %s\n", w.tag.c_str(), w.want, w.got.status,
                w.got.timed_out ? " (did not end in time)" : "", out.c_str());
  }
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  std::printf(
      "waits: QueueJobControl 1, UseOfDMOnCUI %d: %d rounds, %d kill -9 of tvopsvc (%d with more "
      "than three jobs queued, %d queued in all), %zu waiting submissions, %d ended with their job's "
      "code, %zu ended wrongly, %d jobs run twice, %d never run, %ld s\n",
      dm, rounds, kills_done, kills_with_queued, queued_at_kills, code_of.size(), ended_right, wrong.size(), twice,
      never, seconds);
  inst.Stop();
  return wrong.empty() && twice == 0 && never == 0 ? 0 : 1;
}

// ---- acknowledged events across restarts --------------------------------

struct Channel {
  std::string id;
  std::mutex lock;
  std::vector<std::string> received;
  std::set<std::string> acked;
  std::set<std::string> refused;               // answered "not delivered"
  std::map<std::string, std::string> sent_in;  // the kill round a send began in
  std::atomic<bool> stop_sending{false};
};

// The kill round under way, for the cases printed at the end.
std::mutex g_round_lock;
std::string g_round = "before the first kill";

bool Waiting(const std::string& id) {
  std::string padded = id;
  padded.resize(4, ' ');
  return static_cast<bool>(platform::OpenEvent(std::string(common::kEventWaiterPrefix) + padded));
}

// The waiter and the sender of one stream, until stop.
void StartStream(Channel* c, std::atomic<bool>& stop, std::vector<std::thread>& threads) {
  threads.emplace_back([c, &stop] {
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
  threads.emplace_back([c, &stop] {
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
      std::string round;
      {
        std::lock_guard l(g_round_lock);
        round = g_round;
      }
      const bool ok = TavoSendEvent(nullptr, nullptr, c->id.c_str(), text.c_str()) == 0;
      {
        std::lock_guard l(c->lock);
        (ok ? c->acked : c->refused).insert(text);
        c->sent_in[text] = round;
      }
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

// Waits up to limit_ms for a change of one of names in the watched folder.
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
      for (const std::string& name : names)
        if (e->len > 0 && name == e->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

int SoakEvents(int rounds, int streams, int per_round, bool calm) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "an instance's daemons run as root\n");
    return 2;
  }
  tvtest::TempDir tmp;
  tvtest::Instance inst(tmp.path());
  std::string e = inst.Create();  // the shipped settings, the instance's own ports
  if (e.empty()) e = inst.Start();
  if (!e.empty()) {
    std::fprintf(stderr, "instance: %s\n", e.c_str());
    return 2;
  }
  TAVO_BOOL stamping = 0;
  TavoGetEventInfo(&stamping, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!stamping) {
    std::fprintf(stderr, "the shipped settings do not stamp events\n");
    return 2;
  }
  std::vector<std::unique_ptr<Channel>> channels;
  for (int s = 0; s < streams; ++s) {
    channels.push_back(std::make_unique<Channel>());
    channels.back()->id = "S" + std::string(1, static_cast<char>('A' + s % 26));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& c : channels) StartStream(c.get(), stop, threads);
  auto received = [&] {
    std::size_t n = 0;
    for (auto& c : channels) {
      std::lock_guard l(c->lock);
      n += c->received.size();
    }
    return n;
  };
  const std::string log = inst.install() + "/LOG";
  const std::string area = platform::JoinPath(platform::MachineRunDir(), "evrelay", common::kMapEvent);
  const char* const kModes[] = {"bookkeeping write", "duplicate record write", "area removed", "answer cut, down 12 s",
                                "random moment"};
  int at_write = 0;
  int result = 0;
  std::mt19937 random(20261219);
  const auto began = Clock::now();
  for (int round = 0; round < rounds && result == 0; ++round) {
    if (calm) {
      // The same load with no kill: what several streams show by themselves.
      const std::size_t got = received();
      WaitUntil([&] { return received() >= got + static_cast<std::size_t>(per_round); }, 60000);
      continue;
    }
    const int mode = round % 5;
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, log.c_str(), IN_MODIFY);
    std::vector<std::string> names{"TAVOEVTR.DAT"};
    if (mode == 0) names.push_back("TAVOEVTR.PND");
    if (mode == 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 1500));
    } else if (WaitModified(watch, names, 20000)) {
      ++at_write;
    }
    if (mode == 3) std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    {
      std::lock_guard l(g_round_lock);
      g_round = "round " + std::to_string(round) + " (" + kModes[mode] + ")";
    }
    inst.KillDaemon("tvopsvc");
    ::close(watch);
    if (mode == 2) ::unlink(area.c_str());
    if (mode == 3) std::this_thread::sleep_for(std::chrono::seconds(12));
    e = inst.StartDaemon("tvopsvc");
    if (!e.empty()) {
      std::fprintf(stderr, "round %d: start: %s\n", round, e.c_str());
      result = 2;
      break;
    }
    const std::size_t got = received();
    WaitUntil([&] { return received() >= got + static_cast<std::size_t>(per_round); }, 60000);
    std::fprintf(stderr, "round %d (%s): %zu received\n", round, kModes[mode], received());
  }
  // The senders end with their last sends; the acknowledged events still on
  // their way arrive.
  for (auto& c : channels) c->stop_sending = true;
  for (std::size_t i = 1; i < threads.size(); i += 2) threads[i].join();
  WaitUntil(
      [&] {
        for (auto& c : channels) {
          std::lock_guard l(c->lock);
          std::set<std::string> have(c->received.begin(), c->received.end());
          for (const std::string& m : c->acked)
            if (!have.count(m)) return false;
        }
        return true;
      },
      15000);
  stop = true;
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::size_t acked = 0, refused = 0, delivered = 0;
  int lost = 0, twice = 0, refused_delivered = 0, unknown = 0;
  for (auto& c : channels) {
    std::map<std::string, int> times;
    for (const std::string& m : c->received) ++times[m];
    delivered += c->received.size();
    for (const auto& [m, n] : times) {
      if (n > 1) {
        ++twice;
        std::printf("%s delivered %d times (sent in %s)\n", m.c_str(), n, c->sent_in[m].c_str());
      }
      if (!c->acked.count(m) && !c->refused.count(m)) {
        ++unknown;
        std::printf("%s arrived but was never sent on this stream\n", m.c_str());
      }
    }
    for (const std::string& m : c->acked)
      if (!times.count(m)) {
        ++lost;
        std::printf("%s acknowledged, never arrived (sent in %s)\n", m.c_str(), c->sent_in[m].c_str());
      }
    for (const std::string& m : c->refused)
      if (times.count(m)) {
        ++refused_delivered;
        std::printf("%s answered \"not delivered\", arrived\n", m.c_str());
      }
    acked += c->acked.size();
    refused += c->refused.size();
  }
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  std::printf(
      "events: shipped settings, %d stream(s)%s: %d kill -9 rounds of tvopsvc (%d at a write of a "
      "delivery), %zu acknowledged, %zu delivered, %d lost, %d delivered twice, %zu answered \"not "
      "delivered\" (%d of them arrived), %d foreign, %ld s\n",
      streams, calm ? ", no kill" : "", calm ? 0 : rounds, at_write, acked, delivered, lost, twice, refused,
      refused_delivered, unknown, seconds);
  if (result == 0 && (lost || twice || refused_delivered || unknown)) {
    result = 1;
    for (const char* f : {"TAVOEVTD.LOG", "TAVOEVTS.LOG", "TAVOEVT.LOG", "LOG/TAVODLLE.log"}) {
      std::string text = Slurp(inst.install() + "/" + f);
      if (text.size() > 6000) text = text.substr(text.size() - 6000);
      std::fprintf(stderr, "---- %s\n%s\n", f, text.c_str());
    }
  }
  inst.Stop();
  return result;
}

// ---- several waiters a stream, kills every one to three seconds -----------

struct Stream {
  std::string id;
  std::mutex lock;
  std::vector<std::vector<std::string>> received;  // per waiter
  std::set<std::string> acked;
  std::set<std::string> refused;
  std::atomic<bool> stop_sending{false};
  std::size_t least() {
    std::size_t n = SIZE_MAX;
    for (const auto& r : received) n = std::min(n, r.size());
    return n;
  }
};

int SoakRelayKills(int rounds, int streams, int waiters, int least_ms, int most_ms) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "an instance's daemons run as root\n");
    return 2;
  }
  tvtest::TempDir tmp;
  tvtest::Instance inst(tmp.path());
  std::string e = inst.Create();  // the shipped settings, the instance's own ports
  if (e.empty()) e = inst.Start();
  if (!e.empty()) {
    std::fprintf(stderr, "instance: %s\n", e.c_str());
    return 2;
  }
  TAVO_BOOL stamping = 0;
  TavoGetEventInfo(&stamping, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!stamping) {
    std::fprintf(stderr, "the shipped settings do not stamp events\n");
    return 2;
  }
  std::vector<std::unique_ptr<Stream>> all;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders, others;
  for (int s = 0; s < streams; ++s) {
    all.push_back(std::make_unique<Stream>());
    Stream* c = all.back().get();
    c->id = "W" + std::string(1, static_cast<char>('A' + s % 26));
    c->received.resize(static_cast<std::size_t>(waiters));
    for (int w = 0; w < waiters; ++w) {
      others.emplace_back([c, w, &stop] {
        while (!stop) {
          char msg[65] = {}, got[5] = {};
          TAVO_DWORD r = TavoReceiveEvent(c->id.c_str(), nullptr, nullptr, nullptr, msg, got, 2);
          if (r == 0) {
            std::string text(msg, strnlen(msg, 64));
            text.erase(text.find_last_not_of(' ') + 1);
            std::lock_guard l(c->lock);
            c->received[static_cast<std::size_t>(w)].push_back(text);
          } else if (r != 0x6000000Cu) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no relay at the moment
          }
        }
      });
    }
    senders.emplace_back([c, &stop] {
      for (int n = 0; !stop && !c->stop_sending; ++n) {
        std::size_t before;
        {
          std::lock_guard l(c->lock);
          before = c->least();
        }
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!stop && !Waiting(c->id) && Clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stop) break;
        const std::string text = c->id + "-" + std::to_string(n);
        const bool ok = TavoSendEvent(nullptr, nullptr, c->id.c_str(), text.c_str()) == 0;
        {
          std::lock_guard l(c->lock);
          (ok ? c->acked : c->refused).insert(text);
        }
        // The next one goes once every waiter has this one (or, not
        // acknowledged, after a moment in which it may still come).
        const auto wait = Clock::now() + std::chrono::seconds(ok ? 15 : 2);
        while (!stop && Clock::now() < wait) {
          {
            std::lock_guard l(c->lock);
            if (c->least() > before) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
  }
  std::mt19937 random(20261219);
  const auto began = Clock::now();
  int result = 0;
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(
        least_ms + static_cast<int>(random() % static_cast<unsigned>(most_ms - least_ms + 1))));
    inst.KillDaemon("tvopsvc");
    e = inst.StartDaemon("tvopsvc");
    if (!e.empty()) {
      std::fprintf(stderr, "round %d: start: %s\n", round, e.c_str());
      result = 2;
      break;
    }
    if (round % 10 == 9) std::fprintf(stderr, "round %d\n", round + 1);
  }
  for (auto& c : all) c->stop_sending = true;
  for (auto& t : senders) t.join();
  WaitUntil(
      [&] {
        for (auto& c : all) {
          std::lock_guard l(c->lock);
          for (const auto& r : c->received) {
            std::set<std::string> have(r.begin(), r.end());
            for (const std::string& m : c->acked)
              if (!have.count(m)) return false;
          }
        }
        return true;
      },
      15000);
  stop = true;
  for (auto& t : others) t.join();
  std::size_t acked = 0, delivered = 0;
  int lost = 0, twice = 0, refused_delivered = 0;
  for (auto& c : all) {
    acked += c->acked.size();
    for (std::size_t w = 0; w < c->received.size(); ++w) {
      std::map<std::string, int> times;
      for (const std::string& m : c->received[w]) ++times[m];
      delivered += c->received[w].size();
      for (const auto& [m, n] : times) {
        if (n > 1) {
          ++twice;
          std::printf("%s delivered %d times to waiter %zu\n", m.c_str(), n, w);
        }
        if (c->refused.count(m)) ++refused_delivered;
      }
      for (const std::string& m : c->acked) {
        if (!times.count(m)) {
          ++lost;
          std::printf("%s acknowledged, never reached waiter %zu\n", m.c_str(), w);
        }
      }
    }
  }
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  std::printf(
      "relay kills: shipped settings, %d stream(s) of %d waiter(s), kill -9 of tvopsvc every %d-%d ms: %d "
      "rounds, %zu acknowledged, %zu deliveries to waiters, %d lost, %d twice, %d answered \"not "
      "delivered\" that arrived, %ld s\n",
      streams, waiters, least_ms, most_ms, rounds, acked, delivered, lost, twice, refused_delivered, seconds);
  if (result == 0 && (lost || twice || refused_delivered)) {
    result = 1;
    for (const char* f : {"TAVOEVTD.LOG", "TAVOEVT.LOG", "LOG/TAVODLLE.log"}) {
      std::string text = Slurp(inst.install() + "/" + f);
      if (text.size() > 6000) text = text.substr(text.size() - 6000);
      std::fprintf(stderr, "---- %s\n%s\n", f, text.c_str());
    }
  }
  inst.Stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  // The instances take their programs from this build.
  ::setenv("TAVO_BIN_DIR", TAVO_E2E_BIN_DIR, 0);
  const int rounds = std::clamp(IntOption(argc, argv, "--rounds", 20), 1, 200);
  if (what == "waits")
    return SoakWaits(rounds, std::clamp(IntOption(argc, argv, "--waits", 30), 1, 100),
                     IntOption(argc, argv, "--dm", 1) != 0, std::clamp(IntOption(argc, argv, "--kills", 1), 1, 10),
                     std::clamp(IntOption(argc, argv, "--retries", 120), 10, 200));
  if (what == "events")
    return SoakEvents(rounds, std::clamp(IntOption(argc, argv, "--streams", 1), 1, 26),
                      std::clamp(IntOption(argc, argv, "--per-round", 10), 1, 1000),
                      IntOption(argc, argv, "--calm", 0) != 0);
  if (what == "relaykills")
    return SoakRelayKills(std::clamp(IntOption(argc, argv, "--rounds", 150), 1, 1000),
                          std::clamp(IntOption(argc, argv, "--streams", 4), 1, 26),
                          std::clamp(IntOption(argc, argv, "--waiters", 3), 1, 16),
                          std::clamp(IntOption(argc, argv, "--least-ms", 1000), 100, 10000),
                          std::clamp(IntOption(argc, argv, "--most-ms", 3000), 100, 10000));
  std::fprintf(stderr,
               "usage: restart_soak waits [--rounds N] [--waits W] [--dm 0|1] [--kills K] [--retries R]\n"
               "       restart_soak events [--rounds N] [--streams S] [--per-round K] [--calm 1]\n"
               "       restart_soak relaykills [--rounds N] [--streams S] [--waiters W] [--least-ms A] "
               "[--most-ms B]\n");
  return 2;
}
