// The one QApplication of a GUI test program, on the offscreen platform
// unless the run names another (QT_QPA_PLATFORM), made by the first test
// that needs it and destroyed before the process exits: Qt must not be torn
// down by static destructors. Screenshots go to the build folder's
// screenshots/ beside bin/.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QString>

namespace tvtest {

namespace qt_app_detail {

inline QApplication* g_app = nullptr;

class Environment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_app;
    g_app = nullptr;
  }
};

inline const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace qt_app_detail

inline QApplication& TestApp() {
  static int argc = 1;
  static char name[] = "tavo_gui_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (qt_app_detail::g_app == nullptr) qt_app_detail::g_app = new QApplication(argc, argv);
  return *qt_app_detail::g_app;
}

inline QString ScreenshotDir() {
  const char* bin = std::getenv("TAVO_BIN_DIR");
  QDir d(QString(bin != nullptr ? bin : ".") + "/../screenshots");
  d.mkpath(".");
  return d.absolutePath();
}

}  // namespace tvtest
