// The client pipe with the console commands' library as its client and the
// API server of this process behind it: the rights query for the caller
// (root and an ordinary user), names in records that are not the pipe's
// peer, bad records, unknown and unserved ids, and the end of a connection.
#include "services/tvopsvc/client/client_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/client_pipe.h"
#include "libs/common/records/names.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/error/error.h"
#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/api/test_peer.h"
#include "services/tvopsvc/api/userinfo.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc::client {
namespace {

using platform::DWORD;

// root holds every right; nobody the use, menu and schedule rights.
class Rights : public api::RightsSource {
 public:
  bool Check(const std::string&, const std::string& user, DWORD* rights) override {
    if (user == "root") *rights = common::kRightsAll;
    else if (user == "nobody") *rights = 0x17;
    else if (user == "norights") *rights = 0;
    else return false;
    return true;
  }
};

// A raw client of the pipe: one record out, one reply in.
class PipeClient {
 public:
  PipeClient() {
    const std::string name = std::string("\\\\.\\pipe\\") + common::kPipeClient;
    DWORD rc = platform::ERROR_PIPE_BUSY;
    // Between two connections the server may have no free instance yet.
    for (int i = 0; i < 50 && rc == platform::ERROR_PIPE_BUSY; ++i) {
      rc = platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe_);
      if (rc == platform::ERROR_PIPE_BUSY) platform::WaitNamedPipe(name, 1000);
    }
    ok_ = rc == 0 && pipe_.SetReadMode(platform::PIPE_READMODE_MESSAGE) == 0;
  }
  bool ok() const { return ok_; }
  DWORD Send(DWORD id, const void* body, DWORD length, DWORD stated_length = 0xFFFFFFFF) {
    std::vector<unsigned char> r(12 + length);
    common::TAV_CLIENT_HEADER h{id, 0, stated_length == 0xFFFFFFFF ? length : stated_length};
    std::memcpy(r.data(), &h, 12);
    if (length) std::memcpy(r.data() + 12, body, length);
    DWORD w = 0;
    return pipe_.Write(r.data(), static_cast<DWORD>(r.size()), &w);
  }
  DWORD Receive(std::vector<unsigned char>* reply) {
    reply->assign(common::kClientRecordMax, 0);
    DWORD n = 0;
    DWORD rc = pipe_.Read(reply->data(), static_cast<DWORD>(reply->size()), &n);
    reply->resize(n);
    return rc;
  }
  // True when nothing arrives within ms (the server read and ignored it).
  bool Silent(DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 10) {
      DWORD avail = 0;
      if (pipe_.Peek(nullptr, 0, nullptr, &avail, nullptr) != 0) return false;
      if (avail != 0) return false;
      ::usleep(10000);
    }
    return true;
  }

 private:
  platform::NamedPipe pipe_;
  bool ok_ = false;
};

DWORD WordAt(const std::vector<unsigned char>& v, std::size_t off) {
  DWORD w = 0;
  if (off + 4 <= v.size()) std::memcpy(&w, v.data() + off, 4);
  return w;
}

common::TAV_CLIENT_HELLO Hello(const char* user, const char* version = "07.20", const char* tag = "TCMD") {
  common::TAV_CLIENT_HELLO h{};
  common::SetFieldText(h.Version, version);
  common::SetFieldText(h.ServerName, "SRV01");
  common::SetFieldText(h.UserName, user);
  common::SetFieldText(h.ComputerName, "WS1");
  common::SetFieldText(h.ProgramTag, tag);
  return h;
}

common::TAV_CLIENT_SECURITYCHECK Query(const char* name, DWORD group = 0, const char* queue = "") {
  common::TAV_CLIENT_SECURITYCHECK q{};
  q.WantedRights = 3;
  common::SetFieldText(q.ServerName, "SRV01");
  q.GroupFlag = group;
  common::SetFieldText(q.Name, name);
  common::SetFieldText(q.QueueName, queue);
  return q;
}

struct MaskCase {
  DWORD mask;
  int allowed;      // CmdCheckPipeRight
  uint32_t result;  // its result word when not allowed
};

// Runs the library's two rights queries for each mask; returns one line of
// outcomes per case ("allowed result permitted").
std::vector<std::string> AskLibrary(const std::vector<MaskCase>& cases) {
  std::vector<std::string> out;
  for (const MaskCase& c : cases) {
    TVC_PIPE pipe{TVC_INVALID_PIPE};
    uint32_t detail = 0, result = 12345, permitted = 777;
    std::string line;
    if (CmdOpenPipe(&pipe, "", "tavoCLN", 3, 50, &detail) != 1) {
      out.push_back("open failed " + std::to_string(detail));
      continue;
    }
    TVC_RIGHTQUERY q{};
    q.dwMask = c.mask;
    std::strcpy(q.szServer, "SRV01");
    int ok = CmdCheckPipeRight(pipe.hPipe, q, 3, 2000, &result, &detail);
    CmdClosePipe(&pipe, &detail);
    uint32_t user_rc = CmdCheckUserRight("", "SRV01", "", c.mask, &permitted);
    out.push_back(std::to_string(ok) + " " + std::to_string(ok ? 0 : result) + " " + std::to_string(user_rc) + " " +
                  std::to_string(permitted));
  }
  return out;
}

std::string Expected(const MaskCase& c, DWORD rights) {
  return std::to_string(c.allowed) + " " + std::to_string(c.allowed ? 0 : c.result) + " 0 " +
         std::to_string(rights & c.mask);
}

const std::vector<MaskCase> kNobodyCases = {{0x10, 1, 0}, {0x3, 1, 0}, {0x100, 0, 66}, {0x40, 0, 66}};

std::string NobodyAsksLibrary() {
  std::string all;
  for (const std::string& l : AskLibrary(kNobodyCases)) all += l + "\n";
  return all;
}

// A hello naming root, one naming itself, then queries about root, a
// group and itself: reply id, count and first body word of each.
std::string NobodyNamesOthers() {
  std::string out;
  PipeClient c;
  std::vector<unsigned char> r;
  auto step = [&](DWORD id, const void* body, DWORD len) {
    if (c.Send(id, body, len) != 0 || c.Receive(&r) != 0) {
      out += "failed\n";
      return;
    }
    out +=
        std::to_string(WordAt(r, 0)) + " " + std::to_string(WordAt(r, 4)) + " " + std::to_string(WordAt(r, 12)) + "\n";
  };
  auto as_root = Hello("root");
  auto as_self = Hello("NOBODY");
  auto about_root = Query("root");
  auto about_group = Query("nogroup", 1);
  auto about_self = Query("nobody");
  step(common::TVLK_RECID_COM_NAME, &as_root, sizeof as_root);
  step(common::TVLK_RECID_COM_NAME, &as_self, sizeof as_self);
  step(common::TAVO_COM_SECURITYCHECK, &about_root, sizeof about_root);
  step(common::TAVO_COM_SECURITYCHECK, &about_group, sizeof about_group);
  step(common::TAVO_COM_SECURITYCHECK, &about_self, sizeof about_self);
  // The menu requests naming root: refused before any API request (the
  // test server has no SETUSERINFO handler, which would answer 0x60000041).
  unsigned char menu[400] = {};
  std::memcpy(menu, "root", 5);     // TVLK_RECID_COM_TPNTBL: user at 0
  std::memcpy(menu + 41, "/x", 3);  // the menu file at 41
  step(18, menu, sizeof menu);
  unsigned char layout[100] = {};
  std::memcpy(layout + 44, "root", 5);  // TVLK_RECID_COM_TPNETBL and TPNINF: user at 44
  step(21, layout, sizeof layout);
  step(17, layout, sizeof layout);
  return out;
}

// A process running as uid 65534 for the tests' ordinary-user side. It is
// forked before the first test, while the process has no thread yet (the
// pipe layer's threads do not survive a fork), and runs one scenario per
// request (1 NobodyAsksLibrary, 2 NobodyNamesOthers) in the machine root
// it is given.
class NobodyHelper : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!api::testing::MungeRunning() || api::testing::CredentialOfNobody().empty()) return;
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      for (std::string req; ReadFrame(down[0], &req);) {
        ::setenv("TAVO_MACHINE_ROOT", req.c_str() + 1, 1);
        std::string out = req[0] == 1 ? NobodyAsksLibrary() : NobodyNamesOthers();
        if (!WriteFrame(up[1], out)) break;
      }
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    pid_ = pid;
    to_ = down[1];
    from_ = up[0];
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  static bool available() { return pid_ > 0; }
  static std::string Run(char which, const std::string& root) {
    std::string out;
    if (!WriteFrame(to_, std::string(1, which) + root) || !ReadFrame(from_, &out)) return "helper lost";
    return out;
  }

 private:
  static bool WriteFrame(int fd, const std::string& s) {
    std::uint32_t n = static_cast<std::uint32_t>(s.size());
    std::string f(reinterpret_cast<const char*>(&n), 4);
    f += s;
    return ::write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
  }
  static bool ReadAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool ReadFrame(int fd, std::string* s) {
    std::uint32_t n = 0;
    if (!ReadAll(fd, reinterpret_cast<char*>(&n), 4)) return false;
    s->assign(n, '\0');
    return ReadAll(fd, s->data(), n);
  }
  static inline pid_t pid_ = -1;
  static inline int to_ = -1, from_ = -1;
};

const ::testing::Environment* const kNobodyHelper = ::testing::AddGlobalTestEnvironment(new NobodyHelper);

class ClientPipeTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    TV_REQUIRE(api::testing::MungeRunning()) << "munged is not running";
    // An ordinary user must reach the pipe folder of the machine root.
    ::chmod(tmp().c_str(), 0755);
    api::ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.session.configured_server = "SRV01";
    o.rights = &rights_;
    api_ = std::make_unique<api::TvapiManagerEx>(o);
    api::InstallUserInfoHandlers(*api_);
    ASSERT_EQ(api_->Start(), 0u);
    ClientPipeOptions c;
    c.api_target = "127.0.0.1";
    c.api.port = api_->port();
    c.api.retry = platform::RetrySettings{0, 0, 0, 0};
    c.configured_server = "SRV01";
    c.install_kind = 1;
    c.log = log_.Sink();
    pipe_ = std::make_unique<ClientManager>(c);
    ASSERT_EQ(pipe_->Start(), 0u);
  }
  void TearDown() override {
    if (pipe_) pipe_->Stop();
    if (api_) api_->Stop();
    MachineRootTest::TearDown();
  }

  bool HaveNobody() const { return NobodyHelper::available(); }
  std::string RunAsNobody(char which) { return NobodyHelper::Run(which, root()); }

  bool Logged(const std::string& part) { return log_.Contains(part); }

  Rights rights_;
  std::unique_ptr<api::TvapiManagerEx> api_;
  std::unique_ptr<ClientManager> pipe_;
  api::testing::LogLines log_;
};

TEST_F(ClientPipeTest, CommandLibraryAsksTheRightsOfTheServiceAccount) {
  const std::vector<MaskCase> kCases = {{0x100, 1, 0}, {0x3, 1, 0}, {0x400, 1, 0}};
  std::vector<std::string> got = AskLibrary(kCases);
  ASSERT_EQ(got.size(), kCases.size());
  for (std::size_t i = 0; i < kCases.size(); ++i)
    EXPECT_EQ(got[i], Expected(kCases[i], common::kRightsAll)) << "mask " << kCases[i].mask;
}

TEST_F(ClientPipeTest, CommandLibraryAsksTheRightsOfAnOrdinaryUser) {
  TV_REQUIRE(HaveNobody()) << "no uid 65534";
  // The pipe's peer is nobody, whatever the records say.
  std::string want;
  for (const MaskCase& c : kNobodyCases) want += Expected(c, 0x17) + "\n";
  EXPECT_EQ(RunAsNobody(1), want);
  EXPECT_TRUE(Logged("user nobody (pipe peer nobody)"));
}

// The service account (this process) may ask for others; the records'
// fields are checked whoever asks.
TEST_F(ClientPipeTest, RecordsAreCheckedAndUnservedRequestsAnswered) {
  PipeClient c;
  ASSERT_TRUE(c.ok());
  std::vector<unsigned char> r;
  // A query before any hello: the session is not open.
  auto q = Query("root");
  ASSERT_EQ(c.Send(common::TAVO_COM_SECURITYCHECK, &q, sizeof q), 0u);
  ASSERT_EQ(c.Receive(&r), 0u);
  EXPECT_EQ(WordAt(r, 0), common::TVLK_RECID_RSP_RESULT);
  EXPECT_EQ(WordAt(r, 12), common::tverr::kCommunication);
  EXPECT_EQ(r.size(), common::kClientReplySize);

  auto h = Hello("root");
  ASSERT_EQ(c.Send(common::TVLK_RECID_COM_NAME, &h, sizeof h), 0u);
  ASSERT_EQ(c.Receive(&r), 0u);
  EXPECT_EQ(WordAt(r, 0), common::TVLK_RECID_RSP_NAME);
  EXPECT_EQ(WordAt(r, 4), common::kRightsAll);
  EXPECT_EQ(WordAt(r, 8), 28u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + 12), "07.20");
  EXPECT_EQ(WordAt(r, 20), 1u) << "installation kind";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + 24), "SRV01");

  struct Case {
    const char* name;
    common::TAV_CLIENT_SECURITYCHECK query;
    DWORD length;  // bytes sent after the header
    DWORD reply_id;
    DWORD word;  // rights (325) or the code (259)
  };
  auto unterminated = Query("root");
  std::memset(unterminated.Name, 'x', sizeof unterminated.Name);
  const Case kCases[] = {
      {"own rights", Query("root"), 96, common::TAVO_RSP_SECURITYCHECK, common::kRightsAll},
      {"empty name: the caller", Query(""), 96, common::TAVO_RSP_SECURITYCHECK, common::kRightsAll},
      {"another user, asked by the service account", Query("nobody"), 96, common::TAVO_RSP_SECURITYCHECK, 0x17},
      {"unknown user", Query("ghost"), 96, common::TVLK_RECID_RSP_RESULT, common::tverr::kRightsCheckFailed},
      {"a group: not known to the rights source", Query("staff", 1), 96, common::TVLK_RECID_RSP_RESULT,
       common::tverr::kRightsCheckFailed},
      // A name filling its field is cut to the field: nobody has it.
      {"name without terminator", unterminated, 96, common::TVLK_RECID_RSP_RESULT, common::tverr::kRightsCheckFailed},
      // The bytes a short body lacks read as zero: no queue, the name as cut.
      {"body cut after the name", Query("root"), 40, common::TAVO_RSP_SECURITYCHECK, common::kRightsAll},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(c.Send(common::TAVO_COM_SECURITYCHECK, &k.query, k.length), 0u);
    ASSERT_EQ(c.Receive(&r), 0u);
    EXPECT_EQ(WordAt(r, 0), k.reply_id);
    EXPECT_EQ(WordAt(r, 12), k.word);
  }
  // The queued-job list against a server without its handler: the time
  // stamp, then the end of the set; then ids outside the protocol.
  ASSERT_EQ(c.Send(12, nullptr, 0), 0u);
  ASSERT_EQ(c.Receive(&r), 0u);
  EXPECT_EQ(WordAt(r, 0), 271u);
  ASSERT_EQ(c.Receive(&r), 0u);
  EXPECT_EQ(WordAt(r, 0), 268u);
  EXPECT_EQ(static_cast<int32_t>(WordAt(r, 4)), -1);
  ASSERT_EQ(c.Send(7, nullptr, 0), 0u);
  ASSERT_EQ(c.Send(0x12345678, nullptr, 0), 0u);
  EXPECT_TRUE(c.Silent(200));
  // Still answering; then the disconnect record ends the connection.
  ASSERT_EQ(c.Send(common::TAVO_COM_SECURITYCHECK, &kCases[0].query, 96), 0u);
  ASSERT_EQ(c.Receive(&r), 0u);
  EXPECT_EQ(WordAt(r, 0), common::TAVO_RSP_SECURITYCHECK);
  ASSERT_EQ(c.Send(common::TVLK_RECID_COM_DISCON, nullptr, 0), 0u);
  EXPECT_NE(c.Receive(&r), 0u);
}

TEST_F(ClientPipeTest, HelloChecksTheVersionAndAMonitorFixesItsReplySize) {
  struct Case {
    const char* name;
    common::TAV_CLIENT_HELLO hello;
    DWORD stated_length;
    DWORD reply_id;
    DWORD reply_size;
  };
  const Case kCases[] = {
      {"current client", Hello("root"), 85, common::TVLK_RECID_RSP_NAME, 4012},
      {"old client", Hello("root", "06.00"), 85, common::kClientVersionRefused, 4012},
      {"no version", Hello("root", ""), 85, common::kClientHelloRefused, 4012},
      {"monitor asking for the whole record", Hello("root", "07.20", "TWTCH"), 32000, common::TVLK_RECID_RSP_NAME,
       32012},
      {"monitor asking for more than a record", Hello("root", "07.20", "TWTCH"), 0xFFFFFFF0,
       common::TVLK_RECID_RSP_NAME, 32012},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    PipeClient c;
    ASSERT_TRUE(c.ok());
    std::vector<unsigned char> r;
    ASSERT_EQ(c.Send(common::TVLK_RECID_COM_NAME, &k.hello, sizeof k.hello, k.stated_length), 0u);
    ASSERT_EQ(c.Receive(&r), 0u);
    EXPECT_EQ(WordAt(r, 0), k.reply_id);
    EXPECT_EQ(r.size(), k.reply_size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + 12), "07.20");
  }
}

TEST_F(ClientPipeTest, OrdinaryUserCannotNameAnotherUser) {
  TV_REQUIRE(HaveNobody()) << "no uid 65534";
  std::string all = RunAsNobody(2);
  auto line = [](DWORD a, DWORD b, DWORD c) {
    return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + "\n";
  };
  const DWORD kRefused = common::tverr::kRightsCheckFailed;
  std::string want =
      line(common::kClientHelloRefused, kRefused, 0x322e3730) +  // "07.2"
      line(common::TVLK_RECID_RSP_NAME, 0x17, 0x322e3730) + line(common::TVLK_RECID_RSP_RESULT, 0xFFFFFFFF, kRefused) +
      line(common::TVLK_RECID_RSP_RESULT, 0xFFFFFFFF, kRefused) + line(common::TAVO_RSP_SECURITYCHECK, 0, 0x17) +
      line(common::TVLK_RECID_RSP_RESULT, 0xFFFFFFFF, 0xFFFF0113) +
      line(common::TVLK_RECID_RSP_RESULT, 0xFFFFFFFF, 0xFFFF0113) +
      line(common::TVLK_RECID_RSP_RESULT, 0xFFFFFFFF, kRefused);
  EXPECT_EQ(all, want);
  EXPECT_TRUE(Logged("hello refused: user root named by nobody"));
  EXPECT_TRUE(Logged("TAVO_COM_SECURITYCHECK names another user: refused for nobody"));
  EXPECT_TRUE(Logged("TVLK_RECID_COM_TPNTBL names another user: refused for nobody"));
}

// Garbage of every size and id: no crash, no stuck connection, and a
// record longer than the pipe's record ends only its own connection.
TEST_F(ClientPipeTest, GarbageRecordsLeaveThePipeAnswering) {
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  {
    PipeClient c;
    ASSERT_TRUE(c.ok());
    const DWORD kIds[] = {1, 69, 12, 7, 0xFFFFFFF0u, 300};
    for (int i = 0; i < 200; ++i) {
      std::vector<unsigned char> body(next() % (common::kClientBodyMax + 1));
      for (auto& b : body) b = static_cast<unsigned char>(next() >> 24);
      DWORD id = kIds[next() % (sizeof kIds / sizeof kIds[0])];
      ASSERT_EQ(c.Send(id, body.data(), static_cast<DWORD>(body.size()), next()), 0u);
      // One reply each; the queued-job list two (its time stamp first).
      const int replies = id == 12 ? 2 : (id == 1 || id == 69) ? 1 : 0;
      for (int k = 0; k < replies; ++k) {
        std::vector<unsigned char> r;
        ASSERT_EQ(c.Receive(&r), 0u) << "record " << i;
      }
    }
    std::vector<unsigned char> huge(common::kClientRecordMax + 100, 0x41);
    c.Send(69, huge.data(), static_cast<DWORD>(huge.size()));
    std::vector<unsigned char> r;
    EXPECT_NE(c.Receive(&r), 0u) << "an over-long record ends the connection";
  }
  PipeClient d;
  ASSERT_TRUE(d.ok());
  auto h = Hello("root");
  std::vector<unsigned char> r;
  ASSERT_EQ(d.Send(common::TVLK_RECID_COM_NAME, &h, sizeof h), 0u);
  ASSERT_EQ(d.Receive(&r), 0u);
  EXPECT_EQ(WordAt(r, 0), common::TVLK_RECID_RSP_NAME);
}

TEST_F(ClientPipeTest, StopEndsOpenConnections) {
  PipeClient a, b;
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  auto h = Hello("root");
  std::vector<unsigned char> r;
  ASSERT_EQ(a.Send(common::TVLK_RECID_COM_NAME, &h, sizeof h), 0u);
  ASSERT_EQ(a.Receive(&r), 0u);
  pipe_->Stop();
  EXPECT_EQ(pipe_->connections(), 0u);
  EXPECT_NE(a.Receive(&r), 0u);
  EXPECT_NE(b.Receive(&r), 0u);
}

}  // namespace
}  // namespace opsvc::client
