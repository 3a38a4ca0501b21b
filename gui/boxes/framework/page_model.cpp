/*
 * Holds the widget-free logic of property pages and of the sheets that own them. A page turns its
 * control table into a map of control states, and the checks, browse and fill operations read and
 * write that map. A sheet loads its pages from a box, initializes a page when it is first shown,
 * asks the active page before leaving it, and has initialized pages take their controls on
 * confirmation. Storing to the box is a separate call after that. Messages and pickers go through
 * SheetEffects, looked up at each use: the sheet's own, else the shared default, else a silent
 * one.
 */
#include "gui/boxes/framework/page_model.h"

#include <cstring>

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/common_pages.h"
#include "platform/text/text.h"

namespace tvbox {
namespace {

// Answers every request as if the user had cancelled, so PickFile, PickFolder and PickQueue return
// 0 and leave their output untouched.
class NoPickers : public platform::gui::Pickers {
 public:
  std::optional<std::string> OpenFile(const platform::gui::FileRequest&) override { return std::nullopt; }
  std::optional<std::string> SaveFile(const platform::gui::FileRequest&) override { return std::nullopt; }
  std::optional<std::string> Folder(const platform::gui::FolderRequest&) override { return std::nullopt; }
  std::optional<std::string> Item(const platform::gui::ItemRequest&) override { return std::nullopt; }
};

// The last resort of both effects() lookups, which return a reference and so need an object even
// when nothing has been set.
class NoEffects : public SheetEffects {
 public:
  void Message(const std::string&, MsgIcon) override {}
  platform::gui::Pickers& pickers() override { return none_; }
  void OpenHelp(const std::string&, std::uint32_t) override {}
  QComboBox* IconCombo(const CSigDeskBoxPPageBase&, int) override { return nullptr; }

 private:
  NoPickers none_;
};

// Not owned: whoever sets it must keep the object alive while pages or sheets can still reach it.
SheetEffects* g_default_effects = nullptr;
SheetRunner g_runner = nullptr;

// Null or empty text gives no items, but empty pieces inside a text count: "a\n\nb" gives "a", "",
// "b", and a trailing newline adds an empty last item.
std::vector<std::string> SplitItems(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr || *text == '\0') return out;
  std::string s = text;
  std::size_t start = 0;
  for (;;) {
    std::size_t e = s.find('\n', start);
    out.push_back(s.substr(start, e == std::string::npos ? std::string::npos : e - start));
    if (e == std::string::npos) break;
    start = e + 1;
  }
  return out;
}

// Adds an item, in order when the list sorts.
void AddItem(ControlState& c, std::string item, bool sorted) {
  auto it = c.items.end();
  if (sorted) {
    // The scan relies on the items already being in order. It compares bytes and passes equal
    // items, so a duplicate lands after the one already there.
    it = c.items.begin();
    while (it != c.items.end() && *it <= item) ++it;
  }
  c.items.insert(it, std::move(item));
}

bool IsSorted(const DialogSpec& spec, int id) {
  for (const ControlSpec& s : spec.controls)
    if (s.id == id) return (s.flags & kSorted) != 0;
  return false;
}

// Empties a combo box: its list and its edit field.
void EmptyCombo(ControlState& c) {
  c.items.clear();
  c.selection = -1;
  c.text.clear();
}

}  // namespace

void SetDefaultEffects(SheetEffects* e) { g_default_effects = e; }
SheetEffects* DefaultEffects() { return g_default_effects; }
void SetSheetRunner(SheetRunner runner) { g_runner = runner; }
SheetRunner GetSheetRunner() { return g_runner; }

// Ten digits reach at most 9999999999, which fits the 64-bit sum, so the cap can wait until the
// end. "12ab" gives 12, text without a leading digit gives 0, and "5000000000" gives 4294967295.
std::uint32_t ReadUnsigned(const std::string& text) {
  unsigned long long v = 0;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n == 10) break;
    v = v * 10 + unsigned(c - '0');
    ++n;
  }
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(v);
}

// Steps by whole characters from the start, because a byte in the middle of CP932 text doesn't
// tell by itself whether it begins a character. Two double-byte characters cut to 3 bytes: at goes
// to 2, the next would end at 4, so 2 bytes remain.
std::string LeftBytes(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t at = 0;
  while (at < n) {
    const std::size_t len = platform::CharLength(text, at);
    if (at + len > n) break;
    at += len;
  }
  return text.substr(0, at);
}

std::int32_t SheetEffects::PickFile(std::string* path, const std::string& title, const std::string& filter) {
  platform::gui::FileRequest r;
  r.caption = platform::Utf8FromCp932(title);
  // The block's pairs; the labels in UTF-8 as requests carry them.
  for (std::size_t at = 0; at < filter.size() && filter[at] != '\0';) {
    // Reads up to the next NUL inside the block. With "All\0*.*\0\0" the label moves at to 4, the
    // pattern moves it to 8, and the NUL found there ends the loop.
    const std::string label = filter.c_str() + at;
    at += label.size() + 1;
    // A label without a pattern ends the list and is dropped.
    if (at >= filter.size() || filter[at] == '\0') break;
    const std::string patterns = filter.c_str() + at;
    at += patterns.size() + 1;
    r.filters.push_back({platform::Utf8FromCp932(label), patterns});
  }
  const std::optional<std::string> chosen = pickers().OpenFile(r);
  if (!chosen) return 0;
  *path = *chosen;
  return 1;
}

std::int32_t SheetEffects::PickFolder(std::string* path) {
  // The incoming path goes into the request, so the caller must set it, if only to empty, before
  // the call.
  const std::optional<std::string> chosen = pickers().Folder({nullptr, "", *path});
  if (!chosen) return 0;
  *path = *chosen;
  return 1;
}

int SheetEffects::PickQueue(const std::string& server, std::string* queue) {
  platform::gui::ItemRequest r;
  r.list = platform::gui::ItemList::kQueues;
  r.server = server;
  r.home = server;
  r.style = 4;
  const std::optional<std::string> chosen = pickers().Item(r);
  if (!chosen) return 0;
  *queue = *chosen;
  return 1;
}

// Each text keeps its own NUL and one more closes the block. PickFile stops at an empty text, so
// an empty label would hide the pairs after it.
std::string PickerFilter(std::initializer_list<const char*> pairs) {
  std::string out;
  for (const char* p : pairs) {
    out += p;
    out += '\0';
  }
  out += '\0';
  return out;
}

// ---- page ----------------------------------------------------------------

CSigDeskBoxPPageBase::CSigDeskBoxPPageBase(const DialogSpec& spec) : spec_(spec) {
  // The table is kept by reference and must outlive the page. An edit starts empty whatever text
  // its table entry has, and when an id occurs twice the first entry's state stays.
  for (const ControlSpec& c : spec.controls) {
    ControlState s;
    switch (c.kind) {
      case CtlKind::kList:
      case CtlKind::kCombo: s.items = SplitItems(c.text); break;
      case CtlKind::kEdit: s.limit = c.limit; break;
      case CtlKind::kIconList:
      case CtlKind::kSpin: break;
      default: s.text = c.text ? c.text : "";
    }
    ctl_.emplace(c.id, std::move(s));
  }
}

CSigDeskBoxPPageBase::~CSigDeskBoxPPageBase() = default;

// Looking up an unknown id here creates its state, while the const overload returns one shared
// default: empty text, enabled, nothing selected.
ControlState& CSigDeskBoxPPageBase::Ctl(int id) { return ctl_[id]; }
const ControlState& CSigDeskBoxPPageBase::Ctl(int id) const {
  static const ControlState kNone;
  auto it = ctl_.find(id);
  return it == ctl_.end() ? kNone : it->second;
}

// An index outside the items, such as -1, is stored as the selection but leaves the text as it
// was.
void CSigDeskBoxPPageBase::SetSelection(int id, int index) {
  ControlState& c = Ctl(id);
  c.selection = index;
  if (index >= 0 && std::size_t(index) < c.items.size()) c.text = c.items[std::size_t(index)];
}

void CSigDeskBoxPPageBase::EnableAll(bool on) {
  for (const ControlSpec& c : spec_.controls) Enable(c.id, on);
}

// Until this has run both pointers are null: the page is not editable, can't browse, and the
// checks find no host functions.
void CSigDeskBoxPPageBase::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  box_ = box;
  sheet_ = sheet;
}
void CSigDeskBoxPPageBase::StoreToBox(bool) {}
bool CSigDeskBoxPPageBase::OnInitDialog() { return true; }
bool CSigDeskBoxPPageBase::OnKillActive() { return true; }
void CSigDeskBoxPPageBase::OnOK() {}

// For an up-down, limit holds the partner edit's id, and 0 means it has none. The partner's
// kChange goes through the virtual call, so a derived page sees a step just as it sees typing;
// this base version returns at once for kChange, which ends the recursion.
void CSigDeskBoxPPageBase::OnNotify(int id, Notify what) {
  if (what != Notify::kSpinUp && what != Notify::kSpinDown) return;
  for (const ControlSpec& c : spec_.controls) {
    if (c.id != id || c.kind != CtlKind::kSpin || c.limit == 0) continue;
    StepUpDown(*this, id, c.limit, what == Notify::kSpinUp ? 1 : -1, (c.flags & kWrap) != 0);
    OnNotify(c.limit, Notify::kChange);
  }
}

// The flag is set before OnInitDialog runs, so a nested call or an earlier false result doesn't
// run it again. Later calls return true whatever the first one gave.
bool CSigDeskBoxPPageBase::Initialize() {
  if (initialized_) return true;
  initialized_ = true;
  return OnInitDialog();
}

SheetEffects& CSigDeskBoxPPageBase::effects() const {
  if (sheet_) return sheet_->effects();
  static NoEffects none;
  return g_default_effects ? *g_default_effects : none;
}
bool CSigDeskBoxPPageBase::editable() const { return sheet_ != nullptr && sheet_->mode() == 1; }
bool CSigDeskBoxPPageBase::can_browse() const { return sheet_ != nullptr && sheet_->browse(); }

// With focus_id 0 an earlier focus request stays in place.
void CSigDeskBoxPPageBase::Warn(const char* text, int focus_id) {
  effects().Message(text, MsgIcon::Warning);
  if (focus_id != 0) SetFocus(focus_id);
}

void CSigDeskBoxPPageBase::BrowseFile(int id, const char* title, const std::string* filter) {
  static const std::string kAll = PickerFilter({"すべてのﾌｧｲﾙ(*.*)", "*.*"});
  std::string path;
  if (effects().PickFile(&path, title ? title : "ﾌｧｲﾙ指定", filter ? *filter : kAll) != 1) return;
  // 256 bytes still pass. A longer path leaves the control's old text and moves the focus there.
  if (path.size() > 256) {
    Warn("指定ファイル名が長すぎます", id);
    return;
  }
  if (!path.empty()) SetText(id, path);
}

void CSigDeskBoxPPageBase::BrowseFolder(int id) {
  std::string path = Text(id);
  if (effects().PickFolder(&path) != 1) return;
  if (path.size() > 256) {
    Warn("指定ディレクトリ名が長すぎます", id);
    return;
  }
  if (!path.empty()) SetText(id, path);
}

bool CSigDeskBoxPPageBase::CheckRequired(int id) {
  if (!Text(id).empty()) return true;
  Warn("必須項目が入力されていません", id);
  return false;
}

bool CSigDeskBoxPPageBase::CheckFilePath(int id, bool optional) { return CheckPath(id, optional, false); }
bool CSigDeskBoxPPageBase::CheckFolderPath(int id, bool optional) { return CheckPath(id, optional, true); }

// Codes from the host's check: 0 passes, 1 is empty, 2 has invalid characters, 3 is too long, and
// any other refuses without a message. Without a host function only emptiness is tested.
bool CSigDeskBoxPPageBase::CheckPath(int id, bool optional, bool folder) {
  const std::string text = Text(id);
  if (optional && text.empty()) return true;
  const ChkFPathNameFn check = box_ ? box_->host().ChkFPathName : nullptr;
  const int r = check ? check(&text) : (text.empty() ? 1 : 0);
  switch (r) {
    case 0: return true;
    case 1: Warn("必須項目が入力されていません", id); return false;
    case 2:
      Warn(folder ? "ディレクトリ名に無効な文字が含まれています" : "ファイル名に無効な文字が含まれています", id);
      return false;
    case 3: Warn(folder ? "指定ディレクトリ名が長すぎます" : "指定ファイル名が長すぎます", id); return false;
    default: return false;
  }
}

// Unlike CheckPath, a non-empty text is refused with a warning when there is no host function to
// check it.
bool CSigDeskBoxPPageBase::CheckByteData(int id, bool optional) {
  const std::string text = Text(id);
  if (text.empty()) {
    if (optional) return true;
    Warn("必須項目が入力されていません", id);
    return false;
  }
  const ChkByteStrFn check = box_ ? box_->host().ChkByteStr : nullptr;
  if (check && check(&text)) return true;
  Warn("バイトデータが不適切です", id);
  return false;
}

// Mode 2 keeps item positions equal to list indexes and ignores the sorted flag; other modes skip
// missing names and close the gap. With names at 0 and 2 only, mode 2 adds the first, then meets
// index 2 with one item held and returns false, leaving that item in the combo.
bool CSigDeskBoxPPageBase::FillComboFromList(int id, const CNameListComm* list, int mode) {
  ControlState& c = Ctl(id);
  EmptyCombo(c);
  if (list == nullptr) return true;
  const bool sorted = mode != 2 && IsSorted(spec_, id);
  for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
    const char* name = list->GetName(i);
    if (name == nullptr) continue;
    if (mode != 2) {
      AddItem(c, name, sorted);
      continue;
    }
    // Inserted at the element's own index: past the items the box holds
    // (after a missing element) the box refuses it.
    if (i > c.items.size()) return false;
    c.items.insert(c.items.begin() + i, name);
  }
  return true;
}

// Works on a copy, so the caller's text stays whole while lines are taken off. The first empty
// line returned ends the fill, and the result is false only when the host function is absent, with
// the combo already emptied.
bool CSigDeskBoxPPageBase::FillComboFromText(int id, const std::string* text, int mode) {
  ControlState& c = Ctl(id);
  EmptyCombo(c);
  if (text == nullptr) return true;
  const StrTakeALineFn take = box_ ? box_->host().strTakeALine : nullptr;
  if (take == nullptr) return false;
  const bool sorted = mode != 2 && IsSorted(spec_, id);
  std::string rest = *text;
  for (;;) {
    std::string line = take(&rest);
    if (line.empty()) return true;
    AddItem(c, std::move(line), sorted);
  }
}

// Result 1 accepts the text as it stands, 2 and 3 warn, and anything else converts the text and
// writes it back to the control. Missing host functions or a failed conversion return false
// without a message.
bool CSigDeskBoxPPageBase::CheckDecHexValue(int id, int radix, std::uint32_t largest) {
  const std::string text = Text(id);
  const ChkValDeciHexFn check = box_ ? box_->host().ChkValDeciHex : nullptr;
  const ConvStrDeciHexFn conv = box_ ? box_->host().ConvStrDeciHex : nullptr;
  if (check == nullptr || conv == nullptr) return false;
  const int r = check(&text, largest, radix, nullptr);
  if (r == 2 || r == 3) {
    Warn("入力項目が不適切です", id);
    return false;
  }
  if (r == 1) return true;
  std::string out;
  if (!conv(&out, &text, radix)) return false;
  SetText(id, out);
  return true;
}

void CSigDeskBoxPPageBase::BrowseFileAndFolder(int file_id, int folder_id, const char* title,
                                               const std::string* filter) {
  static const std::string kAll = PickerFilter({"すべてのﾌｧｲﾙ(*.*)", "*.*"});
  std::string path;
  if (effects().PickFile(&path, title ? title : "ﾌｧｲﾙ指定", filter ? *filter : kAll) != 1) return;
  if (path.size() > 256) {
    Warn("指定ファイル名が長すぎます", file_id);
    return;
  }
  if (path.empty()) return;
  SetText(file_id, path);
  // Mode 1 replaces whatever the folder field holds.
  FillFolderFromFile(file_id, folder_id, 1);
}

// Mode 2 fills the folder only while it is empty. For "C:\dir\a.txt" the drive is "C:", the last
// separator is at 6, the part "\dir\" loses its end, and the field gets "C:\dir". For "C:\a.txt"
// the lone "\" is kept, giving "C:\".
void CSigDeskBoxPPageBase::FillFolderFromFile(int file_id, int folder_id, int mode) {
  if (mode == 2 && !Text(folder_id).empty()) return;
  const std::string file = Text(file_id);
  if (file.empty()) return;
  std::string drive;
  std::size_t start = 0;
  if (file.size() >= 2 && file[1] == ':') {
    drive = file.substr(0, 2);
    start = 2;
  }
  // The folder part: up to and including the last separator.
  std::size_t last = std::string::npos;
  // The second byte of a CP932 character can have the value of a backslash, as in 表 (0x95 0x5C),
  // so both bytes are passed over together.
  for (std::size_t i = start; i < file.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(file[i]);
    if (platform::IsLeadByte(c) && i + 1 < file.size()) {
      ++i;
      continue;
    }
    if (c == '\\' || c == '/') last = i;
  }
  std::string folder = last == std::string::npos ? std::string() : file.substr(start, last - start + 1);
  folder = LeftBytes(folder, 255);  // never half a double-byte character
  if (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  SetText(folder_id, drive + folder);
}

// ---- sheets --------------------------------------------------------------

CSigDeskBoxPSheet::CSigDeskBoxPSheet(std::string caption)
    : caption_(std::move(caption)), common_(std::make_unique<CBoxCommPPage>()) {}
// Defined where the page class is complete, since the header only declares it and unique_ptr needs
// the full type to delete it.
CSigDeskBoxPSheet::~CSigDeskBoxPSheet() = default;

CBoxCommPPage& CSigDeskBoxPSheet::common_page() { return *common_; }

SheetEffects& CSigDeskBoxPSheet::effects() const {
  static NoEffects none;
  if (effects_) return *effects_;
  return g_default_effects ? *g_default_effects : none;
}

// The sheet doesn't own the page, which must live as long as the sheet uses it. The order of
// adding is the page order.
void CSigDeskBoxPSheet::AddPage(CSigDeskBoxPPageBase* page) { pages_.push_back(page); }

// The guard lets a box sheet's constructor and InitSheet both call this without adding the page
// twice.
void CSigDeskBoxPSheet::AddCommonPages() {
  if (common_added_) return;
  common_added_ = true;
  AddPage(common_.get());
}

// Derived sheets call this before loading their own pages, so editable() and can_browse() already
// give their final answers there.
void CSigDeskBoxPSheet::InitSheet(CBoxPropDLL* box, std::uint8_t mode) {
  AddCommonPages();
  box_ = box;
  common_->LoadFromBox(box, this);
  mode_ = mode;
  if (mode == 1) {
    // A failed preparation doesn't stop the sheet from opening; it turns off browsing and tells
    // the user.
    browse_ = PrepareSheet() ? 1 : 0;
    if (!browse_) effects().Message("プロパティシート初期化失敗のため一部のボタンは無効になります", MsgIcon::Warning);
  } else {
    browse_ = 0;
  }
}

void CSigDeskBoxPSheet::ApplySheet(bool commit) { common_->StoreToBox(commit); }
bool CSigDeskBoxPSheet::PrepareSheet() { return true; }

// Only the first page is initialized here; the others wait for Activate.
void CSigDeskBoxPSheet::Open() {
  active_ = 0;
  if (!pages_.empty()) pages_[0]->Initialize();
}

// Asking for the page already shown succeeds without running its checks. A refusal leaves active_
// unchanged, and an empty sheet fails the range test before active_ is used as an index.
bool CSigDeskBoxPSheet::Activate(std::size_t index) {
  if (index >= pages_.size()) return false;
  if (index == active_) return true;
  if (!pages_[active_]->OnKillActive()) return false;
  active_ = index;
  pages_[index]->Initialize();
  return true;
}

// Checking the active page is enough, since Activate checked the others as they were left. Pages
// never shown are skipped: their controls were not filled from the members, so OnOK could
// overwrite loaded values with defaults.
int CSigDeskBoxPSheet::Finish(bool ok) {
  if (!ok) return 2;
  if (!pages_.empty() && !pages_[active_]->OnKillActive()) return 0;
  for (CSigDeskBoxPPageBase* p : pages_)
    if (p->initialized()) p->OnOK();
  return 1;
}

void CSigDeskBoxPSheet::Help() { effects().OpenHelp(LibraryHelpFile(), help_context_); }

CSigDeskBoxPSheetEvt::CSigDeskBoxPSheetEvt(std::string caption)
    : CSigDeskBoxPSheet(std::move(caption)), event_(std::make_unique<CBoxEvtCommPPage>()) {}
CSigDeskBoxPSheetEvt::~CSigDeskBoxPSheetEvt() = default;

CBoxEvtCommPPage& CSigDeskBoxPSheetEvt::event_page() { return *event_; }

// Tests the flag before the base call, which sets it; testing afterwards would never add the event
// page.
void CSigDeskBoxPSheetEvt::AddCommonPages() {
  if (HasCommonPages()) return;
  CSigDeskBoxPSheet::AddCommonPages();
  AddPage(event_.get());
}

// The base call reaches the override of AddCommonPages, so the event page is in the list before it
// loads.
void CSigDeskBoxPSheetEvt::InitSheet(CBoxPropDLL* box, std::uint8_t mode) {
  CSigDeskBoxPSheet::InitSheet(box, mode);
  event_->LoadFromBox(box, this);
}

void CSigDeskBoxPSheetEvt::ApplySheet(bool commit) {
  CSigDeskBoxPSheet::ApplySheet(commit);
  event_->StoreToBox(commit);
}

}  // namespace tvbox
