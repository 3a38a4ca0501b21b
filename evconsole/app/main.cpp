// tvevconsole: the event manager console. "-SERVER name" connects to that
// server at once; otherwise the console asks, offering the last one.
#include <pwd.h>
#include <unistd.h>

#include <QInputDialog>
#include <QTimer>

#include "evconsole/app/main_frame.h"
#include "platform/base/machine.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/ini/ini.h"
#include "platform/text/text.h"

int main(int argc, char** argv) {
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  evconsole::EffectsPrompts start_prompts(effects);
  evconsole::CDLLProc host(start_prompts);
  // The plug-ins, the socket library and the record libraries must all
  // bind; each failure has shown its message.
  if (!host.Start()) return 1;

  evconsole::FrameOptions o;
  o.settings_file = host.ModuleDir() + "tvevconsole.ini";
  if (!o.settings.Load(o.settings_file)) {
    start_prompts.Show(platform::gui::ToCp932(QStringLiteral("初期化ファイルの読み込みに失敗しました")), evconsole::Icon::kStop, evconsole::Ask::kOk);
    return 1;
  }
  host.OpenTrace(o.settings.trace);
  host.WriteTrace("SigDeskClient Trace Start");
  // (an ASCII line: the trace holds CP932)
  host.help_file_path = host.ModuleDir() + "tvevconsole.html";
  const passwd* pw = ::getpwuid(::getuid());
  o.me.user = pw ? pw->pw_name : "";
  o.me.computer = platform::ComputerName().substr(0, 15);
  char suite[16] = {};
  platform::GetPrivateProfileString("Control", "SERVER_NAME", "", suite, sizeof suite,
                                    (host.ModuleDir() + "TAVO.INI").c_str());
  o.me.rights_server = suite[0] ? suite : o.me.computer;
  o.transport = host.SocketTransport();

  evconsole::CMainFrame frame(host, effects, o);
  frame.show();
  std::string server = app.switches().server;
  for (char& c : server) c = char(std::toupper(static_cast<unsigned char>(c)));
  server = std::string(platform::CutToBytes(server, 15));
  QTimer::singleShot(0, &frame, [&] {
    std::string s = server;
    if (s.empty()) {
      bool ok = false;
      const QString typed = QInputDialog::getText(&frame, QStringLiteral("接続"), QStringLiteral("サーバ名"),
                                                  QLineEdit::Normal, platform::gui::FromCp932(o.settings.before_server), &ok);
      if (!ok || typed.isEmpty()) return;
      s = platform::gui::ToCp932(typed).substr(0, 15);
    }
    frame.ConnectTo(s);
  });
  return app.exec();
}
