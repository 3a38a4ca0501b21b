// The event manager service on a real instance: tvevsvc under the
// instance with the operation service, the real rights store, the real box
// modules; definitions registered and run through the protocol.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/evdef/box_properties.h"
#include "libs/common/evdef/event_definition.h"
#include "platform/auth/auth.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/ini/ini.h"
#include "services/tvevserver/files.h"
#include "services/tvevserver/tests/client.h"
#include "tests/support/child_process.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace {

using evtest::Client;
using evtest::Reply;

constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
constexpr char kOwner[] = "tavouser";

evdef::DefBox Box(int kind, int type, int number, const std::string& name, std::vector<std::string> props) {
  evdef::DefBox b;
  b.kind = kind;
  b.type = type;
  b.number = number;
  b.name = name;
  b.end_on_error = 0;
  b.properties = std::move(props);
  return b;
}
evdef::DefLine Line(int number, int from, int to) {
  evdef::DefLine l;
  l.number = number;
  l.from = from;
  l.to = to;
  l.and_rule = 0;
  return l;
}
// A timer box whose command always exits with 0, fired again after delay_ms.
evdef::DefBox Ticks(int number, std::uint32_t delay_ms) {
  evdef::DefBox b = Box(evdef::kEventBox, evbox::kTimerType, number, "timer",
                        evbox::Elements(evbox::TimerProps{"/bin/true", "", "/", 1000, 0, 0, 1, 1}));
  b.common.delay_on = 1;
  b.common.delay_ms = delay_ms;
  return b;
}
evbox::EventLogProps EventLogBox(const std::string& log, const std::string& source) {
  evbox::EventLogProps p;
  p.log = log;
  p.source = source;
  return p;
}
// A command box.
evdef::DefBox Command(int number, const std::string& name, const std::string& command, const std::string& folder) {
  return Box(evdef::kActionBox, evbox::kCommandType, number, name,
             evbox::Elements(evbox::CommandProps{command, "", folder, 2, 1}));
}

// An event box leading to one action box.
std::string Pair(const evdef::DefBox& event, const evdef::DefBox& action, std::uint32_t* items) {
  evdef::EventDefinition d;
  d.retry_count = 0;
  d.boxes = {event, action};
  d.lines = {Line(2, 0, 1)};
  std::string text;
  EXPECT_EQ(evdef::BuildSaveText(d, &text), evdef::BuildResult::kOk);
  *items = 3;
  return text;
}

int Lines(const std::string& path) {
  std::string s;
  evsrv::ReadWholeFile(path, &s);
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class EvServiceTest : public tvtest::InstanceTest {
 protected:
  virtual std::string ExtraIni() { return ""; }
  virtual bool FakeClock() { return false; }
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon", "tvopsvc", "tvevsvc"};
    return o;
  }
  void BeforeStart() override {
    port_ = std::uint16_t(tvtest::FreeTcpPort());
    std::ofstream(instance().install() + "/tvevsvc.ini")
        << "[FILEID]\nFILEID=1\n[TRACE]\nTRACE=1\n[SOCKET]\nPORT=" << port_ << "\nUDPPORT=" << tvtest::FreeUdpPort()
        << "\n[LOADMODULE]\nE0199=tvevlogbox.dll\nE0299=tvevtimer.dll\nE0399=tvevfileup.dll\n"
           "E0499=tvevftext.dll\nE0599=tvevrecv.dll\nA0199=tvevjob.dll\nA0299=tvevcmd.dll\n"
        << ExtraIni();
    ASSERT_TRUE(instance().GrantRights(kOwner, 0x557));
    shared_ = tmp() + "/shared";
    ::mkdir(shared_.c_str(), 0777);
    ::chmod(shared_.c_str(), 0777);
    ::chmod(tmp().c_str(), 0711);
    if (FakeClock()) {
      TV_REQUIRE(::access(kFakeTime, R_OK) == 0) << "libfaketime is missing";
      // A minute passes in three seconds for the service.
      // setenv copies the value; a putenv'd copy would be lost (and leak)
      // once TearDown unsets the variable.
      std::string pre = tvtest::PreloadVariable(kFakeTime);
      ::setenv("LD_PRELOAD", pre.substr(pre.find('=') + 1).c_str(), 1);
      ::setenv("FAKETIME", "+0 x20", 1);
      ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    }
  }
  void TearDown() override {
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("FAKETIME");
    if (HasFailure()) {  // the server's trace and output, for a look
      std::string t, o;
      evsrv::ReadWholeFile(instance().install() + "/TvSigDeskServer.log", &t);
      std::ofstream(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".trace")
          << t << instance().DaemonOutput("tvevsvc");
    }
    InstanceTest::TearDown();
  }
  // A script the boxes run: appends the user it runs as to a file.
  std::string Script(const std::string& name, int exit_code = 0) {
    std::string path = shared_ + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\nid -un >> " << shared_ << "/" << name << ".out\nexit " << exit_code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  bool WaitFor(const std::function<bool()>& cond, int ms = 60000) {
    for (int waited = 0; waited < tvtest::TimeLimitMs(ms); waited += 50) {
      if (cond()) return true;
      ::usleep(50000);
    }
    return cond();
  }
  std::string Out(const std::string& name) {
    std::string s;
    evsrv::ReadWholeFile(shared_ + "/" + name + ".out", &s);
    return s;
  }

  // The id of a registered definition (0: none).
  std::uint32_t IdOf(const std::string& name) {
    Reply list = Client(port_, "root").Request(13, 0);
    for (std::size_t off = 0; off + sizeof(evsrv::DefRecord) <= list.payload.size(); off += sizeof(evsrv::DefRecord)) {
      evsrv::DefRecord d;
      std::memcpy(&d, list.payload.data() + off, sizeof d);
      if (std::string(d.name, strnlen(d.name, sizeof d.name)) == name) return d.file_id;
    }
    return 0;
  }
  // The state of box number box of a running definition (-1: none shown).
  int BoxState(std::uint32_t id, std::uint32_t box) {
    Reply st = Client(port_, "root").Request(8, id);
    for (std::size_t off = 0; st.code == 108 && off + 20 <= st.payload.size(); off += 20) {
      std::uint32_t v[3];
      std::memcpy(v, st.payload.data() + off, sizeof v);
      if (v[0] == box) return int(v[2]);
    }
    return -1;
  }
  std::string ServerTrace() {
    std::string t;
    evsrv::ReadWholeFile(instance().install() + "/TvSigDeskServer.log", &t);
    return t;
  }

  std::uint16_t port_ = 0;
  std::string shared_;
};

class EvServiceClockTest : public EvServiceTest {
  bool FakeClock() override { return true; }
};

// A plain user holds a flock on the installation folder and on every
// settings file in it, each opened read-only, from before the services
// start: the operation service starts (it writes TVOPSVC.INI), the event
// manager registers definitions and stops (it writes its next id) and the
// operation service starts again, none of them waiting for his locks.
class EvServiceFlockTest : public EvServiceTest {
 protected:
  void BeforeStart() override {
    EvServiceTest::BeforeStart();
    if (HasFatalFailure()) return;
    TV_REQUIRE(::getpwnam(kOwner) != nullptr) << "the test user is missing";
    std::vector<std::string> held = {instance().install()};
    if (DIR* d = ::opendir(instance().install().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && (name.substr(name.size() - 4) == ".ini" || name.substr(name.size() - 4) == ".INI"))
          held.push_back(instance().install() + "/" + name);
      }
      ::closedir(d);
    }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    platform::UniqueFd ready_read(ready[0]), ready_write(ready[1]);
    holder_ = tvtest::StartAs(kOwner, [&]() -> int {
      ready_read = platform::UniqueFd();
      std::vector<int> fds;
      for (const std::string& path : held) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 10;
        fds.push_back(fd);
      }
      char c = 'y';
      if (::write(ready_write.get(), &c, 1) != 1) return 11;
      for (;;) ::pause();
    });
    ready_write = platform::UniqueFd();
    ASSERT_GT(holder_, 0);
    char c = 0;
    const bool took = ::read(ready_read.get(), &c, 1) == 1;
    ready_read = platform::UniqueFd();
    ASSERT_TRUE(took) << "the user could not hold the locks (" << held.size() << " files)";
    ASSERT_GE(held.size(), 3u) << "the installation folder, TVOPSVC.INI and tvevsvc.ini";
  }
  void TearDown() override {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      tvtest::WaitChild(holder_);
    }
    EvServiceTest::TearDown();
  }
  bool HolderRuns() const { return holder_ > 0 && ::kill(holder_, 0) == 0; }
  pid_t holder_ = -1;
};

TEST_F(EvServiceFlockTest, AUsersFlocksOnTheSettingsHoldNoStartRegistrationNorStop) {
  ASSERT_TRUE(HolderRuns());
  Client root(port_, "root");
  std::uint32_t items = 0;
  const std::string text = Pair(Box(evdef::kEventBox, 3, 0, "file", {shared_ + "/watched.txt"}),
                                Box(evdef::kActionBox, 2, 1, "cmd", {Script("flocked"), shared_}), &items);
  const std::uint32_t first = root.Define("flocked1", text, items);
  const std::uint32_t second = root.Define("flocked2", text, items);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  ASSERT_TRUE(instance().StopDaemon("tvevsvc"));
  // The stop wrote the next id past both definitions.
  platform::IniFile ini;
  ASSERT_EQ(ini.Load(instance().install() + "/tvevsvc.ini"), platform::ERROR_SUCCESS);
  EXPECT_GT(ini.GetInt("FILEID", "FILEID", 0), std::max(first, second));
  ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
  EXPECT_EQ(instance().StartDaemon("tvopsvc"), "");
  EXPECT_EQ(instance().StartDaemon("tvevsvc"), "");
  EXPECT_NE(Client(port_, "root").Define("flocked3", text, items), 0u);
  EXPECT_TRUE(HolderRuns()) << "the user's locks were let go meanwhile";
}

// A timer box and a job-submission box: every tick submits the job, which
// runs as the definition's owner; box states and the result log read back.
TEST_F(EvServiceClockTest, ATimerSubmitsItsJobOnEveryTickAsTheOwner) {
  Client owner(port_, kOwner);  // the service account registers for the owner
  std::uint32_t items = 0;
  evbox::JobSubmitProps job;
  job.job = Script("job");
  job.work_folder = shared_;
  std::string text =
      Pair(Ticks(0, 60000), Box(evdef::kActionBox, evbox::kJobSubmitType, 1, "job", evbox::Elements(job)), &items);
  std::uint32_t id = owner.Define("ticks", text, items);
  ASSERT_NE(id, 0u);
  Reply run = owner.Run("ticks", items);
  ASSERT_EQ(run.code, 102u) << std::hex << run.result;
  ASSERT_TRUE(WaitFor([&] { return Lines(shared_ + "/job.out") >= 2; }, 90000)) << Out("job");
  EXPECT_EQ(Out("job").substr(0, 9), "tavouser\n");
  Reply st = owner.Request(8, id);
  ASSERT_EQ(st.code, 108u);
  EXPECT_EQ(st.payload.size(), 40u);
  Reply log = owner.Request(17, 0);
  ASSERT_EQ(log.code, 117u);
  EXPECT_NE(log.payload.find(";ACT;0;" + std::to_string(id) + ";1;"), std::string::npos) << log.payload;
  EXPECT_NE(log.payload.find(";EVT;0;" + std::to_string(id) + ";0;"), std::string::npos);
  EXPECT_EQ(owner.Request(3, id).code, 103u);
}

// A plain user who holds the Control right takes root's definition: he
// stores his own text over it and restarts it. Both are refused; root's
// run still runs root's command, and nothing of his runs at all.
TEST_F(EvServiceTest, AnotherUsersDefinitionCannotBeStoredOverNorRunByAUserWithTheRight) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "the test user is missing";
  Client root(port_, "root");
  const std::string watched = shared_ + "/root-watched.txt";
  std::uint32_t items = 0;
  const std::string own = Pair(Box(evdef::kEventBox, 3, 0, "file", {watched}),
                               Box(evdef::kActionBox, 2, 1, "cmd", {Script("rootcmd"), shared_}), &items);
  const std::uint32_t id = root.Define("rootdef", own, items);
  ASSERT_NE(id, 0u);
  const std::string evil = Pair(Box(evdef::kEventBox, 3, 0, "file", {watched}),
                                Box(evdef::kActionBox, 2, 1, "cmd", {Script("evil"), shared_}), &items);
  const std::uint16_t port = port_;
  // The attacker's own connections, as the attack made them.
  int attack = tvtest::RunAs("tavouser", [&]() -> int {
    Client me(port, "tavouser");
    Reply stored = me.Store("rootdef", evil, items);
    if (stored.code != 0 || stored.result != evsrv::kErrRight) return 10;
    Reply ran = me.Run("rootdef", items);
    if (ran.code != 0 || ran.result != evsrv::kErrRight) return 11;
    tvevsocket::Handle c = 0;
    if (tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port) != 0) return 12;
    const std::string restart = evtest::Message(102, id, "rootdef" + std::string(1, '\0'), items, "tavouser");
    tvevsocket::TavoEvtSockSend(c, restart.data(), std::uint32_t(restart.size()));
    ::usleep(500000);
    tvevsocket::TavoEvtSockClose(c);
    return 0;
  });
  EXPECT_EQ(attack, 0) << "10: the store over root's definition was taken, 11: the run";
  ASSERT_EQ(root.Run("rootdef", items).code, 102u);
  ::usleep(500000);  // the box waits
  std::ofstream(watched) << "changed\n";
  ASSERT_TRUE(WaitFor([&] { return Lines(shared_ + "/rootcmd.out") >= 1; })) << Out("rootcmd");
  EXPECT_EQ(Out("rootcmd").substr(0, 5), "root\n");
  EXPECT_EQ(Out("evil"), "") << "the other user's command ran";
  EXPECT_EQ(root.Request(3, id).code, 103u);
}

// A plain user's boxes watch with his rights only. His file-string box on
// a file only root may read, and his file-update box on a folder he may
// not list, never fire on what root writes there: each ends at once with
// its module's error (0x50000001) and a trace line, and the commands after
// them never run.
TEST_F(EvServiceTest, APlainUsersBoxesWatchNothingHeMayNotRead) {
  TV_REQUIRE(::getpwnam(kOwner) != nullptr) << "the test user is missing";
  const std::string secret = shared_ + "/secret.txt";
  std::ofstream(secret) << "nothing yet\n";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string closed = shared_ + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0711), 0);  // entered, never listed
  evbox::FileTextProps text;
  text.file = secret;
  text.content = "PIN=";
  text.position_given = 0;
  struct Def {
    const char* name;
    evdef::DefBox event;
    const char* module_trace;
  } defs[] = {
      {"peek", Box(evdef::kEventBox, evbox::kFileTextType, 0, "text", evbox::Elements(text)),
       "[FileTextBox]:ファイルが開けない "},
      {"spy", Box(evdef::kEventBox, evbox::kFileUpdateType, 0, "file", {closed + "/"}),
       "[ファイル更新イベント]:ファイルが開けない"},
  };
  std::vector<std::string> texts;
  std::uint32_t items = 0;
  for (Def& d : defs) {
    d.event.end_on_error = 1;  // an error ends the event: only a fired box runs the command
    texts.push_back(Pair(d.event, Command(1, "cmd", Script(d.name), shared_), &items));
  }
  // The user's own connections, as he would make them.
  const std::uint16_t port = port_;
  int made = tvtest::RunAs(kOwner, [&]() -> int {
    Client me(port, kOwner);
    for (std::size_t i = 0; i < std::size(defs); ++i) {
      if (me.Define(defs[i].name, texts[i], items) == 0) return 10 + int(i);
      if (me.Run(defs[i].name, items).code != 102) return 20 + int(i);
    }
    return 0;
  });
  ASSERT_EQ(made, 0) << "1x: a definition was not stored, 2x: not run";
  for (const Def& d : defs) {
    const std::uint32_t id = IdOf(d.name);
    ASSERT_NE(id, 0u) << d.name;
    // Root writes what the box waits for once it waits (or has ended).
    ASSERT_TRUE(WaitFor([&] {
      const int st = BoxState(id, 0);
      return st == BOXSTATUS_EVTWAIT || st == BOXSTATUS_ERROREND;
    })) << d.name;
    std::ofstream(secret, std::ios::app) << "PIN=4711\n";
    std::ofstream(closed + "/" + d.name) << "root's\n";
    ASSERT_TRUE(WaitFor([&] { return BoxState(id, 0) == BOXSTATUS_ERROREND || !Out(d.name).empty(); })) << d.name;
    EXPECT_EQ(BoxState(id, 0), BOXSTATUS_ERROREND) << d.name;
    EXPECT_EQ(Out(d.name), "") << d.name << ": the box fired on what its owner may not read";
    const std::string trace = ServerTrace();
    EXPECT_NE(trace.find(d.module_trace), std::string::npos) << d.name;
    EXPECT_NE(trace.find("はエラー終了しました(Error = 50000001)"), std::string::npos) << d.name;
    Client(port_, "root").Request(3, id);
  }
}

// A plain user with the Control right stores per-box data files: they
// stop at the room of one definition (here 1 MiB) and at the room of all
// his definitions (here 2 MiB), where his definition files (a page each
// here) count too; a file beyond it is refused with 0x80000001 and is not
// kept, a file replaced counts only once.
class EvServiceDataLimitTest : public EvServiceTest {
  std::string ExtraIni() override { return "[OTHERDATA]\nMAXDEFSIZE=1\nMAXUSERSIZE=2\n"; }
};

TEST_F(EvServiceDataLimitTest, APlainUsersBoxDataStopsAtTheRoomOfHisDefinitionAndOfHim) {
  TV_REQUIRE(::getpwnam(kOwner) != nullptr) << "the test user is missing";
  std::uint32_t items = 0;
  const std::string text = Pair(Ticks(0, 3600000), Command(1, "cmd", "/bin/true", shared_), &items);
  const std::string half(508 * 1024, 'd');  // two and a definition fill one room
  const std::uint16_t port = port_;
  int rc = tvtest::RunAs(kOwner, [&]() -> int {
    Client me(port, kOwner);
    std::uint32_t id[3] = {};
    for (int i = 0; i < 3; ++i)
      if ((id[i] = me.Define("data" + std::to_string(i), text, items)) == 0) return 10 + i;
    auto name = [&](int def, int box) {
      char n[32];
      std::snprintf(n, sizeof n, "%09u_%03d.tmp", id[def], box);
      return std::string(n);
    };
    auto store = [&](int def, int box) { return me.Store(name(def, box), half, 0, true); };
    auto kept = [&](int def, int box) {
      return me.Request(16, 0, Client::FileRecord(name(def, box), true)).code == 116;
    };
    struct Step {
      int def, box;
      bool taken;
    } steps[] = {
        {0, 0, true},  {0, 1, true},  // the definition's room is full
        {0, 2, false},                // beyond it
        {0, 1, true},                 // a replaced file counts once
        {1, 0, true},  {1, 1, true},  // his room is full
        {2, 0, false},                // beyond it, in a definition of his own room
    };
    int n = 0;
    for (const Step& s : steps) {
      ++n;
      Reply r = store(s.def, s.box);
      if (s.taken && r.code != 115) return 20 + n;
      if (!s.taken && (r.code != 0 || r.result != evsrv::kErrFile)) return 40 + n;
      if (kept(s.def, s.box) != s.taken) return 60 + n;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0) << "1x: not defined, 2x: step x refused, 4x: step x taken, 6x: step x kept or lost";
  EXPECT_NE(ServerTrace().find("[FileDataRecv]:付加データの容量が上限を超えます"), std::string::npos);
}

// The same user stores definition texts: they take room as his data files
// do, so that a user at his room stores no more of them, and a text that
// goes on after its records (past an end mark, an empty line or a last
// line of blanks without its line end) is
// refused with 0x80000003 whatever room is left. A version-6
// text, which grows by a line per action box when it is converted, is
// taken. A refused text leaves the stored one as it was.
TEST_F(EvServiceDataLimitTest, APlainUsersDefinitionTextsTakeHisRoomAndEndWithTheirRecords) {
  TV_REQUIRE(::getpwnam(kOwner) != nullptr) << "the test user is missing";
  std::uint32_t items = 0;
  const std::string small = Pair(Ticks(0, 3600000), Command(1, "cmd", "/bin/true", shared_), &items);
  // A definition of 700 KiB: its command box's parameters are that long.
  const evbox::CommandProps long_props{"/bin/true", std::string(700 * 1024, 'p'), shared_, 2, 1};
  const evdef::DefBox long_cmd = Box(evdef::kActionBox, evbox::kCommandType, 1, "cmd", evbox::Elements(long_props));
  const std::string big = Pair(Ticks(0, 3600000), long_cmd, &items);
  // A version-6 text with an action box of the old numbering (A00...).
  std::string v6 =
      Pair(Ticks(0, 3600000), Box(evdef::kActionBox, 0, 1, "old", std::vector<std::string>(13, "0")), &items);
  v6[10] = '6';
  const std::uint16_t port = port_;
  const std::string dir = instance().install() + "/EVDEF/";
  std::string stored_before, stored_after;
  int rc = tvtest::RunAs(kOwner, [&]() -> int {
    Client me(port, kOwner);
    std::uint32_t id[3] = {};
    for (int i = 0; i < 3; ++i)
      if ((id[i] = me.Define("def" + std::to_string(i), small, items)) == 0) return 10 + i;
    struct Step {
      int def;
      std::string text;
      std::uint32_t refused;  // 0: stored
    } steps[] = {
        {0, big, 0},
        {1, big, 0},                // 1.4 MiB of his 2
        {2, big, evsrv::kErrFile},  // beyond his room
        {0, big, 0},                // a replaced text counts once
        {2, small + std::string(1, '\0') + std::string(4096, 'x'), evsrv::kErrDamaged},
        {2, small + "\n" + small, evsrv::kErrDamaged},  // an empty line ends the records
        {2, small + "\n", evsrv::kErrDamaged},
        {2, small + std::string(256 * 1024, ' '), evsrv::kErrDamaged},  // blanks with no line end
        {2, small + std::string(1, '\x1a'), 0},                         // an end mark alone is taken
        {2, v6, 0},
    };
    int n = 0;
    for (const Step& s : steps) {
      ++n;
      Reply r = me.Store("def" + std::to_string(s.def), s.text, items);
      if (s.refused == 0 && r.code != 115) return 20 + n;
      if (s.refused != 0 && (r.code != 0 || r.result != s.refused)) return 40 + n;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0) << "1x: not defined, 2x: step x refused, 4x: step x taken or refused otherwise";
  const std::uint32_t def2 = IdOf("def2");
  ASSERT_NE(def2, 0u);
  char name[32];
  std::snprintf(name, sizeof name, "%08x.tvev", def2);
  std::string text;
  ASSERT_TRUE(evsrv::ReadWholeFile(dir + name, &text));
  EXPECT_EQ(text.size(), v6.size() + 3) << "the converted version-6 text";
  EXPECT_NE(ServerTrace().find("[FileDataRecv]:付加データの容量が上限を超えます"), std::string::npos);
  EXPECT_NE(ServerTrace().find("[FileDataRecv]:定義の後に余分なデータがあります"), std::string::npos);
}

// A plain user's command box starts its program in the environment a job
// of his gets: the system's PATH and language, the suite's machine
// variables and his own HOME, USER, LOGNAME and SHELL; nothing of the
// environment the service was started in.
class EvServiceEnvironmentTest : public EvServiceTest {
  void BeforeStart() override {
    ::setenv("TV_SERVICE_SESSION_ONLY", "root's", 1);
    EvServiceTest::BeforeStart();
  }
  void TearDown() override {
    ::unsetenv("TV_SERVICE_SESSION_ONLY");
    EvServiceTest::TearDown();
  }
};

TEST_F(EvServiceEnvironmentTest, APlainUsersCommandGetsHisJobEnvironmentNotTheServices) {
  const passwd* pw = ::getpwnam(kOwner);
  TV_REQUIRE(pw != nullptr) << "the test user is missing";
  const std::string home = pw->pw_dir;
  const std::string script = shared_ + "/env.sh";
  std::ofstream(script) << "#!/bin/sh\nenv > " << shared_ << "/env.tmp && mv " << shared_ << "/env.tmp " << shared_
                        << "/env.out\n";
  ::chmod(script.c_str(), 0755);
  std::uint32_t items = 0;
  const std::string text = Pair(Ticks(0, 200), Command(1, "cmd", script, shared_), &items);
  const std::uint16_t port = port_;
  int rc = tvtest::RunAs(kOwner, [&]() -> int {
    Client me(port, kOwner);
    if (me.Define("env", text, items) == 0) return 1;
    return me.Run("env", items).code == 102 ? 0 : 2;
  });
  ASSERT_EQ(rc, 0) << "1: not defined, 2: not run";
  ASSERT_TRUE(WaitFor([&] { return !Out("env").empty(); })) << ServerTrace();
  Client(port_, "root").Request(3, IdOf("env"));
  std::map<std::string, std::string> env;
  std::istringstream in(Out("env"));
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(env["PATH"], "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(env["HOME"], home);
  EXPECT_EQ(env["USER"], kOwner);
  EXPECT_EQ(env["LOGNAME"], kOwner);
  EXPECT_EQ(env.count("TV_SERVICE_SESSION_ONLY"), 0u);
  for (const auto& [name, value] : env) {
    const bool expected = name == "PATH" || name == "HOME" || name == "USER" || name == "LOGNAME" || name == "SHELL" ||
                          name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0 ||
                          name.rfind("TAVO_", 0) == 0 || name == "PWD" || name == "SHLVL" || name == "_" ||
                          name == "OLDPWD";
    EXPECT_TRUE(expected) << name << "=" << value;
  }
}

// The service runs at niceness 5. A plain owner may not take a priority
// above that: his command boxes at realtime, high and normal priority
// start at the niceness as it is, each with a trace line, instead of
// failing; one at idle priority starts at 19.
class EvServiceNicedTest : public EvServiceTest {
  void BeforeStart() override {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 5), 0);  // the daemons started from here inherit it
    EvServiceTest::BeforeStart();
  }
  void TearDown() override {
    EvServiceTest::TearDown();
    ::setpriority(PRIO_PROCESS, 0, 0);
  }
};

TEST_F(EvServiceNicedTest, APlainOwnersCommandsStartAtThePriorityHeMayTake) {
  TV_REQUIRE(::getpwnam(kOwner) != nullptr) << "the test user is missing";
  const struct {
    const char* name;
    int priority;  // the box's list index: realtime, high, normal, idle
    const char* nice;
  } cases[] = {{"realtime", 0, "5"}, {"high", 1, "5"}, {"normal", 2, "5"}, {"idle", 3, "19"}};
  evdef::EventDefinition d;
  d.retry_count = 0;
  d.boxes.push_back(Ticks(0, 200));
  for (const auto& c : cases) {
    const std::string script = shared_ + "/" + c.name + ".sh";
    std::ofstream(script) << "#!/bin/sh\nnice > " << shared_ << "/" << c.name << ".tmp && mv " << shared_ << "/"
                          << c.name << ".tmp " << shared_ << "/" << c.name << ".out\n";
    ::chmod(script.c_str(), 0755);
    const int number = int(d.boxes.size());
    d.boxes.push_back(Box(evdef::kActionBox, evbox::kCommandType, number, c.name,
                          evbox::Elements(evbox::CommandProps{script, "", shared_, c.priority, 1})));
  }
  for (std::size_t i = 1; i < d.boxes.size(); ++i) d.lines.push_back(Line(int(d.boxes.size() + i - 1), 0, int(i)));
  std::string text;
  ASSERT_EQ(evdef::BuildSaveText(d, &text), evdef::BuildResult::kOk);
  const std::uint32_t items = std::uint32_t(d.boxes.size() + d.lines.size());
  const std::uint16_t port = port_;
  int rc = tvtest::RunAs(kOwner, [&]() -> int {
    Client me(port, kOwner);
    if (me.Define("niced", text, items) == 0) return 1;
    return me.Run("niced", items).code == 102 ? 0 : 2;
  });
  ASSERT_EQ(rc, 0) << "1: not defined, 2: not run";
  for (const auto& c : cases)
    EXPECT_TRUE(WaitFor([&] { return !Out(c.name).empty(); })) << c.name << "\n" << ServerTrace();
  Client(port_, "root").Request(3, IdOf("niced"));
  for (const auto& c : cases) EXPECT_EQ(Out(c.name), std::string(c.nice) + "\n") << c.name;
  const std::string trace = ServerTrace();
  for (const char* wanted : {"優先度(リアルタイム)", "優先度(高)", "優先度(通常)"})
    EXPECT_NE(trace.find(std::string("[Command]:") + wanted + "に上げられないため現在の優先度で起動します(nice 5)"),
              std::string::npos)
        << wanted;
  EXPECT_EQ(trace.find("[Command]:優先度(低)"), std::string::npos);
}

// A file-update box, a suite-event receive box and an event-log box, each
// running a command box as the owner.
TEST_F(EvServiceTest, FileUpdateReceiveAndEventLogBoxesRunTheirCommands) {
  Client owner(port_, kOwner);
  std::uint32_t items = 0;
  std::string watched = shared_ + "/watched.txt";
  struct Def {
    const char* name;
    evdef::DefBox event;
  } defs[] = {
      {"fileup", Box(evdef::kEventBox, evbox::kFileUpdateType, 0, "file", {watched})},
      {"receive", Box(evdef::kEventBox, evbox::kReceiveType, 0, "recv",
                      evbox::Elements(evbox::ReceiveProps{"", "", "", "EV01", ""}))},
      {"eventlog",
       Box(evdef::kEventBox, evbox::kEventLogType, 0, "log", evbox::Elements(EventLogBox("Application", "TVTEST")))},
  };
  for (const Def& d : defs) {
    std::string text = Pair(d.event, Command(1, "cmd", Script(d.name), shared_), &items);
    ASSERT_NE(owner.Define(d.name, text, items), 0u) << d.name;
    Reply run = owner.Run(d.name, items);
    ASSERT_EQ(run.code, 102u) << d.name << std::hex << run.result;
  }
  ::usleep(500000);  // the boxes are waiting
  std::ofstream(watched) << "changed\n";
  ASSERT_TRUE(WaitFor([&] { return Lines(shared_ + "/fileup.out") >= 1; })) << Out("fileup");
  EXPECT_EQ(Out("fileup"), "tavouser\n");

  TAVO_DWORD sent = 0;
  ASSERT_TRUE(WaitFor([&] {
    sent = TavoSendEvent("", "", "EV01", "hello");
    return Lines(shared_ + "/receive.out") >= 1;
  })) << "TavoSendEvent: "
      << std::hex << sent;
  EXPECT_EQ(Out("receive").substr(0, 9), "tavouser\n");

  platform::EventSource src;
  ASSERT_EQ(src.Register("", "TVTEST"), 0u);
  platform::DWORD reported = 0;
  ASSERT_TRUE(WaitFor([&] {
    reported = src.Report(4, 0, 0x60000001, {"tested"});
    return Lines(shared_ + "/eventlog.out") >= 1;
  })) << "Report: "
      << reported;
  EXPECT_EQ(Out("eventlog").substr(0, 9), "tavouser\n");
}

// Line conditions on the real boxes: the file-update module's own
// condition picks the line whose path is the changed file; the command's
// exit code picks the line whose value it equals.
TEST_F(EvServiceTest, LineConditionsChooseTheNextBox) {
  Client owner(port_, kOwner);
  std::string watched = shared_ + "/cond.txt";
  evdef::EventDefinition d;
  d.retry_count = 0;
  d.boxes = {Box(evdef::kEventBox, evbox::kFileUpdateType, 0, "file", {watched}),
             Command(1, "exit3", Script("exit3", 3), shared_), Command(2, "otherfile", Script("otherfile"), shared_),
             Command(3, "was3", Script("was3"), shared_), Command(4, "was4", Script("was4"), shared_)};
  auto cond = [](int number, int from, int to, int item, const std::string& value) {
    evdef::DefLine l = Line(number, from, to);
    l.item = item;  // 1: the exit code; other: the source box's module
    l.op = 1;       // ==
    l.compare = value;
    return l;
  };
  d.lines = {cond(5, 0, 1, 2, watched), cond(6, 0, 2, 2, shared_ + "/other.txt"), cond(7, 1, 3, 1, "3"),
             cond(8, 1, 4, 1, "4")};
  std::string text;
  ASSERT_EQ(evdef::BuildSaveText(d, &text), evdef::BuildResult::kOk);
  std::uint32_t items = 9;
  std::uint32_t id = owner.Define("cond", text, items);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(owner.Run("cond", items).code, 102u);
  ASSERT_TRUE(WaitFor([&] {
    Reply st = owner.Request(8, id);
    return st.code == 108u && st.payload.size() >= 20 && st.payload[8] == 2;  // the file box waits
  }));
  // The box waits before its module has set its watch: the file is
  // written again (every 2 s) until the first action has run.
  int writes = 0;
  ASSERT_TRUE(WaitFor([&] {
    if (Out("exit3").empty() && writes++ % 40 == 0) std::ofstream(watched) << "changed\n";
    return Lines(shared_ + "/was3.out") >= 1;
  })) << Out("exit3");
  ::usleep(500000);
  EXPECT_EQ(Out("exit3"), "tavouser\n");
  EXPECT_EQ(Out("was3"), "tavouser\n");
  EXPECT_EQ(Out("otherfile"), "");
  EXPECT_EQ(Out("was4"), "");
  Reply log = owner.Request(17, 0);
  ASSERT_EQ(log.code, 117u);
  EXPECT_NE(log.payload.find(";ACT;3;" + std::to_string(id) + ";1;"), std::string::npos) << log.payload;
  EXPECT_EQ(owner.Request(3, id).code, 103u);
}

// A timer box left at its defaults (interval 1 s, exit values 0 to 0)
// whose command ends in range at once starts the definition's action once
// a second, not as fast as the command runs.
TEST_F(EvServiceTest, ATimerBoxAtItsDefaultsFiresOnceAnInterval) {
  Client owner(port_, kOwner);
  std::uint32_t items = 0;
  evbox::TimerProps defaults;
  defaults.command = "/bin/true";
  const std::string text = Pair(Box(evdef::kEventBox, evbox::kTimerType, 0, "timer", evbox::Elements(defaults)),
                                Command(1, "tick", Script("tick"), shared_), &items);
  const std::uint32_t id = owner.Define("ticking", text, items);
  ASSERT_NE(id, 0u);
  const long long started = tvtest::MonotonicMs();
  ASSERT_EQ(owner.Run("ticking", items).code, 102u);
  ASSERT_TRUE(WaitFor([&] { return Lines(shared_ + "/tick.out") >= 3; })) << Out("tick");
  const long long elapsed = tvtest::MonotonicMs() - started;
  EXPECT_EQ(owner.Request(3, id).code, 103u);
  // Three fires take three intervals at least.
  EXPECT_GE(elapsed, 3LL * defaults.retry_ms) << Lines(shared_ + "/tick.out") << " actions";
}

// Killing the service in the middle of deletions and result-log trims
// never loses a registration: the next start has every definition that
// was not deleted, and the result log stays. After every start each
// listed definition is fetched: it answers with the content stored.
class EvServiceKillTest : public EvServiceTest {
 protected:
  std::string ExtraIni() override { return "[LOGKEEPLINE]\nLOGKEEPLINE=3\n"; }

  // A definition text of its own for each name, so that a fetch shows
  // whose content it is.
  std::string TextOf(const std::string& name, std::uint32_t* items) {
    return Pair(Box(evdef::kEventBox, 2, 0, "timer", {"3600"}),
                Box(evdef::kActionBox, 2, 1, name, {"/bin/true", shared_}), items);
  }
  std::string Fetch(const Client& c, const std::string& name, bool* answered) {
    Reply r = c.Request(16, 0, Client::FileRecord(name));
    *answered = r.got;
    if (r.code != 116 || r.payload.empty()) return "";
    return r.payload.substr(0, r.payload.size() - 1);  // without its NUL
  }
  // The listed definitions, name to id; false when the list is not sent.
  bool Listed(const Client& c, std::map<std::string, std::uint32_t>* out) {
    Reply list = c.Request(13, 0);
    if (list.code != 113) return false;
    out->clear();
    for (std::size_t off = 0; off + sizeof(evsrv::DefRecord) <= list.payload.size(); off += sizeof(evsrv::DefRecord)) {
      evsrv::DefRecord d;
      std::memcpy(&d, list.payload.data() + off, sizeof d);
      const std::string name(d.name, strnlen(d.name, sizeof d.name));
      EXPECT_EQ(out->count(name), 0u) << name << " listed twice";
      (*out)[name] = d.file_id;
    }
    return true;
  }
  // Fetches every listed definition and compares it with its own text
  // (text_of); the number listed without that content, each one reported
  // (and its name added to names when given).
  int ListedWithoutContent(const Client& c, const std::map<std::string, std::uint32_t>& listed,
                           const std::function<std::string(const std::string&)>& text_of, const std::string& when,
                           std::set<std::string>* names = nullptr) {
    int without = 0;
    for (const auto& [name, id] : listed) {
      bool answered = false;
      const std::string got = Fetch(c, name, &answered);
      EXPECT_TRUE(answered) << when << ": the fetch of " << name << " got no answer";
      if (got != text_of(name)) {
        ++without;
        if (names != nullptr) names->insert(name);
        ADD_FAILURE() << when << ": " << name << " (id " << id
                      << ") is listed without its content: " << (got.empty() ? "none" : "other");
      }
    }
    return without;
  }
  std::string DefinitionFolder() { return instance().install() + "/EVDEF/"; }
  bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
  int DataFiles(std::uint32_t id) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%09u_", id);
    int n = 0;
    if (DIR* dir = ::opendir(DefinitionFolder().c_str())) {
      while (dirent* e = ::readdir(dir)) n += std::string(e->d_name).rfind(prefix, 0) == 0;
      ::closedir(dir);
    }
    return n;
  }
  // Blocks of content the service has received so far, by its trace.
  int Receipts() {
    std::string t;
    evsrv::ReadWholeFile(instance().install() + "/TvSigDeskServer.log", &t);
    int n = 0;
    for (std::size_t at = 0; (at = t.find("[FileDataRecv]:実際の受信サイズ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string Restart() {
    std::string failed = instance().StartDaemon("tvevsvc");
    if (!failed.empty()) return failed;
    std::map<std::string, std::uint32_t> ignored;
    return WaitFor([&] { return Listed(Client(port_, kOwner), &ignored); }, 30000) ? "" : "no list after the start";
  }
};

// The service killed at three moments: while a registration is being
// written, while the content of a registered name is on its way, and
// while a deletion removes the definition's files. After the start the
// definition is either whole (listed, and fetched with its content) or
// gone with everything it had, and its name can be registered again.
TEST_F(EvServiceKillTest, AKillDuringRegistrationStoreOrDeleteLeavesItWholeOrGone) {
  Client owner(port_, kOwner);
  std::uint32_t items = 0;
  auto text_of = [&](const std::string& name) { return TextOf(name, &items); };
  ASSERT_NE(owner.Define("keeper", text_of("keeper"), 3), 0u);
  const std::string parents = instance().install() + "/TvSigDeskPData.log";
  auto check = [&](const std::string& name, const std::string& moment) {
    std::map<std::string, std::uint32_t> now;
    ASSERT_TRUE(Listed(owner, &now)) << moment;
    EXPECT_EQ(ListedWithoutContent(owner, now, text_of, moment), 0) << moment;
    EXPECT_EQ(now.count("keeper"), 1u) << moment;
    if (now.count(name) == 0) {
      EXPECT_NE(owner.Define(name, text_of(name), 3), 0u) << moment << ": " << name << " cannot be registered again";
      ASSERT_TRUE(Listed(owner, &now));
      EXPECT_EQ(ListedWithoutContent(owner, now, text_of, moment + ", registered again"), 0);
    }
  };

  {  // While the registration is written: killed once its record is in the file.
    std::thread reg([&] { owner.Request(1, 0, std::string("cutreg") + '\0'); });
    const bool seen = WaitFor(
        [&] {
          std::string data;
          return evsrv::ReadWholeFile(parents, &data) && data.find("cutreg") != std::string::npos;
        },
        10000);
    instance().KillDaemon("tvevsvc");
    reg.join();
    ASSERT_TRUE(seen) << "the registration was not written";
    ASSERT_EQ(Restart(), "");
    check("cutreg", "kill during registration");
  }
  {  // While the content comes: the registration acknowledged, half the block sent.
    ASSERT_EQ(owner.Request(1, 0, std::string("cutstore") + '\0').code, 101u);
    const int receipts = Receipts();
    tvevsocket::Handle c = 0;
    ASSERT_EQ(tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port_), 0u);
    const std::string msg = evtest::Message(15, 0, Client::FileRecord("cutstore"), 3, kOwner);
    tvevsocket::TavoEvtSockSend(c, msg.data(), std::uint32_t(msg.size()));
    Reply go;
    ASSERT_TRUE(evtest::ReadMessage(c, &go));
    ASSERT_EQ(go.code, 115u);
    const std::string text = text_of("cutstore");
    std::string block(4, '\0');
    const std::uint32_t n = evsrv::kHeaderSize + std::uint32_t(text.size()) + 1;
    std::memcpy(block.data(), &n, 4);
    block.append(evsrv::kHeaderSize, '\0');
    block += text.substr(0, text.size() / 2);
    tvevsocket::TavoEvtSockSend(c, block.data(), std::uint32_t(block.size()));
    ASSERT_TRUE(WaitFor([&] { return Receipts() > receipts; }, 10000)) << "the block did not arrive";
    instance().KillDaemon("tvevsvc");
    tvevsocket::TavoEvtSockClose(c);
    ASSERT_EQ(Restart(), "");
    check("cutstore", "kill during store");
  }
  {  // While a deletion removes the files: a definition with many data
     // files, killed once its definition file is gone. A deletion that
     // ends before the kill shows nothing: it is tried again.
    bool cut = false;
    for (int attempt = 0; attempt < 6 && !cut; ++attempt) {
      const std::string name = "cutdel" + std::to_string(attempt);
      const std::uint32_t id = owner.Define(name, text_of(name), 3);
      ASSERT_NE(id, 0u);
      for (int box = 0; box < 1000; ++box) {
        char n[32];
        std::snprintf(n, sizeof n, "%09u_%03d.tmp", id, box);
        std::ofstream(DefinitionFolder() + n) << "data of box " << box << "\n";
      }
      char def[16];
      std::snprintf(def, sizeof def, "%08x.tvev", id);
      const std::string def_path = DefinitionFolder() + def;
      ASSERT_TRUE(Exists(def_path));
      std::thread del([&] { owner.Request(7, id); });
      // Watched without a pause: the window is a few milliseconds.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (Exists(def_path) && std::chrono::steady_clock::now() < give_up) {
      }
      instance().KillDaemon("tvevsvc");
      del.join();
      cut = DataFiles(id) > 0;
      ASSERT_EQ(Restart(), "");
      check(name, "kill during delete");
      std::map<std::string, std::uint32_t> now;
      ASSERT_TRUE(Listed(owner, &now));
      if (now.count(name) == 0 || now[name] != id) {
        EXPECT_EQ(DataFiles(id), 0) << "leftovers of " << name;
      }
    }
    EXPECT_TRUE(cut) << "no kill came before a deletion ended";
  }
}

TEST_F(EvServiceKillTest, AKilledServiceKeepsEveryRegistration) {
  Client owner(port_, kOwner);
  std::uint32_t items = 0;
  std::string text = Pair(Ticks(0, 1000), Command(1, "cmd", "/bin/true", shared_), &items);
  const int kDefs = 12;
  for (int i = 0; i < kDefs; ++i) ASSERT_NE(owner.Define("def" + std::to_string(i), text, items), 0u);
  ASSERT_EQ(owner.Run("def0", items).code, 102u);  // result lines and trims every second
  std::mt19937 random(7);
  int deleted = 0;
  for (int round = 0; round < 4; ++round) {
    Reply list = owner.Request(13, 0);
    ASSERT_EQ(list.code, 113u) << round;
    ASSERT_EQ(int(list.file_id), kDefs - deleted) << "round " << round;
    // Delete the last one while the service is killed after a moment.
    evsrv::DefRecord last;
    std::memcpy(&last, list.payload.data() + list.payload.size() - sizeof last, sizeof last);
    std::thread del([&] { owner.Request(7, last.file_id); });
    ::usleep(std::uniform_int_distribution<int>(0, 30000)(random));
    instance().KillDaemon("tvevsvc");
    del.join();
    ASSERT_EQ(instance().StartDaemon("tvevsvc"), "");
    // (The ready line of the first start is in the output already.)
    ASSERT_TRUE(WaitFor([&] { return (list = owner.Request(13, 0)).code == 113u; }, 30000));
    int now = int(list.file_id);
    EXPECT_TRUE(now == kDefs - deleted || now == kDefs - deleted - 1) << now;
    deleted = kDefs - now;
    std::string log;
    EXPECT_TRUE(evsrv::ReadWholeFile(instance().install() + "/TvSigDeskOut.log", &log));
    EXPECT_FALSE(log.empty());
  }
}

// Twenty kill -9 rounds of the event manager service while a client keeps
// registering, storing and deleting definitions and one definition runs;
// each kill comes while the client registers, stores or deletes, in turn:
// the client holds once that step's request has gone out, and the kill
// comes within a few milliseconds of it, while the service handles the
// request or has just answered it.
// After each start every definition whose content the service
// acknowledged is there (once), every acknowledged deletion stays done,
// every listed definition is fetched with the content it was given, and
// the running definition runs again.
TEST_F(EvServiceKillTest, TwentyRoundsUnderLoadLoseNoRegistrationAndResumeTheRun) {
  Client owner(port_, kOwner);
  std::uint32_t items = 0;
  const std::string text = Pair(Box(evdef::kEventBox, 2, 0, "timer", {"3600"}),
                                Box(evdef::kActionBox, 2, 1, "cmd", {"/bin/true", shared_}), &items);
  auto text_of = [&](const std::string& name) {
    std::uint32_t n = 0;
    return name == "keeper" ? text : TextOf(name, &n);
  };
  const std::uint32_t keeper = owner.Define("keeper", text, items);
  ASSERT_NE(keeper, 0u);
  ASSERT_EQ(owner.Run("keeper", items).code, 102u);
  enum Step { kIdle, kRegistering, kStoring, kDeleting };
  std::mutex lock;
  std::condition_variable stepped;
  Step step = kIdle;                                // what the client does now
  long long step_since = tvtest::MonotonicMs();     // when it began to
  Step hold = kIdle;                                // the step whose sent request the client holds at
  bool held = false;                                // the client holds there now
  Reply last;                                       // the client's last answer
  bool paused = false;                              // the client starts no new definition
  std::mutex gate;                                  // held by the client for one definition's steps
  std::map<std::string, std::uint32_t> registered;  // content acknowledged, not deleted
  std::set<std::string> deleted;                    // acknowledged deletions
  std::set<std::string> asked;                      // deletions asked for, answered or not
  int acknowledged = 0;
  std::atomic<bool> stop{false};
  // The client's own definitions it keeps, oldest first: beyond kKept
  // the oldest goes again, so that the service's room for 256
  // definitions never fills however fast the rounds run (a full one
  // refuses every registration, and the client would never reach a step).
  constexpr std::size_t kKept = 32;
  Client client(port_, kOwner);
  client.OnSent([&] {
    std::unique_lock l(lock);
    if (hold == kIdle || hold != step) return;
    held = true;
    stepped.notify_all();
    while (hold == step && !stop) stepped.wait_for(l, std::chrono::milliseconds(100));
    held = false;
  });
  std::thread load;
  // The load ends with the test, also when an assertion ends it early.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, load};
  load = std::thread([&] {
    std::deque<std::pair<std::string, std::uint32_t>> kept;
    auto now_doing = [&](Step s) {
      std::lock_guard l(lock);
      step = s;
      step_since = tvtest::MonotonicMs();
      stepped.notify_all();
    };
    auto answered = [&](const Reply& r) {
      std::lock_guard l(lock);
      last = r;
      return r;
    };
    auto remove = [&](const std::string& name, std::uint32_t id) {
      {
        std::lock_guard l(lock);
        asked.insert(name);
      }
      now_doing(kDeleting);
      const bool done = answered(client.Request(7, id)).code == 107;
      now_doing(kIdle);
      if (done) {
        std::lock_guard l(lock);
        registered.erase(name);
        deleted.insert(name);
      }
    };
    for (int n = 0; !stop; ++n) {
      {
        std::unique_lock l(lock);
        while (paused && !stop) stepped.wait_for(l, std::chrono::milliseconds(100));
      }
      std::lock_guard g(gate);
      const std::string name = "load" + std::to_string(n);
      std::uint32_t def_items = 0;
      const std::string def_text = TextOf(name, &def_items);
      now_doing(kRegistering);
      const Reply reg = answered(client.Request(1, 0, name + std::string(1, '\0')));
      now_doing(kIdle);
      if (reg.code != 101) continue;
      now_doing(kStoring);
      const Reply stored = answered(client.Store(name, def_text, def_items));
      now_doing(kIdle);
      const bool taken = stored.code == 115 && stored.payload.size() == sizeof(evsrv::DefRecord);
      if (taken) {
        std::lock_guard l(lock);
        registered[name] = reg.file_id;
        ++acknowledged;
      }
      client.Request(6, reg.file_id, "", def_items);
      if (n % 2 == 1) {  // every other one goes again at once
        remove(name, reg.file_id);
      } else if (taken) {
        kept.emplace_back(name, reg.file_id);
      }
      if (kept.size() > kKept) {
        const auto [oldest, id] = kept.front();
        kept.pop_front();
        remove(oldest, id);
      }
    }
  });
  std::mt19937 random(20261216);
  const Step moments[] = {kRegistering, kStoring, kDeleting};
  int rounds = 0;
  std::set<std::string> lost, without;  // each name counted once over the rounds
  for (int round = 0; round < 20; ++round) {
    const std::string when = "round " + std::to_string(round);
    ::usleep(std::uniform_int_distribution<int>(200000, 600000)(random));
    {
      std::unique_lock l(lock);
      hold = moments[round % 3];
      ASSERT_TRUE(stepped.wait_for(l, std::chrono::seconds(30), [&] { return held && step == hold; }))
          << when << ": the client is at step " << int(step) << " since " << tvtest::MonotonicMs() - step_since
          << " ms; its last answer: " << (last.got ? "code " + std::to_string(last.code) : std::string("none"))
          << ", result " << std::hex << last.result << std::dec << "\n"
          << "the event manager's output:\n"
          << instance().DaemonOutput("tvevsvc");
    }
    // Somewhere inside the step: the service takes a few milliseconds
    // over the request the client has sent.
    ::usleep(std::uniform_int_distribution<int>(0, 4000)(random));
    instance().KillDaemon("tvevsvc");
    ++rounds;
    {
      std::lock_guard l(lock);
      hold = kIdle;
      paused = true;
      stepped.notify_all();
    }
    ASSERT_EQ(Restart(), "") << when;
    // The client ends the definition it was at (against the new start)
    // and starts no other until the check is done.
    struct Resume {
      std::mutex& lock;
      std::condition_variable& stepped;
      bool& paused;
      ~Resume() {
        std::lock_guard l(lock);
        paused = false;
        stepped.notify_all();
      }
    } resume{lock, stepped, paused};
    std::lock_guard g(gate);
    std::map<std::string, std::uint32_t> now;
    ASSERT_TRUE(Listed(owner, &now)) << when;
    std::lock_guard l(lock);
    for (const auto& [name, id] : registered) {
      auto it = now.find(name);
      // A deletion asked for and not answered (cut) may have been done.
      if (it == now.end() && asked.count(name) != 0) continue;
      if (it == now.end()) {
        lost.insert(name);
        ADD_FAILURE() << when << ": " << name << " was acknowledged and is gone";
        continue;
      }
      EXPECT_EQ(it->second, id) << name;
    }
    for (const std::string& name : deleted) EXPECT_EQ(now.count(name), 0u) << when << ": " << name << " came back";
    ListedWithoutContent(owner, now, text_of, when, &without);
    ASSERT_TRUE(WaitFor(
        [&] {
          Reply one = owner.Request(14, keeper);
          evsrv::DefRecord d{};
          if (one.code == 114 && one.payload.size() >= sizeof d) std::memcpy(&d, one.payload.data(), sizeof d);
          return d.status == evsrv::kActiveRun;
        },
        30000))
        << when << ": the running definition did not run again";
  }
  stop = true;
  load.join();
  std::printf("kill rounds %d, acknowledged %d, lost %zu, listed without content %zu\n", rounds, acknowledged,
              lost.size(), without.size());
  std::lock_guard l(lock);
  EXPECT_GT(registered.size() + deleted.size(), 20u) << "too little load to show anything";
}

}  // namespace
