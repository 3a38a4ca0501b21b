/*
 * Carries one client's exchange over a ReplyChannel using two fixed buffers, one for requests and
 * one for replies. Open must succeed before anything is sent or received. SendHello and Request
 * both go through the private Write, and Receive hands out pointers into the reply buffer. Each
 * failing step records its fault and error through Fail, and they stay until the next failure or
 * Open.
 */
#include "libs/common/clientpipe/session.h"

#include <algorithm>
#include <cstring>

#include "libs/common/records/client_pipe.h"
#include "platform/text/text.h"

namespace clientpipe {

namespace {

void Put32(unsigned char* p, DWORD v) { std::memcpy(p, &v, 4); }
DWORD Get32(const unsigned char* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}

// The last byte is never written, so the field must already be zeroed for the text to end in a
// null.
template <std::size_t N>
void PutField(char (&field)[N], const std::string& text) {
  std::memcpy(field, text.data(), platform::CutToBytes(text, N - 1).size());
}

}  // namespace

// A buffer_size below the header size is raised to it, so subtracting the header never wraps.
// reply_ takes its size from request_, which is declared first.
Session::Session(std::unique_ptr<ReplyChannel> channel, std::size_t buffer_size)
    : channel_(std::move(channel)),
      request_(std::max(buffer_size, common::kClientHeaderSize), 0),
      reply_(request_.size(), 0) {}

Session::~Session() { Close(false); }

bool Session::Fail(Fault f, DWORD e) {
  fault_ = f;
  error_ = e;
  return false;
}

bool Session::Open(const std::string& pipe_name) {
  Close(false);
  fault_ = Fault::kNone;
  error_ = 0;
  const DWORD rc = channel_->Open(pipe_name);
  if (rc != 0) return Fail(Fault::kOpen, rc);
  open_ = true;
  return true;
}

bool Session::SendHello(const Hello& h, DWORD stated_length, DWORD timeout_ms) {
  common::TAV_CLIENT_HELLO body{};
  PutField(body.Version, h.version);
  PutField(body.ServerName, platform::UpperAscii(h.server));
  PutField(body.UserName, platform::UpperAscii(h.user));
  PutField(body.ComputerName, platform::UpperAscii(h.computer));
  PutField(body.ProgramTag, h.tag);
  return Write(common::TVLK_RECID_COM_NAME, &body, sizeof body, stated_length, timeout_ms);
}

bool Session::Request(DWORD id, const void* body, std::size_t body_len, DWORD timeout_ms) {
  return Write(id, body, body_len, static_cast<DWORD>(body_len), timeout_ms);
}

// The stated length goes into the header unchanged, so a hello can state more than its body holds.
// The count word at offset 4 stays zero.
bool Session::Write(DWORD id, const void* body, std::size_t body_len, DWORD stated, DWORD timeout_ms) {
  if (!open_) return Fail(Fault::kWrite, 6);
  body_len = std::min(body_len, request_.size() - common::kClientHeaderSize);
  // Clears what an earlier, longer request left, since the whole buffer is sent each time.
  std::fill(request_.begin(), request_.end(), 0);
  Put32(request_.data(), id);
  Put32(request_.data() + 8, stated);
  if (body_len != 0) std::memcpy(request_.data() + common::kClientHeaderSize, body, body_len);
  const DWORD rc = channel_->Write(request_.data(), request_.size(), timeout_ms);
  if (rc != 0) return Fail(Fault::kWrite, rc);
  return true;
}

bool Session::Receive(Reply* out, DWORD timeout_ms) {
  *out = {};
  if (!open_) return Fail(Fault::kRead, 6);
  std::size_t got = 0;
  const DWORD rc = channel_->Read(reply_.data(), reply_.size(), &got, timeout_ms);
  if (rc == kMoreData) return Fail(Fault::kTooLong, rc);
  if (rc == kBrokenPipe) return Fail(Fault::kBrokenPipe, rc);
  if (rc != 0) return Fail(Fault::kRead, rc);
  // Must come before the header is decoded and before the subtractions below, which are unsigned
  // and would wrap.
  if (got < common::kClientHeaderSize) return Fail(Fault::kShort, 0);
  out->id = Get32(reply_.data());
  out->count = static_cast<std::int32_t>(Get32(reply_.data() + 4));
  out->length = Get32(reply_.data() + 8);
  out->got = got;
  out->body = reply_.data() + common::kClientHeaderSize;
  // With 400 stated and 16 bytes read, body_len becomes 4 and length_past_reply is set; the call
  // still succeeds.
  const std::size_t stated = out->length & 0xFFFF;
  out->body_len = std::min(stated, got - common::kClientHeaderSize);
  out->length_past_reply = stated > got - common::kClientHeaderSize;
  return true;
}

void Session::Close(bool polite) {
  if (open_ && polite) {
    // A polite end; a failure to send it changes nothing.
    std::fill(request_.begin(), request_.end(), 0);
    Put32(request_.data(), common::TVLK_RECID_COM_DISCON);
    channel_->Write(request_.data(), request_.size(), 1000);
  }
  // Runs even when the session is not open; only the goodbye depends on open_, so a second polite
  // Close sends none.
  if (channel_) channel_->Close();
  open_ = false;
}

std::string ClientPipeName(const std::string& server, const std::string& computer) {
  if (platform::EqualsNoCase(server, computer)) return "\\\\.\\pipe\\tavoCLN";
  return "\\\\" + platform::UpperAscii(server) + "\\pipe\\tavoCLN";
}

}  // namespace clientpipe
