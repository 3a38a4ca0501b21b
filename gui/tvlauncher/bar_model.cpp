/*
 * Holds the launcher bar's logic apart from its widgets: geometry, hit testing, keyboard
 * selection, the stored position, and the texts, menus and help targets. The icon index ties these
 * together: ComputeLayout places the icons, HitTest turns a point into an index or -1, and
 * PopupMenu and HelpFor choose their content by it. The bar's place is kept per server under the
 * current user's registry, and loading and saving reach it through the same key lookup.
 */
#include "gui/tvlauncher/bar_model.h"

#include <algorithm>
#include <cstring>

#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace launcher {

namespace {

constexpr char kSoftware[] = "Software";
const char* const kLevels[] = {"Halvik", "tvlauncher"};

// One level below parent: an existing subkey of that name (any case), else
// a new one.
bool OpenLevel(const platform::RegKey& parent, const std::string& name, platform::RegKey* out) {
  for (DWORD i = 0;; ++i) {
    std::string sub;
    const DWORD e = parent.EnumKey(i, &sub);
    // Any error ends the search, not just running out of subkeys, and the function then tries to
    // create the level.
    if (e != 0) break;
    if (platform::EqualsNoCase(sub, name)) return out->Open(parent, sub, platform::KEY_ALL_ACCESS) == 0;
  }
  return out->Create(parent, name) == 0;
}

// Walks from Software through kLevels to the server's own key and creates what is missing on the
// way. Even a mere load therefore leaves a key behind.
bool ServerKey(const std::string& server, platform::RegKey* key) {
  platform::RegKey level;
  if (level.Open(platform::RegRoot::CurrentUser, kSoftware, platform::KEY_ALL_ACCESS) != 0 &&
      level.Create(platform::RegRoot::CurrentUser, kSoftware) != 0)
    return false;
  for (const char* name : kLevels) {
    platform::RegKey next;
    if (!OpenLevel(level, name, &next)) return false;
    level = std::move(next);
  }
  return OpenLevel(level, server, key);
}

}  // namespace

// One pitch between neighbouring icons, a margin of a third of the pitch at each end, and the last
// icon's 32 pixels. With pitch 60 and 6 icons: 5 * 60 + 2 * 20 + 32 = 372.
int BarWidth(unsigned pitch, int icons) {
  const int s = static_cast<int>(pitch);
  return (icons - 1) * s + 2 * (s / 3) + 32;
}

BarLayout ComputeLayout(unsigned pitch, const std::vector<int>& label_widths, int label_height, int caption_height) {
  BarLayout l;
  const int s = static_cast<int>(pitch);
  const int n = static_cast<int>(label_widths.size());
  for (int k = 0; k < n; ++k) {
    const Rect icon{s / 3 + k * s, 2, 32, 32};
    l.icons.push_back(icon);
    // Centres the label under its icon, whose middle is 16 pixels in. With the icon at x 20, a
    // label 50 wide starts at 36 - 25 = 11.
    l.labels.push_back({icon.x + 16 - label_widths[k] / 2, 35, label_widths[k], label_height});
  }
  l.width = BarWidth(pitch, n);
  l.height = 2 * caption_height + label_height + 49;
  // The client area is the bar without its caption.
  const int client_height = l.height - caption_height;
  // The strip ends exactly at the client area's bottom. With a caption of 20 and labels 12 high,
  // the bar is 101 high and the client area 81, so the strip runs from 55 to 81, 8 pixels below
  // the labels.
  l.strip = {0, client_height - (caption_height + 6), l.width, caption_height + 6};
  return l;
}

// Where areas overlap, the lowest index wins, because the first match returns.
int HitTest(const BarLayout& layout, int x, int y) {
  for (std::size_t k = 0; k < layout.icons.size(); ++k)
    if (layout.icons[k].Contains(x, y) || layout.labels[k].Contains(x, y)) return static_cast<int>(k);
  return -1;
}

// A step past either end leaves the selection where it is, without wrapping: with 6 icons, 5 + 1
// stays 5. From -1, a step of 1 selects icon 0.
int MoveSelection(int selection, int step, int count) {
  const int next = selection + step;
  return next < 0 || next >= count ? selection : next;
}

BarPlace LoadBarPlace(const std::string& server) {
  BarPlace p;
  platform::RegKey key;
  if (!ServerKey(server, &key)) return p;
  p.key = true;
  bool has_x = false, has_y = false, has_top = false;
  DWORD top = 0;
  for (DWORD i = 0;; ++i) {
    std::string name, data;
    DWORD type = 0;
    if (key.EnumValue(i, &name, &type, &data) != 0) break;
    // Values of another type or size are skipped and count as missing.
    if (type != platform::REG_DWORD || data.size() != 4) continue;
    DWORD v = 0;
    std::memcpy(&v, data.data(), 4);
    if (platform::EqualsNoCase(name, "AlwaysOnTop")) {
      top = v;
      has_top = true;
    } else if (platform::EqualsNoCase(name, "PosX")) {
      // The cast restores negative coordinates, which SaveBarPlace stores as large unsigned
      // numbers.
      p.x = static_cast<int>(v);
      has_x = true;
    } else if (platform::EqualsNoCase(name, "PosY")) {
      p.y = static_cast<int>(v);
      has_y = true;
    }
  }
  // The position counts only if AlwaysOnTop, PosX and PosY were all found. Only the value 1 means
  // on top.
  if (has_top) {
    p.on_top = top == 1;
    p.has_position = has_x && has_y;
  }
  return p;
}

bool SaveBarPlace(const std::string& server, bool on_top, int x, int y) {
  platform::RegKey key;
  if (!ServerKey(server, &key)) return false;
  // Writing stops at the first failure, so values stored before it remain although the result is
  // false.
  return key.SetDword("AlwaysOnTop", on_top ? 1 : 0) == 0 && key.SetDword("PosX", static_cast<DWORD>(x)) == 0 &&
         key.SetDword("PosY", static_cast<DWORD>(y)) == 0;
}

// Pulls the bar back by as much as it sticks out on the right or at the bottom. On a desktop 1920
// wide starting at 0, a bar 372 wide at x 1900 moves by 352 to 1548.
void FitIntoDesktop(int* x, int* y, int width, int height, const Rect& desktop) {
  const int bottom = *y + height, right = *x + width;
  if (bottom > desktop.y + desktop.h) *y -= bottom - (desktop.y + desktop.h);
  if (right > desktop.x + desktop.w) *x -= right - (desktop.x + desktop.w);
}

std::string TitleText(bool minimised, const std::string& current) {
  return minimised ? "ORVEX/TAVO - " + current : "ORVEX/TAVO";
}

std::string StatusText(const std::string& current) { return current.empty() ? std::string() : "TAVOｻｰﾊﾞ: " + current; }

std::string VersionLine(bool super_mode) { return std::string("Version 07.20") + (super_mode ? " (S)" : ""); }

std::string ServerLine(const StartupState& s) {
  std::string product;
  if (s.product_form == 2) product = s.generation >= 3 ? "ORVEX/TAVO Ver" : "ORV/TAVO Ver";
  else product = "TAVO/ジョブ運用管理 Ver";
  return "接続先: " + product + s.server_version;
}

std::string WebAddress(const std::string& server) { return "http://" + server + "/tavo_web"; }

// Case does not matter, so "srv01" and "SRV01" need no choice.
bool NeedsServerChoice(const StartupState& s) { return !platform::EqualsNoCase(s.given_server, s.current_server); }

std::vector<MenuItem> PopupMenu(int icon, bool on_top) {
  (void)on_top;  // the on-top variant differs only by the tick of 40004
  std::vector<MenuItem> m;
  m.push_back({kWebClient, "Webｸﾗｲｱﾝﾄの表示"});
  // A click beside the icons (-1) offers the general help entries, and a click on one offers that
  // icon's help. Items with id 0 and no text are separators.
  if (icon < 0) {
    m.push_back({0, ""});
    m.push_back({kContents, "目次(&C)\tf･1"});
    m.push_back({kKeywordSearch, "ｷｰﾜｰﾄﾞで検索(&S)..."});
  } else {
    m.push_back({kHelpOfIcon, std::string(IconAt(icon).label) + " のﾍﾙﾌﾟ(&H)\tf･2"});
  }
  m.push_back({0, ""});
  m.push_back({kToggleOnTop, "常に手前に表示(&T)"});
  m.push_back({0, ""});
  const bool tight = on_top && (icon == 3 || icon == 5);
  m.push_back({kExit, tight ? "TAVOﾗｳﾝﾁｬの終了(&X)" : "TAVO ﾗｳﾝﾁｬの終了(&X)"});
  return m;
}

std::vector<MenuItem> HelpMenu() {
  return {{kWebClient, "Webｸﾗｲｱﾝﾄの表示"},  {0, ""},
          {kContents, "目次(&C)"},          {kKeywordSearchSys, "ｷｰﾜｰﾄﾞで検索(&S)..."},
          {kHelpUsage, "ﾍﾙﾌﾟの使い方(&H)"}, {0, ""},
          {kVersion, "ﾊﾞｰｼﾞｮﾝ情報(&A)..."}};
}

// The topics do not rise with the index: icon 2 maps to 14000 and icon 3 to 13000. Icon 5 has its
// own help file, and any other index, -1 included, gets topic 16000. The file names are appended
// directly, so both folders must end with a separator.
HelpTarget HelpFor(int icon, const StartupState& s) {
  static const int kTopics[5] = {11000, 12000, 14000, 13000, 15000};
  if (icon == 5) return {s.console_folder + "TVEVCONSOLE.CHM", 0};
  if (icon >= 0 && icon < 5) return {s.client_folder + "TAVO.CHM", kTopics[icon]};
  return {s.client_folder + "TAVO.CHM", 16000};
}

}  // namespace launcher
