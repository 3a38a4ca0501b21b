// Process-wide state of the user and group caches, shared by the threads
// that build them and the access exports that read them.
#pragma once

#include <mutex>
#include <thread>

#include "libs/tvusers/tvusers.h"
#include "libs/tvusers/users_internal.h"
#include "platform/base/unique_fd.h"
#include "platform/sync/sync.h"

namespace tvusers {

struct ListCache {
  ListCache(CacheKind k, const char* mutex_n, const char* map_n, const char* file_n, const char* work_n,
            std::size_t size)
      : kind(k), mutex_name(mutex_n), map_name(map_n), file_name(file_n), work_name(work_n), record_size(size) {}
  CacheKind kind;
  const char* mutex_name;
  const char* map_name;
  const char* file_name;
  const char* work_name;
  std::size_t record_size;

  // Owner side: the handles it keeps for its whole life.
  bool owner = false;
  platform::Mutex mutex;
  platform::UniqueFd fd;
  platform::FileMapping mapping;
  platform::MappedView view;
  TVUSR_CACHE_ACCESS access{};

  // Other processes: one access at a time per process (a second thread's
  // start waits for the first one's end instead of replacing its handles).
  std::recursive_mutex access_mu;
  int depth = 0;
  std::thread::id holder;
};

ListCache& UserCache();
ListCache& GroupCache();

// Drops the owner's mapping and file of a cache (the caller holds its mutex
// or no thread runs).
void CloseOwned(ListCache& cache);

}  // namespace tvusers
