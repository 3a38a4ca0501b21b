/*
 * Offers a dialog that collects search fields and hands back a SearchCondition. The caller passes
 * a starting form, runs the dialog and reads condition() once it was accepted. The widget pointers
 * are public, and a null one means that its row does not exist for the chosen list type.
 */
#pragma once

#include <string>
#include <QDialog>

#include "monitor/core/columns.h"
#include "monitor/core/search_form.h"
#include "platform/gui/effects.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace monitor {

// Search condition dialog "検索条件 - ジョブ情報/ジョブキュー情報".
class SearchDialog : public QDialog {
  Q_OBJECT
 public:
  // ini: tavowatch.ini for the history; may_name_users: permission 0x40.
  SearchDialog(platform::gui::Effects& effects, QWidget* parent, ListType type, const SearchForm& start, std::string ini,
               bool may_name_users);
  // The form as the widgets hold it.
  SearchForm form() const;
  void setForm(const SearchForm& f);
  // "実行": the condition, or 0 and the message shown.
  bool Execute();
  // Holds a result only after Execute() has returned true; before that it is the default value.
  const SearchCondition& condition() const { return condition_; }

  // Both pointers are null if the row was not built, so test on before using text.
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
  };
  TextRow business, job_name, queue, user, runner, submitter;
  // Value-initialised to null, because the constructor fills these rows for the job list only.
  WhenRow start{}, end{};
  QCheckBox* elapsed_on = nullptr;
  QLineEdit *hours = nullptr, *minutes = nullptr, *seconds = nullptr;
  QComboBox* elapsed_compare = nullptr;
  QCheckBox* state_on = nullptr;
  QComboBox* state = nullptr;
  QCheckBox* priority_on = nullptr;
  QComboBox* priority = nullptr;
  QCheckBox* scheduled = nullptr;
  QCheckBox* method_on = nullptr;
  QComboBox* method = nullptr;
  QCheckBox* end_code_on = nullptr;
  QLineEdit *end_low = nullptr, *end_high = nullptr;

 private:
  platform::gui::Effects& effects_;
  ListType type_;
  std::string ini_;
  SearchCondition condition_;
};

}  // namespace monitor
