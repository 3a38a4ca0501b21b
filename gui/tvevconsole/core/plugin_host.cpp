/*
 * Loads the socket library, the two shared box libraries and the box plug-ins named in a list
 * file, then runs the console's work on boxes through the plug-ins' functions. Start fills the
 * tables in a fixed order, and the other methods look a plug-in up there by kind and type. A box
 * is handled through a short-lived plug-in object: MakeObject builds it from the stored
 * definition, TakeValues reads it back, and Destroy ends it. Loading failures are shown as prompts
 * where they happen, so callers only pass the false result on.
 */
#include "gui/tvevconsole/core/plugin_host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "gui/boxes/framework/name_lists.h"
#include "gui/boxes/framework/plugin_loader.h"
#include "libs/tvevform/tvevform.h"
#include "platform/base/admin_file.h"
#include "platform/registry/product.h"

namespace evconsole {
namespace {
const char kLoadFailed[] = "DLLのロードに失敗しました";
const char kInitFailed[] = "DLLの初期化に失敗しました";
const char kNetFailed[] = "ネットワークの初期化に失敗しました";
const char kListFailed[] = "DLLリストファイルの読み込みに失敗しました";
}  // namespace

// Lines that do not begin with 'e' or 'a' are passed over, but such a line whose fields cannot be
// read fails the whole list. In that case out still holds the records before it, so use it only
// after a true result.
bool ParseBoxList(std::string text, std::vector<BoxListRecord>* out) {
  out->clear();
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    // A last line without a newline empties the text, which ends the loop.
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
    if (line.empty() || (line[0] != 'e' && line[0] != 'a')) continue;
    char letter = 0;
    std::int32_t type = 0;
    std::string name, file;
    if (!tvevform::SpreadRecHeader(line, "%c%d%s%s", {&letter, &type, &name, &file})) return false;
    out->push_back({letter == 'e' ? evdef::kEventBox : evdef::kActionBox, type, name, file});
  }
  return true;
}

// net_ is set only after a successful init, so a library whose init failed, and which LoadSockDll
// has already told to exit, is not told so again here.
CDLLProc::~CDLLProc() {
  if (net_ && sock_.TavoEvtSockExit) sock_.TavoEvtSockExit();
}

bool CDLLProc::InitModuleDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    prompts_.Show(kLoadFailed, MessageKind::Error, Buttons::Ok);
    return false;
  }
  std::string path(buf, std::size_t(n));
  // The slash stays on the end, so file names can be appended directly: "/opt/x/console" gives
  // "/opt/x/".
  module_dir_ = path.substr(0, path.rfind('/') + 1);
  return true;
}

bool CDLLProc::LoadSockDll() {
  const std::string path = tvbox::LibraryPath(module_dir_, "tvevsocket");
  void* table[std::size(tvevsocket::kExportNames)] = {};
  tvbox::BindFailure why;
  if (!tvbox::BindLibrary(path, tvevsocket::kExportNames, std::size(tvevsocket::kExportNames), table, &why)) {
    prompts_.Show(why.kind == tvbox::BindFailure::kNotLoaded ? path : kInitFailed, MessageKind::Error, Buttons::Ok);
    return false;
  }
  // The addresses are copied by position, so the members of sock_ must stand in the same order as
  // kExportNames and be nothing but function pointers. A name added to one needs its member at the
  // same place in the other.
  std::memcpy(static_cast<void*>(&sock_), table, sizeof table);
  if (sock_.TavoEvtSockInit() != 0) {
    prompts_.Show(kNetFailed, MessageKind::Error, Buttons::Ok);
    sock_.TavoEvtSockExit();
    return false;
  }
  net_ = true;
  return true;
}

bool CDLLProc::LoadBoxCommDll() {
  tvbox::BindFailure why;
  if (!tvbox::LoadBoxCommon(tvbox::LibraryPath(module_dir_, "tvboxcommon"), &common_, &why)) {
    prompts_.Show(why.kind == tvbox::BindFailure::kNotLoaded ? kLoadFailed : kInitFailed, MessageKind::Error,
                  Buttons::Ok);
    return false;
  }
  return true;
}

bool CDLLProc::LoadRecFormDll() {
  tvbox::BindFailure why;
  if (!tvbox::LoadRecordFormat(tvbox::LibraryPath(module_dir_, "tvevform"), &form_, &why)) {
    prompts_.Show(why.kind == tvbox::BindFailure::kNotLoaded ? kLoadFailed : kInitFailed, MessageKind::Error,
                  Buttons::Ok);
    return false;
  }
  // The template takes in both tables, so the common box library must be loaded before this one.
  // MakeObject copies it for each object.
  host_ = tvbox::MakeHostTemplate(common_, form_);
  return true;
}

bool CDLLProc::LoadBoxDllList() {
  std::ifstream in(module_dir_ + "TvEDLLLst.ini", std::ios::binary);
  if (!in) {
    prompts_.Show(kListFailed, MessageKind::Error, Buttons::Ok);
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<BoxListRecord> records;
  if (!ParseBoxList(text, &records)) {
    prompts_.Show(kLoadFailed, MessageKind::Error, Buttons::Ok);
    return false;
  }
  // Plug-ins are kept in file order, separately for events and actions, and that order decides
  // their menu commands. The first one that fails stops the loading; those before it stay in the
  // lists.
  for (const BoxListRecord& r : records) {
    CBoxDllAddr b;
    b.kind = r.kind;
    b.type = r.type;
    b.name = r.name;
    b.file = r.file;
    tvbox::BindFailure why;
    if (!tvbox::LoadBoxPlugin(tvbox::LibraryPath(module_dir_, r.file), &b.fn, &why)) {
      prompts_.Show(why.kind == tvbox::BindFailure::kNotLoaded ? kLoadFailed : kInitFailed, MessageKind::Error,
                    Buttons::Ok);
      WriteTrace(why.Describe());
      return false;
    }
    // Every plug-in brings its first icon, which its boxes fall back on.
    if (has_first_icon && !has_first_icon(r.file)) {
      prompts_.Show(kInitFailed, MessageKind::Error, Buttons::Ok);
      WriteTrace("no icon 0: " + r.file);
      return false;
    }
    (r.kind == evdef::kEventBox ? events_ : actions_).push_back(std::move(b));
  }
  return true;
}

// The directory comes first because the trace path and the library paths are built from it. The
// settings are read before any library is loaded, so that loading can already be traced. The chain
// at the end stops at the first loader that fails.
bool CDLLProc::Start(const ReadSettings& read_settings) {
  if (module_dir_.empty() && !InitModuleDir()) return false;
  if (read_settings) {
    int trace_switch = 0;
    if (!read_settings(&trace_switch)) return false;
    OpenTrace(trace_switch);
    WriteTrace("SigDeskClient Trace Start");
  }
  return LoadSockDll() && LoadBoxCommDll() && LoadRecFormDll() && LoadBoxDllList();
}

// The module directory must be known by now, or the help path would be a bare file name.
// MakeObject hands plug-ins the addresses of both strings, not copies.
bool CDLLProc::InitSuitePaths() {
  std::string folder = platform::InstallFolder();
  if (folder.empty()) {
    prompts_.Show("クライアント使用ファイル名の取得に失敗しました", MessageKind::Error, Buttons::Ok);
    return false;
  }
  if (folder.back() != '/') folder += '/';
  api_library_path = folder + "libTAVO.so";
  help_file_path = module_dir_ + "tvevconsole.html";
  return true;
}

std::string CDLLProc::SuiteIniPath() const {
  // The client library's name with "ini" for its last three letters, as
  // the suite's settings file is named.
  const std::size_t slash = api_library_path.rfind('/');
  // "/opt/x/libTAVO.so" gives "/opt/x/TAVO.INI". Before InitSuitePaths has set the path there is
  // no slash, and the result is empty.
  return slash == std::string::npos ? std::string() : api_library_path.substr(0, slash + 1) + "TAVO.INI";
}

// Any kind other than the event box is looked up among the actions. If a type is listed twice, the
// first entry wins. The pointer leads into the list itself, so it holds only while no plug-in is
// added.
const CBoxDllAddr* CDLLProc::FindBoxDll(int kind, int type) const {
  for (const CBoxDllAddr& b : kind == evdef::kEventBox ? events_ : actions_)
    if (b.type == type) return &b;
  return nullptr;
}

// Commands number the events first and the actions straight after them. With three events, offset
// 4 is past the events and becomes action 4 - 3 = 1, the second one. CommandOf is the inverse and
// must keep the same layout.
const CBoxDllAddr* CDLLProc::GetBoxFromCmd(int command) const {
  const int index = command - kFirstBoxCommand;
  if (index < 0) return nullptr;
  if (std::size_t(index) < events_.size()) return &events_[std::size_t(index)];
  const std::size_t action = std::size_t(index) - events_.size();
  return action < actions_.size() ? &actions_[action] : nullptr;
}

int CDLLProc::CommandOf(int kind, int type) const {
  for (std::size_t i = 0; i < events_.size(); ++i)
    if (kind == evdef::kEventBox && events_[i].type == type) return kFirstBoxCommand + int(i);
  for (std::size_t i = 0; i < actions_.size(); ++i)
    if (kind != evdef::kEventBox && actions_[i].type == type) return kFirstBoxCommand + int(events_.size() + i);
  // 0 stands for a kind and type that no loaded plug-in has.
  return 0;
}

std::vector<std::string> CDLLProc::Discover() const {
  std::vector<std::string> names;
  if (!sock_.TavoEvtSockUDPBroad) return names;
  std::uint8_t answers[30 * 20] = {};
  const std::uint32_t n = sock_.TavoEvtSockUDPBroad(answers, 30);
  // The reported number is held to the 30 records the buffer has room for. Each record takes 20
  // bytes with the name in the last 16, so record 2 has its name at bytes 44 to 59.
  for (std::uint32_t i = 0; i < n && i < 30; ++i) {
    const char* name = reinterpret_cast<const char*>(answers + i * 20 + 4);
    // A name that fills all 16 bytes has no terminating zero, hence the bounded length. A server
    // that answers more than once is listed once.
    std::string s(name, ::strnlen(name, 16));
    if (!s.empty() && std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Transport CDLLProc::SocketTransport() const {
  Transport t;
  // The calls work on their own copy of the function table, but trace holds this object's address,
  // so the transport must not be used for tracing after the object is gone.
  const tvevsocket::Exports s = sock_;
  t.connect = [s](const std::string& server, std::uint32_t* c) {
    return s.TavoEvtSockConnect(c, server.c_str(), "TavoEvtDrv");
  };
  t.send = [s](std::uint32_t c, const void* d, std::uint32_t n) { return s.TavoEvtSockSend(c, d, n); };
  t.recv = [s](std::uint32_t c, void* d, std::uint32_t n, std::uint32_t* got) {
    return s.TavoEvtSockRecv(c, d, n, got);
  };
  t.close = [s](std::uint32_t c) { s.TavoEvtSockClose(c); };
  t.trace = [this](const std::string& line) { WriteTrace(line); };
  return t;
}

// The caller owns the handle and must give it back through Destroy. A null result means that no
// plug-in has this type or that the plug-in made no object.
tvbox::BoxHandle CDLLProc::MakeObject(const CBoxItemProp& box) const {
  const CBoxDllAddr* p = FindBoxDll(box.def.kind, box.def.type);
  if (!p) return nullptr;
  tvbox::HostBlock host = host_;
  host.library_file = p->file;
  host.api_library_path = &api_library_path;
  host.help_file_path = &help_file_path;
  tvbox::BoxHandle h = nullptr;
  if (!p->fn.ConstProp(&h, host) || !h) return nullptr;
  if (!box.def.name.empty()) p->fn.SetBoxName(h, box.def.name);
  p->fn.SetPIconIdx(h, box.def.icon);
  p->fn.SetPIconFName(h, box.def.icon_file);
  // Element 6 of the box record is 1 for error choice 0.
  p->fn.SetPErrProc(h, box.def.end_on_error ? 0 : 1);
  std::string common;
  const evdef::CommonBoxData& c = box.def.common;
  // TakeValues reads these eight fields back with the same format, so a change of order or type
  // has to be made in both places.
  tvevform::FormatRecData(common, "%d%u%d%u%d%d%s%d",
                          {c.delay_on, c.delay_ms, c.delay_unit, c.poll_ms, c.poll_unit, c.comment_on,
                           std::string_view(c.comment), c.sound_on});
  p->fn.SpreadCommData(h, &common);
  if (!box.def.properties.empty()) p->fn.OpenProp(h, evdef::PropertyLines(box.def));
  if (p->fn.IsOwnOtherData(h)) {
    // The data the plug-in keeps beside the definition, back in the object.
    std::string name = box.extra_name, text = box.extra_text;
    // The plug-in calls take a pointer to a changeable string, so they get copies and the box
    // stays as it was.
    if (!name.empty()) p->fn.SetOtherDataName(h, &name);
    if (!text.empty()) p->fn.SpreadOtherData(h, &text);
  }
  return h;
}

// Everything that can fail comes before the first write to the box, so a false result leaves the
// box unchanged. The handle stays with the caller.
bool CDLLProc::TakeValues(tvbox::BoxHandle h, CBoxItemProp* box) const {
  const CBoxDllAddr* p = FindBoxDll(box->def.kind, box->def.type);
  if (!p || !h) return false;
  std::string own, common;
  if (p->fn.FormProp(h, &own) != 0 || !p->fn.FormatCommData(h, &common)) return false;
  std::vector<std::string> props;
  if (!evdef::PropertiesFromLines(own, &props)) return false;
  evdef::CommonBoxData c;
  if (!tvevform::SpreadRecData(
          common, "%d%u%d%u%d%d%s%d",
          {&c.delay_on, &c.delay_ms, &c.delay_unit, &c.poll_ms, &c.poll_unit, &c.comment_on, &c.comment, &c.sound_on}))
    return false;
  box->def.properties = std::move(props);
  box->def.common = c;
  box->def.name = p->fn.GetBoxName(h);
  box->def.icon = p->fn.GetPIconIdx(h);
  box->def.icon_file = p->fn.GetPIconFName(h);
  // The reverse of the mapping in MakeObject: choice 0 becomes 1, and any other choice becomes 0.
  box->def.end_on_error = p->fn.GetPErrProc(h) == 0 ? 1 : 0;
  box->keeps_extra = p->fn.IsOwnOtherData(h);
  if (box->keeps_extra) {
    std::string name, text;
    // An empty name from the plug-in does not replace the one the box already has.
    if (p->fn.GetOtherDataName(h, &name) && !name.empty()) box->extra_name = name;
    if (p->fn.FormatOtherData(h, &text)) box->extra_text = text;
  }
  return true;
}

// Builds an object only to ask the plug-in whether it keeps data of its own and under what name.
// If no object can be made, the box is left as it is.
void CDLLProc::LearnExtraData(CBoxItemProp* box) const {
  const CBoxDllAddr* p = FindBoxDll(box->def.kind, box->def.type);
  tvbox::BoxHandle h = p ? MakeObject(*box) : nullptr;
  if (!h) return;
  box->keeps_extra = p->fn.IsOwnOtherData(h);
  std::string name;
  if (box->keeps_extra && p->fn.GetOtherDataName(h, &name) && !name.empty()) box->extra_name = name;
  Destroy(*box, h);
}

void CDLLProc::NameExtraData(CBoxItemProp* box, const std::string& name) const {
  const CBoxDllAddr* p = FindBoxDll(box->def.kind, box->def.type);
  tvbox::BoxHandle h = p ? MakeObject(*box) : nullptr;
  if (!h) return;
  std::string given = name;
  p->fn.SetOtherDataName(h, &given);
  TakeValues(h, box);  // the plug-in may keep the name in its properties
  Destroy(*box, h);
}

void CDLLProc::Destroy(const CBoxItemProp& box, tvbox::BoxHandle h) const {
  if (const CBoxDllAddr* p = FindBoxDll(box.def.kind, box.def.type); p && h) p->fn.DestProp(h);
}

bool CDLLProc::HasRequired(const CBoxItemProp& box) const {
  tvbox::BoxHandle h = MakeObject(box);
  if (!h) return false;
  // The lookup needs no null check: MakeObject has just found the same plug-in, or h would be
  // null.
  const bool ok = FindBoxDll(box.def.kind, box.def.type)->fn.ChkEssentiProp(h);
  Destroy(box, h);
  return ok;
}

// An object made from an otherwise empty definition is given no name by MakeObject, so what
// GetBoxName returns is the plug-in's own choice.
std::string CDLLProc::DefaultName(int kind, int type) const {
  CBoxItemProp box;
  box.def.kind = kind;
  box.def.type = type;
  tvbox::BoxHandle h = MakeObject(box);
  if (!h) return "";
  std::string name = FindBoxDll(kind, type)->fn.GetBoxName(h);
  Destroy(box, h);
  return name;
}

// Returns the codes the plug-in asked for, including those that answer could not supply; only
// supplied texts reach the plug-in. With for_line set, a plug-in that reports 0 for lines is asked
// nothing. ShowSheet follows this with FreeServInfo once the dialog is done.
std::vector<std::uint32_t> CDLLProc::GiveServerInfo(tvbox::BoxHandle h, const CBoxItemProp& box,
                                                    const ServerInfo& answer, bool for_line) const {
  std::vector<std::uint32_t> asked;
  const CBoxDllAddr* p = FindBoxDll(box.def.kind, box.def.type);
  if (!p || !h || !answer) return asked;
  const std::uint32_t* codes = nullptr;
  std::int32_t count = 0;
  std::uint8_t for_lines = 0;
  p->fn.GetParamServInfo(h, &codes, &count, &for_lines);
  if (for_line && for_lines == 0) return asked;
  for (std::int32_t i = 0; codes && i < count; ++i) {
    asked.push_back(codes[i]);
    std::string text;
    if (answer(codes[i], &text)) p->fn.SpreadServInfo(h, codes[i], &text);
  }
  return asked;
}

std::vector<std::string> CDLLProc::Suggestions(tvbox::BoxHandle h, const CBoxItemProp& box, int name_index) const {
  std::vector<std::string> out;
  const CBoxDllAddr* p = FindBoxDll(box.def.kind, box.def.type);
  if (!p || !h) return out;
  const std::int32_t n = p->fn.GetNListNumServInfo(h, name_index);
  if (n <= 0) return out;
  std::vector<tvbox::CNameListComm*> lists(std::size_t(n), nullptr);
  if (!p->fn.GetNListServInfo(h, lists.data(), name_index)) return out;
  for (const tvbox::CNameListComm* l : lists) {
    if (!l) continue;  // the lists stay the plug-in's
    // The names are copied into out, so the result does not depend on how long the plug-in keeps
    // its lists.
    for (std::uint32_t i = 0; i < l->GetCount(); ++i)
      if (const char* name = l->GetName(i)) out.push_back(name);
  }
  return out;
}

// True only if the sheet was editable, was confirmed with 1 and its values could be read back.
// Cancelling and failing both give false, and neither changes the box.
bool CDLLProc::ShowSheet(CBoxItemProp& box, bool editable, const ServerInfo& answer) const {
  tvbox::BoxHandle h = MakeObject(box);
  if (!h) return false;
  const CBoxDllAddr* p = FindBoxDll(box.def.kind, box.def.type);
  const bool informed = editable && answer;
  if (informed) GiveServerInfo(h, box, answer);
  const std::int32_t r = p->fn.DispPropDialog(h, editable ? 1 : 0);
  bool ok = false;
  if (r == 1 && editable) {
    // The edits are fixed in the object before TakeValues reads it. A read-only sheet goes to
    // CancelProp even when the dialog returns 1.
    p->fn.FixProp(h);
    ok = TakeValues(h, &box);
  } else {
    p->fn.CancelProp(h);
  }
  // Freed under the same condition as it was given, and before the object itself goes.
  if (informed) p->fn.FreeServInfo(h);
  Destroy(box, h);
  return ok;
}

void CDLLProc::OpenTrace(int trace_switch) {
  trace_ = trace_switch;
  trace_path_ = module_dir_ + "tvevconsoleCli.log";
}

void CDLLProc::WriteTrace(const std::string& line) const {
  // Only a switch of exactly 1 turns the trace on. Without a path, as before OpenTrace, the line
  // is dropped, and a file that cannot be opened or locked is passed over silently too.
  if (trace_ != 1 || trace_path_.empty()) return;
  // A lock on the file itself: it goes with its holder, so no other user
  // can hold the console's trace up.
  const int fd = platform::OpenOwnFile(trace_path_, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) == 0) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm t{};
    ::localtime_r(&tv.tv_sec, &t);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d.%03d [%08x] ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(tv.tv_usec / 1000),
                  unsigned(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xffffffffu));
    // Prefix, text and newline go out in one write under the lock, so lines from several threads
    // or consoles do not mix.
    const std::string all = prefix + line + "\n";
    (void)!::write(fd, all.data(), all.size());
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
}

}  // namespace evconsole
