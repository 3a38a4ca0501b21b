// What a user meets at a terminal and in a shell on a whole instance made
// by scripts/instance: a job's output on the submitter's terminal, lines
// that end with LF alone, Japanese names, arguments and output that cross
// into the system in its own character set, and commands that speak the
// locale's character set (EUC-JP as well as UTF-8).
#include <iconv.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/tvmonitor/core/stdout_pager.h"
#include "platform/text/text.h"
#include "tests/e2e/road_support.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using roadtest::Instance;
using roadtest::Outcome;

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

const char kUser[] = "tavouser";
const char kUtf8[] = "LANG=C.UTF-8";
const char kEucJp[] = "LANG=ja_JP.EUC-JP";
const char kJaUtf8[] = "LANG=ja_JP.UTF-8";

// UTF-8 text in EUC-JP (the test's own texts are UTF-8).
std::string Euc(const std::string& utf8) {
  std::string cp932, euc;
  EXPECT_TRUE(platform::Utf8ToCp932(utf8, &cp932)) << utf8;
  iconv_t cd = iconv_open("EUC-JP", "CP932");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char* in = cp932.data();
  std::size_t in_left = cp932.size();
  std::string buf(cp932.size() * 2 + 8, '\0');
  char* out = buf.data();
  std::size_t out_left = buf.size();
  EXPECT_NE(iconv(cd, &in, &in_left, &out, &out_left), static_cast<std::size_t>(-1));
  iconv_close(cd);
  buf.resize(buf.size() - out_left);
  return buf;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = roadtest::EnterPrivateNetwork();
    TV_REQUIRE(why.empty()) << why;
    TV_REQUIRE(::getpwnam(kUser) != nullptr) << "no user tavouser (scripts/daemons start-test-deps makes it)";
    dir_ = tmp_.path();
    ::chmod(dir_.c_str(), 0755);
    inst_ = std::make_unique<Instance>(dir_);
    std::string error;
    ASSERT_TRUE(inst_->Create(roadtest::RightsSetting(kUser, {roadtest::ComputerName()}), &error)) << error;
    ASSERT_TRUE(inst_->Start(&error)) << error;
  }

  void TearDown() override { inst_.reset(); }

  // A script of the test's folder (or a folder below it), runnable by all.
  std::string Script(const std::string& path, const std::string& body) {
    std::string full = dir_ + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    ::chmod(std::filesystem::path(full).parent_path().c_str(), 0755);
    tvtest::WriteFile(full, "#!/bin/sh\n" + body);
    ::chmod(full.c_str(), 0755);
    return full;
  }

  Outcome Run(const std::vector<std::string>& argv, const std::vector<std::string>& settings, bool terminal = false) {
    return inst_->CommandWith(argv, kUser, settings, terminal, dir_);
  }

  tvtest::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<Instance> inst_;
};

// At a terminal the job's output and errors appear on it as the job wrote
// them, after the job number; piped, the same. The job's own output is a
// terminal then, as a program started from the shell sees.
TEST_F(TerminalTest, AJobWritesToTheSubmittersTerminal) {
  const std::string job = Script("talk.sh",
                                 "echo 'out 1'\n"
                                 "echo 'err 2' >&2\n"
                                 "if [ -t 1 ]; then echo 'out 3 tty'; else echo 'out 3 not a tty'; fi\n"
                                 "exit 4\n");
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    Outcome o = Run({"tvsubmit", "/VERBOSE", job}, {kUtf8}, terminal);
    ASSERT_FALSE(o.timed_out) << o.output;
    EXPECT_EQ(o.status, 4) << o.output;
    const std::size_t eol = o.output.find('\n');
    ASSERT_NE(eol, std::string::npos) << o.output;
    const long job_no = std::atol(o.output.c_str());
    EXPECT_GT(job_no, 0) << o.output;
    EXPECT_EQ(o.output.substr(0, eol), std::to_string(job_no));
    EXPECT_EQ(o.output.substr(eol + 1), std::string("out 1\nerr 2\nout 3 ") + (terminal ? "tty" : "not a tty") + "\n");
  }
  // /NOWAIT returns at once with the job number alone.
  Outcome n = Run({"tvsubmit", "/NOWAIT", "/VERBOSE", Script("quiet.sh", "exit 0\n")}, {kUtf8}, true);
  ASSERT_FALSE(n.timed_out);
  EXPECT_EQ(n.status, 0) << n.output;
  EXPECT_GT(std::atol(n.output.c_str()), 0) << n.output;
  EXPECT_EQ(n.output, std::to_string(std::atol(n.output.c_str())) + "\n");
}

// /NOWAIT returns at once, whenever its job starts: the job gets none of
// the submitter's descriptors, so a shell that takes the number through a
// pipe, $(tvsubmit /VERBOSE /NOWAIT ...), gets it alone and without waiting
// for the job's end, and nothing of the job reaches the submitter's
// terminal. Here the job always starts before tvsubmit has ended: its
// /CODE: file is a FIFO that the shell reads two seconds later.
TEST_F(TerminalTest, ANoWaitSubmitterGivesTheJobNoneOfItsDescriptors) {
  const std::string job = Script("busy.sh",
                                 "echo \"job says $2\"\n"
                                 "echo \"job errs $2\" >&2\n"
                                 "sleep 5\n"
                                 "touch \"$1/done.$2\"\n");
  // The jobs' user marks their ends here.
  const std::string marks = dir_ + "/marks";
  ASSERT_EQ(::mkdir(marks.c_str(), 0777), 0);
  ::chmod(marks.c_str(), 0777);
  constexpr int kRounds = 3;
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    const std::string tag = terminal ? "t" : "p";
    const std::string loop =
        "i=0; while [ $i -lt " + std::to_string(kRounds) +
        " ]; do i=$((i+1)); c=\"$1/code.$2$i\"; mkfifo \"$c\" || exit 9; (sleep 2; cat \"$c\" >/dev/null) &"
        " n=$(tvsubmit /VERBOSE /NOWAIT \"/CODE:$c\" \"$0\" \"$1\" \"$2$i\"); wait;"
        " if [ -e \"$1/done.$2$i\" ]; then echo \"late $i\"; fi; echo \"number $n\"; done";
    Outcome o = Run({"/bin/sh", "-c", loop, job, marks, tag}, {kUtf8}, terminal);
    ASSERT_FALSE(o.timed_out) << o.output;
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.output.find("job "), std::string::npos) << "the job wrote to the submitter's descriptors:\n"
                                                        << o.output;
    EXPECT_EQ(o.output.find("late"), std::string::npos) << "tvsubmit waited for the job's end:\n" << o.output;
    std::size_t numbers = 0;
    for (std::size_t at = 0; (at = o.output.find("number ", at)) != std::string::npos; at += 7) {
      EXPECT_GT(std::atol(o.output.c_str() + at + 7), 0) << o.output;
      ++numbers;
    }
    EXPECT_EQ(numbers, static_cast<std::size_t>(kRounds)) << o.output;
    // Every job ran (and has ended before the instance stops).
    for (int i = 1; i <= kRounds; ++i) {
      const std::string done = marks + "/done." + tag + std::to_string(i);
      for (int waited = 0; waited < 600 && ::access(done.c_str(), F_OK) != 0; ++waited) ::usleep(100000);
      EXPECT_EQ(::access(done.c_str(), F_OK), 0) << done;
    }
  }
}

// A shell reads the commands' lines as its own: no CR before the LF, and
// a command's last line ends.
TEST_F(TerminalTest, AShellReadsTheCommandsLines) {
  Outcome o = Run({"bash", "-c", "set -e; n=$(tvsubmit /VERBOSE /NOWAIT /bin/true); echo $((n+1))"}, {kUtf8});
  ASSERT_EQ(o.status, 0) << o.output;
  EXPECT_GT(std::atol(o.output.c_str()), 1) << o.output;
  EXPECT_EQ(o.output, std::to_string(std::atol(o.output.c_str())) + "\n");

  Outcome e = Run({"tvsubmit", "/BAD", "/bin/true"}, {kUtf8});
  EXPECT_EQ(e.output, U8(u8"オプションの指定が違います。(エラーコード:20000001)\n"));
}

// A Japanese-named script in a Japanese-named folder, given Japanese
// arguments and an environment value, runs and prints them as typed; its
// saved output reads right in the monitor's viewer.
TEST_F(TerminalTest, JapaneseNamesArgumentsAndOutputCrossAsTyped) {
  const std::string folder = dir_ + U8(u8"/作業場");
  const std::string job =
      Script(U8(u8"作業場/挨拶.sh"), "for a in \"$@\"; do echo \"$a\"; done\npwd\necho \"$AISATSU\"\n");
  Outcome o =
      Run({"tvsubmit", "/WORK:" + folder, job, U8(u8"こんにちは"), U8(u8"世界")}, {kUtf8, U8(u8"AISATSU=やあ")}, true);
  ASSERT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, U8(u8"こんにちは\n世界\n") + folder + "\n" + U8(u8"やあ\n"));

  // Kept on the server (/OUTPUT) and shown by the monitor's viewer in the
  // suite's CP932.
  Outcome v = Run({"tvsubmit", "/VERBOSE", "/OUTPUT", job, U8(u8"夜間")}, {kUtf8});
  ASSERT_EQ(v.status, 0) << v.output;
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.tmp", std::atol(v.output.c_str()));
  std::string saved;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(inst_->install(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (strcasecmp(it->path().filename().c_str(), name) == 0) saved = it->path();
  ASSERT_FALSE(saved.empty()) << "no saved output " << name;
  monitor::StdoutPager pager;
  ASSERT_EQ(pager.Open(saved), monitor::OpenResult::Ok);
  std::string cp932;
  ASSERT_TRUE(platform::Utf8ToCp932(U8(u8"夜間\n") + dir_ + "\n\n", &cp932));
  EXPECT_EQ(pager.text(), cp932);
}

// After cd out of a folder whose name has a wave dash (U+301C, which CP932
// can only give as the fullwidth tilde), the shell's OLDPWD has no faithful
// form: the job runs without it, a line on standard error names it, and
// the job number and the other variables are as before.
TEST_F(TerminalTest, AVariableWithoutAFaithfulFormIsLeftOutOfTheJob) {
  const std::string wavy = dir_ + U8(u8"/波\u301C線");
  std::filesystem::create_directories(wavy);
  ::chmod(wavy.c_str(), 0755);
  const std::string job = Script("env.sh", "echo \"old=${OLDPWD-unset} greet=$AISATSU\"\n");
  Outcome o = Run({"bash", "-c", "cd \"$1\" && cd .. && tvsubmit /VERBOSE \"$2\" 2>&1", "bash", wavy, job},
                  {kUtf8, U8(u8"AISATSU=やあ")});
  ASSERT_FALSE(o.timed_out) << o.output;
  EXPECT_EQ(o.status, 0) << o.output;
  const std::string said =
      U8(u8"環境変数の文字コードを変換できないため、ジョブの環境に含めません。(環境変数: OLDPWD)\n");
  ASSERT_EQ(o.output.substr(0, said.size()), said) << o.output;
  const std::string rest = o.output.substr(said.size());
  const long job_no = std::atol(rest.c_str());
  EXPECT_GT(job_no, 0) << o.output;
  EXPECT_EQ(rest, std::to_string(job_no) + "\n" + U8(u8"old=unset greet=やあ\n"));
}

// A Japanese UTF-8 locale, as an operator sets it, is there: the shell
// counts characters by it, and the commands print UTF-8.
TEST_F(TerminalTest, AJapaneseUtf8LocaleServesTheShellAndTheCommands) {
  locale_t probe = ::newlocale(LC_CTYPE_MASK, "ja_JP.UTF-8", static_cast<locale_t>(0));
  TV_REQUIRE(probe != static_cast<locale_t>(0)) << "no locale ja_JP.UTF-8 (scripts/setup makes it)";
  ::freelocale(probe);
  Outcome o = Run({"bash", "-c", U8(u8"x=挨拶; echo ${#x}; tvsubmit /BAD /bin/true")}, {kJaUtf8});
  EXPECT_EQ(o.output, U8(u8"2\nオプションの指定が違います。(エラーコード:20000001)\n"));
}

// Under an EUC-JP locale the commands print EUC-JP and take EUC-JP
// arguments; the job log then shows the name given.
TEST_F(TerminalTest, CommandsSpeakTheLocalesCharacterSet) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  Outcome e = Run({"tvsubmit", "/BAD", "/bin/true"}, {kEucJp}, true);
  EXPECT_EQ(e.output, Euc(U8(u8"オプションの指定が違います。(エラーコード:20000001)\n")));

  Outcome o = Run({"tvsubmit", "/VERBOSE", "/TITLE:" + Euc(U8(u8"挨拶")), "/bin/true"}, {kEucJp}, true);
  ASSERT_EQ(o.status, 0) << o.output;
  // The job log is the administrators' to read.
  Outcome log = inst_->CommandWith({"tvlog-list"}, "", {kEucJp}, false, dir_);
  ASSERT_EQ(log.status, 0) << log.output;
  EXPECT_NE(log.output.find(Euc(U8(u8"挨拶"))), std::string::npos) << log.output;
  EXPECT_NE(log.output.find(Euc(U8(u8"終了"))), std::string::npos) << log.output;
}

}  // namespace
