// The rights library (tvsec) behind GETUSERINFO: TavSecurityCheck for a
// user or group on a server or one of its queues, with the service's role
// flag.
#pragma once

#include "opsvc/api/userinfo.h"

namespace opsvc::api {

class TvsecRightsLookup : public RightsLookup {
 public:
  // running_machine: the service's role flag (1 when this machine is not
  // the configured server).
  explicit TvsecRightsLookup(bool running_machine) : running_machine_(running_machine) {}
  int Check(const std::string& server, bool is_group, const std::string& name, const char* queue,
            DWORD* rights) override;

 private:
  bool running_machine_;
};

}  // namespace opsvc::api
