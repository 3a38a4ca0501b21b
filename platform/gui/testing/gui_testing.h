// What the suite's GUI tests share: the one QApplication of a test
// program (offscreen unless QT_QPA_PLATFORM names another, such as xcb
// under Xvfb; Qt's texts in Japanese), screenshots written as PNG files to
// the build folder's screenshots/ for a person to look at, and a wait that
// keeps the event loop running.
//
// A test that wants a real X server too is registered a second time under
// Xvfb with tv_gui_xvfb_test() (cmake/tavo.cmake).
#pragma once

#include <functional>

#include <QString>

#include "tests/support/qt_app.h"

class QWidget;

namespace platform::gui::testing {

// The application (made on first use, destroyed before the process ends).
QApplication& App();
// <build>/screenshots, made when missing.
QString ScreenshotFolder();
// The widget's picture as <build>/screenshots/<name>.png; false when it
// could not be written.
bool SaveScreenshot(QWidget* widget, const QString& name);
// <build>/screenshots/first-hour, made when missing: each GUI as it first
// opens on a fresh instance (made as scripts/instance makes one), the
// pictures the README's first hour shows.
QString FirstHourFolder();
// The widget's picture as <build>/screenshots/first-hour/<name>.png.
bool SaveFirstHourShot(QWidget* widget, const QString& name);
// Runs the event loop until pred holds or ms have passed; pred's last value.
bool Eventually(const std::function<bool()>& pred, int ms = 10000);

}  // namespace platform::gui::testing
