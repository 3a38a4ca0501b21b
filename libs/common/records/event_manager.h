// Wire records of the event manager protocol (endpoint "TavoEvtDrv").
// Framing: a 32-bit little-endian length N, then N bytes: the 92-byte header
// and the payload. The header's Length is informational; the payload length
// is always N - 92.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/common/records/fields.h"

namespace common {

struct SdsvcMsgHeader {  // tagSDSVC_MSGHEADER
  DWORD Code;
  DWORD Length;
  DWORD FileID;
  DWORD Result;  // requests 2, 6, 15, 102: MaxItem; replies: status
  char UserName[41];
  char ComputerName[16];
  char ServerName[19];
};
static_assert(sizeof(SdsvcMsgHeader) == 92);
static_assert(offsetof(SdsvcMsgHeader, UserName) == 16);
static_assert(offsetof(SdsvcMsgHeader, ComputerName) == 57);
static_assert(offsetof(SdsvcMsgHeader, ServerName) == 73);

struct EvRunRecord {  // requests 2, 50, 51
  char FileName[260];
  DWORD ByID;
  DWORD Resume;
};
static_assert(sizeof(EvRunRecord) == 268);

struct EvFileRecord {  // requests 15, 16
  char FileName[260];
  DWORD PlainFile;
};
static_assert(sizeof(EvFileRecord) == 264);

struct EvBoxRecord {  // requests 9, 10, 11
  DWORD BoxID;
  DWORD NextBoxID;
  DWORD LineID;
  DWORD reserved;
  BYTE Valid;
  BYTE reserved2[3];
};
static_assert(sizeof(EvBoxRecord) == 20);

struct EvDefinitionRecord {  // replies 113, 114, 115
  char FileName[260];
  DWORD FileID;
  DWORD FileStatus;
  DWORD FileTime;
  char EditUserName[41];
  char EditComputerName[19];
};
static_assert(sizeof(EvDefinitionRecord) == 332);
static_assert(offsetof(EvDefinitionRecord, EditUserName) == 272);
static_assert(offsetof(EvDefinitionRecord, EditComputerName) == 313);

struct EvBoxStateRecord {  // reply 108
  DWORD ItemID;
  DWORD ItemKind;
  DWORD ItemStatus;
  DWORD ItemCount;
  BYTE ItemFlag;
  BYTE reserved[3];
};
static_assert(sizeof(EvBoxStateRecord) == 20);

struct EvBoxChangeRecord {  // reply 111
  DWORD BoxID;
  DWORD reserved;
  DWORD BoxStatus;
  DWORD reserved2;
  BYTE Valid;
  BYTE reserved3[3];
};
static_assert(sizeof(EvBoxChangeRecord) == 20);

inline constexpr std::size_t kEvHeaderSize = sizeof(SdsvcMsgHeader);
// Largest message the server takes: a definition of 128 boxes and 9871
// lines stays far below it.
inline constexpr DWORD kEvMaxMessage = 64u * 1024u * 1024u;

enum class EvLengthCheck { kOk, kZero, kShort, kTooLong };

// Checks a length N from the wire before anything is allocated or copied:
// 0, shorter than a header, or longer than the limit (which also keeps
// N + 1 from wrapping) are refused.
inline EvLengthCheck CheckEvLength(DWORD n) {
  if (n == 0) return EvLengthCheck::kZero;
  if (n < kEvHeaderSize) return EvLengthCheck::kShort;
  if (n > kEvMaxMessage) return EvLengthCheck::kTooLong;
  return EvLengthCheck::kOk;
}

// Upload data block of request 15: N, a header, the text, one NUL. The text
// length N - 93, or false when N cannot hold the header and the NUL.
inline bool UploadTextLength(DWORD n, DWORD* text_length) {
  if (CheckEvLength(n) != EvLengthCheck::kOk || n < kEvHeaderSize + 1) return false;
  *text_length = n - static_cast<DWORD>(kEvHeaderSize) - 1;
  return true;
}

}  // namespace common
