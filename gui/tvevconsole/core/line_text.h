// What a line shows beside it, and the published names its condition can
// test: the names of the source box's kind (the first is always the exit
// value, which the server compares itself).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gui/tvevconsole/core/items.h"

namespace evconsole {

struct ConditionName {
  std::string name;  // CP932
  evdef::CompareKind kind = evdef::CompareKind::kText;
  std::vector<std::string> choices;
  std::uint32_t flags = 0;  // the published flags: kind in the low byte, attribute above
  std::int32_t limit = 0;   // the longest value, or the largest number; -1 none
  int NameKind() const { return int(flags & 0xFF); }
  std::uint32_t Attribute() const { return flags & 0xFF00; }
};

// The published names of a box kind and type (empty when unknown).
std::vector<ConditionName> ConditionNames(int kind, int type);
// The operator's text: "", "==", "!=", ">", "<", ">=", "<=".
const char* OperatorText(int op);
// The text a line shows: nothing when its text is off; its condition
// ("<name> <op> <value>"), its description or its occurrence count.
std::string LineText(const CLineItemProp& line, const CBoxItemProp& source);
// Whether the line's condition is complete: a name, an operator and a
// value that shows (the line is then drawn blue).
bool HasCompleteCondition(const CLineItemProp& line, const CBoxItemProp& source);

}  // namespace evconsole
