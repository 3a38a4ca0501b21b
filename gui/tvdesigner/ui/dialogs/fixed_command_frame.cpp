/*
 * Provides a panel of job settings over a JobBoxForm, and the function that opens the right editor
 * for an abnormal-end action. Fill keeps the whole form in form_ and shows the parts that have
 * widgets; Read starts from form_ and overlays the widgets, so parts without a widget, such as the
 * recovery, pass through unchanged. Fill must therefore come before Read, and form_ reflects the
 * widgets only as of the last Read into it. UpdateEnabling derives the grayed state from the check
 * boxes and the chosen action.
 */
#include "gui/tvdesigner/ui/dialogs/fixed_command_frame.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "gui/tvdesigner/ui/dialogs/alert_dialog.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/mail_dialog.h"
#include "gui/tvdesigner/ui/dialogs/recovery_dialog.h"

namespace designer {

// Mail and Alert have dialogs of their own; any other action, including those that need no
// recovery, gets the recovery job dialog, so callers enable their button only for actions that use
// one. On Cancel the form is left as it was.
bool EditRecoveryAction(JobBoxForm& form, platform::gui::Effects& effects, QWidget* owner) {
  // The mail and alert dialogs edit this copy in place through the pointer, while the recovery
  // dialog returns its result through extension(). Going through a copy keeps a cancelled edit out
  // of form.
  jobnet::BoxExtension working = form.recovery;
  bool accepted = false;
  if (form.action == EndAction::Mail) {
    MailDialog mail(nullptr, &working, effects, owner);
    accepted = effects.RunDialog(mail) == QDialog::Accepted;
  } else if (form.action == EndAction::Alert) {
    AlertDialog alert(nullptr, &working, effects, owner);
    accepted = effects.RunDialog(alert) == QDialog::Accepted;
  } else {
    RecoveryDialog dialog(working, effects, owner);
    accepted = effects.RunDialog(dialog) == QDialog::Accepted;
    if (accepted) working = dialog.extension();
  }
  if (accepted) {
    form.recovery = working;
    form.recoveryDefined = true;
  }
  return accepted;
}

FixedCommandFrame::FixedCommandFrame(platform::gui::Effects& effects, QWidget* parent)
    : QWidget(parent), effects_(effects) {
  auto* g = new QGridLayout(this);
  g->setContentsMargins(0, 0, 0, 0);
  name_ = TextField(this, {}, 32);
  que_ = TextField(this, {}, 15);
  watch_ = new QCheckBox(QStringLiteral("標準出力の監視(&O)："), this);
  overwrite_ = new QRadioButton(QStringLiteral("上書き(&U)"), this);
  append_ = new QRadioButton(QStringLiteral("追加(&W)"), this);
  // Exclusive by hand, so that a new box can show neither selected.
  auto* direction = new QButtonGroup(this);
  direction->setExclusive(false);
  direction->addButton(overwrite_);
  direction->addButton(append_);
  // In a group that is not exclusive, clicking a selected radio button would turn it off, so the
  // handler sets it on again before clearing the other. It listens to clicked, which setChecked
  // does not emit, so the two handlers do not trigger each other and Fill can leave both off.
  connect(overwrite_, &QRadioButton::clicked, append_, [this] {
    overwrite_->setChecked(true);
    append_->setChecked(false);
  });
  connect(append_, &QRadioButton::clicked, overwrite_, [this] {
    append_->setChecked(true);
    overwrite_->setChecked(false);
  });
  outfile_ = TextField(this, {}, 255);
  outfile_->setObjectName(QStringLiteral("output"));
  limit_ = new QCheckBox(QStringLiteral("実行経過時間ﾀｲﾑｱｳﾄ(&K)："), this);
  hours_ = TextField(this, {}, 4);
  minutes_ = TextField(this, {}, 2);
  start_ = new QComboBox(this);
  start_->addItems(
      {QStringLiteral("指定なし"), QStringLiteral("ｻｰﾋﾞｽｱｶｳﾝﾄで起動"), QStringLiteral("ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動")});
  endRule_ = new QCheckBox(QStringLiteral("異常終了した場合の動作を指定する(&E)："), this);
  action_ = new QComboBox(this);
  // The order must match the EndAction values, because Fill and Read cast between the index and
  // the enumeration.
  action_->addItems({QStringLiteral("継続"), QStringLiteral("他のｼﾞｮﾌﾞの終了を待って終了"),
                     QStringLiteral("全強制終了"), QStringLiteral("他のｼﾞｮﾌﾞの終了を待ってﾘｶﾊﾞﾘｼﾞｮﾌﾞを実行"),
                     QStringLiteral("全強制終了後ﾘｶﾊﾞﾘｼﾞｮﾌﾞを実行"), QStringLiteral("ﾒｰﾙを送信"),
                     QStringLiteral("ｱﾗｰﾄを送信")});
  recovery_ = new QPushButton(QStringLiteral("ﾘｶﾊﾞﾘ..."), this);
  // The grid row being filled: the last widget placed in a row advances it with r++, so a widget
  // added to a row has to go in before that one.
  int r = 0;
  g->addWidget(new QLabel(QStringLiteral("業務名(&T)："), this), r, 0);
  g->addWidget(name_, r++, 1, 1, 4);
  g->addWidget(new QLabel(QStringLiteral("ｼﾞｮﾌﾞｷｭｰ名(&A)："), this), r, 0);
  QPushButton *queBrowse, *outBrowse;
  g->addWidget(FieldWithBrowse(this, que_, &queBrowse), r++, 1, 1, 4);
  g->addWidget(watch_, r, 0);
  g->addWidget(overwrite_, r, 1);
  g->addWidget(append_, r++, 2);
  // The file name on a row of its own, as wide as the other fields.
  fileLabel_ = new QLabel(QStringLiteral("ﾌｧｲﾙ名(&L)："), this);
  fileLabel_->setBuddy(outfile_);
  g->addWidget(fileLabel_, r, 0);
  g->addWidget(FieldWithBrowse(this, outfile_, &outBrowse), r++, 1, 1, 4);
  // The browse buttons exist only once FieldWithBrowse has returned them, so the wiring follows
  // the layout.
  BrowseQueue(queBrowse, que_);
  BrowseAnyFile(outBrowse, outfile_);
  g->addWidget(limit_, r, 0);
  g->addWidget(hours_, r, 1);
  hoursLabel_ = new QLabel(QStringLiteral("時間"), this);
  minutesLabel_ = new QLabel(QStringLiteral("分"), this);
  g->addWidget(hoursLabel_, r, 2);
  // The up-down control sits in the minutes' cell and follows the enabling of the two fields, so
  // UpdateEnabling does not handle it.
  g->addWidget(TimeLimitMinutesBox(this, hours_, minutes_), r, 3);
  g->addWidget(minutesLabel_, r++, 4);
  g->addWidget(new QLabel(QStringLiteral("ｼﾞｮﾌﾞ起動方式(&X)："), this), r, 0);
  g->addWidget(start_, r++, 1, 1, 4);
  g->addWidget(endRule_, r++, 0, 1, 5);
  actionLabel_ = new QLabel(QStringLiteral("異常終了時動作(&R)："), this);
  actionLabel_->setBuddy(action_);
  g->addWidget(actionLabel_, r, 0);
  g->addWidget(action_, r, 1, 1, 3);
  g->addWidget(recovery_, r++, 4);
  connect(watch_, &QCheckBox::toggled, this, &FixedCommandFrame::UpdateEnabling);
  connect(limit_, &QCheckBox::toggled, this, &FixedCommandFrame::UpdateEnabling);
  connect(endRule_, &QCheckBox::toggled, this, &FixedCommandFrame::UpdateEnabling);
  connect(action_, &QComboBox::currentIndexChanged, this, &FixedCommandFrame::UpdateEnabling);
  connect(recovery_, &QPushButton::clicked, this, [this] {
    // Brings form_ up to date first, so that the editor is chosen by the action selected now and
    // not by the one last filled in. The accepted recovery lands in form_, and the next Read
    // passes it on.
    Read(&form_);
    EditRecoveryAction(form_, effects_, this);
  });
}

void FixedCommandFrame::Fill(const JobBoxForm& form, bool directionChosen) {
  form_ = form;
  name_->setText(platform::gui::FromCp932(form.name));
  que_->setText(platform::gui::FromCp932(form.que));
  // Without a chosen direction the watch box and both radio buttons are cleared, whatever the form
  // holds. With one, append selects exactly one button: true gives append_, false gives
  // overwrite_.
  watch_->setChecked(directionChosen && form.watch);
  overwrite_->setChecked(directionChosen && !form.append);
  append_->setChecked(directionChosen && form.append);
  outfile_->setText(platform::gui::FromCp932(form.outfile));
  limit_->setChecked(form.timeLimit);
  hours_->setText(QString::fromStdString(form.hours));
  minutes_->setText(QString::fromStdString(form.minutes));
  start_->setCurrentIndex(form.startMethod);
  endRule_->setChecked(form.endRule);
  action_->setCurrentIndex(static_cast<int>(form.action));
  // Called directly because the check boxes and the combo box signal only when their value
  // changes, and a form equal to what is shown changes nothing.
  UpdateEnabling();
}

QString FixedCommandFrame::TypedOutputFile() const { return watch_->isChecked() ? outfile_->text() : QString(); }

bool FixedCommandFrame::Read(JobBoxForm* form) {
  // Seeds the caller's form with the parts that have no widget. The recovery button passes form_
  // itself, which already has them.
  if (form != &form_) *form = form_;
  form->name = FieldText(name_);
  form->que = FieldText(que_);
  form->watch = watch_->isChecked();
  form->append = append_->isChecked();
  form->outfile = FieldText(outfile_);
  form->timeLimit = limit_->isChecked();
  form->hours = hours_->text().toStdString();
  form->minutes = minutes_->text().toStdString();
  form->startMethod = start_->currentIndex();
  form->endRule = endRule_->isChecked();
  // An index of -1, nothing selected, becomes 0, the first action.
  form->action = static_cast<EndAction>(std::max(0, action_->currentIndex()));
  // False tells the caller that no direction was chosen, which form->append cannot show: it is
  // false both for overwrite and for neither.
  return overwrite_->isChecked() || append_->isChecked();
}

void FixedCommandFrame::UpdateEnabling() {
  for (QWidget* w : {static_cast<QWidget*>(overwrite_), static_cast<QWidget*>(append_), static_cast<QWidget*>(outfile_),
                     static_cast<QWidget*>(fileLabel_)}) {
    // The file's browse button is not listed, as FieldWithBrowse keeps it enabled just while its
    // field is.
    w->setEnabled(watch_->isChecked());
  }
  // The time limit's fields and their labels.
  for (QWidget* w : {static_cast<QWidget*>(hours_), static_cast<QWidget*>(minutes_), static_cast<QWidget*>(hoursLabel_),
                     static_cast<QWidget*>(minutesLabel_)}) {
    w->setEnabled(limit_->isChecked());
  }
  const bool end = endRule_->isChecked();
  action_->setEnabled(end);
  actionLabel_->setEnabled(end);
  // The first three actions, 0 to 2, have nothing to edit. Both conditions count: with the end
  // rule off, the button stays gray even if action 5 is still selected.
  recovery_->setEnabled(end && action_->currentIndex() >= 3);
}

}  // namespace designer
