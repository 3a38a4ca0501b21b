// Local paths to share paths: a folder of this computer named to other
// computers through the shares it publishes (the values of
// SYSTEM\CurrentControlSet\Services\LanmanServer\Shares, each a list of
// "key=value" texts one of which is "Path=<folder>"). The share whose
// folder is the longest that covers the path's folder wins (of equal
// ones the first); folders compare without ASCII case and the rest keeps
// the caller's case. Paths are this machine's: '/' separates, and a share
// of "/" covers everything.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace opsvc {

// Rewrites `path` (a buffer of `size` bytes holding a local path) in place
// as "\\<computer>\<share>\rest" and gives 1; gives 0 and leaves it as it
// was when no share covers its folder, the share key cannot be opened, a
// share's entry cannot be read (reported with position 802 through
// `report_error` when given) or the result does not fit. `computer` is
// this computer's name as the settings give it.
int TAV_bPathToShare(char* path, std::size_t size, const std::string& computer,
                     const std::function<void(long error, int position)>& report_error = {});

}  // namespace opsvc
