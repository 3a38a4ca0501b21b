// Test support of the box libraries: the libraries the console binds by
// name (tvboxcommon, tvevform and a box plug-in), loaded from the program
// folder as the console loads them, a host block made from them, and a
// recording stand-in for what a sheet shows and asks.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "boxes/framework/page_model.h"
#include "boxes/framework/plugin_loader.h"

namespace tvbox::testing {

inline std::string BinDir() {
  const char* b = std::getenv("TAVO_BIN_DIR");
  return b ? b : ".";
}

// tvboxcommon and tvevform, bound once.
struct Libraries {
  BoxCommonExports common;
  tvevform::Exports form;
  bool ok = false;
  std::string error;
  std::string api_path = "/opt/tavo/libTAVO.so";
  std::string help_path = "/opt/tavo/tvevconsole.chm";
};

inline const Libraries& Bound() {
  static Libraries libs = [] {
    Libraries l;
    BindFailure why;
    if (!LoadBoxCommon(LibraryPath(BinDir(), "tvboxcommon.dll"), &l.common, &why) ||
        !LoadRecordFormat(LibraryPath(BinDir(), "tvevform.dll"), &l.form, &why)) {
      l.error = why.Describe();
      return l;
    }
    l.ok = true;
    return l;
  }();
  return libs;
}

// The host block a box object of library file gets, as the console fills it.
inline HostBlock HostFor(const std::string& library_file) {
  const Libraries& l = Bound();
  HostBlock h = MakeHostTemplate(l.common, l.form);
  h.library_file = library_file;
  h.api_library_path = &l.api_path;
  h.help_file_path = &l.help_path;
  return h;
}

// Records messages; answers the pickers with what the test put ready.
class RecordingEffects : public SheetEffects {
 public:
  void Message(const std::string& text, MsgIcon icon) override {
    messages.push_back(text);
    icons.push_back(icon);
  }
  std::int32_t PickFile(std::string* path, const std::string& title, const std::string& filter) override {
    file_titles.push_back(title);
    file_filters.push_back(filter);
    if (!file_answer) return 0;
    *path = *file_answer;
    return 1;
  }
  std::int32_t PickFolder(std::string* path) override {
    if (!folder_answer) return 0;
    *path = *folder_answer;
    return 1;
  }
  int PickQueue(const std::string& server, std::string* queue) override {
    queue_servers.push_back(server);
    if (!queue_answer) return 0;
    *queue = *queue_answer;
    return 1;
  }
  void OpenHelp(const std::string& file, std::uint32_t context) override { help.emplace_back(file, context); }
  QComboBox* IconCombo(const CSigDeskBoxPPageBase&, int) override { return nullptr; }

  std::string Last() const { return messages.empty() ? std::string() : messages.back(); }

  std::vector<std::string> messages;
  std::vector<MsgIcon> icons;
  std::vector<std::string> file_titles, file_filters, queue_servers;
  std::vector<std::pair<std::string, std::uint32_t>> help;
  const std::string* file_answer = nullptr;
  const std::string* folder_answer = nullptr;
  const std::string* queue_answer = nullptr;
};

}  // namespace tvbox::testing
