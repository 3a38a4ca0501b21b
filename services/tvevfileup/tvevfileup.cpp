// tvevfileup: the server-side module of the file-update event box.
//
// EvtWait watches the box's path (property string 0, as the console's
// file-update box saves it; a share path of this computer is watched
// through its folder): a path ending in a separator or a bare drive names
// a folder, whose every change (create, delete, rename, write) becomes one
// output; any other path names one file, whose first change ends the wait
// once the writer has released the file. Changes come from inotify, read
// together with the box's stop event; the watch stays set for the whole
// call, so no change between two batches is missed. MoveConditionCheck
// compares an output path with a line's value. The module runs as the
// definition's owner: a folder the owner may not list cannot be watched
// (0x50000001, with a trace line), nor a path whose local form is longer
// than the 512 bytes of the working copy.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvevserver/module_api.h"

namespace {

constexpr std::size_t kBlockSize = 2570;
constexpr std::size_t kBufferSize = 100000;
constexpr std::size_t kMaxWatched = 512;
constexpr std::uint32_t kOccurred = 0;
constexpr std::uint32_t kStopped = 1;
constexpr std::uint32_t kNoFolder = 0x50000000;
constexpr std::uint32_t kCannotOpen = 0x50000001;
constexpr std::uint32_t kNoResource = 0x50000002;
constexpr int kBusyChecks = 100;
constexpr int kBusyWaitMs = 20;
constexpr int kReleaseRetryMs = 1000;

// One trace line of EvtWait ("[ファイル更新イベント]:..." and CR LF).
void Trace(const char* text) {
  std::string line = std::string("[ファイル更新イベント]:") + text + "\r\n";
  logout(line.c_str());
}
template <typename... A>
void TraceF(const char* fmt, A... a) {
  char buf[3000];
  std::snprintf(buf, sizeof buf, fmt, a...);
  Trace(buf);
}

// A path as data gives it to a local path: a share of this computer to
// its folder (a path naming the share itself is that folder, so it ends
// in a separator), a drive to its folder where drives are mapped,
// separators to '/'. Anything that cannot be converted stays as written.
std::string ToLocal(const std::string& in) {
  if (in.size() > 2 && platform::IsPathSeparator(in[0]) && platform::IsPathSeparator(in[1])) {
    std::string local;
    if (platform::ShareToLocalPath(in, &local)) {
      const platform::WindowsPath w = platform::ParseWindowsPath(in);
      if (w.rest.empty() && (local.empty() || local.back() != '/')) local += '/';
      return local;
    }
    return in;
  }
  std::string local;
  if (in.size() >= 2 && in[1] == ':' && platform::ToLocalPath(in, &local) == 0) {
    if (in.size() == 2 || platform::IsPathSeparator(in.back())) {
      if (local.empty() || local.back() != '/') local += '/';
    }
    return local;
  }
  std::string out = in;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (platform::IsLeadByte(static_cast<unsigned char>(out[i]))) {
      ++i;
      continue;
    }
    if (out[i] == '\\') out[i] = '/';
  }
  return out;
}

// p in the system's characters.
bool IsFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the writer of a changed file stands.
enum class Release { kGone, kReleased, kHeld };

// The file is let go once no other process has it open: a write lease can
// be had only then. Only a regular file is opened to try: the name is first
// taken without opening what it names (a pipe or a device that another
// user put or linked there is never opened, since opening one acts on it),
// and a name that leads to nothing is a file that is gone. A file that
// cannot be leased or opened (another account's, a file system without
// leases) cannot tell: released, so that no other account's file keeps the
// box waiting.
Release CheckRelease(const std::string& system_path) {
  platform::UniqueFd at(::open(system_path.c_str(), O_PATH | O_CLOEXEC));
  if (!at.ok()) return errno == ENOENT || errno == ENOTDIR ? Release::kGone : Release::kHeld;
  struct stat st {};
  if (::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Release::kReleased;
  // The same file, now opened for reading; the path descriptor is closed
  // first, so that only this open stands in the lease's way.
  const std::string self = "/proc/self/fd/" + std::to_string(at.get());
  platform::UniqueFd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const int open_error = errno;
  at = platform::UniqueFd();
  // A file the owner may not open cannot tell either; any other failure
  // is tried again (a deleted file shows at the next look).
  if (!fd.ok()) return open_error == EACCES || open_error == EPERM ? Release::kReleased : Release::kHeld;
  const int r = ::fcntl(fd.get(), F_SETLEASE, F_WRLCK);
  const int e = errno;
  if (r == 0) ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return r == 0 || (e != EAGAIN && e != EBUSY) ? Release::kReleased : Release::kHeld;
}

char* NewBlock(const std::string& path) {
  char* block = static_cast<char*>(EMLIB_malloc(kBlockSize));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, kBlockSize);
  std::memcpy(block, path.data(), std::min(path.size(), kBlockSize - 1));
  return block;
}

void ResetStop(const ALLINFO* box) {
  std::uint64_t v;
  (void)!::read(box->stop_event, &v, sizeof v);
}

}  // namespace

// The server shows the box waiting only once the watch is set.
extern "C" __attribute__((visibility("default"))) const int32_t EMReportsWaitSet = 1;

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  ITEMDETAIL* d = box->detail;
  std::string path = ToLocal(d->param[0] ? d->param[0] : "");
  // The working copy holds 512 bytes: a longer path is refused whole, since
  // a cut one would name another file or folder (or split a character).
  if (path.size() > kMaxWatched) {
    Trace("ファイルが開けない");
    return kCannotOpen;
  }
  const bool folder_mode = !path.empty() && path.back() == '/';
  const std::size_t cut = path.rfind('/');
  const std::string folder = folder_mode ? path : (cut == std::string::npos ? std::string() : path.substr(0, cut + 1));
  if (folder.empty()) return kNoFolder;
  // The one crossing into the system's characters: a folder with no name
  // there is missing, never looked up under its raw bytes.
  std::string system_folder;
  if (!platform::Cp932ToSystem(folder, &system_folder)) {
    TraceF("ファイル名を変換できない = %s", folder.c_str());
    return kNoFolder;
  }
  if (!IsFolder(system_folder)) return kNoFolder;

  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.ok()) {
    Trace("イベントハンドラの取得に失敗しました。");
    return kNoResource;
  }
  std::vector<char> buffer;
  try {
    buffer.resize(kBufferSize);
  } catch (...) {
    Trace("ファイル情報構造体バッファの取得に失敗しました。");
    return kNoResource;
  }
  // Folder mode counts a write once, when the writer closes the file;
  // file mode takes the first write and then waits for the release.
  const std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                             IN_MOVE_SELF | IN_ONLYDIR | (folder_mode ? 0 : IN_MODIFY);
  if (::inotify_add_watch(watch.get(), system_folder.c_str(), mask) < 0) {
    Trace("ファイルが開けない");
    return kCannotOpen;
  }
  EMWaitSet(box);           // from here on no change is missed
  std::uint32_t index = 0;  // once per call
  for (;;) {
    pollfd p[2] = {{watch.get(), POLLIN, 0}, {box->stop_event, POLLIN, 0}};
    if (::poll(p, box->stop_event >= 0 ? 2 : 1, -1) < 0) continue;
    if (box->stop_event >= 0 && (p[1].revents & POLLIN)) {
      ResetStop(box);
      return kStopped;
    }
    const ssize_t n = ::read(watch.get(), buffer.data(), buffer.size());
    if (n <= 0) continue;
    bool stored = false;
    for (char* at = buffer.data(); at < buffer.data() + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + ev->len;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // The folder is gone: the watch cannot be set again.
        if (stored) break;
        Trace("ファイルが開けない");
        return kCannotOpen;
      }
      // The watch follows files' names and writes: a sub-folder made,
      // renamed or removed is no change of a file.
      if (ev->mask & IN_ISDIR) continue;
      // Lost changes: file mode goes on watching, folder mode reports the
      // folder itself.
      const bool lost = (ev->mask & IN_Q_OVERFLOW) != 0;
      if (!lost && ev->len == 0) continue;
      if (lost && !folder_mode) continue;
      // A name comes in the system's characters; one without a CP932
      // form cannot be named to the server.
      std::string name;
      if (!lost && !platform::SystemToCp932(ev->name, &name)) {
        TraceF("ファイル名を変換できない = %s", platform::Cp932FromSystem(ev->name).c_str());
        continue;
      }
      const std::string full = lost ? folder : folder + name;

      if (!folder_mode) {
        if (!platform::EqualsNoCase(full, path)) continue;
        if (d->result[0] != nullptr) {
          Trace("まだバッファ使用中のためイベント検出できない");
          continue;
        }
        char* block = NewBlock(full);
        if (block == nullptr) {
          Trace("メモリの取得に失敗しました。");
          return kNoResource;
        }
        d->result[0] = block;
        d->result_count = 1;
        watch = platform::UniqueFd();
        TraceF("openfile = %s", full.c_str());
        for (;;) {
          const Release r = CheckRelease(system_folder + ev->name);
          if (r == Release::kGone) {
            Trace("ファイルは削除された？");
            return kOccurred;
          }
          if (r == Release::kReleased) {
            Trace("ファイルはクローズされた？");
            return kOccurred;
          }
          // A stop while the writer still holds the file ends the wait
          // with the change found; the stop stays for the box's thread.
          if (EMWaitStop(box, kReleaseRetryMs)) return kOccurred;
        }
      }

      if (index >= EM_RESULT_SLOTS) {
        // The record has 50 slots: later changes of the batch are lost.
        TraceF("使用中のため検出不可 = %u", index);
        break;
      }
      int checks = 0;
      while (d->result[index] != nullptr && checks < kBusyChecks) {
        TraceF("出力バッファ使用中[%u] = %u", index,
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(d->result[index])));
        ::usleep(kBusyWaitMs * 1000);
        ++checks;
      }
      if (d->result[index] != nullptr) {
        TraceF("使用中のため検出不可 = %u", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(d->result[index])));
        break;
      }
      char* block = NewBlock(full);
      if (block == nullptr) {
        Trace("メモリの取得に失敗しました。");
        return kNoResource;
      }
      d->result[index++] = block;
      stored = true;
    }
    if (folder_mode && stored) {
      d->result_count = index;
      return kOccurred;
    }
  }
}

extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO* box, ALLINFO* line,
                                                                              uint32_t index) {
  if (index >= EM_RESULT_SLOTS || box->detail->result[index] == nullptr) return 1;
  const std::string out(box->detail->result[index], strnlen(box->detail->result[index], kBlockSize));
  const char* op_text = line->detail->param[2];
  const int op = op_text ? std::atoi(op_text) : 0;
  if (out.empty()) return 1;
  const std::string value = ToLocal(line->detail->param[3] ? line->detail->param[3] : "");
  char t[6000];
  std::snprintf(t, sizeof t, "[MoveConditionCheck]:BOX = %s, LINE = %s\r\n", out.c_str(), value.c_str());
  logout(t);
  const int c = platform::CompareNoCase(out, value);
  switch (op) {
    case 1: return c == 0 ? 0 : 1;
    case 2: return c != 0 ? 0 : 1;
    case 3: return c > 0 ? 0 : 1;
    case 4: return c < 0 ? 0 : 1;
    case 5: return c >= 0 ? 0 : 1;
    case 6: return c <= 0 ? 0 : 1;
  }
  return 1;
}
