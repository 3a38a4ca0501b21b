// A small client of the event manager protocol for the server's tests.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include "libs/tvevsocket/tvevsocket.h"
#include "services/tvevserver/server.h"

namespace evtest {

// An answer as ReadMessage fills it. Only got tells a missing answer from a real one, since every
// number starts at 0 and 0 is also a possible result.
struct Reply {
  bool got = false;
  std::uint32_t n = 0, code = 0, length = 0, file_id = 0, result = 0;
  std::string payload;
};

// Reads one message: a 4-byte count, then that many bytes of header and payload. Received pieces
// are gathered until the count and its bytes are all there, because one receive may end anywhere.
// Bytes past the first message are dropped with the local buffer, so the peer must not send a
// second message before the next request.
inline bool ReadMessage(tvevsocket::Handle c, Reply* r) {
  std::string got;
  char buf[65536];
  for (;;) {
    if (got.size() >= 4) {
      std::uint32_t n;
      std::memcpy(&n, got.data(), 4);
      // The sum is widened before the addition, so a count near the 32-bit limit cannot wrap round
      // and pass as complete.
      if (got.size() >= 4 + std::size_t(n)) break;
    }
    std::uint32_t n = 0;
    if (tvevsocket::TavoEvtSockRecv(c, buf, sizeof buf, &n) != 0 || n == 0) return false;
    got.append(buf, n);
  }
  std::memcpy(&r->n, got.data(), 4);
  // A count below the header size would make the payload length below wrap. Here r->n is already
  // set while got stays false.
  if (r->n < evsrv::kHeaderSize) return false;
  evsrv::MsgHeader h;
  std::memcpy(&h, got.data() + 4, sizeof h);
  r->got = true;
  r->code = h.code;
  r->length = h.length;
  r->file_id = h.file_id;
  r->result = h.result;
  r->payload = got.substr(4 + evsrv::kHeaderSize, r->n - evsrv::kHeaderSize);
  return true;
}

inline std::string Message(std::uint32_t code, std::uint32_t file_id, const std::string& payload, std::uint32_t result,
                           const std::string& user) {
  evsrv::MsgHeader h{};
  h.code = code;
  h.file_id = file_id;
  h.result = result;
  h.length = std::uint32_t(payload.size());
  // The header was zeroed and one byte is held back, so a user name that is too long is cut and
  // still ends in NUL.
  std::strncpy(h.user, user.c_str(), sizeof h.user - 1);
  std::strncpy(h.computer, "TESTPC", sizeof h.computer - 1);
  std::string msg(4, '\0');
  // The count leaves out its own 4 bytes: a 264-byte payload gives kHeaderSize + 264.
  std::uint32_t n = evsrv::kHeaderSize + std::uint32_t(payload.size());
  std::memcpy(msg.data(), &n, 4);
  msg.append(reinterpret_cast<const char*>(&h), sizeof h);
  return msg + payload;
}

class Client {
 public:
  Client(std::uint16_t port, std::string user) : port_(port), user_(std::move(user)) {}

  // Called once a request has gone out whole (for a store: its content),
  // before its answer is read: a test holds the client there to act while
  // the service handles the request.
  void OnSent(std::function<void()> sent) { sent_ = std::move(sent); }

  // Each request has its own connection. A failed connect and an unreadable answer look the same
  // to the caller: got is false and code is 0.
  Reply Request(std::uint32_t code, std::uint32_t file_id, const std::string& payload = "",
                std::uint32_t result = 0) const {
    Reply r;
    tvevsocket::Handle c = 0;
    if (tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port_) != 0) return r;
    std::string msg = Message(code, file_id, payload, result, user_);
    tvevsocket::TavoEvtSockSend(c, msg.data(), std::uint32_t(msg.size()));
    if (sent_) sent_();
    ReadMessage(c, &r);
    tvevsocket::TavoEvtSockClose(c);
    return r;
  }

  // Stores a definition text, or with plain a per-box data file of the
  // definition folder.
  Reply Store(const std::string& name, const std::string& text, std::uint32_t items, bool plain = false) const {
    Reply r;
    tvevsocket::Handle c = 0;
    if (tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port_) != 0) return r;
    // The item count travels in the header's result field.
    std::string msg = Message(15, 0, FileRecord(name, plain), items, user_);
    tvevsocket::TavoEvtSockSend(c, msg.data(), std::uint32_t(msg.size()));
    // Code 115 is the go-ahead for the content. With any other answer the content is not sent,
    // OnSent's function is not called, and the caller gets that answer.
    if (!ReadMessage(c, &r) || r.code != 115) {
      tvevsocket::TavoEvtSockClose(c);
      return r;
    }
    std::string block(4, '\0');
    // The count covers a zeroed header, the text and its closing NUL, so a 10-byte text gives
    // kHeaderSize + 11.
    std::uint32_t bn = evsrv::kHeaderSize + std::uint32_t(text.size()) + 1;
    std::memcpy(block.data(), &bn, 4);
    block.append(evsrv::kHeaderSize, '\0');
    block += text;
    block.push_back('\0');
    tvevsocket::TavoEvtSockSend(c, block.data(), std::uint32_t(block.size()));
    if (sent_) sent_();
    // Cleared so that a lost second answer cannot pass for success with the 115 of the first.
    r = Reply{};
    ReadMessage(c, &r);
    tvevsocket::TavoEvtSockClose(c);
    return r;
  }

  // Registers, stores and releases; the id (0 on failure).
  std::uint32_t Define(const std::string& name, const std::string& text, std::uint32_t items) const {
    Reply reg = Request(1, 0, name + std::string(1, '\0'));
    if (reg.code != 101) return 0;
    if (Store(name, text, items).code != 115) return 0;
    // The release needs the id that the registration returned; the store went by name alone.
    if (Request(6, reg.file_id, "", items).code != 106) return 0;
    return reg.file_id;
  }

  Reply Run(const std::string& name, std::uint32_t items) const { return Request(2, 0, RunRecord(name), items); }

  static std::string RunRecord(const std::string& name) {
    std::string r(268, '\0');
    // At most 259 bytes are copied, so byte 259 stays NUL even for a longer name.
    std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 259));
    return r;
  }
  static std::string FileRecord(const std::string& name, bool plain = false) {
    std::string r(264, '\0');
    std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 259));
    // The flag sits just behind the 260-byte name field.
    r[260] = plain ? 1 : 0;
    return r;
  }

 private:
  std::uint16_t port_;
  std::string user_;
  std::function<void()> sent_;
};

}  // namespace evtest
