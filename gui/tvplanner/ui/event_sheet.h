// The event-start property sheet: the job page (shared with the
// registration sheet), the event-start page (five identifiers, the switch
// and the validity period with its date fields) and the exclusive-control
// page of the registration sheet. Register, change and refer; the form is
// an EventForm the tests fill.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "gui/tvplanner/core/date_spin.h"
#include "gui/tvplanner/core/event_form.h"
#include "gui/tvplanner/ui/job_pickers.h"

class QCheckBox;
class QLineEdit;
class QLabel;
class QTabWidget;

namespace planner {

class DateFields;
class ExclusivePage;
struct JobFields;

class EventSheet : public QDialog {
 public:
  // server: the connected server (an empty queue takes its name).
  EventSheet(EventForm form, bool refer, const std::string& server, QWidget* parent = nullptr);
  ~EventSheet() override;
  void SetForm(const EventForm& f);
  EventForm form() const;
  // The business names the exclusive-control page offers (UTF-8: the
  // registered schedules' and event starts'), and its limit message.
  void SetBusinessNames(const std::vector<std::string>& names);
  void SetNotify(Notify notify);
  ExclusivePage* exclusive_page() const { return names_; }
  void ShowPage(int page);
  DateFields* period_start() const { return begin_; }
  DateFields* period_end() const { return end_; }
  QCheckBox* period_box() const { return period_; }
  // The sheet's Clear button: the page shown empties itself.
  void ClearPage();
  // The help button: the help file at the mode's topic.
  std::function<void(int topic)> on_help;

 private:
  void FollowPeriod();

  EventForm form_;
  std::string server_;
  Pickers* pickers_ = &LibraryPickers();
  std::unique_ptr<JobFields> job_;
  Notify notify_;
  QTabWidget* tabs_;
  QLineEdit* ids_[5];
  QCheckBox *enabled_, *period_;
  DateFields *begin_, *end_;
  QLabel *from_, *to_;
  ExclusivePage* names_;
  QString former_title_;  // a change: the business name it had
  // The exclusive names of the record given at opening: what the exclusive
  // page's Clear shows again.
  std::vector<std::string> record_names_;
};

}  // namespace planner
