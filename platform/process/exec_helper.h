// What StartProcess and its exec helper (tvp-exec) agree on.
#pragma once

namespace platform {

inline constexpr const char* kExecHelperName = "tvp-exec";
inline constexpr const char* kExecHelperTag = "TVPX1";
inline constexpr long long kExecGo = 1;       // suspended: wait on descriptor 4
inline constexpr long long kExecGroup = 2;    // a process group of its own
inline constexpr long long kExecSession = 4;  // a session of its own
inline constexpr long long kExecNice = 8;     // set the nice value
inline constexpr long long kExecUser = 16;    // switch to the account

}  // namespace platform
