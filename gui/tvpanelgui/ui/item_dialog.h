// "業務アイコン登録": the property dialog of one business icon. It edits a
// working copy of the item; the caller stores it on OK, or deletes the
// item when the dialog's Delete was confirmed.
#pragma once

#include <QDialog>

#include "gui/tvpanelgui/ui/file_kinds.h"
#include "libs/common/menufile/menu_file.h"
#include "platform/gui/effects.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace panel {

struct ItemDialogSetup {
  bool existing = false;  // Modify (else Add)
  bool box_exec_check = true;
  bool para_file = true;
  std::string server;       // the target server (queue picker)
  std::string home_server;  // TAVO.INI SERVER_NAME
};

class ItemDialog : public QDialog {
  Q_OBJECT

 public:
  ItemDialog(platform::gui::Effects& effects, platform::gui::Pickers& pickers, const ItemDialogSetup& setup,
             const menufile::MenuItem& item, QWidget* parent = nullptr);

  // The form a test fills like a user.
  struct Form {
    QLineEdit *caption, *program, *parameters, *folder, *queue, *description, *icon_file, *output_file;
    QLineEdit *hours, *minutes;
    QComboBox *priority, *start_method, *icon;
    QCheckBox *watch, *confirm, *output, *end_notice, *time_limit;
    QRadioButton *overwrite, *append;
    QPushButton *ok, *cancel, *remove, *help, *pick_program, *pick_folder, *pick_queue, *pick_icon, *pick_output;
    QPushButton *time_up, *time_down;  // the up-down control, bound to the field last focused
    QLabel *output_file_label, *hours_label, *minutes_label;
  };
  const Form& form() const { return form_; }

  const menufile::MenuItem& item() const { return item_; }
  bool deleteRequested() const { return delete_requested_; }
  // The program field lost the focus (what typing and leaving it does).
  void ProgramChanged(bool from_picker = false);
  void QueueChanged();
  void IconFileChanged();  // the field left
  void IconFileChosen();   // the picker gave a file
  void Ok();
  // One step of the up-down control (+1 or -1).
  void TimeStep(int delta);
  // A file chosen from a list put into the parameters at the caret.
  void InsertParameterFile();

 private:
  void Build();
  void Fill();
  void WatchOptions();
  void BuildIconList();
  void FillIconList();
  void Delete();
  void ReadTexts();
  platform::gui::Effects& effects_;
  platform::gui::Pickers* pickers_;
  ItemDialogSetup setup_;
  menufile::MenuItem item_;
  Form form_{};
  std::string previous_program_, previous_icon_file_, previous_queue_;
  bool delete_requested_ = false;
  bool updown_on_minutes_ = true;
  bool list_filled_ = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace panel
