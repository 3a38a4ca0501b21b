/*
 * Lets the user move columns between a hidden and a shown list and set the widths of the shown
 * ones. The two list widgets are the working state: each item carries its column kind under
 * UserRole and its width under UserRole + 1, and the text is only derived from them. result_ keeps
 * the set passed in until Confirm rebuilds it from the shown list, whose row order becomes the
 * column order.
 */
#include "gui/tvmonitor/ui/dialogs/column_dialog.h"

#include <cstdio>
#include <ctime>

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

ColumnDialog::ColumnDialog(gui::Effects& effects, QWidget* parent, ListType type, ColumnSet set)
    : QDialog(parent), effects_(effects), type_(type), result_(set) {
  setWindowTitle(U("表示項目設定 - %1").arg(U(type == ListType::Jobs ? "ジョブ情報" : "ジョブキュー情報")));
  auto* g = new QGridLayout(this);
  g->addWidget(new QLabel(U("項目"), this), 0, 0);
  g->addWidget(new QLabel(U("表示項目"), this), 0, 2);
  hidden_ = new QListWidget(this);
  shown_ = new QListWidget(this);
  hidden_->setFont(Fixed());
  shown_->setFont(Fixed());
  hidden_->setMinimumSize(220, 300);
  shown_->setMinimumSize(220, 300);
  g->addWidget(hidden_, 1, 0, 4, 1);
  g->addWidget(shown_, 1, 2, 4, 1);
  auto* mid = new QVBoxLayout;
  QPushButton* add = Button(this, mid, "<< 追加(&A)");
  QPushButton* remove = Button(this, mid, "削除(&D) >>");
  QPushButton* width = Button(this, mid, "桁数変更...");
  mid->addStretch();
  g->addLayout(mid, 1, 1, 4, 1);
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(U("設定"), QDialogButtonBox::AcceptRole);
  box->addButton(U("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  g->addWidget(box, 5, 0, 1, 3);
  std::vector<bool> used(kColumnKinds, false);
  for (const Column& c : set) {
    // The set may hold unknown kinds or the same kind twice; the first valid entry wins, and used
    // also keeps that kind out of the hidden list below. The range test has to come before used is
    // indexed.
    if (c.kind < 0 || c.kind >= kColumnKinds || used[c.kind]) continue;
    used[c.kind] = true;
    // A kind that cannot be resized ignores the width in the set and takes its default.
    Fill(shown_, c.kind, Resizable(c.kind) ? c.width : DefaultWidth(c.kind));
  }
  for (int k = 0; k < kColumnKinds; ++k)
    if (!used[k] && Offered(type, k)) Fill(hidden_, k, DefaultWidth(k));
  connect(add, &QPushButton::clicked, this, &ColumnDialog::Add);
  connect(remove, &QPushButton::clicked, this, &ColumnDialog::Remove);
  connect(hidden_, &QListWidget::itemDoubleClicked, this, &ColumnDialog::Add);
  connect(shown_, &QListWidget::itemDoubleClicked, this, &ColumnDialog::Remove);
  connect(width, &QPushButton::clicked, this, [this] {
    QListWidgetItem* it = shown_->currentItem();
    if (!it || !Resizable(it->data(Qt::UserRole).toInt())) return;
    ColumnWidthDialog d(effects_, this, it->data(Qt::UserRole).toInt(), it->data(Qt::UserRole + 1).toInt());
    if (effects_.RunDialog(d) == QDialog::Accepted) SetWidth(d.width());
  });
  // The box's own accepted signal is not connected, so the dialog stays open when Confirm refuses.
  connect(ok, &QPushButton::clicked, this, [this] {
    if (Confirm()) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  gui::CenterOnScreen(this);
}

void ColumnDialog::Fill(QListWidget* list, int kind, int width) {
  QString text = Cp(ColumnDialogTitle(kind));
  if (list == shown_ && Resizable(kind)) text += U("　%1桁").arg(width);
  auto* it = new QListWidgetItem(text);
  it->setData(Qt::UserRole, kind);
  it->setData(Qt::UserRole + 1, width);
  list->addItem(it);
}

void ColumnDialog::Add() {
  QListWidgetItem* it = hidden_->currentItem();
  if (!it) return;
  // Kind and width are read first, because the item is deleted before the new one is made.
  const int kind = it->data(Qt::UserRole).toInt();
  const int width = it->data(Qt::UserRole + 1).toInt();
  const int at = shown_->currentRow();
  delete hidden_->takeItem(hidden_->row(it));
  Fill(shown_, kind, width);
  // Fill appends, so the new item is then moved to the selected row: with A, B, C shown and B
  // selected, adding X gives A, X, B, C. Without a selection it stays last.
  if (at >= 0) shown_->insertItem(at, shown_->takeItem(shown_->count() - 1));
}

void ColumnDialog::Remove() {
  QListWidgetItem* it = shown_->currentItem();
  if (!it) return;
  const int kind = it->data(Qt::UserRole).toInt();
  delete shown_->takeItem(shown_->row(it));
  // A width set by the user is lost here; adding the column again starts from the default.
  Fill(hidden_, kind, DefaultWidth(kind));
}

bool ColumnDialog::SetWidth(int width) {
  QListWidgetItem* it = shown_->currentItem();
  if (!it) return false;
  const int kind = it->data(Qt::UserRole).toInt();
  const auto [lo, hi] = WidthRange(kind);
  // The range is tested here too, since a caller can come without the width dialog. Both ends of
  // it are allowed.
  if (!Resizable(kind) || width < lo || width > hi) return false;
  it->setData(Qt::UserRole + 1, width);
  it->setText(Cp(ColumnDialogTitle(kind)) + U("　%1桁").arg(width));
  return true;
}

bool ColumnDialog::Confirm() {
  if (shown_->count() == 0) return false;  // an empty set cannot be confirmed
  result_.clear();
  for (int i = 0; i < shown_->count(); ++i)
    result_.push_back({shown_->item(i)->data(Qt::UserRole).toInt(), shown_->item(i)->data(Qt::UserRole + 1).toInt()});
  return true;
}

}  // namespace monitor
