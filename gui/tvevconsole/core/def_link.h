// What the server knows of a definition (its list entry, state and edit
// lock), what this console has not saved yet, and the run shown on its
// boxes and lines. The link and the definition map drive it through the
// steps here, each announced (changed) to the listeners.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gui/tvevconsole/core/def_selection.h"

namespace evconsole {

class CDefLink : public CDefSelection {
 public:
  // The server's list entry of a definition read from it.
  void Listed(const std::string& name, std::uint32_t id, int state, std::uint32_t file_time, const std::string& user,
              const std::string& machine);
  // A definition read from another server, to be registered here as new
  // (state 999, in edit, unsaved) by user at machine.
  void Imported(const std::string& name, const std::string& user, const std::string& machine);
  // False for a definition in edit (a refresh never overwrites an edit);
  // changed tells whether the file time moved.
  bool UpdateServerInfo(std::uint32_t id, int state, std::uint32_t file_time, const std::string& user,
                        const std::string& machine, bool* changed);

  // Read here; changed only by the steps below.
  std::uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  std::uint32_t file_time() const { return file_time_; }
  const std::string& machine() const { return machine_; }
  const std::string& user() const { return user_; }
  int save_count() const { return save_count_; }

  // The map's: the id under which it holds the definition (a temporary
  // one until the server gives one).
  void AssignId(std::uint32_t id);
  // The name the map gives (a unique one for a definition added).
  void SetName(const std::string& name);
  // The name the server holds, with no rename left to send.
  void NameFromServer(const std::string& name);
  // The user's new name: a rename to send and a change to save.
  void Rename(const std::string& name);
  // The rename was sent to the server.
  void RenameSent();
  // Stored on the server: the file's time there; nothing left to save.
  void Stored(std::uint32_t file_time);
  // A new definition registered and stored: stopped, nothing to save.
  void Registered(std::uint32_t file_time);
  // A save begins: the revision counts up; the count it had, for
  // SaveFailed to put back.
  int BeginSave();
  void SaveFailed(int count_before);
  // Who ran or edits it last.
  void SetUser(const std::string& user);

  int State() const { return state_; }
  bool IsEditing() const { return editing_; }
  bool IsModified() const { return modified_; }
  bool IsNameChanged() const { return name_changed_; }
  bool IsIdle() const { return state_ == kStopped || state_ == kNew; }
  bool IsRunning() const { return state_ == kActive; }
  // The server's answers: the definition runs, is stopped; this console
  // holds its edit lock, has given it back (the undo history goes).
  void RunStarted() { SetDefStatus(kActive); }
  void RunStopped() { SetDefStatus(kStopped); }
  void EditTaken() { SetEditing(true); }
  void EditReleased() { SetEditing(false); }
  // A change to save that no edit of the diagram records (the
  // definition's properties).
  void MarkChanged() { SetModified(true); }

  // ---- the run shown ----
  struct StateRecord {
    std::uint32_t item = 0, kind = 0, status = 0, count = 0;
    std::uint8_t flag = 0;
  };
  void ApplyRunStates(const std::vector<StateRecord>& records);
  void ClearRunStates();
  void SetBoxState(int box, int state);
  void SetShownValid(int box, int valid);

  // ---- for tests: states set up directly
  void SetServerInfo(std::uint32_t id, int state, std::uint32_t file_time, const std::string& user,
                     const std::string& machine);
  void SetDefStatus(int state);
  void SetEditing(bool on);
  void SetModified(bool on);
  void CountSave(bool up);

 protected:
  CDefLink() = default;
  ~CDefLink() = default;

  void SetNameChanged(bool on);
  // A field set and the change announced; nothing when it holds the value
  // already.
  template <typename T>
  void SetAndAnnounce(T& field, const T& value) {
    if (field == value) return;
    field = value;
    NotifyChanged();
  }

  // What the server knows of the definition (Listed, the steps above).
  std::uint32_t id_ = 0;
  std::string name_ = "新規作成";
  std::uint32_t file_time_ = 0;
  std::string machine_, user_;
  int state_ = kStopped;
  bool editing_ = false;
  // What this console has not saved yet.
  bool modified_ = false;
  bool name_changed_ = false;
  int save_count_ = 0;
};

}  // namespace evconsole
