// Sockets of the event manager protocol. Every connection starts with the
// suite's credential frame for the purpose "TavoEvtDrv"; the server side
// checks it on the first receive (so a silent client holds only its own
// connection thread, never the accepting one) and then knows the peer's
// user. Results: 0 or one of the transport codes below.
//
// Discovery: a console broadcasts the 8-byte datagram "TVEVDISC" to the
// discovery port; each server answers a 20-byte record with its computer
// name (16 bytes, NUL-terminated) at offset 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

namespace tvevsocket {

inline constexpr std::uint32_t kSockFailed = 0x70000001;
inline constexpr std::uint32_t kSockNoConnection = 0x70000002;
inline constexpr std::uint32_t kSockIo = 0x70000004;
inline constexpr std::uint32_t kSockTimeout = 0x70000005;
inline constexpr std::uint32_t kSockCut = 0x70000008;

inline constexpr char kEndpoint[] = "TavoEvtDrv";
inline constexpr std::uint16_t kFallbackPort = 7031;
inline constexpr char kDiscoveryService[] = "TavoEvtDisc";
inline constexpr std::uint16_t kDiscoveryFallbackPort = 7032;
inline constexpr std::size_t kAnswerSize = 20;
inline constexpr std::size_t kAnswerNameOffset = 4;
inline constexpr std::size_t kAnswerNameSize = 16;

using Handle = std::uint32_t;

// The folder of the event manager service, where its settings file
// tvevsvc.ini lives: the folder of the program the service TVEVSVC is
// registered with, else the suite's installation folder; "" when neither
// is known. Ends with a separator.
std::string EventManagerFolder();
// The folder part (with its separator) of a service's ImagePath value,
// quotes and arguments left out; "" when it names no folder.
std::string ImageFolder(std::string image_path);
// The endpoint's TCP port, the one setting server and clients share:
// [SOCKET] PORT of tvevsvc.ini in settings_folder (EventManagerFolder()
// when empty), else the services database's "TavoEvtDrv", else 7031.
std::uint16_t EndpointPort(const std::string& settings_folder = "");

// The TCP port an endpoint name stands for: "TavoEvtDrv" (or none) the
// endpoint's (EndpointPort), a decimal number 1 to 65535 that port, any
// other name its entry in the services database. False for a name that
// stands for no port: nothing then falls back to a default one.
bool PortOfEndpoint(const char* endpoint, std::uint16_t* port);

std::uint32_t TavoEvtSockInit();
std::uint32_t TavoEvtSockExit();
// Listens on the port of the endpoint name (PortOfEndpoint); 0x70000001
// for a name that stands for none.
std::uint32_t TavoEvtSockListen(Handle* listener, const char* endpoint);
// The same on a chosen port (0 = a free one, told by TavoEvtSockPort).
std::uint32_t TavoEvtSockListenPort(Handle* listener, std::uint16_t port);
std::uint16_t TavoEvtSockPort(Handle listener);
// *connection 0 when no client came: at once by default, else after
// waiting up to wait_ms for one (a client is taken as soon as it comes).
std::uint32_t TavoEvtSockAccept(Handle listener, Handle* connection, std::uint32_t wait_ms = 0);
// Connects to the port of the endpoint name on server; 0x70000001 for a
// name that stands for none.
std::uint32_t TavoEvtSockConnect(Handle* connection, const char* server, const char* endpoint);
std::uint32_t TavoEvtSockConnectPort(Handle* connection, const char* server, std::uint16_t port);
std::uint32_t TavoEvtSockSend(Handle connection, const void* data, std::uint32_t size);
// Between 1 and size bytes; *received 0 when the peer closed.
std::uint32_t TavoEvtSockRecv(Handle connection, void* data, std::uint32_t size, std::uint32_t* received);
std::uint32_t TavoEvtSockClose(Handle connection);
// Ends a connection from another thread: its owner's sends and receives
// (the credential's too) return at once. The owner still closes it.
std::uint32_t TavoEvtSockShutdown(Handle connection);
// Server side: authenticates an accepted connection (done by the first
// receive too) and gives the user its credential proves.
std::uint32_t TavoEvtSockPeerUser(Handle connection, std::string* user);
// Answers discovery broadcasts with this machine's name until stop.
std::uint32_t TavoEvtSockUDPAck(std::stop_token stop, std::uint16_t port = 0);
// Broadcasts a discovery (to address, default the broadcast address) and
// collects up to count answers within wait_ms.
std::uint32_t TavoEvtSockUDPBroad(std::uint8_t* answers, std::uint32_t count, std::uint16_t port = 0,
                                  std::uint32_t address_be = 0xFFFFFFFFu, std::uint32_t wait_ms = 1000);

// Send and receive time-out of connections.
inline constexpr std::uint32_t kIoTimeoutMs = 60000;
inline constexpr std::uint32_t kAuthTimeoutMs = 10000;

}  // namespace tvevsocket
