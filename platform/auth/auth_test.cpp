#include "platform/auth/auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace platform {
namespace {

constexpr char kPurpose[] = "tvtest";

bool MungeRunning() {
  std::string credential;
  return MakeCredential("probe", &credential).ok();
}

TcpListener* NewLoopbackListener() {
  auto* l = new TcpListener;
  ListenOptions lo;
  lo.address_be = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(l->Listen(0, lo), 0u);
  return l;
}

Socket ConnectTo(WORD port, const char* host = "127.0.0.1") {
  Socket s;
  ConnectOptions o;
  o.retry = RetrySettings{0, 0, 0, 0};
  EXPECT_EQ(ConnectTcp(host, port, o, &s), 0u);
  return s;
}

// A server that authenticates one connection after the other, records the
// outcome and, after "TVOK", echoes one byte so the client sees a usable
// connection.
class AuthServer {
 public:
  explicit AuthServer(DWORD timeout_ms) : timeout_(timeout_ms), listener_(NewLoopbackListener()) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~AuthServer() {
    listener_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  WORD port() const { return listener_->port(); }

  struct Outcome {
    AuthResult result;
    AuthPeer peer;
  };
  // The next outcome, in the order of the connections.
  Outcome Next() {
    std::unique_lock lock(mutex_);
    bool came = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !outcomes_.empty(); });
    if (!came) return {AuthResult{WSAETIMEDOUT, AuthFailure::kTimeout, "no outcome"}, {}};
    Outcome o = outcomes_.front();
    outcomes_.pop_front();
    return o;
  }

 private:
  void Serve() {
    for (;;) {
      Socket s;
      if (listener_->Accept(&s) != 0) return;
      Outcome o;
      o.result = AuthAccept(s, kPurpose, timeout_, &o.peer);
      EXPECT_EQ(o.result.ok(), s.valid()) << "a refused connection is closed";
      {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(o);
        cv_.notify_all();
      }
      if (o.result.ok()) {
        char c = 0;
        if (RecvAll(s.fd(), &c, 1, 10000) == 0) (void)SendAll(s.fd(), &c, 1, 10000);
      }
    }
  }

  DWORD timeout_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Outcome> outcomes_;
};

// What an honest client would prove on the connection s, whose opening
// has been read: the server's nonce and the server as s reaches it.
AuthBinding HonestBinding(const Socket& s, const AuthNonce& server_nonce) {
  AuthBinding b;
  b.role = AuthRole::kClient;
  b.purpose = kPurpose;
  b.server_nonce = server_nonce;
  b.client_nonce = NewAuthNonce();
  EXPECT_EQ(PeerAddress(s.fd(), &b.server_address_be, &b.server_port), 0u);
  return b;
}

std::string ProofFrame(const AuthBinding& b, int ttl_seconds = 0) {
  std::string credential;
  AuthResult r = MakeAuthProof(b, &credential, ttl_seconds);
  EXPECT_TRUE(r.ok()) << r.detail;
  return BuildAuthFrame(credential);
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE(MungeRunning()) << "munged is not running (scripts/daemons start-test-deps)";
    TV_REQUIRE(IsServiceAccount(::geteuid())) << "the servers of these tests run as the service account";
    server_ = std::make_unique<AuthServer>(500);
  }

  // True when the server closed the connection without answering.
  static bool ClosedWithoutAnswer(const Socket& s) {
    char buf[4];
    std::size_t got = 0;
    DWORD e = RecvAll(s.fd(), buf, sizeof buf, 30000, &got);
    return (e == WSAEDISCON || e == WSAECONNRESET) && got == 0;
  }

  // A raw client's connection whose opening has been read.
  Socket Open(AuthNonce* nonce) {
    Socket s = ConnectTo(server_->port());
    AuthResult r = ReadAuthOpening(s.fd(), 10000, nonce);
    EXPECT_TRUE(r.ok()) << r.detail;
    return s;
  }

  // An authenticated client whose connection carries data afterwards.
  void ExpectGoodClient() {
    Socket s = ConnectTo(server_->port());
    AuthPeer server_user;
    AuthResult r = AuthConnect(s.fd(), kPurpose, 10000, &server_user);
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_EQ(server_user.uid, ::geteuid());
    ASSERT_EQ(SendAll(s.fd(), "x", 1), 0u);
    char c = 0;
    ASSERT_EQ(RecvAll(s.fd(), &c, 1, 10000), 0u);
    EXPECT_EQ(c, 'x');
    AuthServer::Outcome o = server_->Next();
    ASSERT_TRUE(o.result.ok()) << o.result.detail;
    EXPECT_EQ(o.peer.uid, ::getuid());
    EXPECT_EQ(o.peer.gid, ::getgid());
    EXPECT_EQ(o.peer.user, UserNameOf(::getuid()));
    EXPECT_FALSE(o.peer.user.empty());
  }

  void ExpectRefused(const Socket& s, AuthFailure failure) {
    EXPECT_TRUE(ClosedWithoutAnswer(s));
    AuthServer::Outcome o = server_->Next();
    EXPECT_EQ(o.result.failure, failure) << o.result.detail;
    EXPECT_EQ(o.peer.uid, static_cast<uid_t>(-1));
  }

  std::unique_ptr<AuthServer> server_;
};

std::string Header(const char* magic, DWORD length) {
  std::string h(magic, 4);
  for (int i = 0; i < 4; ++i) h += static_cast<char>(length >> (8 * i));
  return h;
}

std::string RandomBytes(std::size_t n) {
  std::mt19937 gen(12345);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('A' + gen() % 58);
  return s;
}

TEST_F(AuthTest, GoodClientAndServerLearnEachOthersUsers) { ExpectGoodClient(); }

// Each case answers the server's opening with bytes made from what an
// honest client would prove on that connection.
TEST_F(AuthTest, BadFramesAreRefusedAndTheServerKeepsServing) {
  using Make = std::function<std::string(AuthBinding)>;
  auto bound = [](std::function<void(AuthBinding&)> change) -> Make {
    return [change](AuthBinding b) {
      change(b);
      return ProofFrame(b);
    };
  };
  auto fixed = [](std::string bytes) -> Make { return [bytes](AuthBinding) { return bytes; }; };
  std::string with_nul;
  ASSERT_TRUE(MakeCredential("payload", &with_nul).ok());
  with_nul.insert(with_nul.size() / 2, 1, '\0');
  std::string old_form;  // the purpose alone, as a credential without a proof
  ASSERT_TRUE(MakeCredential(kPurpose, &old_form).ok());
  struct Case {
    const char* name;
    Make bytes;
    bool half_close;  // end the sending side after the bytes
    AuthFailure failure;
    DWORD error;
  };
  const Case kCases[] = {
      {"no credential at all", fixed("GET / HTTP/1.0\r\n\r\n"), false, AuthFailure::kBadMagic, ERROR_INVALID_DATA},
      {"the server's answer as a frame", [](AuthBinding b) { return ProofFrame(b).replace(0, 4, "TVOK"); }, false,
       AuthFailure::kBadMagic, ERROR_INVALID_DATA},
      {"length 0", fixed(Header("TVAU", 0)), false, AuthFailure::kBadLength, ERROR_INVALID_DATA},
      {"length 4097", fixed(Header("TVAU", 4097) + std::string(4097, 'A')), false, AuthFailure::kBadLength,
       ERROR_INVALID_DATA},
      {"length 0xFFFFFFFF", fixed(Header("TVAU", 0xFFFFFFFFu)), false, AuthFailure::kBadLength, ERROR_INVALID_DATA},
      {"truncated credential", fixed(Header("TVAU", 100) + std::string(10, 'A')), true, AuthFailure::kTruncated,
       WSAEDISCON},
      {"truncated header", fixed("TVA"), true, AuthFailure::kTruncated, WSAEDISCON},
      {"silent", fixed(""), false, AuthFailure::kTimeout, WSAETIMEDOUT},
      {"silent after part of the header", fixed("TVAU"), false, AuthFailure::kTimeout, WSAETIMEDOUT},
      {"silent inside the credential", fixed(Header("TVAU", 50) + "MUNGE:"), false, AuthFailure::kTimeout,
       WSAETIMEDOUT},
      {"forged credential", fixed(BuildAuthFrame(RandomBytes(300))), false, AuthFailure::kBadCredential,
       ERROR_ACCESS_DENIED},
      {"forged credential in munge form", fixed(BuildAuthFrame("MUNGE:" + RandomBytes(120) + ":")), false,
       AuthFailure::kBadCredential, ERROR_ACCESS_DENIED},
      {"credential with a NUL inside", fixed(BuildAuthFrame(with_nul)), false, AuthFailure::kBadCredential,
       ERROR_ACCESS_DENIED},
      {"credential without a proof", fixed(BuildAuthFrame(old_form)), false, AuthFailure::kBadCredential,
       ERROR_ACCESS_DENIED},
      {"a server's proof", bound([](AuthBinding& b) { b.role = AuthRole::kServer; }), false,
       AuthFailure::kBadCredential, ERROR_ACCESS_DENIED},
      {"another service", bound([](AuthBinding& b) { b.purpose = "tvother"; }), false, AuthFailure::kWrongPurpose,
       ERROR_ACCESS_DENIED},
      {"another connection's nonce", bound([](AuthBinding& b) { b.server_nonce = NewAuthNonce(); }), false,
       AuthFailure::kWrongNonce, ERROR_ACCESS_DENIED},
      {"another server's port", bound([](AuthBinding& b) { ++b.server_port; }), false, AuthFailure::kWrongServer,
       ERROR_ACCESS_DENIED},
      {"another server's address", bound([](AuthBinding& b) { b.server_address_be = htonl(0x7F000002); }), false,
       AuthFailure::kWrongServer, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AuthNonce nonce{};
    Socket s = Open(&nonce);
    std::string bytes = c.bytes(HonestBinding(s, nonce));
    ASSERT_EQ(SendAll(s.fd(), bytes.data(), bytes.size(), 10000), 0u);
    if (c.half_close) ::shutdown(s.fd(), SHUT_WR);
    EXPECT_TRUE(ClosedWithoutAnswer(s));
    AuthServer::Outcome o = server_->Next();
    EXPECT_EQ(o.result.failure, c.failure) << o.result.detail;
    EXPECT_EQ(o.result.error, c.error) << o.result.detail;
    EXPECT_FALSE(o.result.detail.empty());
    EXPECT_EQ(o.peer.uid, static_cast<uid_t>(-1));
  }
  ExpectGoodClient();
}

// A frame that was good on its own connection is refused on the next,
// whether the first server decoded it (MUNGE has seen it) or whoever took
// it never passed it on (it names the other connection's nonce).
TEST_F(AuthTest, CapturedFrameIsWorthNothingOnAnotherConnection) {
  struct Case {
    const char* name;
    bool used_first;
    AuthFailure failure;
  };
  const Case kCases[] = {
      {"used on its own connection first", true, AuthFailure::kReplayed},
      {"captured and never used", false, AuthFailure::kWrongNonce},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AuthNonce nonce{};
    Socket first = Open(&nonce);
    std::string frame = ProofFrame(HonestBinding(first, nonce));
    if (c.used_first) {
      ASSERT_EQ(SendAll(first.fd(), frame.data(), frame.size()), 0u);
      std::string answer;
      AuthResult r = ReadAuthFrame(first.fd(), kAuthAccepted, 10000, &answer);
      ASSERT_TRUE(r.ok()) << r.detail;
      ASSERT_TRUE(server_->Next().result.ok());
    }
    first.Close();
    if (!c.used_first) {
      ASSERT_EQ(server_->Next().result.failure, AuthFailure::kTruncated);
    }

    Socket again = Open(&nonce);
    ASSERT_EQ(SendAll(again.fd(), frame.data(), frame.size()), 0u);
    ExpectRefused(again, c.failure);
  }
  ExpectGoodClient();
}

TEST_F(AuthTest, ExpiredFrameIsRefused) {
  // The daemon's clock decides expiry: a one-second credential is over once
  // more than a second has passed after the second it was made in. This
  // server waits longer than that for the frame.
  server_ = std::make_unique<AuthServer>(10000);
  AuthNonce nonce{};
  Socket s = Open(&nonce);
  std::string frame = ProofFrame(HonestBinding(s, nonce), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(SendAll(s.fd(), frame.data(), frame.size()), 0u);
  ExpectRefused(s, AuthFailure::kExpired);
}

// A relay between a client and the real server passes every byte both
// ways; the server refuses the client's proof (made for the relay's port)
// and the client learns nothing.
TEST_F(AuthTest, RelayBetweenClientAndServerIsRefused) {
  std::unique_ptr<TcpListener> relay(NewLoopbackListener());
  std::thread pump([&] {
    Socket near;
    if (relay->Accept(&near, 10000) != 0) return;
    Socket far = ConnectTo(server_->port());
    auto copy = [](int from, int to) {
      char buf[4096];
      for (;;) {
        std::size_t n = 0;
        if (RecvSome(from, buf, sizeof buf, 10000, &n) != 0 || n == 0) break;
        if (SendAll(to, buf, n, 10000) != 0) break;
      }
      ::shutdown(to, SHUT_WR);
    };
    std::thread back(copy, far.fd(), near.fd());
    copy(near.fd(), far.fd());
    back.join();
  });
  Socket s = ConnectTo(relay->port());
  AuthResult r = AuthConnect(s.fd(), kPurpose, 10000);
  EXPECT_EQ(r.failure, AuthFailure::kRefused) << r.detail;
  EXPECT_EQ(server_->Next().result.failure, AuthFailure::kWrongServer);
  s.Close();
  pump.join();
  ExpectGoodClient();
}

// Servers of the test's own that open the handshake and then answer the
// client's frame as each case says; the client accepts none of them.
class ClientCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE(MungeRunning()) << "munged is not running (scripts/daemons start-test-deps)";
    TV_REQUIRE(IsServiceAccount(::geteuid())) << "the honest servers run as the service account";
  }
};

// The server's answer to what the client sent, as an honest server would
// make it, after change.
std::string Answer(const std::string& credential, std::function<void(AuthBinding&)> change) {
  AuthBinding b;
  AuthPeer maker;
  AuthResult r = OpenAuthProof(credential, &b, &maker);
  if (!r.ok()) return "";
  b.role = AuthRole::kServer;
  change(b);
  std::string own;
  if (!MakeAuthProof(b, &own).ok()) return "";
  return BuildAuthFrame(own, kAuthAccepted);
}

// One connection: the opening (unless opening is false), the client's
// frame, the answer, the end of the server's side; 0 when the client then
// closed without sending anything more.
int ServeOnce(TcpListener& listener, bool opening, const std::function<std::string(const std::string&)>& answer) {
  Socket s;
  if (listener.Accept(&s, 10000) != 0) return 1;
  if (opening) {
    std::string o = BuildAuthOpening(NewAuthNonce());
    if (SendAll(s.fd(), o.data(), o.size(), 10000) != 0) return 2;
  }
  std::string credential;
  if (opening && !ReadAuthFrame(s.fd(), kAuthMagic, 10000, &credential).ok()) return 3;
  std::string bytes = answer(credential);
  if (!bytes.empty() && SendAll(s.fd(), bytes.data(), bytes.size(), 10000) != 0) return 4;
  s.ShutdownSend();
  // Whatever the client says next is not the server's to read: it waits for
  // the client to close.
  char c;
  std::size_t n = 0;
  (void)RecvSome(s.fd(), &c, 1, 10000, &n);
  return n == 0 ? 0 : 5;
}

TEST_F(ClientCheckTest, ServersThatCannotProveThemselvesAreRefused) {
  using A = std::function<std::string(const std::string&)>;
  auto honest_but = [](std::function<void(AuthBinding&)> change) -> A {
    return [change](const std::string& c) { return Answer(c, change); };
  };
  struct Case {
    const char* name;
    bool opening;
    A answer;
    AuthFailure failure;
  };
  const Case kCases[] = {
      {"closes after the frame", true, [](const std::string&) { return std::string(); }, AuthFailure::kRefused},
      {"answers without TVOK", true, [](const std::string&) { return std::string("NOPE") + std::string(16, '\0'); },
       AuthFailure::kRefused},
      {"opens without a nonce", false, [](const std::string&) { return std::string("TVOK") + std::string(32, '\0'); },
       AuthFailure::kBadMagic},
      {"TVOK without a proof", true, [](const std::string&) { return Header("TVOK", 0); }, AuthFailure::kBadLength},
      {"the client's own proof sent back", true, [](const std::string& c) { return BuildAuthFrame(c, kAuthAccepted); },
       AuthFailure::kBadCredential},
      {"a proof over another client nonce", true, honest_but([](AuthBinding& b) { b.client_nonce = NewAuthNonce(); }),
       AuthFailure::kWrongNonce},
      {"a proof over another server nonce", true, honest_but([](AuthBinding& b) { b.server_nonce = NewAuthNonce(); }),
       AuthFailure::kWrongNonce},
      {"a proof for another service", true, honest_but([](AuthBinding& b) { b.purpose = "tvother"; }),
       AuthFailure::kWrongPurpose},
      {"a proof for another server", true, honest_but([](AuthBinding& b) { --b.server_port; }),
       AuthFailure::kWrongServer},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TcpListener> listener(NewLoopbackListener());
    int served = -1;
    std::thread server([&] { served = ServeOnce(*listener, c.opening, c.answer); });
    {
      Socket s = ConnectTo(listener->port());
      AuthResult r = AuthConnect(s.fd(), kPurpose, 1000);
      EXPECT_EQ(r.failure, c.failure) << r.detail;
      EXPECT_FALSE(r.ok());
    }
    server.join();
    EXPECT_EQ(served, 0) << "the client sent more after its frame";
  }
}

// The same honest answer from a server run by a plain user: only who made
// it is wrong, and that is enough for the client to refuse it.
TEST_F(ClientCheckTest, ServerOfAPlainUserIsRefused) {
  std::unique_ptr<TcpListener> listener(NewLoopbackListener());
  pid_t child = tvtest::StartAs("tavouser", [&] {
    return ServeOnce(*listener, true, [](const std::string& c) { return Answer(c, [](AuthBinding&) {}); });
  });
  TV_REQUIRE(child > 0) << "no test user tavouser (scripts/daemons)";
  {
    Socket s = ConnectTo(listener->port());
    AuthResult r = AuthConnect(s.fd(), kPurpose, 10000);
    EXPECT_EQ(r.failure, AuthFailure::kUntrustedServer) << r.detail;
    EXPECT_EQ(r.error, ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(tvtest::WaitChild(child), 0) << "the plain user's server failed or got more";
}

TEST(AuthFrameTest, Layout) {
  std::string frame = BuildAuthFrame("MUNGE:abc:");
  ASSERT_EQ(frame.size(), kAuthHeaderSize + 10);
  EXPECT_EQ(frame.substr(0, 4), "TVAU");
  EXPECT_EQ(frame.substr(4, 4), std::string("\x0a\0\0\0", 4));
  EXPECT_EQ(frame.substr(8), "MUNGE:abc:");
  EXPECT_EQ(BuildAuthFrame("x", kAuthAccepted).substr(0, 4), "TVOK");
  AuthNonce n{};
  n[0] = 7;
  std::string opening = BuildAuthOpening(n);
  ASSERT_EQ(opening.size(), 36u);
  EXPECT_EQ(opening.substr(0, 5), std::string("TVNC\x07", 5));
}

TEST(AuthProofTest, RoundTripAndRejects) {
  AuthBinding b;
  b.role = AuthRole::kServer;
  b.server_nonce = NewAuthNonce();
  b.client_nonce = NewAuthNonce();
  b.server_address_be = htonl(0x0A000102);
  b.server_port = 7111;
  b.purpose = "tavo";
  std::string p = EncodeAuthProof(b);
  ASSERT_EQ(p.size(), 80u);
  EXPECT_EQ(p.substr(0, 4), "TVSV");
  EXPECT_EQ(p.substr(68, 8), std::string("\x0a\x00\x01\x02\xc7\x1b\x04\x00", 8));
  AuthBinding back;
  ASSERT_TRUE(DecodeAuthProof(p, &back));
  EXPECT_EQ(back, b);
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case kCases[] = {
      {"short", p.substr(0, 75)},
      {"purpose cut", p.substr(0, 79)},
      {"bytes after the purpose", p + "x"},
      {"unknown role", "TVXX" + p.substr(4)},
      {"no purpose", p.substr(0, 74) + std::string(2, '\0')},
  };
  for (const Case& c : kCases) EXPECT_FALSE(DecodeAuthProof(c.payload, &back)) << c.name;
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The listener's word for where a connection came from saves asking the
// socket, never the check: a local caller is known by its credentials at
// once, and a TCP caller said to be local still meets the exchange (it is
// sent the opening and, silent, is refused at the time limit), never taken
// for whatever account the kernel's empty credentials would name.
TEST(AcceptedFromTest, TheListenersWordSkipsTheQuestionNeverTheExchange) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd server_end(pair[0]), caller_end(pair[1]);
  AuthPeer peer;
  AuthResult r = AuthAcceptOn(server_end.get(), AcceptedFrom::kLocalSocket, kPurpose, 1000, &peer);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.user, UserNameOf(::geteuid()));

  std::unique_ptr<TcpListener> listener(NewLoopbackListener());
  Socket caller = ConnectTo(listener->port());
  Socket accepted;
  ASSERT_EQ(listener->Accept(&accepted, 10000), 0u);
  for (AcceptedFrom from : {AcceptedFrom::kLocalSocket, AcceptedFrom::kTcp, AcceptedFrom::kUnknown}) {
    SCOPED_TRACE(static_cast<int>(from));
    peer = AuthPeer{};
    peer.user = "left over";
    r = AuthAcceptOn(accepted.fd(), from, kPurpose, 200, &peer);
    EXPECT_EQ(r.error, static_cast<DWORD>(WSAETIMEDOUT)) << r.detail;
    EXPECT_EQ(peer.user, "");
    char opening[sizeof kAuthOpening] = {};
    std::size_t got = 0;
    ASSERT_EQ(RecvAll(caller.fd(), opening, sizeof opening, 1000, &got), 0u) << "no opening was sent";
    EXPECT_EQ(std::memcmp(opening, kAuthOpening, sizeof opening), 0);
    // The rest of the opening (its nonce) is not this test's.
    char rest[256];
    while (RecvSome(caller.fd(), rest, sizeof rest, 50, &got) == 0 && got > 0) {
    }
  }
}

// The passwd table over files of the test's own: what it answers, and that
// every change of either file is seen at the next look-up.
class PasswdNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvpasswdXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    passwd_ = dir_ + "/passwd";
    nsswitch_ = dir_ + "/nsswitch.conf";
    Write(nsswitch_, "# sources\npasswd:         files systemd\ngroup: files\n");
  }
  void TearDown() override {
    std::remove(passwd_.c_str());
    std::remove(nsswitch_.c_str());
    std::remove((dir_ + "/new").c_str());
    ::rmdir(dir_.c_str());
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Replaces the file by a new one, as editors and user tools do.
  void Replace(const std::string& path, const std::string& text) {
    Write(dir_ + "/new", text);
    ASSERT_EQ(std::rename((dir_ + "/new").c_str(), path.c_str()), 0);
  }
  std::string Name(PasswdNames& names, uid_t uid) {
    std::string n;
    return names.Lookup(uid, &n) ? n : "(ask the name service)";
  }
  std::string Uid(PasswdNames& names, const std::string& name) {
    uid_t uid = 0;
    return names.LookupName(name, &uid) ? std::to_string(uid) : "(ask the name service)";
  }

  std::string dir_, passwd_, nsswitch_;
};

TEST_F(PasswdNamesTest, AnswersAsTheFileSourceReadsTheFile) {
  struct Case {
    const char* name;
    const char* file;
    uid_t uid;
    const char* answer;
  };
  const char* kClean =
      "root:x:0:0:root:/root:/bin/bash\n"
      "# alice:x:1001:1001::/home/alice:/bin/sh\n"
      "\n"
      "  bob:x:1001:1001::/home/bob:/bin/sh\n"
      "twin:x:1001:1001::/home/twin:/bin/sh\n";
  const Case kCases[] = {
      {"first entry of the uid, blanks before it skipped", kClean, 1001, "bob"},
      {"root", kClean, 0, "root"},
      {"uid not in the file", kClean, 1002, "(ask the name service)"},
      // A line that might read otherwise elsewhere: nothing of the file.
      {"too few fields", "root:x:0:0:root:/root:/bin/bash\nshort:x:5\n", 0, "(ask the name service)"},
      {"uid not decimal", "root:x:0:0:root:/root:/bin/bash\nodd:x:+7:1::/:/bin/sh\n", 0, "(ask the name service)"},
      {"old +/- entries", "+\nroot:x:0:0:root:/root:/bin/bash\n", 0, "(ask the name service)"},
      {"too many fields", "root:x:0:0:root:/root:/bin/bash\nlong:x:6:6::/:/bin/sh:extra\n", 0,
       "(ask the name service)"},
      {"uid past the largest", "root:x:0:0:root:/root:/bin/bash\nbig:x:4294967295:1::/:/bin/sh\n", 0,
       "(ask the name service)"},
      {"uid of eleven digits", "root:x:0:0:root:/root:/bin/bash\nbig:x:00000000007:1::/:/bin/sh\n", 0,
       "(ask the name service)"},
      {"empty name", "root:x:0:0:root:/root:/bin/bash\n:x:8:8::/:/bin/sh\n", 0, "(ask the name service)"},
      {"last line without its newline", "root:x:0:0:root:/root:/bin/bash\ncarol:x:1003:1::/:/bin/sh", 1003, "carol"},
      {"largest uid", "top:x:4294967294:1::/:/bin/sh\n", 4294967294u, "top"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Write(passwd_, k.file);
    PasswdNames names(passwd_, nsswitch_);
    EXPECT_EQ(Name(names, k.uid), k.answer);
  }
}

TEST_F(PasswdNamesTest, EveryChangeOfEitherFileIsSeen) {
  Write(passwd_, "alice:x:1001:1001::/home/alice:/bin/sh\n");
  PasswdNames names(passwd_, nsswitch_);
  ASSERT_EQ(Name(names, 1001), "alice");
  ASSERT_EQ(Uid(names, "alice"), "1001");
  // Each step: the name uid 1001 has, then a user's uid by name and a
  // name the file no longer answers for.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* name;
    const char* user;
    const char* uid_of_user;
    const char* gone;
  };
  const char* kAsk = "(ask the name service)";
  const Step kSteps[] = {
      {"renamed in a new file", [&] { Replace(passwd_, "carol:x:1001:1001::/home/c:/bin/sh\n"); }, "carol", "carol",
       "1001", "alice"},
      {"edited in place, same size",
       [&] {
         std::FILE* f = std::fopen(passwd_.c_str(), "r+e");
         ASSERT_NE(f, nullptr);
         std::fputs("darla", f);
         std::fclose(f);
       },
       "darla", "darla", "1001", "carol"},
      {"user removed", [&] { Write(passwd_, "erin:x:1002:1002::/home/e:/bin/sh\n"); }, kAsk, "erin", "1002", "darla"},
      {"user added back", [&] { Write(passwd_, "frank:x:1001:1::/:/bin/sh\n"); }, "frank", "frank", "1001", "erin"},
      {"name service asks another source first", [&] { Replace(nsswitch_, "passwd: systemd files\n"); }, kAsk, "frank",
       kAsk, "erin"},
      {"file first again", [&] { Write(nsswitch_, "passwd: files\n"); }, "frank", "frank", "1001", "erin"},
      {"entries of the old +/- form", [&] { Write(passwd_, "+\nfrank:x:1001:1::/:/bin/sh\n"); }, kAsk, "frank", kAsk,
       "erin"},
      {"file gone", [&] { std::remove(passwd_.c_str()); }, kAsk, "frank", kAsk, "erin"},
      {"file back", [&] { Write(passwd_, "gina:x:1001:1::/:/bin/sh\n"); }, "gina", "gina", "1001", "frank"},
      {"no nsswitch.conf", [&] { std::remove(nsswitch_.c_str()); }, kAsk, "gina", kAsk, "frank"},
  };
  for (const Step& k : kSteps) {
    SCOPED_TRACE(k.what);
    k.change();
    for (int again = 0; again < 2; ++again) {  // and again from the kept tables
      EXPECT_EQ(Name(names, 1001), k.name);
      EXPECT_EQ(Uid(names, k.user), k.uid_of_user);
      EXPECT_EQ(Uid(names, k.gone), kAsk);
    }
  }
}

// A child forked while another thread looks a name up can look names up
// itself: the table's lock is never inherited held.
TEST(UserNames, AForkedChildLooksNamesUpWhileItsParentDoes) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> lookers;
  lookers.reserve(3);
  for (int t = 0; t < 3; ++t) {
    lookers.emplace_back([&stop] {
      while (!stop.load()) (void)UserNameOf(0);
    });
  }
  std::string failure;
  for (int round = 0; round < 300 && failure.empty(); ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(5);  // a child that would hang ends instead
      ::_exit(UserNameOf(0) == "root" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failure = "round " + std::to_string(round) + (WIFSIGNALED(status) ? ": the child hung" : ": a wrong name");
    }
  }
  stop = true;
  for (auto& t : lookers) t.join();
  EXPECT_EQ(failure, "");
}

// Threads that fork at once each give back only the lock their own fork
// took: none is left holding it, and no later look-up waits for good.
TEST(UserNames, ThreadsForkingAtOnceLeaveTheTableFree) {
  (void)UserNameOf(0);  // the table exists, so each fork takes its lock
  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> forkers;
  forkers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    forkers.emplace_back([&failures, &finished] {
      for (int round = 0; round < 150; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
          ::alarm(5);
          ::_exit(UserNameOf(0) == "root" ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          ++failures;
        }
      }
      ++finished;
    });
  }
  // A lock left held makes the next fork wait for good: end the test then
  // rather than at the harness's time-out.
  for (int i = 0; i < 1200 && finished.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (finished.load() < 4) {
    std::fprintf(stderr, "forks still waiting after 60 s: the table's lock was left held\n");
    std::_Exit(1);
  }
  for (auto& t : forkers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(UserNameOfTest, AgreesWithTheNameService) {
  for (uid_t uid : {uid_t{0}, ::getuid(), uid_t{65534}, uid_t{4000000000u}}) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[16384];
    std::string expected;
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) expected = found->pw_name;
    EXPECT_EQ(UserNameOf(uid), expected) << uid;
    EXPECT_EQ(UserNameOf(uid), expected) << uid;
    // And back from the name to the uid.
    if (!expected.empty()) {
      uid_t back = 12345;
      passwd* by_name = nullptr;
      ASSERT_EQ(::getpwnam_r(expected.c_str(), &pw, buf, sizeof buf, &by_name), 0);
      ASSERT_NE(by_name, nullptr);
      EXPECT_TRUE(UidOfName(expected, &back)) << expected;
      EXPECT_EQ(back, by_name->pw_uid) << expected;
    }
  }
  uid_t none = 0;
  EXPECT_FALSE(UidOfName("no-such-user-here", &none));
  EXPECT_FALSE(UidOfName("", &none));
}

// Callers of this machine at a listener's local socket (<root>/run/tcp/<port>).
class LocalStreamTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    tvtest::MachineRootTest::SetUp();
    TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "no test user tavouser (scripts/daemons)";
    TV_REQUIRE(::geteuid() == 0) << "the listeners here run as the service account";
    // The test user reaches the root's run folder, as every local user does.
    for (const std::string& d : {tmp(), root()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
};

// Both sides learn who the other is from the kernel alone: no MUNGE daemon
// is asked (this process cannot reach one), the caller is the plain user it
// runs as, the server the service account, and the protocol's first byte
// is the caller's own. The listener's name goes with it.
TEST_F(LocalStreamTest, ACallerAndTheServerKnowEachOtherWithoutACredentialExchange) {
  ASSERT_EQ(::setenv("TAVO_MUNGE_SOCKET", (tmp() + "/no-munged").c_str(), 1), 0);
  TcpListener listener;
  ListenOptions lo;
  lo.local = true;
  ASSERT_EQ(listener.Listen(0, lo), 0u);
  ASSERT_TRUE(listener.listening_locally());
  const WORD port = listener.port();
  const std::string path = LocalStreamPath(port);
  struct stat st {};
  ASSERT_EQ(::lstat((MachineRunDir() + "/tcp").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "only the service account may make names there";
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  pid_t child = tvtest::StartAs("tavouser", [port] {
    ConnectOptions o;
    o.retry = RetrySettings{0, 0, 0, 0};
    o.local_first = true;
    Socket s;
    if (ConnectTcp("127.0.0.1", port, o, &s) != 0) return 10;
    if (!IsLocalStream(s.fd())) return 11;
    AuthPeer server;
    AuthResult r = AuthConnect(s.fd(), kPurpose, 10000, &server);
    if (!r.ok()) return 12;
    if (server.uid != 0 || server.user != "root") return 13;
    std::uint32_t address = 0;
    WORD at = 0;
    if (PeerAddress(s.fd(), &address, &at) != 0 || address != htonl(INADDR_LOOPBACK) || at != port) return 14;
    return SendAll(s.fd(), "x", 1, 10000) == 0 ? 0 : 15;
  });
  ASSERT_GT(child, 0);
  Socket s;
  std::uint32_t from = 0;
  WORD from_port = 1;
  ASSERT_EQ(listener.Accept(&s, 10000, &from, &from_port), 0u);
  EXPECT_EQ(from, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(from_port, 0);
  AuthPeer peer;
  AuthResult r = AuthAcceptOn(s.fd(), kPurpose, 10000, &peer);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(peer.user, "tavouser");
  EXPECT_EQ(peer.uid, ::getpwnam("tavouser")->pw_uid);
  char c = 0;
  ASSERT_EQ(RecvAll(s.fd(), &c, 1, 10000), 0u);
  EXPECT_EQ(c, 'x') << "the first byte after the connect is the protocol's";
  EXPECT_EQ(tvtest::WaitChild(child), 0);

  // No daemon was there to ask.
  std::string credential;
  EXPECT_EQ(MakeCredential("probe", &credential).failure, AuthFailure::kNoDaemon);

  listener.Close();
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the closed listener's name is left behind";
}

// A socket a plain user serves at a port's name (here in a folder that was
// left his) is refused before anything is sent to it, and the caller takes
// TCP; a listener of the port then takes the folder and the name back.
TEST_F(LocalStreamTest, ASocketAPlainUserServesIsNeverSpokenTo) {
  const passwd* user = ::getpwnam("tavouser");
  ASSERT_NE(user, nullptr);
  const uid_t uid = user->pw_uid;
  TcpListener tcp;
  ListenOptions lo;
  lo.address_be = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(tcp.Listen(0, lo), 0u);
  const WORD port = tcp.port();
  const std::string folder = MachineRunDir() + "/tcp";
  ASSERT_TRUE(MakeDirs(folder));
  ASSERT_EQ(::chown(folder.c_str(), uid, static_cast<gid_t>(-1)), 0);

  int fds[4];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fds + 2, O_CLOEXEC), 0);
  UniqueFd ready_read(fds[0]), ready_write(fds[1]), told_read(fds[2]), told_write(fds[3]);
  const std::string path = LocalStreamPath(port);
  pid_t child = tvtest::StartAs("tavouser", [&] {
    Socket l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(l.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd(), 4) != 0) return 20;
    if (::write(ready_write.get(), "r", 1) != 1) return 21;
    // Every byte the callers send, until both have gone.
    std::size_t bytes = 0;
    for (int i = 0; i < 2; ++i) {
      Socket c(::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[256];
      std::size_t n = 0;
      while (c.valid() && RecvSome(c.fd(), buf, sizeof buf, 10000, &n) == 0 && n > 0) bytes += n;
    }
    return ::write(told_write.get(), &bytes, sizeof bytes) == sizeof bytes ? 0 : 22;
  });
  ASSERT_GT(child, 0);
  ready_write = UniqueFd();
  told_write = UniqueFd();
  char r = 0;
  ASSERT_EQ(::read(ready_read.get(), &r, 1), 1);

  Socket s;
  EXPECT_EQ(ConnectLocalStream(port, &s), static_cast<DWORD>(WSAECONNREFUSED));
  EXPECT_FALSE(s.valid());
  ConnectOptions o;
  o.retry = RetrySettings{0, 0, 0, 0};
  o.local_first = true;
  ASSERT_EQ(ConnectTcp("127.0.0.1", port, o, &s), 0u);
  EXPECT_FALSE(IsLocalStream(s.fd())) << "the caller must take TCP";
  Socket accepted;
  ASSERT_EQ(tcp.Accept(&accepted, 10000), 0u) << "the TCP server never saw the caller";
  s.Close();
  accepted.Close();
  std::size_t got = 1;
  ASSERT_EQ(::read(told_read.get(), &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got, 0u) << "the plain user's socket was sent something";
  EXPECT_EQ(tvtest::WaitChild(child), 0);

  // The port's own listener: the folder is root's again and the name its.
  tcp.Close();
  TcpListener real;
  ListenOptions local;
  local.local = true;
  ASSERT_EQ(real.Listen(port, local), 0u);
  ASSERT_TRUE(real.listening_locally());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ConnectLocalStream(port, &s), 0u);
}

}  // namespace
}  // namespace platform
