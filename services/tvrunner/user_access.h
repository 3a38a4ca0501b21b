// The account a job runs as, and file access with that account's rights.
// Jobs run as their submitter (the user name of the request, which the
// operation service has authenticated); files that outside input names are
// opened with the job user's own rights, never with the engine's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace platform {
class Process;
}

namespace runner {

struct UserIdentity {
  std::string name;  // the local account name
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
  std::string home;   // the account's home folder
  std::string shell;  // its login shell ("" when the database names none)
  bool valid() const { return uid != static_cast<uid_t>(-1); }
};

// The local account of a request's user name ("DOMAIN\user" and
// "user@domain" name the local "user"; ASCII case ignored). An empty name
// gives the engine's own account unless the engine runs as root, which
// runs nothing for nobody. ERROR_SUCCESS, ERROR_NO_SUCH_USER, or
// ERROR_ACCESS_DENIED when the engine, not being root, would have to act
// for another account.
platform::DWORD ResolveJobUser(const std::string& request_user, UserIdentity* out);

// While one lives on a thread, ResolveJobUser on that thread answers a
// name it has answered before from its first answer: one job's steps see
// one account and read the user and group databases once. Each job thread
// holds one for its job alone, so that the next job reads them afresh.
class JobUserScope {
 public:
  JobUserScope();
  ~JobUserScope();
  JobUserScope(const JobUserScope&) = delete;
  JobUserScope& operator=(const JobUserScope&) = delete;
};

// The engine's own effective user, asked of the system once a thread. No
// thread of the engine changes it: RunAsUser takes another account on a
// thread of its own, which ends with it.
uid_t EngineUid();

// The local account part of a request's user name.
std::string LocalAccountName(const std::string& request_user);

// open(2) with the rights of `user`: directly when the engine runs as that
// account, else in a short helper process that takes on the account and
// passes the descriptor back. Returns the descriptor (close-on-exec), or -1
// with *error set to the system error.
int OpenAsUser(const UserIdentity& user, const std::string& path, int flags, mode_t mode, platform::DWORD* error);

// True when `user` may enter the folder (chdir(2) with that account's
// rights); *error holds the system error otherwise.
bool CanEnterAsUser(const UserIdentity& user, const std::string& folder, platform::DWORD* error);

// Copies descriptors fds[0..n) of a process, with the rights of `user`:
// the system lets an account copy only from a process it could trace
// (all its ids the account's, not a set-user-id program, not one that
// gave up rights but keeps what it opened with them, no capability of its
// own). copies[i] is the copy (close-on-exec) or -1 where it was refused.
void DuplicateProcessFdsAsUser(const UserIdentity& user, const platform::Process& process, const int* fds, int* copies,
                               int n);

// unlink(2) with the rights of `user`; ERROR_SUCCESS or the error.
platform::DWORD DeleteAsUser(const UserIdentity& user, const std::string& path);

}  // namespace runner
