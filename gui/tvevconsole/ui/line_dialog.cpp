#include "gui/tvevconsole/ui/line_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QValidator>

#include <algorithm>
#include <cctype>

#include "platform/gui/byte_limit.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace evconsole {
namespace {
using platform::gui::FromCp932;
using platform::gui::ToCp932;

using ByteLimit = platform::gui::Cp932ByteLimit;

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

CLinePropDialog::CLinePropDialog(const CLineItemProp& line, const CBoxItemProp& source, bool editable,
                                 const tvbox::BoxCommonExports* checks, QWidget* parent)
    : QDialog(parent),
      names_(ConditionNames(source.def.kind, source.def.type)),
      checks_(checks),
      editable_(editable),
      stored_description_(line.def.description) {
  setWindowTitle(QStringLiteral("論理線プロパティ"));
  auto* top = new QVBoxLayout(this);
  // The comment, the condition and the label settings, each in its frame.
  auto* shown = new QGroupBox(QStringLiteral("表示項目"));
  auto* shown_form = new QFormLayout(shown);
  // The comment's limit is in bytes; a stored comment longer than that is
  // shown whole (a limit in characters would cut it on display).
  description_ = new QLineEdit;
  description_->setValidator(new ByteLimit(kMaxDescription, description_));
  shown_form->addRow(QStringLiteral("説明(&E)"), description_);
  top->addWidget(shown);
  auto* cond = new QGroupBox(QStringLiteral("遷移条件設定"));
  auto* form = new QFormLayout(cond);
  item_ = new QComboBox;
  item_->addItem(QString());
  for (const ConditionName& n : names_) item_->addItem(FromCp932(n.name));
  op_ = new QComboBox;
  compare_ = new QLineEdit;
  compare_->setMaxLength(256);
  compare_limit_ = new ByteLimit(256, compare_);
  compare_->setValidator(compare_limit_);
  choice_ = new QComboBox;
  browse_ = new QPushButton(QStringLiteral("参照"));
  connect(browse_, &QPushButton::clicked, this, [this] { Browse(); });
  auto* typed_row = new QHBoxLayout;
  typed_row->addWidget(compare_);
  typed_row->addWidget(browse_);
  auto* value = new QVBoxLayout;
  value->addLayout(typed_row);
  value->addWidget(choice_);
  auto* base_row = new QHBoxLayout;
  base_ = Radios(this, base_row, {QStringLiteral("16進入力(&H)"), QStringLiteral("10進入力(&D)")});
  form->addRow(QStringLiteral("項目(&I)"), item_);
  form->addRow(QStringLiteral("条件(&C)"), op_);
  form->addRow(QStringLiteral("値(&V)"), value);
  form->addRow(QString(), base_row);
  op_label_ = form->labelForField(op_);
  value_label_ = form->labelForField(value);
  top->addWidget(cond);
  auto* text = new QGroupBox(QStringLiteral("表示設定"));
  auto* tl = new QFormLayout(text);
  text_on_ = new QCheckBox(QStringLiteral("論理線ﾃｷｽﾄを表示する(&T)"));
  tl->addRow(text_on_);
  text_kind_ = new QComboBox;
  text_kind_->addItems({QStringLiteral("遷移条件"), QStringLiteral("コメント")});
  // The occurrence count is counted for lines that leave an event box.
  if (source.IsEvent()) text_kind_->addItem(QStringLiteral("イベント発生カウント"));
  tl->addRow(QStringLiteral("表示内容(&A)"), text_kind_);
  top->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);
  connect(item_, QOverload<int>::of(&QComboBox::activated), this, [this](int i) { NameChosen(i); });
  connect(base_, &QButtonGroup::idClicked, this, [this](int id) { BaseClicked(id); });
  // Capitals and numbers are typed in capitals.
  connect(compare_, &QLineEdit::textEdited, this, [this](const QString& t) {
    const ConditionName* n = Current();
    if (!n || (n->Attribute() != 0x300 && n->Attribute() != 0x700) || t == t.toUpper()) return;
    const int at = compare_->cursorPosition();
    compare_->setText(t.toUpper());
    compare_->setCursorPosition(at);
  });

  LineForm f;
  f.item = line.def.item;
  f.op = line.def.op;
  f.entry_base = line.def.entry_base;
  f.text_on = line.def.text_on != 0;
  f.text_kind = line.def.text_kind;
  f.description = FromCp932(line.def.description);
  f.and_rule = line.def.and_rule;
  if (f.item > 0 && std::size_t(f.item) <= names_.size()) {
    const ConditionName& n = names_[std::size_t(f.item - 1)];
    f.compare = FromCp932(evdef::DecodeCompare(n.kind, line.def.compare, line.def.entry_base, n.choices));
  } else {
    f.compare = FromCp932(line.def.compare);
  }
  SetForm(f);
  if (!editable)
    for (QWidget* w : findChildren<QWidget*>())
      if (w != buttons && !buttons->isAncestorOf(w) && !qobject_cast<QGroupBox*>(w)) w->setEnabled(false);
}

const ConditionName* CLinePropDialog::Current() const {
  const int i = item_->currentIndex();
  return i > 0 && std::size_t(i) <= names_.size() ? &names_[std::size_t(i - 1)] : nullptr;
}

void CLinePropDialog::NameChosen(int index) {
  // -1: a name the source box no longer publishes; nothing is chosen
  // and OK waits for a name.
  item_->setCurrentIndex(index);
  const ConditionName* n = Current();
  const int kind = n ? n->NameKind() : -1;
  // Operators: all seven for a typed value, a choice or suggestions; for a
  // choice of two only "", "==" and "!="; none for a name without a value.
  op_->clear();
  const int ops = kind == 0 || kind == 1 || kind == 4 ? 7 : kind == 2 ? 3 : 0;
  for (int i = 0; i < ops; ++i) op_->addItem(QString::fromLatin1(OperatorText(i)));
  op_->setEnabled(ops > 0);
  if (op_label_) op_label_->setEnabled(ops > 0);
  if (ops > 0) op_->setCurrentIndex(0);
  // The value: typed, chosen from the name's values, or none.
  compare_->clear();
  choice_->clear();
  const bool typed = kind == 0, listed = kind == 1 || kind == 2 || kind == 4;
  compare_->setVisible(!listed && index >= 0);
  compare_->setEnabled(typed);
  choice_->setVisible(listed);
  choice_->setEnabled(listed);
  choice_->setEditable(kind == 4);
  if (value_label_) value_label_->setEnabled(index != 0 && (!n || typed || listed));
  if (n && listed) {
    // What is typed holds the name's longest value.
    if (kind == 4 && n->limit > 0) choice_->lineEdit()->setMaxLength(n->limit);
    if (n->Attribute() == 0x100) {
      // A decimal name lists the server's values: offered, none chosen.
      FillSuggestions();
      if (kind == 4) choice_->model()->sort(0);
      choice_->setCurrentIndex(-1);
      if (kind == 4) choice_->setEditText(QString());
    } else {
      // Any other name lists its own values; the first is chosen.
      for (const std::string& v : n->choices) choice_->addItem(FromCp932(v));
      if (kind == 4) choice_->model()->sort(0);
      if (choice_->count() > 0) choice_->setCurrentIndex(0);
    }
  }
  const std::uint32_t attr = n ? n->Attribute() : 0;
  compare_->setEchoMode(attr == 0x400 ? QLineEdit::Password : QLineEdit::Normal);
  int length = 256;
  if (n && n->limit > 0) length = attr == 0x100 || attr == 0x700 ? int(std::to_string(n->limit).size()) : n->limit;
  if (n && n->limit < 0 && (attr == 0x100 || attr == 0x700)) length = 10;
  compare_->setMaxLength(length);
  static_cast<ByteLimit*>(compare_limit_)->limit = length;
  for (QAbstractButton* b : base_->buttons()) b->setEnabled(editable_ && typed && attr == 0x700);
  browse_->setEnabled(editable_ && typed && (attr == 0x500 || attr == 0x600));
}

void CLinePropDialog::Browse() {
  if (!browse) return;
  const std::string path = browse();
  if (path.size() > 256) {
    error = QStringLiteral("指定ファイル名が長すぎます");
    if (warn) warn(error);
    compare_->setFocus();
    return;
  }
  if (!path.empty()) compare_->setText(FromCp932(path));
}

void CLinePropDialog::SetSuggestions(std::function<std::vector<std::string>(int)> suggestions) {
  suggestions_ = std::move(suggestions);
  const ConditionName* n = Current();
  if (!n || n->Attribute() != 0x100) return;
  const int kind = n->NameKind();
  if (kind == 1 || kind == 2) {
    FillSuggestions();
    choice_->setCurrentIndex(-1);
  } else if (kind == 4) {
    const QString typed = choice_->currentText();
    FillSuggestions();
    choice_->model()->sort(0);
    choice_->setCurrentIndex(-1);
    choice_->setEditText(typed);
  }
}

void CLinePropDialog::FillSuggestions() {
  // A decimal name's suggestions come from the server's lists, through
  // the plug-in; nothing is chosen.
  const ConditionName* n = Current();
  if (!n || n->Attribute() != 0x100 || !suggestions_) return;
  choice_->clear();
  for (const std::string& v : suggestions_(item_->currentIndex() - 1)) choice_->addItem(FromCp932(v));
}

void CLinePropDialog::BaseClicked(int base) {
  if (base == shown_base_) return;
  const ConditionName* n = Current();
  const std::string text = ToCp932(compare_->text().trimmed());
  if (n && n->Attribute() == 0x700 && !text.empty() && checks_) {
    // Checked in the base it is written in, then converted.
    const std::uint32_t max = n->limit < 0 ? 0xFFFFFFFFu : std::uint32_t(n->limit);
    const std::int32_t from = shown_base_ == 0 ? 1 : 0;  // the library's kind: 0 decimal, 1 hexadecimal
    std::string converted;
    const std::int32_t rc = checks_->ChkValDeciHex(&text, max, from, nullptr);
    if (rc == 2 || rc == 3 || !checks_->ConvStrDeciHex(&converted, &text, from)) {
      base_->button(shown_base_)->setChecked(true);
      error = QStringLiteral("入力項目が不適切です");
      if (warn) warn(error);
      compare_->setFocus();
      return;
    }
    compare_->setText(FromCp932(converted));
  }
  shown_base_ = base;
}

LineForm CLinePropDialog::form() const {
  LineForm f;
  f.item = item_->currentIndex();
  f.op = op_->isEnabled() ? std::max(0, op_->currentIndex()) : 0;
  const ConditionName* n = Current();
  const int kind = n ? n->NameKind() : -1;
  if (kind == 1 || kind == 2)
    f.compare = f.op == 0 ? QString() : choice_->currentText();  // a choice counts with its operator
  else if (kind == 4) f.compare = choice_->currentText();
  else if (kind == 3 || !n) f.compare.clear();
  else f.compare = compare_->text();
  // A number is checked and kept without the spaces around it.
  if (kind == 0 && (n->Attribute() == 0x100 || n->Attribute() == 0x700)) f.compare = f.compare.trimmed();
  f.entry_base = base_->checkedId();
  f.text_on = text_on_->isChecked();
  f.text_kind = std::max(0, text_kind_->currentIndex());
  f.description = description_->text();
  f.and_rule = and_rule_;  // the line's menu sets it, not this dialog
  return f;
}

void CLinePropDialog::SetForm(const LineForm& f) {
  NameChosen(f.item >= 0 && f.item < item_->count() ? f.item : -1);
  if (op_->count() > 0) op_->setCurrentIndex(std::clamp(f.op, 0, op_->count() - 1));
  if (auto* b = base_->button(f.entry_base)) b->setChecked(true);
  shown_base_ = base_->checkedId();
  const ConditionName* n = Current();
  if (n && n->NameKind() == 4) {
    choice_->setEditText(f.compare);
  } else if (n && (n->NameKind() == 1 || n->NameKind() == 2)) {
    const int i = choice_->findText(f.compare);
    if (i >= 0) choice_->setCurrentIndex(i);
  } else {
    compare_->setText(f.compare);
  }
  text_on_->setChecked(f.text_on);
  if (f.text_kind >= 0 && f.text_kind < text_kind_->count()) text_kind_->setCurrentIndex(f.text_kind);
  description_->setText(f.description);
  and_rule_ = f.and_rule;
}

QString CLinePropDialog::CheckValue() {
  const ConditionName* n = Current();
  if (!n || n->NameKind() != 0 || !checks_) return {};
  const std::string text = ToCp932(compare_->text());
  if (text.empty()) return {};
  const std::string trimmed = ToCp932(compare_->text().trimmed());
  const std::uint32_t max = n->limit < 0 ? 0xFFFFFFFFu : std::uint32_t(n->limit);
  switch (n->Attribute()) {
    case 0x100: {
      const std::int32_t rc = checks_->ChkNumStr(&trimmed, max);
      return rc == 0 || rc == 1 ? QString() : QStringLiteral("入力項目が不適切です");
    }
    case 0x200: return checks_->ChkByteStr(&text) ? QString() : QStringLiteral("バイトデータが不適切です");
    case 0x500:
    case 0x600: {
      const std::int32_t rc = checks_->ChkFPathName(&text);
      return rc == 2   ? QStringLiteral("ファイル名に無効な文字が含まれています")
             : rc == 3 ? QStringLiteral("指定ファイル名が長すぎます")
                       : QString();
    }
    case 0x700: {
      const std::int32_t rc = checks_->ChkValDeciHex(&trimmed, max, base_->checkedId() == 0 ? 1 : 0, nullptr);
      return rc == 0 || rc == 1 ? QString() : QStringLiteral("入力項目が不適切です");
    }
    case 0x800:
      for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) return QStringLiteral("入力項目が不適切です");
      return {};
    default: return {};
  }
}

bool CLinePropDialog::Apply(const LineForm& f, const std::vector<ConditionName>& names, CLineItemProp* line,
                            QString* why) {
  evdef::DefLine d = line->def;
  d.item = f.item;
  d.op = f.item == 0 ? 0 : f.op;
  d.entry_base = f.entry_base;
  d.text_on = f.text_on ? 1 : 0;
  d.text_kind = f.text_kind;
  // The comment holds at most 128 bytes. A longer one is refused, never
  // cut; the record's own comment, left as it was, stays as it is.
  d.description = ToCp932(f.description);
  if (d.description.size() > std::size_t(kMaxDescription) && d.description != line->def.description) {
    *why = QStringLiteral("入力項目が不適切です");
    return false;
  }
  d.and_rule = f.and_rule ? 1 : 0;
  const std::string shown = ToCp932(f.compare);
  if (d.item > 0 && std::size_t(d.item) <= names.size()) {
    const ConditionName& n = names[std::size_t(d.item - 1)];
    // A name with neither operator nor value sets no condition: nothing
    // to encode (a number or a choice has no empty form of its own).
    if ((d.op == 0) != shown.empty() ||
        (!shown.empty() && !evdef::EncodeCompare(n.kind, shown, d.entry_base, n.choices, &d.compare))) {
      *why = QStringLiteral("入力項目が不適切です");
      return false;
    }
    if (shown.empty()) d.compare.clear();
  } else {
    d.compare = shown;
  }
  if (d.description.find('\n') != std::string::npos || d.compare.find('\n') != std::string::npos) {
    *why = QStringLiteral("入力項目が不適切です");
    return false;
  }
  line->def = d;
  return true;
}

void CLinePropDialog::accept() {
  // A name the source box no longer publishes: OK waits, without a
  // message, for a name or the empty entry.
  if (item_->currentIndex() < 0) return;
  CLineItemProp probe;
  probe.def.description = stored_description_;
  error = CheckValue();
  if (!error.isEmpty()) {
    if (warn) warn(error);
    compare_->setFocus();
    return;
  }
  if (!Apply(form(), names_, &probe, &error)) {
    if (warn) warn(error);
    return;  // the dialog stays open
  }
  error.clear();
  QDialog::accept();
}

}  // namespace evconsole
