// The business menu's file dialogs by kind letter: their titles and
// filters, and the pickers that show them (the client library's file
// picker for every kind but W, the save dialog for W). Windows take the
// shared pickers so that tests answer them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "platform/gui/pickers.h"

class QWidget;

namespace panel {

struct FileKind {
  char kind;
  const char* title;
  // Label and patterns of each filter ("*.bmp"), all files last.
  std::vector<std::pair<const char*, const char*>> filters;
};
// The kind's table entry; any letter not in the table is the menu-file kind.
const FileKind& FileKindOf(char kind);
// The filter block the client library's picker takes: label, patterns,
// ..., an empty text (CP932).
std::string PickerFilter(const FileKind& kind);

// A name of a menu file: at least five characters ending in ".TPN" (any case).
bool IsMenuFileName(const std::string& path);

// The menu's pickers on the shared seam (platform/gui/pickers.h); every
// text in and out in CP932, an empty result when cancelled.
// The file chosen with a dialog of a kind: the save dialog for W, the open
// dialog for every other kind.
std::string PickFile(platform::gui::Pickers& pickers, QWidget* owner, char kind, const std::string& start);
// A folder chosen from start.
std::string PickFolder(platform::gui::Pickers& pickers, QWidget* owner, const std::string& start);
// A queue of server chosen (home: the installation's own server).
std::string PickQueue(platform::gui::Pickers& pickers, QWidget* owner, const std::string& server,
                      const std::string& home, const std::string& current);
// The program's pickers: the client library's, and the desktop's save dialog.
platform::gui::Pickers& LibraryPickers();

}  // namespace panel
