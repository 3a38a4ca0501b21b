/*
 * Answers picker requests with modal Qt dialogs. Each method builds a dialog from its request,
 * hands it to on_open if set, runs it and returns the choice, or nullopt when it is cancelled.
 * Opening and saving share SetUpFileDialog, which uses QtNameFilter for the filters. Paths and
 * items are converted from CP932 on the way in, while captions are read as UTF-8.
 */
#include "platform/gui/pickers.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QStringList>

#include "platform/gui/gui.h"

namespace platform::gui {

std::string QtNameFilter(const FileFilter& filter) {
  std::string spaced = filter.patterns;
  for (char& c : spaced)
    if (c == ';') c = ' ';
  std::string label = filter.label;
  const std::size_t at = label.find(filter.patterns);
  // Empty patterns are ruled out first because find would report them at position 0 of every
  // label. A label "Logs" with "*.log;*.txt" does not name its patterns and becomes "Logs (*.log
  // *.txt)".
  if (!filter.patterns.empty() && at != std::string::npos) return label.replace(at, filter.patterns.size(), spaced);
  return label + " (" + spaced + ")";
}

void SetUpFileDialog(QFileDialog& dialog, const FileRequest& request, bool save) {
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Saving has to accept a name that does not exist yet; opening takes only an existing file.
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setWindowTitle(QString::fromUtf8(request.caption));
  QStringList filters;
  for (const FileFilter& f : request.filters) filters << QString::fromStdString(QtNameFilter(f));
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    // The index refers to request.filters, whose order the converted list keeps. An index out of
    // range leaves the dialog's own choice of filter.
    if (request.filter_index >= 0 && request.filter_index < filters.size())
      dialog.selectNameFilter(filters[request.filter_index]);
  }
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirm_overwrite);
  if (!request.default_suffix.empty()) dialog.setDefaultSuffix(QString::fromStdString(request.default_suffix));
  if (!request.start.empty()) {
    const QString start = FromCp932(request.start);
    // An existing folder becomes the place to browse; anything else is taken as a file to
    // preselect, even if it does not exist.
    if (QFileInfo(start).isDir()) dialog.setDirectory(start);
    else dialog.selectFile(start);
  }
}

std::optional<std::string> DesktopPickers::OpenFile(const FileRequest& request) {
  QFileDialog d(request.owner);
  SetUpFileDialog(d, request, false);
  // Has to come after the set-up and before exec, which blocks until the dialog closes.
  if (on_open) on_open(&d);
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return ChosenPath(request.owner, d.selectedFiles().front());
}

std::optional<std::string> DesktopPickers::SaveFile(const FileRequest& request) {
  QFileDialog d(request.owner);
  SetUpFileDialog(d, request, true);
  if (on_open) on_open(&d);
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return ChosenPath(request.owner, d.selectedFiles().front());
}

std::optional<std::string> DesktopPickers::Folder(const FolderRequest& request) {
  QFileDialog d(request.owner, QString::fromUtf8(request.caption), FromCp932(request.start));
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setFileMode(QFileDialog::Directory);
  // Keeps files out of the listing, as only a folder can be the answer.
  d.setOption(QFileDialog::ShowDirsOnly);
  if (on_open) on_open(&d);
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return ChosenPath(request.owner, d.selectedFiles().front());
}

// Uses only the owner, caption, items and current text; list, server, home and style have no
// effect here.
std::optional<std::string> DesktopPickers::Item(const ItemRequest& request) {
  QInputDialog d(request.owner);
  d.setWindowTitle(QString::fromUtf8(request.caption));
  d.setLabelText(QString::fromUtf8(request.caption));
  QStringList items;
  for (const std::string& i : request.items) items << FromCp932(i);
  d.setComboBoxItems(items);
  d.setComboBoxEditable(true);
  // The box is editable, so a current value that is not among the items still shows, and the user
  // may type one of their own.
  d.setTextValue(FromCp932(request.current));
  if (on_open) on_open(&d);
  if (d.exec() != QDialog::Accepted) return std::nullopt;
  // An accepted empty field is returned as text, not as nullopt, so callers can tell it from a
  // cancel.
  return ToCp932(d.textValue());
}

}  // namespace platform::gui
