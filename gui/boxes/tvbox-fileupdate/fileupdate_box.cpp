/*
 * Edits a single setting, the path that a file-update box watches. The path is copied from the box
 * into path_, shown in the edit field, read back in OnOK and stored in the box on commit, so an
 * uncommitted edit never reaches the props.
 */
#include "gui/boxes/tvbox-fileupdate/fileupdate_box.h"

namespace tvbox {
namespace {

enum : int { kIdLabel = 3000, kIdPath = 1001, kIdBrowse = 1085 };

constexpr ControlSpec kControls[] = {
    {kIdLabel, CtlKind::kLabel, "ﾌｧｲﾙ名(&F)", 14, 20, 60, 8},
    {kIdPath, CtlKind::kEdit, "", 14, 32, 190, 14, kAsTyped, 256},
    {kIdBrowse, CtlKind::kButton, "参照", 208, 32, 30, 14},
};
constexpr DialogSpec kDialog{25003, "指定項目", 255, 183, kControls};

CPropNameList g_names;

}  // namespace

CSigDeskBoxPSheet* CBoxEvtUpdateFile::CreatePropSheet() {
  return new (std::nothrow) CBoxEvtUpdateFilePSheet("ファイル更新プロパティ", 131232);
}

// The path is the one thing this box can't do without.
bool CBoxEvtUpdateFile::ChkEssentiProp() { return !props.watched_path.empty(); }

bool CBoxEvtUpdateFile::BuildPNameList() { return UsePublishedNames(g_names, evbox::kFileUpdateNames); }

CBoxEvtUpdateFilePPage::CBoxEvtUpdateFilePPage() : CSigDeskBoxPPageBase(kDialog) {}

void CBoxEvtUpdateFilePPage::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(box, sheet);
  path_ = static_cast<CBoxEvtUpdateFile*>(box)->props.watched_path;
}

void CBoxEvtUpdateFilePPage::StoreToBox(bool commit) {
  if (commit) static_cast<CBoxEvtUpdateFile*>(box_)->props.watched_path = path_;
}

bool CBoxEvtUpdateFilePPage::OnInitDialog() {
  SetText(kIdPath, path_);
  if (!editable()) EnableAll(false);
  // Browsing can be unavailable on an editable page, hence the separate test.
  if (!can_browse()) Enable(kIdBrowse, false);
  return true;
}

// The path is checked only when it can be edited, so a read-only page can be left even if its
// stored path would fail.
bool CBoxEvtUpdateFilePPage::OnKillActive() { return !editable() || CheckFilePath(kIdPath, false); }

void CBoxEvtUpdateFilePPage::OnOK() { path_ = Text(kIdPath); }

void CBoxEvtUpdateFilePPage::OnNotify(int id, Notify what) {
  if (id == kIdBrowse && what == Notify::kClicked) {
    BrowseFile(kIdPath);
    return;
  }
  CSigDeskBoxPPageBase::OnNotify(id, what);
}

}  // namespace tvbox
