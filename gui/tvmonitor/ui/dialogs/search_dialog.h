#pragma once

#include <QDialog>
#include <string>

#include "gui/tvmonitor/core/columns.h"
#include "gui/tvmonitor/core/search_form.h"
#include "platform/gui/effects.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace monitor {

// Search condition dialog "検索条件 - ジョブ情報/ジョブキュー情報".
class SearchDialog : public QDialog {
  Q_OBJECT
 public:
  // ini: tavowatch.ini for the history; may_name_users: permission 0x40;
  // help_file: the suite's help file that "ﾍﾙﾌﾟ" opens; job_name_limit:
  // the job name field's length ([Dsplay_Max] MaxJobName; the condition
  // takes its first 32 characters whatever it is).
  SearchDialog(platform::gui::Effects& effects, QWidget* parent, ListType type, const SearchForm& start,
               std::string ini, bool may_name_users, QString help_file = QString(), int job_name_limit = 32);
  // The form as the widgets hold it.
  SearchForm form() const;
  void setForm(const SearchForm& f);
  // "実行": the condition, or 0 and the message shown.
  bool Execute();
  const SearchCondition& condition() const { return condition_; }

 private:
  struct TextRow {
    QCheckBox* on;
    QComboBox* text;
  };
  struct WhenRow {
    QCheckBox* on;
    QCheckBox* date_only;
    QCheckBox* time_only;
    QLineEdit *month, *day, *hour, *minute;
    QComboBox* compare;
    QWidget *date_arrows, *time_arrows;  // the up-down controls of each pair
  };
  TextRow business_, job_name_, queue_, user_, runner_, submitter_;
  WhenRow start_{}, end_{};
  QCheckBox* elapsed_on_ = nullptr;
  QLineEdit *hours_ = nullptr, *minutes_ = nullptr, *seconds_ = nullptr;
  QComboBox* elapsed_compare_ = nullptr;
  QCheckBox* state_on_ = nullptr;
  QComboBox* state_ = nullptr;
  QCheckBox* priority_on_ = nullptr;
  QComboBox* priority_ = nullptr;
  QCheckBox* scheduled_ = nullptr;
  QCheckBox* method_on_ = nullptr;
  QComboBox* method_ = nullptr;
  QCheckBox* end_code_on_ = nullptr;
  QLineEdit *end_low_ = nullptr, *end_high_ = nullptr;

  platform::gui::Effects& effects_;
  ListType type_;
  std::string ini_;
  QString help_file_;
  SearchCondition condition_;
};

}  // namespace monitor
