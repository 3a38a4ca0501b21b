/*
 * Runs the designer's main window: it joins one JobNetDocument to a DiagramView and turns menu,
 * tool bar, pop-up, mouse and drop input into edits, file work, printing and dialogs. Commands
 * arrive by id in DesignerWindow::Run, while the view's signals go to handlers such as
 * CreateBoxAt, MoveSelection and ToggleLink. Those handlers check with the document, tell or ask
 * the user, then edit, and the document's signals refresh the panes and commands. settings_,
 * currentKind_, zoomChoice_ and path_ hold the state that UpdateCommands and SetTitle show. The
 * menus have to be built before UpdateCommands first runs, since it works on their actions.
 */
#include "gui/tvdesigner/app/designer_window.h"

#include <strings.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPixmap>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QUndoStack>
#include <QVBoxLayout>

#include "gui/tvdesigner/core/box_icons.h"
#include "gui/tvdesigner/core/box_search.h"
#include "gui/tvdesigner/core/jobnet_document.h"
#include "gui/tvdesigner/ui/dialogs/box_dialogs.h"
#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/environment_dialog.h"
#include "gui/tvdesigner/ui/dialogs/settings_dialog.h"
#include "gui/tvdesigner/ui/dialogs/zoom_dialog.h"
#include "gui/tvdesigner/ui/view/diagram_painter.h"
#include "gui/tvdesigner/ui/view/diagram_print.h"
#include "gui/tvdesigner/ui/view/diagram_view.h"
#include "platform/gui/commands.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace designer {

namespace gui = platform::gui;

namespace {

// The clipboard block travels as this type between designer windows.
const QString kClipMime = QStringLiteral("application/x-tavo-") + QString::fromLatin1(kClipboardFormat);

// Packs one row of the command table. The texts are UTF-8 literals; a command given no keys has no
// shortcut, and checkable marks the ones whose state UpdateCommands or UpdateBoxMenu shows with a
// check.
gui::CommandSpec Spec(int id, const char* text, const char* prompt, QList<QKeySequence> keys = {},
                      bool checkable = false) {
  gui::CommandSpec s;
  s.id = id;
  s.text = QString::fromUtf8(text);
  s.prompt = QString::fromUtf8(prompt);
  s.keys = std::move(keys);
  s.checkable = checkable;
  return s;
}

// The table is built by the lambda on the first call and kept for the life of the program, so
// later calls hand out the same object and the reference stays valid.
const gui::CommandTable& Commands() {
  static const gui::CommandTable table = [] {
    gui::CommandTable t;
    t.Add(Spec(kCmdNew, "新規作成(&N)", "新しいジョブネットを作成します"));
    t.Add(Spec(kCmdOpen, "開く(&O)...", "ジョブネットファイルを開きます"));
    t.Add(Spec(kCmdSave, "上書き保存(&S)", "ジョブネットを保存します"));
    t.Add(Spec(kCmdSaveAs, "名前を付けて保存(&A)...", "ジョブネットに名前を付けて保存します"));
    t.Add(Spec(kCmdSaveBatch, "TVS形式で保存(&C)...", "バッチファイルとして保存します"));
    t.Add(Spec(kCmdSaveCsv, "CSV形式で保存(&L)...", "CSVファイルとして保存します"));
    t.Add(Spec(kCmdImportCsv, "CSV形式の読み込み(&R)...", "CSVファイルを読み込みます"));
    t.Add(Spec(kCmdPrinterSetup, "ﾌﾟﾘﾝﾀの設定(&T)...", "プリンタを設定します"));
    t.Add(Spec(kCmdPreview, "印刷ﾌﾟﾚﾋﾞｭｰ(&V)", "印刷イメージを表示します"));
    t.Add(Spec(kCmdPrint, "印刷(&P)...", "ジョブネットを印刷します"));
    t.Add(Spec(kCmdExit, "終了(&X)\tCTRL+F4", "デザイナを終了します", {QKeySequence(Qt::CTRL | Qt::Key_F4)}));
    t.Add(Spec(kCmdUndo, "元に戻す(&U)\tCTRL+Z", "直前の操作を元に戻します", {QKeySequence(Qt::CTRL | Qt::Key_Z)}));
    t.Add(Spec(kCmdCut, "切り取り(&T)\tCTRL+X", "選択されたボックスを切り取ります",
               {QKeySequence(Qt::CTRL | Qt::Key_X)}));
    t.Add(Spec(kCmdCopy, "ｺﾋﾟｰ(&C)\tCTRL+C", "選択されたボックスをコピーします", {QKeySequence(Qt::CTRL | Qt::Key_C)}));
    t.Add(Spec(kCmdPaste, "貼り付け(&P)\tCTRL+V", "ボックスを貼り付けます", {QKeySequence(Qt::CTRL | Qt::Key_V)}));
    t.Add(Spec(kCmdDelete, "削除(&D)\tDEL", "選択されたボックスを削除します", {QKeySequence(Qt::Key_Delete)}));
    t.Add(Spec(kCmdMove, "移動(&M)", "選択されたボックスをマウスで移動します"));
    t.Add(Spec(kCmdLayout, "ﾚｲｱｳﾄ表示(&L)", "レイアウト表示を切り替えます", {}, true));
    t.Add(Spec(kCmdZoomDefault, "既定値(&D)", "既定の倍率で表示します", {}, true));
    t.Add(Spec(kCmdZoom100, "&100%", "100%で表示します", {}, true));
    t.Add(Spec(kCmdZoom75, "&75%", "75%で表示します", {}, true));
    t.Add(Spec(kCmdZoom50, "&50%", "50%で表示します", {}, true));
    t.Add(Spec(kCmdZoomChoose, "指定(&S)...", "倍率を指定します", {}, true));
    t.Add(Spec(kCmdBusiness, "業務名表示(&B)", "業務名とジョブ名の表示を切り替えます", {}, true));
    t.Add(Spec(kCmdIconsOff, "通常(&N)", "文字だけを表示します", {}, true));
    t.Add(Spec(kCmdIconsOnly, "ｱｲｺﾝのみ(&I)", "アイコンだけを表示します", {}, true));
    t.Add(Spec(kCmdIconsAndNames, "ｱｲｺﾝ/業務名(&T)", "アイコンと業務名を表示します", {}, true));
    t.Add(Spec(kCmdEnvironment, "ｼﾞｮﾌﾞﾈｯﾄﾜｰｸ環境の定義(&E)...", "ジョブネットワーク環境を定義します"));
    t.Add(Spec(kCmdDetails, "詳細情報(&D)...", "選択されたボックスの詳細情報を設定します"));
    t.Add(Spec(kCmdSettings, "動作環境設定(&E)...", "動作環境を設定します"));
    t.Add(Spec(kCmdKindJob, "通常ｼﾞｮﾌﾞ(&N)", "通常ジョブ", {}, true));
    t.Add(Spec(kCmdKindSend, "ｲﾍﾞﾝﾄ送信ｼﾞｮﾌﾞ(&S)", "イベント送信ジョブ", {}, true));
    t.Add(Spec(kCmdKindReceive, "ｲﾍﾞﾝﾄ受信ｼﾞｮﾌﾞ(&R)", "イベント受信ジョブ", {}, true));
    t.Add(Spec(kCmdKindBranch, "条件分岐(&D)", "条件分岐", {}, true));
    t.Add(Spec(kCmdKindFind, "文字列検索(&F)", "文字列検索", {}, true));
    t.Add(Spec(kCmdKindFrom, "結合子FROM(&F)", "結合子FROM", {}, true));
    t.Add(Spec(kCmdKindTo, "結合子TO(&T)", "結合子TO", {}, true));
    t.Add(Spec(kCmdKindMail, "ﾒｰﾙ送信ｼﾞｮﾌﾞ(&M)", "メール送信ジョブ", {}, true));
    t.Add(Spec(kCmdKindAlert, "ｱﾗｰﾄ送信ｼﾞｮﾌﾞ(&L)", "アラート送信ジョブ", {}, true));
    t.Add(Spec(kCmdKindService, "ｻｰﾋﾞｽ制御ｼﾞｮﾌﾞ(&C)", "サービス制御ジョブ", {}, true));
    t.Add(Spec(kCmdKindCabatch, "ARCserveﾊﾞｯｸｱｯﾌﾟ(cabatch)(&H)", "cabatch", {}, true));
    t.Add(Spec(kCmdKindBackup, "ARCserveﾊﾞｯｸｱｯﾌﾟ(ca_backup)(&P)", "ca_backup", {}, true));
    t.Add(Spec(kCmdHelp, "目次(&C)...", "ヘルプの目次を表示します", {QKeySequence(Qt::Key_F1)}));
    t.Add(Spec(kCmdHelpKeyword, "ｷｰﾜｰﾄﾞで検索(&S)...", "キーワードでヘルプを検索します"));
    t.Add(Spec(kCmdAbout, "ﾊﾞｰｼﾞｮﾝ情報(&A)...", "バージョン情報を表示します"));
    // The box pop-up menu.
    t.Add(Spec(kCmdEditMode, "編集ﾓｰﾄﾞ", "レイアウト表示の編集と検索を切り替えます", {}, true));
    t.Add(Spec(kCmdDeselect, "選択解除", "選択を解除します"));
    t.Add(Spec(kCmdDropOpens, "ｼﾞｮﾌﾞﾈｯﾄﾜｰｸﾌｧｲﾙ読み込み", "ドロップされたファイルを開きます", {}, true));
    t.Add(Spec(kCmdDropMakesBoxes, "ｼﾞｮﾌﾞﾎﾞｯｸｽ登録", "ドロップされたファイルをボックスにします", {}, true));
    t.Add(Spec(kCmdProvisionalCurrent, "現在指定のﾎﾞｯｸｽ種別", "新しいボックスは選択中の種別です", {}, true));
    t.Add(Spec(kCmdProvisionalJob, "通常ｼﾞｮﾌﾞﾎﾞｯｸｽ", "新しいボックスは通常ジョブです", {}, true));
    t.Add(Spec(kCmdBranchTrue, "真", "分岐からの論理線は真から", {}, true));
    t.Add(Spec(kCmdBranchFalse, "偽", "分岐からの論理線は偽から", {}, true));
    t.Add(Spec(kCmdLinkLabels, "論理線説明表示", "論理線の説明を表示します", {}, true));
    const char* const positions[] = {"右端", "上端", "下端", "上端(垂直)", "下端(垂直)"};
    // The ids are formed by offset, so the five ids after each base must be consecutive and follow
    // the order of the names: i = 2 gives kCmdTrueLinePos + 2 the text 下端. Run gets the position
    // back by subtracting the base, and UpdateBoxMenu compares that same number with the setting.
    for (int i = 0; i < 5; ++i) {
      t.Add(Spec(kCmdTrueLinePos + i, positions[i], "真の論理線の開始位置", {}, true));
      t.Add(Spec(kCmdFalseLinePos + i, positions[i], "偽の論理線の開始位置", {}, true));
    }
    t.Add(Spec(kCmdRangeSelect, "矩形/ﾗﾝﾀﾞﾑ複数選択", "複数のボックスを選択します", {}, true));
    t.Add(Spec(kCmdMultiLink, "複数論理線接続/解除", "選択されたボックスをまとめて接続します", {}, true));
    const char* const searches[] = {"ｸﾘｱ",
                                    "作成完ﾎﾞｯｸｽ",
                                    "作成中ﾎﾞｯｸｽ",
                                    "ﾘｶﾊﾞﾘﾎﾞｯｸｽ",
                                    "通常ｼﾞｮﾌﾞﾎﾞｯｸｽ",
                                    "ｲﾍﾞﾝﾄ送信ﾎﾞｯｸｽ",
                                    "ｲﾍﾞﾝﾄ受信ﾎﾞｯｸｽ",
                                    "条件分岐ﾎﾞｯｸｽ",
                                    "文字列検索ﾎﾞｯｸｽ",
                                    "結合子FROMﾎﾞｯｸｽ",
                                    "結合子TOﾎﾞｯｸｽ"};
    // The order of the names must match the ids counted up from kSearchClear: the name at index 1
    // belongs to kSearchClear + 1. An id inserted in the middle needs its name at the same place
    // here.
    for (int i = 0; i < 11; ++i) t.Add(Spec(kSearchClear + i, searches[i], "ボックスを検索します"));
    return t;
  }();
  return table;
}

// The kind commands in the list's order.
constexpr int kKindCommands[] = {kCmdKindJob,   kCmdKindSend,    kCmdKindReceive, kCmdKindBranch,
                                 kCmdKindFind,  kCmdKindFrom,    kCmdKindTo,      kCmdKindMail,
                                 kCmdKindAlert, kCmdKindService, kCmdKindCabatch, kCmdKindBackup};
// Runs parallel to kKindCommands, and its index is also the kind number in currentKind_, in the
// combo box and in the kChoice constants compared with them. A new kind must go to the same place
// in all of these. The two backup kinds stay last, because BuildMenus drops them by cutting the
// command list to ten.
const char* const kKindNames[] = {"通常ｼﾞｮﾌﾞ",
                                  "ｲﾍﾞﾝﾄ送信ｼﾞｮﾌﾞ",
                                  "ｲﾍﾞﾝﾄ受信ｼﾞｮﾌﾞ",
                                  "条件分岐",
                                  "文字列検索",
                                  "-O 結合子FROM",
                                  "O- 結合子TO",
                                  "ﾒｰﾙ送信ｼﾞｮﾌﾞ",
                                  "ｱﾗｰﾄ送信ｼﾞｮﾌﾞ",
                                  "ｻｰﾋﾞｽ制御ｼﾞｮﾌﾞ",
                                  "ARCserveﾊﾞｯｸｱｯﾌﾟ(cabatch)",
                                  "ARCserveﾊﾞｯｸｱｯﾌﾟ(ca_backup)"};

// The record a new box of the chosen kind starts with.
jobnet::BoxRecord NewRecord(int kind) {
  jobnet::BoxRecord r;
  // The fixed-command jobs start with neither output direction chosen, so
  // that each command's own default applies.
  const bool fixedCommand = kind == kChoiceService || kind == kChoiceCabatch || kind == kChoiceBackup;
  r.outFlags = fixedCommand ? 0 : jobnet::kOutOverwrite;
  // Event, branch and connector boxes are marked by kind bits, the others by the command in exec.
  // KindChoiceOf reads the same two marks back, so a kind added here needs its counterpart there.
  // A normal job takes neither and leaves the record's defaults.
  switch (kind) {
    case kChoiceSend: r.kind = jobnet::kKindEventSend; break;
    case kChoiceReceive: r.kind = jobnet::kKindEventReceive; break;
    case kChoiceBranch: r.kind = jobnet::kKindBranch | jobnet::kKindBranchCode; break;
    case kChoiceFrom: r.kind = jobnet::kKindFrom; break;
    case kChoiceTo: r.kind = jobnet::kKindTo; break;
    case kChoiceFind: r.exec = "FIND"; break;
    case kChoiceMail: r.exec = "tvmailer"; break;
    case kChoiceAlert: r.exec = "tvalert"; break;
    case kChoiceService: r.exec = "tvsvcctl2"; break;
    case kChoiceCabatch: r.exec = "cabatch"; break;
    case kChoiceBackup: r.exec = "ca_backup"; break;
    default: break;
  }
  return r;
}

// The kind of the list that a defined box is (its kind bits, else its
// command).
int KindChoiceOf(const jobnet::BoxRecord& r, bool backupMenu) {
  // The kind bits decide first, so the command in exec matters just for a box without one of these
  // shapes.
  switch (r.Kind()) {
    case jobnet::kKindEventSend: return kChoiceSend;
    case jobnet::kKindEventReceive: return kChoiceReceive;
    case jobnet::kKindBranch: return kChoiceBranch;
    case jobnet::kKindFrom: return kChoiceFrom;
    case jobnet::kKindTo: return kChoiceTo;
    default: break;
  }
  // The comparison ignores case, so a box whose command is written find is listed as the search
  // kind just as FIND is.
  auto is = [&r](const char* name) { return strcasecmp(r.exec.c_str(), name) == 0; };
  if (is("FIND")) return kChoiceFind;
  if (is("tvmailer")) return kChoiceMail;
  if (is("tvalert")) return kChoiceAlert;
  if (is("tvsvcctl2")) return kChoiceService;
  // With the backup kinds switched off, a cabatch or ca_backup box counts as a normal job, in
  // keeping with menus that then lack those two entries.
  if (backupMenu && is("cabatch")) return kChoiceCabatch;
  if (backupMenu && is("ca_backup")) return kChoiceBackup;
  return kChoiceJob;
}

// The list's kind once a box is selected alone: a defined box, or one whose
// kind bits say what it is, shows its own kind; a job box never defined keeps
// the list's tool job and leaves only a kind of another shape for the normal
// job. -1: the list stays as it is.
int KindChoiceToFollow(const jobnet::BoxRecord& r, int current, bool backupMenu) {
  if (!r.name.empty() || r.Kind() != 0) return KindChoiceOf(r, backupMenu);
  // For a box never defined, a current kind of mail gives -1 and the list stays on mail, while a
  // current kind of branch gives the normal job. The caller passes -1 straight to SetKind, whose
  // range check drops it.
  const bool otherShape = current == kChoiceSend || current == kChoiceReceive || current == kChoiceBranch ||
                          current == kChoiceFrom || current == kChoiceTo;
  return otherShape ? kChoiceJob : -1;
}

// The side of a new link leaving a branch: that of its key (side 1 true,
// 2 false); without one the default side, unless another link of the
// branch holds it and the other side is free, so that a branch's second
// link is its other path.
int BranchLinkBits(const jobnet::JobNetModel& m, int branch, int side, bool defaultTrue) {
  // An explicit side wins over everything, even when the branch already has a link on that side;
  // the search for a free side below runs just for side 0.
  bool useTrue = side == 1 ? true : side == 2 ? false : defaultTrue;
  if (side == 0) {
    bool hasTrue = false, hasFalse = false;
    for (jobnet::LinkEntry e : m.at(branch).record.ref) {
      hasTrue |= (e & jobnet::kLinkTrue) != 0;
      hasFalse |= (e & jobnet::kLinkFalse) != 0;
    }
    // With true as the default: a branch without links gets true, one with a true link alone gets
    // false, and one holding both gets true again, since no side is free to change to.
    if (useTrue ? hasTrue && !hasFalse : hasFalse && !hasTrue) useTrue = !useTrue;
  }
  return useTrue ? jobnet::kLinkBitTrue : jobnet::kLinkBitFalse;
}

}  // namespace

// The file drivers' messages, questions, status texts and choosers.
class DesignerWindow::Host : public FileDriverHost {
 public:
  // Keeps a reference to the window, which owns this object through host_, so the reference holds
  // for as long as the host exists.
  explicit Host(DesignerWindow& w) : w_(w) {}
  // Override cursors form a stack in QApplication. One still pushed when the host goes has to be
  // popped here, or the wait cursor would stay for the rest of the program.
  ~Host() override {
    if (busy_) QApplication::restoreOverrideCursor();
  }
  void Message(int number) override {
    // A message met while reading shows the usual pointer over its box.
    if (busy_) QApplication::setOverrideCursor(Qt::ArrowCursor);
    w_.Message(number);
    if (busy_) QApplication::restoreOverrideCursor();
  }
  bool Ask(int number) override { return w_.Ask(number); }
  void Status(int number) override { w_.ShowStatus(number); }
  void Busy(bool on) override {
    // A repeated call with the same value does nothing, which keeps one push matched by one pop:
    // on, on, off pushes once and pops once.
    if (on == busy_) return;
    busy_ = on;
    if (on) QApplication::setOverrideCursor(Qt::WaitCursor);
    else QApplication::restoreOverrideCursor();
  }
  // The choosers are hooks given to the window. Without one the answer is false and path is left
  // untouched, so nothing counts as chosen.
  bool ChooseOpenPath(int kind, std::string* path) override {
    return w_.hooks_.chooseOpen ? w_.hooks_.chooseOpen(kind, path) : false;
  }
  bool ChooseSavePath(int form, const std::string& folder, const std::string& name, std::string* path) override {
    return w_.hooks_.chooseSave ? w_.hooks_.chooseSave(form, folder, name, path) : false;
  }

 private:
  DesignerWindow& w_;
  // True while this host has its wait cursor on the stack; Message uses it to decide whether to
  // put an arrow on top for the time of the box.
  bool busy_ = false;
};

// Members are initialised in the order the class declares them. doc_ reads settings_.limits from
// the member, because the parameter has been moved from by then, so settings_ must be declared
// before doc_.
DesignerWindow::DesignerWindow(DesignerSettings settings, std::string iniPath, FileOptions files, gui::Effects& effects,
                               Hooks hooks, QWidget* parent)
    : QMainWindow(parent),
      settings_(std::move(settings)),
      iniPath_(std::move(iniPath)),
      files_(std::move(files)),
      effects_(effects),
      hooks_(std::move(hooks)),
      host_(std::make_unique<Host>(*this)),
      doc_(std::make_unique<JobNetDocument>(settings_.limits)) {
  // The box dialogs, opened over this window, take its pickers.
  SetDialogPickers(this, hooks_.pickers);
  files_.csvVersion = settings_.csvFileVersion;
  // Only modes 1 and 2 are taken over; another stored number, such as 3 or -1, falls back to 0
  // instead of being cast to an enum value that does not exist.
  files_.csvWording = static_cast<jobnet::CsvWording>(
      settings_.csvOutputMode == 1 || settings_.csvOutputMode == 2 ? settings_.csvOutputMode : 0);
  DrawOptions draw = DrawOptionsFrom(settings_);
  // The font has to be settled before the layout, because the layout is worked out from the
  // average character width and height of this very font. ReLayout repeats the same calculation
  // when the icon display changes.
  draw.font = CaptionFont(settings_, font());
  QFontMetrics fm(draw.font);
  DiagramLayout layout = MakeLayout(settings_, fm.averageCharWidth(), fm.height());
  view_ = new DiagramView(*doc_, layout, draw, this);
  setCentralWidget(view_);
  {
    // The checked zoom at start, from the stored zoom.
    const int zoom = settings_.zoomSize;
    // The index into the zoom commands: a stored zoom equal to the default checks the default
    // entry first, even when it is 100. With a default of 100, a stored 75 gives 2 and a stored 60
    // gives 4, the free choice.
    zoomChoice_ = zoom == settings_.zoom ? 0 : zoom == 100 ? 1 : zoom == 75 ? 2 : zoom == 50 ? 3 : 4;
  }
  // The program's icon (129), which the version dialog shows too.
  setWindowIcon(QIcon(QPixmap::fromImage(BuiltInIconPicture(kIconJob))));
  BuildMenus();
  BuildStatusBar();
  setAcceptDrops(true);
  // The stored corners give the size, but at least 320 by 240: corners 100 and 250 apart by 150
  // still open a window 320 wide. Missing or reversed corners therefore do not give an empty
  // window.
  resize(std::max(320, settings_.right - settings_.left), std::max(240, settings_.bottom - settings_.top));
  move(settings_.left, settings_.top);
  connect(view_, &DiagramView::createRequested, this, &DesignerWindow::CreateBoxAt);
  connect(view_, &DiagramView::boxActivated, this, &DesignerWindow::OpenBox);
  connect(view_, &DiagramView::moveRequested, this, &DesignerWindow::MoveSelection);
  connect(view_, &DiagramView::linkRequested, this, &DesignerWindow::ToggleLink);
  connect(view_, &DiagramView::filesDropped, this, &DesignerWindow::DropFiles);
  // Told as a chooser tells such a name.
  connect(view_, &DiagramView::dropRefused, this,
          [this](const QString& path) { platform::gui::ChosenPath(effects_, this, path); });
  connect(view_, &DiagramView::copyRequested, this, &DesignerWindow::CopySelectionBy);
  connect(view_, &DiagramView::multiLinkRequested, this, &DesignerWindow::MultiLink);
  connect(view_, &DiagramView::menuMoveEnded, this, &DesignerWindow::MenuMoveEnded);
  connect(view_, &DiagramView::dragCancelled, this, [this](bool copy) { ShowStatus(copy ? 3015 : 3012); });
  connect(view_, &DiagramView::statusText, this, &DesignerWindow::ShowStatusText);
  connect(view_, &DiagramView::menuRequested, this, &DesignerWindow::TrackBoxMenu);
  // Paste follows what the clipboard holds, also from another designer.
  connect(QApplication::clipboard(), &QClipboard::dataChanged, this, &DesignerWindow::UpdateCommands);
  // Hands the view the settings it needs for its own mouse and key handling. Later changes to the
  // multiple-link setting have to be passed on again, as Run does for kCmdMultiLink.
  view_->SetBoxMenu(settings_.popupMenu);
  view_->SetMultiLink(settings_.multiLineOperate);
  view_->SetSideKeysAlone(settings_.nonCtlDivLine);
  view_->SetAutoScroll(settings_.mouseScrollTime, settings_.pageStopTime);
  // The document's signals are what keep the panes and the commands current, so the edit handlers
  // need not refresh them after each change. They are bound to this window as receiver, which lets
  // the destructor cut them all with one disconnect.
  connect(doc_.get(), &JobNetDocument::boxesChanged, this, [this] {
    RefreshPanes();
    UpdateCommands();
  });
  connect(doc_.get(), &JobNetDocument::selectionChanged, this, [this] {
    // One box selected: the box-kind list follows it.
    const std::vector<int> sel = doc_->SelectedSlots();
    // With none or several boxes selected the list keeps its kind. For a single one
    // KindChoiceToFollow picks the kind, or gives -1, which SetKind ignores.
    if (sel.size() == 1)
      SetKind(KindChoiceToFollow(doc_->model().at(sel[0]).record, currentKind_, settings_.backupMenu));
    UpdateCommands();
  });
  connect(doc_.get(), &JobNetDocument::netReset, this, [this] {
    RefreshPanes();
    UpdateCommands();
  });
  connect(doc_.get(), &JobNetDocument::modifiedChanged, this, [this] { SetTitle(); });
  // Done after the menus and the view exist, because SetLayoutDisplay sets the view's zoom and
  // read-only state and then updates the actions.
  if (settings_.layoutMap) SetLayoutDisplay(true);
  // The messages the dialogs show are echoed in the first status pane.
  DesignerMessageEcho() = {this,
                           [this](const QString& text) {
                             if (settings_.messageStatus) ShowStatusText(text);
                           },
                           [this](const QString& text) { ShowStatusText(text); }};
  SetTitle();
  RefreshPanes();
  UpdateCommands();
}

DesignerWindow::~DesignerWindow() {
  // The echo is one global slot whose functions capture a window. It is cleared just when this
  // window still owns it, so that closing one window does not silence another that registered
  // later.
  if (DesignerMessageEcho().owner == this) DesignerMessageEcho() = {};
  // The document outlives the view and the actions while members go.
  doc_->disconnect(this);
  doc_->disconnect(view_);
}

void DesignerWindow::BuildMenus() {
  // One action per command is shared by the menus, the pop-up and the tool bar, so enabling or
  // checking it once shows in each of them. All of them report their id to Run.
  actions_ = std::make_unique<gui::CommandActions>(Commands(), this, [this](int id) { Run(id); });
  std::vector<int> kindItems(std::begin(kKindCommands), std::end(kKindCommands));
  // The backup kinds are entries 10 and 11 of kKindCommands, so keeping the first ten removes
  // exactly those two from the menu.
  if (!settings_.backupMenu) kindItems.resize(10);
  std::vector<int> fileItems = {kCmdNew,     kCmdOpen,      kCmdSave, kCmdSaveAs,       0,           kCmdSaveBatch,
                                kCmdSaveCsv, kCmdImportCsv, 0,        kCmdPrinterSetup, kCmdPreview, kCmdPrint,
                                0,           kCmdExit};
  const gui::MenuSpec menus[] = {
      {"ﾌｧｲﾙ(&F)", fileItems},
      {"編集(&E)", {kCmdUndo, 0, kCmdCut, kCmdCopy, kCmdPaste, kCmdDelete, 0, kCmdMove}},
      {"表示(&V)", {kCmdLayout, 0, kCmdBusiness, 0, kCmdIconsOff, kCmdIconsOnly, kCmdIconsAndNames}},
      {"ｵﾌﾟｼｮﾝ(&O)", {kCmdEnvironment, kCmdDetails}},
      {"設定(&S)",
       [&] {
         std::vector<int> v{kCmdSettings, 0};
         v.insert(v.end(), kindItems.begin(), kindItems.begin() + std::min<std::size_t>(10, kindItems.size()));
         // The backup kinds stand apart, after a separator.
         if (kindItems.size() > 10) {
           v.push_back(0);
           v.insert(v.end(), kindItems.begin() + 10, kindItems.end());
         }
         return v;
       }()},
      {"ﾍﾙﾌﾟ(&H)", {kCmdHelp, kCmdHelpKeyword, 0, kCmdAbout}},
  };
  for (const gui::MenuSpec& m : menus) {
    QMenu* menu = actions_->BuildMenu(m, this);
    menuBar()->addMenu(menu);
    // The View menu is recognised by having kCmdLayout as its first item. Were another command put
    // in front of it, no zoom sub-menu would be made and zoomMenu_ would not be set.
    if (m.items.front() != kCmdLayout) continue;
    // The zoom commands are the View menu's second item, a sub-menu.
    zoomMenu_ = new QMenu(QStringLiteral("倍率(&Z)"), menu);
    zoomMenu_->setObjectName(QStringLiteral("zoom"));
    actions_->Fill(zoomMenu_, {kCmdZoomDefault, kCmdZoom100, kCmdZoom75, kCmdZoom50, kCmdZoomChoose});
    // Action 0 is the layout command and action 1 the separator after it. Inserting before action
    // 1 puts the zoom menu right under the layout command, with the separator following it.
    menu->insertMenu(menu->actions().value(1), zoomMenu_);
  }
  // When the setting is off no pop-up is built; TrackBoxMenu then returns at once and
  // UpdateBoxMenu stops after setting the check marks.
  if (settings_.popupMenu) BuildBoxMenu();
  QToolBar* bar = addToolBar(QStringLiteral("tools"));
  bar->setObjectName(QStringLiteral("tools"));
  kinds_ = new QComboBox(bar);
  kinds_->setObjectName(QStringLiteral("kinds"));
  kinds_->setToolTip(QStringLiteral("ﾎﾞｯｸｽ種別"));
  kinds_->setStatusTip(QStringLiteral("ボックスに登録するボックス種別を指定します。"));
  // As wide as 25 asterisks and a fifth more, in the list's own font.
  kinds_->setFixedWidth(QFontMetrics(kinds_->font()).horizontalAdvance(QString(25, QLatin1Char('*'))) * 6 / 5);
  // Lets eventFilter see the list's key presses before the list does.
  kinds_->installEventFilter(this);
  // The number of entries comes from the settings and must not exceed the length of kKindNames.
  for (int i = 0; i < settings_.BoxKindCount(); ++i) kinds_->addItem(QString::fromUtf8(kKindNames[i]));
  // The buttons (0: a separator); the list stands before the button that
  // ComboPosition counts (11: after the last), always followed by a
  // separator and preceded by one where none is there already.
  const std::vector<int> buttons = {kCmdNew, kCmdOpen, kCmdSave,  kCmdPrint,  0,        kCmdLayout, 0,
                                    kCmdCut, kCmdCopy, kCmdPaste, kCmdDelete, kCmdUndo, 0,          kCmdHelp};
  // Keeps the stored position within the eleven real buttons; 11 matches none of them, so the list
  // then follows the last button.
  const int position = std::clamp(settings_.comboPosition, 0, 11);
  std::vector<int> before, after;
  int counted = 0;
  for (int id : buttons) {
    // Separators are not counted. Position 4 puts New, Open, Save, Print and their separator in
    // front and starts the second part with the layout button, which is number 4 counted from 0.
    // Once the second part has an entry, the rest goes there, separators included.
    if (id != 0 && counted++ == position) after.push_back(id);
    else (after.empty() ? before : after).push_back(id);
  }
  // For position 2 the first part ends with Open, so a separator is added before the list. For
  // position 0 the first part is empty and no separator leads the bar.
  if (!before.empty() && before.back() != 0) before.push_back(0);
  if (!after.empty() && after.front() == 0) after.erase(after.begin());
  // The buttons show pictures only (their names are the tool tips), so
  // the whole row with the list fits a window of ordinary width.
  bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  const std::pair<int, QStyle::StandardPixmap> pictures[] = {{kCmdNew, QStyle::SP_FileIcon},
                                                             {kCmdOpen, QStyle::SP_DialogOpenButton},
                                                             {kCmdSave, QStyle::SP_DialogSaveButton},
                                                             {kCmdPrint, QStyle::SP_ComputerIcon},
                                                             {kCmdLayout, QStyle::SP_FileDialogDetailedView},
                                                             {kCmdCut, QStyle::SP_DialogDiscardButton},
                                                             {kCmdCopy, QStyle::SP_FileLinkIcon},
                                                             {kCmdPaste, QStyle::SP_DialogApplyButton},
                                                             {kCmdDelete, QStyle::SP_TrashIcon},
                                                             {kCmdUndo, QStyle::SP_ArrowBack},
                                                             {kCmdHelp, QStyle::SP_DialogHelpButton}};
  for (const auto& [id, picture] : pictures) {
    if (QAction* a = actions_->Action(id)) {
      a->setIcon(style()->standardIcon(picture));
      // The action is shared with the menus, so the picture has to be switched off there
      // explicitly to appear on the tool bar alone.
      a->setIconVisibleInMenu(false);
    }
  }
  actions_->Fill(bar, before);
  bar->addWidget(kinds_);
  bar->addSeparator();
  actions_->Fill(bar, after);
  // Connected after the entries are in: the first addItem makes entry 0 current, and that signal
  // would run SetKind and UpdateCommands in the middle of building the window.
  connect(kinds_, &QComboBox::currentIndexChanged, this, [this](int i) {
    // The index is -1 when the list has no current entry, which is not a kind.
    if (i >= 0) SetKind(i);
  });
  bar->setVisible(settings_.toolBar);
}

void DesignerWindow::BuildStatusBar() {
  // The panes' first texts; the counts and the state follow the net at once.
  const char* layout[] = {"ﾚﾃﾞｨ", "Rev 0000", " 000個", " 作成完", " 0000年00月00日 00:00 "};
  // The first pane takes the free width and shows messages. The others are permanent widgets,
  // which sit at the right end and are not covered by the temporary texts a status bar shows, such
  // as command prompts.
  for (int i = 0; i < 5; ++i) {
    panes_[i] = new QLabel(QString::fromUtf8(layout[i]), this);
    if (i == 0) statusBar()->addWidget(panes_[i], 1);
    else statusBar()->addPermanentWidget(panes_[i]);
  }
  statusBar()->setVisible(settings_.statusBar);
  auto* clock = new QTimer(this);
  // The first tick comes after one second, the later ones every five seconds, often enough for a
  // display in minutes. While the bar is hidden the tick returns before touching the interval, so
  // a bar shown again gets its time soon.
  connect(clock, &QTimer::timeout, this, [this, clock] {
    if (statusBar()->isHidden()) return;
    panes_[4]->setText(QDateTime::currentDateTime().toString(QStringLiteral(" yyyy年MM月dd日 HH:mm ")));
    clock->setInterval(5000);
  });
  clock->start(1000);
}

// Maps the pane ids 1410, 1420 up to 1450 to panes 0 to 4 and gives an empty string for others.
// The remainder test is needed besides the range: 1405 would divide to 0, since integer division
// rounds towards zero, but leaves a remainder of -5.
QString DesignerWindow::PaneText(int id) const {
  int i = (id - 1410) / 10;
  if ((id - 1410) % 10 != 0 || i < 0 || i > 4) return {};
  return panes_[i]->text();
}

void DesignerWindow::ShowStatusText(const QString& text) {
  // The status bar counts as shown unless hidden by the user (a window not
  // yet on the screen shows it when it appears).
  if (!statusBar()->isHidden()) panes_[0]->setText(text);
}

void DesignerWindow::ShowStatus(int number) { ShowStatusText(DesignerStatusText(number)); }

// Shows the numbered message and returns the user's answer as a plain number, for callers that do
// not deal in gui::Answer.
int DesignerWindow::Message(int number) { return static_cast<int>(ShowMessage(DesignerMessage(number))); }

gui::Answer DesignerWindow::ShowMessage(const gui::NumberedMessage& m) {
  // Every message, a question too, is echoed while MessageStatus is on.
  if (settings_.messageStatus) ShowStatusText(EchoTextOf(m));
  return effects_.ShowMessage(this, m);
}

bool DesignerWindow::Ask(int number) {
  gui::NumberedMessage m = DesignerMessage(number);
  // Message 601 has a %s for the net's name, filled with the path, or with the window title when
  // the net has no file yet. A bool cannot tell No from Cancel, so ConfirmSaveChanges shows this
  // message by itself and looks at the answer.
  if (number == 601) {
    m.text = gui::TextOf(m)
                 .replace(QStringLiteral("%s"), path_.empty() ? windowTitle() : gui::FromCp932(path_))
                 .toStdString();
    m.buttons = gui::Buttons::YesNoCancel;
  }
  return gui::NumberedMessage::Accepted(ShowMessage(m));
}

// The name comes from the model, but without a path_ the net counts as new. path_ has no signal of
// its own, so code that changes it, such as Run and OpenAtStart, calls this afterwards.
void DesignerWindow::SetTitle() {
  const jobnet::JobNetModel& m = doc_->model();
  QString title = QString::fromUtf8(kProductTitle);
  QString name = gui::FromCp932(m.fileName);
  setWindowTitle(name.isEmpty() || path_.empty() ? title + QStringLiteral(" - [新規作成]")
                                                 : QStringLiteral("%1 - [%2]").arg(title, name));
  setWindowModified(doc_->isModified());
}

void DesignerWindow::RefreshPanes() {
  if (statusBar()->isHidden()) return;
  const jobnet::JobNetModel& m = doc_->model();
  // A net without boxes is shown as still in progress, whatever the completeness check would say.
  bool complete = m.boxCount() > 0 && m.IsJobNetComplete(false);
  panes_[3]->setText(complete ? QStringLiteral("作成完 ") : QStringLiteral("作成中 "));
  // A revision outside 1 to 9999 is shown as 0000, which keeps the pane at four digits; 12 appears
  // as Rev 0012.
  unsigned rev = m.revision >= 1 && m.revision <= 9999 ? m.revision : 0;
  panes_[1]->setText(QString::asprintf("Rev %04u", rev));
  // The count is padded to three places and held at 999, so 7 boxes and 1200 boxes take the same
  // width.
  panes_[2]->setText(QString::asprintf("%3d", std::min(m.boxCount(), 999)) + QStringLiteral("個"));
}

bool DesignerWindow::HasBoxes() const { return doc_->model().boxCount() > 0; }

bool DesignerWindow::ClipboardHasBoxes() const {
  // There may be no clipboard data at all, so the pointer is tested before the format. Text or
  // pictures from other programs do not enable the paste command, because only the designer's own
  // type counts.
  const QMimeData* data = QApplication::clipboard()->mimeData();
  return data && data->hasFormat(kClipMime);
}

// Gathers in one value what the enabling rules depend on, so that DesignerCommandEnabled can
// decide for each id without reaching into the window. A rule that needs new state gets it as a
// further field here.
DesignerCommandState DesignerWindow::CommandState() const {
  DesignerCommandState s;
  s.layout_map = settings_.layoutMap;
  s.search_mode = searchMode();
  s.search_view_mask = searchViewMask_;
  s.read_only = view_->readOnly();
  s.menu_moving = view_->menuMoving();
  s.selected = static_cast<int>(doc_->SelectedSlots().size());
  s.can_undo = doc_->undoStack().canUndo();
  s.clipboard_has_boxes = ClipboardHasBoxes();
  return s;
}

// Recomputes all enabling and checking from the current state instead of adjusting single
// commands. It can therefore be called at any time and more than once; code that changes a setting
// shown by a check mark calls it afterwards.
void DesignerWindow::UpdateCommands() {
  const DesignerCommandState state = CommandState();
  actions_->Apply([&](int id) { return DesignerCommandEnabled(id, state); });
  actions_->SetChecked(kCmdLayout, settings_.layoutMap);
  actions_->SetChecked(kCmdBusiness, settings_.business);
  actions_->SetChecked(kCmdIconsOff, !settings_.icon);
  // The three icon commands share two settings: without icons the mode does not matter, and with
  // them mode 0 is icons alone and mode 1 icons with names.
  actions_->SetChecked(kCmdIconsOnly, settings_.icon && settings_.iconDspMode == 0);
  actions_->SetChecked(kCmdIconsAndNames, settings_.icon && settings_.iconDspMode == 1);
  for (int i = 0; i < 12; ++i) actions_->SetChecked(kKindCommands[i], currentKind_ == i);
  const int zoomCommands[] = {kCmdZoomDefault, kCmdZoom100, kCmdZoom75, kCmdZoom50, kCmdZoomChoose};
  bool anyZoom = false;
  for (int i = 0; i < 5; ++i) {
    actions_->SetChecked(zoomCommands[i], zoomChoice_ == i);
    // The action is used without a null test, so the five zoom commands must stay in the command
    // table. One enabled command is enough to keep the sub-menu open to the user.
    anyZoom |= actions_->Action(zoomCommands[i])->isEnabled();
  }
  // The sub-menu is grayed when all its commands are.
  if (zoomMenu_) zoomMenu_->menuAction()->setEnabled(anyZoom);
  UpdateBoxMenu();
}

void DesignerWindow::SetKind(int kind) {
  // Turns away -1, which means no change, and the backup kinds when the list does not have them.
  if (kind < 0 || kind >= settings_.BoxKindCount()) return;
  // Set before the list is touched: setCurrentIndex signals back into this method with the same
  // kind, and that inner call finds the index already equal and goes no deeper.
  currentKind_ = kind;
  // A hidden tool bar's list keeps showing the earlier kind until the next
  // kind command or list choice while it is shown.
  if (!kinds_->parentWidget()->isHidden() && kinds_->currentIndex() != kind) kinds_->setCurrentIndex(kind);
  UpdateCommands();
}

// True means the caller may discard the net in the window. A net that is unmodified or has no
// boxes is given up without a question. Callers must ask before they reset, load or close, since
// nothing later holds the old net back.
bool DesignerWindow::ConfirmSaveChanges() {
  if (!doc_->isModified() || !HasBoxes()) return true;
  gui::NumberedMessage m = DesignerMessage(601);
  m.text =
      gui::TextOf(m).replace(QStringLiteral("%s"), path_.empty() ? windowTitle() : gui::FromCp932(path_)).toStdString();
  m.buttons = gui::Buttons::YesNoCancel;
  gui::Answer a = ShowMessage(m);
  if (a == gui::Answer::Cancel) {
    ShowStatus(3004);
    return false;
  }
  // No goes on without saving, so it returns true; Cancel above shows the same status but returns
  // false and stops the caller's action.
  if (a == gui::Answer::No) {
    ShowStatus(3004);
    return true;
  }
  int form = path_.empty() ? kSaveJobNetAs : kSaveJobNet;
  // Only a completed save, result 1, lets the caller go on. A chooser that was cancelled or a
  // write that failed gives another result, and the net stays in the window.
  return SaveJobNetFile(*doc_, *host_, &path_, form, files_) == 1;
}

// Checks what the chosen form needs before the file driver is called. An empty net is refused for
// each form; the batch form also needs a complete net and passes the branch link check, while the
// others accept a net still in progress.
void DesignerWindow::SaveCommand(int form) {
  const jobnet::JobNetModel& m = doc_->model();
  if (!HasBoxes()) {
    Message(21);
    return;
  }
  if (form == kSaveBatchAs) {
    if (!m.IsJobNetComplete(true)) {
      Message(21);
      return;
    }
    if (!m.CheckDivergeLinks()) {
      Message(59);
      return;
    }
  }
  // A net that has no file yet cannot be saved in place, so the plain save turns into saving under
  // a chosen name.
  if (form == kSaveJobNet && path_.empty()) form = kSaveJobNetAs;
  if (SaveJobNetFile(*doc_, *host_, &path_, form, files_) == 1) {
    SetTitle();
    RefreshPanes();
  }
}

// Carries out one command by its id, for the menus, the tool bar and the pop-up alike, and for the
// preview's print button. The ids not named in the switch, which come in ranges, are sorted out in
// the default branch.
void DesignerWindow::Run(int id) {
  switch (id) {
    case kCmdNew:
      // Declining here leaves the net, path_ and the title as they were; after Reset the old net
      // would be gone.
      if (!ConfirmSaveChanges()) return;
      doc_->Reset();
      path_.clear();
      SetTitle();
      ShowStatus(3017);
      return;
    case kCmdOpen:
    case kCmdImportCsv: {
      if (!ConfirmSaveChanges()) return;
      // The driver works on a copy of the path, so a load that fails or is cancelled leaves path_
      // naming the net that was there before.
      std::string p = path_;
      int kind = id == kCmdOpen ? kOpenJobNet : kOpenCsv;
      if (LoadJobNetFile(*doc_, *host_, &p, kind, files_) == 1) path_ = p;
      SetTitle();
      return;
    }
    case kCmdSave: SaveCommand(kSaveJobNet); return;
    case kCmdSaveAs: SaveCommand(kSaveJobNetAs); return;
    case kCmdSaveBatch: SaveCommand(kSaveBatchAs); return;
    case kCmdSaveCsv: SaveCommand(kSaveCsvAs); return;
    case kCmdPrint:
      // The zoom dialog comes first and stores the accepted value in printZoom_; cancelling it
      // cancels the print.
      if (RunZoomDialog(true)) Print(printZoom_);
      return;
    case kCmdPreview: Preview(); return;
    case kCmdPrinterSetup: PrinterSetup(); return;
    case kCmdMove:
      // This starts a move that goes on after Run returns. It ends in MenuMoveEnded, which updates
      // the commands again, because some depend on whether a move is under way.
      if (view_->BeginMenuMove()) UpdateCommands();
      return;
    case kCmdEditMode:
      // Only in the layout display: edit and search mode.
      if (!settings_.layoutMap) return;
      // layoutOperate true is edit mode and false search mode. The view must follow it as
      // read-only, since the edit handlers test the view and not the setting.
      settings_.layoutOperate = !settings_.layoutOperate;
      searchViewMask_ = false;
      view_->SetReadOnly(!settings_.layoutOperate);
      UpdateCommands();
      return;
    case kCmdDeselect: doc_->ClearSelection(); return;
    case kCmdDropOpens:
    case kCmdDropMakesBoxes:
      settings_.dropOpensFile = id == kCmdDropOpens;
      UpdateCommands();
      return;
    case kCmdProvisionalCurrent:
    case kCmdProvisionalJob:
      settings_.createBoxDef = id == kCmdProvisionalJob ? 1 : 0;
      UpdateCommands();
      return;
    case kCmdBranchTrue:
    case kCmdBranchFalse:
      branchLinkTrue_ = id == kCmdBranchTrue;
      UpdateCommands();
      return;
    case kCmdLinkLabels:
      settings_.lineInfoOut = !settings_.lineInfoOut;
      RedrawWithOptions();
      return;
    case kCmdRangeSelect:
    case kCmdMultiLink:
      settings_.multiLineOperate = id == kCmdMultiLink;
      view_->SetMultiLink(settings_.multiLineOperate);
      UpdateCommands();
      return;
    // close() leads to closeEvent, which may ask about unsaved changes and keep the window open.
    case kCmdExit: close(); return;
    case kCmdUndo: doc_->Undo(); return;
    case kCmdCut:
    case kCmdDelete: {
      const bool cut = id == kCmdCut;
      // With the question switched on, answering no leaves both the boxes and the clipboard alone.
      if (settings_.deleteAsks && !Ask(cut ? 610 : 611)) {
        ShowStatus(cut ? 3018 : 3019);
        return;
      }
      if (cut) {
        BlockFault fault = BlockFault::None;
        std::string block = doc_->CutSelection(&fault);
        if (fault == BlockFault::TooLarge) Message(201);
        // An empty block means there is nothing to hand over, so the clipboard keeps its earlier
        // content.
        if (block.empty()) return;
        auto* data = new QMimeData;
        // The bytes are copied by length, not up to a first zero byte, and Paste rebuilds its
        // string the same way.
        data->setData(kClipMime, QByteArray(block.data(), static_cast<qsizetype>(block.size())));
        // The clipboard takes ownership of the data object, so it must not be deleted here.
        QApplication::clipboard()->setMimeData(data);
        ShowStatus(3020);
      } else {
        // The result is a set of bits and 0 means the boxes were deleted. Too large a selection is
        // the one case with a message; others end quietly.
        const int r = doc_->DeleteSelection();
        if (r & kPlaceTooLarge) Message(201);
        if (r != 0) return;
        ShowStatus(3021);
      }
      UpdateCommands();
      return;
    }
    case kCmdCopy: {
      BlockFault fault = BlockFault::None;
      std::string block = doc_->CopySelection(&fault);
      if (fault == BlockFault::TooLarge) {
        Message(201);
        return;
      }
      if (block.empty()) return;
      auto* data = new QMimeData;
      data->setData(kClipMime, QByteArray(block.data(), static_cast<qsizetype>(block.size())));
      QApplication::clipboard()->setMimeData(data);
      ShowStatus(3016);
      UpdateCommands();
      return;
    }
    case kCmdPaste: Paste(); return;
    case kCmdLayout: SetLayoutDisplay(!settings_.layoutMap); return;
    // The default entry passes the configured percentage with choice 0, so it stays checked even
    // when the value is the same as one of the fixed entries.
    case kCmdZoomDefault: return ChooseZoom(0, settings_.zoom);
    case kCmdZoom100: return ChooseZoom(1, 100);
    case kCmdZoom75: return ChooseZoom(2, 75);
    case kCmdZoom50: return ChooseZoom(3, 50);
    case kCmdZoomChoose: RunZoomDialog(false); return;
    case kCmdBusiness:
      settings_.business = !settings_.business;
      view_->options().businessName = settings_.business;
      view_->Redraw();
      UpdateCommands();
      return;
    case kCmdIconsOff:
    case kCmdIconsOnly:
    case kCmdIconsAndNames:
      settings_.icon = id != kCmdIconsOff;
      settings_.iconDspMode = id == kCmdIconsAndNames ? 1 : 0;
      // The icon choice goes through ReLayout and not a plain redraw, because the layout is worked
      // out from the settings again.
      ReLayout();
      return;
    case kCmdEnvironment: RunEnvironmentDialog(); return;
    case kCmdDetails: {
      std::vector<int> sel = doc_->SelectedSlots();
      // Details belong to one box, so nothing happens with none or several selected.
      if (sel.size() == 1) OpenBox(sel[0]);
      return;
    }
    case kCmdSettings: RunSettingsDialog(); return;
    case kCmdHelp: effects_.OpenHelp({DesignerHelpFile(), 13000}); return;
    case kCmdHelpKeyword: effects_.OpenHelp({DesignerHelpFile(), 0}); return;
    case kCmdAbout: {
      // The version dialog: the program's icon, title and version, "了解".
      QDialog about(this);
      about.setWindowTitle(QStringLiteral("バージョン情報"));
      auto* row = new QHBoxLayout(&about);
      auto* icon = new QLabel(&about);
      icon->setPixmap(windowIcon().pixmap(32, 32));
      row->addWidget(icon, 0, Qt::AlignTop);
      auto* texts = new QVBoxLayout;
      texts->addWidget(new QLabel(QString::fromUtf8(kProductTitle), &about));
      texts->addWidget(new QLabel(QStringLiteral("Version 6.00"), &about));
      row->addLayout(texts, 1);
      auto* ok = new QPushButton(QStringLiteral("了解"), &about);
      ok->setDefault(true);
      connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
      row->addWidget(ok, 0, Qt::AlignTop);
      effects_.RunDialog(about);
      return;
    }
    default:
      // A kind command's place in the array is the kind number. Ids that are no kind command pass
      // through the loop untouched and reach the range tests below.
      for (int i = 0; i < 12; ++i) {
        if (kKindCommands[i] == id) SetKind(i);
      }
      // The position is the distance from the base id: kCmdTrueLinePos + 3 stores 3, the fourth
      // entry of the positions list. The range must stay five wide, as in the table and the
      // pop-up.
      if (id >= kCmdTrueLinePos && id < kCmdTrueLinePos + 5) {
        settings_.trueLinePos = id - kCmdTrueLinePos;
        RedrawWithOptions();
      } else if (id >= kCmdFalseLinePos && id < kCmdFalseLinePos + 5) {
        settings_.falseLinePos = id - kCmdFalseLinePos;
        RedrawWithOptions();
      } else if (id >= kSearchClear && id <= kSearchTo) {
        // The search marks exist with the box menu, and the search only in
        // the layout display's search mode.
        if (!settings_.popupMenu || !searchMode()) return;
        // The search works on a copy of the view's marks, so that it can build on earlier results,
        // and the changed marks are then handed back. Its count is what the status text reports.
        std::vector<char> marks = view_->searchMarks();
        const int count = RunBoxSearch(doc_->model(), id, &marks);
        view_->SetSearchMarks(std::move(marks), true);
        ShowStatusText(QString::fromStdString(BoxSearchStatus(id, count)));
      }
      return;
  }
}

void DesignerWindow::Paste() {
  const QMimeData* data = QApplication::clipboard()->mimeData();
  // The test is repeated here although the command is grayed without boxes, because another
  // program can change the clipboard before the paste runs.
  if (!data || !data->hasFormat(kClipMime)) {
    Message(10);
    return;
  }
  QByteArray bytes = data->data(kClipMime);
  std::string block(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // The block goes to the cell cursor unless exactly one box is selected, in which case that box's
  // own cell is the target and the overwrite question may follow.
  Cell at = view_->cursor();
  std::vector<int> sel = doc_->SelectedSlots();
  if (sel.size() == 1) at = {doc_->model().at(sel[0]).layout.row, doc_->model().at(sel[0]).layout.column};
  PasteBlock(block, at, 3015);
}

// Asks the document first what the paste would do and changes nothing until all questions are
// answered. Broken limits end with a message; the effects a user may accept are asked one by one.
// If a block would both overwrite and reach outside, 613 comes first, then 615, and a no to either
// leaves the net as it was.
void DesignerWindow::PasteBlock(const std::string& block, Cell at, int cancelStatus) {
  int check = doc_->CheckPaste(block, at);
  if (check & kPlaceNothing) return;
  if (check & kPlaceTooManyBoxes) return (void)Message(1);
  if (check & kPlaceTooManyBranches) return (void)Message(2);
  if (check & kPlaceTooManyConnectors) return (void)Message(3);
  int accepted = 0;
  for (auto [bit, question] : {std::pair{kPlaceOverwrites, 613}, std::pair{kPlaceOutside, 615}}) {
    if (!(check & bit)) continue;
    if (!Ask(question)) {
      ShowStatus(cancelStatus);
      return;
    }
    // Collects the effects the user agreed to; Paste receives them along with the block.
    accepted |= bit;
  }
  // A result of 0 is a paste carried out, and the status text is shown for that alone.
  if (doc_->Paste(block, at, accepted) == 0) ShowStatus(3014);
}

void DesignerWindow::CopySelectionBy(int rows, int columns) {
  // A drag let go with Ctrl: the selection is pasted again at the offset,
  // through the copy buffer (the clipboard stays as it was).
  if (view_->readOnly()) return;
  std::vector<int> sel = doc_->SelectedSlots();
  if (sel.empty()) return;
  BlockFault fault = BlockFault::None;
  std::string block = doc_->CopySelection(&fault);
  if (fault == BlockFault::TooLarge) return (void)Message(201);
  if (block.empty()) return;
  // The offset is applied to the selection's base cell: a base at row 2, column 3 dragged by one
  // row and two columns pastes at row 3, column 5.
  const Cell base = BaseOf(doc_->model(), sel);
  PasteBlock(block, {base.row + rows, base.column + columns}, 3015);
}

// Ends the move begun by kCmdMove. A cancelled move shows the status, and a move that ended where
// it began changes nothing. The commands are updated in each case, since the moving state is over.
void DesignerWindow::MenuMoveEnded(bool chosen, int rows, int columns) {
  if (!chosen) ShowStatus(3012);
  else if (rows != 0 || columns != 0) MoveSelection(rows, columns);
  UpdateCommands();
}

void DesignerWindow::MultiLink(int slot, bool connect) {
  // One undo step for the whole operation; pairs the rules refuse are
  // skipped without a message.
  const jobnet::JobNetModel& m = doc_->model();
  // The boxes are remembered by cell and looked up again in each turn, so the loop does not depend
  // on slot numbers staying the same while links are edited.
  std::vector<Cell> cells = CellsOf(m, doc_->SelectedSlots());
  const Cell target{m.at(slot).layout.row, m.at(slot).layout.column};
  // The loop must reach endMacro, so it leaves a turn with continue and not with return; an open
  // macro would swallow the edits that follow into the same undo step.
  doc_->undoStack().beginMacro(connect ? QStringLiteral("links") : QStringLiteral("unlinks"));
  for (const Cell& c : cells) {
    const int b = doc_->SlotAt(c), p = doc_->SlotAt(target);
    // Boxes in one column cannot be linked. This also skips the target itself when it is part of
    // the selection.
    if (b < 0 || p < 0 || c.column == target.column) continue;
    const bool linked = doc_->model().GetLinkKind(b, p) != 0;
    if (!connect) {
      if (linked) doc_->RemoveLink(b, p);
      continue;
    }
    if (linked) continue;
    // A link runs from left to right whatever the order of the clicks: with a box in column 5 and
    // the target in column 2, the target is the one the link leaves, and it decides whether branch
    // bits are needed.
    const int left = c.column < target.column ? b : p;
    const bool branch = doc_->model().at(left).record.Kind() == jobnet::kKindBranch;
    // Side 0 leaves the choice to BranchLinkBits, which looks at the links present in that turn.
    // Two boxes linked to the same unlinked branch thus take the default side first and the other
    // side second.
    doc_->AddLink(b, p, branch ? BranchLinkBits(doc_->model(), left, 0, branchLinkTrue_) : 0);
  }
  doc_->undoStack().endMacro();
  view_->Redraw();
}

// Works like PasteBlock: the document says what the move would do, broken limits stop it, and each
// effect needs a yes before anything moves. Besides overwriting and leaving the area, a move can
// release links, asked last with 616.
void DesignerWindow::MoveSelection(int rows, int columns) {
  if (view_->readOnly()) return;
  int check = doc_->CheckMove(rows, columns);
  if (check & kPlaceNothing) return;
  if (check & kPlaceTooManyBranches) return (void)Message(2);
  if (check & kPlaceTooManyConnectors) return (void)Message(3);
  int accepted = 0;
  for (auto [bit, question] :
       {std::pair{kPlaceOverwrites, 612}, std::pair{kPlaceOutside, 614}, std::pair{kPlaceReleasesLinks, 616}}) {
    if (!(check & bit)) continue;
    if (!Ask(question)) {
      ShowStatus(3012);
      return;
    }
    accepted |= bit;
  }
  // The accepted effects go along with the offset; a result other than 0 shows no success status.
  if (doc_->MoveSelection(rows, columns, accepted) == 0) ShowStatus(3011);
}

void DesignerWindow::ToggleLink(int from, int to, int side) {
  if (view_->readOnly()) return;
  // A link made or removed leaves the clicked box as the cell cursor, and
  // nothing selected.
  auto done = [this, to] {
    const jobnet::BoxLayout& l = doc_->model().at(to).layout;
    doc_->ClearSelection();
    view_->SetCursor({l.row, l.column});
  };
  // The same gesture removes a link that is there and makes one that is not, so the removal is
  // tried before any rule for new links.
  if (doc_->model().GetLinkKind(from, to) != 0) {
    if (doc_->RemoveLink(from, to) == 0) done();
    return;
  }
  // Two boxes in the same column are passed over without a message. It also means the columns
  // below are never equal, so one of the two boxes is clearly the left one.
  if (doc_->model().at(from).layout.column == doc_->model().at(to).layout.column) return;
  // The refusal is itself the number of the message to show, and 0 means the link is allowed.
  if (int refusal = doc_->LinkRefusal(from, to)) {
    Message(refusal);
    return;
  }
  int bits = 0;
  const jobnet::Box& a = doc_->model().at(from);
  const jobnet::Box& b = doc_->model().at(to);
  // The box further left is the one the link leaves, whichever was clicked first. Clicking from
  // column 4 to column 1 makes the box in column 1 the predecessor, and its kind decides the
  // branch bits.
  const int pred = a.layout.column <= b.layout.column ? from : to;
  if (doc_->model().at(pred).record.Kind() == jobnet::kKindBranch)
    bits = BranchLinkBits(doc_->model(), pred, side, branchLinkTrue_);
  // When the document does not make the link, the diagram is drawn again and the selection stays;
  // the cursor moves to the clicked box just on success.
  if (doc_->AddLink(from, to, bits) != 0) view_->Redraw();
  else done();
}

void DesignerWindow::CreateBoxAt(Cell cell) {
  if (view_->readOnly()) return;
  // CreateBoxDef 1: an empty cell always gets a job, and the kind list
  // goes back to the job so that it shows what is made.
  if (settings_.createBoxDef == 1 && currentKind_ != kChoiceJob) SetKind(kChoiceJob);
  // Read after the line above, which may have put the kind back to the normal job.
  const int kind = currentKind_;
  jobnet::BoxRecord record = NewRecord(kind);
  BoxDialogContext context;
  context.currentKind = kind;
  context.backupMenu = settings_.backupMenu;
  context.model = &doc_->model();
  context.maxJoinBox = settings_.limits.maxJoinBox;
  // The limits are told before the dialog, so that nothing typed is lost.
  auto refused = [this](int r) {
    if (r & kPlaceTooManyBoxes) Message(1);
    else if (r & kPlaceTooManyBranches) Message(2);
    else if (r & kPlaceTooManyConnectors) Message(3);
    // Any bit refuses the box, also one without a message of its own; of the three limits the
    // first that applies is told.
    return r != 0;
  };
  if (refused(doc_->CheckCreate(cell, record.kind))) return;
  // A connector needs no questions: it takes the next free number.
  if (!(record.kind & (jobnet::kKindFrom | jobnet::kKindTo))) {
    // Result 1 is the accepted dialog; otherwise the record is dropped and the net has not been
    // touched.
    if (RunBoxDialog(this, effects_, context, &record) != 1) return;
  }
  // The new box is left unselected, as the cell cursor: selected, the next
  // click on another box would link the two.
  if (!refused(doc_->CreateBox(cell, std::move(record)))) {
    doc_->ClearSelection();
    view_->SetCursor(cell);
  }
}

// The dialog edits a copy of the record, so a cancelled dialog leaves the document alone. In the
// read-only view the dialog still opens, but its result is not written back.
void DesignerWindow::OpenBox(int slot) {
  if (slot < 0 || slot >= doc_->model().boxCount()) return;
  jobnet::BoxRecord record = jobnet::CopyRecord(doc_->model().at(slot).record);
  // A defined box opens the dialog of its own kind, and the list follows
  // it; the list's kind only shapes a box not yet defined.
  if (!record.name.empty()) SetKind(KindChoiceOf(record, settings_.backupMenu));
  else PrepareUndefinedBox(record, currentKind_);
  BoxDialogContext context;
  context.currentKind = currentKind_;
  context.backupMenu = settings_.backupMenu;
  context.readOnly = view_->readOnly();
  context.model = &doc_->model();
  context.slot = slot;
  context.maxJoinBox = settings_.limits.maxJoinBox;
  if (RunBoxDialog(this, effects_, context, &record) == 1 && !view_->readOnly()) {
    // The cell is copied out before ChangeBox, because the reference points into the model that
    // the next call changes.
    const jobnet::BoxLayout& l = doc_->model().at(slot).layout;
    const Cell cell{l.row, l.column};
    doc_->ChangeBox(slot, std::move(record));
    // Edited, the box is deselected and stays the cell cursor.
    doc_->ClearSelection();
    view_->SetCursor(cell);
  }
}

// Depending on the setting, dropped files become the programs of new boxes from the given cell on,
// or are opened as job nets. The view's search mode takes no drops at all.
void DesignerWindow::DropFiles(Cell cell, const std::vector<std::string>& dropped) {
  if (view_->readOnly() && !settings_.layoutOperate) return;
  if (!settings_.dropOpensFile) {
    // A box's program field keeps 255 bytes: a longer path is refused by
    // name, never cut into a program that is not there; the rest is taken.
    std::vector<std::string> fit;
    // Paths are tested one at a time: of three files with one path too long, that one is reported
    // and the other two still become boxes.
    for (const std::string& file : dropped) {
      if (!RefuseLongPath(effects_, this, file)) fit.push_back(file);
    }
    if (fit.empty()) return;
    int r = doc_->DropFiles(cell, fit);
    if (r & kPlaceTooManyBoxes) Message(1);
    else if (r & kPlaceOutside) Message(23);
    return;
  }
  // Asked once for the whole drop, before the first file is opened.
  if (!Ask(617)) {
    ShowStatus(3001);
    return;
  }
  for (const std::string& file : dropped) {
    // Tested anew for each file. Three files dropped on an untouched window give one net here,
    // whose load sets path_, and two further designers. If the first load fails, path_ stays empty
    // and the next file is tried in this window.
    if (!path_.empty() || doc_->isModified()) {
      // The net in this window stays: the file opens in a second designer.
      gui::ProgramStart start;
      start.program = hooks_.programPath;
      // Spelt as the file system names it, as a command line gives it.
      start.args = {platform::SystemPath(file)};
      effects_.StartProgram(start);
      continue;
    }
    std::string p = file;
    if (LoadJobNetFile(*doc_, *host_, &p, 0, files_) == 1) {
      path_ = p;
      SetTitle();
    }
  }
}

// Joins the arguments with spaces before parsing, so a path with a space that arrived in two
// pieces, a and b, is read as a b. When ChosenPath gives no text, the result is an empty command
// line.
DesignerCommandLine ReadDesignerArguments(gui::Effects& effects, const QStringList& arguments) {
  const QString line = arguments.join(QLatin1Char(' '));
  const std::optional<std::string> text = gui::ChosenPath(effects, nullptr, line);
  return text ? ParseDesignerCommandLine(*text) : DesignerCommandLine{};
}

// Loads without asking about changes, as it is meant for a window whose net is still empty. path_
// is set after a successful load alone, so a failure leaves a new net.
bool DesignerWindow::OpenAtStart(const std::string& path) {
  if (path.empty()) return false;
  std::string p = path;
  if (LoadJobNetFile(*doc_, *host_, &p, 0, files_) != 1) return false;
  path_ = p;
  SetTitle();
  return true;
}

// Switches between the plain display and the layout display. Editing is locked just for the layout
// display's search mode, so leaving the layout display always unlocks it.
void DesignerWindow::SetLayoutDisplay(bool on) {
  settings_.layoutMap = on;
  // Entering in search mode also keeps the icons-only view away.
  searchViewMask_ = on && !settings_.layoutOperate;
  view_->SetReadOnly(on && !settings_.layoutOperate);
  // Entering starts with no marks, so an earlier search does not show through.
  if (on && settings_.popupMenu) view_->SetSearchMarks({}, true);
  // The plain display is shown at 100 percent, but zoomSize is kept: with 50 stored, switching off
  // shows 100 and switching on again returns to 50.
  view_->SetZoom(on ? settings_.zoomSize : 100);
  UpdateCommands();
}

void DesignerWindow::ApplyZoom(int percent) {
  // Outside the layout display the zoom is only kept for the next time.
  settings_.zoomSize = percent;
  if (settings_.layoutMap) view_->SetZoom(percent);
  UpdateCommands();
}

// Copies the link settings into the view's drawing options, which are a separate copy that does
// not follow settings_ by itself. No new layout is needed, since these options concern the links
// alone.
void DesignerWindow::RedrawWithOptions() {
  DrawOptions& o = view_->options();
  o.linkLabels = settings_.lineInfoOut;
  o.trueLinePos = settings_.trueLinePos;
  o.falseLinePos = settings_.falseLinePos;
  view_->Redraw();
  UpdateCommands();
}

void DesignerWindow::BuildBoxMenu() {
  boxMenu_ = new QMenu(this);
  boxMenu_->setObjectName(QStringLiteral("JOBBOXINFOMENU1"));
  // Returns the new sub-menu so that the caller can name it. UpdateBoxMenu finds the sub-menus by
  // these object names, so a renamed one would no longer be grayed; those without a name stay
  // enabled.
  auto sub = [this](const char* title, const std::vector<int>& items) {
    QMenu* m = boxMenu_->addMenu(QString::fromUtf8(title));
    actions_->Fill(m, items);
    return m;
  };
  sub("倍率", {kCmdZoomDefault, kCmdZoom100, kCmdZoom75, kCmdZoom50, kCmdZoomChoose})->setObjectName("zoom");
  actions_->Fill(boxMenu_, {kCmdEditMode, 0, kCmdDeselect, 0});
  // The doubled ampersand shows as one sign; a single one would mark a shortcut letter.
  sub("ﾄﾞﾗｯｸﾞ&&ﾄﾞﾛｯﾌﾟ", {kCmdDropOpens, kCmdDropMakesBoxes})->setObjectName("drop");
  sub("仮ﾎﾞｯｸｽ", {kCmdProvisionalCurrent, kCmdProvisionalJob})->setObjectName("provisional");
  sub("条件分岐の論理線", {kCmdBranchTrue, kCmdBranchFalse})->setObjectName("branch");
  actions_->Fill(boxMenu_, {0, kCmdLinkLabels});
  std::vector<int> trueItems, falseItems;
  for (int i = 0; i < 5; ++i) {
    trueItems.push_back(kCmdTrueLinePos + i);
    falseItems.push_back(kCmdFalseLinePos + i);
  }
  sub("真の論理線開始位置", trueItems);
  sub("偽の論理線開始位置", falseItems);
  actions_->Fill(boxMenu_, {0});
  sub("複数ﾎﾞｯｸｽ操作", {kCmdRangeSelect, kCmdMultiLink})->setObjectName("multiple");
  std::vector<int> searches{kSearchClear, 0};
  // Relies on the search ids being consecutive from kSearchDefined to kSearchTo; the clear command
  // stands apart above the separator.
  for (int id = kSearchDefined; id <= kSearchTo; ++id) searches.push_back(id);
  sub("ﾎﾞｯｸｽ検索", searches)->setObjectName("search");
}

void DesignerWindow::UpdateBoxMenu() {
  actions_->SetChecked(kCmdEditMode, settings_.layoutOperate);
  actions_->SetChecked(kCmdDropOpens, settings_.dropOpensFile);
  actions_->SetChecked(kCmdDropMakesBoxes, !settings_.dropOpensFile);
  // The two entries follow the values 0 and 1, so a stored value other than these leaves both
  // unchecked.
  actions_->SetChecked(kCmdProvisionalCurrent, settings_.createBoxDef == 0);
  actions_->SetChecked(kCmdProvisionalJob, settings_.createBoxDef == 1);
  actions_->SetChecked(kCmdBranchTrue, branchLinkTrue_);
  actions_->SetChecked(kCmdBranchFalse, !branchLinkTrue_);
  actions_->SetChecked(kCmdLinkLabels, settings_.lineInfoOut);
  for (int i = 0; i < 5; ++i) {
    actions_->SetChecked(kCmdTrueLinePos + i, settings_.trueLinePos == i);
    actions_->SetChecked(kCmdFalseLinePos + i, settings_.falseLinePos == i);
  }
  actions_->SetChecked(kCmdRangeSelect, !settings_.multiLineOperate);
  actions_->SetChecked(kCmdMultiLink, settings_.multiLineOperate);
  // The check marks above belong to actions that exist without the pop-up; what follows concerns
  // its sub-menus and needs the menu itself.
  if (!boxMenu_) return;
  // Zoom and the edit mode belong to the layout display; the search to its
  // search mode, where the editing choices are grayed.
  const bool search = searchMode();
  for (QMenu* m : boxMenu_->findChildren<QMenu*>()) {
    const QString n = m->objectName();
    if (n == "zoom") m->menuAction()->setEnabled(settings_.layoutMap);
    else if (n == "drop" || n == "provisional" || n == "branch" || n == "multiple")
      m->menuAction()->setEnabled(!search);
    else if (n == "search") m->menuAction()->setEnabled(search);
  }
  const DesignerCommandState state = CommandState();
  auto enable = [&](int id) {
    if (QAction* a = actions_->Action(id)) a->setEnabled(DesignerCommandEnabled(id, state));
  };
  for (int id : {kCmdEditMode, kCmdDeselect, kCmdRangeSelect, kCmdMultiLink}) enable(id);
  for (int id = kSearchClear; id <= kSearchTo; ++id) enable(id);
}

QAction* DesignerWindow::CommandAction(int id) const { return actions_->Action(id); }

void DesignerWindow::TrackBoxMenu(QPoint globalPos) {
  if (!boxMenu_) return;
  // Brought up to date just before the menu appears. popup() returns at once, and the chosen
  // command reaches Run later through its action.
  UpdateCommands();
  boxMenu_->popup(globalPos);
}

bool DesignerWindow::eventFilter(QObject* watched, QEvent* event) {
  // While the box-kind list has the focus, Esc, Enter and Space give the
  // focus back to the diagram (Up and Down step through the kinds).
  if (watched == kinds_ && event->type() == QEvent::KeyPress) {
    const auto* keyEvent = static_cast<QKeyEvent*>(event);
    const int key = keyEvent->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
      view_->setFocus();
      // Returning true ends the key here, so the list neither opens on Space nor takes the Enter.
      return true;
    }
    // Left, Right, Home, End, PageUp, PageDown and every Shift+arrow leave
    // the kind as it is.
    if (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Home || key == Qt::Key_End ||
        key == Qt::Key_PageUp || key == Qt::Key_PageDown)
      return true;
    // Plain Up and Down go on to the list and change the kind through its index signal; with Shift
    // they are swallowed.
    if ((key == Qt::Key_Up || key == Qt::Key_Down) && (keyEvent->modifiers() & Qt::ShiftModifier)) return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void DesignerWindow::changeEvent(QEvent* event) {
  // Losing the activation ends a drag as if the button were let go.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) view_->CancelDrag();
  QMainWindow::changeEvent(event);
}

// Needed when a setting changes the size or content of the cells, not just their drawing. The
// measures come from the font the view already uses.
void DesignerWindow::ReLayout() {
  QFontMetrics fm(view_->options().font);
  DiagramLayout l = MakeLayout(settings_, fm.averageCharWidth(), fm.height());
  // The fresh layout does not know the zoom on the screen, so the view's current one is carried
  // over; without this the icon commands would change the magnification.
  l.zoom = view_->zoom();
  view_->options().icons = settings_.icon;
  view_->options().iconMode = settings_.iconDspMode;
  view_->SetLayout(l);
  UpdateCommands();
}

bool DesignerWindow::RunSettingsDialog() {
  SettingsForm form;
  // isHidden tells what was set for the widget itself, also while the main window is not on the
  // screen, where isVisible would be false.
  form.toolBar = !findChild<QToolBar*>(QStringLiteral("tools"))->isHidden();
  form.statusBar = !statusBar()->isHidden();
  form.extended = true;
  form.dropOpensFile = settings_.dropOpensFile;
  form.backupMenu = settings_.backupMenu;
  if (!RunSettingsDialogFor(this, effects_, &form)) return false;
  findChild<QToolBar*>(QStringLiteral("tools"))->setVisible(form.toolBar);
  statusBar()->setVisible(form.statusBar);
  actions_->SetVisible(kCmdImportCsv, form.extended);
  settings_.toolBar = form.toolBar;
  settings_.statusBar = form.statusBar;
  settings_.dropOpensFile = form.dropOpensFile;
  settings_.backupMenu = form.backupMenu;  // the menus follow at the next start
  return true;
}

// The form gets a copy of the net's entries, and the document is changed through SetEnvironment
// just after the dialog is accepted.
void DesignerWindow::RunEnvironmentDialog() {
  EnvironmentForm form;
  form.entries = doc_->model().environment;
  if (!RunEnvironmentDialogFor(this, effects_, &form)) return;
  doc_->SetEnvironment(form.entries);
}

// Serves two separate values: printZoom_ for paper and the zoom of the layout display for the
// screen. False means cancelled with both unchanged, and Preview and kCmdPrint stop on it.
bool DesignerWindow::RunZoomDialog(bool print) {
  ZoomForm form;
  form.print = print;
  form.percent = print ? printZoom_ : settings_.zoomSize;
  if (!RunZoomDialogFor(this, effects_, &form)) return false;
  if (print) printZoom_ = form.percent;
  else ChooseZoom(4, form.percent);
  return true;
}

void DesignerWindow::ChooseZoom(int choice, int percent) {
  // The check follows the command chosen, not the value it gave: 指定 with
  // 100 checks 指定, and 100% with a default of 100 checks 100%.
  zoomChoice_ = choice;
  ApplyZoom(percent);
  UpdateCommands();
}

int DesignerWindow::Print(int zoom) {
  // The set-up printer, else the default printer, else a PDF file.
  gui::PaperSetup paper;
  paper.doc_name = PrintJobName();
  // An empty file name, from a missing hook or a cancelled chooser, is handed back when no PDF is
  // chosen; if no target comes of it, Print returns 0 without a message.
  gui::PrintTarget target = print_path_.Open(paper, [this] {
    std::string pdf;
    return hooks_.choosePdf && hooks_.choosePdf(&pdf) ? QString::fromStdString(pdf) : QString();
  });
  if (!target) return 0;
  PrintPages pages;
  const int printed =
      PrintNet(*target.device(), doc_->model(), view_->layout(), view_->options(), zoom, gui::FromCp932(path_), &pages);
  if (pages.tooSmall) Message(86);
  return printed;
}

QString DesignerWindow::PrintJobName() const {
  // "title - [file name]", or "[新規作成]" for a net without a file.
  const QString path = gui::FromCp932(path_);
  // Takes the part after the last slash: /nets/daily gives daily, and a path without a slash is
  // used whole.
  const QString name = path.isEmpty() ? QStringLiteral("新規作成") : path.section(QLatin1Char('/'), -1);
  return QStringLiteral("%1 - [%2]").arg(QString::fromUtf8(kProductTitle), name);
}

void DesignerWindow::PrinterSetup() {
  // The set-up printer is kept for printing and the preview; a cancelled
  // set-up changes nothing.
  print_path_.Setup(this, QStringLiteral("ﾌﾟﾘﾝﾀの設定"));
}

void DesignerWindow::Preview() {
  // The preview's "倍率(&Z)..." closes it and starts it again, which asks
  // for the print zoom anew.
  constexpr int kZoomAgain = 1000;
  constexpr int kPrintNow = 1001;
  for (;;) {
    // Asked in each round, starting from the value accepted last; cancelling it leaves the preview
    // for good.
    if (!RunZoomDialog(true)) return;
    gui::PaperSetup paper;
    paper.doc_name = PrintJobName();
    // Lives outside the paint function, because the preview can render the pages several times and
    // the warning would come up each time.
    bool warned = false;  // message 86 once per preview
    const int result = print_path_.Preview(
        this, QStringLiteral("印刷ﾌﾟﾚﾋﾞｭｰ"), paper,
        [this, &warned](QPrinter& p) {
          PrintPages pages;
          PrintNet(p, doc_->model(), view_->layout(), view_->options(), printZoom_, gui::FromCp932(path_), &pages);
          if (pages.tooSmall && !warned) {
            warned = true;
            Message(86);
          }
        },
        [](QPrintPreviewDialog& d) {
          QToolBar* bar = d.findChild<QToolBar*>();
          auto* widget = d.findChild<QPrintPreviewWidget*>();
          // The buttons are found by type inside the framework's own dialog. Should either widget
          // be absent, the dialog keeps its usual tool bar.
          if (bar == nullptr || widget == nullptr) return;
          // Eight labelled buttons in place of the framework's icons.
          bar->clear();
          bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
          auto add = [&](const QString& text, const char* name, std::function<void()> run) {
            QAction* a = bar->addAction(text);
            a->setObjectName(QString::fromLatin1(name));
            QObject::connect(a, &QAction::triggered, &d, std::move(run));
            return a;
          };
          // done() closes the dialog with this code, and the work is done after Preview has
          // returned, not from within the open dialog. The codes 1000 and 1001 are well away from
          // 0 and 1, which QDialog uses for rejected and accepted.
          add(QStringLiteral("印刷(&P)..."), "printPages", [&d] { d.done(kPrintNow); });
          QAction* next = add(QStringLiteral("次ﾍﾟｰｼﾞ(&N)"), "nextPage",
                              [widget] { widget->setCurrentPage(widget->currentPage() + 1); });
          QAction* previous = add(QStringLiteral("前ﾍﾟｰｼﾞ(&V)"), "previousPage",
                                  [widget] { widget->setCurrentPage(widget->currentPage() - 1); });
          QAction* pages = add(QStringLiteral("2ﾍﾟｰｼﾞ(&T)"), "pageCount", {});
          QObject::connect(pages, &QAction::triggered, &d, [widget, pages] {
            const bool two = widget->viewMode() == QPrintPreviewWidget::SinglePageView;
            widget->setViewMode(two ? QPrintPreviewWidget::FacingPagesView : QPrintPreviewWidget::SinglePageView);
            pages->setText(two ? QStringLiteral("1ﾍﾟｰｼﾞ(&O)") : QStringLiteral("2ﾍﾟｰｼﾞ(&T)"));
          });
          add(QStringLiteral("ｽﾞｰﾑ ｲﾝ(&I)"), "zoomIn", [widget] { widget->zoomIn(); });
          add(QStringLiteral("ｽﾞｰﾑ ｱｳﾄ(&O)"), "zoomOut", [widget] { widget->zoomOut(); });
          add(QStringLiteral("倍率(&Z)..."), "printZoom", [&d] { d.done(kZoomAgain); });
          add(QStringLiteral("閉じる(&C)"), "closePreview", [&d] { d.reject(); });
          // Pages count from 1: on page 1 of 3 just the next button is enabled, and with a single
          // page neither is. The preview's signal repeats this, and one call by hand sets the
          // first state.
          auto follow = [widget, next, previous] {
            next->setEnabled(widget->currentPage() < widget->pageCount());
            previous->setEnabled(widget->currentPage() > 1);
          };
          QObject::connect(widget, &QPrintPreviewWidget::previewChanged, &d, follow);
          follow();
        });
    if (result == kPrintNow) {
      // Goes through the print command, so the zoom dialog comes up once more, filled with the
      // value the preview used.
      Run(kCmdPrint);
      return;
    }
    // Closing the preview ends the loop; the zoom button alone starts another round.
    if (result != kZoomAgain) return;
  }
}

void DesignerWindow::closeEvent(QCloseEvent* event) {
  if (!ConfirmSaveChanges()) {
    // An ignored close event keeps the window open, and no settings are written.
    event->ignore();
    return;
  }
  // WndPos is read back by move() (the frame's corner) and resize() (the
  // inside): write the same, and the normal place of a maximised window.
  const bool normal = !(isMaximized() || isMinimized() || isFullScreen());
  const QRect inside = normal ? geometry() : normalGeometry();
  // The distance from the frame's corner to the inside: with the inside at 108, 130 and the frame
  // at 100, 100 it is 8, 30. Taking it off gives 100, 100 as left and top, and an inside 800 wide
  // makes right 900, from which the constructor gets 800 again.
  const QPoint frame = geometry().topLeft() - pos();
  settings_.left = inside.left() - frame.x();
  settings_.top = inside.top() - frame.y();
  settings_.right = settings_.left + inside.width();
  settings_.bottom = settings_.top + inside.height();
  // Read from the widget, because a main window's own context menu can hide a tool bar without the
  // settings dialog taking part.
  settings_.toolBar = !findChild<QToolBar*>(QStringLiteral("tools"))->isHidden();
  // Without a settings path nothing is written, and the changes of this session end with the
  // window.
  if (!iniPath_.empty()) WriteDesignerSettings(iniPath_, settings_);
  event->accept();
}

}  // namespace designer
