#include "platform/socket/gate.h"

#include <list>
#include <map>
#include <mutex>

namespace platform {

struct GateState {
  struct Slot {
    std::uint64_t id = 0;
    std::string user;  // "" while unknown
    bool identified = false;
    bool exempt = false;
    bool interrupted = false;
    std::function<void()> interrupt;
  };
  std::mutex lock;
  ConnectionGate::Limits limits;
  std::list<Slot> slots;  // in the order they were admitted
  std::uint64_t next_id = 1;

  std::list<Slot>::iterator Find(std::uint64_t id) {
    for (auto it = slots.begin(); it != slots.end(); ++it)
      if (it->id == id) return it;
    return slots.end();
  }
  std::size_t Live() const {
    std::size_t n = 0;
    for (const Slot& s : slots) n += s.interrupted ? 0 : 1;
    return n;
  }
  // Called with the lock held: the interrupt only shuts a descriptor down.
  static void Interrupt(Slot& s) {
    s.interrupted = true;
    if (s.interrupt) s.interrupt();
  }
  Slot* OldestUnknown() {
    for (Slot& s : slots)
      if (!s.interrupted && !s.identified) return &s;
    return nullptr;
  }
  // The known connection that gives way to the newcomer `except`: the
  // oldest one of the user who holds the most places (the service
  // account's are never taken), or none.
  Slot* Victim(std::uint64_t except) {
    std::map<std::string, std::size_t> held;
    for (const Slot& s : slots)
      if (!s.interrupted && s.identified && !s.exempt && s.id != except) ++held[s.user];
    const std::string* heaviest = nullptr;
    std::size_t most = 0;
    for (const auto& [user, n] : held)
      if (n > most) most = n, heaviest = &user;
    if (heaviest == nullptr) return nullptr;
    for (Slot& s : slots)
      if (!s.interrupted && s.identified && !s.exempt && s.id != except && s.user == *heaviest) return &s;
    return nullptr;
  }
};

namespace {
using State = GateState;
State& Of(const std::shared_ptr<GateState>& p) { return *p; }
}  // namespace

ConnectionGate::ConnectionGate() : ConnectionGate(Limits{64, 8}) {}

ConnectionGate::ConnectionGate(Limits limits) {
  auto s = std::make_shared<State>();
  s->limits = limits;
  if (s->limits.total == 0) s->limits.total = 1;
  if (s->limits.per_user == 0) s->limits.per_user = 1;
  state_ = s;
}

ConnectionGate::~ConnectionGate() = default;

ConnectionGate::Place& ConnectionGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

ConnectionGate::Place ConnectionGate::Admit(std::function<void()> interrupt) {
  State& s = Of(state_);
  std::lock_guard hold(s.lock);
  if (s.Live() >= s.limits.total) {
    // A connection whose peer is unknown gives way at once. Known peers
    // give way only once the newcomer is known to be entitled to a place
    // (Identify): until then it waits beyond the total, the one connection
    // that may, since the next newcomer takes its place.
    if (State::Slot* unknown = s.OldestUnknown()) {
      State::Interrupt(*unknown);
    } else if (s.Victim(0) == nullptr) {
      return Place();
    }
  }
  Place p;
  p.state_ = state_;
  p.id_ = s.next_id++;
  s.slots.push_back(State::Slot{p.id_, {}, false, false, false, std::move(interrupt)});
  return p;
}

void ConnectionGate::InterruptAll() {
  State& s = Of(state_);
  std::lock_guard hold(s.lock);
  for (State::Slot& slot : s.slots)
    if (!slot.interrupted) State::Interrupt(slot);
}

std::size_t ConnectionGate::size() const {
  State& s = Of(state_);
  std::lock_guard hold(s.lock);
  return s.Live();
}

bool ConnectionGate::Place::Identify(const std::string& user, bool exempt) {
  if (!state_) return false;
  bool ok = false;
  {
    State& s = Of(state_);
    std::lock_guard hold(s.lock);
    auto it = s.Find(id_);
    if (it != s.slots.end() && !it->interrupted) {
      std::size_t held = 0;
      for (const State::Slot& o : s.slots)
        if (!o.interrupted && o.identified && o.user == user) ++held;
      if (exempt || held < s.limits.per_user) {
        // A newcomer let in beyond the total takes its place now: from
        // the heaviest user, or (when every other place is the service
        // account's) not at all, unless it is the service account itself.
        ok = true;
        if (s.Live() > s.limits.total) {
          if (State::Slot* victim = s.Victim(id_)) State::Interrupt(*victim);
          else ok = exempt;
        }
        if (ok) {
          it->user = user;
          it->identified = true;
          it->exempt = exempt;
        }
      }
    }
  }
  if (!ok) Release();
  return ok;
}

void ConnectionGate::Place::Release() {
  if (!state_) return;
  State& s = Of(state_);
  {
    std::lock_guard hold(s.lock);
    auto it = s.Find(id_);
    if (it != s.slots.end()) s.slots.erase(it);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace platform
