// docs/DESIGN.md's table of what is built ("What is built") against what the
// build makes: bin/.deliverable-folders names every deliverable with the
// folder whose CMakeLists.txt builds it. A row for something the build does
// not make, a deliverable with no row and a row with the wrong folder each
// fail, naming the row.
//
// A row's deliverable cell holds backquoted names, its folder cell one
// backquoted folder for all of them or one per name. A name may hold `*`
// (every deliverable it matches); a folder may hold `<name>`, the name a
// deliverable's folder has (below).
//
// And the naming rule the table follows: every deliverable is built in a
// folder named after it, its name without ".so" and, for a library, a
// leading "lib" (libTAVO.so in libs/TAVO, tvsubmit in commands/tvsubmit),
// or in a layout folder of that folder (app/, ui/, host/, service/); under
// its role's top folder, where no program is under libs/ and no library
// under commands/. A file the build delivers beside them is its owner's.
#include <fnmatch.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Row {
  int line = 0;
  std::string cell;  // the deliverable cell, to name the row by
  std::vector<std::string> names;
  std::vector<std::string> folders;
};

std::vector<std::string> Quoted(const std::string& cell) {
  std::vector<std::string> out;
  for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
    const size_t end = cell.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(cell.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The rows of the first table after the heading `section`.
std::vector<Row> TableRows(std::istream& in, const std::string& section) {
  std::vector<Row> rows;
  std::string line;
  int number = 0;
  bool inside = false;
  bool table = false;
  while (std::getline(in, line)) {
    ++number;
    if (!inside) {
      inside = line == section;
      continue;
    }
    if (line.rfind('#', 0) == 0) break;
    if (line.rfind('|', 0) != 0) {
      if (table) break;
      continue;
    }
    const bool header = !table;
    table = true;
    if (header || line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells;
    std::stringstream split(line.substr(1));
    for (std::string cell; std::getline(split, cell, '|');) cells.push_back(cell);
    Row row;
    row.line = number;
    row.cell = cells.empty() ? line : Trim(cells[0]);
    if (cells.size() >= 2) {
      row.names = Quoted(cells[0]);
      row.folders = Quoted(cells[1]);
    }
    rows.push_back(row);
  }
  return rows;
}

// deliverable -> folder, from the build's list.
std::map<std::string, std::string> BuildPairs(std::istream& in) {
  std::map<std::string, std::string> pairs;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) pairs[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return pairs;
}

bool IsLibrary(const std::string& name) { return name.size() > 3 && name.ends_with(".so"); }

// The name of the folder a deliverable is built in.
std::string FolderName(std::string name) {
  if (!IsLibrary(name)) return name;
  name.resize(name.size() - 3);
  if (name.size() > 3 && name.starts_with("lib")) name.erase(0, 3);
  return name;
}

std::string FolderFor(std::string folder, const std::string& deliverable) {
  const std::string name = FolderName(deliverable);
  const std::string placeholder = "<name>";
  for (size_t at = folder.find(placeholder); at != std::string::npos; at = folder.find(placeholder)) {
    folder.replace(at, placeholder.size(), name);
  }
  return folder;
}

// Every way the table and the build differ, one text each.
std::vector<std::string> Differences(const std::vector<Row>& rows, const std::map<std::string, std::string>& built) {
  std::vector<std::string> faults;
  std::map<std::string, std::string> row_of;  // deliverable -> the row that names it
  for (const Row& row : rows) {
    const std::string where = "docs/DESIGN.md:" + std::to_string(row.line) + " row " + row.cell;
    if (row.names.empty() || row.folders.empty() ||
        (row.folders.size() != 1 && row.folders.size() != row.names.size())) {
      faults.push_back(where + ": needs backquoted names and one folder, or one folder a name");
      continue;
    }
    for (size_t i = 0; i < row.names.size(); ++i) {
      const std::string& pattern = row.names[i];
      const std::string& folder = row.folders[row.folders.size() == 1 ? 0 : i];
      bool matched = false;
      for (const auto& [name, actual] : built) {
        if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        matched = true;
        const auto [earlier, fresh] = row_of.emplace(name, where);
        if (!fresh) faults.push_back(where + ": `" + name + "` has a row already (" + earlier->second + ")");
        const std::string expected = FolderFor(folder, name);
        if (expected != actual) {
          faults.push_back(where + ": `" + name + "` is built in `" + actual + "`, the row says `" + expected + "`");
        }
      }
      if (!matched) faults.push_back(where + ": the build makes no `" + pattern + "`");
    }
  }
  for (const auto& [name, folder] : built) {
    if (!row_of.count(name)) faults.push_back("`" + name + "` (built in `" + folder + "`) has no row");
  }
  return faults;
}

// Every deliverable the naming rule finds out of place, one text each.
std::vector<std::string> Misplaced(const std::map<std::string, std::string>& built) {
  static const std::set<std::string> kRoles = {"platform", "libs", "services", "gui", "commands"};
  static const std::set<std::string> kLayouts = {"app", "ui", "host", "service"};
  std::vector<std::string> faults;
  for (const auto& [name, folder] : built) {
    const bool library = IsLibrary(name);
    if (!library && name.find('.') != std::string::npos) continue;  // a delivered file
    std::vector<std::string> parts;
    std::stringstream split(folder);
    for (std::string part; std::getline(split, part, '/');) parts.push_back(part);
    const std::string where = "`" + name + "` is built in `" + folder + "`";
    if (parts.size() < 2 || !kRoles.count(parts[0])) {
      faults.push_back(where + ", outside the role folders");
      continue;
    }
    if (!library && parts[0] == "libs") faults.push_back(where + ": a program under libs/");
    if (library && parts[0] == "commands") faults.push_back(where + ": a library under commands/");
    std::string own = parts.back();
    if (kLayouts.count(own) && parts.size() > 2) own = parts[parts.size() - 2];
    const std::string expected = FolderName(name);
    if (own != expected) faults.push_back(where + ": its folder is `" + own + "`, not `" + expected + "`");
  }
  return faults;
}

// The build's list of deliverables with their folders; empty, with the
// fault added, when there is none.
std::map<std::string, std::string> BuiltList() {
  const std::string list = std::string(TAVO_BIN_ROOT) + "/.deliverable-folders";
  std::ifstream pairs(list);
  if (!pairs) {
    ADD_FAILURE() << "cannot read " << list << " (configure again)";
    return {};
  }
  auto built = BuildPairs(pairs);
  if (built.empty()) ADD_FAILURE() << list << " is empty";
  return built;
}

TEST(DeliverablesTable, HoldsWhatTheBuildMakesWithItsFolder) {
  std::ifstream design(std::string(TAVO_SOURCE_ROOT) + "/docs/DESIGN.md");
  ASSERT_TRUE(design) << "cannot read docs/DESIGN.md";
  const std::vector<Row> rows = TableRows(design, "## What is built");
  ASSERT_FALSE(rows.empty()) << "no table under \"## What is built\" in docs/DESIGN.md";

  const auto built = BuiltList();
  if (built.empty()) return;

  for (const std::string& fault : Differences(rows, built)) ADD_FAILURE() << fault;
}

// The check itself, on small tables: each kind of fault is found and names
// its row; the table that matches passes.
TEST(DeliverablesTable, FindsEachKindOfFault) {
  const std::map<std::string, std::string> built = {
      {"tva", "commands/tva"}, {"tvb", "commands/tvb"}, {"libx.so", "libs/x"},
      {"liby.so", "libs/y"},   {"box-1.so", "gui/box"}, {"box-2.so", "gui/box"},
  };
  // Rows on lines 5, 6 and 7; each case puts another text in one of them.
  const std::vector<std::string> good = {
      "| `tva`, `tvb` | `commands/<name>` | a |",
      "| `libx.so`, `liby.so` | `libs/x`, `libs/<name>` | b |",
      "| `box-*.so` | `gui/box` | c |",
  };
  struct Case {
    size_t row;
    std::string text;
    std::vector<std::string> faults;
  } cases[] = {
      {0, good[0], {}},
      {2, "| `box-1.so`, `box-2.so` | `gui/box` | c |", {}},
      {1,
       "| `libx.so`, `liby.so` | `libs/x`, `libs/liby` | b |",
       {"docs/DESIGN.md:6 row `libx.so`, `liby.so`: `liby.so` is built in `libs/y`, the row says `libs/liby`"}},
      {0,
       "| `tva`, `tvb`, `tvc` | `commands/<name>` | a |",
       {"docs/DESIGN.md:5 row `tva`, `tvb`, `tvc`: the build makes no `tvc`"}},
      {0, "| `tva`, `tvb` | `commands/<name>`, `commands/<name>` | a |", {}},
      {2,
       "| `box-1.so`, `web-*.so` | `gui/box` | c |",
       {"docs/DESIGN.md:7 row `box-1.so`, `web-*.so`: the build makes no `web-*.so`",
        "`box-2.so` (built in `gui/box`) has no row"}},
      {2,
       "| `box-*.so`, `tva` | `gui/box`, `commands/tva` | c |",
       {"docs/DESIGN.md:7 row `box-*.so`, `tva`: `tva` has a row already (docs/DESIGN.md:5 row `tva`, `tvb`)"}},
      {0,
       "| `tva`, `tvb` | `commands/a`, `commands/b`, `x` | a |",
       {"docs/DESIGN.md:5 row `tva`, `tvb`: needs backquoted names and one folder, or one folder a name",
        "`tva` (built in `commands/tva`) has no row", "`tvb` (built in `commands/tvb`) has no row"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> rows = good;
    rows[c.row] = c.text;
    std::string text = "## What is built\n\n| deliverable | folder | what |\n|---|---|---|\n";
    for (const std::string& row : rows) text += row + "\n";
    std::istringstream in(text + "\nAfter the table.\n| not | a row |\n");
    EXPECT_EQ(Differences(TableRows(in, "## What is built"), built), c.faults);
  }
}

// The build's own list, held to the naming rule.
TEST(DeliverableFolders, EachIsNamedAfterItsDeliverableInItsRolesFolder) {
  const auto built = BuiltList();
  if (built.empty()) return;
  for (const std::string& fault : Misplaced(built)) ADD_FAILURE() << fault;
}

// The rule itself: each way out of place is found, and the places the rule
// allows pass.
TEST(DeliverableFolders, FindsEachWayOutOfPlace) {
  struct Case {
    std::string name, folder, fault;
  } cases[] = {
      {"tvsubmit", "commands/tvsubmit", ""},
      {"tvmonitor", "gui/tvmonitor/app", ""},
      {"tvopsvc", "services/tvopsvc/service", ""},
      {"libTAVO.so", "libs/TAVO", ""},
      {"KELVOFF.so", "libs/KELVOFF", ""},
      {"tvbox-timer.so", "gui/boxes/tvbox-timer", ""},
      {"TvEDLLLst.ini", "gui/boxes", ""},
      {"tvmonitor", "gui/monitor/app",
       "`tvmonitor` is built in `gui/monitor/app`: its folder is `monitor`, not `tvmonitor`"},
      {"libTAVO.so", "libs/api", "`libTAVO.so` is built in `libs/api`: its folder is `api`, not `TAVO`"},
      {"tvalarm", "commands/tones", "`tvalarm` is built in `commands/tones`: its folder is `tones`, not `tvalarm`"},
      {"tvlog-list", "libs/tvlog-list", "`tvlog-list` is built in `libs/tvlog-list`: a program under libs/"},
      {"libtvx.so", "commands/tvx", "`libtvx.so` is built in `commands/tvx`: a library under commands/"},
      {"tvx", "tools/tvx", "`tvx` is built in `tools/tvx`, outside the role folders"},
      {"tvx", "app", "`tvx` is built in `app`, outside the role folders"},
      {"tvx", "services/app", "`tvx` is built in `services/app`: its folder is `app`, not `tvx`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.folder);
    const std::vector<std::string> faults = Misplaced({{c.name, c.folder}});
    EXPECT_EQ(faults, c.fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fault});
  }
}

}  // namespace
