// The settings program's logic: the CSV file written and read back, other
// headers and names in another case, the property form's defaults and
// checks, and the apply's two passes with its messages.
#include "env_document.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace {

using tvclenv::EnvDocument;
using tvclenv::Message;
using tvclenv::PropertyForm;

// Exercises EnvDocument and PropertyForm with a FakeLibrary in place of the cluster library, whose
// callbacks the document reaches through the Library that Make() returns. A document gets its rows
// from Load or LoadCsv; a row is edited by taking a copy with FormOf, changing it with Choose and
// Accept, and giving it back through TakeForm. Results are read from rows(), modified(), the CSV
// text and the fake's own records of the settings calls. Message texts are in CP932 and are turned
// into UTF-8 before they are compared.
CClusterGroup Group(const char* name, const char* vcom, tvcl::DWORD type, const char* drive) {
  CClusterGroup g;
  g.m_strGroupName = name;
  g.m_strVcomName = vcom;
  g.m_dwServerType = type;
  g.m_strDriveName = drive;
  return g;
}

// A library of two groups whose settings calls are recorded.
struct FakeLibrary {
  std::vector<CClusterGroup> groups;
  // Group names in call order, failed calls included.
  std::vector<std::string> applied;
  std::vector<tvcl::DWORD> results;  // per call, 0 once they run out
  int manual = 0;

  // The callbacks capture this, so the fake must outlive the documents made from it. Results set
  // later are seen by calls made later.
  tvclenv::Library Make() {
    tvclenv::Library lib;
    // A null out asks for the count alone. Otherwise out receives pointers into groups, so the
    // vector must not be resized while they are in use.
    lib.get_group = [this](tvcl::DWORD* count, CClusterGroup** out) -> tvcl::DWORD {
      *count = static_cast<tvcl::DWORD>(groups.size());
      if (out != nullptr)
        for (std::size_t i = 0; i < groups.size(); ++i) out[i] = &groups[i];
      return 0;
    };
    lib.set_group_property = [this](const CClusterGroup* g) -> tvcl::DWORD {
      applied.push_back(g->m_strGroupName);
      if (results.empty()) return 0;
      tvcl::DWORD r = results.front();
      results.erase(results.begin());
      return r;
    };
    lib.set_services_manual = [this] { ++manual; };
    return lib;
  }
};

TEST(EnvDocumentTest, ACsvWrittenAndReadBackGivesTheSameSettings) {
  FakeLibrary fake;
  // Both start as type 2, which the CSV below writes for neither group, so a 0 or 1 there can only
  // come from the form.
  fake.groups = {Group("g1", "TAVOVS", 2, "/srv/s"), Group("g2", "JOBVS", 2, "/srv/t")};
  EnvDocument doc(fake.Make());
  Message error;
  ASSERT_TRUE(doc.Load(&error));
  PropertyForm f = doc.FormOf(0);
  f.Choose(tvcl::kServerTypeTavo);
  ASSERT_EQ(f.Accept(), "");
  ASSERT_TRUE(doc.TakeForm(0, f));
  PropertyForm j = doc.FormOf(1);
  j.Choose(tvcl::kServerTypeJob);
  ASSERT_EQ(j.Accept(), "");
  doc.TakeForm(1, j);
  const std::string csv = doc.SaveCsv();
  // No folder was typed: choosing the type derives them from the drive, /srv/s giving
  // /srv/s/TAVO/LOG/. The job server has a log folder only; its other three stay as empty unquoted
  // fields, which keeps the column positions.
  EXPECT_EQ(csv,
            "[TavoTwinEnv5.0]\r\nSvType,LogFolder,OutFolder,QueFolder,SchFolder\r\n"
            "0,\"TAVOVS\",\"/srv/s/TAVO/LOG/\",\"/srv/s/TAVO/OUT/\",\"/srv/s/TAVO/QUE/\",\"/srv/s/TAVO/SCHEDULE/\"\r\n"
            "1,\"JOBVS\",\"/srv/t/TAVO/LOG/\",,,\r\n");

  EnvDocument back(fake.Make());
  // Load is not called first: LoadCsv fetches the groups itself and then lays the file's settings
  // over them.
  ASSERT_TRUE(back.LoadCsv("\r\n" + csv, &error)) << "empty lines before the header are skipped";
  EXPECT_TRUE(back.modified());
  EXPECT_EQ(back.SaveCsv(), csv);
  EXPECT_TRUE(back.rows()[0].changed);
}

TEST(EnvDocumentTest, OtherHeadersAndNamesInAnotherCaseChangeNothing) {
  FakeLibrary fake;
  fake.groups = {Group("g1", "TAVOVS", 2, "/srv/s")};
  const char* kFiles[] = {
      "[TavoTwinEnv4.0]\r\nSvType,LogFolder,OutFolder,QueFolder,SchFolder\r\n0,\"TAVOVS\",\"/a/\",\"/b/\",\"/c/\",\"/d/"
      "\"\r\n",
      "[TavoTwinEnv5.0]\r\nsvtype,logfolder,outfolder,quefolder,schfolder\r\n0,\"TAVOVS\",\"/a/\",\"/b/\",\"/c/\",\"/d/"
      "\"\r\n",
      "[TavoTwinEnv5.0]\r\nSvType,LogFolder,OutFolder,QueFolder,SchFolder\r\n0,\"tavovs\",\"/a/\",\"/b/\",\"/c/\",\"/d/"
      "\"\r\n",
  };
  // Each file breaks one thing: the version, the case of the column names, or the case of the
  // group's name. LoadCsv still returns true, so only the untouched row shows that the file was
  // ignored.
  for (const char* file : kFiles) {
    EnvDocument doc(fake.Make());
    Message error;
    ASSERT_TRUE(doc.LoadCsv(file, &error));
    EXPECT_EQ(doc.rows()[0].group.m_dwServerType, 2u) << file;
    EXPECT_FALSE(doc.rows()[0].changed) << file;
  }
  EXPECT_EQ(tvclenv::SplitCsvLine("0,\"a,\"\"b\"\"\",,x"), (std::vector<std::string>{"0", "a,\"b\"", "", "x"}));
}

TEST(EnvDocumentTest, AMachineWithoutGroupsDoesNotOpen) {
  FakeLibrary fake;
  EnvDocument doc(fake.Make());
  Message error;
  // The library call itself succeeds with a count of 0; the empty list alone makes Load fail.
  EXPECT_FALSE(doc.Load(&error));
  EXPECT_EQ(platform::Cp932FromUtf8(error.text), "仮想ｺﾝﾋﾟｭｰﾀ名一覧の取得に失敗しました。");
}

TEST(PropertyFormTest, DefaultsAndChecksOfTheFolders) {
  PropertyForm f;
  f.drive = "/srv/s";
  f.type = tvcl::kServerTypeTavo;
  f.Open();
  EXPECT_EQ(f.que, "/srv/s/TAVO/QUE/");
  f.out = "/srv/s/MINE/";
  f.Choose(tvcl::kServerTypeJob);
  EXPECT_EQ(f.que, "") << "a default is emptied";
  EXPECT_EQ(f.out, "/srv/s/MINE/") << "a changed folder is kept";
  EXPECT_FALSE(f.enabled[1]);
  struct Case {
    const char* drive;
    const char* log;
    bool ok;
    const char* stored;
  };
  const Case kCases[] = {
      {"/srv/s", "/srv/s/log", true, "/srv/s/log/"},
      {"/srv/s", "/srv/t/log", false, ""},
      {"/srv/s", "/srv/s", false, ""},
      {"/srv/s", "", false, ""},
      {"S:", "s:\\tavo\\log", true, "S:\\TAVO\\LOG\\"},
      {"S:", "t:\\tavo\\log", false, ""},
  };
  for (const Case& c : kCases) {
    PropertyForm p;
    p.drive = c.drive;
    // A job server needs only the log folder, so the three left empty do not stop Accept.
    p.type = tvcl::kServerTypeJob;
    p.log = c.log;
    // Accept returns the problem's text, or an empty string after rewriting the folder: a closing
    // separator is added, and a drive-letter path is also put in upper case.
    std::string problem = p.Accept();
    EXPECT_EQ(problem.empty(), c.ok) << c.drive << " " << c.log;
    if (c.ok) {
      EXPECT_EQ(p.log, c.stored);
    }
    if (!c.ok) {
      EXPECT_EQ(problem, "ﾛｸﾞﾌｧｲﾙ格納ﾌｫﾙﾀﾞには切替ﾄﾞﾗｲﾌﾞのｻﾌﾞﾌｫﾙﾀﾞを指定してください。");
    }
  }
}

TEST(EnvDocumentTest, AnApplyTriesTheSuitesServerFirstAndAgainAtItsPlace) {
  FakeLibrary fake;
  fake.groups = {Group("j1", "J1", 1, "/a"), Group("t1", "T1", 0, "/b"), Group("j2", "J2", 1, "/c")};
  fake.results = {0x20005};  // the suite's server fails once in the first pass
  EnvDocument doc(fake.Make());
  Message error;
  ASSERT_TRUE(doc.Load(&error));
  std::vector<Message> shown;
  EXPECT_TRUE(doc.Apply(&shown));
  // The first pass tries only t1 and fails; the second goes through the list in order and so
  // repeats t1 between j1 and j2.
  EXPECT_EQ(fake.applied, (std::vector<std::string>{"t1", "j1", "t1", "j2"}));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(platform::Cp932FromUtf8(shown[0].text), "TAVO.INIﾌｧｲﾙの変更に失敗しました。");
  EXPECT_EQ(shown[1].kind, tvclenv::MessageKind::Information);
  EXPECT_EQ(fake.manual, 1);
  EXPECT_FALSE(doc.modified());

  // A failure in the second pass ends the apply and keeps the marks left.
  fake.applied.clear();
  // t1 succeeds in the first pass and is not repeated, so the third result, 3, falls on j2.
  fake.results = {0, 0, 3};
  shown.clear();
  EXPECT_FALSE(doc.Apply(&shown));
  EXPECT_EQ(fake.applied, (std::vector<std::string>{"t1", "j1", "j2"}));
  EXPECT_TRUE(doc.rows()[2].changed);
  EXPECT_EQ(platform::Cp932FromUtf8(shown.back().text), "ﾚｼﾞｽﾄﾘへの書き込みに失敗しました。");
  EXPECT_EQ(fake.manual, 1) << "the services are not changed";
}

}  // namespace
