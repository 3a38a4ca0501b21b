// The event receive ("イベント受信") and event send
// ("イベント送信") dialogs: the event ID with the time-out,
// or with the destination server, queue and message, and the action when
// the command ends abnormally.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/event_params.h"

class QCheckBox;
class QComboBox;
class QPushButton;
class QLineEdit;

namespace platform::gui {
class Effects;
}

namespace designer {

class JobRunFields;

class EventBoxDialog : public QDialog {
  Q_OBJECT

 public:
  EventBoxDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, QWidget* parent = nullptr);
  EventForm& form() { return form_; }
  void Fill(const EventForm& f);
  const jobnet::BoxRecord& record() const { return record_; }
  void accept() override;

 private:
  platform::gui::Effects& effects_;
  jobnet::BoxRecord record_;
  EventForm form_;
  QLineEdit *name_, *eventId_, *timeout_ = nullptr, *server_ = nullptr, *message_ = nullptr, *queue_;
  QCheckBox* abnormal_;
  JobRunFields* run_;
  QComboBox* action_;
  QPushButton* recovery_;
};

}  // namespace designer
