/*
 * Edits a SubmitDetail that belongs to the caller and must outlive the dialog. The constructor
 * spreads the block over the widgets, and Confirm collects them again and hands them to
 * ApplyDetailFields, so cancelling leaves the block as it was. Two check boxes enable the output
 * row and the time limit row. The event filter notes which time field was entered last, and the
 * arrow buttons step that one.
 */
#include "gui/tvmonitor/ui/dialogs/submit_detail_dialog.h"

#include <cstdio>
#include <ctime>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "platform/gui/byte_limit.h"

namespace monitor {

SubmitDetailDialog::SubmitDetailDialog(gui::Effects& effects, QWidget* parent, SubmitDetail* block)
    : QDialog(parent), effects_(effects), block_(block) {
  setWindowTitle(U("詳細設定"));
  auto* g = new QGridLayout(this);
  int r = 0;
  g->addWidget(new QLabel(U("優先順位:"), this), r, 0);
  priority_ = new QComboBox(this);
  priority_->addItems({"REALTIME", "HIGH", "NORMAL", "IDLE"});
  g->addWidget(priority_, r++, 1, 1, 3);
  keep_ = new QCheckBox(U("標準出力の監視(&O):"), this);
  g->addWidget(keep_, r++, 0, 1, 4);
  auto* file_label = new QLabel(U("ﾌｧｲﾙ名:"), this);
  g->addWidget(file_label, r, 0);
  file_ = new QLineEdit(this);
  file_->setMaxLength(255);
  // The length above counts characters, this one CP932 bytes: 127 kanji make 254 bytes and fit,
  // 128 make 256 and do not.
  file_->setValidator(new platform::gui::Cp932ByteLimit(255, file_));
  file_->setObjectName("output");
  g->addWidget(file_, r++, 1, 1, 3);
  auto* over = new QRadioButton(U("上書き"), this);
  auto* app = new QRadioButton(U("追加"), this);
  // Held as plain widgets for sync; setAppend and Confirm cast them back, so both must remain
  // radio buttons.
  overwrite_ = over;
  append_ = app;
  g->addWidget(over, r, 1);
  g->addWidget(app, r++, 2);
  limit_ = new QCheckBox(U("実行経過時間ﾀｲﾑｱｳﾄ(&T):"), this);
  g->addWidget(limit_, r++, 0, 1, 4);
  hours_ = new QLineEdit(this);
  hours_->setMaxLength(4);
  minutes_ = new QLineEdit(this);
  minutes_->setMaxLength(2);
  // One up-down control for both fields, bound to the one last entered
  // (the minutes at first).
  auto* arrows = new QWidget(this);
  arrows->setObjectName("555");
  auto* av = new QVBoxLayout(arrows);
  av->setContentsMargins(0, 0, 0, 0);
  av->setSpacing(0);
  for (const auto& [arrow, delta] : {std::pair{Qt::UpArrow, 1}, std::pair{Qt::DownArrow, -1}}) {
    auto* b = new QToolButton(arrows);
    b->setObjectName(delta > 0 ? "up" : "down");
    b->setArrowType(arrow);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRepeat(true);
    b->setFixedSize(16, 11);
    av->addWidget(b);
    connect(b, &QToolButton::clicked, this, [this, d = delta] {
      // Both fields are passed by pointer and both are written back, so StepTimeFields can change
      // either of them in one step.
      std::string h = Text(hours_), m = Text(minutes_);
      StepTimeFields(&h, &m, on_minutes_, d);
      hours_->setText(QString::fromStdString(h));
      minutes_->setText(QString::fromStdString(m));
    });
  }
  hours_->installEventFilter(this);
  minutes_->installEventFilter(this);
  g->addWidget(hours_, r, 0);
  auto* hours_label = new QLabel(U("時間"), this);
  auto* minutes_label = new QLabel(U("分"), this);
  g->addWidget(hours_label, r, 1);
  g->addWidget(minutes_, r, 2);
  g->addWidget(minutes_label, r, 3);
  g->addWidget(arrows, r++, 4);
  g->addWidget(new QLabel(U("起動方式:"), this), r, 0);
  method_ = new QComboBox(this);
  method_->addItems({U("指定なし"), U("ｻｰﾋﾞｽｱｶｳﾝﾄで起動"), U("ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動")});
  g->addWidget(method_, r++, 1, 1, 3);
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(U("設定"), QDialogButtonBox::AcceptRole);
  box->addButton(U("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  g->addWidget(box, r, 0, 1, 4);
  // Any result but 0 keeps the dialog open for a correction.
  connect(ok, &QPushButton::clicked, this, [this] {
    if (Confirm() == 0) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  const DetailFields f = DetailFieldsOf(*block_);
  priority_->setCurrentIndex(f.priority);
  keep_->setChecked(f.keep_output);
  file_->setText(Cp(f.output_file));
  over->setChecked(!f.append);
  app->setChecked(f.append);
  limit_->setChecked(f.limit_on);
  hours_->setText(QString::fromStdString(f.hours));
  minutes_->setText(QString::fromStdString(f.minutes));
  method_->setCurrentIndex(f.start_method);
  // Each box switches its row with the row's labels.
  arrows_ = arrows;
  // The labels are locals of the constructor, so their pointers are copied into the lambda.
  auto sync = [this, file_label, hours_label, minutes_label] {
    for (QWidget* w : std::initializer_list<QWidget*>{file_label, file_, overwrite_, append_})
      w->setEnabled(keep_->isChecked());
    for (QWidget* w : std::initializer_list<QWidget*>{hours_, hours_label, minutes_, minutes_label, arrows_})
      w->setEnabled(limit_->isChecked());
  };
  // Leaving a time field writes a number in its own form: the hours as
  // they are ("007" gives "7"), the minutes in two digits ("5" gives "05").
  auto rewrite = [](QLineEdit* e, const char* form) {
    bool ok = false;
    const long v = e->text().trimmed().toLong(&ok);
    // Text that is no number, a negative number or one with a plus sign stays as typed. toLong
    // would accept "+5" as 5, hence the separate test.
    if (ok && v >= 0 && !e->text().trimmed().startsWith('+')) e->setText(QString::asprintf(form, v));
  };
  connect(hours_, &QLineEdit::editingFinished, this, [this, rewrite] { rewrite(hours_, "%ld"); });
  connect(minutes_, &QLineEdit::editingFinished, this, [this, rewrite] { rewrite(minutes_, "%02ld"); });
  connect(keep_, &QCheckBox::toggled, this, sync);
  connect(limit_, &QCheckBox::toggled, this, sync);
  // The boxes were set before their handlers were connected, so the first state has to be applied
  // by hand. arrows_ must be assigned by then.
  sync();
  gui::CenterOnScreen(this);
}

// Watches and never swallows: the event goes on to the base class, so the fields receive their
// focus as usual. Focus going to another widget leaves on_minutes_ unchanged.
bool SubmitDetailDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    if (watched == hours_) on_minutes_ = false;
    if (watched == minutes_) on_minutes_ = true;
  }
  return QDialog::eventFilter(watched, event);
}

// Radio buttons with the same parent exclude each other, so checking one clears the other.
void SubmitDetailDialog::setAppend(bool on) { static_cast<QRadioButton*>(on ? append_ : overwrite_)->setChecked(true); }

int SubmitDetailDialog::Confirm() {
  // The kept output's file reaches the system as typed.
  if (keep_->isChecked() &&
      gui::RefuseUnfaithfulField(effects_, this, MonitorMessages().Caption(), {{"ﾌｧｲﾙ名", file_->text()}})) {
    // Reached when the output is to be kept; with the box off, the name is not tested here.
    file_->setFocus();
    return -1;
  }
  DetailFields f;
  f.priority = priority_->currentIndex();
  f.keep_output = keep_->isChecked();
  f.append = static_cast<QRadioButton*>(append_)->isChecked();
  f.output_file = ToCp(file_->text());
  f.limit_on = limit_->isChecked();
  f.hours = hours_->text().trimmed().toStdString();
  f.minutes = minutes_->text().trimmed().toStdString();
  f.start_method = method_->currentIndex();
  // The result is 0 or the number of the message to show, and it is returned unchanged to the
  // caller.
  const int m = ApplyDetailFields(f, block_);
  if (m) {
    Message(effects_, this, m);
    // An answer of 1 points to the hours; any other selects the minutes.
    QLineEdit* bad = BadTimeField(f) == 1 ? hours_ : minutes_;
    bad->setFocus();
    bad->selectAll();
  }
  return m;
}

}  // namespace monitor
