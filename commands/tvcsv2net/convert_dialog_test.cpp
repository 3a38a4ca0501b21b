#include "commands/tvcsv2net/convert_dialog.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tvcsv2net
