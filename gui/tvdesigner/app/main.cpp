// tvdesigner: the job-net designer. "-Server name" (or "-Sname") chooses
// the server, else TAVO.INI's SERVER_NAME; the rest of the command line is
// a job net to open. TAVODESIGN.INI lies beside the program.
#include <unistd.h>

#include <cstring>

#include <QDir>
#include <QFileDialog>
#include <QStringList>

#include "gui/tvdesigner/app/designer_window.h"
#include "gui/tvdesigner/app/file_choosers.h"
#include "gui/tvdesigner/ui/dialogs/computer_dialog.h"
#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "libs/tvdialogs/file_pickers.h"
#include "libs/tvdialogs/queue_dialog.h"
#include "libs/tvnetconv/tvnetconv.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"

namespace {

std::string ProgramPath(const char* argv0) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv0);
}

}  // namespace

int main(int argc, char** argv) {
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  const std::string program = ProgramPath(argv[0]);
  const std::string folder = program.substr(0, program.find_last_of('/') + 1);
  const std::string ini = folder + "TAVODESIGN.INI";
  designer::DesignerHelpFile() = QString::fromStdString(folder + "TAVO.CHM");
  designer::DesignerSettings settings = designer::LoadDesignerSettings(ini);
  if (int m = settings.LimitMessage()) {
    effects.ShowMessage(nullptr, designer::DesignerMessage(m));
    return 1;
  }
  QStringList rest = app.app().arguments().mid(1);
  designer::DesignerCommandLine line = designer::ReadDesignerArguments(effects, rest);
  const std::string installServer = designer::ReadSuiteServerName(folder + "TAVO.INI");
  const std::string server = line.server.empty() ? installServer : line.server;
  // The box dialogs' choosers: the client library's pickers, and the queue
  // list of the working server.
  designer::DesktopPickers pickers(effects, server, installServer);

  designer::FileOptions files;
  files.tempFolder = QDir::tempPath().toStdString();
  files.convert = [](void* owner, const char* csv, const char* jnt, int one, int mode) {
    return static_cast<int>(TvConvertJNT(owner, csv, jnt, one, mode));
  };
  designer::DesignerWindow* window = nullptr;
  designer::DesignerWindow::Hooks hooks;
  hooks.programPath = program;
  hooks.pickers = &pickers;
  hooks.chooseOpen = [&window, &pickers](int kind, std::string* path) {
    return designer::BrowseOpenFile(pickers, window, kind, path);
  };
  hooks.chooseSave = [&window, &effects](int form, const std::string& dir, const std::string& name, std::string* path) {
    return designer::BrowseSaveFile(window, effects, dir, name, form, path);
  };
  hooks.choosePdf = [&window, &effects](std::string* path) {
    QFileDialog d(window, QStringLiteral("印刷"));
    d.setOption(QFileDialog::DontUseNativeDialog);
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setNameFilter(QStringLiteral("PDF (*.pdf)"));
    d.setDefaultSuffix(QStringLiteral("pdf"));
    if (effects.RunDialog(d) != QDialog::Accepted || d.selectedFiles().isEmpty()) return false;
    *path = d.selectedFiles().front().toStdString();
    return true;
  };
  designer::DesignerWindow w(settings, ini, files, effects, hooks);
  window = &w;
  w.show();
  // A net named on the command line that cannot be read leaves a new one.
  if (!line.path.empty()) w.OpenAtStart(line.path);
  return app.exec();
}
