// The mail sender's sockets: plain TCP connections to SMTP and POP3
// servers, replies read whole, and the sender's trace file.
//
// Results are 0 or a Windows Sockets number (10060 time-out, 10101 the
// server closed the connection, 10093 not started, 10022 a bad argument,
// 11001 unknown host, 10061 refused, ...).
//
// Receive, mode 0: waits up to kReplyTimeoutMs for a reply and then reads
// on while the last line is incomplete or is a continuation line of a
// multi-line SMTP reply ("250-..."), so that one call gives one reply.
// Mode 1 reads further parts: it waits only kMoreTimeoutMs and a nonzero
// result says that nothing more arrived. The buffer is always
// zero-terminated, so at most size - 1 bytes are taken.
//
// Trace: one file of the administrators (platform/base/admin_file.h),
// appended line by line: the file named by the environment variable TVMAILSOCK_TRACE, else
// "tvmailsock.log" in the program's folder. A trace that cannot be written
// is dropped without a failure.
#pragma once

#include <cstdint>

namespace tvmailsock {

using Connection = std::uint32_t;  // 0 is no connection

inline constexpr std::uint16_t kDefaultPort = 25;  // port 0 at connect
inline constexpr std::uint32_t kConnectTimeoutMs = 30000;
inline constexpr std::uint32_t kReplyTimeoutMs = 60000;
inline constexpr std::uint32_t kMoreTimeoutMs = 1000;
inline constexpr std::uint32_t kSendTimeoutMs = 60000;
inline constexpr char kTraceVariable[] = "TVMAILSOCK_TRACE";
inline constexpr char kTraceFileName[] = "tvmailsock.log";

// #1: readies the library; called once before anything else.
std::uint32_t tvmailsockStart();
// #2: closes what is still open; called once at the end.
std::uint32_t tvmailsockEnd();
// #3: opens a TCP connection to host:port (0 = kDefaultPort).
std::uint32_t tvmailsockConnect(Connection* connection, const char* host, std::uint32_t port);
// #4: sends every byte.
std::uint32_t tvmailsockSend(Connection connection, const void* data, std::uint32_t size);
// #5: receives a reply (see above).
std::uint32_t tvmailsockRecv(Connection connection, char* buffer, std::uint32_t size, std::uint32_t* received,
                             std::uint32_t mode);
// #6: closes the connection.
std::uint32_t tvmailsockClose(Connection connection);
// #7: appends text to the trace.
void tvmailsockTrace(const char* text);

}  // namespace tvmailsock
