// The network form of a path typed or dropped into the console, so that
// the definition names a file other computers of the network can reach.
#pragma once

#include <string>

namespace evconsole {

// A path of this computer inside a shared folder becomes
// \\COMPUTER\share\rest through the machine's share table; any other path
// (no share covers it, not a local absolute path) is returned as given.
// Drive letters have no network connections here, so there is no mapped
// drive to look up first.
std::string LocalPathToUNC(const std::string& path);

}  // namespace evconsole
