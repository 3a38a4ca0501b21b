// tvclusterenv: the administrator's window of the cluster option: the
// failover groups the cluster library sees here, their server type and
// folders, applied through the library, and the CSV files.
#include <cstdlib>
#include <string>

#include "env_window.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/ini/ini.h"

int main(int argc, char** argv) {
  // The cluster library's connection runs GLib's default loop on a thread
  // of its own; Qt keeps to its own event dispatcher.
  ::setenv("QT_NO_GLIB", "1", 1);
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  const QString caption = QStringLiteral("TAVO/TavoTwinEnv");
  const auto error_box = [&](const QString& text) {
    effects.ShowMessage(nullptr, platform::gui::PlainMessage(caption, text, platform::gui::MessageKind::Error,
                                                             platform::gui::Buttons::Ok));
  };
  if (TvclInitialize() != 0) {
    error_box(QString::fromUtf8("仮想ｺﾝﾋﾟｭｰﾀ名一覧の取得に失敗しました。"));
    return 1;
  }
  std::string folder = QCoreApplication::applicationDirPath().toStdString();
  bool traced = platform::GetPrivateProfileInt("DEBUG", "Trace", 0, (folder + "/TVCLUSTER.INI").c_str()) != 0;
  if (traced) TvclTraceOn((folder + "/TVCLUSTER.LOG").c_str());
  tvclenv::Library lib;
  lib.set_services_manual = tvclenv::SetServicesManual;
  tvclenv::EnvDocument doc(lib);
  tvclenv::Message error;
  int rc = 1;
  if (!doc.Load(&error)) {
    error_box(platform::gui::FromCp932(error.text));
  } else {
    tvclenv::EnvWindow window(&doc, effects);
    window.resize(760, 320);
    window.show();
    rc = app.exec();
  }
  if (traced) TvclTraceOff();
  TvclUninitialize();
  return rc;
}
