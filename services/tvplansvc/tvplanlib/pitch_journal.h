// The job pitcher's journal, TVSSSCH.PIT beside the schedule file: what a
// running service has done since its last commit that the schedule file
// does not hold yet, so that a start after a crash knows it.
//
// Lines (ASCII, "\n" ends each; a line that does not read, a torn last one,
// is passed over):
//   UP <since> <awaiting>              the service runs since <since>; it is
//                                      up at least until the minute
//                                      <awaiting> begins (seconds since 1970)
//   RUN <entry> <run> <status> <job>   a run the pitcher submitted (status
//                                      1) or that failed (2), with its job
//                                      number, not committed yet; status 0
//                                      is written before the submission, so
//                                      one without its outcome was under way
//                                      when the service ended
//   END                                the service stopped cleanly
// The file is started afresh at each start once the start-up pass has
// taken in the previous one, and cut back to its UP line at each commit of
// the pitcher; the UP line is written over in place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace tvss {

inline constexpr char kPitchJournalFile[] = "TVSSSCH.PIT";

struct PitchJournalRun {
  std::uint16_t entry = 0;
  std::time_t run = 0;
  std::uint32_t status = 0;  // kRunSubmitted, kRunFailed, 0 under way
  std::uint32_t job_no = 0;
};

struct PitchJournalState {
  bool found = false;  // a journal was there
  bool clean = true;   // no journal, or its service stopped cleanly
  std::time_t up_since = 0;
  std::time_t awaiting = 0;
  std::vector<PitchJournalRun> runs;
  // A run due while that service ran: at or after its start and not after
  // the last minute it was seen waiting for.
  bool DueWhileUp(std::time_t t) const { return !clean && up_since != 0 && t >= up_since && t <= awaiting; }
};

// The text of a journal and back (shared by the service and its tests).
std::string EncodeUp(std::time_t since, std::time_t awaiting);
std::string EncodeRun(const PitchJournalRun& run);
inline constexpr char kJournalEnd[] = "END\n";
PitchJournalState DecodePitchJournal(const std::string& text);

class PitchJournal {
 public:
  // The journal a service left at path (a missing one reads as clean).
  static PitchJournalState Read(const std::string& path);
  // Starts the journal afresh for a service up since `since`.
  void Begin(const std::string& path, std::time_t since, std::time_t awaiting);
  // The service is up and waits for the minute that begins at `awaiting`.
  void Awaiting(std::time_t awaiting);
  void Made(const PitchJournalRun& run);
  // Everything before is in the schedule file: back to the UP line alone.
  void Committed();
  void End();

 private:
  bool WriteAtLocked(const std::string& line, off_t at);
  void CutLocked();
  std::mutex mu_;
  platform::UniqueFd fd_;
  std::time_t since_ = 0;
  std::time_t awaiting_ = 0;
  off_t end_ = 0;
};

}  // namespace tvss
