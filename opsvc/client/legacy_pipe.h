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
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "opsvc/api/client.h"
#include "platform/base/types.h"
#include "platform/pipe/pipe.h"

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
  // TvapiMulti: one thread per connection; else one connection after the
  // other, with WAITJOB on a thread of its own.
  bool parallel = true;
  std::function<void(const std::string&)> log;
};

class TvapiManager {
 public:
  explicit TvapiManager(LegacyPipeOptions options);
  ~TvapiManager();
  TvapiManager(const TvapiManager&) = delete;
  TvapiManager& operator=(const TvapiManager&) = delete;

  // 0, or the pipe's error (5 when another process serves the name).
  DWORD Start();
  void Stop();
  std::size_t connections() const;

 private:
  struct Connection;
  void Listen(std::stop_token stop, platform::NamedPipe first);
  void Serve(Connection* c, bool have_record);
  void Reap(bool all);
  void Log(const std::string& line) const;

  LegacyPipeOptions options_;
  std::jthread listener_;
  mutable std::mutex lock_;
  std::list<std::unique_ptr<Connection>> connections_;
  bool stopping_ = false;
};

// Handles one old record (the pipe's peer user and whether it is the
// service account); writes the replies through write. False: no reply (an
// id the old API does not have).
bool HandleLegacyRecord(const LegacyPipeOptions& options, const unsigned char* record,
                        DWORD size, const std::string& peer_user, bool peer_service,
                        const std::function<void(const unsigned char*)>& write);

}  // namespace opsvc::client
