#include "platform/gui/application.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "platform/gui/access_keys.h"
#include "platform/gui/file_dialogs.h"
#include "platform/hostlink/transport.h"
#include "platform/text/text.h"

namespace platform::gui {

bool LoadQtJapanese(QCoreApplication& app, std::unique_ptr<QTranslator>* keep) {
  // The system's texts are Japanese whatever the desktop's language is.
  QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
  auto t = std::make_unique<QTranslator>();
  if (!t->load(QLocale(QLocale::Japanese, QLocale::Japan), "qtbase", "_",
               QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  app.installTranslator(t.get());
  *keep = std::move(t);
  return true;
}

namespace {

// Whether a local X server answers on display number `n`: its socket in
// /tmp/.X11-unix, or the abstract one of the same name.
bool LocalXServerAnswers(const std::string& n) {
  const std::string path = "/tmp/.X11-unix/X" + n;
  for (bool abstract : {false, true}) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::size_t off = abstract ? 1 : 0;
    if (path.size() + off >= sizeof a.sun_path) return true;  // not ours to judge
    std::memcpy(a.sun_path + off, path.data(), path.size());
    const socklen_t len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size() + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0;
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

// "" when the X display can be tried, else what is wrong with it.
std::string XDisplayProblem() {
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr || *d == '\0') return "DISPLAY が設定されていません";
  std::string display = d;
  // ":N[.S]" and "unix:N[.S]" are this machine's; a host's display (an ssh
  // forwarding, say) is left to Qt.
  std::string rest;
  if (display.rfind(':', 0) == 0) rest = display.substr(1);
  else if (display.rfind("unix:", 0) == 0) rest = display.substr(5);
  else return "";
  const std::string n = rest.substr(0, rest.find('.'));
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return "";
  return LocalXServerAnswers(n) ? "" : "DISPLAY=" + display + " の画面に接続できません";
}

}  // namespace

void ExitWithoutDisplay(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0) return;
  }
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  std::string platform = qpa != nullptr ? qpa : "";
  std::string problem;
  if (platform.empty()) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') return;
    problem = XDisplayProblem();
  } else if (platform.rfind("xcb", 0) == 0) {
    problem = XDisplayProblem();
  } else {
    return;  // offscreen, vnc, wayland, ...: Qt's to judge
  }
  if (problem.empty()) return;
  const char* slash = argc > 0 && argv[0] != nullptr ? std::strrchr(argv[0], '/') : nullptr;
  const std::string program = slash != nullptr ? slash + 1 : argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const std::string text =
      program + ": 画面がないためウィンドウを開けません(" + problem + ")。画面のある端末で実行してください。\n";
  std::string cp932;
  if (platform::Utf8ToCp932Nearest(text, &cp932)) platform::ConsoleWrite(stderr, cp932);
  else std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  if (hook_ == nullptr) return QApplication::notify(receiver, event);
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    hook_(e.what());
  } catch (...) {
    hook_("");
  }
  return false;
}

GuiApplication::GuiApplication(int& argc, char** argv)
    : app_((ExitWithoutDisplay(argc, argv), argc), argv), switches_(ParseSwitches(argc, argv)) {
  LoadQtJapanese(app_, &translator_);
  GiveLabelsTheirFieldsOnShow(app_);
  FitFileDialogsOnShow(app_);
  // The pipes of other machines are reached through their hostd.
  hostd::InstallRemoteTransports();
}

GuiApplication::~GuiApplication() {
  if (translator_) app_.removeTranslator(translator_.get());
}

}  // namespace platform::gui
