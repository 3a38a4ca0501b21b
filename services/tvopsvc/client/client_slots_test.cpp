// The controller's client-pipe slots: start makes the pipe, stop ends it.
#include "services/tvopsvc/client/client_slots.h"

#include <gtest/gtest.h>

#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "tests/support/machine_root.h"

namespace opsvc::client {
namespace {

class ClientSlotsTest : public tvtest::MachineRootTest {};

// One full life of the pipe: options from the property, attach, start, open as a client, stop.
// Later steps build on earlier ones, so the links in between use ASSERT.
TEST_F(ClientSlotsTest, StartMakesThePipeAndStopEndsIt) {
  ServiceProperty p;
  ServiceValues& v = p.mutable_values_for_test();
  common::SetFieldText(v.server_name, "SRV01");
  v.install_kind = 2;
  v.nqs_connector = '#';
  ClientPipeOptions o = ClientPipeOptionsFromProperty(p);
  EXPECT_EQ(o.pipe_name, common::kPipeClient);
  EXPECT_EQ(o.configured_server, "SRV01");
  EXPECT_EQ(o.install_kind, 2);
  EXPECT_EQ(o.nqs_connector, '#');
  EXPECT_EQ(o.api_target, "SRV01");

  ServiceParts parts;
  std::unique_ptr<ClientManager> holder;
  AttachClientPipe(parts, &holder, [o] { return o; });
  // Calling an empty std::function throws, so the test ends here if a slot was left unset.
  ASSERT_TRUE(parts.start_client_pipe && parts.stop_client_pipe);
  ASSERT_EQ(parts.start_client_pipe(), 0u);
  ASSERT_TRUE(holder);
  const std::string name = std::string("\\\\.\\pipe\\") + common::kPipeClient;
  platform::NamedPipe c;
  EXPECT_EQ(platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &c), 0u);
  // The client end is closed first, so that the stop below runs with no client of this test
  // connected.
  c.Close();
  parts.stop_client_pipe();
  EXPECT_FALSE(holder);
  platform::NamedPipe d;
  // Not found, rather than busy, shows that no instance of the pipe is left under the name.
  EXPECT_EQ(platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &d),
            platform::ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace opsvc::client
