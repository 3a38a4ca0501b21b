/*
 * Decides, without any dialog, how chosen paths are rewritten and which typed folders are
 * accepted. A path is first tried as a mapped drive, whose remote name replaces the drive letter,
 * and only then looked up among this computer's shares; with no match it stays as it is.
 * InitialFolder goes the other way, from a share path of this computer to the local folder. The nt
 * flag selects between two sets of share functions, and callers pass the answer of AutoUncOn to
 * switch the rewriting on or off.
 */
#include "libs/tvdialogs/path_choice.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstring>

#include "libs/TAVO/tavo.h"
#include "platform/base/machine.h"
#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace tvdialogs {

namespace {

// Stands for a file inside a folder during the share lookup; its 9 bytes are cut off again
// afterwards.
constexpr char kDummy[] = "dummy.tmp";
constexpr std::size_t kDummyLength = sizeof kDummy - 1;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The remote name of the mapped drive of "X:..." paths.
bool MappedRemote(const std::string& path, std::string* remote) {
  // The cast matters: CP932 lead bytes are negative where char is signed, and isalpha is defined
  // only for unsigned char values and EOF.
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) return false;
  char buffer[kNetworkPathMax] = {};
  // An empty remote name counts as not mapped, so the path goes on to the share lookup.
  if (!TAV_bDriveToRemote(path.c_str(), buffer) || buffer[0] == '\0') return false;
  *remote = buffer;
  return true;
}

// The path through a share of this computer; unchanged when no share
// covers it.
std::string ThroughShare(const std::string& path, bool nt) {
  // A path that would leave no room for the NUL comes back unchanged. For shorter ones the zeroed
  // buffer supplies that NUL after the copy.
  if (path.size() >= kPickerPathBuffer) return path;
  char buffer[kPickerPathBuffer] = {};
  std::memcpy(buffer, path.data(), path.size());
  const int ok = nt ? TAV_bPathToShare(buffer) : TAV_bPathToShare95(buffer);
  return ok ? std::string(buffer) : path;
}

// A closing separator goes unless the rest is a root (3 characters or
// fewer, as "C:\" or "/").
std::string DropClosingSeparator(std::string s) {
  if (s.size() > 3 && IsSeparator(s.back())) s.pop_back();
  return s;
}

}  // namespace

bool AutoUncOn(std::int32_t* error) {
  if (error) *error = 0;
  char folder[261] = {};
  const TAVO_DWORD e = TavoGetPPRegInfoEx(0, nullptr, nullptr, nullptr, nullptr, nullptr, folder, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  // An unreadable installation folder leaves the conversion on; only error tells of it.
  if (e != 0) {
    if (error) *error = static_cast<std::int32_t>(e);
    return true;
  }
  std::string ini = folder;
  if (!ini.empty() && !IsSeparator(ini.back())) ini += '/';
  ini += "TAVO.INI";
  char value[10] = {};
  // A missing key yields the default "ERROR", which is not ON, so the conversion stays on.
  platform::GetPrivateProfileString("Control", "DisableAutoUNC", "ERROR", value, sizeof value, ini.c_str());
  return !platform::EqualsNoCase(value, "ON");
}

bool NtFamily() {
  struct utsname u;
  return ::uname(&u) == 0;
}

std::vector<std::pair<std::string, std::string>> FilterPairs(const char* filter) {
  std::vector<std::pair<std::string, std::string>> out;
  if (filter == nullptr) {
    out.emplace_back(platform::Cp932FromUtf8("実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*.jnt)"),
                     "*.com;*.exe;*.bat;*.cmd;*.jnt");
    out.emplace_back(platform::Cp932FromUtf8("全てのﾌｧｲﾙ(*.*)"), "*.*");
    return out;
  }
  // Pairs until an empty label; a label without its patterns ends it too.
  const char* p = filter;
  // Each text is stepped over together with its NUL. The guard ends the walk after 64 pairs, even
  // without a closing empty text.
  for (int guard = 0; *p != '\0' && guard < 64; ++guard) {
    std::string label = p;
    p += label.size() + 1;
    if (*p == '\0') break;
    std::string patterns = p;
    p += patterns.size() + 1;
    out.emplace_back(std::move(label), std::move(patterns));
  }
  return out;
}

std::string NetworkFileForm(const std::string& chosen, bool auto_unc, bool nt) {
  std::string remote;
  if (MappedRemote(chosen, &remote)) {
    if (!auto_unc) return chosen;
    // With Z: mapped to \\srv\share, "Z:\bin\a.exe" loses its first two characters and becomes
    // \\srv\share\bin\a.exe.
    return std::string(platform::CutToBytes(remote + chosen.substr(2), kNetworkPathMax));
  }
  return auto_unc ? ThroughShare(chosen, nt) : chosen;
}

std::string NetworkFolderForm(const std::string& folder, bool auto_unc, bool nt) {
  if (!auto_unc) return folder;
  std::string remote;
  if (MappedRemote(folder, &remote)) return DropClosingSeparator(remote + folder.substr(2));
  // A folder goes through the shares as a file in it, so that the share
  // of the folder itself covers it.
  std::string file = folder;
  const bool windows_form = folder.find('\\') != std::string::npos;
  // The separator follows the style of the folder; names under 4 bytes get none, as "/" and "C:\"
  // already end in one. With /t/tools shared as TOOLS on HOSTA, /t/tools/dummy.tmp becomes
  // \\HOSTA\TOOLS\dummy.tmp, and cutting the dummy and the closing separator leaves \\HOSTA\TOOLS.
  if (!(file.size() < 4 || IsSeparator(file.back()))) file += windows_form ? '\\' : '/';
  file += kDummy;
  std::string converted = ThroughShare(file, nt);
  // Guards the subtraction below: sizes are unsigned and would wrap.
  if (converted.size() < kDummyLength) return folder;
  converted.resize(converted.size() - kDummyLength);
  return DropClosingSeparator(converted);
}

std::string InitialFolder(const std::string& given, bool nt) {
  const bool network = given.size() >= 2 && given[0] == '\\' && given[1] == '\\';
  if (!network) return given;
  const std::string own = platform::ComputerName();
  const std::string_view host = std::string_view(given).substr(2, own.size());
  // The name must end the path or be followed by a separator: on HOSTA, \\HOSTAB\x belongs to
  // another computer.
  const bool ours = given.size() >= own.size() + 2 && platform::EqualsNoCase(host, own) &&
                    (given.size() == own.size() + 2 || IsSeparator(given[own.size() + 2]));
  if (ours) {
    char buffer[kPickerPathBuffer] = {};
    platform::CopyCut(buffer, sizeof buffer, given);
    if (nt ? TAV_bShareToPath(buffer) : TAV_bShareToPath95(buffer)) return buffer;
    // A share path of this computer that cannot be resolved stays as given even without nt, unlike
    // another computer's path below.
    return given;
  }
  return nt ? given : std::string();
}

// The text is cut to 255 bytes before the check, so an accepted answer is the very text that was
// looked up. A symbolic link to a folder passes, as stat follows it.
FolderPick::Answer FolderPick::Ok(const std::string& typed) const {
  const std::string text(platform::CutToBytes(typed, 255));
  if (text.empty()) return {Outcome::kRestored, remembered_};
  struct stat st;
  // The typed text is CP932: the folder is looked for as the system spells it.
  if (::stat(platform::SystemPath(text).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {Outcome::kAccepted, text};
  return {Outcome::kRefused, initial_};
}

}  // namespace tvdialogs
