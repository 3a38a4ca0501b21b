/*
 * Builds the text beside a line and decides whether its condition is complete. Both LineText and
 * HasCompleteCondition look the line's item up in the list ConditionNames makes for the source
 * box, then decode the compare value by that name's kind. The box passed must therefore be the one
 * the line leaves.
 */
#include "gui/tvevconsole/core/line_text.h"

#include <algorithm>
#include <span>

#include "libs/common/evdef/box_properties.h"
#include "platform/text/text.h"

namespace evconsole {

std::vector<ConditionName> ConditionNames(int kind, int type) {
  std::vector<ConditionName> out;
  for (const evbox::PublishedName& n : evbox::PublishedNames(kind == evdef::kEventBox, type)) {
    ConditionName c;
    c.name = n.name;
    c.flags = n.flags;
    c.limit = n.limit;
    const std::uint32_t attr = n.flags & evbox::kAttrMask;
    // A choice is recognised by the low byte and wins over the attribute; a name matching none of
    // these tests stays kText.
    if ((n.flags & 0xFF) == evbox::kKindChoice) {
      c.kind = evdef::CompareKind::kChoice;
      for (const char* v : n.values) c.choices.push_back(v);
    } else if (attr == evbox::kAttrSecret) {
      c.kind = evdef::CompareKind::kSecret;
    } else if (attr == evbox::kAttrNumber) {
      c.kind = evdef::CompareKind::kNumber;
    }
    out.push_back(std::move(c));
  }
  return out;
}

const char* OperatorText(int op) {
  static const char* const kOps[] = {"", "==", "!=", ">", "<", ">=", "<="};
  return op >= 0 && op <= 6 ? kOps[op] : "";
}

bool HasCompleteCondition(const CLineItemProp& line, const CBoxItemProp& source) {
  if (line.def.item <= 0 || line.def.op <= 0) return false;
  const std::vector<ConditionName> names = ConditionNames(source.def.kind, source.def.type);
  if (std::size_t(line.def.item) > names.size()) return false;
  // Items count from 1, with 0 or less meaning no name, so item 1 is names[0]. The order of
  // ConditionNames must not change, or saved lines would test another name.
  const ConditionName& n = names[std::size_t(line.def.item - 1)];
  return !evdef::DecodeCompare(n.kind, line.def.compare, line.def.entry_base, n.choices).empty();
}

std::string LineText(const CLineItemProp& line, const CBoxItemProp& source) {
  if (!line.def.text_on) return "";
  switch (line.def.text_kind) {
    case 1: return line.def.description;
    case 2: return "発生カウント = " + std::to_string(line.count);
    default: {
      // "(name op "value")", the value cut to 30 bytes; a line without a
      // name shows only the spaces and the quotes.
      const std::vector<ConditionName> names = ConditionNames(source.def.kind, source.def.type);
      const ConditionName* n = line.def.item > 0 && std::size_t(line.def.item) <= names.size()
                                   ? &names[std::size_t(line.def.item - 1)]
                                   : nullptr;
      std::string value;
      if (n) {
        value = evdef::DecodeCompare(n->kind, line.def.compare, line.def.entry_base, n->choices);
        // A secret shows only asterisks, one per byte; the cut below leaves at most 30 of them.
        if (n->kind == evdef::CompareKind::kSecret) value.assign(std::min<std::size_t>(value.size(), 255), '*');
      }
      // Name X, operator 1 and value 5 give (X == "5").
      return "(" + (n ? n->name : std::string()) + " " + OperatorText(line.def.op) + " \"" +
             std::string(platform::CutToBytes(value, 30)) + "\")";
    }
  }
}

}  // namespace evconsole
