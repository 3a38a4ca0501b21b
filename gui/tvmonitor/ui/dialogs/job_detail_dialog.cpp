/*
 * Fetches one job's record on a worker and shows it as read-only text, with stepping to
 * neighbouring jobs. Refresh copies what the call needs, submits it and hands the newest result to
 * Apply, which alone changes the text and the resource list. Prev and Next change the current job
 * and its queue and then go through Refresh too. A generation number drops superseded results,
 * while a pending count keeps wait cursors balanced.
 */
#include "gui/tvmonitor/ui/dialogs/job_detail_dialog.h"

#include <cstdio>
#include <ctime>

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "gui/tvmonitor/core/job_detail.h"
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

// The lambdas hold their own copy of the server name, because they are called later and on another
// thread than the one that built them. Each clears the record before the call, so a job number
// still 0 afterwards means that no job was delivered.
DetailSource LibraryDetailSource(const std::string& server) {
  DetailSource s;
  s.job = [server](DWORD job, JOBINFO* out) {
    *out = {};
    out->dwSize = TAVO_JOBINFO_SIZE;
    TavoGetJobStatusJC(server.c_str(), static_cast<TAVO_LONG>(job), out);
    // The answer is judged by the record's job number.
    return out->dwJobNo != 0;
  };
  s.queue_job = [server](DWORD job, const std::string& queue, TV_QUEUE_JOB_RECORD* out) {
    *out = {};
    TavoGetQueJobDetails(server.c_str(), static_cast<TAVO_LONG>(job), queue.c_str(), out);
    return out->dwJobNo != 0;
  };
  return s;
}

JobDetailDialog::JobDetailDialog(gui::Effects& effects, QWidget* parent, bool queue_list, DWORD job, std::string queue,
                                 DetailSource source, Step step)
    : QDialog(parent),
      effects_(effects),
      queue_list_(queue_list),
      job_(job),
      queue_(std::move(queue)),
      source_(std::move(source)),
      step_(std::move(step)) {
  setWindowTitle(U("ジョブ詳細情報"));
  auto* v = new QVBoxLayout(this);
  edit_ = new QPlainTextEdit(this);
  edit_->setReadOnly(true);
  edit_->setFont(Fixed());
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit_->setStyleSheet("background: white");
  edit_->setMinimumSize(560, 320);
  v->addWidget(edit_);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* prev = Button(this, row, "前ｼﾞｮﾌﾞ(&P)");
  QPushButton* next = Button(this, row, "次ｼﾞｮﾌﾞ(&N)");
  QPushButton* refresh = Button(this, row, "更新");
  QPushButton* copy = Button(this, row, "ｺﾋﾟｰ");
  release_ = Button(this, row, "排他解除");
  QPushButton* close = Button(this, row, "閉じる");
  // Exclusive resources are filled in only for queue records, so the button is hidden for the
  // other list.
  release_->setVisible(queue_list_);
  release_->setEnabled(false);
  connect(prev, &QPushButton::clicked, this, &JobDetailDialog::Prev);
  connect(next, &QPushButton::clicked, this, &JobDetailDialog::Next);
  connect(refresh, &QPushButton::clicked, this, &JobDetailDialog::Refresh);
  connect(copy, &QPushButton::clicked, this, &JobDetailDialog::Copy);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // The button goes off before the signal, so one click sends one request; ReleaseDone or the next
  // successful load turns it on again.
  connect(release_, &QPushButton::clicked, this, [this] {
    release_->setEnabled(false);
    emit releaseExclusive(job_, queue_, resources_);
  });
  Refresh();
}

QString JobDetailDialog::text() const { return edit_->toPlainText(); }

void JobDetailDialog::Refresh() {
  // The library call may wait on the network: it runs on the dialog's call
  // worker, so the window never freezes; a later request supersedes it.
  const int gen = ++generation_;
  // Local copies, since the worker must not read members that Prev or Next may change meanwhile.
  const bool queue_list = queue_list_;
  const DWORD job = job_;
  const std::string queue = queue_;
  DetailSource src = source_;
  // The wrap width in characters of the text field.
  const int cw = std::max(1, QFontMetrics(edit_->font()).averageCharWidth());
  // Before the first layout the viewport has no real width yet, so the minimum width less 24
  // stands in: 560 gives 536. With 8-pixel characters that makes 536 / 8 - 15 = 52 columns; the
  // result never falls below 10.
  const int field = std::max(edit_->viewport()->width(), edit_->minimumWidth() - 24);
  const std::size_t wrap = static_cast<std::size_t>(std::max(10, field / cw - 15));
  // Qt stacks override cursors, so each set needs its own restore; pending_ counts those still
  // owed.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  ++pending_;
  struct Detail {
    bool found = false;
    std::string text;
    std::vector<std::string> res;
  };
  auto fetch = [queue_list, job, queue, src, wrap] {
    Detail d;
    if (queue_list) {
      TV_QUEUE_JOB_RECORD r{};
      // An unset source function counts as not found, because calling an empty std::function would
      // throw.
      d.found = src.queue_job && src.queue_job(job, queue, &r);
      if (d.found) {
        d.text = QueueJobDetailText(r, wrap);
        d.res = ExclusiveResources(r);
      }
    } else {
      JOBINFO r{};
      d.found = src.job && src.job(job, &r);
      if (d.found) d.text = JobDetailText(r, wrap, ReadFirstLine);
    }
    // A record that yields no text is treated like a missing job.
    d.found = d.found && !d.text.empty();
    return d;
  };
  calls_.Submit(std::move(fetch), [this, gen](Detail d) {
    // The count and cursor are settled for superseded results too; only the Apply call depends on
    // the generation. If Next is pressed twice quickly, both results restore a cursor but just the
    // second is shown.
    --pending_;
    QApplication::restoreOverrideCursor();
    if (gen == generation_) Apply(d.found, std::move(d.text), std::move(d.res));
  });
}

// Cancel has to come first: once it returns, pending_ holds the number of results that were never
// delivered, and the loop restores one cursor for each.
JobDetailDialog::~JobDetailDialog() {
  // Results not delivered are dropped: their wait cursors go here.
  calls_.Cancel();
  for (; pending_ > 0; --pending_) QApplication::restoreOverrideCursor();
}

void JobDetailDialog::Apply(bool found, std::string text, std::vector<std::string> resources) {
  if (!found) {
    // The text stays as it was.
    Message(effects_, this, 196);
    emit loaded(false);
    return;
  }
  QString t = Cp(text);
  t.replace("\r\n", "\n");
  edit_->setPlainText(t);
  resources_ = std::move(resources);
  release_->setEnabled(queue_list_ && !resources_.empty());
  emit loaded(true);
}

// Both the step's return value and a nonzero job number are required; otherwise the shown job
// stays and nothing is fetched. Job and queue are replaced together because a queue lookup uses
// both.
void JobDetailDialog::Prev() {
  DWORD job = 0;
  std::string queue;
  if (step_ && step_(-1, &job, &queue) && job) {
    job_ = job;
    queue_ = queue;
    Refresh();
  }
}

void JobDetailDialog::Next() {
  DWORD job = 0;
  std::string queue;
  if (step_ && step_(+1, &job, &queue) && job) {
    job_ = job;
    queue_ = queue;
    Refresh();
  }
}

void JobDetailDialog::Copy() { QApplication::clipboard()->setText(edit_->toPlainText()); }

// Reapplies the rule from Apply, so the button stays off if the resource list is empty.
void JobDetailDialog::ReleaseDone() { release_->setEnabled(queue_list_ && !resources_.empty()); }

}  // namespace monitor
