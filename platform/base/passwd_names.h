// Users' names and uids as the passwd file gives them, kept parsed while
// the files stay the same (see PasswdNames), else asked of the name
// service.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// The user's name for a uid on this machine, "" when none. The answers of
// /etc/passwd are kept while that file and /etc/nsswitch.conf stay the same
// files (see PasswdNames); any other uid is asked of the name service.
std::string UserNameOf(uid_t uid);

// The passwd file's uid <-> name tables, for a name service that consults
// the file first for users ("passwd: files ..."). Both files are checked
// on every look-up (device, inode, size, modification and change times):
// any change, a replacement or an edit in place, reads them again. A uid
// the file does not hold, or a name service that does not start with the
// file, is left to the name service itself.
class PasswdNames {
 public:
  PasswdNames(std::string passwd_path, std::string nsswitch_path);
  ~PasswdNames();
  PasswdNames(const PasswdNames&) = delete;
  PasswdNames& operator=(const PasswdNames&) = delete;
  // True with *name when the file answers for uid; false when the name
  // service is to be asked.
  bool Lookup(uid_t uid, std::string* name);
  // The same for a name: its uid, from the first line that holds it.
  bool LookupName(const std::string& name, uid_t* uid);
  // For a fork: the tables' lock taken before it and given back after it
  // in both processes, so that a child never inherits it held by a thread
  // it does not have.
  void LockForFork();
  void UnlockAfterFork();

 private:
  struct State;
  State* state_;
};

// The uid of a user name on this machine; false when none. Answered as
// UserNameOf answers.
bool UidOfName(const std::string& name, uid_t* uid);

}  // namespace platform
