// A local path as the network path of this computer's share that covers
// it (the share whose folder is the longest prefix of the path's folder):
// "\\COMPUTER\SHARE\rest". Paths no share covers, and network paths,
// come back unchanged. Used where a path is handed to other machines.
#pragma once

#include <string>

namespace tvcmd {

std::string ToNetworkPath(const std::string& full_path);

}  // namespace tvcmd
