// The job-net designer's command ids and which of them are enabled, without
// widgets: the window reads its view, document and clipboard into
// DesignerCommandState and the rule decides each command.
#pragma once

namespace designer {

// Command ids (the menus' own numbers).
enum DesignerCommand : int {
  kCmdNew = 1211,
  kCmdOpen = 1212,
  kCmdSave = 1213,
  kCmdSaveAs = 1214,
  kCmdSaveBatch = 1215,
  kCmdSaveCsv = 1216,
  kCmdImportCsv = 1220,
  kCmdExit = 1221,
  kCmdPrint = 57607,
  kCmdPrinterSetup = 57606,
  kCmdUndo = 1231,
  kCmdCut = 1232,
  kCmdCopy = 1233,
  kCmdPaste = 1234,
  kCmdDelete = 1235,
  kCmdLayout = 1241,
  kCmdZoomDefault = 1242,
  kCmdZoom100 = 1243,
  kCmdZoom75 = 1244,
  kCmdZoom50 = 1245,
  kCmdZoomChoose = 1246,
  kCmdBusiness = 1247,
  kCmdIconsOff = 1248,
  kCmdIconsOnly = 1249,
  kCmdIconsAndNames = 1250,
  kCmdEnvironment = 1252,
  kCmdDetails = 1253,
  kCmdSettings = 1261,
  kCmdKindJob = 1262,
  kCmdKindSend = 1263,
  kCmdKindReceive = 1264,
  kCmdKindBranch = 1265,
  kCmdKindFind = 1266,
  kCmdKindFrom = 1267,
  kCmdKindTo = 1268,
  kCmdKindMail = 10012,
  kCmdKindAlert = 10011,
  kCmdKindService = 10017,
  kCmdKindCabatch = 10019,
  kCmdKindBackup = 10021,
  kCmdHelp = 1271,
  kCmdHelpKeyword = 1272,
  kCmdAbout = 1274,
  kCmdMove = 1236,
  kCmdPreview = 57609,
  // The box pop-up menu's own commands (the search ones: box_search.h).
  kCmdEditMode = 1506,
  kCmdDeselect = 1507,
  kCmdDropOpens = 1509,
  kCmdDropMakesBoxes = 1510,
  kCmdProvisionalCurrent = 1512,
  kCmdProvisionalJob = 1513,
  kCmdBranchTrue = 1515,
  kCmdBranchFalse = 1516,
  kCmdLinkLabels = 1517,
  kCmdTrueLinePos = 1519,   // 1519..1523
  kCmdFalseLinePos = 1525,  // 1525..1529
  kCmdRangeSelect = 1531,
  kCmdMultiLink = 1532,
};

struct DesignerCommandState {
  bool layout_map = false;        // the layout display is shown
  bool search_mode = false;       // the layout display's search mode
  bool search_view_mask = false;  // the layout display was entered in search mode
  bool read_only = false;         // the diagram takes no edits
  bool menu_moving = false;       // boxes are being moved by the menu's move
  int selected = 0;               // selected boxes
  bool can_undo = false;
  bool clipboard_has_boxes = false;
};

bool DesignerCommandEnabled(int command, const DesignerCommandState& s);

}  // namespace designer
