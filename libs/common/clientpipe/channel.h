// One connection of a GUI or a tool to the operation service's client
// pipe, behind a small interface so that tests can put a scripted server
// in its place. The real channel goes through the outside gateway library
// (tvgateway) and never blocks longer than the time-out it is given: a
// server that stops answering gives WAIT_TIMEOUT (258), not a frozen
// window. Messages are whole records (header and body) of the size the
// client chose.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <cstdint>

namespace clientpipe {

using DWORD = std::uint32_t;

inline constexpr DWORD kWaitTimeout = 258;
inline constexpr DWORD kBrokenPipe = 109;
inline constexpr DWORD kMoreData = 234;

class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // 0, or the system error of the open (after five attempts).
  virtual DWORD Open(const std::string& pipe_name) = 0;
  // Writes one message; 0 or the error (258 when it did not complete in time).
  virtual DWORD Write(const unsigned char* data, std::size_t size, DWORD timeout_ms) = 0;
  // Reads one message of at most size bytes; 0, 258, 109, 234 or another code.
  virtual DWORD Read(unsigned char* buffer, std::size_t size, std::size_t* got, DWORD timeout_ms) = 0;
  virtual void Close() = 0;
  // From any thread: a Read or Write waiting on the server now, or later,
  // gives up at once with 258 and closes the pipe. A program that reads
  // without a time limit calls it when it ends.
  virtual void Interrupt() {}
};

// A read or write time-out that waits as long as the server takes.
inline constexpr DWORD kNoTimeLimit = 0xFFFFFFFFu;

std::unique_ptr<ReplyChannel> MakeGatewayChannel();

}  // namespace clientpipe
