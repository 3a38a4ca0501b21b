// The commit-message rule (docs/HACKING.md, "Commit messages") as
// scripts/commit-lint checks it, over a throwaway repository: each commit
// that breaks it is named with what it breaks, the others are not.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/machine_root.h"

namespace {

// A u8 literal is a char8_t array in C++20 and does not convert to std::string. The cast leaves
// the UTF-8 bytes as they are.
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

std::string SourceDir() { return TAVO_SOURCE_ROOT; }

// Runs a shell command line; its output and errors in *out, its exit code
// as the result (-1 when it did not exit).
int RunShell(const std::string& command, std::string* out) {
  // The redirection binds to the last command of the line, so in Lint's "cd ... && ..." it covers
  // the script.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  // Callers reuse one string for several runs, so the previous run's output has to go first.
  out->clear();
  while (std::fgets(buf, sizeof buf, p) != nullptr) *out += buf;
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fault is looked for as a part of the line the lint prints for that commit, not as the whole
// line.
struct Case {
  const char* name;
  std::string message;
  const char* fault;  // what the lint says of it; nullptr: nothing
};

// n counts copies of s, not bytes: 60 copies of a three-byte character make 180 bytes.
std::string Repeat(const std::string& s, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += s;
  return all;
}

// Most limits are tried from both sides: a title of 71 characters passes, one of 72 fails. The
// Japanese cases tell characters from columns: the title has 9 + 60 = 69 characters and passes
// although it is 129 columns wide, while 51 double-width characters in a body line count as 102
// columns and fail.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"good", "Keep the queue file's header when a write fails\n\nThe header was lost when the disk filled up.\n",
       nullptr},
      {"prefix and a long URL",
       "Planner: the calendar window keeps its year\n\nSee https://example.org/" + Repeat("long/", 30) + "\n", nullptr},
      {"quoted output",
       "Name the file a load refused\n\nThe load said:\n\n    " + Repeat("x", 120) + "\n> " + Repeat("y", 120) + "\n",
       nullptr},
      {"title only", "Drop an unused declaration\n", nullptr},
      {"title of 71", Repeat("a", 71) + "\n\nWhy.\n", nullptr},
      {"Japanese title", U8(u8"Planner: ") + Repeat(U8(u8"終"), 60) + "\n", nullptr},
      {"title of 72", Repeat("a", 72) + "\n\nWhy.\n", "title of 72 characters"},
      {"final period", "Keep the queue file's header.\n\nWhy.\n", "title ends in a period"},
      {"no blank line", "Keep the queue file's header\nbecause it was lost\n", "second line not blank"},
      {"wide body line", "Wrap the body\n\n" + Repeat("b", 101) + "\n", "line 3 is 101 columns wide"},
      {"wide Japanese line", U8(u8"Wrap the body\n\nok\n") + Repeat(U8(u8"終"), 51) + "\n",
       "line 4 is 102 columns wide"},
      {"kept-out word", "Keep the queue file's header\n\nAs the draft said.\n", "names 'draft'"},
      {"empty title", "\n\nA body with no title.\n", "no title on the first line"},
  };
  return cases;
}

class CommitLintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SourceDir().empty());
    std::string out;
    ASSERT_EQ(RunShell(Git("init -q"), &out), 0) << out;
  }
  // The identity is given on the command line, so a commit works on a machine where git has no
  // user configured.
  std::string Git(const std::string& args) const {
    return "git -C " + dir_.path() + " -c user.name=Tester -c user.email=tester@example.org " + args;
  }
  // Commits the message as it stands; the new commit's short hash.
  std::string Commit(const std::string& message) {
    // The message travels in a file because its quotes and line breaks would not survive the shell
    // command line.
    const std::string file = files_.path() + "/message";
    tvtest::WriteFile(file, message);
    std::string out;
    // Nothing is staged, hence --allow-empty. Verbatim cleanup keeps leading blank lines and
    // trailing text; git's usual cleanup would repair the very faults some cases are about.
    EXPECT_EQ(RunShell(Git("commit -q --allow-empty --allow-empty-message --cleanup=verbatim -F " + file), &out), 0)
        << out;
    EXPECT_EQ(RunShell(Git("rev-parse --short=10 HEAD"), &out), 0) << out;
    return out.substr(0, out.find('\n'));
  }
  // The word list is set here, and the "kept-out word" case depends on it holding "draft".
  int Lint(const std::string& args, std::string* out) const {
    return RunShell("cd " + dir_.path() + " && TAVO_COMMIT_WORDS=draft " + SourceDir() + "/scripts/commit-lint " + args,
                    out);
  }

  tvtest::TempDir dir_;
  tvtest::TempDir files_;
};

TEST_F(CommitLintTest, NamesEachCommitThatBreaksTheRule) {
  std::vector<std::string> hashes;
  // One commit a case, in order, so hashes[i] belongs to Cases()[i].
  for (const Case& c : Cases()) hashes.push_back(Commit(c.message));
  std::string out;
  EXPECT_EQ(Lint("HEAD", &out), 1) << out;
  for (size_t i = 0; i < Cases().size(); ++i) {
    const Case& c = Cases()[i];
    const auto at = out.find(hashes[i] + " ");
    if (c.fault == nullptr) {
      EXPECT_EQ(at, std::string::npos) << c.name << " is named:\n" << out;
      continue;
    }
    // This has to stop the test: substr below throws when at is npos.
    ASSERT_NE(at, std::string::npos) << c.name << " is not named:\n" << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(c.fault), std::string::npos) << c.name << ": " << line;
  }
  EXPECT_NE(out.find(std::to_string(Cases().size()) + " commits checked"), std::string::npos) << out;
}

// With no range the last commit alone is read; a range reads its commits.
TEST_F(CommitLintTest, ReadsTheLastCommitUnlessGivenARange) {
  // This commit breaks the rule, so the clean result with no argument shows that only the newest
  // commit was read.
  Commit("Keep the queue file's header.\n");
  const std::string good = Commit("Keep the queue file's header\n");
  std::string out;
  EXPECT_EQ(Lint("", &out), 0) << out;
  EXPECT_EQ(Lint("HEAD~1..HEAD", &out), 0) << out;
  const std::string bad = Commit("Keep the queue file's header\nat once\n");
  EXPECT_EQ(Lint("", &out), 1) << out;
  EXPECT_NE(out.find(bad + " "), std::string::npos) << out;
  EXPECT_EQ(Lint("HEAD~2..HEAD~1", &out), 0) << out;
  // A lone revision takes in its ancestors too: HEAD~1 is the good commit, and the failure comes
  // from the first one.
  EXPECT_EQ(Lint("HEAD~1", &out), 1) << out;
  EXPECT_EQ(out.find(good), std::string::npos) << out;
  EXPECT_EQ(Lint("no-such-rev..HEAD", &out), 2) << out;
}

}  // namespace
