/*
 * Shows a logical line's definition in widgets and turns what was entered back into a definition
 * that can be stored. The constructor builds the widgets, decodes the stored values into a
 * LineForm and passes it to SetForm. On OK, accept reads the widgets back through form() and tries
 * Apply on a scratch line, so the dialog closes only with values Apply takes. The caller's line is
 * not written by the dialog itself.
 */
#include "evconsole/app/line_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include "platform/gui/gui.h"

namespace evconsole {
namespace {
using platform::gui::FromCp932;
using platform::gui::ToCp932;

// A button's id is its position in texts, so checkedId() is the number that gets stored: in the
// base row, decimal is id 1 and entry_base 1. Reordering the texts would change the meaning of
// stored lines. texts must not be empty, because button 0 is checked at the end.
QButtonGroup* Radios(QWidget* owner, QHBoxLayout* row, const QStringList& texts) {
  auto* g = new QButtonGroup(owner);
  for (int i = 0; i < texts.size(); ++i) {
    auto* b = new QRadioButton(texts[i]);
    g->addButton(b, i);
    row->addWidget(b);
  }
  g->button(0)->setChecked(true);
  return g;
}
}  // namespace

CLinePropDialog::CLinePropDialog(const CLineItemProp& line, const CBoxItemProp& source, bool editable, QWidget* parent)
    : QDialog(parent), names_(ConditionNames(source.def.kind, source.def.type)) {
  setWindowTitle(QStringLiteral("論理線プロパティ"));
  auto* top = new QVBoxLayout(this);
  auto* cond = new QGroupBox(QStringLiteral("遷移条件"));
  auto* form = new QFormLayout(cond);
  item_ = new QComboBox;
  item_->addItem(QStringLiteral("(なし)"));
  // "(なし)" holds index 0, so names_[k] stands at index k + 1; item 3 is names_[2].
  for (const ConditionName& n : names_) item_->addItem(FromCp932(n.name));
  op_ = new QComboBox;
  for (int i = 0; i <= 6; ++i) op_->addItem(QString::fromLatin1(OperatorText(i)));
  compare_ = new QLineEdit;
  compare_->setMaxLength(256);
  auto* base_row = new QHBoxLayout;
  base_ = Radios(this, base_row, {QStringLiteral("16進数"), QStringLiteral("10進数")});
  form->addRow(QStringLiteral("項目"), item_);
  form->addRow(QStringLiteral("条件"), op_);
  form->addRow(QStringLiteral("比較値"), compare_);
  form->addRow(QString(), base_row);
  top->addWidget(cond);
  auto* text = new QGroupBox(QStringLiteral("表示"));
  auto* tl = new QVBoxLayout(text);
  text_on_ = new QCheckBox(QStringLiteral("論理線に表示する"));
  tl->addWidget(text_on_);
  auto* kind_row = new QHBoxLayout;
  text_kind_ = Radios(this, kind_row,
                      {QStringLiteral("遷移条件"), QStringLiteral("コメント"), QStringLiteral("イベント発生カウント")});
  tl->addLayout(kind_row);
  description_ = new QLineEdit;
  description_->setMaxLength(128);
  tl->addWidget(description_);
  top->addWidget(text);
  auto* rule_row = new QHBoxLayout;
  rule_ = Radios(this, rule_row, {QStringLiteral("OR条件"), QStringLiteral("AND条件")});
  top->addLayout(rule_row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);

  LineForm f;
  f.item = line.def.item;
  f.op = line.def.op;
  f.entry_base = line.def.entry_base;
  f.text_on = line.def.text_on != 0;
  f.text_kind = line.def.text_kind;
  f.description = FromCp932(line.def.description);
  f.and_rule = line.def.and_rule;
  // Only a number within the published names can be decoded, since decoding needs that name's kind
  // and choices. With four names, item 4 uses names_[3], while 0 or 5 shows the stored text as it
  // is.
  if (f.item > 0 && std::size_t(f.item) <= names_.size()) {
    const ConditionName& n = names_[std::size_t(f.item - 1)];
    f.compare = FromCp932(evdef::DecodeCompare(n.kind, line.def.compare, line.def.entry_base, n.choices));
  } else {
    f.compare = FromCp932(line.def.compare);
  }
  SetForm(f);
  // Group boxes are skipped and their contents disabled one by one; the button box and its buttons
  // stay enabled so that the dialog can still be closed.
  if (!editable)
    for (QWidget* w : findChildren<QWidget*>())
      if (w != buttons && !buttons->isAncestorOf(w) && !qobject_cast<QGroupBox*>(w)) w->setEnabled(false);
}

LineForm CLinePropDialog::form() const {
  LineForm f;
  f.item = item_->currentIndex();
  f.op = op_->currentIndex();
  f.compare = compare_->text();
  f.entry_base = base_->checkedId();
  f.text_on = text_on_->isChecked();
  f.text_kind = text_kind_->checkedId();
  f.description = description_->text();
  f.and_rule = rule_->checkedId();
  return f;
}

void CLinePropDialog::SetForm(const LineForm& f) {
  // Numbers outside the list are pulled to its ends: with four names, item 9 selects index 4.
  item_->setCurrentIndex(std::clamp(f.item, 0, item_->count() - 1));
  op_->setCurrentIndex(std::clamp(f.op, 0, 6));
  compare_->setText(f.compare);
  // button() gives null for an unknown id, and the choice made before then stays.
  if (auto* b = base_->button(f.entry_base)) b->setChecked(true);
  text_on_->setChecked(f.text_on);
  if (auto* b = text_kind_->button(f.text_kind)) b->setChecked(true);
  description_->setText(f.description);
  if (auto* b = rule_->button(f.and_rule ? 1 : 0)) b->setChecked(true);
}

bool CLinePropDialog::Apply(const LineForm& f, const std::vector<ConditionName>& names, CLineItemProp* line,
                            QString* why) {
  // All work is done on a copy, so a refusal leaves *line as it was.
  evdef::DefLine d = line->def;
  d.item = f.item;
  d.op = f.item == 0 ? 0 : f.op;
  d.entry_base = f.entry_base;
  d.text_on = f.text_on ? 1 : 0;
  d.text_kind = f.text_kind;
  d.description = ToCp932(f.description);
  d.and_rule = f.and_rule ? 1 : 0;
  const std::string shown = ToCp932(f.compare);
  if (d.item > 0 && std::size_t(d.item) <= names.size()) {
    const ConditionName& n = names[std::size_t(d.item - 1)];
    // Operator and compare value must come together: operator 0 with text, or operator 3 without,
    // is refused. EncodeCompare then writes d.compare, or refuses the value itself.
    if ((d.op == 0) != shown.empty() || !evdef::EncodeCompare(n.kind, shown, d.entry_base, n.choices, &d.compare)) {
      *why = QStringLiteral("入力項目が不適切です");
      return false;
    }
  } else {
    d.compare = shown;
  }
  // Checked after the encoding, so that the test sees the compare text that would be stored.
  if (d.description.find('\n') != std::string::npos || d.compare.find('\n') != std::string::npos) {
    *why = QStringLiteral("入力項目が不適切です");
    return false;
  }
  line->def = d;
  return true;
}

// The probe line is thrown away; it only shows whether the form can be stored. error keeps the
// refusal and is empty once the dialog has been accepted.
void CLinePropDialog::accept() {
  CLineItemProp probe;
  if (!Apply(form(), names_, &probe, &error)) {
    if (warn) warn(error);
    return;  // the dialog stays open
  }
  error.clear();
  QDialog::accept();
}

}  // namespace evconsole
