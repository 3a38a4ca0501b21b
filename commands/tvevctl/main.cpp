// tvevctl: the event manager definition control command (see evctl.h).
// Exit codes: 1 when the list or the state change fails, else 0.
#include <string>
#include <vector>

#include "commands/common/admin.h"
#include "commands/tvevctl/evctl.h"
#include "libs/tvevsocket/tvevsocket.h"
#include "platform/base/machine.h"
#include "platform/ini/ini.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/text/text.h"

namespace {

// A port of [SOCKET] in this installation's event manager settings, 0 when
// it names none.
std::uint16_t LocalPort(const char* key) {
  const std::string folder = platform::InstallFolder();
  if (folder.empty()) return 0;
  const int port = static_cast<int>(
      platform::GetPrivateProfileInt("SOCKET", key, 0, platform::JoinPath(folder, "tvevsvc.ini").c_str()));
  return port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  tvevctl::Env env;
  env.out = [](std::string_view text) { tvcmd::WriteStdout(text); };
  // The name the header carries; the server takes the user from the
  // connection's credentials all the same.
  env.user = [](std::string* user) { return tvcmd::CallingUser(user); };
  env.computer = [](std::string* name) {
    *name = platform::ComputerName();
    return !name->empty();
  };
  // This machine's event manager listens where its settings file says
  // ([SOCKET] PORT, UDPPORT of tvevsvc.ini in the installation folder); the
  // discovery goes to the port the installation's servers answer on.
  env.port_of = [](const std::string& server) -> std::uint16_t {
    bool own = server.empty() || server == "." || platform::EqualsNoCase(server, platform::ComputerName());
    for (const std::string& n : platform::OwnMachineNames()) own = own || platform::EqualsNoCase(server, n);
    return own ? LocalPort("PORT") : 0;
  };
  env.discover = [](std::uint8_t* entries, std::uint32_t count) {
    return tvevsocket::TavoEvtSockUDPBroad(entries, count, LocalPort("UDPPORT"));
  };
  std::vector<std::string> args(argv, argv + argc);
  if (argc <= 1) return tvevctl::Run(args, env);  // the usage
  if (tvevsocket::TavoEvtSockInit() != 0) {
    tvcmd::WriteStdout("ネットワークの初期化に失敗しました");
    tvevsocket::TavoEvtSockExit();
    return 0;
  }
  const int status = tvevctl::Run(args, env);
  tvevsocket::TavoEvtSockExit();
  return status;
}
