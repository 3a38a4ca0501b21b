/*
 * Turns the service property into client pipe options and puts the pipe's start and stop functions
 * into the service parts.
 */
#include "opsvc/client/client_slots.h"

#include "common/records/fields.h"

namespace opsvc::client {

ClientPipeOptions ClientPipeOptionsFromProperty(const ServiceProperty& p) {
  ClientPipeOptions o;
  // The sessions log on to the configured job server (this machine when
  // it is the server).
  std::string server(common::FieldText(p.server_name));
  // An empty name selects this machine as target, while configured_server below stays empty.
  o.api_target = server.empty() ? "." : server;
  o.api.retry = platform::RetrySettings{p.error_retry, p.error_retry_interval_ms, p.use_retry,
                                        p.use_retry_interval_ms};
  o.api.recv_time_limit_ms = p.recv_time_limit_ms;
  o.configured_server = std::string(common::FieldText(p.server_name));
  o.install_kind = p.install_kind;
  o.nqs_connector = p.nqs_connector;
  // Without a product version the default of ClientPipeOptions remains the one clients are checked
  // against.
  if (!p.product_version.empty()) o.installed_version = p.product_version;
  return o;
}

// Nothing starts here; the holder must stay alive as long as the two functions may be called.
void AttachClientPipe(ServiceParts& parts, std::unique_ptr<ClientManager>* holder,
                      std::function<ClientPipeOptions()> make_options) {
  ClientPipeSlots s = MakeClientPipeSlots(holder, std::move(make_options));
  parts.start_client_pipe = s.start;
  parts.stop_client_pipe = s.stop;
}

}  // namespace opsvc::client
