// The schedule service of an instance with its data and trace folders
// named in Japanese (DataPath and TracePath, CP932 like every setting),
// made under the system's names: the service starts, keeps its files
// there over a restart and writes its trace there in CP932.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libs/plancommon/service_log.h"
#include "libs/plancsv/calendar_csv.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"

namespace {

// Runs the schedule service with its data and trace folders under Japanese names, and checks that
// a calendar outlives a restart. Each folder has two spellings: Setting gives the CP932 path that
// goes into the settings, Local turns it into the system's name for file calls. BeforeStart makes
// both folders and writes both settings, so the test body finds the service already using them.
class PlanFoldersE2e : public tvtest::InstanceTest {
 protected:
  // The narrow literals are taken as CP932 already, so only the instance folder is converted
  // before the two are joined.
  std::string Setting(const char* name) const { return platform::Cp932FromSystem(instance_dir_) + "/" + name; }
  std::string Local(const char* name) const { return platform::SystemPath(Setting(name)); }
  void BeforeStart() override {
    // Has to come first, since Setting and Local both build on this folder.
    instance_dir_ = instance().dir();
    for (const char* name : {"スケジュールデータ", "スケジュールトレース"})
      ASSERT_EQ(::mkdir(Local(name).c_str(), 0755), 0) << name;
    tvss::TvssParams params;
    ASSERT_EQ(params.WriteText("DataPath", Setting("スケジュールデータ")), 0u);
    ASSERT_EQ(params.WriteText("TracePath", Setting("スケジュールトレース")), 0u);
  }
  int RegisterCalendar(const std::string& name, std::string* out) {
    tvcsv::CalendarFile c;
    c.name = name;
    c.flags = tvcsv::kCalNationalApply;
    c.rules = {{0, tvcsv::kCalWeekly, 31u << 16 | 0}};
    const std::string file = tmp() + "/" + name + ".csv";
    tvtest::WriteFile(file, tvcsv::WriteCalendarCsv(c));
    return instance().RunProgram({"tvplancsv", "/hn", file}, out);
  }
  std::string instance_dir_;
};

TEST_F(PlanFoldersE2e, JapaneseDataAndTraceFoldersAreUsedAndKeptOverARestart) {
  std::string out;
  ASSERT_EQ(RegisterCalendar("kept", &out), 0) << out << instance().DaemonOutput("tvplansvc");
  const std::string data = Local("スケジュールデータ");
  EXPECT_EQ(::access((data + "/TVSSCAL.DAT").c_str(), F_OK), 0);
  EXPECT_EQ(::access((data + "/TVSSSCH.DAT").c_str(), F_OK), 0);

  ASSERT_TRUE(instance().StopDaemon("tvplansvc"));
  ASSERT_EQ(instance().StartDaemon("tvplansvc"), "");
  // The new process holds nothing from before the stop, so the calendar exported here must come
  // from the data files.
  const std::string exported = tmp() + "/kept-out.csv";
  ASSERT_EQ(instance().RunProgram({"tvplancsv", "/ho:kept", exported}, &out), 0)
      << out << instance().DaemonOutput("tvplansvc");
  EXPECT_NE(tvtest::ReadFile(exported).find("kept"), std::string::npos);

  // The log is opened by its system name but searched as raw bytes for the CP932 path.
  const std::string trace = tvtest::ReadFile(Local("スケジュールトレース") + "/SCHEDULE.LOG");
  EXPECT_NE(trace.find("[" + Setting("スケジュールデータ") + "/TVSSCAL.DAT]"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(platform::SystemPath("スケジュールデータ")), std::string::npos);
}

}  // namespace
