// Plugs the client pipe into the service controller's slots
// (ServiceParts::start_client_pipe / stop_client_pipe) and the menu
// settings move into its start-up conversion slot.
#pragma once

#include <functional>
#include <memory>

#include "services/tvopsvc/client/client_manager.h"
#include "services/tvopsvc/client/settings_updates.h"
#include "services/tvopsvc/service/main_manager.h"
#include "services/tvopsvc/service/service_property.h"

namespace opsvc {
class JobManager;
class JobQueueManager;
}  // namespace opsvc

namespace opsvc::client {

// The pipe's settings from the service's: the sessions go to the API
// server of the configured job server (SERVER_NAME; [Socket] retries and
// receive limit); the hello answers carry SERVER_NAME, the installation
// kind, the batch-queue connector and the installed version; OldPipe; the
// links that need only the settings object (the version-refusal event, the
// menu share name, the job-log re-creation flag, the settings copy, share
// paths, the environment tool's holder values, the rights of *Everyone).
ClientPipeOptions ClientPipeOptionsFromProperty(const ServiceProperty& property);

// The job list's and the continued job net's links over the service's job
// log, running-job list, unknown-job list and queue files.
void AddJobLinks(ClientPipeOptions* options, JobManager* jobs, JobQueueManager* queues);

// Sets parts.start_client_pipe (0, or the pipe's error),
// parts.stop_client_pipe and parts.convert_panel_registry; the manager
// lives in *holder in between.
void AttachClientPipe(ServiceParts& parts, std::unique_ptr<ClientManager>* holder,
                      std::function<ClientPipeOptions()> make_options);

// The settings updates' links over the service's job log and job manager.
SettingsUpdateLinks MakeSettingsUpdateLinks(JobManager* jobs, JobQueueManager* queues);

}  // namespace opsvc::client
