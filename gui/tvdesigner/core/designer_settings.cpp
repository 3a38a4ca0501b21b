/*
 * Reads the designer's settings from INI text into a DesignerSettings, writes a smaller set of
 * them back, and splits the command line into a server and a path. Loading repairs values one at a
 * time, replacing or clamping a bad one, and doesn't reject the file as a whole. Grid and box
 * limits that are too large pass through loading, so LimitMessage has to be asked afterwards.
 * Writing uses the same section and key names as loading, so a name changed on one side must
 * change on the other.
 */
#include "gui/tvdesigner/core/designer_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/gui/settings_binder.h"
#include "platform/text/text.h"

namespace designer {
namespace {

void ReadColor(const platform::gui::SettingsBinder& ini, const char* key, Rgb* c) {
  std::istringstream in(ini.Text("Color", key, "", 255));
  long r = 0, g = 0, b = 0;
  if (!(in >> r >> g >> b)) return;  // a shorter value keeps the default
  // Wraps a component into 0..255 instead of clamping it: 300 becomes 44 and -1 becomes 255. The
  // added 256 is needed because % keeps the sign of a negative number.
  auto mod = [](long x) { return static_cast<int>(((x % 256) + 256) % 256); };
  *c = {mod(r), mod(g), mod(b)};
}

}  // namespace

// The first limit exceeded decides the message, so boxes are reported before rows and rows before
// columns. With the 2 added, a maxBox of 16382 passes and 16383 gives 202; 256 rows or columns
// still pass.
int DesignerSettings::LimitMessage() const {
  if (limits.maxBox + 2 > 16384) return 202;
  if (limits.rows > 256) return 203;
  if (limits.cols > 256) return 204;
  return 0;
}

DesignerSettings LoadDesignerSettings(const std::string& iniPath) {
  const platform::gui::SettingsBinder ini(iniPath);
  DesignerSettings s;
  if (const std::string pos = ini.Text("ENVIRONMENT", "WndPos", "", 255); !pos.empty()) {
    std::istringstream in(pos);
    // Parsed into locals first, so a text with three numbers leaves the default place whole and
    // windowPlaceRead false.
    int l, t, r, b;
    if (in >> l >> t >> r >> b) {
      s.left = l;
      s.top = t;
      s.right = r;
      s.bottom = b;
      s.windowPlaceRead = true;
    }
  }
  s.toolBar = ini.Flag("ENVIRONMENT", "TOOLBAR", 1);
  s.statusBar = ini.Flag("ENVIRONMENT", "STATUSBAR", 1);
  s.dropOpensFile = ini.Flag("ENVIRONMENT", "DRUGDROP", 1);
  s.backupMenu = ini.Flag("ENVIRONMENT", "ARCserveMenu", 1);
  s.zoom = ini.Int("ENVIRONMENT", "Zoom", 70);
  // A value below 1 falls back to the default, not to 1: Row=0 gives 20 rows. There is no upper
  // bound here.
  auto atLeastOne = [&](const char* section, const char* key, int def) {
    int v = ini.Int(section, key, def);
    return v < 1 ? def : v;
  };
  s.limits.rows = atLeastOne("RowCol", "Row", 20);
  s.limits.cols = atLeastOne("RowCol", "Col", 32);
  s.boxDot = ini.Int("Dot", "BoxDot", 1);
  s.lineDot = ini.Int("Dot", "LineDot", 1);
  s.dotDot = ini.Int("Dot", "DotDot", 4);
  s.charNum = ini.Int("Char", "CharNum", 5);
  s.charX = ini.Int("Char", "CharX", 2);
  s.charY = ini.Int("Char", "CharY", 2);
  s.screenX = ini.Int("Screen", "ScreenX", 15);
  s.screenY = ini.Int("Screen", "ScreenY", 15);
  s.boxX = ini.Int("Box", "BoxX", 15);
  s.boxY = ini.Int("Box", "BoxY", 15);
  s.divZoom = ini.Int("Box", "DivZoom", 20);
  // -1 and 0 are valid; 51 or -2 becomes 20.
  if (s.divZoom < -1 || s.divZoom > 50) s.divZoom = 20;
  s.limits.maxBox = atLeastOne("Box", "MaxBox", 256);
  s.limits.maxDivBox = atLeastOne("Box", "MaxDivBox", 32);
  s.limits.maxJoinBox = atLeastOne("Box", "MaxJoinBox", 16);
  // The sign is dropped, so -12 and 12 give the same height.
  s.fontHeight = std::abs(ini.Int("Font", "Height", 0));
  s.fontWeight = ini.Int("Font", "Weight", 400);
  s.faceName = ini.Text("Font", "FaceName", "ＭＳ Ｐゴシック", 31);
  s.italic = ini.Flag("Font", "Italic", 0);
  s.underline = ini.Flag("Font", "Underline", 0);
  // Clamped to the nearest end, unlike the settings that fall back to a fixed value: 15 becomes
  // 11.
  s.comboPosition = std::clamp(ini.Int("Option", "ComboPosition", 10), 0, 11);
  ReadColor(ini, "NormalLine", &s.normalLine);
  ReadColor(ini, "TrueLine", &s.trueLine);
  ReadColor(ini, "FalseLine", &s.falseLine);
  s.normalLabel = ini.Text("String", "NormalLine", "", 15);
  s.trueLabel = ini.Text("String", "TrueLine", "TRUE", 15);
  s.falseLabel = ini.Text("String", "FalseLine", "FALSE", 15);
  s.lineInfoOut = ini.Flag("Option", "LineInfoOut", 1);
  s.dotMap = ini.Flag("Option", "DotMap", 1);
  s.deleteAsks = ini.Flag("Option", "DelMes", 1);
  s.messageStatus = ini.Flag("Option", "MessageStatus", 1);
  s.popupMenu = ini.Flag("Option", "PopupMenu", 0);
  s.multiLineOperate = ini.Flag("Option", "MultiLineOperate", 0);
  s.layoutOperate = ini.Flag("Option", "LayoutOperate", 1);
  s.pageStopTime = std::abs(ini.Int("Option", "PageStopTime", 0));
  s.mouseScrollTime = std::abs(ini.Int("Option", "MouseScrollTime", 50));
  // The sign is already gone here, so -30 counts as 30 and 0 becomes 50.
  if (s.mouseScrollTime < 1) s.mouseScrollTime = 50;
  s.trueLinePos = ini.Int("Option", "TrueLinePos", 0);
  if (s.trueLinePos < 0 || s.trueLinePos > 4) s.trueLinePos = 0;
  s.falseLinePos = ini.Int("Option", "FalseLinePos", 4);
  if (s.falseLinePos < 0 || s.falseLinePos > 4) s.falseLinePos = 0;
  s.createBoxDef = ini.Int("Option", "CreateBoxDef", 0);
  if (s.createBoxDef < 0 || s.createBoxDef > 1) s.createBoxDef = 0;
  s.nonCtlDivLine = ini.Flag("Option", "NonCtlDivLine", 0);
  s.csvFileVersion = ini.Int("Option", "CSVFileVersion", 600);
  s.csvOutputMode = ini.Int("Option", "CSVOutputMode", 0);
  s.layoutMap = ini.Flag("Vurtual", "LayoutMap", 0);
  // The default is the zoom read above, so Zoom must be read first: with Zoom=90 and no ZoomSize
  // key, zoomSize is 90.
  s.zoomSize = ini.Int("Vurtual", "ZoomSize", s.zoom);
  s.business = ini.Flag("Vurtual", "Business", 1);
  s.icon = ini.Flag("Vurtual", "Icon", 0);
  s.iconDspMode = ini.Int("Vurtual", "IconDspMode", 0);
  s.joinBoxType = ini.Flag("Vurtual", "JoinBoxType", 0);
  return s;
}

bool WriteDesignerSettings(const std::string& iniPath, const DesignerSettings& s) {
  // Four ints of at most 11 characters, three blanks and the terminator need 48 bytes. The order
  // is the one LoadDesignerSettings reads back.
  char pos[64];
  std::snprintf(pos, sizeof pos, "%d %d %d %d", s.left, s.top, s.right, s.bottom);
  // Also takes the bool settings, which convert to 1 or 0.
  const auto n = [](int v) { return std::to_string(v); };
  return platform::gui::SettingsBinder(iniPath).PutAll({
      {"ENVIRONMENT", "WndPos", pos},
      {"ENVIRONMENT", "TOOLBAR", n(s.toolBar)},
      {"ENVIRONMENT", "STATUSBAR", n(s.statusBar)},
      {"ENVIRONMENT", "DRUGDROP", n(s.dropOpensFile)},
      {"ENVIRONMENT", "ARCserveMenu", n(s.backupMenu)},
      {"Option", "LineInfoOut", n(s.lineInfoOut)},
      {"Option", "TrueLinePos", n(s.trueLinePos)},
      {"Option", "FalseLinePos", n(s.falseLinePos)},
      {"Option", "CreateBoxDef", n(s.createBoxDef)},
      {"Option", "VEXO", "1"},
      {"Vurtual", "LayoutMap", n(s.layoutMap)},
      {"Vurtual", "ZoomSize", n(s.zoomSize)},
      {"Vurtual", "Business", n(s.business)},
      {"Vurtual", "Icon", n(s.icon)},
      {"Vurtual", "IconDspMode", n(s.iconDspMode)},
  });
}

std::string ReadSuiteServerName(const std::string& suiteIniPath) {
  return platform::UpperAscii(platform::gui::SettingsBinder(suiteIniPath).Text("Control", "SERVER_NAME", "", 15));
}

DesignerCommandLine ParseDesignerCommandLine(std::string line) {
  DesignerCommandLine out;
  // Takes off one pair of quotes around the whole line. A lone quote is both front and back, so
  // the length check leaves it in place.
  if (line.size() > 1 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
  // "-SUPER" standing alone anywhere is cut out; it changes nothing else.
  for (std::size_t at = 0; (at = platform::FindTextNoCase(line, "-SUPER", at)) != std::string::npos;) {
    // 6 is the length of "-SUPER". Both sides must be a blank, a tab or an end of the line, so
    // "-SUPERX" stays.
    bool before = at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t';
    bool after = at + 6 == line.size() || line[at + 6] == ' ' || line[at + 6] == '\t';
    // After an erase the following text has moved up to at, so the search goes on from the same
    // place; otherwise it steps past the match.
    if (before && after) line.erase(at, 6);
    else at += 6;
  }
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string::npos) return out;
  std::string rest = line.substr(i);
  std::size_t skip = 0;
  // The long form is tested first, because "-Server" also begins with "-S" and would leave "erver"
  // as part of the name.
  if (platform::StartsWithNoCase(rest, "-Server")) skip = 7;
  else if (platform::StartsWithNoCase(rest, "-S")) skip = 2;
  if (skip) {
    // The name may follow directly or after blanks: "-Server abc net.x" and "-Sabc net.x" both
    // give server "ABC" and path "net.x". An option with no name after it leaves both empty.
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
