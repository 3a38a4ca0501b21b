/*
 * Edits "NAME = value" lines in form_, a copy of the caller's form, and hands them back only after
 * OK, through RunEnvironmentDialogFor. Selecting a list line loads the two fields; Update and
 * Remove change form_.entries and then rebuild the list with Refill. The list is filled in entry
 * order, so a row number is also an index into form_.entries, and the selection handler and Remove
 * rely on that.
 */
#include "gui/tvdesigner/ui/dialogs/environment_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"

namespace designer {

EnvironmentDialog::EnvironmentDialog(const EnvironmentForm& form, platform::gui::Effects& effects, QWidget* parent)
    : QDialog(parent), effects_(effects), form_(form) {
  setWindowTitle(QStringLiteral("ジョブネットワーク環境定義"));
  auto* top = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  top->addWidget(list_);
  auto* f = new QFormLayout;
  name_ = TextField(this, form_.name, 100);
  value_ = TextField(this, form_.value, 256);
  f->addRow(QStringLiteral("変数:"), name_);
  f->addRow(QStringLiteral("　値:"), value_);
  top->addLayout(f);
  auto* row = new QHBoxLayout;
  auto* update = new QPushButton(QStringLiteral("更新"), this);
  auto* remove = new QPushButton(QStringLiteral("削除"), this);
  // Enter in the fields takes the line into the list, not the dialog's OK.
  update->setDefault(true);
  row->addWidget(update);
  row->addWidget(remove);
  top->addLayout(row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  top->addWidget(buttons);
  connect(update, &QPushButton::clicked, this, &EnvironmentDialog::Update);
  connect(remove, &QPushButton::clicked, this, &EnvironmentDialog::Remove);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Splits at the first " = ", so "A = b = c" loads A and "b = c". An entry without the separator
  // goes whole into the name field and leaves the value empty. Row -1 (no selection) is ignored.
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row < 0 || row >= static_cast<int>(form_.entries.size())) return;
    const std::string& e = form_.entries[static_cast<std::size_t>(row)];
    std::size_t eq = e.find(" = ");
    name_->setText(platform::gui::FromCp932(e.substr(0, eq)));
    value_->setText(platform::gui::FromCp932(eq == std::string::npos ? std::string() : e.substr(eq + 3)));
  });
  Refill(-1);
  PlaceSmallDialog(*this);
}

// Signals are blocked because clearing and reselecting would otherwise run the selection handler
// and overwrite the fields. Callers that want the fields to follow the new selection must set them
// themselves; -1 selects nothing.
void EnvironmentDialog::Refill(int select) {
  list_->blockSignals(true);
  list_->clear();
  for (const std::string& e : form_.entries) list_->addItem(platform::gui::FromCp932(e));
  list_->setCurrentRow(select);
  list_->blockSignals(false);
}

void EnvironmentDialog::Update() {
  // A variable and its value reach the jobs' environment as typed.
  if (platform::gui::RefuseUnfaithfulField(effects_, this, kMessageCaption,
                                           {{"変数", name_->text()}, {"値", value_->text()}}))
    return;
  // The form's Update works from its own name and value, so both are read from the fields first.
  form_.name = FieldText(name_);
  form_.value = FieldText(value_);
  if (int m = form_.Update()) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  name_->setText(platform::gui::FromCp932(form_.name));
  int at = 0;
  // Finds the row to select by rebuilding the line's text. If several entries read the same the
  // last one wins; if none does, row 0 is selected.
  for (std::size_t i = 0; i < form_.entries.size(); ++i) {
    if (form_.entries[i] == form_.name + " = " + form_.value) at = static_cast<int>(i);
  }
  Refill(at);
}

void EnvironmentDialog::Remove() {
  int row = list_->currentRow();
  if (row < 0) return;
  form_.Remove(row);
  // The selection stays at the same row, or moves up when the last entry went: removing row 2 of
  // three gives min(2, 1) = 1, and removing a single entry gives min(0, -1) = -1.
  int next = std::min(row, static_cast<int>(form_.entries.size()) - 1);
  Refill(next);
  // The fields show the entry now selected, or nothing.
  if (next < 0) {
    name_->clear();
    value_->clear();
  } else {
    // Refill kept the selection handler silent, so the same split is done here.
    const std::string& e = form_.entries[static_cast<std::size_t>(next)];
    const std::size_t eq = e.find(" = ");
    name_->setText(platform::gui::FromCp932(e.substr(0, eq)));
    value_->setText(platform::gui::FromCp932(eq == std::string::npos ? std::string() : e.substr(eq + 3)));
  }
}

// The fields are read before PendingEdit is asked, so that it judges what is typed now. If text is
// still pending and message 660 is not answered with Yes or OK, the dialog stays open.
void EnvironmentDialog::accept() {
  form_.name = FieldText(name_);
  form_.value = FieldText(value_);
  if (form_.PendingEdit() && !ShowDesignerMessage(effects_, this, 660)) return;
  QDialog::accept();
}

bool RunEnvironmentDialogFor(QWidget* owner, platform::gui::Effects& effects, EnvironmentForm* form) {
  EnvironmentDialog dialog(*form, effects, owner);
  if (effects.RunDialog(dialog) != QDialog::Accepted) return false;
  // Compared before the assignment below, which would make both lists equal. OK on an unchanged
  // list therefore returns false, as Cancel does.
  bool changed = dialog.form().entries != form->entries;
  form->entries = dialog.form().entries;
  return changed;
}

}  // namespace designer
