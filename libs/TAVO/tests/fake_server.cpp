/*
 * Plays the server side of the client tests over real sockets. An accept thread hands each
 * connection to its own thread, which checks the credential, then reads, records and answers
 * requests until a read or send fails or the reply kind ends the talk. One mutex guards the
 * handler, the request log, the counters and the open sockets. Shutdown runs in order: stop
 * accepting, wake blocked readers, join.
 */
#include "libs/TAVO/tests/fake_server.h"

#include <cstring>

#include "platform/auth/auth.h"

namespace tvtest {

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  (void)listener_.Listen(0);
  accept_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  listener_.Stop();
  // Once this thread has ended nothing appends to threads_, so the loop below walks it without the
  // lock.
  accept_.join();
  {
    std::lock_guard<std::mutex> g(lock_);
    // Wakes threads blocked in a read. The pointers are still valid under the lock, since a thread
    // removes its own before its socket dies.
    for (platform::Socket* s : open_) s->ShutdownBoth();
  }
  for (std::thread& t : threads_) t.join();
}

std::vector<FakeRequest> FakeServer::requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

int FakeServer::connections() {
  std::lock_guard<std::mutex> g(lock_);
  return connections_;
}

void FakeServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> g(lock_);
  handler_ = std::move(handler);
}

void FakeServer::AcceptLoop() {
  for (;;) {
    platform::Socket s;
    if (listener_.Accept(&s) != 0) return;
    int number;
    {
      std::lock_guard<std::mutex> g(lock_);
      number = ++connections_;
      // Counted before the thread starts, so WaitIdle cannot see zero for a connection already
      // accepted.
      ++active_;
    }
    threads_.emplace_back([this, number, sock = std::move(s)]() mutable { Serve(std::move(sock), number); });
  }
}

bool FakeServer::WaitIdle(int timeout_ms) {
  std::unique_lock<std::mutex> g(lock_);
  return idle_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return active_ == 0; });
}

void FakeServer::Serve(platform::Socket sock, int number) {
  ServeConnection(sock, number);
  // Closed before the count drops, as WaitIdle promises.
  sock.Close();
  std::lock_guard<std::mutex> g(lock_);
  --active_;
  idle_.notify_all();
}

void FakeServer::ServeConnection(platform::Socket& sock, int number) {
  platform::AuthPeer peer;
  if (!platform::AuthAccept(sock, "tavo", 10000, &peer).ok()) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    open_.push_back(&sock);
  }
  for (;;) {
    FakeRequest r;
    r.connection = number;
    r.peer_user = peer.user;
    if (platform::RecvAll(sock.fd(), &r.header, sizeof r.header, 30000) != 0) break;
    if (r.header.SubHeaderSize == 57) {
      r.has_sub = true;
      if (platform::RecvAll(sock.fd(), &r.sub, sizeof r.sub, 30000) != 0) break;
    }
    if (r.header.DataSize > 1 << 20) break;
    r.data.resize(r.header.DataSize);
    if (!r.data.empty() && platform::RecvAll(sock.fd(), r.data.data(), r.data.size(), 30000) != 0) {
      break;
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(r);
      // Copied so that it runs without the lock; a handler may then call requests() itself.
      handler = handler_;
    }
    FakeReply reply = handler(r);
    common::TVAPI_RESPONSE_HEADER h{r.header.RequestId | 0x80000000u, reply.error,
                                    static_cast<common::DWORD>(reply.data.size()), reply.security};
    using K = FakeReply::Kind;
    if (reply.kind == K::kClose) break;
    if (reply.kind == K::kCloseInHeader) {
      (void)platform::SendAll(sock.fd(), &h, 8);
      break;
    }
    if (reply.kind == K::kShortData) h.DataSize += 100;
    // Unlike kShortData, the connection stays open afterwards.
    if (reply.kind == K::kHugeSize) h.DataSize = 0x7FFFFFF0u;
    std::string out = Bytes(h) + reply.data;
    if (reply.kind == K::kTrickle) {
      bool sent = true;
      for (std::size_t i = 0; sent && i < out.size(); ++i) {
        sent = platform::SendAll(sock.fd(), out.data() + i, 1) == 0;
        // Pauses after bytes 0, 97, 194 and so on.
        if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (!sent) break;
      continue;
    }
    if (platform::SendAll(sock.fd(), out.data(), out.size()) != 0) break;
    if (reply.kind == K::kShortData) break;
  }
  std::lock_guard<std::mutex> g(lock_);
  std::erase(open_, &sock);
}

}  // namespace tvtest
