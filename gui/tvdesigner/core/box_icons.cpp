/*
 * Chooses a box's icon in steps: the kind decides for events and branches, then the command name,
 * compared without regard to case, and for the service-control command also its parameters.
 * ClassifyServiceCommand turns those parameters into an index that BuiltInIcon looks up in its own
 * table, so the two tables must keep the same order.
 */
#include "gui/tvdesigner/core/box_icons.h"

#include <strings.h>

#include "gui/tvdesigner/core/service_control.h"

namespace designer {

int ClassifyServiceCommand(const std::string& para) {
  static const char* const kOperations[] = {"start",  "stop", "pause",  "continue", "reboot",
                                            "status", "auto", "manual", "disable"};
  for (std::string word : SplitParameters(para)) {
    // Blanks and double quotes around the word do not count.
    const auto first = word.find_first_not_of(" \t\"");
    if (first == std::string::npos) continue;
    word = word.substr(first, word.find_last_not_of(" \t\"") - first + 1);
    // The length test comes first so that the three characters can be read. A word such as
    // "/C:stop" passes and gives 1; a bare "-c:" passes too but names no operation, and the search
    // goes on.
    if (word.size() < 3 || (word[0] != '-' && word[0] != '/') || (word[1] != 'C' && word[1] != 'c') || word[2] != ':') {
      continue;
    }
    for (int i = 0; i < 9; ++i) {
      if (strcasecmp(word.c_str() + 3, kOperations[i]) == 0) return i;
    }
  }
  return 0;
}

int BuiltInIcon(const jobnet::BoxRecord& r, bool backupMenu) {
  const std::uint32_t kind = r.Kind();
  if (kind == jobnet::kKindEventSend) return kIconEventSend;
  if (kind == jobnet::kKindEventReceive) return kIconEventReceive;
  if (kind == jobnet::kKindBranch) return kIconNone;
  auto is = [&r](const char* name) { return strcasecmp(r.exec.c_str(), name) == 0; };
  if (is("FIND")) return kIconFind;
  if (is("tvmailer")) return kIconMail;
  if (is("tvalert")) return kIconAlert;
  if (is("tvsvcctl2")) {
    static const int kByOperation[] = {kIconServiceStart,    kIconServiceStop,   kIconServicePause,
                                       kIconServiceContinue, kIconServiceReboot, kIconServiceStatus,
                                       kIconServiceAuto,     kIconServiceManual, kIconServiceDisable};
    return kByOperation[ClassifyServiceCommand(r.para)];
  }
  // With the backup menu off, both backup commands fall through to the general job icon.
  if (backupMenu && is("cabatch")) return kIconBackupBatch;
  if (backupMenu && is("ca_backup")) return kIconBackup;
  return kIconJob;
}

}  // namespace designer
