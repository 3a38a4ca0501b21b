// Rights of API callers from the rights library (tvsec): the rights word of
// a user on the server, and the queue right on one job queue; and the
// rights lookup of GETUSERINFO (users and groups, server and queues).
#pragma once

#include <atomic>
#include <string>

#include "services/tvopsvc/api/session.h"
#include "services/tvopsvc/api/userinfo.h"

namespace opsvc::api {

class TvsecRights : public RightsSource {
 public:
  // running_machine: handed on to the library's group searches.
  explicit TvsecRights(bool running_machine = false) : cache_flag_(running_machine ? 1 : 0) {}
  bool Check(const std::string& server, const std::string& user, DWORD* rights) override;
  bool CheckQueue(const std::string& server, const std::string& user, const std::string& queue, DWORD* rights);
  // The role is known once the settings are read.
  void SetRunningMachine(bool on) { cache_flag_ = on ? 1 : 0; }

 private:
  std::atomic<int> cache_flag_;
};

// GETUSERINFO's lookup: TavSecurityCheck with the service's role flag.
class TvsecRightsLookup : public RightsLookup {
 public:
  explicit TvsecRightsLookup(bool running_machine = false) : cache_flag_(running_machine ? 1 : 0) {}
  int Check(const std::string& server, bool is_group, const std::string& name, const char* queue,
            DWORD* rights) override;

 private:
  int cache_flag_;
};

// GETUSERINFO's lookups (users and groups, server and queues) from the
// rights library.
class TvsecLookup : public RightsLookup {
 public:
  explicit TvsecLookup(bool running_machine = false) : cache_flag_(running_machine ? 1 : 0) {}
  int Check(const std::string& server, bool is_group, const std::string& name, const char* queue,
            DWORD* rights) override;
  void SetRunningMachine(bool on) { cache_flag_ = on ? 1 : 0; }

 private:
  std::atomic<int> cache_flag_;
};

}  // namespace opsvc::api
