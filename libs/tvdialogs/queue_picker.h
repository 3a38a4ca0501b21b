// The job queue selection dialog's logic without widgets: the queues of a
// server with their load pictures, the name typed by the user, and the
// check on OK. The dialog (queue_dialog.cpp) only shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvdialogs {

// Picture of a queue: default (type 0) or user queue, and its load level
// 0 below 80 %, 1 from 80 % below 100 %, 2 full, 3 closed.
struct QueueItem {
  std::string name;  // CP932
  bool user_queue = false;
  int level = 0;
};
int LoadLevel(std::uint32_t condition, std::int32_t max_running, std::uint32_t running);

class QueuePicker {
 public:
  void SetQueues(std::vector<QueueItem> queues);
  bool available() const { return !queues_.empty(); }
  const std::vector<QueueItem>& queues() const { return queues_; }  // sorted by name
  // The first queue whose name begins with text (ignoring case), or -1.
  int PrefixMatch(const std::string& text) const;
  // OK: the index of the queue named text (ignoring case, at most 15
  // characters), or -1 when there is none.
  int Accept(const std::string& text) const;

 private:
  std::vector<QueueItem> queues_;
};

// Message texts (UTF-8) of the dialog by display mode (0 numbered with the
// prefix, 1 and 2 without number).
std::string QueueMessage(int number, int mode, const std::string& prefix);

}  // namespace tvdialogs
