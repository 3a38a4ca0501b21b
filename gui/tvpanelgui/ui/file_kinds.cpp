#include "gui/tvpanelgui/ui/file_kinds.h"

#include "libs/tvdialogs/library_pickers.h"
#include "platform/text/text.h"

namespace panel {
namespace {

constexpr const char* kAll = "すべてのﾌｧｲﾙ(*.*)";
constexpr const char* kMenuFilter = "ﾒﾆｭｰﾌｧｲﾙ(*.tpn)";

const std::vector<FileKind>& Kinds() {
  static const std::vector<FileKind> kKinds = {
      {'A', "ファイル一覧", {{kAll, "*.*"}}},
      {'B', "ビットマップファイル", {{"ﾋﾞｯﾄﾏｯﾌﾟﾌｧｲﾙ(*.bmp)", "*.bmp"}, {kAll, "*.*"}}},
      {'E',
       "業務選択",
       {{"実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*.jnt)", "*.com;*.exe;*.bat;*.cmd;*.jnt"},
        {kMenuFilter, "*.tpn"},
        {kAll, "*.*"}}},
      {'I',
       "アイコンファイル",
       {{"ｱｲｺﾝﾌｧｲﾙ(*.ico)", "*.ico"}, {"実行ﾌｧｲﾙ(*.com;*.exe;*.dll)", "*.com;*.exe;*.dll"}, {kAll, "*.*"}}},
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

std::string PickFile(platform::gui::Pickers& pickers, QWidget* owner, char kind, const std::string& start) {
  const FileKind& k = FileKindOf(kind);
  platform::gui::FileRequest r;
  r.owner = owner;
  r.caption = k.title;
  r.start = start;
  for (const auto& [label, patterns] : k.filters) r.filters.push_back({label, patterns});
  if (kind != 'W') return pickers.OpenFile(r).value_or(std::string());
  r.default_suffix = "tpn";
  r.confirm_overwrite = false;  // the menu asks 650 itself
  return pickers.SaveFile(r).value_or(std::string());
}

std::string PickFolder(platform::gui::Pickers& pickers, QWidget* owner, const std::string& start) {
  return pickers.Folder({owner, "", start}).value_or(std::string());
}

std::string PickQueue(platform::gui::Pickers& pickers, QWidget* owner, const std::string& server,
                      const std::string& home, const std::string& current) {
  platform::gui::ItemRequest r;
  r.owner = owner;
  r.list = platform::gui::ItemList::kQueues;
  r.server = server;
  r.home = home;
  r.current = current;
  r.style = 2;
  return pickers.Item(r).value_or(std::string());
}

platform::gui::Pickers& LibraryPickers() { return tvdialogs::TheLibraryPickers(); }

}  // namespace panel
