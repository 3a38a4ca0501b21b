// The ports tests give their own servers: processes that take ports side by
// side never get the same one, and none lies where the kernel hands out
// automatic ports (a connection's local port would take it).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/instance.h"

namespace {

TEST(TestPorts, ProcessesSideBySideNeverShareAPortAndNoneIsAnAutomaticOne) {
  constexpr int kProcesses = 8, kEach = 60;
  int go[2], out[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kProcesses; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char b;
      if (::read(go[0], &b, 1) != 0) ::_exit(3);  // all start together at the close
      std::string line;
      for (int i = 0; i < kEach; ++i) {
        int port = i % 4 == 3 ? tvtest::FreeUdpPort() : tvtest::FreeTcpPort();
        line += std::to_string(port) + "\n";
      }
      // Written whole (under PIPE_BUF) while the ports are still held, then
      // held a moment longer so that every process takes its own meanwhile.
      if (::write(out[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      ::usleep(500 * 1000);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(out[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  int auto_lo = 32768, auto_hi = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    ASSERT_EQ(std::fscanf(f, "%d %d", &auto_lo, &auto_hi), 2);
    std::fclose(f);
  }
  std::set<int> seen;
  std::size_t given = 0;
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    int port = std::stoi(all.substr(at, nl - at));
    at = nl + 1;
    ++given;
    EXPECT_GT(port, 0);
    EXPECT_TRUE(port < auto_lo || port > auto_hi) << port;
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " given twice";
  }
  EXPECT_EQ(given, static_cast<std::size_t>(kProcesses * kEach));
}

}  // namespace
