/*
 * Walks through the selected entries with a single index and collects the DWORD of each one agreed
 * to. Yes and No advance that index by one and All runs it to the end; each then calls
 * ShowCurrent, which shows the next name or closes the dialog. The dialog ends accepted exactly
 * when something was confirmed, so a caller reads confirmed() after acceptance.
 */
#include "gui/tvmonitor/ui/dialogs/hide_job_dialog.h"

#include <cstdio>
#include <ctime>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

HideJobDialog::HideJobDialog(QWidget* parent, bool show_again, std::vector<std::pair<DWORD, QString>> entries)
    : HideJobDialog(parent, U(show_again ? "ジョブ表示" : "ジョブ非表示"),
                    U(show_again ? "表示します。" : "非表示にします。"), std::move(entries)) {}

HideJobDialog::HideJobDialog(QWidget* parent, const QString& caption, const QString& verb,
                             std::vector<std::pair<DWORD, QString>> entries)
    : QDialog(parent), entries_(std::move(entries)) {
  setWindowTitle(caption);
  auto* v = new QVBoxLayout(this);
  auto* g = new QHBoxLayout;
  g->addWidget(new QLabel(U("業務名:"), this));
  business_ = new QLabel(this);
  business_->setMinimumWidth(240);
  g->addWidget(business_, 1);
  v->addLayout(g);
  v->addWidget(new QLabel(U("上記のジョブを%1よろしいですか？").arg(verb), this));
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* yes = Button(this, row, "はい(&Y)");
  QPushButton* no = Button(this, row, "いいえ(&N)");
  QPushButton* all = Button(this, row, "すべて(&A)");
  QPushButton* stop = Button(this, row, "中止");
  // With a single entry, All would do the same as Yes.
  all->setEnabled(entries_.size() > 1);
  connect(yes, &QPushButton::clicked, this, &HideJobDialog::Yes);
  connect(no, &QPushButton::clicked, this, &HideJobDialog::No);
  connect(all, &QPushButton::clicked, this, &HideJobDialog::All);
  connect(stop, &QPushButton::clicked, this, &HideJobDialog::Stop);
  ShowCurrent();
}

QString HideJobDialog::shownBusiness() const { return business_->text(); }

void HideJobDialog::ShowCurrent() {
  if (at_ >= entries_.size()) {
    // Past the last entry the outcome depends on what was collected: answering No to everything
    // rejects.
    if (confirmed_.empty()) reject();
    else accept();
    return;
  }
  business_->setText(entries_[at_].second);
}

void HideJobDialog::Yes() {
  if (at_ >= entries_.size()) return;
  confirmed_.push_back(entries_[at_].first);
  ++at_;
  ShowCurrent();
}

void HideJobDialog::No() {
  ++at_;
  ShowCurrent();
}

// Takes the current entry and those after it; earlier No answers stay out. With three entries, No
// and then All confirms the second and third.
void HideJobDialog::All() {
  while (at_ < entries_.size()) confirmed_.push_back(entries_[at_++].first);
  ShowCurrent();
}

// Ends the walk early but keeps earlier Yes answers: Yes and then Stop on three entries accepts
// with one job.
void HideJobDialog::Stop() {
  if (confirmed_.empty()) reject();
  else accept();
}

}  // namespace monitor
