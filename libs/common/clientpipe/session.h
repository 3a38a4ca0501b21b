// A client's session on the operation service's client pipe, without any
// window: the pipe's name for a server, the hello, one request written as
// a whole buffer, one reply read into the session's buffer, and the polite
// end. Every GUI that speaks the client pipe (the job monitor, the
// launcher's probe, the business menu, the event console, the settings
// tools) uses it; what the replies mean is the program's own.
//
// Framing (libs/common/records/client_pipe.h): a 12-byte header (id, count,
// body length) and the body. A request fills the session's request buffer
// (zeroed first) and writes it whole; a reply is read into the reply
// buffer, its body bounded by what arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/common/clientpipe/channel.h"

namespace clientpipe {

// The header of the reply just read and its body inside the session's
// buffer (valid until the next Receive).
struct Reply {
  DWORD id = 0;
  std::int32_t count = 0;
  DWORD length = 0;  // the length word as sent
  const unsigned char* body = nullptr;
  std::size_t body_len = 0;        // the length word (low 16 bits), never past what arrived
  std::size_t got = 0;             // bytes read, header included
  bool length_past_reply = false;  // the length word names more than arrived
};

// Why the last call failed.
enum class Fault {
  kNone,
  kOpen,        // error(): the open's system error
  kWrite,       // error(): the write's error (258 time-out)
  kBrokenPipe,  // the server closed the pipe
  kRead,        // error(): the read's error (258 time-out)
  kTooLong,     // a reply longer than the buffer
  kShort,       // a reply shorter than its header
};

// The identity a hello states (texts CP932, cut to their fields). The
// service takes the caller from the pipe's peer; user may be empty.
struct Hello {
  std::string version;  // common::kClientVersion, or the program's own
  std::string server;   // the rights server the client names
  std::string user;
  std::string computer;
  std::string tag;  // program tag, 5 characters
};

class Session {
 public:
  // buffer_size: the whole request and reply buffer (header included).
  Session(std::unique_ptr<ReplyChannel> channel, std::size_t buffer_size);
  ~Session();

  // Opens the pipe (the channel tries five times). False: fault kOpen.
  bool Open(const std::string& pipe_name);
  bool open() const { return open_; }
  // Writes the hello with the body length stated (monitors state their
  // buffer's body area so that the replies come in that size).
  bool SendHello(const Hello& hello, DWORD stated_length, DWORD timeout_ms);
  // Writes request id with its body (at most the body area).
  bool Request(DWORD id, const void* body, std::size_t body_len, DWORD timeout_ms);
  template <class Body>
  bool Request(DWORD id, const Body& body, DWORD timeout_ms) {
    return Request(id, &body, sizeof body, timeout_ms);
  }
  bool Receive(Reply* out, DWORD timeout_ms);
  // Ends the session; polite: tells the service first (TVLK_RECID_COM_DISCON).
  void Close(bool polite);

  Fault fault() const { return fault_; }
  DWORD error() const { return error_; }
  std::size_t buffer_size() const { return request_.size(); }
  const std::vector<unsigned char>& request_bytes() const { return request_; }
  const std::vector<unsigned char>& reply_bytes() const { return reply_; }

 private:
  bool Fail(Fault f, DWORD e);
  bool Write(DWORD id, const void* body, std::size_t body_len, DWORD stated, DWORD timeout_ms);
  std::unique_ptr<ReplyChannel> channel_;
  std::vector<unsigned char> request_, reply_;
  bool open_ = false;
  Fault fault_ = Fault::kNone;
  DWORD error_ = 0;
};

// "\\.\pipe\tavoCLN" for this computer, else "\\SERVER\pipe\tavoCLN".
std::string ClientPipeName(const std::string& server, const std::string& computer);

}  // namespace clientpipe
