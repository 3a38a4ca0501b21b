// TvapiClient: the operation service's own client of the API protocol. It
// carries requests to this machine's API server (requests of the client
// pipes and the legacy pipe) and to other machines' (TUNNELING between
// operation services). A connection is authenticated as this process
// (purpose "tavo") before the protocol starts; the server then lets the
// service account name the user it acts for in the LOGON.
//
// One exchange: fill the names (not for TUNNELING), SetRequest, then
// Transaction(target); the answer is in response and data. Several
// exchanges on one connection: Open, SendRequest / RecvResponseHeader /
// RecvResponseData as often as needed, Logoff.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "libs/common/records/api_headers.h"
#include "platform/base/types.h"
#include "platform/socket/socket.h"

namespace opsvc::api {

using platform::DWORD;
using platform::WORD;

// Open: the server answered LOGON of program "TavoWatch" with another id.
inline constexpr DWORD kLogonWrongResponse = 0xFFFF030A;

struct ClientSettings {
  platform::RetrySettings retry{};  // [Socket] ErrorRetry ... of the service
  DWORD recv_time_limit_ms = 5000;  // RecvTimeLimit: one receive try
  DWORD auth_timeout_ms = 10000;
  WORD port = 0;  // 0: service "tavo", 7011 without an entry
  // Called around the connect of a TUNNELING Transaction; it gives up
  // every level of a lock the calling thread holds that others need while
  // this thread waits for another machine (the queue manager's), and
  // returns what takes them back. May be empty.
  std::function<std::function<void()>()> release_during_connect;
};

class TvapiClient {
 public:
  explicit TvapiClient(ClientSettings settings = {});
  ~TvapiClient();
  TvapiClient(const TvapiClient&) = delete;
  TvapiClient& operator=(const TvapiClient&) = delete;

  // Zeroes the data buffer and both headers.
  void Clear();
  // Sets the identity sent in LOGON; texts longer than their fields are cut
  // without splitting a character.
  void SetIdentity(const std::string& server, const std::string& user, const std::string& workstation,
                   const std::string& program, const std::string& version);
  // Request id, data size and data (copied into the data buffer). False,
  // leaving the request untouched, when size exceeds the buffer.
  bool SetRequest(DWORD id, const void* body, DWORD size);

  // TCP connect and authentication, no LOGON. 0, the Windows Sockets error
  // or the authentication's error.
  DWORD Connect(const std::string& target);
  void Close();
  bool connected() const { return socket_.valid(); }

  // Connects and logs on with the identity; the prepared request is kept.
  // 0, a connect error, the LOGON's error, kLogonWrongResponse, 0x60000002.
  DWORD Open(const std::string& target);
  // LOGOFF and close.
  void Logoff();
  // 0 or 0x60000002.
  DWORD SendRequest();
  DWORD RecvResponseHeader();
  // size 0: the response's data size. 0, the response's error, 0x60000002;
  // a response larger than the buffer closes the connection (0x60000002).
  DWORD RecvResponseData(DWORD size = 0);
  // Receives a whole response (header and data).
  DWORD SetRecvTimeout();
  // One exchange; with target on its own connection (LOGON first unless
  // the request is TUNNELING), without on the open one.
  DWORD Transaction(const std::string* target = nullptr);
  DWORD Transaction(const std::string& target) { return Transaction(&target); }
  // TUNNELING to manager code (1 to 4) on target with payload.
  DWORD SendTunneling(const std::string& target, DWORD code, const void* payload, DWORD size);

  // Fields (as the session record of the protocol holds them).
  char server_name[16] = {};
  char user_name[41] = {};
  char workstation_name[16] = {};
  char program_name[11] = {};
  char program_version[8] = {};
  DWORD session_id = 0;
  DWORD rights = 0;
  DWORD logon_timeout_flag = 0;
  unsigned char data[common::kTvapiDataBufferSize] = {};
  common::TVAPI_REQUEST_HEADER request{};
  common::TVAPI_RESPONSE_HEADER response{};

 private:
  DWORD Send(const void* p, std::size_t n);
  DWORD Recv(void* p, std::size_t n);
  // Up to n bytes of what was received ahead; how many.
  std::size_t TakeAhead(unsigned char* p, std::size_t n);
  // Receives, without waiting, what the connection holds (the buffer is
  // empty); false when it holds nothing.
  bool ReadAhead();

  static constexpr std::size_t kAheadSize = 32768;
  ClientSettings settings_;
  platform::Socket socket_;
  // Bytes of the stream received but not yet read: [ahead_at_, ahead_end_).
  std::unique_ptr<unsigned char[]> ahead_;
  std::size_t ahead_at_ = 0;
  std::size_t ahead_end_ = 0;
};

}  // namespace opsvc::api
