#include "platform/auth/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "tests/support/require.h"

namespace platform {
namespace {

constexpr char kPurpose[] = "tvtest";

bool MungeRunning() {
  std::string credential;
  return MakeCredential(kPurpose, &credential).ok();
}

// A server that authenticates one connection after the other, records the
// outcome and, after "TVOK", echoes one byte so the client sees a usable
// connection.
class AuthServer {
 public:
  explicit AuthServer(DWORD frame_timeout_ms) : timeout_(frame_timeout_ms) {
    ListenOptions lo;
    lo.address_be = htonl(INADDR_LOOPBACK);
    started_ = listener_.Listen(0, lo);
    if (started_ == 0) thread_ = std::thread([this] { Serve(); });
  }
  ~AuthServer() {
    listener_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  DWORD started() const { return started_; }
  WORD port() const { return listener_.port(); }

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
      if (listener_.Accept(&s) != 0) return;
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
        if (RecvAll(s.fd(), &c, 1, 10000) == 0) SendAll(s.fd(), &c, 1, 10000);
      }
    }
  }

  DWORD timeout_;
  TcpListener listener_;
  DWORD started_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Outcome> outcomes_;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE(MungeRunning()) << "munged is not running (scripts/daemons start-test-deps)";
    server_ = std::make_unique<AuthServer>(500);
    ASSERT_EQ(server_->started(), 0u);
  }

  Socket Connect() {
    Socket s;
    ConnectOptions o;
    o.retry = RetrySettings{0, 0, 0, 0};
    EXPECT_EQ(ConnectTcp(".", server_->port(), o, &s), 0u);
    return s;
  }

  // True when the server closed the connection without answering.
  static bool ClosedWithoutAnswer(const Socket& s) {
    char buf[4];
    std::size_t got = 0;
    DWORD e = RecvAll(s.fd(), buf, sizeof buf, 30000, &got);
    return (e == WSAEDISCON || e == WSAECONNRESET) && got == 0;
  }

  // An authenticated client whose connection carries data afterwards.
  void ExpectGoodClient() {
    Socket s = Connect();
    AuthResult r = AuthConnect(s.fd(), kPurpose, 10000);
    ASSERT_TRUE(r.ok()) << r.detail;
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

TEST_F(AuthTest, GoodClientIsAcceptedWithItsRealUser) { ExpectGoodClient(); }

TEST_F(AuthTest, BadFramesAreRefusedAndTheServerKeepsServing) {
  std::string other_purpose;
  ASSERT_TRUE(MakeCredential("tvother", &other_purpose).ok());
  std::string with_nul;
  ASSERT_TRUE(MakeCredential(kPurpose, &with_nul).ok());
  with_nul.insert(with_nul.size() / 2, 1, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;  // end the sending side after the bytes
    AuthFailure failure;
    DWORD error;
  };
  const Case kCases[] = {
      {"no credential at all", "GET / HTTP/1.0\r\n\r\n", false, AuthFailure::kBadMagic,
       ERROR_INVALID_DATA},
      {"length 0", Header("TVAU", 0), false, AuthFailure::kBadLength, ERROR_INVALID_DATA},
      {"length 4097", Header("TVAU", 4097) + std::string(4097, 'A'), false,
       AuthFailure::kBadLength, ERROR_INVALID_DATA},
      {"length 0xFFFFFFFF", Header("TVAU", 0xFFFFFFFFu), false, AuthFailure::kBadLength,
       ERROR_INVALID_DATA},
      {"truncated credential", Header("TVAU", 100) + std::string(10, 'A'), true,
       AuthFailure::kTruncated, WSAEDISCON},
      {"truncated header", "TVA", true, AuthFailure::kTruncated, WSAEDISCON},
      {"silent after part of the header", "TVAU", false, AuthFailure::kTimeout, WSAETIMEDOUT},
      {"silent inside the credential", Header("TVAU", 50) + "MUNGE:", false,
       AuthFailure::kTimeout, WSAETIMEDOUT},
      {"forged credential", BuildAuthFrame(RandomBytes(300)), false, AuthFailure::kBadCredential,
       ERROR_ACCESS_DENIED},
      {"forged credential in munge form", BuildAuthFrame("MUNGE:" + RandomBytes(120) + ":"), false,
       AuthFailure::kBadCredential, ERROR_ACCESS_DENIED},
      {"credential with a NUL inside", BuildAuthFrame(with_nul), false,
       AuthFailure::kBadCredential, ERROR_ACCESS_DENIED},
      {"credential for another service", BuildAuthFrame(other_purpose), false,
       AuthFailure::kWrongPurpose, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Socket s = Connect();
    ASSERT_EQ(SendAll(s.fd(), c.bytes.data(), c.bytes.size(), 10000), 0u);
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

TEST_F(AuthTest, ReplayedCredentialIsRefused) {
  std::string credential;
  ASSERT_TRUE(MakeCredential(kPurpose, &credential).ok());
  std::string frame = BuildAuthFrame(credential);
  for (int round = 0; round < 2; ++round) {
    Socket s = Connect();
    ASSERT_EQ(SendAll(s.fd(), frame.data(), frame.size()), 0u);
    char answer[4] = {};
    std::size_t got = 0;
    DWORD e = RecvAll(s.fd(), answer, sizeof answer, 30000, &got);
    AuthServer::Outcome o = server_->Next();
    if (round == 0) {
      EXPECT_EQ(e, 0u);
      EXPECT_EQ(std::memcmp(answer, kAuthAccepted, 4), 0);
      EXPECT_TRUE(o.result.ok()) << o.result.detail;
      ASSERT_EQ(SendAll(s.fd(), "x", 1), 0u);  // let the server finish its echo
      RecvAll(s.fd(), answer, 1, 10000);
    } else {
      EXPECT_EQ(got, 0u);
      EXPECT_EQ(o.result.failure, AuthFailure::kReplayed) << o.result.detail;
      EXPECT_EQ(o.result.error, ERROR_ACCESS_DENIED);
    }
  }
  ExpectGoodClient();
}

TEST_F(AuthTest, ExpiredCredentialIsRefused) {
  std::string credential;
  ASSERT_TRUE(MakeCredential(kPurpose, &credential, 1).ok());
  // The daemon's clock decides expiry: a one-second credential is over once
  // more than a second has passed after the second it was made in.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Socket s = Connect();
  std::string frame = BuildAuthFrame(credential);
  ASSERT_EQ(SendAll(s.fd(), frame.data(), frame.size()), 0u);
  EXPECT_TRUE(ClosedWithoutAnswer(s));
  AuthServer::Outcome o = server_->Next();
  EXPECT_EQ(o.result.failure, AuthFailure::kExpired) << o.result.detail;
}

TEST_F(AuthTest, ClientSeesRefusal) {
  // A server of another purpose refuses this client's credential; the client
  // learns it from the closed connection.
  Socket s = Connect();
  AuthResult r = AuthConnect(s.fd(), "tvother", 10000);
  EXPECT_EQ(r.failure, AuthFailure::kRefused);
  EXPECT_EQ(r.error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(server_->Next().result.failure, AuthFailure::kWrongPurpose);
}

TEST(AuthFrameTest, Layout) {
  std::string frame = BuildAuthFrame("MUNGE:abc:");
  ASSERT_EQ(frame.size(), kAuthHeaderSize + 10);
  EXPECT_EQ(frame.substr(0, 4), "TVAU");
  EXPECT_EQ(frame.substr(4, 4), std::string("\x0a\0\0\0", 4));
  EXPECT_EQ(frame.substr(8), "MUNGE:abc:");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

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
      {"too few fields", "root:x:0:0:root:/root:/bin/bash\nshort:x:5\n", 0,
       "(ask the name service)"},
      {"uid not decimal", "root:x:0:0:root:/root:/bin/bash\nodd:x:+7:1::/:/bin/sh\n", 0,
       "(ask the name service)"},
      {"old +/- entries", "+\nroot:x:0:0:root:/root:/bin/bash\n", 0, "(ask the name service)"},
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
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* name;
  };
  const Step kSteps[] = {
      {"renamed in a new file", [&] { Replace(passwd_, "carol:x:1001:1001::/home/c:/bin/sh\n"); },
       "carol"},
      {"edited in place, same size",
       [&] {
         std::FILE* f = std::fopen(passwd_.c_str(), "r+");
         ASSERT_NE(f, nullptr);
         std::fputs("darla", f);
         std::fclose(f);
       },
       "darla"},
      {"user removed", [&] { Write(passwd_, "erin:x:1002:1002::/home/e:/bin/sh\n"); },
       "(ask the name service)"},
      {"user added back", [&] { Write(passwd_, "frank:x:1001:1::/:/bin/sh\n"); }, "frank"},
      {"name service asks another source first",
       [&] { Replace(nsswitch_, "passwd: systemd files\n"); }, "(ask the name service)"},
      {"file first again", [&] { Write(nsswitch_, "passwd: files\n"); }, "frank"},
      {"entries of the old +/- form", [&] { Write(passwd_, "+\nfrank:x:1001:1::/:/bin/sh\n"); },
       "(ask the name service)"},
      {"file gone", [&] { std::remove(passwd_.c_str()); }, "(ask the name service)"},
      {"file back", [&] { Write(passwd_, "gina:x:1001:1::/:/bin/sh\n"); }, "gina"},
      {"no nsswitch.conf", [&] { std::remove(nsswitch_.c_str()); }, "(ask the name service)"},
  };
  for (const Step& k : kSteps) {
    SCOPED_TRACE(k.what);
    k.change();
    EXPECT_EQ(Name(names, 1001), k.name);
    EXPECT_EQ(Name(names, 1001), k.name);  // and again from the kept table
  }
}

TEST(UserNameOfTest, AgreesWithTheNameService) {
  for (uid_t uid : {uid_t{0}, ::getuid(), uid_t{65534}, uid_t{4000000000u}}) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[16384];
    std::string expected;
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
      expected = found->pw_name;
    EXPECT_EQ(UserNameOf(uid), expected) << uid;
    EXPECT_EQ(UserNameOf(uid), expected) << uid;
  }
}

}  // namespace
}  // namespace platform
