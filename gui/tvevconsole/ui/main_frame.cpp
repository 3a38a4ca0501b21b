#include "gui/tvevconsole/ui/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QScrollBar>
#include <QSessionManager>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWhatsThis>

#include "gui/tvevconsole/ui/def_prop_dialog.h"
#include "gui/tvevconsole/ui/diagram_print.h"
#include "gui/tvevconsole/ui/env_dialog.h"
#include "gui/tvevconsole/ui/input_guard.h"
#include "gui/tvevconsole/ui/line_dialog.h"
#include "gui/tvevconsole/ui/server_dialogs.h"
#include "gui/tvevconsole/ui/tool_pictures.h"
#include "libs/common/evdef/icon_file.h"
#include "libs/tvdialogs/file_pickers.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace evconsole {
namespace {
using platform::gui::FromCp932;
using platform::gui::ToCp932;
}  // namespace

void BindIcons(CDLLProc& host, CMapIconRes& icons) {
  host.has_first_icon = [&host, &icons](const std::string& file) {
    QIcon first;
    return icons.Get(IconPathOf(host, file), 0, &first) == CMapIconRes::Result::kOk;
  };
}

std::string IconPathOf(const CDLLProc& host, const std::string& file) {
  // The name stays as given where it holds a folder.
  return file.find('/') == std::string::npos ? host.ModuleDir() + file : file;
}

CMainFrame::CMainFrame(CDLLProc& host, platform::gui::Effects& effects, FrameOptions options, QWidget* parent)
    : QMainWindow(parent),
      host_(host),
      effects_(effects),
      options_(std::move(options)),
      prompts_(effects),
      icons_(options_.icons ? *options_.icons : own_icons_) {
  prompts_.SetOwner(this);
  show_names = options_.settings.disp_name == 1;
  link_ = std::make_unique<CCommuServ>(options_.transport, options_.me, &prompts_);
  // The window's calls to the server run on a thread of their own; the
  // window waits painting, taking no input, and hears their progress.
  IoRunner io;
  io.run = [this](const std::function<void()>& work) { OffGui(work); };
  io.post = [this](std::function<void()> f) { calls_.Post(std::move(f)); };
  link_->SetIoRunner(std::move(io));
  EditHooks hooks;
  hooks.edit_box = [this](CBoxItemProp& b, bool editable, bool is_new) { return EditBox(b, editable, is_new); };
  hooks.edit_line = [this](CLineItemProp& l, const CBoxItemProp& s, bool editable) { return EditLine(l, s, editable); };
  hooks.has_required = [this](const CBoxItemProp& b) {
    return host_.FindBoxDll(b.def.kind, b.def.type) ? host_.HasRequired(b) : true;
  };
  hooks.known_type = [this](int kind, int type) { return host_.FindBoxDll(kind, type) != nullptr; };
  hooks.learn_extra = [this](CBoxItemProp& b) { host_.LearnExtraData(&b); };
  hooks.name_extra = [this](CBoxItemProp& b, const std::string& name) { host_.NameExtraData(&b, name); };
  doc_ = std::make_unique<CSigDeskClientDoc>(*link_, prompts_, hooks, options_.me);
  doc_->on_new_definition = [this](CEveDrivData& d) {
    d.SetHeaderSettings(options_.settings.version, options_.settings.application);
  };

  scene_ = new DiagramScene([this](const CBoxItemProp& b) { return IconOf(b); }, &show_names, this);
  scene_->move_offset = [this]() -> std::optional<Point> {
    if (!keys_ || keys_->GetMode() != CKeyAct::kMoving) return std::nullopt;
    return keys_->MoveOffset();
  };
  CEveDrivView::Hooks vh;
  vh.can_edit = [this] { return doc_->Current() && doc_->Current()->IsEditing() && doc_->HasUpdateRight(); };
  vh.box_properties = [this] {
    if (doc_->Current()) doc_->Current()->EditBoxProperties(false);
  };
  vh.line_properties = [this] {
    if (doc_->Current()) doc_->Current()->EditLineProperties();
  };
  vh.cut = [this] { doc_->Cut(); };
  vh.context_menu = [this](int kind, QPoint at) { ContextMenu(kind, at); };
  vh.key_moving = [this] { return keys_ && keys_->GetMode() >= CKeyAct::kMoveStarted; };
  vh.commit_key_move = [this](Point at) { CommitKeyMoveAt(at); };
  vh.end_key_move = [this] {
    if (keys_) keys_->EndMode();
    scene_->update();
    UpdateCommands();
  };
  vh.key = [this](Key key, bool shift) {
    if (keys_) keys_->OnKeyDown(key, shift);
    UpdateCommands();
  };
  view_ = new CEveDrivView(scene_, vh);
  active_pane_ = view_;
  tree_ = new CEDrivTreeView(*doc_);
  log_ = new CSigDeskLogView;
  log_->SetRowLimit(int(options_.settings.log_row_max));
  ApplyLogSettings();
  log_->show_box = [this](std::uint32_t id, int box) {
    tree_->SelectDef(id);
    doc_->ShowBox(id, box);
  };
  // The tree and the diagram side by side above, the log below across the
  // window; the tree pane as it was left (200 by 500 without a setting).
  const ConsoleSettings& set = options_.settings;
  const bool sized = set.tree_cx >= 1 && set.tree_cy >= 1;
  const int tree_cx = sized ? set.tree_cx : 200, tree_cy = sized ? set.tree_cy : 500;
  inner_ = new QSplitter(Qt::Horizontal);
  inner_->addWidget(tree_);
  inner_->addWidget(view_);
  inner_->setStretchFactor(1, 1);
  inner_->setSizes({tree_cx, std::max(1, 1180 - tree_cx)});
  outer_ = new QSplitter(Qt::Vertical);
  outer_->addWidget(inner_);
  outer_->addWidget(log_);
  outer_->setStretchFactor(0, 0);  // the log takes the rest of the height
  outer_->setStretchFactor(1, 1);
  outer_->setSizes({tree_cy, std::max(0, 760 - tree_cy)});
  setCentralWidget(outer_);
  for (int i = 0; i < 4; ++i)
    if (set.log_columns[i] != 0) log_->setColumnWidth(i, set.log_columns[i]);

  DocListener& dl = doc_->listener;
  // The tree puts each new definition in its place: a list load sorts
  // nothing per definition.
  dl.def_added = [this](std::uint32_t id) { tree_->AddDef(id); };
  dl.def_removed = [this](std::uint32_t id) { tree_->RemoveDef(id); };
  dl.def_changed = [this](std::uint32_t id) {
    tree_->UpdateDef(id);
    if (doc_->Current() && doc_->Current()->id() == id) {
      scene_->update();
      UpdateStatus();
    }
    UpdateCommands();
  };
  dl.def_renumbered = [this](std::uint32_t from, std::uint32_t to) { tree_->Renumber(from, to); };
  dl.current_changed = [this](CEveDrivData* d) { ShowCurrent(d); };
  dl.show_point = [this](Point p) { ScrollToShow(p); };
  dl.progress_shown = [this](std::size_t count) { ShowProgress(count); };
  dl.progress_step = [this](std::size_t done) {
    if (progress_bar_) progress_bar_->setValue(int(done));
  };
  dl.progress_hidden = [this] {
    delete progress_;
    progress_ = nullptr;
    progress_bar_ = nullptr;
  };
  tree_->selected = [this](std::uint32_t id) { doc_->SelectDef(id); };
  tree_->context_menu = [this](bool on_definition, QPoint global) { TreeMenu(on_definition, global); };
  tree_->open_properties = [this] { Run(kCmdDefProperties); };
  tree_->renamed = [this](std::uint32_t id, const QString& name) {
    doc_->SelectDef(id);
    if (!doc_->Rename(ToCp932(name))) tree_->UpdateDef(id);
  };

  // Every plug-in's first icon, as binding it takes it: what a box shows
  // when its own icon cannot be had.
  for (const auto* list : {&host_.EventBoxes(), &host_.ActionBoxes()})
    for (const CBoxDllAddr& b : *list) {
      QIcon first;
      icons_.Get(IconPath(b.file), 0, &first);
    }
  BuildMenus();
  // Panes: the revision, the box count and the state of the current
  // definition, and the clock (every 5 seconds).
  status_rev_ = new QLabel;
  status_boxes_ = new QLabel;
  status_state_ = new QLabel;
  status_clock_ = new QLabel;
  for (QLabel* l : {status_rev_, status_boxes_, status_state_, status_clock_}) {
    l->setMinimumWidth(90);
    statusBar()->addPermanentWidget(l);
  }
  UpdateStatus();
  // The clock shows zeros until the first connection starts its timer.
  status_clock_->setText(QStringLiteral("0000年00月00日 00:00"));
  connect(&clock_timer_, &QTimer::timeout, this, [this] { UpdateClock(); });
  statusBar()->setVisible(options_.settings.status_bar == 1);
  setWindowTitle(QStringLiteral("TAVO/tvevconsole"));
  setAcceptDrops(true);
  // The window where it was left, unless that rectangle is empty or off
  // the top or left of the screen.
  // A rectangle with swapped corners is set right first.
  const int* w = options_.settings.window;
  const int left = std::min(w[0], w[2]), top = std::min(w[1], w[3]);
  const int right = std::max(w[0], w[2]), bottom = std::max(w[1], w[3]);
  if (right > left && bottom > top && left >= 0 && top >= 0) setGeometry(left, top, right - left, bottom - top);
  else resize(1180, 760);

  if (options_.start_workers) {
    keep_alive_ = std::make_unique<KeepAlive>(options_.transport, options_.me);
    log_poll_ =
        std::make_unique<LogPoll>(options_.transport, options_.me, [this](std::string text, std::uint32_t rows) {
          log_calls_.Post([this, text = std::move(text), rows] { TakeLogRows(text, rows); });
        });
    // A background exchange's first failure after a success is shown as
    // the window's own would be, on the window's thread.
    auto tell = [this](platform::gui::CallWorker& calls) {
      return [this, &calls](std::uint32_t code) {
        calls.Post([this, code] {
          if (!stopping_) link_->ShowServerError(code);
        });
      };
    };
    keep_alive_->failures.told = tell(keep_alive_calls_);
    log_poll_->failures.told = tell(log_calls_);
    connect(&log_timer_, &QTimer::timeout, this, [this] {
      if (options_.settings.update_log == 1) PollLogNow(false);
    });
    connect(&edit_timer_, &QTimer::timeout, this, [this] {
      // No definition in edit here: the keep-alive is not woken.
      std::vector<std::uint32_t> ids = doc_->CollectEditingIds();
      if (ids.empty()) return;
      keep_alive_calls_.Submit([this, ids = std::move(ids)] {
        if (!stopping_) keep_alive_->SendNow(ids);
      });
    });
  }
  // No timer runs before the first connection (StartTimers).
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // The pane the focus went into is the active one.
    for (QWidget* pane : {static_cast<QWidget*>(tree_), static_cast<QWidget*>(view_), static_cast<QWidget*>(log_)})
      if (now && (now == pane || pane->isAncestorOf(now))) active_pane_ = pane;
    UpdateCommands();
  });
  // The keys while a label is edited, and context help (eventFilter).
  qApp->installEventFilter(this);
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { SessionEnding(); });
  UpdateCommands();
}

CMainFrame::~CMainFrame() {
  // Focus changes while the window goes would reach members already gone.
  disconnect(qApp, nullptr, this, nullptr);
  qApp->removeEventFilter(this);
  log_timer_.stop();
  edit_timer_.stop();
  clock_timer_.stop();
  StopBackground();
  scene_->SetDefinition(nullptr);
  // The views go while the document they show is still here, and tell it
  // nothing more.
  tree_->selected = nullptr;
  tree_->renamed = nullptr;
  delete takeCentralWidget();
}

void CMainFrame::BuildMenus() {
  using platform::gui::CommandSpec;
  auto S = [](const char* s) { return QString::fromUtf8(s); };
  auto K = [](const char* k) { return QKeySequence(QString::fromLatin1(k)); };
  // Texts as the menus show them, the prompt of the status bar and the
  // tool tip; the keys of the window.
  table_ = platform::gui::CommandTable{
      {kCmdReconnect, S("再接続(&C)..."), S("他ｻｰﾊﾞへ接続"), S("再接続")},
      {kCmdNew, S("新規作成(&N)\tCTRL+N"), S("新規にｲﾍﾞﾝﾄ定義を作成"), S("新規ｲﾍﾞﾝﾄ定義"), {K("Ctrl+N")}},
      {kCmdSave, S("保存(&S)"), S("ｲﾍﾞﾝﾄ定義を保存"), S("ｲﾍﾞﾝﾄ定義保存")},
      {kCmdDelete, S("削除(&D)"), S("ｲﾍﾞﾝﾄ定義を削除"), S("ｲﾍﾞﾝﾄ定義削除")},
      {kCmdRename, S("名前の変更(&M)"), S("ｲﾍﾞﾝﾄ定義の名前を変更"), S("ｲﾍﾞﾝﾄ定義名変更")},
      {kCmdImport, S("ｲﾝﾎﾟｰﾄ(&I)..."), S("他ｻｰﾊﾞよりｲﾍﾞﾝﾄ定義をｲﾝﾎﾟｰﾄ"), S("ｲﾍﾞﾝﾄ定義をｲﾝﾎﾟｰﾄ")},
      {kCmdExport, S("ｴｸｽﾎﾟｰﾄ(&X)..."), S("他ｻｰﾊﾞへｲﾍﾞﾝﾄ定義をｴｸｽﾎﾟｰﾄ")},
      {kCmdExit, S("ｱﾌﾟﾘｹｰｼｮﾝの終了(&X)"), S("TAVO/tvevconsoleを終了します"), S("終了")},
      {kCmdRefresh,
       S("最新の情報に更新(&N)\tCTRL+R"),
       S("登録ｲﾍﾞﾝﾄ定義情報等を更新"),
       S("登録ｲﾍﾞﾝﾄ定義情報更新"),
       {K("Ctrl+R"), QKeySequence(Qt::Key_F5)}},
      {kCmdRunFromStart, S("先頭から実行(&T)"), S("ｲﾍﾞﾝﾄ定義を先頭から実行"), S("ｲﾍﾞﾝﾄ定義先頭実行")},
      {kCmdRunFromMiddle, S("途中から実行(&H)"), S("ｲﾍﾞﾝﾄ定義を途中から実行"), S("ｲﾍﾞﾝﾄ定義途中実行")},
      {kCmdStop, S("停止(&B)"), S("ｲﾍﾞﾝﾄ定義を停止"), S("ｲﾍﾞﾝﾄ定義停止")},
      {kCmdEdit, S("編集(&E)"), S("ｲﾍﾞﾝﾄ定義状態を編集可能に変更"), S("ｲﾍﾞﾝﾄ定義編集"), {}, {}, true},
      {kCmdRedisplay, S("再表示(&R)"), S("実行中ｲﾍﾞﾝﾄ定義を再表示"), S("ｲﾍﾞﾝﾄ定義再表示")},
      {kCmdDefProperties, S("プロパティ(&P)..."), S("ｲﾍﾞﾝﾄ定義ﾌﾟﾟﾛﾊﾟﾃｨ表示")},
      {kCmdItemProperties, S("プロパティ(&R)..."), S("ｱｲﾃﾑﾌﾟﾛﾊﾟﾃｨを表示"), S("ｱｲﾃﾑﾌﾟﾛﾊﾟﾃｨ表示")},
      {kCmdRunNow, S("即時実行(&E)"), S("ｱｸｼｮﾝを即時実行します"), S("ｱｸｼｮﾝ即時実行")},
      {kCmdBoxValid, S("有効/無効(&V)"), S("ﾎﾞｯｸｽの有効・無効を切り替え")},
      {kCmdForce, S("強制遷移(&T)"), S("ｲﾍﾞﾝﾄ待ちﾎﾞｯｸｽを強制遷移"), S("ｲﾍﾞﾝﾄ強制遷移")},
      {kCmdAnd, S("AND条件(&A)"), S("遷移条件をANDに変更")},
      {kCmdOr, S("OR条件(&O)"), S("遷移条件をORに変更")},
      {kCmdUndo, S("元に戻す(&U)\tCTRL+Z"), S("直前に行った動作を元に戻す"), S("元に戻す")},
      {kCmdCut, S("切り取り(&T)\tCTRL+X"), S("選択対象を切り取って保存"), S("切り取り")},
      {kCmdCopy, S("ｺﾋﾟｰ(&C)\tCTRL+C"), S("選択対象をｺﾋﾟｰ"), S("ｺﾋﾟｰ")},
      {kCmdPaste, S("貼り付け(&P)\tCTRL+V"), S("ｺﾋﾟｰ内容を貼り付け"), S("貼り付け")},
      {kCmdDeleteSel, S("削除(&D)\tDEL"), S("選択対象を削除"), S("削除"), {QKeySequence(Qt::Key_Delete)}},
      {kCmdSelectAll, S("全て選択(&A)\tCTRL+A"), S("ﾋﾞｭｰ内すべてのｱｲﾃﾑを選択"), S("すべて選択"), {K("Ctrl+A")}},
      {kCmdMove, S("移動(&M)"), S("選択ﾎﾞｯｸｽを移動"), S("移動")},
      {kCmdCreateLine, S("論理線作成(&L)"), S("論理線を作成"), S("論理線作成")},
      {kCmdLineDeleteMode,
       S("論理線任意削除(&E)"),
       S("ﾀﾞﾌﾞﾙｸﾘｯｸした任意の論理線を削除"),
       S("論理線の任意削除"),
       {},
       {},
       true},
      {kCmdBoxNames, S("ﾎﾞｯｸｽ名(&B)"), S("ﾎﾞｯｸｽ名の表示/非表示"), S("ﾎﾞｯｸｽ名の表示切替"), {}, {}, true},
      {kCmdToolBar, S("ﾂｰﾙ ﾊﾞｰ(&T)"), S("ﾂｰﾙ ﾊﾞｰの表示/非表示"), S("ﾂｰﾙ ﾊﾞｰの表示/非表示"), {}, {}, true},
      {kCmdStatusBar, S("ｽﾃｰﾀｽ ﾊﾞｰ(&S)"), S("ｽﾃｰﾀｽ ﾊﾞｰの表示/非表示"), S("ｽﾃｰﾀｽ ﾊﾞｰの表示/非表示"), {}, {}, true},
      {kCmdHelpTopics, S("ﾄﾋﾟｯｸの検索(&H)"), S("ﾍﾙﾌﾟ ﾄﾋﾟｯｸの一覧を表示"), S("ﾍﾙﾌﾟ ﾄﾋﾟｯｸ")},
      {kCmdHelp, S("ﾍﾙﾌﾟ"), S("ﾍﾙﾌﾟを表示"), S("ﾍﾙﾌﾟ"), {QKeySequence(Qt::Key_F1)}},
      {kCmdContextHelp, S("ﾍﾙﾌﾟ"), S("ｸﾘｯｸした項目のﾍﾙﾌﾟを表示"), S("ﾍﾙﾌﾟ"), {K("Shift+F1")}},
      {kCmdNextPane,
       S("次のﾍﾟｲﾝ"),
       S("次のｳｨﾝﾄﾞｳ ﾍﾟｲﾝに切り替え"),
       S("次のﾍﾟｲﾝ"),
       {QKeySequence(Qt::Key_F6), QKeySequence(Qt::Key_Tab)}},
      {kCmdPreviousPane,
       S("前のﾍﾟｲﾝ"),
       S("前のｳｨﾝﾄﾞｳ ﾍﾟｲﾝに切り替え"),
       S("前のﾍﾟｲﾝ"),
       {K("Shift+F6"), K("Shift+Tab"), QKeySequence(Qt::Key_Backtab), QKeySequence(Qt::SHIFT | Qt::Key_Backtab)}},
      {kCmdEditCopy, S("ｺﾋﾟｰ"), S("選択対象をｺﾋﾟｰ"), S("ｺﾋﾟｰ"), {K("Ctrl+C"), K("Ctrl+Ins")}},
      {kCmdEditCut, S("切り取り"), S("選択対象を切り取って保存"), S("切り取り"), {K("Ctrl+X"), K("Shift+Del")}},
      {kCmdEditPaste, S("貼り付け"), S("ｺﾋﾟｰ内容を貼り付け"), S("貼り付け"), {K("Ctrl+V"), K("Shift+Ins")}},
      {kCmdEditUndo, S("元に戻す"), S("直前に行った動作を元に戻す"), S("元に戻す"), {K("Ctrl+Z"), K("Alt+Backspace")}},
      {kCmdEnv, S("ｸﾗｲｱﾝﾄ環境設定(&E)..."), S("ｸﾗｲｱﾝﾄの環境を設定"), S("ｸﾗｲｱﾝﾄト環境設定")},
      {kCmdPrint, S("印刷(&P)...\tCTRL+P"), S("選択ｲﾍﾞﾝﾄ定義を印刷"), S("印刷"), {K("Ctrl+P")}},
      {kCmdPrintPreview, S("印刷ﾌﾟﾚﾋﾞｭｰ(&V)"), S("ﾌﾙ ｽｸﾘｰﾝでｲﾒｰｼﾞを表示"), S("印刷ﾌﾟﾚﾋﾞｭｰ")},
      {kCmdPrintSetup, S("ﾌﾟﾘﾝﾀの設定(&R)..."), S("ﾌﾟﾘﾝﾀおよびﾌﾟﾘﾝﾀの接続設定を変更"), S("ﾌﾟﾘﾝﾀの設定")},
  };
  for (const CBoxDllAddr& b : host_.EventBoxes())
    table_.Add({host_.CommandOf(b.kind, b.type), FromCp932(b.name), FromCp932(b.name)});
  for (const CBoxDllAddr& b : host_.ActionBoxes())
    table_.Add({host_.CommandOf(b.kind, b.type), FromCp932(b.name), FromCp932(b.name)});
  actions_ = std::make_unique<platform::gui::CommandActions>(table_, this, [this](int id) { Run(id); });
  using platform::gui::MenuSpec;
  menuBar()->addMenu(
      actions_->BuildMenu(MenuSpec{S("ﾌｧｲﾙ(&F)"),
                                   {kCmdReconnect, 0, kCmdNew, 0, kCmdSave, kCmdDelete, kCmdRename, kCmdImport, 0,
                                    kCmdPrint, kCmdPrintPreview, kCmdPrintSetup, 0, kCmdExit}},
                          this));
  QMenu* op = actions_->BuildMenu(MenuSpec{S("操作(&A)"), {kCmdRefresh, 0}}, this);
  QMenu* run = run_menu_ = op->addMenu(S("実行(&A)"));
  actions_->Fill(run, {kCmdRunFromStart, kCmdRunFromMiddle});
  actions_->Fill(op, {kCmdStop, kCmdEdit, kCmdRedisplay});
  menuBar()->addMenu(op);
  menuBar()->addMenu(actions_->BuildMenu(MenuSpec{S("編集(&E)"),
                                                  {kCmdUndo, 0, kCmdCut, kCmdCopy, kCmdPaste, kCmdDeleteSel, 0,
                                                   kCmdMove, 0, kCmdCreateLine, kCmdLineDeleteMode}},
                                         this));
  menuBar()->addMenu(actions_->BuildMenu(MenuSpec{S("表示(&V)"), {kCmdToolBar, kCmdStatusBar, 0, kCmdBoxNames}}, this));
  menuBar()->addMenu(actions_->BuildMenu(MenuSpec{S("ｵﾌﾟｼｮﾝ(&O)"), {kCmdEnv}}, this));
  menuBar()->addMenu(actions_->BuildMenu(MenuSpec{S("ﾍﾙﾌﾟ(&H)"), {kCmdHelpTopics}}, this));
  // The keys without a menu item: the window's actions.
  for (int id : {kCmdSelectAll, kCmdNextPane, kCmdPreviousPane, kCmdHelp, kCmdContextHelp, kCmdEditCopy, kCmdEditCut,
                 kCmdEditPaste, kCmdEditUndo})
    actions_->Action(id);
  QToolBar* bar = tool_bar_ = addToolBar(S("ﾂｰﾙ ﾊﾞｰ"));
  bar->setObjectName(QStringLiteral("tool_bar"));
  bar->setIconSize(QSize(kToolPictureSide, kToolPictureSide));
  bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  const std::vector<int> tools = {
      kCmdNew,           kCmdSave, kCmdDelete,     kCmdRename,         0, kCmdRefresh, 0,        kCmdRunFromStart,
      kCmdRunFromMiddle, kCmdStop, kCmdEdit,       kCmdRedisplay,      0, kCmdCut,     kCmdCopy, kCmdPaste,
      kCmdUndo,          0,        kCmdCreateLine, kCmdLineDeleteMode, 0, kCmdPrint,   0,        kCmdContextHelp};
  actions_->Fill(bar, tools);
  for (int id : tools)
    if (QAction* a = id ? actions_->Action(id) : nullptr) {
      a->setIcon(ToolPicture(id));
      a->setIconVisibleInMenu(false);
    }
  bar->setVisible(options_.settings.tool_bar == 1);
  actions_->SetChecked(kCmdBoxNames, show_names);
  actions_->SetChecked(kCmdToolBar, options_.settings.tool_bar == 1);
  actions_->SetChecked(kCmdStatusBar, options_.settings.status_bar == 1);
}

void CMainFrame::OffGui(const std::function<void()>& work) {
  // The wait cursor shows for the whole exchange with the server.
  struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  } wait;
  calls_.Await(work);
}

std::vector<std::string> CMainFrame::Discover() {
  // The server link's progress dialog stands for the time of the search,
  // unless an exchange already shows it.
  const bool shown_here = progress_ == nullptr;
  if (shown_here) ShowProgress(0);
  std::vector<std::string> names;
  OffGui([&] { names = options_.discover ? options_.discover() : host_.Discover(); });
  if (shown_here) {
    delete progress_;
    progress_ = nullptr;
    progress_bar_ = nullptr;
  }
  return names;
}

int CMainFrame::MenuFormOf(int key_command) { return evconsole::MenuFormOf(key_command); }

void CMainFrame::ActivatePane(QWidget* pane) {
  active_pane_ = pane;
  pane->setFocus(Qt::ShortcutFocusReason);
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* e) {
  // While a definition's label is edited every key goes to its edit, none
  // to the window's shortcuts.
  if (e->type() == QEvent::ShortcutOverride && watched->isWidgetType() && tree_->EditingLabel() &&
      tree_->isAncestorOf(static_cast<QWidget*>(watched))) {
    e->accept();
    return true;
  }
  // Context help: a click's help event, passed up to the window by every
  // pane, opens the help's contents once.
  if (e->type() == QEvent::WhatsThis && watched == this) {
    effects_.OpenHelp({FromCp932(host_.help_file_path), 0});
    // Not taken as the item's own help: the mode ends with the click.
    e->ignore();
    return true;
  }
  return QMainWindow::eventFilter(watched, e);
}

ConsoleCommandState CMainFrame::CommandState() const {
  return ReadCommandState(*doc_, view_->hasFocus(), active_pane_ == view_, view_->Idle(), keys_.get());
}

bool CMainFrame::Enabled(int id) const { return ConsoleCommandEnabled(id, CommandState()); }

void CMainFrame::UpdateCommands() {
  const ConsoleCommandState state = CommandState();
  actions_->Apply([&](int id) { return ConsoleCommandEnabled(id, state); });
  // The run submenu with its two commands.
  run_menu_->menuAction()->setEnabled(doc_->CanRun());
  bool checked = false;
  doc_->GetEditCheck(&checked);
  actions_->SetChecked(kCmdEdit, checked);
  actions_->SetChecked(kCmdLineDeleteMode, view_->line_delete_mode);
  actions_->SetChecked(kCmdBoxNames, show_names);
  actions_->SetChecked(kCmdToolBar, !tool_bar_->isHidden());
  actions_->SetChecked(kCmdStatusBar, options_.settings.status_bar == 1);
}

void CMainFrame::Run(int id) {
  // The editing keys act as the menu's commands, in the diagram pane with
  // an idle mouse.
  if (const int menu = MenuFormOf(id)) {
    if (!Enabled(id)) return;
    id = menu;
  }
  CSigDeskClientDoc& d = *doc_;
  CEveDrivData* c = d.Current();
  if (id >= kFirstBoxCommand && id <= kLastBoxCommand) {
    if (const CBoxDllAddr* b = host_.GetBoxFromCmd(id); b && c)
      c->AddNewBox(b->kind, b->type,
                   host_.DefaultName(b->kind, b->type).empty() ? b->name : host_.DefaultName(b->kind, b->type));
  }
  switch (id) {
    case kCmdReconnect: Reconnect(); break;
    case kCmdImport: {
      CConnectDialog choose(
          QStringLiteral("接続ｻｰﾊﾞ設定"), options_.settings.servers, CCommuServ::GetServerName(),
          [this] { return Discover(); }, this);
      choose.warn = [this](const QString& why) { prompts_.Error(ToCp932(why)); };
      if (effects_.RunDialog(choose) != QDialog::Accepted || choose.server().empty()) break;
      std::vector<std::string> names;
      if (!d.EnumDefsOn(choose.server(), &names)) break;
      CEDrivImportDialog pick(FromCp932(choose.server()), names, this);
      if (effects_.RunDialog(pick) != QDialog::Accepted) break;
      for (int i : pick.selection()) d.ImportDef(choose.server(), names[std::size_t(i)]);
      tree_->Sort();
      break;
    }
    case kCmdExport: {
      if (!c) break;
      CConnectDialog choose(
          QStringLiteral("ｴｸｽﾎﾟｰﾄ先"), options_.settings.servers, CCommuServ::GetServerName(),
          [this] { return Discover(); }, this);
      choose.warn = [this](const QString& why) { prompts_.Error(ToCp932(why)); };
      if (effects_.RunDialog(choose) == QDialog::Accepted && !choose.server().empty())
        d.ExportDefs(choose.server(), {c->id()});
      break;
    }
    case kCmdNew:
      // The new definition is selected and its label edited, so that the
      // user names it.
      if (d.NewDef()) {
        tree_->SelectDef(d.Current()->id());
        if (QTreeWidgetItem* i = tree_->ItemOf(d.Current()->id())) tree_->editItem(i, 0);
      }
      break;
    case kCmdSave: d.Save(); break;
    case kCmdDelete: d.Delete(); break;
    case kCmdRename:
      if (c)
        if (QTreeWidgetItem* i = tree_->ItemOf(c->id())) tree_->editItem(i, 0);
      break;
    case kCmdRefresh:
      d.LoadDefList(true);
      tree_->Sort();
      PollLogSoon();
      break;
    case kCmdRunFromStart:
      d.Run(0);
      PollLogSoon();
      break;
    case kCmdRunFromMiddle:
      d.Run(1);
      PollLogSoon();
      break;
    case kCmdStop:
      d.Stop();
      PollLogSoon();
      break;
    case kCmdEdit: d.ToggleEdit(); break;
    case kCmdRedisplay: d.Redisplay(); break;
    case kCmdItemProperties:
      if (c && c->SelMode() == kSelLine) c->EditLineProperties();
      else if (c) c->EditBoxProperties(false);
      break;
    case kCmdDefProperties:
      if (c) {
        CEDrivPropDialog dialog(*c, d.Map(), c->IsEditing(), options_.me.user, options_.me.computer, host_.Common(),
                                this);
        dialog.warn = [this](const QString& why) { prompts_.Warn(ToCp932(why)); };
        if (effects_.RunDialog(dialog) == QDialog::Accepted && c->IsEditing()) {
          ApplyForm(dialog.form(), c);
        }
      }
      break;
    case kCmdRunNow:
      d.RunActionNow();
      PollLogSoon();
      break;
    case kCmdBoxValid: d.ChangeBoxValid(); break;
    case kCmdForce: d.ForceTransition(); break;
    case kCmdAnd:
      if (c) c->SetSelectedLineRule(1);
      break;
    case kCmdOr:
      if (c) c->SetSelectedLineRule(0);
      break;
    case kCmdUndo:
      if (c) c->UndoLast();
      break;
    case kCmdCut: d.Cut(); break;
    case kCmdCopy: d.Copy(); break;
    case kCmdPaste: d.Paste(); break;
    case kCmdDeleteSel:
      if (c) c->DeleteSelection(false);
      break;
    case kCmdSelectAll:
      if (c && view_->Idle() && (!keys_ || keys_->GetMode() < CKeyAct::kMoveStarted)) c->SelectAll();
      break;
    case kCmdContextHelp:
      // The next click opens the help's contents, whatever it is on.
      QWhatsThis::enterWhatsThisMode();
      break;
    case kCmdMove:
      if (keys_) keys_->StartMove();
      view_->setFocus();
      break;
    case kCmdCreateLine: view_->StartLineMode(); break;
    case kCmdLineDeleteMode: view_->line_delete_mode = !view_->line_delete_mode; break;
    case kCmdToolBar:
      // From the bar as shown: the window's own bar menu may have hidden it.
      options_.settings.tool_bar = tool_bar_->isHidden() ? 1 : 0;
      tool_bar_->setVisible(options_.settings.tool_bar == 1);
      break;
    case kCmdStatusBar:
      options_.settings.status_bar = options_.settings.status_bar == 1 ? 0 : 1;
      statusBar()->setVisible(options_.settings.status_bar == 1);
      break;
    case kCmdHelpTopics:
    case kCmdHelp:
      // The console's help file, at its contents.
      effects_.OpenHelp({FromCp932(host_.help_file_path), 0});
      break;
    case kCmdNextPane:
    case kCmdPreviousPane: {
      // The cycle tree, diagram, log, from the active pane.
      QWidget* panes[] = {tree_, view_, log_};
      int at = 1;
      for (int i = 0; i < 3; ++i)
        if (panes[i] == active_pane_) at = i;
      ActivatePane(panes[(at + (id == kCmdNextPane ? 1 : 2)) % 3]);
      break;
    }
    case kCmdBoxNames:
      show_names = !show_names;
      options_.settings.disp_name = show_names ? 1 : 0;
      scene_->update();
      break;
    case kCmdEnv: {
      CEnvDialog dialog(options_.settings, host_.Common(), this);
      dialog.warn = [this](const QString& why) { prompts_.Warn(ToCp932(why)); };
      dialog.save = [this](const ConsoleSettings& s) {
        const bool saved = !options_.settings_file.empty() && s.SaveEnv(options_.settings_file);
        prompts_.Info(
            ToCp932(saved ? QStringLiteral("環境設定を保存しました") : QStringLiteral("環境設定の保存に失敗しました")));
      };
      QString why;
      const ConsoleSettings before = options_.settings;
      if (effects_.RunDialog(dialog) == QDialog::Accepted && dialog.Take(&options_.settings, &why)) {
        ApplyLogSettings();
        ApplyLogTimer(before);
      }
      break;
    }
    case kCmdPrint: PrintCurrent(); break;
    case kCmdPrintPreview: PreviewCurrent(); break;
    case kCmdPrintSetup: PrinterSetup(); break;
    case kCmdExit: close(); break;
    default: break;
  }
  UpdateStatus();
  UpdateCommands();
}

bool CMainFrame::PrinterSetup() {
  // A first set-up starts from the default printer; only an accepted
  // dialog changes the printer.
  return print_path_.Setup(this, QString::fromUtf8("ﾌﾟﾘﾝﾀの設定"));
}

bool CMainFrame::PrintCurrent() {
  printed_pages_ = 0;
  const CEveDrivData* c = doc_->Current();
  if (!c) return false;
  // The set-up printer, else the default printer (both through the print
  // dialog), else a PDF file on landscape paper.
  platform::gui::PaperSetup paper;
  paper.doc_name = FromCp932(c->name());
  paper.creator = QStringLiteral("tvevconsole");
  platform::gui::PrintTarget target =
      print_path_.Open(paper, [this] { return print_path_.ChoosePdf(this, QString::fromUtf8("印刷")); });
  if (!target) return false;
  if (target.pdf_file().isEmpty()) {
    QPrinter* printer = target.printer();
    printer->setFromTo(1, 1);
    QPrintDialog d(printer, this);
    d.setWindowTitle(QString::fromUtf8("印刷"));
    if (effects_.RunDialog(d) != QDialog::Accepted) return false;
    printed_pages_ = PrintDiagram(*printer, *scene_, *c, view_->logicalDpiX(), view_->logicalDpiY());
    return printed_pages_ > 0;
  }
  target.printer()->setPageOrientation(QPageLayout::Landscape);
  printed_pages_ = PrintDiagram(*target.device(), *scene_, *c, view_->logicalDpiX(), view_->logicalDpiY());
  if (printed_pages_ == 0) prompts_.Warn(ToCp932(QString::fromUtf8("印刷できませんでした。")));
  return printed_pages_ > 0;
}

bool CMainFrame::PreviewCurrent() {
  if (!doc_->Current()) return false;
  // A fresh printer on landscape paper, as the PDF file is printed.
  platform::gui::PaperSetup paper;
  paper.landscape = true;
  print_path_.Preview(this, QString::fromUtf8("印刷ﾌﾟﾚﾋﾞｭｰ"), paper, [this](QPrinter& p) {
    if (const CEveDrivData* shown = doc_->Current())
      printed_pages_ = PrintDiagram(p, *scene_, *shown, view_->logicalDpiX(), view_->logicalDpiY());
  });
  return true;
}

bool CMainFrame::ConnectTo(const std::string& server) {
  // The rights come from the named server; the shared server name changes
  // only once the user may use it.
  std::uint32_t rights = 0;
  if (!link_->GetSecurityInfo(&rights, server)) return false;
  if ((rights & 0x3) == 0) {
    prompts_.Warn(ToCp932(QStringLiteral("使用権限がありません")));
    return false;
  }
  const std::string before = CCommuServ::GetServerName();
  const std::uint32_t before_rights = doc_->rights;
  const bool had_server = !connected_.empty();
  CCommuServ::SetServerName(server);
  doc_->rights = rights;
  DropAllDefinitions();
  log_->ClearRows();
  bool listed = false;
  doc_->LoadDefList(false, &listed);
  if (!listed && had_server) {
    // The new server's list cannot be had: back to the one before.
    prompts_.Warn(
        ToCp932(QStringLiteral("再接続サーバのイベント定義用ディレクトリにイベント定義ファイルが存在しない可能性があり"
                               "ます、現サーバへ再接続します")));
    CCommuServ::SetServerName(before);
    doc_->rights = before_rights;
    DropAllDefinitions();
    bool again = false;
    doc_->LoadDefList(false, &again);
    tree_->Sort();
    if (!again) {
      prompts_.Show(ToCp932(QStringLiteral("現サーバへ再接続に失敗しました、クライアントを終了させてください")),
                    MessageKind::Error, Buttons::Ok);
      connected_.clear();
      UpdateTitle();
    } else {
      // Back on the server before: the log view was emptied for the new
      // one, so its result log is fetched again from the beginning, and
      // the timers start afresh as after any connection.
      UpdateTitle();
      PollLogNow(true);
      StartTimers();
    }
    UpdateCommands();
    return false;
  }
  if (!listed) {
    CCommuServ::SetServerName(before);
    doc_->rights = before_rights;
    UpdateCommands();
    return false;
  }
  // A definition that could not be read has shown its message; the others
  // are shown and the console stays connected.
  // In capitals, the second bytes of double-byte characters left alone.
  const std::string name = platform::UpperAscii(CCommuServ::GetServerName());
  connected_ = name;
  tree_->SetServer(FromCp932(name));
  tree_->Sort();
  options_.settings.AddServer(name);
  UpdateTitle();
  PollLogNow(true);
  StartTimers();
  UpdateCommands();
  return true;
}

void CMainFrame::StartTimers() {
  // Each connection sets the clock, the keep-alive and (while the log is
  // updated automatically) the log fetch afresh.
  clock_timer_.start(5000);
  if (!log_poll_) return;
  edit_timer_.start(Period(options_.settings.keep_alive_ms));
  if (options_.settings.update_log == 1) log_timer_.start(Period(options_.settings.log_interval_ms));
  else log_timer_.stop();
}

int CMainFrame::Period(std::uint32_t ms) {
  // A period below a second (0 in the settings file) would keep the
  // window busy firing: one second at least.
  return int(std::clamp<std::uint32_t>(ms, 1000, 0x7FFFFFFF));
}

const QTimer* CMainFrame::TimerOf(int timer) const {
  return timer == 10 ? &log_timer_ : timer == 11 ? &clock_timer_ : timer == 13 ? &edit_timer_ : nullptr;
}

int CMainFrame::TimerPeriod(int timer) const {
  const QTimer* t = TimerOf(timer);
  return t && t->isActive() ? t->interval() : 0;
}

int CMainFrame::TimerRemaining(int timer) const {
  const QTimer* t = TimerOf(timer);
  return t && t->isActive() ? t->remainingTime() : 0;
}

void CMainFrame::DropAllDefinitions() {
  // The line delete mode ends with the definitions it was used on.
  doc_->DeleteAllDefs();
  view_->line_delete_mode = false;
  UpdateCommands();
}

bool CMainFrame::ConnectServer(const std::string& arg_server) {
  const std::string server = arg_server.empty() ? SelectServer(1) : arg_server;
  return !server.empty() && ConnectTo(server);
}

bool CMainFrame::Reconnect() {
  if (!doc_->EndAllEdits(3)) return false;
  const std::string server = SelectServer(2);
  return !server.empty() && ConnectTo(server);
}

std::string CMainFrame::SelectServer(int mode) {
  CConnectDialog dialog(
      QStringLiteral("接続ｻｰﾊﾞ設定"), options_.settings.servers, "", [this] { return Discover(); }, this);
  dialog.warn = [this](const QString& why) { prompts_.Error(ToCp932(why)); };
  if (mode == 1) dialog.SetServer(FromCp932(options_.settings.before_server));
  else if (!options_.settings.servers.empty()) dialog.SetServer(FromCp932(options_.settings.servers.front()));
  if (effects_.RunDialog(dialog) != QDialog::Accepted) return "";
  return dialog.server();
}

void CMainFrame::UpdateTitle() {
  QString title = QStringLiteral("TAVO/tvevconsole");
  if (!connected_.empty()) title = QStringLiteral("%1 - %2 ").arg(title, FromCp932(connected_));
  if (!connected_.empty() && (doc_->rights & 0x100) == 0) title += QStringLiteral("(参照)");
  setWindowTitle(title);
}

void CMainFrame::ApplyLogSettings() {
  const ConsoleSettings& s = options_.settings;
  log_->SetRowLimit(int(s.log_row_max));
  log_->filter = LogFilter{s.log_filter, s.log_low, s.log_high, s.log_filter_date, options_.me.user};
}

void CMainFrame::ApplyLogTimer(const ConsoleSettings& before) {
  // Automatic updating off: no periodic fetch. Turned on, or its interval
  // changed: the fetch starts again with the interval. Else it runs on.
  const ConsoleSettings& s = options_.settings;
  if (s.update_log != 1) {
    log_timer_.stop();
    return;
  }
  if (!log_poll_) return;
  if (s.log_interval_ms != before.log_interval_ms || s.update_log != before.update_log)
    log_timer_.start(Period(s.log_interval_ms));
}

void CMainFrame::TraceLine(const std::string& line) const {
  if (options_.transport.trace) options_.transport.trace(line);
}

void CMainFrame::PollLogNow(bool full) {
  if (!log_poll_) return;
  if (!full) TraceLine("PostThreadMessage to LogThread");
  log_calls_.Submit([this, full] {
    if (!stopping_) (void)log_poll_->PollNow(full);
  });
}

void CMainFrame::PollLogSoon() {
  // A poll for what this console just did: when the last fetch is too
  // recent for one, once more as soon as it is not, rather than at the
  // log timer's next turn.
  if (!log_poll_) return;
  TraceLine("PostThreadMessage to LogThread");
  log_calls_.Submit(
      [this] {
        if (stopping_ || !log_poll_->PollNow(false)) return 0;
        return log_poll_->too_soon_by();
      },
      [this](int wait) {
        if (wait > 0) QTimer::singleShot(wait * 1000, this, [this] { PollLogNow(false); });
      });
}

void CMainFrame::StopBackground() {
  // The log poll first, then the keep-alive; each after the exchange it is
  // in. What waits in their queues is skipped, and nothing runs afterwards.
  stopping_ = true;
  log_calls_.Finish([] {});
  keep_alive_calls_.Finish([] {});
}

void CMainFrame::TakeLogRows(const std::string& text, std::uint32_t rows) {
  TraceLine("GetMessage from LogThread Update LogView");
  log_->AddLogRows(text, rows);
}

void CMainFrame::ShowCurrent(CEveDrivData* d) {
  // The definition leaving the view keeps where it was scrolled to.
  if (CEveDrivData* before = scene_->definition(); before && before != d && doc_->Map().Find(before->id()) == before)
    before->KeepScroll({view_->horizontalScrollBar()->value(), view_->verticalScrollBar()->value()});
  view_->ResetMode();
  // The definition leaving (still there) is heard no more.
  if (CEveDrivData* before = scene_->definition(); before && selection_token_) before->Unlisten(selection_token_);
  selection_token_ = 0;
  scene_->SetDefinition(d);
  keys_.reset();
  if (d) {
    KeyView kv;
    kv.scroll = [this] { return Point{view_->horizontalScrollBar()->value(), view_->verticalScrollBar()->value()}; };
    kv.scroll_to = [this](Point at) {
      view_->horizontalScrollBar()->setValue(at.x);
      view_->verticalScrollBar()->setValue(at.y);
    };
    kv.client_size = [this] { return Point{view_->viewport()->width(), view_->viewport()->height()}; };
    kv.open_properties = [this] { Run(kCmdItemProperties); };
    kv.open_menu = [this](Point cell) {
      ContextMenu(0, view_->viewport()->mapToGlobal(view_->mapFromScene(QPointF(cell.x, cell.y))));
    };
    kv.repaint = [this](Point a, Point b) {
      if (a == b) scene_->update();
      else scene_->update(QRectF(a.x, a.y, b.x - a.x, b.y - a.y));
    };
    kv.capture = [this](bool on) {
      if (on) view_->viewport()->setCursor(Qt::SizeAllCursor);
      else view_->ResetMode();
    };
    keys_ = std::make_unique<CKeyAct>(*d, std::move(kv));
  }
  const Point at = d ? d->kept_scroll() : Point{};
  view_->horizontalScrollBar()->setValue(std::max(view_->horizontalScrollBar()->minimum(), at.x));
  view_->verticalScrollBar()->setValue(std::max(view_->verticalScrollBar()->minimum(), at.y));
  if (d) {
    tree_->SelectDef(d->id());
    // What a selection allows; the box count.
    DefListener l;
    l.selection_changed = [this] { UpdateCommands(); };
    l.box_added = l.box_removed = [this](int) { UpdateStatus(); };
    l.reset = [this] { UpdateStatus(); };
    selection_token_ = d->Listen(std::move(l));
  }
  UpdateStatus();
  UpdateCommands();
}

void CMainFrame::UpdateStatus() {
  const CEveDrivData* d = doc_->Current();
  status_rev_->setText(QString::asprintf("Rev %04d", d ? d->save_count() : 0));
  status_boxes_->setText(QString::asprintf(" %03d", d ? int(d->Boxes().size()) : 0) + QStringLiteral("個"));
  QString state = QString(12, QChar(0x3000));  // full-width blanks without a definition
  if (d) {
    switch (d->State()) {
      case kStopped: state = d->IsEditing() ? QStringLiteral("編集中") : QStringLiteral("停止"); break;
      case kActive: state = QStringLiteral("実行中"); break;
      case kEditedElsewhere: state = QStringLiteral("他ﾕｰｻﾞ編集中"); break;
      case kNew: state = QStringLiteral("編集中"); break;
      default: state.clear(); break;
    }
  }
  status_state_->setText(state);
}

void CMainFrame::ShowProgress(std::size_t count) {
  // "Talking to the server", its bar once the number of definitions is known.
  if (!progress_) {
    progress_ = new QDialog(this);
    progress_->setWindowTitle(QStringLiteral("イベントマネージャ - 情報取得中"));
    auto* box = new QVBoxLayout(progress_);
    box->addWidget(new QLabel(QStringLiteral("ｻｰﾊﾞと通信中です")));
    progress_bar_ = new QProgressBar;
    progress_bar_->setVisible(false);
    box->addWidget(progress_bar_);
    progress_->setModal(false);
    progress_->show();
  }
  if (count > 0) {
    progress_bar_->setRange(0, int(count));
    progress_bar_->setValue(0);
    progress_bar_->setVisible(true);
  }
}

void CMainFrame::SessionEnding() {
  doc_->EndAllEdits(2);
  options_.settings.tool_bar = tool_bar_->isVisible() ? 1 : 0;
  log_timer_.stop();
  edit_timer_.stop();
  StopBackground();
}

void CMainFrame::ScrollToShow(Point p) {
  // On each axis where the point lies outside the view, scroll so that it
  // is the view's left or top edge.
  QScrollBar* h = view_->horizontalScrollBar();
  QScrollBar* v = view_->verticalScrollBar();
  const QPoint client = view_->mapFromScene(QPointF(p.x, p.y));
  if (client.x() < 0 || client.x() >= view_->viewport()->width()) h->setValue(p.x);
  if (client.y() < 0 || client.y() >= view_->viewport()->height()) v->setValue(p.y);
}

QStringList CMainFrame::StatusTexts() const {
  return {status_rev_->text(), status_boxes_->text(), status_state_->text(), status_clock_->text()};
}

void CMainFrame::UpdateClock() {
  const QDateTime now = QDateTime::currentDateTime();
  status_clock_->setText(QStringLiteral("%1年%2月%3日 %4:%5")
                             .arg(now.date().year(), 4, 10, QChar('0'))
                             .arg(now.date().month(), 2, 10, QChar('0'))
                             .arg(now.date().day(), 2, 10, QChar('0'))
                             .arg(now.time().hour(), 2, 10, QChar('0'))
                             .arg(now.time().minute(), 2, 10, QChar('0')));
}

// The diagram's menus: an event box's (properties; cut, copy, paste), an
// action box's (the same with the immediate run), a line's (properties;
// forced transition; AND, OR; delete) and, while editing, the empty
// cell's (the boxes to create; select all, paste). Their items read
// without the keys of the main menu's.
void CMainFrame::ContextMenu(int kind, QPoint global) {
  QMenu menu(this);
  const auto item = [this](QMenu* m, int id, const QString& text) {
    QAction* a = m->addAction(text);
    a->setData(id);
    a->setEnabled(id == kCmdItemProperties || Enabled(id));
    connect(a, &QAction::triggered, this, [this, id] { Run(id); });
  };
  switch (kind) {
    case 1:
    case 2:
      item(&menu, kCmdItemProperties, QStringLiteral("プロパティ(&R)..."));
      menu.addSeparator();
      if (kind == 2) {
        item(&menu, kCmdRunNow, QStringLiteral("即時実行(&E)"));
        menu.addSeparator();
      }
      item(&menu, kCmdCut, QStringLiteral("切り取り(&T)"));
      item(&menu, kCmdCopy, QStringLiteral("ｺﾋﾟｰ(&C)"));
      item(&menu, kCmdPaste, QStringLiteral("貼り付け(&P)"));
      break;
    case 3:
      item(&menu, kCmdItemProperties, QStringLiteral("プロパティ(&P)..."));
      menu.addSeparator();
      item(&menu, kCmdForce, QStringLiteral("強制遷移(&T)"));
      menu.addSeparator();
      item(&menu, kCmdAnd, QStringLiteral("AND条件(&A)"));
      item(&menu, kCmdOr, QStringLiteral("OR条件(&O)"));
      menu.addSeparator();
      item(&menu, kCmdDeleteSel, QStringLiteral("削除(&D)"));
      break;
    default: {
      const CEveDrivData* c = doc_->Current();
      if (!c || !c->IsEditing() || !doc_->HasUpdateRight()) return;
      std::vector<int> events, actions;
      for (const CBoxDllAddr& b : host_.EventBoxes()) events.push_back(host_.CommandOf(b.kind, b.type));
      for (const CBoxDllAddr& b : host_.ActionBoxes()) actions.push_back(host_.CommandOf(b.kind, b.type));
      actions_->Fill(menu.addMenu(QStringLiteral("ｲﾍﾞﾝﾄ作成")), events);
      actions_->Fill(menu.addMenu(QStringLiteral("ｱｸｼｮﾝ作成")), actions);
      UpdateCommands();  // the actions made for this menu too
      menu.addSeparator();
      item(&menu, kCmdSelectAll, QStringLiteral("全て選択(&A)\tCTRL+A"));
      item(&menu, kCmdPaste, QStringLiteral("貼り付け(&P)\tCTRL+V"));
      break;
    }
  }
  ShowMenu(menu, global);
}

// A click while the keyboard moves boxes: the selection's top-left goes
// to the clicked cell.
void CMainFrame::CommitKeyMoveAt(Point at) {
  CEveDrivData* c = doc_->Current();
  Point top_left, bottom_right;
  if (!c || !c->SelectionRect(&top_left, &bottom_right)) return;
  const Point offset = CellBox(at) - CellBox(top_left);
  if (offset != Point{0, 0}) c->MoveSelection(offset);
}

// The tree's menus: the root's (new, refresh) and a definition's (run,
// stop, edit, redisplay; save, delete, rename; properties).
void CMainFrame::TreeMenu(bool on_definition, QPoint global) {
  QMenu menu(this);
  if (!on_definition) {
    actions_->Fill(&menu, {kCmdNew, 0});
    // The root's refresh item has R for its key (the main menu's has N).
    QAction* refresh = menu.addAction(QStringLiteral("最新の情報に更新(&R)\tCTRL+R"));
    refresh->setEnabled(Enabled(kCmdRefresh));
    connect(refresh, &QAction::triggered, this, [this] { Run(kCmdRefresh); });
  } else {
    QMenu* run = menu.addMenu(QStringLiteral("実行(&A)"));
    actions_->Fill(run, {kCmdRunFromStart, kCmdRunFromMiddle});
    actions_->Fill(&menu,
                   {kCmdStop, kCmdEdit, kCmdRedisplay, 0, kCmdSave, kCmdDelete, kCmdRename, 0, kCmdDefProperties});
  }
  UpdateCommands();  // the actions made for this menu too
  if (QAction* run = on_definition ? menu.actions().value(0) : nullptr)
    run->setEnabled(doc_->CanRun());  // the run submenu
  ShowMenu(menu, global);
}

void CMainFrame::ShowMenu(QMenu& menu, QPoint global) {
  // The menu opens on the button's press: its release, and a key held in
  // the view, choose nothing.
  InputGuard guard;
  if (options_.show_menu) options_.show_menu(menu);
  else menu.exec(global);
}

std::string CMainFrame::IconPath(const std::string& file) const { return IconPathOf(host_, file); }

// A box's icon: its own icon file at its index, else (no such icon, or
// the cache full) its plug-in's first icon; without an icon file the
// plug-in's icon at the box's index. An icon file that is not an image
// file (a library, a program: whatever a definition names) gives no icon
// and is never opened.
QIcon CMainFrame::IconOf(const CBoxItemProp& box) {
  const bool tell = icon_full_told_;
  icon_full_told_ = false;
  QIcon icon;
  const CBoxDllAddr* p = host_.FindBoxDll(box.def.kind, box.def.type);
  const bool image = evdef::IconFileAllowed(box.def.icon_file);
  const std::string own = box.def.icon_file.empty() ? (p ? p->file : std::string()) : box.def.icon_file;
  if (own.empty()) return icon;
  const CMapIconRes::Result r = image ? icons_.Get(IconPath(own), box.def.icon, &icon) : CMapIconRes::Result::kMissing;
  if (r == CMapIconRes::Result::kOk) return icon;
  if (r == CMapIconRes::Result::kFull && tell)
    prompts_.Warn(ToCp932(QStringLiteral("最大アイコン登録数を超えました。デフォルトアイコンに変更します")));
  icon = QIcon();
  if (p) icons_.Get(IconPath(p->file), 0, &icon);
  return icon;
}

bool CMainFrame::ServerInfo(std::uint32_t code, std::string* text) {
  // What a box asks of the server: the server name (the command line's,
  // else the suite's), the service list, the event logs and sources.
  if (code == tvbox::kServInfoServerName) {
    *text = !options_.arg_server.empty() ? options_.arg_server : options_.me.rights_server;
    return true;
  }
  return link_->GetServInfoList(code, text);
}

bool CMainFrame::EditBox(CBoxItemProp& box, bool editable, bool is_new) {
  // A key held in the view (or the menu) since before the sheet does not
  // reach it: a held Return never confirms a sheet nobody looked at.
  InputGuard guard;
  const bool confirmed = options_.edit_box
                             ? options_.edit_box(box, editable, is_new)
                             : host_.ShowSheet(box, editable, [this](std::uint32_t code, std::string* text) {
                                 return ServerInfo(code, text);
                               });
  // The box takes its values, and so its icon, right after this returns.
  icon_full_told_ = confirmed;
  return confirmed;
}

bool CMainFrame::EditLine(CLineItemProp& line, const CBoxItemProp& source, bool editable) {
  if (options_.edit_line) return options_.edit_line(line, source, editable);
  // While editing, the source box's plug-in gets the server information
  // it asks for and offers its lists as suggestions; freed afterwards.
  tvbox::BoxHandle h = editable ? host_.MakeObject(source) : nullptr;
  if (h)
    host_.GiveServerInfo(
        h, source, [this](std::uint32_t code, std::string* text) { return ServerInfo(code, text); }, true);
  CLinePropDialog dialog(line, source, editable, &host_.Common(), this);
  if (h) dialog.SetSuggestions([&](int name_index) { return host_.Suggestions(h, source, name_index); });
  dialog.browse = [&dialog] {
    // The client library's file chooser, any file.
    char path[512] = {};
    std::string filter = ToCp932(QStringLiteral("すべてのﾌｧｲﾙ(*.*)"));
    filter += '\0';
    filter += "*.*";
    filter += '\0';
    const std::string title = ToCp932(QStringLiteral("ﾌｧｲﾙ指定"));
    return TavoJobReference(&dialog, path, title.c_str(), filter.c_str(), 0) == 1 ? std::string(path) : std::string();
  };
  dialog.warn = [this](const QString& why) { prompts_.Warn(ToCp932(why)); };
  const bool confirmed = effects_.RunDialog(dialog) == QDialog::Accepted && editable;
  const LineForm form = dialog.form();
  if (h) {
    if (const CBoxDllAddr* p = host_.FindBoxDll(source.def.kind, source.def.type)) p->fn.FreeServInfo(h);
    host_.Destroy(source, h);
  }
  if (!confirmed) return false;
  QString why;
  return CLinePropDialog::Apply(form, ConditionNames(source.def.kind, source.def.type), &line, &why);
}

bool CMainFrame::DropFiles(const QStringList& paths, QPoint view_point, bool commands) {
  CEveDrivData* c = doc_->Current();
  if (!doc_->CanSave() || !c || !view_->viewport()->rect().contains(view_point)) return false;
  const QPointF at = view_->mapToScene(view_point);
  std::vector<std::string> files;
  // A file whose name has no faithful CP932 form is refused, named, never
  // taken as its look-alike's.
  for (const QString& p : paths)
    if (const std::optional<std::string> file = platform::gui::ChosenPath(effects_, this, p)) files.push_back(*file);
  if (files.empty()) return false;
  const bool ok = c->DropFiles(files, {int(at.x()), int(at.y())}, commands ? 2 : 1);
  UpdateCommands();
  return ok;
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls() && doc_->CanSave()) e->acceptProposedAction();
}

void CMainFrame::dropEvent(QDropEvent* e) {
  QStringList paths;
  for (const QUrl& u : e->mimeData()->urls())
    if (u.isLocalFile()) paths << u.toLocalFile();
  const QPoint at = view_->viewport()->mapFrom(this, e->position().toPoint());
  if (DropFiles(paths, at, e->modifiers() & Qt::ShiftModifier)) e->acceptProposedAction();
}

void CMainFrame::closeEvent(QCloseEvent* e) {
  if (!doc_->EndAllEdits(1)) {
    e->ignore();
    return;
  }
  // The window, the tree pane and the log's columns as they are now.
  ConsoleSettings& set = options_.settings;
  const QRect g = geometry();
  set.window[0] = g.left();
  set.window[1] = g.top();
  set.window[2] = g.left() + g.width();
  set.window[3] = g.top() + g.height();
  set.tool_bar = tool_bar_->isVisible() ? 1 : 0;
  set.tree_cx = tree_->width();
  set.tree_cy = tree_->height();
  for (int i = 0; i < 4; ++i) set.log_columns[i] = log_->columnWidth(i);
  if (!options_.settings_file.empty()) set.SaveAtExit(options_.settings_file, connected_);
  e->accept();
}

}  // namespace evconsole
