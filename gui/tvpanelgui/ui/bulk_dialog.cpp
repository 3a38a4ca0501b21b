/*
 * Collects a field, a mode and two texts, and hands them to OpenMenu::BulkChange, which makes the
 * change. A new field sets the byte limits and empties both texts; a new mode goes through
 * Modes(), which enables the edits that the mode uses. Run() checks the texts, calls the menu, and
 * turns the outcome into a warning or into statusText signals. The last field and mode live in
 * file-level variables, so every instance of the dialog shares them.
 */
#include "gui/tvpanelgui/ui/bulk_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "gui/tvpanelgui/ui/panel_messages.h"
#include "platform/gui/byte_limit.h"
#include "platform/gui/gui.h"

namespace panel {

namespace gui = platform::gui;

namespace {
// Kept while the program runs and preset when the dialog opens again.
int g_field = 0, g_mode = 1;
}  // namespace

// The effects and the menu are held by reference and must outlive the dialog.
BulkDialog::BulkDialog(gui::Effects& effects, OpenMenu& menu, QWidget* parent)
    : QDialog(parent), effects_(effects), menu_(menu) {
  setWindowTitle("メニュー項目一括変更");
  auto* g = new QGridLayout(this);
  form_.field = new QComboBox;
  // Entries are added in the order of BulkField from 0, because the rest of the class casts the
  // combo's index straight to that type.
  for (int f = 0; f <= static_cast<int>(BulkField::kAll); ++f)
    form_.field->addItem(QString::fromUtf8(BulkInfo(static_cast<BulkField>(f)).label));
  g->addWidget(form_.field, 0, 0, 1, 2);
  form_.remove = new QRadioButton(QString::fromUtf8(kBulkModeText[0]));
  form_.part = new QRadioButton(QString::fromUtf8(kBulkModeText[1]));
  form_.whole = new QRadioButton(QString::fromUtf8(kBulkModeText[2]));
  g->addWidget(form_.remove, 1, 0);
  g->addWidget(form_.part, 2, 0);
  g->addWidget(form_.whole, 3, 0);
  form_.before = new QLineEdit;
  form_.after = new QLineEdit;
  // The limits count CP932 bytes, as the fields store them.
  auto* before_limit = new gui::Cp932ByteLimit(80, form_.before);
  auto* after_limit = new gui::Cp932ByteLimit(162, form_.after);
  form_.before->setValidator(before_limit);
  form_.after->setValidator(after_limit);
  form_.before_label = new QLabel("編集前文字列");
  form_.after_label = new QLabel("編集後文字列");
  g->addWidget(form_.before_label, 4, 0);
  g->addWidget(form_.before, 4, 1);
  g->addWidget(form_.after_label, 5, 0);
  g->addWidget(form_.after, 5, 1);
  form_.note = new QLabel("業務アイコン番号は $NUM で指定できます。");
  g->addWidget(form_.note, 6, 0, 1, 2);
  form_.run = new QPushButton("変換実行");
  form_.close = new QPushButton("終了");
  g->addWidget(form_.run, 7, 0);
  g->addWidget(form_.close, 7, 1);
  // Captures the two validators by value, since the signal handler runs long after the
  // constructor's locals are gone. Clearing both edits keeps text typed under one field's limits
  // from staying on under another's.
  auto limits = [this, before_limit, after_limit] {
    const BulkFieldInfo& i = BulkInfo(static_cast<BulkField>(form_.field->currentIndex()));
    before_limit->limit = static_cast<int>(i.before_limit);
    after_limit->limit = static_cast<int>(i.after_limit);
    form_.before->clear();
    form_.after->clear();
  };
  // Connected after the entries are in: the first addItem already selects index 0, and a handler
  // in place by then would overwrite the remembered g_field.
  connect(form_.field, &QComboBox::currentIndexChanged, this, [this, limits](int i) {
    g_field = i;
    limits();
  });
  // A switch of mode toggles two buttons and so can call Modes() twice. That does no harm, as it
  // reads the state afresh each time.
  for (QRadioButton* r : {form_.remove, form_.part, form_.whole})
    connect(r, &QRadioButton::toggled, this, [this] { Modes(); });
  connect(form_.run, &QPushButton::clicked, this, [this] { Run(); });
  connect(form_.close, &QPushButton::clicked, this, &QDialog::accept);
  form_.field->setCurrentIndex(g_field);
  // Called directly because setCurrentIndex sends no signal when the remembered field is 0, the
  // one already selected.
  limits();
  (g_mode == 0 ? form_.remove : g_mode == 2 ? form_.whole : form_.part)->setChecked(true);
  // Set after limits(), so the dialog opens with 80 and 162 bytes; a field's own limits apply from
  // the next change of field.
  before_limit->limit = 80;
  after_limit->limit = 162;
  Modes();
}

// Partial replacement is the answer whenever neither of the other two buttons is checked.
BulkMode BulkDialog::mode() const {
  return form_.remove->isChecked()  ? BulkMode::kDelete
         : form_.whole->isChecked() ? BulkMode::kReplaceWhole
                                    : BulkMode::kReplacePart;
}

// Deleting needs no text, replacing whole needs only the new one, and replacing a part needs both.
void BulkDialog::Modes() {
  const BulkMode m = mode();
  // The constructor compares this number with 0 and 2 to preset the button, so the values of
  // BulkMode must agree with those.
  g_mode = static_cast<int>(m);
  // Each edit goes dark with its label.
  form_.before->setEnabled(m == BulkMode::kReplacePart);
  form_.before_label->setEnabled(m == BulkMode::kReplacePart);
  form_.after->setEnabled(m != BulkMode::kDelete);
  form_.after_label->setEnabled(m != BulkMode::kDelete);
  form_.note->setEnabled(m != BulkMode::kDelete);
}

bool BulkDialog::Run() {
  const BulkField field = static_cast<BulkField>(form_.field->currentIndex());
  std::vector<BulkField> done;
  // A job, its parameters, a folder or a file (or every field) take the
  // texts as typed; business names, queues and descriptions are shown.
  const bool typed = field != BulkField::kCaption && field != BulkField::kQueue && field != BulkField::kDescription;
  // A disabled edit counts as empty in the check below, so text left in it from another mode
  // cannot cause a refusal.
  const QString before = form_.before->isEnabled() ? form_.before->text() : QString();
  const QString after = form_.after->isEnabled() ? form_.after->text() : QString();
  if (typed && gui::RefuseUnfaithfulField(effects_, this, PanelMessages().Caption(),
                                          {{"編集前文字列", before}, {"編集後文字列", after}}))
    return false;
  // The menu receives the mode with both texts, and fills done with the fields to report.
  const BulkOutcome o =
      menu_.BulkChange(field, mode(), gui::ToCp932(form_.before->text()), gui::ToCp932(form_.after->text()), &done);
  // These three outcomes are explained to the user; for others refusal stays null, and the test
  // for kDone further down decides.
  const char* refusal = o == BulkOutcome::kAllNeedsPart ? "全項目の変換は \"指定文字列置換\" しかできません。"
                        : o == BulkOutcome::kCaptionKept ? "業務名は削除できません。"
                        : o == BulkOutcome::kProgramKept ? "ジョブ名は削除できません。"
                                                         : nullptr;
  if (refusal) {
    effects_.ShowMessage(this, gui::PlainMessage(PanelMessages().Caption(), QString::fromUtf8(refusal),
                                                 gui::MessageKind::Warning, gui::Buttons::Ok));
    return false;
  }
  if (o != BulkOutcome::kDone) return false;
  const QString mode_text = QString::fromUtf8(kBulkModeText[static_cast<int>(mode())]);
  // One status line for each field in done, so a run over all fields can send several.
  for (BulkField f : done) emit statusText(StatusText(3020, {QString::fromUtf8(BulkInfo(f).label), mode_text}));
  return true;
}

}  // namespace panel
