// The service database: one key per service under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services, read at every use so
// that a key restored or edited by hand counts at the next start. A key is a
// service when it has a DWORD value "Type" with an own- or share-process
// bit; other keys there (the share table, event sources, the "Bak<name>"
// settings backups of the suite's services) are not services.
//
// Values: "Type", "Start", "ErrorControl" (REG_DWORD), "ImagePath"
// (REG_EXPAND_SZ), "DisplayName", "ObjectName", "Group" (REG_SZ),
// "DependOnService", "DependOnGroup" (REG_MULTI_SZ), "DeleteFlag"
// (REG_DWORD 1 once the service is marked for delete).
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/service/service.h"

namespace hostd::scm {

using platform::DWORD;

struct StoredService {
  platform::ServiceConfig config;  // dependencies: services, then "+group"s
  bool delete_flag = false;
};

// Upper-cased ASCII letters only: service names compare so.
std::string FoldName(const std::string& name);

// Every service, by folded name.
std::vector<StoredService> LoadAllServices();
// ERROR_SERVICE_DOES_NOT_EXIST when there is no such service.
DWORD LoadService(const std::string& name, StoredService* out);
// Creates or rewrites the service's key.
DWORD WriteService(const StoredService& service);
DWORD SetDeleteFlag(const std::string& name);
DWORD RemoveService(const std::string& name);

}  // namespace hostd::scm
