// tvboxcommon's C++ helpers behind its exports, for the console and the
// tests that link the library's checks directly.
#pragma once

#include <cstdint>
#include <string>

namespace tvbox {

// A path of this computer under one of its shares becomes the share's
// network path (\\COMPUTER\share\rest); any other path stays.
std::string ToNetworkPath(const std::string& path);
// ChkFPathName, ChkNumStr and ChkHexStr.
int CheckPathName(const std::string& path);
int CheckNumber(const std::string& text, std::uint32_t max);
int CheckHex(const std::string& text, std::uint32_t max);

}  // namespace tvbox
