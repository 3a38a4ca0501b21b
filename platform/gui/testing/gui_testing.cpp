#include "platform/gui/testing/gui_testing.h"

#include <memory>

#include <QElapsedTimer>
#include <QTranslator>
#include <QWidget>

#include "platform/gui/access_keys.h"
#include "platform/gui/application.h"
#include "platform/gui/gui.h"

namespace platform::gui::testing {

QApplication& App() {
  QApplication& app = tvtest::TestApp();
  static std::unique_ptr<QTranslator> japanese;
  if (!japanese) LoadQtJapanese(app, &japanese);
  // As the programs' GuiApplication does.
  GiveLabelsTheirFieldsOnShow(app);
  return app;
}

QString ScreenshotFolder() { return tvtest::ScreenshotDir(); }

bool SaveScreenshot(QWidget* widget, const QString& name) {
  return GrabToPng(widget, ScreenshotFolder() + "/" + name + ".png");
}

bool Eventually(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace platform::gui::testing
