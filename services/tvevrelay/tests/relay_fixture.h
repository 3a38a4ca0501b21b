// A relay of this test's own machine root: the settings folder with
// TVOPSVC.INI and TAVO.INI (a free relay port, short retries), the product
// key, and a running CTvEvManage in the role the test asks for.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "services/tvevrelay/relay.h"
#include "tests/support/machine_root.h"

namespace tvtest {

class RelayTest : public MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Extra lines for TVOPSVC.INI ([EventInfo] keys), written before start.
  virtual std::string ExtraIni() { return ""; }
  void StartRelay(int role);
  void StopRelay();
  evrelay::CTvEvManage& relay() { return *relay_; }
  platform::WORD port() const { return port_; }

  std::unique_ptr<evrelay::CTvEvManage> relay_;
  platform::WORD port_ = 0;
};

// A raw event record: fields as a sender fills them.
std::string EventBytes(const char* id, const char* message, const char* user, std::size_t size = 175,
                       const char* to_machine = nullptr);

// Sends raw bytes over TCP to the relay, with the credential frame unless
// told not to, and returns the answer ("ACK", "NAC", or "" when none).
std::string SendRaw(platform::WORD port, const std::string& bytes, bool authenticate = true);

// Waits for an event as a separate thread would: returns the result of
// TavoReceiveEvent and fills message/user.
struct Received {
  platform::DWORD result = 0;
  std::string id, message, user, machine;
};

// Waits for `id` through the client library in a thread of this process.
std::future<Received> WaitFor(const char* id, int timeout_s = 20);

// True once someone waits for the identifier (its waiter event exists).
bool WaiterPresent(const std::string& padded_id, int timeout_ms = 10000);

}  // namespace tvtest
