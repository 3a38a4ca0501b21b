// Job-log speed: appends, in-place updates and look-ups by job number per
// second on logs holding 3,000 and 100,000 records.
//
//   joblog_bench [folder] [seconds per measurement] [records of a third log]
//
// The log is filled in one pass (blocks written directly), then each kind of
// operation runs for the given time (default 2 s). Every append and update
// is on disk before it returns, so those figures are bound by the disk's
// flush time. Look-ups ask for random job numbers among the records held;
// they read one slot through the job index, which look-ups extend newest
// first as far as they need. A fresh process's first look-up is shown
// apart, each on a newly opened log: of the newest job, of jobs 100 and 1 %
// of the log back, of the oldest and of a job the log does not hold; first
// with no index saved beside the log (the oldest walks the whole log and
// saves one), then with that saved index current.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/tvlog/log_file.h"

namespace {

using platform::DWORD;
using platform::LONG;

class BenchLog : public CTvmLogFile {
 public:
  using CTvmLogFile::WriteBlock;
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

tagTAV_LOGINFO MakeRecord(DWORD job, DWORD status) {
  tagTAV_LOGINFO r{};
  r.JobNo = job;
  r.Status = status;
  std::snprintf(r.UserName, sizeof r.UserName, "user%u", job % 50);
  std::snprintf(r.QueueName, sizeof r.QueueName, "QUEUE%u", job % 8);
  std::snprintf(r.Command, sizeof r.Command, "/opt/jobs/run%u.sh", job);
  std::snprintf(r.OutputFile, sizeof r.OutputFile, "/var/tavo/out/%08x.tmp", job);
  std::snprintf(r.Parameters, sizeof r.Parameters, "--day %u", job % 31);
  r.RecordSize = common::JobRecordSizeOf(r);
  return r;
}

// Lays records 1..count into slots 1..count and sets the header: a full
// ring whose oldest record is in slot 1.
bool Fill(BenchLog& log, DWORD count) {
  std::vector<char> block(CTvmLogFile::kBlockBytes);
  for (DWORD first = 1; first <= count; first += CTvmLogFile::kSlotsPerBlock) {
    DWORD n = std::min<DWORD>(CTvmLogFile::kSlotsPerBlock, count - first + 1);
    std::memset(block.data(), 0, block.size());
    for (DWORD i = 0; i < n; ++i) {
      tagTAV_LOGINFO r = MakeRecord(first + i, 1);
      std::memcpy(block.data() + static_cast<size_t>(i) * CTvmLogFile::kSlotSize, &r, sizeof r);
    }
    DWORD done = 0;
    if (log.WriteBlock(block.data(), n, &done, static_cast<LONG>(first * CTvmLogFile::kSlotSize)) != 0) {
      return false;
    }
  }
  tagTAV_LOGHEDREC h{};
  if (log.GetHeader(&h) != 0) return false;
  h.RecordCount = count;
  h.StartSeekPos = CTvmLogFile::kSlotSize;
  h.NextSeekPos = CTvmLogFile::kSlotSize;
  return log.SetHeader(&h) == 0;
}

struct Rate {
  double per_second;
  DWORD ops;
};

template <typename Op>
Rate Measure(double seconds, Op op) {
  const double start = Now();
  DWORD ops = 0;
  double now = start;
  while (now - start < seconds) {
    if (!op(ops)) {
      std::fprintf(stderr, "operation failed after %u\n", ops);
      exit(1);
    }
    ++ops;
    if ((ops & 7) == 0 || ops < 8) now = Now();
  }
  now = Now();
  return {ops / (now - start), ops};
}

int Run(const std::string& folder, DWORD count, double seconds) {
  const std::string path = folder + "/BENCH" + std::to_string(count) + ".LOG";
  ::unlink(path.c_str());
  BenchLog log;
  DWORD max = count;
  double t0 = Now();
  if (log.Create(path.c_str(), &max, "07.10", "") != 0 || max != count) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  if (!Fill(log, count)) {
    std::fprintf(stderr, "cannot fill %s\n", path.c_str());
    return 1;
  }
  const double fill = Now() - t0;

  // Appends into the full ring: each overwrites the oldest record.
  DWORD next_job = count + 1;
  Rate append = Measure(seconds, [&](DWORD) {
    tagTAV_LOGINFO r = MakeRecord(next_job++, 0), gone;
    LONG pos = 0;
    return log.UpdateRecord(&r, &pos, &gone) == 0;
  });

  // Updates of records at known positions (as status notices do).
  std::mt19937 rng(12345);
  Rate update = Measure(seconds, [&](DWORD) {
    DWORD slot = 1 + rng() % count;
    LONG pos = static_cast<LONG>(slot * CTvmLogFile::kSlotSize);
    tagTAV_LOGINFO cur;
    if (log.ReadRecord(&cur, pos) != 0) return false;
    cur.Status = 1;
    cur.EndTime += 1;
    LONG at = pos;
    return log.UpdateRecord(&cur, &at, nullptr) == 0 && at == pos;
  });

  // A fresh process's first look-up: a newly opened object on the file.
  const DWORD newest = next_job - 1, oldest = next_job - count;
  struct First {
    const char* name;
    DWORD job;
    double ms;
  };
  First plain[] = {{"newest", newest, 0},
                   {"100 back", newest - 100, 0},
                   {"1 % back", newest - count / 100, 0},
                   {"oldest", oldest, 0},
                   {"missing", next_job + 1000, 0}};
  First saved[5];
  std::copy(std::begin(plain), std::end(plain), saved);
  // First with no index saved beside the log (as after a crash: the walk
  // of the oldest saves one), then with the saved index current.
  for (First* row : {plain, saved}) {
    for (int i = 0; i < 5; ++i) {
      First& f = row[i];
      BenchLog fresh;
      if (fresh.Open(path.c_str(), count, "07.10", "") != 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
      }
      tagTAV_LOGINFO r{};
      const double t = Now();
      const DWORD result = fresh.QueryRecord(f.job, &r);
      f.ms = (Now() - t) * 1000.0;
      if (result != (f.job > newest ? CTvmLogFile::kNotFound : 0u)) {
        std::fprintf(stderr, "first look-up of %s failed: %#x\n", f.name, result);
        return 1;
      }
    }
  }

  // Look-ups of random jobs held by the log. The file was laid down behind
  // the index's back (blocks and header written directly): the first
  // look-up covers the whole log.
  double t1 = Now();
  {
    tagTAV_LOGINFO r{};
    if (log.QueryRecord(oldest, &r) != 0) {
      std::fprintf(stderr, "first look-up failed\n");
      return 1;
    }
  }
  const double build = Now() - t1;
  Rate lookup = Measure(seconds, [&](DWORD) {
    DWORD job = oldest + rng() % (newest - oldest + 1);
    tagTAV_LOGINFO r{};
    return log.QueryRecord(job, &r) == 0 && r.JobNo == job;
  });

  // Look-ups of the newest jobs (the common case: a job that just ran).
  Rate recent = Measure(seconds, [&](DWORD i) {
    DWORD job = newest - i % 100;
    tagTAV_LOGINFO r{};
    return log.QueryRecord(job, &r) == 0;
  });

  std::printf(
      "%7u records: fill %.2f s | appends %9.0f/s | updates %9.0f/s | index built in %.3f s | "
      "look-ups %9.0f/s (random, %.4f ms each) %9.0f/s (newest 100)\n",
      count, fill, append.per_second, update.per_second, build, lookup.per_second, 1000.0 / lookup.per_second,
      recent.per_second);
  std::printf("%7u records: first look-up of a fresh process, ms, no saved index:", count);
  for (const First& f : plain) std::printf(" %s %.3f", f.name, f.ms);
  std::printf("\n%7u records: first look-up of a fresh process, ms, saved index:   ", count);
  for (const First& f : saved) std::printf(" %s %.3f", f.name, f.ms);
  std::printf("\n");
  log.Close();
  ::unlink(path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  char temp[] = "/tmp/joblog-bench-XXXXXX";
  if (folder.empty()) {
    if (::mkdtemp(temp) == nullptr) return 1;
    folder = temp;
  }
  // No day-index key is given, so the registry is not touched.
  // A third, larger log when asked for (e.g. 1000000: a 2 GB file).
  std::vector<DWORD> counts = {3000u, 100000u};
  if (argc > 3 && std::atol(argv[3]) > 100000) counts.push_back(static_cast<DWORD>(std::atol(argv[3])));
  for (DWORD count : counts) {
    if (Run(folder, count, seconds) != 0) return 1;
  }
  if (folder == temp) ::rmdir(temp);
  return 0;
}
