// The event manager server in this process, spoken to over its protocol.
#include "services/tvevserver/server.h"

#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "libs/common/evdef/event_definition.h"
#include "libs/tvauditlog/tvauditlog.h"
#include "libs/tvevsocket/tvevsocket.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "platform/text/text.h"
#include "services/tvevserver/files.h"
#include "services/tvevserver/message_file.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"
#include "tests/support/squatter.h"

namespace evsrv {
namespace {

struct Reply {
  bool got = false;
  std::uint32_t n = 0, code = 0, length = 0, file_id = 0, result = 0;
  std::string payload;
};

std::string RunRecord(const std::string& name, std::uint32_t by_id = 0, std::uint32_t resume = 0) {
  std::string r(268, '\0');
  std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 259));
  std::memcpy(r.data() + 260, &by_id, 4);
  std::memcpy(r.data() + 264, &resume, 4);
  return r;
}
std::string FileRecord(const std::string& name, bool plain) {
  std::string r(264, '\0');
  std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 259));
  r[260] = plain ? 1 : 0;
  return r;
}
std::string Text(const std::string& s) { return s + std::string(1, '\0'); }

// Reads one message: N, then N bytes.
bool ReadMessage(tvevsocket::Handle c, Reply* r) {
  std::string got;
  char buf[65536];
  while (got.size() < 4 || got.size() < 4 + std::size_t(*reinterpret_cast<const std::uint32_t*>(got.data()))) {
    std::uint32_t n = 0;
    if (tvevsocket::TavoEvtSockRecv(c, buf, sizeof buf, &n) != 0 || n == 0) return false;
    got.append(buf, n);
  }
  std::memcpy(&r->n, got.data(), 4);
  if (r->n < kHeaderSize) return false;
  MsgHeader h;
  std::memcpy(&h, got.data() + 4, sizeof h);
  r->got = true;
  r->code = h.code;
  r->length = h.length;
  r->file_id = h.file_id;
  r->result = h.result;
  r->payload = got.substr(4 + kHeaderSize, r->n - kHeaderSize);
  return true;
}

class EvServerTest : public tvtest::MachineRootTest {
 protected:
  virtual std::string ExtraIni() { return ""; }

  void SetUp() override {
    MachineRootTest::SetUp();
    std::string c;
    TV_REQUIRE(platform::MakeCredential("probe", &c).ok()) << "munged is not running";
    dir_ = install_dir() + "/";
    std::ofstream(dir_ + "tvevsvc.ini") << "[FILEID]\nFILEID=1\n[TRACE]\nTRACE=1\n[LOADMODULE]\n"
                                           "E9099=libtvevstub.so\nA9099=libtvevstub.so\nE0299=libtvevtimer.so\n"
                                           "E0399=libtvevfileup.so\nA0299=libtvevcmd.so\n"
                                        << ExtraIni();
    for (const char* lib :
         {"libtvevserver.so", "tvevmodhost", "libtvevstub.so", "libtvevtimer.so", "libtvevfileup.so", "libtvevcmd.so"})
      ASSERT_EQ(::symlink((BinDir() + "/" + lib).c_str(), (dir_ + lib).c_str()), 0);
    StartServer();
  }
  void StartServer() {
    server_ = std::make_unique<Server>();
    server_->SetRightsCheck([this](const std::string& user, std::uint32_t mask, bool* ok) -> std::uint32_t {
      std::lock_guard l(rights_m_);
      auto it = rights_.find(user);
      *ok = it != rights_.end() && (it->second & mask) == mask;
      return 0;
    });
    ASSERT_EQ(server_->Open(dir_, -2), 0u);
    ASSERT_TRUE(server_->WaitStarted(10000));
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (server_) server_->Close();
    // A failed test leaves the server's trace beside the build for a look.
    if (HasFailure() && !dir_.empty()) {
      std::string t = FileText(dir_ + kTraceLog);
      std::ofstream(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".trace") << t;
    }
    server_.reset();
    MachineRootTest::TearDown();
  }

  Reply Request(std::uint32_t code, std::uint32_t file_id, const std::string& payload = "", std::uint32_t result = 0,
                const std::string& user = "", bool expect_reply = true) {
    MsgHeader h{};
    h.code = code;
    h.file_id = file_id;
    h.result = result;
    h.length = std::uint32_t(payload.size());
    std::strncpy(h.user, user.c_str(), sizeof h.user - 1);
    std::strncpy(h.computer, "TESTPC", sizeof h.computer - 1);
    std::string msg(4, '\0');
    std::uint32_t n = kHeaderSize + std::uint32_t(payload.size());
    std::memcpy(msg.data(), &n, 4);
    msg.append(reinterpret_cast<const char*>(&h), sizeof h);
    msg += payload;
    return Raw(msg, expect_reply);
  }
  // Sends bytes and reads the reply; without expect_reply the client
  // closes its side after a moment, as a client does that gets none.
  Reply Raw(const std::string& bytes, bool expect_reply = true) {
    Reply r;
    tvevsocket::Handle c = 0;
    if (tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port_) != 0) return r;
    tvevsocket::TavoEvtSockSend(c, bytes.data(), std::uint32_t(bytes.size()));
    if (expect_reply) ReadMessage(c, &r);
    else ::usleep(300000);
    tvevsocket::TavoEvtSockClose(c);
    return r;
  }
  // Registers a name and ends its edit at once; the id.
  std::uint32_t Register(const std::string& name) {
    Reply r = Request(1, 0, Text(name));
    EXPECT_EQ(r.code, 101u) << std::hex << r.result;
    return r.file_id;
  }
  // Stores a definition text for a registered name.
  Reply Store(const std::string& name, const std::string& text, std::uint32_t items, bool plain = false) {
    Reply r;
    tvevsocket::Handle c = 0;
    if (tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port_) != 0) return r;
    MsgHeader h{};
    h.code = 15;
    h.result = items;
    std::string payload = FileRecord(name, plain);
    std::string msg(4, '\0');
    std::uint32_t n = kHeaderSize + std::uint32_t(payload.size());
    std::memcpy(msg.data(), &n, 4);
    msg.append(reinterpret_cast<const char*>(&h), sizeof h);
    msg += payload;
    tvevsocket::TavoEvtSockSend(c, msg.data(), std::uint32_t(msg.size()));
    if (!ReadMessage(c, &r) || r.code != 115) {
      tvevsocket::TavoEvtSockClose(c);
      return r;
    }
    std::string block(4, '\0');
    std::uint32_t bn = kHeaderSize + std::uint32_t(text.size()) + 1;
    std::memcpy(block.data(), &bn, 4);
    block.append(kHeaderSize, '\0');
    block += text;
    block.push_back('\0');
    tvevsocket::TavoEvtSockSend(c, block.data(), std::uint32_t(block.size()));
    r = Reply{};
    ReadMessage(c, &r);
    tvevsocket::TavoEvtSockClose(c);
    return r;
  }
  // Registers, stores and releases a definition; its id.
  std::uint32_t Define(const std::string& name, evdef::EventDefinition def) {
    std::string text;
    EXPECT_EQ(evdef::BuildSaveText(def, &text), evdef::BuildResult::kOk);
    std::uint32_t items = std::uint32_t(def.boxes.size() + def.lines.size());
    std::uint32_t id = Register(name);
    EXPECT_EQ(Store(name, text, items).code, 115u);
    EXPECT_EQ(Request(6, id, "", items).code, 106u);
    items_[id] = items;
    return id;
  }
  Reply Run(const std::string& name, std::uint32_t id, bool resume = false) {
    return Request(2, 0, RunRecord(name, 0, resume ? 1 : 0), items_[id]);
  }
  ParentRecord Parent(std::uint32_t id) {
    ParentRecord r{};
    server_->GetFileLogData(id, &r);
    return r;
  }
  // Runs evprobe as user; its output line.
  std::string Probe(const std::string& user, const std::vector<std::string>& args) {
    struct passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return "nouser";
    int out[2];
    if (::pipe(out) != 0) return "pipe";  // NOLINT(android-cloexec-pipe): the probe's stdout and stderr, inheritable
    std::vector<std::string> argv = {BinDir() + "/tvevprobe", std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      ::execv(cargv[0], cargv.data());
      ::_exit(4);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) text = "status " + std::to_string(st);
    return text;
  }
  void Grant(const std::string& user, std::uint32_t rights) {
    std::lock_guard l(rights_m_);
    rights_[user] = rights;
  }
  bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
    for (int waited = 0; waited < tvtest::TimeLimitMs(ms); waited += 20) {
      if (cond()) return true;
      ::usleep(20000);
    }
    return cond();
  }
  std::string FileText(const std::string& path) {
    std::string s;
    ReadWholeFile(path, &s);
    return s;
  }
  static int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::mutex rights_m_;
  std::map<std::string, std::uint32_t> rights_;
  std::map<std::uint32_t, std::uint32_t> items_;
};

// ---- definitions made with the shared codec --------------------------------------

evdef::DefBox Box(int kind, int type, int number, const std::string& name, std::vector<std::string> props) {
  evdef::DefBox b;
  b.kind = kind;
  b.type = type;
  b.number = number;
  b.name = name;
  b.properties = std::move(props);
  return b;
}
evdef::DefLine Line(int number, int from, int to, int op = 0, const std::string& compare = "", int item = 1,
                    int and_rule = 0) {
  evdef::DefLine l;
  l.number = number;
  l.from = from;
  l.to = to;
  l.and_rule = and_rule;
  l.item = op == 0 ? 0 : item;
  l.op = op;
  l.compare = compare;
  return l;
}

// An event box of the stub firing on a trigger file, then actions.
evdef::EventDefinition TriggerThenActions(const std::string& trigger, const std::string& out,
                                          const std::vector<std::pair<int, std::string>>& actions) {
  evdef::EventDefinition d;
  d.retry_count = 0;
  d.boxes.push_back(Box(evdef::kEventBox, 90, 0, "trigger", {"file", "1", trigger}));
  int n = 1;
  for (const auto& a : actions) {
    d.boxes.push_back(Box(evdef::kActionBox, 90, n, "act" + std::to_string(n), {out, std::to_string(a.first)}));
    ++n;
  }
  return d;
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// ---- framing and bad input --------------------------------------------------------------

TEST_F(EvServerTest, BadLengthsAndUnknownCodesAreRefusedAndTheServerStaysUp) {
  struct Case {
    const char* what;
    std::string bytes;
    bool reply;
  };
  auto n = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string header92(92, '\0');
  std::string code99 = header92;
  code99[0] = 99;
  std::string code12 = header92;
  code12[0] = 12;
  const Case cases[] = {
      {"N 0", n(0), true},
      {"N shorter than a header", n(50) + std::string(50, '\0'), true},
      {"N that wraps", n(0xFFFFFFFFu) + header92, true},
      {"N far too long", n(0x7FFFFFFFu) + header92, true},
      {"unknown code 99", n(92) + code99, false},
      {"not a request 12", n(92) + code12, false},
  };
  for (const Case& c : cases) {
    Reply r = Raw(c.bytes, c.reply);
    EXPECT_EQ(r.got, c.reply) << c.what;
    if (c.reply) {
      EXPECT_EQ(r.n, 92u) << c.what;
      EXPECT_EQ(r.code, 0u) << c.what;
      EXPECT_EQ(r.result, kErrMemory) << c.what;
      EXPECT_EQ(r.file_id, 0u) << c.what;
    }
  }
  Reply list = Request(13, 0);
  EXPECT_EQ(list.code, 113u);
  EXPECT_EQ(list.n, 92u);
  std::string trace = FileText(dir_ + kTraceLog);
  EXPECT_EQ(Count(trace, "[SelectFunctionCall]:未定義の要求"), 2);
  EXPECT_EQ(list.file_id, 0u);
}

// Every request writes its own first trace line, with the id or the file
// name it names, whether or not it then succeeds.
TEST_F(EvServerTest, EachRequestWritesItsFirstTraceLine) {
  const std::string box(20, '\0');
  const struct {
    std::uint32_t code, id;
    std::string payload, line;
  } cases[] = {
      {1, 0, Text("Traced"), "定義ファイルを登録します。"},
      {2, 0, RunRecord("Nothing"), "定義ファイルを実行します。"},
      {3, 77, "", "定義ファイル(ID=77)を非アクティブにします。"},
      {4, 77, "", "ID = 77 ファイルを編集中に変更。"},
      {5, 77, "", "ID = 77 ファイル編集中通知"},
      {6, 77, "", "ID = 77 ファイルを編集中から非アクティブに変更。"},
      {7, 77, "", "登録削除要求(定義ファイルID = 77)"},
      {8, 77, "", "再表示データを送信します。"},
      {9, 77, box, "強制遷移要求"},
      {10, 77, box, "即時実行要求"},
      {11, 77, box, "有効無効を変更します。"},
      {13, 0, "", "登録ファイル列挙を送信します。"},
      {14, 77, "", "登録ファイル状態（１件）を送信します。"},
      {15, 0, FileRecord("Nothing", false), "Nothing ファイルを受信します。"},
      {16, 0, FileRecord("Traced", false), "Traced ファイルを送信します。"},
      {17, 0, "", "ログビューワデータを送信します。"},
      {18, 77, Text("Other"), "登録ファイルの名前を変更します。"},
      {19, 0, "", "サービス名の列挙を送信します"},
      {22, 0, "", "イベントログソースの列挙を送信します"},
      {23, 0, "", "セキュリティ情報を送信します。"},
      {50, 0, RunRecord("Nothing"), "定義ファイルを実行します(command)"},
      {51, 77, "", "定義ファイルを非アクティブにします(command)"},
      {102, 77, RunRecord("Nothing"), "定義ファイルを再実行します。"},
  };
  for (const auto& c : cases) {
    const std::string line = "[SelectFunctionCall]:" + c.line + "\r\n";
    const int before = Count(FileText(dir_ + kTraceLog), line);
    Request(c.code, c.id, c.payload, 0, "", c.code != 102);  // a refused restart gets no reply
    EXPECT_TRUE(WaitFor([&] { return Count(FileText(dir_ + kTraceLog), line) == before + 1; })) << c.code;
  }
}

// A request's receive is traced as it goes: its size, the bytes held after
// each receive, its end and its header.
TEST_F(EvServerTest, TheReceiveOfARequestIsTracedStepByStep) {
  const std::size_t before = FileText(dir_ + kTraceLog).size();
  Request(14, 77);
  const std::vector<std::string> lines = {"[RecvThread]:受信サイズ = 92\r\n", "[RecvThread]:実際の受信サイズ = 92\r\n",
                                          "[RecvThread]:受信完了\r\n", "[RecvThread]:Length = 0, データID = 14\r\n"};
  EXPECT_TRUE(WaitFor([&] {
    const std::string t = FileText(dir_ + kTraceLog).substr(before);
    std::size_t at = 0;
    for (const auto& l : lines) {
      at = t.find(l, at);
      if (at == std::string::npos) return false;
    }
    return true;
  })) << FileText(dir_ + kTraceLog).substr(before);
}

// The start names in its trace each product of the suite on the machine
// with its version.
TEST_F(EvServerTest, TheStartTracesTheInstalledProducts) {
  platform::RegKey key;
  ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\EXTRA"), 0u);
  ASSERT_EQ(key.SetString("CurrentVersion", "03.10"), 0u);
  server_->Close();
  StartServer();
  EXPECT_NE(FileText(dir_ + kTraceLog).find("[InstallInformation]:インストール製品 = EXTRA, バージョン = 03.10\r\n"),
            std::string::npos);
}

// The log view traces its read, what it took and what it sent, in order.
TEST_F(EvServerTest, LogViewTracesWhatItReadAndSent) {
  const std::vector<std::string> lines = {"[LogViewerSend]:結果ログの読み込み終了。\r\n",
                                          "[LogViewerSend]:TIME = ", "[LogViewerSend]:dwSize = "};
  const std::size_t before = FileText(dir_ + kTraceLog).size();
  Request(17, 0);
  EXPECT_TRUE(WaitFor([&] {
    const std::string t = FileText(dir_ + kTraceLog).substr(before);
    std::size_t at = 0;
    for (const auto& l : lines) {
      at = t.find(l, at);
      if (at == std::string::npos) return false;
    }
    return true;
  })) << FileText(dir_ + kTraceLog).substr(before);
}

// A plain user names files whose names hold a line end and a line of the
// trace's own form: each is traced as one line, its controls shown, and no
// line of the trace is his.
TEST_F(EvServerTest, AFileNameNeverForgesATraceLine) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "the test user is missing";
  const std::string forged = "2001/01/01 00:00:00.000 [00000001] [FileDataRecv]:forged";
  const std::string name = "x\r\n" + forged;
  const int rc = tvtest::RunAs("tavouser", [&]() -> int {
    for (std::uint32_t code : {15u, 16u}) {
      if (!Request(code, 0, FileRecord(name, false), 0, "tavouser").got) return int(code);
    }
    return 0;
  });
  ASSERT_EQ(rc, 0) << "request without a reply";
  const std::string shown = "x^M^J" + forged;
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(dir_ + kTraceLog), shown) == 2; })) << FileText(dir_ + kTraceLog);
  EXPECT_EQ(Count(FileText(dir_ + kTraceLog), "\n" + forged), 0) << "a forged line in the trace";
}

// A plain user's program on a port an event manager client is pointed at:
// the socket library refuses it before any request leaves, and the server
// takes nothing it captured or relays.
TEST_F(EvServerTest, SquatterOnAPortGetsNothingTheServerWouldTake) {
  tvtest::ExpectSquattersLearnNothing("tavouser", port_, [](std::uint16_t port) {
    tvevsocket::Handle c = 0;
    EXPECT_EQ(tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port), tvevsocket::kSockNoConnection);
    EXPECT_EQ(c, 0u);
  });
  EXPECT_EQ(Request(13, 0).code, 113u);
}

long ResidentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A user without any right opens twenty connections that each announce a
// request of 16 MiB, and eighty more that never show a credential: the
// server holds nothing for what was only announced, and still serves
// another user at once.
TEST_F(EvServerTest, AnnouncedLengthsTakeNoMemoryAndOneUsersConnectionsLeaveRoomForOthers) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "the test user is missing";
  const long before = ResidentKb();
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const std::uint16_t port = port_;
  std::thread flood([&] {
    tvtest::RunAs("tavouser", [&] {
      std::vector<tvevsocket::Handle> held;
      std::vector<platform::Socket> silent;
      for (int i = 0; i < 20; ++i) {
        tvevsocket::Handle c = 0;
        if (tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port) != 0) continue;
        std::string msg(4 + kHeaderSize, '\0');
        const std::uint32_t n = 16u << 20;
        std::memcpy(msg.data(), &n, 4);
        msg[4] = 15;  // store: the largest request there is
        tvevsocket::TavoEvtSockSend(c, msg.data(), std::uint32_t(msg.size()));
        held.push_back(c);
      }
      for (int i = 0; i < 80; ++i) {
        platform::Socket sock;
        platform::ConnectOptions o;
        o.retry = platform::RetrySettings{0, 0, 0, 0};
        if (platform::ConnectTcp(std::string("127.0.0.1"), port, o, &sock) == 0) silent.push_back(std::move(sock));
      }
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(hold[0], &c, 1);
      for (auto h : held) tvevsocket::TavoEvtSockClose(h);
      return 0;
    });
  });
  char c = 0;
  pollfd pf{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 60000), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::usleep(500000);  // the server has read what came
  const long during = ResidentKb();
  Reply list = Request(13, 0);
  (void)!::write(hold[1], "x", 1);
  flood.join();
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
  EXPECT_LT(during - before, 32 * 1024) << "the server allocated what the peers announced";
  EXPECT_EQ(list.code, 113u) << "the root user was kept out";
}

// Every request with a payload too short for it, or naming no definition,
// gets an error reply of 96 bytes; the server goes on serving.
TEST_F(EvServerTest, RequestsWithShortPayloadsOrUnknownIdsAreRefused) {
  for (std::uint32_t code : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 10u, 11u, 14u, 15u, 16u, 18u, 50u, 51u}) {
    Reply r = Request(code, 4711, "");
    EXPECT_TRUE(r.got) << code;
    EXPECT_EQ(r.n, 92u) << code;
    EXPECT_EQ(r.code, 0u) << code;
    EXPECT_NE(r.result, 0u) << code;
  }
  EXPECT_EQ(Request(6, 4711).code, 106u);  // a release always answers 106
  EXPECT_EQ(Request(13, 0).code, 113u);
}

TEST_F(EvServerTest, NamesAndPlainFilesThatCouldEscapeTheFolderAreRefused) {
  EXPECT_EQ(Request(1, 0, Text("a;b")).result, kErrName);
  EXPECT_EQ(Request(1, 0, Text(std::string(300, 'x'))).result, kErrName);
  // ";" as the second byte of a double-byte character is part of the name.
  EXPECT_EQ(Request(1, 0, Text("\x81;def")).code, 101u);
  std::uint32_t id = Register("def");
  EXPECT_EQ(Request(6, id, "", 2).code, 106u);
  const char* bad[] = {"tvevsvc.ini",       "../tvevsvc.ini", "libtvevstub.so", "000000002_001.tmp/x",
                       "000000099_001.tmp", "a..b",           "/etc/passwd"};
  for (const char* name : bad) {
    Reply r = Store(name, "data", 0, true);
    EXPECT_EQ(r.code, 0u) << name;
    EXPECT_EQ(r.result, kErrName) << name;
  }
  char good[32];
  std::snprintf(good, sizeof good, "%09u_001.tmp", id);
  Reply r = Store(good, "box data", 0, true);
  EXPECT_EQ(r.code, 115u);
  EXPECT_EQ(FileText(server_->def_dir() + good), "box data");
  // Nothing reached the installation folder.
  EXPECT_EQ(FileText(dir_ + "tvevsvc.ini").find("data"), std::string::npos);
  EXPECT_NE(server_->def_dir(), dir_);
  Reply f = Request(16, 0, FileRecord(good, true));
  EXPECT_EQ(f.code, 116u);
  EXPECT_EQ(f.payload, std::string("box data") + '\0');
}

// Without a setting a definition's per-box data files take at most 64 MiB:
// four of the largest (16 MiB) fit, a fifth is refused and is not kept;
// one that replaces a kept file still fits.
TEST_F(EvServerTest, PerBoxDataFilesStopAtTheDefaultRoomOfTheirDefinition) {
  const std::uint32_t id = Register("def");
  EXPECT_EQ(Request(6, id, "", 2).code, 106u);
  const std::string largest(kMaxMessage - kHeaderSize - 1, 'x');
  auto name = [&](int box) {
    char n[32];
    std::snprintf(n, sizeof n, "%09u_%03d.tmp", id, box);
    return std::string(n);
  };
  for (int box = 0; box < 4; ++box) ASSERT_EQ(Store(name(box), largest, 0, true).code, 115u) << box;
  Reply r = Store(name(4), largest, 0, true);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.result, kErrFile);
  struct stat st {};
  EXPECT_NE(::stat((server_->def_dir() + name(4)).c_str(), &st), 0) << "the refused file was kept";
  EXPECT_EQ(Store(name(3), largest, 0, true).code, 115u);
  EXPECT_EQ(Store(name(5), "", 0, true).result, kErrFile) << "even an empty file takes room";
}

// ---- registry requests --------------------------------------------------------------------

TEST_F(EvServerTest, RegisterListRenameAndDelete) {
  std::uint32_t a = Register("Def1");
  EXPECT_EQ(Parent(a).state, std::uint32_t(kEdit));
  EXPECT_EQ(Request(6, a, "", 3).code, 106u);
  EXPECT_EQ(Parent(a).state, std::uint32_t(kNoActive));
  EXPECT_EQ(Request(1, 0, Text("DEF1")).result, kErrDuplicate);
  std::uint32_t b = Register("Def2");
  EXPECT_EQ(b, a + 1);
  Request(6, b, "", 3);
  Reply list = Request(13, 0);
  ASSERT_EQ(list.code, 113u);
  EXPECT_EQ(list.file_id, 2u);
  ASSERT_EQ(list.payload.size(), 2 * sizeof(DefRecord));
  DefRecord d;
  std::memcpy(&d, list.payload.data() + sizeof d, sizeof d);
  EXPECT_STREQ(d.name, "Def2");
  EXPECT_EQ(d.file_id, b);
  // Renames: to itself (no change), to another's name (refused, also in
  // another case), to a new one.
  EXPECT_EQ(Request(18, a, Text("Def1")).code, 118u);
  Reply dup = Request(18, a, Text("def2"));
  EXPECT_EQ(dup.result, kErrDuplicate);
  EXPECT_EQ(dup.file_id, b);
  EXPECT_EQ(Request(18, a, Text("Renamed")).code, 118u);
  EXPECT_STREQ(Parent(a).name, "Renamed");
  Reply one = Request(14, a);
  ASSERT_EQ(one.code, 114u);
  // Delete both; the parent log goes with the last one.
  EXPECT_EQ(Request(7, a).code, 107u);
  EXPECT_EQ(Request(14, a).result, kErrNoDef);
  EXPECT_EQ(Request(7, b).code, 107u);
  EXPECT_NE(::access((server_->log_dir() + kParentLog).c_str(), F_OK), 0);
  EXPECT_EQ(Request(7, b).result, kErrNoDef);
}

// ---- the parent log ------------------------------------------------------------------------

std::vector<std::string> ListedNames(const std::string& payload) {
  std::vector<std::string> names;
  for (std::size_t off = 0; off + sizeof(DefRecord) <= payload.size(); off += sizeof(DefRecord)) {
    DefRecord d;
    std::memcpy(&d, payload.data() + off, sizeof d);
    names.emplace_back(d.name, strnlen(d.name, sizeof d.name));
  }
  return names;
}

// A registration that meets a full disk fails whole: the file keeps every
// earlier registration and no part of the new one, so later ones list well.
TEST_F(EvServerTest, ADiskFullMomentLeavesNoPartOfARecord) {
  Request(6, Register("First"), "", 3);
  Request(6, Register("Second"), "", 3);
  const std::string path = server_->log_dir() + kParentLog;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{}, full{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  full = old;
  full.rlim_cur = rlim_t(st.st_size) + 100;  // room for a part of one more record
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  Reply refused = Request(1, 0, Text("Third"));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(refused.code, 0u);
  EXPECT_EQ(refused.result, kErrFile);
  Request(6, Register("Fourth"), "", 3);
  Reply list = Request(13, 0);
  ASSERT_EQ(list.code, 113u);
  EXPECT_EQ(ListedNames(list.payload), (std::vector<std::string>{"First", "Second", "Fourth"}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(3 * sizeof(ParentRecord)));
}

// A parent log damaged outside the server (a record of garbage, a record
// cut at the end) is reported and kept aside; the whole records are served
// and the cut one's name is free again.
TEST_F(EvServerTest, ADamagedParentLogIsReportedKeptAsideAndTheRestRead) {
  server_->Close();
  server_.reset();
  auto record = [](const char* name, std::uint32_t id) {
    ParentRecord r{};
    std::strcpy(r.name, name);
    std::strcpy(r.reg_user, "root");
    r.id = id;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
  };
  const std::string damaged = record("Kept1", 1) + std::string(sizeof(ParentRecord), '\xff') + record("Kept2", 3) +
                              record("Cut", 4).substr(0, 200);
  const std::string path = dir_ + kParentLog;
  std::ofstream(path, std::ios::binary) << damaged;
  // The whole ones have their content; a registration without any is
  // a cut one and goes at the start.
  for (const char* def : {"EVDEF/00000001.tvev", "EVDEF/00000003.tvev"}) std::ofstream(dir_ + def) << "content";
  StartServer();
  Reply list = Request(13, 0);
  ASSERT_EQ(list.code, 113u);
  EXPECT_EQ(ListedNames(list.payload), (std::vector<std::string>{"Kept1", "Kept2"}));
  EXPECT_EQ(FileText(path + ".brkn"), damaged) << "the damaged file was not kept aside";
  EXPECT_EQ(FileText(path).size(), 2 * sizeof(ParentRecord));
  EXPECT_NE(FileText(dir_ + kTraceLog).find("[ParrentLogRead]"), std::string::npos);
  EXPECT_EQ(Request(1, 0, Text("Cut")).code, 101u) << "the cut registration still holds its name";
}

// What operations cut by a crash leave is removed at the next start: a
// registration that never got content (its record without size and time,
// no definition file), files and saved states of ids no longer registered
// (a deletion cut after its record went), temporaries of a write cut
// before its rename. A record that had content stays, and its fetch
// answers with the error; other files of the folder stay.
TEST_F(EvServerTest, AStartRemovesWhatCutOperationsLeft) {
  std::uint32_t whole = Define("Whole", TriggerThenActions(tmp() + "/go", tmp() + "/out", {{0, ""}}));
  ASSERT_EQ(whole, 1u);
  server_->Close();
  server_.reset();
  auto record = [](const char* name, std::uint32_t id, std::uint32_t state, std::uint32_t size) {
    ParentRecord r{};
    std::strcpy(r.name, name);
    std::strcpy(r.reg_user, "root");
    r.id = id;
    r.state = state;
    r.size = size;
    r.time = size ? 1700000000 : 0;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
  };
  {
    std::ofstream parents(dir_ + kParentLog, std::ios::binary | std::ios::app);
    parents << record("Stub", 2, kEdit, 0) << record("Unanswered", 3, kNoActive, 0)
            << record("HadContent", 4, kNoActive, 10) << record("StoredUnrecorded", 5, kEdit, 0);
  }
  const std::string defs = dir_ + "EVDEF/";
  std::ofstream(defs + "00000005.tvev") << "stored";
  const std::vector<std::string> kept = {"00000001.tvev", "000000001_001.tmp", "00000005.tvev", "notes.txt",
                                         "000000001_001.tmp.new~x"};
  const std::vector<std::string> gone = {"00000009.tvev", "000000009_001.tmp", "000000009_long name.tmp",
                                         "00000001.tvev.new~", "000000001_002.tmp.new~"};
  for (const auto& n : kept)
    if (::access((defs + n).c_str(), F_OK) != 0) std::ofstream(defs + n) << "x";
  for (const auto& n : gone) std::ofstream(defs + n) << "x";
  {
    StateRecord mine{}, orphan{};
    mine.f[0] = 1;
    mine.f[2] = kHeaderType;
    orphan.f[0] = 9;
    orphan.f[2] = kHeaderType;
    std::ofstream states(dir_ + kStateLog, std::ios::binary | std::ios::trunc);
    states.write(reinterpret_cast<const char*>(&mine), sizeof mine);
    states.write(reinterpret_cast<const char*>(&orphan), sizeof orphan);
    states.write(reinterpret_cast<const char*>(&mine), sizeof mine);
  }
  StartServer();
  Reply list = Request(13, 0);
  ASSERT_EQ(list.code, 113u);
  EXPECT_EQ(ListedNames(list.payload), (std::vector<std::string>{"Whole", "HadContent", "StoredUnrecorded"}));
  for (const auto& n : kept) EXPECT_EQ(::access((defs + n).c_str(), F_OK), 0) << n << " was removed";
  for (const auto& n : gone) EXPECT_NE(::access((defs + n).c_str(), F_OK), 0) << n << " was left";
  EXPECT_EQ(FileText(dir_ + kStateLog).size(), 2 * sizeof(StateRecord));
  Reply missing = Request(16, 0, FileRecord("HadContent", false));
  EXPECT_TRUE(missing.got);
  EXPECT_EQ(missing.code, 0u);
  EXPECT_EQ(missing.result, kErrFile);
  Reply stored = Request(16, 0, FileRecord("StoredUnrecorded", false));
  EXPECT_EQ(stored.code, 116u);
  EXPECT_EQ(stored.payload, std::string("stored") + '\0');
  EXPECT_EQ(Request(1, 0, Text("Stub")).code, 101u) << "the cut registration still holds its name";
}

TEST_F(EvServerTest, IdsSkipThoseInUseAndWrapAfterTheLast) {
  // Next id 999999999: it is used and the next one is 1, which is taken,
  // so 2 follows.
  std::uint32_t first = Register("one");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(Store("one", "G00000000;7.0\n", 0).code, 115u);
  server_->Close();
  server_.reset();

  {
    std::string ini = FileText(dir_ + "tvevsvc.ini");
    std::size_t p = ini.find("FILEID=");
    ini.replace(p, ini.find('\n', p) - p, "FILEID=999999999");
    std::ofstream(dir_ + "tvevsvc.ini") << ini;
  }
  StartServer();
  EXPECT_EQ(Register("two"), 999999999u);
  EXPECT_EQ(Register("three"), 2u);
}

// The registry holds 256 definitions. One more is refused with 0x80000030
// in an answer (every other request is still answered), and a deletion
// makes room for exactly one again. The first 255 come from an earlier
// start, as after a restart.
TEST_F(EvServerTest, AFullRegistryRefusesRegistrationsUntilADeletionMakesRoom) {
  server_->Close();
  server_.reset();
  {
    std::ofstream parents(dir_ + kParentLog, std::ios::binary | std::ios::trunc);
    for (std::uint32_t id = 1; id <= 255; ++id) {
      ParentRecord r{};
      std::snprintf(r.name, sizeof r.name, "kept%u", id);
      std::strcpy(r.reg_user, "root");
      r.id = id;
      r.state = kNoActive;
      r.size = 8;
      r.time = 1700000000;
      parents.write(reinterpret_cast<const char*>(&r), sizeof r);
      char file[32];
      std::snprintf(file, sizeof file, "EVDEF/%08x.tvev", id);
      std::ofstream(dir_ + file) << "content";
    }
  }
  StartServer();
  const std::uint32_t last = Register("last");
  EXPECT_EQ(last, 256u);
  EXPECT_EQ(Request(6, last, "", 3).code, 106u);
  const Reply refused = Request(1, 0, Text("beyond"));
  EXPECT_TRUE(refused.got) << "the refusal is an answer";
  EXPECT_EQ(refused.code, 0u);
  EXPECT_EQ(refused.result, kErrFull);
  Reply list = Request(13, 0);
  ASSERT_EQ(list.code, 113u);
  EXPECT_EQ(list.file_id, 256u);
  EXPECT_EQ(Request(7, 17).code, 107u);
  const Reply again = Request(1, 0, Text("beyond"));
  EXPECT_EQ(again.code, 101u) << std::hex << again.result;
  EXPECT_EQ(again.file_id, 257u);
  EXPECT_EQ(Request(6, again.file_id, "", 3).code, 106u);
  EXPECT_EQ(Request(1, 0, Text("one more")).result, kErrFull);
  list = Request(13, 0);
  ASSERT_EQ(list.code, 113u);
  EXPECT_EQ(list.file_id, 256u);
}

// ---- rights ------------------------------------------------------------------------------------

TEST_F(EvServerTest, PlainUsersWithoutRightsReadAndChangeNothing) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "the test user tavouser is missing";
  std::uint32_t id = Register("secret");
  Request(6, id, "", 2);
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"13", "0", "0", "tavouser"}},
      {{"14", std::to_string(id), "0", "tavouser"}},
      {{"16", "0", "0", "tavouser", "secret", "0"}},
      {{"17", "0", "0", "tavouser"}},
      {{"7", std::to_string(id), "0", "tavouser"}},
      {{"18", std::to_string(id), "0", "tavouser", "mine"}},
      {{"1", "0", "0", "tavouser", "new"}},
      {{"4", std::to_string(id), "0", "tavouser"}},
      {{"2", "0", "2", "tavouser", "secret"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Probe("tavouser", c.args), "0 80000041 " + c.args[1]) << c.args[0];
  // A header naming another user than the connection's counts for nothing.
  Grant("tavoadmin", 0x103);
  EXPECT_EQ(Probe("tavouser", {"13", "0", "0", "tavoadmin"}), "0 80000041 0");
  // Request 23 tells the user's own rights.
  Grant("tavouser", 0x3);
  EXPECT_EQ(Probe("tavouser", {"23", "0", "0", "tavouser"}), "123 00000000 3");
  EXPECT_EQ(Probe("tavouser", {"13", "0", "0", "tavouser"}), "113 00000000 1");
  EXPECT_STREQ(Parent(id).name, "secret");
}

// A definition belongs to the user who last stored it: another user with
// the right may look at it but neither store over it, run, restart, stop,
// edit, rename nor delete it; an administrator may.
TEST_F(EvServerTest, OnlyItsOwnerOrAnAdministratorChangesADefinition) {
  TV_REQUIRE(::getpwnam("tavoadmin") != nullptr && ::getpwnam("tavouser") != nullptr) << "test users missing";
  Grant("tavoadmin", 0x103);
  Grant("tavouser", 0x103);
  std::string reg = Probe("tavoadmin", {"1", "0", "0", "tavoadmin", "Theirs"});
  ASSERT_EQ(reg.substr(0, 4), "101 ");
  const std::string id = reg.substr(reg.rfind(' ') + 1);
  ASSERT_TRUE(WaitFor([&] { return Parent(std::stoul(id)).state == kEdit; }));
  ASSERT_EQ(Probe("tavoadmin", {"6", id, "3", "tavoadmin"}), "106 00000000 " + id);
  const std::vector<std::string> refused[] = {
      {"15", "0", "3", "tavouser", "Theirs", "0"},  // store over it
      {"2", "0", "3", "tavouser", "Theirs"},        // run
      {"50", id, "3", "tavouser", "Theirs"},        // run, command form
      {"3", id, "0", "tavouser"},                   // stop
      {"4", id, "0", "tavouser"},                   // take the lock
      {"6", id, "0", "tavouser"},                   // release it
      {"18", id, "0", "tavouser", "Mine"},          // rename
      {"11", id, "0", "tavouser"},                  // make a box invalid
      {"7", id, "0", "tavouser"},                   // delete
  };
  for (const auto& a : refused) {
    const std::string want_id = a[0] == "15" ? id : (a[0] == "11" ? "0" : a[1]);
    EXPECT_EQ(Probe("tavouser", a), "0 80000041 " + want_id) << a[0];
  }
  EXPECT_EQ(Probe("tavouser", {"102", id, "3", "tavouser", "Theirs"}), "none");
  EXPECT_EQ(Parent(std::stoul(id)).state, std::uint32_t(kNoActive)) << "restarted by another user";
  EXPECT_EQ(Probe("tavouser", {"14", id, "0", "tavouser"}), "114 00000000 " + id) << "reading stays open";
  EXPECT_EQ(Probe("tavoadmin", {"18", id, "0", "tavoadmin", "Renamed"}), "118 00000000 " + id);
}

// While an administrator edits a user's definition, even its owner waits.
TEST_F(EvServerTest, AnEditLockKeepsTheOwnerOffUntilReleased) {
  TV_REQUIRE(::getpwnam("tavoadmin") != nullptr && ::getpwnam("tavouser") != nullptr) << "test users missing";
  Grant("tavoadmin", 0x103);
  Grant("tavouser", 0x103);
  std::string reg = Probe("tavouser", {"1", "0", "0", "tavouser", "Locked"});
  ASSERT_EQ(reg.substr(0, 4), "101 ");
  const std::string id = reg.substr(reg.rfind(' ') + 1);
  ASSERT_TRUE(WaitFor([&] { return Parent(std::stoul(id)).state == kEdit; }));
  ASSERT_EQ(Probe("tavouser", {"6", id, "0", "tavouser"}), "106 00000000 " + id);
  ASSERT_EQ(Probe("tavoadmin", {"4", id, "0", "tavoadmin"}), "104 00000000 " + id);
  const std::vector<std::string> owner[] = {
      {"4", id, "0", "tavouser"},                   // take the lock
      {"6", id, "0", "tavouser"},                   // release it
      {"18", id, "0", "tavouser", "Other"},         // rename
      {"7", id, "0", "tavouser"},                   // delete
      {"15", "0", "0", "tavouser", "Locked", "0"},  // store
      {"2", "0", "1", "tavouser", "Locked"},        // run
  };
  for (const auto& a : owner) EXPECT_EQ(Probe("tavouser", a), "0 80000036 " + (a[0] == "15" ? id : a[1])) << a[0];
  EXPECT_EQ(Probe("tavoadmin", {"6", id, "0", "tavoadmin"}), "106 00000000 " + id);
  EXPECT_EQ(Parent(std::stoul(id)).state, std::uint32_t(kNoActive));
  EXPECT_EQ(Probe("tavouser", {"18", id, "0", "tavouser", "Other"}), "118 00000000 " + id);
}

// Ending an edit traces which way it went: with its lock, or without one.
TEST_F(EvServerTest, EndingAnEditTracesWhetherALockWasHeld) {
  const std::uint32_t id = Register("Twice");
  const struct {
    std::vector<std::string> lines;
  } cases[] = {
      {{"[FileEditEnd]:ParrentLogReWrite 非アクティブ\r\n", "[FileEditEnd]:編集中から非アクティブに変更\r\n"}},
      {{"[FileEditEnd]:編集中ファイルがない\r\n", "[FileEditEnd]:ParrentLogReWrite 非アクティブ1\r\n"}},
  };
  for (const auto& c : cases) {
    const std::size_t before = FileText(dir_ + kTraceLog).size();
    EXPECT_EQ(Request(6, id, "", 3).code, 106u);
    EXPECT_TRUE(WaitFor([&] {
      const std::string t = FileText(dir_ + kTraceLog).substr(before);
      std::size_t at = 0;
      for (const auto& l : c.lines) {
        at = t.find(l, at);
        if (at == std::string::npos) return false;
      }
      return true;
    })) << FileText(dir_ + kTraceLog).substr(before);
  }
  EXPECT_EQ(Parent(id).state, std::uint32_t(kNoActive));
}

// The operation log names only state changes that happened: ending the
// edit of a registered definition is logged, of an unknown number not.
TEST_F(EvServerTest, EndingAnEditIsLoggedOnlyForARegisteredDefinition) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "test users missing";
  {
    // The operation log on, in a folder of this test; read at the start.
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TVOPSVC\\INITINFO"), 0u);
    ASSERT_EQ(key.SetDword("SoxTrace", 1), 0u);
    ASSERT_EQ(key.SetString("SoxLogPath", tmp() + "/sox/"), 0u);
  }
  server_->Close();
  StartServer();
  Grant("tavouser", 0x103);
  // The reply goes out before the entry is written; a request is done
  // once the server has closed its connection, which it does only after
  // the client closed its side.
  std::size_t requests = 0;
  auto done = [&] {
    ++requests;
    return WaitFor([&] { return std::size_t(Count(FileText(dir_ + kTraceLog), "をクローズします。")) >= requests; });
  };
  std::string reg = Probe("tavouser", {"1", "0", "0", "tavouser", "Logged"});
  ASSERT_EQ(reg.substr(0, 4), "101 ");
  ASSERT_TRUE(done());
  const std::string id = reg.substr(reg.rfind(' ') + 1);
  ASSERT_EQ(Parent(std::stoul(id)).state, std::uint32_t(kEdit));
  auto entries = [this] {
    char path[261] = {};
    if (TvAuditGetFileState("E", path, nullptr, nullptr) == 0) return std::size_t(0);
    const std::string text = FileText(path), action = "定義ファイル状態変更(停止)";
    std::size_t n = 0;
    for (std::size_t at = text.find(action); at != std::string::npos; at = text.find(action, at + 1)) ++n;
    return n;
  };
  const struct {
    std::string id;
    std::size_t logged;
  } kCases[] = {{id, 1}, {"777777", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    const std::size_t before = entries();
    ASSERT_EQ(Probe("tavouser", {"6", c.id, "0", "tavouser"}), "106 00000000 " + c.id);
    ASSERT_TRUE(done());
    EXPECT_EQ(entries() - before, c.logged);
  }
}

class EvServerShortLockTest : public EvServerTest {
  std::string ExtraIni() override { return "[EDITLOCK]\nTIMEOUT=1\n"; }
};

TEST_F(EvServerShortLockTest, ALockWithoutKeepAlivesExpires) {
  std::uint32_t id = Register("Lost");
  EXPECT_EQ(Parent(id).state, std::uint32_t(kEdit));
  // The client is gone: no keep-alive arrives.
  EXPECT_TRUE(WaitFor([&] { return Parent(id).state == kNoActive; }, 10000));
  EXPECT_EQ(Request(4, id).code, 104u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Request(5, id).code, 105u);
    ::usleep(400000);
  }
  EXPECT_EQ(Parent(id).state, std::uint32_t(kEdit));  // kept alive
}

// ---- folder settings -----------------------------------------------------------------------

// The log and definition folders named in Japanese, as the settings file
// holds them (CP932), made under the names the system gives them.
class EvServerJapaneseFoldersTest : public EvServerTest {
 protected:
  std::string Base() const { return platform::Cp932FromSystem(dir_); }
  std::string ExtraIni() override {
    for (const char* name : {"イベントログ", "定義ファイル"})
      EXPECT_EQ(::mkdir(platform::SystemPath(Base() + name).c_str(), 0700), 0) << name;
    return "[LOGPATH]\nDATALOG=" + Base() + "イベントログ\n[OUTPATH]\nOUTLOG=" + Base() + "定義ファイル\n";
  }
};

// The server takes both folders, keeps its logs and definitions there over a
// restart, and traces them in CP932 like the rest of its trace.
TEST_F(EvServerJapaneseFoldersTest, AreTakenKeptOverARestartAndTracedInCp932) {
  const std::string logs = platform::SystemPath(Base() + "イベントログ") + "/";
  const std::string defs = platform::SystemPath(Base() + "定義ファイル") + "/";
  EXPECT_EQ(server_->log_dir(), logs);
  EXPECT_EQ(server_->def_dir(), defs);
  std::uint32_t id = Register("Def1");
  ASSERT_EQ(Store("Def1", "G00000000;7.0\n", 0).code, 115u);
  Request(6, id, "", 3);
  EXPECT_EQ(::access((logs + kParentLog).c_str(), F_OK), 0);
  EXPECT_EQ(server_->DefinitionPath(id).rfind(defs, 0), 0u);
  EXPECT_EQ(::access(server_->DefinitionPath(id).c_str(), F_OK), 0);
  server_->Close();
  StartServer();
  EXPECT_EQ(server_->log_dir(), logs);
  EXPECT_EQ(server_->def_dir(), defs);
  Reply list = Request(13, 0);
  ASSERT_EQ(list.code, 113u);
  EXPECT_EQ(ListedNames(list.payload), std::vector<std::string>{"Def1"});
  const std::string trace = FileText(logs + kTraceLog);
  EXPECT_NE(trace.find("[lsnopenproc]:ログパス = " + Base() + "イベントログ/\r\n"), std::string::npos);
  EXPECT_NE(trace.find("[lsnopenproc]:TVEVログパス = " + Base() + "定義ファイル/\r\n"), std::string::npos);
}

// ---- file transfer --------------------------------------------------------------------------

TEST_F(EvServerTest, StoreChecksTheVersionAndConvertsVersion6) {
  std::uint32_t id = Register("v");
  std::string v10 = "G00000000;10.0\n";
  EXPECT_EQ(Store("v", v10, 1).result, kErrVersion);
  // An action box of a header and 23 property lines, then a line record:
  // the box gets ";0" as its 24th property, the line record stays whole.
  std::string body;
  for (int i = 0; i < 23; ++i) body += ";" + std::to_string(i) + "\n";
  const std::string line = "L99990002;0;0;;0\n;0\n;1\n;1\n;0\n;0\n;\n";
  std::string v6 = "G00000000;6.0\nA00990001;0;0;x;0;1\n" + body + line;
  Reply r = Store("v", v6, 2);
  ASSERT_EQ(r.code, 115u);
  std::string stored = FileText(server_->DefinitionPath(id));
  EXPECT_EQ(stored, "G00000000;7.0\nA00990001;0;0;x;0;1\n" + body + ";0\n" + line);
  Reply f = Request(16, 0, FileRecord("v", false));
  EXPECT_EQ(f.code, 116u);
  EXPECT_EQ(f.length, 0u);
  EXPECT_EQ(f.payload, stored + '\0');
  // A store cut off in the middle keeps the old file.
  tvevsocket::Handle c = 0;
  ASSERT_EQ(tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port_), 0u);
  MsgHeader h{};
  h.code = 15;
  std::string msg(4, '\0');
  std::uint32_t n = kHeaderSize + 264;
  std::memcpy(msg.data(), &n, 4);
  msg.append(reinterpret_cast<const char*>(&h), sizeof h);
  msg += FileRecord("v", false);
  tvevsocket::TavoEvtSockSend(c, msg.data(), std::uint32_t(msg.size()));
  Reply go;
  ASSERT_TRUE(ReadMessage(c, &go));
  std::uint32_t bn = 5000;
  tvevsocket::TavoEvtSockSend(c, &bn, 4);
  tvevsocket::TavoEvtSockSend(c, std::string(100, 'y').data(), 100);
  tvevsocket::TavoEvtSockClose(c);
  ::usleep(300000);
  EXPECT_EQ(FileText(server_->DefinitionPath(id)), stored);
}

// Version-6 texts: every action box of the old numbering gets ";0" as the
// 25th line of its record (after its header and 23 property lines); a
// text that ends inside such a record only has its version changed.
TEST(ConvertVersion6Test, EachOldActionBoxGetsItsNewPropertyAfterItsFirst24Lines) {
  auto props = [](int n, const std::string& eol = "\n") {
    std::string out;
    for (int i = 0; i < n; ++i) out += ";p" + std::to_string(i) + eol;
    return out;
  };
  const std::string head = "G00000000;6.0\n", head7 = "G00000000;7.0\n";
  const std::string box = "A00990001;0;0;a;0;1\n", box2 = "A00990002;0;0;b;0;1\n";
  const std::string line = "L99990003;0;0;;0\n;0\n;1\n;1\n;0\n;0\n;\n";
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"a box, then a line", head + box + props(23) + line, head7 + box + props(23) + ";0\n" + line},
      {"a box at the end", head + box + props(23), head7 + box + props(23) + ";0\n"},
      {"a longer box", head + box + props(30), head7 + box + props(23) + ";0\n" + props(30).substr(props(23).size())},
      {"two boxes", head + box + props(23) + box2 + props(23) + line,
       head7 + box + props(23) + ";0\n" + box2 + props(23) + ";0\n" + line},
      {"carriage returns", head + "A00990001;0;0;a;0;1\r\n" + props(23, "\r\n") + line,
       head7 + "A00990001;0;0;a;0;1\r\n" + props(23, "\r\n") + ";0\n" + line},
      {"other boxes", head + "A01990001;0;0;a;0;1\n" + props(23) + "E00990002;0\n" + props(23),
       head7 + "A01990001;0;0;a;0;1\n" + props(23) + "E00990002;0\n" + props(23)},
      {"A00 inside a line", head + ";xA00\n" + props(23), head7 + ";xA00\n" + props(23)},
      {"the text ends inside", head + box + props(22), head7 + box + props(22)},
      {"a NUL inside", head + box + props(5) + std::string(1, '\0') + props(20),
       head7 + box + props(5) + std::string(1, '\0') + props(20)},
      {"an end mark inside", head + box + props(5) + "\x1a" + props(20), head7 + box + props(5) + "\x1a" + props(20)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertVersion6(c.in), c.out) << c.name;
    if (c.in.size() != c.out.size()) {
      EXPECT_EQ(c.out.size() % 3, c.in.size() % 3) << c.name;
    }
  }
}

// ---- the running engine -------------------------------------------------------------------------

// A run whose item count the table cannot hold fails as a damaged
// definition does: refused with 0x80000003 and traced, nothing runs.
TEST_F(EvServerTest, ARunOfAnItemCountOutOfRangeFailsAsADamagedLoad) {
  std::string trigger = tmp() + "/go", out = tmp() + "/out";
  auto def = TriggerThenActions(trigger, out, {{5, ""}});
  def.lines.push_back(Line(2, 0, 1));
  std::uint32_t id = Define("counted", def);
  for (std::uint32_t n : {0u, 10000u}) {
    SCOPED_TRACE(n);
    const std::size_t before = FileText(dir_ + kTraceLog).size();
    Reply r = Request(2, 0, RunRecord("counted", 0, 0), n);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.result, kErrDamaged);
    EXPECT_NE(FileText(dir_ + kTraceLog).substr(before).find("[RunningThread]:ファイルの解析に失敗しました。\r\n"),
              std::string::npos);
    EXPECT_NE(Parent(id).state, std::uint32_t(kActiveRun));
  }
  Reply run = Run("counted", id);
  EXPECT_EQ(run.code, 102u) << std::hex << run.result;
}

TEST_F(EvServerTest, AnEventRunsItsActionsAndTheLogsReadBack) {
  std::string trigger = tmp() + "/go", out = tmp() + "/out";
  auto def = TriggerThenActions(trigger, out, {{5, ""}});
  def.lines.push_back(Line(2, 0, 1));
  std::uint32_t id = Define("chain", def);
  Reply run = Run("chain", id);
  EXPECT_EQ(run.code, 102u);
  EXPECT_EQ(run.file_id, id);
  EXPECT_EQ(Parent(id).state, std::uint32_t(kActiveRun));
  EXPECT_EQ(Run("chain", id).result, kErrRunning);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(WaitFor([&] { return ::access(trigger.c_str(), F_OK) != 0; }));
    Touch(trigger);
    ASSERT_TRUE(WaitFor([&] { return Count(FileText(out), "\n") == k; })) << k;
  }
  EXPECT_EQ(FileText(out), std::to_string(id) + ":1\n" + std::to_string(id) + ":1\n" + std::to_string(id) + ":1\n");
  // Box states: two boxes and the line (which shows no count).
  Reply st = Request(8, id);
  ASSERT_EQ(st.code, 108u);
  EXPECT_EQ(st.length, 40u);
  // Result log: the start line, then an event and an action per run.
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(server_->log_dir() + kResultLog), ";ACT;") == 3; }));
  std::string log = FileText(server_->log_dir() + kResultLog);
  EXPECT_EQ(Count(log, ";EVT;0;" + std::to_string(id) + ";0;"), 3);
  EXPECT_EQ(Count(log, ";ACT;5;" + std::to_string(id) + ";1;"), 3);
  Reply view = Request(17, 3600);
  EXPECT_EQ(view.code, 117u);
  EXPECT_EQ(view.file_id, 7u);
  EXPECT_EQ(view.payload.back(), '\0');
  EXPECT_EQ(Request(3, id).code, 103u);
  EXPECT_EQ(Parent(id).state, std::uint32_t(kNoActive));
  EXPECT_EQ(Request(3, id).result, kErrNotRunning);
  // The end of the run traces what it did with the waiting box, the line
  // and the box threads.
  const std::string trace = FileText(dir_ + kTraceLog);
  for (const char* line : {"[RunningThread]:イベントを終了しステータスを実行予約にします。\r\n",
                           "[RunningThread]:線ステータスを保存します。\r\n",
                           "[RunningThread]:BOXはタイムアウトまでに終了しました。\r\n"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
}

TEST_F(EvServerTest, LineConditionsChooseTheNextBox) {
  std::string trigger = tmp() + "/go", out = tmp() + "/out", other = tmp() + "/other";
  auto def = TriggerThenActions(trigger, out, {{7, ""}, {0, ""}, {0, ""}, {0, ""}});
  def.boxes[2].properties[0] = other;  // box 2 writes elsewhere
  def.boxes[3].properties[0] = other;
  def.lines.push_back(Line(5, 0, 1));
  def.lines.push_back(Line(6, 1, 2, 1, "7"));      // exit code == 7: holds
  def.lines.push_back(Line(7, 1, 3, 3, "h7"));     // > 7: does not hold
  def.lines.push_back(Line(8, 0, 4, 1, "r0", 2));  // module condition on the event result
  std::uint32_t id = Define("cond", def);
  ASSERT_EQ(Run("cond", id).code, 102u);
  Touch(trigger);
  std::string s = std::to_string(id);
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(out), "\n") == 2 && Count(FileText(other), "\n") == 1; }));
  ::usleep(300000);
  EXPECT_EQ(FileText(other), s + ":2\n");
  std::string o = FileText(out);
  EXPECT_NE(o.find(s + ":1\n"), std::string::npos);
  EXPECT_NE(o.find(s + ":4\n"), std::string::npos);
}

TEST_F(EvServerTest, OperatorActionsOnARunningDefinition) {
  std::string trigger = tmp() + "/go", out = tmp() + "/out";
  auto def = TriggerThenActions(trigger, out, {{0, ""}});
  def.lines.push_back(Line(2, 0, 1));
  std::uint32_t id = Define("ops", def);
  auto box = [](std::uint32_t b, std::uint32_t next = 0, std::uint32_t line = 0, std::uint8_t valid = 0) {
    std::string r(20, '\0');
    std::memcpy(r.data(), &b, 4);
    std::memcpy(r.data() + 4, &next, 4);
    std::memcpy(r.data() + 8, &line, 4);
    r[16] = char(valid);
    return r;
  };
  EXPECT_EQ(Request(10, id, box(1)).result, kErrNotRunning);
  ASSERT_EQ(Run("ops", id).code, 102u);
  EXPECT_EQ(Request(10, id, box(0)).result, kErrItem);  // not an action box
  EXPECT_EQ(Request(10, id, box(1)).code, 110u);
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(out), "\n") == 1; }));
  ASSERT_TRUE(WaitFor([&] {
    Reply r = Request(8, id);
    return r.code == 108u && r.payload.size() >= 40 && r.payload[8] == BOXSTATUS_EVTWAIT;
  }));
  EXPECT_EQ(Request(9, id, box(0, 1, 2)).code, 109u);  // forced transition
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(out), "\n") == 2; }));
  EXPECT_EQ(Request(11, id, box(1, 0, 0, 1)).result, kErrItem);  // already valid
  Reply inv = Request(11, id, box(1, 0, 0, 0));
  ASSERT_EQ(inv.code, 111u);
  std::uint32_t status;
  std::memcpy(&status, inv.payload.data() + 8, 4);
  EXPECT_EQ(status, 7u);
  EXPECT_NE(FileText(server_->log_dir() + kResultLog).find("強制遷移しました。"), std::string::npos);
  // Each action traces what it found and did.
  const std::string trace = FileText(dir_ + kTraceLog);
  for (const char* line :
       {"[ActNowRun]:この定義ファイルは起動していません。\r\n", "[ActNowRun]:実行予約ステータスリライト終了\r\n",
        "[LineTrigger]:遷移元ＢＯＸチェック終了\r\n", "[LineTrigger]:実行予約ステータスリライト終了\r\n",
        "[BoxEffectChange]:このＢＯＸはすでに有効です。\r\n", "[BoxEffectChange]:このＢＯＸを無効にします。\r\n"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
}

// A box that is invalid, or whose module cannot be loaded, ends its thread
// without holding up its run: the definition still stops at once (such a
// thread took the box table's lock a second time and hung, and the stop with
// it, which the server's own stop then waited for).
TEST_F(EvServerTest, AnInvalidOrUnloadableBoxNeverHoldsUpTheStop) {
  struct Case {
    const char* what;
    int event_valid, action_valid, action_type;
    bool fire;           // the event must fire before the action's thread starts
    const char* traced;  // what the box's thread traces as it ends
  };
  const Case kCases[] = {
      {"an invalid event box", 0, 1, 90, false, "[EventThread]:このイベントは無効です。"},
      {"an invalid action box", 1, 0, 90, true, "[ActionThread]:このアクションは無効です。"},
      {"an action box without a module", 1, 1, 91, true, "[ActionThread]:ロードモジュール"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string trigger = tmp() + "/go" + std::to_string(n), out = tmp() + "/out";
    auto def = TriggerThenActions(trigger, out, {{0, ""}});
    def.boxes[0].valid = c.event_valid;
    def.boxes[1].valid = c.action_valid;
    def.boxes[1].type = c.action_type;
    def.lines.push_back(Line(2, 0, 1));
    const std::string name = "box" + std::to_string(n++);
    std::uint32_t id = Define(name, def);
    const int before = Count(FileText(dir_ + kTraceLog), c.traced);
    ASSERT_EQ(Run(name, id).code, 102u);
    if (c.fire) Touch(trigger);
    ASSERT_TRUE(WaitFor([&] { return Count(FileText(dir_ + kTraceLog), c.traced) > before; }));
    ::usleep(200000);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(3, id).code, 103u);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, 15);
    ASSERT_TRUE(WaitFor([&] { return Parent(id).state == std::uint32_t(kNoActive); }));
  }
}

// A client that changes the file the moment the file-update box shows
// waiting: the change is caught every time (the box shows waiting only
// once its module watches), run after run, each with a new module host.
TEST_F(EvServerTest, AChangeMadeOnceTheBoxShowsWaitingIsCaught) {
  const std::string folder = tmp() + "/watched", watched = folder + "/file.txt", out = tmp() + "/out";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  evdef::EventDefinition d;
  d.retry_count = 0;
  d.boxes = {Box(evdef::kEventBox, 3, 0, "file", {watched}),  // the file-update box
             Box(evdef::kActionBox, 90, 1, "act", {out, "0"})};
  d.lines = {Line(2, 0, 1)};
  std::uint32_t id = Define("watch", d);
  int missed = 0;
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Run("watch", id).code, 102u);
    bool waiting = false;
    for (int i = 0; i < 20000 && !waiting; ++i) {
      Reply r = Request(8, id);
      waiting = r.code == 108u && r.payload.size() >= 20 && r.payload[8] == BOXSTATUS_EVTWAIT;
      if (!waiting) ::usleep(1000);
    }
    ASSERT_TRUE(waiting) << "the file box never showed waiting";
    Touch(watched);
    if (!WaitFor([&] { return Count(FileText(out), "\n") == round - missed; }, 5000)) ++missed;
    EXPECT_EQ(missed, 0) << "a change made once the box showed waiting was missed";
    ASSERT_EQ(Request(3, id).code, 103u);
    ASSERT_TRUE(WaitFor([&] { return Parent(id).state == std::uint32_t(kNoActive); }));
  }
}

TEST_F(EvServerTest, AMissingModuleEndsTheBoxInErrorAndRetries) {
  evdef::EventDefinition d;
  d.retry_count = 2;
  d.retry_ms = 10;
  d.boxes.push_back(Box(evdef::kEventBox, 91, 0, "nomodule", {}));
  d.boxes[0].end_on_error = 0;  // an error end fires the lines
  d.boxes.push_back(Box(evdef::kActionBox, 90, 1, "act", {tmp() + "/out", "0"}));
  d.lines.push_back(Line(2, 0, 1));
  std::uint32_t id = Define("missing", d);
  ASSERT_EQ(Run("missing", id).code, 102u);
  // Three error ends (the first and two retries), each firing the line.
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(tmp() + "/out"), "\n") == 3; }));
  ::usleep(300000);
  std::string log = FileText(server_->log_dir() + kResultLog);
  EXPECT_EQ(Count(log, ";EVT;16;"), 3);
  EXPECT_EQ(Count(FileText(tmp() + "/out"), "\n"), 3);
}

// A module that never returns runs in a host process of its own: a stop
// ends the run after the 20 s the boxes have, the host is killed, and the
// box's next run gets a fresh host.
TEST_F(EvServerTest, AModuleThatDoesNotStopIsEndedWithItsHost) {
  std::string pidfile = tmp() + "/pid", out = tmp() + "/out";
  evdef::EventDefinition d;
  d.boxes.push_back(Box(evdef::kEventBox, 90, 0, "hangs", {"hang", "1", pidfile}));
  d.boxes.push_back(Box(evdef::kActionBox, 90, 1, "act", {out, "0"}));
  d.lines.push_back(Line(2, 0, 1));
  std::uint32_t id = Define("hang", d);
  auto host_pid = [&] { return pid_t(std::atoi(FileText(pidfile).c_str())); };
  ASSERT_EQ(Run("hang", id).code, 102u);
  ASSERT_TRUE(WaitFor([&] { return host_pid() > 0; }));
  pid_t first = host_pid();
  EXPECT_NE(first, ::getpid());  // not in the server's process
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(3, id).code, 103u);
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(took, 19);
  EXPECT_LT(took, 40);
  EXPECT_TRUE(WaitFor([&] { return ::kill(first, 0) != 0 && errno == ESRCH; })) << "the host still runs";
  EXPECT_NE(FileText(dir_ + kTraceLog).find("のスレッドを強制終了します"), std::string::npos);
  EXPECT_EQ(Parent(id).state, std::uint32_t(kNoActive));
  // The next run starts the box in a new host.
  ::unlink(pidfile.c_str());
  ASSERT_EQ(Run("hang", id).code, 102u);
  ASSERT_TRUE(WaitFor([&] { return host_pid() > 0; }));
  EXPECT_NE(host_pid(), first);
  EXPECT_EQ(Request(14, id).code, 114u);  // the server serves on meanwhile
  // A host that dies under its box ends the box in error, at once.
  ::kill(host_pid(), SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return Count(FileText(server_->log_dir() + kResultLog), ";EVT;16;") == 1; }));
}

// A module that takes its process down ends its box in error; the server
// and the rest of the definition go on.
TEST_F(EvServerTest, AModuleThatCrashesEndsItsBoxInError) {
  std::string out = tmp() + "/out";
  evdef::EventDefinition d;
  d.retry_count = 0;
  d.boxes.push_back(Box(evdef::kEventBox, 90, 0, "crashes", {"crash"}));
  d.boxes[0].end_on_error = 0;  // an error end fires the line
  d.boxes.push_back(Box(evdef::kActionBox, 90, 1, "act", {out, "0"}));
  d.lines.push_back(Line(2, 0, 1));
  std::uint32_t id = Define("crash", d);
  ASSERT_EQ(Run("crash", id).code, 102u);
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(out), "\n") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(server_->log_dir() + kResultLog), ";EVT;16;") == 1; }));
  EXPECT_NE(FileText(dir_ + kTraceLog).find("モジュールのプロセスが終了しました"), std::string::npos);
  EXPECT_EQ(Request(3, id).code, 103u);
}

TEST_F(EvServerTest, DeleteOfARunningDefinitionStopsItAndRemovesItsFiles) {
  std::string trigger = tmp() + "/go", out = tmp() + "/out";
  auto def = TriggerThenActions(trigger, out, {{0, ""}});
  def.lines.push_back(Line(2, 0, 1));
  std::uint32_t id = Define("gone", def);
  char data[32];
  std::snprintf(data, sizeof data, "%09u_001.tmp", id);
  ASSERT_EQ(Store(data, "x", 0, true).code, 115u);
  ASSERT_EQ(Run("gone", id).code, 102u);
  EXPECT_EQ(Request(7, id).code, 107u);
  EXPECT_NE(::access(server_->DefinitionPath(id).c_str(), F_OK), 0);
  EXPECT_NE(::access((server_->def_dir() + data).c_str(), F_OK), 0);
  EXPECT_EQ(Request(14, id).result, kErrNoDef);
}

TEST_F(EvServerTest, ARunningDefinitionIsRestartedByTheNextStart) {
  std::string trigger = tmp() + "/go", out = tmp() + "/out";
  auto def = TriggerThenActions(trigger, out, {{0, ""}});
  def.lines.push_back(Line(2, 0, 1));
  std::uint32_t id = Define("again", def);
  std::uint32_t idle = Register("editing");
  ASSERT_EQ(Run("again", id).code, 102u);
  server_->Close();
  EXPECT_EQ(Parent(id).state, std::uint32_t(kActiveStop));
  EXPECT_EQ(Parent(idle).state, std::uint32_t(kNoActive));  // a stop ends every lock
  server_.reset();
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return Parent(id).state == kActiveRun; }));
  Touch(trigger);
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(out), "\n") == 1; }));
}

// The definition-state log's work is traced: the header's run state as a
// run starts (also a run the next start continues), each box's state
// rewrite, and what the box-state request read.
TEST_F(EvServerTest, TheStateLogTracesItsRewritesAndTheBoxStateRequest) {
  std::string trigger = tmp() + "/go", out = tmp() + "/out";
  auto def = TriggerThenActions(trigger, out, {{0, ""}});
  def.lines.push_back(Line(2, 0, 1));
  std::uint32_t id = Define("traced", def);
  auto since = [this](std::size_t before) { return FileText(dir_ + kTraceLog).substr(before); };
  const std::size_t at_run = FileText(dir_ + kTraceLog).size();
  ASSERT_EQ(Run("traced", id).code, 102u);
  ASSERT_TRUE(WaitFor([&] {
    return since(at_run).find("[ParrentStatusRewrite]:親ステータスリライト終了\r\n") != std::string::npos;
  })) << since(at_run);
  ASSERT_TRUE(WaitFor([&] {
    const std::string t = since(at_run);
    const std::size_t begin = t.find("[BoxStatusRewrite]:BOXステータスリライト開始\r\n");
    return begin != std::string::npos &&
           t.find("[BoxStatusRewrite]:BOXステータスリライト終了\r\n", begin) != std::string::npos;
  })) << since(at_run);

  const std::size_t at_read = FileText(dir_ + kTraceLog).size();
  Reply st = Request(8, id);
  ASSERT_EQ(st.code, 108u);
  const std::string read = since(at_read);
  EXPECT_NE(read.find("[BoxStatusRead]:lParrentNo = " + std::to_string(id) + ", lCurrentNo = 0, aSock = "),
            std::string::npos)
      << read;
  EXPECT_EQ(Count(read, "[BoxStatusRead]:BoxStatus = "), 2) << read;
  EXPECT_NE(read.find("[BoxStatusRead]:データログファイルの読み込みは終了しました。\r\n"), std::string::npos) << read;

  // Continued by the next start: the header is marked again.
  server_->Close();
  server_.reset();
  const std::size_t at_start = FileText(dir_ + kTraceLog).size();
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return Parent(id).state == kActiveRun; }));
  EXPECT_TRUE(WaitFor([&] {
    return since(at_start).find("[ParrentStatusRewrite]:親ステータスリライト終了\r\n") != std::string::npos;
  })) << since(at_start);
}

// ---- share paths ---------------------------------------------------------------------------------

// A definition path naming a share of this machine is read from the
// share's folder; a path of another machine or an unknown share is taken
// as it stands (and is not found here).
TEST_F(EvServerTest, DefinitionPathsOnSharesOfThisMachineAreReadLocally) {
  std::string folder = tmp() + "/shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  platform::ShareInfo share;
  share.name = "EvDefs";
  share.path = folder;
  ASSERT_EQ(platform::NetShareAdd("", share), 0u);
  evdef::EventDefinition d;
  d.boxes.push_back(Box(evdef::kEventBox, 90, 0, "e", {"wait"}));
  d.boxes.push_back(Box(evdef::kActionBox, 90, 1, "a", {"/dev/null", "0"}));
  d.lines.push_back(Line(2, 0, 1));
  std::string text;
  ASSERT_EQ(evdef::BuildSaveText(d, &text), evdef::BuildResult::kOk);
  ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0755), 0);
  std::ofstream(folder + "/sub/Def.tvev") << text;
  const std::string own = platform::ComputerName();
  std::string lower = own;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string path;
    std::uint32_t rc;
  } cases[] = {
      {"\\\\" + own + "\\EvDefs\\sub\\Def.tvev", 0},
      {"\\\\" + lower + "\\evdefs\\sub\\Def.tvev", 0},        // names without case
      {"\\\\" + own + "\\EvDefs\\sub\\def.tvev", kErrFile},   // the rest keeps its case
      {"\\\\" + own + "X\\EvDefs\\sub\\Def.tvev", kErrFile},  // the whole name must match
      {"\\\\OTHERHOST\\EvDefs\\sub\\Def.tvev", kErrFile},
      {"\\\\" + own + "\\NoShare\\sub\\Def.tvev", kErrFile},
      {folder + "/sub/Def.tvev", 0},
  };
  for (const Case& c : cases) {
    evsrv::Run::Params params;
    params.n = 3;
    evsrv::Run run(server_.get(), params);
    run.SetUp("");
    int boxes = 0;
    EXPECT_EQ(server_->FileAnalize(c.path, run, &boxes), c.rc) << c.path;
    if (c.rc == 0) {
      EXPECT_EQ(boxes, 2) << c.path;
    }
  }
  EXPECT_NE(FileText(dir_ + kTraceLog).find("[FileAnalize]:解析ファイル = " + folder + "/sub/Def.tvev"),
            std::string::npos);
}

// A definition that cannot be loaded says why in the trace: the file the
// system could not find, or the item beyond the run's count by its kind
// and place.
TEST_F(EvServerTest, ALoadThatFailsTracesItsCause) {
  evdef::EventDefinition d;
  d.boxes.push_back(Box(evdef::kEventBox, 90, 0, "e", {"wait"}));
  d.boxes.push_back(Box(evdef::kActionBox, 90, 1, "a", {"/dev/null", "0"}));
  d.lines.push_back(Line(2, 0, 1));
  std::string text;
  ASSERT_EQ(evdef::BuildSaveText(d, &text), evdef::BuildResult::kOk);
  const std::string path = tmp() + "/Counted.tvev";
  std::ofstream(path) << text;
  struct Case {
    std::string path;
    std::uint32_t n, rc;
    std::vector<std::string> lines;
  } cases[] = {
      {tmp() + "/Missing.tvev",
       3,
       kErrFile,
       {"[FileAnalize]:ファイルがCREATEOPENできません。\r\n",
        "[FileAnalize]:ファイル名またはパス名が見つからない。\r\n", "[FileAnalize]:errno = 2\r\n"}},
      {path, 2, kErrDamaged, {"[FileAnalize]:Lアイテムの数(3)が不整合です。\r\n"}},
      {path, 1, kErrDamaged, {"[FileAnalize]:Aアイテムの数(2)が不整合です。\r\n"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = FileText(dir_ + kTraceLog).size();
    evsrv::Run::Params params;
    params.n = c.n;
    evsrv::Run run(server_.get(), params);
    run.SetUp("");
    int boxes = 0;
    EXPECT_EQ(server_->FileAnalize(c.path, run, &boxes), c.rc) << c.path << " " << c.n;
    const std::string t = FileText(dir_ + kTraceLog).substr(before);
    std::size_t at = 0;
    for (const auto& l : c.lines) {
      at = t.find(l, at);
      EXPECT_NE(at, std::string::npos) << l << t;
      if (at == std::string::npos) break;
    }
  }
}

// The start-retry record "P00000000" gives its values to the event boxes
// that follow it in the file; the boxes before it, and every box of a
// definition without it, get no retries. A "P" record of another key is
// not the retry record.
TEST_F(EvServerTest, RetryValuesComeOnlyFromTheRetryRecordBeforeTheBox) {
  evdef::EventDefinition d;
  d.retry_count = 3;
  d.retry_ms = 250;
  d.boxes.push_back(Box(evdef::kEventBox, 90, 0, "first", {"wait"}));
  d.boxes.push_back(Box(evdef::kEventBox, 90, 1, "second", {"wait"}));
  d.boxes.push_back(Box(evdef::kActionBox, 90, 2, "a", {"/dev/null", "0"}));
  d.lines.push_back(Line(3, 0, 2));
  d.lines.push_back(Line(4, 1, 2));
  std::string text;
  ASSERT_EQ(evdef::BuildSaveText(d, &text), evdef::BuildResult::kOk);
  const std::string record = "P00000000;3;250;1\n";
  const std::size_t at = text.find(record);
  ASSERT_NE(at, std::string::npos) << text;
  std::string without = text;
  without.erase(at, record.size());
  const std::size_t second = without.find("E90");
  ASSERT_NE(second, std::string::npos);
  std::string after_first = without;
  after_first.insert(without.find("E90", second + 1), record);
  std::string other_key = text;
  other_key.replace(at, 9, "P00000001");
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t first_limit, first_ms, second_limit, second_ms;
  } cases[] = {
      {"the record before the boxes", text, 3, 250, 3, 250},
      {"no record", without, 0, 0, 0, 0},
      {"the record after the first event box", after_first, 0, 0, 3, 250},
      {"a P record of another key", other_key, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tmp() + "/Retries.tvev";
    std::ofstream(path, std::ios::trunc) << c.text;
    evsrv::Run::Params params;
    params.n = 5;
    evsrv::Run run(server_.get(), params);
    run.SetUp("");
    int boxes = 0;
    ASSERT_EQ(server_->FileAnalize(path, run, &boxes), 0u) << c.text;
    ASSERT_EQ(boxes, 3);
    auto t = run.LockTable();
    EXPECT_EQ(t.item(0).retry_limit, c.first_limit);
    EXPECT_EQ(t.item(0).retry_interval_ms, c.first_ms);
    EXPECT_EQ(t.item(1).retry_limit, c.second_limit);
    EXPECT_EQ(t.item(1).retry_interval_ms, c.second_ms);
  }
}

// ---- a run's signals and box threads --------------------------------------------------------

// Signals given before the run thread waits are kept, taken together and
// reset; one given while it waits wakes it.
TEST(EvServerRun, SignalsAreKeptUntilTakenAndWakeAWaiter) {
  evsrv::Run::Params params;
  params.n = 1;
  auto run = std::make_shared<evsrv::Run>(nullptr, params);
  run->NotifyBoxes();
  run->RequestEnd();
  evsrv::Run::Signals first = run->WaitSignals();
  EXPECT_TRUE(first.box_notify);
  EXPECT_FALSE(first.state_change);
  EXPECT_TRUE(first.end_request);

  auto taken = std::make_shared<std::promise<evsrv::Run::Signals>>();
  std::future<evsrv::Run::Signals> woke = taken->get_future();
  std::thread waiter([run, taken] { taken->set_value(run->WaitSignals()); });
  EXPECT_EQ(woke.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // all were reset
  run->NotifyStateChange();
  if (woke.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    waiter.detach();  // never woken: the fault under test
    FAIL() << "the waiter did not see the state change";
  }
  waiter.join();
  evsrv::Run::Signals second = woke.get();
  EXPECT_FALSE(second.box_notify);
  EXPECT_TRUE(second.state_change);
  EXPECT_FALSE(second.end_request);
}

// The stop at the end of a run reaches every box thread through its stop
// event and joins them all; a thread let go for its successor leaves the
// successor's stop event in the box when it ends.
TEST_F(EvServerTest, TheEndOfARunStopsAndJoinsEveryBoxThread) {
  evsrv::Run::Params params;
  params.n = 3;
  auto run = std::make_shared<evsrv::Run>(server_.get(), params);
  run->SetUp("");
  // A box thread as the engine's end: on its stop event, then its end step.
  auto body = [](evsrv::Run* r, int index, BoxThread* b, std::atomic<bool>* hold) {
    return [r, index, b, hold] {
      if (hold != nullptr) {
        while (*hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        pollfd p{b->stop_fd(), POLLIN, 0};
        while (::poll(&p, 1, -1) < 0) continue;
      }
      r->LockTable().EndBoxThread(index, *b);
      b->MarkDone();
    };
  };
  std::atomic<bool> hold{true};
  std::shared_ptr<BoxThread> first;
  {
    evsrv::Run::Table t = run->LockTable();
    t.set_boxes(3);
    // Box 0's first thread is still ending when its successor starts.
    first = t.NewBoxThread(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(t.SpawnBoxThread(0, first, body(run.get(), 0, first.get(), &hold)));
    for (int i = 0; i < 3; ++i) {
      std::shared_ptr<BoxThread> b = t.NewBoxThread(i);
      ASSERT_TRUE(b);
      ASSERT_TRUE(t.SpawnBoxThread(i, b, body(run.get(), i, b.get(), nullptr)));
      EXPECT_FALSE(t.BoxThreadDone(i));
    }
  }
  const int successor_fd = run->LockTable().item(0).stop_event;
  hold = false;
  ASSERT_TRUE(WaitFor([&] { return first->done(); }));
  EXPECT_EQ(run->LockTable().item(0).stop_event, successor_fd);
  EXPECT_NE(successor_fd, -1);

  std::vector<std::shared_ptr<BoxThread>> threads;
  {
    evsrv::Run::Table t = run->LockTable();
    for (int i = 0; i < 3; ++i) t.StopBox(i);
    threads = t.BoxThreads();
  }
  ASSERT_EQ(threads.size(), 3u);
  run->JoinBoxThreads(threads);
  evsrv::Run::Table t = run->LockTable();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(threads[std::size_t(i)]->done()) << i;
    EXPECT_TRUE(threads[std::size_t(i)]->stop_requested()) << i;
    EXPECT_FALSE(threads[std::size_t(i)]->joinable_for_test()) << i;
    EXPECT_EQ(t.item(std::size_t(i)).stop_event, -1) << i;
    EXPECT_EQ(t.item(std::size_t(i)).thread, nullptr) << i;
  }
}

// ---- server lists -------------------------------------------------------------------------------

// Request 22: each log, its sources and, for a source with a category
// count, the texts of its categories from its message file (a variable in
// the path expanded, the system's text where the file has none).
TEST_F(EvServerTest, EventLogTreeNamesLogsSourcesAndCategories) {
  std::string msgdir = tmp() + "/msg";
  ASSERT_EQ(::mkdir(msgdir.c_str(), 0755), 0);
  std::ofstream(msgdir + "/cats.msg") << "; categories of the test source\n1=最初の分類\\r\\n\n2=Second\n4=Fourth\n";
  ::setenv("TV_TEST_MSGDIR", msgdir.c_str(), 1);
  const std::string base = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\TestLog";
  auto source = [&](const std::string& name, std::uint32_t count, const std::string& file) {
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, base + "\\" + name), 0u);
    if (count == 0) return;
    ASSERT_EQ(k.SetDword("CategoryCount", count), 0u);
    ASSERT_EQ(k.SetString("CategoryMessageFile", file, platform::REG_EXPAND_SZ), 0u);
  };
  source("WithCategories", 3, "%TV_TEST_MSGDIR%/cats.msg");
  source("Plain", 0, "");
  source("Unset", 1, "%TV_TEST_NO_SUCH_VAR%/cats.msg");
  Reply r = Request(22, 0);
  ::unsetenv("TV_TEST_MSGDIR");
  ASSERT_EQ(r.code, 121u);
  EXPECT_EQ(r.file_id, 0u);
  EXPECT_EQ(r.length, r.payload.size());
  ASSERT_FALSE(r.payload.empty());
  EXPECT_EQ(r.payload.back(), '\0');
  std::string tree = r.payload.substr(0, r.payload.size() - 1);
  EXPECT_NE(tree.find("LTestLog\n"), std::string::npos) << tree;
  // Category 3 is not in the file: the system's text of 3 stands in; 4 is
  // beyond the count.
  EXPECT_NE(tree.find("SWithCategories\nC最初の分類\nCSecond\nC指定されたパスが見つかりません。\n"), std::string::npos)
      << tree;
  EXPECT_EQ(tree.find("Fourth"), std::string::npos);
  // No count, no categories; an unreadable file leaves the system's texts.
  EXPECT_NE(tree.find("SPlain\nS"), std::string::npos) << tree;
  EXPECT_NE(tree.find("SUnset\nCファンクションが間違っています。\n"), std::string::npos) << tree;
}

TEST(EvServerMessages, VariablesExpandOrLeaveTheirBareName) {
  ::setenv("TV_TEST_ROOT", "/opt/x", 1);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"%TV_TEST_ROOT%/m.msg", "/opt/x/m.msg"},
               {"%TV_TEST_UNSET_VAR%/m.msg", "TV_TEST_UNSET_VAR/m.msg"},
               {"/a%b", "/a%b"},
               {"/plain", "/plain"}};
  for (const Case& c : cases) EXPECT_EQ(ExpandVariables(c.in), c.out) << c.in;
  ::unsetenv("TV_TEST_ROOT");
}

// ---- notice sounds ------------------------------------------------------------------------------

class EvServerNoticeTest : public EvServerTest {
 protected:
  std::string ExtraIni() override { return "[NOTICE]\nEVTSOUND=1,\nACTSOUND=9,/sounds/ding.wav\nERRSOUND=2\n"; }
  void SetUp() override {
    EvServerTest::SetUp();
    server_->SetNoticeSink([this](const NoticeSetting& s) {
      std::lock_guard l(sounds_m_);
      sounds_.push_back(std::to_string(s.kind) + (s.wave.empty() ? "" : ":" + s.wave));
    });
  }
  std::vector<std::string> Sounds() {
    std::lock_guard l(sounds_m_);
    return sounds_;
  }
  std::mutex sounds_m_;
  std::vector<std::string> sounds_;
};

// Each box with its sound switch on sounds the setting of what happened to
// it; a box with the switch off sounds nothing.
TEST_F(EvServerNoticeTest, BoxesSoundTheNoticeOfWhatHappened) {
  std::string trigger = tmp() + "/go", out = tmp() + "/out";
  auto def = TriggerThenActions(trigger, out, {{0, ""}, {0, ""}});
  def.boxes[0].common.sound_on = 1;
  def.boxes[1].common.sound_on = 1;  // box 2 keeps its switch off
  def.lines.push_back(Line(3, 0, 1));
  def.lines.push_back(Line(4, 0, 2));
  std::uint32_t id = Define("sounds", def);
  ASSERT_EQ(Run("sounds", id).code, 102u);
  Touch(trigger);
  ASSERT_TRUE(WaitFor([&] { return Count(FileText(out), "\n") == 2; }));
  ASSERT_TRUE(WaitFor([&] { return Sounds().size() >= 2; }));
  ::usleep(300000);
  EXPECT_EQ(Sounds(), (std::vector<std::string>{"1", "9:/sounds/ding.wav"}));
  EXPECT_EQ(Request(3, id).code, 103u);

  // An event box that ends in error sounds the error notice.
  evdef::EventDefinition e;
  e.retry_count = 0;
  e.boxes.push_back(Box(evdef::kEventBox, 90, 0, "fails", {"code", "5"}));
  e.boxes[0].common.sound_on = 1;
  e.boxes.push_back(Box(evdef::kActionBox, 90, 1, "act", {out, "0"}));
  e.lines.push_back(Line(2, 0, 1));
  std::uint32_t eid = Define("fails", e);
  ASSERT_EQ(Run("fails", eid).code, 102u);
  ASSERT_TRUE(WaitFor([&] { return Sounds().size() == 3; }));
  EXPECT_EQ(Sounds().back(), "2");
  EXPECT_EQ(Count(FileText(dir_ + kTraceLog), "[NoticeSound]:ここから・・・"), 3);
}

TEST(EvServerNotice, SettingsGiveTheKindAndTheWaveFile) {
  struct Case {
    const char* value;
    int kind;
    const char* wave;
  } cases[] = {{"1,", 1, ""},
               {"2", 2, ""},
               {"9,/a/b c.wav", 9, "/a/b c.wav"},
               {"0,/x.wav", 0, "/x.wav"},
               {"NONEENTRY", 0, ""},
               {"", 0, ""},
               {"x,/y.wav", 0, ""}};
  for (const Case& c : cases) {
    NoticeSetting s = ParseNotice(c.value);
    EXPECT_EQ(s.kind, c.kind) << c.value;
    EXPECT_EQ(s.wave, c.wave) << c.value;
  }
}

// The WAVE file reaches the player as its setting names it, in the system's
// characters, and never as one of the player's options; a name without a
// form there starts nothing. (The system's set is decided once per
// process: the EUC-JP cases run in a child.)
TEST(EvServerNotice, TheWaveFileReachesThePlayerAsNamed) {
  struct Case {
    const char* lang;
    std::string value;  // the setting, CP932
    bool started;
    std::vector<std::string> argv;
  };
  const std::string euc_job = "\xA5\xB8\xA5\xE7\xA5\xD6";
  const std::string utf8_job = "\xE3\x82\xB8\xE3\x83\xA7\xE3\x83\x96";
  const Case cases[] = {
      {"C.UTF-8", "9,/snd/\x83\x57\x83\x87\x83\x75.wav", true, {"/p", "-q", "--", "/snd/" + utf8_job + ".wav"}},
      {"C.UTF-8", "9,-D.wav", true, {"/p", "-q", "--", "-D.wav"}},
      {"ja_JP.EUC-JP", "9,/snd/\x83\x57\x83\x87\x83\x75.wav", true, {"/p", "-q", "--", "/snd/" + euc_job + ".wav"}},
      // ① has no EUC-JP form.
      {"ja_JP.EUC-JP", "9,/snd/\x87\x40.wav", false, {}},
      {"C.UTF-8", "1,", false, {}},
  };
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.value);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      tvtest::UseLangAlone(c.lang);
      std::vector<std::string> argv;
      const bool started = PlayerArguments(ParseNotice(c.value), "/p", &argv);
      ::_exit(started != c.started ? 1 : argv != c.argv ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: started or not wrongly, 2: another command line";
  }
}

// ---- result log bounds ------------------------------------------------------------------------

class EvServerKeepOneTest : public EvServerTest {
  std::string ExtraIni() override { return "[LOGKEEPLINE]\nLOGKEEPLINE=1\n"; }
};

TEST_F(EvServerKeepOneTest, AResultLogKeepingOneLineStaysBounded) {
  for (int i = 0; i < 5; ++i)
    server_->InfoLogout(1, 0, 0, 0, {nullptr, nullptr, nullptr, nullptr, "x", std::string(1100, 'a').c_str(), nullptr});
  std::string log = FileText(server_->log_dir() + kResultLog);
  EXPECT_EQ(Count(log, "\n"), 1);
  EXPECT_LE(log.size(), 1024u);
  Reply view = Request(17, 0);
  EXPECT_EQ(view.code, 117u);
  EXPECT_EQ(view.file_id, 1u);
}

// A text of the result log is one field of its line: its line ends are
// blanks and its other controls are shown as ^X, so that no message drives
// the terminal of whoever reads the log.
TEST_F(EvServerKeepOneTest, AResultLogShowsATextsControls) {
  server_->InfoLogout(1, 0, 0, 0, {nullptr, nullptr, nullptr, nullptr, "x", "a\x1b]0;t\x07\r\nb\x7f", nullptr});
  const std::string log = FileText(server_->log_dir() + kResultLog);
  EXPECT_NE(log.find(";x;a^[]0;t^G  b^?;;\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(EvServerCodes, ValueTextsAndNames) {
  struct Case {
    const char* text;
    int rc;
    std::uint32_t code;
    std::vector<std::string> trace;
  } cases[] = {
      {"h7FFFFFFF", 0, 0x7FFFFFFF, {"[CodeChange]:コードは16進数\r\n", "[CodeChange]:変換コード = 2147483647\r\n"}},
      {"4294967295", 0, 0xFFFFFFFF, {"[CodeChange]:コードは10進数\r\n", "[CodeChange]:変換コード = 4294967295\r\n"}},
      {"h", 1, 0, {"[CodeChange]:コードは16進数\r\n", "[CodeChange]:コードの長さが不正\r\n"}},
      {"h123456789", 1, 0, {"[CodeChange]:コードは16進数\r\n", "[CodeChange]:コードの長さが不正\r\n"}},
      {"hxyz", 1, 0, {"[CodeChange]:コードは16進数\r\n", "[CodeChange]:16進数以外の文字がある\r\n"}},
      {"12a", 1, 0, {"[CodeChange]:コードは10進数\r\n", "[CodeChange]:10進数以外の文字がある\r\n"}},
      {"", 1, 0, {}},
      {"99999999999", 1, 0, {"[CodeChange]:コードは10進数\r\n", "[CodeChange]:コードが長すぎる\r\n"}}};
  for (const Case& c : cases) {
    std::uint32_t v = 0;
    std::vector<std::string> trace;
    EXPECT_EQ(CodeChange(c.text, &v, &trace), c.rc) << c.text;
    EXPECT_EQ(trace, c.trace) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.code) << c.text;
    }
  }
  std::uint32_t id = 0;
  EXPECT_TRUE(PlainNameAllowed("000000005_001.tmp", &id));
  EXPECT_EQ(id, 5u);
  EXPECT_FALSE(PlainNameAllowed("000000000_001.tmp", &id));
  EXPECT_FALSE(PlainNameAllowed("00000005_001.tmp", &id));
}

}  // namespace
}  // namespace evsrv
