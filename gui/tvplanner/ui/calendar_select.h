// The calendar choice before the calendar settings ("カレンダー名選択"):
// the loaded calendars by name, the current one marked "★"; a name typed
// that no calendar has makes a new one after a question (at most 50); a
// calendar may be deleted on the service unless it is the current one or
// the only one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QDialog>

#include "gui/tvplanner/core/plan_client.h"

class QLineEdit;
class QListWidget;

namespace planner {

inline constexpr std::size_t kMaxCalendars = 50;

class CalendarSelectDialog : public QDialog {
 public:
  // delete_calendar sends the deletion (kDone, kFailed after its message,
  // kLost); the list is edited in place.
  CalendarSelectDialog(std::vector<tvcsv::CalendarFile>* calendars, std::uint16_t current, Notify notify,
                       std::function<int(std::uint16_t)> delete_calendar, QWidget* parent = nullptr);
  // The name in the edit (UTF-8).
  void SetName(const std::string& name);
  // "設定": the named calendar, or a new one; true when the dialog ended.
  bool Choose();
  // "削除": the named calendar off the service and the list.
  void DeleteNamed();
  // After OK: the chosen calendar's place in the list, and whether it was
  // made here.
  int chosen() const { return chosen_; }
  bool created() const { return created_; }
  // A deletion lost the connection (the dialog then ended with Cancel).
  bool lost() const { return lost_; }

 private:
  void Fill();
  int Find(const std::string& cp932) const;
  bool Say(const std::string& text, Kind kind = Kind::Error);

  std::vector<tvcsv::CalendarFile>* calendars_;
  std::uint16_t current_;
  Notify notify_;
  std::function<int(std::uint16_t)> delete_;
  QListWidget* list_;
  QLineEdit* name_;
  int chosen_ = -1;
  bool created_ = false, lost_ = false;
};

}  // namespace planner
