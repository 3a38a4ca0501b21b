// The watch of the disks a submission needs room on: the installation's
// TEMP folder, where each submitter writes its environment file before the
// request is sent, and the queue folder. A submission refused because the
// first is full never reaches the service, so the service looks at the
// free space itself and says once in the event log when a disk became
// full, and once when it has room again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace opsvc {

// The folders a submission needs room on, as the system names them: the
// installation's TEMP (install as PathName holds it, CP932) and the queue
// folder (already in the system's characters). An installation folder
// without a faithful form there is left out: it could be watched only as
// another folder.
std::vector<std::string> SubmissionFolders(const std::string& install, const std::string& queue_dir);

class FreeSpaceWatch {
 public:
  // A disk became full (full) or has room again; folder is the first of
  // the watched folders on it, available the bytes a plain user may still
  // write there.
  using Report = std::function<void(bool full, const std::string& folder, std::uint64_t available)>;

  // Full below kFullBelow bytes (less than an environment file takes);
  // room again from kRoomFrom bytes on, so that a disk at the edge is not
  // reported at every look.
  static constexpr std::uint64_t kFullBelow = 8 * 1024;
  static constexpr std::uint64_t kRoomFrom = 64 * 1024;

  FreeSpaceWatch(std::vector<std::string> folders, Report report);
  ~FreeSpaceWatch();
  FreeSpaceWatch(const FreeSpaceWatch&) = delete;
  FreeSpaceWatch& operator=(const FreeSpaceWatch&) = delete;

  // One look at every folder's disk (a folder that cannot be looked at is
  // passed over); reports each change of a disk's state.
  void Check();
  // Looks every interval_ms on a thread of its own until Stop.
  void Start(unsigned interval_ms);
  void Stop();

 private:
  struct Disk {
    std::uint64_t device = 0;
    bool full = false;
  };
  std::vector<std::string> folders_;
  Report report_;
  std::vector<Disk> disks_;
  std::mutex lock_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace opsvc
