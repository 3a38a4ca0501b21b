// The file and folder pickers of tvboxcommon: the system's dialogs, the
// chosen path in its network form.
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QStringList>

#include <string>

#include "gui/boxes/tvboxcommon/tvboxcommon.h"
#include "gui/boxes/tvboxcommon/tvboxcommon_exports.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"

#define TVBOXCOMMON_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using platform::gui::FromCp932;

// "desc\0pattern\0...\0\0" as Qt's filters: the description shown as
// given, its patterns after it for Qt to match ("*.*", every file, is
// "*" here: a name needs no dot). The dialog hides those patterns.
QStringList Filters(const char* filter) {
  QStringList out;
  if (filter == nullptr) return out;
  for (const char* p = filter; *p;) {
    const QString desc = FromCp932(p);
    p += std::char_traits<char>::length(p) + 1;
    if (*p == '\0') break;
    const QString pat = FromCp932(p);
    p += std::char_traits<char>::length(p) + 1;
    QStringList pats = pat.split(';', Qt::SkipEmptyParts);
    for (QString& x : pats)
      if (x == "*.*") x = "*";
    out << desc + " (" + pats.join(' ') + ")";
  }
  return out;
}

QString CurrentFolder() {
  char buf[256] = {};
  return ::getcwd(buf, 255) ? FromCp932(buf) : QString();
}

std::int32_t PickFile(std::string* path, const QStringList& filters) {
  if (path == nullptr) return 1;
  QFileDialog dialog(QApplication::activeWindow(), QStringLiteral("ファイル指定"), CurrentFolder());
  // An open dialog that takes a typed name as it stands: a box may name a
  // file its job has yet to make.
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  // Behind the library's C exports: the process's effects run the dialog.
  if (platform::gui::Effects::Process().RunDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return 1;
  const std::optional<std::string> exact =
      platform::gui::ChosenPath(dialog.parentWidget(), dialog.selectedFiles().first());
  if (!exact) return 1;
  const std::string chosen = tvbox::ToNetworkPath(*exact);
  if (chosen.size() > 256) return 2;
  *path = chosen;
  return 0;
}

}  // namespace

TVBOXCOMMON_EXPORT std::int32_t RefBtnProcFile(std::string* path, const char* filter) {
  return PickFile(path, Filters(filter));
}

TVBOXCOMMON_EXPORT std::int32_t RefBtnProc(std::string* path) {
  return PickFile(path, {QStringLiteral("すべてのﾌｧｲﾙ(*.*) (*)")});
}

TVBOXCOMMON_EXPORT std::int32_t RefBtnProcDir(QWidget* owner, std::string* path) {
  if (path == nullptr) return 1;
  QFileDialog dialog(owner, QString(), CurrentFolder());
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  if (platform::gui::Effects::Process().RunDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    path->clear();
    return 1;
  }
  const std::optional<std::string> exact = platform::gui::ChosenPath(owner, dialog.selectedFiles().first());
  if (!exact) {
    path->clear();
    return 1;
  }
  const std::string& chosen = *exact;
  *path = chosen.empty() ? chosen : tvbox::ToNetworkPath(chosen);
  return path->size() > 256 ? 2 : 0;
}
