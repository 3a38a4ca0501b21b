#include "platform/gui/pickers.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QStringList>

#include "platform/gui/file_dialogs.h"
#include "platform/gui/gui.h"

namespace platform::gui {

std::string QtNameFilter(const FileFilter& filter) {
  QString label = QString::fromUtf8(filter.label);
  const int open = label.lastIndexOf('(');
  if (open > 0 && label.endsWith(')')) label = label.left(open);
  QStringList qt;
  for (const QString& p : FromCp932(filter.patterns).split(';', Qt::SkipEmptyParts))
    qt << (p.trimmed() == "*.*" ? QStringLiteral("*") : p.trimmed());
  return (label.trimmed() + " (" + qt.join(' ') + ")").toStdString();
}

void SetUpFileDialog(QFileDialog& dialog, const FileRequest& request, bool save) {
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setWindowTitle(QString::fromUtf8(request.caption));
  QStringList filters;
  for (const FileFilter& f : request.filters) filters << QString::fromStdString(QtNameFilter(f));
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    if (request.filter_index >= 0 && request.filter_index < filters.size())
      dialog.selectNameFilter(filters[request.filter_index]);
  }
  if (!request.default_suffix.empty()) dialog.setDefaultSuffix(QString::fromStdString(request.default_suffix));
  if (!request.start.empty()) {
    const QString start = FromCp932(request.start);
    if (QFileInfo(start).isDir())
      dialog.setDirectory(start);
    else
      dialog.selectFile(start);
  }
  FitFileDialog(&dialog);
}

std::optional<std::string> DesktopPickers::OpenFile(const FileRequest& request) {
  QFileDialog d(request.owner);
  SetUpFileDialog(d, request, false);
  if (on_open) on_open(&d);
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return ToCp932(d.selectedFiles().front());
}

std::optional<std::string> DesktopPickers::SaveFile(const FileRequest& request) {
  QFileDialog d(request.owner);
  SetUpFileDialog(d, request, true);
  if (on_open) on_open(&d);
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return ToCp932(d.selectedFiles().front());
}

std::optional<std::string> DesktopPickers::Folder(const FolderRequest& request) {
  QFileDialog d(request.owner, QString::fromUtf8(request.caption), FromCp932(request.start));
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setFileMode(QFileDialog::Directory);
  d.setOption(QFileDialog::ShowDirsOnly);
  if (on_open) on_open(&d);
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return ToCp932(d.selectedFiles().front());
}

std::optional<std::string> DesktopPickers::Item(const ItemRequest& request) {
  QInputDialog d(request.owner);
  d.setWindowTitle(QString::fromUtf8(request.caption));
  d.setLabelText(QString::fromUtf8(request.caption));
  QStringList items;
  for (const std::string& i : request.items) items << FromCp932(i);
  d.setComboBoxItems(items);
  d.setComboBoxEditable(true);
  d.setTextValue(FromCp932(request.current));
  if (on_open) on_open(&d);
  if (d.exec() != QDialog::Accepted) return std::nullopt;
  return ToCp932(d.textValue());
}

}  // namespace platform::gui
