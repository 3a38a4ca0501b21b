// Plugs the client pipe into the service controller's slots
// (ServiceParts::start_client_pipe / stop_client_pipe).
#pragma once

#include <functional>
#include <memory>

#include "opsvc/client/client_manager.h"
#include "opsvc/service/main_manager.h"
#include "opsvc/service/service_property.h"

namespace opsvc::client {

// The pipe's settings from the service's: the sessions go to the API
// server of the configured job server (SERVER_NAME; [Socket] retries and
// receive limit); the hello answers carry SERVER_NAME, the installation
// kind, the batch-queue connector and the installed version.
ClientPipeOptions ClientPipeOptionsFromProperty(const ServiceProperty& property);

// Sets parts.start_client_pipe (0, or the pipe's error) and
// parts.stop_client_pipe; the manager lives in *holder in between.
void AttachClientPipe(ServiceParts& parts, std::unique_ptr<ClientManager>* holder,
                      std::function<ClientPipeOptions()> make_options);

}  // namespace opsvc::client
