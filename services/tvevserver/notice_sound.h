// Notice sounds of the event manager server: the three [NOTICE] settings
// (detected events, executed actions, errors) and the player that sounds
// them. Tones go to the machine's sound device through the suite's tone
// speaker; a WAVE file is handed to the system's player program without
// waiting for it. The run threads only queue a notice, so a slow or missing
// sound device never holds a run.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace evsrv {

struct NoticeSetting {
  int kind = 0;      // 0 none, 1 high beep, 2 low beep, 9 WAVE file
  std::string wave;  // the WAVE file of kind 9
};

// A [NOTICE] value: the kind as its first character (a digit), a
// separator, then the WAVE file's path. Missing or not a digit: none.
NoticeSetting ParseNotice(const std::string& value);

// The command line that plays the WAVE file of a kind-9 notice with
// player; false (nothing to start) when there is none, or when its name
// has no form in the system's characters (it is never played as another).
bool PlayerArguments(const NoticeSetting& sound, const std::string& player, std::vector<std::string>* argv);

class NoticePlayer {
 public:
  using Sink = std::function<void(const NoticeSetting&)>;
  NoticePlayer();
  ~NoticePlayer();
  // Queues one notice (kinds 1, 2 and 9 with a file; others do nothing).
  void Play(const NoticeSetting& sound);
  // Where notices go instead of the sound device (tests).
  void SetSink(Sink sink);

 private:
  void Loop(std::stop_token stop);
  void Sound(const NoticeSetting& s);
  void Reap(bool all);

  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<NoticeSetting> queue_;
  Sink sink_;
  std::vector<pid_t> players_;  // WAVE players still running
  std::jthread thread_;
};

}  // namespace evsrv
