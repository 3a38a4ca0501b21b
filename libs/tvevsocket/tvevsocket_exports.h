// The functions of tvevsocket that programs loading it by name bind
// ("tvevsocket.dll" in the program's folder): plain C entry points over
// the socket functions of tvevsocket.h. TavoEvtSockUDPBroad fills answers
// with up to count 20-byte records (a server's computer name,
// NUL-terminated, in bytes 4 to 19) and returns their number.
#pragma once

#include <cstdint>
#include <iterator>

extern "C" {
std::uint32_t TavoEvtSockInit();
std::uint32_t TavoEvtSockExit();
std::uint32_t TavoEvtSockConnect(std::uint32_t* connection, const char* server, const char* endpoint);
std::uint32_t TavoEvtSockClose(std::uint32_t connection);
std::uint32_t TavoEvtSockSend(std::uint32_t connection, const void* data, std::uint32_t size);
std::uint32_t TavoEvtSockRecv(std::uint32_t connection, void* data, std::uint32_t size, std::uint32_t* received);
std::uint32_t TavoEvtSockUDPBroad(std::uint8_t* answers, std::uint32_t count);
}

namespace tvevsocket {

struct Exports {
  std::uint32_t (*TavoEvtSockInit)() = nullptr;
  std::uint32_t (*TavoEvtSockExit)() = nullptr;
  std::uint32_t (*TavoEvtSockConnect)(std::uint32_t*, const char*, const char*) = nullptr;
  std::uint32_t (*TavoEvtSockClose)(std::uint32_t) = nullptr;
  std::uint32_t (*TavoEvtSockSend)(std::uint32_t, const void*, std::uint32_t) = nullptr;
  std::uint32_t (*TavoEvtSockRecv)(std::uint32_t, void*, std::uint32_t, std::uint32_t*) = nullptr;
  std::uint32_t (*TavoEvtSockUDPBroad)(std::uint8_t*, std::uint32_t) = nullptr;
};
inline constexpr const char* kExportNames[] = {"TavoEvtSockInit",    "TavoEvtSockExit", "TavoEvtSockConnect",
                                               "TavoEvtSockClose",   "TavoEvtSockSend", "TavoEvtSockRecv",
                                               "TavoEvtSockUDPBroad"};
static_assert(sizeof(Exports) == sizeof(void*) * std::size(kExportNames));

}  // namespace tvevsocket
