/*
 * Asks TavSecurityCheck for a rights word and fits its result to what the API server's callers
 * expect. In every method the word lands in a local first and reaches *rights only on result 1, so
 * a failed check leaves the caller's value alone. TvsecRights reduces other results to false,
 * while the lookups return them unchanged.
 */
#include "services/tvopsvc/api/tvsec_rights.h"

#include <cstdint>

#include "libs/tvsec/tvsec.h"

namespace opsvc::api {

bool TvsecRights::Check(const std::string& server, const std::string& user, DWORD* rights) {
  std::uint32_t word = 0;
  if (TavSecurityCheck(nullptr, server.c_str(), cache_flag_, 0, user.c_str(), nullptr, &word) != 1) return false;
  *rights = word;
  return true;
}

bool TvsecRights::CheckQueue(const std::string& server, const std::string& user, const std::string& queue,
                             DWORD* rights) {
  std::uint32_t word = 0;
  // c_str() is never null, so an empty queue still goes out as a queue name.
  if (TavSecurityCheck(nullptr, server.c_str(), cache_flag_, 0, user.c_str(), queue.c_str(), &word) != 1) return false;
  *rights = word;
  return true;
}

int TvsecRightsLookup::Check(const std::string& server, bool is_group, const std::string& name, const char* queue,
                             DWORD* rights) {
  std::uint32_t word = 0;
  int r = TavSecurityCheck(nullptr, server.c_str(), cache_flag_, is_group ? 1 : 0, name.c_str(), queue, &word);
  if (r == 1) *rights = word;
  return r;
}

int TvsecLookup::Check(const std::string& server, bool is_group, const std::string& name, const char* queue,
                       DWORD* rights) {
  std::uint32_t word = 0;
  int r = TavSecurityCheck(nullptr, server.c_str(), cache_flag_, is_group ? 1 : 0, name.c_str(), queue, &word);
  if (r == 1) *rights = word;
  return r;
}

}  // namespace opsvc::api
