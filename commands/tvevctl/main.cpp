// tvevctl: the event manager definition control command (see evctl.h).
// Exit codes: 1 when the list or the state change fails, else 0.
#include <string>
#include <vector>

#include "commands/common/admin.h"
#include "commands/tvevctl/evctl.h"
#include "outside/tvevsocket/tvevsocket.h"
#include "platform/base/machine.h"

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
  env.discover = [](std::uint8_t* entries, std::uint32_t count) {
    return tvevsocket::TavoEvtSockUDPBroad(entries, count);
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
