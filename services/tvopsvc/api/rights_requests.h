// The user, rights and audit requests over the rights library and the user
// caches: SETUSERINFO, DELUSERINFO, ENUMUSER, ENUMGROUP, ENUMSECURITY,
// GETAUDIT, SETAUDIT, and the job-daemon launch list (ENUMDMUSER,
// ADDDMUSER, DELDMUSER, CHECKDMUSER) with REFRESHTVUSR.
//
// Who may change what is decided from the authenticated caller: a change
// of rights, of the audit switch or of the launch list needs an
// administrator (the service account or the Control right); a user's menu
// settings may be changed by that user or by an administrator.
#pragma once

#include <string>

#include "services/tvopsvc/api/handler_common.h"

namespace opsvc::api {

struct RightsRequestsCore {
  std::string product_key;   // registry path of the product (TAVOPANEL below it)
  std::string machine_name;  // this machine, for the audit switch
  bool running_machine = false;
  AuditSink audit;
};

void InstallRightsRequestHandlers(TvapiManagerEx& manager, RightsRequestsCore core);

}  // namespace opsvc::api
