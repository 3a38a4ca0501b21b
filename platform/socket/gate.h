// How many connections a server serves at once, and who holds them. A
// connection takes a place when it is accepted, before its peer is known,
// and is identified once its credential is read. A user holds at most
// per_user places; the service account is not limited and its places are
// never taken. When every place is taken, a new connection takes the
// place of the oldest one whose peer is still unknown; when every peer is
// known, it waits beyond the total until its own peer is known and then
// takes the place of the oldest connection of the user who holds the most
// (if its user may hold one more): silent connections of one user never
// keep another user out, and a user at his share never pushes anyone out.
// A connection whose place is taken is ended through the interrupt its
// owner gave (a shutdown of its socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct GateState;

class ConnectionGate {
 public:
  struct Limits {
    std::size_t total = 64;
    std::size_t per_user = 8;
  };

  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { Release(); }

    explicit operator bool() const { return state_ != nullptr; }
    // The peer is user (exempt: the service account). False when the
    // place was taken meanwhile, the user holds per_user places already, or
    // the connection waits beyond the total and no place can be freed for
    // it; the place is then released and the caller ends the connection.
    bool Identify(const std::string& user, bool exempt);
    // Gives the place back; from then on the interrupt is never called,
    // so the owner may hand its connection on or close it.
    void Release();

   private:
    friend class ConnectionGate;
    std::shared_ptr<GateState> state_;
    std::uint64_t id_ = 0;
  };

  ConnectionGate();  // 64 places, 8 per user
  explicit ConnectionGate(Limits limits);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // A place for a new connection (the oldest unknown one interrupted when
  // needed; a known one only at Identify), or an empty Place when every
  // place belongs to the service account. interrupt runs on whichever
  // thread takes the place or calls InterruptAll, never after Release.
  Place Admit(std::function<void()> interrupt);
  // Interrupts every connection (a server that stops).
  void InterruptAll();
  // Places held by connections that were not interrupted.
  std::size_t size() const;

 private:
  std::shared_ptr<GateState> state_;
};

}  // namespace platform
