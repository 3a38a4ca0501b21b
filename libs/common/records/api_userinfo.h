// Bodies of the user-information requests of the API protocol: GETUSERINFO
// (0x6002B) asks for the rights of a user or group on a server or one of its
// job queues, and for a user's business-menu settings; its answer is the
// first 308 bytes of tagTAV_USERDATA, the body of SETUSERINFO (0x6002C).
// Little-endian; texts CP932, NUL-terminated in their fields.
#pragma once

#include <cstddef>

#include "libs/common/records/fields.h"

namespace common {

// Bits of the first word: what is wanted (requests) or found (answers).
inline constexpr DWORD kUserInfoServerRights = 0x1;  // rights on the server
inline constexpr DWORD kUserInfoQueueRight = 0x2;    // right on the named queue
inline constexpr DWORD kUserInfoMenuFile = 0x10;     // menu file name
inline constexpr DWORD kUserInfoMenuEnv = 0x20;      // menu environment data
inline constexpr DWORD kUserInfoGroup = 0x10000000;  // the name is a group's

// GETUSERINFO request, 80 bytes.
//   0 u32 wanted  4 char[16] reference server  20 char[41] name
//  61 char[19] job queue name
struct TvapiGetUserInfoRequest {
  DWORD Wanted;
  char ServerName[16];
  char Name[41];
  char QueueName[19];
};
static_assert(sizeof(TvapiGetUserInfoRequest) == 80);
static_assert(offsetof(TvapiGetUserInfoRequest, ServerName) == 4);
static_assert(offsetof(TvapiGetUserInfoRequest, Name) == 20);
static_assert(offsetof(TvapiGetUserInfoRequest, QueueName) == 61);

// ENUMSECURITY (0x60041) request, 40 bytes: the users or groups with
// rights on the server or one of its job queues.
//   0 u32 kind (0 the server's entries, 1 a job queue's)  4 u32 group (0
// users, 1 groups)  8 char[16] job queue name  24 char[16] reference server
struct TvapiEnumSecurityRequest {
  DWORD Kind;
  DWORD Group;
  char QueueName[16];
  char ServerName[16];
};
static_assert(sizeof(TvapiEnumSecurityRequest) == 40);
static_assert(offsetof(TvapiEnumSecurityRequest, Group) == 4);
static_assert(offsetof(TvapiEnumSecurityRequest, QueueName) == 8);
static_assert(offsetof(TvapiEnumSecurityRequest, ServerName) == 24);

// tagTAV_USERDATA, 384 bytes; GETUSERINFO answers its first 308.
//   0 u32 what  4 u32 rights word  8 char[260] menu file  268 40 bytes menu
// environment data  308 char[16] reference server  324 char[41] name
// 365 char[19] job queue name
struct tagTAV_USERDATA {
  DWORD What;
  DWORD Rights;
  char MenuFile[260];
  BYTE MenuEnv[40];
  char ServerName[16];
  char Name[41];
  char QueueName[19];
};
inline constexpr std::size_t kUserDataSize = 384;
inline constexpr std::size_t kUserInfoAnswerSize = 308;
static_assert(sizeof(tagTAV_USERDATA) == kUserDataSize);
static_assert(offsetof(tagTAV_USERDATA, Rights) == 4);
static_assert(offsetof(tagTAV_USERDATA, MenuFile) == 8);
static_assert(offsetof(tagTAV_USERDATA, MenuEnv) == 268);
static_assert(offsetof(tagTAV_USERDATA, ServerName) == kUserInfoAnswerSize);
static_assert(offsetof(tagTAV_USERDATA, Name) == 324);
static_assert(offsetof(tagTAV_USERDATA, QueueName) == 365);

}  // namespace common
