/*
 * Edits a ca_backup job on a private copy of the box's record, leaving the caller's record alone;
 * the result is read through record() after acceptance. Parsed parameters live in form_, and Fill
 * and Read carry them to and from the widgets, while the frame handles the job fields shared by
 * fixed commands. The media check boxes pass through CabackupForm's setters, so their exclusion
 * rules stay in the form and the widgets merely show the outcome. OK checks, tries the store on a
 * copy, asks for confirmation and then stores.
 */
#include "gui/tvdesigner/ui/dialogs/backup_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/fixed_command_frame.h"
#include "gui/tvdesigner/ui/dialogs/param_confirm_dialog.h"
#include "platform/text/text.h"

namespace designer {

BackupDialog::BackupDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, QWidget* parent)
    : QDialog(parent), effects_(effects), record_(jobnet::CopyRecord(record)) {
  setWindowTitle(QStringLiteral("ARCserveバックアップ(ca_backup)"));
  auto* top = new QVBoxLayout(this);
  auto* g = new QGridLayout;
  host_ = TextField(this, {}, 15);
  source_ = TextField(this, {}, 15);
  user_ = TextField(this, {}, 20);
  password_ = TextField(this, {}, 255);
  // Hides the characters on screen only; Read still gets the real text.
  password_->setEchoMode(QLineEdit::Password);
  folder_ = TextField(this, {}, 255);
  folder_->setObjectName(QStringLiteral("folder"));
  groupOn_ = new QCheckBox(QStringLiteral("ﾒﾃﾞｨｱｸﾞﾙｰﾌﾟの指定(&V)："), this);
  group_ = TextField(this, {}, 8);
  tapeOn_ = new QCheckBox(QStringLiteral("ﾒﾃﾞｨｱ名の指定(&C)："), this);
  tape_ = TextField(this, {}, 23);
  poolOn_ = new QCheckBox(QStringLiteral("ﾒﾃﾞｨｱﾌﾟｰﾙの指定(&D)："), this);
  pool_ = TextField(this, {}, 15);
  fileOn_ = new QCheckBox(QStringLiteral("定義ﾌｧｲﾙ名を使用する(&F)："), this);
  file_ = TextField(this, {}, 255);
  noWait_ = new QCheckBox(QStringLiteral("ARCserveｼﾞｮﾌﾞの完了まで待機しない(&N)"), this);
  freeOn_ = new QCheckBox(QStringLiteral("他ｵﾌﾟｼｮﾝの指定(&M)："), this);
  free_ = new QPlainTextEdit(this);
  LimitPlainText(free_, 255);
  free_->setMaximumHeight(60);
  int r = 0;
  // Places a label and its field on row r and then advances it; the full-width check box below has
  // to advance r by itself.
  auto row = [&](QWidget* label, QWidget* field) {
    g->addWidget(label, r, 0);
    g->addWidget(field, r++, 1);
  };
  // Both pointers are set by the FieldWithBrowse calls below, so the BrowseInto connections have
  // to come after those rows.
  QPushButton *hostBrowse, *sourceBrowse;
  row(new QLabel(QStringLiteral("ﾘﾓｰﾄﾎｽﾄ名(&H)："), this), FieldWithBrowse(this, host_, &hostBrowse));
  row(new QLabel(QStringLiteral("ｿｰｽﾏｼﾝの指定(&S)："), this), FieldWithBrowse(this, source_, &sourceBrowse));
  row(new QLabel(QStringLiteral("ﾕｰｻﾞ指定(&Q)："), this), user_);
  row(new QLabel(QStringLiteral("ﾊﾟｽﾜｰﾄﾞ指定(&P)："), this), password_);
  row(new QLabel(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ対象ﾌｫﾙﾀﾞの指定(&B)："), this), folder_);
  row(groupOn_, group_);
  row(tapeOn_, tape_);
  row(poolOn_, pool_);
  row(fileOn_, FieldWithBrowse(this, file_, &fileBrowse_));
  g->addWidget(noWait_, r++, 0, 1, 2);
  row(freeOn_, free_);
  top->addLayout(g);
  frame_ = new FixedCommandFrame(effects, this);
  top->addWidget(frame_);
  auto* buttons = BoxDialogButtons(this, effects_);
  top->addWidget(buttons);
  // The media check boxes' rules: a pool excludes a group and a name.
  auto click = [this](void (CabackupForm::*set)(bool), QCheckBox* box) {
    // Uses clicked, not toggled, because setChecked does not emit clicked: the Fill below can
    // change the boxes without starting this handler again.
    connect(box, &QCheckBox::clicked, this, [this, set](bool on) {
      // Saves what has been typed so far, since the Fill that follows rewrites every field from
      // form_.
      Read();
      (form_.*set)(on);
      // Shows whatever else the setter changed; choosing a pool, for instance, must also clear the
      // group and media name boxes.
      Fill(form_);
    });
  };
  click(&CabackupForm::SetGroup, groupOn_);
  click(&CabackupForm::SetTape, tapeOn_);
  click(&CabackupForm::SetPool, poolOn_);
  // The host and the source machine are computers; the definition file
  // any file, starting from its field.
  BrowseInto(hostBrowse, host_, [](QWidget* o, std::string* n) { return PickComputer(o, n); });
  BrowseInto(sourceBrowse, source_, [](QWidget* o, std::string* n) { return PickComputer(o, n); });
  BrowseInto(fileBrowse_, file_, [](QWidget* owner, std::string* path) { return PickFile(owner, 0, path); });
  // These two boxes exclude nothing, so enabling their fields is enough. The three media boxes
  // have no such connection and get theirs through Fill.
  connect(fileOn_, &QCheckBox::toggled, this, &BackupDialog::UpdateEnabling);
  connect(freeOn_, &QCheckBox::toggled, this, &BackupDialog::UpdateEnabling);

  // Defaults go in only where the record is blank, and before the frame is filled, because the
  // frame shows the name and command taken from record_.
  if (record_.name.empty()) record_.name = FixedCommandOpeningName(FixedCommand::Cabackup);
  if (record_.exec.empty()) record_.exec = "ca_backup";
  ParseCabackupCommand(record_.para, &form_);
  Fill(form_);
  // Either output flag alone is enough to make this true.
  const bool direction = (record_.outFlags & (jobnet::kOutOverwrite | jobnet::kOutAppend)) != 0;
  frame_->Fill(JobFormFrom(record_), direction);
  PlaceSmallDialog(*this);
}

// Makes f the current form and shows it, switched-off fields included, so their text is still
// there when the box is checked again.
void BackupDialog::Fill(const CabackupForm& f) {
  form_ = f;
  host_->setText(platform::gui::FromCp932(f.host));
  source_->setText(platform::gui::FromCp932(f.source));
  user_->setText(platform::gui::FromCp932(f.user));
  password_->setText(platform::gui::FromCp932(f.password));
  folder_->setText(platform::gui::FromCp932(f.folder));
  groupOn_->setChecked(f.groupOn);
  group_->setText(platform::gui::FromCp932(f.group));
  tapeOn_->setChecked(f.tapeOn);
  tape_->setText(platform::gui::FromCp932(f.tape));
  poolOn_->setChecked(f.poolOn);
  pool_->setText(platform::gui::FromCp932(f.pool));
  fileOn_->setChecked(f.fileOn);
  file_->setText(platform::gui::FromCp932(f.file));
  noWait_->setChecked(f.noWait);
  freeOn_->setChecked(f.freeOn);
  free_->setPlainText(platform::gui::FromCp932(f.free));
  // Called outright because the media boxes have no toggled connection, and the other two emit
  // nothing when their state does not change.
  UpdateEnabling();
}

// Copies the widgets as they stand, without checking or trimming here; text behind an unchecked
// box is kept along with its off flag.
void BackupDialog::Read() {
  form_.host = FieldText(host_);
  form_.source = FieldText(source_);
  form_.user = FieldText(user_);
  form_.password = FieldText(password_);
  form_.folder = FieldText(folder_);
  form_.groupOn = groupOn_->isChecked();
  form_.group = FieldText(group_);
  form_.tapeOn = tapeOn_->isChecked();
  form_.tape = FieldText(tape_);
  form_.poolOn = poolOn_->isChecked();
  form_.pool = FieldText(pool_);
  form_.fileOn = fileOn_->isChecked();
  form_.file = FieldText(file_);
  form_.noWait = noWait_->isChecked();
  form_.freeOn = freeOn_->isChecked();
  form_.free = platform::gui::ToCp932(free_->toPlainText());
}

// Each optional field follows its own check box alone; the exclusions between media boxes have
// been settled in form_ by then.
void BackupDialog::UpdateEnabling() {
  group_->setEnabled(groupOn_->isChecked());
  tape_->setEnabled(tapeOn_->isChecked());
  pool_->setEnabled(poolOn_->isChecked());
  file_->setEnabled(fileOn_->isChecked());
  free_->setEnabled(freeOn_->isChecked());
}

// The steps run from cheap checks to the final store, and each refusal returns with the dialog
// open and record_ as it was.
void BackupDialog::accept() {
  // The folder, the definition file and the options reach the command as typed.
  const QString file = fileOn_->isChecked() ? file_->text() : QString();
  const QString options = freeOn_->isChecked() ? free_->toPlainText() : QString();
  // The folder has no check box, so it is always tested, whereas the definition file and the
  // options are passed as empty strings while switched off. The test needs the typed text, hence
  // its place before Read.
  if (platform::gui::RefuseUnfaithfulField(effects_, this, kMessageCaption,
                                           {{"ﾊﾞｯｸｱｯﾌﾟ対象ﾌｫﾙﾀﾞ", folder_->text()},
                                            {"定義ﾌｧｲﾙ名", file},
                                            {"他ｵﾌﾟｼｮﾝ", options},
                                            {"ﾌｧｲﾙ名", frame_->TypedOutputFile()}}))
    return;
  Read();
  // Zero means the form is acceptable; any other value is the number of the message to show.
  if (int m = CheckCabackupForm(form_)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  JobBoxForm job;
  const bool direction = frame_->Read(&job);
  // The job fields' own checks come before the text is confirmed.
  jobnet::BoxRecord trial = jobnet::CopyRecord(record_);
  // Stores into the copy with an empty parameter text purely to obtain the error number; the copy
  // is then discarded.
  if (int m = StoreFixedCommandJob(FixedCommand::Cabackup, job, direction, form_.noWait, {}, &trial)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  // This is the text that gets stored, so it is built without the masking used for the
  // confirmation.
  const std::string para = BuildCabackupCommand(form_);
  // The confirmation shows the password masked; the box keeps it.
  ParamConfirmDialog confirm("ca_backup", BuildCabackupCommand(form_, true), this);
  // A text beyond 255 bytes can only be acknowledged, which refuses it.
  if (effects_.RunDialog(confirm) != QDialog::Accepted || confirm.excess() > 0) {
    // Reached when the user declines or the text is too long. The fields are trimmed of
    // surrounding blanks, which can shorten the text for the next try, and Fill puts the result in
    // both form_ and the widgets.
    CabackupForm trimmed = form_;
    for (std::string* s : {&trimmed.host, &trimmed.source, &trimmed.user, &trimmed.password, &trimmed.folder,
                           &trimmed.group, &trimmed.tape, &trimmed.pool, &trimmed.file, &trimmed.free}) {
      *s = std::string(platform::TrimBlanks(*s));
    }
    Fill(trimmed);
    return;
  }
  // Same arguments as the trial apart from the finished parameter text, so the result is not
  // examined again.
  StoreFixedCommandJob(FixedCommand::Cabackup, job, direction, form_.noWait, para, &record_);
  QDialog::accept();
}

}  // namespace designer
