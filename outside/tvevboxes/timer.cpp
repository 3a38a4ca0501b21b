// tvevtimer: the timer event box. Slot 0: the interval in seconds (default
// 60); slot 1: the first time of day "HH:MM[:SS]" (optional; the first tick
// is then the next such time, later ticks every interval after it). The
// clock is the system's wall clock, read every 100 ms, so a clock moved
// forward fires at once. The result is the tick's local time.
#include <ctime>

#include "outside/tvevboxes/box_util.h"

namespace {

std::time_t FirstTick(const ALLINFO* box, std::time_t now, unsigned long interval) {
  std::string at = tvevbox::Slot(box, 1);
  int h = 0, m = 0, s = 0;
  if (at.empty() || std::sscanf(at.c_str(), "%d:%d:%d", &h, &m, &s) < 2) return now + std::time_t(interval);
  std::tm lt{};
  ::localtime_r(&now, &lt);
  lt.tm_hour = h;
  lt.tm_min = m;
  lt.tm_sec = s;
  std::time_t t = std::mktime(&lt);
  while (t <= now) t += 86400;
  return t;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  unsigned long interval = tvevbox::SlotNumber(box, 0, 60);
  if (interval == 0) interval = 1;
  std::time_t next = FirstTick(box, std::time(nullptr), interval);
  std::time_t now = 0;
  if (!tvevbox::WaitUntil(box, 100, [&] {
        now = std::time(nullptr);
        return now >= next;
      }))
    return EM_EVT_NONE;
  std::tm lt{};
  ::localtime_r(&now, &lt);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  EMAddResult(box, text);
  return EM_EVT_OCCURRED;
}

extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO* box, ALLINFO* line,
                                                                             uint32_t index) {
  (void)box;
  (void)line;
  (void)index;
  return 0;
}
