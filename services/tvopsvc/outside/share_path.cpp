/*
 * Turns a local path into a network path by walking the published shares once and keeping the
 * longest folder that covers it. Only the part up to the last separator is matched; the file name
 * is put back at the end. The result is built in separate strings and copied into the caller's
 * buffer as the last step, so every earlier return leaves the path unchanged.
 */
#include "services/tvopsvc/outside/share_path.h"

#include <cstring>
#include <string_view>

#include "platform/error/error.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace opsvc {

namespace {

constexpr char kSharesKey[] = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
constexpr std::size_t kEntrySize = 300;
constexpr int kErrorPosition = 802;

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The folder named by "Path=" after a NUL within the entry's bytes, without
// one trailing separator; false when the entry has none.
bool SharePath(const std::string& data, std::string* out) {
  // The bound leaves room for the NUL, "Path=" and at least one byte after it.
  for (std::size_t i = 0; i + 6 < data.size(); ++i) {
    if (data[i] != '\0' || data.compare(i + 1, 5, "Path=") != 0) continue;
    std::size_t start = i + 6;
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    *out = data.substr(start, end - start);
    // A share of "/" becomes empty here and so is a prefix of every folder.
    if (!out->empty() && (out->back() == '/' || out->back() == '\\')) out->pop_back();
    return true;
  }
  return false;
}

}  // namespace

int TAV_bPathToShare(char* path, std::size_t size, const std::string& computer,
                     const std::function<void(long, int)>& report_error) {
  if (path == nullptr || size == 0) return 0;
  // strnlen keeps the read within the buffer when it holds no NUL.
  std::string local(path, strnlen(path, size));
  std::size_t sep = local.find_last_of("/\\");
  std::string folder = sep == std::string::npos ? std::string() : local.substr(0, sep + 1);
  std::string file = sep == std::string::npos ? local : local.substr(sep + 1);
  platform::RegKey key;
  if (key.Open(platform::RegRoot::LocalMachine, kSharesKey, platform::KEY_READ) != 0) return 0;
  std::size_t best_length = 0;
  bool found = false;
  std::string best;
  for (platform::DWORD index = 0;; ++index) {
    std::string name, data;
    platform::DWORD type = 0;
    platform::DWORD e = key.EnumValue(index, &name, &type, &data);
    if (e == platform::ERROR_NO_MORE_ITEMS) break;
    if (e == 0 && data.size() > kEntrySize) e = platform::ERROR_MORE_DATA;
    if (e != 0) {
      if (report_error) report_error(static_cast<long>(e), kErrorPosition);
      return 0;
    }
    std::string share;
    if (!SharePath(data, &share)) continue;
    if (!StartsNoCase(folder, share)) continue;
    // The match must end at a separator: "/dat" is a prefix of "/database/", but the next
    // character is 'a'.
    if (folder.size() > share.size() && folder[share.size()] != '/' && folder[share.size()] != '\\') continue;
    // The root share has length 0, so found, not best_length, tells whether there is a match yet.
    if (found && share.size() <= best_length) continue;
    found = true;
    best_length = share.size();
    best = name + folder.substr(share.size());
  }
  if (!found) return 0;
  for (char& c : best)
    if (c == '/') c = '\\';
  std::string result = "\\\\" + computer + "\\" + best;
  if (!file.empty()) {
    if (result.back() != '\\') result += '\\';
    result += file;
  } else if (result.back() != '\\') {
    result += '\\';
  }
  // The extra byte is the terminating NUL.
  if (result.size() + 1 > size) return 0;
  std::memcpy(path, result.c_str(), result.size() + 1);
  return 1;
}

}  // namespace opsvc
