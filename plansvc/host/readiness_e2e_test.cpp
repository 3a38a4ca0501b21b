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

#include "common/records/schedule_records.h"
#include "common/records/schedule_session.h"
#include "plansvc/common/channel.h"
#include "plansvc/common/entry_file.h"
#include "plansvc/common/schedule_model.h"
#include "plansvc/common/service_log.h"
#include "platform/pipe/pipe.h"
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

bool ReadAll(platform::NamedPipe& p, void* buf, std::size_t n) {
  auto* b = static_cast<char*>(buf);
  for (std::size_t got = 0; got < n;) {
    platform::DWORD k = 0;
    if (p.Read(b + got, platform::DWORD(n - got), &k) != 0 || k == 0) return false;
    got += k;
  }
  return true;
}

bool Send(platform::NamedPipe& p, std::int32_t id, const std::string& body) {
  std::string rec(8, '\0');
  std::int32_t h[2] = {id, std::int32_t(body.size())};
  std::memcpy(rec.data(), h, 8);
  rec += body;
  platform::DWORD w = 0;
  return p.Write(rec.data(), platform::DWORD(rec.size()), &w) == 0;
}

TEST_F(ReadinessE2e, StartedOnlyOnceTheDataFilesAreOpen) {
  // Start() has seen the ready line: the restore is done by then.
  struct stat st {};
  EXPECT_EQ(::stat((folder_ + "/TVSSSCH.DAT.brkn").c_str(), &st), 0) << "restored before the service said it was ready\n"
                                                                       << instance().DaemonOutput("tvplansvc");
  EXPECT_EQ(ReadFile(folder_ + "/TVSSSCH.DAT.brkn"), "damaged");

  // The first session's list holds the backup's entry.
  instance().Activate();
  platform::NamedPipe p;
  ASSERT_EQ(platform::OpenNamedPipe(tvss::kSchedulePipe, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &p), 0u);
  const std::string hello = std::string("root") + '\0' + "SRV" + '\0' + "WS" + '\0' + "TVAPI" + '\0' + "07.20" + '\0';
  ASSERT_TRUE(Send(p, common::TVSS_RECID_CONNECT, hello));
  std::int32_t ans[3];
  char reply[10];
  ASSERT_TRUE(ReadAll(p, ans, 12));
  ASSERT_TRUE(ReadAll(p, reply, 10));
  ASSERT_EQ(ans[2], common::kTvssConnectAccepted);
  ASSERT_TRUE(Send(p, common::TVSS_RECID_ENTRY_GET, std::string(2, '\0')));
  ASSERT_TRUE(ReadAll(p, ans, 12));
  EXPECT_EQ(ans[0], common::TVSS_RECID_ENTRY_GET + 1);
  EXPECT_EQ(ans[2], 0) << "answered, not refused with a file error";
  ASSERT_EQ(ans[1], 2);
  std::uint16_t count = 0;
  ASSERT_TRUE(ReadAll(p, &count, 2));
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace tvtest
