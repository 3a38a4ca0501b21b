// Bulk change of one text field, or of every text field, of all items of
// the open menu: empty it, replace a string inside it, or replace it
// whole, "$NUM" (any case) standing for the item's number from 1. Bytes
// are compared as bytes, without regard to double-byte characters, as the
// menu's own dialog has always done (the tvpaneledit command keeps its own
// character-aware rule).
#pragma once

#include <string>

#include "libs/common/menufile/menu_file.h"

namespace panel {

// Field codes of the dialog's list, in its order; kAll is fields 0 to 7.
enum class BulkField { kCaption, kProgram, kParameters, kFolder, kQueue, kDescription, kIconFile, kOutputFile, kAll };
enum class BulkMode { kDelete = 0, kReplacePart = 1, kReplaceWhole = 2 };

struct BulkFieldInfo {
  const char* label;  // list text (UTF-8)
  std::size_t width;  // bytes the field holds after a change
  std::size_t before_limit, after_limit;
};
const BulkFieldInfo& BulkInfo(BulkField field);
inline constexpr const char* kBulkModeText[] = {"削除", "指定文字列置換", "全文字列置換"};

enum class BulkOutcome {
  kDone,          // status text 3020 for each field run
  kAllNeedsPart,  // "全項目" with another mode than 1: a message, nothing changed
  kCaptionKept,   // mode 0 on the caption: a message, nothing changed
  kProgramKept,   // mode 0 on the program
  kEmptyText,     // a needed text is empty: nothing changed, no message
};

// "$NUM" (any case) replaced by n; at most 512 bytes of text are handled.
std::string ReplaceNum(const std::string& text, int n);

// Runs the change over every item. fields_done receives the fields that
// were changed, in order (for their status texts).
BulkOutcome RunBulkChange(menufile::Menu& menu, BulkField field, BulkMode mode, const std::string& before,
                          const std::string& after, std::vector<BulkField>* fields_done = nullptr);

}  // namespace panel
