// Access to the suite's folders, settings files and registry key, and the
// read-only attribute of copied files.
//
// Access lists are POSIX ACLs, set on the target alone (owner and group stay)
// with default entries on folders so that new files and folders receive the
// same. "Everyone" is the other class, "SYSTEM" root, the Administrators
// group the suite's administrators' group tavoadm.
//
// Everyone reads and runs the suite's files; only administrators (and for
// the operation-log folders the accounts given) change them. The services
// run as root from these folders and read these settings, so a list that
// let every user write there would let any user take over the services.
// The job monitor's window-layout files alone stay writable for everyone.
#include <dirent.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "libs/tvsetup/steps.h"
#include "libs/tvsetup/tvsetup.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

using namespace tvsetup;
using platform::DWORD;

namespace {

constexpr char kAdminGroup[] = "tavoadm";
constexpr char kSecurityFailed[] = "ファイルセキュリティの設定に失敗しました。<%s>\n%s";

DWORD ErrnoToWin32(int e) {
  switch (e) {
    case ENOENT: return platform::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return platform::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return platform::ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return platform::ERROR_FILENAME_EXCED_RANGE;
    case ENOTSUP: return platform::ERROR_NOT_SUPPORTED;
    default: return platform::ERROR_INVALID_FUNCTION;
  }
}

// One named entry of a list: a user or a group with its permission bits
// (4 read, 2 write, 1 execute).
struct Trustee {
  bool group = false;
  id_t id = 0;
  unsigned perms = 7;
};

// An access list: the owner's, the owning group's and everyone's bits plus
// named entries; folders also get it as their default list.
struct AccessList {
  unsigned owner = 7;
  unsigned owning_group = 5;
  unsigned everyone = 5;
  std::vector<Trustee> named;
};

// Looks up an account as the system's account lookup takes it: a user or a
// group, with or without a "DOMAIN\" prefix or an "@domain" suffix.
bool LookupAccount(const std::string& account, Trustee* out) {
  std::string name = account;
  std::size_t slash = platform::FindLastChar(name, '\\');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::size_t at = name.find('@');
  if (at != std::string::npos) name = name.substr(0, at);
  if (name.empty()) return false;
  if (platform::EqualsNoCase(name, "SYSTEM") || platform::EqualsNoCase(name, "LocalSystem")) {
    out->group = false;
    out->id = 0;
    return true;
  }
  if (const passwd* pw = ::getpwnam(name.c_str())) {
    out->group = false;
    out->id = pw->pw_uid;
    return true;
  }
  if (const group* gr = ::getgrnam(name.c_str())) {
    out->group = true;
    out->id = gr->gr_gid;
    return true;
  }
  return false;
}

DWORD LookupFailure(const std::string& account, std::string* detail) {
  *detail = Format("ERROR->LookupAccountName(%s): %lu", account.c_str(),
                   static_cast<unsigned long>(platform::ERROR_NONE_MAPPED));
  return platform::ERROR_NONE_MAPPED;
}

// The administrators' group, when this machine has it.
void AddAdministrators(AccessList* list) {
  if (const group* gr = ::getgrnam(kAdminGroup)) list->named.push_back({true, gr->gr_gid, 7});
}

AccessList ChangeList() {
  AccessList list;
  AddAdministrators(&list);
  return list;
}

// The operation-log lists: the accounts given and SYSTEM full, everyone
// reads.
DWORD OperationLogList(const std::vector<std::string>& accounts, AccessList* list, std::string* detail) {
  for (const std::string& a : accounts) {
    Trustee t;
    if (!LookupAccount(a, &t)) return LookupFailure(a, detail);
    t.perms = 7;
    list->named.push_back(t);
  }
  list->named.push_back({false, 0, 7});  // SYSTEM
  list->everyone = 5;
  list->owning_group = 5;
  return 0;
}

acl_t BuildAcl(const AccessList& list, bool folder, bool executable) {
  auto bits = [&](unsigned p) {
    if (!folder && !executable) p &= ~1u;  // files run only when they were runnable
    return p;
  };
  std::string text = "u::" + std::string(bits(list.owner) & 4 ? "r" : "-") + (bits(list.owner) & 2 ? "w" : "-") +
                     (bits(list.owner) & 1 ? "x" : "-");
  auto perm = [&](unsigned p) {
    p = bits(p);
    return std::string(p & 4 ? "r" : "-") + (p & 2 ? "w" : "-") + (p & 1 ? "x" : "-");
  };
  text += ",g::" + perm(list.owning_group) + ",o::" + perm(list.everyone);
  unsigned mask = list.owning_group;
  for (const Trustee& t : list.named) {
    text += std::string(t.group ? ",g:" : ",u:") + std::to_string(t.id) + ":" + perm(t.perms);
    mask |= t.perms;
  }
  text += ",m::" + perm(mask);
  return ::acl_from_text(text.c_str());
}

// Sets the list on one path: never through a link inside a tree (a user
// could have put it there), but through one the caller named itself (an
// installation folder that is a link to its release). 0, or the error.
DWORD SetList(const std::string& path, const AccessList& list, bool named = false) {
  struct stat st;
  if ((named ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return ErrnoToWin32(errno);
  if (S_ISLNK(st.st_mode)) return 0;  // links carry no access of their own
  const bool folder = S_ISDIR(st.st_mode);
  acl_t acl = BuildAcl(list, folder, (st.st_mode & S_IXUSR) != 0);
  if (acl == nullptr) return platform::ERROR_INVALID_PARAMETER;
  int rc = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  if (rc == 0 && folder) rc = ::acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, acl);
  int e = errno;
  ::acl_free(acl);
  return rc == 0 ? 0 : ErrnoToWin32(e);
}

bool Missing(DWORD e) { return e == platform::ERROR_FILE_NOT_FOUND || e == platform::ERROR_PATH_NOT_FOUND; }

// Whether a name matches a file pattern as the installer writes them: case
// does not matter, and a closing ".*" also matches a name without an
// extension ("*.*" is every entry, "TAVO.*" also "TAVO").
bool PatternMatches(const std::string& pattern, const std::string& name) {
  if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
  const std::size_t n = pattern.size();
  return n >= 2 && pattern.compare(n - 2, 2, ".*") == 0 && name.find('.') == std::string::npos &&
         ::fnmatch(pattern.substr(0, n - 2).c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

// The entries of folder that pattern matches, without "." and "..", in name
// order.
std::vector<std::string> Matches(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (PatternMatches(pattern, n)) names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The pattern walk of both exports: handle(path, true) for the folder
// itself (empty pattern), or handle(path, false) for each entry the
// pattern matches; with "*" the contents of every folder before the
// folder. Links in the folder are neither followed nor handled. The first
// failure stops the walk; *last is the path handled last.
DWORD Walk(const std::string& folder, const std::string& pattern,
           const std::function<DWORD(const std::string&, bool)>& handle, std::string* last) {
  if (pattern.empty()) {
    *last = folder;
    return handle(folder, true);
  }
  *last = platform::JoinPath(folder, pattern);
  std::function<DWORD(const std::string&)> walk_tree = [&](const std::string& dir) -> DWORD {
    for (const std::string& n : Matches(dir, "*")) {
      std::string path = platform::JoinPath(dir, n);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (DWORD e = walk_tree(path)) return e;
      }
      *last = path;
      if (DWORD e = handle(path, false)) return e;
    }
    return 0;
  };
  if (pattern == "*") return walk_tree(folder);
  for (const std::string& n : Matches(folder, pattern)) {
    std::string path = platform::JoinPath(folder, n);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    *last = path;
    if (DWORD e = handle(path, false)) return e;
  }
  return 0;
}

int32_t Failed(char* text, const std::string& path, const char* call, DWORD e) {
  std::string detail = Format("ERROR->%s: %lu", call, static_cast<unsigned long>(e));
  PutText(text, WithDetail(kSecurityFailed, path, detail));
  return static_cast<int32_t>(e);
}

int32_t SetOperationLogFolder(const char* folder, const std::vector<std::string>& accounts, char* text) {
  AccessList list;
  std::string detail;
  if (DWORD e = OperationLogList(accounts, &list, &detail)) {
    PutText(text, Format("ファイルセキュリティの設定に失敗しました。<TAVO>\n%s", detail.c_str()));
    return static_cast<int32_t>(e);
  }
  std::string path = TrimFolder(folder);
  if (DWORD e = SetList(path, list, true)) return Failed(text, path, "SetFileSecurity()", e);
  PutText(text, Format("ファイルセキュリティを設定しました。<%s>", path.c_str()));
  return 0;
}

}  // namespace

extern "C" {

int32_t TVIST_SetFileSecurityTavo(const char* folder, char* text) {
  const std::string root = TrimFolder(folder);
  const AccessList list = ChangeList();
  AccessList layout = list;
  layout.everyone = 6;
  layout.owning_group = 6;
  struct Target {
    const char* name;  // "" for the folder itself
    bool layout;
  };
  static const Target kTargets[] = {
      {"", false},
      {"OUT", false},
      {"TAVO.INI", false},
      {"TAVOWATCH.INI", false},
      {"TAVOPANEL.INI", false},
      {"TVPLAN.INI", false},
      {"TAVODESIGN.INI", false},
      {"TVNETWATCH.INI", false},
      {"TVOPSVC.INI", false},
      {"TVENV.INI", false},
      {"TVLKNDWND.ENV", true},
      {"TVLKDWND.ENV", true},
      {"TVLKSWND.ENV", true},
      {"TVLKSWNDQ.ENV", true},
      {"TVLKGWND.ENV", true},
  };
  for (const Target& t : kTargets) {
    std::string path = *t.name ? platform::JoinPath(root, t.name) : root;
    DWORD e = SetList(path, t.layout ? layout : list, !*t.name);
    if (e == 0 || Missing(e)) continue;
    return Failed(text, path, "SetFileSecurity()", e);
  }
  PutText(text, "ファイルセキュリティを設定しました。<TAVO>");
  return 0;
}

int32_t TVIST_SetFileSecurity(const char* folder, const char* pattern, char* text) {
  const AccessList list = ChangeList();
  std::string last;
  std::string failed;
  DWORD e = Walk(
      TrimFolder(folder), pattern != nullptr ? pattern : "",
      [&](const std::string& path, bool named) -> DWORD {
        DWORD r = SetList(path, list, named);
        // An entry that went away during a walk is passed over; the folder
        // named alone must be there.
        if (r == 0 || (Missing(r) && !named)) return 0;
        failed = path;
        return r;
      },
      &last);
  if (e != 0) return Failed(text, failed, "SetFileSecurity()", e);
  PutText(text, Format("ファイルセキュリティを設定しました。<%s>", last.c_str()));
  return 0;
}

int32_t TVIST_SetFileAttribute(const char* folder, const char* pattern, char* text) {
  std::string last, failed;
  DWORD failed_error = 0;
  const char* call = "GetFileAttributes()";
  DWORD e = Walk(
      TrimFolder(folder), pattern != nullptr ? pattern : "",
      [&](const std::string& path, bool named) -> DWORD {
        struct stat st;
        if ((named ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
          failed = path;
          return failed_error = ErrnoToWin32(errno);
        }
        // Read-only: the owner may not write. Only that bit changes.
        if ((st.st_mode & S_IWUSR) != 0 || S_ISLNK(st.st_mode)) return 0;
        if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
          failed = path;
          call = "SetFileAttributes()";
          return failed_error = ErrnoToWin32(errno);
        }
        return 0;
      },
      &last);
  if (e != 0) {
    std::string detail = Format("ERROR->%s: %lu", call, static_cast<unsigned long>(e));
    PutText(text, WithDetail("ファイル属性の変更に失敗しました。<%s>\n%s", failed, detail));
    return static_cast<int32_t>(e);
  }
  PutText(text, Format("ファイル属性を変更しました。<%s>", last.c_str()));
  return 0;
}

int32_t TVIST_SetFileSecuritySox(const char* folder, int32_t, const char* account, char* text) {
  return SetOperationLogFolder(folder, {account != nullptr ? account : ""}, text);
}

int32_t TVIST_SetFileSecuritySoxEvt(const char* folder, int32_t, const char* first, const char* second, char* text) {
  return SetOperationLogFolder(folder, {first != nullptr ? first : "", second != nullptr ? second : ""}, text);
}

int32_t TVIST_SetRegSecurity(const char* key_path, char* text) {
  // Every key here is readable by everybody and writable by administrators
  // alone (the registry's own rule), which is the list this export stands
  // for without the write right for everyone; creating the key is what is
  // left to do.
  platform::RegKey key;
  DWORD e = key.Create(platform::RegRoot::LocalMachine, key_path != nullptr ? key_path : "",
                       platform::REG_OPTION_NON_VOLATILE, platform::KEY_ALL_ACCESS);
  if (e != 0) {
    std::string detail = Format("ERROR->RegCreateKeyEx: %lu", static_cast<unsigned long>(e));
    PutText(text, Format("REGISTRYセキュリティの設定に失敗しました。\n%s", detail.c_str()));
    return static_cast<int32_t>(e);
  }
  PutText(text, "REGISTRYセキュリティの設定を作成しました。\n");
  return 0;
}

}  // extern "C"
