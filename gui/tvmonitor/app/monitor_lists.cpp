// The frame's child windows: the list windows over the job and queue
// models (monitor, detail, search result, hidden-job list) with the rules
// that choose their rows, the Gantt chart, the column sets and the layout
// files of the dependent windows.
#include <algorithm>
#include <ctime>

#include <QGuiApplication>
#include <QHeaderView>
#include <QMdiArea>
#include <QScrollBar>
#include <QStyle>

#include "gui/tvmonitor/app/monitor_window.h"
#include "gui/tvmonitor/core/child_places.h"
#include "gui/tvmonitor/ui/dialogs/condition_dialog.h"
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "gui/tvmonitor/ui/dialogs/legend_dialog.h"
#include "gui/tvmonitor/ui/dialogs/search_dialog.h"
#include "platform/gui/settings_binder.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

QString DetailTitle(const JobEntry& p) {
  const std::time_t t = p.start;
  std::tm tm{};
  if (p.start == 0 || !localtime_r(&t, &tm)) return QString("詳細 - ［%1   /     :  ］").arg(Cp(p.business));
  return QString("詳細 - ［%1 %2/%3 %4:%5］")
      .arg(Cp(p.business))
      .arg(tm.tm_mon + 1, 2, 10, QChar('0'))
      .arg(tm.tm_mday, 2, 10, QChar('0'))
      .arg(tm.tm_hour, 2, 10, QChar('0'))
      .arg(tm.tm_min, 2, 10, QChar('0'));
}

// A new window's creation time: now, or later than every child made at
// or after now, so that each window keeps an identity of its own in the
// layout files (a search or a chart names its source by it).
DWORD FreshCreationTime(const QMdiArea* mdi) {
  DWORD t = static_cast<DWORD>(std::time(nullptr));
  for (QMdiSubWindow* s : mdi->subWindowList())
    if (auto* c = qobject_cast<ChildWindow*>(s); c && c->created() >= t) t = c->created() + 1;
  return t;
}

}  // namespace

ListWindow* MonitorWindow::MakeListWindow(WindowKind kind, ListType type, DWORD created) {
  QAbstractItemModel* rows = type == ListType::Jobs ? static_cast<QAbstractItemModel*>(jobs_) : queued_;
  auto* w = new ListWindow(kind, type, created, rows, &look_, columns(type));
  if (kind != WindowKind::kMonitor) w->setAttribute(Qt::WA_DeleteOnClose);
  mdi_->addSubWindow(w);
  if (kind != WindowKind::kMonitor) {
    PlaceNewChild(w);
    w->on_leaving = [this](ChildWindow* c) { FocusMonitorWindowOf(c); };
  }
  WatchList(w);
  return w;
}

// With the hidden-job mode set a window closed (or the hidden-job list
// hidden) hands the focus to the monitor window of its list type.
void MonitorWindow::FocusMonitorWindowOf(const ChildWindow* c) {
  if (!settings_.vexo) return;
  ListWindow* to = c->type() == ListType::Queue ? queue_sub_ : job_sub_;
  if (to && to != c) mdi_->setActiveSubWindow(to);
}

int MonitorWindow::CascadeStep(QWidget* child) const {
  return child->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, child) + 2;
}

void MonitorWindow::PlaceNewChild(QMdiSubWindow* w) {
  int others = 0;
  for (QMdiSubWindow* s : mdi_->subWindowList())
    if (s != w && s->isVisible() && !s->isMinimized() && !s->isMaximized()) ++others;
  const QRect area = mdi_->viewport()->rect();
  const ChildRect r = NewChildPlace(area.width(), area.height(), others, CascadeStep(w));
  w->setGeometry(r.x, r.y, r.width, r.height);
}

void MonitorWindow::WatchList(ListWindow* w) {
  ListView* v = w->view();
  connect(v->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateListCommands(); });
  connect(v->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { UpdateListCommands(); });
  connect(v, &QAbstractItemView::doubleClicked, this, [this, w](const QModelIndex& i) { OnListDoubleClick(w, i); });
  v->on_width = [this, type = w->type()](int kind, int width) { OnColumnWidth(type, kind, width); };
  if (!settings_.font_face.empty()) ApplyDisplayFont();
  // A right click in the mark columns explains the marks; past them, a
  // job search window shows its conditions.
  v->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(v, &QWidget::customContextMenuRequested, this, [this, w, v](const QPoint& p) {
    const int x = p.x() + v->horizontalScrollBar()->value();
    if (x < 4 * v->CharWidth()) {
      LegendDialog d(this, w->type(), v->viewport()->mapToGlobal(p));
      Run(d);
      return;
    }
    // A queue list's right click past its mark does nothing.
    if (w->kind() == WindowKind::kSearch && w->type() == ListType::Jobs) {
      mdi_->setActiveSubWindow(w);
      ShowConditions();
    }
  });
  if (w->type() == ListType::Queue) v->viewport()->installEventFilter(this);  // dragging to move
  w->on_closing = [this](ChildWindow* c) {
    auto* closing = static_cast<ListWindow*>(c);
    // A search window's dependents take over its source and its
    // conditions; a detail window's dependents close with it.
    std::vector<ListWindow*> orphans;
    for (ListWindow* s : searchWindows()) {
      if (s == closing || s->source != closing) continue;
      if (closing->kind() == WindowKind::kSearch) {
        s->conditions.insert(s->conditions.begin(), closing->conditions.begin(), closing->conditions.end());
        s->source = closing->source;
        ListWindow* base = s->source ? s->source.data() : (s->type() == ListType::Jobs ? job_sub_ : queue_sub_);
        s->filter()->setSourceModel(base->filter());
      } else {
        orphans.push_back(s);
      }
    }
    for (ListWindow* s : orphans) s->close();
    if (gantt_sub_ && gantt_sub_->source() == closing) gantt_sub_->close();
  };
}

ListWindow* MonitorWindow::ListOf(QObject* o) const {
  for (QObject* p = o; p; p = p->parent())
    if (auto* w = qobject_cast<ListWindow*>(p)) return w;
  return nullptr;
}

QMdiSubWindow* MonitorWindow::CurrentChild() const {
  // The current child stays current while a dialog or another program
  // has the focus (activeSubWindow() is then null).
  return mdi_->currentSubWindow();
}

ListWindow* MonitorWindow::CurrentList(ListType* type) const {
  QMdiSubWindow* a = CurrentChild();
  ListWindow* w = a ? qobject_cast<ListWindow*>(a) : job_sub_;
  if (w && type) *type = w->type();
  return w;
}

ListWindow* MonitorWindow::ActiveJobListWindow() const {
  ListType type;
  ListWindow* w = CurrentList(&type);
  return w && type == ListType::Jobs ? w : nullptr;
}

const JobEntry* MonitorWindow::CurrentJob(const ListWindow* w) const {
  if (!w || w->type() != ListType::Jobs) return nullptr;
  gui::RowKey k = 0;
  return gui::CurrentKey(w->view(), &k) ? jobs_->Find(k) : nullptr;
}

std::vector<DWORD> MonitorWindow::SelectedJobs(const ListWindow* w) const {
  std::vector<DWORD> out;
  if (!w) return out;
  for (gui::RowKey k : gui::SelectedKeys(w->view())) out.push_back(static_cast<DWORD>(k));
  return out;
}

std::vector<ListWindow*> MonitorWindow::searchWindows() const {
  std::vector<ListWindow*> out;
  for (QMdiSubWindow* sub : mdi_->subWindowList(QMdiArea::CreationOrder))
    if (auto* w = qobject_cast<ListWindow*>(sub); w && w->kind() == WindowKind::kSearch) out.push_back(w);
  return out;
}

std::vector<ListWindow*> MonitorWindow::detailWindows() const {
  std::vector<ListWindow*> out;
  for (QMdiSubWindow* sub : mdi_->subWindowList(QMdiArea::CreationOrder))
    if (auto* w = qobject_cast<ListWindow*>(sub); w && w->kind() == WindowKind::kDetail) out.push_back(w);
  return out;
}

void MonitorWindow::SetRowFilters() {
  // The job monitor window: not hidden, and with JobNest no job started
  // by another job; the hidden-job list: the hidden jobs. Which jobs are
  // hidden depends only on [VEXO] vexo and the list.
  job_sub_->filter()->SetPredicate([this](int r) {
    const JobEntry& j = jobs_->row(r);
    return !(settings_.vexo && hidden_.Contains(j.job_no)) && !(settings_.job_nest && j.root != 0);
  });
  if (hidden_sub_)
    hidden_sub_->filter()->SetPredicate(
        [this](int r) { return settings_.vexo && hidden_.Contains(jobs_->row(r).job_no); });
  for (ListWindow* d : detailWindows()) d->filter()->Refilter();
}

std::vector<JobEntry> MonitorWindow::ChildJobs(const JobEntry& parent) const {
  std::vector<JobEntry> out;
  for (const JobEntry& j : jobs_->rows()) {
    const DWORD of = settings_.detail_nest ? j.root : j.parent;
    if (of == parent.job_no && j.job_no != parent.job_no) out.push_back(j);
  }
  return out;
}

std::vector<JobEntry> MonitorWindow::JobsOf(const ListWindow* w) const {
  std::vector<JobEntry> out;
  if (!w || w->type() != ListType::Jobs) return out;
  for (gui::RowKey k : w->Keys())
    if (const JobEntry* j = jobs_->Find(k)) out.push_back(*j);
  return out;
}

const QueueEntry* MonitorWindow::QueueRow(ListWindow* w, int row) const {
  if (!w || row < 0 || row >= w->columns()->rowCount()) return nullptr;
  return queued_->Find(w->columns()->index(row, 0).data(gui::KeyRole).toULongLong());
}

void MonitorWindow::RefreshDependents() {
  // A detail window whose parent left the store, or whose jobs are all
  // gone, closes.
  std::vector<ListWindow*> to_close;
  for (ListWindow* d : detailWindows())
    if (!jobs_->Find(d->parent.job_no) || d->filter()->rowCount() == 0) to_close.push_back(d);
  for (ListWindow* d : to_close) d->close();
  for (ListWindow* s : searchWindows()) s->setWindowTitle(SearchTitle(*s));
  if (gantt_sub_) {
    ListWindow* source = gantt_sub_->source();
    if (!source || source->filter()->rowCount() == 0) gantt_sub_->close();
    else gantt_sub_->chart()->Refresh(snapshot_.server_time);
  }
}

void MonitorWindow::OnListDoubleClick(ListWindow* w, const QModelIndex& index) {
  if (!index.isValid() || w->type() != ListType::Jobs) return;
  const JobEntry* j = jobs_->Find(index.data(gui::KeyRole).toULongLong());
  if (!j) return;
  if (index.data(kKindRole).toInt() == kMarkColumn) {
    // The mark cell: the job net's viewer, else the kept output, else why
    // neither. The kept output by the same rule as the command's enabling,
    // so that a job whose output was not kept gets the message, not a
    // refused command and nothing at all.
    if ((j->kind & 0x0F) == 5) RunCommand(cmd::kNetView);
    else if ((j->kind & 0x1000) != 0 && !j->output_file.empty()) RunCommand(cmd::kStdout);
    else Show(53);
    return;
  }
  RunCommand(cmd::kDetail);
}

// ---- hidden jobs ------------------------------------------------------------------------

bool MonitorWindow::hiddenMode() const { return settings_.vexo && (snapshot_.permission & 0x40) != 0; }

void MonitorWindow::EnsureHiddenWindow() {
  if (hidden_sub_) return;
  hidden_sub_ = MakeListWindow(WindowKind::kHidden, ListType::Jobs, job_created_);
  hidden_sub_->setAttribute(Qt::WA_DeleteOnClose, false);
  hidden_sub_->setWindowTitle("非表示ジョブ一覧 ");
  hidden_sub_->hide_on_close = true;
  hidden_sub_->hide();
  SetRowFilters();
}

void MonitorWindow::ReadHiddenFile() {
  if (!settings_.ex_use || settings_.server.empty()) return;
  // The server's share, here or through the server's hostd.
  const std::string path = HiddenJobFilePath(settings_.server, settings_.file_path);
  const int hidden = static_cast<int>(TraceType::Hidden);
  const std::int64_t t = HiddenFileTime(path);
  if (t < 0) Trace(hidden, 0, QString::fromUtf8("非表示ﾌｧｲﾙ ｽﾃｲﾀｽｴﾗｰ(Time)"), path);
  if (t == hidden_time_) return;
  std::vector<DWORD> jobs;
  DWORD error = 0;
  const HiddenIo got = ReadHiddenJobFile(path, snapshot_.max_jobs, &jobs, &hidden_time_, &error);
  // A share or file that cannot be read hides nothing; only the trace says so.
  if (got != HiddenIo::Ok) Trace(hidden, error, QString::fromUtf8("非表示ﾌｧｲﾙ ｵｰﾌﾟﾝｴﾗｰ(Read)"), path);
  else if (jobs.empty()) Trace(hidden, 0, QString::fromUtf8("非表示ﾃﾞｰﾀ削除0件"));
  Trace(hidden, jobs.empty() ? 0 : 1, QString::fromUtf8("非表示ﾌｧｲﾙ読込"));
  hidden_.Set(std::move(jobs));
  SetRowFilters();
}

void MonitorWindow::ShowHiddenList() {
  SetPollTimer(false);
  if (hidden_sub_) {
    if (hidden_sub_->isMinimized()) hidden_sub_->showNormal();
    hidden_sub_->show();
    hidden_sub_->repaint();
    mdi_->setActiveSubWindow(hidden_sub_);
  }
  SetPollTimer(true);
}

// ---- search-result windows --------------------------------------------------------------

QString MonitorWindow::SearchTitle(const ListWindow& w) const {
  QString t = QString("検索結果 - %1").arg(w.number);
  if (w.conditions.empty()) return t;
  const SearchCondition& c = w.conditions.front();
  if (w.type() == ListType::Queue && c.queue.mode == TextMode::Exact) {
    t += QString::fromUtf8("　") + Cp(c.queue.text);
    // The count is of the window's own matches that the schedule started.
    long count = 0;
    for (gui::RowKey key : w.Keys())
      if (const QueueEntry* q = queued_->Find(key); q && q->by_schedule()) ++count;
    for (const QueueName& n : snapshot_.queues)
      if (platform::EqualsNoCase(n.name, c.queue.text))
        t += n.limit < 0 ? QString("（%1/-）").arg(count) : QString("（%1/%2）").arg(count).arg(n.limit);
  }
  return t;
}

ListWindow* MonitorWindow::OpenSearchWindow(ListType type, const SearchCondition& c, ListWindow* source) {
  if (source && (source->kind() == WindowKind::kMonitor || source->type() != type)) source = nullptr;
  ListWindow* w = MakeListWindow(WindowKind::kSearch, type, FreshCreationTime(mdi_));
  w->source = source;
  w->conditions = {c};
  w->number = ++search_number_;
  // The rows of the window searched (the monitor window of the type when
  // none), matched by this window's own conditions; the source applies
  // its own first.
  ListWindow* base = source ? source : (type == ListType::Jobs ? job_sub_ : queue_sub_);
  // The matching runs when the filter takes its source and its rule.
  WhileSearching(QString("検索中..."), [&] {
    w->filter()->setSourceModel(base->filter());
    // The source is read at each call: a closing source hands its place on.
    if (type == ListType::Jobs) {
      w->filter()->SetPredicate([this, w](int r) {
        const QAbstractItemModel* src = w->filter()->sourceModel();
        const JobEntry* j = jobs_->Find(src->index(r, 0).data(gui::KeyRole).toULongLong());
        if (!j) return false;
        for (const SearchCondition& k : w->conditions)
          if (!Matches(k, *j)) return false;
        return true;
      });
    } else {
      w->filter()->SetPredicate([this, w](int r) {
        const QAbstractItemModel* src = w->filter()->sourceModel();
        const QueueEntry* q = queued_->Find(src->index(r, 0).data(gui::KeyRole).toULongLong());
        if (!q) return false;
        for (const SearchCondition& k : w->conditions)
          if (!Matches(k, *q)) return false;
        return true;
      });
    }
  });
  w->setWindowTitle(SearchTitle(*w));
  w->show();
  const int n = w->filter()->rowCount();
  SetStatus(QString("%1 件見つかりました。(").arg(n) + w->windowTitle().left(23) + ")");
  return w;
}

int MonitorWindow::SearchAllQueues() {
  // A copy of the queue list: a poll that lands meanwhile changes nothing here.
  const std::vector<QueueName> queues = snapshot_.queues;
  int made = 0;
  for (const QueueName& q : queues) {
    SearchCondition c;
    c.queue.mode = TextMode::Exact;
    c.queue.text = q.name;
    OpenSearchWindow(ListType::Queue, c);
    ++made;
  }
  return made;
}

std::vector<SearchCondition> MonitorWindow::ConditionChain(const ListWindow* w) const {
  // The window's own conditions, then those of the search windows it came from.
  std::vector<SearchCondition> out;
  for (int guard = 0; w && guard < 64; ++guard) {
    out.insert(out.end(), w->conditions.begin(), w->conditions.end());
    w = w->source;
  }
  return out;
}

bool MonitorWindow::ShowConditions() {
  auto* w = qobject_cast<ListWindow*>(CurrentChild());
  if (!w || w->kind() != WindowKind::kSearch) return false;
  ConditionDialog d(this, w->windowTitle(), w->type(), ConditionChain(w));
  Run(d);
  return true;
}

std::string MonitorWindow::SearchQueueName(const ListWindow* w) const {
  if (!w || w->type() != ListType::Queue || w->kind() != WindowKind::kSearch) return {};
  for (auto c = w->conditions.rbegin(); c != w->conditions.rend(); ++c)
    if (c->queue.mode != TextMode::Unused && !c->queue.text.empty()) return c->queue.text;
  return {};
}

// ---- detail windows and the Gantt chart --------------------------------------------------

ListWindow* MonitorWindow::OpenDetailWindow() {
  ListWindow* v = ActiveJobListWindow();
  if (!v) return nullptr;
  if (gui::SelectedKeys(v->view()).size() > 1) {
    Show(54);
    return nullptr;
  }
  const JobEntry* parent = CurrentJob(v);
  if (!parent) return nullptr;
  if (parent->has_children != 1) {
    Show(55);
    return nullptr;
  }
  for (ListWindow* w : detailWindows())
    if (w->parent.job_no == parent->job_no) {
      w->showNormal();
      mdi_->setActiveSubWindow(w);
      return w;
    }
  const JobEntry p = *parent;
  bool found = false;
  WhileSearching(QString("詳細を検索中..."), [&] { found = !ChildJobs(p).empty(); });
  if (!found) {
    Trace(static_cast<int>(TraceType::Error), 0, QString::fromUtf8("詳細ﾚｺｰﾄﾞなし"));
    Show(55);
    return nullptr;
  }
  ListWindow* w = MakeListWindow(WindowKind::kDetail, ListType::Jobs, FreshCreationTime(mdi_));
  w->parent = p;
  w->filter()->SetPredicate([this, w](int r) {
    const JobEntry& j = jobs_->row(r);
    const DWORD of = settings_.detail_nest ? j.root : j.parent;
    return of == w->parent.job_no && j.job_no != w->parent.job_no;
  });
  w->setWindowTitle(DetailTitle(p));
  if (v->isMaximized()) w->showMaximized();
  else w->show();
  Trace(static_cast<int>(TraceType::Information), 0, QString::fromUtf8("詳細ｳｨﾝﾄﾞｳ作成"),
        gui::ToCp932(w->windowTitle()));
  SetStatus(QString("%1 件見つかりました。(").arg(w->filter()->rowCount()) + w->windowTitle() + ")");
  return w;
}

GanttWindow* MonitorWindow::OpenGanttWindow() {
  ListWindow* source = ActiveJobListWindow();
  if (!source || source->filter()->rowCount() == 0) return nullptr;
  // One chart at a time: this window's chart comes to the top, another
  // window's chart stays as it is.
  if (gantt_sub_) {
    if (gantt_sub_->source() != source) return nullptr;
    mdi_->setActiveSubWindow(gantt_sub_);
    return gantt_sub_;
  }
  auto* g = new GanttWindow(FreshCreationTime(mdi_), source, [this](gui::RowKey k) { return jobs_->Find(k); });
  g->setAttribute(Qt::WA_DeleteOnClose);
  g->on_closing = [this](ChildWindow*) { UpdateListCommands(); };
  g->on_leaving = [this](ChildWindow* c) { FocusMonitorWindowOf(c); };
  mdi_->addSubWindow(g);
  PlaceNewChild(g);
  gantt_sub_ = g;
  const std::vector<JobEntry> rows = JobsOf(source);
  g->chart()->Open({settings_.ruler_type, settings_.org_time_mode, settings_.org_time},
                   rows.empty() ? 0 : rows.front().start, snapshot_.server_time);
  if (source->isMaximized()) g->showMaximized();
  else g->show();
  mdi_->setActiveSubWindow(g);
  return g;
}

// ---- columns and font ---------------------------------------------------------------------

const ColumnSet& MonitorWindow::columns(ListType type) const {
  return type == ListType::Jobs ? settings_.job_set : settings_.queue_set;
}

void MonitorWindow::ApplyColumns(ListType type, const ColumnSet& set) {
  if (set.empty()) return;
  (type == ListType::Jobs ? settings_.job_set : settings_.queue_set) = set;
  for (QMdiSubWindow* sub : mdi_->subWindowList())
    if (auto* w = qobject_cast<ListWindow*>(sub); w && w->type() == type) w->SetColumns(set);
  if (!settings_.watch_file.empty()) WriteColumns(settings_.watch_file, type, set);
}

void MonitorWindow::OnColumnWidth(ListType type, int kind, int width) {
  // A dragged width holds for every list of the type; it reaches
  // [Dsplay]/[DsplayQ] when the column sets are saved.
  ColumnSet& set = type == ListType::Jobs ? settings_.job_set : settings_.queue_set;
  for (Column& c : set)
    if (c.kind == kind) c.width = width;
  for (QMdiSubWindow* sub : mdi_->subWindowList())
    if (auto* w = qobject_cast<ListWindow*>(sub); w && w->type() == type) w->view()->ApplyColumns(set);
}

void MonitorWindow::ApplyDisplayFont() {
  // The list font of [FONT]; none: the platform's.
  if (settings_.font_face.empty()) return;
  QFont f(Cp(settings_.font_face));
  const int h = settings_.font_height < 0 ? -settings_.font_height : settings_.font_height;
  if (h > 0 && h < 200) f.setPixelSize(h);
  if (settings_.font_weight >= 700) f.setBold(true);
  f.setItalic(settings_.font_italic);
  f.setUnderline(settings_.font_underline);
  f.setStrikeOut(settings_.font_strike_out);
  for (QMdiSubWindow* sub : mdi_->subWindowList())
    if (auto* w = qobject_cast<ListWindow*>(sub)) {
      w->view()->setFont(f);
      w->view()->ApplyColumns(columns(w->type()));
    }
}

// ---- window arrangement ---------------------------------------------------------------------

void MonitorWindow::ArrangeTiled(bool one_above_other) {
  std::vector<QMdiSubWindow*> subs;
  for (QMdiSubWindow* s : mdi_->subWindowList())
    if (s->isVisible() && !s->isMinimized()) subs.push_back(s);
  if (subs.empty()) return;
  const QRect area = mdi_->viewport()->rect();
  const int n = static_cast<int>(subs.size());
  for (int i = 0; i < n; ++i) {
    QMdiSubWindow* s = subs[static_cast<std::size_t>(i)];
    if (s->isMaximized()) s->showNormal();
    if (one_above_other) {
      const int y0 = area.height() * i / n, y1 = area.height() * (i + 1) / n;
      s->setGeometry(0, y0, area.width(), y1 - y0);
    } else {
      const int x0 = area.width() * i / n, x1 = area.width() * (i + 1) / n;
      s->setGeometry(x0, 0, x1 - x0, area.height());
    }
  }
}

void MonitorWindow::Cascade() {
  // Back to front, so that the active window stays on top with the
  // largest step.
  std::vector<QMdiSubWindow*> subs;
  for (QMdiSubWindow* s : mdi_->subWindowList(QMdiArea::StackingOrder))
    if (s->isVisible() && !s->isMinimized()) subs.push_back(s);
  if (subs.empty()) return;
  const QRect area = mdi_->viewport()->rect();
  const std::vector<ChildRect> places =
      CascadePlaces(area.width(), area.height(), static_cast<int>(subs.size()), CascadeStep(subs.front()));
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (subs[i]->isMaximized()) subs[i]->showNormal();
    subs[i]->setGeometry(places[i].x, places[i].y, places[i].width, places[i].height);
    subs[i]->raise();
  }
}

// ---- layout files -----------------------------------------------------------------------------

void MonitorWindow::SaveLayouts(bool files) {
  if (settings_.folder.empty()) return;
  if (files) {
    for (ListType type : {ListType::Jobs, ListType::Queue}) {
      std::vector<SearchLayout> out;
      for (ListWindow* w : searchWindows())
        if (w->type() == type) out.push_back(w->SearchRecord());
      const std::string file = settings_.folder + (type == ListType::Jobs ? "tvlkswnd.env" : "tvlkswndq.env");
      if (!SaveSearchLayout(file, out)) Show(10);
    }
    // Detail windows in window order, the topmost first.
    std::vector<DetailLayout> dl;
    const QList<QMdiSubWindow*> stacked = mdi_->subWindowList(QMdiArea::StackingOrder);
    for (auto it = stacked.rbegin(); it != stacked.rend(); ++it)
      if (auto* w = qobject_cast<ListWindow*>(*it); w && w->kind() == WindowKind::kDetail)
        dl.push_back(w->DetailRecord());
    if (!SaveDetailLayout(settings_.folder + "tvlkdwnd.env", dl)) Show(10);
    const GanttLayout g = gantt_sub_ ? gantt_sub_->Record() : GanttLayout{};
    if (!SaveGanttLayout(settings_.folder + "tvlkgwnd.env", gantt_sub_ ? &g : nullptr)) Show(10);
    if (hidden_sub_) {
      HiddenLayout h{hidden_sub_->Place(), job_created_};
      if (!hidden_sub_->isVisible()) h.place.state = kStateHidden;
      SaveHiddenLayout(settings_.folder + "tvlkndwnd.env", h);  // skipped silently on failure
    }
  }
  // The places of the monitor windows and the main window.
  settings_.top_window = FormatPlacement(job_sub_->Place());
  settings_.top_window_q = FormatPlacement(queue_sub_->Place());
  const QRect m = normalGeometry();
  settings_.main_window = FormatPlacement({isMinimized()   ? kStateMinimised
                                           : isMaximized() ? kStateMaximised
                                                           : 0u,
                                           m.x(), m.y(), m.width(), m.height()});
  if (!settings_.watch_file.empty()) {
    const platform::gui::SettingsBinder ini(settings_.watch_file);
    ini.Put("WinSize", "TopWindow", settings_.top_window);
    ini.Put("WinSizeQ", "TopWindow", settings_.top_window_q);
    ini.Put("WinSize", "MainWindow", settings_.main_window);
  }
}

void MonitorWindow::CloseMonitorWindows() {
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  setWindowTitle("TAVO/TavoWatch");
  SaveLayouts();
  windows_closed_ = true;
  for (ListWindow* s : searchWindows()) s->close();
  for (ListWindow* d : detailWindows()) d->close();
  if (gantt_sub_) gantt_sub_->close();
  if (hidden_sub_) hidden_sub_->hide();
  QGuiApplication::restoreOverrideCursor();
  SetCountPane(0, hiddenMode() ? job_sub_->filter()->rowCount() : jobs_->rowCount());
  SetCountPane(1, queued_->rowCount());
}

void MonitorWindow::RestoreLayouts() {
  windows_closed_ = false;
  if (settings_.folder.empty()) return;
  for (const DetailLayout& l : LoadDetailLayout(settings_.folder + "tvlkdwnd.env")) {
    // Only a parent whose started jobs are in the store gets its window back.
    if (ChildJobs(l.parent).empty()) {
      Trace(static_cast<int>(TraceType::Normal), 0, QString::fromUtf8("詳細ﾚｺｰﾄﾞなし"));
      continue;
    }
    ListWindow* w = MakeListWindow(WindowKind::kDetail, ListType::Jobs, l.created);
    w->parent = l.parent;
    w->filter()->SetPredicate([this, w](int r) {
      const JobEntry& j = jobs_->row(r);
      const DWORD of = settings_.detail_nest ? j.root : j.parent;
      return of == w->parent.job_no && j.job_no != w->parent.job_no;
    });
    w->setWindowTitle(DetailTitle(l.parent));
    w->show();
    w->PlaceAt(l.place);
    Trace(static_cast<int>(TraceType::Information), 0, QString::fromUtf8("詳細ｳｨﾝﾄﾞｳ作成"),
          gui::ToCp932(w->windowTitle()));
  }
  for (ListType type : {ListType::Jobs, ListType::Queue}) {
    const std::string file = settings_.folder + (type == ListType::Jobs ? "tvlkswnd.env" : "tvlkswndq.env");
    // Creation times of the restored windows, for the sources of later ones.
    std::vector<std::pair<DWORD, ListWindow*>> made;
    for (const SearchLayout& l : LoadSearchLayout(file, LocalToday())) {
      // The source: the monitor window, or the rebuilt window (a search or
      // a detail window) with the stored creation time.
      ListWindow* source = nullptr;
      if (l.source != 0) {
        for (const auto& [t, w] : made)
          if (t == l.source) source = w;
        if (type == ListType::Jobs)
          for (ListWindow* d : detailWindows())
            if (d->created() == l.source) source = d;
        if (!source) continue;  // its source was not rebuilt
      }
      ListWindow* w = OpenSearchWindow(type, l.conditions.front(), source);
      w->conditions = l.conditions;
      w->filter()->Refilter();
      w->set_created(l.created);
      w->setWindowTitle(SearchTitle(*w));
      w->PlaceAt(l.place);
      Trace(static_cast<int>(TraceType::Information), 0, QString::fromUtf8("検索ｳｨﾝﾄﾞｳ作成"),
            gui::ToCp932(w->windowTitle()));
      made.emplace_back(l.created, w);
    }
  }
  GanttLayout g;
  if (LoadGanttLayout(settings_.folder + "tvlkgwnd.env", &g) && g.place.width > 0) {
    ListWindow* source = job_sub_;
    if (g.source != 0) {
      source = nullptr;
      for (ListWindow* w : searchWindows())
        if (w->created() == g.source) source = w;
      for (ListWindow* w : detailWindows())
        if (w->created() == g.source) source = w;
    }
    if (source) {
      mdi_->setActiveSubWindow(source);
      if (GanttWindow* chart = OpenGanttWindow()) {
        chart->set_created(g.created);
        chart->PlaceAt(g.place);
      }
    }
  }
  if (hidden_sub_ && hiddenMode()) {
    HiddenLayout h;
    const bool have = LoadHiddenLayout(settings_.folder + "tvlkndwnd.env", &h);
    if (have && h.place.state != kStateHidden && h.place.width > 0) hidden_sub_->PlaceAt(h.place);
    if (!have || h.place.state != kStateHidden) hidden_sub_->show();
    Trace(static_cast<int>(TraceType::Hidden), 0, QString::fromUtf8("非表示ｳｨﾝﾄﾞｳ再作成"));
  }
  mdi_->setActiveSubWindow(job_sub_);
}

}  // namespace monitor
