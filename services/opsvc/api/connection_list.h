#pragma once
// The list of per-connection threads a listener keeps: each entry has a
// `thread` that serves it and a `done` flag the thread sets as it ends.

#include <list>
#include <memory>
#include <mutex>

namespace opsvc::api {

// Takes the ended entries (all of them when all) out of list under lock and
// joins their threads after the lock is released, so a thread that still
// needs the lock on its way out cannot block the join.
template <class Connection>
void ReapConnections(std::mutex& lock, std::list<std::unique_ptr<Connection>>& list, bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = list.begin(); it != list.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended)
    if (c->thread.joinable()) c->thread.join();
}

}  // namespace opsvc::api
