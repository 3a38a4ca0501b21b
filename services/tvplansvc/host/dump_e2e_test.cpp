// The data-file dump (tvplansvc -ds) run beside a running schedule service
// of an instance: it writes SCHEDULE.TXT and leaves the service's data
// files as the service has them, so that registrations go on succeeding.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "libs/plancommon/entry_file.h"
#include "libs/plancommon/schedule_model.h"
#include "libs/plancsv/calendar_csv.h"
#include "tests/support/instance.h"

namespace {

namespace fs = std::filesystem;

class PlanDumpE2e : public tvtest::InstanceTest {
 protected:
  // Registers a calendar of that name with tvplancsv /hn; its exit code.
  int RegisterCalendar(const std::string& name, std::string* out) {
    tvcsv::CalendarFile c;
    c.name = name;
    c.flags = tvcsv::kCalNationalApply;
    c.rules = {{0, tvcsv::kCalWeekly, 31u << 16 | 0}};
    const std::string file = tmp() + "/" + name + ".csv";
    tvtest::WriteFile(file, tvcsv::WriteCalendarCsv(c));
    return instance().RunProgram({"tvplancsv", "/hn", file}, out);
  }
  std::string FindFile(const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(instance().dir()))
      if (e.path().filename() == name) return e.path().string();
    return "";
  }
};

TEST_F(PlanDumpE2e, RegistrationsGoOnAfterADumpBesideTheService) {
  std::string out;
  ASSERT_EQ(RegisterCalendar("before", &out), 0) << out;
  ASSERT_EQ(instance().RunProgram({"tvplansvc", "-ds"}, &out), 0) << out;
  const std::string dump = FindFile("SCHEDULE.TXT");
  ASSERT_FALSE(dump.empty()) << "no SCHEDULE.TXT";
  const std::string text = tvtest::ReadFile(dump);
  EXPECT_NE(text.find("[CALENDAR]"), std::string::npos) << text;
  EXPECT_NE(text.find("before"), std::string::npos) << text;

  // The service's next commits are not refused because of the dump.
  EXPECT_EQ(RegisterCalendar("after", &out), 0) << out << instance().DaemonOutput("tvplansvc");
  EXPECT_EQ(RegisterCalendar("before", &out), 0) << "replacing one" << out;
  const std::string exported = tmp() + "/after-out.csv";
  ASSERT_EQ(instance().RunProgram({"tvplancsv", "/ho:after", exported}, &out), 0) << out;
  EXPECT_NE(tvtest::ReadFile(exported).find("after"), std::string::npos);
  // A second dump shows both.
  ASSERT_EQ(instance().RunProgram({"tvplansvc", "-ds"}, &out), 0) << out;
  EXPECT_NE(tvtest::ReadFile(dump).find("after"), std::string::npos);
}

// Another opener that commits the calendar file behind the service's back
// makes the service's next commit fail: the request is refused, and the
// service's trace names the file and the code.
TEST_F(PlanDumpE2e, AFailedCommitIsTracedWithItsFile) {
  std::string out;
  ASSERT_EQ(RegisterCalendar("first", &out), 0) << out;
  const std::string file = FindFile("TVSSCAL.DAT");
  ASSERT_FALSE(file.empty());
  {
    tvss::tventryfile<tvss::CTvssCalendar> f;
    f.Open(file, tvss::kEntryFileMode);
    f.Close();  // commits
  }
  EXPECT_NE(RegisterCalendar("second", &out), 0) << out;
  const std::string trace = tvtest::ReadFile(FindFile("SCHEDULE.LOG"));
  EXPECT_NE(trace.find("データファイル保存失敗[" + file + "]"), std::string::npos) << trace;
}

// The event-start dump (tvplansvc -de) beside the running service leaves
// the event file current: registrations go on succeeding.
TEST_F(PlanDumpE2e, EventRegistrationsGoOnAfterAnEventDumpBesideTheService) {
  const std::string csv = tmp() + "/events.csv";
  tvtest::WriteFile(csv, tvtest::ReadFile(TAVO_EXAMPLES_DIR "/eventstart.csv"));
  std::string out;
  ASSERT_EQ(instance().RunProgram({"tvplancsv", "/ea", csv}, &out), 0) << out;
  ASSERT_EQ(instance().RunProgram({"tvplansvc", "-de"}, &out), 0) << out;
  const std::string dump = FindFile("EVENT.TXT");
  ASSERT_FALSE(dump.empty()) << "no EVENT.TXT";
  EXPECT_NE(tvtest::ReadFile(dump).find("ARRV"), std::string::npos);
  EXPECT_EQ(instance().RunProgram({"tvplancsv", "/ea", csv}, &out), 0) << out << instance().DaemonOutput("tvplansvc");
  EXPECT_EQ(instance().RunProgram({"tvplancsv", "/en", csv}, &out), 0) << out;
  const std::string listed = tmp() + "/eo.csv";
  ASSERT_EQ(instance().RunProgram({"tvplancsv", "/eo", listed}, &out), 0) << out;
  EXPECT_NE(tvtest::ReadFile(listed).find("ARRV"), std::string::npos);
}

// The service's messages reach the terminal in its own set (UTF-8 where
// the locale names none), as the commands' messages do.
TEST_F(PlanDumpE2e, MessagesAreInTheTerminalsSet) {
  std::string out;
  ASSERT_EQ(instance().RunProgram({"tvplansvc", "-?"}, &out), 0) << out;
  auto u8 = [](const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); };
  EXPECT_NE(out.find(u8(u8"\t-install  サービスのインストール\n")), std::string::npos) << out;
  EXPECT_NE(out.find(u8(u8"\t-de\t\tイベント起動エントリファイルダンプ\n")), std::string::npos) << out;
}

}  // namespace
