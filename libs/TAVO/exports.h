// Helpers for the exported functions: no exception crosses the library's
// boundary, and a session entered by an export is always left.
#pragma once

#include <new>

#include "libs/TAVO/internal.h"

namespace tavo {

// Runs body and turns an escaping exception into a result code.
template <typename F>
DWORD Guarded(F&& body) noexcept {
  try {
    SettingsCallScope settings_scope;
    return body();
  } catch (const std::bad_alloc&) {
    return 0x60000001;
  } catch (...) {
    return 0x60000002;
  }
}

// A session entered for one call and left at the end of it.
class SessionUse {
 public:
  explicit SessionUse(const char* server)
      : session_(EnterSession(server, nullptr, nullptr, nullptr, nullptr, nullptr)) {}
  ~SessionUse() { LeaveSession(session_); }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
  Session* get() const { return session_; }
  Session& operator*() const { return *session_; }
  Session* operator->() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  Session* session_;
};

}  // namespace tavo
