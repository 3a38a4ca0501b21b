// Running information of a job: times, CPU and memory figures.
#include "platform/error/error.h"
#include "platform/sync/sync.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/jobnet_run.h"

namespace runner {

namespace {

// Works out a job's times, CPU and memory figures from its live process or, without one, from its
// recorded state. TvGetJobInfo writes the job's own figures first and then, for a job that sums
// its children, adds theirs on top. TvSendJobInfo refreshes the figures this way and mails them to
// the service, even when the process could not be read.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;

// Turns 100-nanosecond units into Unix seconds, for example 116444736010000000 into 1. Times up to
// the epoch give 0, so the unsigned subtraction cannot wrap.
LONG Seconds(std::uint64_t file_time) {
  return file_time <= kUnixEpochFileTime ? 0 : static_cast<LONG>((file_time - kUnixEpochFileTime) / 10000000ull);
}

// Percentages are cut, not rounded: kernel 1 and user 2 of total 3 give 33 and 66. With sums set,
// the two shares change places.
void Shares(Figures* f, bool sums) {
  DWORD k = f->total == 0 ? 0 : static_cast<DWORD>(std::uint64_t(f->kernel) * 100 / f->total);
  DWORD u = f->total == 0 ? 0 : static_cast<DWORD>(std::uint64_t(f->user) * 100 / f->total);
  f->share1 = sums ? u : k;
  f->share2 = sums ? k : u;
}

}  // namespace

void FiveFiguresOf(const Figures& f, DWORD out[5]) {
  // 0xFFFFFFFF means no memory sample yet. It is given out as 0, since adding it to other jobs'
  // figures would wrap the sum.
  bool seen = f.min_memory != 0xFFFFFFFF;
  out[0] = seen ? f.min_memory : 0;
  out[1] = seen ? f.max_memory : 0;
  out[2] = f.user;
  out[3] = f.kernel;
  out[4] = f.total;
}

void FiveFigures(const JobInfo& info, DWORD out[5]) { FiveFiguresOf(info.sums_derived ? info.sums : info.own, out); }

bool TvGetJobInfo(JobEnvironment* env, JobInfo* info, JobNetInfo* net, int mode) {
  ControlBlock* cb = Cb();
  DWORD memory = 0;
  LONG start = info->start_time, end = 0;
  DWORD user = 0, kernel = 0;
  if (info->process.valid()) {
    // The times and the memory figure from one look at the process.
    const bool want_memory = mode == 1 && cb->settings.IntervalOfJobStatus != 0xFFFFFFFF;
    const DWORD kind = cb->settings.KindOfJobMemInfo;
    platform::ProcessTimes t;
    platform::ProcessMemory m;
    // Returning before anything is written to info lets TvSendJobInfo keep the earlier values and
    // fill only the fields still 0.
    if (info->process.GetTimesAndMemory(&t, want_memory ? &m : nullptr) != 0) return false;
    if (want_memory) {
      std::uint64_t v = m.working_set;
      if (kind == 1) v = m.pagefile_usage;
      if (kind == 2) v = m.private_bytes;
      memory = static_cast<DWORD>(v);
    }
    start = Seconds(t.creation);
    user = static_cast<DWORD>(t.user / 10000);
    kernel = static_cast<DWORD>(t.kernel / 10000);
    // Ended when the figures were taken: its end time, else still running.
    end = t.exit != 0 ? Seconds(t.exit) : TvNow();
  } else {
    DWORD s = info->state;
    if (s == kStateNone) {
      end = 0;
    } else if (s == kStateRunning || s == kStatePaused || s == kStateNetGoing) {
      end = TvNow();
    } else {
      end = info->end_time != 0 ? info->end_time : TvNow();
    }
  }
  info->start_time = start;
  info->end_time = end;
  info->elapsed = end - start;
  Figures& f = info->own;
  // 0 means no memory figure was taken; it must not pull the minimum down.
  if (memory != 0) {
    if (memory < f.min_memory) f.min_memory = memory;
    if (memory > f.max_memory) f.max_memory = memory;
  }
  f.user = user;
  f.kernel = kernel;
  f.total = user + kernel;
  Shares(&f, false);
  if (info->sums_derived) {
    Figures& s = info->sums;
    DWORD own[5];
    FiveFiguresOf(f, own);
    DWORD sum[5] = {own[0], own[1], own[2], own[3], own[4]};
    auto add = [&](const DWORD v[5]) {
      for (int k = 0; k < 5; ++k) sum[k] += v[k];
    };
    {
      // Released before derived_lock is taken below: the repeat runner holds derived_lock while
      // taking table_lock, so nesting them here the other way round could deadlock.
      std::lock_guard<std::mutex> l(env->table_lock);
      for (const DerivedEntry& d : info->derived)
        if (d.job_no > 0) add(d.figures);
    }
    if (net && net->run) {
      std::lock_guard<std::mutex> l(env->derived_lock);
      for (const BoxRun& b : net->run->boxes) {
        if (b.job.job_no > 0) add(b.job.figures);
        if (b.rec.job_no > 0) add(b.rec.figures);
      }
    }
    // These add up each job's own lowest and highest value, which may come from different moments,
    // so the maximum can exceed what was in use at any one time.
    s.min_memory = sum[0];
    s.max_memory = sum[1];
    s.user = sum[2];
    s.kernel = sum[3];
    s.total = sum[4];
    Shares(&s, true);
  }
  return true;
}

bool TvSendJobInfo(JobOption* opt, JobEnvironment* env, JobInfo* info, JobNetInfo* net) {
  if (!TvGetJobInfo(env, info, net, 1)) {
    LONG now = TvNow();
    if (info->start_time == 0) info->start_time = now;
    if (info->end_time == 0) info->end_time = now;
    if (info->elapsed == 0) info->elapsed = info->end_time - info->start_time;
  }
  return TvMailToService(opt, env, info, net, 10);
}

}  // namespace runner
