/*
 * Forks a child that acts as a server under another user and hands what it saw of each client back
 * to the test over a pipe. Start launches the child and waits for a first record that carries the
 * port; Serve then takes clients one after another, Take runs the handshake in the chosen mode,
 * and Next reads one record per client. Replay and Accepted show how the real server treats a
 * captured frame, and ExpectSquattersLearnNothing puts a client through the three modes. The port
 * and Next are of use only after Start has returned an empty string.
 */
#include "tests/support/squatter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/auth/auth.h"
#include "platform/socket/socket.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

namespace tvtest {
namespace {

constexpr platform::DWORD kStepMs = 15000;

// Reports from the child: a record of four length-prefixed fields.
std::string Field(const std::string& s) {
  // The length is in the host's own byte order, which is enough between a process and its child.
  // "abc" becomes seven bytes: a length of 3 in four bytes, then the text.
  std::uint32_t n = static_cast<std::uint32_t>(s.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + s;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take just part of the bytes, so the loop goes on from done.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Report(int fd, const SquatCapture& c) {
  // The outer Field puts the total length in front, so Next knows how much to read before it
  // splits the body. Four empty fields make a body of 16 bytes and 20 bytes on the pipe. The order
  // here must match the TakeField calls in Next.
  std::string body = Field(c.frame) + Field(c.after) + Field(c.relayed) + Field(c.note);
  return WriteAll(fd, Field(body));
}

bool ReadAll(int fd, void* to, std::size_t size) {
  auto* p = static_cast<char*>(to);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    // End of file counts as failure too, so a child that dies in the middle of a record does not
    // yield half of one.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TakeField(std::string_view* in, std::string* out) {
  std::uint32_t n = 0;
  if (in->size() < 4) return false;
  std::memcpy(&n, in->data(), 4);
  // With 10 bytes in view and a length of 7, only 6 follow the prefix: the field is refused and
  // the view stays as it was.
  if (in->size() - 4 < n) return false;
  out->assign(in->substr(4, n));
  in->remove_prefix(4 + n);
  return true;
}

// Everything the peer sends until it closes (or a step's time passes in
// silence).
std::string ReadRest(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    std::size_t n = 0;
    // The time limit applies to each receive, not to the whole. An error or a timeout also returns
    // what has come so far, so the caller cannot tell it from a close.
    if (platform::RecvSome(fd, buf, sizeof buf, kStepMs, &n) != 0 || n == 0) return all;
    all.append(buf, n);
  }
}

bool Send(int fd, const std::string& bytes) { return platform::SendAll(fd, bytes.data(), bytes.size(), kStepMs) == 0; }

SquatCapture Take(platform::Socket& s, Squatter::Mode mode, std::uint16_t relay_port) {
  SquatCapture c;
  platform::Socket real;
  platform::AuthNonce nonce = platform::NewAuthNonce();
  if (mode == Squatter::Mode::kRelay) {
    platform::ConnectOptions o;
    o.retry = platform::RetrySettings{0, 0, 0, 0};
    if (platform::ConnectTcp("127.0.0.1", relay_port, o, &real) != 0) {
      c.note = "the real server is not reachable";
      return c;
    }
    // The real server's nonce takes the place of the one made above, so the client's proof is made
    // for the real server's handshake.
    platform::AuthResult r = platform::ReadAuthOpening(real.fd(), 5000, &nonce);
    if (!r.ok()) {
      c.note = "no opening from the real server: " + r.detail;
      return c;
    }
  }
  if (!Send(s.fd(), platform::BuildAuthOpening(nonce))) {
    c.note = "the client went away before the opening";
    return c;
  }
  std::string credential;
  platform::AuthResult r = platform::ReadAuthFrame(s.fd(), platform::kAuthMagic, kStepMs, &credential);
  if (!r.ok()) {
    c.note = "no frame from the client: " + r.detail;
    return c;
  }
  // ReadAuthFrame gives the credential alone, so the frame is built again around it, ready to be
  // relayed or replayed.
  c.frame = platform::BuildAuthFrame(credential);
  switch (mode) {
    case Squatter::Mode::kCapture: c.note = "frame kept"; break;
    case Squatter::Mode::kImpersonate: {
      platform::AuthBinding b;
      platform::AuthPeer maker;
      r = platform::OpenAuthProof(credential, &b, &maker);
      std::string own;
      if (r.ok()) {
        // Only the role changes: the rest of the binding stays as the client sent it, so the
        // answer fits the client's nonce and differs in the user who made it.
        b.role = platform::AuthRole::kServer;
        r = platform::MakeAuthProof(b, &own);
      }
      if (!r.ok()) {
        c.note = "no answer made: " + r.detail;
        break;
      }
      c.note = Send(s.fd(), platform::BuildAuthFrame(own, platform::kAuthAccepted))
                   ? "answered with its own proof"
                   : "the client went away before the answer";
      break;
    }
    case Squatter::Mode::kRelay:
      if (!Send(real.fd(), c.frame)) {
        c.note = "the real server went away before the frame";
        break;
      }
      // This lasts until the real server closes or is silent for kStepMs; the client gets its
      // answer only afterwards.
      c.relayed = ReadRest(real.fd());
      Send(s.fd(), c.relayed);
      c.note = "frame relayed";
      break;
  }
  // Ending just the sending side tells the client that no more will come, while bytes it still
  // sends can be read into after. The early returns above leave after empty.
  s.ShutdownSend();
  c.after = ReadRest(s.fd());
  return c;
}

int Serve(int report, Squatter::Mode mode, std::uint16_t port, std::uint16_t relay_port) {
  platform::TcpListener listener;
  if (platform::DWORD e = listener.Listen(port); e != 0) {
    SquatCapture c;
    // This note lacks the "listening " prefix, by which Start knows that it is an error text to
    // return.
    c.note = std::string("cannot listen: ") + listener.failed_call() + " " + std::to_string(e);
    Report(report, c);
    return 1;
  }
  SquatCapture ready;
  ready.note = "listening " + std::to_string(listener.port());
  if (!Report(report, ready)) return 2;
  for (;;) {
    platform::Socket s;
    if (listener.Accept(&s) != 0) return 3;
    // The record goes out once Take is through with the client, so Next may have to wait for the
    // reads in Take to end.
    if (!Report(report, Take(s, mode, relay_port))) return 4;
  }
}

}  // namespace

Squatter::~Squatter() { Stop(); }

std::string Squatter::Start(const char* user, Mode mode, std::uint16_t port, std::uint16_t relay_port) {
  Stop();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  // Each side closes the pipe end it does not use. As the parent keeps no write end, the child's
  // death shows as end of file in Next instead of using up the timeout.
  pid_ = StartAs(user, [&] {
    ::close(fds[0]);
    return Serve(fds[1], mode, port, relay_port);
  });
  ::close(fds[1]);
  report_fd_ = fds[0];
  if (pid_ < 0) {
    Stop();
    return std::string("cannot start a child as ") + user;
  }
  SquatCapture ready;
  if (!Next(&ready, 10000)) {
    Stop();
    return "the child did not report (user switch failed?)";
  }
  if (ready.note.rfind("listening ", 0) != 0) {
    Stop();
    return ready.note;
  }
  // "listening " is ten characters long, so "listening 40123" gives port 40123. With port 0 this
  // is how the test learns which one was picked.
  port_ = static_cast<std::uint16_t>(std::stoi(ready.note.substr(10)));
  return "";
}

bool Squatter::Next(SquatCapture* out, int timeout_ms) {
  *out = SquatCapture{};
  if (report_fd_ < 0) return false;
  pollfd p{report_fd_, POLLIN, 0};
  // The timeout covers the wait for the start of a record; the reads below then block until it is
  // complete or the pipe closes.
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  std::uint32_t n = 0;
  if (!ReadAll(report_fd_, &n, 4)) return false;
  std::vector<char> body(n);
  if (!ReadAll(report_fd_, body.data(), n)) return false;
  std::string_view in(body.data(), body.size());
  return TakeField(&in, &out->frame) && TakeField(&in, &out->after) && TakeField(&in, &out->relayed) &&
         TakeField(&in, &out->note);
}

void Squatter::Stop() {
  // The test for a positive pid matters: kill with -1, the value when no child runs, would signal
  // all processes the user may signal. Serve has no way to be asked to end, hence SIGKILL.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_);
  }
  pid_ = -1;
  if (report_fd_ >= 0) ::close(report_fd_);
  report_fd_ = -1;
  port_ = 0;
}

std::string Replay(std::uint16_t port, const std::string& bytes) {
  platform::Socket s;
  platform::ConnectOptions o;
  o.retry = platform::RetrySettings{0, 0, 0, 0};
  // A failed connection gives the same empty string as a server that closes without a reply, and
  // Accepted takes both as not accepted.
  if (platform::ConnectTcp("127.0.0.1", port, o, &s) != 0) return "";
  if (!Send(s.fd(), bytes)) return "";
  return ReadRest(s.fd());
}

bool Accepted(const std::string& reply) {
  // A server's opening comes first; its nonce is no answer.
  std::size_t from = reply.compare(0, 4, platform::kAuthOpening, 4) == 0 ? sizeof(platform::AuthOpening) : 0;
  // A reply that ends before from makes find return npos, so an opening cut short counts as not
  // accepted.
  return reply.find(std::string(platform::kAuthAccepted, 4), from) != std::string::npos;
}

void ExpectSquattersLearnNothing(const char* user, std::uint16_t real_port,
                                 const std::function<void(std::uint16_t port)>& call) {
  using Mode = Squatter::Mode;
  struct Case {
    const char* name;
    Mode mode;
  };
  const Case kCases[] = {
      {"a squatter that keeps the frame", Mode::kCapture},
      {"a squatter that answers as itself", Mode::kImpersonate},
      {"a squatter that relays to the real server", Mode::kRelay},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Squatter squat;
    std::string started = squat.Start(user, c.mode, 0, real_port);
    // Without the user the whole check is skipped, or fails under CI, before call is made.
    TV_REQUIRE(started.empty()) << "no squatter as " << user << ": " << started;
    call(squat.port());
    SquatCapture got;
    ASSERT_TRUE(squat.Next(&got)) << "the client never came";
    EXPECT_FALSE(got.frame.empty()) << got.note;
    EXPECT_EQ(got.after.size(), 0u) << "bytes of a request reached the squatter";
    // In relay mode the real server has already seen the frame, so its live reply is judged. In
    // the other modes it has not, so the frame is sent to it now.
    if (c.mode == Mode::kRelay) {
      EXPECT_FALSE(Accepted(got.relayed)) << "the real server took the relayed frame";
    } else {
      EXPECT_FALSE(Accepted(Replay(real_port, got.frame + got.after))) << "the real server took the captured frame";
    }
  }
}

}  // namespace tvtest
