// Paths: the program's own folder, splitting and joining paths that data
// written on Windows holds ("C:\x\y", "\\HOST\share\x") as well as POSIX
// ones, and turning such paths into the local paths that files are opened
// with. Every search for a separator, colon or period is lead-byte aware, so
// the trail byte 0x5C of "表" or "ソ" is never taken for a backslash. Names
// keep their case; nothing here folds or guesses it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace platform {

// ---- The program's own file -------------------------------------------------

// Full path of the running program (/proc/self/exe); "" when unreadable.
std::string ProgramPath();
// Its folder, without a final separator.
std::string ProgramFolder();
// Its file name without folder and extension ("tvopsvc").
std::string ProgramBaseName();
// <program folder>/<subfolder>/<BASE><ext>, the base name in upper case:
// the file names the suite derives from a program's name are upper case
// ("TVOPSVC.LOG" for tvopsvc), while the programs here are named in lower
// case. ProgramDerivedPath("LOG", ".LOG") is the service log's path.
// An empty subfolder puts the file beside the program.
std::string ProgramDerivedPath(std::string_view subfolder, std::string_view ext);

// Full path of the shared library (or program) that holds the given
// address, e.g. of one of the library's own functions: libraries that look
// for files beside themselves use its folder. "" when unknown.
std::string ModulePath(const void* address);

// ---- Splitting and joining ------------------------------------------------

inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// A path in its four parts, as the C library's _splitpath gives them:
//   drive  "C:" or ""
//   folder everything up to and including the last separator ("\x\表\")
//   name   the last component up to its last period ("ソ")
//   ext    from that period on (".txt"), "" without one
// drive + folder + name + ext is the path again.
struct PathParts {
  std::string_view drive;
  std::string_view folder;
  std::string_view name;
  std::string_view ext;
};
PathParts SplitPath(std::string_view path);

// The text behind the last separator (the whole path when it has none).
std::string_view FileNamePart(std::string_view path);
// The name a command is known by: the text behind the last separator or
// colon, up to its first period ("daily" for "C:\jobs\daily.run.bat").
std::string_view CommandBaseName(std::string_view path);
// The path up to and including its last separator ("" when it has none).
std::string_view FolderPart(std::string_view path);
// The path without its final separators (a lone root separator stays).
std::string_view StripTrailingSeparators(std::string_view path);
// True when the path ends in a separator (lead-byte aware).
bool EndsWithSeparator(std::string_view path);

// Joins with '/', adding a separator only where neither side has one; an
// empty side gives the other.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

// Every backslash outside double-byte characters turned into '/'.
std::string ToSlashes(std::string_view path);

// ---- Windows paths in data --------------------------------------------------

enum class PathKind {
  kRelative,  // "x\y", "x/y"
  kRooted,    // "\x\y", "/x/y": absolute on this machine
  kDrive,     // "C:\x", "C:x"
  kUnc,       // "\\HOST\share\x"
  kDevice,    // "\\.\pipe\x", "\\?\C:\x": not a file path of this layer
};

struct WindowsPath {
  PathKind kind = PathKind::kRelative;
  char drive = 0;          // kDrive: the letter as written
  std::string_view host;   // kUnc
  std::string_view share;  // kUnc
  std::string_view rest;   // what follows drive, root or share, without
                           // the separator that starts it
};
WindowsPath ParseWindowsPath(std::string_view path);

// Where drive letters and shares lead on this machine. The share and drive
// tables (platform/netapi) install these; until then drive paths fail with
// ERROR_PATH_NOT_FOUND and share paths with ERROR_BAD_NETPATH.
//   drive: letter (as written) -> local folder, or an error
//   share: host, share -> local folder of a share of this machine, or an
//          error (ERROR_BAD_NETPATH for another host, ERROR_BAD_NET_NAME for
//          an unknown share)
using DriveResolver = std::function<DWORD(char letter, std::string* folder)>;
using ShareResolver = std::function<DWORD(std::string_view host, std::string_view share, std::string* folder)>;
void SetDriveResolver(DriveResolver resolver);
void SetShareResolver(ShareResolver resolver);

// The local path for a path written in data: separators become '/', a
// drive or share prefix is replaced by its folder through the resolvers,
// rooted and relative paths keep their place. ERROR_SUCCESS, or the
// resolver's error, ERROR_PATH_NOT_FOUND / ERROR_BAD_NETPATH without one,
// ERROR_BAD_PATHNAME for device paths and ERROR_INVALID_NAME for an empty
// path or one holding a NUL byte.
DWORD ToLocalPath(std::string_view path, std::string* local);

// The same path as the system opens it: ToLocalPath's result, which is
// CP932 like the data it came from, in the system's character set
// (platform/text). Every folder or file a setting names crosses here, so
// that a Japanese name is found under the name the system gives it.
// ToLocalPath's errors, or ERROR_NO_UNICODE_TRANSLATION for a name with no
// faithful form in that set: it is refused, never opened as another name.
DWORD ToSystemPath(std::string_view path, std::string* system);

}  // namespace platform
