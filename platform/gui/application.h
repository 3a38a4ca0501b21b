// The start of a suite GUI program: the application object with Qt's own
// texts (file, print and font dialogs, standard buttons) in Japanese like
// the program's, the remote transports through which \\HOST\pipe\x of
// another machine is reached, and the suite's command-line switches.
//
//   int main(int argc, char** argv) {
//     platform::gui::GuiApplication app(argc, argv);
//     platform::gui::DesktopEffects effects;
//     MyWindow w(app.switches(), effects);
//     w.show();
//     return app.exec();
//   }
#pragma once

#include <memory>

#include <QApplication>

#include "platform/gui/gui.h"

class QTranslator;

namespace platform::gui {

// The application object. An exception that escapes the handling of an
// event (a slot, a timer, a paint) is handed to the program's hook when it
// set one, which says why the program ends; without one it goes on as Qt
// lets it.
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  using EscapeHook = void (*)(const char* what);
  void set_escape_hook(EscapeHook hook) { hook_ = hook; }
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  EscapeHook hook_ = nullptr;
};

class GuiApplication {
 public:
  GuiApplication(int& argc, char** argv);
  ~GuiApplication();
  GuardedApplication& app() { return app_; }
  const Switches& switches() const { return switches_; }
  int exec() { return app_.exec(); }

 private:
  GuardedApplication app_;
  Switches switches_;
  std::unique_ptr<QTranslator> translator_;
};

// Ends the program with a message on standard error and exit code 1 when it
// has no display to open its windows on (no DISPLAY, or a local X display
// nobody serves), instead of Qt's abort. A platform chosen with
// QT_QPA_PLATFORM (offscreen, say) or -platform needs none. Call it before
// the QApplication is made; GuiApplication does.
void ExitWithoutDisplay(int argc, char** argv);

// Loads Qt's Japanese translations into the application (also for test
// programs); false when they are not installed.
bool LoadQtJapanese(QCoreApplication& app, std::unique_ptr<QTranslator>* keep);

}  // namespace platform::gui
