// TvapiManager: the legacy API pipe \\.\pipe\tavoAPI of the operation
// service. Older clients send one fixed 4096-byte record per connection;
// each record becomes the equivalent request of the current API, carried by
// the service's own API client (TvapiClient) to the configured job server,
// so the TCP server's handlers do the work; the answer is turned back into
// the older reply records (4096 bytes each, several for the enumerations).
//
// The caller is the pipe's peer: the session is logged on for the peer's
// user, and a record naming another user is refused unless the peer is the
// service account.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/base/types.h"
#include "services/tvopsvc/api/client.h"
#include "services/tvopsvc/client/pipe_limits.h"
#include "services/tvopsvc/service/pipe_manager_base.h"

namespace opsvc::client {

using platform::DWORD;

inline constexpr DWORD kLegacyRecordSize = 4096;

struct LegacyPipeOptions {
  std::string pipe_name = "tavoAPI";
  // The configured job server the requests go to ("." for this one) and
  // the server name of their LOGON when the record gives none.
  std::string api_target = ".";
  std::string configured_server;
  api::ClientSettings api;
  char nqs_connector = '@';  // a machine name holding it is a batch-queue machine
  // TvapiMulti: records served side by side; else one after the other,
  // with WAITJOB beside them. Each client is read on a thread of its own.
  bool parallel = true;
  // Connections in all and of one user; how long a client may take to send
  // its record.
  PipeLimits limits;
  std::function<void(const std::string&)> log;
};

class TvapiManager : public PipeManagerBase {
 public:
  explicit TvapiManager(LegacyPipeOptions options);
  ~TvapiManager() override;
  TvapiManager(const TvapiManager&) = delete;
  TvapiManager& operator=(const TvapiManager&) = delete;

  // 0, or the pipe's error (5 when another process serves the name).
  DWORD Start();
  using PipeManagerBase::Stop;
  std::size_t connections() const { return ServingCount(); }

 private:
  void ServeConnection(PipeConnection& c) override;
  void OnRefusedOn(const std::string& name, const std::string& who) override;
  void OnNoWorker(const std::string& name) override;
  void Log(const std::string& line) const;

  LegacyPipeOptions options_;
  std::mutex serial_;  // held while a record is served without TvapiMulti
};

// Handles one old record (the pipe's peer user and whether it is the
// service account); writes the replies through write. False: no reply (an
// id the old API does not have).
bool HandleLegacyRecord(const LegacyPipeOptions& options, const unsigned char* record, DWORD size,
                        const std::string& peer_user, bool peer_service,
                        const std::function<void(const unsigned char*)>& write);

}  // namespace opsvc::client
