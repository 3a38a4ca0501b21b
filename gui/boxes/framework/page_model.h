// Property pages and sheets of the box plug-ins, without widgets. A page
// is described by its dialog's control table (ids, kinds, texts and
// positions in dialog units, as the box Parts give them) and keeps the
// state of each control; its logic (load, checks, notifications, store)
// works on that state. The Qt layer (gui/sheet_dialog.h) shows a sheet by
// building widgets from the tables and copying states to and from them
// around every call; tests drive the same pages directly.
//
// Pages follow the dialog cycle of a property sheet: LoadFromBox when the
// sheet opens (copies the box's values into the page's members),
// OnInitDialog the first time a page is shown (members into controls),
// OnKillActive whenever the user leaves the page or confirms (checks),
// OnOK for every shown page when the user confirms (controls into
// members), StoreToBox when the box commits (1) or discards (0).
// Texts are CP932.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/gui/message.h"
#include "platform/gui/pickers.h"

class QComboBox;

namespace tvbox {

class CBoxPropDLL;
class CNameListComm;
class CSigDeskBoxPSheet;
class CSigDeskBoxPPageBase;

enum class CtlKind { kLabel, kEdit, kButton, kCheck, kRadio, kList, kCombo, kSpin, kIconList };

// Control flags.
inline constexpr std::uint32_t kDigits = 0x1;      // edit: digits only
inline constexpr std::uint32_t kUpper = 0x2;       // edit: typed in capitals
inline constexpr std::uint32_t kRight = 0x4;       // edit: right-aligned
inline constexpr std::uint32_t kGroupStart = 0x8;  // radio: starts a group
inline constexpr std::uint32_t kSorted = 0x10;     // list: sorted
inline constexpr std::uint32_t kWrap = 0x20;       // up-down: wraps at the ends of its range
inline constexpr std::uint32_t kAsTyped = 0x40;    // edit: reaches the system as typed (a path, a program)

struct ControlSpec {
  int id;
  CtlKind kind;
  const char* text;  // label or button text; items of a list, separated by '\n'
  int x, y, w, h;    // dialog units
  std::uint32_t flags = 0;
  int limit = 0;  // edit: most bytes; up-down: the id of its partner edit
};

struct DialogSpec {
  int id;
  const char* caption;
  int w, h;  // dialog units
  std::span<const ControlSpec> controls;
};

struct ControlState {
  std::string text;  // edit, combo edit field, label
  bool checked = false;
  int selection = -1;
  std::vector<std::string> items;  // lists
  bool enabled = true;
  int limit = 0;            // edit: most bytes (0: none)
  int low = 0, high = 100;  // up-down range
};

enum class Notify { kClicked, kSelChange, kSetFocus, kKillFocus, kChange, kSpinUp, kSpinDown };

// The kind (icon) of a sheet's message is the GUI layer's (message.h, free
// of Qt).
using MsgIcon = platform::gui::MessageKind;

// What a sheet does outside itself: the one seam between the pages and
// the screen (the Qt layer's, or a test's recording one).
class SheetEffects {
 public:
  virtual ~SheetEffects() = default;
  virtual void Message(const std::string& text, MsgIcon icon) = 0;
  // The pickers of the sheet's "参照" buttons (the shared seam,
  // platform/gui/pickers.h): the client library's on the screen.
  virtual platform::gui::Pickers& pickers() = 0;
  // Requests on pickers(), texts in CP932. A file to open: 1 when chosen
  // (path filled), else 0; filter: pairs of NUL-ended texts.
  std::int32_t PickFile(std::string* path, const std::string& title, const std::string& filter);
  // A folder from path: 1 when chosen.
  std::int32_t PickFolder(std::string* path);
  // A queue of server (the library's queue dialog with caller code 4, the
  // server as its own, no queue selected first): 1 when chosen.
  int PickQueue(const std::string& server, std::string* queue);
  virtual void OpenHelp(const std::string& help_file, std::uint32_t context) = 0;
  // The widget of an icon list control, for the icon picker; null
  // without widgets.
  virtual QComboBox* IconCombo(const CSigDeskBoxPPageBase& page, int id) = 0;
};

class CSigDeskBoxPPageBase {
 public:
  explicit CSigDeskBoxPPageBase(const DialogSpec& spec);
  CSigDeskBoxPPageBase(const CSigDeskBoxPPageBase&) = delete;
  CSigDeskBoxPPageBase& operator=(const CSigDeskBoxPPageBase&) = delete;
  virtual ~CSigDeskBoxPPageBase();

  const DialogSpec& spec() const { return spec_; }
  bool initialized() const { return initialized_; }
  // The control the page last asked to have the focus (0: none).
  int focus() const { return focus_; }
  void ClearFocusRequest() { focus_ = 0; }

  // Control states, by id (an unknown id has a state of its own that no
  // widget shows).
  ControlState& Ctl(int id);
  const ControlState& Ctl(int id) const;
  std::string Text(int id) const { return Ctl(id).text; }
  void SetText(int id, std::string text) { Ctl(id).text = std::move(text); }
  bool Checked(int id) const { return Ctl(id).checked; }
  void SetChecked(int id, bool on) { Ctl(id).checked = on; }
  int Selection(int id) const { return Ctl(id).selection; }
  void SetSelection(int id, int index);
  void Enable(int id, bool on) { Ctl(id).enabled = on; }
  bool Enabled(int id) const { return Ctl(id).enabled; }
  void SetFocus(int id) { focus_ = id; }
  // Every control of the page, labels included.
  void EnableAll(bool on);

  // The dialog cycle (called by the sheet).
  virtual void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet);
  virtual void StoreToBox(bool commit);
  virtual bool OnInitDialog();
  virtual bool OnKillActive();
  virtual void OnOK();
  // A user action on a control; the state already holds its outcome.
  virtual void OnNotify(int id, Notify what);
  // Runs OnInitDialog once.
  bool Initialize();

  // The page base's browse, check and fill operations.
  void BrowseFile(int id, const char* title = nullptr, const std::string* filter = nullptr);
  void BrowseFolder(int id);
  bool CheckRequired(int id);
  bool CheckFilePath(int id, bool optional);
  bool CheckFolderPath(int id, bool optional);
  bool CheckByteData(int id, bool optional);
  bool CheckPath(int id, bool optional, bool folder);
  bool FillComboFromList(int id, const CNameListComm* list, int mode);
  bool FillComboFromText(int id, const std::string* text, int mode);
  bool CheckDecHexValue(int id, int radix, std::uint32_t largest);
  void BrowseFileAndFolder(int file_id, int folder_id, const char* title = nullptr,
                           const std::string* filter = nullptr);
  void FillFolderFromFile(int file_id, int folder_id, int mode);

 protected:
  // A warning with OK; the control gets the focus.
  void Warn(const char* text, int focus_id = 0);
  SheetEffects& effects() const;
  bool editable() const;
  bool can_browse() const;

  CBoxPropDLL* box_ = nullptr;
  CSigDeskBoxPSheet* sheet_ = nullptr;

 private:
  const DialogSpec& spec_;
  std::map<int, ControlState> ctl_;
  int focus_ = 0;
  bool initialized_ = false;
};

// The leading decimal digits of a text (at most ten), held at 4294967295.
std::uint32_t ReadUnsigned(const std::string& text);
// A text cut to at most n bytes, one byte less where the n-th is the first
// of a double-byte character.
std::string LeftBytes(const std::string& text, std::size_t n);

// A filter of the pickers from description / pattern pairs.
std::string PickerFilter(std::initializer_list<const char*> pairs);

class CBoxCommPPage;
class CBoxEvtCommPPage;

class CSigDeskBoxPSheet {
 public:
  explicit CSigDeskBoxPSheet(std::string caption);
  CSigDeskBoxPSheet(const CSigDeskBoxPSheet&) = delete;
  CSigDeskBoxPSheet& operator=(const CSigDeskBoxPSheet&) = delete;
  virtual ~CSigDeskBoxPSheet();

  const std::string& caption() const { return caption_; }
  std::uint8_t mode() const { return mode_; }
  bool browse() const { return browse_ != 0; }
  std::uint32_t help_context() const { return help_context_; }
  CBoxCommPPage& common_page();
  const std::vector<CSigDeskBoxPPageBase*>& pages() const { return pages_; }
  CSigDeskBoxPPageBase* page(std::size_t i) const { return i < pages_.size() ? pages_[i] : nullptr; }
  std::size_t active() const { return active_; }
  SheetEffects& effects() const;
  // Whose effects the sheet uses (not owned; null: the library's default).
  void SetEffects(SheetEffects* e) { effects_ = e; }

  virtual void InitSheet(CBoxPropDLL* box, std::uint8_t mode);
  virtual void ApplySheet(bool commit);
  virtual bool PrepareSheet();

  // Running the sheet. Open shows the first page; Activate moves to page
  // index (false when the page being left refuses); Finish ends the
  // dialog: with OK the active page's checks must pass (0 when they do
  // not: the sheet stays open) and every shown page takes its controls
  // (1); Cancel gives 2. Help opens the help viewer.
  void Open();
  bool Activate(std::size_t index);
  int Finish(bool ok);
  void Help();

 protected:
  void AddPage(CSigDeskBoxPPageBase* page);

  std::uint32_t help_context_ = 0;

 private:
  std::string caption_;
  std::unique_ptr<CBoxCommPPage> common_;
  std::vector<CSigDeskBoxPPageBase*> pages_;
  std::size_t active_ = 0;
  std::uint8_t mode_ = 0;
  std::uint8_t browse_ = 0;
  SheetEffects* effects_ = nullptr;
  CBoxPropDLL* box_ = nullptr;
  bool common_added_ = false;
  friend class CSigDeskBoxPSheetEvt;

 protected:
  // The box's own pages come first, then the common page(s): a box sheet
  // adds its pages in its constructor and then calls AddCommonPages.
  virtual void AddCommonPages();
  bool HasCommonPages() const { return common_added_; }
};

class CSigDeskBoxPSheetEvt : public CSigDeskBoxPSheet {
 public:
  explicit CSigDeskBoxPSheetEvt(std::string caption);
  ~CSigDeskBoxPSheetEvt() override;
  CBoxEvtCommPPage& event_page();
  void InitSheet(CBoxPropDLL* box, std::uint8_t mode) override;
  void ApplySheet(bool commit) override;

 protected:
  void AddCommonPages() override;

 private:
  std::unique_ptr<CBoxEvtCommPPage> event_;
};

// A box's sheet: its own pages (members) first, then the common page(s)
// of SheetBase; every page loads when the sheet opens and stores when it
// ends; the caption and the help topic are the box's.
template <typename SheetBase, typename... Pages>
class CBoxPSheet : public SheetBase {
 public:
  CBoxPSheet(std::string caption, std::uint32_t help_context) : SheetBase(std::move(caption)), help_(help_context) {
    std::apply([this](auto&... p) { (this->AddPage(&p), ...); }, pages_);
    this->AddCommonPages();
  }
  void InitSheet(CBoxPropDLL* box, std::uint8_t mode) override {
    SheetBase::InitSheet(box, mode);
    std::apply([&](auto&... p) { (p.LoadFromBox(box, this), ...); }, pages_);
    this->help_context_ = help_;
  }
  void ApplySheet(bool commit) override {
    SheetBase::ApplySheet(commit);
    std::apply([&](auto&... p) { (p.StoreToBox(commit), ...); }, pages_);
  }

 private:
  std::tuple<Pages...> pages_;
  std::uint32_t help_;
};

// The effects a sheet uses when it names none: set by the Qt layer when a
// box library starts; tests set their own.
void SetDefaultEffects(SheetEffects* e);
SheetEffects* DefaultEffects();

// Runs a sheet modally and returns its result (1 confirmed): the Qt
// layer's runner, or a test's.
using SheetRunner = int (*)(CSigDeskBoxPSheet& sheet);
void SetSheetRunner(SheetRunner runner);
SheetRunner GetSheetRunner();

}  // namespace tvbox
