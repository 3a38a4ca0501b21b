// A client of the client pipes for tests, written from the protocol's
// record tables (offsets and widths), not from the server's structs: the
// 12-byte header (id, count, body length) and the bodies built byte by
// byte.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"

namespace opsvc::client::testing {

using platform::DWORD;

// One record as the wire carries it.
struct Rec {
  std::vector<unsigned char> b;
  DWORD id() const { return U32(0); }
  std::int32_t count() const { return static_cast<std::int32_t>(U32(4)); }
  DWORD length() const { return U32(8); }
  DWORD U32(std::size_t at) const {
    DWORD v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  // Body word / text (offsets into the body).
  DWORD W(std::size_t at) const { return U32(12 + at); }
  std::string T(std::size_t at, std::size_t width) const {
    if (12 + at >= b.size()) return {};
    const char* p = reinterpret_cast<const char*>(b.data() + 12 + at);
    return std::string(p, strnlen(p, std::min(width, b.size() - 12 - at)));
  }
};

// A request body being built.
class Body {
 public:
  explicit Body(std::size_t size = 0) : b_(size, 0) {}
  Body& U32(std::size_t at, DWORD v) {
    Grow(at + 4);
    std::memcpy(b_.data() + at, &v, 4);
    return *this;
  }
  Body& U16(std::size_t at, std::uint16_t v) {
    Grow(at + 2);
    std::memcpy(b_.data() + at, &v, 2);
    return *this;
  }
  Body& Text(std::size_t at, const std::string& t) {
    Grow(at + t.size() + 1);
    std::memcpy(b_.data() + at, t.data(), t.size());
    b_[at + t.size()] = 0;
    return *this;
  }
  Body& Size(std::size_t n) {
    b_.resize(n, 0);
    return *this;
  }
  const std::vector<unsigned char>& bytes() const { return b_; }

 private:
  void Grow(std::size_t n) {
    if (b_.size() < n) b_.resize(n, 0);
  }
  std::vector<unsigned char> b_;
};

// The hello body: version at 0 (6), server at 6 (16), user at 22 (41),
// computer at 63 (16), program tag at 79 (6).
inline Body HelloBody(const std::string& user, const std::string& tag, const std::string& version = "07.20") {
  Body b(85);
  b.Text(0, version).Text(6, "SRV").Text(22, user).Text(63, "WS1").Text(79, tag);
  return b;
}

class ClientPipe {
 public:
  explicit ClientPipe(const std::string& name = "tavoCLN") {
    const std::string path = "\\\\.\\pipe\\" + name;
    DWORD rc = platform::ERROR_PIPE_BUSY;
    for (int i = 0; i < 50 && rc == platform::ERROR_PIPE_BUSY; ++i) {
      rc = platform::OpenNamedPipe(path, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe_);
      if (rc == platform::ERROR_PIPE_BUSY) platform::WaitNamedPipe(path, 1000);
    }
    ok_ = rc == 0 && pipe_.SetReadMode(platform::PIPE_READMODE_MESSAGE) == 0;
  }
  bool ok() const { return ok_; }
  // Sends id with body; the header's length word is the body's size unless
  // stated.
  bool Send(DWORD id, const Body& body = Body(), DWORD stated = 0xFFFFFFFF, std::int32_t count = 0) {
    std::vector<unsigned char> r(12 + body.bytes().size());
    const DWORD len = stated != 0xFFFFFFFF ? stated : static_cast<DWORD>(body.bytes().size());
    std::memcpy(r.data(), &id, 4);
    std::memcpy(r.data() + 4, &count, 4);
    std::memcpy(r.data() + 8, &len, 4);
    if (!body.bytes().empty()) std::memcpy(r.data() + 12, body.bytes().data(), body.bytes().size());
    DWORD w = 0;
    return pipe_.Write(r.data(), static_cast<DWORD>(r.size()), &w) == 0;
  }
  bool SendRaw(const void* p, DWORD n) {
    DWORD w = 0;
    return pipe_.Write(p, n, &w) == 0;
  }
  bool Receive(Rec* out) {
    out->b.assign(32012 + 16, 0);
    DWORD n = 0;
    DWORD rc = pipe_.Read(out->b.data(), static_cast<DWORD>(out->b.size()), &n);
    out->b.resize(n);
    return rc == 0;
  }
  // One request, one reply.
  bool Ask(DWORD id, const Body& body, Rec* out) { return Send(id, body) && Receive(out); }
  // A record set: replies of reply_id up to the one with count -1 or
  // -16 (or the first of another id, which is kept as the last element);
  // the time stamps 260 and 271 that lead some sets are kept and passed.
  bool Set(DWORD id, const Body& body, DWORD reply_id, std::vector<Rec>* out) {
    out->clear();
    if (!Send(id, body)) return false;
    for (int i = 0; i < 100000; ++i) {
      Rec r;
      if (!Receive(&r)) return false;
      out->push_back(r);
      if (out->size() == 1 && (r.id() == 260 || r.id() == 271) && r.id() != reply_id) continue;
      if (r.id() != reply_id || r.count() == -1 || r.count() == -16) return true;
    }
    return false;
  }
  // True when nothing arrives within ms.
  bool Silent(DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 10) {
      DWORD avail = 0;
      if (pipe_.Peek(nullptr, 0, nullptr, &avail, nullptr) != 0) return false;
      if (avail != 0) return false;
      ::usleep(10000);
    }
    return true;
  }

 private:
  platform::NamedPipe pipe_;
  bool ok_ = false;
};

}  // namespace opsvc::client::testing
