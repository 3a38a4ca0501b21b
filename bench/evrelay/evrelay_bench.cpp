// Event relay figures:
//
//   evrelay_bench [--count N] [--local | --remote]
//
// Both modes use two machines made as network namespaces (MACHA: the
// server relay, MACHB: a running machine's relay, each a tvevrelay_host of
// this build). "local" sends on MACHB to its own relay and waits on MACHB;
// "remote" sends on MACHA (the server forwards to MACHB) and waits on MACHB.
// Reported per mode:
//   - events per second: N back-to-back TavoSendEvent calls, each
//     acknowledged;
//   - send-to-receive latency (median, p99) over N events: a waiter on
//     MACHB waits, the sender sends once the waiter waits, and the time is
//     taken from just before the send to the waiter's return (one host
//     clock for both namespaces);
//   - a bare authenticated TCP round trip to the same machine (connect,
//     credential frame, 175 bytes out, 4 bytes back), the floor under
//     every event sent by TCP.
// Needs root, `ip netns` and a running munged.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "platform/auth/auth.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "tests/support/netns.h"

namespace {

using platform::DWORD;

long long NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

std::string Bin() {
  const char* d = std::getenv("TAVO_BIN_DIR");
  if (d != nullptr) return d;
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::filesystem::path(self).parent_path().string() : ".";
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool ReadLine(int fd, std::string* line, int timeout_ms) {
  line->clear();
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    *line += c;
  }
  return false;
}

void Line(int fd, const std::string& s) {
  std::string l = s + "\n";
  if (::write(fd, l.data(), l.size()) < 0) return;
}

struct Figures {
  double events_per_s = 0;
  double median_us = 0, p99_us = 0;
  int lost = 0;
  double bare_us = 0;
};

void Print(const char* mode, const Figures& f, int n) {
  std::printf(
      "%-7s events/s %8.0f   latency median %8.0f us  p99 %8.0f us  (lost %d of %d)   "
      "bare authenticated TCP round trip %6.0f us\n",
      mode, f.events_per_s, f.median_us, f.p99_us, f.lost, n, f.bare_us);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 500;
  bool local = true, remote = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::atoi(argv[++i]);
    if (a == "--local") remote = false;
    if (a == "--remote") local = false;
  }
  if (std::string why = tvtest::NetnsUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/evrelay_bench.XXXXXX";
  std::string base = ::mkdtemp(tmpl);
  tvtest::TwoMachines m;
  std::string error;
  if (!m.Create(base, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  for (int i = 0; i < 2; ++i) {
    std::string install = base + "/" + m.machine(i).name + "-install";
    std::filesystem::create_directories(install);
    std::string keys = "[Socket]\nErrorRetry=0\nRecvTimeLimit=10\n[Win32API]\nAPIRetry=0\n[Debug]\nEvtTrace=0\n";
    Write(install + "/TAVO.INI", std::string("[Control]\nSERVER_NAME=") + (i == 0 ? "MACHA" : "MACHB") + "\n" + keys);
    Write(install + "/TVOPSVC.INI", keys);
    // Both machines known to each relay; without them no event would pass.
    const int known = m.RunAs(i, "", [install] {
      if (platform::WriteProductInfo(install, "07.20") != 0) return 1;
      for (const char* name : {"MACHA", "MACHB"}) {
        platform::RegKey k;
        if (k.Create(platform::RegRoot::LocalMachine, std::string(platform::kProductKey) + "\\MACHINE\\" + name) != 0)
          return 1;
      }
      return 0;
    });
    if (known != 0) {
      std::fprintf(stderr, "the machines were not registered on %s (%d)\n", m.machine(i).name.c_str(), known);
      return 2;
    }
    if (!m.StartReady(i, {Bin() + "/tvevrelay_host", i == 0 ? "1" : "0", install}, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
  }

  auto run = [&](int sender, const char* server) {
    Figures f;
    // Throughput: back-to-back acknowledged sends.
    int pt[2];
    if (::pipe2(pt, O_CLOEXEC) != 0) return f;
    m.RunAs(
        sender, "",
        [&, server] {
          long long t0 = NowNs();
          for (int i = 0; i < count; ++i) {
            if (TavoSendEvent(server, nullptr, "TP", "throughput") != 0) return 1;
          }
          Line(pt[1], std::to_string(NowNs() - t0));
          return 0;
        },
        600000);
    std::string l;
    if (ReadLine(pt[0], &l, 1000)) f.events_per_s = count / (std::stoll(l) / 1e9);
    ::close(pt[0]);
    ::close(pt[1]);

    // Latency: waiter on MACHB, sender told to send once the waiter waits.
    int ready[2], go[2], sent[2], got[2];
    if (::pipe2(ready, O_CLOEXEC) || ::pipe2(go, O_CLOEXEC) || ::pipe2(sent, O_CLOEXEC) || ::pipe2(got, O_CLOEXEC))
      return f;
    auto waiter = std::async(std::launch::async, [&] {
      return m.RunAs(
          1, "",
          [&] {
            for (int i = 0; i < count; ++i) {
              Line(ready[1], "r");
              char msg[65];
              DWORD r = TavoReceiveEvent("LAT", nullptr, nullptr, nullptr, msg, nullptr, 2);
              Line(got[1], r == 0 ? std::to_string(NowNs()) : "lost");
            }
            return 0;
          },
          900000);
    });
    auto sender_proc = std::async(std::launch::async, [&] {
      return m.RunAs(
          sender, "",
          [&, server] {
            std::string cmd;
            while (ReadLine(go[0], &cmd, 60000) && cmd == "go") {
              long long t = NowNs();
              TavoSendEvent(server, nullptr, "LAT", "latency");
              Line(sent[1], std::to_string(t));
            }
            return 0;
          },
          900000);
    });
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
      if (!ReadLine(ready[0], &l, 10000)) break;
      // The waiter is about to wait; give it the moment to block.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Line(go[1], "go");
      std::string s, g;
      if (!ReadLine(sent[0], &s, 30000) || !ReadLine(got[0], &g, 30000)) break;
      if (g == "lost") {
        ++f.lost;
        continue;
      }
      us.push_back((std::stoll(g) - std::stoll(s)) / 1000.0);
    }
    Line(go[1], "end");
    waiter.get();
    sender_proc.get();
    for (int fd : {ready[0], ready[1], go[0], go[1], sent[0], sent[1], got[0], got[1]}) ::close(fd);
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
      f.median_us = us[us.size() / 2];
      f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }

    // Bare authenticated round trip: a server on MACHB, the client on the sender's machine.
    int port_ready[2], result[2];
    if (::pipe2(port_ready, O_CLOEXEC) || ::pipe2(result, O_CLOEXEC)) return f;
    auto bare_server = std::async(std::launch::async, [&] {
      return m.RunAs(
          1, "",
          [&] {
            platform::TcpListener lis;
            if (lis.Listen(7301) != 0) return 1;
            Line(port_ready[1], "ok");
            for (int i = 0; i < count; ++i) {
              platform::Socket s;
              if (lis.Accept(&s, 30000) != 0) return 2;
              platform::AuthPeer peer;
              if (!platform::AuthAccept(s, platform::kEvRelayService, 10000, &peer).ok()) continue;
              char rec[175];
              if (platform::RecvAll(s.fd(), rec, sizeof rec, 10000) != 0) continue;
              // A lost ack ends the sender's round trips: its figure stays 0.
              (void)platform::SendAll(s.fd(), "ACK", 4, 10000);
            }
            return 0;
          },
          900000);
    });
    ReadLine(port_ready[0], &l, 10000);
    m.RunAs(
        sender, "",
        [&] {
          std::string target = m.machine(1).address;
          long long t0 = NowNs();
          for (int i = 0; i < count; ++i) {
            platform::Socket s;
            platform::ConnectOptions o;
            if (platform::ConnectTcp(target, 7301, o, &s) != 0) return 1;
            if (!platform::AuthConnect(s.fd(), platform::kEvRelayService, 10000).ok()) return 2;
            char rec[175] = {};
            char a[4];
            if (platform::SendAll(s.fd(), rec, sizeof rec) != 0 || platform::RecvAll(s.fd(), a, 4, 10000) != 0)
              return 3;
          }
          Line(result[1], std::to_string(NowNs() - t0));
          return 0;
        },
        900000);
    if (ReadLine(result[0], &l, 1000)) f.bare_us = std::stoll(l) / 1000.0 / count;
    bare_server.get();
    for (int fd : {port_ready[0], port_ready[1], result[0], result[1]}) ::close(fd);
    return f;
  };

  if (local) Print("local", run(1, "MACHB"), count);
  if (remote) Print("remote", run(0, "MACHA"), count);
  std::filesystem::remove_all(base);
  return 0;
}
