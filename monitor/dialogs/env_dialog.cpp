/*
 * Builds a two-tab settings form and moves its contents between the widgets and an EnvForm value.
 * form() reads the widgets and setForm() writes them; the toggle handlers, the defaults and the
 * constructor go through setForm(), so Enable() can recompute the dependent fields in one place.
 * Check() tests the form before Ok() keeps it in accepted_ or Register() passes it on for writing.
 * A picked font is held apart from the form, and only Ok() writes it.
 */
#include "monitor/dialogs/env_dialog.h"

#include <cstdio>
#include <ctime>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "api/dialogs/queue_dialog.h"
#include "monitor/dialogs/dialog_support.h"
#include "monitor/windows/row_pictures.h"

namespace monitor {

// The ranges are read once here, so Check() uses the limits as they stood when the dialog opened.
// stored_days_ and stored_edit_ are the values that the toggle handlers below put back.
EnvDialog::EnvDialog(gui::Effects& effects, QWidget* parent, const MonitorSettings& settings)
    : QDialog(parent), effects_(effects),
      watch_(settings.watch_file),
      ex_use_(settings.ex_use),
      ranges_(ReadEnvRanges(settings.watch_file)),
      stored_days_(settings.start_day),
      stored_edit_(settings.edit) {
  setWindowTitle(Ux("動作環境設定"));
  auto* v = new QVBoxLayout(this);
  tabs = new QTabWidget(this);
  v->addWidget(tabs);
  auto* show = new QWidget(tabs);
  auto* g = new QGridLayout(show);
  int row = 0;
  auto check = [&](const char* text) { return new QCheckBox(Ux(text), show); };
  auto edit = [&](int max) {
    auto* e = new QLineEdit(show);
    if (max) e->setMaxLength(max);
    return e;
  };
  update = check("自動更新(&U):");
  seconds = edit(4);
  g->addWidget(update, row, 0);
  g->addWidget(seconds, row, 1);
  g->addWidget(new QLabel(Ux("秒"), show), row++, 2);
  start_day_on = check("指定する(&F):");
  days = edit(3);
  g->addWidget(start_day_on, row, 0);
  g->addWidget(days, row, 1);
  g->addWidget(new QLabel(Ux("日前から"), show), row++, 2);
  run_dir = check("実行ﾃﾞｨﾚｸﾄﾘ指定(&D):");
  g->addWidget(run_dir, row++, 0);
  run_mac = check("ｼﾞｮﾌﾞｷｭｰ固定(&A):");
  queue = edit(15);
  g->addWidget(run_mac, row, 0);
  g->addWidget(queue, row, 1);
  queue_browse = new QPushButton(Ux("参照"), show);
  // Push buttons in a QDialog are auto-default unless told otherwise, and a focused one would take
  // the Enter key from OK.
  queue_browse->setAutoDefault(false);
  g->addWidget(queue_browse, row++, 2);
  // The server names are copied into the lambda, because the settings reference need not outlive
  // the constructor.
  connect(queue_browse, &QPushButton::clicked, this, [this, server = settings.server,
                                                      rights = settings.rights_server] {
    // The client library's job queue dialog over the monitored server.
    char name[64] = {};
    // The copy is cut to 63 bytes and stays terminated. The field is changed only when the call
    // returns 1.
    std::snprintf(name, sizeof name, "%s", ToCp(queue->text()).c_str());
    if (OpenJobQueDlgEx(this, server.c_str(), rights.c_str(), name, 1, 0) == 1) queue->setText(Cp(name));
  });
  tool_bar = check("ﾂｰﾙﾊﾞｰ表示(&T):");
  stat_bar = check("ｽﾃｰﾀｽﾊﾞｰ表示(&S):");
  g->addWidget(tool_bar, row++, 0);
  g->addWidget(stat_bar, row++, 0);
  colour = new QComboBox(show);
  // The entries carry a colour swatch and no text. form() returns the entry's index as
  // update_color, so the order here has to follow UpdateColor().
  for (int i = 0; i < 10; ++i) {
    QPixmap pm(40, 12);
    pm.fill(UpdateColor(i));
    colour->addItem(QIcon(pm), QString());
  }
  colour->setIconSize(QSize(40, 12));
  auto* colour_label = new QLabel(Ux("色(&R):"), show);
  colour_label->setBuddy(colour);
  g->addWidget(colour_label, row, 0);
  g->addWidget(colour, row++, 1);
  type = new QComboBox(show);
  // form() returns the index of the entry as update_type, so reordering these texts would change
  // the meaning of stored settings.
  type->addItems({Ux("文字"), Ux("背景"), Ux("下線")});
  auto* type_label = new QLabel(Ux("形式(&L):"), show);
  type_label->setBuddy(type);
  g->addWidget(type_label, row, 0);
  g->addWidget(type, row++, 1);
  edit_sel = check("使用する(&B):");
  editor = edit(256);
  g->addWidget(edit_sel, row, 0);
  g->addWidget(editor, row, 1);
  editor_browse = new QPushButton(Ux("参照"), show);
  editor_browse->setAutoDefault(false);
  g->addWidget(editor_browse, row++, 2);
  connect(editor_browse, &QPushButton::clicked, this, [this] {
    const QString p = PickFile(effects_, this, Ux("ファイル名"), editor->text());
    // An empty path leaves the field alone. The cut at 256 matches the field's own limit.
    if (!p.isEmpty()) editor->setText(p.left(256));
  });
  job_nest = check("ｼﾞｮﾌﾞ情報をﾈｽﾄ(&J):");
  detail_nest = check("詳細情報をﾈｽﾄ(&N):");
  g->addWidget(job_nest, row++, 0);
  g->addWidget(detail_nest, row++, 0);
  vexo = check("拡張機能(&E):");
  g->addWidget(vexo, row++, 0);
  // The box is hidden rather than left out, so form() and setForm() can use the pointer without a
  // null test; both also mask its value with ex_use_.
  if (!ex_use_) vexo->hide();
  font_button = new QPushButton(Ux("フォント"), show);
  font_button->setAutoDefault(false);
  g->addWidget(font_button, row++, 0);
  connect(font_button, &QPushButton::clicked, this, [this] {
    QFontDialog d(font_.family().isEmpty() ? Fixed() : font_, this);
    d.setOptions(QFontDialog::MonospacedFonts | QFontDialog::DontUseNativeDialog);
    if (effects_.RunDialog(d) == QDialog::Accepted) {
      font_ = d.selectedFont();
      font_picked_ = true;
    }
  });
  tabs->addTab(show, Ux("表示"));

  auto* gantt = new QWidget(tabs);
  auto* gg = new QGridLayout(gantt);
  hour_on = new QCheckBox(Ux("指定する(&O):"), gantt);
  hour = new QLineEdit(gantt);
  hour->setMaxLength(2);
  gg->addWidget(hour_on, 0, 0);
  gg->addWidget(hour, 0, 1);
  gg->addWidget(new QLabel(Ux("時"), gantt), 0, 2);
  narrow = new QRadioButton(Ux("狭い(&S)"), gantt);
  wide = new QRadioButton(Ux("広い(&W):"), gantt);
  gg->addWidget(narrow, 1, 0);
  gg->addWidget(wide, 1, 1);
  tabs->addTab(gantt, Ux("ｶﾞﾝﾄﾁｬｰﾄ"));

  auto* buttons = new QHBoxLayout;
  v->addLayout(buttons);
  QPushButton* ok = Button(this, buttons, "OK");
  ok->setDefault(true);
  QPushButton* cancel = Button(this, buttons, "ｷｬﾝｾﾙ");
  QPushButton* reg = Button(this, buttons, "登録");
  QPushButton* def = Button(this, buttons, "既定値");
  connect(ok, &QPushButton::clicked, this, [this] { Ok(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(reg, &QPushButton::clicked, this, [this] { Register(); });
  connect(def, &QPushButton::clicked, this, [this] { Defaults(); });

  // The six boxes share one handler that reads the form after the toggle, adjusts it and writes it
  // all back. setForm() blocks the signals of exactly these boxes, so a box added here needs a
  // blocker there too.
  for (QCheckBox* c : {update, start_day_on, run_mac, edit_sel, job_nest, hour_on})
    connect(c, &QCheckBox::toggled, this, [this, c](bool on) {
      EnvForm f = form();
      if (c == update && !on) UncheckAutoUpdate(&f);
      // With 7 stored and 30 typed, clearing the box shows 7 again. The editor path works the
      // other way round and comes back when its box is ticked.
      if (c == start_day_on && !on) f.start_day = std::to_string(stored_days_);
      if (c == edit_sel && on) f.edit = stored_edit_;
      if (c == job_nest) SetJobNest(&f, on);
      setForm(f);
    });
  setForm(EnvFormOf(settings));
  gui::CenterOnScreen(this);
}

EnvForm EnvDialog::form() const {
  EnvForm f;
  f.update_mode = update->isChecked();
  f.auto_sec = Text(seconds);
  f.start_day_mode = start_day_on->isChecked();
  f.start_day = Text(days);
  f.run_dir = run_dir->isChecked();
  f.run_mac = run_mac->isChecked();
  f.mac_name = ToCp(queue->text().trimmed());
  f.tool_bar = tool_bar->isChecked();
  f.stat_bar = stat_bar->isChecked();
  f.update_color = colour->currentIndex();
  f.update_type = type->currentIndex();
  f.edit_sel = edit_sel->isChecked();
  f.edit = ToCp(editor->text());
  f.job_nest = job_nest->isChecked();
  // Nested details count only together with nested jobs, so a leftover tick on the disabled box
  // reads as false.
  f.detail_nest = f.job_nest && detail_nest->isChecked();
  f.vexo = ex_use_ && vexo->isChecked();
  f.org_time_mode = hour_on->isChecked();
  f.org_time = Text(hour);
  f.ruler_type = narrow->isChecked() ? 0 : 1;
  return f;
}

void EnvDialog::setForm(const EnvForm& f) {
  // The blockers last until the function returns. Without them a setChecked() could start the
  // toggle handler, which would read half-filled widgets and call setForm() again. As the handlers
  // stay silent, Enable() must be called explicitly at the end.
  const QSignalBlocker b1(update), b2(start_day_on), b3(run_mac), b4(edit_sel), b5(job_nest), b6(hour_on);
  update->setChecked(f.update_mode);
  seconds->setText(QString::fromStdString(f.auto_sec));
  start_day_on->setChecked(f.start_day_mode);
  days->setText(QString::fromStdString(f.start_day));
  run_dir->setChecked(f.run_dir);
  run_mac->setChecked(f.run_mac);
  queue->setText(Cp(f.mac_name));
  tool_bar->setChecked(f.tool_bar);
  stat_bar->setChecked(f.stat_bar);
  colour->setCurrentIndex(f.update_color);
  type->setCurrentIndex(f.update_type);
  edit_sel->setChecked(f.edit_sel);
  editor->setText(Cp(f.edit));
  job_nest->setChecked(f.job_nest);
  detail_nest->setChecked(f.job_nest && f.detail_nest);
  vexo->setChecked(ex_use_ && f.vexo);
  hour_on->setChecked(f.org_time_mode);
  hour->setText(QString::fromStdString(f.org_time));
  narrow->setChecked(f.ruler_type == 0);
  // Both buttons are set because Qt ignores unchecking the checked button of an exclusive group;
  // going from narrow to wide happens on this line.
  wide->setChecked(f.ruler_type != 0);
  Enable();
}

// Disabled fields keep their text, and form() still returns it.
void EnvDialog::Enable() {
  seconds->setEnabled(update->isChecked());
  days->setEnabled(start_day_on->isChecked());
  queue->setEnabled(run_mac->isChecked());
  queue_browse->setEnabled(run_mac->isChecked());
  editor->setEnabled(edit_sel->isChecked());
  editor_browse->setEnabled(edit_sel->isChecked());
  detail_nest->setEnabled(job_nest->isChecked());
  hour->setEnabled(hour_on->isChecked());
}

// Returns the code of CheckEnvForm(), where 0 lets the callers go on. A code above 1 shows its
// message, opens the tab concerned and selects the field; a code of 1 stops the callers without a
// message.
int EnvDialog::Check() {
  int tab = -1;
  const int m = CheckEnvForm(form(), ranges_, &tab);
  if (m > 1) {
    Message(effects_, this, m);
    tabs->setCurrentIndex(tab);
    // Code 160 points to the seconds and 161 to the days; other codes above 1 go to the hour.
    QLineEdit* field = m == 160 ? seconds : m == 161 ? days : hour;
    field->setFocus();
    field->selectAll();
  }
  return m;
}

bool EnvDialog::Ok() {
  if (Check() != 0) return false;
  // Stored before accept(), so that code reacting to the dialog's finish already sees the new
  // values.
  accepted_ = form();
  // A picked font is written and made current only after OK.
  if (font_picked_ && !watch_.empty()) WriteFontSettings(font_, watch_);
  accept();
  return true;
}

// The dialog stays open and accepted_ is not touched. False can come from a failed check or from
// the writing.
bool EnvDialog::Register() {
  if (Check() != 0) return false;
  return RegisterEnvForm(form(), ex_use_, watch_);
}

// Only the widgets change; nothing is kept or written until Ok() or Register() runs.
void EnvDialog::Defaults() { setForm(EnvDefaults(watch_)); }

// Leaves the same state as an accepted font dialog, so a later Ok() writes this font.
void EnvDialog::setPickedFont(const QFont& f) {
  font_ = f;
  font_picked_ = true;
}

// A font set in points has no pixel size (Qt returns -1), so its height is worked out at 96 dots
// per inch and rounded: 10 points give 13.33, plus 0.5 is 13.83, cut to 13 and stored as -13. A
// font set to 16 pixels is stored as -16.
bool WriteFontSettings(const QFont& f, const std::string& watch_file) {
  FontRecord r;
  r.face = ToCp(f.family());
  // Character height in pixels as a negative height, as the record keeps it.
  r.height = -(f.pixelSize() > 0 ? f.pixelSize() : static_cast<int>(f.pointSizeF() * 96 / 72 + 0.5));
  // Weights are reduced to two values, so a light font is recorded as 400.
  r.weight = f.bold() ? 700 : 400;
  r.italic = f.italic();
  r.underline = f.underline();
  r.strike_out = f.strikeOut();
  return WriteFontRecord(r, watch_file);
}

}  // namespace monitor
