// tvevftext: the file-text event box. Slot 0: the file; slot 1: the text
// to look for. Fires when text appended to the file after the wait began
// holds the text; the result is the line that holds it.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "outside/tvevboxes/box_util.h"

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  std::string path = tvevbox::Slot(box, 0), needle = tvevbox::Slot(box, 1);
  if (path.empty() || needle.empty()) return 0x80000001u;
  struct stat st{};
  off_t offset = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  int poll = box->detail->poll_ms > 0 ? box->detail->poll_ms : 500;
  tvevbox::Trace("FileTextBox", "監視開始 " + path + " " + std::to_string(offset));
  std::string pending, found;
  if (!tvevbox::WaitUntil(box, poll, [&] {
        struct stat now{};
        if (::stat(path.c_str(), &now) != 0) return false;
        if (now.st_size < offset) offset = 0;  // the file was cut or replaced
        if (now.st_size == offset) return false;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[65536];
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        ::close(fd);
        if (n <= 0) return false;
        offset += n;
        pending.append(buf, std::size_t(n));
        for (std::size_t e; (e = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, e);
          pending.erase(0, e + 1);
          if (line.find(needle) != std::string::npos) {
            found = line;
            return true;
          }
        }
        if (pending.size() > 65536) pending.erase(0, pending.size() - 4096);
        return false;
      }))
    return EM_EVT_NONE;
  EMAddResult(box, found.c_str());
  return EM_EVT_OCCURRED;
}

extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO*, ALLINFO*, uint32_t) {
  return 0;
}
