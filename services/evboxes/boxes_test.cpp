// The server-side box modules run in a module host as the event manager
// server runs them, each given its box's own save elements in the order
// the box plug-in writes them.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/evdef/box_properties.h"
#include "platform/eventlog/eventlog.h"
#include "services/evboxes/testing/box_call.h"
#include "tests/support/require.h"
#include "tests/support/service_fixture.h"

namespace {

using evsrv::ModuleHost;
using evtest::BoxCall;
using evtest::CheckCondition;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the test goes on.
void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// This account has to exist on the test machine; CommandBoxTest checks for it in SetUp.
constexpr char kOwner[] = "tavouser";

// ---- file text ---------------------------------------------------------------------------------

class FileTextBoxTest : public tvtest::MachineRootTest {
 protected:
  // With kind 0 the text is taken as characters, with kind 1 as hexadecimal digits. The last 0
  // lets the text stand anywhere; the test of a fixed position passes 1 there, with the offset in
  // third place.
  static std::vector<std::string> Anywhere(const std::string& path, const std::string& text, int kind = 0) {
    return evbox::Elements(evbox::FileTextProps{path, kind, 0, text, 0});
  }
};

TEST_F(FileTextBoxTest, FiresOnTheFirstNewLineHoldingTheText) {
  struct Case {
    const char* what;
    std::string before;               // the file when the wait begins ("-": none)
    std::vector<std::string> writes;  // appended after the wait began ("!": cut the file first)
    std::string line;                 // the result line
  };
  // In the second case the searched word itself is split over two writes, so the box has to keep
  // the unfinished line and join it: "half an ER" and "ROR line" make one result, and "next" is
  // not part of it.
  const Case cases[] = {
      {"text already there does not count", "ERROR old\n", {"fine\n", "an ERROR now\n"}, "an ERROR now"},
      {"a line completed by a later write", "", {"half an ER", "ROR line\nnext\n"}, "half an ERROR line"},
      {"a file made after the wait began", "-", {"x ERROR y\n"}, "x ERROR y"},
      {"a file cut short is read from its start", "long text before the cut\n", {"!", "ERROR\n"}, "ERROR"},
      {"the first of two lines", "", {"1 ERROR\n2 ERROR\n"}, "1 ERROR"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = tmp() + "/log" + std::to_string(n++);
    // An empty before still creates the file; only "-" leaves it missing.
    if (c.before != "-") std::ofstream(path) << c.before;
    BoxCall call(Anywhere(path, "ERROR"));
    ASSERT_EQ(call.Start(BinDir(), "tvevftext"), "");
    // The trace shows that the wait has begun. Writing earlier could make the new text count as
    // text that was already there.
    ASSERT_TRUE(call.WaitTrace("監視開始"));
    for (const std::string& w : c.writes) {
      // The cut has to be noticed before the next write. The new content is 6 bytes against 25
      // before the cut, so a box reading on from its old position would not see it.
      if (w == "!") std::ofstream(path, std::ios::trunc).flush();
      else Append(path, w);
      if (w == "!") {
        ASSERT_FALSE(call.WaitDone(100));  // nothing to find yet
      }
    }
    ASSERT_TRUE(call.WaitDone());
    ASSERT_EQ(call.outcome(), ModuleHost::Outcome::kReturned);
    EXPECT_EQ(call.result().code, EM_EVT_OCCURRED);
    EXPECT_EQ(call.result().result_count, 1u);
    // The result is the whole line without its line end, not just the text searched for.
    EXPECT_EQ(call.result().results, std::vector<std::string>{c.line});
  }
}

TEST_F(FileTextBoxTest, AFileNamedInJapaneseIsWatched) {
  // The box's path is CP932 as the definition holds it; the file is named
  // on disk in the system's characters (UTF-8 here).
  const std::string disk = tmp() + "/" + reinterpret_cast<const char*>(u8"記録.log");
  std::ofstream(disk) << "start\n";
  BoxCall call(Anywhere(tmp() + "/記録.log", "ERROR"));
  ASSERT_EQ(call.Start(BinDir(), "tvevftext"), "");
  ASSERT_TRUE(call.WaitTrace("監視開始"));
  // The append goes to the name on disk. A box that opened the definition's bytes unconverted
  // would watch another name and not fire.
  Append(disk, "an ERROR\n");
  ASSERT_TRUE(call.WaitDone());
  EXPECT_EQ(call.result().code, EM_EVT_OCCURRED);
  EXPECT_EQ(call.result().results, std::vector<std::string>{"an ERROR"});
}

TEST_F(FileTextBoxTest, BytesAnywhereOrContentAtAPosition) {
  const std::string bin = tmp() + "/data.bin";
  std::ofstream(bin) << std::string("\x01\x02\x03", 3);
  BoxCall bytes(Anywhere(bin, "0D0A", 1));
  ASSERT_EQ(bytes.Start(BinDir(), "tvevftext"), "");
  ASSERT_TRUE(bytes.WaitTrace("監視開始"));
  // The file holds 3 bytes, so "a" lands at offset 3, "b" at 4 and the carriage return at 5. One
  // byte of the pair is no match yet; the line feed of the next write completes it, and the result
  // is the offset of the first byte, 5.
  Append(bin, "ab\r");
  EXPECT_FALSE(bytes.WaitDone(100));
  Append(bin, "\ncd");  // completes the bytes across two writes
  ASSERT_TRUE(bytes.WaitDone());
  EXPECT_EQ(bytes.result().results, std::vector<std::string>{"5"});

  // At a position: only when the content comes there.
  const std::string text = tmp() + "/status.txt";
  std::ofstream(text) << "state=WAIT";
  // "state=" is 6 characters long, so offset 6 is where WAIT stands now and where DONE is
  // expected.
  BoxCall at(evbox::Elements(evbox::FileTextProps{text, 0, 6, "DONE", 1}));
  ASSERT_EQ(at.Start(BinDir(), "tvevftext"), "");
  ASSERT_TRUE(at.WaitTrace("監視開始"));
  // Each rewrite leaves the file at the 10 bytes it had, so the content at the offset decides and
  // not growth. Here DONE is at offset 0 and WAIT still at 6.
  std::ofstream(text) << "DONE  WAIT";  // at another offset
  EXPECT_FALSE(at.WaitDone(150));
  std::ofstream(text) << "state=DONE";
  ASSERT_TRUE(at.WaitDone());
  EXPECT_EQ(at.result().results, std::vector<std::string>{"6"});

  // Lines test the file name.
  for (const auto& [op, value, want] :
       {std::tuple{"1", text, 0u}, std::tuple{"1", text + "x", 1u}, std::tuple{"2", text + "x", 0u}}) {
    // Code 0 means that the condition holds and 1 that it does not. Item 2 is compared with the
    // watched path: equal to itself holds, equal to the path with an "x" added does not, and
    // unequal to that one holds.
    evtest::ConditionCall r =
        CheckCondition(BinDir(), "tvevftext", Anywhere(text, "x"), {"line"}, {"0", "2", op, value}, 0);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.code, want) << op << value;
  }
}

TEST_F(FileTextBoxTest, AStopEndsTheWaitAndMissingElementsAreAnError) {
  std::string path = tmp() + "/quiet";
  std::ofstream(path) << "nothing\n";
  BoxCall waiting(Anywhere(path, "ERROR"));
  ASSERT_EQ(waiting.Start(BinDir(), "tvevftext"), "");
  ASSERT_TRUE(waiting.WaitTrace("監視開始"));
  Append(path, "still nothing\n");
  // The appended line lacks the text, so the box must read it and keep waiting; only the stop
  // below ends the call.
  EXPECT_FALSE(waiting.WaitDone(200));
  waiting.Stop();
  ASSERT_TRUE(waiting.WaitDone());
  EXPECT_EQ(waiting.result().code, EM_EVT_NONE);
  EXPECT_TRUE(waiting.result().results.empty());

  // The three are a missing path, a missing text, and "0A0", whose odd number of digits does not
  // make whole bytes. The module still starts each time, and the error comes back as the box's
  // result code.
  for (const auto& params : {Anywhere("", "ERROR"), Anywhere(path, ""), Anywhere(path, "0A0", 1)}) {
    BoxCall bad(params);
    ASSERT_EQ(bad.Start(BinDir(), "tvevftext"), "");
    ASSERT_TRUE(bad.WaitDone());
    EXPECT_EQ(bad.result().code, 0x80000001u);
  }
}

// ---- service -----------------------------------------------------------------------------------

class ServiceBoxTest : public tvtest::LocalServiceManagerTest {
 protected:
  // Sends one control and returns once the service has reached the state it leads to, so that
  // steps do not overlap. 0 stands for a start, which is no control code. A failed ASSERT here
  // leaves only this helper, and the calling test runs on.
  void Control(const platform::ScHandle& h, platform::DWORD control) {
    if (control == 0) {
      ASSERT_EQ(platform::StartService(h), 0u);
      ASSERT_EQ(tvtest::WaitServiceState(h, platform::SERVICE_RUNNING), 0u);
      return;
    }
    platform::SERVICE_STATUS st{};
    ASSERT_EQ(platform::ControlService(h, control, &st), 0u);
    const platform::DWORD want = control == platform::SERVICE_CONTROL_STOP    ? platform::SERVICE_STOPPED
                                 : control == platform::SERVICE_CONTROL_PAUSE ? platform::SERVICE_PAUSED
                                                                              : platform::SERVICE_RUNNING;
    ASSERT_EQ(tvtest::WaitServiceState(h, want), 0u);
  }
};

// The box fires when the service comes to the state its operation leads
// to from another; it names the service by its display name.
TEST_F(ServiceBoxTest, FiresWhenTheServiceDoesTheOperation) {
  using platform::SERVICE_CONTROL_CONTINUE;
  using platform::SERVICE_CONTROL_PAUSE;
  using platform::SERVICE_CONTROL_STOP;
  struct Case {
    const char* what;
    int operation;
    bool running_at_start;
    std::vector<platform::DWORD> controls;  // 0 starts it
    std::size_t fires_after;                // the control after which it fires
  };
  // fires_after counts from 0. In the resume case the start (0) and the pause (1) must leave the
  // box waiting, and the continue (2) fires it. The last case passes through running after a
  // pause, which must not count as a start; only the start after the stop, control 3, does.
  const Case cases[] = {
      {"start", 0, false, {0}, 0},
      {"stop", 1, true, {SERVICE_CONTROL_STOP}, 0},
      {"pause", 2, true, {SERVICE_CONTROL_PAUSE}, 0},
      {"resume: not a plain start, a continue", 3, false, {0, SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE}, 2},
      {"start: not a continue", 0, true, {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_STOP, 0}, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "evbox" + std::to_string(n++);
    // The display name differs from the service name. The box is given the first, and the trace
    // awaited below carries the second, which shows that it found the service.
    const std::string display = "Box Test " + name;
    platform::ScHandle h = CreateTestService(name, display);
    ASSERT_TRUE(h.valid());
    if (c.running_at_start) Control(h, 0);
    BoxCall call(evbox::Elements(evbox::ServiceProps{display, c.operation}));
    ASSERT_EQ(call.Start(BinDir(), "tvevsvcbox"), "");
    ASSERT_TRUE(call.WaitTrace("監視開始 " + name));
    for (std::size_t i = 0; i < c.controls.size(); ++i) {
      Control(h, c.controls[i]);
      // Only controls before the firing one are checked here; the firing itself is awaited after
      // the loop.
      if (i < c.fires_after) {
        // The box has seen this state before the next change.
        ::usleep(150000);
        EXPECT_FALSE(call.Done()) << "fired after control " << i;
      }
    }
    ASSERT_TRUE(call.WaitDone());
    EXPECT_EQ(call.result().code, EM_EVT_OCCURRED);
    EXPECT_EQ(call.result().results, std::vector<std::string>{display});
    // The results of this cleanup are ignored, because the service may be stopped already, as it
    // is after the stop case.
    platform::SERVICE_STATUS st{};
    platform::ControlService(h, SERVICE_CONTROL_STOP, &st);
    tvtest::WaitServiceState(h, platform::SERVICE_STOPPED);
  }
}

TEST_F(ServiceBoxTest, AnUnknownServiceWaitsAndNoNameIsAnError) {
  // Operation 1 fires on a stop, so this also shows that a service which does not exist is not
  // taken for a stopped one.
  BoxCall unknown(evbox::Elements(evbox::ServiceProps{"no-such-service", 1}));
  ASSERT_EQ(unknown.Start(BinDir(), "tvevsvcbox"), "");
  ASSERT_TRUE(unknown.WaitTrace("監視開始 no-such-service 0"));
  EXPECT_FALSE(unknown.WaitDone(200));
  unknown.Stop();
  ASSERT_TRUE(unknown.WaitDone());
  EXPECT_EQ(unknown.result().code, EM_EVT_NONE);

  BoxCall none(evbox::Elements(evbox::ServiceProps{"", 0}));
  ASSERT_EQ(none.Start(BinDir(), "tvevsvcbox"), "");
  ASSERT_TRUE(none.WaitDone());
  EXPECT_EQ(none.result().code, 0x80000001u);
}

// ---- timer and command: run as the owner ---------------------------------------------------------

class CommandBoxTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    TV_REQUIRE(::getpwnam(kOwner) != nullptr) << "the test user " << kOwner << " is missing";
    // The scripts run as the owner and create their files here, so the folder is writable for
    // everyone. The chmod is needed because the umask cuts the mode given to mkdir. The parent
    // gets 0711, which lets the owner pass through without listing it.
    dir_ = tmp() + "/shared";
    ::mkdir(dir_.c_str(), 0777);
    ::chmod(dir_.c_str(), 0777);
    ::chmod(tmp().c_str(), 0711);
  }
  // A script that notes who runs it and exits with the number of its
  // runs so far (or with code, when given).
  std::string Script(const std::string& name, const std::string& code = "$n") {
    std::string path = dir_ + "/" + name + ".sh";
    // On the first run there is no count file, so cat fails quietly, echo supplies 0 and n becomes
    // 1. The default code is the literal "$n", which the shell expands: the third run exits with
    // 3. A fixed code such as "9" is the same on each run.
    std::ofstream(path) << "#!/bin/sh\nn=$(( $(cat " << dir_ << "/" << name << ".count 2>/dev/null || echo 0) + 1 ))\n"
                        << "echo $n > " << dir_ << "/" << name << ".count\nid -un >> " << dir_ << "/" << name
                        << ".who\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The script adds one line per run, so this text shows both the account and the number of runs.
  std::string Who(const std::string& name) { return tvtest::ReadFile(dir_ + "/" + name + ".who"); }
  std::string dir_;
};

TEST_F(CommandBoxTest, TheTimerRunsItsCommandUntilTheExitValueIsInRange) {
  // The accepted range is 3 to 4. Runs one and two exit with 1 and 2 and are repeated, the third
  // exits with 3 and fires, which leaves three lines in the who file.
  BoxCall call(evbox::Elements(evbox::TimerProps{Script("tick"), "", dir_, 50, 3, 4, 1, 1}));
  call.SetOwner(kOwner);
  ASSERT_EQ(call.Start(BinDir(), "tvevtimer"), "");
  ASSERT_TRUE(call.WaitDone());
  EXPECT_EQ(call.result().code, EM_EVT_OCCURRED);
  EXPECT_EQ(call.result().results, std::vector<std::string>{"3"});
  EXPECT_EQ(Who("tick"), "tavouser\ntavouser\ntavouser\n");

  // "終了値" against the lines' numbers, decimal or hexadecimal.
  for (const auto& [op, value, want] : {std::tuple{"1", "3", 0u}, std::tuple{"1", "h3", 0u}, std::tuple{"3", "2", 0u},
                                        std::tuple{"4", "3", 1u}, std::tuple{"1", "x", 1u}}) {
    // The box result under test is "3". Greater than 2 holds, less than 3 does not, and "h3" is
    // the same number in hexadecimal. "x" is no number, so its condition does not hold.
    evtest::ConditionCall r = CheckCondition(BinDir(), "tvevtimer", {}, {"3"}, {"0", "2", op, value}, 0);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.code, want) << op << " " << value;
  }

  // Out of range: it waits the retry interval and a stop ends it.
  BoxCall never(evbox::Elements(evbox::TimerProps{Script("never", "9"), "", dir_, 300, 0, 0, 1, 1}));
  never.SetOwner(kOwner);
  ASSERT_EQ(never.Start(BinDir(), "tvevtimer"), "");
  // Waiting for the exit value's trace makes sure that the command has run once, so the stop meets
  // the box between two runs.
  ASSERT_TRUE(never.WaitTrace("終了値 9"));
  never.Stop();
  ASSERT_TRUE(never.WaitDone());
  EXPECT_EQ(never.result().code, EM_EVT_NONE);
}

TEST_F(CommandBoxTest, TheCommandRunsAsTheOwnerWaitingOrNot) {
  BoxCall wait(evbox::Elements(evbox::CommandProps{Script("cmd", "7"), "", dir_, 2, 1}), 20, ITEMTYPE_ACTION);
  wait.SetOwner(kOwner);
  ASSERT_EQ(wait.Start(BinDir(), "tvevcmd"), "");
  ASSERT_TRUE(wait.WaitDone());
  // An action returns the command's exit code as its own code, unlike the event boxes above, which
  // return EM_EVT_OCCURRED and put the value in the results.
  EXPECT_EQ(wait.result().code, 7u);
  EXPECT_EQ(Who("cmd"), "tavouser\n");

  // Without waiting: 0 at once, the command goes on.
  const std::string slow = dir_ + "/slow.sh";
  std::ofstream(slow) << "#!/bin/sh\nsleep 1\nid -un > " << dir_ << "/slow.who\n";
  ::chmod(slow.c_str(), 0755);
  BoxCall go(evbox::Elements(evbox::CommandProps{slow, "", dir_, 3, 0}), 20, ITEMTYPE_ACTION);
  go.SetOwner(kOwner);
  ASSERT_EQ(go.Start(BinDir(), "tvevcmd"), "");
  // The script sleeps for a second before it writes, so an end within 900 ms shows that the box
  // did not wait for it.
  ASSERT_TRUE(go.WaitDone(900));
  EXPECT_EQ(go.result().code, 0u);
  // The command outlives the box call, so its output is polled for up to 5 seconds (50 times 100
  // ms).
  for (int i = 0; i < 50 && Who("slow").empty(); ++i) ::usleep(100000);
  EXPECT_EQ(Who("slow"), "tavouser\n");

  // A stop ends a command that is waited for; no owner is an error.
  BoxCall stopped(evbox::Elements(evbox::CommandProps{"/bin/sleep", "30", dir_, 2, 1}), 20, ITEMTYPE_ACTION);
  stopped.SetOwner(kOwner);
  ASSERT_EQ(stopped.Start(BinDir(), "tvevcmd"), "");
  ::usleep(200000);
  // The pause before this gives the command time to start. It would sleep for 30 seconds, so an
  // early end with EM_ACT_STOPPED comes from the stop and not from its exit.
  stopped.Stop();
  ASSERT_TRUE(stopped.WaitDone());
  EXPECT_EQ(stopped.result().code, EM_ACT_STOPPED);
  // SetOwner is left out on purpose here; the expected code is the one RunCommand sets when the
  // owner is empty.
  BoxCall nobody(evbox::Elements(evbox::CommandProps{"/bin/true", "", "", 2, 1}), 20, ITEMTYPE_ACTION);
  ASSERT_EQ(nobody.Start(BinDir(), "tvevcmd"), "");
  ASSERT_TRUE(nobody.WaitDone());
  EXPECT_EQ(nobody.result().code, 0x80000001u);
}

// ---- event log -----------------------------------------------------------------------------------

class EventLogBoxTest : public tvtest::MachineRootTest {};

TEST_F(EventLogBoxTest, FiresOnANewMatchingRecordWhichLinesTest) {
  platform::EventSource src;
  ASSERT_EQ(src.Register("", "TVTEST"), 0u);
  ASSERT_EQ(src.Report(1, 0, 0x10, {"written before the wait"}), 0u);  // an error, but old
  evbox::EventLogProps p;
  p.log = "Application";
  p.source = "tvtest";  // without regard to case
  p.type = 3;           // error
  p.description = "disk";
  BoxCall call(evbox::Elements(p));
  ASSERT_EQ(call.Start(BinDir(), "tvevlogbox"), "");
  ::usleep(300000);
  // Each of these two misses one criterion: the first has "disk" in its text but is a warning, the
  // second is an error without "disk". Only the third record below meets source, type and
  // description together.
  ASSERT_EQ(src.Report(2, 0, 0x10, {"disk warning"}), 0u);  // a warning
  ASSERT_EQ(src.Report(1, 0, 0x11, {"no match here"}), 0u);
  EXPECT_FALSE(call.WaitDone(400));
  ASSERT_EQ(src.Report(1, 0, 0x12, {"the disk is full"}), 0u);
  ASSERT_TRUE(call.WaitDone());
  EXPECT_EQ(call.result().code, EM_EVT_OCCURRED);
  ASSERT_EQ(call.result().results.size(), 1u);
  // The record comes back as a single result text, which the conditions below receive again as the
  // box's result.
  const std::string result = call.result().results[0];

  struct Case {
    std::string item, op, value;
    std::uint32_t want;
  };
  // The error type has a different number in each place: 1 when reported, 3 in the box's property,
  // 2 in a line's condition. Item 5 is the event number 0x12, so 18 and "h12" are both equal to it
  // and it is greater than 17. Item 9 is empty for this record, and item 10 differs from "x".
  const Case cases[] = {
      {"2", "1", "TVTEST", 0},
      {"2", "1", "OTHER", 1},
      {"4", "1", "2", 0},  // type: choice 2 is "エラー"
      {"4", "1", "0", 1},
      {"5", "1", "18", 0},
      {"5", "1", "h12", 0},
      {"5", "3", "17", 0},
      {"8", "1", "the disk is full", 0},
      {"9", "1", "", 0},
      {"10", "1", "x", 1},
  };
  for (const Case& c : cases) {
    evtest::ConditionCall r =
        CheckCondition(BinDir(), "tvevlogbox", evbox::Elements(p), {result}, {"0", c.item, c.op, c.value}, 0);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.code, c.want) << c.item << " " << c.op << " " << c.value;
  }
}

}  // namespace
