// A job net made through the designer's document and saved by its save
// driver runs on a real instance: the engine reads the file the designer
// wrote and takes the branch and the connector pair as drawn.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <QTest>

#include "gui/tvdesigner/app/designer_window.h"
#include "gui/tvdesigner/core/jobnet_document.h"
#include "gui/tvdesigner/core/jobnet_files.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "tests/support/instance.h"

namespace designer {
namespace {

// Agrees to every question so that the save can run unattended, and collects message numbers for
// the failure output. It never supplies a path, so the save depends on the one passed in.
struct YesHost : FileDriverHost {
  std::vector<int> messages;
  void Message(int n) override { messages.push_back(n); }
  bool Ask(int) override { return true; }
  void Status(int) override {}
  bool ChooseOpenPath(int, std::string*) override { return false; }
  bool ChooseSavePath(int, const std::string&, const std::string&, std::string*) override { return false; }
};

// Each job of the net is a shell script that leaves a marker file in the instance's folder, so the
// test can tell afterwards which boxes the engine really ran.
class DesignedNetTest : public tvtest::InstanceTest {
 protected:
  std::string Marker(const std::string& name) { return instance().dir() + "/ran." + name; }
  bool Ran(const std::string& name) { return ::access(Marker(name).c_str(), F_OK) == 0; }
  // The exit code is the caller's choice, which lets a job steer the branch behind it. The script
  // must be made executable before the engine starts it.
  jobnet::BoxRecord Job(const std::string& name, int code) {
    std::string path = instance().dir() + "/" + name + ".sh";
    tvtest::WriteFile(path, "#!/bin/sh\ntouch " + Marker(name) + "\nexit " + std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    jobnet::BoxRecord r;
    r.name = name;
    r.exec = path;
    r.outFlags = jobnet::kOutOverwrite;
    return r;
  }
};

// The net: "first" exits with 3 and the branch asks for 3, so the true link leads to the connector
// FROM. The connector TO three rows below carries on to "beyond", while "onfalse" hangs on the
// false link and must not run.
TEST_F(DesignedNetTest, TheEngineRunsANetTheDesignerSaved) {
  JobNetDocument doc({});
  ASSERT_EQ(doc.CreateBox({0, 0}, Job("first", 3)), 0);
  jobnet::BoxRecord branch;
  branch.name = "is3";
  branch.kind = jobnet::kKindBranch | jobnet::kKindBranchCode;
  branch.codeRadix = 1;
  branch.norvForm = 1;
  branch.norvLow = "3";
  ASSERT_EQ(doc.CreateBox({0, 1}, std::move(branch)), 0);
  jobnet::BoxRecord from;
  from.kind = jobnet::kKindFrom;
  ASSERT_EQ(doc.CreateBox({0, 2}, std::move(from)), 0);
  ASSERT_EQ(doc.CreateBox({1, 2}, Job("onfalse", 0)), 0);
  jobnet::BoxRecord to;
  to.kind = jobnet::kKindTo;
  ASSERT_EQ(doc.CreateBox({3, 0}, std::move(to)), 0);
  ASSERT_EQ(doc.CreateBox({3, 1}, Job("beyond", 0)), 0);
  // AddLink takes slots, not grid positions, so each box is looked up by its row and column once
  // all of them exist.
  auto at = [&](int r, int c) { return doc.SlotAt({r, c}); };
  ASSERT_EQ(doc.AddLink(at(0, 0), at(0, 1)), 0);
  ASSERT_EQ(doc.AddLink(at(0, 1), at(0, 2), jobnet::kLinkBitTrue), 0);
  ASSERT_EQ(doc.AddLink(at(0, 1), at(1, 2), jobnet::kLinkBitFalse), 0);
  // No link joins the cells (0, 2) and (3, 0); only the connector pair bridges them, which is what
  // "beyond" proves by running.
  ASSERT_EQ(doc.AddLink(at(3, 0), at(3, 1)), 0);
  ASSERT_TRUE(doc.model().IsJobNetComplete(false));

  YesHost host;
  std::string path = instance().dir() + "/designed.jnt";
  ASSERT_EQ(SaveJobNetFile(doc, host, &path, kSaveJobNet, FileOptions{}), 1) << host.messages.size();

  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  // The structure starts zeroed and the copy stops one byte short of the field, so the text stays
  // terminated even if the path is cut.
  std::strncpy(t.szCommand, path.c_str(), sizeof t.szCommand - 1);
  std::strncpy(t.szWorkFolder, instance().dir().c_str(), sizeof t.szWorkFolder - 1);
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  JOBINFO info{};
  info.dwSize = sizeof info;
  // The markers are read only after this wait: before the net has ended, a missing one would not
  // show that the job was skipped.
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, 90000), 0u) << instance().ServiceLog();
  EXPECT_EQ(info.dwStatus, common::kJobStatusFinished);
  EXPECT_TRUE(Ran("first"));
  EXPECT_TRUE(Ran("beyond")) << "the true path goes on behind the connector pair";
  EXPECT_FALSE(Ran("onfalse"));

  // The net as the instance's designer opens it.
  platform::gui::testing::App();
  const std::string ini = instance().install() + "/TAVODESIGN.INI";
  platform::gui::testing::RecordingEffects effects;
  DesignerWindow w(LoadDesignerSettings(ini), ini, FileOptions{}, effects);
  ASSERT_TRUE(w.OpenAtStart(path));
  w.resize(900, 560);
  w.show();
  // Lets the event loop run so that the window is laid out and painted before the picture is
  // taken.
  QTest::qWait(50);
  EXPECT_TRUE(platform::gui::testing::SaveScreenshot(&w, "designer_net_that_ran"));
  // The designer as it first opens on the instance, with no net, for the
  // README.
  DesignerWindow first(LoadDesignerSettings(ini), ini, FileOptions{}, effects);
  first.resize(900, 560);
  first.show();
  QTest::qWait(50);
  EXPECT_TRUE(platform::gui::testing::SaveFirstHourShot(&first, "tvdesigner"));
}

}  // namespace
}  // namespace designer
