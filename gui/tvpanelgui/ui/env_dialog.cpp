/*
 * Edits a private copy of the [ENV] values. The constructor builds the controls with ranges from
 * the limits, and Show() copies env_ into them. The colour bars write back to env_ at each move
 * through Colour(), whereas numbers and check boxes are read only by Ok(), which checks the
 * numbers first. The settings passed in are never changed, and Cancel simply rejects the dialog.
 */
#include "gui/tvpanelgui/ui/env_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>

#include "gui/tvpanelgui/ui/panel_messages.h"
#include "gui/tvpanelgui/ui/select_on_focus.h"
#include "platform/gui/gui.h"

namespace panel {

namespace gui = platform::gui;

// Limits, values and defaults are copied into members, so the dialog does not depend on s after
// construction.
EnvDialog::EnvDialog(gui::Effects& effects, const PanelSettings& s, QWidget* parent)
    : QDialog(parent), effects_(effects), limits_(s.limits), env_(s.env), defaults_(s.env_default) {
  setWindowTitle("動作環境設定");
  auto* g = new QGridLayout(this);
  int row = 0;
  // Each helper uses the shared row counter and moves it on, so the order of the calls is the
  // order on screen.
  auto check = [&](const char* text) {
    auto* c = new QCheckBox(QString::fromUtf8(text));
    g->addWidget(c, row++, 0, 1, 3);
    return c;
  };
  form_.tool_bar = check("ﾂｰﾙﾊﾞｰ表示(&T)");
  form_.status_bar = check("ｽﾃｰﾀｽﾊﾞｰ表示(&S)");
  form_.exe_info = check("ｼﾞｮﾌﾞ起動確認(&E)");
  // Each number with its up-down arrows, ranged from the setting's lower
  // to its upper bound.
  auto number = [&](const char* label, int min, int max, gui::UpDownEdit** arrows) {
    auto* e = new gui::UpDownEdit(min, max, 3);
    *arrows = e;
    g->addWidget(new QLabel(QString::fromUtf8(label)), row, 0);
    g->addWidget(e, row, 1);
    g->addWidget(new QLabel("ﾄﾞｯﾄ"), row++, 2);
    SelectOnFocus::On(e->edit(), e);
    // Hands back the inner line edit for reading and writing the text; the arrow control goes out
    // through the pointer.
    return e->edit();
  };
  // The tate values are the vertical ones, height and vertical gap, and the yoko values the
  // horizontal ones.
  form_.height = number("ﾎﾞﾀﾝｻｲｽﾞ 高さ(&H):", limits_.size_tate_min, limits_.size_tate_max, &form_.height_arrows);
  form_.width = number("幅(&W):", limits_.size_yoko_min, limits_.size_yoko_max, &form_.width_arrows);
  form_.vgap = number("ﾎﾞﾀﾝ間隔 縦(&Y):", limits_.stance_tate_min, limits_.stance_tate_max, &form_.vgap_arrows);
  form_.hgap = number("横(&X):", limits_.stance_yoko_min, limits_.stance_yoko_max, &form_.hgap_arrows);
  form_.title = check("ﾀｲﾄﾙの改行(&C)");
  auto bar = [&](const char* label, QLabel** value) {
    auto* b = new QScrollBar(Qt::Horizontal);
    b->setRange(0, 255);
    b->setSingleStep(1);
    b->setPageStep(16);
    // A tab stop, as its label's access key leads to it; the arrow keys move it.
    b->setFocusPolicy(Qt::StrongFocus);
    *value = new QLabel;
    g->addWidget(new QLabel(QString::fromUtf8(label)), row, 0);
    g->addWidget(b, row, 1);
    g->addWidget(*value, row++, 2);
    // Colour() reads all three bars, their value labels and the sample, so no bar may move until
    // all of these exist. That holds because nothing sets a bar's value before Show() at the end
    // of the constructor.
    connect(b, &QScrollBar::valueChanged, this, [this] { Colour(); });
    return b;
  };
  g->addWidget(new QLabel("背景色"), row++, 0);
  form_.red = bar("赤(&R):", &form_.red_value);
  form_.green = bar("緑(&G):", &form_.green_value);
  form_.blue = bar("青(&B):", &form_.blue_value);
  form_.sample = new QLabel;
  form_.sample->setFixedSize(60, 24);
  form_.sample->setAutoFillBackground(true);
  g->addWidget(form_.sample, row++, 1);
  auto* buttons = new QHBoxLayout;
  form_.ok = new QPushButton("OK");
  form_.cancel = new QPushButton("ｷｬﾝｾﾙ");
  form_.defaults = new QPushButton("既定値");
  form_.help = new QPushButton("ﾍﾙﾌﾟ");
  for (QPushButton* b : {form_.ok, form_.cancel, form_.defaults, form_.help}) buttons->addWidget(b);
  g->addLayout(buttons, row, 0, 1, 3);
  connect(form_.ok, &QPushButton::clicked, this, [this] { Ok(); });
  connect(form_.cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Replaces the whole working copy, colours included, and redraws. The defaults still pass
  // through the checks in Ok() before the dialog accepts them.
  connect(form_.defaults, &QPushButton::clicked, this, [this] {
    env_ = defaults_;
    Show();
  });
  connect(form_.help, &QPushButton::clicked, this, [this] { effects_.OpenHelp({PanelHelpFile(), 14341}); });
  Show();
  // Opened at the screen's centre (its left edge on a multiple of 8).
  platform::gui::CenterOnScreen(this);
}

// Needs every control in place, so the constructor calls it after building the form.
void EnvDialog::Show() {
  // Any value other than zero checks the box; Ok() later stores plain 0 or 1.
  form_.tool_bar->setChecked(env_.tool_bar);
  form_.status_bar->setChecked(env_.status_bar);
  form_.exe_info->setChecked(env_.exe_info);
  form_.title->setChecked(env_.title);
  form_.height->setText(QString::number(env_.size_tate));
  form_.width->setText(QString::number(env_.size_yoko));
  form_.vgap->setText(QString::number(env_.stance_tate));
  form_.hgap->setText(QString::number(env_.stance_yoko));
  // All three bars move before the colour is read back from them (a bar
  // that reported its move at once would take the others' old values).
  const int rgb[] = {env_.red, env_.green, env_.blue};
  QScrollBar* bars[] = {form_.red, form_.green, form_.blue};
  for (int i = 0; i < 3; ++i) {
    // The block lasts for one pass of the loop only. As the bars stay silent meanwhile, Colour()
    // has to be called by hand afterwards to refresh the numbers and the sample.
    const QSignalBlocker quiet(bars[i]);
    bars[i]->setValue(rgb[i]);
  }
  Colour();
}

// Takes the bars as the source and brings env_, the three numbers and the sample into line with
// them.
void EnvDialog::Colour() {
  env_.red = form_.red->value();
  env_.green = form_.green->value();
  env_.blue = form_.blue->value();
  form_.red_value->setText(QString::number(env_.red));
  form_.green_value->setText(QString::number(env_.green));
  form_.blue_value->setText(QString::number(env_.blue));
  QPalette p = form_.sample->palette();
  // The sample fills its own background, so changing the Window colour of its palette is enough to
  // show the new one.
  p.setColor(QPalette::Window, QColor(env_.red, env_.green, env_.blue));
  form_.sample->setPalette(p);
}

// Gives 0 after accepting, or the message number of the first field that failed, in which case the
// dialog stays open. The order of the table decides which message appears when several fields are
// wrong: the gaps come before the sizes.
int EnvDialog::Ok() {
  struct Field {
    QLineEdit* edit;
    int min, max, message;
    int* value;
  } fields[] = {
      {form_.vgap, limits_.stance_tate_min, limits_.stance_tate_max, 162, &env_.stance_tate},
      {form_.hgap, limits_.stance_yoko_min, limits_.stance_yoko_max, 163, &env_.stance_yoko},
      {form_.height, limits_.size_tate_min, limits_.size_tate_max, 160, &env_.size_tate},
      {form_.width, limits_.size_yoko_min, limits_.size_yoko_max, 161, &env_.size_yoko},
  };
  // Every field is checked before any is stored, so a bad one leaves all four numbers in env_ as
  // they were. With limits 34 to 200, a height of 20 shows message 160 and returns it.
  for (const Field& f : fields) {
    bool ok = false;
    // Empty text or text that is no whole number clears ok, and is refused like a value out of
    // range.
    const int v = f.edit->text().toInt(&ok);
    if (!ok || v < f.min || v > f.max) {
      effects_.ShowMessage(this, PanelMessage(f.message, gui::MessageKind::Warning));
      return f.message;
    }
  }
  for (const Field& f : fields) *f.value = f.edit->text().toInt();
  env_.tool_bar = form_.tool_bar->isChecked();
  env_.status_bar = form_.status_bar->isChecked();
  env_.exe_info = form_.exe_info->isChecked();
  env_.title = form_.title->isChecked();
  // Comes last, so env_ is complete by the time the dialog reports acceptance.
  accept();
  return 0;
}

}  // namespace panel
