/*
 * Reports when a disk behind the watched folders runs full or regains room. Check keeps each
 * disk's last state in disks_ and reports only a change; Start repeats it on a thread until Stop.
 * lock_ serves the wait alone, so Check must not be called directly while that thread runs.
 */
#include "services/tvopsvc/service/disk_watch.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <utility>

#include "platform/path/path.h"

namespace opsvc {

std::vector<std::string> SubmissionFolders(const std::string& install, const std::string& queue_dir) {
  std::vector<std::string> folders;
  std::string temp;
  if (!install.empty() && platform::ToSystemPath(platform::JoinPath(install, "TEMP"), &temp) == 0)
    folders.push_back(temp);
  folders.push_back(queue_dir);
  return folders;
}

FreeSpaceWatch::FreeSpaceWatch(std::vector<std::string> folders, Report report)
    : folders_(std::move(folders)), report_(std::move(report)) {}

FreeSpaceWatch::~FreeSpaceWatch() { Stop(); }

void FreeSpaceWatch::Check() {
  std::vector<std::uint64_t> seen;
  for (const std::string& folder : folders_) {
    struct stat st {};
    struct statvfs vfs {};
    // A failed look leaves the disk's remembered state as it was.
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || ::statvfs(folder.c_str(), &vfs) != 0) continue;
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    bool again = false;
    for (std::uint64_t d : seen) again = again || d == device;
    if (again) continue;  // one disk, one report
    seen.push_back(device);
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    Disk* disk = nullptr;
    for (Disk& d : disks_)
      if (d.device == device) disk = &d;
    // Starts as not full, so a disk already full at the first look is reported.
    if (disk == nullptr) disk = &disks_.emplace_back(Disk{device, false});
    // For example, 5000 bytes reports full, 20000 then reports nothing, and 65536 reports room.
    if (!disk->full && available < kFullBelow) {
      disk->full = true;
      if (report_) report_(true, folder, available);
    } else if (disk->full && available >= kRoomFrom) {
      disk->full = false;
      if (report_) report_(false, folder, available);
    }
  }
}

void FreeSpaceWatch::Start(unsigned interval_ms) {
  Stop();
  thread_ = std::jthread([this, interval_ms](std::stop_token stop) {
    std::unique_lock<std::mutex> g(lock_);
    while (!stop.stop_requested()) {
      g.unlock();
      Check();
      g.lock();
      // The predicate is never true: only the interval's end or a stop request ends the wait.
      cv_.wait_for(g, stop, std::chrono::milliseconds(interval_ms), [] { return false; });
    }
  });
}

// Waits for a running Check, so the report callback must not call this.
void FreeSpaceWatch::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace opsvc
