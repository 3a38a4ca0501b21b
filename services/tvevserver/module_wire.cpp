/*
 * Turns box and line records into length-prefixed byte frames for the module host's channel and
 * back again. A sender fills an Out, whose Frame() puts the length in front, and hands it to
 * WriteFrame; the receiver takes type and body from ReadFrame and walks the body with an In.
 * Nothing in a body names its fields, so PutItem and GetItem must keep exactly the same order.
 */
#include "services/tvevserver/module_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace evsrv::wire {

// Shifts make the byte order independent of the machine: 0x01020304 goes out as 04 03 02 01.
void Out::U32(std::uint32_t v) {
  char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  buf_.append(b, 4);
}

void Out::Text(const char* s) {
  if (s == nullptr) return U32(kNullText);
  std::size_t n = std::strlen(s);
  U32(std::uint32_t(n));
  buf_.append(s, n);
}

// The length leaves out its own four bytes but counts the type byte, so a stop frame of five bytes
// carries 1. It is computed from the whole buffer, so calling this again gives the same frame.
const std::string& Out::Frame() {
  std::uint32_t n = std::uint32_t(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[std::size_t(i)] = char((n >> (8 * i)) & 0xFF);
  return buf_;
}

// A short body yields 0 and clears ok_, which is never set again; callers can therefore read many
// values and check ok() once afterwards.
std::uint32_t In::U32() {
  if (end_ - p_ < 4) {
    ok_ = false;
    return 0;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p_[i])) << (8 * i);
  p_ += 4;
  return v;
}

bool In::Text(std::string* s) {
  s->clear();
  std::uint32_t n = U32();
  // An absent text also returns false but leaves ok_ true; only ok() tells it from a damaged body.
  if (!ok_ || n == kNullText) return false;
  if (std::size_t(end_ - p_) < n) {
    ok_ = false;
    return false;
  }
  s->assign(p_, n);
  p_ += n;
  return true;
}

void PutItem(Out& out, const ALLINFO& a) {
  out.U32(a.definition_id);
  out.U32(std::uint32_t(a.item_id));
  out.U32(std::uint32_t(a.item_type));
  out.U32(std::uint32_t(a.kind));
  out.U32(std::uint32_t(a.status));
  out.U32(std::uint32_t(a.last_end));
  out.U32(a.retries_done);
  out.U32(a.retry_limit);
  out.U32(a.retry_interval_ms);
  out.U32(a.queued_runs);
  out.U32(std::uint32_t(a.save_at_stop));
  const ITEMDETAIL* d = a.detail;
  for (const char* p : d->param) out.Text(p);
  // strnlen keeps the read inside the array when the name fills it without a NUL.
  out.Text(std::string(d->name, strnlen(d->name, sizeof d->name)));
  out.Text(std::string(d->module, strnlen(d->module, sizeof d->module)));
  out.Text(d->prop0);
  out.Text(d->prop1);
  out.Text(d->log_comment);
  out.Text(d->owner_user);
  out.Text(d->definition_name);
  out.U32(std::uint32_t(d->no_transition_on_error));
  out.U32(std::uint32_t(d->valid));
  out.U32(std::uint32_t(d->poll_ms));
  out.U32(std::uint32_t(d->delay_ms));
  out.U32(d->count);
  out.U32(d->result_count);
  out.U32(std::uint32_t(d->sound));
  out.U32(d->result_code);
  out.U32(std::uint32_t(d->module_error));
  std::uint32_t used = 0;
  while (used < EM_RESULT_SLOTS && d->result[used] != nullptr) ++used;
  out.U32(used);
  for (std::uint32_t i = 0; i < used; ++i) out.Text(d->result[i]);
}

bool GetItem(In& in, ItemCopy* c, bool fill_results) {
  ALLINFO& a = c->item;
  ITEMDETAIL& d = c->detail;
  a = ALLINFO{};
  d = ITEMDETAIL{};
  // Points into the same ItemCopy, so moving the copy elsewhere would leave this pointer at the
  // old place.
  a.detail = &d;
  a.stop_event = -1;
  a.definition_id = in.U32();
  a.item_id = std::int32_t(in.U32());
  a.item_type = std::int32_t(in.U32());
  a.kind = std::int32_t(in.U32());
  a.status = std::int32_t(in.U32());
  a.last_end = std::int32_t(in.U32());
  a.retries_done = in.U32();
  a.retry_limit = in.U32();
  a.retry_interval_ms = in.U32();
  a.queued_runs = in.U32();
  a.save_at_stop = std::int32_t(in.U32());
  auto keep = [&](const char** slot) {
    std::string s;
    if (!in.Text(&s)) {
      *slot = nullptr;
      return;
    }
    auto p = std::make_unique<char[]>(s.size() + 1);
    // The text lives in its own heap block, so the slot's pointer stays good when the texts vector
    // grows.
    std::memcpy(p.get(), s.c_str(), s.size() + 1);
    *slot = p.get();
    c->texts.push_back(std::move(p));
  };
  for (auto& p : d.param) keep(&p);
  std::string s;
  in.Text(&s);
  std::strncpy(d.name, s.c_str(), sizeof d.name - 1);
  in.Text(&s);
  // A module name of 32 bytes fills the field with no terminator, which PutItem allows for.
  std::memcpy(d.module, s.data(), std::min(s.size(), sizeof d.module));
  keep(&d.prop0);
  keep(&d.prop1);
  keep(&d.log_comment);
  keep(&d.owner_user);
  keep(&d.definition_name);
  d.no_transition_on_error = std::int32_t(in.U32());
  d.valid = std::int32_t(in.U32());
  d.poll_ms = std::int32_t(in.U32());
  d.delay_ms = std::int32_t(in.U32());
  d.count = in.U32();
  d.result_count = in.U32();
  d.sound = std::int32_t(in.U32());
  d.result_code = in.U32();
  d.module_error = std::int32_t(in.U32());
  std::uint32_t used = in.U32();
  // Bounds the index into d.result below.
  if (!in.ok() || used > EM_RESULT_SLOTS) return false;
  c->results.clear();
  for (std::uint32_t i = 0; i < used; ++i) {
    if (!in.Text(&s)) return false;
    c->results.push_back(s);
    if (fill_results) {
      char* block = static_cast<char*>(std::malloc(s.size() + 1));
      if (block == nullptr) return false;
      std::memcpy(block, s.c_str(), s.size() + 1);
      d.result[i] = block;
    }
  }
  return in.ok();
}

void FreeSlots(ItemCopy* c) {
  for (auto& r : c->detail.result) {
    std::free(r);
    r = nullptr;
  }
}

bool WriteFrame(int fd, const std::string& frame) {
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; a partial send
    // continues from done.
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

namespace {

bool ReadAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= std::size_t(got);
  }
  return true;
}

}  // namespace

bool ReadFrame(int fd, char* type, std::string* body) {
  unsigned char len[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(len), 4)) return false;
  std::uint32_t n =
      std::uint32_t(len[0]) | std::uint32_t(len[1]) << 8 | std::uint32_t(len[2]) << 16 | std::uint32_t(len[3]) << 24;
  // Checked before the buffer is allocated; at least the type byte must be there.
  if (n < 1 || n > kMaxFrame) return false;
  std::string buf(n, '\0');
  if (!ReadAll(fd, buf.data(), n)) return false;
  *type = buf[0];
  body->assign(buf, 1, std::string::npos);
  return true;
}

}  // namespace evsrv::wire
