/*
 * Answers a rights lookup through TavSecurityCheck, passing both flags as 0 or 1 and handing the
 * result back unchanged.
 */
#include "opsvc/api/tvsec_rights.h"

#include <cstdint>

#include "seclib/sec/tvsec.h"

namespace opsvc::api {

int TvsecRightsLookup::Check(const std::string& server, bool is_group, const std::string& name,
                             const char* queue, DWORD* rights) {
  std::uint32_t word = 0;
  int r = TavSecurityCheck(nullptr, server.c_str(), running_machine_ ? 1 : 0, is_group ? 1 : 0,
                           name.c_str(), queue, &word);
  // The caller's word stays untouched on any result but 1.
  if (r == 1) *rights = word;
  return r;
}

}  // namespace opsvc::api
