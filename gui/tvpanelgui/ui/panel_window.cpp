/*
 * Shows a menu of items as a grid, lets the user edit it, and starts an item's program on this
 * computer or through the service. Input arrives through Run, the view's signals and the number
 * field, changes menu_, and ends in Rules, which works out again what is enabled. Online, requests
 * leave through link_ and their answers come back to OnReply, with client_, wait_ and submitting_
 * tying the two together. Start must follow construction; online, the first menu appears once the
 * hello and the menu query are answered. Closing online takes two passes through closeEvent, the
 * second let through by stored_.
 */
#include "gui/tvpanelgui/ui/panel_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSessionManager>
#include <QStatusBar>
#include <QToolBar>

#include "gui/tvpanelgui/core/clip_record.h"
#include "gui/tvpanelgui/core/images.h"
#include "gui/tvpanelgui/core/item_form.h"
#include "gui/tvpanelgui/ui/bulk_dialog.h"
#include "gui/tvpanelgui/ui/env_dialog.h"
#include "gui/tvpanelgui/ui/item_dialog.h"
#include "gui/tvpanelgui/ui/panel_messages.h"
#include "gui/tvpanelgui/ui/tool_pictures.h"
#include "gui/tvpanelgui/ui/user_dialog.h"
#include "gui/tvpanelgui/ui/vexo_dialog.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/client_menu.h"
#include "libs/tvdialogs/file_pickers.h"
#include "platform/gui/gui.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace panel {

namespace gui = platform::gui;
using gui::MessageKind;

namespace {

constexpr char kProduct[] = "TAVO/TavoPanel";

// Built once, at the first call, and shared from then on. The final true stands on the two
// commands whose check mark is set through SetChecked, kEditMode and kParaFile; a further command
// with a check mark needs both.
const gui::CommandTable& Commands() {
  static const gui::CommandTable kTable{
      {kNew, "新規作成(&N)", "新規メニューファイルを作成します。"},
      {kOpen, "開く(&O)...", "既存のメニューファイルを開きます。"},
      {kSave, "上書き保存(&S)", "メニューファイルを上書き保存します。"},
      {kSaveAs, "名前を付けて保存(&A)...", "メニューファイルを名前を付けて保存します。"},
      {kInitialMenu, "初期ﾒﾆｭｰに戻る(&I)", "初期メニューに戻ります。"},
      {kExit, "終了(&X)\tCTRL+F4", "業務メニューを終了します。", {}, {QKeySequence("Ctrl+F4")}},
      {kUndo, "元に戻す(&U)\tCTRL+Z", "直前の操作を元に戻します。", {}, {QKeySequence("Ctrl+Z")}},
      {kCut, "切り取り(&T)\tCTRL+X", "業務アイコンを切り取ります。", {}, {QKeySequence("Ctrl+X")}},
      {kCopy, "ｺﾋﾟｰ(&C)\tCTRL+C", "業務アイコンをコピーします。", {}, {QKeySequence("Ctrl+C")}},
      {kPaste, "貼り付け(&P)\tCTRL+V", "業務アイコンを貼り付けます。", {}, {QKeySequence("Ctrl+V")}},
      {kDelete, "削除(&D)\tDEL", "業務アイコンを削除します。"},
      {kAdd, "業務ｱｲｺﾝの追加(&A)...", "業務アイコンを追加します。"},
      {kModify, "業務ｱｲｺﾝの修正(&O)...", "業務アイコンを修正します。"},
      {kExtended, "拡張情報設定(&J)...", "拡張情報を設定します。"},
      {kEnvironment, "動作環境設定(&E)...", "動作環境を設定します。"},
      {kUserInfo, "ﾕｰｻﾞ情報設定(&U)...", "ユーザ情報を設定します。"},
      {kEditMode, "編集ﾓｰﾄﾞ(&M)", "編集モードと実行モードを切り替えます。", {}, {}, {}, true},
      {kConnect, "接続(&C)!", "サーバマシンと接続します。"},
      {kHelpContents, "目次(&C)...", "ヘルプの目次を表示します。", {}, {QKeySequence("F1")}},
      {kHelpKeyword, "ｷｰﾜｰﾄﾞで検索(&S)...", "キーワードでヘルプを検索します。"},
      {kAbout, "ﾊﾞｰｼﾞｮﾝ情報(&A)...", "バージョン情報を表示します。"},
      {kBulkChange, "業務ｱｲｺﾝ情報一括変換", "業務アイコン情報を一括変換します。"},
      {kParaFile, "ﾊﾟﾗﾒｰﾀﾌｧｲﾙ選択", "パラメータをファイル一覧から選択します。", {}, {}, {}, true},
  };
  return kTable;
}

// Menu texts and paths are held as CP932 bytes, so they pass through here before a widget shows
// them.
QString Q(const std::string& cp932) { return gui::FromCp932(cp932); }

// The number typed into the dialog bar: digits only (no sign or blank).
int ItemNumber(const QString& text, bool* ok) {
  *ok = !text.isEmpty() && text.size() <= 4;
  // Comparing with '0' and '9' also refuses full-width digits. "0012" gives 12, while "+5" and
  // "12345" fail. A failure returns 0, and so does a typed "0", so callers must look at ok to tell
  // them apart.
  for (QChar c : text)
    if (c < '0' || c > '9') *ok = false;
  return *ok ? text.toInt() : 0;
}

// The path other machines reach a file of this one by, when automatic
// network paths are on: a mapped drive's remote name in front of the rest,
// or the path through a share of this computer; else the path unchanged.
std::string NetworkForm(const std::string& path) {
  std::int32_t error = 0;
  if (path.empty() || path.starts_with("\\\\") || TavoGetAutoUNC(&error) == 0) return path;
  // Only the two characters of the drive are replaced: with Z: mapped to \\SRV\data, Z:\m\a.tpn
  // becomes \\SRV\data\m\a.tpn, cut to 255 bytes. A drive without a remote name falls through to
  // the share lookup below.
  if (path.size() >= 2 && path[1] == ':') {
    char remote[256] = {};
    if (TAV_bDriveToRemote(path.c_str(), remote))
      return std::string(platform::CutToBytes(remote + path.substr(2), 255));
  }
  // The lookup works on a buffer of its own, so path is still whole for the return when no share
  // covers it.
  char buf[256] = {};
  platform::CopyCut(buf, sizeof buf, path);
  return TAV_bPathToShare(buf) ? std::string(buf) : path;
}

}  // namespace

// The effects object is kept by reference and must outlive the window. Without pickers in start,
// the library's own are used.
PanelWindow::PanelWindow(PanelStart start, gui::Effects& effects, QWidget* parent)
    : QMainWindow(parent),
      s_(std::move(start.settings)),
      cmd_(std::move(start.command_line)),
      user_(std::move(start.user)),
      computer_(std::move(start.computer)),
      pickers_(start.pickers ? start.pickers : &LibraryPickers()),
      effects_(effects),
      menu_(s_.limits.button_num_max, s_.limits.file_nest_max) {
  // A server named on the command line goes before the home server; this choice decides the pipe
  // that Connect opens and the name in the title.
  target_server_ = cmd_.server.empty() ? s_.home_server : cmd_.server;
  // Local times follow TZ when it is set.
  if (const char* tz = ::getenv("TZ")) ::setenv("TZ", tz, 1);
  BuildFrame();
  if (s_.options.online) {
    // The link exists only when the online option is set, so code that uses link_ must be reached
    // in online mode alone. The setting is in seconds and the link takes milliseconds: 1 becomes
    // 1000.
    link_ = std::make_unique<PanelLink>(std::move(start.channel), static_cast<unsigned>(s_.env_timeout) * 1000u);
    connect(link_.get(), &PanelLink::replied, this, &PanelWindow::OnReply);
    connect(link_.get(), &PanelLink::lost, this, &PanelWindow::OnLost);
    connect(link_.get(), &PanelLink::connected, this, [this](bool ok) {
      // A success before the first menu says nothing here, since the hello's answer carries the
      // start on. A failure goes to Finish, at the start and at a later reconnection alike.
      connected_ = ok;
      if (ok && started_) {
        // A reconnection.
        line_down_ = false;
        Message(401, MessageKind::Information);
        Title();
        Rules();
      } else if (!ok) {
        Finish();
      }
    });
  }
  ApplySettings();
  Title();
  Panes();
  Rules();
  // The session manager asks here before the desktop session ends. Interaction must be granted
  // before a question may be shown, and is handed back with release so that other programs get
  // their turn; cancel stops the logout.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& m) {
    const bool may_ask = m.allowsInteraction();
    if (!QueryEndSession(may_ask)) m.cancel();
    if (may_ask) m.release();
  });
}

PanelWindow::~PanelWindow() = default;

bool PanelWindow::QueryEndSession(bool may_ask) {
  // A changed menu blocks the end of the session if nobody can be asked about it, or if the user
  // cancels or the saving fails.
  if (menu_.modified() && (!may_ask || !SaveIfModified())) return false;
  // The menu has been dealt with above, so this flag keeps closeEvent from asking about it a
  // second time. It is taken back below if the window stays open without a close under way, so
  // that a later ordinary close asks as usual.
  session_ending_ = true;
  Run(kExit);
  if (isVisible() && !closing_) session_ending_ = false;  // exit not possible now
  return true;
}

// Creates the widgets and connects their signals, once, from the constructor. The actions come
// first because the menus and bars are filled from them; the view must exist before its signals
// are connected, and the settings are applied only after this returns.
void PanelWindow::BuildFrame() {
  actions_ = std::make_unique<gui::CommandActions>(Commands(), this, [this](int id) { Run(id); });
  QMenuBar* bar = menuBar();
  file_menu_ = actions_->BuildMenu({"ﾌｧｲﾙ(&F)", {kNew, kOpen, kSave, kSaveAs, 0, kInitialMenu, 0, kExit}}, this);
  // Exit is the last action and its separator the one before: of the 8 entries listed, that is
  // index 6. RecentMenu inserts in front of it, so the index must be adapted if the end of the
  // list changes.
  exit_separator_ = file_menu_->actions().at(file_menu_->actions().size() - 2);
  bar->addMenu(file_menu_);
  edit_menu_ =
      actions_->BuildMenu({"編集(&E)", {kUndo, 0, kCut, kCopy, kPaste, kDelete, 0, kAdd, kModify, 0, kExtended}}, this);
  bar->addMenu(edit_menu_);
  settings_menu_ = actions_->BuildMenu({"環境設定(&S)", {kEnvironment, kUserInfo, 0, kEditMode}}, this);
  bar->addMenu(settings_menu_);
  actions_->Action(kBulkChange);
  actions_->Action(kParaFile);
  connect_action_ = actions_->Action(kConnect);
  bar->addAction(connect_action_);
  connect_action_->setVisible(false);
  help_menu_ = actions_->BuildMenu({"ﾍﾙﾌﾟ(&H)", {kHelpContents, kHelpKeyword, 0, kAbout}}, this);
  bar->addMenu(help_menu_);
  tool_bar_ = addToolBar("ツールバー");
  tool_bar_->setObjectName("toolbar");
  tool_bar_->setMovable(false);
  // 16 x 16 picture buttons; the command's name without its key is the
  // button's tool tip.
  tool_bar_->setIconSize(QSize(kToolPictureSide, kToolPictureSide));
  tool_bar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  for (const auto& [id, action] : actions_->actions()) {
    // The text loses its shortcut after the tab, then the ampersand, then the one letter in
    // brackets: "切り取り(&T)\tCTRL+X" becomes "切り取り". The ampersand must go before the pattern is
    // applied, which matches a single character between the brackets.
    action->setIconText(action->text().section('\t', 0, 0).remove('&').remove(QRegularExpression("\\(.\\)")));
    if (const QIcon icon = ToolPicture(id); !icon.isNull()) {
      action->setIcon(icon);
      action->setIconVisibleInMenu(false);
    }
  }
  actions_->Fill(tool_bar_, {kNew, kOpen, kSave, 0, kInitialMenu, 0, kCut, kCopy, kPaste, kDelete, kUndo, 0, kAdd,
                             kModify, 0, kExtended, 0, kHelpContents});
  addToolBarBreak();
  dialog_bar_ = addToolBar("ダイアログバー");
  dialog_bar_->setObjectName("dialogbar");
  dialog_bar_->setMovable(false);
  auto* number_label = new QLabel("業務ｱｲｺﾝ番号");
  number_label->setObjectName("numberLabel");
  number_label->setContentsMargins(0, 0, 4, 0);
  dialog_bar_->addWidget(number_label);
  number_ = new QLineEdit;
  number_->setMaxLength(NumberFieldDigits(s_.limits.button_num_max));
  number_->setFixedWidth(48);
  dialog_bar_->addWidget(number_);
  back_ = new QPushButton("<");
  back_->setFixedWidth(32);
  dialog_bar_->addWidget(back_);
  // textEdited comes from the user's typing and not from setText, so the places that write the
  // number themselves do not run this handler.
  connect(number_, &QLineEdit::textEdited, this, [this](const QString& t) {
    // A character other than a digit only drops the selection; a number
    // naming no item (an empty field is 0) also empties the message pane.
    bool ok = false;
    const int n = ItemNumber(t, &ok);
    if (!ok || n < 1 || n > menu_.count()) {
      menu_.Select(-1);
      if (ok || t.isEmpty()) statusText(QString());
    } else {
      // An item outside the rows shown brings its row in by a new layout:
      // the last fully visible row, or the first rows when it lies there.
      menu_.Select(n - 1);
      if (!InFullRows(view_->gridLayout(), n - 1)) view_->Relayout();
      statusText(Q(menu_.item(n - 1).description));
    }
    view_->viewport()->update();
    // While this is set, Rules leaves the field alone. Otherwise typing "05" would select item 5
    // and have the text replaced by "5" under the user's hands.
    typing_ = true;
    Rules();
    typing_ = false;
  });
  connect(number_, &QLineEdit::returnPressed, this, [this] { EnterNumber(number_->text()); });
  connect(back_, &QPushButton::clicked, this, [this] { GoBack(); });
  number_->installEventFilter(this);
  back_->installEventFilter(this);

  view_ = new GridView(menu_, this);
  setCentralWidget(view_);
  // A new header: the wallpaper and the layout follow.
  MenuListener heard;
  heard.header_changed = [this] {
    LoadWallpaper();
    view_->Relayout();
  };
  menu_.Listen(std::move(heard));
  connect(view_, &GridView::selectionShown, this, [this](int i) {
    Rules();
    // During a drag the item shown is the drop target, not the selection.
    number_->setText(menu_.valid(i) ? QString::number(i + 1) : QString());
    if (s_.env.status_bar) pane_message_->setText(menu_.valid(i) ? Q(menu_.item(i).description) : QString());
  });
  connect(view_, &GridView::runRequested, this, [this](int i) { RunItem(i); });
  connect(view_, &GridView::modifyRequested, this, [this](int i) { ModifyItem(i); });
  connect(view_, &GridView::addRequested, this, [this] { AddItem(); });
  connect(view_, &GridView::moveRequested, this, [this](int f, int t) { MoveItem(f, t); });
  // The view's delete request does not pass through Run, so the mode and the command's state are
  // checked here.
  connect(view_, &GridView::deleteRequested, this, [this] {
    if (menu_.edit_mode() && CommandEnabled(kDelete)) DoDelete(true, false);
  });
  connect(view_, &GridView::filesDropped, this, [this](const QStringList& p) { DropFiles(p); });
  // The item-information pop-up menu (option PopupMenu), in edit mode.
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    if (!s_.options.popup_menu || !menu_.edit_mode()) return;
    QMenu popup(this);
    actions_->Fill(&popup, {kBulkChange, 0, kParaFile});
    popup.exec(view_->mapToGlobal(at));
  });

  pane_message_ = new QLabel;
  // A long message is cut at its pane's end, never drawn over the panes
  // beside it nor widening the bar.
  pane_message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  pane_message_->setMinimumWidth(1);
  pane_mode_ = new QLabel;
  pane_level_ = new QLabel;
  pane_clock_ = new QLabel;
  // Each pane a sunken box of its own, as the status bar's panes are.
  for (QLabel* pane : {pane_message_, pane_mode_, pane_level_, pane_clock_}) {
    pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    pane->setContentsMargins(2, 0, 2, 0);
  }
  statusBar()->addWidget(pane_message_, 1);
  statusBar()->addPermanentWidget(pane_mode_);
  statusBar()->addPermanentWidget(pane_level_);
  statusBar()->addPermanentWidget(pane_clock_);
  // The first text appears after one second, then the timer slows to five, so a new minute shows
  // at most about five seconds late.
  connect(&clock_, &QTimer::timeout, this, [this] {
    if (s_.env.status_bar) pane_clock_->setText(QDateTime::currentDateTime().toString(" yyyy年MM月dd日 hh:mm "));
    clock_.setInterval(5000);
  });
  clock_.start(1000);
  for (QTimer* t : {&connect_timer_, &request_timer_, &exit_timer_}) t->setSingleShot(true);
  // A level still below zero means that no hello answer has set it. The timer also runs for a
  // reconnection, so an unanswered hello ends the program then too.
  connect(&connect_timer_, &QTimer::timeout, this, [this] {
    if (client_.level < 0) Fatal(202);
  });
  // Ends the waiting, not the request: the answer may still come. With wait_ back at 0 a late user
  // list opens no dialog, while a late submission answer is still reported. Clearing submitting_
  // lets the user submit again meanwhile.
  connect(&request_timer_, &QTimer::timeout, this, [this] {
    if (wait_ == 1 && submitting_) {
      submitting_ = false;
      Message(31, MessageKind::Warning);
    } else if (wait_ == 2) {
      Message(13, MessageKind::Warning);
    }
    wait_ = 0;
  });
  // The service did not confirm the settings in time. Setting stored_ makes the second close go
  // through without the confirmation.
  connect(&exit_timer_, &QTimer::timeout, this, [this] {
    stored_ = true;
    close();
  });
  CheckClipboard();
  RecentMenu();
}

// The recent files stand as "&1 path" .. between a separator of their own
// and the one above Exit, as long as the list has any.
void PanelWindow::RecentMenu() {
  // The list is rebuilt from nothing each time, so it must be called after every change of
  // s_.recent: the actions carry indexes into that list. The separator is in recent_actions_ as
  // well and goes with the rest.
  for (QAction* a : recent_actions_) {
    file_menu_->removeAction(a);
    // Deleted later because this can run inside the triggered signal of one of these very actions,
    // by way of OpenRecent.
    a->deleteLater();
  }
  recent_actions_.clear();
  if (s_.recent.empty()) return;
  auto* sep = new QAction(file_menu_);
  sep->setSeparator(true);
  file_menu_->insertAction(exit_separator_, sep);
  for (std::size_t i = 0; i < s_.recent.size(); ++i) {
    // The first nine get their digit as the menu key. An ampersand in the path is doubled, or it
    // would mark a key and vanish: "R&D" is passed as "R&&D".
    auto* a = new QAction(QString("&%1 ").arg(i + 1) + Q(s_.recent[i]).replace("&", "&&"), file_menu_);
    a->setStatusTip("指定のメニューファイルを開きます。");
    a->setEnabled(CommandEnabled(kOpen));
    connect(a, &QAction::triggered, this, [this, i] { OpenRecent(static_cast<int>(i)); });
    file_menu_->insertAction(exit_separator_, a);
    recent_actions_.append(a);
  }
  recent_actions_.append(sep);
}

void PanelWindow::ApplySettings(bool placement) {
  GridView::Look look;
  look.metrics.width = s_.env.size_yoko;
  look.metrics.height = s_.env.size_tate;
  look.metrics.hgap = s_.env.stance_yoko;
  look.metrics.vgap = s_.env.stance_tate;
  look.metrics.reserve_scrollbar = s_.options.status_width;
  look.background = QColor(s_.env.red, s_.env.green, s_.env.blue);
  look.multi_line = s_.env.title != 0;
  look.mouse_scroll_ms = s_.options.mouse_scroll_time;
  look.page_stop_ms = s_.options.page_stop_time;
  view_->SetLook(look);
  tool_bar_->setVisible(s_.env.tool_bar != 0);
  statusBar()->setVisible(s_.env.status_bar != 0);
  actions_->SetChecked(kParaFile, s_.options.para_file);
  if (!placement) return;
  const Placement& p = s_.place;
  // The stored right and bottom are exclusive edges, so the width is their plain difference. At
  // least 200 x 150 is kept: left 100 and right 150 give a width of 200. The geometry is set
  // before the window state so that a maximized window has a normal size to return to.
  setGeometry(p.left, p.top, std::max(p.right - p.left, 200), std::max(p.bottom - p.top, 150));
  if (p.show_cmd == 1) setWindowState(Qt::WindowMaximized);
  if (p.show_cmd == 3) setWindowState(Qt::WindowMinimized);
}

// ---- messages, title, panes, command states ----------------------------------------

void PanelWindow::Message(int number, MessageKind kind, const QStringList& args) {
  const gui::NumberedMessage m = PanelMessage(number, kind, args);
  // A number without a text shows neither a box nor a pane text.
  if (m.text.empty()) return;
  // The pane is written before the box is shown, so it carries the text while the box waits for
  // the user. Line breaks are taken out because the pane has one line.
  if (s_.env.status_bar) pane_message_->setText(gui::TextOf(m).replace('\n', ""));
  effects_.ShowMessage(this, m);
}

gui::Answer PanelWindow::Ask(int number, gui::Buttons buttons, const QStringList& args) {
  const gui::NumberedMessage m = PanelMessage(number, MessageKind::Question, args, buttons);
  if (s_.env.status_bar) pane_message_->setText(gui::TextOf(m).replace('\n', ""));
  return effects_.ShowMessage(this, m);
}

void PanelWindow::statusText(const QString& text) {
  if (s_.env.status_bar) pane_message_->setText(text);
}

QString PanelWindow::messagePane() const { return pane_message_->text(); }
QString PanelWindow::modePane() const { return pane_mode_->text(); }
QString PanelWindow::levelPane() const { return pane_level_->text(); }

void PanelWindow::Title() {
  const QString product = kProduct;
  const QString file = menu_.path().empty() ? QString("新規作成") : Q(menu_.path());
  // Started and connected to HOST1 the title reads "TAVO/TavoPanel - HOST1 - [file]". Online
  // before the start is done it is the product alone. Offline, or once the line is lost, the
  // server drops out and the file stays.
  if (s_.options.online && connected_ && !target_server_.empty() && started_)
    setWindowTitle(QString("%1 - %2 - [%3]").arg(product, Q(target_server_), file));
  else if (s_.options.online && (connected_ || !started_)) setWindowTitle(product);
  else setWindowTitle(QString("%1 - [%2]").arg(product, file));
}

void PanelWindow::Panes() {
  if (!s_.env.status_bar) return;
  pane_mode_->setText(menu_.edit_mode() ? "編集" : "実行");
  // Levels count from 0 inside and from 1 on the screen: the first menu shows 1.
  pane_level_->setText(QString("階層 %1").arg(menu_.level() + 1));
}

// Collects the state into one CommandState and derives every command's availability from it. It
// must be called after a change of selection, mode, level, clipboard or connection; Run,
// CommandEnabled and the recent files rely on the masks being current.
void PanelWindow::Rules() {
  CommandState st;
  st.online = s_.options.online;
  st.connected = connected_;
  st.started = started_;
  st.edit_mode = menu_.edit_mode();
  // Level 1 from the service gives the right to edit, level 2 denies it, and anything else counts
  // as not known yet (-1). Without the service the user may edit.
  st.edit_right = s_.options.online ? (client_.level == 1 ? 1 : client_.level == 2 ? 0 : -1) : 1;
  st.has_selection = menu_.valid(menu_.selection());
  st.has_last_op = menu_.last() != LastOp::kNone;
  st.clipboard = clipboard_;
  st.full = menu_.full();
  st.count = menu_.count();
  st.level = menu_.level();
  st.has_initial_menu = !client_.initial_menu.empty();
  // A menu without a path counts as the initial one. Paths are compared without regard to case.
  st.at_initial_menu = menu_.path().empty() || platform::EqualsNoCase(menu_.path(), client_.initial_menu);
  st.initial_menu_failed = initial_failed_;
  masks_ = MasksFor(st);
  actions_->Apply([this](int id) { return Enabled(masks_, id); });
  actions_->SetChecked(kEditMode, menu_.edit_mode());
  const GreyedMenus greyed = GreyedMenusOf(masks_);
  file_menu_->menuAction()->setEnabled(!greyed.file);
  edit_menu_->menuAction()->setEnabled(!greyed.edit);
  settings_menu_->menuAction()->setEnabled(!greyed.settings);
  help_menu_->menuAction()->setEnabled(!greyed.help);
  connect_action_->setVisible(s_.options.online && !connected_);
  for (QAction* a : recent_actions_) a->setEnabled(Enabled(masks_, kOpen));
  number_->setEnabled(NumberFieldEnabled(masks_));
  // The number field shows the selection (one-based), unless the user is
  // typing a number into it.
  if (!typing_) {
    const QString n = menu_.valid(menu_.selection()) ? QString::number(menu_.selection() + 1) : QString();
    // Written only when it differs, since setText moves the cursor and empties the field's undo
    // history.
    if (number_->text() != n) number_->setText(n);
  }
  back_->setEnabled(BackButtonEnabled(masks_));
  // Input is held back only while the first connection is pending. A line lost after the start
  // leaves the view usable.
  view_->SetInputBlocked(s_.options.online && !connected_ && !started_);
}

// ---- start --------------------------------------------------------------------------------

void PanelWindow::Start() {
  // Busy until the first menu is shown (the connection attempts may take
  // their time-outs).
  setCursor(Qt::WaitCursor);
  if (!s_.options.online) {
    // Set before FirstMenu because the title and the command states computed there depend on it.
    started_ = true;
    FirstMenu();
    Finish();
    return;
  }
  // Returns at once. FirstMenu and Finish then run from OnReply when the menu query is answered,
  // or Finish alone when no attempt succeeds.
  Connect(true);
}

void PanelWindow::Connect(bool first) {
  line_down_ = false;
  // A new connection forgets the level and the user list of the old one but keeps the initial
  // menu, so that command still knows its file after a reconnection.
  client_ = ClientState{client_.last_request, -1, true, started_, client_.initial_menu, {}};
  // One period covers all the attempts, the pauses between them and the wait for the hello's
  // answer, so it starts before the link is asked. The first connection has a time-out and a pause
  // of its own; a reconnection does not pause.
  connect_timer_.start((first ? s_.options.timeout : s_.env_timeout) * 1000);
  const std::string pipe = clientpipe::ClientPipeName(target_server_, computer_);
  link_->Connect(pipe, PanelHello(s_.home_server, user_, computer_), s_.attempts(), first ? s_.options.sleep : 0);
  // The hello leaves through Connect and not through SendRequest, so it is noted here as the
  // request now awaiting its answer.
  client_.last_request = common::TVLK_RECID_COM_NAME;
}

void PanelWindow::SendRequest(DWORD id, const QByteArray& body, bool series) {
  // Noted before sending, so that HandleClientReply finds it when the answer comes. There is room
  // for one request: a second one sent before the first is answered replaces it here.
  client_.last_request = id;
  link_->Send(id, body, series);
}

void PanelWindow::OnReply(const QByteArray& record) {
  // Replies queued before the loss can still arrive after it; they are dropped until Connect
  // clears the flag.
  if (line_down_) return;
  const clientpipe::Reply r = ReplyOf(record);
  const ReplyResult out = HandleClientReply(client_, r);
  // Nothing else to report, so the loss is handled at once. With an outcome it waits until the
  // switch below has dealt with that.
  if (out.link_lost && out.outcome == kNothing) {
    OnLost(12, 0);
    return;
  }
  // A refusal that also ends the line answers its request first (the
  // submission says it failed), then the line is lost.
  struct LostAfter {
    PanelWindow* w;
    bool lost;
    // Runs at every return of the switch, so no case has to think of it. After Fatal or after
    // stored settings the window is already closing, and stored_ keeps the loss from being told as
    // well.
    ~LostAfter() {
      if (lost && !w->stored_) w->OnLost(12, 0);
    }
  } lost_after{this, out.link_lost};
  if (out.message != 0) Message(out.message, out.message == 402 ? MessageKind::Information : MessageKind::Warning);
  switch (out.outcome) {
    case kHelloAnswered:
      connect_timer_.stop();
      // Levels 1 and 2 let the start go on; 9, 7 and anything else each end the program with their
      // own message.
      if (client_.level == 9) return Fatal(203);
      // The service refused this client's version: the versions differ.
      if (client_.level == 7) return Fatal(207);
      if (client_.level != 1 && client_.level != 2) return Fatal(202);
      if (out.send_menu_query) {
        common::TAV_CLIENT_TPNINF q{};
        platform::CopyCut(q.UserName, sizeof q.UserName, platform::UpperAscii(user_));
        SendRequest(common::TVLK_RECID_COM_TPNINF, QByteArray(reinterpret_cast<const char*>(&q), sizeof q));
      }
      return;
    case kInitialMenuArrived:
    case kNoInitialMenu:
      // Holds for the user's own menu while no user dialog is open. Other menu answers go on to
      // the dialog below.
      if (client_.own_user && user_dialog_ == nullptr) {
        initial_failed_ = false;  // the service named the initial menu anew
        // The service's settings are taken over only before the start is done. After a
        // reconnection they would overwrite what the user has changed in this window since.
        if (out.no_settings && !started_) {
          s_.env = s_.env_default;
          ApplySettings();
        } else if (out.has_settings && !started_) {
          s_.env = out.env;
          s_.place = out.place;
          s_.env.size_tate = Bounded(s_.env.size_tate, s_.limits.size_tate_min, s_.limits.size_tate_max, 100);
          s_.env.size_yoko = Bounded(s_.env.size_yoko, s_.limits.size_yoko_min, s_.limits.size_yoko_max, 100);
          ApplySettings();
        }
        if (!started_) {
          // Set before FirstMenu, whose title and command states ask for it; it also keeps a later
          // menu answer from replacing the menu on show.
          started_ = true;
          FirstMenu();
          // A menu named on the command line has been shown instead, so the missing initial menu
          // is not worth a warning then.
          if (out.outcome == kNoInitialMenu && cmd_.menu_file.empty()) Message(11, MessageKind::Warning);
          Finish();
        }
        Rules();
        return;
      }
      [[fallthrough]];
    case kUserMenu:
    case kUserNoMenu:
      if (user_dialog_) user_dialog_->MenuArrived(out.path);
      emit userMenuAnswered();
      return;
    case kUsersDone:
      request_timer_.stop();
      // Only a list still waited for opens the dialog; after the time-out wait_ is 0 and the list
      // passes unshown. DoUserInfo stays in this call until the dialog ends, and the replies it
      // asks for enter OnReply anew meanwhile.
      if (wait_ == 2) {
        wait_ = 0;
        DoUserInfo();
      }
      return;
    case kSubmitDone: {
      // The answer to a submission not waited for leaves a user information
      // wait begun meanwhile running.
      const bool waited = wait_ == 1;
      if (waited) {
        request_timer_.stop();
        wait_ = 0;
      }
      // Cleared for a late answer too, which still counts as the submission's: its job number is
      // kept and submitDone goes out.
      submitting_ = false;
      last_job_ = out.job_no;
      if (out.accepted) statusText(StatusText(3014));
      emit submitDone(out.accepted, out.job_no);
      return;
    }
    case kRegistered:
    case kRegisterFailed:
      if (user_dialog_) user_dialog_->Registered();
      return;
    case kSettingsStored:
      exit_timer_.stop();
      // Set before close, so that closeEvent accepts now instead of ignoring the call as it does
      // while closing_ is set alone.
      stored_ = true;
      link_->Close();
      close();
      return;
    default: return;
  }
}

void PanelWindow::OnLost(int place, unsigned code) {
  char detail[16];
  // Both halves are masked to four hex digits, so the text is nine characters long and fits: place
  // 12 with code 0 gives "000c-0000".
  std::snprintf(detail, sizeof detail, "%04x-%04x", static_cast<unsigned>(place) & 0xFFFF, code & 0xFFFF);
  line_detail_ = detail;
  // Kept because connected_ is cleared before the message is due. Message 201 appears only if the
  // line was up and the first menu had been shown.
  const bool was_connected = connected_;
  connected_ = false;
  line_down_ = true;
  submitting_ = false;
  wait_ = 0;
  // The line went while the settings were on their way. No confirmation can come any more, so the
  // window closes without it.
  if (closing_) {
    stored_ = true;
    close();
    return;
  }
  if (was_connected && started_) Message(201, MessageKind::Error, {QString::fromStdString(line_detail_)});
  Title();
  Rules();
}

void PanelWindow::FirstMenu() {
  // A menu file named on the command line, else the user's initial menu.
  const std::string path = !cmd_.menu_file.empty() ? cmd_.menu_file
                           : s_.options.online     ? client_.initial_menu
                                                   : std::string();
  menufile::Menu m;
  menufile::MenuTrust trust;
  // Reads into locals, so menu_ is changed only once the reading has succeeded. The last argument
  // lets ReadMenu stay silent about a file that does not exist.
  if (!path.empty() && ReadMenu(path, &m, &trust, true)) {
    menu_.Reset(std::move(m), path, std::move(trust));
  } else {
    menu_.Reset({}, std::string(), menufile::MenuTrust::Own());
    // Told only for the initial menu the service named, in addition to what ReadMenu may have
    // said.
    if (!path.empty() && s_.options.online && cmd_.menu_file.empty()) Message(14, MessageKind::Warning);
  }
  Shown(true);
}

// The common end of the start, with or without a menu, and of a failed reconnection. started is
// therefore emitted after a reconnection that fails as well, not just once.
void PanelWindow::Finish() {
  unsetCursor();
  if (s_.options.online && !connected_) {
    connect_timer_.stop();
    Message(206, MessageKind::Error);
  }
  number_->setFocus();
  Title();
  Panes();
  Rules();
  emit started();
}

void PanelWindow::Fatal(int number) {
  connect_timer_.stop();
  unsetCursor();
  Message(number, MessageKind::Error);
  // closeEvent accepts on this flag before it would ask about a changed menu or write the
  // settings.
  stored_ = true;  // nothing to store: the program ends
  close();
}

// ---- menus on disk ------------------------------------------------------------------------

bool PanelWindow::ReadMenu(const std::string& path, menufile::Menu* menu, menufile::MenuTrust* trust,
                           bool first_start) {
  // A network path of a share (the service keeps initial menus that way)
  // is read through the folder it names here. Whether the menu may start
  // programs is decided on the file this read opens.
  const std::string cut = SystemFile(path.substr(0, 255));
  const menufile::ReadFailure f =
      menufile::ReadMenuFile(cut, menufile::GuiReadOptions(s_.limits.button_num_max), menu, ::getuid(), trust);
  // Spent by whichever read comes first, successful or not, so the silence about a missing file is
  // granted once at most.
  const bool first = first_read_;
  first_read_ = false;
  if (f.ok()) return true;
  const int number = menufile::GuiMessageFor(f);
  // The initial menu may not exist yet: its first read says nothing of a
  // missing file (one that is there but cannot be opened is told).
  if (number == 151 && first && first_start && f.detail == ENOENT) return false;
  // Message 182 takes the number of the record that failed as its argument; 210 is the one shown
  // as an error rather than a warning.
  Message(number, number == 210 ? MessageKind::Error : MessageKind::Warning,
          number == 182 ? QStringList{QString::number(f.record)} : QStringList{});
  return false;
}

void PanelWindow::LoadWallpaper() {
  Pixels px;
  const std::string& w = menu_.menu().header.wallpaper;
  if (!w.empty() && LoadBitmapFile(SystemFile(w), &px)) {
    QImage img(reinterpret_cast<const uchar*>(px.argb.data()), px.width, px.height, QImage::Format_ARGB32);
    // The image above only borrows the pixels of px, which go away when this block is left with
    // the function. The view therefore gets a copy that owns its data.
    view_->SetWallpaper(img.copy());
  } else {
    view_->SetWallpaper(QImage());
  }
}

// To be called after each replacement of the menu on show. Icons are rebuilt before the layout,
// and Rules comes last because it reads the new selection and path. report_icons is false for a
// new menu, where unreadable icons are not reported.
void PanelWindow::Shown(bool report_icons) {
  LoadWallpaper();
  const int failed = view_->RebuildIcons();
  view_->Relayout();
  number_->clear();
  Title();
  Panes();
  Rules();
  if (failed != 0 && report_icons) Message(183, MessageKind::Warning, {QString::number(failed)});
}

// True means that the caller may go on and discard the menu: it was unchanged, saved, given up
// with No, or has no items to save. False, after Cancel, a dialog left without a file or a failed
// write, means that the caller must stop and keep it.
bool PanelWindow::SaveIfModified() {
  if (!menu_.modified()) return true;
  const QString name = menu_.path().empty() ? windowTitle() : Q(menu_.path());
  const gui::Answer a = Ask(601, gui::Buttons::YesNoCancel, {name});
  if (a == gui::Answer::Cancel) {
    statusText(StatusText(3005));
    return false;
  }
  if (a == gui::Answer::No) {
    statusText(StatusText(3005));
    return true;
  }
  if (menu_.count() == 0) {
    Message(28, MessageKind::Warning);
    return true;
  }
  const int r = SaveMenu(menu_.path().empty(), false);  // 601 asked already
  if (r == 1) return true;
  if (r == 0) statusText(StatusText(3005));
  return false;
}

// Returns 1 when written, 0 when the user gave up and -1 when there is nothing to save or the
// writing failed. as asks for a file even if the menu has one; ask puts the question before the
// current file is overwritten.
int PanelWindow::SaveMenu(bool as, bool ask) {
  if (menu_.count() == 0) {
    Message(28, MessageKind::Warning);
    return -1;
  }
  std::string path = menu_.path();
  if (as || path.empty()) {
    // The save dialog starts with the current file when it exists.
    struct stat st;
    const std::string start =
        !menu_.path().empty() && ::stat(SystemFile(menu_.path()).c_str(), &st) == 0 ? menu_.path() : "";
    path = PickFile(*pickers_, this, 'W', start);
    if (path.empty()) {
      statusText(StatusText(3005));
      return 0;
    }
    // A chosen file that exists needs its own consent (650); for the current file it is 651
    // instead, and only if the caller has not asked.
    if (::stat(SystemFile(path).c_str(), &st) == 0 && !gui::NumberedMessage::Accepted(Ask(650, gui::Buttons::YesNo))) {
      statusText(StatusText(3005));
      return 0;
    }
  } else if (ask && !gui::NumberedMessage::Accepted(Ask(651, gui::Buttons::YesNo))) {
    statusText(StatusText(3005));
    return 0;
  }
  // A share path of this computer is written through its folder; the menu
  // keeps the path it was named by.
  const menufile::SaveResult r = menufile::SaveMenuFile(SystemFile(path), menu_.menu());
  // Saved is not reached on a failure, so the menu still counts as modified and will be asked
  // about again.
  if (!r.ok()) {
    Message(15, MessageKind::Warning);
    return -1;
  }
  menu_.Saved(path);
  if (as) Opened(path);
  Title();
  statusText(StatusText(3004));
  Rules();
  return 1;
}

// The file is read into locals first, so a failed read leaves the menu on show untouched. Asking
// about unsaved changes and keeping the recent list are left to the callers, DoOpen and
// OpenRecent.
bool PanelWindow::OpenMenuPath(const std::string& path) {
  menufile::Menu m;
  menufile::MenuTrust trust;
  if (!ReadMenu(path, &m, &trust)) {
    statusText(StatusText(3006));
    return false;
  }
  menu_.Reset(std::move(m), path, std::move(trust));
  Shown(true);
  statusText(StatusText(3007));
  return true;
}

void PanelWindow::DoNew() {
  if (!SaveIfModified()) return;
  menu_.New();
  Shown(false);
  statusText(StatusText(3003));
}

// Before another menu replaces level 0: the nesting levels lost (602, in
// run mode) and a changed menu saved or not.
bool PanelWindow::MayReplaceMenu() {
  if (!menu_.edit_mode() && menu_.level() > 0 && !gui::NumberedMessage::Accepted(Ask(602, gui::Buttons::YesNo))) {
    statusText(StatusText(3006));
    return false;
  }
  return SaveIfModified();
}

void PanelWindow::DoOpen() {
  if (!MayReplaceMenu()) return;
  const std::string path = PickFile(*pickers_, this, 'R', menu_.path());
  if (path.empty()) {
    statusText(StatusText(3006));
    return;
  }
  if (OpenMenuPath(path)) Opened(path);
}

// A recent file opens as Open does, without the dialog; one that cannot be
// read (its message shown by the reading) leaves the list.
void PanelWindow::OpenRecent(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= s_.recent.size() || !CommandEnabled(kOpen)) return;
  if (!MayReplaceMenu()) return;
  // A copy, because Opened changes the very list this string comes from.
  const std::string path = s_.recent[static_cast<std::size_t>(index)];
  if (OpenMenuPath(path)) {
    Opened(path);
  } else {
    s_.recent.erase(s_.recent.begin() + index);
    RecentMenu();
  }
}

void PanelWindow::Opened(const std::string& path) {
  AddRecentFile(&s_.recent, path);
  RecentMenu();
}

void PanelWindow::DoInitialMenu() {
  // Asked in run mode only, and only if the setting wants moves between menus confirmed.
  if (!menu_.edit_mode() && s_.main_menu_move_info && !gui::NumberedMessage::Accepted(Ask(623, gui::Buttons::YesNo))) {
    statusText(StatusText(3008));
    return;
  }
  if (!SaveIfModified()) return;
  // Without an initial menu the current one is simply shown anew.
  if (!client_.initial_menu.empty()) {
    menufile::Menu m;
    menufile::MenuTrust trust;
    // A file that cannot be read leaves the command disabled until the
    // user's initial menu changes.
    initial_failed_ = !ReadMenu(client_.initial_menu, &m, &trust);
    if (initial_failed_) {
      Rules();
      return;
    }
    menu_.Reset(std::move(m), client_.initial_menu, std::move(trust));
  }
  Shown(true);
  statusText(StatusText(3009));
}

void PanelWindow::GoBack() {
  if (menu_.level() == 0) return;
  if (!menu_.edit_mode() && s_.main_menu_move_info && !gui::NumberedMessage::Accepted(Ask(622, gui::Buttons::YesNo))) {
    statusText(StatusText(3011));
    return;
  }
  if (!SaveIfModified()) return;
  // The lower level is read from its file again rather than kept in memory: from level 2 that is
  // the path at level 1. Its trust is decided afresh with that read.
  const std::string& below = menu_.path_at(menu_.level() - 1);
  menufile::Menu m;
  // A level never saved comes back empty.
  menufile::MenuTrust trust = menufile::MenuTrust::Own();
  // If the file cannot be read, the window stays on the level it is on, since Pop comes only after
  // a successful read.
  if (!below.empty() && !ReadMenu(below, &m, &trust)) return;
  menu_.Pop(std::move(m), std::move(trust));
  Shown(true);
  statusText(StatusText(3012));
}

// ---- commands -----------------------------------------------------------------------------

void PanelWindow::Run(int id) {
  // A key or a call for a disabled command does nothing. Commands reached by other ways, such as
  // the recent files and the view's delete, make the same check themselves.
  if (!CommandEnabled(id)) return;
  const bool edit_only =
      id == kUndo || id == kCut || id == kCopy || id == kPaste || id == kDelete || id == kAdd || id == kModify;
  // These can be enabled in run mode and then answer with a message instead of silence.
  if (edit_only && !menu_.edit_mode()) {
    Message(21, MessageKind::Warning);
    return;
  }
  switch (id) {
    case kNew: return DoNew();
    case kOpen: return DoOpen();
    case kSave: SaveMenu(false, true); return;
    case kSaveAs: SaveMenu(true, false); return;
    case kInitialMenu: return DoInitialMenu();
    case kExit: close(); return;
    case kUndo: return DoUndo();
    case kCut: return DoDelete(true, true);
    case kCopy: return DoCopy();
    case kPaste: return DoPaste();
    case kDelete: return DoDelete(true, false);
    case kAdd: return AddItem();
    case kModify:
      if (menu_.valid(menu_.selection())) ModifyItem(menu_.selection());
      return;
    case kExtended: return DoExtended();
    case kEnvironment: return DoEnvironment();
    // The old users are cleared so that the parts of the new list do not add to them. The dialog
    // opens from OnReply once the last part is there.
    case kUserInfo: {
      wait_ = 2;
      client_.users.clear();
      request_timer_.start(s_.env_timeout * 1000);
      SendRequest(kComUserInf, QByteArray(), true);
      return;
    }
    case kEditMode: return DoEditMode();
    case kConnect:
      if (!connected_) Connect(false);
      return;
    case kHelpContents: effects_.OpenHelp({PanelHelpFile(), 14000}); return;
    case kHelpKeyword: effects_.OpenHelp({PanelHelpFile(), 0}); return;
    case kAbout:
      effects_.ShowMessage(this, gui::PlainMessage("バージョン情報", QString("%1\nVersion 7.1").arg(kProduct),
                                                   MessageKind::Information, gui::Buttons::Ok));
      return;
    case kBulkChange: return DoBulk();
    case kParaFile:
      s_.options.para_file = !s_.options.para_file;
      actions_->SetChecked(kParaFile, s_.options.para_file);
      return;
    default: return;
  }
}

void PanelWindow::DoEditMode() {
  if (menu_.edit_mode()) {
    if (!SaveIfModified()) {
      // The click has already toggled the check mark of the menu entry; Rules sets it back to the
      // mode that still holds.
      Rules();
      return;
    }
    menu_.SetEditMode(false);
    statusText(StatusText(3016));
  } else {
    menu_.SetEditMode(true);
    statusText(StatusText(3015));
  }
  Panes();
  Rules();
}

void PanelWindow::DoEnvironment() {
  // The tool bar can be hidden without passing through the settings. Its state is taken over
  // first, because the dialog starts from s_.
  if (!tool_bar_->isVisible()) s_.env.tool_bar = 0;
  EnvDialog d(effects_, s_, this);
  if (effects_.RunDialog(d) != QDialog::Accepted) return;
  s_.env = d.env();
  // The window stays where and as the user has it.
  ApplySettings(false);
  Panes();  // a status bar shown now carries the mode and level
  LoadWallpaper();
  view_->Relayout();
}

void PanelWindow::DoExtended() {
  VexoDialog d(effects_, *pickers_, menu_.menu().header, s_.limits.stance_tate_min, s_.limits.stance_tate_max, this);
  if (effects_.RunDialog(d) != QDialog::Accepted) return;
  // The listener set in BuildFrame reloads the wallpaper and the layout on a header change, so
  // only the command states remain to be done.
  menu_.SetHeader(d.header());
  Rules();
}

void PanelWindow::DoUserInfo() {
  UserDialog d(*pickers_, client_.users, user_, client_.initial_menu, this);
  // Points to a dialog on this stack frame, so that OnReply can pass answers to it while it runs.
  // It must be null again before the function returns.
  user_dialog_ = &d;
  connect(&d, &UserDialog::askMenu, this, [this](const std::string& user) {
    // Says whose menu the coming answer will name, so it is set before the request goes out.
    client_.own_user = platform::EqualsNoCase(user, user_);
    common::TAV_CLIENT_TPNINF q{};
    platform::CopyCut(q.UserName, sizeof q.UserName, user);
    SendRequest(common::TVLK_RECID_COM_TPNINF, QByteArray(reinterpret_cast<const char*>(&q), sizeof q));
  });
  connect(&d, &UserDialog::registerMenu, this, [this](const std::string& user, const std::string& path) {
    common::TAV_CLIENT_TPNTBL t{};
    platform::CopyCut(t.UserName, sizeof t.UserName, user);
    // The service keeps the path other machines reach the file by.
    platform::CopyCut(t.MenuFile, sizeof t.MenuFile, path.starts_with("\\\\") ? path : NetworkForm(path));
    if (platform::EqualsNoCase(user, user_)) {
      // The window keeps the path as it was chosen, while the service is sent its network form. A
      // new file also deserves another try, hence the cleared failure.
      client_.initial_menu = path;
      initial_failed_ = false;
    }
    SendRequest(common::TVLK_RECID_COM_TPNTBL, QByteArray(reinterpret_cast<const char*>(&t), sizeof t));
  });
  effects_.RunDialog(d);
  // Compared before the assignment below; afterwards the two would be equal and a failed initial
  // menu would stay disabled.
  if (d.myMenu() != client_.initial_menu) initial_failed_ = false;
  client_.initial_menu = d.myMenu();
  // The dialog may have asked about another user last. Without this, a menu answer after the next
  // query would not be taken as the user's own.
  client_.own_user = true;
  user_dialog_ = nullptr;
  Rules();
}

void PanelWindow::DoBulk() {
  BulkDialog d(effects_, menu_, this);
  connect(&d, &BulkDialog::statusText, this, &PanelWindow::statusText);
  effects_.RunDialog(d);
  Rules();
}

// ---- running ------------------------------------------------------------------------------

void PanelWindow::RunItem(int index) {
  // The questions below let events through, so a second activation could arrive in the middle of
  // this one; running_ makes it a no-op. Clear resets the flag at every return.
  if (!menu_.valid(index) || menu_.item(index).program.empty() || running_) return;
  running_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{running_};
  // A copy, because Push replaces the menu that the item belongs to.
  const menufile::MenuItem item = menu_.item(index);
  if (IsMenuFileName(item.program)) {
    // Checked before the question and the reading, so the user is not asked about a menu that
    // could not be opened anyway.
    if (!menu_.CanPush()) {
      Message(27, MessageKind::Warning, {QString::number(menu_.nest_max())});
      return;
    }
    if ((s_.main_menu_move_info || (s_.options.box_exec_check && item.confirm_start == 1)) &&
        !gui::NumberedMessage::Accepted(Ask(621, gui::Buttons::YesNo))) {
      statusText(StatusText(3010));
      return;
    }
    menufile::Menu m;
    menufile::MenuTrust trust;
    if (!ReadMenu(item.program, &m, &trust)) return;
    // The path is cut to 255 bytes, just as ReadMenu cut it to open the file, so the level is
    // named by what was really read.
    menu_.Push(std::move(m), item.program.substr(0, 255), std::move(trust));
    Shown(true);
    statusText(StatusText(3012));
    return;
  }
  // Either the general setting or the item's own mark asks for the question; the mark counts only
  // with its option on. The text names the item from 1, so index 0 is shown as 1.
  if ((s_.env.exe_info || (s_.options.box_exec_check && item.confirm_start == 1)) &&
      !gui::NumberedMessage::Accepted(Ask(612, gui::Buttons::YesNo, {QString::number(index + 1)}))) {
    statusText(StatusText(3013));
    return;
  }
  // Programs start only from a menu nobody else could have changed, as
  // decided when it was read (never again by its path, which may now lead
  // elsewhere).
  if (!menu_.trust().may_run) {
    Message(55, MessageKind::Warning);
    statusText(StatusText(55) + " " + QString::fromStdString(menu_.trust().why));
    return;
  }
  // With the line lost, items that would run on this computer are refused as well, since the place
  // is decided only in Submit. Submenus were opened above and need no line.
  if (s_.options.online && !connected_ && started_) {
    Message(31, MessageKind::Warning);
    return;
  }
  Submit(index);
}

void PanelWindow::Submit(int index) {
  const menufile::MenuItem& item = menu_.item(index);
  // Without the service everything runs here, whatever place the item names.
  if (!s_.options.online || PlaceOf(item, computer_) == RunPlace::kLocal) {
    const LocalCommand c = LocalCommandOf(item);
    gui::ProgramStart start;
    start.program = LocalFile(c.program);
    start.args = c.args;
    start.user_chosen = true;
    struct stat st;
    const std::string folder = LocalFile(item.folder);
    // The item's folder is passed on only if it exists and is a directory; otherwise the program
    // is started without one.
    if (!folder.empty() && ::stat(SystemFile(item.folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      start.folder = folder;
    const DWORD e = effects_.StartProgram(start);
    if (e != 0) {
      Message(55, MessageKind::Warning);
      return;
    }
    statusText(StatusText(3014));
    return;
  }
  // One submission at a time: further ones are dropped without a message until an answer, the
  // time-out or a lost line clears the flag.
  if (submitting_) return;
  submitting_ = true;
  const common::TVLK_START_BODY body = StartBodyOf(item, computer_);
  // Only a job for a queue other than the user's own is waited for under
  // the time-out; any other submission lasts until its answer ends it.
  if (!item.queue.empty() && !platform::EqualsNoCase(item.queue, user_)) {
    wait_ = 1;
    request_timer_.start(s_.env_timeout * 1000);
  }
  SendRequest(common::TVLK_RECID_COM_START, QByteArray(reinterpret_cast<const char*>(&body), sizeof body));
}

void PanelWindow::EnterNumber(const QString& text) {
  if (text.isEmpty()) return;
  bool ok = false;
  const int n = ItemNumber(text, &ok);
  // Every refusal looks the same: no selection, an empty field and message 29. The field and the
  // view are put right before the message is shown.
  auto refuse = [&] {
    menu_.Select(-1);
    number_->clear();
    view_->viewport()->update();
    Message(29, MessageKind::Warning);
  };
  if (!ok) return refuse();
  // In run mode these numbers go before items of the same number: 77 closes the window even if
  // there is an item 77. 99 and 88 do so only above level 0; on the first level they name items
  // like any other.
  if (!menu_.edit_mode()) {
    if (n == 99 && menu_.level() > 0) return GoBack();
    if (n == 88 && menu_.level() > 0) return DoInitialMenu();
    if (n == 77) {
      close();
      return;
    }
  }
  if (n < 1 || n > menu_.count()) return refuse();
  menu_.Select(n - 1);
  view_->EnsureVisible(n - 1);
  if (menu_.edit_mode()) ModifyItem(n - 1);
  else RunItem(n - 1);
}

// ---- editing -----------------------------------------------------------------------------

void PanelWindow::DoDelete(bool interactive, bool cut) {
  const int i = menu_.selection();
  if (!menu_.valid(i)) {
    Message(22, MessageKind::Warning);
    return;
  }
  view_->EnsureVisible(i);
  if (interactive &&
      !gui::NumberedMessage::Accepted(Ask(cut ? 613 : 611, gui::Buttons::YesNo, {QString::number(i + 1)}))) {
    statusText(StatusText(3000));
    return;
  }
  menufile::MenuItem removed;
  if (cut) menu_.Cut(i, &removed);
  else menu_.Delete(i);
  if (interactive) statusText(StatusText(3001));
  if (cut && !PutOnClipboard(removed)) Message(23, MessageKind::Warning);
  // The selection after the removal is the menu's choice, so the field is filled from there and
  // left empty if nothing is selected.
  number_->setText(menu_.valid(menu_.selection()) ? QString::number(menu_.selection() + 1) : QString());
  Rules();
}

bool PanelWindow::PutOnClipboard(const menufile::MenuItem& item) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) return false;
  const std::string block = EncodeClipRecord(item);
  auto* data = new QMimeData;
  data->setData(kClipMime, QByteArray(block.data(), static_cast<qsizetype>(block.size())));
  // The clipboard takes ownership of data, so it is not deleted here.
  cb->setMimeData(data);
  clipboard_ = true;
  return true;
}

void PanelWindow::CheckClipboard() {
  const QClipboard* cb = QGuiApplication::clipboard();
  const QMimeData* d = cb ? cb->mimeData() : nullptr;
  // Looks only for the format, not at the contents, so Paste can be enabled and still end with
  // message 25.
  clipboard_ = d && d->hasFormat(kClipMime);
}

void PanelWindow::DoCopy() {
  const int i = menu_.selection();
  if (!menu_.valid(i)) {
    Message(22, MessageKind::Warning);
    return;
  }
  if (!PutOnClipboard(menu_.item(i))) {
    Message(23, MessageKind::Warning);
    return;
  }
  statusText(StatusText(3002));
  Rules();
}

void PanelWindow::DoPaste() {
  // Another program may have changed the clipboard since the last check. The states are renewed on
  // a miss so that Paste turns grey.
  CheckClipboard();
  if (!clipboard_) {
    Message(24, MessageKind::Warning);
    Rules();
    return;
  }
  if (menu_.full()) {
    Message(26, MessageKind::Warning);
    return;
  }
  const QMimeData* d = QGuiApplication::clipboard()->mimeData();
  menufile::MenuItem item;
  const QByteArray bytes = d ? d->data(kClipMime) : QByteArray();
  if (!DecodeClipRecord(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())), &item)) {
    Message(25, MessageKind::Warning);
    return;
  }
  menu_.Paste(item);
  number_->setText(QString::number(menu_.selection() + 1));
  Rules();
}

void PanelWindow::DoUndo() {
  if (!menu_.Undo()) return;
  Rules();
}

void PanelWindow::ModifyItem(int index) {
  if (!menu_.valid(index)) return;
  // In run mode a request to modify means running the item.
  if (!menu_.edit_mode()) return RunItem(index);
  ItemDialogSetup setup{true, s_.options.box_exec_check, s_.options.para_file, target_server_, s_.home_server};
  ItemDialog d(effects_, *pickers_, setup, menu_.item(index), this);
  const int r = effects_.RunDialog(d);
  // Looked at before the dialog's result, since a deletion counts whatever that result is. The
  // item is selected because DoDelete takes the selection.
  if (d.deleteRequested()) {
    menu_.Select(index);
    DoDelete(false, false);
    return;
  }
  if (r != QDialog::Accepted) return;
  menu_.Modify(index, d.item());
  Rules();
}

void PanelWindow::AddItem() {
  if (!menu_.edit_mode()) return;
  if (menu_.full()) {
    Message(26, MessageKind::Warning);
    return;
  }
  ItemDialogSetup setup{false, s_.options.box_exec_check, s_.options.para_file, target_server_, s_.home_server};
  ItemDialog d(effects_, *pickers_, setup, menufile::MenuItem{}, this);
  if (effects_.RunDialog(d) != QDialog::Accepted || d.deleteRequested()) return;
  menu_.Add(d.item());
  number_->setText(QString::number(menu_.selection() + 1));
  Rules();
}

void PanelWindow::MoveItem(int from, int to) {
  if (!menu_.Move(from, to)) return;
  number_->setText(QString::number(to + 1));
  Rules();
}

void PanelWindow::DropFiles(const QStringList& dropped) {
  // A file whose name has no faithful CP932 form is refused, named, never
  // taken as its look-alike's.
  QStringList paths;
  for (const QString& p : dropped)
    if (gui::ChosenPath(effects_, this, p)) paths << p;
  if (paths.isEmpty()) return;
  // In run mode only menu files count. Dropping a.tpn, b.tpn and c.tpn on a window without a named
  // menu shows a.tpn here, starts another instance for b.tpn and ends there, leaving c.tpn aside.
  if (!menu_.edit_mode()) {
    for (const QString& p : paths) {
      const std::string path = gui::ToCp932(p);
      if (!IsMenuFileName(path)) continue;
      if (!menu_.path().empty()) {
        // A menu is shown here: the file opens in another instance.
        gui::ProgramStart start;
        start.program = QCoreApplication::applicationFilePath().toStdString();
        start.args = {path};
        effects_.StartProgram(start);
        return;
      }
      menufile::Menu m;
      menufile::MenuTrust trust;
      if (!ReadMenu(path, &m, &trust)) return;
      menu_.Replace(std::move(m), path.substr(0, 255), std::move(trust));
      Shown(true);
      statusText(StatusText(3012));
    }
    return;
  }
  // In edit mode a single picture becomes the wallpaper; two or more are added as items like other
  // files. The length test keeps a bare ".BMP" out.
  if (s_.options.bmp_drag_drop && paths.size() == 1) {
    const std::string p = gui::ToCp932(paths.front());
    const std::string upper = platform::UpperAscii(p);
    const bool bitmap =
        upper.size() > 4 && (upper.ends_with(".BMP") || upper.ends_with(".DIB") || upper.ends_with(".RLE"));
    if (bitmap) {
      // Dropping the wallpaper already in use changes nothing, so the header is not set again.
      if (!platform::EqualsNoCase(p, menu_.menu().header.wallpaper)) {
        menufile::MenuHeader header = menu_.header();
        header.wallpaper = p.substr(0, 256);
        menu_.SetHeader(header);
        Rules();
      }
      return;
    }
  }
  if (menu_.full()) {
    Message(26, MessageKind::Warning);
    return;
  }
  std::vector<menufile::MenuItem> items;
  for (const QString& p : paths) {
    const std::string local = gui::ToCp932(p);
    menufile::MenuItem item = ItemFromDroppedFile(local);
    // The network form replaces the program first, because the folder is derived from it; in the
    // other order the item would mix a local folder with a network program.
    item.program = NetworkForm(local);
    item.folder = FolderFromProgram(item.program);
    items.push_back(std::move(item));
  }
  const int added = menu_.AppendDropped(items);
  // Files that found room stay in the menu: if 5 are dropped and 3 are added, the message tells of
  // the rest.
  if (added < static_cast<int>(items.size())) Message(26, MessageKind::Warning);
  view_->EnsureVisible(menu_.selection());
  Rules();
}

// ---- window -------------------------------------------------------------------------------

void PanelWindow::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  if (e->type() == QEvent::ActivationChange) {
    // A press begun in this window must not be completed after another window took over.
    if (!isActiveWindow()) view_->CancelPress();
    view_->SetActivationPending();
    // Another program may have filled or emptied the clipboard while this window was inactive.
    CheckClipboard();
    Rules();
  }
}

// The dialog bar's controls taking the focus take the focus look from the
// view; the back button shows as the default button while it holds it.
bool PanelWindow::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    // Enter on the back button presses it (Space does so by itself); Space
    // in the number field does nothing.
    if (watched == back_ && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
      if (back_->isEnabled()) GoBack();
      return true;
    }
    if (watched == number_ && key == Qt::Key_Space) return true;
  }
  const bool in = e->type() == QEvent::FocusIn, out = e->type() == QEvent::FocusOut;
  if ((in || out) && (watched == number_ || watched == back_)) {
    // From the number field to the back button, the field's loss changes no look and the button's
    // gain turns the view's off. The other way, the button's loss turns it on and the field's gain
    // turns it off again.
    if (in) view_->SetFocusLook(false);
    else if (watched == back_) view_->SetFocusLook(true);
    back_->setDefault(in && watched == back_);
  }
  return QMainWindow::eventFilter(watched, e);
}

// Tab moves the focus from the number field to the back button (or the
// view when the button is disabled), from the view to the number field
// (or the back button when the field is disabled, nowhere when both are),
// and from anywhere else to the view.
bool PanelWindow::focusNextPrevChild(bool) {
  // The direction is ignored, so Shift+Tab goes the same way as Tab. Returning true tells Qt that
  // the move is done, even where the focus stays.
  QWidget* from = QApplication::focusWidget();
  QWidget* to = view_;
  if (from == number_) to = back_->isEnabled() ? static_cast<QWidget*>(back_) : view_;
  else if (from == view_ || view_->isAncestorOf(from))
    to = number_->isEnabled() ? static_cast<QWidget*>(number_) : back_->isEnabled() ? back_ : nullptr;
  if (to) to->setFocus(Qt::TabFocusReason);
  return true;
}

void PanelWindow::closeEvent(QCloseEvent* e) {
  // The second pass: the settings are stored, given up, or not wanted, so nothing more is asked or
  // written.
  if (stored_) {
    e->accept();
    return;
  }
  // A further close during the wait for the service skips this block and is ignored below, so the
  // request is sent once.
  if (!closing_) {
    if (!session_ending_ && !SaveIfModified()) {
      e->ignore();
      return;
    }
    if (!tool_bar_->isVisible()) s_.env.tool_bar = 0;
    const QRect g = normalGeometry();
    // The same codes that ApplySettings reads: 1 maximized, 3 minimized, 2 normal. The rectangle
    // is the normal one, so a maximized window does not store the screen's size.
    s_.place.show_cmd = isMaximized() ? 1 : isMinimized() ? 3 : 2;
    s_.place.left = g.left();
    s_.place.top = g.top();
    // QRect's right and bottom are the last pixel inside, so one is added: left 100 and width 800
    // give right() 899, stored as 900, and ApplySettings gets 800 back.
    s_.place.right = g.right() + 1;
    s_.place.bottom = g.bottom() + 1;
    const bool keep_here = !s_.options.online || !connected_;
    WriteExitSettings(s_, keep_here);
    // A request is written only after the awaited reply has come, so with a submission open the
    // settings would wait behind it. The window closes at once instead.
    if (keep_here || submitting_) {
      e->accept();
      return;
    }
    // The service keeps the user's settings: request 21, then the end.
    closing_ = true;
    statusText("終了処理実行中...");
    // 85 bytes: the first is 1, the settings start at byte 4, and the user's name in upper case
    // fills the last 41 from byte 44.
    QByteArray body(44 + 41, '\0');
    auto* b = reinterpret_cast<unsigned char*>(body.data());
    b[0] = 1;
    PutMenuSettings(s_.env, s_.place, b + 4);
    platform::CopyCut(body.data() + 44, 41, platform::UpperAscii(user_));
    // Bounds the wait for the confirmation. The window stays until the answer, this timer or a
    // lost line sets stored_ and closes it again.
    exit_timer_.start(s_.env_timeout * 1000);
    SendRequest(kComTpnETbl, body);
  }
  e->ignore();
}

}  // namespace panel
