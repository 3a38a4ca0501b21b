// Which file a path names, as far as a kept copy of its contents goes: a
// replacement (a new inode) or an edit in place (size, modification or
// change time) gives another stamp. Settings and name files that are read
// often are kept parsed and read again only when their stamp changes; the
// stamp is taken before the file is read, so a change during the read
// shows at the next check.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

struct FileStamp {
  bool exists = false;  // a regular file is there
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  static FileStamp Of(const std::string& path) {
    FileStamp f;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return f;
    f.exists = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime = st.st_mtim;
    f.ctime = st.st_ctim;
    return f;
  }
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

}  // namespace platform
