/*
 * Converts operations, statuses and body fields to hostd's little-endian frames and back, whatever
 * the byte order of the host. Put and Get handle the integers of headers and bodies alike, and
 * SendFrame and RecvFrame move whole frames over a socket. RecvFrame has the announced size
 * checked before it allocates the body.
 */
#include "platform/hostlink/protocol.h"

#include <cstdlib>

#include "platform/error/error.h"
#include "platform/socket/socket.h"

namespace hostd {

namespace {
// Lowest byte first: 0x1234 in 2 bytes gives 34 12.
void Put(std::string* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
// Starts at the last byte, the highest: 34 12 gives 0x12, then 0x1234.
std::uint64_t Get(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
}  // namespace

std::string EncodeHeader(WORD op, DWORD status, DWORD body_size) {
  std::string h;
  h.reserve(kHeaderSize);
  // Put only appends, so the order of these calls is what places each field at its offset.
  Put(&h, body_size, 4);
  Put(&h, op, 2);
  Put(&h, 0, 2);
  Put(&h, status, 4);
  return h;
}

DWORD DecodeHeader(const std::uint8_t* header, WORD* op, DWORD* status, DWORD* body_size) {
  DWORD size = static_cast<DWORD>(Get(header + kSizeOffset, 4));
  WORD flags = static_cast<WORD>(Get(header + kFlagsOffset, 2));
  // Checked before the outputs are written, so after an error the caller's variables keep their
  // old values.
  if (flags != 0 || size > kMaxBody) return platform::ERROR_INVALID_DATA;
  *op = static_cast<WORD>(Get(header + kOpOffset, 2));
  *status = static_cast<DWORD>(Get(header + kStatusOffset, 4));
  *body_size = size;
  return 0;
}

BodyWriter& BodyWriter::U32(DWORD v) {
  Put(&out_, v, 4);
  return *this;
}

BodyWriter& BodyWriter::U64(std::uint64_t v) {
  Put(&out_, v, 8);
  return *this;
}

BodyWriter& BodyWriter::Bytes(std::string_view v) {
  Put(&out_, v.size(), 4);
  out_.append(v);
  return *this;
}

DWORD BodyReader::U32() {
  // pos_ never passes the end, so the subtraction cannot wrap. A failure sticks, which lets
  // callers read every field and test Done() once.
  if (!ok_ || body_.size() - pos_ < 4) {
    ok_ = false;
    return 0;
  }
  DWORD v = static_cast<DWORD>(Get(reinterpret_cast<const std::uint8_t*>(body_.data()) + pos_, 4));
  pos_ += 4;
  return v;
}

std::uint64_t BodyReader::U64() {
  if (!ok_ || body_.size() - pos_ < 8) {
    ok_ = false;
    return 0;
  }
  std::uint64_t v = Get(reinterpret_cast<const std::uint8_t*>(body_.data()) + pos_, 8);
  pos_ += 8;
  return v;
}

std::string BodyReader::Bytes(std::size_t max) {
  DWORD n = U32();
  // Compares n with what is left instead of adding it to pos_. A length of 5 with 2 bytes
  // remaining makes the reader bad.
  if (!ok_ || n > max || body_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::string v(body_.substr(pos_, n));
  pos_ += n;
  return v;
}

DWORD SendFrame(int fd, WORD op, DWORD status, std::string_view body, DWORD timeout_ms) {
  if (body.size() > kMaxBody) return platform::ERROR_INVALID_DATA;
  std::string frame = EncodeHeader(op, status, static_cast<DWORD>(body.size()));
  frame.append(body);
  return platform::SendAll(fd, frame.data(), frame.size(), timeout_ms);
}

DWORD RecvFrame(int fd, Frame* frame, DWORD header_timeout_ms, DWORD body_timeout_ms) {
  std::uint8_t header[kHeaderSize];
  DWORD e = platform::RecvAll(fd, header, sizeof header, header_timeout_ms);
  if (e != 0) return e;
  DWORD size = 0;
  e = DecodeHeader(header, &frame->op, &frame->status, &size);
  if (e != 0) return e;
  // DecodeHeader has capped size at kMaxBody, so a peer can cause at most 1 MiB to be allocated
  // here.
  frame->body.assign(size, '\0');
  if (size == 0) return 0;
  return platform::RecvAll(fd, frame->body.data(), size, body_timeout_ms);
}

WORD HostdPort() {
  const char* env = std::getenv("TAVO_HOSTD_PORT");
  if (env != nullptr && env[0] != '\0') {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    // The whole text must be a number in range; "80x" or "70000" falls through to the service
    // lookup.
    if (end != env && *end == '\0' && v >= 0 && v <= 65535) return static_cast<WORD>(v);
  }
  return platform::ServicePort(platform::kHostdService, platform::kHostdFallbackPort);
}

}  // namespace hostd
