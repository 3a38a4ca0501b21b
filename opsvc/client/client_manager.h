// ClientManager: the client pipe \\.\pipe\tavoCLN of the operation
// service. Each connection gets its own session of the service's API client
// (TvapiClient) to the configured job server, logged on in the hello for
// the user at the other end of the pipe: the pipe's peer decides who asks,
// a user name in a record never does (only the service account may name
// another user). Served so far: the hello and the rights query
// TAVO_COM_SECURITYCHECK (carried as GETUSERINFO); every other request of
// the client protocol is answered with the result reply 259 and 0x60000041,
// ids outside the protocol are ignored.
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
using platform::LONG;

struct ClientPipeOptions {
  std::string pipe_name = "tavoCLN";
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
  // Trace lines; may be empty.
  std::function<void(const std::string&)> log;
};

// True when a client of version client may talk to an installation of
// version installed: from "07.10" on, clients at or above "07.10" (as
// text); before it, clients of the same or a later major number.
bool CheckClientVersion(const std::string& installed, const std::string& client);

class ClientManager {
 public:
  explicit ClientManager(ClientPipeOptions options);
  ~ClientManager();
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Creates the first instance and starts the listener. 0, or the pipe's
  // error (5 when another process serves the name).
  DWORD Start();
  // Ends the listener and every connection (their sessions log off).
  void Stop();
  std::size_t connections() const;

 private:
  struct Connection;
  void Listen(std::stop_token stop, platform::NamedPipe first);
  void Serve(Connection* c);
  void Reap(bool all);
  void Log(const std::string& line) const;

  ClientPipeOptions options_;
  std::jthread listener_;
  mutable std::mutex lock_;
  std::list<std::unique_ptr<Connection>> connections_;
  bool stopping_ = false;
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
