// The schedule manager's main frame: the connection to the schedule
// service of the chosen server, the calendars received from it, the list
// windows (all registrations, the runs of a date, the event starts) in an
// MDI area, the calendar window, the menus, tool bar and status bar, and
// the commands that open the editing dialogs. Every side effect goes
// through the effects seam; a dialog is run there and read back from its
// form, so tests answer dialogs by filling their forms.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QMdiSubWindow>
#include <QPointer>

#include "gui/tvplanner/core/command_rules.h"
#include "gui/tvplanner/core/csv_transfer.h"
#include "gui/tvplanner/core/frame_commands.h"
#include "gui/tvplanner/core/list_print.h"
#include "gui/tvplanner/core/plan_settings.h"
#include "gui/tvplanner/core/sheet_form.h"
#include "gui/tvplanner/ui/job_pickers.h"
#include "gui/tvplanner/ui/month_view.h"
#include "platform/gui/call_worker.h"
#include "platform/gui/commands.h"
#include "platform/gui/effects.h"
#include "platform/gui/page_printer.h"
#include "platform/gui/print_path.h"

class QLabel;
class QMdiArea;
class QPrinter;
class QTimer;

namespace planner {

class AbortDialog;
class CalendarWindow;
class EventWindow;
class ListWindow;

class PlanWindow : public QMainWindow {
 public:
  PlanWindow(PlanSettings settings, ConnectInfo info, platform::gui::Effects& effects,
             std::unique_ptr<PlanPipe> pipe = MakeNamedPipe(), QWidget* parent = nullptr);
  ~PlanWindow() override;

  void Run(int command);
  bool IsEnabled(int command) const;
  // The connect command: session, retention, calendars, the list of all
  // registrations. False when not connected.
  bool Connect();
  bool connected() const;
  bool RefreshAllLists();
  ListWindow* OpenAllList();
  ListWindow* OpenDateList(std::uint32_t date);
  // A new event-start window opens minimised unless it is one of the saved
  // windows coming back, which keep their own state.
  EventWindow* OpenEventList(bool restored = false);
  void ShowCalendarWindow();

  // CSV transfer of a kind with a file (CP932, as the pickers give it; the
  // menu asks for both first). 0 cancelled or failed, else the
  // transfer's result.
  int RunCsv(CsvKind kind, const std::string& path, bool new_registration);
  // Prints the active list: to the set-up printer, or without one to a
  // PDF file (pdf_path, else the user's folder). True when the run
  // started: the pages are drawn one per turn of the event loop under the
  // abort dialog, the main window disabled meanwhile; on_print_done tells
  // whether every page was printed (a cancelled or failed run removes its
  // PDF file).
  bool PrintActiveList(const std::string& pdf_path = {});
  bool printing() const { return print_run_ != nullptr; }
  AbortDialog* abort_dialog() const;
  std::function<void(bool printed)> on_print_done;
  // The pages of the last print run as they were handed to the printer.
  const std::vector<platform::gui::Page>& printed_pages() const { return printed_pages_; }
  // The pages the last run drew before it ended.
  int pages_drawn() const { return pages_drawn_; }

  PlanClient& client() { return *client_; }
  const std::vector<tvcsv::CalendarFile>& calendars() const { return calendars_; }
  const std::vector<tvcsv::ScheduleRow>& entries() const { return entries_; }
  std::uint16_t current_calendar() const { return current_calendar_; }
  ListWindow* active_list() const;
  // Makes a child window the active one (what the commands act on).
  void Activate(QWidget* child);
  ListWindow* all_list() const { return all_list_; }
  EventWindow* event_window() const { return event_window_; }
  CalendarWindow* calendar_window() const { return calendar_; }
  // The clock of the status bar (every five seconds); the calendar
  // window's today and valid days follow the date.
  void ClockTick(std::time_t now);
  QMdiArea* mdi() const { return mdi_; }
  // The pickers behind the job page's reference buttons.
  void set_pickers(Pickers& pickers) { pickers_ = &pickers; }
  QString status_count() const;
  const PlanSettings& settings() const { return settings_; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  bool Say(const Notice& n);
  void DateTheCalendar(std::time_t now);
  // A request of the client, run on the worker's thread while this window
  // goes on painting (its input held back); on the worker's thread itself
  // (a load's step) it runs at once.
  // The wait cursor stands while the window waits for the service, and
  // the cursor before it comes back after.
  template <class F>
  auto Call(F f) -> decltype(f()) {
    if (calls_.OnWorkerThread()) return f();
    const WaitCursor wait;
    return calls_.Await(std::move(f));
  }
  struct WaitCursor {
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
  };
  // A child window became the active one: the commands act on it; the
  // calendar window is hidden for the event starts and comes back with a
  // list, its 指定日一覧 box follows the list and marks a date list's day.
  void ChildActivated(QWidget* child);
  // 上下に並べて表示 (stacked) and 左右に並べて表示.
  void Tile(bool stacked);
  // Today is a rest day of the current calendar.
  bool TodayIsRestDay() const;
  bool SayNumber(int number, Kind kind = Kind::Warning, const std::string& arg = {});
  void LoseConnection();
  void UpdateMenus();
  void UpdateCounts();
  bool ReloadAll();
  // With [ENV] SaveChildWnd 1: the windows of the last session reopened
  // after connecting, and stored at close.
  bool ReopenWindows();
  // Without saved windows: the event starts and today's date list.
  bool OpenStartWindows();
  void SaveWindows();
  // The user may close any list window but the last, and never the event
  // starts; the frame closes them itself on a lost connection.
  bool MayClose(QMdiSubWindow* sub) const;
  void UpdateCloseItems();
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool ReloadDate(ListWindow* w);
  QMdiSubWindow* AddChild(QWidget* w, const QString& title);
  // A list window's double click, Space and Delete go to the commands.
  void WireList(ListWindow* w);
  std::vector<std::string> BusinessNames() const;
  CsvContext Csv();
  bool EventActive() const;
  // What the enable rule of the commands reads: the connection, the
  // calendar and the active child with its selection.
  PlanCommandState CommandState() const;
  // The commands.
  void Register(SheetMode mode);
  void SpotChange();
  void Delete();
  void CalendarSettings();
  void Environment();
  void EventRegister(SheetMode mode);
  void EventDelete();
  void EventSwitch();
  // The third pane of the event-start window: question 704, the message,
  // the event sent to the connected server (705 when refused).
  void SendEvent(const std::string& id);
  // A day chosen in the calendar window.
  // A date before the retention period (message 1 when it is chosen).
  bool BeforeRetention(std::uint32_t date) const;
  void ShowDateFromCalendar(std::uint32_t date, bool new_window);
  // The help file beside the program at a topic.
  void OpenHelpAt(int topic);
  // The calendar colours of tvplan.ini.
  MonthColours Colours() const;
  void EventRunNow();
  void CsvCommand(bool save);
  // What a schedule save of the active list writes.
  std::vector<tvcsv::ScheduleRow> SavedSchedules();
  bool RefreshEvents();
  void EndPrint(platform::gui::PagePrinter::Outcome outcome);
  QMdiSubWindow* SubOf(QWidget* child) const;
  // One print run: its device (the set-up printer, the default one or a
  // PDF file), the abort dialog and the painter, the printed list's window.
  struct PrintRun {
    platform::gui::PrintTarget target;
    AbortDialog* abort = nullptr;
    platform::gui::PagePrinter* painter = nullptr;
    QPointer<QMdiSubWindow> child;  // gone if it closed meanwhile
  };

  PlanSettings settings_;
  ConnectInfo info_;
  platform::gui::Effects& effects_;
  std::unique_ptr<PlanClient> client_;
  // After client_: it ends (waiting for a request still running) first.
  platform::gui::CallWorker calls_{this};
  TraceLog trace_;
  platform::gui::CommandTable table_;
  platform::gui::CommandActions* actions_ = nullptr;
  QMdiArea* mdi_ = nullptr;
  ListWindow* all_list_ = nullptr;
  EventWindow* event_window_ = nullptr;
  CalendarWindow* calendar_ = nullptr;
  QWidget* calendar_frame_ = nullptr;
  QLabel *count_pane_ = nullptr, *event_pane_ = nullptr, *clock_pane_ = nullptr;
  QTimer* clock_ = nullptr;
  platform::gui::PrintPath print_path_{effects_};
  PrintOptions print_options_;
  std::unique_ptr<PrintRun> print_run_;
  std::vector<platform::gui::Page> printed_pages_;
  int pages_drawn_ = 0;
  std::vector<tvcsv::CalendarFile> calendars_;
  std::vector<tvcsv::ScheduleRow> entries_;
  std::uint16_t current_calendar_ = 0;
  Pickers* pickers_ = &LibraryPickers();
  bool closing_children_ = false;
  int retention_ = 1;
  bool lost_ = false;
  QWidget* current_ = nullptr;             // the child window the commands act on
  bool calendar_placed_ = false;           // the calendar window had its first place
  bool placed_by_user_ = false;            // a list window came back where the user left it
  std::vector<QAction*> connected_menus_;  // Edit, Settings and Window
  bool calendar_hidden_for_events_ = false;
};

}  // namespace planner
