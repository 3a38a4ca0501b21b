#include "gui/tvplanner/ui/plan_window.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPageLayout>
#include <QPrinter>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "gui/tvplanner/core/date_spin.h"
#include "gui/tvplanner/core/event_form.h"
#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/core/window_store.h"
#include "gui/tvplanner/ui/calendar_dialog.h"
#include "gui/tvplanner/ui/calendar_select.h"
#include "gui/tvplanner/ui/calendar_window.h"
#include "gui/tvplanner/ui/change_dialog.h"
#include "gui/tvplanner/ui/delete_dialog.h"
#include "gui/tvplanner/ui/env_dialog.h"
#include "gui/tvplanner/ui/event_sheet.h"
#include "gui/tvplanner/ui/event_window.h"
#include "gui/tvplanner/ui/list_window.h"
#include "gui/tvplanner/ui/month_view.h"
#include "gui/tvplanner/ui/plan_messages.h"
#include "gui/tvplanner/ui/print_dialog.h"
#include "gui/tvplanner/ui/schedule_sheet.h"
#include "libs/TAVO/tavo.h"
#include "platform/gui/byte_limit.h"
#include "platform/gui/gui.h"
#include "platform/gui/page_printer.h"
#include "platform/gui/pickers.h"
#include "platform/text/text.h"

namespace planner {
namespace {

// The narrowest a list window is made to leave room for the calendar
// window.
constexpr int kNarrowestList = 320;

std::uint32_t Today() {
  std::time_t now = std::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  return PackDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

platform::gui::CommandTable Commands() {
  return platform::gui::CommandTable{
      {kCmdSaveCsv, "CSV形式で保存(&S)...", "スケジュールをCSV形式で保存します。"},
      {kCmdLoadCsv, "CSV形式の読み込み(&R)...", "CSV形式のファイルを読み込みます。"},
      {kCmdPrinterSetup, "ﾌﾟﾘﾝﾀ設定(&T)...", "プリンタを設定します。"},
      {kCmdPrint, "印刷(&P)...", "一覧を印刷します。", {}, {QKeySequence("Ctrl+P")}},
      {kCmdExit, "終了(&X)", "スケジュール管理を終了します。"},
      {kCmdRegister, "登録(&A)...", "スケジュールを登録します。"},
      {kCmdChange, "変更(&C)...", "スケジュールを変更します。"},
      {kCmdSpotChange, "一時変更(&O)...", "スケジュールを一時変更します。"},
      {kCmdDelete, "削除(&D)", "スケジュールを削除します。"},
      {kCmdRefer, "参照(&R)...", "スケジュールを参照します。"},
      {kCmdCalendar, "ｶﾚﾝﾀﾞｰ設定(&H)...", "カレンダーを設定します。"},
      {kCmdEnv, "動作環境設定(&E)...", "動作環境を設定します。"},
      {kCmdConnect, "接続(&C)!", "サーバに接続します。"},
      {kCmdAllList, "全登録一覧(&A)", "全登録一覧を表示します。"},
      {kCmdDateList, "指定日一覧(&D)", "指定日一覧を表示します。"},
      {kCmdEventList, "ｲﾍﾞﾝﾄ起動一覧(&E)", "イベント起動一覧を表示します。"},
      {kCmdCascade, "重ねて表示(&C)", "ウィンドウを重ねて表示します。"},
      {kCmdTileH, "上下に並べて表示(&H)", "ウィンドウを上下に並べて表示します。"},
      {kCmdTileV, "左右に並べて表示(&T)", "ウィンドウを左右に並べて表示します。"},
      {kCmdHelp, "目次(&C)...", "ヘルプの目次を表示します。", {}, {QKeySequence("F1")}},
      {kCmdHelpKeyword, "ｷｰﾜｰﾄﾞで検索(&S)...", "キーワードでヘルプを検索します。"},
      {kCmdVersion, "ﾊﾞｰｼﾞｮﾝ情報(&A)...", "バージョン情報を表示します。"},
      {kCmdShowCalendar, "ｶﾚﾝﾀﾞｰ表示", "ｶﾚﾝﾀﾞｰ表示"},
      {kCmdEventRegister, "ｲﾍﾞﾝﾄ起動登録", "ｲﾍﾞﾝﾄ起動登録を行います。"},
      {kCmdEventSwitch, "有効/無効切替(&W)", "イベント起動の有効と無効を切り替えます。"},
  };
}

std::string Slurp(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

PlanWindow::PlanWindow(PlanSettings settings, ConnectInfo info, platform::gui::Effects& effects,
                       std::unique_ptr<PlanPipe> pipe, QWidget* parent)
    : QMainWindow(parent),
      settings_(std::move(settings)),
      info_(std::move(info)),
      effects_(effects),
      table_(Commands()) {
  // The client's requests run on the worker's thread (Call); what it tells
  // or asks the user is shown on the window's thread.
  client_ = std::make_unique<PlanClient>(
      [this](const Notice& n) { return calls_.OnWindowThread([&] { return Say(n); }); }, std::move(pipe));
  client_->on_dropped = [this] { lost_ = true; };
  // Closing the window while a request waits for the service breaks the line.
  calls_.on_cancel = [this] { client_->Abort(); };
  settings_.ReadColumnWidths();
  if (settings_.trace && !settings_.folder.empty() && trace_.Open(settings_.folder + "tvsschdl.log"))
    client_->SetTrace(&trace_);
  setWindowTitle(QString("TAVO/TavoPlan - %1").arg(QString::fromStdString(info_.server)));
  mdi_ = new QMdiArea(this);
  setCentralWidget(mdi_);
  actions_ = new platform::gui::CommandActions(table_, this, [this](int id) { Run(id); });
  using platform::gui::MenuSpec;
  menuBar()->addMenu(actions_->BuildMenu(
      MenuSpec{"ﾌｧｲﾙ(&F)", {kCmdSaveCsv, kCmdLoadCsv, 0, kCmdPrinterSetup, kCmdPrint, 0, kCmdExit}}, this));
  // The Edit, Settings and Window menus are greyed while disconnected; the
  // connect item stands fourth in the menu bar meanwhile.
  connected_menus_.push_back(menuBar()->addMenu(actions_->BuildMenu(
      MenuSpec{"編集(&E)", {kCmdRegister, kCmdChange, kCmdSpotChange, kCmdDelete, kCmdRefer, 0, kCmdEventSwitch}},
      this)));
  connected_menus_.push_back(
      menuBar()->addMenu(actions_->BuildMenu(MenuSpec{"設定(&S)", {kCmdCalendar, kCmdEnv}}, this)));
  menuBar()->addAction(actions_->Action(kCmdConnect));
  connected_menus_.push_back(menuBar()->addMenu(actions_->BuildMenu(
      MenuSpec{"ｳｨﾝﾄﾞｳ(&W)", {kCmdAllList, kCmdDateList, kCmdEventList, 0, kCmdCascade, kCmdTileH, kCmdTileV}}, this)));
  menuBar()->addMenu(actions_->BuildMenu(MenuSpec{"ﾍﾙﾌﾟ(&H)", {kCmdHelp, kCmdHelpKeyword, 0, kCmdVersion}}, this));
  auto* bar = addToolBar("ツールバー");
  actions_->Fill(bar, {kCmdRegister, kCmdChange, kCmdDelete, 0, kCmdShowCalendar, kCmdEventRegister, 0, kCmdPrint});
  bar->setVisible(settings_.tool_bar);
  count_pane_ = new QLabel(this);
  event_pane_ = new QLabel(this);
  clock_pane_ = new QLabel(this);
  statusBar()->addPermanentWidget(count_pane_);
  statusBar()->addPermanentWidget(event_pane_);
  statusBar()->addPermanentWidget(clock_pane_);
  statusBar()->setVisible(settings_.status_bar);
  clock_ = new QTimer(this);
  connect(clock_, &QTimer::timeout, this, [this] { ClockTick(std::time(nullptr)); });
  clock_->start(5000);
  ClockTick(std::time(nullptr));
  // The calendar window floats beside the frame.
  calendar_ = new CalendarWindow(nullptr);
  calendar_->setWindowFlag(Qt::Tool);
  calendar_->setParent(this, Qt::Tool);
  calendar_->on_date_list = [this](std::uint32_t date, bool new_window) { ShowDateFromCalendar(date, new_window); };
  calendar_->may_choose = [this](std::uint32_t date) {
    if (!BeforeRetention(date)) return true;
    SayNumber(1);
    return false;
  };
  calendar_->on_all_list = [this] { Run(kCmdAllList); };
  calendar_->on_calendar = [this](std::uint16_t no) { current_calendar_ = no; };
  calendar_->on_visibility = [this] { UpdateMenus(); };
  // Tab in the calendar's day grid: back to the main window's active list.
  calendar_->on_tab_out = [this] {
    activateWindow();
    if (QMdiSubWindow* s = mdi_->activeSubWindow(); s != nullptr && s->widget() != nullptr)
      s->widget()->setFocus(Qt::TabFocusReason);
    else setFocus(Qt::TabFocusReason);
  };
  connect(mdi_, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* s) {
    if (s != nullptr) ChildActivated(s->widget());
    UpdateMenus();
    UpdateCounts();
  });
  UpdateMenus();
  UpdateCounts();
  int x = 0, y = 0, w = 0, h = 0;
  long state = 0;
  if (settings_.MainWindow(&x, &y, &w, &h, &state) && w > 0 && h > 0) {
    setGeometry(x, y, w, h);
    if (state & 0x1000000) setWindowState(Qt::WindowMaximized);
  } else {
    resize(1100, 700);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->geometry();
      CentredPlacement(area.width(), area.height(), width(), height(), &x, &y);
      move(area.left() + x, area.top() + y);
    }
  }
}

PlanWindow::~PlanWindow() {
  // The child widgets outlive this part of the window: while the base class
  // deletes them, the MDI area announces activations and the sub-windows
  // their end, which must no longer reach this window's menus and counts.
  for (QObject* child : findChildren<QObject*>()) disconnect(child, nullptr, this, nullptr);
  calendar_->on_visibility = nullptr;
  // A print still running ends before its printer goes.
  if (print_run_) {
    delete print_run_->painter;
    delete print_run_->abort;
    print_run_.reset();
  }
  client_->Close();
}

void PlanWindow::ClockTick(std::time_t now) {
  tm t{};
  localtime_r(&now, &t);
  clock_pane_->setText(QString::asprintf(" %04d年%02d月%02d日 %02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                         t.tm_hour, t.tm_min));
  if (calendar_ != nullptr) DateTheCalendar(now);
}

void PlanWindow::DateTheCalendar(std::time_t now) {
  // Today's frame and the first valid day (today less the retention
  // period) move on at midnight.
  MonthView* view = calendar_->month_view();
  const std::uint32_t today = OldestShownDate(0, now), first = OldestShownDate(retention_, now);
  if (view->today() != today) view->SetToday(today);
  if (view->valid_first() != first) view->SetValidRange(first, PackDate(2037, 12, 31));
}

PlanWindow::WaitCursor::WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
PlanWindow::WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }

bool PlanWindow::Say(const Notice& n) {
  // A message or question in the middle of a request is answered with the
  // arrow, not the wait cursor.
  const bool waiting = QApplication::overrideCursor() != nullptr;
  if (waiting) QApplication::setOverrideCursor(Qt::ArrowCursor);
  const bool accepted = platform::gui::NumberedMessage::Accepted(effects_.ShowMessage(this, MessageOf(n)));
  if (waiting) QApplication::restoreOverrideCursor();
  return accepted;
}

bool PlanWindow::SayNumber(int number, Kind kind, const std::string& arg) {
  Notice n;
  n.number = number;
  n.kind = kind;
  n.arg = arg;
  return Say(n);
}

bool PlanWindow::connected() const { return client_->connected(); }

QString PlanWindow::status_count() const { return count_pane_->text(); }

void PlanWindow::Activate(QWidget* child) {
  for (QMdiSubWindow* s : mdi_->subWindowList())
    if (s->widget() == child) mdi_->setActiveSubWindow(s);
  ChildActivated(child);
  UpdateMenus();
  UpdateCounts();
}

void PlanWindow::ChildActivated(QWidget* child) {
  current_ = child;
  if (child == nullptr || !client_->connected()) return;
  if (child == event_window_) {
    // The event starts have no use for the calendar window: it is hidden
    // while they are active and comes back with a list.
    if (calendar_->isVisible()) {
      calendar_->hide();
      calendar_hidden_for_events_ = true;
    }
    return;
  }
  auto* list = dynamic_cast<ListWindow*>(child);
  if (list == nullptr) return;
  if (calendar_hidden_for_events_) {
    calendar_hidden_for_events_ = false;
    ShowCalendarWindow();
  }
  // 指定日一覧 follows the active list; the active date list's day is
  // marked when the calendar shows its month.
  calendar_->SetDateListMode(list->date_list());
  if (list->date_list()) {
    calendar_->ShowEntry(nullptr);
    calendar_->SetMarkedDate(list->date());
  } else {
    calendar_->SetMarkedDate(0);
  }
}

void PlanWindow::Tile(bool stacked) {
  // 上下に並べて表示: one above the other, each as wide as the area; 左右に
  // 並べて表示: side by side, each as high as it. Minimised windows keep
  // their row at the bottom.
  std::vector<QMdiSubWindow*> shown;
  bool minimised = false;
  const QList<QMdiSubWindow*> order = mdi_->subWindowList(QMdiArea::StackingOrder);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if ((*it)->isMinimized()) minimised = true;
    else if ((*it)->isVisible()) shown.push_back(*it);
  }
  if (shown.empty()) return;
  QRect area = mdi_->viewport()->rect();
  if (minimised) area.setHeight(std::max(1, area.height() - (fontMetrics().height() + 16)));
  const int n = int(shown.size());
  for (int i = 0; i < n; ++i) {
    QMdiSubWindow* sub = shown[std::size_t(i)];
    if (sub->isMaximized()) sub->showNormal();
    if (stacked) {
      const int h = area.height() / n;
      sub->setGeometry(area.x(), area.y() + i * h, area.width(), i == n - 1 ? area.height() - i * h : h);
    } else {
      const int w = area.width() / n;
      sub->setGeometry(area.x() + i * w, area.y(), i == n - 1 ? area.width() - i * w : w, area.height());
    }
  }
}

// The child window the commands act on: the one last activated that is
// still open (an offscreen or inactive frame has no active subwindow).
static QWidget* LiveChild(QMdiArea* mdi, QWidget* current) {
  for (QMdiSubWindow* s : mdi->subWindowList())
    if (s->widget() == current) return current;
  if (QMdiSubWindow* sub = mdi->activeSubWindow()) return sub->widget();
  const auto list = mdi->subWindowList(QMdiArea::ActivationHistoryOrder);
  return list.isEmpty() ? nullptr : list.back()->widget();
}

bool PlanWindow::EventActive() const {
  QWidget* w = LiveChild(mdi_, current_);
  return w != nullptr && w == event_window_;
}

ListWindow* PlanWindow::active_list() const { return dynamic_cast<ListWindow*>(LiveChild(mdi_, current_)); }

bool PlanWindow::IsEnabled(int id) const { return PlanCommandEnabled(id, CommandState()); }

PlanCommandState PlanWindow::CommandState() const {
  PlanCommandState s;
  s.connected = client_->connected();
  s.calendar_shown = calendar_->isVisible();
  s.event_window_active = EventActive();
  if (s.event_window_active && event_window_) s.event_starts_selected = int(event_window_->Selected().size());
  if (const ListWindow* list = active_list()) {
    s.list_active = true;
    s.date_list = list->date_list();
    for (const ScheduleListRow& r : list->Selected())
      s.selected.push_back({(r.status & 1) != 0, settings_.Filter().IsOtherUsers(r.entry.user)});
  }
  return s;
}

void PlanWindow::UpdateMenus() {
  actions_->Apply([this](int id) { return IsEnabled(id); });
  actions_->SetVisible(kCmdConnect, !client_->connected());
  for (QAction* menu : connected_menus_) menu->setEnabled(client_->connected());
}

void PlanWindow::UpdateCounts() {
  ListWindow* w = active_list();
  const int shown = w ? int(w->rows().rows.size()) : 0;
  int registered = 0;
  for (const auto& e : entries_) registered += (e.flags & tvcsv::kEntryReserved) ? 0 : 1;
  count_pane_->setText(QString::asprintf("ｽｹｼﾞｭｰﾙ %5d/%4d件", shown, registered));
  event_pane_->setText(QString::asprintf("ｲﾍﾞﾝﾄ %5d件", event_window_ ? int(event_window_->rows().size()) : 0));
}

void PlanWindow::Run(int id) {
  if (!IsEnabled(id)) return;
  // What the command opens is never covered by the calendar window: it is
  // hidden while the command runs and comes back afterwards, with the
  // focus given back to the list window.
  const bool hide_calendar = HidesCalendarWhileRunning(id) && calendar_->isVisible();
  QPointer<QWidget> list = current_;
  if (hide_calendar) calendar_->hide();
  switch (id) {
    case kCmdConnect: Connect(); break;
    case kCmdExit: close(); break;
    case kCmdAllList: OpenAllList(); break;
    case kCmdDateList:
      OpenDateList(calendar_->month_view()->selected_day() > 0
                       ? PackDate(calendar_->year(), calendar_->month(), calendar_->month_view()->selected_day())
                       : Today());
      break;
    case kCmdEventList: OpenEventList(); break;
    case kCmdShowCalendar: ShowCalendarWindow(); break;
    case kCmdCascade: mdi_->cascadeSubWindows(); break;
    case kCmdTileH: Tile(true); break;
    case kCmdTileV: Tile(false); break;
    case kCmdRegister: EventActive() ? EventRegister(SheetMode::kRegister) : Register(SheetMode::kRegister); break;
    case kCmdChange: EventActive() ? EventRegister(SheetMode::kChange) : Register(SheetMode::kChange); break;
    case kCmdRefer: EventActive() ? EventRegister(SheetMode::kRefer) : Register(SheetMode::kRefer); break;
    case kCmdSpotChange: EventActive() ? EventRunNow() : SpotChange(); break;
    case kCmdDelete: EventActive() ? EventDelete() : Delete(); break;
    case kCmdEventSwitch: EventSwitch(); break;
    case kCmdEventRegister: EventRegister(SheetMode::kRegister); break;
    case kCmdCalendar: CalendarSettings(); break;
    case kCmdEnv: Environment(); break;
    case kCmdSaveCsv: CsvCommand(true); break;
    case kCmdLoadCsv: CsvCommand(false); break;
    case kCmdPrint: PrintActiveList(); break;
    case kCmdPrinterSetup: print_path_.Setup(this, "ﾌﾟﾘﾝﾀ設定"); break;
    case kCmdHelp: OpenHelpAt(12000); break;
    case kCmdHelpKeyword: OpenHelpAt(0); break;
    case kCmdVersion: {
      Notice n;
      n.kind = Kind::Information;
      n.text =
          "TAVO/TavoPlan スケジュール管理\nサーバ: " + info_.server + "  サービス版数: " + client_->server_version();
      Say(n);
      break;
    }
    default: break;
  }
  if (lost_) LoseConnection();
  if (hide_calendar && client_->connected() && !calendar_hidden_for_events_) {
    ShowCalendarWindow();
    activateWindow();
    if (list) list->setFocus();
  }
  UpdateMenus();
  UpdateCounts();
}

bool PlanWindow::Connect() {
  lost_ = false;
  if (Call([&] { return client_->Connect(info_); }) != 1) {
    UpdateMenus();
    // Refused by the service: after its message the program ends.
    if (client_->refused()) close();
    return false;
  }
  PlanClient::CalendarMarks marks;
  // Read into copies: the calendar window may paint the kept ones meanwhile.
  int retention = retention_;
  std::vector<tvcsv::CalendarFile> calendars;
  // Without the retention period the connection stops there: the session
  // is closed again after the request's message, so the frame never stands
  // connected without calendars. Without the calendars the lists close
  // as for a lost line (282).
  const int retention_rc = Call([&] { return client_->GetRetention(&retention); });
  retention_ = retention;
  if (retention_rc != kDone) {
    if (lost_) {
      LoseConnection();
    } else {
      Call([&] { client_->Close(); });
      UpdateMenus();
    }
    return false;
  }
  const int calendars_rc = Call([&] { return client_->GetCalendars(&calendars, &marks); });
  calendars_ = std::move(calendars);
  if (calendars_rc != kDone) {
    LoseConnection();
    return false;
  }
  // The calendar window: the settings' colours; valid from today less the
  // retention period.
  calendar_->month_view()->SetColours(Colours());
  DateTheCalendar(std::time(nullptr));
  // Calendars the reading brought up to the built-in holiday rules are
  // registered again: every calendar after the notice when one held the
  // old fixed-date holidays, else the converted ones without a word.
  if (std::find(marks.convert.begin(), marks.convert.end(), true) != marks.convert.end()) {
    if (marks.notice) {
      Notice n;
      n.kind = Kind::Information;
      n.text = HolidayConversionText();
      Say(n);
    }
    for (std::size_t i = 0; i < calendars_.size(); ++i) {
      if (!marks.notice && !(i < marks.convert.size() && marks.convert[i])) continue;
      tvcsv::CalendarFile calendar = calendars_[i];
      const int rc = Call([&] { return client_->RegisterCalendar(&calendar); });
      calendars_[i] = std::move(calendar);
      if (rc != kDone) {
        if (lost_) LoseConnection();
        UpdateMenus();
        return false;
      }
    }
  }
  // Without a calendar (a service always keeps one) nothing can be shown.
  if (calendars_.empty()) {
    Notice n;
    n.kind = Kind::Error;
    n.text = "ｶﾚﾝﾀﾞ情報取得ｴﾗｰ";
    Say(n);
    UpdateMenus();
    return false;
  }
  // The first calendar of the default name, else the first one.
  current_calendar_ = calendars_.front().number;
  for (const auto& c : calendars_)
    if (Utf8(c.name) == settings_.default_calendar) {
      current_calendar_ = c.number;
      break;
    }
  calendar_->SetCalendars(&calendars_, current_calendar_);
  if (settings_.save_child_windows ? !ReopenWindows() : !OpenStartWindows()) return false;
  // The calendar window comes with the connection, for the active list.
  calendar_hidden_for_events_ = false;
  ShowCalendarWindow();
  ChildActivated(LiveChild(mdi_, current_));
  UpdateMenus();
  UpdateCounts();
  return true;
}

bool PlanWindow::OpenStartWindows() {
  // The list of all registrations is loaded without a window; the event
  // starts and today's date list open.
  if (!ReloadAll()) {
    if (lost_) LoseConnection();
    return false;
  }
  // An event-start list the service refuses opens no window; the date
  // list opens all the same.
  OpenEventList();
  if (!client_->connected()) return false;
  return OpenDateList(TodayPacked()) != nullptr && client_->connected();
}

bool PlanWindow::ReopenWindows() {
  if (!ReloadAll()) {
    if (lost_) LoseConnection();
    return false;
  }
  bool list = false, events = false;
  for (const SavedWindow& saved : LoadWindows()) {
    QWidget* w = nullptr;
    if (saved.kind == kWindowAllList) w = OpenAllList();
    else if (saved.kind == kWindowDateList) w = OpenDateList(saved.date);
    else if (saved.kind == kWindowEventList) w = OpenEventList(true);
    if (!client_->connected()) return false;
    // An event-start list the service refused is not asked for again.
    if (saved.kind == kWindowEventList) events = true;
    if (w == nullptr) continue;
    (saved.kind == kWindowEventList ? events : list) = true;
    for (QMdiSubWindow* sub : mdi_->subWindowList()) {
      if (sub->widget() != w) continue;
      sub->setGeometry(saved.left, saved.top, saved.width, saved.height);
      placed_by_user_ = true;
      if (saved.state == kWindowMinimised) sub->showMinimized();
      else if (saved.state == kWindowMaximised) sub->showMaximized();
    }
  }
  // The event starts (unless a saved one was asked for) and today's date
  // list open when no saved window of their kind came back.
  if (!events) OpenEventList();
  if (!client_->connected()) return false;
  if (!list) {
    const std::time_t now = std::time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    if (OpenDateList(PackDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday)) == nullptr) return false;
  }
  return client_->connected();
}

void PlanWindow::SaveWindows() {
  std::vector<SavedWindow> topmost_first;
  const QList<QMdiSubWindow*> order = mdi_->subWindowList(QMdiArea::StackingOrder);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    QMdiSubWindow* sub = *it;
    SavedWindow w;
    if (auto* list = dynamic_cast<ListWindow*>(sub->widget())) {
      w.kind = list->date_list() ? kWindowDateList : kWindowAllList;
      if (list->date_list()) {
        w.date = list->date();
        tm t{};
        t.tm_year = int(w.date >> 16) - 1900, t.tm_mon = int((w.date >> 8) & 0xFF) - 1, t.tm_mday = int(w.date & 0xFF);
        t.tm_hour = 12;
        std::mktime(&t);
        w.weekday = t.tm_wday;
      }
    } else if (dynamic_cast<EventWindow*>(sub->widget()) != nullptr) {
      w.kind = kWindowEventList;
    }
    w.state = sub->isMinimized() ? kWindowMinimised : sub->isMaximized() ? kWindowMaximised : 0L;
    const QRect g = w.state != 0 && sub->normalGeometry().isValid() ? sub->normalGeometry() : sub->geometry();
    w.left = g.x(), w.top = g.y(), w.width = g.width(), w.height = g.height();
    topmost_first.push_back(w);
  }
  planner::SaveWindows(topmost_first);
}

void PlanWindow::LoseConnection() {
  lost_ = false;
  closing_children_ = true;
  for (QMdiSubWindow* s : mdi_->subWindowList()) {
    s->close();
    delete s;
  }
  closing_children_ = false;
  all_list_ = nullptr;
  event_window_ = nullptr;
  calendar_->hide();
  calendar_hidden_for_events_ = false;
  SayNumber(282);
  Call([&] { client_->Close(); });
  UpdateMenus();
  UpdateCounts();
}

QMdiSubWindow* PlanWindow::AddChild(QWidget* w, const QString& title) {
  QMdiSubWindow* sub = mdi_->addSubWindow(w);
  sub->setAttribute(Qt::WA_DeleteOnClose);
  sub->setWindowTitle(title);
  sub->resize(900, 420);
  const int n = int(mdi_->subWindowList().size()) - 1;
  sub->move(24 * (n % 8), 24 * (n % 8));
  sub->show();
  mdi_->setActiveSubWindow(sub);
  current_ = w;
  connect(sub, &QObject::destroyed, this, [this, w] {
    if (current_ == w) current_ = nullptr;
    // The list count is taken once the closed window has left the area.
    QTimer::singleShot(0, this, [this] { UpdateCloseItems(); });
  });
  sub->installEventFilter(this);
  UpdateCloseItems();
  return sub;
}

bool PlanWindow::MayClose(QMdiSubWindow* sub) const {
  if (dynamic_cast<ListWindow*>(sub->widget()) == nullptr) return dynamic_cast<EventWindow*>(sub->widget()) == nullptr;
  int lists = 0;
  for (QMdiSubWindow* s : mdi_->subWindowList())
    if (dynamic_cast<ListWindow*>(s->widget()) != nullptr) ++lists;
  return lists > 1;
}

void PlanWindow::UpdateCloseItems() {
  // The last list window and the event-start window stay open: their
  // Close item is greyed (the last item of the window menu).
  for (QMdiSubWindow* s : mdi_->subWindowList())
    if (QMenu* menu = s->systemMenu(); menu != nullptr && !menu->actions().isEmpty())
      menu->actions().last()->setEnabled(MayClose(s));
}

bool PlanWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && !closing_children_) {
    auto* sub = qobject_cast<QMdiSubWindow*>(watched);
    if (sub != nullptr && !MayClose(sub)) {
      event->ignore();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

bool PlanWindow::ReloadAll() {
  std::vector<tvcsv::ScheduleRow> rows;
  if (Call([&] { return client_->GetScheduleList(&rows); }) != kDone) return false;
  entries_ = std::move(rows);
  if (all_list_) all_list_->SetRows(RegisteredRows(entries_, settings_.Filter()), settings_.TimePriority());
  return true;
}

bool PlanWindow::ReloadDate(ListWindow* w) {
  // A date that has dropped out of the retention period (the window stayed
  // open past it): the list moves to today, and the calendar window with it.
  if (const std::uint32_t date = ReloadedListDate(w->date(), retention_, std::time(nullptr)); date != w->date()) {
    w->SetDate(date);
    if (QMdiSubWindow* sub = SubOf(w))
      sub->setWindowTitle(
          QString::asprintf(" %04u年%02u月%02u日 スケジュール一覧", date >> 16, (date >> 8) & 0xFF, date & 0xFF) +
          QString::fromStdString(settings_.TitleSuffix()));
    calendar_->ShowMonth(int(date >> 16), int((date >> 8) & 0xFF));
    if (active_list() == w) calendar_->SetMarkedDate(date);
  }
  std::vector<DayRun> runs;
  if (Call([&] { return client_->GetDateList(w->date(), &runs); }) != kDone) return false;
  w->SetRows(DateRows(runs, entries_, w->date(), settings_.Filter()), settings_.TimePriority());
  return true;
}

bool PlanWindow::RefreshAllLists() {
  if (!ReloadAll()) return false;
  for (QMdiSubWindow* s : mdi_->subWindowList()) {
    auto* w = dynamic_cast<ListWindow*>(s->widget());
    if (w && w->date_list() && !ReloadDate(w)) return false;
  }
  if (event_window_) RefreshEvents();
  UpdateCounts();
  return true;
}

void PlanWindow::WireList(ListWindow* w) {
  // The commands follow the selection.
  w->on_selection = [this] { UpdateMenus(); };
  w->on_command = [this, w](ListWindow::ListCommand c) {
    if (c == ListWindow::kListShowCalendar) return void(calendar_->isVisible() ? void() : ShowCalendarWindow());
    if (c == ListWindow::kListTabToCalendar || c == ListWindow::kListBacktabToCalendar) {
      if (calendar_->isVisible()) calendar_->FocusPart(c == ListWindow::kListTabToCalendar);
      return;
    }
    Activate(w);
    Run(c == ListWindow::kListRefer ? kCmdRefer : kCmdDelete);
  };
}

ListWindow* PlanWindow::OpenAllList() {
  if (all_list_ == nullptr) {
    all_list_ = new ListWindow(false, 0);
    WireList(all_list_);
    QMdiSubWindow* sub =
        AddChild(all_list_, QString::fromStdString("スケジュール全登録一覧" + settings_.TitleSuffix()));
    connect(sub, &QObject::destroyed, this, [this] { all_list_ = nullptr; });
    all_list_->on_selection = [this] {
      auto sel = all_list_ ? all_list_->Selected() : std::vector<ScheduleListRow>{};
      calendar_->ShowEntry(sel.size() == 1 ? &sel[0].entry : nullptr);
      UpdateMenus();
    };
  } else {
    Activate(all_list_);
  }
  if (!ReloadAll()) {
    if (lost_) LoseConnection();
    return nullptr;
  }
  UpdateCounts();
  return all_list_;
}

MonthColours PlanWindow::Colours() const {
  MonthColours c;
  c.back_effect = settings_.back_effect;
  c.back_invalid = settings_.back_invalid;
  c.back_schedule = settings_.back_schedule;
  c.char_weekday = settings_.char_weekday;
  c.char_holiday = settings_.char_holiday;
  c.mark_nation = settings_.mark_nation;
  c.mark_today = settings_.mark_today;
  c.char_invalid_weekday = settings_.char_invalid_weekday;
  c.char_invalid_holiday = settings_.char_invalid_holiday;
  c.mark_invalid_nation = settings_.mark_invalid_nation;
  c.invalid_from_system = settings_.invalid_from_system;
  c.font_face = settings_.cal_face;
  c.font_height = settings_.cal_height;
  c.font_width = settings_.cal_width;
  c.font_weight = settings_.cal_weight;
  c.font_italic = settings_.cal_italic != 0;
  return c;
}

void PlanWindow::OpenHelpAt(int topic) {
  effects_.OpenHelp({QString::fromStdString(settings_.folder + "tavo.chm"), topic});
}

bool PlanWindow::BeforeRetention(std::uint32_t date) const {
  return date < OldestShownDate(retention_, std::time(nullptr));
}

void PlanWindow::ShowDateFromCalendar(std::uint32_t date, bool new_window) {
  // A date before the retention period: message 1, nothing else.
  if (BeforeRetention(date)) return void(SayNumber(1));
  // A date list of that date is activated and reloaded; else a single
  // click moves the active date list to the date, a double click (or no
  // active date list) opens a new one.
  for (QMdiSubWindow* s : mdi_->subWindowList())
    if (auto* w = dynamic_cast<ListWindow*>(s->widget()); w && w->date_list() && w->date() == date) {
      OpenDateList(date);
      return;
    }
  auto* active = dynamic_cast<ListWindow*>(LiveChild(mdi_, current_));
  if (!new_window && active != nullptr && active->date_list()) {
    active->SetDate(date);
    calendar_->SetMarkedDate(date);
    for (QMdiSubWindow* s : mdi_->subWindowList())
      if (s->widget() == active)
        s->setWindowTitle(
            QString::asprintf(" %04u年%02u月%02u日 スケジュール一覧", date >> 16, (date >> 8) & 0xFF, date & 0xFF) +
            QString::fromStdString(settings_.TitleSuffix()));
    if (!ReloadDate(active)) {
      if (lost_) LoseConnection();
      return;
    }
    UpdateCounts();
    return;
  }
  OpenDateList(date);
}

ListWindow* PlanWindow::OpenDateList(std::uint32_t date) {
  for (QMdiSubWindow* s : mdi_->subWindowList()) {
    auto* w = dynamic_cast<ListWindow*>(s->widget());
    if (w && w->date_list() && w->date() == date) {
      Activate(w);
      if (!ReloadDate(w) && lost_) LoseConnection();
      return w;
    }
  }
  // A date before the retention period opens nothing.
  const std::time_t limit = std::time(nullptr) - std::time_t(retention_) * 86400;
  tm t{};
  localtime_r(&limit, &t);
  if (date < PackDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday)) return nullptr;
  auto* w = new ListWindow(true, date);
  WireList(w);
  AddChild(w, QString::asprintf(" %04u年%02u月%02u日 スケジュール一覧", date >> 16, (date >> 8) & 0xFF, date & 0xFF) +
                  QString::fromStdString(settings_.TitleSuffix()));
  if (!ReloadDate(w)) {
    if (lost_) LoseConnection();
    return nullptr;
  }
  UpdateCounts();
  return w;
}

bool PlanWindow::RefreshEvents() {
  std::vector<tvcsv::EventStartRow> rows;
  std::vector<tvcsv::EventLastStart> last;
  if (Call([&] { return client_->GetEventStarts(&rows, &last); }) != kDone) return false;
  if (event_window_) event_window_->SetRows(std::move(rows), std::move(last));
  UpdateCounts();
  return true;
}

EventWindow* PlanWindow::OpenEventList(bool restored) {
  if (event_window_ == nullptr) {
    QWidget* before = current_;
    event_window_ = new EventWindow;
    event_window_->on_refer = [this](std::uint32_t) { EventRegister(SheetMode::kRefer); };
    event_window_->on_delete = [this](std::uint32_t) { EventDelete(); };
    event_window_->on_switch = [this](std::uint32_t) { EventSwitch(); };
    event_window_->on_send = [this](const std::string& id) { SendEvent(id); };
    QMdiSubWindow* sub = AddChild(event_window_, "ｲﾍﾞﾝﾄ起動一覧");
    connect(sub, &QObject::destroyed, this, [this] { event_window_ = nullptr; });
    // The window comes only with its list: a first load that fails
    // leaves none behind.
    if (!RefreshEvents()) {
      if (lost_) {
        LoseConnection();
      } else {
        closing_children_ = true;
        sub->close();
        delete sub;
        closing_children_ = false;
        event_window_ = nullptr;
        if (before != nullptr) Activate(before);
      }
      return nullptr;
    }
    if (!restored) {
      sub->showMinimized();
      // The list the user worked in stays the active one.
      if (before != nullptr && before != event_window_) Activate(before);
    }
    return event_window_;
  }
  Activate(event_window_);
  if (!RefreshEvents() && lost_) LoseConnection();
  return event_window_;
}

void PlanWindow::ShowCalendarWindow() {
  calendar_->SetCalendars(&calendars_, current_calendar_);
  if (!calendar_placed_) {
    // The first time centred on the screen (the left edge on a multiple
    // of 8), sized by its layout first; afterwards where the user left it.
    calendar_placed_ = true;
    calendar_->adjustSize();
    const QScreen* screen = this->screen();
    if (screen != nullptr) {
      const QRect area = screen->geometry();
      int x = 0, y = 0;
      CentredPlacement(area.width(), area.height(), calendar_->width(), calendar_->height(), &x, &y);
      calendar_->move(area.left() + x, area.top() + y);
    }
    // Centred, it would stand over the list it serves (the main window is
    // centred too): it goes to the right edge of the window area then, and
    // that list ends before it. Windows reopened where the user left them
    // keep their places.
    if (QMdiSubWindow* sub = placed_by_user_ ? nullptr : SubOf(active_list())) {
      QWidget* port = mdi_->viewport();
      const QRect list(port->mapToGlobal(sub->geometry().topLeft()), sub->size());
      // Its frame, not known before it is first shown, taken as the main
      // window's.
      const QMargins margins(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                             frameGeometry().right() - geometry().right(),
                             frameGeometry().bottom() - geometry().bottom());
      const QRect frame = QRect(calendar_->pos(), calendar_->size()).marginsAdded(margins);
      if (list.intersects(frame)) {
        const QRect room(port->mapToGlobal(QPoint(0, 0)), port->size());
        const int left = room.right() + 1 - frame.width();
        if (left - list.left() >= kNarrowestList) {
          calendar_->move(left, room.top());
          sub->resize(left - 8 - list.left(), sub->height());
        }
      }
    }
  }
  calendar_->show();
  calendar_->raise();
}

std::vector<std::string> PlanWindow::BusinessNames() const {
  std::vector<std::string> names;
  for (const auto& e : entries_) {
    if (e.flags & tvcsv::kEntryReserved) continue;
    const std::string n = Utf8(e.job.title);
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  if (event_window_)
    for (const auto& r : event_window_->rows()) {
      const std::string n = Utf8(r.title);
      if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  return names;
}

void PlanWindow::Register(SheetMode mode) {
  ListWindow* list = active_list();
  std::vector<ScheduleListRow> sel = list ? list->Selected() : std::vector<ScheduleListRow>{};
  if (mode == SheetMode::kChange && (list == nullptr || list->date_list())) return void(SayNumber(8));
  if (mode != SheetMode::kRegister) {
    if (sel.empty()) return void(SayNumber(3));
    if (sel.size() > 1) return void(SayNumber(4));
  }
  SheetForm form = NewSheet(current_calendar_);
  std::uint32_t change_rule = 0;
  if (sel.size() == 1) {
    // The selected entry as the model (register) or the entry itself.
    const tvcsv::ScheduleRow* e = nullptr;
    for (const auto& x : entries_)
      if (x.number == sel[0].entry.number) e = &x;
    if (e != nullptr) {
      form = SheetFromRow(*e, mode);
      change_rule = sel[0].rule_no;
      if (sel[0].date_list) form.begin = form.end = sel[0].date;
    }
    if (mode == SheetMode::kRegister) form.entry = 0;
  }
  form.mode = mode;
  for (;;) {
    ScheduleSheet sheet(form, calendars_, BusinessNames(), current_calendar_, this);
    sheet.SetPickers(*pickers_, settings_.server);
    sheet.SetNotify([this](const Notice& n) { return Say(n); });
    sheet.SetColours(Colours());
    sheet.on_help = [this](int topic) { OpenHelpAt(topic); };
    sheet.SetRuleContext(settings_.OneDay(), settings_.TimePriority(),
                         [this](QDialog& d) { return effects_.RunDialog(d); });
    if (effects_.RunDialog(sheet) != QDialog::Accepted || mode == SheetMode::kRefer) return;
    form = sheet.form();
    form.mode = mode;
    Notify notify = [this](const Notice& n) { return Say(n); };
    if (ValidateSheet(form, calendars_, std::time(nullptr), notify) != 0) continue;  // the sheet stays
    PlanClient::Registration reg;
    reg.row = RowFromSheet(form);
    reg.row.calendars = SheetCalendars(form, current_calendar_);
    reg.change_entry = mode == SheetMode::kChange ? form.entry : 0;
    reg.change_rule = change_rule;
    // A new entry: the lists are reloaded before 603 asks whether to go on.
    reg.caller_asks = mode == SheetMode::kRegister;
    const int rc = Call([&] { return client_->RegisterSchedule(reg); });
    if (rc == kLost || lost_) return;
    if (rc == kLimit) return;
    if (client_->power_declined()) continue;                  // back to the sheet as it was
    if (mode == SheetMode::kRegister && rc != kDone) return;  // refused, and said why
    if (!RefreshAllLists()) return;
    // Yes to 603: the sheet stays with what was entered; its next OK
    // registers another entry.
    if (mode == SheetMode::kRegister) {
      if (!SayNumber(603, Kind::Question)) return;
      continue;
    }
    if (rc != kDone) return;
  }
}

void PlanWindow::SpotChange() {
  ListWindow* list = active_list();
  if (list == nullptr || !list->date_list()) return void(SayNumber(9));
  std::vector<ScheduleListRow> sel = list->Selected();
  if (sel.empty()) return void(SayNumber(3));
  if (sel.size() > 1) return void(SayNumber(4));
  const ScheduleListRow row = sel[0];
  RunKey key{};
  key.entry_no = std::uint16_t(row.entry.number);
  key.rule_no = row.rule_no;
  key.date = row.date;
  key.time = row.TimeWord();
  ChangeDialog d(row, settings_.default_tab, TodayIsRestDay(), this);
  d.run_dialog = [this](QDialog& x) { return effects_.RunDialog(x); };
  d.time_priority = settings_.TimePriority();
  int rc = kFailed;
  d.on_ok = [&](const ChangeForm& f, SpotField* focus) {
    const Notify notify = [this](const Notice& n) { return Say(n); };
    // The run's repeats as the dialog's interval left them.
    const common::TVSS_SCHRULE rule = d.rule();
    if (!CheckSpotChange(f, SpotRunOf(row.date, row.status, rule), std::time(nullptr), settings_.OneDay(),
                         settings_.confirm_change, notify, focus))
      return false;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (f.action == ChangeForm::kMove) {
      // The run moves to one date and time: a rule of that date alone.
      common::TVSS_SCHRULE to = rule;
      to.flags &= ~(tvcsv::kRuleWeekly | tvcsv::kRuleWorkingDays | tvcsv::kRuleBackwards);
      to.date = f.date;
      to.offset = 0;
      to.time = std::uint32_t(f.hour) << 16 | std::uint32_t(f.minute) << 8;
      rc = Call([&] { return client_->ChangeRun(key, to, true); });
    } else if (f.action == ChangeForm::kRunNow) {
      std::uint16_t outcome = 0;
      std::uint32_t time = 0;
      rc = Call([&] { return client_->RunNow(key, rule, &outcome, &time); });
    } else {
      rc = Call([&] { return client_->CancelRun(key); });
    }
    QApplication::restoreOverrideCursor();
    // Refused: the dialog stays for another try; done or the line lost: it ends.
    return rc != kFailed;
  };
  if (effects_.RunDialog(d) != QDialog::Accepted) return;
  if (rc != kLost && !lost_) RefreshAllLists();
}

bool PlanWindow::TodayIsRestDay() const {
  std::time_t now = std::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  for (const auto& c : calendars_)
    if (c.number == current_calendar_)
      return BuildMonthMatrix(&c, t.tm_year + 1900, t.tm_mon + 1).At(t.tm_mday).flags & CELL_REST;
  return false;
}

void PlanWindow::Delete() {
  ListWindow* list = active_list();
  std::vector<ScheduleListRow> sel = list ? list->Selected() : std::vector<ScheduleListRow>{};
  if (sel.empty()) return void(SayNumber(3));
  // Runs already made are not offered.
  std::vector<ScheduleListRow> offered;
  for (const auto& r : sel)
    if (!(r.date_list && (r.status & 1))) offered.push_back(r);
  if (offered.empty()) return;
  std::vector<std::string> names;
  names.reserve(offered.size());
  for (const auto& r : offered)
    names.push_back(r.entry.job.title.empty() ? "A:\\業務名不明.bat" : Utf8(r.entry.job.title));
  const UserFilter filter = settings_.Filter();
  DeleteDialog d(
      names, sel.size(),
      [&](std::size_t i) {
        const ScheduleListRow& r = offered[i];
        if (filter.role == 1 && filter.IsOtherUsers(r.entry.user)) {
          Notice n;
          n.text = OthersEntryWarning(r.entry.job.title.empty() ? std::string() : names[i]);
          Say(n);
          return 1;
        }
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const int rc = Call([&] { return client_->DeleteSchedule(std::uint16_t(r.entry.number)); });
        QApplication::restoreOverrideCursor();
        return rc;
      },
      this);
  effects_.RunDialog(d);
  if (d.result_code() == kLost || lost_) return;
  RefreshAllLists();
}

void PlanWindow::CalendarSettings() {
  // The calendar by name: one of the loaded ones, or a new one.
  CalendarSelectDialog sel(
      &calendars_, current_calendar_, [this](const Notice& n) { return Say(n); },
      [this](std::uint16_t number) { return Call([&] { return client_->DeleteCalendar(number); }); }, this);
  const int chosen = effects_.RunDialog(sel);
  calendar_->SetCalendars(&calendars_, current_calendar_);
  if (sel.lost() || lost_) return;
  if (chosen != QDialog::Accepted || sel.chosen() < 0) return;
  const std::size_t at = std::size_t(sel.chosen());
  CalendarDialog d(calendars_[at], this);
  d.on_message = [this](int m) { SayNumber(m); };
  d.run_dialog = [this](QDialog& x) { return effects_.RunDialog(x); };
  d.on_help = [this](int topic) { OpenHelpAt(topic); };
  d.month_view()->SetColours(Colours());
  tvcsv::CalendarFile edited;
  if (effects_.RunDialog(d) == QDialog::Accepted) {
    edited = d.form();
  } else if (sel.created()) {
    // A calendar made in the selection and cancelled here is registered
    // empty under its name.
    edited.name = calendars_[at].name;
  } else {
    return;
  }
  if (Call([&] { return client_->RegisterCalendar(&edited); }) != kDone) {
    if (sel.created()) calendars_.erase(calendars_.begin() + std::ptrdiff_t(at));
    calendar_->SetCalendars(&calendars_, current_calendar_);
    return;
  }
  calendars_[at] = edited;
  if (current_calendar_ == 0) current_calendar_ = edited.number;
  calendar_->SetCalendars(&calendars_, current_calendar_);
  if (!lost_) RefreshAllLists();
}

void PlanWindow::Environment() {
  QToolBar* bar = findChild<QToolBar*>();
  EnvDialog d(bar && bar->isVisible(), statusBar()->isVisible(), this);
  for (;;) {
    if (effects_.RunDialog(d) != QDialog::Accepted) return;
    if (settings_.WriteBars(d.tool_bar(), d.status_bar())) break;
    SayNumber(59);
  }
  if (bar) bar->setVisible(d.tool_bar());
  statusBar()->setVisible(d.status_bar());
  settings_.tool_bar = d.tool_bar();
  settings_.status_bar = d.status_bar();
}

void PlanWindow::EventRegister(SheetMode mode) {
  if (event_window_ == nullptr) OpenEventList();
  if (event_window_ == nullptr) return;
  EventForm form = NewEventForm();
  std::vector<tvcsv::EventStartRow> sel = event_window_->Selected();
  if (mode == SheetMode::kRegister) {
    if (event_window_->rows().size() >= 200) return void(SayNumber(721, Kind::Error));
    form.row.queue = Cp932(info_.server.substr(0, 15));
    // With an event start chosen in the second pane, a registration starts
    // as a copy of it.
    if (!sel.empty() && event_window_->jobs_pane_active()) {
      form = EventFormFromRow(sel[0]);
      form.number = 0;
    }
  } else {
    if (sel.empty()) return void(SayNumber(701));
    form = EventFormFromRow(sel[0]);
  }
  for (;;) {
    EventSheet sheet(form, mode == SheetMode::kRefer, info_.server, this);
    sheet.on_help = [this](int topic) { OpenHelpAt(topic); };
    sheet.SetNotify([this](const Notice& n) { return Say(n); });
    sheet.SetBusinessNames(BusinessNames());
    if (effects_.RunDialog(sheet) != QDialog::Accepted || mode == SheetMode::kRefer) return;
    form = sheet.form();
    if (CheckEventForm(form, [this](const Notice& n) { return Say(n); }) != 0) continue;
    const int rc =
        Call([&] { return client_->RegisterEventStart(form.row, mode == SheetMode::kChange ? form.number : 0); });
    if (rc != kDone) return;
    RefreshEvents();
    // Yes to 603: the sheet again, with what was entered, for the next one.
    if (mode != SheetMode::kRegister || !SayNumber(603, Kind::Question)) return;
    if (event_window_->rows().size() >= 200) return void(SayNumber(721, Kind::Error));
  }
}

void PlanWindow::SendEvent(const std::string& id) {
  if (!SayNumber(704, Kind::Question, id)) return;
  // The message of the event (dialog "メッセージ設定").
  QDialog d(this);
  d.setWindowTitle("メッセージ設定");
  auto* f = new QFormLayout(&d);
  // The event's message is 64 bytes: a 65th cannot be typed or pasted,
  // so nothing is cut, least of all inside a double-byte character.
  auto* message = new QLineEdit(&d);
  message->setValidator(new platform::gui::Cp932ByteLimit(64, message));
  message->setObjectName("message");
  f->addRow("ﾒｯｾｰｼﾞ(&M)：", message);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
  f->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  platform::gui::CenterOnScreen(&d);
  if (effects_.RunDialog(d) == QDialog::Accepted) {
    const std::string text = Cp932(message->text().toStdString());
    const TAVO_DWORD rc = TavoSendEvent(info_.server.c_str(), nullptr, id.c_str(), text.c_str());
    if (rc != 0) {
      Notice n;
      n.number = 705;
      n.has_code = true;
      n.code = long(rc);
      Say(n);
    }
  }
  // Sent or not, the list is loaded again.
  if (!RefreshEvents() && lost_) LoseConnection();
}

void PlanWindow::EventDelete() {
  std::vector<tvcsv::EventStartRow> sel = event_window_->Selected();
  if (sel.empty()) return void(SayNumber(701));
  if (!SayNumber(709, Kind::Question, Utf8(sel[0].title))) return;
  if (Call([&] { return client_->DeleteEventStart(std::uint16_t(sel[0].number)); }) == kDone) RefreshEvents();
}

void PlanWindow::EventSwitch() {
  std::vector<tvcsv::EventStartRow> sel = event_window_->Selected();
  if (sel.empty()) return void(SayNumber(701));
  const bool on = !sel[0].enabled;
  if (!SayNumber(on ? 706 : 707, Kind::Question, Utf8(sel[0].title))) return;
  if (Call([&] { return client_->SwitchEventStart(std::uint16_t(sel[0].number), on); }) == kDone) RefreshEvents();
}

void PlanWindow::EventRunNow() {
  std::vector<tvcsv::EventStartRow> sel = event_window_->Selected();
  if (sel.empty()) return void(SayNumber(701));
  // The one-time change: run now, with a message for a job whose
  // parameters take one ("$MSG$").
  const bool takes_message = sel[0].parameters.find("$MSG$") != std::string::npos;
  QDialog d(this);
  d.setWindowTitle("イベント起動一時変更");
  auto* f = new QFormLayout(&d);
  auto* now = new QRadioButton("即時実行(&R)", &d);
  now->setChecked(true);
  auto* message = new QLineEdit(&d);
  message->setValidator(new platform::gui::Cp932ByteLimit(64, message));
  message->setObjectName("message");
  message->setEnabled(takes_message);
  auto* label = new QLabel("メッセージ:", &d);
  label->setEnabled(takes_message);
  f->addRow(now);
  f->addRow(label, message);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
  f->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  platform::gui::CenterOnScreen(&d);
  if (effects_.RunDialog(d) != QDialog::Accepted) return;
  const std::string text = takes_message ? Cp932(message->text().toStdString()) : std::string();
  if (Call([&] { return client_->RunEventStartNow(std::uint16_t(sel[0].number), text); }) == kDone) RefreshEvents();
}

CsvContext PlanWindow::Csv() {
  CsvContext c;
  c.client = client_.get();
  c.notify = [this](const Notice& n) { return Say(n); };
  c.server = Cp932(info_.server);
  c.calendars = &calendars_;
  c.default_calendar = current_calendar_;
  c.now = std::time(nullptr);
  c.csv_mode = settings_.csv_mode;
  return c;
}

std::vector<tvcsv::ScheduleRow> PlanWindow::SavedSchedules() {
  // The active list's schedules: a date list's runs, else the entries the
  // list of all registrations shows this user (never another's it hides).
  const ListWindow* list = active_list();
  if (list != nullptr && list->date_list()) return DateListEntries(list->rows().rows);
  return ListedEntries(entries_, settings_.Filter());
}

int PlanWindow::RunCsv(CsvKind kind, const std::string& chosen, bool new_registration) {
  // The chosen file (CP932) as the file system spells it.
  const std::string path = platform::SystemPath(chosen);
  const CsvContext c = Csv();
  const bool save = kind == CsvKind::kSaveSchedules || kind == CsvKind::kSaveCalendar || kind == CsvKind::kSaveEvents;
  int result = 0;
  if (save) {
    std::string text;
    bool no_events = false;
    if (kind == CsvKind::kSaveSchedules) {
      if (!SaveSchedulesText(c, SavedSchedules(), &text)) return 0;
    } else if (kind == CsvKind::kSaveCalendar) {
      for (const auto& cal : calendars_)
        if (cal.number == current_calendar_) text = SaveCalendarText(c, cal);
    } else {
      std::vector<tvcsv::EventStartRow> rows;
      if (Call([&] { return client_->GetEventStarts(&rows); }) != kDone) return 0;
      // None: the chosen file is still made, empty, and 408 says why.
      no_events = rows.empty();
      if (!no_events) text = SaveEventsText(rows);
    }
    if (std::ifstream(path).good() && !SayNumber(606, Kind::Question)) return 0;
    statusBar()->showMessage(kind == CsvKind::kSaveSchedules  ? "ｽｹｼﾞｭｰﾙCSV保存中..."
                             : kind == CsvKind::kSaveCalendar ? "ｶﾚﾝﾀﾞCSV保存中..."
                                                              : "ｲﾍﾞﾝﾄCSV保存中...");
    const int failed = WriteSavedFile(path, text);
    statusBar()->clearMessage();
    if (failed != 0) return SayNumber(failed, Kind::Error), 0;
    if (no_events) return SayNumber(408, Kind::Information), 0;
    if (const int said = SavedMessage(c, kind); said != 0) SayNumber(said, Kind::Information);
    result = 1;
  } else {
    bool ok = false;
    const std::string text = Slurp(path, &ok);
    if (!ok) return SayNumber(203), 0;
    statusBar()->showMessage(kind == CsvKind::kLoadSchedules  ? "ｽｹｼﾞｭｰﾙCSV読み込み中..."
                             : kind == CsvKind::kLoadCalendar ? "ｶﾚﾝﾀﾞCSV読み込み中..."
                                                              : "ｲﾍﾞﾝﾄCSV読み込み中...");
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The load runs on the worker's thread with a copy of the calendars
    // (the calendar window paints the kept ones meanwhile); its messages
    // are shown on the window's thread.
    std::vector<tvcsv::CalendarFile> calendars = calendars_;
    CsvContext load = c;
    load.calendars = &calendars;
    load.notify = [this](const Notice& n) { return calls_.OnWindowThread([&] { return Say(n); }); };
    if (kind == CsvKind::kLoadSchedules) {
      result = Call([&] { return LoadSchedules(load, text, new_registration); });
    } else if (kind == CsvKind::kLoadCalendar) {
      result = Call([&] { return LoadCalendar(load, text); });
    } else {
      // The event-start window follows the load record by record.
      load.registered_one = [this] {
        std::vector<tvcsv::EventStartRow> rows;
        std::vector<tvcsv::EventLastStart> last;
        if (client_->GetEventStarts(&rows, &last) != kDone) return;
        calls_.OnWindowThread([&] {
          if (event_window_ != nullptr) event_window_->SetRows(std::move(rows), std::move(last));
          UpdateCounts();
        });
      };
      result = Call([&] { return LoadEvents(load, text, new_registration); });
    }
    calendars_ = std::move(calendars);
    QApplication::restoreOverrideCursor();
    statusBar()->clearMessage();
    calendar_->SetCalendars(&calendars_, current_calendar_);
  }
  if (lost_) {
    LoseConnection();
    return 0;
  }
  RefreshAllLists();
  return result;
}

void PlanWindow::CsvCommand(bool save) {
  // The kind of data and the registration mode, then the file.
  QDialog d(this);
  d.setWindowTitle(save ? "ＣＳＶ形式で保存" : "ＣＳＶ形式の読込み");
  auto* f = new QFormLayout(&d);
  auto* kind = new QComboBox(&d);
  const bool events = EventActive();
  kind->addItem(events ? "ｲﾍﾞﾝﾄﾃﾞｰﾀ" : "ｽｹｼﾞｭｰﾙﾃﾞｰﾀ");
  kind->addItem("ｶﾚﾝﾀﾞｰﾃﾞｰﾀ");
  f->addRow(save ? "保存データ:" : "読み込みﾃﾞｰﾀ:", kind);
  auto* add = new QRadioButton("追加登録", &d);
  auto* fresh = new QRadioButton("新規登録", &d);
  add->setChecked(true);
  if (save) {
    // Saving registers nothing: outside the form they would sit over its
    // first label.
    add->hide();
    fresh->hide();
    if (!events) {
      // What a schedule save takes: the front list's rows, which for a date
      // list are that day's runs and not the registrations.
      const ListWindow* list = active_list();
      std::size_t count = 0;
      for (const auto& e : SavedSchedules()) count += (e.flags & tvcsv::kEntryReserved) && !e.ran ? 0 : 1;
      auto* scope = new QLabel(
          QString::fromStdString(SaveScopeText(list != nullptr && list->date_list(), list ? list->date() : 0, count)),
          &d);
      scope->setObjectName("saveScope");
      f->addRow(scope);
      QObject::connect(kind, &QComboBox::currentIndexChanged, &d, [=](int i) { scope->setVisible(i == 0); });
    }
  } else {
    f->addRow("登録ﾓｰﾄﾞ", add);
    f->addRow("", fresh);
    QObject::connect(kind, &QComboBox::currentIndexChanged, &d, [=](int i) {
      add->setVisible(i == 0);
      fresh->setVisible(i == 0);
    });
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
  f->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  if (effects_.RunDialog(d) != QDialog::Accepted) return;
  // The file through the pickers every "参照" uses: its path comes back in
  // CP932 and crosses into the file system in RunCsv.
  platform::gui::FileRequest files;
  files.owner = this;
  files.caption = save ? "ＣＳＶ形式で保存" : "ＣＳＶ形式の読込み";
  files.start = platform::gui::ToCp932(QDir::homePath());
  files.filters = {{"CSVﾌｧｲﾙ(*.csv)", "*.csv"}, {"すべてのﾌｧｲﾙ (*.*)", "*.*"}};
  files.default_suffix = "csv";
  files.confirm_overwrite = false;  // RunCsv asks 606 itself
  const std::optional<std::string> chosen = save ? pickers_->SaveFile(files) : pickers_->OpenFile(files);
  if (!chosen || chosen->empty()) return;
  const std::string& path = *chosen;
  CsvKind k;
  if (kind->currentIndex() == 1) k = save ? CsvKind::kSaveCalendar : CsvKind::kLoadCalendar;
  else if (events) k = save ? CsvKind::kSaveEvents : CsvKind::kLoadEvents;
  else k = save ? CsvKind::kSaveSchedules : CsvKind::kLoadSchedules;
  RunCsv(k, path, fresh->isChecked());
}

bool PlanWindow::PrintActiveList(const std::string& pdf_path) {
  if (print_run_) return false;  // one run at a time
  ListWindow* list = active_list();
  if (list == nullptr || list->rows().rows.empty()) {
    SayNumber(60);
    return false;
  }
  // Every run starts from the defaults: all header items, margins of 10 mm
  // (the left one 5 mm on landscape paper).
  PrintOptions defaults;
  if (print_path_.printer() && print_path_.printer()->pageLayout().orientation() == QPageLayout::Landscape)
    defaults.left_mm = 5;
  PrintDialog settings(
      defaults, [this](int m) { SayNumber(m); }, this);
  if (effects_.RunDialog(settings) != QDialog::Accepted || !settings.Confirm()) return false;
  const PrintOptions options = print_options_ = settings.form();
  // The set-up printer, else the default printer, else a PDF file; a PDF
  // file asked for by name is written whatever printer there is.
  auto run = std::make_unique<PrintRun>();
  platform::gui::PaperSetup paper;
  paper.doc_name = "TavoPlan";
  if (!pdf_path.empty() && !print_path_.printer())
    run->target = platform::gui::PrintPath::OpenPdf(QString::fromStdString(pdf_path), paper);
  else run->target = print_path_.Open(paper, [] { return QDir::homePath() + "/tvplanner.pdf"; });
  QPrinter* printer = run->target.printer();
  platform::gui::PrintSetup setup;
  setup.left_mm = options.left_mm;
  setup.top_mm = options.top_mm;
  setup.bottom_mm = options.bottom_mm;
  setup.font = QFont("Monospace", 9);
  setup.font.setStyleHint(QFont::TypeWriter);
  const platform::gui::PageGrid grid = platform::gui::MeasurePages(*printer, setup);
  if (grid.lines <= 0) {
    SayNumber(61);
    return false;
  }
  std::time_t now = std::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  const std::string date = QString::asprintf("%d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday).toStdString();
  const UserFilter filter = settings_.Filter();
  const std::string title = PrintTitle(list->date_list(), list->date(), filter.role == 1 && !filter.admin);
  // After a Ctrl or Shift selection only the selected rows are printed,
  // else every row.
  printed_pages_ = LayOutSchedulePrint(list->PrintRows(), list->date_list(), options, grid, title, date);
  // "印刷中..." over the disabled main window while the pages are drawn, one
  // per turn of the event loop; its ｷｬﾝｾﾙ is heard between pages.
  run->child = SubOf(list);
  run->abort = new AbortDialog(QString::fromStdString(title), this);
  run->painter = new platform::gui::PagePrinter(printer, run->target.spooler(), setup, this);
  run->abort->on_cancel = [this] {
    if (print_run_ && print_run_->painter) print_run_->painter->Cancel();
  };
  print_run_ = std::move(run);
  setEnabled(false);
  print_run_->abort->setEnabled(true);
  print_run_->abort->show();
  print_run_->painter->Start(printed_pages_, [this](platform::gui::PagePrinter::Outcome o) { EndPrint(o); });
  return true;
}

void PlanWindow::EndPrint(platform::gui::PagePrinter::Outcome outcome) {
  if (!print_run_) return;
  std::unique_ptr<PrintRun> run = std::move(print_run_);
  setEnabled(true);
  delete run->abort;
  pages_drawn_ = run->painter->printed();
  run->painter->deleteLater();
  using Outcome = platform::gui::PagePrinter::Outcome;
  // A print that did not finish leaves no half document behind.
  if (outcome != Outcome::kPrinted) run->target.Discard();
  run->target = {};
  if (outcome == Outcome::kFailed) SayNumber(61);
  // Disabling the frame moved the activation: the printed list is the
  // active one again.
  if (run->child != nullptr) {
    mdi_->setActiveSubWindow(run->child);
    run->child->widget()->setFocus();
  }
  if (on_print_done) on_print_done(outcome == Outcome::kPrinted);
}

QMdiSubWindow* PlanWindow::SubOf(QWidget* child) const {
  for (QMdiSubWindow* s : mdi_->subWindowList())
    if (s->widget() == child) return s;
  return nullptr;
}

AbortDialog* PlanWindow::abort_dialog() const { return print_run_ ? print_run_->abort : nullptr; }

void PlanWindow::closeEvent(QCloseEvent* e) {
  if (!client_->connected() && !mdi_->subWindowList().isEmpty()) {
    // A lost connection: the lists close, the frame stays for a new one.
    LoseConnection();
    e->ignore();
    return;
  }
  settings_.WriteDefaultCalendar([this] {
    for (const auto& c : calendars_)
      if (c.number == current_calendar_) return Utf8(c.name);
    return settings_.default_calendar;
  }());
  // Without a window open (a connection refused or lost) the windows saved
  // by the last session stay for the next.
  if (settings_.save_child_windows && !mdi_->subWindowList().isEmpty()) SaveWindows();
  settings_.WriteColumnWidths();
  const QRect g = normalGeometry();
  settings_.WriteMainWindow(g.x(), g.y(), g.width(), g.height(),
                            isMinimized()   ? 0x20000000L
                            : isMaximized() ? 0x1000000L
                                            : 0L);
  calendar_->close();
  Call([&] { client_->Close(); });
  e->accept();
}

}  // namespace planner
