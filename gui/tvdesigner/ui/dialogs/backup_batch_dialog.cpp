/*
 * Edits a cabatch job on a private copy of the box's record, which the caller fetches through
 * record() once the dialog is accepted. The record's parameter text is parsed into form_ and shown
 * by Fill; the frame holds the job fields common to fixed commands. On OK the typed values are
 * checked, tried on a second copy and shown for confirmation before record_ changes.
 */
#include "gui/tvdesigner/ui/dialogs/backup_batch_dialog.h"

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

// One string for the whole process, created on the first call. It is returned by reference so that
// the chooser can assign to it and the constructor can pass its address to the parser.
std::string& BackupBatchDialog::RememberedScript() {
  static std::string script;
  return script;
}

BackupBatchDialog::BackupBatchDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, QWidget* parent)
    : QDialog(parent), effects_(effects), record_(jobnet::CopyRecord(record)) {
  setWindowTitle(QStringLiteral("ARCserveバックアップ(cabatch)"));
  auto* top = new QVBoxLayout(this);
  auto* g = new QGridLayout;
  server_ = TextField(this, {}, 15);
  script_ = TextField(this, {}, 255);
  script_->setObjectName(QStringLiteral("script"));
  replaceSource_ = new QCheckBox(QStringLiteral("ｿｰｽｺﾝﾋﾟｭｰﾀ名の置換(&P)："), this);
  source_ = TextField(this, {}, 15);
  replaceDest_ = new QCheckBox(QStringLiteral("ﾃﾞｨｽﾃｨﾈｰｼｮﾝｺﾝﾋﾟｭｰﾀ名の置換(&Q)："), this);
  dest_ = TextField(this, {}, 15);
  noWait_ = new QCheckBox(QStringLiteral("ARCserveｼﾞｮﾌﾞの完了まで待機しない(&N)"), this);
  freeOn_ = new QCheckBox(QStringLiteral("他ｵﾌﾟｼｮﾝの指定(&M)："), this);
  free_ = new QPlainTextEdit(this);
  LimitPlainText(free_, 255);
  free_->setMaximumHeight(60);
  int r = 0;
  // Fills one grid row and moves r on. The full-width check box below advances r itself, so it
  // lands on row 4 after four rows and the options on row 5.
  auto row = [&](QWidget* label, QWidget* field) {
    g->addWidget(label, r, 0);
    g->addWidget(field, r++, 1);
  };
  QPushButton *serverBrowse, *scriptBrowse;
  row(new QLabel(QStringLiteral("ｻﾌﾞﾐｯﾄ先ｻｰﾊﾞ名(&H)："), this), FieldWithBrowse(this, server_, &serverBrowse));
  row(new QLabel(QStringLiteral("ｽｸﾘﾌﾟﾄﾌｧｲﾙ名(&S)："), this), FieldWithBrowse(this, script_, &scriptBrowse));
  // From here a check box stands in the label column and switches the field beside it.
  row(replaceSource_, FieldWithBrowse(this, source_, &sourceBrowse_));
  row(replaceDest_, FieldWithBrowse(this, dest_, &destBrowse_));
  g->addWidget(noWait_, r++, 0, 1, 2);
  row(freeOn_, free_);
  top->addLayout(g);
  frame_ = new FixedCommandFrame(effects, this);
  top->addWidget(frame_);
  auto* buttons = BoxDialogButtons(this, effects_);
  top->addWidget(buttons);
  // The server and the replaced names are computers. The script chooser
  // starts from the remembered script, and its choice is remembered.
  BrowseInto(serverBrowse, server_, [](QWidget* o, std::string* n) { return PickComputer(o, n); });
  BrowseInto(sourceBrowse_, source_, [](QWidget* o, std::string* n) { return PickComputer(o, n); });
  BrowseInto(destBrowse_, dest_, [](QWidget* o, std::string* n) { return PickComputer(o, n); });
  connect(scriptBrowse, &QPushButton::clicked, this, [this] {
    std::string path = RememberedScript();
    // Cancelling leaves both the remembered script and the field as they were.
    if (!PickFile(this, 21, &path)) return;
    RememberedScript() = path;
    script_->setText(platform::gui::FromCp932(path));
  });
  for (QCheckBox* c : {replaceSource_, replaceDest_, freeOn_}) {
    connect(c, &QCheckBox::toggled, this, &BackupBatchDialog::UpdateEnabling);
  }

  // Only blank values get a default, so an existing box keeps its own. This must precede the
  // frame's Fill, which reads the name and command from record_.
  if (record_.name.empty()) record_.name = FixedCommandOpeningName(FixedCommand::Cabatch);
  if (record_.exec.empty()) record_.exec = "cabatch";
  ParseCabatchCommand(record_.para, &form_, &RememberedScript());
  Fill(form_);
  // True when either output flag is set, false when neither is.
  const bool direction = (record_.outFlags & (jobnet::kOutOverwrite | jobnet::kOutAppend)) != 0;
  frame_->Fill(JobFormFrom(record_), direction);
  PlaceSmallDialog(*this);
}

void BackupBatchDialog::Fill(const CabatchForm& f) {
  form_ = f;
  server_->setText(platform::gui::FromCp932(f.server));
  script_->setText(platform::gui::FromCp932(f.script));
  replaceSource_->setChecked(f.replaceSource);
  source_->setText(platform::gui::FromCp932(f.source));
  replaceDest_->setChecked(f.replaceDest);
  dest_->setText(platform::gui::FromCp932(f.dest));
  noWait_->setChecked(f.noWait);
  freeOn_->setChecked(f.freeOn);
  free_->setPlainText(platform::gui::FromCp932(f.free));
  // Needed although toggled is connected: setChecked emits nothing when the state stays the same,
  // so boxes that open unchecked would leave their fields enabled.
  UpdateEnabling();
}

// Takes the text of switched-off fields as well; the flags beside them tell whether it counts.
void BackupBatchDialog::Read() {
  form_.server = FieldText(server_);
  form_.script = FieldText(script_);
  form_.replaceSource = replaceSource_->isChecked();
  form_.source = FieldText(source_);
  form_.replaceDest = replaceDest_->isChecked();
  form_.dest = FieldText(dest_);
  form_.noWait = noWait_->isChecked();
  form_.freeOn = freeOn_->isChecked();
  form_.free = platform::gui::ToCp932(free_->toPlainText());
}

// Only disables a field and keeps its text, so checking the box again brings the old entry back.
void BackupBatchDialog::UpdateEnabling() {
  source_->setEnabled(replaceSource_->isChecked());
  dest_->setEnabled(replaceDest_->isChecked());
  free_->setEnabled(freeOn_->isChecked());
}

// Every refusal returns early with the dialog still open and record_ unchanged.
void BackupBatchDialog::accept() {
  // The script and the options reach the command as typed.
  const QString options = freeOn_->isChecked() ? free_->toPlainText() : QString();
  // Works on the typed text before Read turns it into CP932 bytes. Switched-off options are passed
  // as an empty string, so text that is not in use is not what gets tested.
  if (platform::gui::RefuseUnfaithfulField(
          effects_, this, kMessageCaption,
          {{"ｽｸﾘﾌﾟﾄﾌｧｲﾙ名", script_->text()}, {"他ｵﾌﾟｼｮﾝ", options}, {"ﾌｧｲﾙ名", frame_->TypedOutputFile()}}))
    return;
  Read();
  if (int m = CheckCabatchForm(form_)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  JobBoxForm job;
  const bool direction = frame_->Read(&job);
  // A dry run with an empty parameter text on a copy: it brings up the job fields' errors before
  // the user is asked to confirm.
  jobnet::BoxRecord trial = jobnet::CopyRecord(record_);
  if (int m = StoreFixedCommandJob(FixedCommand::Cabatch, job, direction, form_.noWait, {}, &trial)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  const std::string para = BuildCabatchCommand(form_);
  ParamConfirmDialog confirm("cabatch", para, this);
  // A text beyond 255 bytes can only be acknowledged, which refuses it.
  if (effects_.RunDialog(confirm) != QDialog::Accepted || confirm.excess() > 0) {
    // After a refused confirmation the user returns to editing, with the blanks around each text
    // field trimmed.
    CabatchForm trimmed = form_;
    for (std::string* s : {&trimmed.server, &trimmed.script, &trimmed.source, &trimmed.dest, &trimmed.free}) {
      *s = std::string(platform::TrimBlanks(*s));
    }
    Fill(trimmed);
    return;
  }
  // Repeats the trial's call with the real parameter text, this time on the record the caller will
  // read.
  StoreFixedCommandJob(FixedCommand::Cabatch, job, direction, form_.noWait, para, &record_);
  QDialog::accept();
}

}  // namespace designer
