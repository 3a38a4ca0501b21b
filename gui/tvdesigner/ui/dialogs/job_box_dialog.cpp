/*
 * Shows one box record as an editable job dialog and takes the changes over only when OK is not
 * refused. The constructor turns the record into form_, builds the widgets and shows the form in
 * them; ReadFields and ShowFields then carry the data between the two, and the browse buttons read
 * first and show afterwards so that typed text survives. The icon list is filled from the icon
 * file or, without one, from the program. accept reads and checks the widgets, stores the form
 * into a copy of the record and replaces record_ with it. In search mode the command and its
 * parameters are built from separate search fields.
 */
#include "gui/tvdesigner/ui/dialogs/job_box_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <strings.h>
#include <unistd.h>

#include "gui/tvdesigner/core/box_icons.h"
#include "gui/tvdesigner/ui/dialogs/alert_dialog.h"
#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/fixed_command_frame.h"
#include "gui/tvdesigner/ui/dialogs/mail_dialog.h"
#include "gui/tvdesigner/ui/dialogs/recovery_dialog.h"
#include "gui/tvdesigner/ui/view/diagram_painter.h"
#include "libs/common/menufile/icon_image.h"
#include "platform/gui/effects.h"
#include "platform/text/text.h"

#include <QIcon>
#include <QPixmap>

namespace designer {

namespace {

// The length must exceed four, so a bare ".ico" does not count while "a.ICO" does; the test also
// keeps the pointer arithmetic inside the string.
bool EndsWithIco(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".ico") == 0;
}

}  // namespace

// No source, a missing file, a file of another kind and a source without icons all end early with
// true, so false comes only from a failed extraction.
bool IconSourceReadable(const std::string& iconFile, const std::string& program, int iconId) {
  // The source: the icon file when one is named, else the job's program;
  // used only when the file is there and is an icon file or a program.
  const std::string source = platform::SystemPath(!iconFile.empty() ? iconFile : program);
  if (source.empty() || ::access(source.c_str(), F_OK) != 0) return true;
  if (!EndsWithIco(source)) {
    // A name ending in .ico is not probed; any other file must prove to be a PE or NE program, so
    // a batch file given as the job counts as having no icon source.
    const int kind = menufile::ProbeProgramFile(source);
    if (kind != menufile::kProgramPe && kind != menufile::kProgramNe) return true;
  }
  // An icon file whose directory is none, or a program without icons,
  // shows the default icon.
  const int count = menufile::CountIcons(source, menufile::IconFit::kDisplay, menufile::kDesignerIconRules);
  if (count == 0) return true;
  std::string image;
  // An index past the end falls back to icon 0, the same choice FillIcons makes: with 3 icons,
  // iconId 5 tries the first one.
  return menufile::ExtractIcon(source, iconId < count ? iconId : 0, &image, menufile::IconFit::kDisplay,
                               menufile::kDesignerIconRules);
}

// The widgets must exist before ShowFields runs near the end, because it and UpdateEnabling use
// them without null checks. record_ is the dialog's own copy; a caller gets the result through
// record().
JobBoxDialog::JobBoxDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, const QString& caption,
                           QWidget* parent, bool find)
    : QDialog(parent),
      effects_(effects),
      record_(jobnet::CopyRecord(record)),
      form_(JobFormFrom(record)),
      findMode_(find) {
  setWindowTitle(caption);
  auto* top = new QVBoxLayout(this);
  auto* job = new QFormLayout;
  name_ = TextField(this, form_.name, 32);
  exec_ = TextField(this, form_.exec, 255);
  para_ = TextField(this, form_.para, 255);
  dir_ = TextField(this, form_.dir, 255);
  que_ = TextField(this, form_.que, 15);
  icon_ = TextField(this, form_.iconFile, 255);
  // A field with its "参照" button on one row.
  auto browsing = [this](QLineEdit* field, void (JobBoxDialog::*browse)()) {
    auto* row = new QWidget(this);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    // Adding the field to this layout makes the row its parent. The search mode below relies on
    // that to hide the whole row through parentWidget().
    l->addWidget(field, 1);
    auto* b = new QPushButton(QStringLiteral("参照"), row);
    l->addWidget(b);
    connect(b, &QPushButton::clicked, this, browse);
    return row;
  };
  job->addRow(QStringLiteral("業務名(&T)："), name_);
  job->addRow(QStringLiteral("ｼﾞｮﾌﾞ名(&J)："), browsing(exec_, &JobBoxDialog::BrowseJob));
  job->addRow(QStringLiteral("ﾊﾟﾗﾒｰﾀ(&P)："), para_);
  job->addRow(QStringLiteral("実行ﾃﾞｨﾚｸﾄﾘ(&D)："), browsing(dir_, &JobBoxDialog::BrowseFolder));
  job->addRow(QStringLiteral("ｼﾞｮﾌﾞｷｭｰ名(&A)："), browsing(que_, &JobBoxDialog::BrowseQueue));
  job->addRow(QStringLiteral("ｱｲｺﾝﾌｧｲﾙ名(&F)："), browsing(icon_, &JobBoxDialog::BrowseIconFile));
  para_->setObjectName(QStringLiteral("parameters"));
  exec_->setObjectName(QStringLiteral("program"));
  dir_->setObjectName(QStringLiteral("folder"));
  // The custom policy replaces the line edit's own context menu, so the right button can offer a
  // file instead.
  para_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(para_, &QLineEdit::customContextMenuRequested, this, [this] {
    if (para_->hasFocus()) InsertFileIntoParameters();
  });
  icons_ = new QComboBox(this);
  icons_->setIconSize(QSize(32, 32));
  job->addRow(QStringLiteral("ｱｲｺﾝ(&I)："), icons_);
  top->addLayout(job);
  // setRowVisible finds a row by the widget that was added to the form layout: para_ was added
  // itself, while exec_, dir_ and icon_ sit inside a row made by browsing.
  if (findMode_) {
    // The command and its parameters are the search's.
    for (QLineEdit* e : {exec_, para_, dir_, icon_})
      job->setRowVisible(e == para_ ? static_cast<QWidget*>(e) : e->parentWidget(), false);
    // A search shows no icon of its own to choose.
    job->setRowVisible(icons_, false);
    find_ = FindFormFromParameters(record.para);
    // name_ was already created with the empty name; the default text reaches it through
    // ShowFields at the end of the constructor.
    if (form_.name.empty()) form_.name = platform::gui::ToCp932(QStringLiteral("文字列検索"));
    auto* search = new QGroupBox(this);
    auto* sl = new QFormLayout(search);
    findV_ = new QCheckBox(QStringLiteral("指定文字列を含まない行をすべて表示（&V）"), search);
    findC_ = new QCheckBox(QStringLiteral("指定文字列を含む行の数を表示（&C）"), search);
    findN_ = new QCheckBox(QStringLiteral("行番号表示（&G）"), search);
    findI_ = new QCheckBox(QStringLiteral("大文字小文字区別しない（&I）"), search);
    findText_ = TextField(search, {}, 64);
    findFile_ = TextField(search, {}, 255);
    for (QCheckBox* c : {findV_, findC_, findN_, findI_}) sl->addRow(c);
    sl->addRow(QStringLiteral("検索文字列(&S)："), findText_);
    QPushButton* findBrowse;
    sl->addRow(QStringLiteral("検索ﾌｧｲﾙ名(&F)："), FieldWithBrowse(search, findFile_, &findBrowse));
    BrowseAnyFile(findBrowse, findFile_);
    top->addWidget(search);
    FillFind(find_);
  }

  // Qt makes sibling radio buttons exclusive, so each pair needs a parent of its own. With one
  // common parent, choosing append would also clear the number base chosen further down.
  auto* out = new QGroupBox(this);
  // The check box and the direction on one row, the file name with the
  // width of the other fields below them.
  auto* outLayout = new QGridLayout(out);
  watch_ = new QCheckBox(QStringLiteral("標準出力の監視(&O)："), out);
  overwrite_ = new QRadioButton(QStringLiteral("上書き(&U)"), out);
  append_ = new QRadioButton(QStringLiteral("追加(&W)"), out);
  outfile_ = TextField(out, form_.outfile, 255);
  auto* directions = new QHBoxLayout;
  directions->addWidget(overwrite_);
  directions->addWidget(append_);
  directions->addStretch(1);
  outLayout->addWidget(watch_, 0, 0);
  outLayout->addLayout(directions, 0, 1, 1, 2);
  auto* fileLabel = new QLabel(QStringLiteral("ﾌｧｲﾙ名(&L)："), out);
  fileLabel->setBuddy(outfile_);
  outLayout->addWidget(fileLabel, 1, 0);
  outLayout->addWidget(outfile_, 1, 1);
  auto* outBrowse = new QPushButton(QStringLiteral("参照"), out);
  outLayout->addWidget(outBrowse, 1, 2);
  outLayout->setColumnStretch(1, 1);
  connect(outBrowse, &QPushButton::clicked, this, &JobBoxDialog::BrowseOutput);
  outBrowse_ = outBrowse;
  top->addWidget(out);

  auto* time = new QHBoxLayout;
  limit_ = new QCheckBox(QStringLiteral("実行経過時間ﾀｲﾑｱｳﾄ(&K)："), this);
  hours_ = TextField(this, form_.hours, 4);
  minutes_ = TextField(this, form_.minutes, 2);
  time->addWidget(limit_);
  time->addWidget(hours_);
  time->addWidget(FollowingLabel(QStringLiteral("時間"), hours_, this));
  time->addWidget(minutes_);
  time->addWidget(TimeLimitUpDown(this, hours_, minutes_));
  time->addWidget(FollowingLabel(QStringLiteral("分"), minutes_, this));
  start_ = new QComboBox(this);
  // The position in this list is the form's start method, 0 to 2, so reordering the entries would
  // change what existing forms mean.
  start_->addItems(
      {QStringLiteral("指定なし"), QStringLiteral("ｻｰﾋﾞｽｱｶｳﾝﾄで起動"), QStringLiteral("ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動")});
  time->addWidget(new QLabel(QStringLiteral("ｼﾞｮﾌﾞ起動方式(&X)："), this));
  time->addWidget(start_);
  top->addLayout(time);

  auto* end = new QGroupBox(QStringLiteral("正常終了値指定"), this);
  auto* endLayout = new QHBoxLayout(end);
  endRule_ = new QCheckBox(QStringLiteral("正常終了値(&N)："), end);
  // The length limit follows the base, 10 characters for decimal and 8 for hexadecimal; ShowFields
  // sets it again because the base can change while the dialog is open.
  low_ = TextField(end, form_.low, form_.decimal ? 10 : 8);
  high_ = TextField(end, form_.high, form_.decimal ? 10 : 8);
  decimal_ = new QRadioButton(QStringLiteral("10進入力(&E)"), end);
  hex_ = new QRadioButton(QStringLiteral("16進入力(&H)"), end);
  auto* radix = new QButtonGroup(end);
  radix->addButton(decimal_);
  radix->addButton(hex_);
  endLayout->addWidget(endRule_);
  endLayout->addWidget(low_);
  endLayout->addWidget(new QLabel(QStringLiteral("～"), end));
  endLayout->addWidget(high_);
  endLayout->addWidget(decimal_);
  endLayout->addWidget(hex_);
  top->addWidget(end);

  auto* act = new QHBoxLayout;
  action_ = new QComboBox(this);
  // ShowFields and ReadFields cast between this index and EndAction, so the order must match the
  // enum. UpdateEnabling also counts on the entries with something to set up coming from index 3
  // on.
  action_->addItems({QStringLiteral("継続"), QStringLiteral("他のｼﾞｮﾌﾞの終了を待って終了"),
                     QStringLiteral("全強制終了"), QStringLiteral("他のｼﾞｮﾌﾞの終了を待ってﾘｶﾊﾞﾘｼﾞｮﾌﾞを実行"),
                     QStringLiteral("全強制終了後ﾘｶﾊﾞﾘｼﾞｮﾌﾞを実行"), QStringLiteral("ﾒｰﾙを送信"),
                     QStringLiteral("ｱﾗｰﾄを送信")});
  recovery_ = new QPushButton(QStringLiteral("ﾘｶﾊﾞﾘ..."), this);
  act->addWidget(new QLabel(QStringLiteral("異常終了時動作(&R)："), this));
  act->addWidget(action_, 1);
  act->addWidget(recovery_);
  top->addLayout(act);

  auto* buttons = BoxDialogButtons(this, effects_);
  top->addWidget(buttons);
  // toggled and currentIndexChanged are also sent when code changes the state, so the enabling
  // follows ShowFields as well as the user.
  connect(watch_, &QCheckBox::toggled, this, &JobBoxDialog::UpdateEnabling);
  connect(limit_, &QCheckBox::toggled, this, &JobBoxDialog::UpdateEnabling);
  connect(endRule_, &QCheckBox::toggled, this, &JobBoxDialog::UpdateEnabling);
  connect(action_, &QComboBox::currentIndexChanged, this, &JobBoxDialog::UpdateEnabling);
  connect(recovery_, &QPushButton::clicked, this, &JobBoxDialog::OpenRecovery);
  // The base radios convert what is typed, or refuse with 65.
  auto switchBase = [this](bool decimal) {
    // ReadFields leaves form_.decimal alone, so it still tells the base in which the codes were
    // typed although the radio has already moved. A click on the base already in use ends on the
    // next line.
    ReadFields();
    if (form_.decimal == decimal) return;
    if (SwitchEndCodeBase(form_, decimal) != 0) {
      ShowDesignerMessage(effects_, this, 65);
    }
    // This runs after a conversion and after a refusal alike, so the radios, limits and codes
    // again agree with what form_ holds.
    ShowFields();
  };
  // clicked, unlike toggled, is not sent for setChecked, so ShowFields can set the radios without
  // starting another conversion.
  connect(decimal_, &QRadioButton::clicked, this, [switchBase] { switchBase(true); });
  connect(hex_, &QRadioButton::clicked, this, [switchBase] { switchBase(false); });
  connect(icon_, &QLineEdit::editingFinished, this, [this] {
    // Only an emptied field (back to the job's icons) or another file that
    // is there changes the list; passing through the field keeps the icon
    // chosen, and so does a name of no file.
    const std::string file = FieldText(icon_);
    // With a.ico remembered, typing A.ICO refills nothing because case is ignored, and b.ico
    // refills the list only if that file exists.
    const bool emptied = file.empty() && !form_.iconFile.empty() && !FieldText(exec_).empty();
    const bool other = !file.empty() && strcasecmp(file.c_str(), form_.iconFile.c_str()) != 0 &&
                       ::access(platform::SystemPath(file).c_str(), F_OK) == 0;
    // Both conditions compare with the previous name, so it may be replaced only after them.
    form_.iconFile = file;
    if (emptied || other) {
      // FillIcons falls back to form_.exec when the icon file is empty, so the job as typed has to
      // be in the form first.
      form_.exec = FieldText(exec_);
      form_.iconId = 0;
      FillIcons();
    }
  });
  connect(exec_, &QLineEdit::editingFinished, this, [this] {
    // A changed job shows its own first icon; an empty business name takes
    // the job's file name.
    const std::string exec = FieldText(exec_);
    // editingFinished is also sent when the field is left without a change; the comparison keeps
    // the chosen icon in that case.
    const bool changed = strcasecmp(exec.c_str(), form_.exec.c_str()) != 0;
    form_.exec = exec;
    if (FieldText(name_).empty() && !exec.empty()) {
      form_.name = JobNameFromCommand(exec);
      name_->setText(platform::gui::FromCp932(form_.name));
    }
    // A named icon file comes before the program as the source, so with one set a changed job
    // leaves the list alone.
    if (form_.iconFile.empty() && changed) {
      form_.iconId = 0;
      FillIcons();
    }
  });
  // activated is sent only for a choice by the user. With currentIndexChanged, the clear() in
  // FillIcons would overwrite form_.iconId before it could be selected again.
  connect(icons_, &QComboBox::activated, this, [this](int i) { form_.iconId = std::max(0, i); });
  ShowFields();
  FillIcons();
  PlaceSmallDialog(*this);
}

// Rebuilds the list from form_ and not from the widgets, so callers bring form_.iconFile and
// form_.exec up to date first. Afterwards the list has at least one entry and form_.iconId is
// below the entry count.
void JobBoxDialog::FillIcons() {
  icons_->clear();
  const std::string source = platform::SystemPath(!form_.iconFile.empty() ? form_.iconFile : form_.exec);
  int count =
      source.empty() ? 0 : menufile::CountIcons(source, menufile::IconFit::kDisplay, menufile::kDesignerIconRules);
  // An entry is its icon alone; one whose image cannot be taken or drawn
  // shows the default icon.
  const QIcon defaultIcon(QPixmap::fromImage(BuiltInIconPicture(kIconJob)));
  // A failed extraction still adds an entry. That keeps the list index equal to the icon's index
  // in the source; skipping one would shift the icons after it.
  for (int i = 0; i < count; ++i) {
    std::string image;
    QImage picture;
    if (menufile::ExtractIcon(source, i, &image, menufile::IconFit::kDisplay, menufile::kDesignerIconRules))
      picture = IconPicture(std::vector<std::uint8_t>(image.begin(), image.end()));
    icons_->addItem(picture.isNull() ? defaultIcon : QIcon(QPixmap::fromImage(picture)), QString(), i);
  }
  // Without a source the box shows the default icon.
  if (count == 0) icons_->addItem(defaultIcon, QStringLiteral("既定のｱｲｺﾝ"), 0);
  // The source may have changed to one with fewer icons: an iconId of 7 goes back to 0 when the
  // new list has 2 entries.
  if (form_.iconId >= icons_->count()) form_.iconId = 0;
  icons_->setCurrentIndex(form_.iconId);
}

int JobBoxDialog::iconCount() const { return icons_->count(); }

// The form is kept in either mode, but the search widgets are null outside search mode, hence the
// return before they are used.
void JobBoxDialog::FillFind(const FindForm& f) {
  find_ = f;
  if (!findMode_) return;
  findV_->setChecked(f.notMatching);
  findC_->setChecked(f.count);
  findN_->setChecked(f.lineNumbers);
  findI_->setChecked(f.ignoreCase);
  findText_->setText(platform::gui::FromCp932(f.text));
  findFile_->setText(platform::gui::FromCp932(f.file));
}

// Overwrites the widgets from form_, so text typed since the last ReadFields is lost unless the
// caller read it first. The icon list is not touched; that is left to FillIcons.
void JobBoxDialog::ShowFields() {
  ShowFieldText(name_, form_.name);
  ShowFieldText(exec_, form_.exec);
  ShowFieldText(para_, form_.para);
  ShowFieldText(dir_, form_.dir);
  ShowFieldText(que_, form_.que);
  ShowFieldText(icon_, form_.iconFile);
  watch_->setChecked(form_.watch);
  // Qt does not let the checked button of an exclusive pair be unchecked by itself, so
  // setChecked(false) may do nothing here; checking the partner is what clears it.
  append_->setChecked(form_.append);
  overwrite_->setChecked(!form_.append);
  ShowFieldText(outfile_, form_.outfile);
  limit_->setChecked(form_.timeLimit);
  hours_->setText(QString::fromStdString(form_.hours));
  minutes_->setText(QString::fromStdString(form_.minutes));
  start_->setCurrentIndex(form_.startMethod);
  endRule_->setChecked(form_.endRule);
  decimal_->setChecked(form_.decimal);
  hex_->setChecked(!form_.decimal);
  // The limits come before the texts, so a code that grows on conversion, as 8 hexadecimal digits
  // can become 10 decimal ones, meets the wider limit.
  SetFieldLimit(low_, form_.decimal ? 10 : 8);
  SetFieldLimit(high_, form_.decimal ? 10 : 8);
  low_->setText(QString::fromStdString(form_.low));
  high_->setText(QString::fromStdString(form_.high));
  action_->setCurrentIndex(static_cast<int>(form_.action));
  // toggled is sent only on a real change. When the form matches the state already shown, this
  // call is what sets the enabling.
  UpdateEnabling();
}

void JobBoxDialog::ReadFields() {
  form_.name = FieldText(name_);
  form_.exec = FieldText(exec_);
  form_.para = FieldText(para_);
  form_.dir = FieldText(dir_);
  form_.que = FieldText(que_);
  form_.iconFile = FieldText(icon_);
  form_.watch = watch_->isChecked();
  form_.append = append_->isChecked();
  form_.outfile = FieldText(outfile_);
  form_.timeLimit = limit_->isChecked();
  form_.hours = hours_->text().toStdString();
  form_.minutes = minutes_->text().toStdString();
  form_.startMethod = start_->currentIndex();
  form_.endRule = endRule_->isChecked();
  form_.low = low_->text().toStdString();
  form_.high = high_->text().toStdString();
  // currentIndex is -1 when nothing is selected; that becomes the first action.
  form_.action = static_cast<EndAction>(std::max(0, action_->currentIndex()));
}

void JobBoxDialog::UpdateEnabling() {
  for (QWidget* w :
       {static_cast<QWidget*>(overwrite_), static_cast<QWidget*>(append_), static_cast<QWidget*>(outfile_)}) {
    w->setEnabled(watch_->isChecked());
  }
  outBrowse_->setEnabled(watch_->isChecked());
  hours_->setEnabled(limit_->isChecked());
  minutes_->setEnabled(limit_->isChecked());
  const bool end = endRule_->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(low_), static_cast<QWidget*>(high_), static_cast<QWidget*>(decimal_),
                     static_cast<QWidget*>(hex_), static_cast<QWidget*>(action_)}) {
    w->setEnabled(end);
  }
  // Entries 3 and 4 run a recovery job, 5 sends a mail and 6 an alert. With entry 2, or with the
  // end rule off, there is nothing to set up and the button is disabled.
  recovery_->setEnabled(end && action_->currentIndex() >= 3);
}

// Reading first keeps what was typed in the other fields, since ShowFields rewrites them all from
// form_. A cancelled choice returns before anything is shown again.
void JobBoxDialog::BrowseJob() {
  ReadFields();
  std::string path = form_.exec;
  if (!PickFile(this, 22, &path)) return;
  const bool changed = strcasecmp(path.c_str(), form_.exec.c_str()) != 0;
  form_.exec = path;
  if (!path.empty()) {
    // The business name is filled in only when it is empty, but the folder follows the chosen
    // program each time and replaces one typed earlier.
    if (form_.name.empty()) form_.name = JobNameFromCommand(path);
    form_.dir = DirectoryOfCommand(path);
  }
  ShowFields();
  if (form_.iconFile.empty() && changed) {
    form_.iconId = 0;
    FillIcons();
  }
}

// The picker works directly on the form's field, and the widgets are rewritten only when it
// reports a choice. BrowseQueue and BrowseOutput follow the same pattern.
void JobBoxDialog::BrowseFolder() {
  ReadFields();
  if (PickFolder(this, &form_.dir)) ShowFields();
}

void JobBoxDialog::BrowseQueue() {
  ReadFields();
  if (PickQueue(this, &form_.que)) ShowFields();
}

void JobBoxDialog::BrowseIconFile() {
  // Choosing the remembered file again keeps the icon chosen from it.
  const std::string remembered = form_.iconFile;
  // This can replace form_.iconFile with newly typed text, so the comparison below needs the name
  // saved before it.
  ReadFields();
  if (!PickFile(this, 34, &form_.iconFile)) return;
  if (strcasecmp(remembered.c_str(), form_.iconFile.c_str()) != 0) form_.iconId = 0;
  ShowFields();
  FillIcons();
}

void JobBoxDialog::BrowseOutput() {
  ReadFields();
  if (PickFile(this, 0, &form_.outfile)) ShowFields();
}

// Here the widget changes first and the form follows, the reverse of the browse methods, so no
// ShowFields is needed.
void JobBoxDialog::InsertFileIntoParameters() {
  InsertPickedFile(para_);
  ReadFields();
}

// The form has to carry the action just chosen in the list before EditRecoveryAction works with
// it.
void JobBoxDialog::OpenRecovery() {
  ReadFields();
  EditRecoveryAction(form_, effects_, this);
}

// Each refusal returns before record_ is assigned and before QDialog::accept, so the dialog stays
// open and keeps the earlier record.
void JobBoxDialog::accept() {
  ReadFields();
  // The program, its parameters and the paths reach the system as typed.
  const QString watched = watch_->isChecked() ? outfile_->text() : QString();
  bool refused = false;
  // In search mode the program, parameter, folder and icon fields are hidden, so only the search
  // fields and the output file are checked. An output file that is not watched is passed as empty
  // text.
  if (findMode_) {
    refused = platform::gui::RefuseUnfaithfulField(
        effects_, this, kMessageCaption,
        {{"検索文字列", findText_->text()}, {"検索ﾌｧｲﾙ名", findFile_->text()}, {"ﾌｧｲﾙ名", watched}});
  } else {
    refused = platform::gui::RefuseUnfaithfulField(effects_, this, kMessageCaption,
                                                   {{"ｼﾞｮﾌﾞ名", exec_->text()},
                                                    {"ﾊﾟﾗﾒｰﾀ", para_->text()},
                                                    {"実行ﾃﾞｨﾚｸﾄﾘ", dir_->text()},
                                                    {"ｱｲｺﾝﾌｧｲﾙ名", icon_->text()},
                                                    {"ﾌｧｲﾙ名", watched}});
  }
  if (refused) return;
  if (findMode_) {
    find_.notMatching = findV_->isChecked();
    find_.count = findC_->isChecked();
    find_.lineNumbers = findN_->isChecked();
    find_.ignoreCase = findI_->isChecked();
    find_.text = FieldText(findText_);
    find_.file = FieldText(findFile_);
    std::string para;
    // The result is 0 or a message number. 73 and 74 stop right below; another number waits in
    // findLength_ until the store step returns it.
    findLength_ = BuildFindParameters(find_, &para);
    // The search text and the file are asked for first; a parameter text
    // too long is told after the end codes were checked.
    if (findLength_ == 73 || findLength_ == 74) {
      ShowDesignerMessage(effects_, this, findLength_);
      return;
    }
    // These replace what ReadFields took from the hidden fields, so the search fields alone decide
    // the command line.
    form_.exec = "FIND";
    form_.para = para;
  }
  // The store works on a copy, so a refused attempt leaves record_ unchanged.
  jobnet::BoxRecord r = jobnet::CopyRecord(record_);
  if (StoreAskingForReversedRange(effects_, this, [&](bool accepted) {
        // The flag goes into the form before each attempt. The order of the checks decides which
        // message comes first: the end codes, then the search parameters, then what StoreJobForm
        // refuses.
        form_.reversedRangeAccepted = accepted;
        if (int m = CheckJobEndCodes(form_)) return m;
        if (findMode_ && findLength_ != 0) return findLength_;
        return StoreJobForm(form_, &r);
      }) != 0) {
    return;
  }
  // The chosen icon is taken from its source; a source that is there but
  // gives no usable image is told (the box keeps no icon image then).
  if (!IconSourceReadable(form_.iconFile, form_.exec, form_.iconId)) ShowDesignerMessage(effects_, this, 85);
  // The icon message above does not hold the dialog open; the stored record is taken over and the
  // dialog closes either way.
  record_ = std::move(r);
  QDialog::accept();
}

}  // namespace designer
