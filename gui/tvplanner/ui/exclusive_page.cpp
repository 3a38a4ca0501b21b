/*
 * Two sorted lists trade names: those the entry must not run beside, and the other known business
 * names. Fill rebuilds both from the record's names and business_, Move carries the selected name
 * across, and Names reads the result back. Offer adds the entry's own name and keeps its item in
 * own_, while own_moved_ tells which list the user last put it in. Together they keep a name in
 * one list at most, which the lookups after addItem rely on.
 */
#include "gui/tvplanner/ui/exclusive_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace planner {

ExclusivePage::ExclusivePage(bool refer, QWidget* parent) : QWidget(parent), refer_(refer) {
  auto* row = new QHBoxLayout(this);
  exclusive_ = new QListWidget(this);
  registered_ = new QListWidget(this);
  exclusive_->setObjectName("exclusive");
  registered_->setObjectName("registered");
  exclusive_->setSortingEnabled(true);
  registered_->setSortingEnabled(true);
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel("同時に実行しない業務：", this));
  left->addWidget(exclusive_);
  auto* middle = new QVBoxLayout;
  add_ = new QPushButton("<<追加", this);
  remove_ = new QPushButton("削除>>", this);
  middle->addStretch();
  middle->addWidget(add_);
  middle->addWidget(remove_);
  middle->addStretch();
  auto* right = new QVBoxLayout;
  right->addWidget(new QLabel("登録済み業務：", this));
  right->addWidget(registered_);
  row->addLayout(left, 1);
  row->addLayout(middle);
  row->addLayout(right, 1);
  connect(add_, &QPushButton::clicked, this, [this] { Add(); });
  connect(remove_, &QPushButton::clicked, this, [this] { Remove(); });
  connect(registered_, &QListWidget::itemDoubleClicked, this, [this] { Add(); });
  connect(exclusive_, &QListWidget::itemDoubleClicked, this, [this] { Remove(); });
  for (QWidget* w : {static_cast<QWidget*>(exclusive_), static_cast<QWidget*>(registered_), static_cast<QWidget*>(add_),
                     static_cast<QWidget*>(remove_)})
    w->setEnabled(!refer_);
}

bool ExclusivePage::Blank(const QString& s) {
  for (QChar c : s)
    if (c != QChar(' ') && c != QChar(0x3000)) return false;
  return true;
}

bool ExclusivePage::Holds(const QListWidget* l, const QString& s) const {
  return !l->findItems(s, Qt::MatchExactly).isEmpty();
}

void ExclusivePage::SetBusinessNames(const QStringList& names) {
  business_ = names;
  // Names() is read before Fill clears the lists, so names already moved survive a new set of
  // business names.
  Fill(Names());
}

void ExclusivePage::SetNames(const QStringList& names) { Fill(names); }

void ExclusivePage::Fill(const QStringList& names) {
  exclusive_->clear();
  registered_->clear();
  // clear() has deleted the items, so own_ would dangle.
  own_ = nullptr;
  own_moved_ = false;
  for (const QString& n : names)
    if (!Holds(exclusive_, n)) exclusive_->addItem(n);
  for (const QString& n : business_)
    if (!Blank(n) && !names.contains(n) && !Holds(registered_, n)) registered_->addItem(n);
}

QStringList ExclusivePage::Names() const {
  QStringList out;
  for (int i = 0; i < exclusive_->count() && out.size() < 10; ++i) {
    if (exclusive_->item(i)->text().isEmpty()) break;
    out << exclusive_->item(i)->text();
  }
  return out;
}

void ExclusivePage::Offer(const QString& current, const QString& former, bool changing) {
  if (refer_) return;
  // The item offered last time goes first, so a business name edited from A to B leaves no A
  // behind.
  if (own_ != nullptr) {
    delete own_;
    own_ = nullptr;
  }
  if (Blank(current)) return;
  // A name already listed is not doubled, and own_ stays null, so that a later Offer does not
  // delete an item that came from the record or business_.
  if (Holds(exclusive_, current) || Holds(registered_, current)) return;
  // A change that renamed the entry: the new name stands where the former
  // one does.
  if (changing && current != former) {
    QListWidget* to = Holds(exclusive_, former) ? exclusive_ : Holds(registered_, former) ? registered_ : nullptr;
    // Neither list holds the former name, so the user's last move of the own name decides.
    if (to == nullptr) to = own_moved_ ? exclusive_ : registered_;
    to->addItem(current);
    own_ = to->findItems(current, Qt::MatchExactly).first();
    return;
  }
  QListWidget* to = own_moved_ ? exclusive_ : registered_;
  to->addItem(current);
  own_ = to->findItems(current, Qt::MatchExactly).first();
}

void ExclusivePage::Add() { Move(true); }
void ExclusivePage::Remove() { Move(false); }

void ExclusivePage::Move(bool to_exclusive) {
  if (refer_) return;
  if (to_exclusive && exclusive_->count() >= 10) {
    Notice n;
    n.kind = Kind::Error;
    n.text = "これ以上排他業務名を指定することはできません。<S023>";
    if (notify_) notify_(n);
    return;
  }
  QListWidget* from = to_exclusive ? registered_ : exclusive_;
  QListWidget* to = to_exclusive ? exclusive_ : registered_;
  QListWidgetItem* item = from->currentItem();
  if (item == nullptr) return;
  const QString name = item->text();
  // Compared before the delete, while the pointer is still valid; own_ is then pointed at the new
  // item in the other list.
  const bool was_own = item == own_;
  delete item;
  to->addItem(name);
  if (was_own) {
    own_ = to->findItems(name, Qt::MatchExactly).first();
    own_moved_ = to_exclusive;
  }
}

}  // namespace planner
