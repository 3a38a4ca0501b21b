#include "gui/tvplanner/ui/job_pickers.h"

#include "gui/tvplanner/core/schedule_rows.h"
#include "libs/tvdialogs/library_pickers.h"

namespace planner {
namespace {

namespace gui = platform::gui;

// The library takes and gives the server's code page; the requests carry
// it, the page UTF-8.
bool Give(const std::optional<std::string>& chosen, std::string* out) {
  if (!chosen) return false;
  *out = Utf8(*chosen);
  return true;
}

bool FilePick(Pickers& pickers, QWidget* owner, std::string* path, const char* title, bool programs) {
  gui::FileRequest r;
  r.owner = owner;
  r.caption = title;
  r.start = Cp932(*path);
  // Every file first: programs here seldom end in one of the executable
  // extensions; those stay one choice away.
  r.filters.push_back({"全てのﾌｧｲﾙ(*.*)", "*.*"});
  if (programs) r.filters.push_back({"実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*.jnt)", "*.com;*.exe;*.bat;*.cmd;*.jnt"});
  return Give(pickers.OpenFile(r), path);
}

}  // namespace

bool PickProgram(Pickers& pickers, QWidget* owner, std::string* path) {
  return FilePick(pickers, owner, path, "ジョブ参照", true);
}

bool PickAnyFile(Pickers& pickers, QWidget* owner, std::string* path) {
  return FilePick(pickers, owner, path, "ファイル名", false);
}

bool PickFolder(Pickers& pickers, QWidget* owner, std::string* folder) {
  return Give(pickers.Folder({owner, "", Cp932(*folder)}), folder);
}

bool PickQueue(Pickers& pickers, QWidget* owner, const std::string& server, std::string* queue) {
  gui::ItemRequest r;
  r.owner = owner;
  r.list = gui::ItemList::kQueues;
  r.server = Cp932(server);
  r.current = Cp932(*queue);
  r.home_from_settings = true;
  r.style = 3;
  return Give(pickers.Item(r), queue);
}

Pickers& LibraryPickers() { return tvdialogs::TheLibraryPickers(); }

}  // namespace planner
