/*
 * Edits a service-control job by taking its parameter text apart into fields and building the text
 * again on OK. The constructor parses the record into form_ and lays out the widgets, Fill() moves
 * form_ to the widgets and Read() moves them back. The service list and accept() both call Read()
 * first, so they work on what is on screen. The job's name and queue are not part of the form:
 * they go straight between the record and their own fields.
 */
#include "designer/dialogs/service_control_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "designer/dialogs/dialog_support.h"
#include "designer/dialogs/service_list_dialog.h"

namespace designer {

ServiceControlDialog::ServiceControlDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects,
                                           QWidget* parent)
    : QDialog(parent), effects_(effects), record_(jobnet::CopyRecord(record)) {
  setWindowTitle(QStringLiteral("サービス制御"));
  // The result is not checked: when a word cannot be taken, the fields read before it stay, the
  // others keep the form's defaults, and the dialog opens all the same.
  ParseServiceCommand(record.para, &form_);
  auto* g = new QGridLayout(this);
  machine_ = TextField(this, form_.machine, 15);
  auto* browseService = new QPushButton(QStringLiteral("参照"), this);
  byDisplay_ = new QRadioButton(QStringLiteral("表示名で指定(&N)"), this);
  byName_ = new QRadioButton(QStringLiteral("ｻｰﾋﾞｽ名で指定(&S)"), this);
  service_ = TextField(this, form_.service, 128);
  dependents_ = new QComboBox(this);
  dependents_->addItems({QStringLiteral("このｻｰﾋﾞｽに依存するｻｰﾋﾞｽを制御しない"),
                         QStringLiteral("このｻｰﾋﾞｽに依存する全てのｻｰﾋﾞｽを制御する"),
                         QStringLiteral("このｻｰﾋﾞｽに依存するｻｰﾋﾞｽを制御する")});
  control_ = new QComboBox(this);
  control_->addItems({QStringLiteral("ｻｰﾋﾞｽを開始する"), QStringLiteral("ｻｰﾋﾞｽを停止する"),
                      QStringLiteral("ｻｰﾋﾞｽを一時停止する"), QStringLiteral("ｻｰﾋﾞｽを再開する"),
                      QStringLiteral("ｻｰﾋﾞｽを再起動する"), QStringLiteral("ｻｰﾋﾞｽ状態を取得する"),
                      QStringLiteral("ｽﾀｰﾄｱｯﾌﾟを「自動」にする"), QStringLiteral("ｽﾀｰﾄｱｯﾌﾟを「手動」にする"),
                      QStringLiteral("ｽﾀｰﾄｱｯﾌﾟを「無効」にする")});
  timeoutOn_ = new QCheckBox(QStringLiteral("応答ﾀｲﾑｱｳﾄ(&I)："), this);
  timeout_ = TextField(this, form_.timeout, 3);
  failIfAlready_ = new QCheckBox(QStringLiteral("既に要求状態の時は異常終了する(&A)"), this);
  returnState_ = new QCheckBox(QStringLiteral("正常終了時に現在状態を戻り値とする(&B)"), this);
  name_ = TextField(this, record.name, 32);
  que_ = TextField(this, record.que, 15);
  // r moves on with the last widget of a row, so a new row needs its r++ on its final addWidget.
  int r = 0;
  g->addWidget(new QLabel(QStringLiteral("制御ﾏｼﾝ名(&M)："), this), r, 0);
  QPushButton* browseMachine = nullptr;
  g->addWidget(FieldWithBrowse(this, machine_, &browseMachine), r++, 1, 1, 2);
  browseMachine->setObjectName(QStringLiteral("browseMachine"));
  BrowseInto(browseMachine, machine_,
             [](QWidget* o, std::string* n) { return PickComputer(o, n, kChooseControlMachineTitle); });
  g->addWidget(new QLabel(QStringLiteral("ｻｰﾋﾞｽ指定方法："), this), r, 0);
  g->addWidget(byDisplay_, r, 1);
  g->addWidget(byName_, r++, 2);
  g->addWidget(new QLabel(QStringLiteral("表示名/ｻｰﾋﾞｽ名(&V)："), this), r, 0);
  g->addWidget(service_, r, 1);
  g->addWidget(browseService, r++, 2);
  g->addWidget(new QLabel(QStringLiteral("依存ｻｰﾋﾞｽ制御(&D)："), this), r, 0);
  g->addWidget(dependents_, r++, 1, 1, 2);
  g->addWidget(new QLabel(QStringLiteral("要求制御(&C)："), this), r, 0);
  g->addWidget(control_, r++, 1, 1, 2);
  g->addWidget(timeoutOn_, r, 0);
  g->addWidget(timeout_, r, 1);
  g->addWidget(new QLabel(QStringLiteral("秒"), this), r++, 2);
  g->addWidget(failIfAlready_, r++, 0, 1, 3);
  g->addWidget(returnState_, r++, 0, 1, 3);
  g->addWidget(new QLabel(QStringLiteral("業務名(&T)："), this), r, 0);
  g->addWidget(name_, r++, 1, 1, 2);
  g->addWidget(new QLabel(QStringLiteral("ｼﾞｮﾌﾞｷｭｰ名(&A)："), this), r, 0);
  g->addWidget(que_, r++, 1, 1, 2);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  g->addWidget(buttons, r, 0, 1, 3);
  // accept() is virtual, so this connection to the QDialog member still runs the override below
  // with its checks.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(browseService, &QPushButton::clicked, this, &ServiceControlDialog::ChooseService);
  connect(timeoutOn_, &QCheckBox::toggled, timeout_, &QWidget::setEnabled);
  // An entry that is not an unsigned number becomes 10 at once, and so does a field just cleared.
  // textEdited fires for typing but not for setText(), so the correction does not call itself
  // again.
  connect(timeout_, &QLineEdit::textEdited, this, [this](const QString& s) {
    bool ok = false;
    s.toUInt(&ok);
    if (!ok) timeout_->setText(QStringLiteral("10"));
  });
  Fill(form_);
  PlaceSmallDialog(*this);
}

// Replaces form_ and shows it. The name and queue fields are left alone, as the form does not hold
// them.
void ServiceControlDialog::Fill(const ServiceControlForm& f) {
  form_ = f;
  machine_->setText(platform::gui::FromCp932(f.machine));
  (f.byServiceName ? byName_ : byDisplay_)->setChecked(true);
  service_->setText(platform::gui::FromCp932(f.service));
  dependents_->setCurrentIndex(f.dependents);
  // The index is the value kept in the form, and BuildServiceCommand() uses it to pick the option
  // word: index 1, the stop entry, gives "/C:stop". The entries must keep the order of that word
  // table.
  control_->setCurrentIndex(f.control);
  timeoutOn_->setChecked(f.timeoutOn);
  // Set here as well as through toggled, because setChecked() sends no signal when the state does
  // not change: a fresh, unchecked box given false would leave the seconds field enabled.
  timeout_->setEnabled(f.timeoutOn);
  timeout_->setText(QString::fromStdString(f.timeout));
  failIfAlready_->setChecked(f.failIfAlready);
  returnState_->setChecked(f.returnState);
}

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

void ServiceControlDialog::ChooseService() {
  // The list needs the machine and the kind of name as they are now, not as they were when the
  // dialog opened.
  Read();
  ServiceListDialog list(form_.machine, form_.byServiceName, this);
  // A list that could not be filled is never shown; the message takes its place and the service
  // field keeps its text.
  if (!list.filled()) {
    ShowDesignerMessage(effects_, this, 102);
    return;
  }
  // Only the widget changes here; form_.service follows at the next Read().
  if (effects_.RunDialog(list) == QDialog::Accepted) service_->setText(platform::gui::FromCp932(list.chosen()));
}

void ServiceControlDialog::accept() {
  Read();
  if (form_.service.empty()) {
    ShowDesignerMessage(effects_, this, 67);
    return;
  }
  std::string para = BuildServiceCommand(form_);
  // The text has at least its "/C:" option, so an empty result means it passed 255 bytes. The
  // dialog stays open with the entries as typed.
  if (para.empty()) {
    ShowDesignerMessage(effects_, this, 67);
    return;
  }
  // The record is touched only from here on, after the checks, so a refused OK leaves it as it
  // was.
  record_.exec = "tvsvcctl2";
  record_.para = para;
  record_.name = FieldText(name_);
  // A job left without a business name is named after its command.
  if (record_.name.empty()) record_.name = "tvsvcctl2";
  record_.que = FieldText(que_);
  QDialog::accept();
}

}  // namespace designer
