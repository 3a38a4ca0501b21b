// Spare files: the CPU time and the time per file written and removed, for
// a queue file (4172 bytes, synced, a spare of this process's own) and a job
// process record (352 bytes, not synced, a spare any writer may take), each
// four ways:
//   spare      WriteFromSpare, then KeepAsSpare (the suite's way)
//   claimed    the earlier way of a spare: renamed to a claim name, written,
//              renamed to its name, and renamed back to a slot when removed
//   new file   open(O_CREAT | O_EXCL), written, then unlink(2)
// and, for the synced kind, the same with the data synced before the
// rename (the folder is not synced: that is the same for every way).
//
//   spares_bench [folder] [files per measurement]
//
// The folder (default: a new one under /tmp) must be on the file system to
// measure; it is emptied and removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libs/common/records/spare_files.h"

namespace {

double CpuUs() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

double WallUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Writes `size` bytes at the start of the file and, with `sync`, syncs them.
bool WriteAt(int fd, const std::vector<char>& data, bool sync) {
  if (::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return false;
  return !sync || ::fdatasync(fd) == 0;
}

struct Way {
  const char* name;
  std::function<bool(const std::string& path)> cycle;  // write the file, then remove it
};

void Measure(const char* kind, const std::vector<Way>& ways, const std::string& folder, int files) {
  for (const Way& way : ways) {
    // A first pass fills the spares (and the folder's blocks) for the next.
    for (int pass = 0; pass < 2; ++pass) {
      const double cpu0 = CpuUs(), wall0 = WallUs();
      int failed = 0;
      for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/JOB%010d", pass * files + i + 1);
        if (!way.cycle(folder + name)) ++failed;
      }
      if (pass == 1)
        std::printf("  %-8s %-22s %7.1f us CPU %7.1f us per file%s\n", kind, way.name, (CpuUs() - cpu0) / files,
                    (WallUs() - wall0) / files, failed ? " (some failed)" : "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  bool made = false;
  if (argc > 1) {
    folder = argv[1];
  } else {
    char templ[] = "/tmp/spares_bench.XXXXXX";
    if (!::mkdtemp(templ)) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = templ;
    made = true;
  }
  const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::printf("spares_bench: %d files per measurement in %s\n", files, folder.c_str());

  const std::vector<char> queue_data(4172, 'q'), record_data(352, 'r');
  // The suite's kinds (services/tvopsvc/queues/queue_file.cpp, libs/common/records/job_process.cpp).
  constexpr common::SpareKind kQueue{".spare-", 64, true, false, true};
  constexpr common::SpareKind kRecord{".spare-", 256, false, true, false};

  // Each kind in a folder of its own, as in the suite.
  const std::string queue_folder = folder + "/queue", record_folder = folder + "/record";
  ::mkdir(queue_folder.c_str(), 0700);
  ::mkdir(record_folder.c_str(), 0700);

  auto spare_way = [](const common::SpareKind& kind, const std::string& folder, const std::vector<char>& data) {
    return [&folder, &kind, &data](const std::string& path) {
      if (common::WriteFromSpare(kind, folder, path, data.data(), data.size()) != common::SpareWrite::kWritten) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0) return false;
        const bool ok = WriteAt(fd, data, kind.sync);
        ::close(fd);
        if (!ok) return false;
      }
      return common::KeepAsSpare(kind, folder, path) == common::SpareKeep::kKept || ::unlink(path.c_str()) == 0;
    };
  };
  // The earlier take: a spare renamed to the writer's claim name, written
  // there and renamed to its own; kept again by a rename to a slot.
  auto claimed_way = [](const std::string& folder, const std::vector<char>& data, bool sync, unsigned slots) {
    return [&folder, &data, sync, slots, slot = 0u](const std::string& path) mutable {
      const std::string spare = folder + "/.old-" + std::to_string(slot % slots);
      const std::string claim = folder + "/.claim-1-1";
      int fd = -1;
      if (::rename(spare.c_str(), claim.c_str()) == 0) {
        fd = ::open(claim.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      } else {
        fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
      }
      if (fd < 0) return false;
      struct stat st {};
      const bool ok = ::fstat(fd, &st) == 0 && WriteAt(fd, data, sync);
      ::close(fd);
      if (!ok || ::renameat2(AT_FDCWD, claim.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) return false;
      ++slot;
      return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, spare.c_str(), RENAME_NOREPLACE) == 0;
    };
  };
  auto new_file_way = [&](const std::vector<char>& data, bool sync) {
    return [&data, sync](const std::string& path) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
      if (fd < 0) return false;
      const bool ok = WriteAt(fd, data, sync);
      ::close(fd);
      return ::unlink(path.c_str()) == 0 && ok;
    };
  };

  Measure("queue",
          {{"spare (synced)", spare_way(kQueue, queue_folder, queue_data)},
           {"claimed (synced)", claimed_way(queue_folder, queue_data, true, 64)},
           {"new file (synced)", new_file_way(queue_data, true)}},
          queue_folder, files);
  Measure("record",
          {{"spare", spare_way(kRecord, record_folder, record_data)},
           {"claimed", claimed_way(record_folder, record_data, false, 256)},
           {"new file", new_file_way(record_data, false)}},
          record_folder, files);

  common::DropSpares(kQueue, queue_folder);
  common::DropSpares(kRecord, record_folder);
  for (const std::string& f : {queue_folder, record_folder}) {
    for (unsigned k = 0; k < 256; ++k) ::unlink((f + "/.old-" + std::to_string(k)).c_str());
    ::rmdir(f.c_str());
  }
  if (made) ::rmdir(folder.c_str());
  return 0;
}
