// The console's document: every definition it shows (the definition map,
// server ids and temporary ids of new ones), the current one, and the
// operations of the console's commands on them: list and refresh from the
// server, create, edit under the server's edit lock, save, delete, import,
// export, run, stop and the live operations of a running definition.
// Views hear of changes through the listener; they never change a
// definition themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/tvevconsole/core/commu_serv.h"
#include "gui/tvevconsole/core/copies.h"
#include "gui/tvevconsole/core/eve_driv_data.h"

namespace evconsole {

inline constexpr std::uint32_t kFirstTemporaryId = 1000000000;

// The definitions, by id; owns them.
class CMapEveDriv {
 public:
  // keep_id clear: a definition made here, given a temporary id and a
  // name no other definition has.
  CEveDrivData* Add(std::unique_ptr<CEveDrivData> def, bool keep_id);
  CEveDrivData* Find(std::uint32_t id) const;
  CEveDrivData* FindByName(const std::string& name) const;
  void Remove(std::uint32_t id) { defs_.erase(id); }
  void RemoveAll() { defs_.clear(); }
  bool ChangeId(CEveDrivData& def, std::uint32_t id);
  std::vector<std::uint32_t> GetEditingIds() const;
  std::string MakeUniqueName(const std::string& base, const std::string& prefix) const;
  const std::map<std::uint32_t, std::unique_ptr<CEveDrivData>>& All() const { return defs_; }
  std::uint32_t NextTemporaryId() const { return next_temporary_; }

 private:
  std::map<std::uint32_t, std::unique_ptr<CEveDrivData>> defs_;
  std::uint32_t next_temporary_ = kFirstTemporaryId;
};

struct DocListener {
  std::function<void(std::uint32_t id)> def_added, def_removed, def_changed;
  std::function<void(CEveDrivData* current)> current_changed;
  // Bring a point of the shown diagram into view (a box opened from the
  // log, the box a failed run names).
  std::function<void(Point at)> show_point;
  // The progress of a list load that is not quiet: shown with the count
  // to come, stepped to the number done, hidden at the end (whatever
  // its outcome).
  std::function<void(std::size_t count)> progress_shown;
  std::function<void(std::size_t done)> progress_step;
  std::function<void()> progress_hidden;
  // A definition refiled under a new id (registration).
  std::function<void(std::uint32_t from, std::uint32_t to)> def_renumbered;
};

class CSigDeskClientDoc {
 public:
  CSigDeskClientDoc(CCommuServ& link, Prompts& prompts, EditHooks hooks, Identity me);

  CMapEveDriv& Map() { return map_; }
  CEveDrivData* Current() const { return current_; }
  void SelectDef(std::uint32_t id);  // 0: none
  DocListener listener;
  // Rights word of the user on the server (bit 0x100: update).
  std::uint32_t rights = 0;
  bool HasUpdateRight() const { return (rights & 0x100) != 0; }
  // Running, stopping and the live operations take the same right.
  bool HasRunRight() const { return (rights & 0x100) != 0; }
  CAryCopyBox clipboard;
  // Called for every definition made, read or imported: the views attach
  // their listener.
  std::function<void(CEveDrivData&)> on_new_definition;

  // ---- definitions and server state ----
  // False when the list or a definition could not be read; *listed
  // tells whether the list request itself was answered.
  bool LoadDefList(bool quiet, bool* listed = nullptr);
  void RemoveDef(std::uint32_t id);
  void DeleteAllDefs();
  bool CheckServerState(CEveDrivData& def, bool* changed);
  bool RefreshBoxStates(CEveDrivData& def);
  std::vector<std::uint32_t> CollectEditingIds() const { return map_.GetEditingIds(); }
  bool ShowBox(std::uint32_t id, int box);

  // ---- editing, saving, deleting, import and export ----
  CEveDrivData* NewDef();
  bool ToggleEdit();
  bool EditStart(bool message);
  bool EditEnd();
  bool EndEditWithPrompt(CEveDrivData& def, bool* cancelled, bool* removed, int mode);
  bool ReleaseEdit(CEveDrivData& def, bool reload, bool* removed, int mode);
  bool ReloadDef(CEveDrivData& def);
  bool EndAllEdits(int mode);
  bool Save();
  bool SaveDef(CEveDrivData& def);
  bool Delete();
  bool Rename(const std::string& name);
  // The names of another server's definitions, sorted; false after a message.
  bool EnumDefsOn(const std::string& server, std::vector<std::string>* names);
  bool ImportDef(const std::string& server, const std::string& name);
  // Registers a copy of each named definition of this server on another.
  bool ExportDefs(const std::string& server, const std::vector<std::uint32_t>& ids);

  // ---- running and live operations ----
  bool Run(int mode);
  bool Stop();
  bool Redisplay();
  bool RunActionNow();
  bool ChangeBoxValid();
  bool ForceTransition();

  // ---- commands and enabling ----
  bool CanSave() const;
  bool CanDelete() const;
  // The run right and a current definition.
  bool CanOperate() const;
  // CanOperate and the current definition stopped or new (both run
  // modes); an empty one is refused by the run itself with its message.
  bool CanRun() const;
  // CanOperate and the current definition running (stop, redisplay).
  bool CanStop() const;
  // The run right, a current definition, running: the immediate run.
  bool CanRunActionNow() const;
  // CanRunActionNow, one line selected, its source an event box.
  bool CanForceTransition() const;
  // enabled; *checked the edit command's mark.
  bool GetEditCheck(bool* checked) const;
  bool CanEditDiagram(bool diagram_active, bool view_idle) const;
  bool Cut();
  bool Copy();
  bool Paste();

 private:
  CEveDrivData* AddDef(const DefSummary& s, std::uint32_t* code, bool suppress);
  // With the text fetched already (or its failure code).
  CEveDrivData* AddDefFrom(const DefSummary& s, const std::string& text, std::uint32_t code, bool suppress);
  bool UpdateDef(CEveDrivData& def, const DefSummary& s);
  std::unique_ptr<CEveDrivData> Make();
  // "deleted by another user": the message, and the definition leaves.
  void Gone(CEveDrivData& def);
  // A running definition, unchanged on the server: go; changed: done (it
  // was refreshed); else the operation fails (after its message).
  enum class Gate { kGo, kDone, kFail };
  Gate RunningGate(CEveDrivData& def, const char* not_running);
  // Into the map, heard by the document, announced.
  CEveDrivData* Adopt(std::unique_ptr<CEveDrivData> def, bool keep_id);
  void Changed(const CEveDrivData& def) {
    if (listener.def_changed) listener.def_changed(def.id());
  }
  std::string Named(const char* format, const std::string& name) const;

  CCommuServ& link_;
  Prompts& prompts_;
  EditHooks hooks_;
  Identity me_;
  CMapEveDriv map_;
  CEveDrivData* current_ = nullptr;
};

}  // namespace evconsole
