// The own pages and save data of every box kind, driven without widgets:
// each box made as ConstProp makes it (its host block from tvboxcommon and
// tvevform bound by name), its sheet opened, its controls set, confirmed
// or refused.
#include <gtest/gtest.h>

#include "gui/boxes/framework/common_pages.h"
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/framework/testing/box_testing.h"
#include "gui/boxes/tvbox-command/command_box.h"
#include "gui/boxes/tvbox-eventlog/eventlog_box.h"
#include "gui/boxes/tvbox-filetext/filetext_box.h"
#include "gui/boxes/tvbox-fileupdate/fileupdate_box.h"
#include "gui/boxes/tvbox-jobsubmit/jobsubmit_box.h"
#include "gui/boxes/tvbox-receive/receive_box.h"
#include "gui/boxes/tvbox-service/service_box.h"
#include "gui/boxes/tvbox-timer/timer_box.h"

namespace tvbox {
namespace {

using testing::RecordingEffects;

// A box of one kind with its sheet.
template <typename Box>
class Opened {
 public:
  Opened() {
    BoxHandle h = nullptr;
    EXPECT_TRUE(exports::Construct<Box>(&h, testing::HostFor("tvbox-test.so")));
    box.reset(static_cast<Box*>(h));
  }
  // Opens the sheet (the first page shown).
  void Open(std::uint8_t mode = 1) {
    fx.messages.clear();
    sheet.reset(box->CreatePropSheet());
    sheet->SetEffects(&fx);
    sheet->InitSheet(box.get(), mode);
    sheet->Open();
  }
  CSigDeskBoxPPageBase& page(std::size_t i = 0) { return *sheet->page(i); }
  // Confirms and commits: 1, or 0 when a check refused (the message in fx).
  int Confirm() {
    const int r = sheet->Finish(true);
    if (r == 1) sheet->ApplySheet(true);
    return r;
  }
  void Cancel() {
    sheet->Finish(false);
    sheet->ApplySheet(false);
  }
  std::string Saved() {
    std::string out;
    EXPECT_EQ(box->FormProp(&out), 0);
    return out;
  }
  bool Load(const std::string& data) { return box->OpenProp(data); }

  std::unique_ptr<Box> box;
  std::unique_ptr<CSigDeskBoxPSheet> sheet;
  RecordingEffects fx;
};

class BoxPagesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::Bound().ok) << testing::Bound().error; }
};

// ---- file update ----

TEST_F(BoxPagesTest, FileUpdateNeedsAPathAndKeepsWhatItHolds) {
  Opened<CBoxEvtUpdateFile> b;
  EXPECT_FALSE(b.box->ChkEssentiProp());
  b.Open();
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "必須項目が入力されていません");
  b.page().SetText(1001, "C:\\data\\a|b.txt");
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "ファイル名に無効な文字が含まれています");
  b.page().SetText(1001, "/data/x/");
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_TRUE(b.box->ChkEssentiProp());
  EXPECT_EQ(b.Saved(), ";/data/x/\n");
  // Semicolons and quotes come back whole (data records are not quoted).
  ASSERT_TRUE(b.Load(";\\\\SRV\\a;b \"c\"\n"));
  EXPECT_EQ(b.box->props.watched_path, "\\\\SRV\\a;b \"c\"");
}

// ---- timer ----

TEST_F(BoxPagesTest, TimerIntervalUnitsRangesAndRadix) {
  Opened<CBoxEvtEveCom> b;
  ASSERT_TRUE(b.Load(";/bin/check\n;\n;/tmp\n;90000\n;0\n;0\n;0\n;0\n"));
  b.Open();
  EXPECT_EQ(b.page().Text(1004), "1");  // minutes, truncated
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.box->props.retry_ms, 90000u);  // shown rounded, kept whole

  b.Open();
  b.page().SetSelection(1017, 1);
  b.page().OnNotify(1017, Notify::kSelChange);
  EXPECT_EQ(b.page().Text(1004), "60");
  b.page().SetText(1004, "90");
  b.page().SetSelection(1017, 0);
  b.page().OnNotify(1017, Notify::kSelChange);
  EXPECT_EQ(b.page().Text(1004), "1");
  b.page().SetSelection(1017, 1);
  b.page().OnNotify(1017, Notify::kSelChange);
  EXPECT_EQ(b.page().Text(1004), "60");
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.box->props.retry_ms, 60000u);
  EXPECT_EQ(b.box->props.unit, 1);

  struct Case {
    std::string interval;
    int unit;
    const char* message;
  };
  const Case cases[] = {{"0", 1, "コマンド投入間隔が範囲外です"},
                        {"16667", 0, "コマンド投入間隔が範囲外です"},
                        {"", 1, "コマンド投入間隔が未入力です"},
                        {"16666", 0, nullptr},
                        {"999999", 1, nullptr}};
  for (const Case& c : cases) {
    b.Open();
    b.page().SetSelection(1017, c.unit);
    b.page().OnNotify(1017, Notify::kSelChange);
    b.page().SetText(1004, c.interval);
    EXPECT_EQ(b.Confirm(), c.message ? 0 : 1) << c.interval;
    if (c.message) {
      EXPECT_EQ(b.fx.Last(), c.message);
    }
  }
}

TEST_F(BoxPagesTest, TimerExitValuesInEitherRadix) {
  Opened<CBoxEvtEveCom> b;
  b.Open();
  b.page().SetText(1001, "/bin/check");
  b.page().SetText(1004, "5");
  // Hexadecimal (the default): FF and 10 are refused, FF and 100 saved
  // as 255 and 256.
  b.page().SetText(1009, "FF");
  b.page().SetText(1010, "10");
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "入力項目が不適切です");
  b.page().SetText(1010, "100");
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.box->props.low_exit, 255u);
  EXPECT_EQ(b.box->props.high_exit, 256u);
  EXPECT_EQ(b.Saved(), ";/bin/check\n;\n;\n;5000\n;255\n;256\n;0\n;1\n");

  // Switching to decimal shows both values in decimal; a bad text keeps
  // the radio marks where they were.
  b.Open();
  EXPECT_EQ(b.page().Text(1009), "FF");
  b.page().SetChecked(1015, false);
  b.page().SetChecked(1016, true);
  b.page().OnNotify(1016, Notify::kClicked);
  EXPECT_EQ(b.page().Text(1009), "255");
  EXPECT_EQ(b.page().Text(1010), "256");
  b.page().SetText(1010, "12Z");
  b.page().SetChecked(1016, false);
  b.page().SetChecked(1015, true);
  b.page().OnNotify(1015, Notify::kClicked);
  EXPECT_EQ(b.fx.Last(), "入力項目が不適切です");
  EXPECT_TRUE(b.page().Checked(1016));
  EXPECT_FALSE(b.page().Checked(1015));

  // A value above 2147483647 comes back unchanged.
  b.Open();
  b.page().SetChecked(1016, false);
  b.page().SetChecked(1015, true);
  b.page().OnNotify(1015, Notify::kClicked);  // already hexadecimal: nothing
  b.page().SetText(1009, "80000000");
  b.page().SetText(1010, "FFFFFFFF");
  ASSERT_EQ(b.Confirm(), 1);
  Opened<CBoxEvtEveCom> again;
  ASSERT_TRUE(again.Load(b.Saved()));
  EXPECT_EQ(again.box->props.low_exit, 0x80000000u);
  EXPECT_EQ(again.box->props.high_exit, 0xFFFFFFFFu);

  Opened<CBoxEvtEveCom> empty;
  EXPECT_FALSE(empty.box->ChkEssentiProp());
  empty.box->props.command = "/bin/x";
  EXPECT_TRUE(empty.box->ChkEssentiProp());
  empty.box->props.retry_ms = 0;
  EXPECT_FALSE(empty.box->ChkEssentiProp());
}

// ---- receive ----

TEST_F(BoxPagesTest, ReceiveIdentifiers) {
  struct Case {
    std::string id;
    const char* message;
  };
  const Case cases[] = {{"*", nullptr},
                        {"0001", nullptr},
                        {"EV1", nullptr},
                        {"A*", "イベントIDに無効な文字が含まれています"},
                        {"", "必須項目が入力されていません"},
                        {"ｲﾍﾞ", "イベントIDに無効な文字が含まれています"}};
  for (const Case& c : cases) {
    Opened<CBoxEvtTAVRecv> b;
    b.Open();
    b.page().SetText(1046, c.id);
    b.page().SetText(1049, "SRV01");
    EXPECT_EQ(b.Confirm(), c.message ? 0 : 1) << c.id;
    if (c.message) {
      EXPECT_EQ(b.fx.Last(), c.message);
      EXPECT_EQ(b.page().focus(), 1046);
      EXPECT_FALSE(b.box->ChkEssentiProp());
    } else {
      EXPECT_EQ(b.Saved(), ";SRV01\n;\n;\n;" + c.id + "\n;\n");
      EXPECT_TRUE(b.box->ChkEssentiProp());
    }
  }
  Opened<CBoxEvtTAVRecv> b;
  EXPECT_EQ(b.box->GetInterval(), 5000u);
}

// ---- file string ----

TEST_F(BoxPagesTest, FileStringContentAndPosition) {
  Opened<CBoxEvtFStr> b;
  EXPECT_FALSE(b.box->ChkEssentiProp());
  b.Open();
  EXPECT_TRUE(b.page().Checked(19002));  // a new box: position given, at 0
  EXPECT_EQ(b.page().Text(1045), "0");
  b.page().SetText(1043, "/var/log/app.log");
  b.page().SetText(1046, "not; bytes \"at all\"");
  ASSERT_EQ(b.Confirm(), 1);  // any text for a text file
  b.Open();
  b.page().SetChecked(19000, false);
  b.page().SetChecked(19001, true);
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "バイトデータが不適切です");
  b.page().SetText(1046, "0D0A");
  b.page().SetChecked(19002, false);
  b.page().OnNotify(19002, Notify::kClicked);
  EXPECT_FALSE(b.page().Enabled(1045));
  b.page().SetText(1045, "3000000000");
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.Saved(), ";/var/log/app.log\n;1\n;3000000000\n;0D0A\n;0\n");
  EXPECT_TRUE(b.box->ChkEssentiProp());
  b.Open();
  b.page().SetText(1045, "4294967296");
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "入力項目が不適切です");
}

// ---- service ----

TEST_F(BoxPagesTest, ServiceListNamesAndOperation) {
  Opened<CBoxEvtServ> b;
  EXPECT_EQ(b.Saved(), ";\n;0\n");
  const std::uint32_t* codes = nullptr;
  std::int32_t count = 0;
  std::uint8_t lines = 9;
  b.box->GetParamServInfo(&codes, &count, &lines);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(codes[0], 19u);
  std::string list = "Print Spooler\nTask Scheduler\nLast Without A Line Feed";
  ASSERT_TRUE(b.box->SpreadServInfo(19, &list));
  ASSERT_TRUE(b.Load(";Gone Service\n;2\n"));
  b.Open();
  EXPECT_EQ(b.page().Ctl(1010).items, (std::vector<std::string>{"Print Spooler", "Task Scheduler"}));
  EXPECT_EQ(b.page().Text(1010), "Gone Service");  // not listed any more: shown as stored
  EXPECT_EQ(b.page().Selection(22003), 2);
  b.Cancel();
  EXPECT_EQ(b.box->service_list, "");
  EXPECT_EQ(b.box->props.service, "Gone Service");

  b.box->SpreadServInfo(19, &list);
  b.Open();
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.Saved(), ";Gone Service\n;2\n");
  b.Open();
  b.page().SetText(1010, "");
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "必須項目が入力されていません");
  EXPECT_EQ(b.box->GetPNameList()->GetCount(), 1u);  // the action base's one name
}

// ---- command ----

TEST_F(BoxPagesTest, CommandChecksItsPaths) {
  Opened<CBoxActCom> b;
  EXPECT_EQ(b.Saved(), ";\n;\n;\n;2\n;1\n");
  EXPECT_FALSE(b.box->ChkEssentiProp());
  b.Open();
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "必須項目が入力されていません");
  b.page().SetText(1079, "/opt/jobs/run.sh");
  b.page().SetText(1089, "/opt/a|b");
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "ファイル名に無効な文字が含まれています");
  b.page().SetText(1089, "");
  b.page().SetSelection(1080, 3);
  b.page().SetChecked(15004, false);
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.Saved(), ";/opt/jobs/run.sh\n;\n;\n;3\n;0\n");

  // Not editable: every control disabled and no check on leaving.
  Opened<CBoxActCom> view;
  view.Open(0);
  for (int id : {15000, 1079, 1085, 1088, 1089, 1084, 1080, 15004}) EXPECT_FALSE(view.page().Enabled(id)) << id;
  EXPECT_EQ(view.sheet->Finish(true), 1);
  EXPECT_TRUE(view.fx.messages.empty());

  // Browsing a command fills its folder.
  const std::string chosen = "/opt/jobs/nightly.sh";
  b.fx.file_answer = &chosen;
  b.Open();
  b.page().OnNotify(1085, Notify::kClicked);
  EXPECT_EQ(b.page().Text(1079), chosen);
  EXPECT_EQ(b.page().Text(1089), "/opt/jobs");
  EXPECT_EQ(b.fx.file_titles.back(), "実行ﾌｧｲﾙ指定");
}

// ---- job submission ----

TEST_F(BoxPagesTest, JobSubmissionPageRules) {
  Opened<CBoxActTVSUBMIT> b;
  std::string server = "SERVER01";
  ASSERT_TRUE(b.box->SpreadServInfo(1000, &server));
  b.Open();
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "必須項目が入力されていません");

  // The business name follows the job name's file name.
  b.page().SetText(1086, "D:\\jobs\\nightly.bat");
  b.page().OnNotify(1086, Notify::kKillFocus);
  EXPECT_EQ(b.page().Text(1031), "nightly");
  b.page().SetText(1031, "mine");
  b.page().SetText(1086, "/opt/x/other.sh");
  b.page().OnNotify(1086, Notify::kKillFocus);
  EXPECT_EQ(b.page().Text(1031), "mine");

  // Time-out: empty hours become 0; 1001 hours or 60 minutes are refused.
  b.page().SetChecked(16005, true);
  b.page().OnNotify(16005, Notify::kClicked);
  EXPECT_TRUE(b.page().Enabled(1035));
  b.page().SetText(1035, "");
  b.page().SetText(1036, "30");
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.box->props.timeout_hours, 0);
  EXPECT_EQ(b.box->props.timeout_minutes, 30);
  for (const auto& [hours, minutes] : {std::pair{"1001", "0"}, std::pair{"1", "60"}}) {
    b.Open();
    b.page().SetText(1035, hours);
    b.page().SetText(1036, minutes);
    EXPECT_EQ(b.Confirm(), 0);
    EXPECT_EQ(b.fx.Last(), "入力項目が不適切です");
  }

  // The up-down control carries minutes into hours and wraps the hours.
  b.Open();
  b.page().SetText(1035, "0");
  b.page().SetText(1036, "59");
  b.page().OnNotify(1036, Notify::kSetFocus);
  b.page().OnNotify(16011, Notify::kSpinUp);
  EXPECT_EQ(b.page().Text(1036), "0");
  EXPECT_EQ(b.page().Text(1035), "1");
  b.page().OnNotify(16011, Notify::kSpinDown);
  EXPECT_EQ(b.page().Text(1036), "59");
  EXPECT_EQ(b.page().Text(1035), "0");
  b.page().OnNotify(1035, Notify::kSetFocus);
  b.page().OnNotify(16011, Notify::kSpinDown);
  EXPECT_EQ(b.page().Text(1035), "1000");
  b.page().OnNotify(16011, Notify::kSpinUp);
  EXPECT_EQ(b.page().Text(1035), "0");

  // The queue picker asks the console's server.
  const std::string queue = "NIGHTQ";
  b.fx.queue_answer = &queue;
  b.page().OnNotify(1020, Notify::kClicked);
  EXPECT_EQ(b.page().Text(1084), "NIGHTQ");
  EXPECT_EQ(b.fx.queue_servers.back(), "SERVER01");

  // Standard output: its controls follow the watch flag.
  b.page().SetChecked(1030, true);
  b.page().OnNotify(1030, Notify::kClicked);
  EXPECT_TRUE(b.page().Enabled(1092));
  b.page().SetText(1092, "/tmp/a|b");
  EXPECT_EQ(b.Confirm(), 0);
  b.page().SetText(1092, "/tmp/out.txt");
  b.page().SetChecked(16007, false);
  b.page().SetChecked(16008, true);
  b.page().SetSelection(16023, 2);
  b.page().SetChecked(16021, false);
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.Saved(), ";mine\n;/opt/x/other.sh\n;\n;\n;2\n;NIGHTQ\n;1\n;/tmp/out.txt\n;1\n;1\n;0\n;59\n;0\n;2\n");
  EXPECT_TRUE(b.box->ChkEssentiProp());
}

// ---- event log ----

TEST_F(BoxPagesTest, EventLogServerTreeAndPages) {
  Opened<CBoxEvtEveLog> b;
  std::string reply = "LApplication\nSAppSrc\nCCat1\nCCat2\nLSystem\nSDisk\n";
  ASSERT_TRUE(b.box->SpreadServInfo(22, &reply));
  ASSERT_EQ(b.box->tree.GetCount(), 2u);
  EXPECT_EQ(b.box->tree.GetElem(0)->sub.GetElem(0)->sub.GetCount(), 2u);
  EXPECT_EQ(b.box->tree.GetElem(1)->sub.GetElem(0)->sub.GetCount(), 0u);
  Opened<CBoxEvtEveLog> bad;
  std::string early = "Sno log yet\n";
  EXPECT_FALSE(bad.box->SpreadServInfo(22, &early));

  b.box->props.log = "Application";
  b.box->props.source = "Elsewhere";
  CNameListComm* lists[1] = {};
  EXPECT_TRUE(b.box->GetNListServInfo(lists, 1));
  EXPECT_EQ(lists[0], &b.box->tree.GetElem(0)->sub);
  EXPECT_TRUE(b.box->GetNListServInfo(lists, 2));
  EXPECT_EQ(lists[0], nullptr);  // the source is not in the log's list
  EXPECT_FALSE(b.box->GetNListServInfo(lists, 3));

  b.Open();
  EXPECT_EQ(b.page().Ctl(1032).items, (std::vector<std::string>{"Application", "System"}));
  EXPECT_EQ(b.page().Selection(1032), 0);
  EXPECT_EQ(b.page().Ctl(1033).items, std::vector<std::string>{"AppSrc"});
  b.page().SetText(1033, "AppSrc");
  b.page().OnNotify(1033, Notify::kKillFocus);
  EXPECT_EQ(b.page().Ctl(1034).items, (std::vector<std::string>{"Cat1", "Cat2"}));
  b.page().OnNotify(1033, Notify::kSetFocus);
  b.page().SetText(1033, "typed, not listed");
  b.page().OnNotify(1033, Notify::kKillFocus);
  EXPECT_TRUE(b.page().Ctl(1034).items.empty());
  // Another source empties the category typed for the one before; another
  // log empties both, list and edit field.
  b.page().SetText(1034, "Cat1");
  b.page().OnNotify(1033, Notify::kSetFocus);
  b.page().SetText(1033, "AppSrc");
  b.page().OnNotify(1033, Notify::kKillFocus);
  EXPECT_EQ(b.page().Ctl(1034).items, (std::vector<std::string>{"Cat1", "Cat2"}));
  EXPECT_EQ(b.page().Text(1034), "");
  b.page().SetText(1034, "Cat2");
  b.page().SetSelection(1032, 1);
  b.page().OnNotify(1032, Notify::kSelChange);
  EXPECT_EQ(b.page().Ctl(1033).items, std::vector<std::string>{"Disk"});
  EXPECT_EQ(b.page().Text(1033), "");
  EXPECT_TRUE(b.page().Ctl(1034).items.empty());
  EXPECT_EQ(b.page().Text(1034), "");
  b.page().SetText(1033, "typed, not listed");
  b.page().SetText(1034, "cat");
  b.page().SetSelection(1036, 3);
  ASSERT_TRUE(b.sheet->Activate(1));
  b.page(1).SetText(1035, "4294967296");  // past the 32 bits: refused, not held
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "入力項目が不適切です");
  b.page(1).SetText(1035, "4294967295");
  b.page(1).SetText(1040, "0A0");
  EXPECT_EQ(b.Confirm(), 0);
  EXPECT_EQ(b.fx.Last(), "バイトデータが不適切です");
  b.page(1).SetText(1040, "0A0B");
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.box->tree.GetCount(), 0u);  // the tree goes with the sheet
  EXPECT_EQ(b.Saved(), ";System\n;typed, not listed\n;cat\n;3\n;4294967295\n;\n;\n;\n;0A0B\n");
  Opened<CBoxEvtEveLog> back;
  ASSERT_TRUE(back.Load(b.Saved()));
  EXPECT_EQ(back.box->props.event_id, 4294967295u);

  // A log the server no longer lists stays the box's log; cancelling
  // empties the tree too.
  std::string reply2 = "LApplication\n";
  ASSERT_TRUE(b.box->SpreadServInfo(22, &reply2));
  b.Open();
  EXPECT_EQ(b.page().Ctl(1032).items, (std::vector<std::string>{"Application", "System"}));
  EXPECT_EQ(b.page().Selection(1032), 1);
  b.Cancel();
  EXPECT_EQ(b.box->tree.GetCount(), 0u);
  EXPECT_EQ(b.box->props.log, "System");
  ASSERT_TRUE(b.box->SpreadServInfo(22, &reply2));
  b.Open();
  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.box->props.log, "System");
  EXPECT_TRUE(b.box->ChkEssentiProp());
}

// The server's reply, line by line: what each kind of line adds and where
// the parse stops.
TEST_F(BoxPagesTest, EventLogServerReplyEdges) {
  // Each log as "log:source(category,...)|source()...", in tree order.
  auto shape = [](const CNameListPlus& tree) {
    std::string out;
    for (std::uint32_t l = 0; l < tree.GetCount(); ++l) {
      const CNameElemPlus* log = tree.GetElem(l);
      out += (l ? " " : "") + log->name + ":";
      for (std::uint32_t s = 0; s < log->sub.GetCount(); ++s) {
        const CNameElemPlus* src = log->sub.GetElem(s);
        out += (s ? "|" : "") + src->name + "(";
        for (std::uint32_t c = 0; c < src->sub.GetCount(); ++c)
          out += (c ? "," : "") + std::string(src->sub.GetName(c));
        out += ")";
      }
    }
    return out;
  };
  struct Case {
    const char* reply;
    bool ok;
    const char* tree;
  };
  const Case cases[] = {
      // The last line without a line feed is not taken.
      {"LApp\nSSrc\nCCat", true, "App:Src()"},
      // An empty line ends the reply: what follows is not read.
      {"LApp\n\nLSystem\n", true, "App:"},
      // A category before any source is skipped, also after a new log.
      {"CEarly\nLApp\nCNoSource\nSSrc\nCCat\nLSys\nCAgain\nSDisk\n", true, "App:Src(Cat) Sys:Disk()"},
      // Lines of another kind are skipped; categories go to the last source.
      {"LApp\nXjunk\nSOne\nCa\nSTwo\nCb\nCc\n", true, "App:One(a)|Two(b,c)"},
      // A log of no name is still a log.
      {"L\nSSrc\n", true, ":Src()"},
      // A source before any log refuses the reply.
      {"SSrc\nLApp\n", false, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Opened<CBoxEvtEveLog> b;
    std::string reply = c.reply;
    EXPECT_EQ(b.box->SpreadServInfo(22, &reply), c.ok);
    EXPECT_EQ(shape(b.box->tree), c.tree);
  }

  // The lines that leave the box offer the lists of the box's log and source.
  Opened<CBoxEvtEveLog> b;
  std::string reply = "LApp\nSOne\nCa\nSTwo\nCb\nLSys\nSDisk\n";
  ASSERT_TRUE(b.box->SpreadServInfo(22, &reply));
  EXPECT_EQ(b.box->GetNListNumServInfo(7), 1);
  CNameListComm* lists[1] = {};
  b.box->props.log = "Sys";
  b.box->props.source = "Two";  // App's, not Sys's
  ASSERT_TRUE(b.box->GetNListServInfo(lists, 1));
  EXPECT_EQ(lists[0], &b.box->tree.GetElem(1)->sub);
  ASSERT_TRUE(b.box->GetNListServInfo(lists, 2));
  EXPECT_EQ(lists[0], nullptr);
  b.box->props.log = "App";
  ASSERT_TRUE(b.box->GetNListServInfo(lists, 2));
  EXPECT_EQ(lists[0], &b.box->tree.GetElem(0)->sub.GetElem(1)->sub);
  b.box->props.log = "app";  // names compare exactly
  ASSERT_TRUE(b.box->GetNListServInfo(lists, 1));
  EXPECT_EQ(lists[0], nullptr);
  lists[0] = &b.box->tree;
  EXPECT_FALSE(b.box->GetNListServInfo(lists, 0));
  EXPECT_EQ(lists[0], nullptr);
  b.box->FreeServInfo();
  EXPECT_EQ(b.box->tree.GetCount(), 0u);
}

// The job page's pickers: what each asks for and where its answer goes.
TEST_F(BoxPagesTest, JobSubmissionPickers) {
  Opened<CBoxActTVSUBMIT> b;
  std::string server = "SERVER01";
  ASSERT_TRUE(b.box->SpreadServInfo(1000, &server));
  b.Open();
  const std::string kJobFilter = std::string("実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*jnt)") + '\0' +
                                 "*.com;*.exe;*.bat;*.cmd;*jnt" + '\0' + "すべてのﾌｧｲﾙ(*.*)" + '\0' + "*.*" + '\0' +
                                 '\0';
  const std::string kAllFiles = std::string("すべてのﾌｧｲﾙ(*.*)") + '\0' + "*.*" + '\0' + '\0';

  // Cancelled: nothing changes.
  b.page().SetText(1081, "/old");
  b.page().OnNotify(1085, Notify::kClicked);
  EXPECT_EQ(b.fx.file_titles.back(), "ｼﾞｮﾌﾞ名参照");
  EXPECT_EQ(b.fx.file_filters.back(), kJobFilter);
  EXPECT_EQ(b.page().Text(1086), "");
  EXPECT_EQ(b.page().Text(1081), "/old");
  EXPECT_EQ(b.page().Text(1031), "");

  // A job picked fills the job, its folder and the business name.
  const std::string job = "D:\\jobs\\nightly.bat";
  b.fx.file_answer = &job;
  b.page().OnNotify(1085, Notify::kClicked);
  EXPECT_EQ(b.page().Text(1086), job);
  EXPECT_EQ(b.page().Text(1081), "D:\\jobs");
  EXPECT_EQ(b.page().Text(1031), "nightly");

  // A path longer than 256 bytes is refused and changes nothing.
  const std::string longer = "/" + std::string(256, 'j');
  b.fx.file_answer = &longer;
  b.page().OnNotify(1085, Notify::kClicked);
  EXPECT_EQ(b.fx.Last(), "指定ファイル名が長すぎます");
  EXPECT_EQ(b.page().Text(1086), job);

  // The business name takes 32 bytes of a full-width name, whole characters.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "ア";
  const std::string wide_job = "/jobs/" + wide + ".sh";
  b.fx.file_answer = &wide_job;
  b.page().SetText(1031, "");
  b.page().OnNotify(1085, Notify::kClicked);
  EXPECT_EQ(b.page().Text(1031), wide.substr(0, 32));
  EXPECT_EQ(b.page().Text(1081), "/jobs");

  // The folder picker fills the working folder; the output picker asks
  // with the default title and filter.
  const std::string folder = "/srv/work";
  b.fx.folder_answer = &folder;
  b.page().OnNotify(1019, Notify::kClicked);
  EXPECT_EQ(b.page().Text(1081), folder);
  b.page().SetChecked(1030, true);
  b.page().OnNotify(1030, Notify::kClicked);
  const std::string out = "/tmp/job.out";
  b.fx.file_answer = &out;
  b.page().OnNotify(1021, Notify::kClicked);
  EXPECT_EQ(b.fx.file_titles.back(), "ﾌｧｲﾙ指定");
  EXPECT_EQ(b.fx.file_filters.back(), kAllFiles);
  EXPECT_EQ(b.page().Text(1092), out);

  // A queue picker cancelled keeps the queue typed.
  b.page().SetText(1084, "MINE");
  b.fx.queue_answer = nullptr;
  b.page().OnNotify(1020, Notify::kClicked);
  EXPECT_EQ(b.fx.queue_servers.back(), "SERVER01");
  EXPECT_EQ(b.page().Text(1084), "MINE");

  ASSERT_EQ(b.Confirm(), 1);
  EXPECT_EQ(b.box->props.job, wide_job);
  EXPECT_EQ(b.box->props.work_folder, folder);
  EXPECT_EQ(b.box->props.queue, "MINE");
}

// Help on the job-submission and event-log sheets opens the library's help
// file at the box's own topic.
TEST_F(BoxPagesTest, JobSubmissionAndEventLogHelpTopics) {
  Opened<CBoxActTVSUBMIT> job;
  job.Open();
  job.sheet->Help();
  Opened<CBoxEvtEveLog> log;
  log.Open();
  log.sheet->Help();
  for (const auto& [fx, topic] : {std::pair{&job.fx, 131256u}, std::pair{&log.fx, 131237u}}) {
    ASSERT_EQ(fx->help.size(), 1u);
    EXPECT_EQ(fx->help[0].first, testing::Bound().help_path);
    EXPECT_EQ(fx->help[0].second, topic);
  }
}

// The console's server name is kept in 15 bytes: a longer name is cut at
// a whole character, never leaving a lead byte alone at the end.
TEST_F(BoxPagesTest, JobSubmissionServerNameKeepsWholeCharacters) {
  struct Case {
    std::string given, kept;
  };
  const Case cases[] = {
      {"SERVER01", "SERVER01"},
      {std::string(15, 'S'), std::string(15, 'S')},
      {std::string(16, 'S'), std::string(15, 'S')},
      {std::string(14, 'S') + "サバ", std::string(14, 'S')},
      {std::string(13, 'S') + "サバ", std::string(13, 'S') + "サ"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Opened<CBoxActTVSUBMIT> b;
    std::string text = c.given;
    ASSERT_TRUE(b.box->SpreadServInfo(1000, &text));
    EXPECT_EQ(std::string(b.box->server), c.kept);
    EXPECT_EQ(b.box->server[15], '\0');
  }
}

}  // namespace
}  // namespace tvbox
