// The prologue's bindings to the suite's libraries.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "commands/common/prologue.h"
#include "libs/TAVO/tavo.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "libs/tvsec/tvsec.h"
#include "platform/base/machine.h"

namespace tvcmd {

PrologueSystem DefaultPrologueSystem() {
  PrologueSystem s;
  s.install_flags = [](std::uint32_t* flags, std::uint32_t* detail) { return CmdGetInstallFlags(flags, detail) != 0; };
  s.product_version = [](std::string* version) -> std::uint32_t {
    char v[8] = {};
    std::uint32_t rc =
        TavoGetPPRegInfo(nullptr, nullptr, nullptr, nullptr, v, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc == 0) *version = v;
    return rc;
  };
  s.default_server = [](std::string* server, std::uint32_t* detail) {
    char buf[16] = {};
    if (CmdGetDefaultServer(buf, detail) == 0) return false;
    *server = buf;
    return true;
  };
  // The rights library reads the server's rights store for the calling
  // user (the process's real user, never a name the command was given).
  s.unlock_security = [](const std::string&) { return TavUnlockSecurity(); };
  s.security_check = [](const std::string& server, const std::string& user, bool /*seven_args*/,
                        std::uint32_t* rights) {
    // The older six-argument form took no cache flag; both read the same
    // store here.
    return TavSecurityCheck(nullptr, server.c_str(), 0, 0, user.c_str(), nullptr, rights);
  };
  s.user_name = [](std::string* user) {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return false;
    }
    *user = found->pw_name;
    return true;
  };
  s.computer_name = [](std::string* computer) {
    *computer = platform::ComputerName();
    return !computer->empty();
  };
  s.query_service = [](const std::string& computer, const char* service, std::uint32_t* state, std::uint32_t* detail) {
    TVC_SERVICE_STATUS st{};
    if (CmdQueryService(computer.c_str(), service, &st, detail) == 0) return false;
    *state = st.dwCurrentState;
    return true;
  };
  s.control_service = [](const std::string& computer, const char* service, std::uint32_t mode, std::uint32_t* detail) {
    return CmdControlService(computer.c_str(), service, mode, detail) != 0;
  };
  s.print = [](const char* text) {
    std::uint32_t d = 0;
    CmdPrintText(text, TVC_STD_OUTPUT_HANDLE, &d);
  };
  return s;
}

}  // namespace tvcmd
