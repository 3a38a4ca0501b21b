#include "services/tvevserver/notice_sound.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/tvtone/tone.h"
#include "platform/text/text.h"

extern char** environ;

namespace evsrv {

namespace {

// The player of WAVE files, at a fixed place (never found through a
// search path the service did not choose).
constexpr const char* kPlayers[] = {"/usr/bin/aplay", "/bin/aplay"};

}  // namespace

NoticeSetting ParseNotice(const std::string& value) {
  NoticeSetting s;
  if (value.empty() || value == "NONEENTRY" || value[0] < '0' || value[0] > '9') return s;
  s.kind = value[0] - '0';
  if (value.size() > 2) s.wave = value.substr(2);
  return s;
}

bool PlayerArguments(const NoticeSetting& sound, const std::string& player, std::vector<std::string>* argv) {
  if (sound.kind != 9 || sound.wave.empty()) return false;
  // The setting is CP932: the file reaches the player as the system names
  // it, or not at all; after "--", so that no name is taken for an option.
  std::string file;
  if (!platform::Cp932ToSystem(sound.wave, &file)) return false;
  *argv = {player, "-q", "--", file};
  return true;
}

NoticePlayer::NoticePlayer() : thread_([this](std::stop_token st) { Loop(st); }) {}

NoticePlayer::~NoticePlayer() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Reap(true);
}

void NoticePlayer::SetSink(Sink sink) {
  std::lock_guard l(m_);
  sink_ = std::move(sink);
}

void NoticePlayer::Play(const NoticeSetting& sound) {
  if (sound.kind != 1 && sound.kind != 2 && !(sound.kind == 9 && !sound.wave.empty())) return;
  {
    std::lock_guard l(m_);
    queue_.push_back(sound);
  }
  cv_.notify_all();
}

void NoticePlayer::Loop(std::stop_token stop) {
  std::unique_lock l(m_);
  while (!stop.stop_requested()) {
    // Players still running are looked at now and then until they end.
    cv_.wait_for(l, stop, std::chrono::milliseconds(players_.empty() ? 60000 : 200), [&] { return !queue_.empty(); });
    Reap(false);
    while (!queue_.empty() && !stop.stop_requested()) {
      NoticeSetting s = queue_.front();
      queue_.pop_front();
      Sink sink = sink_;
      l.unlock();
      if (sink) sink(s);
      else Sound(s);
      l.lock();
    }
  }
}

void NoticePlayer::Sound(const NoticeSetting& s) {
  if (s.kind == 1) return tvtone::Beep(450, 200);
  if (s.kind == 2) return tvtone::Beep(200, 200);
  for (const char* player : kPlayers) {
    if (::access(player, X_OK) != 0) continue;
    std::vector<std::string> args;
    if (!PlayerArguments(s, player, &args)) return;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, player, nullptr, nullptr, argv.data(), environ) == 0) {
      std::lock_guard l(m_);
      players_.push_back(pid);
    }
    return;
  }
}

// Called with m_ held, or at the end.
void NoticePlayer::Reap(bool all) {
  for (auto it = players_.begin(); it != players_.end();) {
    if (all) ::kill(*it, SIGTERM);
    if (::waitpid(*it, nullptr, all ? 0 : WNOHANG) == *it) it = players_.erase(it);
    else ++it;
  }
}

}  // namespace evsrv
