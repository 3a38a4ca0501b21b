// TAV_CLIENT_ELEM, the record of the operation service's client pipes
// (tavoCLN and the older tavlk, tvlk, tavoenv, mnu), as far as the console
// commands' library speaks it: the 12-byte header, the hello and the rights
// query on an open pipe. Little-endian; texts CP932, NUL-terminated in their
// fields; bodies zero-filled before they are built.
//
// Header:  0 u32 record id   4 i32 count or status   8 u32 body length
//         12 body (up to 32000 bytes)
// A request is written as one message; the service answers each request
// with one reply message of the connection's reply size (4012 bytes unless
// the hello fixed another), header fields it does not set keeping the
// request's values.
//
// Hello body (id 1, reply 256 with the caller's permission word as count):
//   0 char[6] client version ("07.20")   6 char[16] server name
//  22 char[41] user name                63 char[16] computer name
//  79 char[6] program tag
// The service takes the caller from the pipe's peer, not from the user
// field; a user field naming anybody else is refused.
//
// Rights query body (id 69, TAVO_COM_SECURITYCHECK; reply 325): the service
// turns it into the rights lookup GETUSERINFO (kind word 1, or 2 with a
// queue name; bit 0x10000000 for a group) and answers, on success, count 0,
// body length 0, body word 0 = the rights word of the name on the server;
// on failure the result reply 259 (count -1, body length 8: code, detail).
//   0 u32 0   4 u32 rights mask the caller wants (not read by the service)
//   8 u32 0  12 u32 0
//  16 char[16] reference server (whose rights store is consulted)
//  32 u32 group flag (1: the name is a group's)
//  36 char[41] user or group name
//  77 char[19] job queue name (empty: the server's rights)
//  96 end
#pragma once

#include <cstddef>

#include "common/records/fields.h"

namespace common {

inline constexpr std::size_t kClientHeaderSize = 12;
inline constexpr std::size_t kClientBodyMax = 32000;
inline constexpr std::size_t kClientRecordMax = kClientHeaderSize + kClientBodyMax;  // 32012
inline constexpr std::size_t kClientReplySize = 4012;  // default reply size

// Record ids used here.
inline constexpr DWORD TVLK_RECID_COM_NAME = 1;
inline constexpr DWORD TVLK_RECID_RSP_NAME = 256;
inline constexpr DWORD TVLK_RECID_RSP_RESULT = 259;
inline constexpr DWORD TAVO_COM_SECURITYCHECK = 69;
inline constexpr DWORD TAVO_RSP_SECURITYCHECK = 256 + TAVO_COM_SECURITYCHECK;  // 325
inline constexpr DWORD TVLK_RECID_COM_DISCON = 0xFFFFFFFFu;
// Hello refusals (also carried as the reply id).
inline constexpr DWORD kClientHelloRefused = 0xFFFF0100u;
inline constexpr DWORD kClientVersionRefused = 0xFFFF0101u;

// The version text clients of this release send.
inline constexpr char kClientVersion[] = "07.20";

struct TAV_CLIENT_HEADER {
  DWORD RecordId;
  LONG Count;
  DWORD BodyLength;
};
static_assert(sizeof(TAV_CLIENT_HEADER) == kClientHeaderSize);
static_assert(offsetof(TAV_CLIENT_HEADER, Count) == 4);
static_assert(offsetof(TAV_CLIENT_HEADER, BodyLength) == 8);

struct TAV_CLIENT_HELLO {
  char Version[6];
  char ServerName[16];
  char UserName[41];
  char ComputerName[16];
  char ProgramTag[6];
};
inline constexpr std::size_t kClientHelloSize = 85;
static_assert(sizeof(TAV_CLIENT_HELLO) == kClientHelloSize);
static_assert(offsetof(TAV_CLIENT_HELLO, ServerName) == 6);
static_assert(offsetof(TAV_CLIENT_HELLO, UserName) == 22);
static_assert(offsetof(TAV_CLIENT_HELLO, ComputerName) == 63);
static_assert(offsetof(TAV_CLIENT_HELLO, ProgramTag) == 79);

struct TAV_CLIENT_SECURITYCHECK {
  DWORD Reserved0;
  DWORD WantedRights;
  DWORD Reserved8;
  DWORD Reserved12;
  char ServerName[16];
  DWORD GroupFlag;
  char Name[41];
  char QueueName[19];
};
inline constexpr std::size_t kClientSecurityCheckSize = 96;
static_assert(sizeof(TAV_CLIENT_SECURITYCHECK) == kClientSecurityCheckSize);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, WantedRights) == 4);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, ServerName) == 16);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, GroupFlag) == 32);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, Name) == 36);
static_assert(offsetof(TAV_CLIENT_SECURITYCHECK, QueueName) == 77);

}  // namespace common
