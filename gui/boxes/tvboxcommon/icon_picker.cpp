// The icon picker of tvboxcommon: an icon combo box filled with the icons
// of a file (the default file's when the asked-for file holds none), one
// item per icon and one more without an image. The default file is the
// box's own plug-in; the asked-for file is an image file or nothing: any
// other name (a library, a program) is passed over unopened.
#include <QComboBox>
#include <QIcon>

#include <string>
#include <vector>

#include "gui/boxes/framework/icon_source.h"
#include "gui/boxes/tvboxcommon/tvboxcommon_exports.h"
#include "libs/common/evdef/icon_file.h"

#define TVBOXCOMMON_EXPORT extern "C" __attribute__((visibility("default")))

namespace tvbox {

class CBoxComm {
 public:
  CBoxComm(std::string default_file, QComboBox* combo) : default_file_(std::move(default_file)), combo_(combo) {}
  virtual ~CBoxComm() { FreeIcons(); }

  virtual void Load(const std::string& file, bool force, int selection) {
    if (file == last_ && !force) return;
    last_ = file;
    Clear();
    if (!file.empty() && evdef::IconFileAllowed(file)) icons_ = ImageFileIcons(file);
    if (icons_.empty()) icons_ = FileIcons(default_file_);
    if (combo_ == nullptr) return;
    for (std::size_t i = 0; i <= icons_.size(); ++i)
      combo_->addItem(i < icons_.size() ? icons_[i] : QIcon(), QString());
    combo_->setCurrentIndex(selection >= 0 && selection < combo_->count() ? selection : -1);
  }
  virtual void Clear() {
    if (combo_ != nullptr) combo_->clear();
    FreeIcons();
  }
  virtual void FreeIcons() { icons_.clear(); }

  int count() const { return static_cast<int>(icons_.size()); }

 private:
  std::string default_file_;
  QComboBox* combo_;
  std::vector<QIcon> icons_;
  std::string last_;
};

}  // namespace tvbox

TVBOXCOMMON_EXPORT tvbox::CBoxComm* InitIconCBox(const std::string* default_file, const std::string* icon_file,
                                                 QComboBox* combo, std::int32_t selection) {
  try {
    auto* picker = new tvbox::CBoxComm(default_file ? *default_file : std::string(), combo);
    picker->Load(icon_file ? *icon_file : std::string(), true, selection);
    return picker;
  } catch (...) {
    return nullptr;
  }
}

TVBOXCOMMON_EXPORT void SetIconCBox(tvbox::CBoxComm* picker, const std::string* icon_file) {
  if (picker == nullptr) return;
  try {
    picker->Load(icon_file ? *icon_file : std::string(), false, 0);
  } catch (...) {
  }
}

TVBOXCOMMON_EXPORT void EndIconCBox(tvbox::CBoxComm* picker) { delete picker; }
