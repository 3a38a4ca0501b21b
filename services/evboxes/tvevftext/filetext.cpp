// tvevftext: the file-string event box (elements: file, kind 0 text or 1
// binary, position, content, position given). Looks at the file every
// polling interval (1 s when none is set). Without a position the event is
// content written to the file after the wait began (a file cut short is
// read from its start again): for a text, the first new line holding it
// (the result is that line); for a binary file, the bytes (hexadecimal in
// the content) anywhere in the new data (the result is their offset).
// With a position the event is the content appearing at that offset where
// it was not at the last look; the result is the offset. The module runs
// as the definition's owner: a file the owner may not read ends the wait
// with 0x50000001 and a trace line, at the start or at any later look.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/evboxes/box_util.h"

namespace {

constexpr uint32_t kCannotOpen = 0x50000001u;

bool Denied(int e) { return e == EACCES || e == EPERM; }

bool HexBytes(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string two = hex.substr(i, 2);
    const long v = std::strtol(two.c_str(), &end, 16);
    if (end != two.c_str() + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// A path as the definition holds it (CP932), local; the calls on the
// system spell it in the system's characters (platform::SystemPath).
std::string Local(const std::string& path) {
  std::string local;
  return platform::ToLocalPath(path, &local) == 0 ? local : path;
}

// Reads n bytes at offset at; false when the file cannot be read, with
// *denied set when that is for want of the right to.
bool ReadAt(const std::string& path, off_t at, std::size_t n, std::string* out, bool* denied) {
  int fd = ::open(platform::SystemPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *denied = Denied(errno);
    return false;
  }
  out->assign(n, '\0');
  const ssize_t got = ::pread(fd, out->data(), n, at);
  ::close(fd);
  if (got < 0) return false;
  out->resize(std::size_t(got));
  return true;
}

}  // namespace

// The server shows the box waiting only once its watch is set.
extern "C" __attribute__((visibility("default"))) const int32_t EMReportsWaitSet = 1;

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  const auto p = tvevbox::BoxProps<evbox::FileTextProps>(box);
  const std::string path = Local(p.file);
  std::string needle = p.content;
  if (path.empty() || needle.empty()) return 0x80000001u;
  const bool binary = p.kind == 1;
  if (binary && !HexBytes(p.content, &needle)) return 0x80000001u;
  const int poll = box->detail->poll_ms > 0 ? box->detail->poll_ms : 1000;
  std::string found;
  bool denied = false;
  auto refused = [&] {
    tvevbox::Trace("FileTextBox", "ファイルが開けない " + path);
    return kCannotOpen;
  };
  // A file (or a folder on its way) the owner may not read is no watch
  // at all; one that is not there yet may still come.
  {
    struct stat st {};
    std::string probe;
    if (::stat(platform::SystemPath(path).c_str(), &st) != 0 ? Denied(errno)
                                                             : (!ReadAt(path, 0, 0, &probe, &denied) && denied))
      return refused();
  }

  if (p.position_given == 1) {
    tvevbox::Trace("FileTextBox", "監視開始 " + path + " 位置 " + std::to_string(p.position));
    auto here = [&] {
      std::string got;
      return ReadAt(path, off_t(p.position), needle.size(), &got, &denied) && got == needle;
    };
    bool was = here();
    if (denied) return refused();
    EMWaitSet(box);
    if (!tvevbox::WaitUntil(box, poll, [&] {
          const bool now = here();
          if (denied) return true;
          const bool fired = now && !was;
          was = now;
          return fired;
        }))
      return EM_EVT_NONE;
    if (denied) return refused();
    EMAddResult(box, std::to_string(p.position).c_str());
    return EM_EVT_OCCURRED;
  }

  struct stat st {};
  off_t offset = ::stat(platform::SystemPath(path).c_str(), &st) == 0 ? st.st_size : 0;
  tvevbox::Trace("FileTextBox", "監視開始 " + path + " " + std::to_string(offset));
  EMWaitSet(box);  // text written after the offset taken above counts
  std::string pending;
  off_t pending_at = offset;  // the file offset of pending's first byte
  if (!tvevbox::WaitUntil(box, poll, [&] {
        struct stat now {};
        if (::stat(platform::SystemPath(path).c_str(), &now) != 0) return denied = Denied(errno);
        if (now.st_size < offset) {  // the file was cut or replaced
          offset = 0;
          pending.clear();
          pending_at = 0;
        }
        if (now.st_size == offset) return false;
        std::string got;
        if (!ReadAt(path, offset, std::size_t(std::min<off_t>(now.st_size - offset, 65536)), &got, &denied) ||
            got.empty())
          return denied;
        offset += off_t(got.size());
        pending += got;
        if (binary) {
          const std::size_t at = pending.find(needle);
          if (at != std::string::npos) {
            found = std::to_string(pending_at + off_t(at));
            return true;
          }
          // Keep what a later part could complete.
          if (pending.size() >= needle.size()) {
            const std::size_t keep = needle.size() - 1;
            pending_at += off_t(pending.size() - keep);
            pending.erase(0, pending.size() - keep);
          }
          return false;
        }
        for (std::size_t e; (e = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, e);
          pending.erase(0, e + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (platform::FindText(line, p.content) != platform::npos) {
            found = line;
            return true;
          }
        }
        if (pending.size() > 65536) pending.erase(0, pending.size() - 4096);
        return false;
      }))
    return EM_EVT_NONE;
  if (denied) return refused();
  EMAddResult(box, found.c_str());
  return EM_EVT_OCCURRED;
}

// "ファイル名" (number 2): the box's file against the line's value,
// without regard to case.
extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO* box, ALLINFO* line,
                                                                              uint32_t index) {
  const tvevbox::Condition c = tvevbox::LineCondition(line);
  if (tvevbox::Result(box, index) == nullptr || c.item != 2) return 1;
  const std::string file = Local(tvevbox::Slot(box, 0));
  return tvevbox::Holds(tvevbox::Sign(platform::CompareNoCase(file, Local(c.value))), c.op) ? 0 : 1;
}
