// The converter's dialog without widgets: the start button's checks and
// conversion of one source into one target, and the fields that the three
// browse buttons fill. The dialog (converter_dialog.cpp) only shows it.
#pragma once

#include <functional>
#include <string>

#include "commands/tvpanelconv/smodel.h"

namespace tvpanelconv {

// The dialog's fields (CP932).
struct DialogFields {
  std::string source;       // 151
  std::string target;       // 154
  std::string folder;       // 157, the execution folder
  bool other_items = true;  // 4063
};

enum class DialogFocus { kNone, kSource, kTarget };

struct DialogHooks {
  std::function<void(int message, int item)> show;  // a message with OK
  std::function<bool()> overwrite;                  // message 400: Yes?
};

// A path typed as a network path, made a path this machine opens: a share
// of this computer becomes its local folder; another computer's path goes
// through the caller's mapped drives (HKCU Network\<d> RemotePath, byte
// prefix); anything else stays.
std::string OpenablePath(const std::string& typed);
// A chosen local path as the path other machines reach (through this
// computer's shares); folders lose a closing separator unless a root.
std::string NetworkFile(const std::string& path);
std::string NetworkFolder(const std::string& folder);

// The fields after a source was chosen: the source, the target beside it
// with ".tpn", and its folder as the execution folder.
void SourceChosen(const std::string& path, DialogFields* f);
void TargetChosen(const std::string& path, DialogFields* f);
// The target name for a source: a three-letter extension replaced by
// ".tpn", else ".tpn" appended.
std::string TargetFor(const std::string& source);

// The start button. Returns where the focus goes after a refusal.
DialogFocus StartConversion(const DialogFields& f, const DoubleByteTable& table, const DialogHooks& hooks);

}  // namespace tvpanelconv
