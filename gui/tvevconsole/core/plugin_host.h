// The console's plug-in host: the console's folder, the socket library,
// tvboxcommon and tvevform bound by name, the box plug-ins of the list file
// TvEDLLLst.ini, the create-box command numbers, the box objects made
// through a plug-in, and the console's trace log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/boxes/framework/plugin_api.h"
#include "gui/tvevconsole/core/commu_serv.h"
#include "gui/tvevconsole/core/items.h"
#include "gui/tvevconsole/core/prompts.h"
#include "libs/tvevsocket/tvevsocket_exports.h"

namespace evconsole {

inline constexpr int kFirstBoxCommand = 1031;
inline constexpr int kLastBoxCommand = 1229;

// One bound box plug-in.
struct CBoxDllAddr {
  int kind = evdef::kEventBox;
  int type = 0;
  std::string name;  // the create-box menus' text (CP932)
  std::string file;  // as the list file names it
  tvbox::BoxPluginExports fn;
};

// One record of the list file.
struct BoxListRecord {
  int kind;
  int type;
  std::string name;
  std::string file;
};
// The records of a list file's text; false for a record that cannot be read.
bool ParseBoxList(std::string text, std::vector<BoxListRecord>* out);

class CDLLProc {
 public:
  explicit CDLLProc(Prompts& prompts) : prompts_(prompts) {}
  ~CDLLProc();
  CDLLProc(const CDLLProc&) = delete;
  CDLLProc& operator=(const CDLLProc&) = delete;

  // The folder of the running program (ending in '/'); false after the message.
  bool InitModuleDir();
  void SetModuleDir(std::string dir) { module_dir_ = std::move(dir); }
  const std::string& ModuleDir() const { return module_dir_; }
  bool LoadSockDll();
  bool LoadBoxCommDll();
  bool LoadRecFormDll();
  bool LoadBoxDllList();
  // Every step of start-up in order; false at the first that fails. The
  // console's own settings are read right after its folder is known
  // (false ends the start; the reader shows its message), so the trace
  // they switch on already holds what the loading of the libraries meets.
  using ReadSettings = std::function<bool(int* trace_switch)>;
  bool Start(const ReadSettings& read_settings = nullptr);

  // tvboxcommon's bound checks and conversions (the console's dialogs).
  const tvbox::BoxCommonExports& Common() const { return common_; }
  const std::vector<CBoxDllAddr>& EventBoxes() const { return events_; }
  const std::vector<CBoxDllAddr>& ActionBoxes() const { return actions_; }
  const CBoxDllAddr* FindBoxDll(int kind, int type) const;
  // The plug-in of a create-box command; null outside the range.
  const CBoxDllAddr* GetBoxFromCmd(int command) const;
  int CommandOf(int kind, int type) const;

  // The servers that answer a discovery broadcast (at most 30), by name.
  std::vector<std::string> Discover() const;
  // The socket library as the server link's transport.
  Transport SocketTransport() const;

  // ---- box objects ----
  // A box object of the box's plug-in holding the box's values; null when
  // there is no plug-in or it refuses.
  tvbox::BoxHandle MakeObject(const CBoxItemProp& box) const;
  // The object's values back into the record.
  bool TakeValues(tvbox::BoxHandle h, CBoxItemProp* box) const;
  void Destroy(const CBoxItemProp& box, tvbox::BoxHandle h) const;
  // Whether the box's plug-in keeps data beside the definition, and the
  // file name it knows; a file name given to it (it may keep the name in
  // its own properties, which the record takes).
  void LearnExtraData(CBoxItemProp* box) const;
  void NameExtraData(CBoxItemProp* box, const std::string& name) const;
  // The plug-in's own check of the required properties.
  bool HasRequired(const CBoxItemProp& box) const;
  // The default display name of a new box of the plug-in.
  std::string DefaultName(int kind, int type) const;
  // The server information a box's plug-in asks for (its codes: 1000 the
  // server name, 19 the service list, 22 the event logs and sources),
  // each answered by answer and handed to the plug-in; the codes asked.
  // For the condition dialog of a line leaving the box (for_line) only a
  // plug-in that says it needs them for lines too is asked anything.
  using ServerInfo = std::function<bool(std::uint32_t code, std::string* text)>;
  std::vector<std::uint32_t> GiveServerInfo(tvbox::BoxHandle h, const CBoxItemProp& box, const ServerInfo& answer,
                                            bool for_line = false) const;
  // The names a plug-in offers for its published name at name_index (its
  // lists from the server information it was given), in list order.
  std::vector<std::string> Suggestions(tvbox::BoxHandle h, const CBoxItemProp& box, int name_index) const;
  // The plug-in's property sheet; true when confirmed (values taken over).
  // While editable, the plug-in first gets the server information it asks
  // for, and frees it after the sheet.
  bool ShowSheet(CBoxItemProp& box, bool editable, const ServerInfo& answer = nullptr) const;

  // Whether the console's icon cache holds (or could load) icon 0 of a
  // plug-in file as the list names it; a plug-in without it does not
  // bind. Unset: not asked.
  std::function<bool(const std::string& file)> has_first_icon;

  void OpenTrace(int trace_switch);
  void WriteTrace(const std::string& line) const;

  // The suite's folder (PathName of the product's registry key): the
  // client library the boxes are given and the suite settings file beside
  // it, and the console's help file in its own folder; false after the
  // message when the folder cannot be read.
  bool InitSuitePaths();
  std::string SuiteIniPath() const;  // TAVO.INI of the suite's folder
  std::string api_library_path;      // the suite client library, for the boxes
  std::string help_file_path;

 private:
  Prompts& prompts_;
  std::string module_dir_;
  tvevsocket::Exports sock_{};
  bool net_ = false;
  tvbox::BoxCommonExports common_{};
  tvevform::Exports form_{};
  tvbox::HostBlock host_{};
  std::vector<CBoxDllAddr> events_, actions_;
  std::string trace_path_;
  int trace_ = 0;
};

}  // namespace evconsole
