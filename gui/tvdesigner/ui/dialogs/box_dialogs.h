// RunBoxDialog: the property dialog of a box, chosen by its kind, its
// command name and the frame's current box kind. It edits a copy of the
// record; 1 when the user confirmed (the record is then the new one),
// 0 when cancelled.
#pragma once

#include "libs/common/jobnet/jobnet_model.h"

class QWidget;

namespace platform::gui {
class Effects;
}

namespace designer {

struct BoxDialogContext {
  int currentKind = 0;  // the tool bar's box kind
  bool backupMenu = true;
  bool readOnly = false;
  const jobnet::JobNetModel* model = nullptr;  // for the connector numbers
  int slot = -1;                               // the box (-1: a new one)
  int maxJoinBox = 16;
};

// Which dialog a box gets: its resource number (131 normal job, 132 event
// receive, 133 event send, 136 branch, 138 string search, 143 connector,
// 10008 alert, 10009 mail, 30733 service control, 3005 cabatch, 3016
// ca_backup).
int BoxDialogFor(const jobnet::BoxRecord& record, const BoxDialogContext& context);

int RunBoxDialog(QWidget* owner, platform::gui::Effects& effects, const BoxDialogContext& context,
                 jobnet::BoxRecord* record);

}  // namespace designer
