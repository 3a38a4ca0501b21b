/*
 * Runs a search command over the slots of a net and words the result for the status line.
 * RunBoxSearch asks MatchesSearch about each placed box and keeps the answers in the caller's
 * marks, which last from one search to the next; BoxSearchStatus then takes the same command and
 * the count returned.
 */
#include "gui/tvdesigner/core/box_search.h"

#include <strings.h>

namespace designer {

namespace {

using jobnet::BoxRecord;

// A box is compared under a mask, so other bits in its kind, such as the recovery bits, do not
// disturb the match.
constexpr std::uint32_t kThree = jobnet::kKindEventSend | jobnet::kKindEventReceive | jobnet::kKindBranch;
constexpr std::uint32_t kFive = kThree | jobnet::kKindFrom | jobnet::kKindTo;
constexpr std::uint32_t kRecovery = jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined;

}  // namespace

bool MatchesSearch(const BoxRecord& r, int command) {
  // Asks for a recovery job without having one: every search finds it.
  if ((r.kind & kRecovery) == jobnet::kKindRecoveryRun) return true;
  const bool defined = !r.name.empty();
  switch (command) {
    case kSearchDefined: return defined;
    case kSearchUndefined: return !defined;
    case kSearchRecovery: return defined && (r.kind & kRecovery) == kRecovery;
    case kSearchJob: return defined && (r.kind & kFive) == 0;
    case kSearchEventSend: return defined && (r.kind & kThree) == jobnet::kKindEventSend;
    case kSearchEventReceive: return defined && (r.kind & kThree) == jobnet::kKindEventReceive;
    // Branches and connectors are found even without a name, unlike the job and event classes.
    case kSearchBranch: return (r.kind & kThree) == jobnet::kKindBranch;
    case kSearchFind: return defined && strcasecmp(r.exec.c_str(), "FIND") == 0 && (r.kind & kThree) == 0;
    case kSearchFrom: return (r.kind & kFive) == jobnet::kKindFrom;
    case kSearchTo: return (r.kind & kFive) == jobnet::kKindTo;
    default: return false;
  }
}

int RunBoxSearch(const jobnet::JobNetModel& model, int command, std::vector<char>* marks) {
  // Resizing keeps the marks already there and gives 0 only to added slots; dashed boxes rely on
  // this to keep theirs.
  marks->resize(static_cast<std::size_t>(model.boxCount()), 0);
  int count = 0;
  for (int i = 0; i < model.boxCount(); ++i) {
    char& mark = (*marks)[static_cast<std::size_t>(i)];
    const bool dashed = (model.at(i).layout.state & jobnet::kStatePlacedAny) == 0;
    if (command == kSearchClear) {
      // Clearing also unmarks dashed boxes, though they are left out of the count.
      mark = 0;
      if (!dashed) ++count;
      continue;
    }
    if (dashed) continue;
    mark = MatchesSearch(model.at(i).record, command) ? 1 : 0;
    count += mark;
  }
  return count;
}

std::string BoxSearchStatus(int command, int count) {
  static const char* const kLabels[] = {
      "作成完ｼﾞｮﾌﾞﾎﾞｯｸｽ :",    "作成中ｼﾞｮﾌﾞﾎﾞｯｸｽ :", "ﾘｶﾊﾞﾘｼﾞｮﾌﾞﾎﾞｯｸｽ :", "通常ｼﾞｮﾌﾞﾎﾞｯｸｽ :",  "ｲﾍﾞﾝﾄ送信ｼﾞｮﾌﾞﾎﾞｯｸｽ :",
      "ｲﾍﾞﾝﾄ受信ｼﾞｮﾌﾞﾎﾞｯｸｽ :", "条件分岐ﾎﾞｯｸｽ :",    "文字列検索ﾎﾞｯｸｽ :", "結合子FROMﾎﾞｯｸｽ :", "結合子TOﾎﾞｯｸｽ :"};
  if (command == kSearchClear) {
    return "現在 " + std::to_string(count) + " 個のジョブボックスが登録されています。";
  }
  // Keeps the index inside kLabels, whose order must follow the enum: kSearchJob is 1538 - 1535 =
  // 3, the fourth label.
  if (command < kSearchDefined || command > kSearchTo) return {};
  return std::string(kLabels[command - kSearchDefined]) + " " + std::to_string(count) + " 個みつかりました。";
}

}  // namespace designer
