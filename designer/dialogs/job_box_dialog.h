// The normal job dialog ("ジョブ詳細情報設定"): the business name, the
// job and its parameters, folder and queue, the icon, standard output, the
// time limit, the start method, the normal end codes and the action on an
// abnormal end with its recovery job. Event send and receive boxes use it
// with their own caption.
#pragma once

#include <QDialog>

#include "designer/model/box_forms.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace platform::gui {
class Effects;
}

namespace designer {

class JobBoxDialog : public QDialog {
  Q_OBJECT

 public:
  JobBoxDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, const QString& caption,
               QWidget* parent = nullptr);
  JobBoxForm& form() { return form_; }
  // Shows a form in the widgets (the tests fill forms).
  void Fill(const JobBoxForm& f) {
    form_ = f;
    ShowFields();
  }
  // The record as OK stored it.
  const jobnet::BoxRecord& record() const { return record_; }
  void accept() override;

 private:
  void ReadFields();
  void ShowFields();
  void UpdateEnabling();
  void OpenRecovery();

  platform::gui::Effects& effects_;
  jobnet::BoxRecord record_;
  JobBoxForm form_;
  QLineEdit *name_, *exec_, *para_, *dir_, *que_, *icon_, *outfile_, *hours_, *minutes_, *low_, *high_;
  QCheckBox *watch_, *limit_, *endRule_;
  QRadioButton *overwrite_, *append_, *decimal_, *hex_;
  QComboBox *start_, *action_;
  QPushButton* recovery_;
};

}  // namespace designer
