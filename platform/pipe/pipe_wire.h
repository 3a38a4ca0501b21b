// The records a client and the server's acceptor exchange on a new pipe
// connection before the pipe's own data flows. Little-endian.
//
// Hello, client to server (276 bytes, one message or 276 stream bytes):
//   0  u32 magic "TVPH"
//   4  u16 version (1)
//   6  u16 kind: 1 open, 2 wait for a free instance, 3 probe (liveness)
//   8  u32 client access bits (kPipeAccessRead/Write)
//  12  u32 flags: bit 0 = an identity follows (only honoured from root)
//  16  u32 length of the user name (0 to 128)
//  20  128 bytes user name the connection acts for (hostd only)
// 148  128 bytes remote machine name of that user, NUL-padded
//
// Verdict, server to client (16 bytes):
//   0  u32 magic "TVPR"
//   4  u32 status: 0 connected / instance free, 231 busy, 5 refused,
//      997 waiting (a wait request; a second verdict with 0 follows when an
//      instance is free)
//   8  u32 the pipe's default time-out in ms
//  12  u32 pipe type flags (PIPE_TYPE_MESSAGE when message type)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::pipewire {

inline constexpr std::uint32_t kHelloMagic = 0x48505654;    // "TVPH"
inline constexpr std::uint32_t kVerdictMagic = 0x52505654;  // "TVPR"
inline constexpr std::uint16_t kVersion = 1;

inline constexpr std::uint16_t kKindOpen = 1;
inline constexpr std::uint16_t kKindWait = 2;
inline constexpr std::uint16_t kKindProbe = 3;

inline constexpr std::uint32_t kFlagIdentity = 1;
inline constexpr std::size_t kUserField = 128;
inline constexpr std::size_t kHostField = 128;

inline constexpr std::size_t kHelloSize = 276;
inline constexpr std::size_t kHelloMagicOff = 0;
inline constexpr std::size_t kHelloVersionOff = 4;
inline constexpr std::size_t kHelloKindOff = 6;
inline constexpr std::size_t kHelloAccessOff = 8;
inline constexpr std::size_t kHelloFlagsOff = 12;
inline constexpr std::size_t kHelloUserLenOff = 16;
inline constexpr std::size_t kHelloUserOff = 20;
inline constexpr std::size_t kHelloHostOff = 148;
static_assert(kHelloUserOff + kUserField == kHelloHostOff);
static_assert(kHelloHostOff + kHostField == kHelloSize);

inline constexpr std::size_t kVerdictSize = 16;
inline constexpr std::size_t kVerdictMagicOff = 0;
inline constexpr std::size_t kVerdictStatusOff = 4;
inline constexpr std::size_t kVerdictTimeoutOff = 8;
inline constexpr std::size_t kVerdictTypeOff = 12;
static_assert(kVerdictTypeOff + 4 == kVerdictSize);

inline void Put32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline void Put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint16_t Get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace platform::pipewire
