// The job starts a running machine has taken from its server, kept on
// disk: a server started again after a kill asks whether the start of a
// job it had under way reached this machine, and the answer holds for
// good. A job the server was told never came is refused if its start
// turns up late, so the two never disagree.
#pragma once

#include <mutex>
#include <string>

#include "platform/base/types.h"

namespace opsvc {

class StartLedger {
 public:
  enum Answer : platform::DWORD {
    kNeverCame = 0,  // not taken here, and now refused for good
    kTaken = 1,      // taken: the engine runs it (or has ended it)
    kCannotTell = 2  // the ledger cannot be read or written
  };

  // The folder of the entries (made with mode 0700 when missing); entries
  // older than eight days are removed.
  void SetFolder(std::string folder);

  // A start of the job (its number and submission time) has come: false
  // when the server was already told that it never came.
  bool Take(platform::DWORD job_no, platform::DWORD submit_time);
  // The taken start did not go to the engine: it counts as never come.
  void Failed(platform::DWORD job_no, platform::DWORD submit_time);
  // The server asks after the job's start.
  Answer Ask(platform::DWORD job_no, platform::DWORD submit_time);

 private:
  enum State : platform::DWORD { kNone = 0, kStateTaken = 1, kStateRefused = 2 };
  // kNone also for an entry of an earlier job of the same number.
  bool Read(platform::DWORD job_no, platform::DWORD submit_time, State* state) const;
  bool Write(platform::DWORD job_no, platform::DWORD submit_time, State state) const;
  std::string Path(platform::DWORD job_no) const;
  // Removes the entries older than eight days.
  void Prune() const;

  std::mutex lock_;
  std::string folder_;
  platform::DWORD takes_ = 0;
};

}  // namespace opsvc
