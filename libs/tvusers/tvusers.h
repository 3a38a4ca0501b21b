// The user-cache library: the machine's user accounts, groups and group
// memberships kept in three sorted cache files beside the program that
// owns them (TVUSRU.DAT, TVUSRG.DAT, TVUSRU2G.DAT, layouts in
// cache_format.h), shared with other processes through named mutexes and
// file mappings, and the pipe "tvusers" that hands the lists to remote
// tools.
//
// Texts are CP932 unless marked wide; wide texts are UTF-16. Buffers that a
// membership look-up returns are one malloc block (an array of
// TVUSR_GROUP_INFO_0 followed by the names it points at): release them
// with free().
#pragma once

#include <cstdint>

extern "C" {

// The access record of one cache in one process. Between a start and its
// end export the caller may read count and records directly.
struct TVUSR_CACHE_ACCESS {
  int owner;            // nonzero in the process that builds the cache
  void* mutex;          // the cache's mutex (library-owned)
  int count;            // records of the mapped cache file; 0 when none
  const char* records;  // first record (142-byte user or 41-byte group records), or null
};

// One entry of a membership buffer (level 0).
struct TVUSR_GROUP_INFO_0 {
  char16_t* name;
};

// Starts the user and group cache threads (the operation service, once).
// 1 when they run, or in security mode 2 where no cache exists; 0 on failure.
int TvusrCreateUserInfoThread();
// 1; the group thread starts with the user thread.
int TvusrCreateGroupInfoThread();
// Ask the owner's threads to rebuild now; 0.
int TvusrRefreshUserCache();
int TvusrRefreshGroupCache();

// The pipe "tvusers": 1 when its first server thread runs.
int TvusrCreateCommClientThread();

TVUSR_CACHE_ACCESS* TvusrStartAccessUserInfo();
int TvusrEndAccessUserInfo();
// Index of the record named name (ASCII case ignored); -1 not found; -2 no cache.
int TvusrFindUserIndex(TVUSR_CACHE_ACCESS* access, const char* name);
// The next record after *index with that name; with *index -1 the first.
// -1 when there is none (the index is then left as it was).
int TvusrFindUserIndexNext(TVUSR_CACHE_ACCESS* access, const char* name, int* index);

TVUSR_CACHE_ACCESS* TvusrStartAccessGroupInfo();
int TvusrEndAccessGroupInfo();
int TvusrFindGroupIndex(TVUSR_CACHE_ACCESS* access, const char* name);
int TvusrFindGroupIndexNext(TVUSR_CACHE_ACCESS* access, const char* name, int* index);

// The groups of a user: from the user-to-groups cache unless cache_flag is
// 1, else (or when the cache does not hold the user) from the machine's
// accounts. Level 0 only. preferred_size 0xFFFFFFFF: no limit, else at
// most preferred_size / 4 names. Results: 0, 234 (more entries than
// returned), or a Win32 / network error.
std::uint32_t TvusrUserGetLocalGroups(const char* server, const char16_t* user, int cache_flag, std::uint32_t level,
                                      std::uint32_t flags, void** buffer, std::uint32_t preferred_size,
                                      std::uint32_t* entries_read, std::uint32_t* total_entries);
std::uint32_t TvusrUserGetGroups(const char* server, const char16_t* user, int cache_flag, std::uint32_t level,
                                 void** buffer, std::uint32_t preferred_size, std::uint32_t* entries_read,
                                 std::uint32_t* total_entries);
// The groups of a user from the cache only: 1 answered (count 0 when the
// cache does not hold the user), 0 failed.
int TvusrDMGetUserGroup(const char16_t* user, void** buffer, std::uint32_t* count);

}  // extern "C"
