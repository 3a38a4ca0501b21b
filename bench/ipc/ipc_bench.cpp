// Round trips per second of the suite's named pipes beside plain sockets.
//
//   ipc_bench [--seconds S] [--count N] [--local | --remote]
//
// Local: a message-mode pipe \\.\pipe\ipc_bench with a server thread that
// echoes every message, beside a plain AF_UNIX SOCK_SEQPACKET echo, both in a
// machine root of their own under /tmp.
//
// Remote: two machines as network namespaces (10.250.0.1 and .2, nothing
// leaves them), hostd on machine B and an echo server process there serving
// both a message pipe and a plain TCP port. A pipe client on machine A opens
// \\MACHB\pipe\ipc_bench through hostd; the TCP client connects straight to
// 10.250.0.2. Needs root, `ip netns`, the hostd of this build (beside this
// program, or TAVO_BIN_DIR) and a running munged.
//
// Each measurement runs 64-byte and 4 KiB messages, one at a time (write,
// wait for the echo, compare it), for S seconds (default 2) or N round
// trips (default 1000000), whichever comes first, after a short warm-up.
// A measurement that stalls is cut off 30 s past its time.
//
// Internal mode, started on machine B:
//   ipc_bench --serve --ready-fd FD --pipe NAME --tcp-port PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/hostlink/transport.h"
#include "platform/pipe/pipe.h"
#include "platform/socket/socket.h"
#include "tests/support/netns.h"

namespace {

using platform::DWORD;
using platform::NamedPipe;
using platform::Socket;

constexpr const char* kPipeName = "ipc_bench";
constexpr int kTcpPort = 7301;  // inside machine B's namespace only
constexpr std::size_t kSizes[] = {64, 4096};
constexpr std::size_t kBufferSize = 65536;
constexpr int kWarmUp = 200;
constexpr int kStallGraceMs = 30000;

struct Options {
  double seconds = 2.0;
  std::uint64_t count = 1000000;
  bool local = true;
  bool remote = true;
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string DirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

// Calls `cancel` when the guard is still alive `limit_ms` after it was made,
// so a round trip that never completes ends instead of hanging the run.
class StallGuard {
 public:
  StallGuard(int limit_ms, std::function<void()> cancel)
      : stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this, limit_ms, cancel = std::move(cancel)] {
          pollfd p{stop_, POLLIN, 0};
          int r;
          while ((r = ::poll(&p, 1, limit_ms)) < 0 && errno == EINTR) {
          }
          if (r == 0) {
            fired_ = true;
            cancel();
          }
        }) {}
  ~StallGuard() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }
  bool fired() const { return fired_; }

 private:
  int stop_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// One round trip of `size` bytes: false with the reason when it failed.
using RoundTrip = std::function<bool(std::size_t size, std::string* error)>;

struct Rate {
  bool ok = false;
  double per_second = 0;
  double mean_us = 0;
};

Rate Measure(const std::string& label, std::size_t size, const Options& o, const RoundTrip& rt,
             const std::function<void()>& cancel) {
  Rate rate;
  std::string error;
  std::uint64_t ops = 0;
  double start = 0, elapsed = 0;
  bool ok = true;
  {
    StallGuard guard(static_cast<int>(o.seconds * 1000) + kStallGraceMs, cancel);
    for (int i = 0; i < kWarmUp && ok; ++i) ok = rt(size, &error);
    start = Now();
    double end = start + o.seconds;
    while (ok && ops < o.count) {
      ok = rt(size, &error);
      if (!ok) break;
      ++ops;
      if (Now() >= end) break;
    }
    elapsed = Now() - start;
    if (guard.fired()) error = "stalled, cut off";
  }
  if (!ok) {
    std::printf("%-36s %5zu B  failed: %s\n", label.c_str(), size, error.c_str());
    return rate;
  }
  rate.ok = true;
  rate.per_second = static_cast<double>(ops) / elapsed;
  rate.mean_us = elapsed * 1e6 / static_cast<double>(ops);
  std::printf("%-36s %5zu B  %10.0f ops/s  %8.2f us mean  (%llu round trips in %.2f s)\n", label.c_str(), size,
              rate.per_second, rate.mean_us, static_cast<unsigned long long>(ops), elapsed);
  return rate;
}

void PrintRatio(const char* what, std::size_t size, const Rate& a, const Rate& b) {
  if (!a.ok || !b.ok) return;
  std::printf("ratio %-44s %5zu B  %.3f\n", what, size, a.per_second / b.per_second);
}

// The message the client sends: a pattern that differs per size.
std::string Message(std::size_t size) {
  std::string m(size, '\0');
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>('a' + (i * 7 + size) % 26);
  return m;
}

bool CheckEcho(const std::string& sent, const char* got, std::size_t n, std::string* error) {
  if (n == sent.size() && std::memcmp(got, sent.data(), n) == 0) return true;
  *error = "echo differs (" + std::to_string(n) + " bytes back for " + std::to_string(sent.size()) + ")";
  return false;
}

// --- echo servers ---

// Echoes every message of a connected pipe until it breaks.
void PipeEcho(NamedPipe& pipe) {
  std::string buf(kBufferSize, '\0');
  for (;;) {
    DWORD n = 0, written = 0;
    if (pipe.Read(buf.data(), static_cast<DWORD>(buf.size()), &n) != 0) return;
    if (pipe.Write(buf.data(), n, &written) != 0) return;
  }
}

DWORD CreateEchoPipe(DWORD max_instances, NamedPipe* out) {
  return platform::CreateNamedPipe(std::string("\\\\.\\pipe\\") + kPipeName, platform::PIPE_ACCESS_DUPLEX,
                                   platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, max_instances,
                                   kBufferSize, kBufferSize, 0, out);
}

// Echoes what arrives on a connected socket: each message of a
// SOCK_SEQPACKET socket, each piece of a stream.
void SocketEcho(int fd) {
  std::string buf(kBufferSize, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::send(fd, buf.data() + done, static_cast<std::size_t>(n) - done, MSG_NOSIGNAL);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
  }
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The server process on machine B: the echo pipe (one client after the
// other, the next instance made before a client is served) and a TCP echo
// on `port`. Runs until killed.
int Serve(int ready_fd, int port) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.fd(), 4) != 0) {
    std::fprintf(stderr, "ipc_bench --serve: TCP port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  NamedPipe next;
  if (DWORD rc = CreateEchoPipe(platform::PIPE_UNLIMITED_INSTANCES, &next); rc != 0) {
    std::fprintf(stderr, "ipc_bench --serve: CreateNamedPipe: %u\n", rc);
    return 1;
  }
  std::thread tcp([&] {
    for (;;) {
      Socket c(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      SetNoDelay(c.fd());
      SocketEcho(c.fd());
    }
  });
  tcp.detach();
  [[maybe_unused]] ssize_t n = ::write(ready_fd, "ready\n", 6);
  ::close(ready_fd);
  for (;;) {
    NamedPipe pipe = std::move(next);
    DWORD rc = pipe.Connect();
    if (CreateEchoPipe(platform::PIPE_UNLIMITED_INSTANCES, &next) != 0) return 1;
    if (rc != 0 && rc != 535) continue;
    PipeEcho(pipe);
  }
}

// --- clients ---

RoundTrip PipeRoundTrip(NamedPipe* pipe) {
  return [pipe, buf = std::string(kBufferSize, '\0'), m64 = Message(64), m4k = Message(4096)](
             std::size_t size, std::string* error) mutable {
    const std::string& m = size == 64 ? m64 : m4k;
    DWORD written = 0, n = 0;
    if (DWORD rc = pipe->Write(m.data(), static_cast<DWORD>(m.size()), &written); rc != 0) {
      *error = "pipe write: " + std::to_string(rc);
      return false;
    }
    if (DWORD rc = pipe->Read(buf.data(), static_cast<DWORD>(buf.size()), &n); rc != 0) {
      *error = "pipe read: " + std::to_string(rc);
      return false;
    }
    return CheckEcho(m, buf.data(), n, error);
  };
}

// A plain socket round trip; for a stream the echo may come in pieces.
RoundTrip SocketRoundTrip(int fd, bool stream) {
  return [fd, stream, buf = std::string(kBufferSize, '\0'), m64 = Message(64), m4k = Message(4096)](
             std::size_t size, std::string* error) mutable {
    const std::string& m = size == 64 ? m64 : m4k;
    std::size_t done = 0;
    while (done < m.size()) {
      ssize_t w = ::send(fd, m.data() + done, m.size() - done, MSG_NOSIGNAL);
      if (w <= 0) {
        *error = std::string("send: ") + std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    std::size_t got = 0;
    do {
      ssize_t r = ::recv(fd, buf.data() + got, buf.size() - got, 0);
      if (r <= 0) {
        *error = r == 0 ? "connection closed" : std::string("recv: ") + std::strerror(errno);
        return false;
      }
      got += static_cast<std::size_t>(r);
    } while (stream && got < m.size());
    return CheckEcho(m, buf.data(), got, error);
  };
}

DWORD OpenPipeClient(const std::string& path, NamedPipe* out) {
  const DWORD access = platform::kPipeAccessRead | platform::kPipeAccessWrite;
  DWORD rc = platform::OpenNamedPipe(path, access, 0, out);
  for (int tries = 0; rc == 231 && tries < 10; ++tries) {  // busy: wait for an instance
    rc = platform::WaitNamedPipe(path, 10000);
    if (rc == 0) rc = platform::OpenNamedPipe(path, access, 0, out);
  }
  if (rc != 0) return rc;
  return out->SetReadMode(platform::PIPE_READMODE_MESSAGE);
}

// --- local and remote measurements ---

void RunLocal(const std::string& base, const Options& o) {
  std::string root = base + "/local";
  ::setenv("TAVO_MACHINE_ROOT", root.c_str(), 1);
  std::string run = platform::MachineRunDir();
  if (!platform::MakeDirs(run)) {
    std::printf("local: failed: cannot make %s\n", run.c_str());
    return;
  }

  // The pipe, its server thread serving one client.
  NamedPipe server;
  if (DWORD rc = CreateEchoPipe(1, &server); rc != 0) {
    std::printf("local: failed: CreateNamedPipe: %u\n", rc);
    return;
  }
  std::thread pipe_server([&server] {
    DWORD rc = server.Connect(30000);
    if (rc == 0 || rc == 535) PipeEcho(server);
  });
  NamedPipe client;
  DWORD rc = OpenPipeClient(std::string("\\\\.\\pipe\\") + kPipeName, &client);

  // The plain socket beside it, in the same run folder.
  std::string sock_path = run + "/ipc_bench.seqpacket";
  Socket listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", sock_path.c_str());
  ::unlink(sock_path.c_str());
  bool listening =
      ::bind(listener.fd(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 && ::listen(listener.fd(), 1) == 0;
  std::thread sock_server([&] {
    if (!listening) return;
    Socket c(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c.valid()) SocketEcho(c.fd());
  });
  Socket sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  bool connected = listening && ::connect(sock.fd(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;

  std::printf("local (this machine, echo server on its own thread)\n");
  if (rc != 0) std::printf("local pipe: failed: open: %u\n", rc);
  if (!connected) std::printf("local seqpacket: failed: %s\n", std::strerror(errno));
  RoundTrip pipe_rt = PipeRoundTrip(&client);
  RoundTrip sock_rt = SocketRoundTrip(sock.fd(), false);
  for (std::size_t size : kSizes) {
    Rate p, s;
    if (rc == 0) p = Measure("local pipe (message mode)", size, o, pipe_rt, [&] { client.Close(); });
    if (connected) s = Measure("local AF_UNIX SOCK_SEQPACKET", size, o, sock_rt, [&] { sock.ShutdownBoth(); });
    PrintRatio("local pipe / seqpacket", size, p, s);
  }

  client.Close();
  sock.ShutdownBoth();
  if (rc != 0) server.Close();  // no client came: end the server's wait
  pipe_server.join();
  if (!connected) listener.ShutdownBoth();
  sock_server.join();
}

void RunRemote(const std::string& base, const Options& o) {
  std::printf("remote (machine A to machine B, two network namespaces)\n");
  if (std::string why = tvtest::NetnsUnavailableReason(); !why.empty()) {
    std::printf("remote: skipped: %s\n", why.c_str());
    return;
  }
  std::string credential;
  if (!platform::MakeCredential("ipc_bench", &credential).ok()) {
    std::printf("remote: skipped: munged is not running (bash scripts/daemons start-test-deps)\n");
    return;
  }
  std::string self = SelfPath();
  if (std::getenv("TAVO_BIN_DIR") == nullptr) ::setenv("TAVO_BIN_DIR", DirName(self).c_str(), 1);
  std::string hostd = std::string(std::getenv("TAVO_BIN_DIR")) + "/hostd";
  if (::access(hostd.c_str(), X_OK) != 0) {
    std::printf("remote: skipped: no hostd at %s (build target hostd, or set TAVO_BIN_DIR)\n", hostd.c_str());
    return;
  }

  tvtest::TwoMachines m;
  std::string error;
  if (!m.Create(base + "/net", &error) || !m.StartHostd(1, &error) ||
      !m.StartReady(1,
                    {self, "--serve", "--ready-fd", "3", "--pipe", kPipeName, "--tcp-port", std::to_string(kTcpPort)},
                    &error) ||
      !m.Enter(0, &error)) {
    std::printf("remote: failed: %s\n", error.c_str());
    return;
  }
  hostd::InstallRemoteTransports();

  NamedPipe client;
  DWORD rc = OpenPipeClient(std::string("\\\\") + m.machine(1).name + "\\pipe\\" + kPipeName, &client);
  if (rc != 0) std::printf("remote pipe: failed: open: %u\n", rc);

  Socket tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kTcpPort);
  ::inet_pton(AF_INET, m.machine(1).address.c_str(), &a.sin_addr);
  bool connected = ::connect(tcp.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected) std::printf("remote tcp: failed: connect: %s\n", std::strerror(errno));
  SetNoDelay(tcp.fd());

  RoundTrip pipe_rt = PipeRoundTrip(&client);
  RoundTrip tcp_rt = SocketRoundTrip(tcp.fd(), true);
  for (std::size_t size : kSizes) {
    Rate p, t;
    if (rc == 0) p = Measure("remote pipe A->hostd B->pipe", size, o, pipe_rt, [&] { client.Close(); });
    if (connected) t = Measure("remote plain TCP A->B", size, o, tcp_rt, [&] { tcp.ShutdownBoth(); });
    PrintRatio("remote pipe via hostd / tcp", size, p, t);
  }
  client.Close();
  tcp.Close();
}

int Usage() {
  std::fprintf(stderr,
               "usage: ipc_bench [--seconds S] [--count N] [--local | --remote]\n"
               "  --seconds S  time per measurement (default 2, at most 60)\n"
               "  --count N    round trips per measurement at most (default 1000000)\n"
               "  --local      only the pipes and sockets of this machine\n"
               "  --remote     only the two-machine measurements\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Line by line, so the figures keep their order with hostd's log lines.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  int ready_fd = -1, port = -1;
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--seconds" && has_value) {
      o.seconds = std::atof(argv[++i]);
      if (!(o.seconds > 0 && o.seconds <= 60)) return Usage();
    } else if (a == "--count" && has_value) {
      o.count = std::strtoull(argv[++i], nullptr, 10);
      if (o.count == 0) return Usage();
    } else if (a == "--local") {
      o.remote = false;
    } else if (a == "--remote") {
      o.local = false;
    } else if (a == "--serve") {
      serve = true;
    } else if (a == "--ready-fd" && has_value) {
      ready_fd = std::atoi(argv[++i]);
    } else if (a == "--tcp-port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (a == "--pipe" && has_value) {
      ++i;  // the name is fixed; accepted so the command line says what is served
    } else {
      return Usage();
    }
  }
  if (serve) {
    if (ready_fd < 0 || port <= 0 || port > 65535) return Usage();
    return Serve(ready_fd, port);
  }
  if (!o.local && !o.remote) return Usage();

  char base_template[] = "/tmp/ipc_bench.XXXXXX";
  if (::mkdtemp(base_template) == nullptr) {
    std::perror("ipc_bench: mkdtemp");
    return 1;
  }
  std::string base = base_template;
  std::printf(
      "ipc_bench: %ld cores, %.1f s or %llu round trips per measurement, one message "
      "in flight\n",
      ::sysconf(_SC_NPROCESSORS_ONLN), o.seconds, static_cast<unsigned long long>(o.count));
  if (o.local) RunLocal(base, o);
  if (o.remote) RunRemote(base, o);
  ::nftw(base.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
