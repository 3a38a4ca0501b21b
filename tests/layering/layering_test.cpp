// Each layer of the tree includes only what lies below it or beside it:
// the libraries build on the platform layer, the services and the GUIs on
// the libraries, the commands on the services' request forms. The rule binds
// the programs and libraries: tests, and the helpers under a tests/ or
// testing/ folder, may use whatever they drive.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

bool IsTest(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.find("_test.") != std::string::npos || name.find("_fakes.") != std::string::npos) return true;
  for (const auto& part : p.parent_path()) {
    if (part == "testing" || part == "tests") return true;
  }
  return false;
}

// The top folder a quoted include names, or "" for a header beside the file.
std::string TopOf(const std::string& header) {
  const auto slash = header.find('/');
  return slash == std::string::npos ? "" : header.substr(0, slash);
}

struct Layer {
  const char* folder;
  std::vector<std::string> may_use;
};

// What each layer may include, besides itself.
const std::vector<Layer>& Layers() {
  static const std::vector<Layer> layers = {
      {"platform", {}},
      {"libs", {"platform"}},
      {"services", {"platform", "libs"}},
      {"gui", {"platform", "libs"}},
      {"commands", {"platform", "libs", "services"}},
  };
  return layers;
}

// Every include of the layer's sources that names a folder it may not use.
std::vector<std::string> Strays(const fs::path& source, const Layer& layer) {
  std::vector<std::string> strays;
  for (const auto& e : fs::recursive_directory_iterator(source / layer.folder)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".c") continue;
    if (IsTest(e.path())) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("#include \"", 0) != 0) continue;
      const std::string header = line.substr(10, line.find('"', 10) - 10);
      const std::string top = TopOf(header);
      if (top.empty() || top == layer.folder) continue;
      bool allowed = false;
      for (const std::string& below : layer.may_use) allowed = allowed || top == below;
      if (!allowed) strays.push_back(fs::relative(e.path(), source).string() + ": " + header);
    }
  }
  return strays;
}

TEST(TreeLayers, EachLayerIncludesOnlyTheLayersBelowIt) {
  const fs::path source = TAVO_SOURCE_ROOT;
  for (const Layer& layer : Layers()) {
    SCOPED_TRACE(layer.folder);
    ASSERT_TRUE(fs::is_directory(source / layer.folder));
    std::string list;
    for (const std::string& s : Strays(source, layer)) list += s + "\n";
    EXPECT_TRUE(list.empty()) << list;
  }
}

// The rule itself: a stray include is found, also of the test support from
// a program's source; a test's includes and a header beside its file never
// count.
TEST(TreeLayers, TheRuleFindsStrayIncludesAndLeavesTestsAlone) {
  const fs::path root = fs::temp_directory_path() / ("tavo-layers-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "libs/x/testing");
  std::ofstream(root / "libs/x/a.cpp")
      << "#include \"libs/x/a.h\"\n#include \"gui/monitor/core/m.h\"\n#include \"b.h\"\n";
  std::ofstream(root / "libs/x/a_test.cpp") << "#include \"tests/support/machine_root.h\"\n#include \"gui/m.h\"\n";
  std::ofstream(root / "libs/x/testing/t.h") << "#include \"tests/support/netns.h\"\n";
  std::ofstream(root / "libs/x/c.cpp") << "#include \"tests/support/machine_root.h\"\n";
  const std::vector<std::string> strays = Strays(root, Layer{"libs", {"platform"}});
  fs::remove_all(root);
  const std::vector<std::string> expected = {"libs/x/a.cpp: gui/monitor/core/m.h",
                                             "libs/x/c.cpp: tests/support/machine_root.h"};
  std::vector<std::string> sorted = strays;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
}

}  // namespace
