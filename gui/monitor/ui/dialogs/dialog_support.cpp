/*
 * Sends file and folder choices through one replaceable Pickers object and hands the chosen path
 * back as a QString.
 */
#include "gui/monitor/ui/dialogs/dialog_support.h"

#include <optional>

#include "libs/api/dialogs/library_pickers.h"

namespace monitor {
namespace {
gui::Pickers* g_pickers = nullptr;
}  // namespace

gui::Pickers& MonitorPickers() { return g_pickers != nullptr ? *g_pickers : tvdialogs::TheLibraryPickers(); }

// The pointer is kept, not owned; null goes back to the library pickers.
void SetMonitorPickers(gui::Pickers* pickers) { g_pickers = pickers; }

QString PickFile(QWidget* owner, const QString& title, const QString& start, bool folder) {
  std::optional<std::string> chosen;
  if (folder) {
    chosen = MonitorPickers().Folder({owner, title.toStdString(), ToCp(start)});
  } else {
    gui::FileRequest r;
    r.owner = owner;
    r.caption = title.toStdString();
    r.start = ToCp(start);
    chosen = MonitorPickers().OpenFile(r);
  }
  // No choice comes back as a null QString.
  return chosen ? Cp(*chosen) : QString();
}

}  // namespace monitor
