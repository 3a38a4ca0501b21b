// The console's window offscreen against a real event manager service,
// with the real box plug-ins: a definition drawn with the mouse and the
// create-box commands, its line condition set in the line dialog, saved
// under the edit lock, run, and its action's result in the log view; a
// second console's tree shows the lock.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "gui/boxes/tests/sheet_driver.h"
#include "gui/tvevconsole/core/test_prompts.h"
#include "gui/tvevconsole/tests/console_instance.h"
#include "gui/tvevconsole/tests/diagram_mouse.h"
#include "gui/tvevconsole/ui/line_dialog.h"
#include "gui/tvevconsole/ui/main_frame.h"
#include "gui/tvevconsole/ui/server_dialogs.h"
#include "libs/tvsec/tvsec.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "services/tvevserver/tests/client.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace evconsole::testing {
namespace {

using platform::gui::FromCp932;
using platform::gui::ToCp932;
using platform::gui::testing::Eventually;
using platform::gui::testing::SaveScreenshot;

// The build's program folder, where the plug-ins and libraries are.
std::string BinDir() {
  const char* b = std::getenv("TAVO_BIN_DIR");
  return b ? b : "";
}

QPointF CellPoint(int c, int r) { return QPointF(kCell * c + 30, kCell * r + 30); }

class ConsoleUiE2eTest : public ConsoleInstanceTest {
 protected:
  void SetUp() override {
    ConsoleInstanceTest::SetUp();
    if (HasFatalFailure()) return;
    platform::gui::testing::App();
    host_.SetModuleDir(BinDir() + "/");
    ASSERT_TRUE(host_.Start()) << prompts_.Last();
    effects_.answer_message = [](const platform::gui::NumberedMessage& m) {
      return m.buttons == platform::gui::Buttons::Ok ? platform::gui::Answer::Ok : platform::gui::Answer::Yes;
    };
  }
  // real_sheets: the plug-ins' own property sheets open, as for a user;
  // else what a user types into the sheets of the two boxes is given.
  std::unique_ptr<CMainFrame> Frame(const std::string& user, platform::gui::testing::RecordingEffects& effects,
                                    bool real_sheets = false) {
    FrameOptions o;
    o.me = As(user);
    o.transport = Link();
    o.settings.log_interval_ms = 3600000;  // polled by the test
    if (!real_sheets)
      o.edit_box = [this](CBoxItemProp& b, bool editable, bool) {
        b.def.properties = b.IsEvent() ? TimerProps() : CommandProps(script_);
        b.def.end_on_error = 0;
        return editable;
      };
    auto f = std::make_unique<CMainFrame>(host_, effects, o);
    f->show();
    return f;
  }
  // The next sheet a plug-in runs (modally) answered through its widgets.
  void AnswerSheet(std::function<void(tvbox::testing::Sheet&)> answer) {
    QTimer::singleShot(0, [this, answer] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(d, nullptr) << "no sheet open";
      ++sheets_;
      tvbox::testing::Sheet s(d);
      answer(s);
      if (d->isVisible()) s.Cancel();
    });
  }
  std::string Messages(const platform::gui::testing::RecordingEffects& e) {
    std::string s;
    for (const auto& m : e.messages) s += m.text + "\n";
    return s;
  }

  RecordingPrompts prompts_;
  CDLLProc host_{prompts_};
  platform::gui::testing::RecordingEffects effects_;
  std::string script_;
  int sheets_ = 0;
};

// Connecting again drops every definition and, with them, the line
// delete mode.
TEST_F(ConsoleUiE2eTest, AReconnectionEndsTheLineDeleteMode) {
  auto frame = Frame(kOwner, effects_);
  ASSERT_TRUE(frame->ConnectTo("127.0.0.1")) << Messages(effects_);
  frame->Run(kCmdNew);
  ASSERT_NE(frame->doc().Current(), nullptr);
  frame->Run(kCmdLineDeleteMode);
  ASSERT_TRUE(frame->diagram()->line_delete_mode);
  effects_.messages.clear();
  ASSERT_TRUE(frame->ConnectTo("127.0.0.1")) << Messages(effects_);
  EXPECT_EQ(frame->doc().Current(), nullptr) << "the new definition was dropped";
  EXPECT_FALSE(frame->diagram()->line_delete_mode);
}

TEST_F(ConsoleUiE2eTest, ADrawnDefinitionRunsAndItsActionShowsInTheLogView) {
  script_ = Script("gui");
  auto frame = Frame(kOwner, effects_, true);
  ASSERT_TRUE(frame->ConnectTo("127.0.0.1")) << Messages(effects_);
  CSigDeskClientDoc& doc = frame->doc();
  EXPECT_TRUE(doc.HasUpdateRight());
  EXPECT_EQ(frame->windowTitle(), QStringLiteral("TAVO/tvevconsole - 127.0.0.1 "));

  frame->Run(kCmdNew);
  CEveDrivData* d = doc.Current();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(doc.Rename(ToCp932(QStringLiteral("夜間処理"))));
  const DiagramMouse mouse(frame->diagram());
  // The timer's sheet: its command, the exit range of its success, the
  // interval in seconds; the error choice of the common page: go on.
  mouse.Click(CellPoint(1, 1));
  AnswerSheet([](tvbox::testing::Sheet& s) {
    s.Edit(1001, QStringLiteral("/bin/true"));
    s.Edit(1002, QStringLiteral("/"));
    s.Click(1016);  // the exit values in decimal
    s.Edit(1009, QStringLiteral("0"));
    s.Edit(1010, QStringLiteral("0"));
    s.Edit(1004, QStringLiteral("1"));
    s.Grab("evconsole_e2e_timer_sheet");
    EXPECT_EQ(s.Ok(), QString());
  });
  frame->Run(host_.CommandOf(evdef::kEventBox, evbox::kTimerType));
  ASSERT_EQ(sheets_, 1) << "the timer's own sheet opened";
  // The command box's sheet: the script, its folder.
  mouse.Click(CellPoint(4, 1));
  AnswerSheet([this](tvbox::testing::Sheet& s) {
    s.Edit(1079, FromCp932(script_));
    s.Edit(1089, FromCp932(shared_));
    s.Grab("evconsole_e2e_command_sheet");
    EXPECT_EQ(s.Ok(), QString());
  });
  frame->Run(host_.CommandOf(evdef::kActionBox, evbox::kCommandType));
  ASSERT_EQ(sheets_, 2) << "the command box's own sheet opened";
  ASSERT_EQ(d->Boxes().size(), 2u) << Messages(effects_);
  // What the sheets stored, as the box records carry it.
  const CBoxItemProp* timer = d->FindBoxAt({kCell + 20, kCell + 20});
  const CBoxItemProp* command = d->FindBoxAt({kCell * 4 + 20, kCell + 20});
  ASSERT_NE(timer, nullptr);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(timer->def.properties, TimerProps());
  EXPECT_EQ(command->def.properties, CommandProps(script_));
  frame->Run(kCmdCreateLine);
  mouse.Drag(CellPoint(1, 1), CellPoint(4, 1));
  ASSERT_EQ(d->Lines().size(), 1u);
  // The condition in the line dialog: exit value == 0, shown on the line.
  effects_.answer_dialog = [](QDialog& dialog) {
    auto& lp = dynamic_cast<CLinePropDialog&>(dialog);
    LineForm f = lp.form();
    f.item = 1;
    f.op = 1;
    f.compare = QStringLiteral("0");
    f.entry_base = 1;
    f.text_on = true;
    lp.SetForm(f);
    lp.accept();
    return lp.result();
  };
  mouse.DoubleClick(QPointF(kCell * 2 + 60, kCell + 40));
  ASSERT_EQ(d->Lines().begin()->second.def.op, 1) << "the double click opened the line dialog";

  frame->Run(kCmdSave);
  ASSERT_EQ(d->State(), kStopped) << Messages(effects_);
  ASSERT_TRUE(d->IsEditing());
  ASSERT_TRUE(SaveScreenshot(frame.get(), "evconsole_drawn"));
  EXPECT_TRUE(platform::gui::testing::SaveFirstHourShot(frame.get(), "tvevconsole"));

  // A second console: the tree shows the lock.
  platform::gui::testing::RecordingEffects other_effects;
  auto other = Frame(kViewer, other_effects);
  ASSERT_TRUE(other->ConnectTo("127.0.0.1")) << Messages(other_effects);
  QTreeWidgetItem* item = other->tree()->ItemOf(d->id());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(1), QStringLiteral("他ﾕｰｻﾞ編集中"));
  other->tree()->SelectDef(d->id());
  other->UpdateCommands();
  EXPECT_FALSE(other->commands().Action(kCmdEdit)->isEnabled());
  ASSERT_TRUE(SaveScreenshot(other.get(), "evconsole_tree_locked"));
  // Reconnecting to a server that does not answer keeps the connection.
  other_effects.answer_dialog = [](QDialog& dialog) {
    auto& c = dynamic_cast<CConnectDialog&>(dialog);
    EXPECT_EQ(c.server(), "127.0.0.1") << "the dialog offers the first server of the list";
    c.SetServer(QStringLiteral("nosuchhost.invalid"));
    c.accept();
    return c.result();
  };
  other->Run(kCmdReconnect);
  EXPECT_EQ(other->connected(), "127.0.0.1");
  EXPECT_EQ(CCommuServ::GetServerName(), "127.0.0.1");
  EXPECT_NE(other->tree()->ItemOf(d->id()), nullptr) << "the definitions stay";
  other.reset();

  // Run: the edit ends, the timer fires, the command runs; the log view
  // shows the action's row, which opens the box.
  frame->Run(kCmdRunFromStart);
  ASSERT_EQ(d->State(), kActive) << Messages(effects_);
  ASSERT_TRUE(WaitFor([&] { return Out("gui").find("ran") != std::string::npos; }))
      << instance().DaemonOutput("tvevsvc");
  CSigDeskLogView* log = frame->log();
  ASSERT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < log->topLevelItemCount(); ++i)
          if (log->topLevelItem(i)->data(0, Qt::UserRole + 1).toUInt() == d->id() &&
              log->topLevelItem(i)->data(0, Qt::UserRole + 2).toInt() == 1)
            return true;
        frame->PollLogNow(true);
        return false;
      },
      60000));
  for (int i = 0; i < log->topLevelItemCount(); ++i)
    if (log->topLevelItem(i)->data(0, Qt::UserRole + 2).toInt() == 1) {
      log->setCurrentItem(log->topLevelItem(i));
      emit log->itemDoubleClicked(log->topLevelItem(i), 0);
      break;
    }
  EXPECT_EQ(d->SelMode(), kSelBox);
  EXPECT_EQ(d->CurrentBox(), 1) << "the row of the action box opens it";
  frame->Run(kCmdRedisplay);
  ASSERT_TRUE(SaveScreenshot(frame.get(), "evconsole_running_log"));
  frame->Run(kCmdStop);
  EXPECT_EQ(d->State(), kStopped) << Messages(effects_);
}

bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(maps), {}).find(path) != std::string::npos;
}

// A plain user with the Control right stores a definition whose box names
// a library in his home as its icon file. The server refuses it; a
// definition that holds such a box all the same (stored before) is shown
// by root's console with the box plug-in's own icon, and the library is
// never loaded: its constructor leaves no mark, it is not mapped.
TEST_F(ConsoleUiE2eTest, ABoxIconFileNamingALibraryIsNeverLoaded) {
  const passwd* pw = ::getpwnam(kViewer);
  TV_REQUIRE(pw != nullptr && pw->pw_dir != nullptr) << "the test user is missing";
  const std::string library = std::string(pw->pw_dir) + "/icons.so";
  TV_REQUIRE(::access(pw->pw_dir, W_OK) == 0) << "the test user has no home";
  {
    std::ifstream in(BinDir() + "/libtvtestloadmark.so", std::ios::binary);
    std::ofstream out(library, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(::chown(library.c_str(), pw->pw_uid, pw->pw_gid), 0);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{library};
  const std::string mark = tmp() + "/loaded";
  ::setenv("TVTEST_LOADED_MARK", mark.c_str(), 1);

  evdef::EventDefinition def;
  def.boxes.resize(2);
  for (int i = 0; i < 2; ++i) {
    evdef::DefBox& b = def.boxes[std::size_t(i)];
    b.kind = evdef::kEventBox;
    b.type = evbox::kTimerType;
    b.number = i;
    b.x = kCell * (1 + 3 * i);
    b.y = kCell;
    b.name = i == 0 ? "library" : "plain";
    b.properties = TimerProps();
  }
  def.boxes[0].icon_file = library;
  std::string text;
  ASSERT_EQ(evdef::BuildSaveText(def, &text), evdef::BuildResult::kOk);
  const std::uint16_t port = port_;
  std::uint32_t id = 0;
  // The user's own connection: the definition is registered, its text refused.
  const int stored = tvtest::RunAs(kViewer, [&]() -> int {
    evtest::Client me(port, kViewer);
    const evtest::Reply reg = me.Request(1, 0, "icons" + std::string(1, '\0'));
    if (reg.code != 101) return 10;
    const evtest::Reply r = me.Store("icons", text, 2);
    if (r.code == 115) return 1;
    return r.result == evsrv::kErrDamaged ? 0 : 11;
  });
  EXPECT_EQ(stored, 0) << "1: the server stored a box icon file that is a library";
  evtest::Client root(port_, "root");
  {
    const evtest::Reply list = root.Request(13, 0);
    for (std::size_t off = 0; off + sizeof(evsrv::DefRecord) <= list.payload.size(); off += sizeof(evsrv::DefRecord)) {
      evsrv::DefRecord d;
      std::memcpy(&d, list.payload.data() + off, sizeof d);
      if (std::string(d.name) == "icons") id = d.file_id;
    }
  }
  ASSERT_NE(id, 0u);
  if (stored != 1) {  // as an earlier server stored it
    char file[32];
    std::snprintf(file, sizeof file, "%08x.tvev", id);
    std::ofstream(instance().install() + "/EVDEF/" + file, std::ios::binary) << text;
  }
  ASSERT_EQ(root.Request(6, id, "", 2).code, 106u);

  auto frame = Frame("root", effects_);
  ASSERT_TRUE(frame->ConnectTo("127.0.0.1")) << Messages(effects_);
  CEveDrivData* d = frame->doc().Map().Find(id);
  ASSERT_NE(d, nullptr) << Messages(effects_);
  frame->tree()->SelectDef(id);
  frame->doc().SelectDef(id);
  ASSERT_EQ(frame->doc().Current(), d);
  ASSERT_EQ(d->Boxes().size(), 2u);
  ASSERT_EQ(d->Box(0)->def.icon_file, library);
  const BoxItem* shown = frame->diagram()->diagram()->Box(0);
  const BoxItem* plain = frame->diagram()->diagram()->Box(1);
  ASSERT_NE(shown, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(shown->icon().isNull());
  EXPECT_EQ(shown->icon().cacheKey(), plain->icon().cacheKey()) << "not the plug-in's own icon";
  ASSERT_TRUE(SaveScreenshot(frame.get(), "evconsole_library_icon"));
  EXPECT_FALSE(Mapped(library)) << "root's console loaded the user's library";
  ::unsetenv("TVTEST_LOADED_MARK");
  struct stat st {};
  EXPECT_NE(::stat(mark.c_str(), &st), 0) << "the library's constructor ran in root's console";
}

// The boxes that ask the server for lists get them before their sheets:
// the service box the service list, the event-log box the logs and their
// sources, the job-submission box the server name. For the condition
// dialog of a line leaving the box only the event-log box (which says its
// lists serve lines too) asks anything.
TEST_F(ConsoleUiE2eTest, BoxesGetTheServerInformationTheyAskFor) {
  CCommuServ link(Link(), As(kOwner), &prompts_);
  std::map<std::uint32_t, std::string> answered;
  int asked = 0;
  auto answer = [&](std::uint32_t code, std::string* text) {
    ++asked;
    const bool ok = code == tvbox::kServInfoServerName ? (*text = "OPSERVER", true) : link.GetServInfoList(code, text);
    if (ok) answered[code] = *text;
    return ok;
  };
  struct Case {
    int kind, type;
    std::uint32_t code;
    bool for_lines;
  } cases[] = {{evdef::kEventBox, evbox::kServiceType, tvbox::kServInfoServiceList, false},
               {evdef::kEventBox, evbox::kEventLogType, tvbox::kServInfoEventLogs, true},
               {evdef::kActionBox, evbox::kJobSubmitType, tvbox::kServInfoServerName, false}};
  for (const Case& c : cases) {
    for (const bool for_line : {false, true}) {
      CBoxItemProp box;
      box.def.kind = c.kind;
      box.def.type = c.type;
      tvbox::BoxHandle h = host_.MakeObject(box);
      ASSERT_NE(h, nullptr);
      answered.clear();
      asked = 0;
      const bool wanted = !for_line || c.for_lines;
      EXPECT_EQ(host_.GiveServerInfo(h, box, answer, for_line),
                wanted ? std::vector<std::uint32_t>{c.code} : std::vector<std::uint32_t>{})
          << c.type << (for_line ? " for a line" : " for the sheet");
      host_.FindBoxDll(c.kind, c.type)->fn.FreeServInfo(h);
      host_.Destroy(box, h);
      if (wanted) {
        ASSERT_TRUE(answered.count(c.code)) << prompts_.Last();
      } else {
        EXPECT_EQ(asked, 0) << c.type << ": the server was asked for a line's dialog";
      }
      if (c.code == tvbox::kServInfoServerName && wanted) {
        EXPECT_EQ(answered[c.code], "OPSERVER");
      }
    }
  }
}

// A user the server grants no update right sees "(参照)" after the
// server's name and no command that changes a definition; each server
// connected is kept once in the settings file, with the last one, for the
// next start's connection dialog.
TEST_F(ConsoleUiE2eTest, AReferenceUsersTitleAndTheServersKeptForTheNextStart) {
  // The viewer keeps the rights to connect and loses the update right.
  ASSERT_TRUE(instance().GrantRights(kViewer, 0x003));
  const std::string server = "\\\\" + instance().server_name();
  ASSERT_EQ(TavControlSecurity(server.c_str(), instance().server_name().c_str(), 0, kViewer, nullptr, 0x100, 2), 1);
  tvtest::TempDir dir;
  FrameOptions o;
  o.me = As(kViewer);
  o.transport = Link();
  o.settings.log_interval_ms = 3600000;
  o.settings_file = dir.path() + "/tvevconsole.ini";
  {
    CMainFrame frame(host_, effects_, o);
    frame.show();
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("TAVO/tvevconsole"));
    ASSERT_TRUE(frame.ConnectTo("127.0.0.1")) << Messages(effects_);
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("TAVO/tvevconsole - 127.0.0.1 (参照)"));
    EXPECT_FALSE(frame.doc().HasUpdateRight());
    for (int id : {kCmdNew, kCmdImport, kCmdSave, kCmdDelete})
      EXPECT_FALSE(frame.commands().Action(id)->isEnabled()) << id;
    ASSERT_TRUE(frame.ConnectTo("127.0.0.1")) << Messages(effects_);
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("TAVO/tvevconsole - 127.0.0.1 (参照)"));
    ASSERT_TRUE(frame.close());
  }
  ConsoleSettings back;
  ASSERT_TRUE(back.Load(o.settings_file));
  EXPECT_EQ(back.servers, (std::vector<std::string>{"127.0.0.1"})) << "connected twice, kept once";
  EXPECT_EQ(back.before_server, "127.0.0.1");
}

// Without the user's logon name the console ends before it does anything
// else, silently: no settings read, no trace written, no library bound
// (whose failure would show its own message). The program runs from a
// folder of its own with the trace switched on, as a user id the machine
// does not know.
TEST(ConsoleStartTest, AnUnknownUserEndsTheConsoleBeforeItReadsOrBindsAnything) {
  ASSERT_FALSE(BinDir().empty()) << "TAVO_BIN_DIR";
  const uid_t unknown = 54321;
  ASSERT_EQ(::getpwuid(unknown), nullptr) << "the id must be unknown here";
  tvtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string program = dir.path() + "/tvevconsole";
  {
    std::ifstream in(BinDir() + "/tvevconsole", std::ios::binary);
    std::ofstream out(program, std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod(program.c_str(), 0755);
  std::ofstream(dir.path() + "/tvevconsole.ini") << "[Trace]\nTrace=1\n";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(unknown) != 0 || ::setuid(unknown) != 0) ::_exit(120);
    const std::string home = "HOME=" + dir.path();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* envp[] = {const_cast<char*>("QT_QPA_PLATFORM=offscreen"), const_cast<char*>(home.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(121);
  }
  // A console that went on would stand at a message of its binding: it is
  // waited for a while, then ended.
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < tvtest::TimeLimitMs(20000) && !ended; waited += 100) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) ::usleep(100000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the console stood waiting";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(::access((dir.path() + "/tvevconsoleCli.log").c_str(), F_OK), 0) << "a trace was written";
}

}  // namespace
}  // namespace evconsole::testing
