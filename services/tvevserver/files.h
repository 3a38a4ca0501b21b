// File helpers of the server: whole-file reads, atomic replacement through a
// "bak_" copy, and CP932 cuts.
#pragma once

#include <cstdint>
#include <string>

namespace evsrv {

// 0 and the contents; errno-style failure as false.
bool ReadWholeFile(const std::string& path, std::string* out);
// Writes data to dir/bak_<name>, flushes it to disk and renames it over
// dir/<name>, so a crash leaves either the old or the new file whole.
bool ReplaceFile(const std::string& dir, const std::string& name, const std::string& data);
// Writes a new file atomically (a temporary beside it, then a rename).
bool WriteNewFile(const std::string& path, const std::string& data, unsigned mode = 0600);
// Size and modification time; false when the file cannot be examined.
bool FileInfo(const std::string& path, std::uint32_t* size, std::uint32_t* time);
std::string CutCp932(const std::string& s, std::size_t max_bytes);
// A share path of this machine ("\\NAME\share\rest", the name compared
// whole and without case) to its local path, through the client library's
// share-path conversion; any other path, or one that does not convert, as
// given.
std::string ShareToLocal(const std::string& path);

}  // namespace evsrv
