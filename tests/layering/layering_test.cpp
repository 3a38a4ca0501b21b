// Each layer of the tree includes only what lies below it or beside it:
// the libraries build on the platform layer, the services and the GUIs on
// the libraries, the commands on the services' request forms. The rule binds
// the programs and libraries: tests, and the helpers under a tests/ or
// testing/ folder, may use whatever they drive. What each layer may use is
// its README's "May use:" line, as the build reads it (cmake/layers.cmake)
// and checks every target's links and include directories against it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
  std::string folder;
  std::vector<std::string> may_use;
};

// The rules in the build's one-line form: "libs=platform,libs gui=...".
std::vector<Layer> ParseRules(const std::string& rules) {
  std::vector<Layer> layers;
  std::istringstream words(rules);
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    Layer layer{word.substr(0, eq), {}};
    std::istringstream names(word.substr(eq + 1));
    for (std::string name; std::getline(names, name, ',');) layer.may_use.push_back(name);
    layers.push_back(layer);
  }
  return layers;
}

// What each layer may include (itself among them), from the layers'
// READMEs as the build read them.
const std::vector<Layer>& Layers() {
  static const std::vector<Layer> layers = ParseRules(TAVO_LAYER_RULES);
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

// The rules the build handed over name every layer, each once, each
// allowed itself, and keep the order of the layers: nothing uses a layer
// above it.
TEST(TreeLayers, TheRulesAreThoseOfTheLayersReadmes) {
  const std::vector<std::string> order = {"platform", "libs", "services", "gui", "commands"};
  ASSERT_EQ(Layers().size(), order.size()) << TAVO_LAYER_RULES;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Layer& layer = Layers()[i];
    SCOPED_TRACE(layer.folder);
    EXPECT_EQ(layer.folder, order[i]);
    EXPECT_TRUE(fs::is_regular_file(fs::path(TAVO_SOURCE_ROOT) / layer.folder / "README.md"));
    EXPECT_NE(std::find(layer.may_use.begin(), layer.may_use.end(), layer.folder), layer.may_use.end());
    for (const std::string& used : layer.may_use) {
      const auto at = std::find(order.begin(), order.end(), used);
      ASSERT_NE(at, order.end()) << used;
      // gui/ sits beside services/, not above it: neither uses the other.
      EXPECT_TRUE(static_cast<std::size_t>(at - order.begin()) <= i) << used;
    }
  }
  const auto& gui = Layers()[3].may_use;
  EXPECT_EQ(std::find(gui.begin(), gui.end(), "services"), gui.end());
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
      << "#include \"libs/x/a.h\"\n#include \"gui/tvmonitor/core/m.h\"\n#include \"b.h\"\n";
  std::ofstream(root / "libs/x/a_test.cpp") << "#include \"tests/support/machine_root.h\"\n#include \"gui/m.h\"\n";
  std::ofstream(root / "libs/x/testing/t.h") << "#include \"tests/support/netns.h\"\n";
  std::ofstream(root / "libs/x/c.cpp") << "#include \"tests/support/machine_root.h\"\n";
  const std::vector<std::string> strays = Strays(root, Layer{"libs", {"platform"}});
  fs::remove_all(root);
  const std::vector<std::string> expected = {"libs/x/a.cpp: gui/tvmonitor/core/m.h",
                                             "libs/x/c.cpp: tests/support/machine_root.h"};
  std::vector<std::string> sorted = strays;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
}

}  // namespace
