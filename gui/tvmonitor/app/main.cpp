// tvmonitor: the job monitor. "-SERVER name" chooses the server (else
// TAVO.INI's SERVER_NAME); the settings files lie beside the program.
#include <pwd.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include "gui/tvmonitor/app/monitor_window.h"
#include "gui/tvmonitor/core/last_word.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/netapi/netapi.h"

namespace {

std::string ProgramFolder(const char* argv0) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv0);
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
}

std::string ComputerName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h = host;
  if (const auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  for (char& c : h) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return h.substr(0, 15);
}

// The operator is told why the monitor ends in a box, where there is a
// display to show it on and the end comes on the window's own thread; the
// box closes itself after a while so that the end is never held up.
void ShowLastWord(const std::string& why) {
  if (qApp == nullptr || QThread::currentThread() != qApp->thread()) return;
  const QString platform = QGuiApplication::platformName();
  if (platform == "offscreen" || platform == "minimal") return;
  QMessageBox box(QMessageBox::Critical, "tvmonitor",
                  QString::fromUtf8("ジョブモニタを終了します。\n") + QString::fromUtf8(why.c_str()));
  QTimer::singleShot(60000, &box, &QMessageBox::reject);
  box.exec();
}

// An exception out of an event's handler: the program's state is not known
// any more, so it ends, saying why.
void OnEscape(const char* what) {
  monitor::SayLastWord(std::string("tvmonitor ends on an exception out of an event's handler") +
                       (what != nullptr && *what != '\0' ? std::string(": ") + what : std::string()));
  ::_exit(1);
}

QtMessageHandler g_qt_handler = nullptr;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) monitor::SayLastWord("tvmonitor ends on a fatal Qt error: " + text.toStdString());
  if (g_qt_handler != nullptr) g_qt_handler(type, context, text);
}

}  // namespace

int main(int argc, char** argv) {
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  // Output and hidden-job files on this machine's shares.
  platform::InstallShareResolver();
  const std::string folder = ProgramFolder(argv[0]);
  // "-SERVER" anywhere on the line, the name after optional blanks; the
  // suite's other spellings of the switch are taken too.
  std::string named = monitor::ServerOfCommandLine(argc, argv);
  if (named.empty()) named = app.switches().server;
  monitor::MonitorSettings settings = monitor::LoadSettings(folder, named);
  // However the monitor ends, its trace and standard error say why.
  monitor::InstallLastWords(settings.folder.empty() ? std::string() : settings.folder + "TVMONITOR.LOG", &ShowLastWord);
  app.app().set_escape_hook(&OnEscape);
  g_qt_handler = qInstallMessageHandler(&OnQtMessage);
  // A locked or missing settings file, a bad column set (the defaults), or
  // no server named: the window says so once it is shown; without a server
  // the frame stays disconnected until the settings name one and the user
  // connects again.
  const bool no_server = settings.server.empty();
  monitor::SessionOptions o;
  o.server = settings.server;
  o.rights_server = settings.rights_server.empty() ? settings.server : settings.rights_server;
  const passwd* pw = ::getpwuid(::geteuid());
  o.user = pw ? pw->pw_name : "";
  o.computer = ComputerName();
  o.timeout_ms = static_cast<monitor::DWORD>(settings.timeout_ms());
  o.busy_retries = settings.busy_retries;
  o.start_day_mode = settings.start_day_mode;
  o.start_day = settings.start_day;
  monitor::MonitorWindow w(settings, o, monitor::MakeGatewayChannel(), effects);
  w.show();
  if (!no_server) QTimer::singleShot(0, &w, [&w] { w.StartJobPoll(true); });
  const int code = app.exec();
  monitor::NoteNormalEnd(code);
  return code;
}
