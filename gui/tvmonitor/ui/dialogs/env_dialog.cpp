/*
 * Edits the monitor's settings on two tabs by way of an EnvForm: form() reads the widgets into one
 * and setForm() writes one back and enables the fields that go with the ticked boxes. Ticking a
 * box, loading the defaults and opening the dialog all end in setForm, so the widgets change
 * together. OK and 登録 both run Check first; 登録 writes the form to the settings file and leaves the
 * dialog open, while OK keeps the form in accepted_ and closes. The font is handled apart from the
 * form, through font_, font_picked_ and registered_.
 */
#include "gui/tvmonitor/ui/dialogs/env_dialog.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <QCheckBox>
#include <QComboBox>
#include <QFontDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "gui/tvmonitor/ui/windows/row_pictures.h"
#include "libs/tvdialogs/queue_dialog.h"
#include "platform/gui/byte_limit.h"

namespace monitor {

EnvDialog::EnvDialog(gui::Effects& effects, QWidget* parent, const MonitorSettings& settings)
    : QDialog(parent),
      effects_(effects),
      watch_(settings.watch_file),
      help_file_(settings.folder.empty() ? QString() : QString::fromStdString(settings.folder) + "TAVO.CHM"),
      ex_use_(settings.ex_use),
      ranges_(ReadEnvRanges(settings.watch_file)),
      stored_days_(settings.start_day),
      stored_edit_(settings.edit) {
  setWindowTitle(Ux("動作環境設定"));
  auto* v = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  v->addWidget(tabs_);
  auto* show = new QWidget(tabs_);
  auto* g = new QGridLayout(show);
  int row = 0;
  auto check = [&](const char* text) { return new QCheckBox(Ux(text), show); };
  // A maximum of 0 means no limit. setMaxLength counts characters, so the validator is needed as
  // well: eight two-byte characters fit a limit of 15 characters but take 16 bytes.
  auto edit = [&](int max) {
    auto* e = new QLineEdit(show);
    if (max) e->setMaxLength(max);
    // The settings file keeps CP932: the limit counts its bytes.
    if (max) e->setValidator(new platform::gui::Cp932ByteLimit(max, e));
    return e;
  };
  update_ = check("自動更新(&U):");
  seconds_ = edit(4);
  g->addWidget(update_, row, 0);
  g->addWidget(WithSpin(seconds_, "203", ranges_.min_sec, ranges_.max_sec, &seconds_spin_), row, 1);
  g->addWidget(new QLabel(Ux("秒"), show), row++, 2);
  start_day_on_ = check("指定する(&F):");
  days_ = edit(3);
  g->addWidget(start_day_on_, row, 0);
  g->addWidget(WithSpin(days_, "208", ranges_.min_day, ranges_.max_day, &days_spin_), row, 1);
  g->addWidget(new QLabel(Ux("日前から"), show), row++, 2);
  run_dir_ = check("実行ﾃﾞｨﾚｸﾄﾘ指定(&D):");
  g->addWidget(run_dir_, row++, 0);
  run_mac_ = check("ｼﾞｮﾌﾞｷｭｰ固定(&A):");
  queue_ = edit(15);
  g->addWidget(run_mac_, row, 0);
  g->addWidget(queue_, row, 1);
  queue_browse_ = new QPushButton(Ux("参照"), show);
  queue_browse_->setAutoDefault(false);
  g->addWidget(queue_browse_, row++, 2);
  // The server names are copied into the lambda, because settings is a reference that need not
  // outlive the constructor.
  connect(queue_browse_, &QPushButton::clicked, this,
          [this, server = settings.server, rights = settings.rights_server] {
            // The client library's job queue dialog over the monitored server.
            char name[64] = {};
            std::snprintf(name, sizeof name, "%s", ToCp(queue_->text()).c_str());
            if (OpenJobQueDlgEx(this, server.c_str(), rights.c_str(), name, 1, 0) == 1) queue_->setText(Cp(name));
          });
  tool_bar_ = check("ﾂｰﾙﾊﾞｰ表示(&T):");
  stat_bar_ = check("ｽﾃｰﾀｽﾊﾞｰ表示(&S):");
  g->addWidget(tool_bar_, row++, 0);
  g->addWidget(stat_bar_, row++, 0);
  colour_ = new QComboBox(show);
  // The position in the list is the stored colour number, so the order must not change.
  for (int i = 0; i < 10; ++i) {
    QPixmap pm(40, 12);
    pm.fill(UpdateColor(i));
    colour_->addItem(QIcon(pm), QString());
  }
  colour_->setIconSize(QSize(40, 12));
  auto* colour_label = new QLabel(Ux("色(&R):"), show);
  colour_label->setBuddy(colour_);
  g->addWidget(colour_label, row, 0);
  g->addWidget(colour_, row++, 1);
  type_ = new QComboBox(show);
  // Here too the position is the stored value: 0 文字, 1 背景, 2 下線.
  type_->addItems({Ux("文字"), Ux("背景"), Ux("下線")});
  auto* type_label = new QLabel(Ux("形式(&L):"), show);
  type_label->setBuddy(type_);
  g->addWidget(type_label, row, 0);
  g->addWidget(type_, row++, 1);
  edit_sel_ = check("使用する(&B):");
  editor_ = edit(256);
  editor_->setObjectName("editor");
  g->addWidget(edit_sel_, row, 0);
  g->addWidget(editor_, row, 1);
  editor_browse_ = new QPushButton(Ux("参照"), show);
  editor_browse_->setAutoDefault(false);
  editor_browse_->setObjectName("editor_browse");
  g->addWidget(editor_browse_, row++, 2);
  connect(editor_browse_, &QPushButton::clicked, this, [this] {
    const QString p = PickFile(this, Ux("ファイル名"), editor_->text());
    // An empty path means the choice was cancelled, and the field keeps its text.
    if (!p.isEmpty()) editor_->setText(p.left(256));
  });
  job_nest_ = check("ｼﾞｮﾌﾞ情報をﾈｽﾄ(&J):");
  detail_nest_ = check("詳細情報をﾈｽﾄ(&N):");
  g->addWidget(job_nest_, row++, 0);
  g->addWidget(detail_nest_, row++, 0);
  vexo_ = check("拡張機能(&E):");
  g->addWidget(vexo_, row++, 0);
  // The box is hidden but still exists, so form() and setForm() need no null check; both also
  // force it to false while ex_use_ is off.
  if (!ex_use_) vexo_->hide();
  font_button_ = new QPushButton(Ux("フォント"), show);
  font_button_->setAutoDefault(false);
  g->addWidget(font_button_, row++, 0);
  connect(font_button_, &QPushButton::clicked, this, [this] {
    // A font chosen now is written only by a later 登録.
    registered_ = false;
    QFontDialog d(font_.family().isEmpty() ? Fixed() : font_, this);
    d.setOptions(QFontDialog::MonospacedFonts | QFontDialog::DontUseNativeDialog);
    if (effects_.RunDialog(d) == QDialog::Accepted) {
      font_ = d.selectedFont();
      font_picked_ = true;
    }
  });
  tabs_->addTab(show, Ux("表示"));

  auto* gantt = new QWidget(tabs_);
  auto* gg = new QGridLayout(gantt);
  hour_on_ = new QCheckBox(Ux("指定する(&O):"), gantt);
  hour_ = new QLineEdit(gantt);
  hour_->setMaxLength(2);
  gg->addWidget(hour_on_, 0, 0);
  // The hour has fixed limits, unlike the seconds and days, whose ranges come from the settings
  // file.
  gg->addWidget(WithSpin(hour_, "243", 0, 23, &hour_spin_), 0, 1);
  gg->addWidget(new QLabel(Ux("時"), gantt), 0, 2);
  narrow_ = new QRadioButton(Ux("狭い(&S)"), gantt);
  wide_ = new QRadioButton(Ux("広い(&W):"), gantt);
  gg->addWidget(narrow_, 1, 0);
  gg->addWidget(wide_, 1, 1);
  gg->setRowStretch(2, 1);  // the controls at the top of the page
  tabs_->addTab(gantt, Ux("ｶﾞﾝﾄﾁｬｰﾄ"));

  auto* buttons = new QHBoxLayout;
  v->addLayout(buttons);
  QPushButton* ok = Button(this, buttons, "OK");
  ok->setDefault(true);
  QPushButton* cancel = Button(this, buttons, "ｷｬﾝｾﾙ");
  QPushButton* reg = Button(this, buttons, "登録");
  QPushButton* def = Button(this, buttons, "既定値");
  QPushButton* help = Button(this, buttons, "ﾍﾙﾌﾟ");
  help->setObjectName("252");
  connect(help, &QPushButton::clicked, this, [this] { effects_.OpenHelp({help_file_, 11351}); });
  connect(ok, &QPushButton::clicked, this, [this] { Ok(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(reg, &QPushButton::clicked, this, [this] { Register(); });
  connect(def, &QPushButton::clicked, this, [this] { Defaults(); });

  // These boxes change other fields. The handler takes a snapshot of the form, which already holds
  // the new tick, adjusts it for the box that was clicked and writes it all back. run_mac_ and
  // hour_on_ need no adjustment and are here only so that setForm enables or disables their
  // fields.
  for (QCheckBox* c : {update_, start_day_on_, run_mac_, edit_sel_, job_nest_, hour_on_})
    connect(c, &QCheckBox::toggled, this, [this, c](bool on) {
      EnvForm f = form();
      if (c == update_ && !on) UncheckAutoUpdate(&f);
      // Taking the tick away puts back the days the dialog was opened with: opened with 7 and
      // changed to 30, the field shows 7 again.
      if (c == start_day_on_ && !on) f.start_day = std::to_string(stored_days_);
      // Setting the tick brings back the editor the dialog was opened with, replacing what the
      // field held.
      if (c == edit_sel_ && on) f.edit = stored_edit_;
      if (c == job_nest_) SetJobNest(&f, on);
      setForm(f);
    });
  // Comes last, since setForm touches the widgets of both tabs.
  setForm(EnvFormOf(settings));
  gui::CenterOnScreen(this);
}

EnvForm EnvDialog::form() const {
  EnvForm f;
  f.update_mode = update_->isChecked();
  // The numbers stay text in the form, so that Check can refuse what is not a number instead of
  // receiving a converted 0.
  f.auto_sec = Text(seconds_);
  f.start_day_mode = start_day_on_->isChecked();
  f.start_day = Text(days_);
  f.run_dir = run_dir_->isChecked();
  f.run_mac = run_mac_->isChecked();
  f.mac_name = ToCp(queue_->text().trimmed());
  f.tool_bar = tool_bar_->isChecked();
  f.stat_bar = stat_bar_->isChecked();
  f.update_color = colour_->currentIndex();
  f.update_type = type_->currentIndex();
  f.edit_sel = edit_sel_->isChecked();
  // Unlike the queue name, the editor's text is not trimmed.
  f.edit = ToCp(editor_->text());
  f.job_nest = job_nest_->isChecked();
  // Nesting the details counts only together with nesting the jobs, whatever the box shows.
  f.detail_nest = f.job_nest && detail_nest_->isChecked();
  f.vexo = ex_use_ && vexo_->isChecked();
  f.org_time_mode = hour_on_->isChecked();
  f.org_time = Text(hour_);
  f.ruler_type = narrow_->isChecked() ? 0 : 1;
  return f;
}

void EnvDialog::setForm(const EnvForm& f) {
  // Without the blockers each setChecked that changes a box would run the toggled handler, which
  // would read a half-filled form and call setForm again. They last to the end of the function,
  // and as no handler runs meanwhile, Enable has to be called by hand.
  const QSignalBlocker b1(update_), b2(start_day_on_), b3(run_mac_), b4(edit_sel_), b5(job_nest_), b6(hour_on_);
  update_->setChecked(f.update_mode);
  seconds_->setText(QString::fromStdString(f.auto_sec));
  start_day_on_->setChecked(f.start_day_mode);
  days_->setText(QString::fromStdString(f.start_day));
  run_dir_->setChecked(f.run_dir);
  run_mac_->setChecked(f.run_mac);
  queue_->setText(Cp(f.mac_name));
  tool_bar_->setChecked(f.tool_bar);
  stat_bar_->setChecked(f.stat_bar);
  colour_->setCurrentIndex(f.update_color);
  type_->setCurrentIndex(f.update_type);
  edit_sel_->setChecked(f.edit_sel);
  editor_->setText(Cp(f.edit));
  job_nest_->setChecked(f.job_nest);
  detail_nest_->setChecked(f.job_nest && f.detail_nest);
  vexo_->setChecked(ex_use_ && f.vexo);
  hour_on_->setChecked(f.org_time_mode);
  hour_->setText(QString::fromStdString(f.org_time));
  narrow_->setChecked(f.ruler_type == 0);
  wide_->setChecked(f.ruler_type != 0);
  Enable();
}

QWidget* EnvDialog::WithSpin(QLineEdit* field, const char* name, int low, int high, QWidget** spin) {
  // The namespace is needed: inside the class the bare name finds this member, which would call
  // itself without end.
  return monitor::WithSpin(field, name, low, high, spin);
}

void EnvDialog::Enable() {
  // Disabling a field does not clear it; form() still returns its text, so the value also reaches
  // the check and the settings.
  seconds_->setEnabled(update_->isChecked());
  seconds_spin_->setEnabled(update_->isChecked());
  days_->setEnabled(start_day_on_->isChecked());
  days_spin_->setEnabled(start_day_on_->isChecked());
  queue_->setEnabled(run_mac_->isChecked());
  queue_browse_->setEnabled(run_mac_->isChecked());
  editor_->setEnabled(edit_sel_->isChecked());
  editor_browse_->setEnabled(edit_sel_->isChecked());
  detail_nest_->setEnabled(job_nest_->isChecked());
  hour_->setEnabled(hour_on_->isChecked());
  hour_spin_->setEnabled(hour_on_->isChecked());
}

// Returns 0 when the form is good, -1 when the editor text was refused, otherwise the result of
// CheckEnvForm. Callers must compare with 0, not test for a positive number.
int EnvDialog::Check() {
  // The editor is a program started as typed.
  if (edit_sel_->isChecked() &&
      gui::RefuseUnfaithfulField(effects_, this, MonitorMessages().Caption(), {{"ｴﾃﾞｨﾀ", editor_->text()}})) {
    // The page is brought to the front first, because a field on a hidden page cannot take the
    // focus.
    tabs_->setCurrentIndex(0);
    editor_->setFocus();
    return -1;
  }
  int tab = -1;
  const int m = CheckEnvForm(form(), ranges_, &tab);
  // A result of 1 shows no message and moves no focus, but still stops OK and 登録.
  if (m > 1) {
    Message(effects_, this, m);
    tabs_->setCurrentIndex(tab);
    // 160 belongs to the seconds and 161 to the days; any other message goes to the hour, so a new
    // message number needs its own case here.
    QLineEdit* field = m == 160 ? seconds_ : m == 161 ? days_ : hour_;
    field->setFocus();
    field->selectAll();
  }
  return m;
}

bool EnvDialog::Ok() {
  if (Check() != 0) return false;
  // Stored before accept(), so that whatever reacts to the closing already finds the new form. The
  // settings file does not receive the form here; only Register writes it.
  accepted_ = form();
  // A picked font is made current after OK; it is written only when 登録
  // was pressed after it was picked.
  if (font_picked_ && registered_ && !watch_.empty()) WriteFontSettings(font_, watch_);
  accept();
  return true;
}

bool EnvDialog::Register() {
  registered_ = true;
  if (Check() != 0) return false;
  return RegisterEnvForm(form(), ex_use_, watch_);
}

// Only fills the widgets; nothing is written until 登録 is pressed, and ｷｬﾝｾﾙ still drops it.
void EnvDialog::Defaults() { setForm(EnvDefaults(watch_)); }

// Leaves the same state as a font accepted in the font dialog, including the cleared registered_,
// so a 登録 pressed earlier does not cover this font.
void EnvDialog::setPickedFont(const QFont& f) {
  registered_ = false;
  font_ = f;
  font_picked_ = true;
}

bool WriteFontSettings(const QFont& f, const std::string& watch_file) {
  FontRecord r;
  r.face = ToCp(f.family());
  // Character height in pixels as a negative height, as the record keeps it.
  r.height = -(f.pixelSize() > 0 ? f.pixelSize() : static_cast<int>(std::lround(f.pointSizeF() * 96 / 72)));
  // Only two weights are stored: a semi-bold font, which bold() also counts as bold, becomes 700,
  // and the lighter ones become 400.
  r.weight = f.bold() ? 700 : 400;
  r.italic = f.italic();
  r.underline = f.underline();
  r.strike_out = f.strikeOut();
  return WriteFontRecord(r, watch_file);
}

}  // namespace monitor
