// The schedule service says it is started only when it can answer: here
// its schedule file is damaged and DataRecover is 1, so the engine first
// tries to open it ten times and then restores the backup. The service's
// ready line comes after that, and the first request finds the backup's
// entry.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libs/common/records/schedule_records.h"
#include "libs/common/records/schedule_session.h"
#include "libs/plancommon/channel.h"
#include "libs/plancommon/entry_file.h"
#include "libs/plancommon/schedule_model.h"
#include "libs/plancommon/service_log.h"
#include "libs/plancommon/test_pipe_client.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

namespace tvtest {
namespace {

class ReadinessE2e : public InstanceTest {
 protected:
  InstanceOptions Options() override {
    InstanceOptions o;
    o.daemons = {"hostd", "tvplansvc"};
    return o;
  }
  void BeforeStart() override {
    folder_ = instance().install() + "/SCHEDULE";
    ::mkdir(folder_.c_str(), 0750);
    ASSERT_EQ(tvss::TvssParams().WriteDword("DataRecover", 1), 0u);
    {
      tvss::tventryfile<tvss::CTvssScheduleEntry> bak(folder_ + "/TVSSSCH.DAT.bak", tvss::kEntryFileMode);
      tvss::CTvssScheduleEntry e;
      e.title = "戻る業務";
      e.path = "/bin/true";
      e.user = "root";
      bak.Write(1, e, tvss::tvfindex{});
      bak.Close();
    }
    WriteFile(folder_ + "/TVSSSCH.DAT", "damaged");
  }
  std::string folder_;
};

TEST_F(ReadinessE2e, StartedOnlyOnceTheDataFilesAreOpen) {
  // Start() has seen the ready line: the restore is done by then.
  struct stat st {};
  EXPECT_EQ(::stat((folder_ + "/TVSSSCH.DAT.brkn").c_str(), &st), 0)
      << "restored before the service said it was ready\n"
      << instance().DaemonOutput("tvplansvc");
  EXPECT_EQ(ReadFile(folder_ + "/TVSSSCH.DAT.brkn"), "damaged");

  // The first session's list holds the backup's entry.
  instance().Activate();
  tvss::testing::PlanPipeClient cl;
  ASSERT_TRUE(cl.Open());
  ASSERT_EQ(cl.Connect("root").error, common::kTvssConnectAccepted);
  ASSERT_TRUE(cl.Send(common::TVSS_RECID_ENTRY_GET, std::string(2, '\0')));
  tvss::testing::PipeReply r = cl.Receive();
  EXPECT_EQ(r.id, common::TVSS_RECID_ENTRY_GET + 1);
  EXPECT_EQ(r.error, 0) << "answered, not refused with a file error";
  ASSERT_EQ(r.data.size(), 2u);
  EXPECT_EQ(r.data[0] | r.data[1] << 8, 1);
}

}  // namespace
}  // namespace tvtest
