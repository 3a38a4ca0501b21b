// The shared picker seam (platform/gui/pickers.h) on the client library's
// own dialogs: files to open through TavoJobReference and folders through
// TavoGetDirectory (both give the path the server reaches), queues through
// the job queue dialog; files to save and other lists through the
// desktop's dialogs. The GUIs' programs pass it; their tests pass
// platform::gui::testing::FakePickers.
#pragma once

#include <string>

#include "platform/gui/pickers.h"

namespace tvdialogs {

class LibraryPickers : public platform::gui::Pickers {
 public:
  // The library's open picker takes no start: it opens where it opened last.
  std::optional<std::string> OpenFile(const platform::gui::FileRequest& request) override;
  std::optional<std::string> SaveFile(const platform::gui::FileRequest& request) override;
  std::optional<std::string> Folder(const platform::gui::FolderRequest& request) override;
  // Queues: OpenJobQueDlgEx of request.server with request.home as the own
  // server; with home_from_settings, OpenJobQueDlg (the own server of
  // TAVO.INI), whose every answer but 0 gives the queue field back.
  // request.current is the start (cut to 15 bytes).
  std::optional<std::string> Item(const platform::gui::ItemRequest& request) override;

 private:
  platform::gui::DesktopPickers desktop_;
};

// One for the whole program (the pickers keep no state).
LibraryPickers& TheLibraryPickers();

// The filter block TavoJobReference takes: label (CP932), patterns, ...,
// ended by an empty text; empty when there are no filters.
std::string LibraryFilterBlock(const std::vector<platform::gui::FileFilter>& filters);

}  // namespace tvdialogs
