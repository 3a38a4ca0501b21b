// Plugs the API server into the service controller's start and stop
// slots (MainManager::parts()).
#pragma once

#include <functional>
#include <memory>

#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/service/main_manager.h"
#include "services/tvopsvc/service/service_property.h"

namespace opsvc::api {

// The server's settings from the service's: [Socket] retries, receive
// limits and backlog, the configured server name.
ManagerOptions OptionsFromProperty(const ServiceProperty& property);

// Sets parts.start_tcp_api and parts.stop_tcp_api. The start slot makes
// the server with make_options(), lets install add the request handlers,
// and listens; it answers 8 when the server cannot listen. The server
// lives in *holder until the stop slot ends it.
void AttachTcpApi(ServiceParts& parts, std::unique_ptr<TvapiManagerEx>* holder,
                  std::function<ManagerOptions()> make_options, std::function<void(TvapiManagerEx&)> install = {});

}  // namespace opsvc::api
