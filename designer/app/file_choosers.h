// The designer's file and folder choosers: opening through the client
// library's picker (which gives the path the server reaches), saving
// through a save dialog with the title and extension of each form.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace platform::gui {
class Effects;
}

namespace designer {

// Kind 17 job nets, 20 CSV files, 21 backup scripts, 22 programs, 34 icon files, other: any.
bool BrowseOpenFile(QWidget* owner, int kind, std::string* path);
// Form 65 job net, 66 batch file, 68 CSV, other: any.
bool BrowseSaveFile(QWidget* owner, platform::gui::Effects& effects, const std::string& folder,
                    const std::string& name, int form, std::string* path);

// The computers a backup job may name: this computer first, then the
// machines the server has registered, sorted (the server's list stands
// for the network's computers).
std::vector<std::string> KnownComputers(const std::string& server);

}  // namespace designer
