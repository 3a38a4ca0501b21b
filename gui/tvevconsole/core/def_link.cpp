/*
 * Moves a definition through its server states, edit lock, unsaved changes and run display,
 * announcing to the listeners as it goes. Steps built from several setters announce more than
 * once, so a listener can see the states in between. A new state set through SetDefStatus, or any
 * setting of the edit lock, also drops the selection and the kept scroll position.
 */
#include "gui/tvevconsole/core/def_link.h"

#include <algorithm>

namespace evconsole {

void CDefLink::SetServerInfo(std::uint32_t i, int s, std::uint32_t t, const std::string& u, const std::string& m) {
  id_ = i;
  state_ = s;
  file_time_ = t;
  user_ = u;
  machine_ = m;
  NotifyChanged();
}

bool CDefLink::UpdateServerInfo(std::uint32_t i, int s, std::uint32_t t, const std::string& u, const std::string& m,
                                bool* changed) {
  id_ = i;
  // During an edit only the id is taken over; *changed is left unwritten and no listener hears.
  if (editing_) return false;
  user_ = u;
  machine_ = m;
  *changed = t != file_time_;
  file_time_ = t;
  // SetDefStatus announces a new state at once, so user, machine and file time are set before it.
  SetDefStatus(s);
  NotifyChanged();
  return true;
}

void CDefLink::SetDefStatus(int s) {
  // An unchanged state returns here, so a refresh that brings no new state keeps the operator's
  // selection.
  if (s == state_) return;
  ResetSelection();
  kept_scroll_ = {};
  state_ = s;
  NotifyChanged();
}

void CDefLink::SetEditing(bool on) {
  if (!on) undo_.Clear();
  ResetSelection();
  kept_scroll_ = {};
  editing_ = on;
  NotifyChanged();
}

void CDefLink::SetModified(bool on) { SetAndAnnounce(modified_, on); }

void CDefLink::SetNameChanged(bool on) { SetAndAnnounce(name_changed_, on); }

void CDefLink::CountSave(bool up) {
  if (up && save_count_ < evdef::kMaxNumber) ++save_count_;
  if (!up && save_count_ > 0) --save_count_;
  NotifyChanged();
}

int CDefLink::BeginSave() {
  // SaveFailed needs the exact old count: at kMaxNumber CountSave adds nothing, so counting down
  // again would end one too low.
  const int before = save_count_;
  CountSave(true);
  return before;
}

void CDefLink::SaveFailed(int count_before) {
  save_count_ = count_before;
  NotifyChanged();
}

void CDefLink::Registered(std::uint32_t file_time) {
  SetDefStatus(kStopped);
  Stored(file_time);
}

void CDefLink::Listed(const std::string& name, std::uint32_t id, int state, std::uint32_t file_time,
                      const std::string& user, const std::string& machine) {
  SetName(name);
  SetServerInfo(id, state, file_time, user, machine);
}

void CDefLink::Imported(const std::string& name, const std::string& user, const std::string& machine) {
  Listed(name, 0, kNew, 0, user, machine);
  SetEditing(true);
  SetModified(true);
}

void CDefLink::NameFromServer(const std::string& name) {
  SetName(name);
  SetNameChanged(false);
}

void CDefLink::Rename(const std::string& n) {
  // Giving the same name again still marks the definition modified, but does not set a rename to
  // send.
  if (n != name_) {
    name_ = n;
    name_changed_ = true;
  }
  modified_ = true;
  NotifyChanged();
}

void CDefLink::RenameSent() { SetNameChanged(false); }

void CDefLink::AssignId(std::uint32_t id) { SetAndAnnounce(id_, id); }

void CDefLink::SetName(const std::string& name) { SetAndAnnounce(name_, name); }

void CDefLink::Stored(std::uint32_t file_time) {
  file_time_ = file_time;
  modified_ = false;
  NotifyChanged();
}

void CDefLink::SetUser(const std::string& user) { SetAndAnnounce(user_, user); }

void CDefLink::ApplyRunStates(const std::vector<StateRecord>& records) {
  // Records are told apart by position, not by their kind: with 3 boxes and 2 lines, records 0 to
  // 2 are boxes, 3 and 4 are lines, and later ones are ignored. The item number then finds the
  // target, and an unknown one is skipped.
  const std::size_t nbox = std::min(records.size(), boxes_.size());
  for (std::size_t i = 0; i < nbox; ++i) {
    auto it = boxes_.find(int(records[i].item));
    if (it == boxes_.end()) continue;
    it->second.shown_valid = records[i].flag;
    it->second.state = int(records[i].status);
    Notify(&DefListener::box_changed, it->first);
  }
  for (std::size_t i = nbox; i < records.size() && i < nbox + lines_.size(); ++i) {
    auto it = lines_.find(int(records[i].item));
    if (it == lines_.end()) continue;
    it->second.count = records[i].count;
    Notify(&DefListener::line_changed, it->first);
  }
}

void CDefLink::ClearRunStates() {
  for (auto& [n, b] : boxes_) {
    b.state = kNoRun;
    b.shown_valid = b.def.valid;
    Notify(&DefListener::box_changed, n);
  }
  for (auto& [n, l] : lines_)
    if (l.def.text_kind == 2) {
      l.count = 0;
      Notify(&DefListener::line_changed, n);
    }
}

void CDefLink::SetBoxState(int box, int s) {
  if (auto it = boxes_.find(box); it != boxes_.end()) {
    it->second.state = s;
    Notify(&DefListener::box_changed, box);
  }
}

void CDefLink::SetShownValid(int box, int valid) {
  if (auto it = boxes_.find(box); it != boxes_.end()) {
    it->second.shown_valid = valid;
    Notify(&DefListener::box_changed, box);
  }
}
}  // namespace evconsole
