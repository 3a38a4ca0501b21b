/*
 * Translates picker requests into the library's C calls. A start or current value is cut into a
 * fixed buffer, the call replaces it with the choice, and a cancelled or failed call becomes
 * nullopt. Save requests and lists other than queues go to desktop_.
 */
#include "libs/tvdialogs/library_pickers.h"

#include <cstring>

#include "libs/tvdialogs/file_pickers.h"
#include "libs/tvdialogs/path_choice.h"
#include "libs/tvdialogs/queue_dialog.h"
#include "platform/text/text.h"

namespace tvdialogs {

namespace gui = platform::gui;

// One filter {"A", "*.a"} becomes "A\0*.a\0\0". No filters must give an empty string and not a
// lone NUL, because OpenFile then passes null to get the default filter.
std::string LibraryFilterBlock(const std::vector<gui::FileFilter>& filters) {
  std::string out;
  for (const gui::FileFilter& f : filters) {
    out += platform::Cp932FromUtf8(f.label);
    out += '\0';
    out += f.patterns;
    out += '\0';
  }
  if (!out.empty()) out += '\0';
  return out;
}

std::optional<std::string> LibraryPickers::OpenFile(const gui::FileRequest& request) {
  char buf[kPickerPathBuffer] = {};
  platform::CopyCut(buf, sizeof buf, request.start);
  const std::string title = platform::Cp932FromUtf8(request.caption);
  const std::string filter = LibraryFilterBlock(request.filters);
  if (TavoJobReference(request.owner, buf, title.c_str(), filter.empty() ? nullptr : filter.c_str(),
                       request.filter_index) != 1)
    return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> LibraryPickers::SaveFile(const gui::FileRequest& request) {
  return desktop_.SaveFile(request);
}

std::optional<std::string> LibraryPickers::Folder(const gui::FolderRequest& request) {
  char buf[kPickerPathBuffer] = {};
  platform::CopyCut(buf, sizeof buf, request.start);
  // On success buf holds the network form of the folder, no longer the start that was copied in.
  if (TavoGetDirectory(request.owner, buf) == 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> LibraryPickers::Item(const gui::ItemRequest& request) {
  if (request.list != gui::ItemList::kQueues) return desktop_.Item(request);
  char buf[16] = {};
  platform::CopyCut(buf, sizeof buf, request.current);
  if (request.home_from_settings) {
    if (OpenJobQueDlg(request.owner, request.server.c_str(), buf, request.style, 0) == 0) return std::nullopt;
  } else if (OpenJobQueDlgEx(request.owner, request.server.c_str(), request.home.c_str(), buf, request.style, 0) != 1) {
    return std::nullopt;
  }
  return std::string(buf);
}

// Built on the first call and shared by later ones.
LibraryPickers& TheLibraryPickers() {
  static LibraryPickers pickers;
  return pickers;
}

}  // namespace tvdialogs
