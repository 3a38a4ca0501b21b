// GETUSERINFO: the rights of a user or group on a server or a job queue.
// An ordinary caller may ask only for its own rights; the service account
// and holders of the Control right may ask for anyone's. The menu settings
// bits (0x10, 0x20) are answered as not set.
#pragma once

#include <string>

#include "services/tvopsvc/api/manager.h"

namespace opsvc::api {

// Security settings right of the rights word.
inline constexpr DWORD kRightControl = 0x100;

// The rights library's check: 1 with *rights set, any other value when the
// rights cannot be determined. queue is null for the server's rights.
class RightsLookup {
 public:
  virtual ~RightsLookup() = default;
  virtual int Check(const std::string& server, bool is_group, const std::string& name, const char* queue,
                    DWORD* rights) = 0;
};

// Users' rights on the server from the API server's RightsSource; groups
// and queues are not known to it (0).
class SourceRightsLookup : public RightsLookup {
 public:
  explicit SourceRightsLookup(RightsSource* source) : source_(source) {}
  int Check(const std::string& server, bool is_group, const std::string& name, const char* queue,
            DWORD* rights) override;

 private:
  RightsSource* source_;
};

// Installs GETUSERINFO. lookup is not owned and must outlive the server;
// null takes the server's RightsSource. product_key: the registry path of
// the product ("" reads it from the product information).
void InstallUserInfoHandlers(TvapiManagerEx& manager, RightsLookup* lookup = nullptr, std::string product_key = {});

}  // namespace opsvc::api
