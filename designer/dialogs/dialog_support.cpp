#include "designer/dialogs/dialog_support.h"

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>

#include "designer/dialogs/designer_messages.h"

namespace designer {

bool ShowDesignerMessage(platform::gui::Effects& effects, QWidget* owner, int number) {
  return platform::gui::NumberedMessage::Accepted(effects.ShowMessage(owner, DesignerMessage(number)));
}

int StoreAskingForReversedRange(platform::gui::Effects& effects, QWidget* owner,
                                const std::function<int(bool)>& store) {
  int m = store(false);
  if (m == 670) {
    if (!ShowDesignerMessage(effects, owner, 670)) return m;
    m = store(true);
  }
  if (m != 0) ShowDesignerMessage(effects, owner, m);
  return m;
}

QLineEdit* TextField(QWidget* parent, const std::string& cp932, int max) {
  auto* e = new QLineEdit(platform::gui::FromCp932(cp932), parent);
  e->setMaxLength(max);
  return e;
}

void PlaceSmallDialog(QDialog& dialog) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect s = screen->availableGeometry();
  QSize d = dialog.sizeHint();
  int left = ((s.width() - d.width()) / 2 + 4) / 8 * 8;
  dialog.move(std::max(0, left), std::max(0, (s.height() - d.height()) / 2));
}

}  // namespace designer
