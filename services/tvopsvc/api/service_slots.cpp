/*
 * Turns the service's property values into the API server's options, and puts start and stop
 * closures into the controller's slots. The closures share the caller's holder, which must outlive
 * both.
 */
#include "services/tvopsvc/api/service_slots.h"

#include "libs/common/records/fields.h"

namespace opsvc::api {

ManagerOptions OptionsFromProperty(const ServiceProperty& property) {
  const ServiceValues& p = property.values();
  ManagerOptions o;
  // A value of 0 or from 500 up falls back to 10: 25 stays 25, 499 stays 499, 500 becomes 10.
  o.backlog = (p.listen == 0 || p.listen >= 500) ? 10 : static_cast<int>(p.listen);
  o.max_connections = p.max_connections;
  o.max_peer_connections = p.max_peer_connections;
  o.session.retry =
      platform::RetrySettings{p.error_retry, p.error_retry_interval_ms, p.use_retry, p.use_retry_interval_ms};
  o.session.recv_time_limit_ms = p.recv_time_limit_ms;
  o.session.logon_timeout_ms = p.recv_timeout_ms;
  std::string server(common::FieldText(p.server_name));
  o.session.configured_server = server.empty() ? "." : server;
  o.session.check_on_configured = p.opsvc.SecurityCheck != 0;
  return o;
}

void AttachTcpApi(ServiceParts& parts, std::unique_ptr<TvapiManagerEx>* holder,
                  std::function<ManagerOptions()> make_options, std::function<void(TvapiManagerEx&)> install) {
  parts.start_tcp_api = [holder, make_options, install]() -> DWORD {
    auto manager = std::make_unique<TvapiManagerEx>(make_options());
    // Handlers go in before Start, so no accepted connection meets a server without them.
    if (install) install(*manager);
    // On failure the local manager is destroyed here and *holder keeps its earlier value.
    if (manager->Start() != 0) return 8;
    *holder = std::move(manager);
    return 0;
  };
  parts.stop_tcp_api = [holder]() {
    if (*holder) (*holder)->Stop();
    holder->reset();
  };
}

}  // namespace opsvc::api
