// tvlauncher [-SERVER name]: the bar of the suite's GUIs for one server.
#include <QCursor>

#include "gui/tvlauncher/bar_window.h"
#include "gui/tvlauncher/startup.h"
#include "libs/common/clientpipe/session.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"

int main(int argc, char** argv) {
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  std::string line;
  // The arguments are joined with single spaces, as RunStartup takes one line: "-SERVER" and
  // "SRV01" become "-SERVER SRV01".
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  launcher::StartupState state;
  launcher::StartupHooks hooks;
  hooks.channels = [] { return clientpipe::MakeGatewayChannel(); };
  hooks.show = [&effects](const launcher::Message& m) { launcher::ShowLauncherMessage(effects, nullptr, m); };
  // Read before the startup, so the bar opens where the pointer was at launch, however long the
  // startup takes.
  const QPoint start = QCursor::pos();
  // A startup that returns false ends the program without a bar.
  if (!launcher::RunStartup(line, hooks, &state)) return 0;
  launcher::BarWindow bar(std::move(state), effects, start.x(), start.y());
  bar.show();
  return app.exec();
}
