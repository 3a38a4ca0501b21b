/*
 * Runs the start and stop slots against real loopback sockets and checks how service settings
 * become server options. The slot tests follow the holder: filled by a successful start, emptied
 * by the stop, left empty by a failed start.
 */
#include "services/tvopsvc/api/service_slots.h"

#include <gtest/gtest.h>

#include "platform/socket/socket.h"

namespace opsvc::api {
namespace {

TEST(ServiceSlotsTest, StartSlotListensAndStopSlotEndsServer) {
  ServiceParts parts;
  std::unique_ptr<TvapiManagerEx> holder;
  bool installed = false;
  AttachTcpApi(
      parts, &holder,
      [] {
        ManagerOptions o;
        // The system picks a free port, so the test cannot clash with a running server;
        // holder->port() tells which.
        o.any_port = true;
        o.address_be = 0x0100007f;
        return o;
      },
      [&](TvapiManagerEx&) { installed = true; });
  ASSERT_TRUE(parts.start_tcp_api && parts.stop_tcp_api);
  ASSERT_EQ(parts.start_tcp_api(), 0u);
  ASSERT_TRUE(holder);
  EXPECT_TRUE(installed);
  platform::Socket s;
  EXPECT_EQ(platform::ConnectTcp("127.0.0.1", holder->port(), {}, &s), 0u);
  parts.stop_tcp_api();
  EXPECT_FALSE(holder);
}

TEST(ServiceSlotsTest, PortTakenGivesEight) {
  platform::TcpListener taken;
  platform::ListenOptions lo;
  lo.address_be = 0x0100007f;
  ASSERT_EQ(taken.Listen(0, lo), 0u);
  ServiceParts parts;
  std::unique_ptr<TvapiManagerEx> holder;
  // The listener stays open to the end of the test, so the start slot must fail on this same port.
  WORD port = taken.port();
  AttachTcpApi(parts, &holder, [port] {
    ManagerOptions o;
    o.port = port;
    o.address_be = 0x0100007f;
    return o;
  });
  EXPECT_EQ(parts.start_tcp_api(), 8u);
  EXPECT_FALSE(holder);
}

TEST(ServiceSlotsTest, OptionsFollowServiceSettings) {
  ServiceProperty p;
  ServiceValues& v = p.mutable_values_for_test();
  // 500 is the lowest value that falls back to 10; 25 below passes unchanged.
  v.listen = 500;
  v.error_retry = 3;
  v.recv_time_limit_ms = 7000;
  common::SetFieldText(v.server_name, "SRV1");
  ManagerOptions o = OptionsFromProperty(p);
  EXPECT_EQ(o.backlog, 10);
  EXPECT_EQ(o.session.retry.error_retry, 3u);
  EXPECT_EQ(o.session.recv_time_limit_ms, 7000u);
  EXPECT_EQ(o.session.configured_server, "SRV1");
  v.listen = 25;
  EXPECT_EQ(OptionsFromProperty(p).backlog, 25);
}

}  // namespace
}  // namespace opsvc::api
