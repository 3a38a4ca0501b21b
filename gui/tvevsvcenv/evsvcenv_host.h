// tvevsvcenv's side effects on this system: the client API's rights
// check, the chosen server's registry and shares (through its hostd when
// it is another machine), its files through their share paths, and the
// discovery of servers through the socket library loaded by name.
#pragma once

#include <string>

#include "gui/tvevsvcenv/evsvcenv.h"
#include "platform/sync/sync.h"

namespace evsvcenv {

class SystemHost : public Host {
 public:
  std::string ComputerName() override;
  std::string UserName() override;
  DWORD CheckUser(const std::string& user, DWORD mask, bool* allowed) override;
  bool ImagePath(const std::string& server, std::string* image) override;
  bool Shares(const std::string& server, std::vector<std::pair<std::string, std::string>>* shares) override;
  DWORD Status(const std::string& path, bool* folder) override;
  bool HeldOpen(const std::string& path) override;
  DWORD ReadFile(const std::string& path, std::string* text) override;
  DWORD WriteFile(const std::string& path, const std::string& text) override;
  bool Discover(std::vector<std::string>* names, std::string* error) override;
};

struct SocketEntries {
  std::uint32_t (*init)() = nullptr;
  std::uint32_t (*exit)() = nullptr;
  std::uint32_t (*broadcast)(std::uint8_t*, std::uint32_t) = nullptr;
};
// Loads the socket library from folder, binds every entry the utility
// needs and initialises it: null and *error set (kDllInitFailed) when it
// cannot; released with CloseSocketLibrary.
void* OpenSocketLibrary(const std::string& folder, SocketEntries* out, std::string* error);
void CloseSocketLibrary(void* handle);

// The lock that keeps one utility per server (its name without regard to
// case): waits up to a second while another utility holds it; false when
// it is still held. Kept until *lock is released or the process ends.
bool LockServer(const std::string& server, platform::Mutex* lock);

}  // namespace evsvcenv
