// tvevfileup: the server-side module of the file-update event box. EvtWait
// watches one file, or every file of a folder (a path ending in a
// separator), through inotify together with the box's stop event, and
// hands the full path of each change back in the result slots;
// MoveConditionCheck compares a result path with a line's value.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "evserver/module_api.h"
#include "platform/netapi/netapi.h"
#include "platform/text/text.h"

namespace {

constexpr std::size_t kBlockSize = 2570;
constexpr std::uint32_t kNoFolder = 0x50000000;
constexpr std::uint32_t kCannotOpen = 0x50000001;
constexpr std::uint32_t kNoResource = 0x50000002;

void Trace(const char* fmt, const char* a = "", unsigned b = 0) {
  char buf[1024];
  std::string f = std::string("[ファイル更新イベント]:") + fmt + "\r\n";
  std::snprintf(buf, sizeof buf, f.c_str(), a, b);
  logout(buf);
}

// \\THIS\share\rest to the share's folder; other paths unchanged; '\' as
// a separator becomes '/'.
std::string ShareToLocal(const std::string& in) {
  // The share branch returns before this copy is used; only other paths have their separators
  // rewritten.
  std::string out = in;
  if (in.size() > 2 && in[0] == '\\' && in[1] == '\\') {
    auto store = platform::RegistryShareStore();
    std::string local;
    if (store && platform::ShareToLocalPath(*store, in, &local)) {
      // A path naming the share itself is a folder.
      std::size_t rest = in.find('\\', 2);
      // Finds the separator after the share name. In \\SRV\docs\a.txt the searches stop at 5 and
      // 10; in \\SRV\docs the second finds none, so a '/' is added and EvtWait takes the path as a
      // folder.
      rest = rest == std::string::npos ? std::string::npos : in.find('\\', rest + 1);
      if (rest == std::string::npos && (local.empty() || local.back() != '/')) local += '/';
      return local;
    }
    return in;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    // The second byte of a double-byte character can have the same value as '\', so the pair is
    // skipped whole; replacing that byte would corrupt the name.
    if (platform::IsLeadByte(c)) {
      ++i;
      continue;
    }
    if (c == '\\') out[i] = '/';
  }
  return out;
}

bool IsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fills one result slot with a zeroed block holding at most kBlockSize - 1 bytes of the path, so
// the text always ends in a NUL. The slot's old pointer is overwritten, so callers check first
// that it is null. False means the allocation failed and the slot is untouched.
bool Put(ALLINFO* box, std::size_t slot, const std::string& path) {
  char* block = static_cast<char*>(EMLIB_malloc(kBlockSize));
  if (block == nullptr) return false;
  std::memset(block, 0, kBlockSize);
  std::memcpy(block, path.data(), std::min(path.size(), kBlockSize - 1));
  box->detail->result[slot] = block;
  return true;
}

}  // namespace

// Blocks until there is something to report: 0 with results in the slots, 1 when the stop event
// was raised, or one of the 0x5000000x codes. Each call sets up its own inotify descriptor, so
// every return after that has to close it.
extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  const char* raw = box->detail->param[0] ? box->detail->param[0] : "";
  std::string path = ShareToLocal(raw);
  if (path.size() > 512) path.resize(512);
  bool folder_mode = !path.empty() && path.back() == '/';
  std::string folder = folder_mode ? path : path.substr(0, path.rfind('/') + 1);
  if (folder.empty() || !IsDir(folder)) return kNoFolder;
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    Trace("イベントハンドラの取得に失敗しました。");
    return kNoResource;
  }
  // One action can raise several events. A rename inside the folder gives a MOVED_FROM with the
  // old name and a MOVED_TO with the new one, which in folder mode take two slots.
  const std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY;
  if (::inotify_add_watch(fd, folder.c_str(), mask) < 0) {
    ::close(fd);
    Trace("ファイルが開けない");
    return kCannotOpen;
  }
  std::vector<char> buf(100000);
  std::uint32_t index = 0;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {box->stop_event, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before the changes, so a stop wins when both descriptors are ready.
    if (p[1].revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(box->stop_event, &v, sizeof v);  // the module resets the stop event
      ::close(fd);
      return 1;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) continue;
    bool done = false;
    for (char* at = buf.data(); at < buf.data() + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      // Records vary in length with the name that follows them, so the step is taken here, before
      // any continue below.
      at += sizeof(inotify_event) + ev->len;
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
        if (ev->mask & IN_IGNORED) {  // the folder went away
          ::close(fd);
          return done ? 0 : kCannotOpen;
        }
        // After a queue overflow the names of the lost changes are unknown, so folder mode reports
        // the folder itself, provided the next slot is free.
        if (folder_mode && index < EM_RESULT_SLOTS && !box->detail->result[index]) {
          if (!Put(box, index++, folder)) break;
          done = true;
        }
        continue;
      }
      // An event without a name concerns the watched folder itself, not an entry in it.
      if (ev->len == 0) continue;
      // A write shows as a modification and a close; the close counts.
      if ((ev->mask & IN_MODIFY) && !(ev->mask & IN_CLOSE_WRITE)) continue;
      std::string full = folder + ev->name;
      if (!folder_mode) {
        // Case is ignored in the match, but the path handed back carries the name as the folder
        // spells it.
        if (!platform::EqualsNoCase(full, path)) continue;
        // Single-file mode uses slot 0 only. While an earlier result still occupies it, the event
        // is dropped and the wait goes on.
        if (box->detail->result[0] != nullptr) {
          Trace("まだバッファ使用中のためイベント検出できない");
          continue;
        }
        if (!Put(box, 0, full)) {
          ::close(fd);
          Trace("メモリの取得に失敗しました。");
          return kNoResource;
        }
        box->detail->result_count = 1;
        ::close(fd);
        Trace("ファイルはクローズされた？");
        return 0;
      }
      if (index >= EM_RESULT_SLOTS) break;  // the record holds 50 results
      // Gives an occupied slot up to 100 x 20 ms, about 2 s, to be emptied. After that this event
      // is dropped and the next one tries the same slot.
      for (int i = 0; i < 100 && box->detail->result[index]; ++i) ::usleep(20000);
      if (box->detail->result[index]) {
        Trace("使用中のため検出不可 = %u", "", index);
        continue;
      }
      if (!Put(box, index, full)) {
        ::close(fd);
        Trace("メモリの取得に失敗しました。");
        return kNoResource;
      }
      ++index;
      done = true;
    }
    if (done) {
      ::close(fd);
      // Slots 0 to index - 1 were filled from this batch. A batch in which every event was
      // filtered out leaves done false and polls again.
      box->detail->result_count = index;
      return 0;
    }
  }
}

// Returns 0 when the condition holds and 1 when it does not, which includes an empty slot, an
// index out of range and an unknown operator.
extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO* box, ALLINFO* line,
                                                                             uint32_t index) {
  if (index >= EM_RESULT_SLOTS || box->detail->result[index] == nullptr) return 1;
  std::string out(box->detail->result[index], strnlen(box->detail->result[index], kBlockSize));
  if (out.empty()) return 1;
  int op = line->detail->param[2] ? std::atoi(line->detail->param[2]) : 0;
  // The value gets the same conversion as the watched path, so both sides use '/' and local
  // folders when compared.
  std::string value = ShareToLocal(line->detail->param[3] ? line->detail->param[3] : "");
  if (value.size() > 256) value.resize(256);
  char t[1200];
  std::snprintf(t, sizeof t, "[MoveConditionCheck]:BOX = %s, LINE = %s\r\n", out.c_str(), value.c_str());
  logout(t);
  // The sign tells how the result path sorts against the value. With /data/A.TXT and \data\a.txt,
  // the value becomes /data/a.txt and c is 0, so operators 1, 5 and 6 hold. A missing operator
  // counts as 0 and never holds.
  int c = platform::CompareNoCase(out, value);
  bool holds;
  switch (op) {
    case 1: holds = c == 0; break;
    case 2: holds = c != 0; break;
    case 3: holds = c > 0; break;
    case 4: holds = c < 0; break;
    case 5: holds = c >= 0; break;
    case 6: holds = c <= 0; break;
    default: return 1;
  }
  return holds ? 0 : 1;
}
