// An instance with the event manager service on ports of its own, and the
// console's link to it, for the console's end-to-end tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "gui/tvevconsole/core/commu_serv.h"
#include "libs/common/evdef/box_properties.h"
#include "libs/tvevsocket/tvevsocket.h"
#include "tests/support/instance.h"

namespace evconsole::testing {

inline constexpr char kOwner[] = "tavoadmin";  // may change; owns the definitions
inline constexpr char kViewer[] = "tavouser";  // a second console's user

class ConsoleInstanceTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon", "tvopsvc", "tvevsvc"};
    return o;
  }
  void BeforeStart() override {
    port_ = std::uint16_t(tvtest::FreeTcpPort());
    std::ofstream(instance().install() + "/tvevsvc.ini")
        << "[FILEID]\nFILEID=1\n[TRACE]\nTRACE=1\n[SOCKET]\nPORT=" << port_ << "\nUDPPORT=" << tvtest::FreeUdpPort()
        << "\n[LOADMODULE]\nE0299=tvevtimer.dll\nA0299=tvevcmd.dll\nE0399=tvevfileup.dll\n";
    ASSERT_TRUE(instance().GrantRights(kOwner, 0x557));
    ASSERT_TRUE(instance().GrantRights(kViewer, 0x557));
    shared_ = tmp() + "/shared";
    ::mkdir(shared_.c_str(), 0777);
    ::chmod(shared_.c_str(), 0777);
    ::chmod(tmp().c_str(), 0711);
    tvevsocket::TavoEvtSockInit();
    CCommuServ::ResetShared();
    CCommuServ::SetServerName("127.0.0.1");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << instance().DaemonOutput("tvevsvc");
      // The server's own trace, its last part: what it was doing meanwhile.
      std::ifstream trace(instance().install() + "/TvSigDeskServer.log", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
      std::cerr << "---- server trace (last 6000 bytes)\n"
                << (text.size() > 6000 ? text.substr(text.size() - 6000) : text) << "\n";
    }
    InstanceTest::TearDown();
  }
  // The socket library on this instance's port.
  Transport Link() {
    Transport t;
    const std::uint16_t port = port_;
    t.connect = [port](const std::string& server, std::uint32_t* c) {
      return tvevsocket::TavoEvtSockConnectPort(c, server.c_str(), port);
    };
    t.send = [](std::uint32_t c, const void* d, std::uint32_t n) { return tvevsocket::TavoEvtSockSend(c, d, n); };
    t.recv = [](std::uint32_t c, void* d, std::uint32_t n, std::uint32_t* got) {
      return tvevsocket::TavoEvtSockRecv(c, d, n, got);
    };
    t.close = [](std::uint32_t c) { tvevsocket::TavoEvtSockClose(c); };
    return t;
  }
  Identity As(const std::string& user) { return {user, "CONSOLEPC", instance().server_name()}; }
  // A script the action box runs: appends a line to a file of the shared folder.
  std::string Script(const std::string& name) {
    std::string path = shared_ + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\necho ran >> " << shared_ << "/" << name << ".out\nexit 0\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Out(const std::string& name) {
    std::ifstream in(shared_ + "/" + name + ".out");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool WaitFor(const std::function<bool()>& cond, int ms = 60000) {
    for (int waited = 0; waited < tvtest::TimeLimitMs(ms); waited += 100) {
      if (cond()) return true;
      ::usleep(100000);
    }
    return cond();
  }
  // A timer whose command always succeeds, after delay_ms.
  static std::vector<std::string> TimerProps() {
    return evbox::Elements(evbox::TimerProps{"/bin/true", "", "/", 1000, 0, 0, 1, 1});
  }
  std::vector<std::string> CommandProps(const std::string& script) {
    return evbox::Elements(evbox::CommandProps{script, "", shared_, 2, 1});
  }

  std::uint16_t port_ = 0;
  std::string shared_;
};

}  // namespace evconsole::testing
