/*
 * Edits a box whose job controls a Windows-style service through tvsvcctl2. The constructor copies
 * the box's record, parses its parameters into form_, shows them with Fill() and hands the general
 * job settings to the fixed-command frame. Read() brings the widgets back into form_, both before
 * the service list is opened and before accept() checks the entries. accept() then combines the
 * built parameters with the frame's settings on a copy of the record, and record_ takes that copy
 * only when no check has refused.
 */
#include "gui/tvdesigner/ui/dialogs/service_control_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/tvdesigner/core/backup_params.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/fixed_command_frame.h"
#include "gui/tvdesigner/ui/dialogs/service_list_dialog.h"
#include "platform/text/text.h"

namespace designer {

ServiceControlDialog::ServiceControlDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects,
                                           QWidget* parent)
    : QDialog(parent), effects_(effects), record_(jobnet::CopyRecord(record)) {
  setWindowTitle(QStringLiteral("サービス制御"));
  auto* top = new QVBoxLayout(this);
  auto* g = new QGridLayout;
  machine_ = TextField(this, {}, 15);
  auto* browseService = new QPushButton(QStringLiteral("参照"), this);
  byDisplay_ = new QRadioButton(QStringLiteral("表示名で指定(&N)"), this);
  byName_ = new QRadioButton(QStringLiteral("ｻｰﾋﾞｽ名で指定(&S)"), this);
  // A name chosen from the list is taken whole; only typing stops at 128.
  service_ = TypedTextField(this, 128);
  dependents_ = new QComboBox(this);
  // The position in the list is the value kept in the form: 0 leaves dependent services alone, 1
  // controls all of them, 2 controls dependents. Fill() and Read() pass the index through
  // unchanged, so the order must stay in step with the form.
  dependents_->addItems({QStringLiteral("このｻｰﾋﾞｽに依存するｻｰﾋﾞｽを制御しない"),
                         QStringLiteral("このｻｰﾋﾞｽに依存する全てのｻｰﾋﾞｽを制御する"),
                         QStringLiteral("このｻｰﾋﾞｽに依存するｻｰﾋﾞｽを制御する")});
  control_ = new QComboBox(this);
  // Here too the index is the stored value, from 0 for starting the service to 8 for setting its
  // startup to disabled. Inserting an item in the middle would shift the meaning of those after
  // it.
  control_->addItems({QStringLiteral("ｻｰﾋﾞｽを開始する"), QStringLiteral("ｻｰﾋﾞｽを停止する"),
                      QStringLiteral("ｻｰﾋﾞｽを一時停止する"), QStringLiteral("ｻｰﾋﾞｽを再開する"),
                      QStringLiteral("ｻｰﾋﾞｽを再起動する"), QStringLiteral("ｻｰﾋﾞｽ状態を取得する"),
                      QStringLiteral("ｽﾀｰﾄｱｯﾌﾟを「自動」にする"), QStringLiteral("ｽﾀｰﾄｱｯﾌﾟを「手動」にする"),
                      QStringLiteral("ｽﾀｰﾄｱｯﾌﾟを「無効」にする")});
  timeoutOn_ = new QCheckBox(QStringLiteral("応答ﾀｲﾑｱｳﾄ(&I)："), this);
  timeout_ = TextField(this, "10", 3);
  timeout_->setObjectName(QStringLiteral("responseTimeout"));
  seconds_ = new QLabel(QStringLiteral("秒"), this);
  // The up-down of the response time-out: 10 to 999 seconds.
  timeoutUpDown_ = UpDownControl(this, [this](int delta) {
    bool ok = false;
    int v = timeout_->text().toInt(&ok);
    // A text that is no number counts as 10 before the step is added. With a step of 1, an empty
    // field becomes 11, 999 stays 999, and a typed 5 becomes 10 because 6 is below the range.
    timeout_->setText(QString::number(std::clamp((ok ? v : 10) + delta, 10, 999)));
  });
  failIfAlready_ = new QCheckBox(QStringLiteral("既に要求状態の時は異常終了する(&A)"), this);
  returnState_ = new QCheckBox(QStringLiteral("正常終了時に現在状態を戻り値とする(&B)"), this);
  // r is the current grid row. It is advanced inside the call that places the last widget of a
  // row, so a widget added to a row must come before that call.
  int r = 0;
  auto* machineLabel = new QLabel(QStringLiteral("制御ﾏｼﾝ名(&M)："), this);
  machineLabel->setBuddy(machine_);
  g->addWidget(machineLabel, r, 0);
  QPushButton* browseMachine = nullptr;
  g->addWidget(FieldWithBrowse(this, machine_, &browseMachine), r++, 1, 1, 3);
  browseMachine->setObjectName(QStringLiteral("browseMachine"));
  // The lambda gives PickComputer the two-argument shape BrowseInto calls, fixing the title to the
  // one for the control machine.
  BrowseInto(browseMachine, machine_,
             [](QWidget* o, std::string* n) { return PickComputer(o, n, kChooseControlMachineTitle); });
  g->addWidget(new QLabel(QStringLiteral("ｻｰﾋﾞｽ指定方法："), this), r, 0);
  g->addWidget(byDisplay_, r, 1);
  g->addWidget(byName_, r++, 2, 1, 2);
  auto* serviceLabel = new QLabel(QStringLiteral("表示名/ｻｰﾋﾞｽ名(&V)："), this);
  serviceLabel->setBuddy(service_);
  g->addWidget(serviceLabel, r, 0);
  g->addWidget(service_, r, 1, 1, 2);
  g->addWidget(browseService, r++, 3);
  auto* dependentsLabel = new QLabel(QStringLiteral("依存ｻｰﾋﾞｽ制御(&D)："), this);
  dependentsLabel->setBuddy(dependents_);
  g->addWidget(dependentsLabel, r, 0);
  g->addWidget(dependents_, r++, 1, 1, 3);
  auto* controlLabel = new QLabel(QStringLiteral("要求制御(&C)："), this);
  controlLabel->setBuddy(control_);
  g->addWidget(controlLabel, r, 0);
  g->addWidget(control_, r++, 1, 1, 3);
  g->addWidget(timeoutOn_, r, 0);
  auto* timeoutBox = new QWidget(this);
  auto* tl = new QHBoxLayout(timeoutBox);
  tl->setContentsMargins(0, 0, 0, 0);
  tl->addWidget(timeout_);
  tl->addWidget(timeoutUpDown_);
  tl->addWidget(seconds_);
  tl->addStretch(1);
  g->addWidget(timeoutBox, r++, 1, 1, 3);
  g->addWidget(failIfAlready_, r++, 0, 1, 4);
  g->addWidget(returnState_, r++, 0, 1, 4);
  top->addLayout(g);
  frame_ = new FixedCommandFrame(effects, this);
  top->addWidget(frame_);
  top->addWidget(BoxDialogButtons(this, effects_));
  connect(browseService, &QPushButton::clicked, this, &ServiceControlDialog::ChooseService);
  connect(timeoutOn_, &QCheckBox::toggled, this, &ServiceControlDialog::UpdateEnabling);
  // A response time-out that reads as no number is 10 again at once.
  connect(timeout_, &QLineEdit::textEdited, this, [this](const QString& s) {
    bool ok = false;
    s.toUInt(&ok);
    if (!ok) timeout_->setText(QStringLiteral("10"));
  });

  // A new box is named after the job; its program is the command's.
  const bool fresh = record_.para.empty();
  // Both defaults must be in the record before JobFormFrom reads it, or the frame would open
  // without them.
  if (record_.name.empty()) record_.name = FixedCommandOpeningName(FixedCommand::ServiceControl);
  if (record_.exec.empty()) record_.exec = "tvsvcctl2";
  if (!fresh) ParseServiceCommand(record_.para, &form_);
  Fill(form_);
  JobBoxForm job = JobFormFrom(record_);
  // A box without parameters starts under the service account.
  if (fresh) job.startMethod = 1;
  // Either output flag, overwrite or append, means standard output is directed to a file.
  const bool direction = (record_.outFlags & (jobnet::kOutOverwrite | jobnet::kOutAppend)) != 0;
  frame_->Fill(job, direction);
  PlaceSmallDialog(*this);
}

// Replaces form_ as well as the widgets, so the two agree afterwards. The combo box indices are
// taken from the form as they stand.
void ServiceControlDialog::Fill(const ServiceControlForm& f) {
  form_ = f;
  machine_->setText(platform::gui::FromCp932(f.machine));
  (f.byServiceName ? byName_ : byDisplay_)->setChecked(true);
  service_->setText(platform::gui::FromCp932(f.service));
  dependents_->setCurrentIndex(f.dependents);
  control_->setCurrentIndex(f.control);
  timeoutOn_->setChecked(f.timeoutOn);
  timeout_->setText(QString::fromStdString(f.timeout));
  failIfAlready_->setChecked(f.failIfAlready);
  returnState_->setChecked(f.returnState);
  // Called directly because setChecked emits toggled only on a change; a check box that was
  // already in the wanted state would leave the time-out fields in their old state.
  UpdateEnabling();
}

void ServiceControlDialog::UpdateEnabling() {
  const bool on = timeoutOn_->isChecked();
  timeout_->setEnabled(on);
  seconds_->setEnabled(on);
  timeoutUpDown_->setEnabled(on);
}

// Copies the entries without checking them; accept() does that afterwards. Fields of form_ not set
// here keep the values from Fill() or from the caller through form().
void ServiceControlDialog::Read() {
  form_.machine = FieldText(machine_);
  form_.byServiceName = byName_->isChecked();
  form_.service = FieldText(service_);
  form_.dependents = dependents_->currentIndex();
  form_.control = control_->currentIndex();
  form_.timeoutOn = timeoutOn_->isChecked();
  form_.timeout = timeout_->text().toStdString();
  form_.failIfAlready = failIfAlready_->isChecked();
  form_.returnState = returnState_->isChecked();
}

// Reads the widgets first, so the list is asked for the machine and the kind of name entered now,
// not those the dialog opened with.
void ServiceControlDialog::ChooseService() {
  Read();
  ServiceListDialog list(std::string(platform::TrimBlanks(form_.machine)), form_.byServiceName, this);
  // The list is fetched in that dialog's constructor, so a failure is known here and reported
  // instead of showing an empty list.
  if (!list.filled()) {
    ShowDesignerMessage(effects_, this, 102);
    return;
  }
  // Cancelling keeps the service already entered. The chosen name matches the kind asked for,
  // display or service, because the same flag was passed to the list.
  if (effects_.RunDialog(list) == QDialog::Accepted) service_->setText(platform::gui::FromCp932(list.chosen()));
}

// The order matters: the service entries are checked before the parameters are built from them,
// and the record is stored last. Each refusal returns with the dialog still open.
void ServiceControlDialog::accept() {
  Read();
  if (int m = CheckServiceForm(form_)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  JobBoxForm job;
  const bool direction = frame_->Read(&job);
  std::string para;
  const bool fits = BuildServiceCommand(form_, &para);
  // A text beyond 255 bytes is not stored: the box keeps its parameters
  // and takes the rest of what was entered.
  jobnet::BoxRecord w = jobnet::CopyRecord(record_);
  // w is a copy, so a refusal leaves record_ as it was and the user can correct the entries and
  // try again.
  if (int m =
          StoreFixedCommandJob(FixedCommand::ServiceControl, job, direction, false, fits ? para : record_.para, &w)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  // Reported only once the rest has been stored. It does not stop the dialog from closing as
  // accepted, so the caller still receives a changed record.
  if (!fits) ShowDesignerMessage(effects_, this, 105);
  record_ = std::move(w);
  QDialog::accept();
}

}  // namespace designer
