// The one seam behind every "参照" button: a file to open or to save, a
// folder, or an item of a list (a queue of a server, a computer). Windows
// take a Pickers& and build a request; the program passes the desktop's
// pickers (or the client library's, libs/tvdialogs/library_pickers.h) and tests
// pass testing::FakePickers, which answers from a script and keeps every
// request.
//
// Texts: captions and filter labels in UTF-8 (the GUI's literals); paths,
// items, servers and patterns in CP932 bytes, as the file system and the
// wire hold them.
#pragma once

#include <optional>
#include <string>
#include <vector>

class QFileDialog;
class QWidget;

namespace platform::gui {

struct FileFilter {
  std::string label;     // "ﾃｷｽﾄﾌｧｲﾙ(*.txt)"
  std::string patterns;  // "*.txt;*.log"; "*.*" is every file
  bool operator==(const FileFilter&) const = default;
};

struct FileRequest {
  QWidget* owner = nullptr;
  std::string caption;
  // The file or folder the dialog starts at ("" the current folder).
  std::string start;
  std::vector<FileFilter> filters;  // none: every file
  int filter_index = 0;             // the filter first selected
  std::string default_suffix;       // save: added to a name without one
  // save: whether the dialog asks before an existing file is chosen; off
  // where the program asks its own question after the choice.
  bool confirm_overwrite = true;
};

struct FolderRequest {
  QWidget* owner = nullptr;
  std::string caption;
  std::string start;
};

// What list an item comes from.
enum class ItemList {
  kQueues,     // the job queues of server (the client library's queue dialog)
  kComputers,  // computer names: items
  kItems,      // items as given
};

struct ItemRequest {
  QWidget* owner = nullptr;
  ItemList list = ItemList::kItems;
  std::string caption;
  std::string current;  // the item selected first (or typed)
  std::vector<std::string> items;
  // Queues: the server listed, the installation's own server, and the way
  // the library's queue dialog shows itself (its caller code).
  std::string server;
  std::string home;
  bool home_from_settings = false;  // the own server of the installation's settings, not home
  int style = 0;
};

class Pickers {
 public:
  virtual ~Pickers() = default;
  // The chosen path or item; nullopt when cancelled.
  virtual std::optional<std::string> OpenFile(const FileRequest& request) = 0;
  virtual std::optional<std::string> SaveFile(const FileRequest& request) = 0;
  virtual std::optional<std::string> Folder(const FolderRequest& request) = 0;
  virtual std::optional<std::string> Item(const ItemRequest& request) = 0;
};

// Qt's widget-based file dialog (fitted when shown), a folder dialog and a list
// dialog. Queues have no list here: Item of kQueues lists request.items.
class DesktopPickers : public Pickers {
 public:
  std::optional<std::string> OpenFile(const FileRequest& request) override;
  std::optional<std::string> SaveFile(const FileRequest& request) override;
  std::optional<std::string> Folder(const FolderRequest& request) override;
  std::optional<std::string> Item(const ItemRequest& request) override;

  // Tests reach each dialog before it runs (to read or answer it).
  void (*on_open)(QWidget* dialog) = nullptr;
};

// A filter as Qt's file dialog takes it: the label with its patterns
// blank-separated ("ﾃｷｽﾄ(*.txt;*.log)" -> "ﾃｷｽﾄ(*.txt *.log)"), or the
// patterns put after a label that does not name them.
std::string QtNameFilter(const FileFilter& filter);
// Sets a file dialog up for a request: caption, start, filters and the
// selected one, open or save.
void SetUpFileDialog(QFileDialog& dialog, const FileRequest& request, bool save);

}  // namespace platform::gui
