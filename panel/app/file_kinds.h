// The business menu's file dialogs by kind letter: their titles and
// filters, and the pickers that show them (the client library's file
// picker for every kind but W, the save dialog for W). Windows take the
// pickers as hooks so that tests answer them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QString>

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

struct PanelHooks {
  // The file chosen with a dialog of a kind (CP932; empty: cancelled).
  std::function<std::string(QWidget* owner, char kind, const std::string& start)> pick_file;
  // A folder chosen from start; empty: cancelled.
  std::function<std::string(QWidget* owner, const std::string& start)> pick_folder;
  // A queue of server chosen; empty: cancelled.
  std::function<std::string(QWidget* owner, const std::string& server, const std::string& home,
                            const std::string& current)> pick_queue;
  // The pickers of the client library and the system's save dialog.
  static PanelHooks Desktop();
};

}  // namespace panel
