/*
 * Shows one dialog for two kinds of event box, chosen once by form_.send: sending creates server_
 * and message_, receiving creates timeout_, and the pointers of the other kind stay null, so later
 * code tests them before use. The constructor builds the widgets and lets Fill load them; accept
 * reads them back into form_ and stores that into the record. Edits go to record_, a copy, so the
 * caller has to fetch the result through record() after OK. The recovery button writes its result
 * into record_ at once, ahead of OK.
 */
#include "gui/tvdesigner/ui/dialogs/event_box_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/fixed_command_frame.h"
#include "gui/tvdesigner/ui/dialogs/job_run_fields.h"
#include "gui/tvdesigner/ui/dialogs/recovery_dialog.h"

namespace designer {

EventBoxDialog::EventBoxDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, QWidget* parent)
    : QDialog(parent), effects_(effects), record_(jobnet::CopyRecord(record)), form_(EventFormFrom(record)) {
  setWindowTitle(form_.send ? QStringLiteral("イベント送信") : QStringLiteral("イベント受信"));
  auto* f = new QFormLayout(this);
  name_ = TextField(this, form_.name, 32);
  eventId_ = TextField(this, form_.eventId, 4);
  queue_ = TextField(this, form_.queue, 15);
  // Both branches below set this through FieldWithBrowse, so the connect after them has a button
  // in either dialog.
  QPushButton* queueBrowse = nullptr;
  f->addRow(QStringLiteral("業務名(&T)："), name_);
  f->addRow(QStringLiteral("ｲﾍﾞﾝﾄID(&I)："), eventId_);
  if (form_.send) {
    server_ = TextField(this, form_.server, 15);
    message_ = TextField(this, form_.message, 64);
    f->addRow(QStringLiteral("送信先TAVOｻｰﾊﾞ(&S)："), server_);
    f->addRow(QStringLiteral("送信先ｼﾞｮﾌﾞｷｭｰ名(&A)："), FieldWithBrowse(this, queue_, &queueBrowse));
    f->addRow(QStringLiteral("ﾒｯｾｰｼﾞ(&M)："), message_);
  } else {
    timeout_ = TextField(this, form_.timeout, 7);
    timeout_->setAlignment(Qt::AlignRight);
    // The pattern also matches an empty text, so the field can be cleared; accept passes on
    // whatever digits are there.
    timeout_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), timeout_));
    auto* timeoutRow = new QWidget(this);
    auto* timeoutLayout = new QHBoxLayout(timeoutRow);
    timeoutLayout->setContentsMargins(0, 0, 0, 0);
    timeoutLayout->addWidget(timeout_, 1);
    timeoutLayout->addWidget(new QLabel(QStringLiteral("秒"), timeoutRow));
    auto* timeoutLabel = new QLabel(QStringLiteral("ﾀｲﾑｱｳﾄ時間(&P)："), this);
    timeoutLabel->setBuddy(timeout_);
    f->addRow(timeoutLabel, timeoutRow);
    f->addRow(QStringLiteral("ｼﾞｮﾌﾞｷｭｰ名(&A)："), FieldWithBrowse(this, queue_, &queueBrowse));
  }
  // The send box's queues are those of its destination server, when named.
  connect(queueBrowse, &QPushButton::clicked, this, [this] {
    std::string queue = FieldText(queue_);
    // When receiving, server_ is null and an empty server name is passed. A false return leaves
    // the queue field as it was.
    if (PickQueue(this, &queue, server_ ? FieldText(server_) : std::string())) {
      queue_->setText(platform::gui::FromCp932(queue));
    }
  });
  // Standard output and the start method, as every job has them (event
  // boxes have no time limit).
  run_ = new JobRunFields(false, this);
  f->addRow(run_);
  abnormal_ = new QCheckBox(QStringLiteral("異常終了した場合の動作を指定する(&E)："), this);
  action_ = new QComboBox(this);
  // The position in this list is the action's value: it is cast to EndAction below and stored as
  // form_.action. Reordering the texts would change what a saved record means.
  action_->addItems({QStringLiteral("継続"), QStringLiteral("他のｼﾞｮﾌﾞの終了を待って終了"),
                     QStringLiteral("全強制終了"), QStringLiteral("他のｼﾞｮﾌﾞの終了を待ってﾘｶﾊﾞﾘｼﾞｮﾌﾞを実行"),
                     QStringLiteral("全強制終了後ﾘｶﾊﾞﾘｼﾞｮﾌﾞを実行"), QStringLiteral("ﾒｰﾙを送信"),
                     QStringLiteral("ｱﾗｰﾄを送信")});
  f->addRow(abnormal_);
  recovery_ = new QPushButton(QStringLiteral("ﾘｶﾊﾞﾘ..."), this);
  auto* actionRow = new QWidget(this);
  auto* actionLayout = new QHBoxLayout(actionRow);
  actionLayout->setContentsMargins(0, 0, 0, 0);
  actionLayout->addWidget(action_, 1);
  actionLayout->addWidget(recovery_);
  f->addRow(QStringLiteral("異常終了時動作(&R)："), actionRow);
  // The recovery job of the recovery actions: the mail or the alert job
  // for those two, else the recovery job dialog.
  connect(recovery_, &QPushButton::clicked, this, [this] {
    JobBoxForm job;
    // The combo box gives -1 when nothing is selected; the clamp turns that into 0 before the
    // cast.
    job.action = static_cast<EndAction>(std::clamp(action_->currentIndex(), 0, 6));
    // A record without an extension starts from an empty one, and the record gains its own only if
    // the dialog is accepted.
    job.recovery = record_.extension ? *record_.extension : jobnet::BoxExtension{};
    if (!EditRecoveryAction(job, effects_, this)) return;
    // Written to record_ rather than form_: accept starts from a copy of record_, so the recovery
    // job is carried into the stored result. The flag is or-ed in to keep the other bits of kind.
    record_.Extension() = job.recovery;
    record_.kind |= jobnet::kKindRecoveryDefined;
  });
  // Entries 0 to 2 have no recovery job, mail or alert to edit; 3 to 6 do.
  auto enabling = [this] {
    action_->setEnabled(abnormal_->isChecked());
    recovery_->setEnabled(abnormal_->isChecked() && action_->currentIndex() >= 3);
  };
  auto* buttons = BoxDialogButtons(this, effects_);
  f->addRow(buttons);
  connect(abnormal_, &QCheckBox::toggled, this, enabling);
  connect(action_, &QComboBox::currentIndexChanged, this, enabling);
  Fill(form_);
  // Needed besides the connections: Qt emits toggled only on a change, so loading an unchecked box
  // into an unchecked widget would leave the action fields enabled.
  enabling();
  PlaceSmallDialog(*this);
}

void EventBoxDialog::Fill(const EventForm& f) {
  form_ = f;
  name_->setText(platform::gui::FromCp932(f.name));
  eventId_->setText(platform::gui::FromCp932(f.eventId));
  queue_->setText(platform::gui::FromCp932(f.queue));
  if (timeout_) timeout_->setText(QString::fromStdString(f.timeout));
  if (server_) server_->setText(platform::gui::FromCp932(f.server));
  if (message_) message_->setText(platform::gui::FromCp932(f.message));
  // Only these four values are handed over; the rest of the JobRunForm keeps its defaults. accept
  // reads the same four back.
  JobRunForm run;
  run.watch = f.watch;
  run.append = f.append;
  run.outfile = f.outfile;
  run.startMethod = f.startMethod;
  run_->Fill(run);
  abnormal_->setChecked(f.abnormalEnd);
  // A value outside the list shows as the nearest entry, and accept then takes the shown one: 9
  // appears as 6 and is stored as 6.
  action_->setCurrentIndex(std::clamp(f.action, 0, 6));
}

void EventBoxDialog::accept() {
  form_.name = FieldText(name_);
  form_.eventId = FieldText(eventId_);
  form_.queue = FieldText(queue_);
  if (timeout_) form_.timeout = timeout_->text().toStdString();
  if (server_) form_.server = FieldText(server_);
  if (message_) form_.message = FieldText(message_);
  const JobRunForm run = run_->Read();
  form_.watch = run.watch;
  form_.append = run.append;
  form_.outfile = run.outfile;
  form_.startMethod = run.startMethod;
  form_.abnormalEnd = abnormal_->isChecked();
  form_.action = action_->currentIndex();
  // The store works on a scratch copy, so when it answers with a message number record_ is
  // untouched and the user can correct the fields and press OK again.
  jobnet::BoxRecord r = jobnet::CopyRecord(record_);
  if (int m = StoreEventForm(form_, &r)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  record_ = std::move(r);
  QDialog::accept();
}

}  // namespace designer
