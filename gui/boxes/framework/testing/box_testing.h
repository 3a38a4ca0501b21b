// Test support of the box libraries: the libraries the console binds by
// name (tvboxcommon, tvevform and a box plug-in), loaded from the program
// folder as the console loads them, a host block made from them, and a
// recording stand-in for what a sheet shows and asks.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "gui/boxes/framework/page_model.h"
#include "gui/boxes/framework/plugin_loader.h"
#include "platform/gui/testing/fake_pickers.h"
#include "platform/text/text.h"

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
  RecordingEffects() {
    // The pickers record what the sheet asked (texts back in CP932, as the
    // pages hold them) and answer what the test put ready.
    fake_.open_rule = [this](const platform::gui::FileRequest& r) -> std::optional<std::string> {
      file_titles.push_back(platform::Cp932FromUtf8(r.caption));
      std::string block;
      for (const platform::gui::FileFilter& f : r.filters) {
        block += platform::Cp932FromUtf8(f.label);
        block += '\0';
        block += f.patterns;
        block += '\0';
      }
      block += '\0';
      file_filters.push_back(block);
      if (!file_answer) return std::nullopt;
      return *file_answer;
    };
    fake_.folder_rule = [this](const platform::gui::FolderRequest&) -> std::optional<std::string> {
      if (!folder_answer) return std::nullopt;
      return *folder_answer;
    };
    fake_.item_rule = [this](const platform::gui::ItemRequest& r) -> std::optional<std::string> {
      queue_servers.push_back(r.server);
      if (!queue_answer) return std::nullopt;
      return *queue_answer;
    };
  }
  RecordingEffects(const RecordingEffects&) = delete;  // the rules hold this
  RecordingEffects& operator=(const RecordingEffects&) = delete;
  platform::gui::Pickers& pickers() override { return fake_; }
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

 private:
  platform::gui::testing::FakePickers fake_;
};

}  // namespace tvbox::testing
