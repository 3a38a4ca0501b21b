// The normal job dialog ("ジョブ詳細情報設定"): the business name, the
// job and its parameters, folder and queue, the icon, standard output, the
// time limit, the start method, the normal end codes and the action on an
// abnormal end with its recovery job. Event send and receive boxes use it
// with their own caption.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/box_forms.h"
#include "gui/tvdesigner/core/find_params.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace platform::gui {
class Effects;
}

namespace designer {

// Whether the icon of a job box can be taken from its source (the icon
// file, else the program): false for an icon file or a program that is
// there but gives no usable image (message 85); true when there is no
// such source (the box's kind's own icon is shown).
bool IconSourceReadable(const std::string& iconFile, const std::string& program, int iconId);

class JobBoxDialog : public QDialog {
  Q_OBJECT

 public:
  // find: the string-search job ("文字列検索"), whose command is FIND and
  // whose parameters come from the search fields.
  JobBoxDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, const QString& caption,
               QWidget* parent = nullptr, bool find = false);
  FindForm& findForm() { return find_; }
  void FillFind(const FindForm& f);
  JobBoxForm& form() { return form_; }
  // How many icons the list offers (1 for the default icon alone).
  int iconCount() const;
  // Shows a form in the widgets (the tests fill forms).
  void Fill(const JobBoxForm& f) {
    form_ = f;
    ShowFields();
  }
  // The record as OK stored it.
  const jobnet::BoxRecord& record() const { return record_; }
  void accept() override;
  // The "参照" buttons (through the designer's pickers).
  void BrowseJob();
  void BrowseFolder();
  void BrowseQueue();
  void BrowseIconFile();
  void BrowseOutput();
  // The right button in the parameter field: a chosen file's path in
  // place of the selection (or at the cursor).
  void InsertFileIntoParameters();

 private:
  void ReadFields();
  void ShowFields();
  void UpdateEnabling();
  void OpenRecovery();
  // The icons of the source (the icon file, else the job's program).
  void FillIcons();

  platform::gui::Effects& effects_;
  jobnet::BoxRecord record_;
  JobBoxForm form_;
  QLineEdit *name_, *exec_, *para_, *dir_, *que_, *icon_, *outfile_, *hours_, *minutes_, *low_, *high_;
  QCheckBox *watch_, *limit_, *endRule_;
  QRadioButton *overwrite_, *append_, *decimal_, *hex_;
  QComboBox *start_, *action_, *icons_;
  QPushButton* recovery_;
  QPushButton* outBrowse_ = nullptr;
  int findLength_ = 0;  // the search parameters' message, 0 when they fit
  bool findMode_ = false;
  FindForm find_;
  QCheckBox *findV_ = nullptr, *findC_ = nullptr, *findN_ = nullptr, *findI_ = nullptr;
  QLineEdit *findText_ = nullptr, *findFile_ = nullptr;
};

}  // namespace designer
