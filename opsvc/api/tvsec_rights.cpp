#include "opsvc/api/tvsec_rights.h"

#include "seclib/sec/tvsec.h"

namespace opsvc::api {

bool TvsecRights::Check(const std::string& server, const std::string& user, DWORD* rights) {
  std::uint32_t word = 0;
  if (TavSecurityCheck(nullptr, server.c_str(), cache_flag_, 0, user.c_str(), nullptr, &word) != 1)
    return false;
  *rights = word;
  return true;
}

bool TvsecRights::CheckQueue(const std::string& server, const std::string& user,
                             const std::string& queue, DWORD* rights) {
  std::uint32_t word = 0;
  if (TavSecurityCheck(nullptr, server.c_str(), cache_flag_, 0, user.c_str(), queue.c_str(), &word) != 1)
    return false;
  *rights = word;
  return true;
}

}  // namespace opsvc::api
