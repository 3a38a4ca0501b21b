// The box plug-ins with the real event manager service: every plug-in
// loaded by name and its sheet answered through its widgets, as the
// console does; its box saved into a definition that the service
// (tvevsvc with libtvevserver and the box modules, on an instance with
// the operation service) registers and runs. Each kind of event fires
// and each action runs as the definition's owner.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/tests/sheet_driver.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/evdef/box_properties.h"
#include "libs/common/evdef/event_definition.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "services/tvevserver/files.h"
#include "services/tvevserver/tests/client.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace tvbox::testing {
namespace {

constexpr char kOwner[] = "tavouser";
// Boxes watch with their owner's rights, and only administrators read the
// event log: the event-log box is an administrator's.
constexpr char kAdminOwner[] = "tavoadmin";

// The box record the console makes of a box object: its header values,
// the common and the own save data the plug-in formatted.
evdef::DefBox Record(ConsoleBox& b, int kind, int type, int number) {
  evdef::DefBox d;
  d.kind = kind;
  d.type = type;
  d.number = number;
  d.name = b.name;
  d.icon = b.icon_index;
  d.end_on_error = b.error_choice == 0 ? 1 : 0;
  d.icon_file = b.icon_file;
  std::string common = b.Common();
  evdef::CommonBoxData& c = d.common;
  EXPECT_TRUE(tvevform::SpreadRecData(
      common, kCommonFormat,
      {&c.delay_on, &c.delay_ms, &c.delay_unit, &c.poll_ms, &c.poll_unit, &c.comment_on, &c.comment, &c.sound_on}));
  std::string own = b.Own();
  for (std::size_t at = 0; at < own.size();) {
    const std::size_t end = own.find('\n', at);
    d.properties.push_back(own.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return d;
}

class BoxesOnTheServerTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon", "tvopsvc", "tvevsvc"};
    return o;
  }
  void BeforeStart() override {
    TV_REQUIRE(::getpwnam(kOwner) != nullptr) << "the test user " << kOwner << " is missing";
    TV_REQUIRE(::getpwnam(kAdminOwner) != nullptr) << "the test user " << kAdminOwner << " is missing";
    port_ = std::uint16_t(tvtest::FreeTcpPort());
    std::ofstream(instance().install() + "/tvevsvc.ini")
        << "[FILEID]\nFILEID=1\n[TRACE]\nTRACE=1\n[SOCKET]\nPORT=" << port_
        << "\n[LOADMODULE]\nE0199=tvevlogbox.dll\nE0299=tvevtimer.dll\nE0399=tvevfileup.dll\n"
           "E0499=tvevftext.dll\nE0599=tvevrecv.dll\nE0699=tvevsvcbox.dll\nA0199=tvevjob.dll\nA0299=tvevcmd.dll\n";
    ASSERT_TRUE(instance().GrantRights(kOwner, 0x557));
    ASSERT_TRUE(instance().GrantRights(kAdminOwner, 0x557));
    shared_ = tmp() + "/shared";
    ::mkdir(shared_.c_str(), 0777);
    ::chmod(shared_.c_str(), 0777);
    ::chmod(tmp().c_str(), 0711);
    ASSERT_EQ(::mkdir((shared_ + "/watch").c_str(), 0777), 0);
    ::chmod((shared_ + "/watch").c_str(), 0777);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string t;
      evsrv::ReadWholeFile(instance().install() + "/TvSigDeskServer.log", &t);
      std::ofstream(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".trace") << t;
    }
    InstanceTest::TearDown();
  }
  // A script the actions run: appends the user it runs as to <name>.out.
  std::string Script(const std::string& name) {
    std::string path = shared_ + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\nid -un >> " << shared_ << "/" << name << ".out\nexit 0\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Out(const std::string& name) { return tvtest::ReadFile(shared_ + "/" + name + ".out"); }
  bool WaitFor(const std::function<bool()>& cond, int ms = 60000) {
    for (int waited = 0; waited < tvtest::TimeLimitMs(ms); waited += 100) {
      if (cond()) return true;
      QApplication::processEvents();
      ::usleep(100000);
    }
    return cond();
  }
  // What the server answers to an information request (19, 22), as the
  // console hands it to a box.
  std::string ServerInfo(std::uint32_t code) {
    evtest::Reply r = evtest::Client(port_, kOwner).Request(code, 0);
    std::string text = r.payload;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  // A command box whose script notes its user in <name>.out.
  evdef::DefBox CommandAction(const std::string& name, int number) {
    ConsoleBox cmd("tvbox-command.dll");
    EXPECT_TRUE(cmd.ok());
    cmd.name = name;
    const std::string script = Script(name);
    EXPECT_EQ(cmd.Dialog(1,
                         [&](Sheet& s) {
                           s.Edit(1079, FromCp932(script));
                           s.Edit(1089, FromCp932(shared_));
                           EXPECT_EQ(s.Ok(), "");
                         }),
              1);
    return Record(cmd, evdef::kActionBox, evbox::kCommandType, number);
  }
  // Registers and runs a definition of an event box leading to an action.
  void Run(const std::string& name, evdef::DefBox event, evdef::DefBox action, const char* who = kOwner) {
    evdef::EventDefinition d;
    d.retry_count = 0;
    d.boxes = {std::move(event), std::move(action)};
    evdef::DefLine l;
    l.number = 2;
    l.from = 0;
    l.to = 1;
    l.and_rule = 0;
    d.lines = {l};
    std::string text;
    ASSERT_EQ(evdef::BuildSaveText(d, &text), evdef::BuildResult::kOk);
    evtest::Client owner(port_, who);
    ASSERT_NE(owner.Define(name, text, 3), 0u) << name;
    evtest::Reply run = owner.Run(name, 3);
    ASSERT_EQ(run.code, 102u) << name << " " << std::hex << run.result;
  }

  std::uint16_t port_ = 0;
  std::string shared_;
};

TEST_F(BoxesOnTheServerTest, EveryEventFiresAndEveryActionRunsAsTheOwner) {
  ASSERT_TRUE(Bound().ok) << Bound().error;
  ConsoleBox::TestApp();

  // The sources and services the lists offer.
  // A source with one category, whose text names it in the box.
  ASSERT_EQ(platform::AddEventSource("Application", "BOXTEST"), 0u);
  const std::string messages = tmp() + "/boxtest.msg";
  std::ofstream(messages) << ToCp932(QString::fromUtf8("1=ディスク\\r\\n\n"));
  {
    platform::RegKey k;
    ASSERT_EQ(k.Open(platform::RegRoot::LocalMachine,
                     "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\BOXTEST", platform::KEY_ALL_ACCESS),
              0u);
    ASSERT_EQ(k.SetDword("CategoryCount", 1), 0u);
    ASSERT_EQ(k.SetString("CategoryMessageFile", messages, platform::REG_EXPAND_SZ), 0u);
  }
  platform::EventSource src;
  ASSERT_EQ(src.Register("", "BOXTEST"), 0u);
  platform::ScHandle scm, service;
  ASSERT_EQ(platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS, &scm), 0u);
  platform::ServiceConfig config;
  config.service_name = "boxe2esvc";
  config.display_name = "Box E2E Service";
  config.binary_path = "\"" + BinDir() + "/tvscm_test_service\"";
  ASSERT_EQ(platform::CreateService(scm, config, platform::SERVICE_ALL_ACCESS, &service), 0u);

  // File update: a folder.
  ConsoleBox file("tvbox-fileupdate.dll");
  ASSERT_TRUE(file.ok());
  file.name = "file";
  ASSERT_EQ(file.Dialog(1,
                        [&](Sheet& s) {
                          s.Edit(1001, FromCp932(shared_ + "/watch/"));
                          EXPECT_EQ(s.Ok(), "");
                        }),
            1);
  Run("fileup", Record(file, evdef::kEventBox, evbox::kFileUpdateType, 0), CommandAction("fileup", 1));

  // File string: a text anywhere in a log.
  const std::string log = shared_ + "/app.log";
  std::ofstream(log) << "start\n";
  ::chmod(log.c_str(), 0666);
  ConsoleBox text("tvbox-filetext.dll");
  ASSERT_TRUE(text.ok());
  text.name = "text";
  ASSERT_EQ(text.Dialog(1,
                        [&](Sheet& s) {
                          s.Edit(1043, FromCp932(log));
                          s.Check(19002, false);
                          s.Edit(1046, "ERROR");
                          EXPECT_EQ(s.Ok(), "");
                        }),
            1);
  Run("filetext", Record(text, evdef::kEventBox, evbox::kFileTextType, 0), CommandAction("filetext", 1));

  // Suite event: by identifier.
  ConsoleBox recv("tvbox-receive.dll");
  ASSERT_TRUE(recv.ok());
  recv.name = "recv";
  ASSERT_EQ(recv.Dialog(1,
                        [&](Sheet& s) {
                          s.Edit(1046, "BX01");
                          EXPECT_EQ(s.Ok(), "");
                        }),
            1);
  Run("receive", Record(recv, evdef::kEventBox, evbox::kReceiveType, 0), CommandAction("receive", 1));

  // Event log: the source from the server's list.
  ConsoleBox evlog("tvbox-eventlog.dll");
  ASSERT_TRUE(evlog.ok());
  evlog.name = "evlog";
  std::string sources = ServerInfo(22);
  ASSERT_NE(sources.find("SBOXTEST\n"), std::string::npos) << sources;
  ASSERT_TRUE(evlog.fn.SpreadServInfo(evlog.h, 22, &sources));
  ASSERT_EQ(evlog.Dialog(1,
                         [&](Sheet& s) {
                           s.SelectText(1032, "Application");
                           s.SelectText(1033, "BOXTEST");
                           s.SelectText(1034, QString::fromUtf8("ディスク"));
                           s.Select(1036, 3);  // エラー
                           EXPECT_EQ(s.Ok(), "");
                         }),
            1);
  Run("eventlog", Record(evlog, evdef::kEventBox, evbox::kEventLogType, 0), CommandAction("eventlog", 1), kAdminOwner);

  // Service: started, from the server's list of services.
  ConsoleBox svc("tvbox-service.dll");
  ASSERT_TRUE(svc.ok());
  svc.name = "svc";
  std::string services = ServerInfo(19);
  ASSERT_NE(services.find("Box E2E Service\n"), std::string::npos) << services;
  ASSERT_TRUE(svc.fn.SpreadServInfo(svc.h, 19, &services));
  ASSERT_EQ(svc.Dialog(1,
                       [&](Sheet& s) {
                         s.SelectText(1010, "Box E2E Service");
                         s.Select(22003, 0);
                         s.Page(2);  // the event common page: poll every second
                         s.Select(5019, 1);
                         s.Edit(25000, "1");
                         EXPECT_EQ(s.Ok(), "");
                       }),
            1);
  Run("service", Record(svc, evdef::kEventBox, evbox::kServiceType, 0), CommandAction("service", 1));

  // Timer, leading to a job submission: its command exits with 0 at once.
  ConsoleBox timer("tvbox-timer.dll");
  ASSERT_TRUE(timer.ok());
  timer.name = "timer";
  ASSERT_EQ(timer.Dialog(1,
                         [&](Sheet& s) {
                           s.Edit(1001, "/bin/true");
                           s.Edit(1009, "0");
                           s.Edit(1010, "0");
                           s.Page(1);  // a delay, so that it does not fire again at once
                           s.Check(25003, true);
                           s.Select(5016, 0);
                           s.Edit(25004, "60");
                           EXPECT_EQ(s.Ok(), "");
                         }),
            1);
  ConsoleBox job("tvbox-jobsubmit.dll");
  ASSERT_TRUE(job.ok());
  job.name = "job";
  std::string server = instance().server_name();
  ASSERT_TRUE(job.fn.SpreadServInfo(job.h, 1000, &server));
  const std::string job_script = Script("job");
  ASSERT_EQ(job.Dialog(1,
                       [&](Sheet& s) {
                         s.Edit(1086, FromCp932(job_script));
                         s.Edit(1081, FromCp932(shared_));
                         s.Edit(1031, "boxjob");
                         EXPECT_EQ(s.Ok(), "");
                       }),
            1);
  Run("timer", Record(timer, evdef::kEventBox, evbox::kTimerType, 0),
      Record(job, evdef::kActionBox, evbox::kJobSubmitType, 1));

  // The events, given again every 2 s while their actions have not run:
  // a box counts as waiting before its module watches.
  int round = 0;
  platform::DWORD reported = 0;
  TAVO_DWORD sent = 0;
  const std::vector<std::string> names = {"fileup", "filetext", "receive", "eventlog", "service", "job"};
  ASSERT_TRUE(WaitFor(
      [&] {
        if (round++ % 20 == 0) {
          const std::string n = std::to_string(round);
          if (Out("fileup").empty()) std::ofstream(shared_ + "/watch/new" + n + ".txt") << "changed\n";
          if (Out("filetext").empty()) std::ofstream(log, std::ios::app) << "an ERROR here " << n << "\n";
          if (Out("eventlog").empty()) {
            src.Report(1, 0, 0x1233, {"not this category"});
            src.Report(2, 1, 0x1233, {"a warning, not an error"});
            reported = src.Report(1, 1, 0x1234, {"box test"});
          }
          if (Out("service").empty()) {
            platform::SERVICE_STATUS st{};
            platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &st);
            for (int i = 0; i < 50 && platform::QueryServiceStatus(service, &st) == 0 &&
                            st.dwCurrentState != platform::SERVICE_STOPPED;
                 ++i)
              ::usleep(100000);
            (void)platform::StartService(service);
          }
        }
        if (Out("receive").empty()) sent = TavoSendEvent("", "", "BX01", "hello");
        for (const std::string& name : names)
          if (Out(name).empty()) return false;
        return true;
      },
      120000))
      << "report " << reported << ", send " << std::hex << sent;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string owner = std::string(name == "eventlog" ? kAdminOwner : kOwner) + "\n";
    EXPECT_EQ(Out(name).substr(0, owner.size()), owner);
  }
  platform::SERVICE_STATUS st{};
  platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &st);
}

}  // namespace
}  // namespace tvbox::testing
