/*
 * Keeps one table of dialog kinds and builds the desktop's pickers for files, folders and queues.
 * The file picker looks up its kind in the table, shows the dialog and returns the chosen path;
 * each picker returns an empty text when nothing was chosen. The table is written in UTF-8 while
 * paths travel in CP932, so texts are converted at the border to each dialog.
 */
#include "panel/app/file_kinds.h"

#include <cstring>

#include <QFileDialog>

#include "api/dialogs/file_pickers.h"
#include "api/dialogs/queue_dialog.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace panel {
namespace {

constexpr const char* kAll = "すべてのﾌｧｲﾙ(*.*)";
constexpr const char* kMenuFilter = "ﾒﾆｭｰﾌｧｲﾙ(*.tpn)";

// The menu-file entry must stay last, because FileKindOf falls back to the final entry.
const std::vector<FileKind>& Kinds() {
  static const std::vector<FileKind> kKinds = {
      {'A', "ファイル一覧", {{kAll, "*.*"}}},
      {'B', "ビットマップファイル", {{"ﾋﾞｯﾄﾏｯﾌﾟﾌｧｲﾙ(*.bmp)", "*.bmp"}, {kAll, "*.*"}}},
      {'E', "業務選択",
       {{"実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*.jnt)", "*.com;*.exe;*.bat;*.cmd;*.jnt"}, {kMenuFilter, "*.tpn"}, {kAll, "*.*"}}},
      {'I', "アイコンファイル", {{"ｱｲｺﾝﾌｧｲﾙ(*.ico)", "*.ico"}, {"実行ﾌｧｲﾙ(*.com;*.exe;*.dll)", "*.com;*.exe;*.dll"}, {kAll, "*.*"}}},
      {'O', "標準出力ファイル", {{"ﾃｷｽﾄﾌｧｲﾙ(*.txt)", "*.txt"}, {kAll, "*.*"}}},
      {'R', "メニューファイルを開く", {{kMenuFilter, "*.tpn"}, {kAll, "*.*"}}},
      {'W', "メニュー登録ファイルの保存", {{kMenuFilter, "*.tpn"}, {kAll, "*.*"}}},
      {'M', "メニューファイル", {{kMenuFilter, "*.tpn"}, {kAll, "*.*"}}},
  };
  return kKinds;
}

}  // namespace

const FileKind& FileKindOf(char kind) {
  for (const FileKind& k : Kinds())
    if (k.kind == kind) return k;
  return Kinds().back();
}

// Each text ends in a zero byte and one more ends the block: kind M gives label, 0, "*.tpn", 0,
// label, 0, "*.*", 0, 0. Code that stops at the first zero sees only the first label.
std::string PickerFilter(const FileKind& kind) {
  std::string out;
  for (const auto& [label, patterns] : kind.filters) {
    out += platform::Cp932FromUtf8(label);
    out += '\0';
    out += patterns;
    out += '\0';
  }
  out += '\0';
  return out;
}

bool IsMenuFileName(const std::string& path) {
  return path.size() >= 5 && platform::EqualsNoCase(std::string_view(path).substr(path.size() - 4), ".TPN");
}

PanelHooks PanelHooks::Desktop() {
  PanelHooks h;
  h.pick_file = [](QWidget* owner, char kind, const std::string& start) -> std::string {
    const FileKind& k = FileKindOf(kind);
    if (kind != 'W') {
      char path[261] = {};
      // The filter and the title stay in named strings so that their pointers remain valid while
      // the dialog runs.
      const std::string filter = PickerFilter(k);
      const std::string title = platform::Cp932FromUtf8(k.title);
      if (TavoJobReference(owner, path, title.c_str(), filter.c_str(), 0) != 1) return {};
      return path;
    }
    QFileDialog d(owner, QString::fromUtf8(k.title));
    d.setOption(QFileDialog::DontUseNativeDialog);
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setDefaultSuffix("tpn");
    QStringList filters;
    // Qt reads the patterns from the parentheses of a label and expects blanks between them, so a
    // list such as "*.com;*.exe" has to become "*.com *.exe".
    for (const auto& [label, patterns] : k.filters)
      filters << QString::fromUtf8(label).replace(QString::fromUtf8(patterns), QString(patterns).replace(';', ' '));
    d.setNameFilters(filters);
    if (!start.empty()) d.selectFile(platform::gui::FromCp932(start));
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
    return platform::gui::ToCp932(d.selectedFiles().front());
  };
  h.pick_folder = [](QWidget* owner, const std::string& start) -> std::string {
    char path[261] = {};
    platform::CopyCut(path, sizeof path, start);
    if (TavoGetDirectory(owner, path) == 0) return {};
    return path;
  };
  h.pick_queue = [](QWidget* owner, const std::string& server, const std::string& home,
                    const std::string& current) -> std::string {
    char queue[16] = {};
    // The buffer goes in with the current queue and comes back with the chosen one, at most 15
    // characters and the zero byte.
    platform::CopyCut(queue, sizeof queue, current);
    if (OpenJobQueDlgEx(owner, server.c_str(), home.c_str(), queue, 2, 0) != 1) return {};
    return queue;
  };
  return h;
}

}  // namespace panel
