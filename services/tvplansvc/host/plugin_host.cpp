/*
 * Turns registry values into loaded plug-in libraries and runs them as one ordered group. LoadAll
 * checks each named file, binds its exports and appends it to the list; StartAll, WaitAllReady and
 * Dispatch then walk that list in load order until StopAll empties it. Calls made for sessions,
 * suspend and resume hold calls_ shared, and StopAll takes it exclusively before a library goes.
 * LoadAll and StartAll take no lock, so they must finish before sessions dispatch.
 */
#include "services/tvplansvc/host/plugin_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/registry/registry.h"
#include "platform/storage/storage.h"
#include "platform/text/text.h"

namespace tvss {

namespace {

// A field filled to its last byte has no NUL, so the scan is bounded by the field's size.
std::string FieldText(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// The folder's canonical form without a closing separator.
std::string Canonical(const std::string& path) {
  // Links and ".." are resolved, so two spellings of one folder compare equal. A folder that does
  // not exist gives "", which Resolve never accepts as a match.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

}  // namespace

CTvssDLLs::~CTvssDLLs() = default;

void CTvssDLLs::Report(std::uint32_t code, const std::string& text) const {
  if (reporter_ != nullptr) reporter_->ErrorReport(code, text);
}

bool CTvssDLLs::Resolve(const std::string& data, std::string* path, std::string* why) const {
  std::string value = data;
  for (char& c : value)
    if (c == '\\') c = '/';
  std::size_t slash = value.rfind('/');
  std::string file = slash == std::string::npos ? value : value.substr(slash + 1);
  std::string folder = slash == std::string::npos ? "" : value.substr(0, slash);
  // Drive letters and folders of the old layout mean the installation
  // folder too; anything else is refused.
  std::string dot = file.size() > 4 ? file.substr(file.size() - 4) : "";
  // "Plan.DLL" and "Plan" both become "Plan.so"; a name with another extension is kept as it is.
  if (platform::EqualsNoCase(dot, ".dll")) file = file.substr(0, file.size() - 4) + ".so";
  else if (file.find('.') == std::string::npos) file += ".so";
  if (file.empty() || file == "." || file == "..") {
    *why = "no library file name";
    return false;
  }
  std::string home = Canonical(folder_);
  if (home.empty()) {
    *why = "installation folder " + folder_ + " missing";
    return false;
  }
  // "C:\Plan.dll" splits into folder "C:" and file "Plan.dll"; the bare drive passes here and the
  // file is looked up as Plan.so in the installation folder.
  if (!folder.empty() && !(folder.size() == 2 && folder[1] == ':') && Canonical(folder) != home) {
    *why = "not in the installation folder: " + data;
    return false;
  }
  std::string full = home + "/" + file;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "no file " + full;
    return false;
  }
  // stat follows links, so owner and mode are those of the link's target. Mode 0775 leaves 020
  // after the mask and is refused; 0755 leaves 0.
  if ((!platform::IsServiceAccount(st.st_uid) && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
    *why = "untrusted owner or mode: " + full;
    return false;
  }
  *path = full;
  return true;
}

std::uint32_t CTvssDLLs::LoadAll(const TvssProductInfo& info) {
  // Each plug-in links its own copy of the data file library; started here,
  // before any of them runs, their engines may open their files at once.
  platform::StartStorageLibrary();
  // A folder given through SetLibraryFolder beforehand wins over the product block's.
  if (folder_.empty()) folder_ = FieldText(info.install_folder, sizeof info.install_folder);
  std::string product = FieldText(info.product_key, sizeof info.product_key);
  platform::RegKey key;
  if (key.Open(platform::RegRoot::LocalMachine, product + "\\" + kPluginKey, platform::KEY_READ) != 0)
    return kErrRegistry;
  for (platform::DWORD index = 0;; ++index) {
    char name[16];
    platform::DWORD name_size = sizeof name;
    char data[261] = {};
    platform::DWORD data_size = 260;
    platform::DWORD type = 0;
    platform::DWORD rc = key.EnumValue(index, name, &name_size, &type, data, &data_size);
    if (rc == platform::ERROR_NO_MORE_ITEMS) return 0;
    // Plug-ins loaded from earlier values stay in the list on this return.
    if (rc != 0) return kErrRegistry;
    std::string value(data, strnlen(data, data_size));
    std::string path, why;
    if (!Resolve(value, &path, &why)) {
      Report(kErrPlugin, why);
      continue;
    }
    TvssPlugin p;
    p.name = name;
    p.path = path;
    // The host unloads its plug-ins only on its way out; RTLD_NODELETE keeps
    // their code mapped so their static destructors run at process exit
    // with the rest, never in the middle of StopAll.
    p.module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (p.module == nullptr) {
      const char* e = ::dlerror();
      Report(kErrPlugin, e != nullptr ? e : path);
      continue;
    }
    void* sym[6];
    const char* names[6] = {"TvssStart", "TvssExit", "TvssSuspend", "TvssResume", "TvssResponse", "TvssDumpFile"};
    bool bound = true;
    for (int i = 0; i < 6 && bound; ++i) {
      sym[i] = ::dlsym(p.module, names[i]);
      if (sym[i] == nullptr) {
        Report(kErrPlugin, path + " " + names[i]);
        bound = false;
      }
    }
    if (!bound) {
      ::dlclose(p.module);
      continue;
    }
    p.start = reinterpret_cast<decltype(p.start)>(sym[0]);
    p.exit = reinterpret_cast<decltype(p.exit)>(sym[1]);
    p.suspend = reinterpret_cast<decltype(p.suspend)>(sym[2]);
    p.resume = reinterpret_cast<decltype(p.resume)>(sym[3]);
    p.response = reinterpret_cast<decltype(p.response)>(sym[4]);
    p.dump = reinterpret_cast<decltype(p.dump)>(sym[5]);
    p.wait_ready = reinterpret_cast<decltype(p.wait_ready)>(::dlsym(p.module, "TvssWaitReady"));
    if (list_.size() >= 65535) {
      Report(8, path);
      ::dlclose(p.module);
      continue;
    }
    list_.push_back(std::move(p));
  }
}

// If the third of three plug-ins fails, the second and then the first get exit; the third gets
// none.
std::uint32_t CTvssDLLs::StartAll(std::uint32_t value) {
  std::vector<TvssPlugin*> started;
  for (auto& p : list_) {
    if (p.start(value) != 0) {
      for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->exit();
      return kErrThread;
    }
    started.push_back(&p);
  }
  return 0;
}

void CTvssDLLs::StopAll() {
  std::lock_guard stop(stop_);
  for (auto& p : list_) {
    p.exit();
    std::unique_lock calls(calls_);  // no session is inside a plug-in now
    if (p.module != nullptr) ::dlclose(p.module);
    // Marks the entry as gone: between two rounds the lock is free, and requests still reach the
    // later plug-ins while passing over this one.
    p.module = nullptr;
  }
  std::unique_lock calls(calls_);
  list_.clear();
}

bool CTvssDLLs::WaitAllReady(const platform::Event& stop, const std::function<void()>& tick) {
  for (auto& p : list_) {
    if (p.wait_ready == nullptr) continue;
    for (;;) {
      std::uint32_t rc = p.wait_ready(500);
      if (rc == 0) break;
      // 1 means not ready yet; other nonzero codes are final. stop is looked at only after a wait,
      // so a plug-in that is already ready counts even when stop is set.
      if (rc != 1 || stop.IsSet()) return false;
      if (tick) tick();
    }
  }
  return true;
}

void CTvssDLLs::SuspendAll() {
  std::shared_lock calls(calls_);
  for (auto& p : list_)
    if (p.module != nullptr) p.suspend();
}

void CTvssDLLs::ResumeAll() {
  std::shared_lock calls(calls_);
  for (auto& p : list_)
    if (p.module != nullptr) p.resume();
}

int CTvssDLLs::Dispatch(CTvssCom* session) {
  std::shared_lock calls(calls_);
  for (auto& p : list_) {
    if (p.module == nullptr) continue;
    int rc = p.response(session);
    // 1 passes the record to the next plug-in. Any other code ends the search, and all but 16 are
    // reported as 0: answers of 1 and then 5 give 0.
    if (rc == 1) continue;
    return rc == 16 ? 16 : 0;
  }
  return 1;
}

// The pointer leads into the list itself, so it must not be used after StopAll.
const TvssPlugin* CTvssDLLs::Find(const std::string& name) const {
  for (const auto& p : list_)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace tvss
