// Files named by paths written in data. Every path is first resolved
// through platform/path (ToLocalPath: this machine's shares through the
// installed share resolver, drive letters, local paths) and then opened
// directly; a "\\HOST\share\x" that the resolver leaves to another host
// (ERROR_BAD_NETPATH, or no resolver installed) is reached through that
// host's hostd (its file requests, platform/hostlink/protocol.h), with
// the rights of this process's user there. The operations behave the same either way: the same results,
// the same caps (reads and written files at most kMaxShareFileSize).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"
#include "platform/share/file_ops.h"

namespace platform {

inline constexpr std::uint64_t kMaxShareFileSize = kFileOpsMaxFile;

// The host of a path that leads to another machine's hostd (a
// "\\HOST\share\..." that does not resolve here and whose HOST is not one
// of this machine's names); "" for any other path.
std::string RemoteHostOf(std::string_view path);

// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when missing; ERROR_BAD_NETPATH
// when the host cannot be reached, ERROR_BAD_NET_NAME for an unknown share.
DWORD ShareFileStatus(std::string_view path, FileStatus* status);
// The whole file (ERROR_FILE_TOO_LARGE over kMaxShareFileSize).
DWORD ReadShareFile(std::string_view path, std::string* data, FileStatus* status = nullptr);
// Up to length bytes from offset (fewer at the end of the file).
DWORD ReadShareFileAt(std::string_view path, std::uint64_t offset, std::size_t length, std::string* data,
                      FileStatus* status = nullptr);
// kCreateNew or kReplace (the file replaced at once) with data.
DWORD WriteShareFile(std::string_view path, std::string_view data, WriteMode mode, FileStatus* status = nullptr);
// One file over another (or as a new file with fail_if_exists).
DWORD CopyShareFile(std::string_view from, std::string_view to, bool fail_if_exists, FileStatus* status = nullptr);
DWORD DeleteShareFile(std::string_view path);
// The entries of a folder (ListFolderAt).
DWORD ListShareFolder(std::string_view path, std::vector<FolderEntry>* entries);

}  // namespace platform
