#include "libs/tvevmsg/tvevmsg.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace {

namespace fs = std::filesystem;
using platform::DWORD;

// The ids the suite's sources report: the first literal id in each report
// call of a program or library (tests and benchmarks left out).
std::set<DWORD> ReportedIds(std::string* where_out) {
  const fs::path root = TAVO_TVEVMSG_SOURCE_DIR;
  const std::regex call(R"((ReportEvent|ReportEventEx|ReportEventDirect|TvReportEvent|Write)\s*\()");
  const std::regex id(R"(0x([6AaEe2][0-9A-Fa-f]{7})u?\b)");
  std::set<DWORD> ids;
  for (const char* top : {"services", "libs", "commands", "gui"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || e.path().extension() != ".cpp" || name.find("_test") != std::string::npos ||
          name.find("fixture") != std::string::npos || e.path().string().find("/tests/") != std::string::npos) {
        continue;
      }
      std::ifstream in(e.path());
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!std::regex_search(lines[i], call)) continue;
        if (lines[i].find("EVENTLOG_") == std::string::npos && lines[i].find("kEvent") == std::string::npos)
          continue;  // not an event report
        std::string span = lines[i] + (i + 1 < lines.size() ? lines[i + 1] : "");
        std::smatch m;
        if (std::regex_search(span, m, id)) {
          DWORD v = static_cast<DWORD>(std::stoul(m[1].str(), nullptr, 16));
          if (ids.insert(v).second && where_out != nullptr) {
            *where_out += fs::relative(e.path(), root).string() + ":" + std::to_string(i + 1) + " " + m[0].str() + "\n";
          }
        }
      }
    }
  }
  return ids;
}

TEST(EventTexts, EveryIdTheSuiteReportsHasAText) {
  std::string where;
  const std::set<DWORD> ids = ReportedIds(&where);
  EXPECT_GT(ids.size(), 30u) << where;  // the scan found the report calls
  for (DWORD id : ids) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(id));
    EXPECT_NE(tvevmsg::TextOf(id), nullptr) << hex << " has no text\n" << where;
  }
}

class EventTextsRegistered : public tvtest::MachineRootTest {};

// After registration an entry of each source reads as its text, with the
// insertion strings in place; registering again changes nothing.
TEST_F(EventTextsRegistered, EntriesOfTheSuitesSourcesReadAsText) {
  ASSERT_EQ(tvevmsg::Register(), 0u);
  ASSERT_EQ(tvevmsg::Register(), 0u);
  struct Case {
    const char* source;
    DWORD id;
    std::vector<std::string> strings;
    const char* expect;
  } const kCases[] = {
      {"TAVO", 0x60000709, {"SVC", "0000000042", "biz", "12:00:00", "3"}, "0000000042"},
      {"ORVEX/TAVO", 0xE0000514, {"SVC", "O401", "112", "/q/JOB0000000042"}, "/q/JOB0000000042"},
      {"TAVO", 0x600013EC, {"a batch job's own text"}, "a batch job's own text"},
  };
  for (const Case& c : kCases) {
    platform::EventSource source;
    ASSERT_EQ(source.Register("", c.source), 0u);
    ASSERT_EQ(source.Report(platform::EVENTLOG_INFORMATION_TYPE, 0, c.id, c.strings), 0u);
  }
  platform::EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), 0u);
  platform::EventRecord rec;
  std::size_t read = 0;
  while (reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
    ASSERT_LT(read, std::size(kCases));
    const Case& c = kCases[read++];
    std::string text;
    EXPECT_EQ(platform::FormatEventMessage(rec, &text), 0u) << text;
    EXPECT_NE(text.find(c.expect), std::string::npos) << text;
    EXPECT_FALSE(std::regex_search(text, std::regex("%[0-9]"))) << text;
  }
  EXPECT_EQ(read, std::size(kCases));
}

// The change counter of registry.db (bytes 24-27, big-endian): SQLite
// advances it once per committed write.
std::uint32_t RegistryCommits(const std::string& root) {
  std::ifstream in(root + "/registry.db", std::ios::binary);
  unsigned char b[28] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  return std::uint32_t(b[24]) << 24 | std::uint32_t(b[25]) << 16 | std::uint32_t(b[26]) << 8 | b[27];
}

// A fresh machine's first registration writes every text of every source
// in one commit: one commit per text made the first start of a service
// take over a minute on a busy disk.
TEST_F(EventTextsRegistered, AFreshMachineRegistersInOneCommit) {
  platform::RegKey k;
  ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, "SOFTWARE"), 0u);
  const std::uint32_t before = RegistryCommits(root());
  ASSERT_EQ(tvevmsg::Register(), 0u);
  EXPECT_EQ(RegistryCommits(root()) - before, 1u);
  platform::RegKey messages;
  ASSERT_EQ(messages.Open(platform::RegRoot::LocalMachine,
                          std::string(platform::kEventLogKey) + "\\Application\\ORV/TAVO\\Messages"),
            0u);
  platform::RegKeyInfo info;
  ASSERT_EQ(messages.QueryInfo(&info), 0u);
  EXPECT_EQ(info.values, tvevmsg::Texts().size());
  // Registering again finds every text in place and writes nothing.
  const std::uint32_t after = RegistryCommits(root());
  ASSERT_EQ(tvevmsg::Register(), 0u);
  EXPECT_EQ(RegistryCommits(root()), after);
}

}  // namespace
