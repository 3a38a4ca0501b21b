// What malformed API connections leave in the real tvopsvc of an instance:
// its resident memory (VmRSS), heap in use and threads after each step of
// a series of connections of one kind, beside a series of plain sessions.
// The kinds are what a fuzzer sends: no credential, a header cut short,
// an unknown request id, a body larger than the buffer, a sub-header or
// LOGON whose texts have no end, a body cut short, a refused LOGON, and
// random bytes after a LOGON.
//
//   malformed_bench [connections per kind, default 20000] [steps, default 5]
//                   [kinds: words their names begin with, default all]
//                   [connections at once, default 4]
// The kind "mixed" takes one of the others at random for each connection.
//
// The instance is made in a temporary folder from the programs beside
// this one (or TAVO_BIN_DIR), as the end-to-end tests make theirs.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/opsvcapi/waiting_queue.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/api_userinfo.h"
#include "libs/common/records/fields.h"
#include "platform/auth/auth.h"
#include "platform/socket/socket.h"
#include "tests/support/instance.h"

namespace {

using benchq::ProgramFolder;
using platform::DWORD;
using platform::WORD;
namespace tvapi = common::tvapi;

struct Figures {
  long rss_kb = 0, threads = 0, fds = 0;
  long heap_kb = 0, anon_kb = 0;  // resident: the main heap, other anonymous maps (thread arenas, stacks)
};

Figures Of(pid_t pid) {
  Figures f;
  {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    int where = 0;  // 1 heap, 2 anonymous, 0 other
    while (std::getline(maps, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 &&
          line.find(' ') != std::string::npos && line.find(':') > line.find(' ')) {
        const bool named = line.find('/') != std::string::npos || line.find('[') != std::string::npos;
        where = line.find("[heap]") != std::string::npos ? 1 : named ? 0 : 2;
      } else if (line.rfind("Rss:", 0) == 0) {
        const long kb = std::atol(line.c_str() + 4);
        if (where == 1) f.heap_kb += kb;
        else if (where == 2) f.anon_kb += kb;
      }
    }
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> f.rss_kb;
    else if (key == "Threads:") in >> f.threads;
    std::getline(in, key);
  }
  for (int fd = 0; fd < 65536; ++fd)
    if (::access(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), F_OK) == 0) ++f.fds;
  return f;
}

std::string Header(DWORD id, DWORD sub, DWORD data, DWORD mode = common::kTvapiModeApi) {
  common::TVAPI_REQUEST_HEADER h{id, sub, data, mode};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

std::string Logon(const std::string& user) {
  common::TvapiLogonRequest r{};
  common::SetFieldText(r.Server, ".");
  common::SetFieldText(r.User, user);
  common::SetFieldText(r.Computer, "FUZZ");
  common::SetFieldText(r.Program, "TvApi");
  common::SetFieldText(r.Version, "07.20");
  return Header(tvapi::LOGON, 0, sizeof r) + std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// One connection of a kind; what it sends, then it closes (reading what
// the server answers first, as a client that goes on would).
struct Kind {
  const char* name;
  bool authenticate;
  std::string (*bytes)(std::mt19937& rng);
};

std::string Random(std::mt19937& rng, std::size_t most) {
  std::string s(rng() % most, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A name of letters and digits, of 1 to most characters.
std::string Name(std::mt19937& rng, std::size_t most) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(1 + rng() % most, 'A');
  for (char& c : s) c = kLetters[rng() % 36];
  return s;
}

const Kind kKinds[] = {
    {"plain session", true,
     [](std::mt19937&) {
       DWORD job = 1;
       return Logon("root") + Header(tvapi::GETJOBINFO, 0, 4) + std::string(reinterpret_cast<char*>(&job), 4);
     }},
    {"no credential", false, [](std::mt19937& rng) { return Random(rng, 200); }},
    {"header cut short", true, [](std::mt19937&) { return Header(tvapi::LOGON, 0, 0).substr(0, 9); }},
    {"unknown request id", true, [](std::mt19937& rng) { return Header(0x7000000 | (rng() & 0xFFFF), 0, 0); }},
    {"body above the buffer", true, [](std::mt19937&) { return Header(tvapi::LOGON, 0, 0x7FFFFFFF); }},
    {"sub-header without ends", true,
     [](std::mt19937&) { return Header(tvapi::GETJOBINFO, 57, 4) + std::string(57, 'A') + "1234"; }},
    {"LOGON without ends", true,
     [](std::mt19937&) {
       return Header(tvapi::LOGON, 0, sizeof(common::TvapiLogonRequest)) +
              std::string(sizeof(common::TvapiLogonRequest), 'B');
     }},
    {"body cut short", true, [](std::mt19937&) { return Logon("root").substr(0, 40); }},
    {"refused LOGON", true, [](std::mt19937&) { return Logon("nobody-else\n\x1b]0;x\x07"); }},
    {"random after LOGON", true, [](std::mt19937& rng) { return Logon("root") + Random(rng, 3000); }},
    // Names that differ from connection to connection, as a fuzzer's do.
    {"LOGON, random server", true,
     [](std::mt19937& rng) {
       std::string r = Logon("root");
       common::TvapiLogonRequest* req = reinterpret_cast<common::TvapiLogonRequest*>(r.data() + 16);
       common::SetFieldText(req->Server, Name(rng, 15));
       return r;
     }},
    {"sub-header, random user", true,
     [](std::mt19937& rng) {
       common::TVAPI_SUB_HEADER sub{};
       common::SetFieldText(sub.ServerName, ".");
       common::SetFieldText(sub.UserName, Name(rng, 20));
       DWORD job = 1;
       return Header(tvapi::GETJOBINFO, 57, 4) + std::string(reinterpret_cast<const char*>(&sub), sizeof sub) +
              std::string(reinterpret_cast<char*>(&job), 4);
     }},
    {"GETUSERINFO, random names", true,
     [](std::mt19937& rng) {
       common::TvapiGetUserInfoRequest info{};
       info.Wanted = common::kUserInfoServerRights | (rng() % 2 ? common::kUserInfoGroup : 0);
       common::SetFieldText(info.ServerName, ".");
       common::SetFieldText(info.Name, Name(rng, 20));
       return Logon("root") + Header(tvapi::GETUSERINFO, 0, sizeof info) +
              std::string(reinterpret_cast<const char*>(&info), sizeof info);
     }},
};

bool Connect(WORD port, const Kind& k, std::mt19937& rng);

constexpr std::size_t kSingleKinds = sizeof kKinds / sizeof kKinds[0];
const Kind kMixed = {"mixed", true, nullptr};

bool Connect(WORD port, const Kind& given, std::mt19937& rng) {
  const Kind& k = given.bytes != nullptr ? given : kKinds[1 + rng() % (kSingleKinds - 1)];
  platform::Socket s;
  platform::ConnectOptions o;
  o.retry = platform::RetrySettings{0, 0, 0, 0};
  if (platform::ConnectTcp("127.0.0.1", port, o, &s) != 0) return false;
  if (k.authenticate) {
    if (!platform::AuthConnect(s.fd(), "tavo", 10000).ok()) return false;
  } else {
    platform::AuthNonce nonce;
    (void)platform::ReadAuthOpening(s.fd(), 10000, &nonce);
  }
  std::string out = k.bytes(rng);
  if (!out.empty()) (void)platform::SendAll(s.fd(), out.data(), out.size(), 10000);
  s.ShutdownSend();
  char buf[4096];
  std::size_t got = 0;
  // Whatever comes back until the server closes (or a second passes).
  while (platform::RecvSome(s.fd(), buf, sizeof buf, 1000, &got) == 0 && got > 0) {
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long per_kind = argc > 1 ? std::atol(argv[1]) : 20000;
  int steps = argc > 2 ? std::atoi(argv[2]) : 5;
  if (per_kind < 100) per_kind = 100;
  if (steps < 1) steps = 1;
  std::string probe;
  if (!platform::MakeCredential("probe", &probe).ok()) {
    std::fprintf(stderr, "munged is not running: every API connection is authenticated\n");
    return 2;
  }
  if (std::getenv("TAVO_BIN_DIR") == nullptr) ::setenv("TAVO_BIN_DIR", ProgramFolder().c_str(), 1);
  tvtest::TempDir dir;
  tvtest::Instance instance(dir.path());
  std::string e = instance.Create();
  if (e.empty()) e = instance.Start();
  if (!e.empty()) {
    std::fprintf(stderr, "instance: %s\n", e.c_str());
    return 1;
  }
  const WORD port = static_cast<WORD>(instance.api_port());
  const pid_t pid = instance.Pid("tvopsvc");
  const int at_once = argc > 4 && std::atoi(argv[4]) > 0 ? std::atoi(argv[4]) : 4;
  std::printf("malformed_bench: %ld connections per kind in %d steps, %d at once, tvopsvc of an instance\n", per_kind,
              steps, at_once);
  std::printf("%-26s %8s %10s %9s %9s %8s %6s %8s\n", "kind", "conns", "RSS kB", "heap kB", "anon kB", "threads", "fds",
              "failed");
  Figures f = Of(pid);
  std::printf("%-26s %8d %10ld %9ld %9ld %8ld %6ld\n", "(start)", 0, f.rss_kb, f.heap_kb, f.anon_kb, f.threads, f.fds);
  const std::string only = argc > 3 ? argv[3] : "";
  std::vector<const Kind*> kinds;
  for (const Kind& k : kKinds) kinds.push_back(&k);
  kinds.push_back(&kMixed);
  for (const Kind* kp : kinds) {
    const Kind& k = *kp;
    if (!only.empty() && only.find(std::string(k.name).substr(0, 6)) == std::string::npos) continue;
    long done = 0;
    std::atomic<long> failed{0};
    for (int step = 1; step <= steps; ++step) {
      const long until = per_kind * step / steps;
      std::vector<std::thread> threads;
      const long each = (until - done) / at_once;
      threads.reserve(at_once);
      for (int t = 0; t < at_once; ++t)
        threads.emplace_back([&, t] {
          std::mt19937 rng(static_cast<unsigned>(step * 16 + t));
          for (long i = 0; i < each; ++i)
            if (!Connect(port, k, rng)) ++failed;
        });
      for (auto& t : threads) t.join();
      done += each * at_once;
      // The server's idle threads end after their idle time; the figures
      // are taken once the connections are over.
      ::usleep(200000);
      f = Of(pid);
      std::printf("%-26s %8ld %10ld %9ld %9ld %8ld %6ld %8ld\n", k.name, done, f.rss_kb, f.heap_kb, f.anon_kb,
                  f.threads, f.fds, failed.load());
      std::fflush(stdout);
    }
  }
  instance.Stop();
  return 0;
}
