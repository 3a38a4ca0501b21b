// The pipe "tvusers": each connection asks for one list (u32 selector: 0
// users, else groups) and gets the record count, the entries in data
// messages of at most 4000 bytes (never splitting an entry) and "**EOC**".
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/names.h"
#include "libs/tvusers/cache_format.h"
#include "libs/tvusers/cache_state.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"

namespace tvusers {

using namespace platform;

namespace {

constexpr DWORD kBufferSize = 4000;
constexpr char kEnd[] = "**EOC**";

struct Worker {
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;
};

struct Server {
  std::mutex mu;
  std::jthread listener;
  std::list<Worker> workers;
  ~Server() { Stop(); }
  void Stop() {
    std::list<Worker> done;
    {
      std::lock_guard<std::mutex> hold(mu);
      if (listener.joinable()) listener.request_stop();
    }
    if (listener.joinable()) listener.join();
    {
      std::lock_guard<std::mutex> hold(mu);
      done.swap(workers);
    }
    done.clear();  // joins
  }
};

Server& TheServer() {
  UserCache();
  GroupCache();
  static Server server;
  return server;
}

bool WriteMessage(NamedPipe& pipe, const void* data, DWORD size) {
  DWORD written = 0;
  return pipe.Write(data, size, &written) == ERROR_SUCCESS && written == size;
}

// Answers one connected client.
void Answer(NamedPipe pipe) {
  PipeClientInfo who;
  // Anonymous peers get nothing; every local peer and every peer that the
  // machine daemon vouched for is authenticated.
  if (pipe.GetClient(&who) != ERROR_SUCCESS || (who.uid == static_cast<uid_t>(-1) && who.user.empty())) {
    pipe.Disconnect();
    return;
  }
  char request[kBufferSize];
  DWORD got = 0;
  DWORD err = pipe.Read(request, sizeof request, &got);
  if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA) {
    pipe.Disconnect();
    return;
  }
  std::uint32_t selector = got >= 4 ? GetU32(reinterpret_cast<unsigned char*>(request)) : 0;
  const bool users = selector == 0;
  // The list is copied out under the cache's mutex and written after it is
  // released: a client that reads slowly (or not at all) never holds up the
  // cache's rebuild nor the service's own readers.
  TVUSR_CACHE_ACCESS* a = users ? TvusrStartAccessUserInfo() : TvusrStartAccessGroupInfo();
  const int n = a->records != nullptr ? a->count : 0;
  std::vector<std::string> messages;
  std::string buffer;
  for (int i = 0; i < n; ++i) {
    std::string entry;
    if (users) {
      const char* rec = a->records + static_cast<std::size_t>(i) * kUserRecordSize;
      entry = std::string(FieldText(rec, kUserNameSize)) + "*" +
              std::string(FieldText(rec + kUserFullNameOffset, kUserFullNameSize));
    } else {
      entry = std::string(FieldText(a->records + static_cast<std::size_t>(i) * kGroupRecordSize, kGroupRecordSize));
    }
    entry.push_back('\0');
    if (kBufferSize - buffer.size() < entry.size()) {
      messages.push_back(std::move(buffer));
      buffer.clear();
    }
    buffer += entry;
  }
  if (!buffer.empty()) messages.push_back(std::move(buffer));
  users ? TvusrEndAccessUserInfo() : TvusrEndAccessGroupInfo();
  unsigned char count[4];
  PutU32(count, static_cast<std::uint32_t>(n));
  bool ok = WriteMessage(pipe, count, 4);
  for (std::size_t i = 0; ok && i < messages.size(); ++i) {
    ok = WriteMessage(pipe, messages[i].data(), static_cast<DWORD>(messages[i].size()));
  }
  if (ok) WriteMessage(pipe, kEnd, sizeof kEnd);
  (void)pipe.Flush();
  pipe.Disconnect();
}

DWORD NewInstance(NamedPipe* pipe) {
  return CreateNamedPipe(std::string("\\\\.\\pipe\\") + common::kPipeUsers, PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, kBufferSize,
                         kBufferSize, 0, pipe);
}

// first: the instance the export made, so that clients find the pipe as
// soon as the export returns.
void Listen(std::stop_token stop, NamedPipe first) {
  Server& server = TheServer();
  NamedPipe pipe = std::move(first);
  for (;;) {
    DWORD err = pipe.Connect(kInfinite, stop);
    if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) return;
    // The next instance exists before this one is answered, so a client
    // always finds the pipe.
    NamedPipe next;
    if (NewInstance(&next) != ERROR_SUCCESS) return;  // this client is not answered
    std::lock_guard<std::mutex> hold(server.mu);
    // Finished answers are joined as new ones start.
    for (auto it = server.workers.begin(); it != server.workers.end();) {
      it = *it->done ? server.workers.erase(it) : std::next(it);
    }
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      server.workers.push_back(Worker{done, std::jthread([p = std::move(pipe), done]() mutable {
                                        Answer(std::move(p));
                                        *done = true;
                                      })});
    } catch (...) {
      return;
    }
    pipe = std::move(next);
  }
}

}  // namespace

void StopPipeServer() { TheServer().Stop(); }

}  // namespace tvusers

extern "C" int TvusrCreateCommClientThread() {
  tvusers::Server& server = tvusers::TheServer();
  std::lock_guard<std::mutex> hold(server.mu);
  if (server.listener.joinable()) return 1;
  platform::NamedPipe first;
  if (tvusers::NewInstance(&first) != platform::ERROR_SUCCESS) return 0;
  try {
    server.listener = std::jthread(tvusers::Listen, std::move(first));
  } catch (...) {
    return 0;
  }
  return 1;
}
