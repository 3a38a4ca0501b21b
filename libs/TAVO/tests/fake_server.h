// A small stand-in for the job operation server's API port: accepts the
// credential frame, then reads request headers (with their sub-header and
// data) and answers each with what the test's handler says, including
// broken answers. One thread per connection; every request is recorded.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/api_headers.h"
#include "platform/socket/socket.h"

namespace tvtest {

struct FakeRequest {
  int connection = 0;  // 1 for the first connection accepted
  common::TVAPI_REQUEST_HEADER header{};
  bool has_sub = false;
  common::TVAPI_SUB_HEADER sub{};
  std::string data;
  std::string peer_user;  // as the credential proved it
};

struct FakeReply {
  enum class Kind {
    kNormal,         // header and data
    kShortData,      // announces data + 100 bytes, sends data, closes
    kHugeSize,       // announces 0x7FFFFFF0 bytes, sends data
    kCloseInHeader,  // sends 8 bytes of the header, closes
    kClose,          // closes without an answer
    kTrickle,        // header and data a byte at a time, with pauses
  };
  Kind kind = Kind::kNormal;
  common::DWORD error = 0;
  common::DWORD security = 0x557;
  std::string data;
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  explicit FakeServer(Handler handler);
  ~FakeServer();
  common::WORD port() const { return listener_.port(); }
  std::vector<FakeRequest> requests();
  int connections();
  void set_handler(Handler handler);
  // Waits until every accepted connection has been closed on this side.
  bool WaitIdle(int timeout_ms = 30000);

 private:
  void AcceptLoop();
  void Serve(platform::Socket sock, int number);
  void ServeConnection(platform::Socket& sock, int number);

  Handler handler_;
  platform::TcpListener listener_;
  std::mutex lock_;
  std::vector<FakeRequest> requests_;
  std::vector<platform::Socket*> open_;
  int connections_ = 0;
  int active_ = 0;
  std::condition_variable idle_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// The data of a request or reply as bytes of a record.
template <typename T>
std::string Bytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

}  // namespace tvtest
