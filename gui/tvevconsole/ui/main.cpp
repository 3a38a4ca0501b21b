// tvevconsole: the event manager console. "-SERVER name" connects to that
// server at once; otherwise the connection dialog asks, offering the last
// one used.
#include <pwd.h>
#include <unistd.h>
#include <cstdio>

#include <QTimer>

#include "gui/tvevconsole/ui/main_frame.h"
#include "platform/base/machine.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/gui/settings_binder.h"
#include "platform/text/text.h"

int main(int argc, char** argv) {
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  std::vector<std::string> args;
  for (const QString& a : QCoreApplication::arguments().mid(1)) args.push_back(platform::gui::ToCp932(a));
  std::string server;
  if (!evconsole::ParseArguments(args, &server)) {
    std::fprintf(stderr, "usage: tvevconsole [-SERVER name]\n");
    return 1;
  }
  evconsole::FrameOptions o;
  // Without the user's logon name or this computer's name no request can
  // be made: the console ends at once, before it reads, traces or binds
  // anything, and says nothing.
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_name || !*pw->pw_name) return 1;
  o.me.user = pw->pw_name;
  o.me.computer = platform::ComputerName().substr(0, 15);
  if (o.me.computer.empty()) return 1;
  evconsole::EffectsPrompts start_prompts(effects);
  evconsole::CDLLProc host(start_prompts);
  // The icon cache of the application: binding puts every plug-in's first
  // icon into it.
  evconsole::CMapIconRes icons;
  evconsole::BindIcons(host, icons);
  // The console's settings (with the trace switch) first, then the
  // plug-ins, the socket library and the record libraries must all bind;
  // each failure has shown its message.
  auto read_settings = [&](int* trace_switch) {
    o.settings_file = host.ModuleDir() + "tvevconsole.ini";
    if (!o.settings.Load(o.settings_file)) {
      start_prompts.Show(platform::gui::ToCp932(QStringLiteral("初期化ファイルの読み込みに失敗しました")),
                         evconsole::MessageKind::Error, evconsole::Buttons::Ok);
      return false;
    }
    *trace_switch = o.settings.trace;
    return true;
  };
  if (!host.Start(read_settings)) return 1;
  // The suite's folder, where its client library and settings file are.
  if (!host.InitSuitePaths()) return 1;
  const std::string suite = platform::gui::SettingsBinder(host.SuiteIniPath()).Text("Control", "SERVER_NAME", "", 15);
  o.me.rights_server = suite.empty() ? o.me.computer : suite;
  o.transport = host.SocketTransport();
  o.arg_server = server;
  o.icons = &icons;

  evconsole::CMainFrame frame(host, effects, o);
  frame.show();
  // Once the window shows: the command line's server, else the connection
  // dialog; without a connection the console ends.
  QTimer::singleShot(0, &frame, [&] {
    if (!frame.ConnectServer(server)) frame.close();
  });
  return app.exec();
}
