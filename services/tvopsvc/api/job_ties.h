// The ties of renumbered jobs, kept across restarts: a job queued at a
// crash starts after the restart under a new number, and waits, status and
// output requests on the number its submitter was given follow it. The
// ties are saved in "JOBTIES.DAT" of the installation folder, a file of the
// service account (mode 0600), written whole before a renumbering is
// carried out and read at the start before the API listens.
//
// JOBTIES.DAT (little-endian): 0 Magic "TVJT"  4 Version (1)  8 Count
//   12 Check (FNV-1a of the pairs)  16 Count pairs of OldNo, NewNo (4 bytes
//   each), oldest first. Count is at most kMaxJobTies; numbers are 1 to
//   0x7FFFFFFF and a pair never ties a number to itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace opsvc::api {

using platform::DWORD;

inline constexpr char kJobTieFileName[] = "JOBTIES.DAT";
inline constexpr std::size_t kMaxJobTies = 4096;

struct JobTie {
  DWORD old_no = 0;
  DWORD new_no = 0;
  bool operator==(const JobTie&) const = default;
};

// The file's bytes for the ties, in their order.
std::string EncodeJobTies(const std::vector<JobTie>& ties);
// false (out untouched) for bytes that are not a whole, sound file.
bool DecodeJobTies(std::string_view bytes, std::vector<JobTie>* out);

// Writes the file whole: a new file beside it, synced, renamed over it,
// and the folder synced. 0 or the error.
DWORD SaveJobTies(const std::string& path, const std::vector<JobTie>& ties);
// Reads the file. 0 with the ties; ERROR_FILE_NOT_FOUND when there is
// none; any other error with *why saying why the file is not used (a
// link, not a plain file, another owner, writable by others, damaged).
DWORD LoadJobTies(const std::string& path, std::vector<JobTie>* ties, std::string* why);

}  // namespace opsvc::api
