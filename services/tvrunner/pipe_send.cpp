#include "services/tvrunner/pipe_send.h"

#include <cstdlib>

#include "platform/error/error.h"
#include "services/tvrunner/engine.h"

namespace runner {

DWORD SendPipeMessage(const std::string& pipe_name, const void* data, DWORD size, const PipeSendHooks& hooks,
                      platform::NamedPipe* held) {
  ControlBlock* cb = Cb();
  const DWORD max_busy = cb->settings.RetryCountOfJobStatusSend;
  const DWORD max_other = cb->settings.RetryCountMaxOfJobStatusSend;
  DWORD wait = cb->settings.RetryIntervalMinOfJobStatusSend;
  DWORD busy = 0, other = 0, last = 0;
  auto grow = [&]() {
    wait *= 2;
    DWORD max = cb->settings.RetryIntervalMaxOfJobStatusSend;
    if (wait > max) {
      int r = static_cast<int>(20.0 * std::rand() / RAND_MAX);
      int w = static_cast<int>(max) + 50 * r - 500;
      wait = static_cast<DWORD>(w < 0 ? 0 : w);
    }
  };
  // Sleeps unless the pipe was busy, then waits for a free instance; a wait
  // that fails makes the next one longer.
  auto pause = [&](DWORD e) {
    if (e != platform::ERROR_PIPE_BUSY) SleepMs(wait);
    if (platform::WaitNamedPipe(pipe_name, wait) != 0) grow();
  };
  bool reuse = held != nullptr && held->valid();
  while (busy < max_busy && other < max_other) {
    platform::NamedPipe pipe;
    DWORD e = 0;
    bool reused = reuse;
    if (reuse) {
      pipe = std::move(*held);
      reuse = false;
    } else {
      // The peer must be the service (or an engine) itself: a name served
      // by a plain user is refused and counted like any failed open.
      e = platform::OpenNamedPipe(pipe_name, platform::kPipeAccessRead | platform::kPipeAccessWrite,
                                  platform::PIPE_FLAG_SERVICE_SERVER, &pipe);
    }
    if (e != 0) {
      last = e;
      if (hooks.busy_on_open(e)) {
        ++busy;
      } else {
        ++other;
        hooks.report("(Open)", 0, e);
      }
      pause(e);
      continue;
    }
    auto fail = [&](const char* step, DWORD err) {
      last = err;
      if (err == platform::ERROR_INVALID_HANDLE) {
        ++busy;
      } else {
        ++other;
      }
      hooks.report(step, static_cast<DWORD>(pipe.native_handle()), err);
      pipe.Close();
      pause(err);
    };
    if (!reused && (e = pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE)) != 0) {
      fail("(Mode変更)", e);
      continue;
    }
    auto delivered = [&]() -> DWORD {
      if (held != nullptr) *held = std::move(pipe);
      return 0;
    };
    DWORD written = 0;
    if ((e = pipe.Write(data, size, &written)) != 0) {
      if (reused && written == 0) {
        // A kept connection the peer has closed meanwhile: nothing went,
        // so the message goes on a new connection at once, neither counted
        // nor reported.
        pipe.Close();
        continue;
      }
      fail("(Write)", e);
      continue;
    }
    if (!hooks.after_write) return delivered();
    const char* step = "";
    AfterWrite next = hooks.after_write(&pipe, &step, &e);
    if (next == AfterWrite::kDone) return delivered();
    if (next == AfterWrite::kFailed) {
      fail(step, e);
      continue;
    }
    // A wrong answer: the whole message again, on a new connection.
    last = platform::ERROR_INVALID_DATA;
    pipe.Close();
    ++other;
    SleepMs(wait);
    pause(platform::ERROR_PIPE_BUSY);
  }
  return last != 0 ? last : platform::ERROR_GEN_FAILURE;
}

}  // namespace runner
