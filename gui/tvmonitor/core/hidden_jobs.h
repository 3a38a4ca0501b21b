// The hidden-job mode: the job numbers listed in NoDspJob.dat on the
// monitored server's share ([VEXO] FilePath, default TAVSOUT) are kept out
// of the monitor windows and shown in the hidden-job list window. The file
// is a sequence of 12-byte records "%010ld" CR LF; a 0x1A ends it.
//
// The file is reached by its share path (platform/share): on the
// server's own machine directly, on another machine through that
// machine's hostd, with the rights of the monitor's user there. Local
// paths work as well.
//
// Reading is bounded by the file: at most (size + 11) / 12 records, and
// at most max_jobs numbers are kept (the largest). Writing never leaves a
// torn file: the old file is copied to NoDspJob.bak, the new one is
// written beside it and renamed into place only when complete, so a
// failed write keeps the previous list and reports the failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gui/tvmonitor/core/monitor_records.h"

namespace monitor {

// The numbers of a file's bytes, sorted, without 0 and without repeats,
// the max_jobs largest when there are more (0: no limit).
std::vector<DWORD> ParseHiddenJobs(const std::string& bytes, DWORD max_jobs);
std::string FormatHiddenJobs(const std::vector<DWORD>& jobs);

class HiddenJobList {
 public:
  const std::vector<DWORD>& jobs() const { return jobs_; }
  bool Contains(DWORD job) const;
  // Adds a number once; false when it was already there.
  bool Add(DWORD job);
  // Removes a number; false (and nothing changed) when it is absent.
  bool Remove(DWORD job);
  void Set(std::vector<DWORD> jobs);
  bool changed() const { return changed_; }
  void clear_changed() { changed_ = false; }

 private:
  std::vector<DWORD> jobs_;  // sorted ascending
  bool changed_ = false;
};

// "\\SERVER\SHARE\NoDspJob.dat" (share empty: TAVSOUT).
std::string HiddenJobFilePath(const std::string& server, const std::string& share);

enum class HiddenIo { Ok, Missing, Failed };
// Reads the file (path as HiddenJobFilePath gives it, or a local path);
// Missing when the file or its folder is not there. *error: the Win32
// number of the failure (0 on success).
HiddenIo ReadHiddenJobFile(const std::string& path, DWORD max_jobs, std::vector<DWORD>* jobs, std::int64_t* mtime_ns,
                           DWORD* error = nullptr);
// Writes the list (message 901 when false; *why: the trace texts of the
// failure, one per line, with the cause code). The .bak beside it keeps
// the previous file.
bool WriteHiddenJobFile(const std::string& path, const std::vector<DWORD>& jobs, std::int64_t* mtime_ns,
                        std::string* why);
// The file's modification time, or -1.
std::int64_t HiddenFileTime(const std::string& path);

}  // namespace monitor
