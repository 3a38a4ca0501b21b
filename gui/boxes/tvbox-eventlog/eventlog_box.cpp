/*
 * Edits the conditions of an event-log box on two pages, and turns the server's reply into the
 * choices offered on the first. SpreadServInfo builds a tree of logs, sources and categories in
 * the box; the first page reads it to fill its lists, each level depending on the choice above it.
 * Both pages hold copies of the props and write them back on commit. The tree lives until the
 * first page's StoreToBox, which frees it, so nothing may look names up in it afterwards.
 */
#include "gui/boxes/tvbox-eventlog/eventlog_box.h"

namespace tvbox {
namespace {

enum : int { kIdLog = 1032, kIdSource = 1033, kIdCategory = 1034, kIdType = 1036 };
enum : int { kIdEventId = 1035, kIdUser = 1037, kIdComputer = 1038, kIdDescription = 1039, kIdData = 1040 };

constexpr ControlSpec kControls[] = {
    {5000, CtlKind::kLabel, "ﾛｸﾞ(&L)", 10, 16, 50, 8},
    {kIdLog, CtlKind::kList, "", 64, 14, 150, 100},
    {5001, CtlKind::kLabel, "ｿｰｽ(&S)", 10, 40, 50, 8},
    {kIdSource, CtlKind::kCombo, "", 64, 38, 180, 100, kSorted, 256},
    {5002, CtlKind::kLabel, "分類(&C)", 10, 64, 50, 8},
    {kIdCategory, CtlKind::kCombo, "", 64, 62, 180, 100, kSorted, 256},
    {5003, CtlKind::kLabel, "種別(&A)", 10, 88, 50, 8},
    {kIdType, CtlKind::kList, "\n情報\n警告\nエラー\n成功の監査\n失敗の監査", 64, 86, 90, 100},
};
constexpr DialogSpec kDialog{25003, "指定項目", 255, 183, kControls};

constexpr ControlSpec kControls2[] = {
    {5004, CtlKind::kLabel, "ｲﾍﾞﾝﾄＩＤ(&I)", 10, 16, 60, 8},
    {kIdEventId, CtlKind::kEdit, "", 74, 14, 60, 14, kDigits | kRight, 10},
    {5005, CtlKind::kLabel, "ﾕｰｻﾞ(&U)", 10, 38, 60, 8},
    {kIdUser, CtlKind::kEdit, "", 74, 36, 140, 14, 0, 40},
    {5006, CtlKind::kLabel, "ｺﾝﾋﾟｭｰﾀ(&C)", 10, 60, 60, 8},
    {kIdComputer, CtlKind::kEdit, "", 74, 58, 80, 14, kUpper, 15},
    {5007, CtlKind::kLabel, "説明(&E)", 10, 82, 60, 8},
    {kIdDescription, CtlKind::kEdit, "", 74, 80, 170, 14, 0, 256},
    {5008, CtlKind::kLabel, "ﾃﾞｰﾀ(&D)", 10, 104, 60, 8},
    {kIdData, CtlKind::kEdit, "", 74, 102, 170, 14, 0, 256},
};
constexpr DialogSpec kDialog2{25007, "指定項目2", 255, 183, kControls2};

// One list shared by the boxes of this plug-in, not one per object.
CPropNameList g_names;
constexpr std::uint32_t kServInfo[] = {kServInfoEventLogs};

}  // namespace

CBoxEvtEveLog::CBoxEvtEveLog() {
  default_interval_ms_ = interval_ms_ = 1000;
  serv_codes_ = kServInfo;
  // Must match the number of entries in kServInfo.
  serv_count_ = 1;
  serv_for_lines_ = 1;
}
CSigDeskBoxPSheet* CBoxEvtEveLog::CreatePropSheet() {
  return new (std::nothrow) CBoxEvtEveLogPSheet("イベントログプロパティ", 131237);
}
bool CBoxEvtEveLog::BuildPNameList() { return UsePublishedNames(g_names, evbox::kEventLogNames); }

// Each line is a tag letter followed by a name, and belongs to the nearest parent above it:
// "LSystem", "SDisk", "CErrors" gives System with source Disk and its category Errors. Unknown
// tags are skipped. The loop ends at the first empty line, so it relies on strTakeALine removing
// what it returns from text. A false return leaves the names added so far in the tree.
bool CBoxEvtEveLog::SpreadServInfo(std::uint32_t, std::string* text) {
  if (text == nullptr || host().strTakeALine == nullptr) return false;
  std::uint32_t logs = tree.GetCount(), sources = 0, categories = 0;
  CNameListPlus* source_list = nullptr;
  for (;;) {
    const std::string line = host().strTakeALine(text);
    if (line.empty()) return true;
    const std::string name = line.substr(1);
    switch (line[0]) {
      case 'L':
        if (!tree.AddName(logs++, name)) return false;
        sources = 0;
        // Forgets the previous log's sources, so that a category arriving before this log's first
        // source is dropped instead of landing under the wrong log.
        source_list = nullptr;
        break;
      case 'S': {
        if (logs == 0) return false;
        CNameElemPlus* log = tree.GetElem(logs - 1);
        if (log == nullptr || !log->sub.AddName(sources++, name)) return false;
        source_list = &log->sub;
        categories = 0;
        break;
      }
      case 'C': {
        if (source_list == nullptr) break;  // before any source: skipped
        // source_list is set only after a source was counted, so sources is at least 1 here and
        // the subtraction can't wrap.
        CNameElemPlus* source = source_list->GetElem(sources - 1);
        if (source == nullptr || !source->sub.AddName(categories++, name)) return false;
        break;
      }
      default: break;
    }
  }
}

std::int32_t CBoxEvtEveLog::GetNListNumServInfo(std::int32_t) { return 1; }

// Index 1 asks for the sources of the box's log, index 2 for the categories of its log and source.
// True with a null list means that the name isn't in the tree; false means that the request itself
// was unusable. The list handed out still belongs to the tree, so it must not be used after
// FreeServInfo.
bool CBoxEvtEveLog::GetNListServInfo(CNameListComm** lists, std::int32_t name_index) {
  if (lists == nullptr) return false;
  lists[0] = nullptr;
  if (name_index != 1 && name_index != 2) return false;
  CNameElemPlus* log = tree.FindByName(props.log);
  if (log == nullptr) return true;
  if (name_index == 1) {
    lists[0] = &log->sub;
    return true;
  }
  CNameElemPlus* source = log->sub.FindByName(props.source);
  if (source != nullptr) lists[0] = &source->sub;
  return true;
}

void CBoxEvtEveLog::FreeServInfo() { tree.DeleteAll(); }

// ---- page 1 ----------------------------------------------------------------

CBoxEvtEveLogPPage::CBoxEvtEveLogPPage() : CSigDeskBoxPPageBase(kDialog) {}

void CBoxEvtEveLogPPage::LoadFromBox(CBoxPropDLL* b, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(b, sheet);
  const evbox::EventLogProps& p = box()->props;
  log_ = p.log;
  source_ = p.source;
  category_ = p.category;
  type_ = p.type;
}

bool CBoxEvtEveLogPPage::OnInitDialog() {
  SetSelection(kIdType, type_);
  ControlState& logs = Ctl(kIdLog);
  logs.items.clear();
  // A read-only page shows the box's own log without consulting the tree.
  if (!editable()) {
    logs.items.push_back(log_);
    SetSelection(kIdLog, 0);
  } else {
    int found = -1;
    for (std::uint32_t i = 0; i < box()->tree.GetCount(); ++i) {
      const char* name = box()->tree.GetName(i);
      if (name == nullptr) continue;
      // The position comes from the items and not from i, because skipped names shift them: with
      // one null name before it, tree entry 2 is item 1.
      if (found < 0 && log_ == name) found = int(logs.items.size());
      logs.items.emplace_back(name);
    }
    // A log the server does not list (any more) stays the box's choice
    // rather than turning into the first log on OK.
    if (found < 0 && !log_.empty()) {
      found = int(logs.items.size());
      logs.items.push_back(log_);
    }
    // No match is left only when the box has no log yet: the first log is then preselected, or
    // nothing if the list is empty.
    SetSelection(kIdLog, found >= 0 ? found : (logs.items.empty() ? -1 : 0));
  }
  // FillSources reads current_log_, so it has to be set first.
  current_log_ = Selection(kIdLog);
  Ctl(kIdSource).limit = 256;
  Ctl(kIdCategory).limit = 256;
  FillSources();
  FillComboFromList(kIdCategory, nullptr, 1);
  // The texts go in after the lists, since filling a list would wipe them.
  SetText(kIdSource, source_);
  SetText(kIdCategory, category_);
  if (!editable())
    for (int id : std::initializer_list<int>{5000, 5001, 5002, 5003, kIdLog, kIdSource, kIdCategory, kIdType})
      Enable(id, false);
  return true;
}

// Refilling a list empties its combo box, the edit field too: the
// source and category typed for another log or source go with it.
void CBoxEvtEveLogPPage::FillSources() {
  // Looks the log up by name because item and tree positions can differ. The box's own log, added
  // though the server doesn't list it, isn't found and gets an empty source list.
  CNameElemPlus* log =
      current_log_ >= 0 ? box()->tree.FindByName(Ctl(kIdLog).items[std::size_t(current_log_)]) : nullptr;
  FillComboFromList(kIdSource, log ? &log->sub : nullptr, 1);
}

// Offers categories only if both the log and the typed source are in the tree; otherwise the list
// is emptied. Either way the category already entered is lost, so call it only when the source has
// really changed.
void CBoxEvtEveLogPPage::FillCategories() {
  CNameListComm* categories = nullptr;
  if (current_log_ >= 0) {
    if (CNameElemPlus* log = box()->tree.FindByName(Ctl(kIdLog).items[std::size_t(current_log_)]))
      if (CNameElemPlus* source = log->sub.FindByName(Text(kIdSource))) categories = &source->sub;
  }
  FillComboFromList(kIdCategory, categories, 1);
}

void CBoxEvtEveLogPPage::OnNotify(int id, Notify what) {
  if (id == kIdLog && what == Notify::kSelChange) {
    // Choosing the same log again must not refill the lists, which would erase the source and
    // category.
    if (Selection(kIdLog) != current_log_) {
      current_log_ = Selection(kIdLog);
      FillSources();
      FillComboFromList(kIdCategory, nullptr, 1);
    }
    return;
  }
  if (id == kIdSource) {
    switch (what) {
      case Notify::kSetFocus:
        // Remembered so that merely passing through the field, without changing the source, keeps
        // the category.
        focus_text_ = Text(kIdSource);
        focus_selection_ = Selection(kIdSource);
        return;
      case Notify::kKillFocus:
        if (Text(kIdSource) != focus_text_) FillCategories();
        return;
      case Notify::kSelChange:
        if (Selection(kIdSource) != focus_selection_) {
          focus_selection_ = Selection(kIdSource);
          FillCategories();
        }
        return;
      default: break;
    }
  }
  CSigDeskBoxPPageBase::OnNotify(id, what);
}

void CBoxEvtEveLogPPage::OnOK() {
  const int sel = Selection(kIdLog);
  const std::vector<std::string>& logs = Ctl(kIdLog).items;
  log_ = sel >= 0 && std::size_t(sel) < logs.size() ? logs[std::size_t(sel)] : std::string();
  source_ = Text(kIdSource);
  category_ = Text(kIdCategory);
  // The type list opens with a blank item, so 0 stands for no type chosen, 情報 is 1 and 失敗の監査 is 5.
  type_ = Selection(kIdType) < 0 ? 0 : Selection(kIdType);
}

void CBoxEvtEveLogPPage::StoreToBox(bool commit) {
  // Comes before the commit test so that the tree is released on cancel too. The chosen names are
  // already copied into the page's own strings.
  box()->FreeServInfo();
  if (!commit) return;
  evbox::EventLogProps& p = box()->props;
  p.log = log_;
  p.source = source_;
  p.category = category_;
  p.type = type_;
}

// ---- page 2 ----------------------------------------------------------------

CBoxEvtEveLogPPage2::CBoxEvtEveLogPPage2() : CSigDeskBoxPPageBase(kDialog2) {}

void CBoxEvtEveLogPPage2::LoadFromBox(CBoxPropDLL* b, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(b, sheet);
  const evbox::EventLogProps& p = static_cast<CBoxEvtEveLog*>(b)->props;
  event_id_ = p.event_id;
  user_ = p.user;
  computer_ = p.computer;
  description_ = p.description;
  data_ = p.data;
}

bool CBoxEvtEveLogPPage2::OnInitDialog() {
  Ctl(kIdEventId).limit = 10;
  SetText(kIdEventId, std::to_string(event_id_));
  SetText(kIdUser, user_);
  SetText(kIdComputer, computer_);
  SetText(kIdDescription, description_);
  SetText(kIdData, data_);
  if (!editable()) EnableAll(false);
  return true;
}

bool CBoxEvtEveLogPPage2::OnKillActive() {
  if (!editable()) return true;
  const std::string id = Text(kIdEventId);
  // The ten-digit limit still lets 4294967296 be typed, one above the maximum given here. An empty
  // field passes.
  if (!id.empty() && box_->host().ChkNumStr(&id, 0xFFFFFFFFu) != 0) {
    Warn("入力項目が不適切です", kIdEventId);
    return false;
  }
  return CheckByteData(kIdData, true);
}

void CBoxEvtEveLogPPage2::OnOK() {
  event_id_ = ReadUnsigned(Text(kIdEventId));
  user_ = Text(kIdUser);
  computer_ = Text(kIdComputer);
  description_ = Text(kIdDescription);
  data_ = Text(kIdData);
}

// Writes just this page's fields, leaving those of the first page alone; freeing the tree is left
// to that page.
void CBoxEvtEveLogPPage2::StoreToBox(bool commit) {
  if (!commit) return;
  evbox::EventLogProps& p = static_cast<CBoxEvtEveLog*>(box_)->props;
  p.event_id = event_id_;
  p.user = user_;
  p.computer = computer_;
  p.description = description_;
  p.data = data_;
}

}  // namespace tvbox
