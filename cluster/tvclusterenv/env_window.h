// The settings program's window over its document: the list of groups,
// the menus, the property dialog and the CSV files.
#pragma once

#include <QDialog>
#include <QMainWindow>

#include "env_document.h"

class QStandardItemModel;
class QTreeView;
class QRadioButton;
class QLineEdit;

namespace tvclenv {

class PropertyDialog : public QDialog {
 public:
  PropertyDialog(const PropertyForm& form, QWidget* parent);
  const PropertyForm& form() const { return form_; }
  void accept() override;

 private:
  void Show();  // the form into the widgets
  void Take();  // the widgets into the form
  PropertyForm form_;
  QRadioButton* types_[3];
  QLineEdit* folders_[4];
};

class EnvWindow : public QMainWindow {
 public:
  explicit EnvWindow(EnvDocument* document, QWidget* parent = nullptr);
  void Refresh();  // the view from the document
  void EditSelected();
  void ApplyAll();
  bool SaveCsv(const QString& path);
  bool ReadCsv(const QString& path);
  QStandardItemModel* model() const { return model_; }
  QTreeView* view() const { return view_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Show(const Message& m);
  EnvDocument* doc_;
  QStandardItemModel* model_;
  QTreeView* view_;
};

}  // namespace tvclenv
