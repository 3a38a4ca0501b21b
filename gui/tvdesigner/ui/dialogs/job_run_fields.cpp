/*
 * Groups the widgets for how a job runs, so that another dialog can embed them and deal with one
 * form value. Fill puts a JobRunForm into the widgets and Read builds a new one from them; no form
 * is kept in between. The time limit widgets exist only when the constructor is asked for them, so
 * the methods that use them test limit_ first.
 */
#include "gui/tvdesigner/ui/dialogs/job_run_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "gui/tvdesigner/ui/dialogs/dialog_support.h"

namespace designer {

JobRunFields::JobRunFields(bool timeLimit, QWidget* parent) : QWidget(parent) {
  auto* g = new QGridLayout(this);
  g->setContentsMargins(0, 0, 0, 0);
  watch_ = new QCheckBox(QStringLiteral("標準出力の監視(&O)："), this);
  overwrite_ = new QRadioButton(QStringLiteral("上書き(&U)"), this);
  append_ = new QRadioButton(QStringLiteral("追加(&W)"), this);
  outfile_ = TextField(this, {}, 255);
  QPushButton* browse;
  // r counts the rows used so far: the start method lands in row 3 with the time limit and moves
  // up to row 2 without it.
  int r = 0;
  g->addWidget(watch_, r, 0);
  g->addWidget(overwrite_, r, 1);
  g->addWidget(append_, r++, 2);
  auto* fileLabel = new QLabel(QStringLiteral("ﾌｧｲﾙ名(&L)："), this);
  fileLabel->setBuddy(outfile_);
  g->addWidget(fileLabel, r, 0);
  g->addWidget(FieldWithBrowse(this, outfile_, &browse), r++, 1, 1, 4);
  BrowseAnyFile(browse, outfile_);
  if (timeLimit) {
    limit_ = new QCheckBox(QStringLiteral("実行経過時間ﾀｲﾑｱｳﾄ(&K)："), this);
    hours_ = TextField(this, {}, 4);
    minutes_ = TextField(this, {}, 2);
    g->addWidget(limit_, r, 0);
    g->addWidget(hours_, r, 1);
    g->addWidget(FollowingLabel(QStringLiteral("時間"), hours_, this), r, 2);
    g->addWidget(TimeLimitMinutesBox(this, hours_, minutes_), r, 3);
    g->addWidget(FollowingLabel(QStringLiteral("分"), minutes_, this), r++, 4);
    connect(limit_, &QCheckBox::toggled, this, &JobRunFields::UpdateEnabling);
  }
  start_ = new QComboBox(this);
  start_->addItems(
      {QStringLiteral("指定なし"), QStringLiteral("ｻｰﾋﾞｽｱｶｳﾝﾄで起動"), QStringLiteral("ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動")});
  auto* startLabel = new QLabel(QStringLiteral("ｼﾞｮﾌﾞ起動方式(&X)："), this);
  startLabel->setBuddy(start_);
  g->addWidget(startLabel, r, 0);
  g->addWidget(start_, r++, 1, 1, 4);
  connect(watch_, &QCheckBox::toggled, this, &JobRunFields::UpdateEnabling);
  // This comes last because Fill uses the widgets created above. It also checks one of the two
  // radios and sets the first enabling.
  Fill({});
}

void JobRunFields::SetWatchTexts(const QString& watch, const QString& append) {
  watch_->setText(watch);
  append_->setText(append);
}

void JobRunFields::Fill(const JobRunForm& f) {
  watch_->setChecked(f.watch);
  (f.append ? append_ : overwrite_)->setChecked(true);
  outfile_->setText(platform::gui::FromCp932(f.outfile));
  if (limit_) {
    limit_->setChecked(f.timeLimit);
    hours_->setText(QString::fromStdString(f.hours));
    minutes_->setText(QString::fromStdString(f.minutes));
  }
  // A start method out of range still selects an entry: -1 becomes 0 and 7 becomes 2.
  start_->setCurrentIndex(std::clamp(f.startMethod, 0, 2));
  // The connections alone are not enough, as toggled is not sent when a check box already has the
  // form's state.
  UpdateEnabling();
}

// Gives the widget's own QString, so a dialog can check the text before FieldText turns it into a
// byte string.
QString JobRunFields::TypedOutputFile() const { return watch_->isChecked() ? outfile_->text() : QString(); }

JobRunForm JobRunFields::Read() const {
  JobRunForm f;
  f.watch = watch_->isChecked();
  f.append = append_->isChecked();
  f.outfile = FieldText(outfile_);
  // Without these widgets the time limit members keep the defaults of JobRunForm.
  if (limit_) {
    f.timeLimit = limit_->isChecked();
    f.hours = hours_->text().toStdString();
    f.minutes = minutes_->text().toStdString();
  }
  f.startMethod = start_->currentIndex();
  return f;
}

void JobRunFields::UpdateEnabling() {
  for (QWidget* w :
       {static_cast<QWidget*>(overwrite_), static_cast<QWidget*>(append_), static_cast<QWidget*>(outfile_)}) {
    w->setEnabled(watch_->isChecked());
  }
  if (limit_) {
    hours_->setEnabled(limit_->isChecked());
    minutes_->setEnabled(limit_->isChecked());
  }
}

}  // namespace designer
