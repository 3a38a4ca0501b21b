/*
 * Gives relay tests a running relay in a machine root of their own, and the sender and waiter
 * helpers to exercise it. SetUp picks one port and writes it to the client's settings; StartRelay
 * writes the same port to the relay's, so a relay stopped and started again within a test is
 * reached at the same place. Events go in through EventBytes and SendRaw over TCP and come out
 * through WaitFor, which calls the client library on another thread. Between the two, a test calls
 * WaiterPresent, so that it does not send before anyone waits.
 */
#include "services/tvevrelay/tests/relay_fixture.h"

#include <cstring>
#include <thread>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/registry/product.h"
#include "platform/socket/socket.h"
#include "platform/sync/sync.h"

namespace tvtest {
namespace {

// Listening on port 0 lets the system choose a free port. Returns 0 when that fails, which SetUp
// rejects.
platform::WORD FreePort() {
  platform::TcpListener l;
  if (l.Listen(0) != 0) return 0;
  platform::WORD p = l.port();
  l.Close();
  return p;
}

}  // namespace

void RelayTest::SetUp() {
  MachineRootTest::SetUp();
  ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
  port_ = FreePort();
  ASSERT_NE(port_, 0);
  std::string common_keys =
      "[Socket]\nErrorRetry=0\nErrorRetryInterval=0\nRecvTimeLimit=10\n"
      "[Win32API]\nAPIRetry=0\nAPIRetryInterval=0\n";
  WriteFile(install_dir() + "/TAVO.INI",
            "[Control]\nSERVER_NAME=127.0.0.1\n[EventInfo]\nPort=" + std::to_string(port_) + "\n" + common_keys);
  evrelay::SetHostFolder(install_dir());
}

// The relay stops first, while its settings folder and machine root are still in place.
void RelayTest::TearDown() {
  StopRelay();
  evrelay::SetHostFolder("");
  MachineRootTest::TearDown();
}

void RelayTest::StartRelay(int role) {
  WriteFile(install_dir() + "/TVOPSVC.INI", "[EventInfo]\nPort=" + std::to_string(port_) + "\n" + ExtraIni() +
                                                "\n[Socket]\nErrorRetry=0\nErrorRetryInterval=0\nRecvTimeLimit=10\n"
                                                "[Win32API]\nAPIRetry=0\nAPIRetryInterval=0\n");
  relay_ = std::make_unique<evrelay::CTvEvManage>();
  evrelay::TraceOpen();
  relay_->Start(role, 0, 0);
  // Up to 500 looks 10 ms apart, so about 5 s, for the port to become nonzero.
  for (int i = 0; i < 500 && relay_->tcp_port() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(relay_->tcp_port(), port_) << "relay did not listen";
}

// Does nothing when no relay is left, so TearDown can call it after a test has stopped its own.
void RelayTest::StopRelay() {
  if (relay_) relay_->Stop();
  relay_.reset();
}

std::string EventBytes(const char* id, const char* message, const char* user, std::size_t size,
                       const char* to_machine) {
  common::TV_EVENT_MESSAGE m{};
  std::strcpy(m.caToTavoServer, "127.0.0.1");
  std::strcpy(m.caToWorkMachine, to_machine != nullptr ? to_machine : common::kEventEveryMachine);
  std::strcpy(m.caFromTavoServer, "127.0.0.1");
  std::strcpy(m.caFromWorkMachine, platform::ComputerName().c_str());
  std::strncpy(m.caFromUserName, user, 40);
  // Blank padded to four bytes with no terminator: "RS" goes out as "RS  ", and a longer
  // identifier is cut to four.
  std::memcpy(m.caEventID, "    ", 4);
  std::memcpy(m.caEventID, id, std::min<std::size_t>(std::strlen(id), 4));
  std::memset(m.caMessage, ' ', 64);
  std::memcpy(m.caMessage, message, std::min<std::size_t>(std::strlen(message), 64));
  std::string b(reinterpret_cast<const char*>(&m), sizeof m);
  // A size below the record's cuts off its tail; one above it appends zero bytes.
  b.resize(size);
  return b;
}

std::string SendRaw(platform::WORD port, const std::string& bytes, bool authenticate) {
  platform::Socket s;
  platform::ConnectOptions o;
  o.retry = platform::RetrySettings{0, 0, 0, 0};
  if (platform::ConnectTcp(std::string("127.0.0.1"), port, o, &s) != 0) return "connect failed";
  if (authenticate) {
    platform::AuthResult a = platform::AuthConnect(s.fd(), platform::kEvRelayService, 10000);
    if (!a.ok()) return "auth failed: " + a.detail;
  } else {
    // The relay opens with its nonce; the bytes then stand for a frame.
    platform::AuthNonce nonce;
    // Read off first, or its bytes would be taken for the answer below.
    platform::AuthResult a = platform::ReadAuthOpening(s.fd(), 10000, &nonce);
    if (!a.ok()) return "no opening: " + a.detail;
  }
  if (platform::SendAll(s.fd(), bytes.data(), bytes.size(), 10000) != 0) return "send failed";
  char answer[4] = {};
  if (platform::RecvAll(s.fd(), answer, 4, 15000) != 0) return "";
  s.ShutdownSend();
  return std::string(answer, 3);
}

bool WaiterPresent(const std::string& padded_id, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    // A plain user's waiter is there too when the service account is refused
    // its event.
    if (platform::OpenEvent(std::string(common::kEventWaiterPrefix) + padded_id) ||
        platform::GetLastError() == platform::ERROR_ACCESS_DENIED)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::future<Received> WaitFor(const char* id, int timeout_s) {
  // The identifier is copied because the thread may outlive the caller's pointer. Destroying the
  // returned future blocks until the wait has ended.
  return std::async(std::launch::async, [id = std::string(id), timeout_s] {
    Received r;
    char server[16] = {}, machine[16] = {}, user[41] = {}, message[65] = {}, got[5] = {};
    r.result = TavoReceiveEvent(id.c_str(), server, machine, user, message, got, timeout_s);
    r.id = got;
    r.message = message;
    r.user = user;
    r.machine = machine;
    return r;
  });
}

}  // namespace tvtest
