// tvlauncher [-SERVER name]: the bar of the suite's GUIs for one server.
#include <QApplication>
#include <QCursor>

#include "launcher/bar_window.h"
#include "launcher/startup.h"
#include "common/clientpipe/session.h"
#include "platform/hostlink/transport.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // \\SERVER\pipe\tavoCLN of another machine goes through its hostd.
  hostd::InstallRemoteTransports();
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  launcher::StartupState state;
  launcher::StartupHooks hooks;
  hooks.channels = [] { return clientpipe::MakeGatewayChannel(); };
  hooks.show = [](const launcher::Message& m) { launcher::ShowLauncherMessage(nullptr, m); };
  const QPoint start = QCursor::pos();
  if (!launcher::RunStartup(line, hooks, &state)) return 0;
  launcher::BarWindow bar(std::move(state), {}, start.x(), start.y());
  bar.show();
  return app.exec();
}
