// tvevsvcenv [/S[ERVER] name] [/V[ERSION]] [/?]: the settings utility of
// the event manager service of one server.
#include <QApplication>

#include <memory>

#include "gui/tvevsvcenv/evsvcenv.h"
#include "gui/tvevsvcenv/evsvcenv_host.h"
#include "gui/tvevsvcenv/evsvcenv_window.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/hostlink/transport.h"
#include "platform/netapi/netapi.h"

int main(int argc, char** argv) {
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  // Another server's registry and files go through its hostd; this
  // machine's shares resolve to their folders.
  hostd::InstallRemoteTransports();
  platform::InstallShareResolver();
  std::vector<std::string> args(argv + 1, argv + argc);
  const evsvcenv::CommandLine line = evsvcenv::ParseCommandLine(args);
  evsvcenv::QtUi ui(effects, nullptr);
  if (line.error) {
    ui.Show(121);
    return 0;
  }
  if (line.help || line.version) {
    std::unique_ptr<QDialog> d(line.help ? evsvcenv::MakeHelpDialog(nullptr) : evsvcenv::MakeVersionDialog(nullptr));
    effects.RunDialog(*d);
    return 0;
  }
  evsvcenv::SystemHost host;
  evsvcenv::RunUtility(host, effects, line.server);
  return 0;
}
