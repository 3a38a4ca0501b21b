// tvlauncher's start-up: the command line, TAVO.INI's keys, the icon
// pitch, the probe of the server against a client pipe played by the test
// (name changes, old servers, refusals, short, garbled and missing
// replies, a server that never answers, a busy pipe), the client folder,
// the icon set and the programs started.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gui/tvlauncher/bar_model.h"
#include "gui/tvlauncher/startup.h"
#include "gui/tvlauncher/test_hello_pipe.h"
#include "libs/common/records/client_pipe.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace launcher {
namespace {

// Gives 0 when fewer than four bytes are left at the offset, so a short record fails the
// comparison instead of being read past its end.
DWORD Word(const Bytes& b, std::size_t at) {
  DWORD w = 0;
  if (at + 4 <= b.size()) std::memcpy(&w, b.data() + at, 4);
  return w;
}
// Cuts the field at its first zero byte and keeps all n bytes when there is none, as with the
// program tag, which fills its field. The range must lie within the record.
std::string Text(const Bytes& b, std::size_t at, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(b.data()) + at, n);
  return s.substr(0, s.find('\0'));
}

class LauncherTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    // The base class comes first here and last in TearDown, so the product key and TAVO.INI are
    // made and used within its set-up.
    MachineRootTest::SetUp();
    ::setenv("TAVO_COMPUTER_NAME", "HOSTA", 1);
    platform::RegKey product;
    ASSERT_EQ(product.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO"), 0u);
    // Registered without a trailing slash; the start-up test expects RunStartup to add it.
    ASSERT_EQ(product.SetString("PathName", install_dir()), 0u);
    ASSERT_EQ(product.SetString("CurrentVersion", "07.20"), 0u);
    // MODE and Quorin are left out on purpose for the test of the written defaults. The folder
    // test compares this exact text with the copy in V71, so a change here must be made there too.
    tvtest::WriteFile(install_dir() + "/TAVO.INI", "[Control]\r\nSERVER_NAME=HOSTA\r\n");
  }
  void TearDown() override {
    ::unsetenv("TAVO_COMPUTER_NAME");
    MachineRootTest::TearDown();
  }
  // Stands in for what RunStartup has gathered before the probe. The computer and the default
  // server are both HOSTA, which makes the probe open the local pipe; the generation stays 0 until
  // a reply sets it.
  StartupState State(const std::string& given = "HOSTA") {
    StartupState s;
    s.computer = "HOSTA";
    s.user = "someone";
    s.given_server = s.current_server = given;
    s.install_folder = install_dir() + "/";
    return s;
  }
  // Shortens the waits so that silent and busy servers are tested quickly. max_attempts keeps its
  // default of 8, which the renaming case depends on.
  static ProbeOptions Quick() {
    ProbeOptions o;
    o.reply_timeout_ms = tvtest::TimeLimitMs(2000);
    o.busy_limit_ms = 300;
    o.busy_retry_ms = 50;
    return o;
  }
  // Makes a new channel per call, as the probe asks for one on every attempt and closes it after
  // the reply.
  static ChannelFactory Gateway() {
    return [] { return clientpipe::MakeGatewayChannel(); };
  }
};

TEST(LauncherCommandLine, ServerSwitch) {
  struct Case {
    const char* line;
    const char* given;
  };
  // The refusals cover each rule: a blank after or inside the name, another switch character, a
  // missing name, 16 characters where 15 are allowed, and a first token that merely begins with
  // the switch.
  const Case kCases[] = {{"-server srv01", "SRV01"},
                         {"-SERVER srv01", "SRV01"},
                         {"-Server   srv01", "SRV01"},
                         {"-SERVER srv01 ", ""},
                         {"-SERVER \\\\srv01", "SRV01"},
                         {"-SERVER a b", ""},
                         {"/SERVER a", ""},
                         {"-SERVER", ""},
                         {"", ""},
                         {"-SERVER 0123456789ABCDEF", ""},
                         {"-SERVERX a", ""}};
  for (const Case& c : kCases) EXPECT_EQ(ParseServerArgument(c.line), c.given) << c.line;
}

TEST_F(LauncherTest, ModesAreReadAndMissingDefaultsWritten) {
  const std::string ini = install_dir() + "/TAVO.INI";
  // Both start as true, so the false results below prove that ReadModes sets them even when the
  // keys are missing.
  bool super_mode = true, cluster = true;
  ReadModes(ini, &super_mode, &cluster);
  EXPECT_FALSE(super_mode);
  EXPECT_FALSE(cluster);
  platform::IniFile f;
  ASSERT_EQ(f.Load(ini), 0u);
  // Read back from the file, which shows that the defaults were written and that the existing
  // server name survived.
  EXPECT_EQ(f.GetString("CONTROL", "MODE"), "NORMAL");
  EXPECT_EQ(f.GetString("CONTROL", "Quorin"), "0");
  EXPECT_EQ(f.GetString("Control", "SERVER_NAME"), "HOSTA");

  // Lower case on purpose: the mode is compared without regard to case.
  tvtest::WriteFile(ini, "[CONTROL]\r\nMODE=super\r\nQuorin=1\r\n");
  ReadModes(ini, &super_mode, &cluster);
  EXPECT_TRUE(super_mode);
  EXPECT_TRUE(cluster);
  EXPECT_EQ(tvtest::ReadFile(ini), "[CONTROL]\r\nMODE=super\r\nQuorin=1\r\n")
      << "values already present are never rewritten";
  // The file does not exist, which must read like a file without the key.
  EXPECT_EQ(ReadDefaultServer(install_dir() + "/none.ini"), "NOTHING");
}

TEST_F(LauncherTest, IconPitchFromTheDesktopSetting) {
  struct Case {
    const char* value;
    unsigned pitch;
  };
  // "120" just fits the 4-byte buffer with its terminator. "-1125" is too long for it, while "abc"
  // and "7a" fit but are no numbers; all three of these fall back to 70.
  const Case kCases[] = {{"75", 75}, {"120", 120}, {"-1125", 70}, {"abc", 70}, {"", 70}, {"7a", 70}};
  // Must come before the key is created below, as it tests the fallback for a key that cannot be
  // opened.
  EXPECT_EQ(ReadIconPitch(), 70u) << "no key";
  platform::RegKey desk;
  ASSERT_EQ(desk.Create(platform::RegRoot::CurrentUser, "Control Panel\\Desktop"), 0u);
  for (const Case& c : kCases) {
    ASSERT_EQ(desk.SetString("IconSpacing", c.value), 0u);
    EXPECT_EQ(ReadIconPitch(), c.pitch) << c.value;
  }
}

TEST_F(LauncherTest, ProbeAnswersAndNameChanges) {
  const std::string local = "\\\\.\\pipe\\tavoCLN";
  // The generation is compared only where no message is expected. The current name and the number
  // of hellos are checked in every case, failures included.
  struct Case {
    const char* name;
    bool cluster;
    std::vector<HelloPipe::Step> steps;
    std::string message;
    int generation;
    std::string current;
    std::size_t hellos;
  };
  using K = HelloPipe::Kind;
  const DWORD ok = common::TVLK_RECID_RSP_NAME;
  const std::vector<Case> kCases = {
      {"current server", false, {{K::kReply, Reply(ok, "07.20", "HOSTA", 2)}}, "", 7, "HOSTA", 1},
      {"alternative normal id", false, {{K::kReply, Reply(0xFFFF0101u, "05.00", "HOSTA")}}, "", 5, "HOSTA", 1},
      {"reported name asked again",
       false,
       {{K::kReply, Reply(ok, "07.20", "HOSTA-NODE")}, {K::kReply, Reply(ok, "07.20", "HOSTA-NODE")}},
       "",
       7,
       "HOSTA-NODE",
       2},
      {"a server naming itself anew each time is given up", false,
       [&] {
         // Eight names, one for each permitted attempt. Every one differs from the name before it,
         // so each reply asks for another hello until the attempts run out and "HOSTA-8" remains.
         std::vector<HelloPipe::Step> renames;
         for (int i = 1; i <= 8; ++i) renames.push_back({K::kReply, Reply(ok, "07.20", "HOSTA-" + std::to_string(i))});
         return renames;
       }(),
       "E021", 0, "HOSTA-8", 8},
      {"cluster mode keeps the name", true, {{K::kReply, Reply(ok, "07.20", "HOSTA-NODE")}}, "", 7, "HOSTA", 1},
      {"below 02.06 keeps the name", false, {{K::kReply, Reply(ok, "02.05", "OTHER")}}, "", 2, "HOSTA", 1},
      {"a name with a blank is no name", false, {{K::kReply, Reply(ok, "07.20", "A -SUPER")}}, "", 7, "HOSTA", 1},
      {"first generation", false, {{K::kReply, Reply(0xFFFF0100u, "", "", 0, 12)}}, "", 1, "HOSTA", 1},
      {"refused hello", false, {{K::kReply, Reply(0xFFFF0100u, "", "", 0, 12, 5)}}, "E021", 0, "HOSTA", 1},
      {"unknown reply id", false, {{K::kReply, Reply(259, "07.20", "HOSTA")}}, "E021", 0, "HOSTA", 1},
      {"short reply", false, {{K::kReply, Reply(ok, "07.20", "HOSTA", 0, 30)}}, "E021", 0, "HOSTA", 1},
      {"closed without reply", false, {{K::kCloseWithoutReply, {}}}, "E021", 0, "HOSTA", 1},
      {"never answers", false, {{K::kSilent, {}}}, "E021", 0, "HOSTA", 1},
      {"unsupported version", false, {{K::kReply, Reply(ok, "08.00", "HOSTA")}}, "E022", 0, "HOSTA", 1},
      {"garbled version", false, {{K::kReply, Reply(ok, "\xff\xfe\x01", "HOSTA")}}, "E022", 0, "HOSTA", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has a pipe server of its own that plays the listed steps, so one case's replies
    // cannot reach the next.
    HelloPipe server(local, c.steps);
    StartupState s = State();
    s.cluster_mode = c.cluster;
    const auto t0 = std::chrono::steady_clock::now();
    const ProbeResult r = ProbeServer(&s, Gateway(), Quick());
    // Guards the silent server above all: its read has to end through the reply timeout, well
    // inside this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "no hang";
    EXPECT_EQ(r.message, c.message);
    if (c.message.empty()) {
      EXPECT_EQ(s.generation, c.generation);
    }
    EXPECT_EQ(s.current_server, c.current);
    const auto hellos = server.Requests();
    // Must stop the test on a mismatch, because the records are indexed below.
    ASSERT_EQ(hellos.size(), c.hellos);
    const Bytes& first = hellos[0];
    // The hello is sent at the full record size, though only its first 97 bytes carry fields.
    EXPECT_EQ(first.size(), common::kClientReplySize);
    EXPECT_EQ(Word(first, 0), common::TVLK_RECID_COM_NAME);
    // The offsets follow the field widths: version at 12, server name at 12 + 6 = 18, user at 18 +
    // 16 = 34, computer at 34 + 41 = 75, program tag at 75 + 16 = 91.
    EXPECT_EQ(Text(first, 12, 6), "07.20");
    EXPECT_EQ(Text(first, 18, 16), "HOSTA");
    EXPECT_EQ(Text(first, 34, 41), "someone");
    EXPECT_EQ(Text(first, 75, 16), "HOSTA");
    EXPECT_EQ(Text(first, 91, 6), "TRunch");
    // Only the rename case sends exactly two hellos; the case with eight has other names and is
    // covered by its final name.
    if (c.hellos == 2) {
      EXPECT_EQ(Text(hellos[1], 18, 16), "HOSTA-NODE") << "the new name is sent";
    }
  }
}

TEST_F(LauncherTest, RandomRepliesNeverCrashOrHang) {
  // Replies of random sizes and bytes, the id now and then one the probe
  // knows: every one ends in a decision or the launcher's message.
  std::uint32_t seed = 20261215;
  // A fixed seed gives the same replies on every run, so a failure can be repeated. The low 8 bits
  // are dropped because they vary least in this kind of generator.
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::vector<HelloPipe::Step> steps;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 1 to 4012 bytes, so replies shorter than the header and full-size ones can
    // both occur.
    Bytes r(next() % 4012 + 1);
    for (auto& b : r) b = static_cast<unsigned char>(next());
    const DWORD ids[] = {256, 0xFFFF0101u, 0xFFFF0100u, next()};
    // Three of the four choices are ids the probe accepts; purely random ids would nearly always
    // be turned away before the body is read. Replies under four bytes have no room for an id and
    // stay random.
    if (r.size() >= 4) std::memcpy(r.data(), &ids[next() % 4], 4);
    steps.push_back({HelloPipe::Kind::kReply, r});
  }
  HelloPipe server("\\\\.\\pipe\\tavoCLN", steps);
  ProbeOptions o = Quick();
  // With more attempts, a random reply holding a usable new name would use up a second step, and
  // the steps would no longer match the probes one to one.
  o.max_attempts = 1;  // one reply per probe
  for (int i = 0; i < 40; ++i) {
    StartupState s = State();
    const ProbeResult r = ProbeServer(&s, Gateway(), o);
    EXPECT_TRUE(r.message.empty() || r.message == "E021" || r.message == "E022") << r.message;
    // A success must carry a generation that ChooseVersionFolder knows; after a message the value
    // is not defined by this test.
    if (r.message.empty()) {
      EXPECT_GE(s.generation, 1);
      EXPECT_LE(s.generation, 7);
    }
    // A random name may have been adopted, and it must still respect the length limit.
    EXPECT_LE(s.current_server.size(), 15u);
  }
  EXPECT_EQ(server.Requests().size(), 40u) << "every probe reached the server";
}

TEST_F(LauncherTest, ProbeWithoutServerOrWithABusyPipe) {
  StartupState s = State();
  EXPECT_EQ(ProbeServer(&s, Gateway(), Quick()).message, "E021") << "no pipe at all";
  // The old pipe name answers when the current one is missing.
  {
    // Lives only in this block, so the old pipe is gone again before the busy case below, which
    // expects neither name to answer.
    HelloPipe old("\\\\.\\pipe\\tavlk", {{HelloPipe::Kind::kReply, Reply(256, "06.00", "HOSTA")}});
    s = State();
    EXPECT_EQ(ProbeServer(&s, Gateway(), Quick()).message, "");
    EXPECT_EQ(s.generation, 6);
  }
  // The one instance is held by another client: busy until the limit.
  HelloPipe busy("\\\\.\\pipe\\tavoCLN", {{HelloPipe::Kind::kSilent, {}}});
  auto holder = clientpipe::MakeGatewayChannel();
  // Takes the only instance. If this open failed, the probe would meet a free pipe and the busy
  // wait would not be tested.
  ASSERT_EQ(holder->Open("\\\\.\\pipe\\tavoCLN"), 0u);
  s = State();
  const auto t0 = std::chrono::steady_clock::now();
  // Once the first name has been busy up to the limit, the second name is tried and does not
  // exist, so the attempt fails with E021.
  EXPECT_EQ(ProbeServer(&s, Gateway(), Quick()).message, "E021");
  // The limit is 300 ms; 250 leaves some slack while still ruling out a return at the first busy
  // answer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250))
      << "the busy pipe is tried again until the limit";
  holder->Close();
}

TEST_F(LauncherTest, ClientFolderByVersion) {
  struct Case {
    int generation;
    const char* version;
    const char* folder;
    const char* missing;
  };
  // "07.11" sits beside "07.10" to show that the seventh generation's own folders need an exact
  // version, and everything else there uses the installation folder.
  const Case kCases[] = {{1, "", "V1/", "E025"},        {2, "02.10", "V2/", "E026"},  {3, "03.00", "V3/", "E027"},
                         {4, "04.00", "V4/", "E027/4"}, {5, "05.00", "V5/", "E028"},  {6, "06.00", "V6/", "E029/6"},
                         {7, "07.00", "V7/", "E030"},   {7, "07.10", "V71/", "E031"}, {7, "07.20", "", ""},
                         {7, "07.11", "", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    const VersionFolder v = ChooseVersionFolder(c.generation, c.version);
    EXPECT_EQ(v.folder, c.folder);
    EXPECT_EQ(v.missing, c.missing);
    StartupState s = State();
    s.generation = c.generation;
    s.server_version = c.version;
    // No version folder exists yet, so the result equals the tag from the table. For the
    // installation folder that tag is empty, which is success.
    EXPECT_EQ(SetClientFolder(&s), c.missing) << "the folder is missing";
  }
  // A version folder without its own TAVO.INI receives the installation's.
  ASSERT_EQ(::mkdir((install_dir() + "/V71").c_str(), 0755), 0);
  StartupState s = State();
  s.generation = 7;
  s.server_version = "07.10";
  EXPECT_EQ(SetClientFolder(&s), "");
  EXPECT_EQ(s.client_folder, install_dir() + "/V71/");
  EXPECT_EQ(tvtest::ReadFile(install_dir() + "/V71/TAVO.INI"), "[Control]\r\nSERVER_NAME=HOSTA\r\n");
  // Other content than the installation's file, so that a second copy would show.
  tvtest::WriteFile(install_dir() + "/V71/TAVO.INI", "own");
  EXPECT_EQ(SetClientFolder(&s), "");
  EXPECT_EQ(tvtest::ReadFile(install_dir() + "/V71/TAVO.INI"), "own") << "never overwritten";
  // A first-generation server outside the family with shares: E024, only
  // once V1 was found.
  ASSERT_EQ(::mkdir((install_dir() + "/V1").c_str(), 0755), 0);
  s = State();
  // Generation 1 with nt false is the one combination that gives E024. Without the V1 folder made
  // above, the result would be E025.
  s.generation = 1;
  s.nt = false;
  EXPECT_EQ(SetClientFolder(&s), "E024");
}

TEST_F(LauncherTest, IconSetAndProgramsStarted) {
  struct SetCase {
    int generation;
    bool console;
    std::size_t icons;
  };
  // The console flag is set for generations 1 and 6 too, where it must add no icon; only
  // generation 7 reaches six.
  const SetCase kSets[] = {{1, true, 4}, {2, false, 5}, {6, true, 5}, {7, false, 5}, {7, true, 6}};
  for (const SetCase& c : kSets) {
    StartupState s = State();
    s.generation = c.generation;
    s.console_present = c.console;
    EXPECT_EQ(IconSet(s).size(), c.icons) << c.generation;
  }
  struct Case {
    int icon;
    int generation;
    DWORD form;
    bool super_mode;
    std::vector<std::string> args;
  };
  const std::vector<Case> kCases = {
      {0, 7, 0, false, {"-SERVER", "NODE"}}, {1, 7, 0, true, {"-SERVER", "NODE", "-SUPER"}},
      {2, 1, 0, true, {"-SERVER", "NODE"}},  {3, 1, 0, false, {}},
      {3, 2, 0, false, {"-SERVER", "NODE"}}, {4, 7, 2, false, {"-SERVER", "NODE", "-ORV"}},
      {4, 7, 0, false, {"-SERVER", "NODE"}}, {5, 7, 0, true, {"-SERVER", "HOSTA", "-SUPER"}},
  };
  for (const Case& c : kCases) {
    StartupState s = State();
    // Differs from the given HOSTA, so the expected arguments show which of the two names an icon
    // passes on. Only icon 5 passes HOSTA.
    s.current_server = "NODE";
    s.client_folder = "/inst/";
    s.console_folder = "/console/";
    s.generation = c.generation;
    // Only icon 4 with form 2 may add "-ORV"; the same icon with form 0 is the counter-check.
    s.product_form = c.form;
    s.super_mode = c.super_mode;
    const Launch l = LaunchFor(c.icon, s);
    EXPECT_EQ(l.args, c.args) << c.icon;
    // Two different folders prove that icon 5 takes its program from the console folder and the
    // others from the client folder.
    EXPECT_EQ(l.program, std::string(c.icon == 5 ? "/console/" : "/inst/") + IconAt(c.icon).program);
  }
}

TEST_F(LauncherTest, StartupEndsWithTheStepsMessage) {
  std::vector<std::string> shown;
  StartupHooks hooks;
  hooks.channels = Gateway();
  hooks.probe = Quick();
  hooks.show = [&](const Message& m) { shown.push_back(m.tag); };
  // The section is there but the name is not, so the start ends before the probe and needs no pipe
  // server.
  tvtest::WriteFile(install_dir() + "/TAVO.INI", "[Control]\r\n");
  StartupState s;
  EXPECT_FALSE(RunStartup("", hooks, &s));
  EXPECT_EQ(shown, (std::vector<std::string>{"E106", "E008"}));

  shown.clear();
  tvtest::WriteFile(install_dir() + "/TAVO.INI", "[Control]\r\nSERVER_NAME=hosta\r\n");
  // Reset between the parts, so that nothing found by an earlier start can make a later one pass.
  s = {};
  // The lower-case name from the file is accepted, and the start gets as far as the probe, where
  // no pipe exists yet.
  EXPECT_FALSE(RunStartup("", hooks, &s));
  EXPECT_EQ(shown, (std::vector<std::string>{"E106", "E021"})) << "nobody serves the pipe";

  shown.clear();
  // Created only now, because the part above needs the pipe to be absent. It holds a single reply,
  // enough for one hello as the reported name equals the given one.
  HelloPipe server("\\\\.\\pipe\\tavoCLN", {{HelloPipe::Kind::kReply, Reply(256, "07.20", "HOSTA", 2)}});
  s = {};
  EXPECT_TRUE(RunStartup("-SERVER hosta", hooks, &s));
  // A name on the command line skips the notice E106, so a successful start shows nothing at all.
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(s.given_server, "HOSTA");
  EXPECT_EQ(s.install_folder, install_dir() + "/");
  EXPECT_EQ(s.client_folder, install_dir() + "/");
  EXPECT_EQ(s.generation, 7);
  EXPECT_EQ(s.product_form, 2u);
  const Message* m = FindMessage("E021");
  ASSERT_NE(m, nullptr);
  // One message of each caption, since the caption depends on a flag in the message table and not
  // on the tag.
  EXPECT_STREQ(CaptionOf(*m), "TAVO メッセージ");
  EXPECT_STREQ(CaptionOf(*FindMessage("E008")), "ORVEX/TAVO メッセージ");
}

}  // namespace
}  // namespace launcher
