/*
 * Prepares the suite's shared QApplication for GUI tests, saves widget pictures and waits on the
 * event loop. Both savers go through GrabToPng and differ only in the folder.
 */
#include "platform/gui/testing/gui_testing.h"

#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QTranslator>
#include <QWidget>

#include "platform/gui/access_keys.h"
#include "platform/gui/application.h"
#include "platform/gui/file_dialogs.h"
#include "platform/gui/gui.h"

namespace platform::gui::testing {

QApplication& App() {
  QApplication& app = tvtest::TestApp();
  static std::unique_ptr<QTranslator> japanese;
  // Qt does not own an installed translator, so the static pointer keeps it alive after this call.
  if (!japanese) LoadQtJapanese(app, &japanese);
  // As the programs' GuiApplication does.
  GiveLabelsTheirFieldsOnShow(app);
  FitFileDialogsOnShow(app);
  return app;
}

QString ScreenshotFolder() { return tvtest::ScreenshotDir(); }

bool SaveScreenshot(QWidget* widget, const QString& name) {
  return GrabToPng(widget, ScreenshotFolder() + "/" + name + ".png");
}

QString FirstHourFolder() {
  QDir d(ScreenshotFolder() + "/first-hour");
  d.mkpath(".");
  return d.absolutePath();
}

bool SaveFirstHourShot(QWidget* widget, const QString& name) {
  return GrabToPng(widget, FirstHourFolder() + "/" + name + ".png");
}

bool Eventually(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    // At the timeout pred runs twice in a row, so it must bear repeated calls.
    if (t.elapsed() > ms) return pred();
    // The 20 ms cap brings control back to pred and the clock even under a steady stream of
    // events.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace platform::gui::testing
