#include "commands/tvpanelconv/dialog_logic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "commands/common/share_path.h"
#include "libs/common/menufile/menu_file.h"
#include "platform/base/machine.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace tvpanelconv {

namespace {

constexpr char kDummy[] = "dummy.tmp";

bool EndsWithNoCase(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && platform::EqualsNoCase(std::string_view(s).substr(s.size() - tail.size()), tail);
}

// Another computer's path through the first mapped drive whose remote
// path is a byte prefix of it.
std::string ThroughMappedDrive(const std::string& path) {
  platform::RegKey network;
  if (network.Open(platform::RegRoot::CurrentUser, "Network") != 0) return path;
  for (platform::DWORD i = 0;; ++i) {
    std::string drive;
    if (network.EnumKey(i, &drive) != 0) break;
    platform::RegKey key;
    std::string remote;
    if (drive.size() != 1 || key.Open(network, drive) != 0 || key.GetString("RemotePath", &remote) != 0 ||
        remote.empty())
      continue;
    if (path.compare(0, remote.size(), remote) == 0) return drive + ":" + path.substr(remote.size());
  }
  return path;
}

// The local form of a path of this layer (drive paths through the drive
// table, network paths of this computer through its shares).
std::string LocalForm(const std::string& path) {
  std::string local;
  if (platform::ToLocalPath(path, &local) == 0) return local;
  return path;
}

}  // namespace

std::string OpenablePath(const std::string& typed) {
  if (typed.size() < 2 || typed[0] != '\\' || typed[1] != '\\') return typed;
  const std::string own = platform::ComputerName();
  const std::string_view host = std::string_view(typed).substr(2, own.size());
  const bool ours = typed.size() > own.size() + 2 && platform::EqualsNoCase(host, own) && typed[own.size() + 2] == '\\';
  if (!ours) return ThroughMappedDrive(typed);
  std::string local;
  if (platform::ShareToLocalPath(typed, &local)) return local;
  return typed;
}

std::string NetworkFile(const std::string& path) { return tvcmd::ToNetworkPath(path); }

std::string NetworkFolder(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  const std::string net = tvcmd::ToNetworkPath(f + (f == "/" ? "" : "/") + kDummy);
  std::string out = net.substr(0, net.size() - (sizeof kDummy - 1));
  if (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  return out;
}

std::string TargetFor(const std::string& source) {
  const std::size_t slash = source.find_last_of("/\\");
  const std::size_t dot = source.rfind('.');
  const bool ext3 = dot != std::string::npos && (slash == std::string::npos || dot > slash) && source.size() - dot == 4;
  return (ext3 ? source.substr(0, dot) : source) + ".tpn";
}

void SourceChosen(const std::string& path, DialogFields* f) {
  f->source = NetworkFile(path);
  f->target = TargetFor(f->source);
  std::string folder(platform::StripTrailingSeparators(platform::FolderPart(path)));
  if (folder.empty()) folder = "/";
  f->folder = NetworkFolder(folder);
}

void TargetChosen(const std::string& path, DialogFields* f) {
  f->target = NetworkFile(path);
  std::string folder(platform::StripTrailingSeparators(platform::FolderPart(path)));
  if (folder.empty()) folder = "/";
  f->folder = NetworkFolder(folder);
}

DialogFocus StartConversion(const DialogFields& f, const DoubleByteTable& table, const DialogHooks& hooks) {
  auto show = [&](int n, int item = 0) {
    if (hooks.show) hooks.show(n, item);
  };
  if (f.source.empty()) {
    show(202);
    return DialogFocus::kSource;
  }
  // The names reach the system in its own characters; one it cannot name
  // as typed is a wrong name.
  std::string source;
  if (!platform::Cp932ToSystem(LocalForm(OpenablePath(f.source)), &source)) {
    show(204);
    return DialogFocus::kSource;
  }
  if (FILE* in = std::fopen(source.c_str(), "rbe")) {
    std::fclose(in);
  } else {
    show(204);
    return DialogFocus::kSource;
  }
  if (f.target.empty()) {
    show(203);
    return DialogFocus::kTarget;
  }
  if (!EndsWithNoCase(f.target, ".TPN")) {
    show(205);
    return DialogFocus::kTarget;
  }
  std::string target;
  if (!platform::Cp932ToSystem(LocalForm(OpenablePath(f.target)), &target)) {
    show(205);
    return DialogFocus::kTarget;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && !(hooks.overwrite && hooks.overwrite())) return DialogFocus::kNone;

  ReadOptions ro;
  ro.other_items = f.other_items;
  ro.folder = f.folder;
  std::vector<menufile::MenuItem> items;
  const ReadResult r = ReadSourceFile(source, ro, table, &items);
  if (r.message != 0) {
    show(r.message, r.item);
    show(301);
    return DialogFocus::kNone;
  }
  menufile::Menu menu;
  menu.items = std::move(items);
  // The save keeps the old target as its backup and replaces the target
  // only once the new file is whole on disk.
  const menufile::SaveResult s = menufile::SaveMenuFile(target, menu, menufile::WriteLayout::kVer4);
  if (!s.ok()) {
    // A backup that cannot be made ends the start with 211 alone, as a
    // refused replacement does; the target is untouched.
    if (s.fault == menufile::SaveFault::kBackup) {
      show(211);
      return DialogFocus::kNone;
    }
    show(s.detail == ENOSPC ? 211 : 210);
    show(301);
    return DialogFocus::kNone;
  }
  show(300);
  return DialogFocus::kNone;
}

}  // namespace tvpanelconv
