// The frame's commands: what each menu item, tool-bar button and
// accelerator does, the job and queue controls with their confirmation,
// the submission, hiding jobs, moving queued jobs by dragging, the key
// chords, the job detail and the operating-environment dialog.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>

#include <QApplication>
#include <QFont>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include "gui/tvmonitor/app/monitor_window.h"
#include "gui/tvmonitor/core/search_form.h"
#include "gui/tvmonitor/ui/dialogs/column_dialog.h"
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "gui/tvmonitor/ui/dialogs/env_dialog.h"
#include "gui/tvmonitor/ui/dialogs/hide_job_dialog.h"
#include "gui/tvmonitor/ui/dialogs/move_job_dialog.h"
#include "gui/tvmonitor/ui/dialogs/search_dialog.h"
#include "gui/tvmonitor/ui/dialogs/stdout_dialog.h"
#include "gui/tvmonitor/ui/dialogs/submit_dialog.h"
#include "platform/text/text.h"

namespace monitor {

bool MonitorWindow::RunCommand(int id) {
  if (!enable_.Enabled(id)) return false;
  ListType type = ListType::Jobs;
  ListWindow* list = CurrentList(&type);  // null: the Gantt chart
  // Commands that open a window or dialog which may send requests keep
  // the poll timer off meanwhile.
  const auto paused = [this](auto&& f) {
    SetPollTimer(false);
    f();
    SetPollTimer(true);
  };
  switch (id) {
    case cmd::kCsv:
      if (list) SaveListCsv();
      break;
    case cmd::kPrinterSetup: PrinterSetup(); break;
    case cmd::kPrint:
      if (list) PrintActiveList();
      break;
    case cmd::kExit: close(); break;
    case cmd::kSubmit: OpenSubmission(); break;
    case cmd::kAbort:
    case cmd::kPause:
    case cmd::kResume:
    case cmd::kStopRepeat:
    case cmd::kContinueRepeat:
    case cmd::kDelete:
    case cmd::kHold:
    case cmd::kRelease:
    case cmd::kMoveToTop:
    case cmd::kHide:
    case cmd::kShow: RunControl(id); break;
    case cmd::kRefresh:
      if (replyHandled() && !pending_) StartJobPoll(false);
      break;
    case cmd::kDetail:
      if (list) paused([this] { OpenDetailWindow(); });
      break;
    case cmd::kNetView: {
      if (!list || type != ListType::Jobs) break;
      const std::vector<DWORD> jobs = SelectedJobs(list);
      if (jobs.empty()) break;
      if (jobs.size() > 1) {
        Show(54);
        break;
      }
      if (const JobEntry* j = jobs_->Find(jobs[0])) StartNetViewer(*j);
      break;
    }
    case cmd::kStdout:
      if (list && replyHandled() && !pending_)
        paused([this] {
          if (StdoutDialog* d = OpenStdout()) {
            d->setAttribute(Qt::WA_DeleteOnClose);
            d->show();
          }
        });
      break;
    case cmd::kGantt:
      if (list) OpenGanttWindow();
      break;
    case cmd::kJobInfo:
      if (list && list->view()->currentIndex().isValid())
        if (JobDetailDialog* d = OpenJobDetail(LibraryDetailSource(settings_.server))) {
          d->setAttribute(Qt::WA_DeleteOnClose);
          d->show();
        }
      break;
    case cmd::kSearchAllQueues:
      if (list) paused([this] { SearchAllQueues(); });
      break;
    case cmd::kHiddenList: ShowHiddenList(); break;
    case cmd::kSearch:
      if (!list) break;
      paused([this, list, type] {
        const std::time_t now = std::time(nullptr);
        const std::vector<gui::RowKey> sel = gui::SelectedKeys(list->view());
        SearchForm start;
        if (type == ListType::Jobs) start = FormFromJob(sel.size() == 1 ? jobs_->Find(sel[0]) : nullptr, now);
        else start = FormFromQueueJob(sel.size() == 1 ? queued_->Find(sel[0]) : nullptr, now);
        SearchDialog d(effects_, this, type, start, settings_.watch_file, (snapshot_.permission & 0x40) != 0,
                       HelpFile(), settings_.max_job_name);
        // A connection lost while the dialog was open: no search.
        if (Run(d) != QDialog::Accepted || !connected_) return;
        OpenSearchWindow(type, d.condition(), list->kind() == WindowKind::kMonitor ? nullptr : list);
      });
      break;
    case cmd::kEnvironment: {
      if (!replyHandled() || pending_) break;
      SetPollTimer(false);
      EnvDialog d(effects_, this, settings_);
      if (Run(d) == QDialog::Accepted) {
        if (d.fontPicked()) {
          const QFont& f = d.pickedFont();
          settings_.font_face = gui::ToCp932(f.family());
          settings_.font_height =
              -(f.pixelSize() > 0 ? f.pixelSize() : static_cast<int>(std::lround(f.pointSizeF() * 96 / 72)));
          settings_.font_weight = f.bold() ? 700 : 400;
          settings_.font_italic = f.italic();
          settings_.font_underline = f.underline();
          settings_.font_strike_out = f.strikeOut();
        }
        ApplyEnvironment(d.accepted());
      }
      SetPollTimer(true);
      break;
    }
    case cmd::kColumns: {
      if (!CurrentChild() || !list) break;
      ColumnDialog d(effects_, this, type, columns(type));
      if (Run(d) == QDialog::Accepted) ApplyColumns(type, d.result());
      break;
    }
    case cmd::kCascade: Cascade(); break;
    case cmd::kTileHorizontal: ArrangeTiled(true); break;
    case cmd::kTileVertical: ArrangeTiled(false); break;
    case cmd::kHelpContents: OpenHelp(false); break;
    case cmd::kHelpKeyword: OpenHelp(true); break;
    case cmd::kAbout: {
      std::unique_ptr<QDialog> d(MakeVersionDialog());
      Run(*d);
      break;
    }
    case cmd::kReconnect:
      // The next request opens the connection again, to the server the
      // suite's settings name now unless -SERVER named it.
      reconnect_cancelled_ = false;
      if (!TakeServerAgain()) break;
      StartJobPoll(true);
      break;
    default: return false;
  }
  emit commandRun(id);
  return true;
}

// ---- controls -----------------------------------------------------------------------------

void MonitorWindow::RunControl(int id) {
  static const std::map<int, Control> kActions = {{cmd::kAbort, Control::Kill},
                                                  {cmd::kPause, Control::Pause},
                                                  {cmd::kResume, Control::Resume},
                                                  {cmd::kStopRepeat, Control::StopRepeat},
                                                  {cmd::kContinueRepeat, Control::ContinueRepeat},
                                                  {cmd::kDelete, Control::Delete},
                                                  {cmd::kHold, Control::Hold},
                                                  {cmd::kRelease, Control::Release},
                                                  {cmd::kMoveToTop, Control::ToHead}};
  SetPollTimer(false);
  if (id == cmd::kHide || id == cmd::kShow) {
    // ApplyHide polls at once when the list changed.
    const bool again = id == cmd::kShow;
    const auto candidates = HideCandidates(again);
    if (!candidates.empty()) {
      HideJobDialog d(this, again, candidates);
      if (Run(d) == QDialog::Accepted) ApplyHide(again, d.confirmed());
    }
  } else {
    ControlSelected(kActions.at(id));
  }
  SetPollTimer(true);
}

std::vector<std::pair<DWORD, QString>> MonitorWindow::ControlCandidates(Control what) const {
  std::vector<std::pair<DWORD, QString>> out;
  ListType type;
  ListWindow* w = CurrentList(&type);
  if (!w) return out;
  for (DWORD job : SelectedJobs(w)) {
    if (type == ListType::Queue) {
      if (const QueueEntry* q = queued_->Find(job); q && IsControlApplicable(*q, what))
        out.emplace_back(job, Cp(q->business));
    } else if (const JobEntry* j = jobs_->Find(job); j && IsControlApplicable(*j, what)) {
      out.emplace_back(job, Cp(j->business));
    }
  }
  return out;
}

void MonitorWindow::ControlSelected(Control what) {
  // Only the selected jobs the control applies to are asked about; none:
  // nothing is shown and nothing sent.
  const auto candidates = ControlCandidates(what);
  if (candidates.empty()) return;
  HideJobDialog d(this, Cp(ControlCaption(what)), Cp(ControlVerb(what)), candidates);
  if (Run(d) == QDialog::Accepted) SendControls(what, d.confirmed());
}

void MonitorWindow::SendControls(Control what, const std::vector<DWORD>& jobs) {
  // The jobs were chosen in the active list: its records give the queue
  // and the run machine.
  ListType type = ListType::Jobs;
  CurrentList(&type);
  for (DWORD job : jobs)
    SendControl(ControlRequestOf(what, job, type == ListType::Queue, queued_->Find(job), jobs_->Find(job)));
}

void MonitorWindow::SendControl(const ControlRequest& r) {
  // Until its answer is handled no refresh starts a poll.
  ++controls_out_;
  UpdateListCommands();
  emit requestControl(r);
}

void MonitorWindow::SetJobInfoSource(std::function<bool(DWORD job, JOBINFO* out)> source) {
  calls_.Submit([w = worker_, f = std::move(source)] { w->job_info = f; });
}

void MonitorWindow::OnControlled(const ControlResult& r) {
  if (controls_out_ > 0) --controls_out_;
  UpdateListCommands();
  if (r.accepted) {
    SetStatus(Cp(r.status));
    // The new state shows at the poll two seconds later.
    if (connected_) refresh_timer_->start(2000);
  } else if (r.message) {
    QString extra;
    if (r.message == 61) extra = QString::asprintf("\n    %08X-%08X", r.code, r.detail);
    Show(r.message, extra);
  }
  emit controlDone(r);
}

// ---- submission ------------------------------------------------------------------------------

void MonitorWindow::OpenSubmission() {
  if (submit_dialog_) {
    submit_dialog_->raise();
    return;
  }
  SetPollTimer(false);
  SubmitSettings ss{settings_.run_dir, settings_.run_mac, settings_.mac_name,
                    computer_,         settings_.server,  settings_.rights_server};
  // A dropped file fills the dialog; else, with ThrowDef, the current job
  // of the active job list when at most one is selected.
  // The job is read again through the client library, which gives what it
  // ran with (parameters, folder, output and time limit) that the list's
  // records leave out.
  SubmitPrefill prefill;
  ListWindow* w = ActiveJobListWindow();
  if (!file_dropped_ && settings_.throw_def && w && gui::SelectedKeys(w->view()).size() <= 1)
    if (const JobEntry* j = CurrentJob(w)) {
      JOBINFO info{};
      if (LibraryDetailSource(settings_.server).job(j->job_no, &info))
        prefill = PrefillOfJob(info, settings_.run_dir, ReadFirstLine);
    }
  const SubmitPrefill* pre = prefill.found ? &prefill : nullptr;
  auto* d = new SubmitDialog(effects_, this, ss, pre);
  if (file_dropped_) {
    d->FillFromFile(dropped_file_);
    file_dropped_ = false;
  }
  d->setAttribute(Qt::WA_DeleteOnClose);
  submit_dialog_ = d;
  connect(d, &SubmitDialog::submit, this, &MonitorWindow::Submit);
  connect(this, &MonitorWindow::submitDone, d, [d](ControlResult r) { d->Answered(r.accepted); });
  connect(d, &QDialog::finished, this, [this, d](int result) {
    if (result != QDialog::Accepted) {
      SetPollTimer(true);
      return;
    }
    // A submission to this computer shows sooner.
    if (replyHandled() && connected_) {
      refresh_timer_->start(d->built().follow_up == 2 ? 1000 : 2000);
      SetPollTimer(true);
    }
  });
  d->open();
}

void MonitorWindow::Submit(const Submission& job) { emit requestSubmit(job); }

void MonitorWindow::OnSubmitted(const ControlResult& r) {
  if (r.accepted) {
    SetStatus(Cp(r.status));
    // The submission dialog's end chooses the delay (sooner for this
    // computer); this one stands for a submission made elsewhere.
    refresh_timer_->start(2000);
  } else if (r.message) {
    // A refusal: the dialog has closed as after a success; the service's
    // reason is shown.
    QString extra;
    if (r.message == 61) extra = QString::asprintf("\n    %08X-%08X", r.code, r.detail);
    Show(r.message, extra);
  }
  emit submitDone(r);
}

// ---- hiding jobs -------------------------------------------------------------------------------

std::vector<std::pair<DWORD, QString>> MonitorWindow::HideCandidates(bool show_again) const {
  std::vector<std::pair<DWORD, QString>> out;
  ListWindow* w = show_again ? hidden_sub_ : job_sub_;
  if (!w) return out;
  for (DWORD job : SelectedJobs(w)) {
    const JobEntry* j = jobs_->Find(job);
    // Only finished jobs are hidden or shown again.
    if (j && (j->state == 1 || j->state == 2 || j->state == 3 || j->state == kJobStateUnknown))
      out.emplace_back(j->job_no, Cp(j->business));
  }
  return out;
}

bool MonitorWindow::ApplyHide(bool show_again, const std::vector<DWORD>& jobs) {
  if (jobs.empty()) return false;
  const std::string local = HiddenJobFilePath(settings_.server, settings_.file_path);
  // The file as it stands now, so that another monitor's change made
  // since it was read is kept.
  std::vector<DWORD> current;
  ReadHiddenJobFile(local, 0, &current, nullptr);
  HiddenJobList list;
  list.Set(current);
  for (DWORD j : jobs) show_again ? list.Remove(j) : list.Add(j);
  std::string why;
  if (!WriteHiddenJobFile(local, list.jobs(), &hidden_time_, &why)) {
    // The cause, as the writer names it, with its code.
    Trace(static_cast<int>(TraceType::Hidden), 0, Cp(why));
    Show(901);
    return false;
  }
  hidden_.Set(list.jobs());
  SetRowFilters();
  StartJobPoll(true);
  return true;
}

// ---- moving queued jobs ----------------------------------------------------------------------

bool MonitorWindow::DropQueueJob(ListWindow* from, DWORD job, ListWindow* to, int row) {
  // Only between windows that list one job queue by their search condition.
  const std::vector<ListWindow*> all = searchWindows();
  const auto known = [&all](const ListWindow* w) { return std::find(all.begin(), all.end(), w) != all.end(); };
  if (!known(from) || !known(to)) return false;  // a window closed meanwhile
  const std::string target = SearchQueueName(to);
  if (SearchQueueName(from).empty() || target.empty()) return false;
  const QueueEntry* dragged = queued_->Find(job);
  if (!dragged) return false;
  const QueueEntry dragged_copy = *dragged;  // a poll during the question changes nothing here
  std::optional<QueueEntry> on_copy;
  if (const QueueEntry* on = QueueRow(to, row)) on_copy = *on;
  const QueueMove m = PlanQueueMove(dragged_copy, target, on_copy ? &*on_copy : nullptr);
  if (m.message) {
    Show(m.message);
    return false;
  }
  if (!m.send) return false;
  poll_timer_->stop();
  MoveJobDialog d(this, Cp(dragged_copy.business), Cp(target));
  const bool yes = Run(d) == QDialog::Accepted;
  if (yes) SendControl(m.request);
  SetPollTimer(true);
  return yes;
}

void MonitorWindow::ReleaseAllResources() {
  const gui::NumberedMessage q =
      gui::PlainMessage(MonitorMessages().Caption(), QString::fromUtf8("全排他資源を強制解除しますか？"),
                        gui::MessageKind::Question, gui::Buttons::YesNo);
  if (!effects_.Confirm(this, q)) return;
  ControlRequest r{Control::ReleaseExclusive, 0};
  r.all = true;
  SendControl(r);
}

void MonitorWindow::DisconnectByKey() {
  poll_timer_->stop();
  const bool restored = connected_ && !first_cycle_;
  connected_ = false;
  first_cycle_ = true;
  UpdateListCommands();
  calls_.Submit([w = worker_] { w->disconnectNow(); });
  // Before the first cycle rebuilt the windows the files still hold the
  // last session's layout: they are left as they are.
  if (restored) CloseMonitorWindows();
  emit disconnectedByKey();
}

bool MonitorWindow::eventFilter(QObject* o, QEvent* e) {
  const auto queue_search = [this](QObject* obj) -> ListWindow* {
    ListWindow* w = ListOf(obj);
    return w && w->kind() == WindowKind::kSearch && w->type() == ListType::Queue ? w : nullptr;
  };
  switch (e->type()) {
    case QEvent::ShortcutOverride: {
      // Ctrl+W is the hidden-job list's here, not a child window's close.
      auto* w = qobject_cast<QWidget*>(o);
      auto* k = static_cast<QKeyEvent*>(e);
      if (w && w->window() == this && k->key() == Qt::Key_W && k->modifiers() == Qt::ControlModifier) {
        e->accept();
        return true;
      }
      break;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* w = qobject_cast<QWidget*>(o);
      if (!w || w->window() != this) break;
      auto* k = static_cast<QKeyEvent*>(e);
      if (k->key() == Qt::Key_Escape && !k->isAutoRepeat()) {
        chords_.Escape(e->type() == QEvent::KeyPress);
        break;
      }
      if (e->type() != QEvent::KeyPress) break;
      const bool shift = (k->modifiers() & Qt::ShiftModifier) != 0;
      if (k->key() == Qt::Key_F1 && !shift) {
        OpenHelp(false);
        return true;
      }
      if (k->key() == Qt::Key_F6 && ShowConditions()) return true;
      if (k->key() == Qt::Key_W && k->modifiers() == Qt::ControlModifier) {
        RunCommand(cmd::kHiddenList);
        return true;
      }
      const char key = k->key() == Qt::Key_Delete ? 'D' : k->key() == Qt::Key_Home ? 'H' : 0;
      switch (chords_.Key(key, shift)) {
        case KeyChords::ReleaseAll: ReleaseAllResources(); return true;
        case KeyChords::Disconnect: DisconnectByKey(); return true;
        case KeyChords::None: break;
      }
      // In a list with a current entry: Delete asks to end the selected
      // jobs (with Shift or Esc held too: only both together make the
      // chord above), Space opens the detail window.
      if (auto* v = qobject_cast<QTreeView*>(o); v && v->currentIndex().isValid() && ListOf(v) == CurrentChild()) {
        const Qt::KeyboardModifiers mods = k->modifiers() & ~Qt::KeypadModifier;
        if (k->key() == Qt::Key_Delete && (mods & ~Qt::ShiftModifier) == Qt::NoModifier)
          return RunCommand(cmd::kAbort), true;
        if (k->key() == Qt::Key_Space && mods == Qt::NoModifier && !chords_.escape())
          return RunCommand(cmd::kDetail), true;
      }
      break;
    }
    case QEvent::MouseButtonPress: {
      ListWindow* w = queue_search(o);
      auto* m = static_cast<QMouseEvent*>(e);
      if (!w || m->button() != Qt::LeftButton || m->modifiers() != Qt::NoModifier) break;
      drag_state_ = 0;
      const QueueEntry* q = QueueRow(w, w->view()->indexAt(m->position().toPoint()).row());
      if (q && !q->running && !SearchQueueName(w).empty()) {
        drag_state_ = 1;
        drag_from_ = w;
        drag_job_ = q->job_no;
        drag_point_ = m->position().toPoint();
      }
      break;
    }
    case QEvent::MouseMove: {
      auto* m = static_cast<QMouseEvent*>(e);
      if (drag_state_ == 1 && (m->buttons() == Qt::LeftButton) && queue_search(o) == drag_from_) {
        const QPoint d = m->position().toPoint() - drag_point_;
        if (std::abs(d.x()) > 7 || std::abs(d.y()) > 7) {
          drag_state_ = 2;
          QGuiApplication::setOverrideCursor(Qt::DragMoveCursor);
        }
      }
      if (drag_state_ == 2) return true;  // no rubber-band selection meanwhile
      break;
    }
    case QEvent::MouseButtonRelease: {
      if (drag_state_ == 0) break;
      const int state = drag_state_;
      drag_state_ = 0;
      if (state != 2) break;
      QGuiApplication::restoreOverrideCursor();
      auto* m = static_cast<QMouseEvent*>(e);
      const QPoint global = m->globalPosition().toPoint();
      ListWindow* to = nullptr;
      for (QWidget* w = QApplication::widgetAt(global); w && !to; w = w->parentWidget()) to = queue_search(w);
      ListWindow* from = drag_from_;
      drag_from_ = nullptr;
      if (!to || !from) return true;
      const int row = to->view()->indexAt(to->view()->viewport()->mapFromGlobal(global)).row();
      DropQueueJob(from, drag_job_, to, row);
      return true;
    }
    case QEvent::FocusOut:
      if (drag_state_ == 2 && queue_search(o)) {
        QGuiApplication::restoreOverrideCursor();
        drag_state_ = 0;
        drag_from_ = nullptr;
      }
      break;
    default: break;
  }
  return QMainWindow::eventFilter(o, e);
}

// ---- the job detail dialog ----------------------------------------------------------------------

JobDetailDialog* MonitorWindow::OpenJobDetail(const DetailSource& source) {
  ListType type;
  ListWindow* w = CurrentList(&type);
  if (!w || !w->view()->currentIndex().isValid()) return nullptr;
  const DWORD job = static_cast<DWORD>(w->view()->currentIndex().data(gui::KeyRole).toULongLong());
  std::string queue;
  if (const QueueEntry* q = queued_->Find(job)) queue = q->queue;
  QPointer<ListWindow> window(w);
  const bool queue_list = type == ListType::Queue;
  auto step = [this, window, queue_list](int delta, DWORD* job, std::string* q) {
    if (!window) return false;
    ListView* view = window->view();
    const int row = view->currentIndex().row() + delta;
    if (row < 0 || row >= view->model()->rowCount()) return false;  // first / last: nothing
    const QModelIndex i = view->model()->index(row, 0);
    view->setCurrentIndex(i);
    view->selectionModel()->select(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    *job = static_cast<DWORD>(i.data(gui::KeyRole).toULongLong());
    q->clear();
    if (const QueueEntry* e = queued_->Find(*job)) *q = e->queue;
    if (!queue_list)
      if (const JobEntry* e = jobs_->Find(*job)) *q = e->queue;
    return true;
  };
  auto* d = new JobDetailDialog(effects_, this, queue_list, job, queue, source, step);
  connect(d, &JobDetailDialog::releaseExclusive, this,
          [this, d](DWORD job, std::string queue, std::vector<std::string> res) {
            ControlRequest r{Control::ReleaseExclusive, job, queue};
            r.resources = std::move(res);
            SendControl(r);
            connect(this, &MonitorWindow::controlDone, d, &JobDetailDialog::ReleaseDone, Qt::SingleShotConnection);
          });
  return d;
}

// ---- the operating environment ------------------------------------------------------------------

void MonitorWindow::ApplyEnvironment(const EnvForm& f) {
  const bool vexo_was = settings_.vexo;
  const EnvChanges c = ApplyEnvForm(f, &settings_);
  look_ = {settings_.update_color, settings_.update_type};
  jobs_->SetNesting(settings_.job_nest, settings_.detail_nest);
  if (settings_.vexo != vexo_was) {
    if (settings_.vexo) {
      // The hidden-job list window is made (hidden) and its commands show
      // at once; the full request that follows fills it.
      EnsureHiddenWindow();
    } else if (hidden_sub_) {
      if (hidden_sub_->isMinimized() || hidden_sub_->isMaximized()) hidden_sub_->showNormal();
      hidden_sub_->hide();
      mdi_->setActiveSubWindow(job_sub_);
      job_sub_->view()->setFocus();
    }
  }
  SetRowFilters();
  UpdateListCommands();
  ApplyDisplayFont();
  if (QToolBar* bar = findChild<QToolBar*>()) bar->setVisible(settings_.tool_bar);
  statusBar()->setVisible(settings_.status_bar);
  if (settings_.status_bar) {
    UpdateClockPane();
    clock_timer_->start(10000);
  } else {
    clock_timer_->stop();
  }
  // A changed period takes effect at once.
  poll_timer_->stop();
  SetPollTimer(true);
  if (c.gantt_scale && gantt_sub_)
    gantt_sub_->chart()->SetScale({settings_.ruler_type, settings_.org_time_mode, settings_.org_time},
                                  c.gantt_scroll_home);
  if (c.close_dependents) {
    for (ListWindow* d : detailWindows()) d->close();
    for (ListWindow* s : searchWindows()) s->close();
  } else if (c.detail_rebuild && gantt_sub_) {
    // DetailNest alone: the detail lists were refiltered above; a chart
    // drawn from one follows its list, or goes with its last job.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ListWindow* source = gantt_sub_->source();
    if (!source || source->filter()->rowCount() == 0) gantt_sub_->close();
    else gantt_sub_->chart()->Refresh(snapshot_.server_time);
    QApplication::restoreOverrideCursor();
  }
  if (c.repaint)
    for (QMdiSubWindow* w : mdi_->subWindowList()) w->widget()->update();
  if (c.full_request) StartJobPoll(true);
}

}  // namespace monitor
