/*
 * Loads the designer's settings from an ini file, writes back the part that changes at run time,
 * and splits the command line into a server and a path. Loading puts a default in place of a
 * missing value and pulls many numbers into range, each by its own rule. A failed load is not
 * reported, while a failed write returns false. Upper limits on boxes, rows and columns are not
 * enforced while loading; LimitMessage() reports them afterwards as a message number.
 */
#include "designer/model/designer_settings.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace designer {
namespace {

int Int(const platform::IniFile& ini, const char* section, const char* key, int def) {
  return static_cast<int>(ini.GetInt(section, key, def));
}

bool Flag(const platform::IniFile& ini, const char* section, const char* key, int def) {
  return Int(ini, section, key, def) != 0;
}

void ReadColor(const platform::IniFile& ini, const char* key, Rgb* c) {
  auto v = ini.Value("Color", key);
  if (!v) return;
  std::istringstream in(*v);
  long r = 0, g = 0, b = 0;
  if (!(in >> r >> g >> b)) return;  // a shorter value keeps the default
  // Wraps each part into 0 to 255, negatives too: "300 -1 0" becomes 44, 255, 0. The added 256 is
  // needed because % keeps the sign of a negative number.
  auto mod = [](long x) { return static_cast<int>(((x % 256) + 256) % 256); };
  *c = {mod(r), mod(g), mod(b)};
}

std::string Label(const platform::IniFile& ini, const char* key, const char* def) {
  return ini.GetString("String", key, def, 16);
}

}  // namespace

int DesignerSettings::LimitMessage() const {
  // The first limit passed decides the message. A maxBox of 16382 is the largest accepted, since
  // 16382 + 2 is exactly 16384; 256 rows or columns still pass.
  if (limits.maxBox + 2 > 16384) return 202;
  if (limits.rows > 256) return 203;
  if (limits.cols > 256) return 204;
  return 0;
}

DesignerSettings LoadDesignerSettings(const std::string& iniPath) {
  platform::IniFile ini;
  (void)ini.Load(iniPath);
  DesignerSettings s;
  // The place is taken only when all four numbers can be read. They go through locals first, so
  // "10 20" changes nothing in s and does not set windowPlaceRead.
  if (auto pos = ini.Value("ENVIRONMENT", "WndPos"); pos && !pos->empty()) {
    std::istringstream in(*pos);
    int l, t, r, b;
    if (in >> l >> t >> r >> b) {
      s.left = l;
      s.top = t;
      s.right = r;
      s.bottom = b;
      s.windowPlaceRead = true;
    }
  }
  s.toolBar = Flag(ini, "ENVIRONMENT", "TOOLBAR", 1);
  s.statusBar = Flag(ini, "ENVIRONMENT", "STATUSBAR", 1);
  s.dropOpensFile = Flag(ini, "ENVIRONMENT", "DRUGDROP", 1);
  s.backupMenu = Flag(ini, "ENVIRONMENT", "ARCserveMenu", 1);
  s.zoom = Int(ini, "ENVIRONMENT", "Zoom", 70);
  auto atLeastOne = [&](const char* section, const char* key, int def) {
    // A value below 1 gives the default rather than 1: Row=0 loads as 20.
    int v = Int(ini, section, key, def);
    return v < 1 ? def : v;
  };
  s.limits.rows = atLeastOne("RowCol", "Row", 20);
  s.limits.cols = atLeastOne("RowCol", "Col", 32);
  s.boxDot = Int(ini, "Dot", "BoxDot", 1);
  s.lineDot = Int(ini, "Dot", "LineDot", 1);
  s.dotDot = Int(ini, "Dot", "DotDot", 4);
  s.charNum = Int(ini, "Char", "CharNum", 5);
  s.charX = Int(ini, "Char", "CharX", 2);
  s.charY = Int(ini, "Char", "CharY", 2);
  s.screenX = Int(ini, "Screen", "ScreenX", 15);
  s.screenY = Int(ini, "Screen", "ScreenY", 15);
  s.boxX = Int(ini, "Box", "BoxX", 15);
  s.boxY = Int(ini, "Box", "BoxY", 15);
  s.divZoom = Int(ini, "Box", "DivZoom", 20);
  // -1 is a valid setting here, so the range starts there: -1 and 50 stay, -2 and 51 become 20.
  if (s.divZoom < -1 || s.divZoom > 50) s.divZoom = 20;
  s.limits.maxBox = atLeastOne("Box", "MaxBox", 256);
  s.limits.maxDivBox = atLeastOne("Box", "MaxDivBox", 32);
  s.limits.maxJoinBox = atLeastOne("Box", "MaxJoinBox", 16);
  // The sign is dropped, so -12 and 12 both load as 12.
  s.fontHeight = std::abs(Int(ini, "Font", "Height", 0));
  s.fontWeight = Int(ini, "Font", "Weight", 400);
  s.faceName = ini.GetString("Font", "FaceName", "ＭＳ Ｐゴシック", 32);
  s.italic = Flag(ini, "Font", "Italic", 0);
  s.underline = Flag(ini, "Font", "Underline", 0);
  // Pulled to the nearest end instead of back to the default: 15 becomes 11, not 10.
  s.comboPosition = std::clamp(Int(ini, "Option", "ComboPosition", 10), 0, 11);
  ReadColor(ini, "NormalLine", &s.normalLine);
  ReadColor(ini, "TrueLine", &s.trueLine);
  ReadColor(ini, "FalseLine", &s.falseLine);
  s.normalLabel = Label(ini, "NormalLine", "");
  s.trueLabel = Label(ini, "TrueLine", "TRUE");
  s.falseLabel = Label(ini, "FalseLine", "FALSE");
  s.lineInfoOut = Flag(ini, "Option", "LineInfoOut", 1);
  s.dotMap = Flag(ini, "Option", "DotMap", 1);
  s.deleteAsks = Flag(ini, "Option", "DelMes", 1);
  s.messageStatus = Flag(ini, "Option", "MessageStatus", 1);
  s.popupMenu = Flag(ini, "Option", "PopupMenu", 0);
  s.multiLineOperate = Flag(ini, "Option", "MultiLineOperate", 0);
  s.layoutOperate = Flag(ini, "Option", "LayoutOperate", 1);
  s.pageStopTime = std::abs(Int(ini, "Option", "PageStopTime", 0));
  s.mouseScrollTime = std::abs(Int(ini, "Option", "MouseScrollTime", 50));
  // After abs() only 0 can still be below 1, so -30 loads as 30 and 0 as 50.
  if (s.mouseScrollTime < 1) s.mouseScrollTime = 50;
  s.trueLinePos = Int(ini, "Option", "TrueLinePos", 0);
  if (s.trueLinePos < 0 || s.trueLinePos > 4) s.trueLinePos = 0;
  s.falseLinePos = Int(ini, "Option", "FalseLinePos", 4);
  if (s.falseLinePos < 0 || s.falseLinePos > 4) s.falseLinePos = 0;
  s.createBoxDef = Int(ini, "Option", "CreateBoxDef", 0);
  if (s.createBoxDef < 0 || s.createBoxDef > 1) s.createBoxDef = 0;
  s.nonCtlDivLine = Flag(ini, "Option", "NonCtlDivLine", 0);
  s.csvFileVersion = Int(ini, "Option", "CSVFileVersion", 600);
  s.csvOutputMode = Int(ini, "Option", "CSVOutputMode", 0);
  s.layoutMap = Flag(ini, "Vurtual", "LayoutMap", 0);
  // Zoom is the default here, so it has to be read first; with neither key in the file both are
  // 70.
  s.zoomSize = Int(ini, "Vurtual", "ZoomSize", s.zoom);
  s.business = Flag(ini, "Vurtual", "Business", 1);
  s.icon = Flag(ini, "Vurtual", "Icon", 0);
  s.iconDspMode = Int(ini, "Vurtual", "IconDspMode", 0);
  s.joinBoxType = Flag(ini, "Vurtual", "JoinBoxType", 0);
  return s;
}

// Writes only the keys listed below. Limits, colours, fonts and spacing are read by
// LoadDesignerSettings() but not set here. Flags are written as 0 or 1, which Flag() reads back.
bool WriteDesignerSettings(const std::string& iniPath, const DesignerSettings& s) {
  platform::DWORD rc = platform::IniFile::Update(iniPath, [&](platform::IniFile& ini) -> platform::DWORD {
    char pos[64];
    // The order must match the one the loader reads: left, top, right, bottom. Four ints of up to
    // 11 characters, three blanks and the end mark need 48 bytes, so pos is large enough.
    std::snprintf(pos, sizeof pos, "%d %d %d %d", s.left, s.top, s.right, s.bottom);
    const std::pair<const char*, std::pair<const char*, std::string>> keys[] = {
        {"ENVIRONMENT", {"WndPos", pos}},
        {"ENVIRONMENT", {"TOOLBAR", std::to_string(s.toolBar)}},
        {"ENVIRONMENT", {"STATUSBAR", std::to_string(s.statusBar)}},
        {"ENVIRONMENT", {"DRUGDROP", std::to_string(s.dropOpensFile)}},
        {"ENVIRONMENT", {"ARCserveMenu", std::to_string(s.backupMenu)}},
        {"Option", {"LineInfoOut", std::to_string(s.lineInfoOut)}},
        {"Option", {"TrueLinePos", std::to_string(s.trueLinePos)}},
        {"Option", {"FalseLinePos", std::to_string(s.falseLinePos)}},
        {"Option", {"CreateBoxDef", std::to_string(s.createBoxDef)}},
        {"Option", {"VEXO", "1"}},
        {"Vurtual", {"LayoutMap", std::to_string(s.layoutMap)}},
        {"Vurtual", {"ZoomSize", std::to_string(s.zoomSize)}},
        {"Vurtual", {"Business", std::to_string(s.business)}},
        {"Vurtual", {"Icon", std::to_string(s.icon)}},
        {"Vurtual", {"IconDspMode", std::to_string(s.iconDspMode)}},
    };
    for (const auto& [section, kv] : keys) {
      // The first key that fails ends the loop, and its code goes back through Update().
      if (platform::DWORD e = ini.SetString(section, kv.first, kv.second)) return e;
    }
    return 0;
  });
  return rc == 0;
}

std::string ReadSuiteServerName(const std::string& suiteIniPath) {
  platform::IniFile ini;
  (void)ini.Load(suiteIniPath);
  return platform::UpperAscii(ini.GetString("Control", "SERVER_NAME", "", 16));
}

DesignerCommandLine ParseDesignerCommandLine(std::string line) {
  DesignerCommandLine out;
  // One pair of quotes around the whole line is removed first, so that an option just inside them
  // is found at the start.
  if (line.size() > 1 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
  // "-SUPER" standing alone anywhere is cut out; it changes nothing else.
  for (std::size_t at = 0; (at = platform::FindTextNoCase(line, "-SUPER", at)) != std::string::npos;) {
    // This has to be done before the test for "-S" below, which would otherwise take "-SUPER" as
    // that option with a server named "UPER".
    bool before = at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t';
    bool after = at + 6 == line.size() || line[at + 6] == ' ' || line[at + 6] == '\t';
    // After a cut at stays where it is, because the rest of the line has moved up to it; without a
    // cut the search goes on behind the match.
    if (before && after) line.erase(at, 6);
    else at += 6;
  }
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string::npos) return out;
  std::string rest = line.substr(i);
  std::size_t skip = 0;
  // The longer word is tested first, since "-Server" also starts with "-S" and would leave "erver"
  // as the name.
  if (platform::StartsWithNoCase(rest, "-Server")) skip = 7;
  else if (platform::StartsWithNoCase(rest, "-S")) skip = 2;
  if (skip) {
    // For "-Server host1 c:\net.dat" skip is 7, p 8 and end 13, which gives HOST1; q is 14 and the
    // path is the rest. Blanks before the name are optional, so "-Shost1" works too. With no name
    // after the option, server is not set and the path is empty.
    std::size_t p = rest.find_first_not_of(' ', skip);
    std::size_t end = p == std::string::npos ? rest.size() : rest.find_first_of(" \t", p);
    if (end == std::string::npos) end = rest.size();
    if (p != std::string::npos) out.server = platform::UpperAscii(rest.substr(p, end - p));
    std::size_t q = rest.find_first_not_of(' ', end);
    rest = q == std::string::npos ? std::string() : rest.substr(q);
  }
  out.path = rest;
  return out;
}

}  // namespace designer
