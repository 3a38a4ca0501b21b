/*
 * Carries requests to the service over one pipe session and turns their outcome into signals.
 * Connect, Send and Close queue work on calls_; that work and the last step given to Finish are
 * what touch session_, so it has no lock. Results travel back through Tell as copies of the reply
 * bytes. The raw channel_ pointer is shared with the destructor under channel_mu_, so that ending
 * can interrupt a read that has no time limit.
 */
#include "gui/tvpanelgui/ui/panel_link.h"

#include <unistd.h>

#include <cstring>

#include "libs/common/records/client_pipe.h"

namespace panel {

// The body points into record's own bytes, so record must outlive the reply. With fewer bytes than
// a header, got is the one field set here.
clientpipe::Reply ReplyOf(const QByteArray& record) {
  clientpipe::Reply r;
  const auto* p = reinterpret_cast<const unsigned char*>(record.constData());
  r.got = static_cast<std::size_t>(record.size());
  if (r.got < common::kClientHeaderSize) return r;
  std::uint32_t h[3];
  std::memcpy(h, p, 12);
  r.id = h[0];
  r.count = static_cast<std::int32_t>(h[1]);
  r.length = h[2];
  r.body = p + common::kClientHeaderSize;
  // The low 16 bits of the third word give the body length, capped by the bytes received:
  // 0x00010020 gives 32. If that comes to 0, everything after the header counts as the body.
  r.body_len = std::min<std::size_t>(h[2] & 0xFFFF, r.got - common::kClientHeaderSize);
  if (r.body_len == 0) r.body_len = r.got - common::kClientHeaderSize;
  return r;
}

PanelLink::PanelLink(ChannelFactory factory, unsigned timeout_ms)
    : factory_(std::move(factory)), timeout_ms_(timeout_ms) {}

PanelLink::~PanelLink() {
  {
    // A read still waiting for the service gives up, so the worker ends.
    std::lock_guard<std::mutex> lock(channel_mu_);
    ending_ = true;
    if (channel_) channel_->Interrupt();
  }
  calls_.Finish([this] {
    if (session_) session_->Close(open_);
    session_.reset();
  });
}

std::unique_ptr<clientpipe::ReplyChannel> PanelLink::NewChannel() {
  std::unique_ptr<clientpipe::ReplyChannel> c = factory_();
  std::lock_guard<std::mutex> lock(channel_mu_);
  channel_ = c.get();
  // The destructor may have set ending_ while factory_ was still running; without this check the
  // new channel would miss its Interrupt.
  if (ending_) c->Interrupt();
  return c;
}

void PanelLink::Connect(const std::string& pipe, const clientpipe::Hello& hello, int attempts, int pause) {
  calls_.Submit([=, this] { DoConnect(pipe, hello, attempts, pause); });
}

void PanelLink::Send(unsigned id, const QByteArray& body, bool series) {
  calls_.Submit([=, this] { DoSend(id, body, series); });
}

void PanelLink::Close() {
  calls_.Submit([this] {
    if (session_) session_->Close(open_);
    open_ = false;
  });
}

void PanelLink::Fail(int place, unsigned code) {
  if (session_) session_->Close(false);
  open_ = false;
  Tell([this, place, code] { emit lost(place, code); });
}

void PanelLink::DoConnect(std::string pipe, clientpipe::Hello hello, int attempts, int pause) {
  // Without a logon name there is nobody to say hello for.
  if (hello.user.empty()) {
    Tell([this] { emit connected(false); });
    return;
  }
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    session_ = std::make_unique<clientpipe::Session>(NewChannel(), common::kClientRecordMax);
    if (session_->Open(pipe) && session_->SendHello(hello, 0, timeout_ms_)) {
      open_ = true;
      Tell([this] { emit connected(true); });
      // The window's start timer decides how long the hello may take.
      clientpipe::Reply r;
      if (!session_->Receive(&r, clientpipe::kNoTimeLimit)) {
        Fail(12, session_->fault() == clientpipe::Fault::kBrokenPipe ? 0 : session_->error());
        return;
      }
      Tell([this, record = QByteArray(reinterpret_cast<const char*>(session_->reply_bytes().data()),
                                      static_cast<qsizetype>(r.got))] { emit replied(record); });
      return;
    }
    {
      std::lock_guard<std::mutex> lock(channel_mu_);
      // Cleared before the session and its channel are destroyed, so that the destructor cannot
      // interrupt a freed channel.
      channel_ = nullptr;
    }
    session_.reset();
    // The pause falls between attempts: 3 attempts sleep twice.
    if (pause > 0 && i + 1 < attempts) ::sleep(static_cast<unsigned>(pause));
  }
  Tell([this] { emit connected(false); });
}

void PanelLink::DoSend(unsigned id, QByteArray body, bool series) {
  if (!session_ || !open_) {
    Tell([this] { emit lost(4, 0); });
    return;
  }
  if (!session_->Request(id, body.constData(), static_cast<std::size_t>(body.size()), timeout_ms_)) {
    Fail(4, session_->error());
    return;
  }
  for (;;) {
    clientpipe::Reply r;
    if (!session_->Receive(&r, clientpipe::kNoTimeLimit)) {
      Fail(12, session_->fault() == clientpipe::Fault::kBrokenPipe ? 0 : session_->error());
      return;
    }
    Tell([this, record = QByteArray(reinterpret_cast<const char*>(session_->reply_bytes().data()),
                                    static_cast<qsizetype>(r.got))] { emit replied(record); });
    // The user list comes in parts; the last says -1.
    if (!series || r.id != 275 || r.count == -1) return;
  }
}

}  // namespace panel
