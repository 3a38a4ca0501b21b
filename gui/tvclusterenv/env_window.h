// The settings program's window over its document: the list of groups,
// the menus, the property dialog and the CSV files.
#pragma once

#include <QDialog>
#include <QMainWindow>

#include "env_document.h"
#include "platform/gui/commands.h"
#include "platform/gui/effects.h"
#include "platform/gui/pickers.h"

class QStandardItemModel;
class QTreeView;
class QRadioButton;
class QLineEdit;
class QToolBar;

namespace tvclenv {

// Commands of the window.
enum Command {
  kApply = 1,
  kSaveCsv,
  kReadCsv,
  kExit,
  kProperty,
  kToolBar,
  kStatusBar,
  kAbout,
};
const platform::gui::CommandTable& Commands();
// The menu bar: the menus as lists of commands.
const std::vector<platform::gui::MenuSpec>& Menus();

class PropertyDialog : public QDialog {
 public:
  PropertyDialog(const PropertyForm& form, platform::gui::Effects& effects, QWidget* parent);
  const PropertyForm& form() const { return form_; }
  void accept() override;

 private:
  void Show();  // the form into the widgets
  void Take();  // the widgets into the form
  PropertyForm form_;
  platform::gui::Effects& effects_;
  QRadioButton* types_[3];
  QLineEdit* folders_[4];
};

class EnvWindow : public QMainWindow {
 public:
  EnvWindow(EnvDocument* document, platform::gui::Effects& effects, QWidget* parent = nullptr);
  // What a command does (menus and tool bar run it).
  void Run(int command);
  platform::gui::CommandActions* actions() const { return actions_; }
  void Refresh();  // the view from the document
  void EditSelected();
  void ApplyAll();
  bool SaveCsv(const QString& path);
  bool ReadCsv(const QString& path);
  QStandardItemModel* model() const { return model_; }
  QTreeView* view() const { return view_; }
  // Where the CSV file is chosen (the desktop's unless set).
  void set_pickers(platform::gui::Pickers& pickers) { pickers_ = &pickers; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Show(const Message& m);
  // The document's apply under its progress window.
  bool ApplyWithProgress(std::vector<Message>* shown);
  EnvDocument* doc_;
  platform::gui::Effects& effects_;
  platform::gui::CommandActions* actions_ = nullptr;
  QToolBar* tools_ = nullptr;
  QStandardItemModel* model_;
  QTreeView* view_;
  platform::gui::Pickers* pickers_ = nullptr;
};

}  // namespace tvclenv
