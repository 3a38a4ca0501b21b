// Test helper: runs one of the built commands as a child process with
// extra environment, collects its standard output and waits for its end
// (killing it after a generous time-out, so nothing is left running).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tvcmdtest {

struct Result {
  int status = -1;     // exit status, -1 when it did not end normally
  std::string out;     // standard output
  std::string err;     // standard error
  double seconds = 0;  // wall time
  bool timed_out = false;
};

inline double Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// env: "NAME=value" to set, "NAME" alone to remove. stdin is /dev/null.
inline Result Run(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}, double timeout_s = 60) {
  Result r;
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  // Messages are compared in UTF-8 whatever the test's own locale.
  std::vector<std::string> all = {"LC_ALL=C.UTF-8"};
  all.insert(all.end(), env.begin(), env.end());
  for (const std::string& e : all) {
    std::string name = e.substr(0, e.find('='));
    std::erase_if(envs, [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; });
    if (e.find('=') != std::string::npos) envs.push_back(e);
  }
  std::vector<char*> envp;
  envp.reserve(envs.size() + 1);
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  int efds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  if (::pipe2(efds, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, efds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  double start = Now();
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  ::close(efds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ::close(efds[0]);
    return r;
  }
  char buf[4096];
  bool open_out = true;
  bool open_err = true;
  while (open_out || open_err) {
    double left = timeout_s - (Now() - start);
    if (left <= 0) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    struct pollfd p[2] = {{open_out ? fds[0] : -1, POLLIN, 0}, {open_err ? efds[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left * 1000) + 1) <= 0) continue;
    if (p[0].revents != 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) open_out = false;
      else r.out.append(buf, static_cast<std::size_t>(n));
    }
    if (p[1].revents != 0) {
      ssize_t n = ::read(efds[0], buf, sizeof buf);
      if (n <= 0) open_err = false;
      else r.err.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  ::close(efds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.seconds = Now() - start;
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

inline std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// The line the console-command library prints for an exit code
// (CmdPrintCodeMessage), as the tests read it in UTF-8.
inline std::string CodeMessage(const char8_t* text, unsigned code, unsigned detail) {
  return U8(text) + U8(u8"(終了コード:") + std::to_string(code) + U8(u8" 詳細コード:") + std::to_string(detail) + ")\n";
}

// ジョブ as each character set spells it, for names that cross to the
// system.
struct JobWord {
  std::string utf8 = U8(u8"ジョブ");
  std::string euc = "\xA5\xB8\xA5\xE7\xA5\xD6";
  std::string cp932 = "\x83\x57\x83\x87\x83\x75";
};

}  // namespace tvcmdtest
