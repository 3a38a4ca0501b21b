// tvpanelgui: the business menu. "-Server NAME" (or "-S") chooses the
// server, a menu file may follow; the settings files lie beside the program.
#include <pwd.h>
#include <unistd.h>

#include <QStringList>

#include "panel/app/panel_window.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/netapi/netapi.h"

namespace {

// Uses the running program's real path, so a start through a link or the search path still finds
// the settings; argv0 serves only if the link cannot be read. The result ends in '/'.
std::string ProgramFolder(const char* argv0) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv0);
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
}

// Cuts the host name at its first dot, then to 15 characters: "node7.lan" becomes "NODE7".
std::string ComputerName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h = host;
  if (const auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  for (char& c : h) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return h.substr(0, 15);
}

}  // namespace

int main(int argc, char** argv) {
  // The whole command line, as one text.
  std::string line;
  // Joined before the application object exists, because Qt removes its own options from argc and
  // argv. The shell's quotes are gone by now, but a menu path with blanks survives, since
  // ParseCommandLine takes the whole rest of the line.
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  platform::InstallShareResolver();
  panel::PanelStart start;
  start.settings = panel::LoadSettings(ProgramFolder(argv[0]));
  start.command_line = panel::ParseCommandLine(line);
  const passwd* pw = ::getpwuid(::getuid());
  start.user = pw ? pw->pw_name : "";
  start.computer = ComputerName();
  start.channel = [] { return clientpipe::MakeGatewayChannel(); };
  start.hooks = panel::PanelHooks::Desktop();
  // effects is declared before the window and so outlives it.
  panel::PanelWindow w(std::move(start), effects);
  w.show();
  w.Start();
  return app.exec();
}
