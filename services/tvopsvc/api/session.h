// One API connection: the framing of a request (16-byte header, optional
// 57-byte sub-header, data) and its response, the names and rights word of
// the client, its logon flags and the socket's time-outs. The server side
// knows, besides what the client claims, who the connection's
// authentication proved the caller to be; names a request carries are
// checked against it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "libs/common/records/api_headers.h"
#include "libs/common/records/fields.h"
#include "platform/auth/auth.h"
#include "platform/base/types.h"
#include "platform/socket/socket.h"
#include "platform/text/text.h"

namespace opsvc::api {

using platform::DWORD;
using platform::WORD;

inline constexpr DWORD kSessionUsed = 1025;
inline constexpr DWORD kSessionUnused = 1026;

// Returned by RetrieveRequestHeader for a sub-header size other than 0 or 57.
inline constexpr DWORD kBadSubHeader = 1;

// Decides the rights word of a user on a server's rights store. True with
// *rights set on success.
class RightsSource {
 public:
  virtual ~RightsSource() = default;
  virtual bool Check(const std::string& server, const std::string& user, DWORD* rights) = 0;
};

// Rights until the rights library is linked: the service account and the
// administrators (root, tavoadm) hold every right; every other known user
// holds the rights word given (the use right unless told otherwise).
class DefaultRights : public RightsSource {
 public:
  explicit DefaultRights(DWORD others = common::kRightUse) : others_(others) {}
  bool Check(const std::string& server, const std::string& user, DWORD* rights) override;

 private:
  DWORD others_;
};

struct SessionSettings {
  platform::RetrySettings retry{0, 0, 0, 0};
  DWORD recv_time_limit_ms = 30000;      // per read after the header
  DWORD logon_timeout_ms = 60u * 60000;  // idle limit of a session logged on with the flag
  std::string configured_server = ".";   // SERVER_NAME of the installation
  // Rights store: the configured server (SecurityCheck not 0), else the
  // server the session names, when that is this machine (own_name) or the
  // configured server; a client never picks a store outside the system.
  bool check_on_configured = true;
  std::function<bool(std::string_view)> own_name;
};

// Server and client side of a session share this interface.
class TvapiSession {
 public:
  virtual ~TvapiSession() = default;
  virtual DWORD Connect(const std::string& target, WORD port) = 0;
  virtual void Close() = 0;
  virtual DWORD RetrieveRequestHeader() = 0;
  virtual DWORD RetrieveRequestData(DWORD size) = 0;
  virtual DWORD ReturnResponse() = 0;
  virtual DWORD ReturnResponseHeader() = 0;
  virtual DWORD ReturnResponseData(DWORD size) = 0;
  virtual DWORD SetReceiveTimeout(DWORD ms) = 0;
  virtual DWORD ClearReceiveTimeout() = 0;
  virtual DWORD CheckRequestId(const common::TVAPI_REQUEST_HEADER& header) = 0;
};

// True for the ids the dispatcher serves.
bool IsServedRequestId(DWORD id);

class TvapiSessionSock : public TvapiSession {
 public:
  // Server side: an accepted, authenticated socket and its caller.
  TvapiSessionSock(DWORD session_id, platform::Socket socket, platform::AuthPeer peer, const SessionSettings* settings,
                   RightsSource* rights);
  ~TvapiSessionSock() override;

  DWORD Connect(const std::string& target, WORD port) override;
  void Close() override;
  DWORD RetrieveRequestHeader() override;
  DWORD RetrieveRequestData(DWORD size) override;
  DWORD ReturnResponse() override;
  DWORD ReturnResponseHeader() override;
  DWORD ReturnResponseData(DWORD size) override;
  DWORD SetReceiveTimeout(DWORD ms) override;
  DWORD ClearReceiveTimeout() override;
  // 0, or 0x60000041 for an id outside the served set or a mode other than
  // 0 and 1.
  DWORD CheckRequestId(const common::TVAPI_REQUEST_HEADER& header) override;

  // Checks that user may be named on this connection (the authenticated
  // user, or anyone for the service account) and gets its rights word on
  // the right store: 0 with *account (the account's own spelling) and
  // *word set, or 0x60000013. Nothing of the session changes either way;
  // the caller takes the names on only once the whole request passed.
  DWORD CheckUser(const std::string& server, const std::string& user, std::string* account, DWORD* word);

  // What a LOGON sets, kept so that a LOGON refused after it began to
  // change the session can put every field back.
  struct Identity {
    char server_name[16];
    char user_name[41];
    char workstation_name[16];
    char program_name[11];
    char program_version[8];
    DWORD rights;
    DWORD state;
    DWORD logon_timeout_flag;
    bool user_checked;
  };
  Identity SaveIdentity() const;
  void RestoreIdentity(const Identity& saved);

  // Sets the response header (id = request id | bit 31) for an answer.
  void SetResponse(DWORD error, DWORD data_size);

  // Fields.
  char server_name[16] = {};
  char user_name[41] = {};
  char workstation_name[16] = {};
  char program_name[11] = {};
  char program_version[8] = {};
  DWORD rights = 0;
  // A sub-header or LOGON named the user and it passed the check: until
  // then the session has the authenticated user's name but no rights and
  // no standing of the service account.
  bool user_checked = false;
  std::atomic<DWORD> session_id{0};
  DWORD received = 0;
  std::atomic<DWORD> plan_gui_flag{0};
  std::atomic<DWORD> env_tool_flag{0};
  DWORD logon_timeout_flag = 0;
  unsigned char data[common::kTvapiDataBufferSize] = {};
  common::TVAPI_REQUEST_HEADER request{};
  common::TVAPI_RESPONSE_HEADER response{};
  DWORD mode = 0;
  std::atomic<DWORD> state{kSessionUsed};

  const platform::AuthPeer& peer() const { return peer_; }
  bool peer_is_service_account() const { return peer_.uid == 0; }
  // The service account asking for itself. When it acts for a user it
  // names (the legacy and client pipes carry their peers' requests so),
  // that user's rights word decides, never the service account's standing.
  bool acts_as_service_account() const {
    return peer_is_service_account() && user_checked &&
           platform::EqualsNoCase(common::FieldText(user_name), peer_.user);
  }
  int fd() const { return socket_.fd(); }
  void Shutdown() const { socket_.ShutdownBoth(); }
  // Why the last refusal happened, for the traces and the operation log.
  const std::string& refusal() const { return refusal_; }

 private:
  DWORD Send(const void* buffer, std::size_t size);
  DWORD Recv(void* buffer, std::size_t size, DWORD timeout_ms);
  // One try of Recv: reads on from *got until size bytes are in or
  // timeout_ms passed; *got tells how far it came.
  DWORD ReadPass(unsigned char* p, std::size_t size, DWORD timeout_ms, std::size_t* got);

  // Copies what the session's buffer holds of the next bytes, up to size.
  std::size_t TakeReceived(unsigned char* to, std::size_t size);

  platform::Socket socket_;
  // Bytes read from the connection and not yet taken.
  unsigned char inbox_[4096];
  std::size_t inbox_begin_ = 0;
  std::size_t inbox_end_ = 0;
  platform::AuthPeer peer_;
  const SessionSettings* settings_;
  RightsSource* rights_;
  DWORD current_timeout_ms_ = platform::kInfinite;
  std::string refusal_;
};

}  // namespace opsvc::api
