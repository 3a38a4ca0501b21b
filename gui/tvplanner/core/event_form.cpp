/*
 * Fills an edit form with defaults or from an existing event-start row, and checks it before it is
 * sent. The identifiers, the enabled flag and the period are edited outside f.row; CheckEventForm
 * copies them back only after the last check, so a rejected form keeps its old row.
 */
#include "gui/tvplanner/core/event_form.h"

#include <cctype>

namespace planner {

EventForm NewEventForm() {
  EventForm f;
  f.row.flags = 2 | 0x1000;  // NORMAL, overwrite
  f.row.timeout = 0;
  f.row.start_mode = 0;
  return f;
}

EventForm EventFormFromRow(const tvcsv::EventStartRow& row) {
  EventForm f;
  f.number = std::uint16_t(row.number);
  for (std::size_t i = 0; i < row.ids.size() && i < 5; ++i) f.ids[i] = row.ids[i];
  f.enabled = row.enabled;
  f.begin = row.begin;
  f.end = row.end;
  f.row = row;
  return f;
}

int CheckEventForm(EventForm& f, const Notify& notify) {
  auto say = [&](int n) {
    Notice x;
    x.number = n;
    if (notify) notify(x);
    return kRejected;
  };
  if (f.row.path.empty()) return say(53);
  std::vector<std::string> ids;
  for (const auto& id : f.ids)
    if (!id.empty()) ids.push_back(id);
  // The filled identifiers first, before they are checked.
  for (std::size_t i = 0; i < 5; ++i) f.ids[i] = i < ids.size() ? ids[i] : std::string();
  for (const auto& id : ids)
    for (unsigned char c : id)
      if (!std::isalnum(c) || c > 0x7F) {
        for (auto& x : f.ids) x.clear();
        return say(702);
      }
  if (ids.empty()) return say(703);
  // Zero means no date on that side, so the order is checked only when both are set.
  if (f.begin != 0 && f.end != 0 && f.end < f.begin) return say(720);
  f.row.ids = ids;
  f.row.enabled = f.enabled;
  f.row.begin = f.begin;
  f.row.end = f.end;
  return 0;
}

}  // namespace planner
