// The API server through real connections: authentication first, LOGON
// and LOGOFF, the identity rule, ids outside the served set, bad framing.
#include "services/tvopsvc/api/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/fields.h"
#include "platform/auth/auth.h"
#include "platform/error/error.h"
#include "services/tvopsvc/api/test_peer.h"
#include "tests/support/require.h"

namespace opsvc::api {
namespace {

namespace tvapi = common::tvapi;
using common::TVAPI_REQUEST_HEADER;
using common::TVAPI_RESPONSE_HEADER;

// A connection for these tests; auth: 0 none, 1 as this process, 2 as
// nobody. Requests go with mode 0 unless one is given.
class Client : public testing::RawClient {
 public:
  Client(WORD port, int auth = 1) : RawClient(port, static_cast<Auth>(auth)) { EXPECT_TRUE(connected()); }
  DWORD Send(DWORD id, const std::string& data, DWORD mode = 0, const char* user = nullptr) {
    return SendWithMode(id, data, mode, user);
  }
};

std::string LogonBody(const std::string& user, const std::string& program = "TvApi", DWORD timeout_flag = 0) {
  common::TvapiLogonRequest r{};
  common::SetFieldText(r.Server, ".");
  common::SetFieldText(r.User, user);
  common::SetFieldText(r.Computer, "WS1");
  common::SetFieldText(r.Program, program);
  common::SetFieldText(r.Version, "07.10");
  r.TimeoutFlag = timeout_flag;
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.auth_timeout_ms = 5000;
    o.session.recv_time_limit_ms = 2000;
    o.log = log_.Sink();
    Configure(o);
    manager_ = std::make_unique<TvapiManagerEx>(o);
    Install(*manager_);
    ASSERT_EQ(manager_->Start(), 0u);
  }
  virtual void Configure(ManagerOptions&) {}
  // Handlers of the test, put in before the server starts.
  virtual void Install(TvapiManagerEx&) {}
  void TearDown() override {
    if (manager_) manager_->Stop();
  }
  bool Logged(const std::string& part) { return log_.Contains(part); }
  WORD port() const { return manager_->port(); }

  std::unique_ptr<TvapiManagerEx> manager_;
  testing::LogLines log_;
};

TEST_F(ManagerTest, LogonAnswersSessionIdAndRightsThenLogoffKeepsConnection) {
  for (DWORD expected_id = 0; expected_id < 2; ++expected_id) {
    Client c(port());
    ASSERT_TRUE(c.authenticated());
    ASSERT_EQ(c.Send(tvapi::LOGON, LogonBody("root")), 0u);
    TVAPI_RESPONSE_HEADER h{};
    std::string data;
    ASSERT_EQ(c.Receive(&h, &data), 0u);
    EXPECT_EQ(h.ResponseId, 0x80060022u);
    EXPECT_EQ(h.Error, 0u);
    ASSERT_EQ(data.size(), 8u);
    common::TvapiLogonReply reply;
    std::memcpy(&reply, data.data(), 8);
    EXPECT_EQ(reply.SessionId, expected_id);
    EXPECT_EQ(reply.SecurityWord, common::kRightsAll);
    EXPECT_EQ(h.SecurityWord, common::kRightsAll);

    ASSERT_EQ(c.Send(tvapi::LOGOFF, std::string(4, '\0')), 0u);
    ASSERT_EQ(c.Receive(&h), 0u);
    EXPECT_EQ(h.ResponseId, 0x80060023u);
    EXPECT_EQ(h.Error, 0u);
    EXPECT_EQ(h.DataSize, 0u);
    // The connection stays open for another request.
    ASSERT_EQ(c.Send(tvapi::LOGON, LogonBody("root")), 0u);
    ASSERT_EQ(c.Receive(&h, &data), 0u);
    EXPECT_EQ(h.Error, 0u);
  }
}

TEST_F(ManagerTest, ConnectionWithoutAuthenticationIsClosedUnanswered) {
  Client c(port(), 0);
  TVAPI_REQUEST_HEADER h{tvapi::LOGON, 0, 96, 0};
  // The header is not an authentication frame: the server closes.
  c.SendRaw(&h, sizeof h);
  std::string body = LogonBody("root");
  c.SendRaw(body.data(), body.size());
  EXPECT_TRUE(c.ClosedWithoutAnswer());
  // And the server still answers others.
  Client ok(port());
  ASSERT_TRUE(ok.authenticated());
  ASSERT_EQ(ok.Send(tvapi::LOGON, LogonBody("root")), 0u);
  TVAPI_RESPONSE_HEADER r{};
  ASSERT_EQ(ok.Receive(&r), 0u);
  EXPECT_EQ(r.Error, 0u);
}

TEST_F(ManagerTest, OrdinaryUserMayNameOnlyItself) {
  std::string probe = testing::CredentialOfNobody();
  TV_REQUIRE(!probe.empty()) << "no credential for uid 65534";
  struct Case {
    const char* name;
    bool logon;  // LOGON body, else a sub-header
    const char* user;
    DWORD error;
  };
  const Case kCases[] = {
      {"logon as itself", true, "nobody", 0},
      {"logon as root", true, "root", common::tverr::kRightsCheckFailed},
      {"logon as another", true, "alice", common::tverr::kRightsCheckFailed},
      {"sub-header as root", false, "root", common::tverr::kRightsCheckFailed},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Client c(port(), 2);
    ASSERT_TRUE(c.authenticated());
    if (k.logon) ASSERT_EQ(c.Send(tvapi::LOGON, LogonBody(k.user)), 0u);
    else ASSERT_EQ(c.Send(tvapi::WAITJOB, std::string(8, '\0'), 0, k.user), 0u);
    TVAPI_RESPONSE_HEADER h{};
    std::string data;
    ASSERT_EQ(c.Receive(&h, &data), 0u);
    EXPECT_EQ(h.Error, k.error);
    if (k.error == 0) {
      common::TvapiLogonReply reply;
      ASSERT_EQ(data.size(), 8u);
      std::memcpy(&reply, data.data(), 8);
      EXPECT_EQ(reply.SecurityWord, common::kRightUse);
    } else {
      EXPECT_TRUE(Logged("authenticated user \"nobody\""));
    }
  }
}

// An id outside the served set (or a mode other than 0 and 1) is no
// request of this protocol: no answer, and the session ends. A served id
// whose handler is not installed gets the default answer and the session
// goes on.
TEST_F(ManagerTest, UnservedIdEndsTheSessionUnansweredWhileAServedOneIsAnswered) {
  {
    Client c(port());
    ASSERT_TRUE(c.authenticated());
    ASSERT_EQ(c.Send(tvapi::GETICON, "abcd"), 0u);
    TVAPI_RESPONSE_HEADER h{};
    ASSERT_EQ(c.Receive(&h), 0u);
    EXPECT_EQ(h.ResponseId, tvapi::GETICON | 0x80000000u);
    EXPECT_EQ(h.Error, 0x60000041u);
    ASSERT_EQ(c.Send(tvapi::LOGON, LogonBody("root")), 0u);
    ASSERT_EQ(c.Receive(&h), 0u);
    EXPECT_EQ(h.Error, 0u);
  }
  for (DWORD id : {0x12345u, tvapi::THROWJOB, tvapi::GETJOBSTATUS, 0u}) {
    SCOPED_TRACE(id);
    Client c(port());
    ASSERT_TRUE(c.authenticated());
    ASSERT_EQ(c.Send(id, "abcd"), 0u);
    EXPECT_TRUE(c.ClosedWithoutAnswer());
    EXPECT_TRUE(Logged("request id " + std::to_string(id) + " mode 0 outside the served set"));
  }
}

// Answers GETUSERINFO with what the session holds: "user|rights", and
// "|service" while it has the service account's standing.
class SessionProbeTest : public ManagerTest {
 protected:
  void Install(TvapiManagerEx& m) override {
    m.SetHandler(tvapi::GETUSERINFO, [](TvapiManagerEx&, TvapiSessionSock& s) {
      if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
      std::string text = std::string(common::FieldText(s.user_name)) + "|" + std::to_string(s.rights) +
                         (s.acts_as_service_account() ? "|service" : "");
      std::memcpy(s.data, text.data(), text.size());
      s.SetResponse(0, static_cast<DWORD>(text.size()));
      s.ReturnResponse();
    });
  }
  static std::string Probe(Client& c) {
    if (c.Send(tvapi::GETUSERINFO, "") != 0) return "send failed";
    TVAPI_RESPONSE_HEADER h{};
    std::string data;
    if (c.Receive(&h, &data) != 0) return "no answer";
    return data;
  }
  static DWORD Logon(Client& c, const char* user, const char* program = "TvApi") {
    if (c.Send(tvapi::LOGON, LogonBody(user, program)) != 0) return 1;
    TVAPI_RESPONSE_HEADER h{};
    std::string data;
    if (c.Receive(&h, &data) != 0) return 2;
    return h.Error;
  }
};

// The session's user is the one the connection proved until a LOGON
// passes; a refused LOGON, whatever refused it, changes nothing of the
// session, so that the next request without a sub-header still acts as
// the caller it was.
TEST_F(SessionProbeTest, RefusedLogonLeavesTheSessionsUserAndRights) {
  std::string probe = testing::CredentialOfNobody();
  TV_REQUIRE(!probe.empty()) << "no credential for uid 65534";
  const std::string use = std::to_string(common::kRightUse);
  Client c(port(), 2);
  ASSERT_TRUE(c.authenticated());
  EXPECT_EQ(Probe(c), "nobody|0") << "before any LOGON";
  struct Step {
    const char* user;
    DWORD error;
    std::string after;
  };
  const Step kSteps[] = {
      {"nobody", 0, "nobody|" + use},
      {"root", common::tverr::kRightsCheckFailed, "nobody|" + use},
      {"alice", common::tverr::kRightsCheckFailed, "nobody|" + use},
      {"NOBODY", 0, "nobody|" + use},
  };
  for (const Step& k : kSteps) {
    SCOPED_TRACE(k.user);
    EXPECT_EQ(Logon(c, k.user), k.error);
    EXPECT_EQ(Probe(c), k.after);
  }

  // The service account may name others; a LOGON refused after its check
  // (another session holds the environment tool) puts the names back. Its
  // standing, too, comes only with a check that passed.
  Client a(port()), b(port());
  ASSERT_TRUE(a.authenticated() && b.authenticated());
  const std::string all = std::to_string(common::kRightsAll);
  ASSERT_EQ(Logon(b, "root", "TvEnv"), 0u);
  EXPECT_EQ(Probe(a), "root|0") << "no standing before a check";
  EXPECT_EQ(Logon(a, "alice", "TvEnv"), kEnvToolLoggedOn);
  EXPECT_EQ(Probe(a), "root|0") << "nor after a refused LOGON";
  ASSERT_EQ(Logon(a, "root"), 0u);
  EXPECT_EQ(Probe(a), "root|" + all + "|service");
  EXPECT_EQ(Logon(a, "alice", "TvEnv"), kEnvToolLoggedOn);
  EXPECT_EQ(Probe(a), "root|" + all + "|service");
  ASSERT_EQ(Logon(a, "alice"), 0u);
  EXPECT_EQ(Probe(a), "alice|" + use);
}

// Framing the server must refuse by closing the connection, unanswered.
TEST_F(ManagerTest, BadFramingClosesWithoutAnswerAndServiceKeepsAnswering) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto header = [](DWORD id, DWORD sub, DWORD size, DWORD mode) {
    TVAPI_REQUEST_HEADER h{id, sub, size, mode};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
  };
  common::TVAPI_SUB_HEADER unterminated;
  std::memset(&unterminated, 'A', sizeof unterminated);
  const Case kCases[] = {
      {"mode 2", header(tvapi::LOGON, 0, 96, 2) + LogonBody("root")},
      {"truncated header", std::string("\x22\x00\x06\x00\x00\x00", 6)},
      {"sub-header size 20", header(tvapi::WAITJOB, 20, 8, 0) + std::string(28, '\0')},
      {"body above the buffer", header(tvapi::LOGON, 0, 8193, 0) + std::string(64, 'x')},
      {"size that wraps", header(tvapi::LOGON, 0, 0xFFFFFFF0u, 0)},
      {"sub-header without terminators",
       header(tvapi::WAITJOB, 57, 8, 0) +
           std::string(reinterpret_cast<const char*>(&unterminated), sizeof unterminated) + std::string(8, '\0')},
      {"truncated body", header(tvapi::LOGON, 0, 96, 0) + std::string(10, '\0')},
  };
  for (int round = 0; round < 143; ++round) {  // about 1000 connections
    for (const Case& k : kCases) {
      SCOPED_TRACE(k.name);
      Client c(port());
      ASSERT_TRUE(c.authenticated());
      ASSERT_EQ(c.SendRaw(k.bytes.data(), k.bytes.size()), 0u);
      // A truncated request is followed by the client's end of the
      // connection (the Client closes on leaving the scope).
      if (std::string(k.name).rfind("truncated", 0) != 0) {
        EXPECT_TRUE(c.ClosedWithoutAnswer());
      }
    }
  }
  Client ok(port());
  ASSERT_TRUE(ok.authenticated());
  ASSERT_EQ(ok.Send(tvapi::LOGON, LogonBody("root")), 0u);
  TVAPI_RESPONSE_HEADER h{};
  ASSERT_EQ(ok.Receive(&h), 0u);
  EXPECT_EQ(h.Error, 0u);
}

TEST_F(ManagerTest, LogonTextsWithoutTerminatorsAreRefused) {
  std::string body = LogonBody("root");
  std::memset(body.data() + 16, 'u', 41);  // user field full, no NUL
  Client c(port());
  ASSERT_TRUE(c.authenticated());
  ASSERT_EQ(c.Send(tvapi::LOGON, body), 0u);
  TVAPI_RESPONSE_HEADER h{};
  ASSERT_EQ(c.Receive(&h), 0u);
  EXPECT_EQ(h.Error, common::tverr::kParameter);
  ASSERT_EQ(c.Send(tvapi::LOGON, std::string(10, '\0')), 0u);
  ASSERT_EQ(c.Receive(&h), 0u);
  EXPECT_EQ(h.Error, common::tverr::kParameter);
}

TEST_F(ManagerTest, SecondSessionLogonFailsWhileEnvToolLoggedOn) {
  Client a(port()), b(port());
  ASSERT_TRUE(a.authenticated() && b.authenticated());
  TVAPI_RESPONSE_HEADER h{};
  ASSERT_EQ(a.Send(tvapi::LOGON, LogonBody("root", "TvEnv")), 0u);
  ASSERT_EQ(a.Receive(&h), 0u);
  EXPECT_EQ(h.Error, 0u);
  ASSERT_EQ(a.Send(tvapi::LOGON, LogonBody("root", "TvEnv")), 0u);
  ASSERT_EQ(a.Receive(&h), 0u);
  EXPECT_EQ(h.Error, kEnvToolLoggedOn);
  ASSERT_EQ(b.Send(tvapi::LOGON, LogonBody("root", "TvEnv")), 0u);
  ASSERT_EQ(b.Receive(&h), 0u);
  EXPECT_EQ(h.Error, kEnvToolLoggedOn);
  // After LOGOFF the first session is unused: the second may log on.
  ASSERT_EQ(a.Send(tvapi::LOGOFF, ""), 0u);
  ASSERT_EQ(a.Receive(&h), 0u);
  ASSERT_EQ(b.Send(tvapi::LOGON, LogonBody("root", "TvEnv")), 0u);
  ASSERT_EQ(b.Receive(&h), 0u);
  EXPECT_EQ(h.Error, 0u);
}

TEST_F(ManagerTest, StopEndsIdleSessions) {
  Client c(port());
  ASSERT_TRUE(c.authenticated());
  ASSERT_EQ(c.Send(tvapi::LOGON, LogonBody("root")), 0u);
  TVAPI_RESPONSE_HEADER h{};
  ASSERT_EQ(c.Receive(&h), 0u);
  manager_->Stop();
  EXPECT_TRUE(c.ClosedWithoutAnswer());
  EXPECT_EQ(manager_->open_sessions(), 0u);
}

// A dispatcher thread whose connection ended serves the next one; what
// the next caller may do comes from its own credential and its own
// session, never from the connection the thread served before.
TEST_F(ManagerTest, ThreadServesNextConnectionAsAFreshSession) {
  std::string probe = testing::CredentialOfNobody();
  TV_REQUIRE(!probe.empty()) << "no credential for uid 65534";
  struct Step {
    const char* name;
    int auth;
    const char* user;
    const char* program;
    DWORD error;
    DWORD rights;
  };
  // The first caller leaves the environment tool logged on as it drops
  // its connection; root's rights must not pass to nobody either.
  const Step kSteps[] = {
      {"root as the environment tool", 1, "root", "TvEnv", 0, common::kRightsAll},
      {"nobody naming root", 2, "root", "TvApi", common::tverr::kRightsCheckFailed, 0},
      {"nobody as itself", 2, "nobody", "TvApi", 0, common::kRightUse},
      {"root as the environment tool again", 1, "root", "TvEnv", 0, common::kRightsAll},
  };
  DWORD expected_id = 0;
  for (const Step& k : kSteps) {
    SCOPED_TRACE(k.name);
    {
      Client c(port(), k.auth);
      ASSERT_TRUE(c.authenticated());
      ASSERT_EQ(c.Send(tvapi::LOGON, LogonBody(k.user, k.program)), 0u);
      TVAPI_RESPONSE_HEADER h{};
      std::string data;
      ASSERT_EQ(c.Receive(&h, &data), 0u);
      EXPECT_EQ(h.Error, k.error);
      EXPECT_EQ(h.SecurityWord, k.rights);
      if (k.error == 0) {
        common::TvapiLogonReply reply;
        ASSERT_EQ(data.size(), 8u);
        std::memcpy(&reply, data.data(), 8);
        EXPECT_EQ(reply.SessionId, expected_id);
      }
    }
    ++expected_id;
    ASSERT_TRUE(manager_->WaitForThreads(1, 1, 10000));
    EXPECT_EQ(manager_->threads_started(), 1u);
  }
  EXPECT_EQ(manager_->sessions_created(), expected_id);

  // Connections open at the same time each have a thread of their own.
  Client a(port()), b(port());
  for (Client* c : {&a, &b}) ASSERT_EQ(c->Send(tvapi::LOGON, LogonBody("root")), 0u);
  for (Client* c : {&a, &b}) {
    TVAPI_RESPONSE_HEADER h{};
    ASSERT_EQ(c->Receive(&h), 0u);
    EXPECT_EQ(h.Error, 0u);
  }
  EXPECT_EQ(manager_->threads_started(), 2u);
  EXPECT_EQ(manager_->open_sessions(), 2u);
}

class ShortIdleManagerTest : public ManagerTest {
 protected:
  void Configure(ManagerOptions& o) override { o.idle_thread_ms = 50; }
};

// A thread without a connection for the idle time ends; the next
// connection gets a new one.
TEST_F(ShortIdleManagerTest, IdleThreadEndsAndNextConnectionStartsAnother) {
  for (std::size_t round = 1; round <= 2; ++round) {
    {
      Client c(port());
      ASSERT_TRUE(c.authenticated());
      ASSERT_EQ(c.Send(tvapi::LOGON, LogonBody("root")), 0u);
      TVAPI_RESPONSE_HEADER h{};
      ASSERT_EQ(c.Receive(&h), 0u);
      EXPECT_EQ(h.Error, 0u);
    }
    EXPECT_EQ(manager_->threads_started(), round);
    ASSERT_TRUE(manager_->WaitForThreads(0, 0, 10000));
  }
  EXPECT_EQ(manager_->open_sessions(), 0u);
}

// Connections that never present a credential, opened from one source
// address without waiting for them to be accepted; closed on destruction.
class Flood {
 public:
  Flood(WORD port, const char* from, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd);
        break;
      }
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fds_.push_back(fd);
    }
  }
  ~Flood() { Close(); }
  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class CappedManagerTest : public ManagerTest {
 protected:
  void Configure(ManagerOptions& o) override {
    o.address_be = 0;  // flooders come from 127.0.0.2 and up
    o.max_connections = 24;
    o.max_peer_connections = 8;
    // Long enough that no flooder is let go while the test looks.
    o.auth_timeout_ms = 30000;
  }
  static DWORD LogonAsRoot(Client& c) {
    if (!c.authenticated() || c.Send(tvapi::LOGON, LogonBody("root")) != 0) return 1;
    TVAPI_RESPONSE_HEADER h{};
    if (c.Receive(&h) != 0) return 2;
    return h.Error;
  }
};

// Silent connections take at most their peer's share and the listener's
// limit in threads; another peer is still served while they stay.
TEST_F(CappedManagerTest, SilentConnectionsHoldOnlyTheirShareOfThreads) {
  Flood one(port(), "127.0.0.2", 40);
  ASSERT_EQ(one.size(), 40u);
  ASSERT_TRUE(WaitUntil([&] { return Logged("address 127.0.0.2 has 8 connections open"); }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return manager_->open_sessions() == 8; }, 10000)) << manager_->open_sessions();
  {
    Client c(port());
    EXPECT_EQ(LogonAsRoot(c), 0u) << "a caller of another address waits for no flooder";
  }
  EXPECT_LE(manager_->threads_started(), 9u);

  // More peers than the listener's limit: the rest wait in the backlog.
  Flood two(port(), "127.0.0.3", 8), three(port(), "127.0.0.4", 8), four(port(), "127.0.0.5", 8);
  ASSERT_TRUE(WaitUntil([&] { return Logged("24 connections open"); }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return manager_->open_sessions() == 24; }, 10000)) << manager_->open_sessions();
  EXPECT_LE(manager_->threads_started(), 24u);

  // Once they go, the slots are free again for every peer.
  for (Flood* f : {&one, &two, &three, &four}) f->Close();
  ASSERT_TRUE(WaitUntil([&] { return manager_->open_sessions() == 0; }, 10000));
  Client again(port());
  EXPECT_EQ(LogonAsRoot(again), 0u);
}

// A flood that uses up the server's descriptors pauses the listener; it
// takes up accepting again as descriptors come free, and the server goes
// on serving. The server runs in a process of its own with few
// descriptors.
TEST(ManagerLimitsTest, DescriptorShortageAtAcceptIsAPauseNeverAStop) {
  TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    std::atomic<int> failed{0}, paused{0};
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.auth_timeout_ms = 5000;
    o.max_connections = 1000;
    o.max_peer_connections = 1000;
    o.listener_failed = [&](const char*, DWORD, WORD) { ++failed; };
    const int report = from_child[1];
    o.accept_paused = [&paused, report](DWORD) {
      if (paused++ == 0 && ::write(report, "P", 1) != 1) ::_exit(13);
    };
    TvapiManagerEx server(o);
    if (server.Start() != 0) ::_exit(10);
    // Room for six more descriptors: new ones take the lowest free numbers.
    int limit = 0;
    for (int free_seen = 0; free_seen < 6; ++limit)
      if (::fcntl(limit, F_GETFD) == -1) ++free_seen;
    rlimit old{};
    if (::getrlimit(RLIMIT_NOFILE, &old) != 0) ::_exit(11);
    rlimit lim{static_cast<rlim_t>(limit), old.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(11);
    WORD port = server.port();
    if (::write(from_child[1], &port, sizeof port) != sizeof port) ::_exit(12);
    char b;
    while (::read(to_child[0], &b, 1) < 0 && errno == EINTR) {
    }
    // The stop ends the sessions' threads, and the undefined-behaviour
    // checker looks at each type's first virtual call with a probe that
    // needs two descriptors (it ends the process when it gets none): the
    // shortage is over before the stop.
    if (::setrlimit(RLIMIT_NOFILE, &old) != 0) ::_exit(11);
    server.Stop();
    ::_exit(failed != 0 ? 1 : paused == 0 ? 2 : 0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  WORD port = 0;
  ASSERT_EQ(::read(from_child[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  {
    Flood flood(port, "127.0.0.1", 100);
    pollfd p{from_child[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the server never ran short";
    char b = 0;
    ASSERT_EQ(::read(from_child[0], &b, 1), 1);
    EXPECT_EQ(b, 'P');
  }
  Client c(port);
  EXPECT_TRUE(c.authenticated()) << "the server no longer accepts";
  if (c.authenticated()) {
    ASSERT_EQ(c.Send(tvapi::LOGON, LogonBody("root")), 0u);
    TVAPI_RESPONSE_HEADER h{};
    ASSERT_EQ(c.Receive(&h), 0u);
    EXPECT_EQ(h.Error, 0u);
  }
  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(from_child[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the listener gave up; 2: it never paused";
}

}  // namespace
}  // namespace opsvc::api

#include "services/tvopsvc/api/jobs.h"

namespace opsvc::api {
namespace {

// Jobs the tests set up; a hook runs inside FindJob, after the job was
// examined, to end a job at the worst moment.
class FakeJobs : public JobSource {
 public:
  DWORD FindJob(DWORD job_no, common::tagTAV_LOGINFO* record, bool* active) override {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = jobs_.find(job_no);
    if (it == jobs_.end()) return kJobNotLogged;
    *record = it->second.first;
    *active = it->second.second;
    if (after_find_) {
      auto hook = std::move(after_find_);
      after_find_ = nullptr;
      hook(job_no);
    }
    return 0;
  }
  void Put(DWORD job_no, const char* user, DWORD status, bool active, bool no_queue = false) {
    common::tagTAV_LOGINFO r{};
    r.JobNo = job_no;
    r.Status = status;
    r.NoQueue = no_queue ? 1 : 0;
    common::SetFieldText(r.UserName, user);
    std::lock_guard<std::mutex> lock(lock_);
    jobs_[job_no] = {r, active};
  }
  std::mutex lock_;
  std::map<DWORD, std::pair<common::tagTAV_LOGINFO, bool>> jobs_;
  std::function<void(DWORD)> after_find_;
};

class JobRequestTest : public ManagerTest {
 protected:
  void Configure(ManagerOptions&) override {}
  void SetUp() override {
    ManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Handlers go in before the first request; the server is restarted with them.
    manager_->Stop();
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.session.recv_time_limit_ms = 2000;
    manager_ = std::make_unique<TvapiManagerEx>(o);
    InstallJobHandlers(
        *manager_, &jobs_, &waiters_, &control_,
        [this](const std::string& user, const std::string& target, const std::string& action, const std::string&) {
          std::lock_guard<std::mutex> hold(control_.mu);
          entries_.push_back(user + "|" + target + "|" + action);
        });
    ASSERT_EQ(manager_->Start(), 0u);
  }
  std::string Request(DWORD job_no, DWORD timeout) {
    common::TvapiWaitJobRequest r{job_no, timeout};
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
  }
  struct FakeControl : JobControl {
    DWORD Control(DWORD job_no, DWORD control, DWORD) override {
      std::lock_guard<std::mutex> hold(mu);
      done.push_back({job_no, control});
      return 0;
    }
    DWORD StopJobNet(DWORD job_no) override { return Control(job_no, 7, 0); }
    DWORD ContinueJobNet(TvapiManagerEx&, TvapiSessionSock&, DWORD job_no, DWORD* n) override {
      *n = 99;
      return Control(job_no, 8, 0);
    }
    std::mutex mu;
    std::vector<std::pair<DWORD, DWORD>> done;
  };
  FakeJobs jobs_;
  JobWaiters waiters_;
  FakeControl control_;
  std::vector<std::string> entries_;
};

TEST_F(JobRequestTest, ControlJobOnlyOnOwnJobsWithoutOtherUsersRight) {
  jobs_.Put(30, "nobody", 0, true);
  jobs_.Put(31, "alice", 0, true);
  jobs_.Put(32, "alice", 1, false);
  struct Case {
    DWORD job_no;
    DWORD control;
    int auth;
    DWORD error;
  };
  const Case kCases[] = {
      {30, common::kControlJobKill, 2, 0},
      {31, common::kControlJobKill, 2, common::tverr::kOtherUsersJob},
      {31, common::kControlJobSuspend, 1, 0},                        // administrator
      {32, common::kControlJobKill, 1, common::tverr::kKillFailed},  // ended: neither queued nor running
      {30, 9, 1, 9},  // an unknown mode answers its own number, with no entry
      {30, 7, 2, 0},  // job-net stop
      {32, 8, 1, 0},  // an ended net is continued from its logged record
      {32, 8, 2, common::tverr::kOtherUsersJob},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.job_no);
    Client c(port(), k.auth);
    TV_REQUIRE(c.authenticated()) << "no credential";
    common::TvapiControlJobRequest r{k.job_no, k.control, 0xFFFFFFFF};
    ASSERT_EQ(c.Send(tvapi::CONTROLJOB, std::string(reinterpret_cast<const char*>(&r), sizeof r), 0,
                     k.auth == 1 ? "root" : "nobody"),
              0u);
    TVAPI_RESPONSE_HEADER h{};
    ASSERT_EQ(c.Receive(&h), 0u);
    EXPECT_EQ(h.ResponseId, 0x80020004u);
    EXPECT_EQ(h.Error, k.error);
  }
  std::lock_guard<std::mutex> lock(control_.mu);
  ASSERT_EQ(control_.done.size(), 4u);
  EXPECT_EQ(control_.done[0].first, 30u);
  EXPECT_EQ(control_.done[1].first, 31u);
  EXPECT_EQ(control_.done[2], (std::pair<DWORD, DWORD>{30u, 7u}));
  EXPECT_EQ(control_.done[3], (std::pair<DWORD, DWORD>{32u, 8u}));
  // One entry per control asked with the use right, refused or not.
  const std::vector<std::string> kEntries = {"nobody|30|ジョブ強制終了",     "nobody|31|ジョブ強制終了",
                                             "root|31|ジョブネット一時停止", "root|32|ジョブ強制終了",
                                             "nobody|30|ジョブネット停止",   "root|32|ジョブネット継続",
                                             "nobody|32|ジョブネット継続"};
  EXPECT_EQ(entries_, kEntries);
}

TEST_F(JobRequestTest, JobInformationAnswersRecordOrRefuses) {
  jobs_.Put(5, "root", 0, true);
  jobs_.Put(6, "alice", 0, true);
  jobs_.Put(7, "alice", 1, false);
  jobs_.Put(8, "", 7, true, true);       // a job without a queue, not started
  jobs_.Put(9, "alice", 0, true, true);  // one that runs
  struct Case {
    DWORD job_no;
    int auth;
    DWORD error;
  };
  const Case kCases[] = {
      {5, 1, 0},
      {6, 1, 0},
      {7, 1, 0},
      {99, 1, kJobNotLogged},
      {6, 2, common::tverr::kOtherUsersJob},  // live job of another user
      {7, 2, 0},                              // its logged record is shown
      {8, 2, 0},                              // the bare record names nobody
      {9, 2, common::tverr::kOtherUsersJob},  // a running one is another's
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.job_no);
    Client c(port(), k.auth);
    TV_REQUIRE(c.authenticated()) << "no credential";
    std::string user = k.auth == 1 ? "root" : "nobody";
    ASSERT_EQ(c.Send(tvapi::GETJOBINFO, std::string(reinterpret_cast<const char*>(&k.job_no), 4), 1, user.c_str()), 0u);
    TVAPI_RESPONSE_HEADER h{};
    std::string data;
    ASSERT_EQ(c.Receive(&h, &data), 0u);
    EXPECT_EQ(h.ResponseId, 0x80070052u);
    EXPECT_EQ(h.Error, k.error);
    if (k.error == 0) {
      ASSERT_EQ(data.size(), common::kJobRecordSize);
      common::tagTAV_LOGINFO r;
      std::memcpy(&r, data.data(), sizeof r);
      EXPECT_EQ(r.JobNo, k.job_no);
    }
  }
}

TEST_F(JobRequestTest, WaitJobAnswersEndedJobAtOnceAndTimesOutOnRunningOne) {
  jobs_.Put(7, "root", 2, false);
  jobs_.Put(8, "root", 0, true);
  Client c(port());
  ASSERT_TRUE(c.authenticated());
  TVAPI_RESPONSE_HEADER h{};
  std::string data;
  ASSERT_EQ(c.Send(tvapi::WAITJOB, Request(7, 0xFFFFFFFF), 0, "root"), 0u);
  ASSERT_EQ(c.Receive(&h, &data), 0u);
  EXPECT_EQ(h.Error, 0u);
  EXPECT_EQ(data.size(), common::kJobRecordSize);
  ASSERT_EQ(c.Send(tvapi::WAITJOB, Request(8, 0)), 0u);
  ASSERT_EQ(c.Receive(&h), 0u);
  EXPECT_EQ(h.Error, common::tverr::kWaitTimeout);
  ASSERT_EQ(c.Send(tvapi::WAITJOB, Request(12345, 0)), 0u);
  ASSERT_EQ(c.Receive(&h), 0u);
  EXPECT_EQ(h.Error, kJobNotLogged);
  EXPECT_EQ(waiters_.count(), 0u);
}

// The job ends after it was examined and before the handler waits: the
// waiter, registered first, still receives the end.
TEST_F(JobRequestTest, JobEndingBetweenCheckAndWaitWakesTheWaiter) {
  jobs_.Put(9, "root", 0, true);
  jobs_.after_find_ = [this](DWORD job_no) {
    common::tagTAV_LOGINFO ended{};
    ended.JobNo = job_no;
    ended.Status = 1;
    ended.ExitCode = 42;
    waiters_.Notify(ended);
  };
  Client c(port());
  ASSERT_TRUE(c.authenticated());
  ASSERT_EQ(c.Send(tvapi::WAITJOB, Request(9, 0xFFFFFFFF), 0, "root"), 0u);
  TVAPI_RESPONSE_HEADER h{};
  std::string data;
  ASSERT_EQ(c.Receive(&h, &data), 0u);
  EXPECT_EQ(h.Error, 0u);
  ASSERT_EQ(data.size(), common::kJobRecordSize);
  common::tagTAV_LOGINFO r;
  std::memcpy(&r, data.data(), sizeof r);
  EXPECT_EQ(r.ExitCode, 42u);
}

TEST_F(JobRequestTest, TwoWaitersOfOneJobGetTheSameRecordAndStopEndsWaits) {
  jobs_.Put(10, "root", 0, true);
  Client a(port()), b(port());
  ASSERT_TRUE(a.authenticated() && b.authenticated());
  ASSERT_EQ(a.Send(tvapi::WAITJOB, Request(10, 0xFFFFFFFF), 0, "root"), 0u);
  ASSERT_EQ(b.Send(tvapi::WAITJOB, Request(10, 0xFFFFFFFF), 0, "root"), 0u);
  // Wait until both waiters are registered.
  while (waiters_.count() < 2) std::this_thread::yield();
  common::tagTAV_LOGINFO ended{};
  ended.JobNo = 10;
  ended.Status = 1;
  ended.ExitCode = 7;
  waiters_.Notify(ended);
  for (Client* c : {&a, &b}) {
    TVAPI_RESPONSE_HEADER h{};
    std::string data;
    ASSERT_EQ(c->Receive(&h, &data), 0u);
    EXPECT_EQ(h.Error, 0u);
    common::tagTAV_LOGINFO r;
    ASSERT_EQ(data.size(), sizeof r);
    std::memcpy(&r, data.data(), sizeof r);
    EXPECT_EQ(r.ExitCode, 7u);
  }
  // A wait without limit does not hold up the service's stop.
  jobs_.Put(11, "root", 0, true);
  ASSERT_EQ(a.Send(tvapi::WAITJOB, Request(11, 0xFFFFFFFF)), 0u);
  while (waiters_.count() < 1) std::this_thread::yield();
  manager_->Stop();
  EXPECT_EQ(manager_->open_sessions(), 0u);
}

// A held job released under a new number: a wait on the old number that
// began while the job was held gets the end of the new one, and a wait or
// a job information request on the old number made afterwards is answered
// from the new one.
TEST_F(JobRequestTest, WaitsOnTheOldNumberFollowAJobReleasedUnderANewOne) {
  jobs_.Put(20, "root", 0, true);
  Client early(port());
  ASSERT_TRUE(early.authenticated());
  ASSERT_EQ(early.Send(tvapi::WAITJOB, Request(20, 0xFFFFFFFF), 0, "root"), 0u);
  while (waiters_.count() < 1) std::this_thread::yield();
  waiters_.Follow(20, 21);
  common::tagTAV_LOGINFO ended{};
  ended.JobNo = 21;
  ended.Status = 1;
  ended.ExitCode = 5;
  // The job log holds the end as the notice brings it: a wait that looks
  // the job up only after the end finds the same record.
  jobs_.Put(21, "root", 1, false);
  {
    std::lock_guard<std::mutex> lock(jobs_.lock_);
    jobs_.jobs_[21].first.ExitCode = 5;
  }
  waiters_.Notify(ended);
  TVAPI_RESPONSE_HEADER h{};
  std::string data;
  ASSERT_EQ(early.Receive(&h, &data), 0u);
  EXPECT_EQ(h.Error, 0u);
  common::tagTAV_LOGINFO r;
  ASSERT_EQ(data.size(), sizeof r);
  std::memcpy(&r, data.data(), sizeof r);
  EXPECT_EQ(r.JobNo, 21u);
  EXPECT_EQ(r.ExitCode, 5u);

  for (DWORD api : {tvapi::WAITJOB, tvapi::GETJOBINFO}) {
    SCOPED_TRACE(api);
    Client late(port());
    ASSERT_TRUE(late.authenticated());
    const DWORD old_no = 20;
    const std::string body =
        api == tvapi::WAITJOB ? Request(20, 0) : std::string(reinterpret_cast<const char*>(&old_no), 4);
    ASSERT_EQ(late.Send(api, body, api == tvapi::WAITJOB ? 0 : 1, "root"), 0u);
    ASSERT_EQ(late.Receive(&h, &data), 0u);
    EXPECT_EQ(h.Error, 0u);
    ASSERT_EQ(data.size(), sizeof r);
    std::memcpy(&r, data.data(), sizeof r);
    EXPECT_EQ(r.JobNo, 21u);
  }
  EXPECT_EQ(waiters_.Current(20), 21u);
  EXPECT_EQ(waiters_.Current(21), 21u);
}

}  // namespace
}  // namespace opsvc::api

namespace opsvc::api {
namespace {

// What the listener and the dispatcher report to the service: a port
// already taken (bind), and a session logged on with the time-out flag
// that stays silent.
TEST(ManagerReportsTest, TakenPortAndSilentLogonSessionAreReported) {
  TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(what);
    cv.notify_all();
  };
  ManagerOptions o;
  o.any_port = true;
  o.address_be = 0x0100007f;
  o.session.recv_time_limit_ms = 2000;
  o.session.logon_timeout_ms = 200;
  o.logon_timed_out = [&](const std::string& program) { note("timeout " + program); };
  TvapiManagerEx first(o);
  ASSERT_EQ(first.Start(), 0u);

  ManagerOptions taken;
  taken.port = first.port();
  taken.address_be = 0x0100007f;
  taken.session.retry = platform::RetrySettings{0, 0, 0, 0};
  taken.listener_failed = [&](const char* call, DWORD error, WORD port) {
    note(std::string(call) + " " + std::to_string(error) + " " + std::to_string(port));
  };
  TvapiManagerEx second(taken);
  EXPECT_EQ(second.Start(), platform::WSAEADDRINUSE);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "bind() 10048 " + std::to_string(first.port()));
  }

  testing::RawClient c(first.port());
  ASSERT_TRUE(c.authenticated());
  ASSERT_EQ(c.SendWithMode(tvapi::LOGON, LogonBody("root", "TvMon", 1), 0, nullptr), 0u);
  TVAPI_RESPONSE_HEADER h{};
  ASSERT_EQ(c.Receive(&h), 0u);
  ASSERT_EQ(h.Error, 0u);
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reports.size() == 2; }));
  EXPECT_EQ(reports[1], "timeout TvMon");
}

// A request's body that is late by more than the read limit: each time-out
// of a read after the header is tried again ErrorRetry times, each with
// the whole limit; without retries, or on a session logged on with the
// logon time-out, the first time-out ends the session unanswered.
TEST(ManagerReadLimitTest, LateBodyIsWaitedForErrorRetryTimes) {
  TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
  struct Case {
    const char* name;
    DWORD error_retry;
    DWORD logon_timeout_flag;
    bool answered;
  };
  const Case kCases[] = {
      {"two retries", 2, 0, true},
      {"no retry", 0, 0, false},
      {"logon time-out session", 2, 1, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.session.recv_time_limit_ms = 300;
    o.session.logon_timeout_ms = 60000;
    o.session.retry = platform::RetrySettings{k.error_retry, 10, 0, 0};
    TvapiManagerEx m(o);
    ASSERT_EQ(m.Start(), 0u);
    testing::RawClient c(m.port());
    ASSERT_TRUE(c.authenticated());
    TVAPI_RESPONSE_HEADER h{};
    ASSERT_EQ(c.SendWithMode(tvapi::LOGON, LogonBody("root", "TvMon", k.logon_timeout_flag), 0, nullptr), 0u);
    ASSERT_EQ(c.Receive(&h), 0u);
    ASSERT_EQ(h.Error, 0u);
    // The header and the first bytes of the body now, the rest after more
    // than one read limit.
    const std::string body = LogonBody("root");
    TVAPI_REQUEST_HEADER rh{tvapi::LOGON, 0, static_cast<DWORD>(body.size()), 0};
    ASSERT_EQ(c.SendRaw(&rh, sizeof rh), 0u);
    ASSERT_EQ(c.SendRaw(body.data(), 10), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    (void)c.SendRaw(body.data() + 10, body.size() - 10);
    if (k.answered) {
      ASSERT_EQ(c.Receive(&h), 0u);
      EXPECT_EQ(h.ResponseId, 0x80060022u);
      EXPECT_EQ(h.Error, 0u);
    } else {
      EXPECT_TRUE(c.ClosedWithoutAnswer());
    }
    m.Stop();
  }
}

}  // namespace
}  // namespace opsvc::api

namespace opsvc::api {
namespace {

// Each LOGON of a connection decides the idle limit anew: a session that
// logged on with the time-out flag and logs on again without it waits for
// its next request without limit; one whose last LOGON has the flag is
// closed after the limit with the warning naming its program.
TEST(ManagerLogonTimeoutTest, LastLogonDecidesTheIdleLimit) {
  TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
  struct Case {
    const char* name;
    DWORD first_flag;
    DWORD second_flag;
    bool closed;
  };
  const Case kCases[] = {
      {"flag, then without it", 1, 0, false},
      {"flag, then flag", 1, 1, true},
      {"without, then flag", 0, 1, true},
      {"without, then without", 0, 0, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    std::mutex mu;
    std::vector<std::string> timeouts;
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.session.recv_time_limit_ms = 2000;
    o.session.logon_timeout_ms = 200;
    o.logon_timed_out = [&](const std::string& program) {
      std::lock_guard<std::mutex> lock(mu);
      timeouts.push_back(program);
    };
    TvapiManagerEx m(o);
    ASSERT_EQ(m.Start(), 0u);
    testing::RawClient c(m.port());
    ASSERT_TRUE(c.authenticated());
    TVAPI_RESPONSE_HEADER h{};
    ASSERT_EQ(c.SendWithMode(tvapi::LOGON, LogonBody("root", "TvMon", k.first_flag), 0, nullptr), 0u);
    ASSERT_EQ(c.Receive(&h), 0u);
    ASSERT_EQ(h.Error, 0u);
    ASSERT_EQ(c.SendWithMode(tvapi::LOGON, LogonBody("root", "TvRun", k.second_flag), 0, nullptr), 0u);
    ASSERT_EQ(c.Receive(&h), 0u);
    ASSERT_EQ(h.Error, 0u);
    // Silent for several limits (the retries of a read included).
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    if (k.closed) {
      EXPECT_TRUE(c.ClosedWithoutAnswer());
      m.Stop();
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(timeouts, std::vector<std::string>{"TvRun"});
      continue;
    }
    // Still served: the next request is answered.
    ASSERT_EQ(c.SendWithMode(tvapi::LOGOFF, "", 0, nullptr), 0u);
    ASSERT_EQ(c.Receive(&h), 0u);
    EXPECT_EQ(h.Error, 0u);
    m.Stop();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(timeouts.empty());
  }
}

// No memory for a new session: that connection alone is closed, with the
// trace; the thread, the sessions already open and later connections go
// on being served.
TEST(ManagerSessionMemoryTest, ShortageClosesOnlyThatConnection) {
  TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
  testing::LogLines log;
  std::atomic<int> allocations{0};
  ManagerOptions o;
  o.any_port = true;
  o.address_be = 0x0100007f;
  o.log = log.Sink();
  // The second session to be made finds no memory.
  o.allocating_session = [&] {
    if (++allocations == 2) throw std::bad_alloc();
  };
  TvapiManagerEx m(o);
  ASSERT_EQ(m.Start(), 0u);
  TVAPI_RESPONSE_HEADER h{};
  testing::RawClient open(m.port());
  ASSERT_TRUE(open.authenticated());
  ASSERT_EQ(open.Send(tvapi::LOGON, LogonBody("root")), 0u);
  ASSERT_EQ(open.Receive(&h), 0u);
  ASSERT_EQ(h.Error, 0u);

  testing::RawClient starved(m.port());
  ASSERT_TRUE(starved.authenticated());
  (void)starved.Send(tvapi::LOGON, LogonBody("root"));
  EXPECT_TRUE(starved.ClosedWithoutAnswer());
  EXPECT_TRUE(log.Contains("[Dispatcher] ----- Error TAVO_NOT_ENOUGH_MEMORY -----"));

  ASSERT_EQ(open.Send(tvapi::LOGON, LogonBody("root")), 0u);
  ASSERT_EQ(open.Receive(&h), 0u);
  EXPECT_EQ(h.Error, 0u);
  testing::RawClient later(m.port());
  ASSERT_TRUE(later.authenticated());
  ASSERT_EQ(later.Send(tvapi::LOGON, LogonBody("root")), 0u);
  ASSERT_EQ(later.Receive(&h), 0u);
  EXPECT_EQ(h.Error, 0u);
  EXPECT_EQ(allocations.load(), 3);
  m.Stop();
}

}  // namespace
}  // namespace opsvc::api
