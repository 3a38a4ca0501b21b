// The by-name entry points of tvevsocket (tvevsocket_exports.h).
#include "libs/tvevsocket/tvevsocket_exports.h"

#include "libs/tvevsocket/tvevsocket.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// from a library built with hidden symbols.
#define TVEVSOCKET_EXPORT extern "C" __attribute__((visibility("default")))

// The namespace qualifier matters in these wrappers: without it the call would find the wrapper
// itself and recurse.
TVEVSOCKET_EXPORT std::uint32_t TavoEvtSockInit() { return tvevsocket::TavoEvtSockInit(); }
TVEVSOCKET_EXPORT std::uint32_t TavoEvtSockExit() { return tvevsocket::TavoEvtSockExit(); }
TVEVSOCKET_EXPORT std::uint32_t TavoEvtSockConnect(std::uint32_t* connection, const char* server,
                                                   const char* endpoint) {
  return tvevsocket::TavoEvtSockConnect(connection, server, endpoint);
}
TVEVSOCKET_EXPORT std::uint32_t TavoEvtSockClose(std::uint32_t connection) {
  return tvevsocket::TavoEvtSockClose(connection);
}
TVEVSOCKET_EXPORT std::uint32_t TavoEvtSockSend(std::uint32_t connection, const void* data, std::uint32_t size) {
  return tvevsocket::TavoEvtSockSend(connection, data, size);
}
TVEVSOCKET_EXPORT std::uint32_t TavoEvtSockRecv(std::uint32_t connection, void* data, std::uint32_t size,
                                                std::uint32_t* received) {
  return tvevsocket::TavoEvtSockRecv(connection, data, size, received);
}
// Port, address and wait take the C++ defaults: port 0, the broadcast address and 1000 ms. The
// buffer must hold count * 20 bytes.
TVEVSOCKET_EXPORT std::uint32_t TavoEvtSockUDPBroad(std::uint8_t* answers, std::uint32_t count) {
  return tvevsocket::TavoEvtSockUDPBroad(answers, count);
}
