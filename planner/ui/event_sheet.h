// The event-start property sheet: the identifiers, switch and validity
// period of an event start, its job and its exclusive business names. The
// form is an EventForm the tests fill.
#pragma once

#include <QDialog>

#include "planner/core/event_form.h"

class QCheckBox;
class QDateEdit;
class QLineEdit;
class QComboBox;
class QSpinBox;

namespace planner {

class EventSheet : public QDialog {
 public:
  EventSheet(EventForm form, bool refer, QWidget* parent = nullptr);
  void SetForm(const EventForm& f);
  EventForm form() const;

 private:
  EventForm form_;
  QLineEdit* ids_[5];
  QCheckBox *enabled_, *period_;
  QDateEdit *begin_, *end_;
  QLineEdit *title_, *path_, *parameters_, *directory_, *queue_, *names_;
  QComboBox* priority_;
};

}  // namespace planner
