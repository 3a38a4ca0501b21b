/*
 * Turns names of the form \\host\kind\name into a host, an object name and the path of a Unix
 * socket. SplitUncObjectPath checks and splits the text, and UncObjectSocketPath folds the name
 * and places it in a folder, so names differing only in ASCII case reach the same socket. The pipe
 * functions fix the kind, the length limit and the folder for both steps.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/pipe_internal.h"
#include "platform/pipe/unc_name.h"

namespace platform {

namespace {
// 0xA0 to 0xDF are excluded: in this code page the half-width katakana there are single bytes.
bool IsCp932Lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool IsCp932Trail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }
// A lead byte followed by a trail byte: one double-byte character.
bool IsDoubleByte(const std::string& s, std::size_t i) {
  // A lead byte at the very end has no partner and counts as a single byte.
  return i + 1 < s.size() && IsCp932Lead(static_cast<unsigned char>(s[i])) &&
         IsCp932Trail(static_cast<unsigned char>(s[i + 1]));
}

bool EqualsNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // Both must end together, so neither "pip" nor "pipes" matches "pipe".
  return i == a.size() && b[i] == '\0';
}
}  // namespace

// Bytes 0x83 0x41 stay as they are, while a lone 0x41 becomes 0x61.
std::string FoldPipeName(const std::string& name) {
  std::string out = name;
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (IsDoubleByte(out, i)) {
      ++i;  // the trail byte may look like an ASCII letter
      continue;
    }
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

DWORD SplitUncObjectPath(const std::string& path, const char* kind, bool allow_backslash, std::size_t max_length,
                         std::string* host, std::string* name) {
  if (path.size() < 2 || path[0] != '\\' || path[1] != '\\') return ERROR_INVALID_NAME;
  std::size_t host_end = path.find('\\', 2);
  // For \\srv\pipe\a, host_end is 5 and kind_end is 10; a host_end of 2 means an empty host.
  if (host_end == std::string::npos || host_end == 2) return ERROR_INVALID_NAME;
  std::size_t kind_end = path.find('\\', host_end + 1);
  if (kind_end == std::string::npos) return ERROR_INVALID_NAME;
  if (!EqualsNoCase(path.substr(host_end + 1, kind_end - host_end - 1), kind)) {
    return ERROR_INVALID_NAME;
  }
  std::string h = path.substr(2, host_end - 2);
  std::string n = path.substr(kind_end + 1);
  // "." and ".." would name directories once joined to the socket folder.
  if (n.empty() || n == "." || n == ".." || n.size() > max_length) return ERROR_INVALID_NAME;
  for (std::size_t i = 0; i < n.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    if (IsDoubleByte(n, i)) {
      ++i;  // a trail byte 0x5C is part of the character, not a separator
      continue;
    }
    if (c == '\0' || c == '/') return ERROR_INVALID_NAME;
    if (c == '\\' && !allow_backslash) return ERROR_INVALID_NAME;
  }
  if (h.find('/') != std::string::npos || h.find('\0') != std::string::npos) {
    return ERROR_INVALID_NAME;
  }
  // An empty host stands for this machine. The outputs are written only on success.
  if (h != "*" && IsOwnMachineName(h)) h.clear();
  *host = h;
  *name = n;
  return ERROR_SUCCESS;
}

std::string UncObjectSocketPath(const std::string& folder, const std::string& name) {
  std::string file = FoldPipeName(name);
  std::string path = folder + "/" + file;
  // The strict comparison leaves room for the terminating NUL in sun_path.
  if (path.size() < sizeof(sockaddr_un{}.sun_path)) return path;
  // FNV-1a of the folded name keeps long names apart within the address.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : file) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* kHex = "0123456789abcdef";
  std::string tag = "#";
  // Highest four bits first, giving 16 digits, so the file name is 17 characters whatever the
  // input length.
  for (int i = 15; i >= 0; --i) tag += kHex[(h >> (i * 4)) & 0xF];
  return folder + "/" + tag;
}

DWORD ParsePipePath(const std::string& path, PipePath* out) {
  PipePath p;
  DWORD rc = SplitUncObjectPath(path, "pipe", false, kMaxPipeNameLength, &p.host, &p.name);
  if (rc != ERROR_SUCCESS) return rc;
  // The splitter lets "*" through as a host, but a pipe path must not use it.
  if (p.host == "*") return ERROR_INVALID_NAME;
  *out = p;
  return ERROR_SUCCESS;
}

std::string PipeSocketPath(const std::string& name) { return UncObjectSocketPath(MachineRunDir() + "/pipe", name); }

bool IsPipeServiceAccount(uid_t uid) { return uid == ::geteuid() || PipeMayActForOthers(uid); }

bool PipeMayActForOthers(uid_t uid) { return IsServiceAccount(uid); }

}  // namespace platform
