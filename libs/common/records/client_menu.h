// The menu records of the client pipe "mnu" (TAV_CLIENT_ELEM, header in
// client_pipe.h): a user's business menu file asked and set.
//
// Query (17, TVLK_RECID_COM_TPNINF), body:
//  44 char[41] the user whose assignment is asked
// Answer (273, TVLK_RECID_RSP_TPNINF), body of 344 bytes:
//   0 u32 kind: 0 the menu file and the settings follow, 1 only the
//         settings, 2 only the menu file
//   4 byte[40] the user's menu settings
//  85 char[257] the menu file path
// Set (18, TVLK_RECID_COM_TPNTBL), body:
//   0 char[41] user name   41 char[257] menu file path (network form)
// Answer 274 (TVLK_RECID_RSP_TPNTBL); a failure is the result reply 259.
#pragma once

#include <cstddef>

#include "libs/common/records/client_pipe.h"

namespace common {

inline constexpr DWORD TVLK_RECID_COM_TPNINF = 17;
inline constexpr DWORD TVLK_RECID_COM_TPNTBL = 18;
inline constexpr DWORD TVLK_RECID_RSP_TPNINF = 256 + TVLK_RECID_COM_TPNINF;  // 273
inline constexpr DWORD TVLK_RECID_RSP_TPNTBL = 256 + TVLK_RECID_COM_TPNTBL;  // 274

struct TAV_CLIENT_TPNINF {
  char Reserved[44];
  char UserName[41];
};
static_assert(sizeof(TAV_CLIENT_TPNINF) == 85);
static_assert(offsetof(TAV_CLIENT_TPNINF, UserName) == 44);

struct TAV_CLIENT_TPNINF_RSP {
  DWORD Kind;
  unsigned char Settings[40];
  char Reserved44[41];
  char MenuFile[257];
  char Pad[2];
};
inline constexpr std::size_t kClientTpnInfAnswerSize = 344;
static_assert(sizeof(TAV_CLIENT_TPNINF_RSP) == kClientTpnInfAnswerSize);
static_assert(offsetof(TAV_CLIENT_TPNINF_RSP, MenuFile) == 85);

struct TAV_CLIENT_TPNTBL {
  char UserName[41];
  char MenuFile[257];
};
static_assert(sizeof(TAV_CLIENT_TPNTBL) == 298);
static_assert(offsetof(TAV_CLIENT_TPNTBL, MenuFile) == 41);

}  // namespace common
