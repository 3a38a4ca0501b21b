// The relay queue: received connections from the listeners to the one
// dispatcher, first in first out, bounded so that a flood is refused
// rather than stored without end.
#include "services/tvevrelay/relay.h"

namespace evrelay {

CTvEvQueue::~CTvEvQueue() {
  if (init_) Clear();
}

void CTvEvQueue::Init(platform::Event* queue_event, std::size_t limit) {
  std::lock_guard<std::mutex> hold(lock_);
  items_.clear();
  event_ = queue_event;
  limit_ = limit;
  init_ = true;
}

bool CTvEvQueue::Put(std::unique_ptr<RelayConnection>& element) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!init_ || items_.size() >= limit_) return false;
  items_.push_back(std::move(element));
  if (event_ != nullptr) event_->Set();
  return true;
}

bool CTvEvQueue::Get(std::unique_ptr<RelayConnection>* out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (event_ != nullptr) event_->Reset();
  if (items_.empty()) return false;
  *out = std::move(items_.front());
  items_.pop_front();
  return true;
}

void CTvEvQueue::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  items_.clear();
  init_ = false;
}

std::size_t CTvEvQueue::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return items_.size();
}

}  // namespace evrelay
