/*
 * Lets the user choose a file to open or save, and gathers computer names for a list. Qt works in
 * Unicode while the paths and names handed back are CP932 bytes, so each dialog text is converted
 * at this boundary. Both choosers report a choice by returning true and leave the caller's path
 * untouched otherwise. The three functions share no state.
 */
#include "designer/app/file_choosers.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include <QFileDialog>

#include "api/dialogs/file_pickers.h"
#include "api/tavo.h"
#include "platform/base/machine.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"

namespace designer {

namespace {

// The picker's filter: label and pattern pairs, each NUL-terminated, in
// CP932, ended by an empty text.
std::string Filter(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  // The texts contain NULs, so they are joined in a std::string, which keeps its own length. A
  // single pair "A", "*" becomes A NUL * NUL NUL, the last NUL being the empty text that ends the
  // list.
  std::string f;
  for (auto [label, patterns] : pairs) {
    f += platform::gui::ToCp932(QString::fromUtf8(label));
    f.push_back('\0');
    f += patterns;
    f.push_back('\0');
  }
  f.push_back('\0');
  return f;
}

}  // namespace

bool BrowseOpenFile(QWidget* owner, int kind, std::string* path) {
  // Kind 21 and the default case keep this title.
  const char* title = "ファイル";
  std::string filter;
  switch (kind) {
    case 17:
      title = "ジョブネットワークファイルを開く";
      filter = Filter({{"ｼﾞｮﾌﾞﾈｯﾄﾌｧｲﾙ(*.jnt)", "*.jnt"}, {"すべてのﾌｧｲﾙ (*.*)", "*"}});
      break;
    case 20:
      title = "ＣＳＶ形式の読み込み";
      filter = Filter({{"CSVﾌｧｲﾙ(*.csv)", "*.csv"}, {"すべてのﾌｧｲﾙ (*.*)", "*"}});
      break;
    case 21:
      filter = Filter({{"asxﾌｧｲﾙ(*.asx)", "*.asx"}, {"すべてのﾌｧｲﾙ (*.*)", "*"}});
      break;
    case 22:
      title = "ジョブ一覧";
      // Programs here seldom carry an extension: all files come first.
      filter = Filter({{"すべてのﾌｧｲﾙ(*.*)", "*"},
                       {"実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*.jnt)", "*.com;*.exe;*.bat;*.cmd;*.jnt"}});
      break;
    case 34:
      title = "アイコンファイル一覧";
      filter = Filter({{"ｱｲｺﾝﾌｧｲﾙ(*.ico)", "*.ico"}, {"実行ﾌｧｲﾙ(*.com;*.exe;*.dll)", "*.com;*.exe;*.dll"},
                       {"すべてのﾌｧｲﾙ(*.*)", "*"}});
      break;
    default:
      filter = Filter({{"すべてのﾌｧｲﾙ (*.*)", "*"}});
      break;
  }
  std::string t = platform::gui::ToCp932(QString::fromUtf8(title));
  // The caller's path seeds the picker. At most 511 bytes are copied, so the zeroed last byte
  // stays as terminator.
  char buf[512] = {};
  std::strncpy(buf, path->c_str(), sizeof buf - 1);
  if (TavoJobReference(owner, buf, t.c_str(), filter.empty() ? nullptr : filter.c_str(), 0) != 1) return false;
  *path = buf;
  return true;
}

bool BrowseSaveFile(QWidget* owner, platform::gui::Effects& effects, const std::string& folder,
                    const std::string& name, int form, std::string* path) {
  QString title = QStringLiteral("ファイルの保存"), ext, filter;
  switch (form) {
    case 65: title = QStringLiteral("ジョブネットファイルの保存"); ext = "jnt"; filter = QStringLiteral("ｼﾞｮﾌﾞﾈｯﾄﾌｧｲﾙ(*.jnt)"); break;
    case 66: title = QStringLiteral("ＴＶＳ形式で保存"); ext = "bat"; filter = QStringLiteral("TVSﾌｧｲﾙ(*.bat)"); break;
    case 68: title = QStringLiteral("ＣＳＶ形式で保存"); ext = "csv"; filter = QStringLiteral("CSVﾌｧｲﾙ(*.csv)"); break;
    default: break;
  }
  QFileDialog dialog(owner, title);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(ext);
  if (!filter.isEmpty()) dialog.setNameFilter(filter);
  // A share of this computer starts in its folder; a folder of another
  // machine is no place to start from.
  std::string start = folder;
  // A match at position 0 means the folder begins with two backslashes, a network name.
  if (start.rfind("\\\\", 0) == 0) {
    const std::string own = "\\\\" + platform::ComputerName();
    char buf[512] = {};
    start.copy(buf, sizeof buf - 1);
    // The character after the computer name must end it: with own name \\PC1, \\PC10\data is
    // rejected because a 0 follows. The prefix comparison runs first, which guarantees that index
    // exists unless the sizes are equal. Only a local share reaches the conversion, whose result
    // is read from buf.
    const bool local = strncasecmp(start.c_str(), own.c_str(), own.size()) == 0 &&
                       (start.size() == own.size() || start[own.size()] == '\\') && TAV_bShareToPath(buf);
    start = local ? std::string(buf) : std::string();
  }
  if (!start.empty()) dialog.setDirectory(platform::gui::FromCp932(start));
  dialog.selectFile(platform::gui::FromCp932(name));
  if (effects.RunDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  *path = platform::gui::ToCp932(dialog.selectedFiles().front());
  return true;
}

std::vector<std::string> KnownComputers(const std::string& server) {
  std::vector<std::string> names{platform::ComputerName()};
  // The lambda captures nothing, so it can serve as a plain callback; the list travels through the
  // user pointer.
  auto add = [](TAV_MACHINE_ENUMINFO* m, void* user) -> TAVO_LONG {
    auto* list = static_cast<std::vector<std::string>*>(user);
    // strnlen keeps the read inside the array even if a name fills it without a NUL.
    std::string name(m->szMachineName, strnlen(m->szMachineName, sizeof m->szMachineName));
    const bool known = std::any_of(list->begin(), list->end(),
                                   [&](const std::string& n) { return strcasecmp(n.c_str(), name.c_str()) == 0; });
    if (!name.empty() && !known) list->push_back(name);
    return 1;
  };
  // An unreachable server leaves this computer alone in the list.
  TavoEnumMachine2(server.c_str(), add, &names);
  // Sorting starts at the second entry to keep this computer first. The list is never empty here,
  // so begin() + 1 is valid.
  std::sort(names.begin() + 1, names.end());
  return names;
}

}  // namespace designer
