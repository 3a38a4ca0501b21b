// The schedule pipe's framing and its session records, as a client opens
// and ends a session on tvschsvc. Little-endian.
//
// Request header tagTVSS_HEADER:    0 i32 record id   4 i32 data size
// Reply header tagTVSS_ANSHEADER:   0 i32 record id   4 i32 data size
//                                   8 i32 error code
// A request is its header followed by its data, written as one message;
// the client reads a reply's header and then its data.
//
// TVSS_RECID_CONNECT (5002): data = five NUL-terminated CP932 texts one
//   after another: user name, server name, workstation (computer) name,
//   client kind, client version ("07.20").
// Reply 5003: data size 10, error = the check result (1 accepted; 0 the
//   rights check refused its arguments; 11 client version not accepted; 12
//   another schedule manager holds a session); data: u32 rights word, then
//   the service's version text with its NUL (6 bytes).
// TVSS_RECID_DISCONNECT (5004): no data; reply 5005 header only.
#pragma once

#include <cstddef>

#include "libs/common/records/fields.h"

namespace common {

struct TVSS_HEADER {
  LONG RecordId;
  LONG DataSize;
};
struct TVSS_ANSHEADER {
  LONG RecordId;
  LONG DataSize;
  LONG Error;
};
static_assert(sizeof(TVSS_HEADER) == 8);
static_assert(sizeof(TVSS_ANSHEADER) == 12);
static_assert(offsetof(TVSS_ANSHEADER, Error) == 8);

inline constexpr LONG TVSS_RECID_SECURITY_CHECK = 5000;
inline constexpr LONG TVSS_RECID_CONNECT = 5002;
inline constexpr LONG TVSS_RECID_CONNECT_REPLY = 5003;
inline constexpr LONG TVSS_RECID_DISCONNECT = 5004;
inline constexpr LONG TVSS_RECID_DISCONNECT_REPLY = 5005;

inline constexpr std::size_t kTvssConnectReplyDataSize = 10;
inline constexpr LONG kTvssConnectAccepted = 1;
inline constexpr LONG kTvssConnectRefused = 0;
inline constexpr LONG kTvssConnectBadVersion = 11;
inline constexpr LONG kTvssConnectBusy = 12;

}  // namespace common
