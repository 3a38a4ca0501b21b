/*
 * Grades a queue's load and looks typed names up, ignoring case, in a sorted list; returned
 * indexes hold only until the next SetQueues.
 */
#include "libs/tvdialogs/queue_picker.h"

#include <algorithm>

#include "platform/text/text.h"

namespace tvdialogs {

int LoadLevel(std::uint32_t condition, std::int32_t max_running, std::uint32_t running) {
  if (condition == 1) return 3;
  if (max_running == -1 || max_running == 0) return 0;
  // Both taken as unsigned numbers.
  const std::uint64_t max = static_cast<std::uint32_t>(max_running);
  // 64 bits keep the products by 100 below from wrapping.
  const std::uint64_t cur = running;
  // With a limit of 10, 10 running gives 2; 8 gives 800 >= 800 in the next test, so 1.
  if (cur * 100 >= max * 100) return 2;
  if (cur * 100 >= max * 80) return 1;
  return 0;
}

void QueuePicker::SetQueues(std::vector<QueueItem> queues) {
  queues.erase(std::remove_if(queues.begin(), queues.end(), [](const QueueItem& q) { return q.name.empty(); }),
               queues.end());
  std::sort(queues.begin(), queues.end(),
            [](const QueueItem& a, const QueueItem& b) { return platform::CompareNoCase(a.name, b.name) < 0; });
  queues_ = std::move(queues);
}

int QueuePicker::PrefixMatch(const std::string& text) const {
  for (std::size_t i = 0; i < queues_.size(); ++i)
    if (platform::StartsWithNoCase(queues_[i].name, text)) return static_cast<int>(i);
  return -1;
}

int QueuePicker::Accept(const std::string& typed) const {
  // The whole typed name: a longer one is no queue, never another cut to fit.
  const std::string& text = typed;
  const int from = PrefixMatch(text);
  if (from < 0) return -1;
  // An equal name also begins with the text, so none stands before the first prefix match; later
  // ones may, as "AB" after "ABC" cannot but "qb" after "QA" is passed over for "q".
  for (std::size_t i = static_cast<std::size_t>(from); i < queues_.size(); ++i)
    if (platform::EqualsNoCase(queues_[i].name, text)) return static_cast<int>(i);
  return -1;
}

}  // namespace tvdialogs
