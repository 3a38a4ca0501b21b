// The exclusive-control page of the registration sheet and of the
// event-start sheet: "同時に実行しない業務：" (the names the entry may not run
// beside, at most ten) and "登録済み業務：" (the business names of the
// registered schedules and event starts it does not name), moved between
// them by "<<追加" and "削除>>" or a double click. The entry's own business
// name, as the job page has it, is offered too. Both lists are sorted.
#pragma once

#include <vector>

#include <QStringList>
#include <QWidget>

#include "gui/tvplanner/core/plan_client.h"

class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace planner {

class ExclusivePage : public QWidget {
 public:
  // refer: both lists and buttons disabled.
  ExclusivePage(bool refer, QWidget* parent = nullptr);
  // The business names offered (registered schedules' and event starts').
  void SetBusinessNames(const QStringList& names);
  // The message of the limit of ten names (S023).
  void SetNotify(Notify notify) { notify_ = std::move(notify); }
  // The record's names: both lists filled anew (opening and Clear).
  void SetNames(const QStringList& names);
  // The exclusive names in list order, at most ten.
  QStringList Names() const;
  // Turning to the page: the job page's business name is offered where it
  // stood before (the exclusive list once moved there, else the registered
  // list); in a change whose business name differs from the former one the
  // new name takes the former one's list. A blank name is never offered.
  void Offer(const QString& current, const QString& former, bool changing);
  // "<<追加" and "削除>>" on the selected name.
  void Add();
  void Remove();
  QListWidget* exclusive_list() const { return exclusive_; }
  QListWidget* registered_list() const { return registered_; }
  // Empty, or spaces only (half- and full-width).
  static bool Blank(const QString& s);

 private:
  void Fill(const QStringList& names);
  void Move(bool to_exclusive);
  bool Holds(const QListWidget* l, const QString& s) const;

  bool refer_;
  Notify notify_;
  QStringList business_;
  QListWidget *exclusive_, *registered_;
  QPushButton *add_, *remove_;
  QListWidgetItem* own_ = nullptr;  // the entry's own name, offered by the page
  bool own_moved_ = false;
};

}  // namespace planner
