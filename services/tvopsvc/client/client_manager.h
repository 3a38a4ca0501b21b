// ClientManager: the client pipes of the operation service, \\.\pipe\tavoCLN
// and, with OldPipe on the job server, the older names tavlk, mnu, tvlk and
// tavoenv; the GUIs and the administration commands speak the versioned
// TAV_CLIENT_ELEM records on them.
//
// Each connection gets its own session of the service's API client
// (TvapiClient) to the configured job server, logged on in the hello for
// the user at the other end of the pipe: the pipe's peer decides who asks
// (a local user, or the remote user hostd vouched for); a user name in a
// record never does, only the service account may name another user.
// Most requests become one API request on that session, so the API
// handlers check the rights and do the work; the record sets read the API
// answers piecewise; the job list reads the job log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/common/records/queue_job_record.h"
#include "libs/common/records/service_config.h"
#include "platform/base/types.h"
#include "services/tvopsvc/api/client.h"
#include "services/tvopsvc/client/job_list.h"
#include "services/tvopsvc/client/pipe_limits.h"
#include "services/tvopsvc/service/pipe_manager_base.h"

namespace opsvc::client {

using platform::DWORD;
using platform::LONG;

// What the connections need of the service besides its API server. Every
// slot may be empty; the request that needs it then fails as stated.
struct ClientServiceLinks {
  // The client-version refusal (event 0xE0000641 with the program tag).
  std::function<void(const std::string& tag)> report_version_refused;
  // The share name of product component 1 (business-menu hello); false
  // when it cannot be read.
  std::function<bool(std::string* share)> menu_share_name;
  // True once when the job log was re-created with another size since the
  // last monitor hello (the flag is cleared).
  std::function<bool()> take_log_recreated;
  // A copy of the live service settings.
  std::function<bool(common::OpsvcConfig* out)> current_config;
  // A local path as a share path of this computer.
  std::function<bool(const std::string& local, std::string* unc)> path_to_share;
  // The queue job record of a job in a queue (the earlier run of a
  // continued job net): 0 or the read's error.
  std::function<DWORD(const std::string& queue, DWORD job_no, common::TV_QUEUE_JOB_RECORD* out)> read_queue_job;
  // The rights of *Everyone on the job server: the rights library's result
  // (1 when found) and the rights word.
  std::function<int(DWORD* rights)> everyone_rights;
  // The environment-settings tool holder's names (HKLM <product>\TVENV).
  std::function<void(const std::string& user, const std::string& computer)> store_env_holder;
  std::function<void(std::string* user, std::string* computer)> load_env_holder;
  JobListSource job_list;
};

struct ClientPipeOptions {
  std::string pipe_name = "tavoCLN";
  // OldPipe on the job server: also tavlk, mnu, tvlk and tavoenv.
  bool old_pipes = false;
  // The configured job server the sessions log on to ("." for this one).
  std::string api_target = ".";
  api::ClientSettings api;
  // Hello answers: SERVER_NAME, the installation kind, the batch-queue
  // connector character and the installed version the clients are checked
  // against.
  std::string configured_server;
  LONG install_kind = 0;
  char nqs_connector = '@';
  std::string installed_version = "07.20";
  // This computer's name (a job thrown to a queue of that name keeps its
  // standard-output folder local).
  std::string computer_name;
  ClientServiceLinks links;
  // Connections of all the names together, of one user, and how long one
  // may wait between its requests.
  PipeLimits limits;
  // Trace lines; may be empty.
  std::function<void(const std::string&)> log;
};

// True when a client of version client may talk to an installation of
// version installed: from "07.10" on, clients at or above "07.10" (as
// text); before it, clients of the same or a later major number. The
// major-only comparison belongs to this call alone.
bool CheckClientVersion(const std::string& installed, const std::string& client);

// Name of a request id for the trace, "(unknown)" outside the table.
const char* GetClientRecordName(DWORD id);

class ClientManager : public PipeManagerBase {
 public:
  explicit ClientManager(ClientPipeOptions options);
  ~ClientManager() override;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Starts the older pipes' listeners (OldPipe), then tavoCLN's. 0, or the
  // error of the first pipe that could not be made (5 when another process
  // serves the name); nothing is left listening then.
  DWORD Start();
  // Ends the listeners and every connection (their sessions log off).
  using PipeManagerBase::Stop;
  std::size_t connections() const { return ServingCount(); }

  const ClientPipeOptions& options() const { return options_; }

  // The environment-settings tool holder: TryTakeEnvHolder makes the
  // connection the holder unless another one is (then false, with its
  // names); ReleaseEnvHolder clears it when it is that connection.
  bool TryTakeEnvHolder(const void* conn, const std::string& user, const std::string& computer,
                        std::string* holder_user, std::string* holder_computer);
  void ReleaseEnvHolder(const void* conn);

 private:
  void ServeConnection(PipeConnection& c) override;
  void OnRefusedOn(const std::string& name, const std::string& who) override;
  void OnNoWorker(const std::string& name) override;
  void Log(const std::string& line) const;

  ClientPipeOptions options_;
  std::mutex holder_lock_;
  const void* env_holder_ = nullptr;
  std::string holder_user_, holder_computer_;
};

// The controller's slots: start makes and starts the manager with
// make_options() (its result: 0 or the pipe's error), stop ends it.
struct ClientPipeSlots {
  std::function<DWORD()> start;
  std::function<void()> stop;
};
ClientPipeSlots MakeClientPipeSlots(std::unique_ptr<ClientManager>* holder,
                                    std::function<ClientPipeOptions()> make_options);

}  // namespace opsvc::client
