/*
 * Splits, joins and converts CP932 paths, and asks the kernel and the dynamic loader for the
 * program's own files. The splitting functions return views into the caller's text, which must
 * outlive them; joining and converting build new strings. A path from data goes through
 * ToSystemPath into ToLocalPath, which classifies it with ParseWindowsPath, gets the folder of a
 * drive or share from a resolver and joins the normalised rest below it. The two resolvers are
 * process-wide, share one mutex and must be set before drive or share paths can resolve.
 */
#include "platform/path/path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/error/error.h"
#include "platform/text/text.h"

namespace platform {

// ---- The program's own file -------------------------------------------------

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink writes no final NUL, so the string is built from the returned length. Failure (-1)
  // and an empty result both give "".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ProgramFolder() {
  std::string path = ProgramPath();
  // The stripped view points into the local path, so it is copied before that string goes away.
  return std::string(StripTrailingSeparators(FolderPart(path)));
}

std::string ProgramBaseName() {
  std::string path = ProgramPath();
  return std::string(SplitPath(path).name);
}

std::string ProgramDerivedPath(std::string_view subfolder, std::string_view ext) {
  // Only the base name is folded to upper case; ext is added afterwards and keeps its case.
  std::string file = UpperAscii(ProgramBaseName());
  file += ext;
  return JoinPath(ProgramFolder(), subfolder, file);
}

std::string ModulePath(const void* address) {
  Dl_info info{};
  // dladdr reports failure with 0, the reverse of most C calls.
  if (::dladdr(address, &info) == 0) return {};
  // The main program's entry may be empty or its name as started (relative
  // to a folder it may have left); the kernel knows its real path.
  if (info.dli_fname == nullptr || !*info.dli_fname) return ProgramPath();
  char* real = ::realpath(info.dli_fname, nullptr);
  // When the file cannot be resolved, a name with a slash is still a usable path and is returned
  // as the loader holds it; a bare name says nothing of a folder, so the program's path is given.
  if (real == nullptr) return std::strchr(info.dli_fname, '/') ? info.dli_fname : ProgramPath();
  std::string path = real;
  std::free(real);
  return path;
}

// ---- Splitting and joining ------------------------------------------------

namespace {
constexpr std::string_view kSeparators = "\\/";

// The first byte must be a whole character, so a lead byte before ':' makes no drive. Whether it
// is a letter is not tested here; ParseWindowsPath does that itself.
bool HasDrive(std::string_view path) { return path.size() >= 2 && path[1] == ':' && CharLength(path, 0) == 1; }
}  // namespace

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  std::size_t start = 0;
  if (HasDrive(path)) {
    parts.drive = path.substr(0, 2);
    start = 2;
  }
  // The searches run on the text behind the drive, and the period is looked for only behind the
  // last separator: "dir.x\file" has no extension, while ".profile" is all extension with an empty
  // name.
  std::string_view rest = path.substr(start);
  std::size_t sep = FindLastOf(rest, kSeparators);
  std::size_t name_at = sep == npos ? 0 : sep + 1;
  parts.folder = rest.substr(0, name_at);
  std::string_view file = rest.substr(name_at);
  std::size_t dot = FindLastChar(file, '.');
  if (dot == npos) {
    parts.name = file;
  } else {
    parts.name = file.substr(0, dot);
    parts.ext = file.substr(dot);
  }
  return parts;
}

std::string_view FileNamePart(std::string_view path) {
  std::size_t sep = FindLastOf(path, kSeparators);
  return sep == npos ? path : path.substr(sep + 1);
}

std::string_view CommandBaseName(std::string_view path) {
  std::size_t sep = FindLastOf(path, "\\/:");
  std::string_view name = sep == npos ? path : path.substr(sep + 1);
  return name.substr(0, FindChar(name, '.'));
}

std::string_view FolderPart(std::string_view path) {
  std::size_t sep = FindLastOf(path, kSeparators);
  return sep == npos ? std::string_view() : path.substr(0, sep + 1);
}

bool EndsWithSeparator(std::string_view path) {
  if (path.empty() || !IsPathSeparator(path.back())) return false;
  // A last byte 0x5C may be the second half of a character: "表" (95 5C) ends in no separator.
  return !IsTrailAt(path, path.size() - 1);
}

std::string_view StripTrailingSeparators(std::string_view path) {
  while (path.size() > 1 && EndsWithSeparator(path)) path.remove_suffix(1);
  return path;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string r(a);
  bool a_sep = EndsWithSeparator(a);
  // b is not empty here, so front() is valid, and a first byte can never be a trail byte, so the
  // plain test is enough.
  bool b_sep = IsPathSeparator(b.front());
  if (a_sep && b_sep) {
    b.remove_prefix(1);
  } else if (!a_sep && !b_sep) {
    r += '/';
  }
  r += b;
  return r;
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) { return JoinPath(JoinPath(a, b), c); }

std::string ToSlashes(std::string_view path) {
  std::string r(path);
  // NextChar steps by whole characters, so i never lands on a trail byte.
  for (std::size_t i = 0; i < r.size(); i = NextChar(r, i))
    if (r[i] == '\\' && CharLength(r, i) == 1) r[i] = '/';
  return r;
}

// ---- Windows paths in data --------------------------------------------------

WindowsPath ParseWindowsPath(std::string_view path) {
  WindowsPath wp;
  // Two leading separators must be tested before one, or share and device paths would be taken for
  // rooted ones.
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    std::string_view body = path.substr(2);
    // The '.' or '?' must stand alone as a component: "\\.\pipe\x" is a device with rest "pipe\x",
    // but "\\.host\x" is a share path.
    if (!body.empty() && (body[0] == '.' || body[0] == '?') && (body.size() == 1 || IsPathSeparator(body[1]))) {
      wp.kind = PathKind::kDevice;
      wp.rest = body.size() > 2 ? body.substr(2) : std::string_view();
      return wp;
    }
    wp.kind = PathKind::kUnc;
    std::size_t sep = FindFirstOf(body, kSeparators);
    wp.host = body.substr(0, sep);
    if (sep == npos) return wp;
    body.remove_prefix(sep + 1);
    sep = FindFirstOf(body, kSeparators);
    wp.share = body.substr(0, sep);
    if (sep != npos) wp.rest = body.substr(sep + 1);
    return wp;
  }
  if (HasDrive(path) && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    wp.kind = PathKind::kDrive;
    wp.drive = path[0];
    wp.rest = path.substr(2);
    // One separator is dropped, so "C:\x" and "C:x" both leave "x".
    if (!wp.rest.empty() && IsPathSeparator(wp.rest[0])) wp.rest.remove_prefix(1);
    return wp;
  }
  if (!path.empty() && IsPathSeparator(path[0])) {
    wp.kind = PathKind::kRooted;
    wp.rest = path.substr(1);
    return wp;
  }
  wp.rest = path;
  return wp;
}

namespace {

std::mutex g_resolver_mutex;
DriveResolver g_drive_resolver;
ShareResolver g_share_resolver;

// The components below a drive or share root with "." dropped and ".."
// going up, never above the root (as the system normalises such paths), so
// that a path in data cannot leave the folder its prefix names.
std::string NormalisedBelowRoot(std::string_view rest) {
  std::vector<std::string_view> parts;
  for (std::string_view part : Split(rest, '\\')) {
    for (std::string_view p : Split(part, '/')) {
      if (p.empty() || p == ".") continue;
      // A ".." with nothing left to remove is ignored: "a\.\b\..\..\..\c" pushes a and b, removes
      // both, ignores the third ".." and ends as "c".
      if (p == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(p);
    }
  }
  std::string r;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) r += '/';
    r += parts[i];
  }
  // Keep a final separator: callers that name a folder rely on it.
  if (!parts.empty() && EndsWithSeparator(rest)) r += '/';
  return r;
}

}  // namespace

void SetDriveResolver(DriveResolver resolver) {
  std::lock_guard<std::mutex> lock(g_resolver_mutex);
  g_drive_resolver = std::move(resolver);
}

void SetShareResolver(ShareResolver resolver) {
  std::lock_guard<std::mutex> lock(g_resolver_mutex);
  g_share_resolver = std::move(resolver);
}

DWORD ToLocalPath(std::string_view path, std::string* local) {
  // Cleared first, so every error return leaves an empty result.
  local->clear();
  if (path.empty() || path.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
  WindowsPath wp = ParseWindowsPath(path);
  std::string folder;
  DWORD err = ERROR_SUCCESS;
  switch (wp.kind) {
    case PathKind::kRelative: *local = ToSlashes(path); return ERROR_SUCCESS;
    case PathKind::kRooted: *local = "/" + ToSlashes(wp.rest); return ERROR_SUCCESS;
    case PathKind::kDevice: return ERROR_BAD_PATHNAME;
    case PathKind::kDrive: {
      // The resolver is copied under the lock and called outside it; the mutex is not recursive,
      // so a resolver that itself came back to these functions would otherwise block.
      DriveResolver resolve;
      {
        std::lock_guard<std::mutex> lock(g_resolver_mutex);
        resolve = g_drive_resolver;
      }
      err = resolve ? resolve(wp.drive, &folder) : ERROR_PATH_NOT_FOUND;
      break;
    }
    case PathKind::kUnc: {
      // Checked before the resolver is looked up, so "\\HOST" gives ERROR_BAD_NET_NAME even when
      // none is set.
      if (wp.host.empty()) return ERROR_BAD_NETPATH;
      if (wp.share.empty()) return ERROR_BAD_NET_NAME;
      ShareResolver resolve;
      {
        std::lock_guard<std::mutex> lock(g_resolver_mutex);
        resolve = g_share_resolver;
      }
      err = resolve ? resolve(wp.host, wp.share, &folder) : ERROR_BAD_NETPATH;
      break;
    }
  }
  if (err != ERROR_SUCCESS) return err;
  *local = JoinPath(folder, NormalisedBelowRoot(wp.rest));
  return ERROR_SUCCESS;
}

DWORD ToSystemPath(std::string_view path, std::string* system) {
  system->clear();
  std::string local;
  DWORD err = ToLocalPath(path, &local);
  if (err != ERROR_SUCCESS) return err;
  // Converted into a separate string, so a failed conversion leaves *system empty.
  std::string converted;
  if (!Cp932ToSystem(local, &converted)) return ERROR_NO_UNICODE_TRANSLATION;
  *system = std::move(converted);
  return ERROR_SUCCESS;
}

}  // namespace platform
