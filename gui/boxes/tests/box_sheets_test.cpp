// Every box plug-in loaded by name, its property sheet run as the console
// runs it and answered through its widgets (offscreen): the save data of
// a confirmed sheet, the message and untouched data of a refused one, the
// view mode, and a screenshot of every page in screenshots/.
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include "gui/boxes/framework/icon_source.h"
#include "gui/boxes/tests/sheet_driver.h"
#include "libs/common/evdef/box_properties.h"
#include "libs/tvevform/tvevform.h"
#include "tests/support/machine_root.h"

namespace tvbox::testing {
namespace {

struct Case {
  const char* library;
  std::function<void(ConsoleBox&)> prepare;  // server information before the dialog
  std::function<void(Sheet&)> fill;          // valid values on the box's pages
  const char* saved;                         // the own save data (UTF-8 here)
  std::function<void(Sheet&)> spoil;         // one invalid value
  const char* message;                       // its message
  int own_control;                           // a control of the first page
};

// The test's name is the library's, not a dump of the case's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.library; }

std::string Cp932(const char* utf8) { return ToCp932(QString::fromUtf8(utf8)); }

const Case kCases[] = {
    {"tvbox-fileupdate.dll", nullptr, [](Sheet& s) { s.Edit(1001, "/data/in/"); }, ";/data/in/\n",
     [](Sheet& s) { s.Edit(1001, ""); }, "必須項目が入力されていません", 1001},
    {"tvbox-timer.dll", nullptr,
     [](Sheet& s) {
       s.Edit(1001, "/opt/check.sh");
       s.Edit(1008, "-q");
       s.Edit(1002, "/opt");
       s.Click(1016);  // decimal
       s.Edit(1009, "3");
       s.Edit(1010, "5");
       s.Edit(1004, "30");
     },
     ";/opt/check.sh\n;-q\n;/opt\n;30000\n;3\n;5\n;1\n;1\n", [](Sheet& s) { s.Edit(1004, "0"); },
     "コマンド投入間隔が範囲外です", 1001},
    {"tvbox-receive.dll", nullptr,
     [](Sheet& s) {
       s.Edit(1049, "SRV01");
       s.Edit(1046, "EV01");
       s.Edit(1047, "ジョブ終了");
     },
     ";SRV01\n;\n;\n;EV01\n;ジョブ終了\n", [](Sheet& s) { s.Edit(1046, "A*"); },
     "イベントIDに無効な文字が含まれています", 1046},
    {"tvbox-filetext.dll", nullptr,
     [](Sheet& s) {
       s.Edit(1043, "/var/log/app.log");
       s.Check(19002, false);
       s.Edit(1046, "ERROR");
     },
     ";/var/log/app.log\n;0\n;0\n;ERROR\n;0\n", [](Sheet& s) { s.Click(19001); }, "バイトデータが不適切です", 1043},
    {"tvbox-service.dll",
     [](ConsoleBox& b) {
       std::string list = "Spooler\nScheduler\n";
       EXPECT_TRUE(b.fn.SpreadServInfo(b.h, 19, &list));
     },
     [](Sheet& s) {
       s.Select(1010, 1);
       s.Select(22003, 1);
     },
     ";Scheduler\n;1\n", [](Sheet& s) { s.SetComboText(1010, ""); }, "必須項目が入力されていません", 1010},
    {"tvbox-command.dll", nullptr,
     [](Sheet& s) {
       s.Edit(1079, "/opt/jobs/run.sh");
       s.Edit(1088, "a b");
       s.Edit(1089, "/opt/jobs");
       s.Select(1080, 1);
       s.Check(15004, false);
     },
     ";/opt/jobs/run.sh\n;a b\n;/opt/jobs\n;1\n;0\n", [](Sheet& s) { s.Edit(1089, "/opt/a|b"); },
     "ファイル名に無効な文字が含まれています", 1079},
    {"tvbox-jobsubmit.dll",
     [](ConsoleBox& b) {
       std::string server = "SERVER01";
       EXPECT_TRUE(b.fn.SpreadServInfo(b.h, 1000, &server));
     },
     [](Sheet& s) {
       s.Edit(1031, "nightly");
       s.Edit(1086, "/opt/jobs/nightly.sh");
       s.Edit(1081, "/opt/jobs");
       s.Edit(1084, "Q1");
       s.Check(16005, true);
       s.Edit(1035, "2");
       s.Edit(1036, "30");
       s.Select(16023, 2);
     },
     ";nightly\n;/opt/jobs/nightly.sh\n;\n;/opt/jobs\n;2\n;Q1\n;0\n;\n;0\n;1\n;2\n;30\n;1\n;2\n",
     [](Sheet& s) { s.Edit(1036, "60"); }, "入力項目が不適切です", 1086},
    {"tvbox-eventlog.dll",
     [](ConsoleBox& b) {
       std::string tree = "LApplication\nSTVTEST\nCDisk\nCNetwork\nLSystem\n";
       EXPECT_TRUE(b.fn.SpreadServInfo(b.h, 22, &tree));
     },
     [](Sheet& s) {
       s.Select(1032, 0);
       s.Select(1033, 0);
       s.Select(1034, 0);
       s.Select(1036, 3);
       s.Page(1);
       s.Edit(1035, "100");
       s.Edit(1040, "0A0B");
     },
     ";Application\n;TVTEST\n;Disk\n;3\n;100\n;\n;\n;\n;0A0B\n",
     [](Sheet& s) {
       s.Page(1);
       s.Edit(1040, "0A0");
     },
     "バイトデータが不適切です", 1032},
};

class BoxSheetsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(Bound().ok) << Bound().error; }
};

TEST_P(BoxSheetsTest, ConfirmedRefusedAndViewed) {
  const Case& c = GetParam();
  std::string stem = c.library;
  stem.resize(stem.size() - 4);
  ConsoleBox box(c.library);
  ASSERT_TRUE(box.ok());
  const std::string fresh = box.Own();

  // Refused: the message, the sheet stays; cancelled: nothing stored.
  if (c.prepare) c.prepare(box);
  QString message;
  EXPECT_EQ(box.Dialog(1,
                       [&](Sheet& s) {
                         c.fill(s);
                         c.spoil(s);
                         message = s.Ok();
                         EXPECT_TRUE(s.dialog()->isVisible());
                         s.Cancel();
                       }),
            2);
  EXPECT_EQ(message, QString::fromUtf8(c.message));
  EXPECT_EQ(box.Own(), fresh);

  // Confirmed: every page shown (and photographed), the values saved.
  if (c.prepare) c.prepare(box);
  box.name = Cp932("処理ボックス");
  EXPECT_EQ(box.Dialog(1,
                       [&](Sheet& s) {
                         c.fill(s);
                         for (int i = s.Pages() - 1; i >= 0; --i) {
                           s.Page(i);
                           ASSERT_EQ(s.Shown(), i);
                           s.Grab(stem + "-" + std::to_string(i));
                         }
                         EXPECT_EQ(s.Ok(), "");
                       }),
            1);
  EXPECT_EQ(box.Own(), Cp932(c.saved));
  EXPECT_EQ(box.name, Cp932("処理ボックス"));

  // Viewed (the definition not being edited): nothing can be changed.
  EXPECT_EQ(box.Dialog(0,
                       [&](Sheet& s) {
                         EXPECT_FALSE(s.Enabled(c.own_control));
                         s.Page(s.CommonPage());
                         EXPECT_FALSE(s.Enabled(1082)) << "the common page's name";
                         s.Grab(stem + "-view");
                         EXPECT_EQ(s.Ok(), "");
                       }),
            1);
  EXPECT_EQ(box.Own(), Cp932(c.saved));
}

// A dialog confirmed without an edit leaves the box as it was read: its
// common and own save data, name, icon and error choice.
TEST_P(BoxSheetsTest, ConfirmedUntouchedKeepsWhatWasRead) {
  const Case& c = GetParam();
  ConsoleBox box(c.library);
  ASSERT_TRUE(box.ok());
  std::string common = Cp932(";1\n;120000\n;0\n;3000\n;1\n;1\n;確認\n;1\n");
  const std::string read_common = common;
  ASSERT_TRUE(box.fn.SpreadCommData(box.h, &common));
  ASSERT_EQ(common, "");
  ASSERT_TRUE(box.fn.OpenProp(box.h, Cp932(c.saved)));
  const std::string own = box.Own();
  ASSERT_EQ(own, Cp932(c.saved));
  if (c.prepare) c.prepare(box);
  box.name = Cp932("読込ボックス");
  box.icon_index = 1;
  box.error_choice = 1;
  EXPECT_EQ(box.Dialog(1, [&](Sheet& s) { EXPECT_EQ(s.Ok(), ""); }), 1);
  EXPECT_EQ(box.Common(), read_common);
  EXPECT_EQ(box.Own(), own);
  EXPECT_EQ(box.name, Cp932("読込ボックス"));
  EXPECT_EQ(box.icon_index, 1);
  EXPECT_EQ(box.error_choice, 1);
}

INSTANTIATE_TEST_SUITE_P(Boxes, BoxSheetsTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.library;
  n = n.substr(6, n.size() - 10);
  return n;
});

// The console's box list: every record names a plug-in that binds with
// its thirty exports and has its icon 0, under the type number its
// server-side module's LOADMODULE key uses.
TEST(BoxListTest, EveryRecordBindsWithItsIcon) {
  ConsoleBox::TestApp();
  std::string text = tvtest::ReadFile(BinDir() + "/TvEDLLLst.ini");
  ASSERT_FALSE(text.empty());
  struct Want {
    char kind;
    int type;
    const char* file;
  };
  const Want wants[] = {
      {'e', evbox::kEventLogType, "tvbox-eventlog.so"},     {'e', evbox::kTimerType, "tvbox-timer.so"},
      {'e', evbox::kFileUpdateType, "tvbox-fileupdate.so"}, {'e', evbox::kFileTextType, "tvbox-filetext.so"},
      {'e', evbox::kReceiveType, "tvbox-receive.so"},       {'e', evbox::kServiceType, "tvbox-service.so"},
      {'a', evbox::kJobSubmitType, "tvbox-jobsubmit.so"},   {'a', evbox::kCommandType, "tvbox-command.so"}};
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || (line[0] != 'e' && line[0] != 'a')) continue;
    char kind = 0;
    std::int32_t type = 0;
    std::string name, file;
    ASSERT_TRUE(tvevform::SpreadRecHeader(line, "%c%d%s%s", {&kind, &type, &name, &file}));
    ASSERT_LT(n, std::size(wants));
    EXPECT_EQ(kind, wants[n].kind);
    EXPECT_EQ(type, wants[n].type);
    EXPECT_EQ(file, wants[n].file);
    EXPECT_FALSE(name.empty());
    BoxPluginExports fn;
    BindFailure why;
    EXPECT_TRUE(LoadBoxPlugin(LibraryPath(BinDir(), file), &fn, &why)) << why.Describe();
    EXPECT_FALSE(FileIcons(file).empty()) << file;
    ++n;
  }
  EXPECT_EQ(n, std::size(wants));
}

// What reaches the system as typed (a command, its parameters and folder,
// a watched file, the icon file) is refused on OK when a character has no
// faithful CP932 form, the field named and the sheet kept; the full-width
// tilde, a character of its own, is saved as it is.
TEST(BoxSheetsTest, AFieldWithoutAFaithfulFormIsRefusedNamingIt) {
  ASSERT_TRUE(Bound().ok) << Bound().error;
  struct Field {
    const char* library;
    int id;
    const char* label;
  };
  const Field fields[] = {
      {"tvbox-command.dll", 1079, "ｺﾏﾝﾄﾞ"},       {"tvbox-command.dll", 1088, "ﾊﾟﾗﾒｰﾀ"},
      {"tvbox-command.dll", 1089, "実行ﾃﾞｨﾚｸﾄﾘ"}, {"tvbox-timer.dll", 1001, "ｺﾏﾝﾄﾞ"},
      {"tvbox-fileupdate.dll", 1001, "ﾌｧｲﾙ名"},   {"tvbox-filetext.dll", 1043, "ﾌｧｲﾙ名"},
      {"tvbox-jobsubmit.dll", 1086, "ｼﾞｮﾌﾞ名"},   {"tvbox-jobsubmit.dll", 1081, "実行ﾃﾞｨﾚｸﾄﾘ"},
  };
  const QString wave = QString::fromUtf8("/opt/wave\u301Cdash");
  const QString tilde = QString::fromUtf8("/opt/wave\uFF5Edash");
  for (const Field& f : fields) {
    SCOPED_TRACE(std::string(f.library) + " " + std::to_string(f.id));
    const Case* c = nullptr;
    for (const Case& k : kCases)
      if (std::string(k.library) == f.library) c = &k;
    ASSERT_NE(c, nullptr);
    ConsoleBox box(f.library);
    ASSERT_TRUE(box.ok());
    if (c->prepare) c->prepare(box);
    QString refused, accepted = "unset";
    const int r = box.Dialog(1, [&](Sheet& s) {
      c->fill(s);
      s.Edit(f.id, wave);
      refused = s.Ok();
      EXPECT_EQ(s.Text(f.id), wave) << "kept as typed";
      s.Edit(f.id, tilde);
      accepted = s.Ok();
      if (!accepted.isEmpty()) s.Cancel();
    });
    EXPECT_EQ(refused, QString::fromUtf8(f.label) + QString::fromUtf8("に使用できない文字が含まれています。\n") + wave);
    EXPECT_EQ(accepted, "");
    EXPECT_EQ(r, 1);
  }
}

// A value a box already holds beyond its field's limit (a definition
// written elsewhere) is shown whole and cannot be lengthened by typing;
// the page's check refuses it until it is short enough, and the box keeps
// it whole meanwhile.
TEST(BoxSheetsTest, AValueBeyondItsFieldsLimitIsShownAndKeptWhole) {
  ASSERT_TRUE(Bound().ok) << Bound().error;
  const std::string stored = "/" + std::string(299, 'p');  // 300 bytes, the field takes 256
  const QString too_long = QString::fromUtf8("指定ファイル名が長すぎます");
  struct Step {
    int shorten;           // characters taken off the end before OK
    QString message;       // what OK says ("" when the sheet closes)
    std::size_t expected;  // bytes of the path the box holds afterwards
  } steps[] = {{0, too_long, 300}, {1, too_long, 300}, {44, {}, 256}, {50, {}, 250}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.shorten);
    ConsoleBox box("tvbox-fileupdate.dll");
    ASSERT_TRUE(box.ok());
    ASSERT_TRUE(box.fn.OpenProp(box.h, ";" + stored + "\n"));
    box.Dialog(1, [&](Sheet& s) {
      auto* path = s.Find<QLineEdit>(1001);
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(path->text().toStdString(), stored) << "shown whole";
      path->setFocus();
      path->end(false);
      const auto key = [path](int k, const QString& text) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
        QApplication::sendEvent(path, &press);
      };
      key(Qt::Key_Q, "q");
      EXPECT_EQ(path->text().size(), 300) << "never longer";
      for (int i = 0; i < st.shorten; ++i) key(Qt::Key_Backspace, {});
      EXPECT_EQ(s.Ok(), st.message);
    });
    EXPECT_EQ(box.Own(), ";" + stored.substr(0, st.expected) + "\n");
  }
  // A combo's typed text likewise: the event log's source (256 bytes) held
  // at 300 shows whole, does not grow, shrinks, and is kept (its page does
  // not check it).
  for (int shorten : {0, 1}) {
    SCOPED_TRACE(shorten);
    ConsoleBox box("tvbox-eventlog.dll");
    ASSERT_TRUE(box.ok());
    const std::string tail = "\n;\n;0\n;0\n;\n;\n;\n;\n";
    ASSERT_TRUE(box.fn.OpenProp(box.h, ";\n;" + stored + tail));
    box.Dialog(1, [&](Sheet& s) {
      auto* source = s.Find<QComboBox>(1033);
      ASSERT_TRUE(source != nullptr && source->lineEdit() != nullptr);
      QLineEdit* typed = source->lineEdit();
      EXPECT_EQ(typed->text().toStdString(), stored) << "shown whole";
      typed->setFocus();
      typed->end(false);
      const auto key = [typed](int k, const QString& text) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
        QApplication::sendEvent(typed, &press);
      };
      key(Qt::Key_Q, "q");
      EXPECT_EQ(typed->text().size(), 300) << "never longer";
      for (int i = 0; i < shorten; ++i) key(Qt::Key_Backspace, {});
      EXPECT_EQ(typed->text().size(), 300 - shorten);
      EXPECT_EQ(s.Ok(), "");
    });
    EXPECT_EQ(box.Own(), ";\n;" + stored.substr(0, 300 - std::size_t(shorten)) + tail);
  }
}

// The common pages through their widgets: the name check, the delay's
// up-down control and units, the edits' byte limits.
TEST(BoxCommonPagesTest, NameDelayAndLimits) {
  ASSERT_TRUE(Bound().ok) << Bound().error;
  ConsoleBox box("tvbox-fileupdate.dll");
  ASSERT_TRUE(box.ok());
  QString message;
  box.Dialog(1, [&](Sheet& s) {
    s.Edit(1001, "/data/x");
    s.Page(1);
    s.Edit(1082, "a;b");
    message = s.Ok();
    s.Cancel();
  });
  EXPECT_EQ(message, QString::fromUtf8("ボックス名に不正な文字が含まれています"));

  EXPECT_EQ(box.Dialog(1,
                       [&](Sheet& s) {
                         s.Edit(1001, "/data/x");
                         s.Page(1);
                         s.Check(25003, true);
                         EXPECT_TRUE(s.Enabled(25004));
                         s.Edit(25004, "5");
                         s.Find<QWidget>(25005)->findChild<QToolButton*>("up")->click();
                         EXPECT_EQ(s.Text(25004), "6");
                         s.Select(5016, 1);  // milliseconds to seconds
                         EXPECT_EQ(s.Text(25004), "0");
                         s.Edit(25004, "90");
                         // 256 bytes fit the comment, a 257th does not.
                         s.Check(5017, true);
                         auto* comment = s.Find<QLineEdit>(5013);
                         comment->setText(QString(256, 'c'));
                         comment->setCursorPosition(256);
                         comment->insert("d");
                         EXPECT_EQ(comment->text().size(), 256);
                         EXPECT_EQ(s.Ok(), "");
                       }),
            1);
  std::string common = box.Common();
  EXPECT_EQ(common.substr(0, 14), ";1\n;90000\n;1\n;");
}

// The job-submission and event-log sheets as the console opens them: the
// caption and the pages in their order, each page photographed; Help (the
// button, and F1 on another page) leaves the sheet up.
TEST(BoxSheetsTest, SheetCaptionAndPagesInOrder) {
  ASSERT_TRUE(Bound().ok) << Bound().error;
  struct Want {
    const char* library;
    const char* caption;
    std::vector<const char*> pages;
    int required;  // a field the first page needs before another is shown
  };
  const Want wants[] = {
      {"tvbox-jobsubmit.dll", "TAVOジョブ投入プロパティ", {"指定項目", "共通項目"}, 1086},
      {"tvbox-eventlog.dll", "イベントログプロパティ", {"指定項目", "指定項目2", "共通項目", "ｲﾍﾞﾝﾄ共通項目"}, 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.library);
    std::string stem = w.library;
    stem.resize(stem.size() - 4);
    ConsoleBox box(w.library);
    ASSERT_TRUE(box.ok());
    EXPECT_EQ(box.Dialog(1,
                         [&](Sheet& s) {
                           EXPECT_EQ(s.dialog()->windowTitle(), QString::fromUtf8(w.caption));
                           auto* tabs = s.dialog()->findChild<QTabBar*>("tabs");
                           EXPECT_EQ(tabs->count(), int(w.pages.size()));
                           for (int i = 0; i < tabs->count() && i < int(w.pages.size()); ++i)
                             EXPECT_EQ(tabs->tabText(i), QString::fromUtf8(w.pages[i]));
                           s.Grab(stem + "-sheet");
                           s.Click(9);
                           if (w.required != 0) s.Edit(w.required, "/bin/true");
                           s.Page(s.CommonPage());
                           QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
                           if (auto* name = s.Find<QLineEdit>(1082)) QApplication::sendEvent(name, &f1);
                           EXPECT_TRUE(s.dialog()->isVisible());
                           s.Cancel();
                         }),
              2);
  }
}

}  // namespace
}  // namespace tvbox::testing
