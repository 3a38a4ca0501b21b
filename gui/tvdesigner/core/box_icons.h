// The built-in icon of a box, for boxes without an icon file of their own:
// chosen by the box's kind and command (event send and receive, string
// search, mail, alert, the service-control job by its operation, the two
// backup commands while their menu is on), the general job icon for any
// other box, none for a branch.
#pragma once

#include <string>

#include "libs/common/jobnet/jobnet_model.h"

namespace designer {

// The icons by their resource numbers.
enum BuiltInIconId : int {
  kIconNone = 0,
  kIconJob = 129,
  kIconAlert = 3002,
  kIconMail = 3003,
  kIconBackup = 3006,
  kIconServiceAuto = 3007,
  kIconServiceContinue = 3008,
  kIconServiceManual = 3009,
  kIconServiceDisable = 3010,
  kIconServicePause = 3011,
  kIconServiceReboot = 3012,
  kIconServiceStart = 3013,
  kIconServiceStatus = 3014,
  kIconBackupBatch = 3015,
  kIconServiceStop = 3016,
  kIconEventSend = 10005,
  kIconEventReceive = 10006,
  kIconFind = 10007,
};

// The operation a service-control job's parameters ask for: 0 start (also
// when none is named), 1 stop, 2 pause, 3 continue, 4 reboot, 5 status,
// 6 auto, 7 manual, 8 disable; the first word that names one decides.
int ClassifyServiceCommand(const std::string& para);

int BuiltInIcon(const jobnet::BoxRecord& record, bool backupMenu);

// True when the box's own icon image is to be shown (it has one that was
// readable); else its built-in icon is.
inline bool HasStoredIcon(const jobnet::BoxIcon& icon) {
  return icon.bitsLength > 0 && icon.bitsLength != jobnet::kIconUnreadable && !icon.bits.empty();
}

}  // namespace designer
