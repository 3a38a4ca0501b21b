/*
 * One turn of each background exchange, skipped while another is open. Each result code goes to
 * failures, so only the first of a run of errors is told. A log poll asks for the seconds since
 * its last successful fetch, 0 meaning everything.
 */
#include "gui/tvevconsole/core/workers.h"

#include <ctime>
#include <string>

namespace evconsole {

void KeepAlive::SendNow(const std::vector<std::uint32_t>& ids) {
  if (!WorkerMayExchange()) return;
  for (std::uint32_t id : ids) {
    failures.Note(link_.EditNotify(id));
    // Counts attempts, failed ones too.
    ++sent;
  }
}

// trace_ must stay declared before link_: it copies t.trace before t is moved away.
LogPoll::LogPoll(Transport t, Identity me, std::function<void(std::string, std::uint32_t)> rows, Clock clock)
    : trace_(t.trace), link_(std::move(t), std::move(me), nullptr), rows_(std::move(rows)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::int64_t(std::time(nullptr)); };
}

void LogPoll::Trace(const std::string& line) const {
  if (trace_) trace_(line);
}

bool LogPoll::PollNow(bool full) {
  too_soon_by_ = 0;
  Trace("LogThread GetMessage from MainThread");
  // A request for everything holds even when this turn is skipped.
  if (full) last_fetch_ = 0;
  if (!WorkerMayExchange()) return true;
  const std::int64_t now = clock_();
  std::uint32_t seconds = 0;
  if (last_fetch_ != 0) {
    // Otherwise the difference would stay under 11, and polls be skipped, until the clock caught
    // up.
    if (now < last_fetch_) {  // the clock went back
      last_fetch_ = now;
      return true;
    }
    if (now - last_fetch_ <= 10) {
      Trace("LogThread UpdLogFromServer nGetLogTime <= 10");
      // Fetched 4 seconds ago gives 7; 10 seconds ago gives 1.
      too_soon_by_ = int(11 - (now - last_fetch_));
      return true;
    }
    seconds = std::uint32_t(now - last_fetch_);
  }
  last_asked = seconds;
  Trace("LogThread UpdLogFromServer nGetLogTime = " + std::to_string(seconds));
  std::string text;
  std::uint32_t rows = 0;
  const std::uint32_t rc = link_.GetLog(seconds, &text, &rows);
  failures.Note(rc);
  if (rc != 0) return false;
  Trace("LogThread UpdLogFromServer nLogStep = " + std::to_string(rows));
  rows_(std::move(text), rows);
  // Reached only on success, so after a failure the next request spans the missed time too; now
  // predates the request, so the exchange's own duration is covered as well.
  last_fetch_ = now;
  return true;
}

}  // namespace evconsole
