// The designer's file and folder choosers: opening through the client
// library's picker (which gives the path the server reaches), saving
// through a save dialog with the title and extension of each form.
#pragma once

#include <string>

class QWidget;

namespace platform::gui {
class Effects;
}

namespace designer {

// Kind 17 job nets, 20 CSV files, 22 programs, 34 icon files, other: any.
bool BrowseOpenFile(QWidget* owner, int kind, std::string* path);
// Form 65 job net, 66 batch file, 68 CSV, other: any.
bool BrowseSaveFile(QWidget* owner, platform::gui::Effects& effects, const std::string& folder,
                    const std::string& name, int form, std::string* path);

}  // namespace designer
