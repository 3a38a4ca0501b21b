/*
 * Checks which argument lists make ShowUsageIfAsked print, by pointing file descriptor 1 at a
 * temporary file during the call and comparing what arrived there.
 */
#include "commands/common/usage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* const kUsage[] = {"first line\r\n", "second line\r\n"};

// Runs the helper with standard output sent to a file; returns what it
// printed.
std::string Printed(const std::vector<const char*>& args, bool* shown) {
  std::vector<char*> argv = {const_cast<char*>("cmd")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  char path[] = "/tmp/usage_test.XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  // Text still buffered for the real output has to leave first; otherwise it would land in the
  // file and be taken for the helper's.
  std::fflush(stdout);
  int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
  ::dup2(fd, 1);
  *shown = tvcmd::ShowUsageIfAsked(static_cast<int>(argv.size()), argv.data(), kUsage);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string out;
  char buf[256];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);
  return out;
}

struct Case {
  std::vector<const char*> args;
  bool shown;
};

TEST(UsageTest, OnlyALoneHelpRequestPrintsTheUsage) {
  const Case kCases[] = {
      {{"/?"}, true},       {{}, false},      {{"/?", "more"}, false},  // the command reads its arguments instead
      {{"x", "/?"}, false}, {{"/??"}, false}, {{"?"}, false},
  };
  for (const Case& c : kCases) {
    std::string first = c.args.empty() ? "(none)" : c.args[0];
    // Starts as the opposite of the expected value, so the case fails if the helper's answer isn't
    // stored.
    bool shown = !c.shown;
    std::string out = Printed(c.args, &shown);
    EXPECT_EQ(shown, c.shown) << first << " of " << c.args.size();
    // The usage lines end in \r\n, but the output is expected with \n alone.
    EXPECT_EQ(out, c.shown ? "first line\nsecond line\n" : "") << first;
  }
}

}  // namespace
