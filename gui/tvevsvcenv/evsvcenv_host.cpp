/*
 * Carries out the utility's questions and file work on the real system, reducing platform results
 * to a bool or to an error code where 0 is success. A server's image path and shares are read by
 * connecting to its registry first and opening the key below that root. Discovery loads a socket
 * library from the program's own folder, sends one broadcast, copies the names out, then shuts the
 * library down before dropping its handle. The per-server lock stands apart from the host class
 * and passes a held mutex to its caller.
 */
#include "gui/tvevsvcenv/evsvcenv_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "gui/boxes/framework/plugin_loader.h"
#include "libs/TAVO/tavo.h"
#include "libs/tvevsocket/tvevsocket_exports.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/share/share_file.h"

namespace evsvcenv {

std::string SystemHost::ComputerName() { return platform::ComputerName(); }

std::string SystemHost::UserName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

DWORD SystemHost::CheckUser(const std::string& user, DWORD mask, bool* allowed) {
  TAVO_LONG result = 0;
  const DWORD rc = TavoCheckUser2(nullptr, nullptr, user.c_str(), mask, &result);
  *allowed = rc == 0 && result == 1;
  return rc;
}

bool SystemHost::ImagePath(const std::string& server, std::string* image) {
  platform::RegKey root, key;
  if (platform::ConnectRegistry(server, platform::RegRoot::LocalMachine, &root) != 0) return false;
  if (key.Open(root, "SYSTEM\\CurrentControlSet\\Services\\tvevsvc") != 0) return false;
  return key.GetString("ImagePath", image) == 0;
}

bool SystemHost::Shares(const std::string& server, std::vector<std::pair<std::string, std::string>>* shares) {
  platform::RegKey root, key;
  if (platform::ConnectRegistry(server, platform::RegRoot::LocalMachine, &root) != 0) return false;
  if (key.Open(root, platform::kSharesKey) != 0) return false;
  for (platform::DWORD i = 0;; ++i) {
    std::string name, data;
    platform::DWORD type = 0;
    // The index climbs until EnumValue returns nonzero, which ends the list and still counts as
    // success.
    if (key.EnumValue(i, &name, &type, &data) != 0) break;
    platform::ShareInfo share;
    if (platform::DecodeShareValue(name, data, &share)) shares->emplace_back(share.name, share.path);
  }
  return true;
}

DWORD SystemHost::Status(const std::string& path, bool* folder) {
  platform::FileStatus st;
  const DWORD e = platform::ShareFileStatus(path, &st);
  *folder = e == 0 && st.kind == platform::FileStatus::kFolder;
  return e;
}

bool SystemHost::HeldOpen(const std::string& path) {
  // Only a file of this machine can be told: another program has it open
  // when no write lease can be had on it.
  std::string local;
  if (platform::ToLocalPath(path, &local) != 0) return false;
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const int r = ::fcntl(fd, F_SETLEASE, F_WRLCK);
  // errno is kept at once, since close may overwrite it before the test below.
  const int e = errno;
  if (r == 0) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  // Other lease errors, such as EACCES for a file of another user, leave the question open and
  // count as not held.
  return r != 0 && (e == EAGAIN || e == EBUSY);
}

DWORD SystemHost::ReadFile(const std::string& path, std::string* text) { return platform::ReadShareFile(path, text); }

DWORD SystemHost::WriteFile(const std::string& path, const std::string& text) {
  return platform::WriteShareFile(path, text, platform::WriteMode::kReplace);
}

void* OpenSocketLibrary(const std::string& folder, SocketEntries* out, std::string* error) {
  tvevsocket::Exports fn;
  tvbox::BindFailure why;
  void* table[std::size(tvevsocket::kExportNames)] = {};
  const std::string path = tvbox::LibraryPath(folder, "tvevsocket.dll");
  if (!tvbox::BindLibrary(path, tvevsocket::kExportNames, std::size(tvevsocket::kExportNames), table, &why)) {
    *error = kDllInitFailed;
    return nullptr;
  }
  // The slots are copied as raw bytes, so the order of kExportNames has to match the member order
  // of Exports, or a call would land in the wrong function.
  std::memcpy(static_cast<void*>(&fn), table, sizeof table);
  if (fn.TavoEvtSockInit() != 0) {
    *error = kDllInitFailed;
    return nullptr;
  }
  out->init = fn.TavoEvtSockInit;
  out->exit = fn.TavoEvtSockExit;
  out->broadcast = fn.TavoEvtSockUDPBroad;
  // RTLD_NOLOAD loads nothing: it gives a counted handle to the library if it is still loaded,
  // which CloseSocketLibrary later drops.
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void CloseSocketLibrary(void* handle) {
  if (handle) ::dlclose(handle);
}

bool SystemHost::Discover(std::vector<std::string>* names, std::string* error) {
  const std::string program = platform::ProgramPath();
  if (program.find('/') == std::string::npos) {
    *error = kDllPathBad;
    return false;
  }
  SocketEntries e;
  void* lib = OpenSocketLibrary(platform::ProgramFolder(), &e, error);
  if (lib == nullptr) return false;
  // Room for 30 answers of 20 bytes, with the name at byte 4 of each: answer 2 starts at 40 and
  // its name at 44.
  std::uint8_t answers[600] = {};
  const std::uint32_t n = e.broadcast(answers, 30);
  for (std::uint32_t i = 0; i < n && i < 30; ++i) {
    const char* name = reinterpret_cast<const char*>(answers + 20 * i + 4);
    // A name that fills its 16 bytes has no terminator, so strnlen stops it there.
    names->emplace_back(name, strnlen(name, 16));
  }
  e.exit();
  CloseSocketLibrary(lib);
  return true;
}

bool LockServer(const std::string& server, platform::Mutex* lock) {
  std::string name = server;
  // "SRV01" and "srv01" thus both ask for the mutex tvevsvcenv_srv01.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  platform::Mutex m = platform::CreateMutex(false, "tvevsvcenv_" + name);
  if (!m) return false;
  const platform::DWORD got = platform::WaitForSingleObject(m, 1000);
  // An abandoned mutex, whose owner ended without releasing it, still passes to the waiter.
  if (got != platform::WAIT_OBJECT_0 && got != platform::WAIT_ABANDONED) return false;
  *lock = std::move(m);
  return true;
}

}  // namespace evsvcenv
