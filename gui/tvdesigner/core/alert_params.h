// The alert job ("TVALERT"): its parameter text "/M " (to the management
// console), "/P " (to the pager), the level "/I ", "/W " or "/E ", then the
// message in double quotes; its end rule is fixed (only exit code 0 is a
// normal end). The same fields describe an alert sent as a recovery job.
#pragma once

#include <string>

#include "libs/common/jobnet/jobnet_model.h"

namespace designer {

struct AlertForm {
  std::string name;     // default "ｱﾗｰﾄ送信"
  std::string message;  // at most 128 characters, no double quotes
  int level = 0;        // 0 information, 1 warning, 2 error
  bool console = false, pager = false;
  std::string que;
};

AlertForm AlertFormFromParameters(const std::string& name, const std::string& para, const std::string& que);
// The parameter text; empty when there is no message (message 92).
std::string BuildAlertParameters(const AlertForm& f);
// 0 stored into the box (its fixed end rule too), or 92.
int StoreAlertBox(const AlertForm& f, jobnet::BoxRecord* r);
// 0 stored into a recovery job, or 92.
int StoreAlertRecovery(const AlertForm& f, jobnet::BoxExtension* e);

}  // namespace designer
