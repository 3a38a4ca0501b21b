#include "platform/gui/application.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "platform/gui/access_keys.h"
#include "platform/gui/file_dialogs.h"
#include "platform/hostlink/transport.h"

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

GuiApplication::GuiApplication(int& argc, char** argv)
    : app_(argc, argv), switches_(ParseSwitches(argc, argv)) {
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
