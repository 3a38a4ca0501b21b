// The pickers' logic without widgets: whether chosen paths become network
// paths, the network form of a chosen program and folder, the picker's
// initial folder, the default filter, and the check of a typed folder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tvdialogs {

inline constexpr std::size_t kPickerPathBuffer = 261;
inline constexpr std::size_t kNetworkPathMax = 256;

// [Control] DisableAutoUNC of TAVO.INI in the installation folder; *error
// as TavoGetAutoUNC gives it.
bool AutoUncOn(std::int32_t* error);
// Whether the system counts as the family with shares (always here, unless
// the system's name cannot be read).
bool NtFamily();

// A filter as the callers pass it (label, patterns, ..., empty) as pairs;
// null gives the default filter.
std::vector<std::pair<std::string, std::string>> FilterPairs(const char* filter);

// The path handed back for a chosen program (CP932): a mapped drive's
// remote name in front of the rest, cut to 256 bytes, or the path through
// a share of this computer; unchanged when conversion is off.
std::string NetworkFileForm(const std::string& chosen, bool auto_unc, bool nt);
// The same for a chosen folder: no closing separator unless the result is
// a root (3 characters or fewer).
std::string NetworkFolderForm(const std::string& folder, bool auto_unc, bool nt);
// The folder the picker opens at: a share path of this computer becomes
// its local folder; outside the share family other network paths are
// emptied.
std::string InitialFolder(const std::string& given, bool nt);

// The folder picker's OK: the typed text is accepted when it names an
// existing folder; an empty text puts the remembered text back; another
// text is refused with the warning and the initial text goes back.
class FolderPick {
 public:
  explicit FolderPick(std::string initial) : initial_(initial), remembered_(std::move(initial)) {}
  enum class Outcome { kAccepted, kRestored, kRefused };
  struct Answer {
    Outcome outcome;
    std::string text;  // accepted folder, or the text to put back
  };
  Answer Ok(const std::string& typed) const;
  // A selection in the folder list: a non-empty text is remembered.
  void Selected(const std::string& text) {
    if (!text.empty()) remembered_ = text;
  }
  const std::string& remembered() const { return remembered_; }

 private:
  std::string initial_;
  std::string remembered_;
};

// The warning of a folder that does not exist (UTF-8) and its caption.
inline constexpr const char kBadFolderText[] = "指定内容に誤りがあります。";
inline constexpr const char kPickerCaption[] = "TAVO メッセージ";

}  // namespace tvdialogs
