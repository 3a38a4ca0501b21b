/*
 * Keeps every open event definition in a map that owns them by id, and carries out the user's
 * commands on the current one. A command first checks the local state, then in many cases asks the
 * server through link_ whether its copy has changed, sends its request, updates the definition and
 * reports through prompts_ and listener. Pointers handed out, current_ among them, borrow from the
 * map and die when RemoveDef takes the definition out. That can happen inside a helper: when the
 * server says a definition no longer exists, Gone removes it, so a caller must stop using its
 * reference after such a failure.
 */
#include "gui/tvevconsole/core/document.h"

#include <algorithm>
#include <cstdint>

#include "platform/text/text.h"

namespace evconsole {
namespace {
// Named puts the definition's name in place of %1; the texts without it are shown as they stand.
const char kDeletedByOther[] = "%1は他ﾕｰｻﾞﾞにより削除されています";                        // 61447
const char kChangedByOther[] = "%1は他ﾕｰｻﾞﾞにより変更されています\nﾃﾞｰﾀの更新を行います";  // 61446
const char kNotSaved[] = "%1はまだ保存されていません、保存しますか？";                     // 61452
const char kRan[] = "%1を実行しました";                                                    // 61454
const char kStoppedMsg[] = "%1を停止しました";                                             // 61455
const char kEditing[] = "%1を編集します";                                                  // 61456
const char kSaved[] = "%1を保存しました";                                                  // 61457
const char kDeleted[] = "%1を削除しました";                                                // 61458
const char kAskDelete[] = "%1を削除してもよろしいですか？";                                // 61459
const char kAskStop[] = "現在実行中の%1を停止します、よろしいですか";                      // 61460
const char kMissingFiles[] =
    "イベント定義用ディレクトリにイベント定義ファイルが存在しない可能性があります、イベント定義ファイルアクセスエラーを"
    "制限します";
const char kCannotEdit[] = "このイベント定義は編集できません";
const char kCannotEndEdit[] = "このイベント定義は編集終了できません";
const char kCannotSave[] = "このイベント定義は保存できません";
const char kCannotDelete[] = "このイベント定義は削除できません";
const char kCannotRun[] = "このイベント定義は実行できません";
const char kCannotStop[] = "このイベント定義は停止できません";
const char kNotRunning[] = "このイベント定義は実行中ではありません";
const char kNoBoxChange[] = "このイベント定義はボックスの状態変更ができません";
const char kNotForced[] = "この論理線は強制遷移対象外です";
const char kRanNow[] = "アクションを即時実行しました";
const char kStateChanged[] = "状態を変更しました";
const char kForced[] = "イベントより強制遷移しました";
const char kNoMemory[] = "メモリ不足のため処理に失敗しました";
}  // namespace

// ---- the map ----

CEveDrivData* CMapEveDriv::Add(std::unique_ptr<CEveDrivData> def, bool keep_id) {
  // With keep_id the name and id are taken as they come. Otherwise the definition gets a temporary
  // id, and a numbered name if its own is taken; the lookup runs before the insertion, so the
  // definition cannot clash with itself.
  if (!keep_id) {
    if (FindByName(def->name())) def->SetName(MakeUniqueName(def->name(), ""));
    def->AssignId(next_temporary_++);
  }
  // Taken before the move, which leaves def empty.
  CEveDrivData* p = def.get();
  defs_[p->id()] = std::move(def);
  return p;
}

CEveDrivData* CMapEveDriv::Find(std::uint32_t id) const {
  auto it = defs_.find(id);
  return it == defs_.end() ? nullptr : it->second.get();
}

// A linear search with exact comparison; the first match in the map's order wins.
CEveDrivData* CMapEveDriv::FindByName(const std::string& name) const {
  for (const auto& [id, d] : defs_)
    if (d->name() == name) return d.get();
  return nullptr;
}

// Moves a definition to another key without destroying it, so references to it stay good. Fails
// when the definition is not in the map. The new id must be free, because the assignment below
// would destroy a definition already held there.
bool CMapEveDriv::ChangeId(CEveDrivData& def, std::uint32_t id) {
  if (id == def.id()) return true;
  auto it = defs_.find(def.id());
  if (it == defs_.end()) return false;
  // The owner is taken out before the erase, which would otherwise delete def while it is still in
  // use. The id changes only after the entry was found under the old one.
  std::unique_ptr<CEveDrivData> owned = std::move(it->second);
  defs_.erase(it);
  def.AssignId(id);
  defs_[id] = std::move(owned);
  return true;
}

// Only stopped definitions in edit count; a new one is left out although it is being edited too.
std::vector<std::uint32_t> CMapEveDriv::GetEditingIds() const {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, d] : defs_)
    if (d->State() == kStopped && d->IsEditing()) ids.push_back(id);
  return ids;
}

std::string CMapEveDriv::MakeUniqueName(const std::string& base, const std::string& prefix) const {
  // As many numbers are tried as there are definitions. With A, A1 and B in the map and base A, A1
  // is taken and A2 is returned. An uncut base and its n candidates are n + 1 different names,
  // which n definitions cannot all hold, so when every candidate is taken the base itself is free.
  for (std::size_t i = 1; i <= defs_.size(); ++i) {
    const std::string suffix = prefix + std::to_string(i);
    std::string candidate = base;
    if (base.size() + suffix.size() > 64) candidate = std::string(platform::CutToBytes(base, 128 - suffix.size()));
    candidate += suffix;
    if (!FindByName(candidate)) return candidate;
  }
  return base;
}

// ---- the document ----

CSigDeskClientDoc::CSigDeskClientDoc(CCommuServ& link, Prompts& prompts, EditHooks hooks, Identity me)
    : link_(link), prompts_(prompts), hooks_(std::move(hooks)), me_(std::move(me)) {}

// Replaces the first %1 only; a %1 inside the name is not expanded again.
std::string CSigDeskClientDoc::Named(const char* format, const std::string& name) const {
  std::string s = format;
  if (auto at = s.find("%1"); at != std::string::npos) s.replace(at, 2, name);
  return s;
}

// Puts a finished definition into the map and connects it to the views. The map entry comes before
// def_added, so a view can look the id up from within the call.
CEveDrivData* CSigDeskClientDoc::Adopt(std::unique_ptr<CEveDrivData> def, bool keep_id) {
  CEveDrivData* p = map_.Add(std::move(def), keep_id);
  // What the definition announces of itself, the views hear from here.
  DefListener l;
  // The raw pointer survives ChangeId, which moves the owner and not the definition.
  l.changed = [this, p] { Changed(*p); };
  p->Listen(std::move(l));
  if (listener.def_added) listener.def_added(p->id());
  return p;
}

// The hook runs before any text is read. The caller owns the result until Adopt, so a definition
// whose text cannot be read simply disappears with its pointer.
std::unique_ptr<CEveDrivData> CSigDeskClientDoc::Make() {
  auto d = std::make_unique<CEveDrivData>(prompts_, hooks_);
  if (on_new_definition) on_new_definition(*d);
  return d;
}

// An unknown id leaves no current definition; the listener is told in either case, even if nothing
// changed.
void CSigDeskClientDoc::SelectDef(std::uint32_t id) {
  current_ = map_.Find(id);
  if (listener.current_changed) listener.current_changed(current_);
}

// Views hear that the current definition is gone before it is destroyed, and that the id is gone
// afterwards. The id is taken by value because callers pass def.id() of the very definition that
// goes.
void CSigDeskClientDoc::RemoveDef(std::uint32_t id) {
  if (current_ && current_->id() == id) {
    current_ = nullptr;
    if (listener.current_changed) listener.current_changed(nullptr);
  }
  map_.Remove(id);
  if (listener.def_removed) listener.def_removed(id);
}

void CSigDeskClientDoc::DeleteAllDefs() {
  // The ids are copied first, since RemoveDef changes the map and would upset a loop over it.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, d] : map_.All()) ids.push_back(id);
  for (std::uint32_t id : ids) RemoveDef(id);
}

// Brings the map in line with the server's list: removes what is no longer listed, updates what is
// known and adds what is new. One failing definition does not stop the rest, it only makes the
// result false; listed tells the caller whether the list itself came. Quiet means no progress
// window and no warning about missing files.
bool CSigDeskClientDoc::LoadDefList(bool quiet, bool* listed) {
  std::vector<DefSummary> list;
  if (listed) *listed = false;
  // The progress window while the server is asked, hidden on every exit
  // and as soon as an exchange fails (before its message); once hidden it
  // shows no more steps.
  struct Progress {
    const DocListener& l;
    CCommuServ& link;
    bool on, shown;
    std::function<void()> outer;  // a load this one runs within, if any
    // The link's failure hook is replaced for the life of this object and the outer one put aside,
    // uncalled until the destructor puts it back. The hook holds this object's address, so the
    // object must stay where it is.
    Progress(const DocListener& l, CCommuServ& link, bool on)
        : l(l), link(link), on(on && l.progress_shown), shown(this->on) {
      if (!this->on) return;
      l.progress_shown(0);
      outer = std::move(link.exchange_failed);
      link.exchange_failed = [this] { Hide(); };
    }
    void Hide() {
      if (shown && l.progress_hidden) l.progress_hidden();
      shown = false;
    }
    ~Progress() {
      if (on) link.exchange_failed = std::move(outer);
      Hide();
    }
  } progress(listener, link_, !quiet);
  // Leaves before anything is removed; going on with an empty list would drop every stored
  // definition.
  if (!link_.EnumDefs(&list)) return false;
  if (listed) *listed = true;
  std::vector<std::uint32_t> gone;
  for (const auto& [id, d] : map_.All()) {
    // A new definition has only a temporary id, which the server cannot list.
    if (d->State() == kNew) continue;
    // A plain copy, because a lambda cannot capture a structured binding before C++20.
    const std::uint32_t key = id;
    if (std::none_of(list.begin(), list.end(), [key](const DefSummary& s) { return s.id == key; })) gone.push_back(id);
  }
  for (std::uint32_t id : gone) RemoveDef(id);
  bool ok = true;
  int missing = 0;
  bool suppress = false;
  // The texts of the definitions new here come in on several connections
  // at once; the list is taken over in its order, each new definition as
  // soon as its text is in, while the later texts are on their way.
  std::vector<std::string> names, texts;
  std::vector<std::uint32_t> codes;
  std::vector<std::size_t> at_of;  // the list entry of each text
  // Maps a list entry to its text, SIZE_MAX meaning none was asked for. For a list of A (known), B
  // and C (both new), names is B, C, text_of is SIZE_MAX, 0, 1 and at_of is 1, 2.
  std::vector<std::size_t> text_of(list.size(), SIZE_MAX);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!map_.Find(list[i].id)) {
      text_of[i] = names.size();
      names.push_back(list[i].name);
      at_of.push_back(i);
    }
  // The progress window counts every listed definition, known or new, and
  // steps once each is taken over.
  std::function<void(std::size_t)> step;
  if (progress.on && listener.progress_step)
    step = [&](std::size_t done) {
      if (progress.shown) listener.progress_step(done);
    };
  std::size_t taken = 0;  // list entries taken over
  auto take_one = [&](const DefSummary& s, std::size_t at) {
    // Known already (or listed twice): brought up to date instead.
    if (CEveDrivData* d = map_.Find(s.id)) {
      // The update stands first in the condition, so it still runs after an earlier failure.
      ok = UpdateDef(*d, s) && ok;
      return;
    }
    const std::size_t t = text_of[at];
    if (t == SIZE_MAX) return;  // known at the start, gone meanwhile
    const std::uint32_t code = codes[t];
    if (!AddDefFrom(s, texts[t], code, suppress)) {
      ok = false;
      // The warning comes once, at the third such code of this load; from the next definition on,
      // suppress is passed along with the errors.
      if (!quiet && code == 0x80000001 && ++missing == 3) {
        prompts_.Warn(kMissingFiles);
        suppress = true;
      }
    }
  };
  // Continues where the last call stopped, so no list entry is taken twice and the list's order is
  // kept.
  auto take_until = [&](std::size_t end) {
    for (; taken < end; ++taken) {
      take_one(list[taken], taken);
      if (step) step(taken + 1);
    }
  };
  // The window was opened with 0 while the count was unknown. Now the total is set, before the
  // first step can arrive from the fetch.
  if (progress.shown) listener.progress_shown(list.size());
  // When B's text arrives in the example above, take_until(2) takes A and B. Everything up to that
  // entry is taken, so the earlier texts and codes must be in by then: the calls have to come with
  // rising t.
  link_.FetchTexts(names, &texts, &codes, kListConnections, nullptr, [&](std::size_t t) { take_until(at_of[t] + 1); });
  // Takes the known entries behind the last new one, or the whole list when nothing was new.
  take_until(list.size());
  return ok;
}

CEveDrivData* CSigDeskClientDoc::AddDef(const DefSummary& s, std::uint32_t* code, bool suppress) {
  std::string text;
  if (!link_.FetchFile(s.name, 0, &text, "", suppress, code)) return nullptr;
  return AddDefFrom(s, text, 0, suppress);
}

CEveDrivData* CSigDeskClientDoc::AddDefFrom(const DefSummary& s, const std::string& text, std::uint32_t code,
                                            bool suppress) {
  if (code != 0) {
    // A text that did not come for want of a connection (a transport code,
    // below the server's statuses) is a failed exchange like any other.
    if (code < 0x80000000u && link_.exchange_failed) link_.exchange_failed();
    link_.ShowServerErrorName(code, s.name, suppress);
    return nullptr;
  }
  // From here to Adopt the definition is held locally, so a text that cannot be read leaves no
  // trace in the map or the views. The box states come last, as their refresh may need to remove
  // the definition from the map.
  std::unique_ptr<CEveDrivData> d = Make();
  if (d->InitDefinition(&text, s.user, s.machine) != evdef::ReadResult::kOk) return nullptr;
  d->Listed(s.name, s.id, int(s.state), s.file_time, s.user, s.machine);
  link_.LoadOtherData(*d);
  CEveDrivData* p = Adopt(std::move(d), true);
  RefreshBoxStates(*p);
  return p;
}

// Takes over the server's summary, and fetches the text again only if that summary changed. The
// box states are refreshed either way. After a false result the definition may have been removed.
bool CSigDeskClientDoc::UpdateDef(CEveDrivData& def, const DefSummary& s) {
  bool changed = false;
  if (!def.UpdateServerInfo(s.id, int(s.state), s.file_time, s.user, s.machine, &changed)) changed = false;
  if (changed) {
    // The new name is set first, as the text is fetched under it.
    def.SetName(s.name);
    std::string text;
    if (!link_.FetchFile(s.name, 0, &text)) return false;
    if (def.ReloadText(text) != evdef::ReadResult::kOk) return false;
    link_.LoadOtherData(def);
  }
  return RefreshBoxStates(def);
}

// Asks whether the server's copy is still the one shown. False means the exchange failed or the
// definition is gone. True with changed set means the user was told and an update was tried;
// callers then end their command without touching def, because that update may have removed it,
// and the user gets to see the new state before acting on it.
bool CSigDeskClientDoc::CheckServerState(CEveDrivData& def, bool* changed) {
  *changed = false;
  // A definition in edit is not compared, so its unsaved changes are not overwritten by an update.
  if (def.IsEditing()) return true;
  DefSummary s;
  bool gone = false;
  if (!link_.GetDefState(def, &s, &gone)) {
    if (gone) {
      Gone(def);
    }
    return false;
  }
  // State and file time together decide; if both match, the text is not fetched.
  if (int(s.state) == def.State() && s.file_time == def.file_time()) return true;
  *changed = true;
  prompts_.Info(Named(kChangedByOther, def.name()));
  UpdateDef(def, s);
  return true;
}

// Only a running definition has states to ask for; for any other the shown ones are cleared
// without an exchange, which cannot fail. False may mean that def was removed.
bool CSigDeskClientDoc::RefreshBoxStates(CEveDrivData& def) {
  if (def.IsRunning()) {
    std::vector<common::EvBoxStateRecord> records;
    bool gone = false;
    if (!link_.GetBoxStatus(def, &records, &gone)) {
      if (gone) {
        Gone(def);
      }
      return false;
    }
    std::vector<CEveDrivData::StateRecord> r;
    r.reserve(records.size());
    for (const auto& x : records) r.push_back({x.ItemID, x.ItemKind, x.ItemStatus, x.ItemCount, x.ItemFlag});
    def.ApplyRunStates(r);
  } else {
    def.ClearRunStates();
  }
  return true;
}

bool CSigDeskClientDoc::ShowBox(std::uint32_t id, int box) {
  CEveDrivData* d = map_.Find(id);
  if (!d) return false;
  SelectDef(id);
  // A definition in edit is only brought to the front; its selection and scroll position stay with
  // the user's work.
  if (d->IsEditing()) return true;
  if (!d->Box(box)) return false;
  d->SelectBox(box, false);
  if (listener.show_point) listener.show_point(d->Box(box)->Position());
  return true;
}

// ---- editing ----

CEveDrivData* CSigDeskClientDoc::NewDef() {
  std::unique_ptr<CEveDrivData> d = Make();
  d->InitDefinition(nullptr, me_.user, me_.computer);
  // Gets a temporary id, and a numbered name if the default one is taken.
  CEveDrivData* p = Adopt(std::move(d), false);
  SelectDef(p->id());
  return p;
}

bool CSigDeskClientDoc::ToggleEdit() {
  if (!current_) return false;
  switch (current_->State()) {
    case kStopped: return current_->IsEditing() ? EditEnd() : EditStart(true);
    // EditStart asks the user before it stops the running definition.
    case kActive: return EditStart(true);
    case kEditedElsewhere: prompts_.Warn(kCannotEdit); return false;
    case kNew: return EditEnd();
    default: return false;
  }
}

// The result tells whether the command is enabled, checked whether it is ticked. A running
// definition gives enabled but not ticked, since editing can start after a stop.
bool CSigDeskClientDoc::GetEditCheck(bool* checked) const {
  *checked = false;
  if (!HasUpdateRight() || !current_) return false;
  switch (current_->State()) {
    case kStopped: *checked = current_->IsEditing(); return true;
    case kActive: return true;
    case kNew: *checked = true; return true;
    default: return false;
  }
}

// True means that nothing failed, not that editing began: it is also returned when the server's
// copy had changed and when the user declines to stop the running definition.
bool CSigDeskClientDoc::EditStart(bool message) {
  CEveDrivData* d = current_;
  if (!d) return false;
  if (d->State() == kEditedElsewhere || d->State() == kNew || d->IsEditing()) {
    prompts_.Warn(kCannotEdit);
    return false;
  }
  bool changed = false;
  if (!CheckServerState(*d, &changed)) return false;
  if (changed) return true;
  // Remembered from before the stop, to know at the end that the box states of the run need a
  // refresh.
  const bool was_running = d->IsRunning();
  bool gone = false;
  if (was_running) {
    if (!prompts_.YesNo(Named(kAskStop, d->name()))) return true;
    if (!link_.StopDef(*d, &gone)) {
      if (gone) {
        Gone(*d);
      }
      return false;
    }
  }
  if (!link_.EditStart(*d, &gone)) {
    if (gone) {
      Gone(*d);
    }
    return false;
  }
  if (was_running) RefreshBoxStates(*d);
  if (message) prompts_.Info(Named(kEditing, d->name()));
  return true;
}

bool CSigDeskClientDoc::EditEnd() {
  CEveDrivData* d = current_;
  if (!d) return false;
  if ((d->State() != kStopped && d->State() != kNew) || !d->IsEditing()) {
    prompts_.Warn(kCannotEndEdit);
    return false;
  }
  bool cancelled = false, removed = false;
  if (!EndEditWithPrompt(*d, &cancelled, &removed, 1)) return false;
  if (cancelled || removed) return true;
  return true;
}

// Yes saves, No drops the changes, Cancel leaves everything as it was and still returns true, so
// callers must look at cancelled. Without a cancelled pointer no Cancel button is offered. A
// definition not in edit returns before the flags are written; callers set them to false
// beforehand.
bool CSigDeskClientDoc::EndEditWithPrompt(CEveDrivData& def, bool* cancelled, bool* removed, int mode) {
  if (!def.IsEditing()) return true;
  if (cancelled) *cancelled = false;
  bool reload = false;
  if (def.IsModified()) {
    const Answer r = prompts_.Show(Named(kNotSaved, def.name()), MessageKind::Question,
                                   cancelled ? Buttons::YesNoCancel : Buttons::YesNo);
    if (r == Answer::Cancel) {
      if (cancelled) *cancelled = true;
      return true;
    }
    if (r == Answer::Yes) {
      // A failed save keeps the definition in edit, with its changes.
      if (!SaveDef(def)) return false;
    } else {
      // After No the stored text has to replace the edited one, except in mode 2, which skips the
      // reload.
      reload = mode != 2;
    }
  }
  return ReleaseEdit(def, reload, removed, mode);
}

// Gives up the edit. The state is read here, after any save, so a definition that saving took out
// of the new state is released instead of removed. With removed set, def no longer exists.
bool CSigDeskClientDoc::ReleaseEdit(CEveDrivData& def, bool reload, bool* removed, int mode) {
  if (removed) *removed = false;
  if (def.State() == kNew) {
    // Nothing is stored for it on the server, so ending its edit means dropping it.
    RemoveDef(def.id());
    if (removed) *removed = true;
    return true;
  }
  if (def.State() == kStopped) {
    // The release is sent in every mode; mode 2 merely ignores its failure.
    if (!link_.EditEnd(def) && mode != 2) return false;
    if (reload && !ReloadDef(def)) return false;
  }
  return true;
}

bool CSigDeskClientDoc::ReloadDef(CEveDrivData& def) {
  // The text is stored under the server's name. After an unsaved rename that name is asked for
  // first, otherwise the fetch would look for a name the server does not have.
  if (def.IsNameChanged()) {
    DefSummary s;
    bool gone = false;
    if (!link_.GetDefState(def, &s, &gone)) {
      if (gone) {
        Gone(def);
      }
      return false;
    }
    def.NameFromServer(s.name);
  }
  std::string text;
  if (!link_.FetchFile(def.name(), 0, &text)) return false;
  if (def.ReloadText(text) != evdef::ReadResult::kOk) return false;
  link_.LoadOtherData(def);
  return RefreshBoxStates(def);
}

// The mode here is not the one passed down: 1 offers Cancel and 2 does not, both without
// reloading, and other values offer Cancel and reload. A cancel or failure stops the loop, but
// edits ended before it stay ended.
bool CSigDeskClientDoc::EndAllEdits(int mode) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, d] : map_.All()) ids.push_back(id);
  for (std::uint32_t id : ids) {
    // Looked up again each time, because ending an edit can remove a definition.
    CEveDrivData* d = map_.Find(id);
    if (!d) continue;
    bool cancelled = false, removed = false;
    if (mode == 1) {
      if (!EndEditWithPrompt(*d, &cancelled, nullptr, 2) || cancelled) return false;
    } else if (mode == 2) {
      if (!EndEditWithPrompt(*d, nullptr, nullptr, 2)) return false;
    } else {
      if (!EndEditWithPrompt(*d, &cancelled, &removed, 1) || cancelled) return false;
    }
  }
  return true;
}

bool CSigDeskClientDoc::Save() {
  CEveDrivData* d = current_;
  if (!d) return false;
  if (d->State() == kActive || d->State() == kEditedElsewhere || !d->IsEditing()) {
    prompts_.Warn(kCannotSave);
    return false;
  }
  if (!SaveDef(*d)) return false;
  prompts_.Info(Named(kSaved, d->name()));
  return true;
}

bool CSigDeskClientDoc::SaveDef(CEveDrivData& def) {
  // The value returned is handed back to SaveFailed, so the definition can undo what beginning the
  // save changed.
  const int before = def.BeginSave();
  bool ok;
  if (def.State() == kNew) {
    const std::uint32_t old_id = def.id();
    // The id arrives in the middle of the registration, and the map and views must follow at once.
    // With temporary id 5 and server id 12 the views hear 5 to 12, and 12 to 5 if a later step
    // fails.
    ok = link_.RegisterDef(def, [&](std::uint32_t id) {
      if (!map_.ChangeId(def, id)) return false;
      if (listener.def_renumbered) listener.def_renumbered(old_id, id);
      return true;
    });
    if (!ok && def.id() != old_id) {
      // The registration was deleted again: back under the temporary id,
      // the tree item with it.
      const std::uint32_t server_id = def.id();
      if (map_.ChangeId(def, old_id) && listener.def_renumbered) listener.def_renumbered(server_id, old_id);
    }
  } else {
    ok = link_.SaveDef(def);
  }
  if (!ok) {
    def.SaveFailed(before);
    return false;
  }
  return true;
}

// Declining the question counts as success. The server is asked to delete only what it has stored;
// a new definition is just dropped here.
bool CSigDeskClientDoc::Delete() {
  CEveDrivData* d = current_;
  if (!d) return false;
  const int s = d->State();
  if (s == kActive || s == kEditedElsewhere || ((s == kStopped || s == kNew) && !d->IsEditing())) {
    prompts_.Warn(kCannotDelete);
    return false;
  }
  if (!prompts_.YesNo(Named(kAskDelete, d->name()))) return true;
  if (s != kNew && !link_.DeleteDef(d->id())) return false;
  // Copied for the message, as d is destroyed by the next step.
  const std::string name = d->name();
  RemoveDef(d->id());
  prompts_.Info(Named(kDeleted, name));
  return true;
}

// Changes the name held here only; the server is not asked. Clashes are looked for among the
// definitions in the map, and the current one may keep its own name.
bool CSigDeskClientDoc::Rename(const std::string& name) {
  if (!current_ || !CanSave()) return false;
  const char* refused = nullptr;
  // The limit of 128 counts bytes, so a name in multibyte characters reaches it with fewer
  // characters.
  if (name.empty()) refused = "イベント定義名が指定されていません";
  else if (name.size() > 128) refused = "イベント定義名が長すぎます";
  else if (name.find(';') != std::string::npos) refused = "イベント定義名に不正な文字が含まれています";
  else if (const CEveDrivData* other = map_.FindByName(name); other && other != current_) refused = "名前が重複します";
  if (refused) {
    prompts_.Warn(refused);
    return false;
  }
  if (name == current_->name()) return true;
  current_->Rename(name);
  return true;
}

bool CSigDeskClientDoc::EnumDefsOn(const std::string& server, std::vector<std::string>* names) {
  std::vector<DefSummary> list;
  if (!link_.EnumDefs(&list, server)) return false;
  // Cleared only once the list has come, so a failure leaves the caller's names as they were.
  names->clear();
  for (const DefSummary& s : list) names->push_back(s.name);
  std::sort(names->begin(), names->end());
  return true;
}

bool CSigDeskClientDoc::ImportDef(const std::string& server, const std::string& name) {
  std::string text;
  if (!link_.FetchFile(name, 0, &text, server)) return false;
  std::unique_ptr<CEveDrivData> d = Make();
  if (d->InitDefinition(&text, me_.user, me_.computer) != evdef::ReadResult::kOk) return false;
  d->Imported(name, me_.user, me_.computer);
  // The boxes' extra data from that server; saved here under files of
  // this definition's own.
  link_.LoadOtherData(*d, server);
  d->ForgetExtraNames();
  // An id from the other server means nothing here, so a temporary one is assigned, and a numbered
  // name if the name is taken.
  CEveDrivData* p = Adopt(std::move(d), false);
  return RefreshBoxStates(*p);
}

// Each definition is handled by itself: a failure makes the result false and the loop goes on. Ids
// no longer in the map are skipped without counting as failures.
bool CSigDeskClientDoc::ExportDefs(const std::string& server, const std::vector<std::uint32_t>& ids) {
  bool ok = true;
  for (std::uint32_t id : ids) {
    CEveDrivData* d = map_.Find(id);
    if (!d) continue;
    std::string text;
    // Exports what the user sees: a new or modified definition is written from memory, any other
    // is fetched as stored.
    if (d->State() == kNew || d->IsModified()) {
      if (!d->BuildSaveText(&text)) {
        ok = false;
        continue;
      }
    } else if (!link_.FetchFile(d->name(), 0, &text)) {
      ok = false;
      continue;
    }
    // Register a copy on the other server and hand it the text, then
    // release the lock registration takes.
    CCommuServ::Reply r;
    // The name goes out with its terminating zero byte, which adding a plain string would leave
    // off.
    std::uint32_t rc = link_.Transact(1, 0, 0, d->name() + std::string(1, '\0'), &r, server);
    if (rc != 0 || r.result != 0) {
      // rc tells of the exchange, r.result of the server's answer; the exchange comes first, as
      // without it there is no answer to report.
      link_.ShowServerError(rc != 0 ? rc : r.result);
      ok = false;
      continue;
    }
    const std::uint32_t new_id = r.file_id;
    const std::string previous = CCommuServ::GetServerName();
    // SendFile takes no server argument, so the shared server name is switched for this one call
    // and put back directly afterwards.
    CCommuServ::SetServerName(server);
    std::uint32_t time = 0;
    const bool sent = link_.SendFile(d->name(), 0, text, &time);
    CCommuServ::SetServerName(previous);
    CCommuServ::Reply released;
    link_.Transact(6, new_id, std::uint32_t(d->ItemCount()), "", &released, server);
    if (!sent) {
      link_.Transact(7, new_id, 0, "", &released, server);
      ok = false;
    }
  }
  return ok;
}

// ---- running ----

void CSigDeskClientDoc::Gone(CEveDrivData& def) {
  // The message needs the name, so it comes before the removal. The caller's reference is dead
  // afterwards.
  prompts_.Warn(Named(kDeletedByOther, def.name()));
  RemoveDef(def.id());
}

// The common start of commands on a running definition. kGo lets the command proceed; kDone means
// the server's copy had changed and was shown instead, which callers return as true without
// acting; kFail covers a definition not running and a failed check.
CSigDeskClientDoc::Gate CSigDeskClientDoc::RunningGate(CEveDrivData& def, const char* not_running) {
  if (!def.IsRunning()) {
    prompts_.Warn(not_running);
    return Gate::kFail;
  }
  bool changed = false;
  if (!CheckServerState(def, &changed)) return Gate::kFail;
  return changed ? Gate::kDone : Gate::kGo;
}

bool CSigDeskClientDoc::Run(int mode) {
  CEveDrivData* d = current_;
  if (!d) return false;
  if (!d->IsIdle() || d->ItemCount() == 0) {
    prompts_.Warn(kCannotRun);
    return false;
  }
  bool ended_edit = false;
  if (d->IsEditing()) {
    // A definition in edit is released first, its changes saved or dropped
    // as the user answers (ｷｬﾝｾﾙ runs nothing; a new definition not saved
    // is dropped and nothing runs; a stored one runs as stored).
    bool cancelled = false, removed = false;
    // A new definition is never dropped unasked.
    if (d->State() == kNew) d->MarkChanged();
    if (!EndEditWithPrompt(*d, &cancelled, &removed, 1)) return false;
    if (cancelled || removed) return true;
    ended_edit = true;
  }
  bool changed = false;
  if (!CheckServerState(*d, &changed)) return false;
  if (changed) return true;
  // Stays -1 unless one of the placement checks names a box, which tells a bad box from a refusal
  // by the server.
  int bad = -1;
  bool gone = false;
  // The order matters: the server is asked to run only after both local checks have passed.
  bool ok = d->CheckPlacement(&bad) && d->CheckRequiredItems(&bad) && link_.RunDef(*d, mode, &gone);
  if (!ok) {
    if (gone) {
      Gone(*d);
      return false;
    }
    // The edit was ended just for this run, so it is taken up again and the user can correct the
    // definition.
    if (ended_edit) link_.EditStart(*d, &gone);
    if (bad >= 0 && d->Box(bad)) {
      d->SelectBox(bad, false);
      if (listener.show_point) listener.show_point(d->Box(bad)->Position());
    }
    return false;
  }
  d->SetUser(me_.user);
  if (!RefreshBoxStates(*d)) return false;
  prompts_.Info(Named(kRan, d->name()));
  return true;
}

bool CSigDeskClientDoc::Stop() {
  CEveDrivData* d = current_;
  if (!d) return false;
  if (const Gate g = RunningGate(*d, kCannotStop); g != Gate::kGo) return g == Gate::kDone;
  bool gone = false;
  if (!link_.StopDef(*d, &gone)) {
    if (gone) {
      Gone(*d);
    }
    return false;
  }
  // Asks for the summary again to show the user the server now names. If this fails the result is
  // false, although the stop has been carried out.
  DefSummary s;
  if (!link_.GetDefState(*d, &s, &gone)) {
    if (gone) {
      Gone(*d);
    }
    return false;
  }
  d->SetUser(s.user);
  if (!RefreshBoxStates(*d)) return false;
  prompts_.Info(Named(kStoppedMsg, d->name()));
  return true;
}

// If the server's copy changed, RunningGate has already updated text and states; otherwise only
// the box states are read.
bool CSigDeskClientDoc::Redisplay() {
  CEveDrivData* d = current_;
  if (!d) return false;
  if (const Gate g = RunningGate(*d, kNotRunning); g != Gate::kGo) return g == Gate::kDone;
  return RefreshBoxStates(*d);
}

bool CSigDeskClientDoc::RunActionNow() {
  CEveDrivData* d = current_;
  if (!d) return false;
  if (const Gate g = RunningGate(*d, kNotRunning); g != Gate::kGo) return g == Gate::kDone;
  // The mode is checked because CurrentBox also gives the focus of a selection of several boxes,
  // and the action is for one box alone.
  const int box = d->SelMode() == kSelBox ? d->CurrentBox() : -1;
  if (box < 0 || !link_.RunActionNow(*d, box)) {
    d->ClearSelection();
    return false;
  }
  d->ClearSelection();
  prompts_.Info(kRanNow);
  return true;
}

// Works in two ways: on a running definition the server makes the change, in edit only the
// definition here is changed and waits for a save.
bool CSigDeskClientDoc::ChangeBoxValid() {
  CEveDrivData* d = current_;
  if (!d) return false;
  if (!d->IsRunning() && !d->IsEditing()) {
    prompts_.Warn(kNoBoxChange);
    return false;
  }
  if (d->IsRunning()) {
    bool changed = false;
    if (!CheckServerState(*d, &changed)) return false;
    if (changed) return true;
  }
  const int box = d->SelMode() == kSelBox ? d->CurrentBox() : -1;
  if (box < 0) {
    d->ClearSelection();
    return false;
  }
  if (!d->IsRunning()) {
    // Acts on the selection itself, so the selection must not be cleared before it.
    if (!d->ToggleSelectedBoxValid()) return false;
    prompts_.Info(kStateChanged);
    return true;
  }
  // The result is kept so that the selection is cleared whether or not the server agreed.
  const bool ok = link_.ChangeBoxValid(*d, box);
  d->ClearSelection();
  if (ok) prompts_.Info(kStateChanged);
  return ok;
}

bool CSigDeskClientDoc::ForceTransition() {
  CEveDrivData* d = current_;
  if (!d) return false;
  if (const Gate g = RunningGate(*d, kNotRunning); g != Gate::kGo) return g == Gate::kDone;
  const int line = d->SelectedLine();
  if (line < 0) {
    d->ClearSelection();
    return false;
  }
  // Only a line that starts at an event box can be forced. With another line the selection stays,
  // so the user sees which one was refused.
  const CBoxItemProp* from = d->Box(d->Line(line)->def.from);
  if (!from || !from->IsEvent()) {
    prompts_.Warn(kNotForced);
    return false;
  }
  if (!link_.ForceTransition(*d, line)) {
    d->ClearSelection();
    return false;
  }
  d->ClearSelection();
  prompts_.Info(kForced);
  return true;
}

// ---- enabling and the clipboard ----

bool CSigDeskClientDoc::CanSave() const { return HasUpdateRight() && current_ && current_->IsEditing(); }

bool CSigDeskClientDoc::CanDelete() const {
  if (!HasUpdateRight() || !current_) return false;
  const int s = current_->State();
  return current_->IsEditing() || (s != kStopped && s != kActive && s != kEditedElsewhere);
}

// Includes the test for a current definition, so the checks built on it may use current_ after the
// &&.
bool CSigDeskClientDoc::CanOperate() const { return HasRunRight() && current_; }

bool CSigDeskClientDoc::CanRun() const { return CanOperate() && current_->IsIdle(); }

bool CSigDeskClientDoc::CanStop() const { return CanOperate() && current_->IsRunning(); }

bool CSigDeskClientDoc::CanRunActionNow() const { return CanOperate() && current_->IsRunning(); }

bool CSigDeskClientDoc::CanForceTransition() const {
  if (!CanRunActionNow()) return false;
  // Without a selected line SelectedLine gives -1, and this counts on Line answering that with
  // null.
  const CLineItemProp* l = current_->Line(current_->SelectedLine());
  const CBoxItemProp* from = l ? current_->Box(l->def.from) : nullptr;
  return from && from->IsEvent();
}

bool CSigDeskClientDoc::CanEditDiagram(bool diagram_active, bool view_idle) const {
  return current_ && diagram_active && HasUpdateRight() && view_idle && current_->IsEditing();
}

// The clipboard belongs to the document and not to a definition, so boxes copied in one can be
// pasted into another.
bool CSigDeskClientDoc::Copy() {
  if (!current_) return true;
  return current_->CopySelection(&clipboard);
}

bool CSigDeskClientDoc::Cut() {
  if (!current_) return true;
  const int mode = current_->SelMode();
  if (mode == kSelBox || mode == kSelBoxes) {
    // Copied before the deletion, while the boxes are still there. Any other selection is deleted
    // without a copy, and the clipboard keeps what it had.
    current_->CopySelection(&clipboard);
    current_->DeleteSelectedBoxes(true);
  } else {
    current_->DeleteSelection(true);
  }
  return true;
}

bool CSigDeskClientDoc::Paste() {
  if (!current_) return true;
  return current_->PasteCopies(clipboard, nullptr);
}

}  // namespace evconsole
