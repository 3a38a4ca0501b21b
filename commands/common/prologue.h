// The prologue of the commands that change the operation service's
// settings behind its back: check the installation, the product version
// and the caller's rights, stop the suite's services in a fixed order, and
// (after the command's change) start them again in the reverse order.
// Every step reports through the console-command library; a failure gives
// the exit code the command ends with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tvcmd {

// True when the version text VV.Rx selects the seven-argument rights
// check of the current rights library, false for the older six-argument
// form.
bool UsesSevenArgumentRightsCheck(std::string_view version);

// What the prologue needs; the defaults (DefaultPrologueSystem) bind the
// console-command library, the client library and the rights library.
struct PrologueSystem {
  // tvcmdlib #5; false on failure.
  std::function<bool(std::uint32_t* flags, std::uint32_t* detail)> install_flags;
  // CurrentVersion through the client library; nonzero on failure.
  std::function<std::uint32_t(std::string* version)> product_version;
  // tvcmdlib #4.
  std::function<bool(std::string* server, std::uint32_t* detail)> default_server;
  // The rights library: prepare the server's rights store (1 on success)
  // and read the user's rights word on it (1 when the check ran).
  std::function<int(const std::string& server)> unlock_security;
  std::function<int(const std::string& server, const std::string& user, bool seven_args, std::uint32_t* rights)>
      security_check;
  std::function<bool(std::string* user)> user_name;
  std::function<bool(std::string* computer)> computer_name;
  // tvcmdlib #14 (state only) and #13.
  std::function<bool(const std::string& computer, const char* service, std::uint32_t* state, std::uint32_t* detail)>
      query_service;
  std::function<bool(const std::string& computer, const char* service, std::uint32_t mode, std::uint32_t* detail)>
      control_service;
  // tvcmdlib #1.
  std::function<void(const char* text)> print;
};

// The bindings to the suite's libraries: tvcmdlib, the client library and
// the rights library (TavUnlockSecurity / TavSecurityCheck for the real
// calling user).
PrologueSystem DefaultPrologueSystem();

class ServicePrologue {
 public:
  explicit ServicePrologue(PrologueSystem system) : sys_(std::move(system)) {}

  // Steps 1 to 4: 0, or 53, 54, 52, 65, 66 with *detail.
  std::uint32_t Check(std::uint32_t* detail);
  // Step 5: 0 (also when the operation service was not running: nothing is
  // stopped then) or 70.
  std::uint32_t StopServices(std::uint32_t* detail);
  // Step 7: 0 or 70; does nothing unless StopServices stopped them.
  std::uint32_t StartServices(std::uint32_t* detail);

  const std::string& server() const { return server_; }

 private:
  bool Control(const char* service, std::uint32_t mode, std::uint32_t* detail);
  PrologueSystem sys_;
  std::uint32_t flags_ = 0;
  bool seven_args_ = false;
  std::string server_;
  std::string computer_;
  bool opsvc_running_ = false;
  bool evsvc_running_ = false;
  bool pulsesvc_running_ = false;
};

}  // namespace tvcmd
