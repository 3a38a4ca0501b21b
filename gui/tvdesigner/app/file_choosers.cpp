/*
 * Asks the user for files, folders, queues and computers and hands the answer back as a string.
 * Opening goes through the Pickers object the caller gives; saving builds a request from the form
 * number and runs a Qt dialog through Effects. DesktopPickers passes files and folders straight to
 * the client library's pickers, fills in the servers of a queue request, and answers a computer
 * request from KnownComputers. A cancelled choice comes back as false or nullopt, and the caller's
 * path then stays as it was.
 */
#include "gui/tvdesigner/app/file_choosers.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include <QFileDialog>

#include "gui/tvdesigner/ui/dialogs/computer_dialog.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "libs/TAVO/tavo.h"
#include "libs/tvdialogs/library_pickers.h"
#include "platform/base/machine.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"

namespace designer {

// path is both input and output: its value on entry goes into the request as the starting point,
// and it is overwritten only when a file was chosen.
bool BrowseOpenFile(platform::gui::Pickers& pickers, QWidget* owner, int kind, std::string* path) {
  platform::gui::FileRequest r = OpenFileRequest(kind);
  r.owner = owner;
  r.start = *path;
  const std::optional<std::string> chosen = pickers.OpenFile(r);
  if (!chosen) return false;
  *path = *chosen;
  return true;
}

DesktopPickers::DesktopPickers(platform::gui::Effects& effects, std::string server, std::string install_server)
    : effects_(effects), server_(std::move(server)), install_server_(std::move(install_server)) {}

std::optional<std::string> DesktopPickers::OpenFile(const platform::gui::FileRequest& request) {
  return tvdialogs::TheLibraryPickers().OpenFile(request);
}
std::optional<std::string> DesktopPickers::SaveFile(const platform::gui::FileRequest& request) {
  return tvdialogs::TheLibraryPickers().SaveFile(request);
}
std::optional<std::string> DesktopPickers::Folder(const platform::gui::FolderRequest& request) {
  return tvdialogs::TheLibraryPickers().Folder(request);
}
std::optional<std::string> DesktopPickers::Item(const platform::gui::ItemRequest& request) {
  if (request.list == platform::gui::ItemList::kComputers) {
    std::string name = request.current;
    if (!ChooseComputerName(effects_, request.owner, QString::fromUtf8(request.caption), KnownComputers(server_),
                            &name))
      return std::nullopt;
    return name;
  }
  platform::gui::ItemRequest r = request;
  if (r.list == platform::gui::ItemList::kQueues) {
    if (r.server.empty()) r.server = server_;
    r.home = install_server_;
  }
  return tvdialogs::TheLibraryPickers().Item(r);
}

platform::gui::FileRequest SaveFileRequest(int form) {
  platform::gui::FileRequest r;
  r.caption = "ファイルの保存";
  r.filters = {{"すべてのﾌｧｲﾙ(*.*)", "*"}};
  switch (form) {
    case 65:
      r.caption = "ジョブネットファイルの保存";
      r.default_suffix = "jnt";
      r.filters = {{"ｼﾞｮﾌﾞﾈｯﾄﾌｧｲﾙ(*.jnt)", "*.jnt"}};
      break;
    case 66:
      r.caption = "ＴＶＳ形式で保存";
      r.default_suffix = "bat";
      r.filters = {{"TVSﾌｧｲﾙ(*.bat)", "*.bat"}};
      break;
    case 68:
      r.caption = "ＣＳＶ形式で保存";
      r.default_suffix = "csv";
      r.filters = {{"CSVﾌｧｲﾙ(*.csv)", "*.csv"}};
      break;
    default: break;
  }
  return r;
}

bool BrowseSaveFile(QWidget* owner, platform::gui::Effects& effects, const std::string& folder, const std::string& name,
                    int form, std::string* path) {
  platform::gui::FileRequest request = SaveFileRequest(form);
  request.owner = owner;
  QFileDialog dialog(owner);
  platform::gui::SetUpFileDialog(dialog, request, true);
  // The writer asks its own question (651) before it replaces a file.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  // A share of this computer starts in its folder; a folder of another
  // machine is no place to start from.
  std::string start = folder;
  if (start.rfind("\\\\", 0) == 0) {
    const std::string own = "\\\\" + platform::ComputerName();
    char buf[512] = {};
    // At most 511 bytes go into the zeroed buffer, so the text stays terminated; TAV_bShareToPath
    // then works on the buffer in place.
    start.copy(buf, sizeof buf - 1);
    // The character after the own name must be a backslash or the end. With own \\PC1, the start
    // \\PC10\data matches in the first 5 characters but has 0 next, so it counts as another
    // machine. The share lookup comes last and runs only for names of this computer.
    const bool local = strncasecmp(start.c_str(), own.c_str(), own.size()) == 0 &&
                       (start.size() == own.size() || start[own.size()] == '\\') && TAV_bShareToPath(buf);
    start = local ? std::string(buf) : std::string();
  }
  if (!start.empty()) dialog.setDirectory(platform::gui::FromCp932(start));
  dialog.selectFile(platform::gui::FromCp932(name));
  if (effects.RunDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  // The suite's own form of the name the dialog shows; the file drivers
  // spell it as the file system does when they open it.
  // A name with no faithful CP932 form is refused, never saved as its look-alike.
  const std::optional<std::string> chosen = platform::gui::ChosenPath(effects, owner, dialog.selectedFiles().front());
  if (!chosen) return false;
  *path = *chosen;
  return true;
}

std::vector<std::string> KnownComputers(const std::string& server) {
  // This computer goes in before the enumeration, so the server's entry for it is dropped as a
  // duplicate and the list is never empty.
  std::vector<std::string> names{platform::ComputerName()};
  auto add = [](TAV_MACHINE_ENUMINFO* m, void* user) -> TAVO_LONG {
    auto* list = static_cast<std::vector<std::string>*>(user);
    // strnlen stops at the field size, so a name that fills the field without a terminator does
    // not run on into the next field.
    std::string name(m->szMachineName, strnlen(m->szMachineName, sizeof m->szMachineName));
    const bool known = std::any_of(list->begin(), list->end(),
                                   [&](const std::string& n) { return strcasecmp(n.c_str(), name.c_str()) == 0; });
    if (!name.empty() && !known) list->push_back(name);
    return 1;
  };
  // An unreachable server leaves this computer alone in the list.
  TavoEnumMachine2(server.c_str(), add, &names);
  // Sorting starts at the second entry to keep this computer first. The order is by bytes, so
  // upper case comes before lower case, although duplicates are found without regard to case.
  std::sort(names.begin() + 1, names.end());
  return names;
}

}  // namespace designer
