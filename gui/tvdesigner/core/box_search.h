// The box search of the layout display's search mode: each search command
// marks the boxes of one class (defined, being made, with a recovery job,
// of one kind) and unmarks the others; the view draws the marked boxes
// highlighted. A box that asks for a recovery job it does not have is
// marked by every search, so that it is never missed.
#pragma once

#include <string>
#include <vector>

#include "libs/common/jobnet/jobnet_model.h"

namespace designer {

// The search commands of the box pop-up menu, in its order.
enum BoxSearchCommand : int {
  kSearchClear = 1534,
  kSearchDefined = 1535,
  kSearchUndefined = 1536,
  kSearchRecovery = 1537,
  kSearchJob = 1538,
  kSearchEventSend = 1539,
  kSearchEventReceive = 1540,
  kSearchBranch = 1541,
  kSearchFind = 1542,
  kSearchFrom = 1543,
  kSearchTo = 1544,
};

// Whether the box belongs to the command's class.
bool MatchesSearch(const jobnet::BoxRecord& record, int command);

// Marks, one per slot, after the command ran over `marks` (resized to the
// net); dashed boxes keep theirs. The number of boxes the command marked
// (for the clear command: the boxes of the net).
int RunBoxSearch(const jobnet::JobNetModel& model, int command, std::vector<char>* marks);

// The status text after the command: "現在 n 個のジョブボックスが登録されて
// います。" for the clear command, else the class's label, the count and
// "個みつかりました。" (UTF-8).
std::string BoxSearchStatus(int command, int count);

}  // namespace designer
