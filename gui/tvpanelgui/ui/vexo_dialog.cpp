/*
 * Edits a menu's icon display, wallpaper file and top margin. The constructor fills the fields
 * from the header it is given, and nothing is written to header_ until Ok has accepted the margin
 * and the wallpaper name. Messages and help go through effects_, file picking through pickers_.
 */
#include "gui/tvpanelgui/ui/vexo_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/tvpanelgui/ui/panel_messages.h"
#include "gui/tvpanelgui/ui/select_on_focus.h"
#include "platform/gui/byte_limit.h"
#include "platform/gui/gui.h"

namespace panel {

namespace gui = platform::gui;

VexoDialog::VexoDialog(gui::Effects& effects, platform::gui::Pickers& pickers, const menufile::MenuHeader& header,
                       int margin_min, int margin_max, QWidget* parent)
    : QDialog(parent), effects_(effects), pickers_(&pickers), header_(header), min_(margin_min), max_(margin_max) {
  setWindowTitle("拡張情報設定");
  auto* g = new QGridLayout(this);
  form_.icon_display = new QCheckBox("ｱｲｺﾝ表示(&I)");
  form_.icon_display->setChecked(header.icon_display != 0);
  g->addWidget(form_.icon_display, 0, 0, 1, 3);
  form_.wallpaper = new QLineEdit(gui::FromCp932(header.wallpaper));
  form_.wallpaper->setValidator(new gui::Cp932ByteLimit(256, form_.wallpaper));  // bytes, as stored
  form_.browse = new QPushButton("参照");
  g->addWidget(new QLabel("ﾋﾞｯﾄﾏｯﾌﾟﾌｧｲﾙ(&B)："), 1, 0);
  g->addWidget(form_.wallpaper, 1, 1);
  g->addWidget(form_.browse, 1, 2);
  // The control gets 0 and max_ as its bounds; min_ is not passed to it and is enforced in Ok.
  form_.top_margin_arrows = new gui::UpDownEdit(0, max_, 3);
  form_.top_margin = form_.top_margin_arrows->edit();
  form_.top_margin->setText(QString::number(header.top_margin));
  SelectOnFocus::On(form_.wallpaper);
  SelectOnFocus::On(form_.top_margin, form_.top_margin_arrows);
  g->addWidget(new QLabel("上余白(&Y)："), 2, 0);
  g->addWidget(form_.top_margin_arrows, 2, 1);
  g->addWidget(new QLabel("ﾄﾞｯﾄ"), 2, 2);
  form_.ok = new QPushButton("OK");
  form_.cancel = new QPushButton("ｷｬﾝｾﾙ");
  form_.help = new QPushButton("ﾍﾙﾌﾟ");
  g->addWidget(form_.ok, 3, 0);
  g->addWidget(form_.cancel, 3, 1);
  g->addWidget(form_.help, 3, 2);
  connect(form_.ok, &QPushButton::clicked, this, [this] { Ok(); });
  connect(form_.cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(form_.help, &QPushButton::clicked, this, [this] { effects_.OpenHelp({PanelHelpFile(), 14328}); });
  connect(form_.browse, &QPushButton::clicked, this, [this] {
    const std::string f = PickFile(*pickers_, this, 'B', gui::ToCp932(form_.wallpaper->text()));
    // An empty result leaves the present name in place.
    if (!f.empty()) form_.wallpaper->setText(gui::FromCp932(f));
  });
  // Opened at the screen's centre (its left edge on a multiple of 8).
  platform::gui::CenterOnScreen(this);
}

// Returns 0 when the values were taken, 164 when the margin was refused and -1 when the wallpaper
// name was. After a refusal the dialog stays open and header_ is unchanged.
int VexoDialog::Ok() {
  bool ok = false;
  const int margin = form_.top_margin->text().toInt(&ok);
  // The ok flag is needed besides the range: empty text converts to 0, which would pass if min_
  // were 0.
  if (!ok || margin < min_ || margin > max_) {
    effects_.ShowMessage(this, PanelMessage(164, gui::MessageKind::Warning));
    return 164;
  }
  // The wallpaper is a file read as typed.
  if (gui::RefuseUnfaithfulField(effects_, this, PanelMessages().Caption(),
                                 {{"ﾋﾞｯﾄﾏｯﾌﾟﾌｧｲﾙ", form_.wallpaper->text()}}))
    return -1;
  // Any nonzero value ticks the box on opening but is stored back as 1, so a 5 becomes 1.
  header_.icon_display = form_.icon_display->isChecked() ? 1 : 0;
  header_.wallpaper = gui::ToCp932(form_.wallpaper->text()).substr(0, 256);
  header_.top_margin = margin;
  // Comes after the three assignments, so whoever reacts to the dialog's acceptance finds the new
  // values in header_.
  accept();
  return 0;
}

}  // namespace panel
