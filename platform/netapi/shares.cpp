// The share table: one MULTI_SZ value per share, and the conversions
// between local paths and \\HOST\share paths built on it.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"

namespace platform {

namespace {

// Changes only a to z, whatever the locale. The bytes of UTF-8 letters outside ASCII stay as they
// are, so such letters compare exactly.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The limit of 80 is in bytes. Separators are refused because a share path could not be split
// again at the right place.
bool ValidShareName(const std::string& name) {
  if (name.empty() || name.size() > 80) return false;
  // Read as unsigned, bytes from 0x80 up pass the control character test; as a signed char they
  // would be negative and fail it.
  for (unsigned char c : name) {
    if (c < 0x20 || c == '\\' || c == '/') return false;
  }
  return true;
}

// Lexical clean-up of an absolute POSIX path: no "//", "." or "..".
// false when ".." would climb above the root.
bool NormalizePath(const std::string& path, std::string* out) {
  // Works as a stack of names: ".." takes the last one off. "/work/./sub//f.txt" leaves work, sub
  // and f.txt, while "/a/../.." finds the stack empty at the second ".." and fails. Symbolic links
  // are not looked at.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string r;
  for (const auto& p : parts) r += "/" + p;
  if (r.empty()) r = "/";
  // The final '/' is kept because it tells a folder from a file in LocalPathToShare. The root
  // already is a single '/', so it gets no second one.
  if (path.size() > 1 && path.back() == '/' && r != "/") r.push_back('/');
  *out = r;
  return true;
}

// Takes off one separator at most, so "/" becomes the empty string. Both callers count on that, as
// they put or expect a '/' right after the result.
std::string WithoutTrailingSlash(std::string path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// A share folder written as a drive path (data from another system)
// compares without case; POSIX folders compare exactly.
bool PrefixMatches(const std::string& folder, const std::string& share_path) {
  // Also keeps folder[i] in range below. This is a plain text prefix test; the caller must check
  // that the match ends at a folder boundary.
  if (folder.size() < share_path.size()) return false;
  bool drive = share_path.size() >= 2 && share_path[1] == ':';
  for (size_t i = 0; i < share_path.size(); ++i) {
    char a = folder[i], b = share_path[i];
    if (drive) {
      a = UpperAscii(a == '\\' ? '/' : a);
      b = UpperAscii(b == '\\' ? '/' : b);
    }
    if (a != b) return false;
  }
  return true;
}

// Keeps the table in a vector in order of insertion. Names match without case, and replacing a
// value keeps the spelling under which it was first stored.
class MemoryStore : public ShareStore {
 public:
  DWORD List(std::vector<std::pair<std::string, std::string>>* values) override {
    *values = values_;
    return ERROR_SUCCESS;
  }
  DWORD Get(const std::string& name, std::string* data) override {
    for (const auto& v : values_) {
      if (EqualNoCase(v.first, name)) {
        *data = v.second;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  }
  DWORD Put(const std::string& name, const std::string& data) override {
    for (auto& v : values_) {
      if (EqualNoCase(v.first, name)) {
        v.second = data;
        return ERROR_SUCCESS;
      }
    }
    values_.emplace_back(name, data);
    return ERROR_SUCCESS;
  }
  DWORD Remove(const std::string& name) override {
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (EqualNoCase(it->first, name)) {
        values_.erase(it);
        return ERROR_SUCCESS;
      }
    }
    // The same code that Get gives for an unknown name; NetShareDel turns it into
    // NERR_NetNameNotFound.
    return ERROR_FILE_NOT_FOUND;
  }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace

std::unique_ptr<ShareStore> MemoryShareStore() { return std::make_unique<MemoryStore>(); }

std::string EncodeShareValue(const ShareInfo& share) {
  // Keys in name order; "Path=" is never the first text.
  std::string data;
  // Each entry carries its own NUL; the extra one after the last entry forms the empty text that
  // closes a MULTI_SZ list.
  auto add = [&](const std::string& text) {
    data += text;
    data.push_back('\0');
  };
  add("CSCFlags=0");
  add("MaxUses=" + std::to_string(share.max_uses));
  add("Path=" + share.path);
  add("Permissions=" + std::to_string(share.permissions));
  add("Remark=" + share.remark);
  add("Type=" + std::to_string(share.type));
  data.push_back('\0');
  return data;
}

// Entries may come in any order and unknown keys are ignored. If a key occurs twice, the later one
// wins. The result is built in a local and handed over only when a Path= entry was found, so a
// failure leaves *share untouched.
bool DecodeShareValue(const std::string& name, const std::string& data, ShareInfo* share) {
  ShareInfo s;
  s.name = name;
  bool has_path = false;
  size_t i = 0;
  while (i < data.size()) {
    size_t end = data.find('\0', i);
    // The last entry may lack its NUL. Then i ends up one past the data and the loop stops.
    if (end == std::string::npos) end = data.size();
    std::string text = data.substr(i, end - i);
    i = end + 1;
    // An empty text is the end mark of the list, and whatever follows it is ignored.
    if (text.empty()) break;
    // Splits at the first '=', so a value may hold more of them: "Path=/a=b" gives "/a=b".
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text.substr(0, eq), value = text.substr(eq + 1);
    if (EqualNoCase(key, "Path")) {
      s.path = value;
      has_path = true;
    } else if (EqualNoCase(key, "Remark")) {
      s.remark = value;
    } else if (EqualNoCase(key, "Type")) {
      // strtoul gives 0 for text that does not start with a number.
      s.type = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (EqualNoCase(key, "MaxUses")) {
      s.max_uses = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (EqualNoCase(key, "Permissions")) {
      s.permissions = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    }
  }
  if (!has_path) return false;
  *share = std::move(s);
  return true;
}

// The cheap checks come first: server, then name and form of the path, then the file system and at
// last the table. Get runs before Put because Put would silently replace a share of the same name.
DWORD NetShareAdd(ShareStore& store, const std::string& server, const ShareInfo& share) {
  if (!IsOwnMachineName(server)) return ERROR_BAD_NETPATH;
  if (!ValidShareName(share.name) || share.path.empty() || share.path[0] != '/') return ERROR_INVALID_PARAMETER;
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(share.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return NERR_UnknownDevDir;
  std::string existing;
  if (store.Get(share.name, &existing) == ERROR_SUCCESS) return NERR_DuplicateShare;
  return store.Put(share.name, EncodeShareValue(share));
}

DWORD NetShareDel(ShareStore& store, const std::string& server, const std::string& name) {
  if (!IsOwnMachineName(server)) return ERROR_BAD_NETPATH;
  DWORD err = store.Remove(name);
  return err == ERROR_FILE_NOT_FOUND ? NERR_NetNameNotFound : err;
}

DWORD NetShareEnum(ShareStore& store, const std::string& server, std::vector<ShareInfo>* shares) {
  if (shares == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsOwnMachineName(server)) return ERROR_BAD_NETPATH;
  std::vector<std::pair<std::string, std::string>> values;
  DWORD err = store.List(&values);
  if (err != ERROR_SUCCESS) return err;
  // The caller's list is emptied only after the table was read, so a failed read leaves it as it
  // was.
  shares->clear();
  for (const auto& v : values) {
    ShareInfo s;
    if (DecodeShareValue(v.first, v.second, &s)) shares->push_back(std::move(s));
  }
  return ERROR_SUCCESS;
}

// Searches the full list instead of calling Get, because the answer has to carry the name as it is
// stored: asking for "bin" gives "BIN". A matching value that does not decode counts as not found.
DWORD NetShareGetInfo(ShareStore& store, const std::string& server, const std::string& name, ShareInfo* share) {
  if (share == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsOwnMachineName(server)) return ERROR_BAD_NETPATH;
  std::vector<std::pair<std::string, std::string>> values;
  DWORD err = store.List(&values);
  if (err != ERROR_SUCCESS) return err;
  for (const auto& v : values) {
    if (EqualNoCase(v.first, name) && DecodeShareValue(v.first, v.second, share)) return ERROR_SUCCESS;
  }
  return NERR_NetNameNotFound;
}

// Splits the path by position. In \\HOST1\DATA\sub\f.txt the host ends at 7 and the share at 12,
// leaving \sub\f.txt as the rest, which is cleaned up and put behind the share's folder.
bool ShareToLocalPath(ShareStore& store, const std::string& unc, std::string* local) {
  if (local == nullptr || unc.size() < 3 || !IsSeparator(unc[0]) || !IsSeparator(unc[1])) return false;
  size_t host_end = 2;
  while (host_end < unc.size() && !IsSeparator(unc[host_end])) ++host_end;
  std::string host = unc.substr(2, host_end - 2);
  // A path that ends with the host names no share.
  if (host.empty() || !IsOwnMachineName(host) || host_end >= unc.size()) return false;
  size_t share_end = host_end + 1;
  while (share_end < unc.size() && !IsSeparator(unc[share_end])) ++share_end;
  std::string name = unc.substr(host_end + 1, share_end - host_end - 1);
  if (name.empty()) return false;

  std::vector<std::pair<std::string, std::string>> values;
  if (store.List(&values) != ERROR_SUCCESS) return false;
  for (const auto& v : values) {
    ShareInfo s;
    if (!EqualNoCase(v.first, name) || !DecodeShareValue(v.first, v.second, &s)) continue;
    // The rest, as '/'-separated parts that must stay inside the share.
    std::string rest = unc.substr(share_end);
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    std::string clean;
    if (!rest.empty()) {
      // The rest is normalized before the folder is put in front, so ".." runs out of names at the
      // share's own folder. Joined first, "\..\x" would reach the folder's parent.
      if (!NormalizePath(rest, &clean)) return false;
    }
    std::string base = WithoutTrailingSlash(s.path);
    // Without a rest, the stored path is answered as it stands. With a rest of just "/", the
    // folder is answered with exactly one slash at its end, whether or not it was stored with one.
    if (clean.empty() || clean == "/") {
      *local = clean.empty() ? s.path : base + "/";
    } else {
      *local = base + clean;
    }
    if (local->empty()) *local = "/";
    return true;
  }
  return false;
}

// Only the folder part is matched against the shares, and the file name is added at the end. For a
// folder itself the path must therefore end in '/': "/work" is split into "/" and "work", so a
// share of "/work" does not cover it.
bool LocalPathToShare(ShareStore& store, const std::string& local, std::string* unc) {
  if (unc == nullptr || local.empty() || local[0] != '/') return false;
  std::string path;
  if (!NormalizePath(local, &path)) return false;
  size_t slash = path.find_last_of('/');
  std::string folder = path.substr(0, slash + 1);  // ends in '/'
  std::string file = path.substr(slash + 1);

  std::vector<std::pair<std::string, std::string>> values;
  if (store.List(&values) != ERROR_SUCCESS) return false;
  size_t best_len = 0;
  bool found = false;
  std::string best;
  for (const auto& v : values) {
    ShareInfo s;
    if (!DecodeShareValue(v.first, v.second, &s)) continue;
    std::string share_path = WithoutTrailingSlash(s.path);  // "/" becomes "": covers everything
    if (!PrefixMatches(folder, share_path)) continue;
    // The match must end at a folder boundary. A share of "/work/bin" is a text prefix of
    // "/work/binx/", but the next character is 'x', so it is passed over.
    if (share_path.size() < folder.size() && folder[share_path.size()] != '/') continue;
    // The longest folder wins, and the first one listed among equals. found is needed because a
    // share of "/" has length 0, the same as the starting value.
    if (found && share_path.size() <= best_len) continue;
    found = true;
    best_len = share_path.size();
    // The stripped folder leaves a leading '/' in the rest: with "/work/bin" shared as BIN,
    // "/work/bin/" gives "BIN/".
    best = v.first + folder.substr(share_path.size());
  }
  if (!found) return false;
  for (char& c : best) {
    if (c == '/') c = '\\';
  }
  std::string result = "\\\\" + ComputerName() + "\\" + best;
  // Needed when the shared folder still ends in '/' after one was stripped: "/work//" matches
  // "/work/" in full and leaves no separator behind the share name.
  if (result.back() != '\\') result.push_back('\\');
  result += file;
  *unc = result;
  return true;
}

}  // namespace platform
