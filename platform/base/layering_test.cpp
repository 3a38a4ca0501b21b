// The platform layer is the lowest one: its programs and libraries include
// nothing from the folders above it (only its tests and the test helpers under
// a testing/ folder may use tests/support).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

bool IsTest(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.find("_test.") != std::string::npos) return true;
  for (const auto& part : p.parent_path()) {
    if (part == "testing") return true;
  }
  return false;
}

TEST(PlatformLayer, IncludesOnlyItsOwnHeaders) {
  const fs::path root = TAVO_PLATFORM_SOURCE_DIR;
  const fs::path source = root.parent_path();
  std::vector<std::string> above;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || IsTest(e.path())) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    ++files;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("#include \"", 0) != 0) continue;
      const std::string header = line.substr(10, line.find('"', 10) - 10);
      if (header.rfind("platform/", 0) != 0) {
        above.push_back(fs::relative(e.path(), source).string() + ": " + header);
      }
    }
  }
  EXPECT_GT(files, 0u);
  std::string list;
  for (const std::string& a : above) list += a + "\n";
  EXPECT_TRUE(above.empty()) << list;
}

}  // namespace
