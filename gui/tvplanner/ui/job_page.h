// The job page of the registration sheet and of the event-start sheet (and
// the substitute job of the notification page): business name, job with
// its reference button, parameters, working folder, queue, priority, the
// standard-output watch with its file and mode, the elapsed-time time-out
// (0 to 1000 hours, 0 to 59 minutes) and the start method. An empty
// business name takes the job's file name; an empty queue the server's
// name.
#pragma once

#include <string>

#include "gui/tvplanner/core/sheet_form.h"
#include "gui/tvplanner/ui/job_pickers.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

namespace planner {

class TimeFields;

struct JobFields {
  QLineEdit *title, *path, *parameters, *directory, *queue, *output;
  QComboBox* priority;
  QCheckBox *watch, *use_timeout;
  QRadioButton *overwrite, *append;
  TimeFields* timeout;
  QComboBox* start;
  QPushButton *path_pick, *directory_pick, *queue_pick, *output_pick;
  // "ﾌｧｲﾙ名" follows the watch; "優先順位" and "ジョブ起動方式" grey when
  // the page is only looked at.
  QLabel *output_label, *priority_label, *start_label;

  // The fields into f, owned by w.
  void Build(QFormLayout* f, QWidget* w);
  void Set(const SheetJob& j);
  // Empty business name: the job's file name; empty queue: the server's.
  SheetJob Get() const;
  // The refusal of the first field that reaches the system as typed (the
  // job, its parameters, its folder, the watched output file) and has no
  // faithful CP932 form; empty when there is none.
  std::string Unfaithful() const;
  // The reference buttons and the business-name default of the job name.
  void Wire(QWidget* owner, Pickers* const* pickers, const std::string* server);
  void SetReadOnly(bool on);
  // The parameters' right click: the path in place of the selection.
  void InsertParameter(const std::string& path);
  // The output and time-out fields follow their check boxes.
  void Follow();
  const std::string* server_ = nullptr;
};

}  // namespace planner
