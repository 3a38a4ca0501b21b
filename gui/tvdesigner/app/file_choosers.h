// The designer's file and folder choosers: opening through the client
// library's picker (which gives the path the server reaches), saving
// through a save dialog with the title and extension of each form.
#pragma once

#include <string>
#include <vector>

#include "platform/gui/pickers.h"

class QWidget;

namespace platform::gui {
class Effects;
}

namespace designer {

// Kind 17 job nets, 20 CSV files, 21 backup scripts, 22 programs, 34 icon files, other: any.
bool BrowseOpenFile(platform::gui::Pickers& pickers, QWidget* owner, int kind, std::string* path);
// Form 65 job net, 66 batch file, 68 CSV, other: any file. The dialog asks
// no question of its own over an existing file: the writer asks 651.
platform::gui::FileRequest SaveFileRequest(int form);
bool BrowseSaveFile(QWidget* owner, platform::gui::Effects& effects, const std::string& folder, const std::string& name,
                    int form, std::string* path);

// The dialogs' pickers (the window hands them to its box dialogs): files and folders through the
// client library's pickers, queues of server (the working server unless the
// request names one) through its queue dialog with install_server as the
// own server, computers from KnownComputers(server) in the computer dialog.
class DesktopPickers : public platform::gui::Pickers {
 public:
  DesktopPickers(platform::gui::Effects& effects, std::string server, std::string install_server);
  std::optional<std::string> OpenFile(const platform::gui::FileRequest& request) override;
  std::optional<std::string> SaveFile(const platform::gui::FileRequest& request) override;
  std::optional<std::string> Folder(const platform::gui::FolderRequest& request) override;
  std::optional<std::string> Item(const platform::gui::ItemRequest& request) override;

 private:
  platform::gui::Effects& effects_;
  std::string server_, install_server_;
};

// The computers a backup job may name: this computer first, then the
// machines the server has registered, sorted (the server's list stands
// for the network's computers).
std::vector<std::string> KnownComputers(const std::string& server);

}  // namespace designer
