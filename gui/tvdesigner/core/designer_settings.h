// The designer's settings file TAVODESIGN.INI (beside the program), the
// server name of the suite's TAVO.INI and the designer's command line.
// Read once at start; the keys the exit writer puts back are the window
// place, the bars, the drop action, the backup menu and the view's display
// switches. The section "Vurtual" is spelled so in every installation.
#pragma once

#include <cstdint>
#include <string>

#include "libs/common/jobnet/jobnet_model.h"

namespace designer {

struct Rgb {
  int red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

struct DesignerSettings {
  // [ENVIRONMENT]
  int left = 0, top = 0, right = 640, bottom = 480;  // WndPos
  bool windowPlaceRead = false;
  bool toolBar = true;
  bool statusBar = true;
  bool dropOpensFile = true;  // DRUGDROP: 1 open as a job net, 0 make boxes
  bool backupMenu = true;     // ARCserveMenu
  int zoom = 70;
  // [RowCol], [Box] limits
  jobnet::JobNetLimits limits;
  // [Dot], [Char], [Screen], [Box]
  int boxDot = 1, lineDot = 1, dotDot = 4;
  int charNum = 5, charX = 2, charY = 2;
  int screenX = 15, screenY = 15;
  int boxX = 15, boxY = 15;
  int divZoom = 20;
  // [Font]
  int fontHeight = 0, fontWeight = 400;
  std::string faceName;  // CP932; default "ＭＳ Ｐゴシック"
  bool italic = false, underline = false;
  // [Option]
  int comboPosition = 10;
  bool lineInfoOut = true;
  bool dotMap = true;
  bool deleteAsks = true;     // DelMes
  bool messageStatus = true;  // MessageStatus
  bool popupMenu = false;
  bool multiLineOperate = false;
  bool layoutOperate = true;
  int pageStopTime = 0;
  int mouseScrollTime = 50;
  int trueLinePos = 0, falseLinePos = 4;
  int createBoxDef = 0;
  bool nonCtlDivLine = false;
  int csvFileVersion = 600;
  int csvOutputMode = 0;
  // [Color], [String]
  Rgb normalLine{0, 0, 0}, trueLine{0, 0, 255}, falseLine{255, 0, 0};
  std::string normalLabel, trueLabel = "TRUE", falseLabel = "FALSE";
  // [Vurtual]
  bool layoutMap = false;
  int zoomSize = 70;
  bool business = true;
  bool icon = false;
  int iconDspMode = 0;
  bool joinBoxType = false;

  // 0, or the message that stops the start: 202 too many boxes, 203 too
  // many rows, 204 too many columns.
  int LimitMessage() const;
  // Box kinds the tool bar's list offers: 12, or 10 without the backup menu.
  int BoxKindCount() const { return backupMenu ? 12 : 10; }
};

DesignerSettings LoadDesignerSettings(const std::string& iniPath);
// The keys written back at exit; false when a write failed.
bool WriteDesignerSettings(const std::string& iniPath, const DesignerSettings& s);
// [Control] SERVER_NAME of TAVO.INI, upper-cased, at most 15 characters.
std::string ReadSuiteServerName(const std::string& suiteIniPath);

struct DesignerCommandLine {
  std::string server;  // "-Server NAME" or "-SNAME" at the start; upper case
  std::string path;    // the rest, whole: a job net to open
};
// The text after the program name.
DesignerCommandLine ParseDesignerCommandLine(std::string line);

}  // namespace designer
