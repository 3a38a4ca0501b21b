#include "libs/tvtone/tone.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tvtone {

namespace {

constexpr unsigned kRate = 16000;

// The few ALSA calls used, bound at run time so that the programs run
// where the library is missing.
struct Alsa {
  using Open = int (*)(void**, const char*, int, int);
  using SetParams = int (*)(void*, int, int, unsigned, unsigned, int, unsigned);
  using Write = long (*)(void*, const void*, unsigned long);
  using Drain = int (*)(void*);
  void* pcm = nullptr;
  Write write = nullptr;
  Drain drain = nullptr;
  bool tried = false;

  bool Ready() {
    if (tried) return pcm != nullptr;
    tried = true;
    // No sound card, no device to open (and no library complaints).
    void* lib = ::access("/dev/snd", F_OK) == 0 ? ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (lib != nullptr) {
      auto open = reinterpret_cast<Open>(::dlsym(lib, "snd_pcm_open"));
      auto set = reinterpret_cast<SetParams>(::dlsym(lib, "snd_pcm_set_params"));
      write = reinterpret_cast<Write>(::dlsym(lib, "snd_pcm_writei"));
      drain = reinterpret_cast<Drain>(::dlsym(lib, "snd_pcm_drain"));
      // Playback (0), blocking; signed 16-bit little endian (2), interleaved
      // read-write access (3), one channel, 50 ms latency.
      if (open != nullptr && set != nullptr && write != nullptr && drain != nullptr &&
          open(&pcm, "default", 0, 0) == 0 && set(pcm, 2, 3, 1, kRate, 1, 50000) != 0) {
        pcm = nullptr;
      }
    }
    if (pcm == nullptr) {
      std::fprintf(stderr, "no sound device: the signal is timed without sound\n");
      std::fflush(stderr);
    }
    return pcm != nullptr;
  }
};

Alsa& Device() {
  static Alsa a;
  return a;
}

// Sleeps the whole time, also through signals.
void SleepMs(std::uint64_t ms) {
  struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void Beep(std::uint32_t hz, std::uint32_t ms) {
  Alsa& a = Device();
  if (!a.Ready()) {
    SleepMs(ms);
    return;
  }
  const std::size_t n = static_cast<std::size_t>(kRate) * ms / 1000;
  std::vector<std::int16_t> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
  }
  a.write(a.pcm, samples.data(), n);
  a.drain(a.pcm);
}

void Pause(std::uint32_t ms) { SleepMs(ms); }

}  // namespace tvtone
