// The job-net viewer against the real service of an instance: it shows the
// state the service reports for a submitted job, and follows it to its end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <QApplication>
#include <QTreeWidget>

#include "gui/tvnetwatch/viewer_window.h"
#include "tests/support/instance.h"

namespace netviewer {
namespace {

class NetViewerE2eTest : public tvtest::InstanceTest {};

TEST_F(NetViewerE2eTest, ShowsTheServicesStateOfAJob) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static const char* argv[] = {"tvnetviewer_e2e_test", nullptr};
  QApplication app(argc, const_cast<char**>(argv));
  instance().Activate();
  const std::string job_file = tmp() + "/net.sh";
  tvtest::WriteFile(job_file, "#!/bin/sh\nsleep 2\nexit 5\n");
  ASSERT_EQ(::chmod(job_file.c_str(), 0755), 0);
  std::string out;
  ASSERT_EQ(instance().RunProgram({"tvsubmit", "/NOWAIT", "/VERBOSE", job_file}, &out), 0) << out;
  const long job = std::atol(out.c_str());
  ASSERT_GT(job, 0) << out;

  ViewerOptions o;
  o.job = static_cast<std::int32_t>(job);
  o.status_bar = true;
  ViewerWindow w(Kind::kWatch, o,
                 [](const ViewerOptions& opt, JOBINFO* info) { return TavoGetJobStatus(nullptr, opt.job, info); });
  ASSERT_EQ(w.table()->topLevelItemCount(), 8);
  EXPECT_EQ(w.table()->topLevelItem(0)->text(1), QString::number(job));
  // Updated until the job has ended with its code.
  for (int i = 0; i < 300 && w.table()->topLevelItem(3)->text(1) != "5"; ++i) {
    ::usleep(100000);
    w.Refresh();
  }
  EXPECT_EQ(w.table()->topLevelItem(2)->text(1), "終了");
  EXPECT_EQ(w.table()->topLevelItem(3)->text(1), "5");
}

}  // namespace
}  // namespace netviewer
