// tvevsvcenv [/S[ERVER] name] [/V[ERSION]] [/?]: the settings utility of
// the event manager service of one server.
#include <QApplication>
#include <QFileDialog>

#include <memory>

#include "launcher/evsvcenv.h"
#include "launcher/evsvcenv_host.h"
#include "launcher/evsvcenv_window.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/hostlink/transport.h"
#include "platform/netapi/netapi.h"
#include "platform/sync/sync.h"

// Each path returns 0, so the exit code does not tell a refused or cancelled run from a finished
// one.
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
  // Tested before help and version, so a faulty line gets message 121 even if it also asks for
  // either.
  if (line.error) {
    ui.Show(121);
    return 0;
  }
  if (line.help || line.version) {
    // Help wins when both are asked for. The dialog has no parent, so the unique_ptr must delete
    // it.
    std::unique_ptr<QDialog> d(line.help ? evsvcenv::MakeHelpDialog(nullptr) : evsvcenv::MakeVersionDialog(nullptr));
    effects.RunDialog(*d);
    return 0;
  }
  evsvcenv::SystemHost host;
  evsvcenv::ServerSelectDialog select(host, effects, line.server);
  if (effects.RunDialog(select) != QDialog::Accepted) return 0;
  const evsvcenv::Selection s = select.selection();

  // One utility per server at a time.
  platform::Mutex lock;
  // The lock needs the chosen server's name, so it follows the selection, and it precedes
  // OpenSettings so that a second utility stops before opening the settings.
  if (!evsvcenv::LockServer(s.server, &lock)) {
    ui.Show(103);
    return 0;
  }
  evsvcenv::Location where;
  evsvcenv::Settings settings;
  // Paths are CP932 outside Qt, hence the conversion both ways. An empty string means that no file
  // was chosen.
  const auto pick = [&effects](const std::string& start) {
    QFileDialog picker(nullptr, "設定ファイル指定", platform::gui::FromCp932(start));
    picker.setNameFilters({"INIﾌｧｲﾙ (*.ini)", "すべてのﾌｧｲﾙ (*)"});
    picker.selectFile("tvevsvc.ini");
    picker.setFileMode(QFileDialog::ExistingFile);
    if (effects.RunDialog(picker) != QDialog::Accepted || picker.selectedFiles().isEmpty()) return std::string();
    return platform::gui::ToCp932(picker.selectedFiles().first());
  };
  if (evsvcenv::OpenSettings(host, ui, s, pick, &where, &settings)) {
    evsvcenv::SettingsForm form(s, where, settings);
    // A form that closes at once gets no dialog; otherwise the form is moved into it and must not
    // be used here afterwards.
    if (!form.closes_at_once()) {
      evsvcenv::SettingsDialog dialog(host, effects, std::move(form));
      effects.RunDialog(dialog);
    }
  }
  // Reached also when OpenSettings fails; the settings dialog is already destroyed by then.
  lock.Release();
  return 0;
}
