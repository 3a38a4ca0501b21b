#include "commands/tvcsv2net/convert_dialog.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include "common/jobnet/jobnet_csv.h"
#include "common/jobnet/jobnet_file.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace tvcsv2net {
namespace {

namespace fs = std::filesystem;

struct Recorder {
  std::vector<int> shown;
  bool answer = true;
  int result = 1;
  std::vector<std::pair<std::string, std::string>> converted;
  StartHooks Hooks() {
    StartHooks h;
    h.show = [this](int, int n) {
      shown.push_back(n);
      return answer;
    };
    h.convert = [this](const std::string& s, const std::string& d) {
      converted.emplace_back(s, d);
      std::ofstream(d) << "converted";
      return result;
    };
    h.computer = "THISHOST";
    h.shareToPath = [](std::string* p) {
      *p = "/srv/share" + p->substr(std::string("\\\\THISHOST\\data").size());
      for (char& c : *p) if (c == '\\') c = '/';
      return true;
    };
    return h;
  }
};

TEST(ConvertDialogTest, StartChecksTheNamesAndReportsTheResult) {
  char tmpl[] = "/tmp/tvcsv2net-dlg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/net.csv") << "[INFO],\"VERSION=R6.00\"\r\n";
  struct Case {
    const char* what;
    std::string source, destination;
    std::vector<int> shown;
    Field focus;
  };
  const Case kCases[] = {
      {"no source", "", dir + "/n.jnt", {75}, Field::Source},
      {"missing source", dir + "/none.csv", dir + "/n.jnt", {77}, Field::Source},
      {"no destination", dir + "/net.csv", "", {76}, Field::Destination},
      {"no such folder", dir + "/net.csv", dir + "/nowhere/n.jnt", {87}, Field::Destination},
      {"not a job net", dir + "/net.csv", dir + "/x.txt", {78}, Field::Destination},
      {"converted", dir + "/net.csv", dir + "/n.jnt", {300}, Field::None},
  };
  for (const Case& c : kCases) {
    Recorder r;
    EXPECT_EQ(StartConversion(c.source, c.destination, r.Hooks()), c.focus) << c.what;
    EXPECT_EQ(r.shown, c.shown) << c.what;
  }
  // An existing destination: asked first, backed up, then replaced.
  Recorder no;
  no.answer = false;
  EXPECT_EQ(StartConversion(dir + "/net.csv", dir + "/n.jnt", no.Hooks()), Field::None);
  EXPECT_EQ(no.shown, std::vector<int>{400});
  EXPECT_TRUE(no.converted.empty());
  Recorder yes;
  yes.result = 0;
  StartConversion(dir + "/net.csv", dir + "/n.jnt", yes.Hooks());
  EXPECT_EQ(yes.shown, (std::vector<int>{400, 304})) << "the library did not convert";
  EXPECT_TRUE(fs::exists(dir + "/n.bak"));
  // A share path of this computer is converted through its local path.
  Recorder share;
  StartHooks h = share.Hooks();
  h.shareToPath = [&dir](std::string* p) {
    *p = dir + "/net.csv";
    return true;
  };
  StartConversion("\\\\thishost\\data\\net.csv", dir + "/s.jnt", h);
  ASSERT_EQ(share.converted.size(), 1u);
  EXPECT_EQ(share.converted[0].first, dir + "/net.csv");
  fs::remove_all(dir);
}

TEST(ConvertDialogTest, TheProposedDestinationEndsInJnt) {
  EXPECT_EQ(ProposedDestination("/a/net.csv"), "/a/net.jnt");
  EXPECT_EQ(ProposedDestination("/a/net"), "/a/net.jnt");
  EXPECT_EQ(ProposedDestination("/a/net.data"), "/a/net.data.jnt");
}

// The dialog offscreen: the source chooser proposes the destination, Start
// converts through the library and says so, help opens its topic.
TEST(ConvertDialogTest, TheDialogChoosesConvertsAndHelps) {
  namespace gt = platform::gui::testing;
  gt::App();
  char tmpl[] = "/tmp/tvcsv2net-win-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A net of two linked jobs in the designer's CSV layout.
  {
    jobnet::JobNetModel m;
    for (int c = 0; c < 2; ++c) {
      int slot = m.AddBox(0, c);
      m.at(slot).layout.state = jobnet::kStatePlaced;
      m.at(slot).record.name = c ? "load" : "extract";
      m.at(slot).record.exec = c ? "/opt/load.sh" : "/opt/extract.sh";
      m.at(slot).record.outFlags = jobnet::kOutOverwrite;
    }
    m.ChangeLink(0, 1, jobnet::kLinkOpAdd | jobnet::kLinkOpSort, 0);
    jobnet::CsvWriteOptions o;
    o.fileName = "net.jnt";
    std::ofstream(dir + "/net.csv", std::ios::binary) << jobnet::BuildJobNetCsv(m, o).text;
  }
  gt::RecordingEffects effects;
  std::vector<QString> choosers;
  effects.answer_dialog = [&](QDialog& d) {
    auto* f = dynamic_cast<QFileDialog*>(&d);
    if (!f) return static_cast<int>(QDialog::Rejected);
    choosers.push_back(f->windowTitle());
    f->selectFile(QString::fromStdString(dir + "/net.csv"));
    return static_cast<int>(QDialog::Accepted);
  };
  auto d = MakeConvertDialog(effects, "THISHOST", "/opt/tavo/bin/TAVO.CHM");
  d->show();
  auto button = [&](const QString& text, int nth = 0) -> QPushButton* {
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
      if (b->text() == text && nth-- == 0) return b;
    }
    return nullptr;
  };
  ASSERT_NE(button(QStringLiteral("参照")), nullptr);
  button(QStringLiteral("参照"))->click();
  ASSERT_EQ(choosers.size(), 1u);
  EXPECT_EQ(choosers[0], QStringLiteral("変換元ファイル指定"));
  QList<QLineEdit*> fields = d->findChildren<QLineEdit*>();
  ASSERT_EQ(fields.size(), 2);
  bool proposed = false;
  for (QLineEdit* e : fields) proposed |= e->text() == QString::fromStdString(dir + "/net.jnt");
  EXPECT_TRUE(proposed) << "the destination follows the source";
  gt::SaveScreenshot(d.get(), "tvcsv2net_dialog");
  button(QStringLiteral("ﾍﾙﾌﾟ(&H)"))->click();
  ASSERT_EQ(effects.help_pages.size(), 1u);
  EXPECT_EQ(effects.help_pages[0].file, QStringLiteral("/opt/tavo/bin/TAVO.CHM"));
  EXPECT_EQ(effects.help_pages[0].topic, 16000);
  // Start: converted and said so; the job net reads back.
  button(QStringLiteral("開始"))->click();
  ASSERT_FALSE(effects.messages.empty());
  EXPECT_EQ(effects.messages.back().number, 300);
  jobnet::JobNetModel read;
  EXPECT_EQ(jobnet::ReadJobNetFile(dir + "/net.jnt", jobnet::DesignerReadOptions(), read).failure.fault,
            jobnet::ReadFault::None);
  EXPECT_EQ(read.boxCount(), 2);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tvcsv2net
