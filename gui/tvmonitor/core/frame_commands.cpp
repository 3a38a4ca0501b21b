/*
 * Holds the fixed tables of the frame's commands and answers lookups in them by popup or command
 * number, and keeps the changeable table of enabled commands. The popup and tool-bar lists carry
 * bare numbers; FindCommand turns a number into its text and prompt, and PromptText and
 * ToolTipText cut that prompt in two. The lookups share no changing state. CommandEnable does:
 * ApplyTemplate rewrites its whole table, SwitchMenu then alters a few entries on top, and Set
 * changes single ones, so the template has to come first.
 */
#include "gui/tvmonitor/core/frame_commands.h"

#include <algorithm>

namespace monitor {

namespace {

// FindCommand searches by number, so the order of the rows is free and the menu order comes from
// PopupItems. A number put into a popup needs a row here, or its lookup gives null. The key name
// after the tab is text alone; the binding itself is a row in Accelerators, and the two must be
// changed together.
const MenuCommand kCommands[] = {
    {cmd::kCsv, "CSV形式で保存(&C)...", "現在アクティブなウィンドウの内容をファイルに保存します。"},
    {cmd::kPrinterSetup, "ﾌﾟﾘﾝﾀ設定(&T)...", "プリンタを設定します。"},
    {cmd::kPrint, "印刷(&P)...", "現在アクティブなウィンドウの内容を印刷します。\n印刷"},
    {cmd::kExit, "終了(&X)", "TAVO/TavoWatchを終了します。"},
    {cmd::kSubmit, "投入(&G)...\tCTRL+G", "投入するジョブを指定して、実行します。\n投入"},
    {cmd::kAbort, "強制終了(&E)...\tDEL", "選択されているジョブを強制終了します。\n強制終了"},
    {cmd::kPause, "一時停止(&S)...", "選択されているジョブを一時停止／停止します。"},
    {cmd::kResume, "再開(&R)...", "選択されているジョブを再開します。"},
    {cmd::kStopRepeat, "停止(&P)...", "選択されている繰り返しジョブを停止します。"},
    {cmd::kContinueRepeat, "継続(&C)...", "選択されている繰り返しジョブを継続します。"},
    {cmd::kDelete, "登録削除(&D)...", "選択されているジョブをジョブキューから削除します。"},
    {cmd::kHold, "保留(&P)...", "選択されているジョブを保留します。"},
    {cmd::kRelease, "保留解除(&U)...", "選択されているジョブの保留状態を解除します。"},
    {cmd::kMoveToTop, "最優先(&T)...", "選択されているジョブをジョブキューの先頭に移動します。"},
    {cmd::kRefresh, "再表示(&R)\tCTRL+R", "監視／詳細／検索ウィンドウの内容を最新状態にします。\n再表示"},
    {cmd::kDetail, "詳細表示(&D)...", "選択されているジョブの詳細を表示します。\n詳細"},
    {cmd::kNetView, "ｼﾞｮﾌﾞﾈｯﾄﾜｰｸ表示(&N)...", "選択されているジョブをジョブネットワーク表示します。"},
    {cmd::kStdout, "標準出力表示(&O)...", "選択されているジョブの標準出力を表示します。"},
    {cmd::kGantt, "ｶﾞﾝﾄﾁｬｰﾄ表示(&G)...", "現在アクティブなウィンドウの内容をガントチャート表示します。"},
    {cmd::kJobInfo, "ｼﾞｮﾌﾞ詳細情報(&I)...", "選択されているジョブの固有情報を表示します。"},
    {cmd::kSearchAllQueues, "ｼﾞｮﾌﾞｷｭｰ一括検索(&Q)...", "ｼﾞｮﾌﾞｷｭｰを一括検索します。\nｼﾞｮﾌﾞｷｭｰ一括検索"},
    {cmd::kHiddenList, "非表示ジョブ一覧(&W)...\tCTRL+W", "非表示ジョブの一覧を表示します。"},
    {cmd::kHide, "ジョブ非表示(&T)...", "ジョブ情報を非表示にします。"},
    {cmd::kShow, "ジョブ表示(&H)...", "非表示ジョブを表示します。"},
    {cmd::kSearch, "検索(&S)...\tCTRL+F", "現在アクティブなウィンドウからジョブを検索します。\n検索"},
    {cmd::kEnvironment, "動作環境設定(&E)...", "動作環境を設定します。"},
    {cmd::kColumns, "表示項目設定(&D)...", "監視／詳細／検索ウィンドウに表示する項目を設定します。"},
    {cmd::kCascade, "重ねて表示(&C)", "監視／詳細／検索ウィンドウを重ねて表示します。\n重ねて"},
    {cmd::kTileHorizontal, "上下に並べて表示(&H)", "監視／詳細／検索ウィンドウを上下に並べて表示します。\n並べて"},
    {cmd::kTileVertical, "左右に並べて表示(&T)", "監視／詳細／検索ウィンドウを左右に並べて表示します。\n並べて"},
    {cmd::kHelpContents, "目次(&C)...", "TAVO/TavoWatchのヘルプを呼び出します。\nﾍﾙﾌﾟ"},
    {cmd::kHelpKeyword, "ｷｰﾜｰﾄﾞで検索(&S)...", "TAVO/TavoWatchのヘルプをキーワード検索で呼び出します。"},
    {cmd::kAbout, "ﾊﾞｰｼﾞｮﾝ情報(&A)...", "TAVO/TavoWatchのバージョン情報を表示します。"},
};

}  // namespace

const char* PopupTitle(Popup p) {
  switch (p) {
    case Popup::File: return "ﾌｧｲﾙ(&F)";
    case Popup::JobControl: return "ｼﾞｮﾌﾞ制御(&B)";
    case Popup::QueueControl: return "ｼﾞｮﾌﾞｷｭｰ制御(&Q)";
    // Both variants of the third popup share one title; they differ in their items.
    case Popup::DisplayWithHidden:
    case Popup::Display: return "ｼﾞｮﾌﾞ表示(&D)";
    case Popup::Settings: return "環境設定(&S)";
    case Popup::Window: return "ｳｨﾝﾄﾞｳ(&W)";
    case Popup::Help: return "ﾍﾙﾌﾟ(&H)";
  }
  // Reached only by a value outside the enumeration; the caller then gets an empty string and not
  // null.
  return "";
}

// The lists are built on the first call and live until the program ends, so the returned reference
// stays valid and may be kept.
const std::vector<int>& PopupItems(Popup p) {
  using namespace cmd;
  static const std::vector<int> kFile = {kCsv, kPrinterSetup, kPrint, 0, kExit};
  static const std::vector<int> kJob = {kSubmit, 0, kAbort, kPause, kResume, kStopRepeat, kContinueRepeat};
  static const std::vector<int> kQueue = {kSubmit, 0, kAbort, kDelete, kHold, kRelease, kMoveToTop};
  // Equals kDisplay with one more group, the three hidden-job commands between separators; a
  // command added to one list usually belongs in the other too.
  static const std::vector<int> kWithHidden = {kRefresh,         0, kDetail,     kNetView, kStdout, kGantt, kJobInfo,
                                               kSearchAllQueues, 0, kHiddenList, kHide,    kShow,   0,      kSearch};
  static const std::vector<int> kDisplay = {kRefresh, 0,        kDetail,          kNetView, kStdout,
                                            kGantt,   kJobInfo, kSearchAllQueues, 0,        kSearch};
  static const std::vector<int> kSettings = {kEnvironment, kColumns};
  static const std::vector<int> kWindow = {kCascade, kTileHorizontal, kTileVertical};
  static const std::vector<int> kHelp = {kHelpContents, kHelpKeyword, 0, kAbout};
  switch (p) {
    case Popup::File: return kFile;
    case Popup::JobControl: return kJob;
    case Popup::QueueControl: return kQueue;
    case Popup::DisplayWithHidden: return kWithHidden;
    case Popup::Display: return kDisplay;
    case Popup::Settings: return kSettings;
    case Popup::Window: return kWindow;
    case Popup::Help: return kHelp;
  }
  return kFile;
}

const MenuCommand* FindCommand(int id) {
  for (const MenuCommand& c : kCommands)
    if (c.id == id) return &c;
  return nullptr;
}

std::string PromptText(int id) {
  const MenuCommand* c = FindCommand(id);
  if (!c) return {};
  const std::string p = c->prompt;
  // Without a line break find gives npos, and substr then returns the whole prompt.
  return p.substr(0, p.find('\n'));
}

std::string ToolTipText(int id) {
  const MenuCommand* c = FindCommand(id);
  if (!c) return {};
  const std::string p = c->prompt;
  const auto nl = p.find('\n');
  // Without a line break there is no tip, so the result is empty and not the prompt: kMoveToTop
  // has none, kPrint gives "印刷".
  return nl == std::string::npos ? std::string() : p.substr(nl + 1);
}

const std::vector<int>& ToolBarItems() {
  using namespace cmd;
  static const std::vector<int> kBar = {kSubmit, kAbort, 0,        kRefresh,      kDetail, kSearchAllQueues, kSearch,
                                        kPrint,  0,      kCascade, kTileVertical, 0,       kHelpContents};
  return kBar;
}

const std::vector<Accelerator>& Accelerators() {
  // Refresh has two keys, so a command number may occur more than once here.
  static const std::vector<Accelerator> kKeys = {{"Ctrl+F", cmd::kSearch},
                                                 {"Ctrl+G", cmd::kSubmit},
                                                 {"Ctrl+R", cmd::kRefresh},
                                                 {"F5", cmd::kRefresh},
                                                 {"Ctrl+W", cmd::kHiddenList}};
  return kKeys;
}

const char* ConnectCaption() { return "接続(&C)!"; }

bool CommandEnable::Tracked(int id) {
  // The gaps 509 to 511, 515 to 520 and 532, and numbers outside the table such as kExit, are
  // untracked; Enabled returns true for them whatever their entry holds.
  return (id >= 500 && id <= 508) || (id >= 512 && id <= 514) || (id >= 521 && id <= 531) || (id >= 533 && id <= 536);
}

bool CommandEnable::Entry(int id) const {
  // The range test must stand before the index: a number below 500 would turn into a huge unsigned
  // index.
  return id >= kFirst && id <= kLast && on_[static_cast<std::size_t>(id - kFirst)] != 0;
}

void CommandEnable::Set(int id, bool on) {
  if (id >= kFirst && id <= kLast) on_[static_cast<std::size_t>(id - kFirst)] = on ? 1 : 0;
}

void CommandEnable::ApplyTemplate(bool connected, bool may_submit) {
  // Clearing first makes the result independent of earlier Set and SwitchMenu calls.
  on_.fill(0);
  if (connected) {
    // 501 and 503 stay off here. SwitchMenu turns 503 on for a job list, while 501 changes through
    // Set alone.
    for (int id : {500, 502}) Set(id, true);
    for (int id = 504; id <= 532; ++id) Set(id, true);
    // Must follow the line that turns 500 on, or the missing right would have no effect.
    if (!may_submit) Set(500, false);
  } else {
    // All six are untracked, so these ones show in Bits but do not alter Enabled; while
    // disconnected every tracked command is off.
    for (int id : {509, 510, 511, 518, 519, 520}) Set(id, true);
  }
}

void CommandEnable::SwitchMenu(bool connected, bool queue_list, bool hidden_mode) {
  if (!connected) {
    // Clears just these three and leaves the rest as they were; a full reset to the disconnected
    // state needs ApplyTemplate.
    for (int id : {505, 514, 521}) Set(id, false);
    return;
  }
  if (queue_list) {
    for (int id : {503, 505, 514, 521, 530}) Set(id, false);
    Set(536, true);
    // Returns before the hidden_mode test, so that flag counts for a job list only.
    return;
  }
  if (hidden_mode) {
    // The list of hidden jobs becomes available, while hide and show start disabled until Set
    // turns them on. Without hidden_mode these three entries keep their values.
    Set(533, true);
    Set(534, false);
    Set(535, false);
  }
  for (int id : {503, 505, 514, 521, 530}) Set(id, true);
  Set(536, false);
}

std::string CommandEnable::Bits() const {
  std::string s;
  // Character i stands for command 500 + i, so the last of the 37 is 536.
  for (unsigned char b : on_) s += b ? '1' : '0';
  return s;
}

}  // namespace monitor
