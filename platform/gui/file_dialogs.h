// The suite's file dialogs (Qt's own widget-based dialog): the detail
// view's columns as wide as their texts and file times in the suite's
// numeric form, whatever language the system's locale speaks.
#pragma once

#include <QStyledItemDelegate>

class QApplication;
class QDateTime;
class QFileDialog;
class QString;

namespace platform::gui {

// The date column of a file dialog's detail view, drawn from the file's own
// time: the model's text follows the system's locale, which may name the
// month in English.
class FileTimeDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // What the cell shows: FileTimeText of the row's file, or the model's
  // text when the row names no file.
  QString Text(const QModelIndex& index) const;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The size column of a file dialog's detail view, in Japanese whatever the
// system's locale: the model's own text may read "191 bytes".
class FileSizeDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // FileSizeText of the row's file, or the model's text for a folder or a
  // row that names no file.
  QString Text(const QModelIndex& index) const;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// A file's size as the file dialogs show it: "191 バイト" below 1024 bytes,
// else "120.6 KB", "3.0 MB", "1.2 GB" (1024 to the unit).
QString FileSizeText(qint64 bytes);

// A file's time as the file dialogs show it: "yyyy/MM/dd HH:mm".
QString FileTimeText(const QDateTime& time);

// Fits one dialog: its date column in FileTimeText form, and the size, type
// and date columns (and the name column) widened to their widest text as
// the folder's entries arrive; a column is never made narrower than the
// user left it. A native dialog is left as it is.
void FitFileDialog(QFileDialog* dialog);

// FitFileDialog for every file dialog the application shows.
void FitFileDialogsOnShow(QApplication& app);

}  // namespace platform::gui
