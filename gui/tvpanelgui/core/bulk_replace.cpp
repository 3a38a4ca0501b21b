/*
 * Changes a text field across the items of a menu, in place. RunBulkChange calls RunOne once for a
 * single field, or for fields 0 to 7 in turn for kAll. RunOne settles every refusal before it
 * touches an item, then builds each new text, puts the item's number in for "$NUM" and cuts the
 * result to the field's width from kInfo.
 */
#include "gui/tvpanelgui/core/bulk_replace.h"

#include <cctype>
#include <vector>

#include "platform/text/text.h"

namespace panel {
namespace {

// Indexed by the BulkField value, so the rows must keep the enum's order. The width of 0 in the
// last row is not used for cutting, as kAll is split into single fields before RunOne.
constexpr BulkFieldInfo kInfo[] = {
    {"業務名", 80, 80, 162},        {"ｼﾞｮﾌﾞ名", 255, 255, 512},        {"ﾊﾟﾗﾒｰﾀ", 255, 255, 512},
    {"実行ﾃﾞｨﾚｸﾄﾘ", 255, 255, 512}, {"ｼﾞｮﾌﾞｷｭｰ名", 15, 15, 32},        {"ｼﾞｮﾌﾞ説明", 80, 80, 162},
    {"ｱｲｺﾝﾌｧｲﾙ名", 255, 255, 512},  {"標準出力ﾌｧｲﾙ名", 255, 255, 512}, {"全項目", 0, 255, 512},
};

std::string& FieldOf(menufile::MenuItem& m, BulkField f) {
  switch (f) {
    case BulkField::kCaption: return m.caption;
    case BulkField::kProgram: return m.program;
    case BulkField::kParameters: return m.parameters;
    case BulkField::kFolder: return m.folder;
    case BulkField::kQueue: return m.queue;
    case BulkField::kDescription: return m.description;
    case BulkField::kIconFile: return m.icon_file;
    // Stands for kOutputFile; kAll would land here too, so it must be split up before the call.
    default: return m.output_file;
  }
}

bool NumAt(const std::string& s, std::size_t i) {
  static const char kNum[] = "$NUM";
  // Needs i <= s.size(), or the unsigned subtraction wraps round.
  if (s.size() - i < 4) return false;
  for (int k = 0; k < 4; ++k)
    if (std::toupper(static_cast<unsigned char>(s[i + k])) != kNum[k]) return false;
  return true;
}

BulkOutcome RunOne(menufile::Menu& menu, BulkField field, BulkMode mode, const std::string& before,
                   const std::string& after) {
  const std::size_t width = BulkInfo(field).width;
  if (mode == BulkMode::kDelete) {
    if (field == BulkField::kCaption) return BulkOutcome::kCaptionKept;
    if (field == BulkField::kProgram) return BulkOutcome::kProgramKept;
  }
  if (mode == BulkMode::kReplacePart && (before.empty() || after.empty())) return BulkOutcome::kEmptyText;
  if (mode == BulkMode::kReplaceWhole && after.empty()) return BulkOutcome::kEmptyText;
  int n = 0;
  for (menufile::MenuItem& item : menu.items) {
    ++n;
    std::string& text = FieldOf(item, field);
    if (mode == BulkMode::kDelete) {
      text.clear();
      continue;
    }
    std::string result;
    if (mode == BulkMode::kReplacePart) {
      if (text.size() < before.size()) continue;
      for (std::size_t i = 0; i < text.size();) {
        // The scan goes on behind the replaced piece and never looks at inserted text again: "aa"
        // to "b" turns "aaa" into "ba". An empty search text would match without advancing i,
        // which the check at the top rules out.
        if (text.compare(i, before.size(), before) == 0) {
          result += after;
          i += before.size();
        } else {
          result += text[i++];
        }
      }
      // The cut comes before the numbering, so a "$NUM" that the width cuts through is no longer
      // expanded. The second cut below is still needed, as a number of five digits is longer than
      // "$NUM".
      result = std::string(platform::CutToBytes(result, width));
      result = ReplaceNum(result, n);
    } else {
      result = ReplaceNum(after, n);
    }
    // Cut to what the field holds, never through a double-byte character.
    text = std::string(platform::CutToBytes(result, width));
  }
  return BulkOutcome::kDone;
}

}  // namespace

const BulkFieldInfo& BulkInfo(BulkField field) { return kInfo[static_cast<int>(field)]; }

std::string ReplaceNum(const std::string& whole, int n) {
  const std::string text(platform::CutToBytes(whole, 512));
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (NumAt(text, i)) {
      // With n = 12, "A$num-1" becomes "A12-1".
      out += std::to_string(n);
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

BulkOutcome RunBulkChange(menufile::Menu& menu, BulkField field, BulkMode mode, const std::string& before,
                          const std::string& after, std::vector<BulkField>* done) {
  if (field != BulkField::kAll) {
    const BulkOutcome o = RunOne(menu, field, mode, before, after);
    if (o == BulkOutcome::kDone && done) done->push_back(field);
    return o;
  }
  if (mode != BulkMode::kReplacePart) return BulkOutcome::kAllNeedsPart;
  for (int f = 0; f < 8; ++f) {
    const BulkOutcome o = RunOne(menu, static_cast<BulkField>(f), mode, before, after);
    // In this mode an empty text is the one refusal, and it is the same for each field, so it
    // comes at the first one, before anything has changed.
    if (o != BulkOutcome::kDone) return o;
    if (done) done->push_back(static_cast<BulkField>(f));
  }
  if (done) done->push_back(BulkField::kAll);
  return BulkOutcome::kDone;
}

}  // namespace panel
