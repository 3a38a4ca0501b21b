/*
 * Lets a user edit one job submission: the box holds the saved settings and the page edits a
 * private copy of them. LoadFromBox copies props into values_, OnInitDialog puts that copy into
 * the controls, OnOK reads the controls back, and StoreToBox writes the copy to props only on
 * commit, so OnOK has to run before a committing store. OnKillActive checks the texts as they
 * stand in the controls. The server name received by SpreadServInfo bypasses the copy and is read
 * straight from the box when a queue is picked.
 */
#include "gui/boxes/tvbox-jobsubmit/jobsubmit_box.h"

#include <cstring>

#include "platform/text/text.h"

namespace tvbox {
namespace {

// Labels that are switched on and off together with their fields have a name here; the remaining
// labels carry plain numbers in the table.
enum : int {
  kIdBusiness = 1031,
  kIdJob = 1086,
  kIdJobBrowse = 1085,
  kIdParameters = 1087,
  kIdFolder = 1081,
  kIdFolderBrowse = 1019,
  kIdQueue = 1084,
  kIdQueueBrowse = 1020,
  kIdPriority = 1090,
  kIdWatch = 1030,
  kIdOutputLabel = 16101,
  kIdOutput = 1092,
  kIdOutputBrowse = 1021,
  kIdOverwrite = 16007,
  kIdAppend = 16008,
  kIdTimeout = 16005,
  kIdHours = 1035,
  kIdHoursUnit = 16102,
  kIdMinutes = 1036,
  kIdMinutesUnit = 16103,
  kIdSpin = 16011,
  kIdWait = 16021,
  kIdStart = 16023,
};

// The order of the lines in a list is part of the stored format, because the position, counted
// from 0, is what gets saved: NORMAL is 2, the value OnOK falls back to. The 32 of the business
// name must agree with the cut in BusinessFromJob.
constexpr ControlSpec kControls[] = {
    {16104, CtlKind::kLabel, "業務名(&T)", 10, 10, 62, 8},
    {kIdBusiness, CtlKind::kEdit, "", 76, 8, 100, 13, 0, 32},
    {16105, CtlKind::kLabel, "ｼﾞｮﾌﾞ名(&J)", 10, 26, 62, 8},
    {kIdJob, CtlKind::kEdit, "", 76, 24, 140, 13, kAsTyped, 256},
    {kIdJobBrowse, CtlKind::kButton, "参照", 219, 24, 28, 13},
    {16106, CtlKind::kLabel, "ﾊﾟﾗﾒｰﾀ(&P)", 10, 42, 62, 8},
    {kIdParameters, CtlKind::kEdit, "", 76, 40, 171, 13, kAsTyped, 256},
    {16107, CtlKind::kLabel, "実行ﾃﾞｨﾚｸﾄﾘ(&D)", 10, 58, 62, 8},
    {kIdFolder, CtlKind::kEdit, "", 76, 56, 140, 13, kAsTyped, 256},
    {kIdFolderBrowse, CtlKind::kButton, "参照", 219, 56, 28, 13},
    {16108, CtlKind::kLabel, "ｼﾞｮﾌﾞｷｭｰ名(&A)", 10, 74, 62, 8},
    {kIdQueue, CtlKind::kEdit, "", 76, 72, 80, 13, 0, 15},
    {kIdQueueBrowse, CtlKind::kButton, "参照", 159, 72, 28, 13},
    {16109, CtlKind::kLabel, "優先順位(&R)", 10, 90, 62, 8},
    {kIdPriority, CtlKind::kList, "REALTIME\nHIGH\nNORMAL\nIDLE", 76, 88, 70, 60},
    {kIdWatch, CtlKind::kCheck, "標準出力の監視(&O)", 10, 106, 90, 10},
    {kIdOutputLabel, CtlKind::kLabel, "ﾌｧｲﾙ名(&L)", 22, 121, 50, 8},
    {kIdOutput, CtlKind::kEdit, "", 76, 119, 140, 13, kAsTyped, 256},
    {kIdOutputBrowse, CtlKind::kButton, "参照", 219, 119, 28, 13},
    {kIdOverwrite, CtlKind::kRadio, "上書き(&U)", 76, 135, 50, 10, kGroupStart},
    {kIdAppend, CtlKind::kRadio, "追加(&W)", 130, 135, 50, 10},
    {kIdTimeout, CtlKind::kCheck, "実行経過時間ﾀｲﾑｱｳﾄ(&K)", 10, 150, 100, 10},
    {kIdHours, CtlKind::kEdit, "", 114, 148, 30, 13, kDigits | kRight, 4},
    {kIdHoursUnit, CtlKind::kLabel, "時間", 146, 150, 20, 8},
    {kIdMinutes, CtlKind::kEdit, "", 168, 148, 20, 13, kDigits | kRight, 2},
    {kIdMinutesUnit, CtlKind::kLabel, "分", 190, 150, 10, 8},
    {kIdSpin, CtlKind::kSpin, "", 202, 148, 10, 13, 0, 0},
    {kIdWait, CtlKind::kCheck, "投入ｼﾞｮﾌﾞの終了待ちを行う(&M)", 10, 166, 140, 10},
    {16110, CtlKind::kLabel, "ジョブ起動方法（&X)", 10, 182, 80, 8},
    {kIdStart, CtlKind::kList, "指定なし\nｻｰﾋﾞｽｱｶｳﾝﾄで起動\nﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動", 94, 180, 110, 60},
};
constexpr DialogSpec kDialog{25003, "指定項目", 255, 198, kControls};

constexpr std::uint32_t kServInfo[] = {kServInfoServerName};

}  // namespace

CBoxActTVSUBMIT::CBoxActTVSUBMIT() {
  // The array and its count are set separately, so a code added to kServInfo needs a higher count
  // here. With more than one code, SpreadServInfo would also have to look at its code argument,
  // which it ignores now.
  serv_codes_ = kServInfo;
  serv_count_ = 1;
}
CSigDeskBoxPSheet* CBoxActTVSUBMIT::CreatePropSheet() {
  return new (std::nothrow) CBoxActTVSUBMITPSheet("TAVOジョブ投入プロパティ", 131256);
}
bool CBoxActTVSUBMIT::ChkEssentiProp() { return !props.job.empty(); }
bool CBoxActTVSUBMIT::SpreadServInfo(std::uint32_t, std::string* text) {
  // Clearing the whole buffer first serves two ends: a null text leaves an empty name, and a
  // shorter name leaves no tail of an earlier one.
  std::memset(server, 0, sizeof server);
  if (text) {
    // 15 bytes at most, cut at a whole character.
    const std::string kept = LeftBytes(*text, sizeof server - 1);
    // The copy writes no terminator; at most 15 of the 16 bytes are filled, so the zero after them
    // comes from the clearing above.
    std::memcpy(server, kept.data(), kept.size());
  }
  return true;
}

CBoxActTVSUBMITPPage::CBoxActTVSUBMITPPage() : CSigDeskBoxPPageBase(kDialog) {}

// The cast is unchecked: this page may only be paired with a CBoxActTVSUBMIT. Since values_ is a
// copy, edits that are dropped leave props as they were.
void CBoxActTVSUBMITPPage::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(box, sheet);
  values_ = static_cast<CBoxActTVSUBMIT*>(box)->props;
}
void CBoxActTVSUBMITPPage::StoreToBox(bool commit) {
  if (commit) static_cast<CBoxActTVSUBMIT*>(box_)->props = values_;
}

void CBoxActTVSUBMITPPage::EnableOutput(bool on) {
  Enable(kIdOutputLabel, on);
  Enable(kIdOutput, on);
  // The button also depends on can_browse(), as this runs again on every click of the watch box
  // and would otherwise enable what OnInitDialog had turned off.
  Enable(kIdOutputBrowse, on && can_browse());
  Enable(kIdOverwrite, on);
  Enable(kIdAppend, on);
}

void CBoxActTVSUBMITPPage::EnableTimeout(bool on) {
  for (int id : {kIdHours, kIdHoursUnit, kIdMinutes, kIdMinutesUnit, kIdSpin}) Enable(id, on);
}

bool CBoxActTVSUBMITPPage::OnInitDialog() {
  SetText(kIdBusiness, values_.business);
  SetText(kIdJob, values_.job);
  SetText(kIdParameters, values_.parameters);
  SetText(kIdFolder, values_.work_folder);
  SetText(kIdQueue, values_.queue);
  SetSelection(kIdPriority, values_.priority);
  SetChecked(kIdWatch, values_.watch_stdout == 1);
  SetText(kIdOutput, values_.stdout_file);
  SetChecked(kIdOverwrite, values_.output_mode == 0);
  SetChecked(kIdAppend, values_.output_mode != 0);
  SetChecked(kIdTimeout, values_.timeout_on == 1);
  SetText(kIdHours, std::to_string(values_.timeout_hours));
  SetText(kIdMinutes, std::to_string(values_.timeout_minutes));
  SetChecked(kIdWait, values_.wait == 1);
  Ctl(kIdHours).limit = 4;
  Ctl(kIdMinutes).limit = 2;
  // The dependent fields get their state from the stored flags here, since the click handler that
  // does it later has not run yet.
  EnableOutput(values_.watch_stdout == 1);
  EnableTimeout(values_.timeout_on == 1);
  // Until one of the two time fields gets the focus, the arrows step the minutes. The range
  // reaches one beyond 0 to 59 on both sides, leaving room for the step that wraps.
  partner_ = kIdMinutes;
  Ctl(kIdSpin).low = -1;
  Ctl(kIdSpin).high = 60;
  SetSelection(kIdStart, values_.start_account);
  // This has to follow EnableOutput and EnableTimeout, which would enable their controls again on
  // a read-only page.
  if (!editable()) EnableAll(false);
  if (!can_browse())
    for (int id : {kIdJobBrowse, kIdFolderBrowse, kIdQueueBrowse, kIdOutputBrowse}) Enable(id, false);
  return true;
}

void CBoxActTVSUBMITPPage::BusinessFromJob() {
  const std::string job = Text(kIdJob);
  // A business name already present is never replaced; the job name only fills an empty field.
  if (!Text(kIdBusiness).empty() || job.empty()) return;
  // The file name without folder and extension.
  std::size_t start = 0;
  for (std::size_t i = 0; i < job.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(job[i]);
    // In a double-byte character the second byte can have the value of a backslash, so both bytes
    // are skipped and only real separators move the start.
    if (platform::IsLeadByte(c) && i + 1 < job.size()) {
      ++i;
      continue;
    }
    if (c == '\\' || c == '/' || c == ':') start = i + 1;
  }
  std::string name = job.substr(start);
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "C:\jobs\night.bat" gives "night" and "a.tar.gz" gives "a.tar".
  // A name whose only dot comes first, such as ".profile", stays whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  SetText(kIdBusiness, LeftBytes(name, 32));
}

// One step of the up-down control: hours run 0 to 1000 and minutes 0 to
// 59, a step past either end of the minutes carrying into the hours.
void CBoxActTVSUBMITPPage::Step(int delta) {
  // Anything but the hours field counts as minutes, including the 0 partner_ holds before the
  // dialog is set up.
  const int partner = partner_ == kIdHours ? kIdHours : kIdMinutes;
  const int pos = int(ReadUnsigned(Text(partner))) + delta;
  auto set = [&](int id, int v) { SetText(id, std::to_string(v)); };
  const int hours = int(ReadUnsigned(Text(kIdHours)));
  if (partner == kIdMinutes) {
    // Going up from 5 h 59 min gives 6 h 0 min, and from 1000 h 59 min it wraps to 0 h 0 min.
    // Going down from 0 h 0 min gives 1000 h 59 min.
    if (pos >= 60) {
      set(kIdMinutes, 0);
      set(kIdHours, hours >= 1000 ? 0 : hours + 1);
    } else if (pos <= -1) {
      set(kIdMinutes, 59);
      set(kIdHours, hours <= 0 ? 1000 : hours - 1);
    } else {
      set(kIdMinutes, pos);
    }
  } else {
    set(kIdHours, pos >= 1001 ? 0 : pos <= -1 ? 1000 : pos);
  }
}

// Clicks without a case here go on to the base class, while focus and spin notifications end here
// whichever control sent them.
void CBoxActTVSUBMITPPage::OnNotify(int id, Notify what) {
  static const std::string kJobFilter = PickerFilter(
      {"実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*jnt)", "*.com;*.exe;*.bat;*.cmd;*jnt", "すべてのﾌｧｲﾙ(*.*)", "*.*"});
  switch (what) {
    case Notify::kClicked:
      switch (id) {
        case kIdJobBrowse:
          BrowseFileAndFolder(kIdJob, kIdFolder, "ｼﾞｮﾌﾞ名参照", &kJobFilter);
          // A picked file fills the business name at once, without waiting for the job field to
          // lose the focus.
          BusinessFromJob();
          return;
        case kIdFolderBrowse: BrowseFolder(kIdFolder); return;
        case kIdOutputBrowse: BrowseFile(kIdOutput); return;
        case kIdQueueBrowse: {
          std::string queue = Text(kIdQueue);
          // The picker gets the present queue name and may change the local copy; the field takes
          // it over only on a result of 1.
          if (effects().PickQueue(static_cast<CBoxActTVSUBMIT*>(box_)->server, &queue) == 1) SetText(kIdQueue, queue);
          return;
        }
        case kIdWatch: EnableOutput(Checked(kIdWatch)); return;
        case kIdTimeout: EnableTimeout(Checked(kIdTimeout)); return;
      }
      break;
    case Notify::kSetFocus:
      // The field that last had the focus is the one the arrows act on, so the partner and the
      // range of the spin control change together.
      if (id == kIdHours) {
        partner_ = kIdHours;
        Ctl(kIdSpin).low = -1;
        Ctl(kIdSpin).high = 1001;
      } else if (id == kIdMinutes) {
        partner_ = kIdMinutes;
        Ctl(kIdSpin).low = -1;
        Ctl(kIdSpin).high = 60;
      }
      return;
    case Notify::kKillFocus:
      if (id == kIdJob) BusinessFromJob();
      return;
    case Notify::kSpinUp:
    case Notify::kSpinDown:
      if (id == kIdSpin) Step(what == Notify::kSpinUp ? 1 : -1);
      return;
    default: break;
  }
  CSigDeskBoxPPageBase::OnNotify(id, what);
}

bool CBoxActTVSUBMITPPage::CheckTime(int id, std::uint32_t largest) {
  const std::string text = Text(id);
  // An empty time counts as zero and is written into the control, so that OnOK later reads a
  // number from it.
  if (text.empty()) {
    SetText(id, "0");
    return true;
  }
  if (box_->host().ChkNumStr(&text, largest) == 0) return true;
  Warn("入力項目が不適切です", id);
  return false;
}

bool CBoxActTVSUBMITPPage::OnKillActive() {
  // A read-only page can always be left, even if its stored values would fail the checks.
  if (!editable()) return true;
  if (!CheckFilePath(kIdJob, false) || !CheckFilePath(kIdFolder, true)) return false;
  // The output file and the times are checked only while their option is ticked. OnOK stores them
  // in either case, so they are there again when the option is turned on later.
  if (Checked(kIdWatch) && !CheckFilePath(kIdOutput, true)) return false;
  if (Checked(kIdTimeout) && (!CheckTime(kIdHours, 1000) || !CheckTime(kIdMinutes, 59))) return false;
  return true;
}

void CBoxActTVSUBMITPPage::OnOK() {
  values_.business = Text(kIdBusiness);
  values_.job = Text(kIdJob);
  values_.parameters = Text(kIdParameters);
  values_.work_folder = Text(kIdFolder);
  values_.queue = Text(kIdQueue);
  // Without a selection the priority becomes 2, NORMAL.
  values_.priority = Selection(kIdPriority) < 0 ? 2 : Selection(kIdPriority);
  values_.watch_stdout = Checked(kIdWatch) ? 1 : 0;
  values_.stdout_file = Text(kIdOutput);
  // Only the append button is read; if neither button is set, the result is 0, overwrite.
  values_.output_mode = Checked(kIdAppend) ? 1 : 0;
  values_.timeout_on = Checked(kIdTimeout) ? 1 : 0;
  values_.timeout_hours = std::int32_t(ReadUnsigned(Text(kIdHours)));
  values_.timeout_minutes = std::int32_t(ReadUnsigned(Text(kIdMinutes)));
  values_.wait = Checked(kIdWait) ? 1 : 0;
  values_.start_account = Selection(kIdStart) < 0 ? 0 : Selection(kIdStart);
}

}  // namespace tvbox
