// tvevctl against servers of the tests' own: the parser's table, the
// texts of the list and the state change, the request it sends, and the
// bad answers a server can give (lengths below the header or past any
// reply, cut connections, unknown codes, unterminated names).
#include "commands/tvevctl/evctl.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "libs/tvevsocket/tvevsocket.h"

namespace {

// Runs tvctl's command logic inside the test process: RunCommand calls tvevctl::Run with an Env
// whose output is gathered in a string, and the tests compare that text, the status and the bytes
// sent. FakeServer plays the other end on a thread of its own, recording the last request before
// it answers. Reply and ItemBytes lay out the answers by fixed offsets, numbers in host byte
// order, so a change of the wire format must be made here too. Discovery uses no socket; its tests
// replace Env::discover.
std::string U32Bytes(std::uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// A reply as the server frames it: length, header with status, payload.
std::string Reply(std::uint32_t status, const std::string& payload = "") {
  // Only the status, at offset 12, is filled in; the other header fields stay zero in replies.
  std::string h(tvevctl::kHeaderSize, '\0');
  std::memcpy(h.data() + 12, &status, 4);
  // The length counts the header and the payload but not its own four bytes: a bare status gives
  // 92, one item 92 + 332 = 424.
  return U32Bytes(tvevctl::kHeaderSize + static_cast<std::uint32_t>(payload.size())) + h + payload;
}

// One list entry: name at 0 (260 bytes), ID at 260, state at 264, user at 272 (41 bytes), machine
// at 313 (19 bytes). Bytes 268 to 271 stay zero. Text that fills its field is cut there and gets
// no terminator.
std::string ItemBytes(const std::string& name, std::int32_t id, std::uint32_t state, const std::string& user,
                      const std::string& machine) {
  std::string b(tvevctl::kItemSize, '\0');
  std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 260));
  std::memcpy(b.data() + 260, &id, 4);
  std::memcpy(b.data() + 264, &state, 4);
  std::memcpy(b.data() + 272, user.data(), std::min<std::size_t>(user.size(), 41));
  std::memcpy(b.data() + 313, machine.data(), std::min<std::size_t>(machine.size(), 19));
  return b;
}

// Answers every connection with the bytes answer() gives for the request
// it read (the whole message, length included), then closes it.
class FakeServer {
 public:
  // Port 0 lets the system choose a free port, which is then read back for the client. The thread
  // starts last, when the listener and the members it uses are ready.
  explicit FakeServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    EXPECT_EQ(tvevsocket::TavoEvtSockListenPort(&listener_, 0), 0u);
    port_ = tvevsocket::TavoEvtSockPort(listener_);
    thread_ = std::thread([this] { Serve(); });
  }
  // The join comes before the close, so Serve never accepts on a closed listener. It also waits
  // for a connection still being served.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    tvevsocket::TavoEvtSockClose(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::string request() {
    std::lock_guard l(m_);
    return request_;
  }
  std::string peer() {
    std::lock_guard l(m_);
    return peer_;
  }

 private:
  // Serves one connection at a time and looks at stop_ only between connections.
  void Serve() {
    while (!stop_) {
      tvevsocket::Handle c = 0;
      // No connection yet is no failure here: the loop sleeps 2 ms and tries again, which is also
      // how it comes to notice stop_.
      if (tvevsocket::TavoEvtSockAccept(listener_, &c) != 0 || c == 0) {
        ::usleep(2000);
        continue;
      }
      std::string got;
      char buf[4096];
      bool whole = false;
      while (!whole) {
        std::uint32_t n = 0;
        // A client that closes early ends the read; what came so far is still recorded and
        // answered.
        if (tvevsocket::TavoEvtSockRecv(c, buf, sizeof buf, &n) != 0 || n == 0) break;
        got.append(buf, n);
        if (got.size() >= 4) {
          std::uint32_t len;
          std::memcpy(&len, got.data(), 4);
          // The sum is made in size_t because a 32-bit one could wrap: 0xFFFFFFFF + 4 would become
          // 3. A state change has length 360 and is whole at 364 bytes.
          whole = got.size() >= 4 + std::size_t(len);
        }
      }
      std::string user;
      tvevsocket::TavoEvtSockPeerUser(c, &user);
      {
        // Stored before the answer goes out, so a test that has its reply back finds its own
        // request here and not the one before.
        std::lock_guard l(m_);
        request_ = got;
        peer_ = user;
      }
      std::string a = answer_(got);
      // An empty answer sends nothing, and the client sees only the connection closing.
      if (!a.empty()) tvevsocket::TavoEvtSockSend(c, a.data(), static_cast<std::uint32_t>(a.size()));
      tvevsocket::TavoEvtSockClose(c);
    }
  }

  std::function<std::string(const std::string&)> answer_;
  tvevsocket::Handle listener_ = 0;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards request_ and peer_, which Serve writes on its thread while the tests read copies
  // through request() and peer().
  std::mutex m_;
  std::string request_, peer_;
};

// The user the server should see on the connection: the account running the tests, whatever name
// the header carries.
std::string ProcessUser() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// The status stays -1 until Run has returned.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the command once with made-up user and computer names. The default port 0 is for the cases
// that stop before they connect. The callbacks refer to locals of this function, so env must not
// outlive the call.
Outcome RunCommand(const std::vector<std::string>& args, std::uint16_t port = 0, const std::string& user = "tavouser",
                   const std::string& computer = "EVPC") {
  Outcome r;
  tvevctl::Env env;
  env.out = [&](std::string_view t) { r.out.append(t); };
  env.user = [&](std::string* u) {
    *u = user;
    return true;
  };
  env.computer = [&](std::string* c) {
    *c = computer;
    return true;
  };
  env.port = port;
  // Run expects the program name first, as main passes it.
  std::vector<std::string> argv = {"tvevctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  r.status = tvevctl::Run(argv, env);
  return r;
}

// Stops that happen before any server is asked: the text and exit 0.
TEST(TvevctlTest, CommandLineStopsPrintTheirTextAndEndWithZero) {
  // The order of words matters in this table. "/L /?" shows the usage, but "/X /?" reports the
  // unknown option. An ID before its option, as in "12 /MODE:STOP", is refused as not numeric,
  // while "/MODE:restart 7" is accepted in the state change test. A number too large for an ID
  // gets the same text as letters.
  struct Case {
    std::vector<std::string> args;
    const char* out;  // the whole output, or its beginning when prefix
    bool prefix;
  } kCases[] = {
      {{}, "使用方法: tvevctl [/A[LL]]", true},
      {{"/?"}, "使用方法: tvevctl [/A[LL]]", true},
      {{"-?"}, "使用方法: tvevctl [/A[LL]]", true},
      {{"/L", "/?"}, "使用方法: tvevctl [/A[LL]]", true},
      {{"/??"}, "オプションエラーです。\r\n", false},
      {{"/SERVER", "1"}, "オプションエラーです。\r\n", false},
      {{"/SERVERhost", "1"}, "オプションエラーです。\r\n", false},
      {{"/LISTS"}, "オプションエラーです。\r\n", false},
      {{"/L:x"}, "オプションエラーです。\r\n", false},
      {{"/X", "/?"}, "オプションエラーです。\r\n", false},
      {{"/M:STOP"}, "イベントIDまたはイベント定義名を指定してください。\r\n", false},
      {{"/N"}, "イベントIDまたはイベント定義名を指定してください。\r\n", false},
      {{"abc"}, "指定されたイベントIDは数値ではありません。\r\n", false},
      {{"12", "/MODE:STOP"}, "指定されたイベントIDは数値ではありません。\r\n", false},
      {{"99999999999"}, "指定されたイベントIDは数値ではありません。\r\n", false},
      {{"1", "2"}, "イベントIDまたはイベント定義名が複数指定されました。\r\n", false},
      {{"/M:", "1"}, "指定されたイベント状態は無効です。\r\n", false},
      {{"/MODE:PAUSE", "1"}, "指定されたイベント状態は無効です。\r\n", false},
      {{"/L", "/M:PAUSE"}, "指定されたイベント状態は無効です。\r\n", false},
  };
  for (const Case& c : kCases) {
    std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    Outcome r = RunCommand(c.args);
    EXPECT_EQ(r.status, 0) << what;
    if (c.prefix) EXPECT_EQ(r.out.compare(0, std::strlen(c.out), c.out), 0) << what << ": " << r.out;
    else EXPECT_EQ(r.out, c.out) << what;
  }
  // The usage: nine lines, each with CR LF.
  Outcome u = RunCommand({});
  int lines = 0;
  // Each step moves past the pair just found; a lone LF would not be counted.
  for (std::size_t p = 0; (p = u.out.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  EXPECT_EQ(lines, 9);
}

TEST(TvevctlTest, ParserReadsServersModesAndCountsTheOptions) {
  // counted is the number of option words, without targets: "/c -LIST /name x" gives 3. The server
  // is all the text after the first colon, so "/s:a:b" gives "a:b", and "/S:" counts as given
  // though it is empty.
  struct Case {
    std::vector<std::string> args;
    bool server_given;
    const char* server;
    int counted;
    bool list, csv, by_name;
  } kCases[] = {
      {{"/SERVER:host", "1"}, true, "host", 1, false, false, false},
      {{"/S:host"}, true, "host", 1, false, false, false},
      {{"-s:host"}, true, "host", 1, false, false, false},
      {{"/S:"}, true, "", 1, false, false, false},
      {{"/s:a:b"}, true, "a:b", 1, false, false, false},
      {{"/c", "-LIST", "/name", "x"}, false, "", 3, true, true, true},
      {{"x", "/L", "y"}, false, "", 1, true, false, false},
  };
  for (const Case& c : kCases) {
    tvevctl::Options o;
    std::vector<std::string> argv = {"tvevctl"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tvevctl::ParseOptions(argv, &o);
    EXPECT_FALSE(o.option_error) << c.args[0];
    EXPECT_EQ(o.server_given, c.server_given) << c.args[0];
    EXPECT_EQ(o.server, c.server) << c.args[0];
    EXPECT_EQ(o.counted, c.counted) << c.args[0];
    EXPECT_EQ(o.list, c.list) << c.args[0];
    EXPECT_EQ(o.csv, c.csv) << c.args[0];
    EXPECT_EQ(o.by_name, c.by_name) << c.args[0];
  }
  // Mode words match in any case.
  int mode = -1;
  EXPECT_TRUE(tvevctl::ModeValue("stop", &mode));
  EXPECT_EQ(mode, tvevctl::kStop);
  EXPECT_TRUE(tvevctl::ModeValue("ReStart", &mode));
  EXPECT_EQ(mode, tvevctl::kRestart);
  // Digits at the start are enough, so "12abc" reads as 12, but the value must fit a signed 32-bit
  // number: 2147483647 passes and one more is refused.
  std::int32_t id = 0;
  EXPECT_TRUE(tvevctl::ReadEventId("12abc", &id));
  EXPECT_EQ(id, 12);
  EXPECT_TRUE(tvevctl::ReadEventId("2147483647", &id));
  EXPECT_FALSE(tvevctl::ReadEventId("2147483648", &id));
}

TEST(TvevctlTest, UserAndComputerNamesThatDoNotFitTheHeaderAreRefused) {
  FakeServer server([](const std::string&) { return Reply(0); });
  const std::string port_server = "/S:127.0.0.1";
  // 41 characters would fill the user field and leave no room for the terminator. The refusal
  // prints its text and still ends with 0.
  Outcome r = RunCommand({port_server, "1"}, server.port(), std::string(41, 'u'));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ユーザ名が大き過ぎます。");
  r = RunCommand({port_server, "1"}, server.port(), "u", std::string(16, 'C'));
  EXPECT_EQ(r.out, "コンピュータ名が大き過ぎます。");
  // 40 characters go whole into the 41-byte field, with the terminator.
  std::string forty(40, 'u');
  r = RunCommand({port_server, "1"}, server.port(), forty);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string req = server.request();
  // The size must be right before the fixed offsets below are read, hence ASSERT and not EXPECT.
  ASSERT_EQ(req.size(), 4u + 92 + 268);
  // The user field starts at 16 in the header and the computer name at 16 + 41 = 57. Without the
  // terminator this string would run on into "EVPC".
  EXPECT_EQ(std::string(req.data() + 4 + 16), forty);
  EXPECT_EQ(std::string(req.data() + 4 + 57), "EVPC");
}

// The requests as sent, for each mode and target form.
TEST(TvevctlTest, StateChangesSendTheirRequestAndReport) {
  FakeServer server([](const std::string&) { return Reply(0); });
  // By ID, the header carries the number, by_id is 1 and the name is empty; by name, the header ID
  // and by_id are 0 and the name travels in the payload. Starting and restarting share code 50 and
  // differ only in the restart field; stopping is code 51.
  struct Case {
    std::vector<std::string> args;
    std::uint32_t code, header_id, by_id, restart;
    const char* name;
    const char* out;
  } kCases[] = {
      {{"12"}, 50, 12, 1, 0, "", "イベントID(12)をアクティブ(先頭から実行)にしました。\n"},
      {{"/MODE:restart", "7"}, 50, 7, 1, 1, "", "イベントID(7)をアクティブ(途中から実行)にしました。\n"},
      {{"/M:STOP", "/N", "night run"}, 51, 0, 0, 0, "night run", "イベント定義名(night run)をストップしました。\n"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"/S:127.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = RunCommand(args, server.port());
    EXPECT_EQ(r.status, 0) << c.out;
    EXPECT_EQ(r.out, c.out);
    std::string req = server.request();
    ASSERT_EQ(req.size(), 4u + 92 + 268);
    // Offsets count from the start of the message, length included: the header begins at 4 and the
    // payload at 4 + 92 = 96.
    auto u32 = [&](std::size_t off) {
      std::uint32_t v;
      std::memcpy(&v, req.data() + off, 4);
      return v;
    };
    EXPECT_EQ(u32(0), 92u + 268);
    EXPECT_EQ(u32(4), c.code);
    // The header repeats the payload's size: 260 bytes of name and two 4-byte fields make 268.
    EXPECT_EQ(u32(8), 268u);
    EXPECT_EQ(u32(12), c.header_id);
    EXPECT_EQ(u32(16), 0u);
    EXPECT_EQ(std::string(req.data() + 4 + 16), "tavouser");
    EXPECT_EQ(std::string(req.data() + 96), c.name);
    EXPECT_EQ(u32(96 + 260), c.by_id);
    EXPECT_EQ(u32(96 + 264), c.restart);
    // The server learns the user from the connection, not the header.
    EXPECT_EQ(server.peer(), ProcessUser());
  }
  // A name longer than the request's field is refused before sending.
  Outcome r = RunCommand({"/S:127.0.0.1", "/N", std::string(257, 'n')}, server.port());
  // This refusal ends with 1, unlike the one for an oversized user name.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "イベント定義名が不正です。\n");
}

// Lets a test change the server's answer between commands. The server's thread reads answer_ under
// m_, so Answer takes the same lock.
class TvevctlListTest : public ::testing::Test {
 protected:
  TvevctlListTest()
      : server_([this](const std::string&) {
          std::lock_guard l(m_);
          return answer_;
        }) {}
  void Answer(std::string a) {
    std::lock_guard l(m_);
    answer_ = std::move(a);
  }
  // Puts the server option in front, so any command line can follow, state changes included.
  Outcome List(std::vector<std::string> args) {
    args.insert(args.begin(), "/S:127.0.0.1");
    return RunCommand(args, server_.port());
  }
  std::mutex m_;
  std::string answer_;
  // Declared last so that it is destroyed first: its thread has ended before answer_ and m_ go
  // away.
  FakeServer server_;
};

TEST_F(TvevctlListTest, TextAndCsvListsShowEveryItem) {
  // Covers a name with quotes, which CSV doubles, a user with a comma, and state 9, which has no
  // text and is shown as its number.
  Answer(Reply(0, ItemBytes("nightly \"main\"", 3, 1, "tavo,user", "HOSTA") +
                      ItemBytes("weekly", 12, 2, "admin", "HOSTB") + ItemBytes("odd", 5, 9, "u", "M")));
  Outcome r = List({"/CSV"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\"ｲﾍﾞﾝﾄ定義名\",\"ｲﾍﾞﾝﾄID\",\"状態\",\"ﾕ-ｻﾞ\",\"ﾏｼﾝ\"\n"
            "\"nightly \"\"main\"\"\",\"3\",\"ｱｸﾃｨﾌﾞ \",\"tavo,user\",\"HOSTA\"\n"
            "\"weekly\",\"12\",\"停止\",\"admin\",\"HOSTB\"\n"
            "\"odd\",\"5\",\"9\",\"u\",\"M\"\n");
  // Bytes 4 to 7 hold the request code, 13 for the list.
  EXPECT_EQ(server_.request().substr(4, 4), U32Bytes(13));
  r = List({"/L", "1", "2"});  // surplus targets: the whole list
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "ｻ-ﾊﾞ(127.0.0.1)に登録されているｲﾍﾞﾝﾄ定義の一覧を表示します…\n"
            "  ｲﾍﾞﾝﾄ定義名:nightly \"main\" ｲﾍﾞﾝﾄID:3 状態:ｱｸﾃｨﾌﾞ  ﾕ-ｻﾞ:tavo,user ﾏｼﾝ:HOSTA\n"
            "  ｲﾍﾞﾝﾄ定義名:weekly ｲﾍﾞﾝﾄID:12 状態:停止 ﾕ-ｻﾞ:admin ﾏｼﾝ:HOSTB\n"
            "  ｲﾍﾞﾝﾄ定義名:odd ｲﾍﾞﾝﾄID:5 状態:9 ﾕ-ｻﾞ:u ﾏｼﾝ:M\n"
            "    3のｲﾍﾞﾝﾄ定義が登録されています。");
  // The server still sends all three items, so the command itself picks the one asked for. Names
  // match by exact case: "WEEKLY" does not find "weekly". A missing target prints its text and
  // still ends with 0, and a single item has no count line.
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } kCases[] = {
      {{"/L", "12"},
       "ｻ-ﾊﾞ(127.0.0.1)に登録されている指定されたｲﾍﾞﾝﾄ定義を表示します…\n"
       "  ｲﾍﾞﾝﾄ定義名:weekly ｲﾍﾞﾝﾄID:12 状態:停止 ﾕ-ｻﾞ:admin ﾏｼﾝ:HOSTB\n"},
      {{"/C", "/N", "weekly"},
       "\"ｲﾍﾞﾝﾄ定義名\",\"ｲﾍﾞﾝﾄID\",\"状態\",\"ﾕ-ｻﾞ\",\"ﾏｼﾝ\"\n\"weekly\",\"12\",\"停止\",\"admin\",\"HOSTB\"\n"},
      {{"/L", "/N", "WEEKLY"}, "イベント定義名(WEEKLY)は登録されていません。\n"},
      {{"/L", "44"}, "イベントID(44)は登録されていません。\n"},
  };
  for (const Case& c : kCases) {
    Outcome one = List(c.args);
    EXPECT_EQ(one.status, 0) << c.out;
    EXPECT_EQ(one.out, c.out);
  }
  Answer(Reply(0));
  r = List({"/L"});
  EXPECT_EQ(r.out,
            "ｻ-ﾊﾞ(127.0.0.1)に登録されているｲﾍﾞﾝﾄ定義の一覧を表示します…\n"
            "    0のｲﾍﾞﾝﾄ定義が登録されています。");
}

// A definition's name, user and machine are whoever registered it chose:
// in the text and the CSV list their controls are shown, never obeyed,
// and a line end in a name forges no item.
TEST_F(TvevctlListTest, AListedNameIsShownNeverObeyed) {
  Answer(Reply(0, ItemBytes("\x1b]0;owned\x07\x1b[2J\nFAKE", 3, 1, "u\x1b[H", "M\r")));
  // A control byte appears as ^ and the character 0x40 above it: 0x1B becomes ^[, 0x07 ^G, 0x0A ^J
  // and 0x0D ^M. In "^[[2J" the second bracket is the name's own.
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"/L"}, "  ｲﾍﾞﾝﾄ定義名:^[]0;owned^G^[[2J^JFAKE ｲﾍﾞﾝﾄID:3 状態:ｱｸﾃｨﾌﾞ  ﾕ-ｻﾞ:u^[[H ﾏｼﾝ:M^M\n"},
      {{"/CSV"}, "\"^[]0;owned^G^[[2J^JFAKE\",\"3\",\"ｱｸﾃｨﾌﾞ \",\"u^[[H\",\"M^M\"\n"},
  };
  for (const auto& c : cases) {
    Outcome r = List(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // LF is left out of this search because the list ends its own lines with it.
    EXPECT_EQ(r.out.find_first_of("\x1b\x07\r"), std::string::npos) << r.out;
  }
}

// Whatever the server sends, the command ends with a message and 1 or a
// list of the whole items it got; it never reads past what arrived.
TEST_F(TvevctlListTest, BadAnswersFailWithTheirMessage) {
  // Every text field is full of x with no terminator; the 12 zero bytes from 260 make ID and state
  // 0. The output must stop at each field's width: 260, 41 and 19.
  std::string unterminated(tvevctl::kItemSize, 'x');
  std::memset(unterminated.data() + 260, 0, 12);
  // The lengths sit at the edges: 91 is one short of the header, and 92 + 332 promises an item of
  // which only 100 bytes come. In the partial case 432 payload bytes hold one item of 332, and the
  // 100 left over are dropped.
  struct Case {
    const char* what;
    std::string answer;
    std::vector<std::string> args;
    int status;
    std::string out;
  } kCases[] = {
      {"no reply", "", {"/L"}, 1, "通信が切断されました。\n"},
      {"half a length", std::string(2, '\x10'), {"/L"}, 1, "通信が切断されました。\n"},
      {"length 0", U32Bytes(0), {"/L"}, 1, "サーバとの通信に失敗しました。\n"},
      {"length below the header", U32Bytes(91) + std::string(91, '\0'), {"/L"}, 1, "サーバとの通信に失敗しました。\n"},
      {"length past any reply", U32Bytes(0xFFFFFFFFu), {"/L"}, 1, "サーバとの通信に失敗しました。\n"},
      {"body cut short", U32Bytes(92 + 332) + std::string(100, '\0'), {"/L"}, 1, "通信が切断されました。\n"},
      {"status with target",
       Reply(0x80000033u),
       {"/N", "nightly"},
       1,
       "イベント定義名(nightly)は登録されていません。\n"},
      {"status already stopped",
       Reply(0x80000034u),
       {"/M:STOP", "4"},
       1,
       "イベントID(4)はすでにストップしています。\n"},
      {"no right", Reply(0x80000041u), {"/L"}, 1, "このコマンドを利用できる権限がありません。\n"},
      {"settings unread", Reply(0x80000020u), {"/L"}, 1, "イベント設定の読み込みに失敗しました。"},
      {"unknown status", Reply(0x12345678u), {"/L"}, 1, "予期しないエラーです。\n"},
      {"partial item ignored",
       Reply(0, ItemBytes("a", 1, 0, "u", "m") + std::string(100, 'z')),
       {"/C"},
       0,
       "\"ｲﾍﾞﾝﾄ定義名\",\"ｲﾍﾞﾝﾄID\",\"状態\",\"ﾕ-ｻﾞ\",\"ﾏｼﾝ\"\n\"a\",\"1\",\"非ｱｸﾃｨﾌﾞ\",\"u\",\"m\"\n"},
      {"unterminated fields",
       Reply(0, unterminated),
       {"/C"},
       0,
       "\"ｲﾍﾞﾝﾄ定義名\",\"ｲﾍﾞﾝﾄID\",\"状態\",\"ﾕ-ｻﾞ\",\"ﾏｼﾝ\"\n\"" + std::string(260, 'x') +
           "\",\"0\",\"非ｱｸﾃｨﾌﾞ\",\"" + std::string(41, 'x') + "\",\"" + std::string(19, 'x') + "\"\n"},
  };
  for (const Case& c : kCases) {
    // Must be set before the command runs, since the server fetches its answer as each request
    // arrives.
    Answer(c.answer);
    Outcome r = List(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

TEST(TvevctlTest, AServerThatDoesNotListenCannotBeReached) {
  std::uint16_t port = 0;
  {
    // Borrows a port from a real listener; the end of the block closes it, leaving a number on
    // which this test no longer listens.
    FakeServer gone([](const std::string&) { return std::string(); });
    port = gone.port();
  }
  Outcome r = RunCommand({"/S:127.0.0.1", "/L"}, port);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "(127.0.0.1)サーバに接続できません。\n");
}

TEST(TvevctlTest, DiscoveryListsTheServersThatAnswered) {
  // An entry is 20 bytes with the name at offset 4. Names are copied without a terminator, so the
  // cases rely on the command passing a zeroed buffer.
  struct Case {
    std::vector<std::string> names;
    std::uint32_t count;  // what the broadcast claims
    const char* out;
  } kCases[] = {
      {{}, 0, "サーバと通信中です…\nイベントマネージャサーバは見つかりませんでした。\n"},
      {{"EVA", "EVB"},
       2,
       "サーバと通信中です…\nイベントマネージャサーバの一覧を表示します…\n"
       "  サーバ名：(EVA)\n  サーバ名：(EVB)\n    2のサーバが見つかりました。\n"},
  };
  for (const Case& c : kCases) {
    std::string out;
    tvevctl::Env env;
    env.out = [&](std::string_view t) { out.append(t); };
    env.discover = [&](std::uint8_t* entries, std::uint32_t most) {
      EXPECT_EQ(most, 30u);
      for (std::size_t i = 0; i < c.names.size(); ++i)
        std::memcpy(entries + i * 20 + 4, c.names[i].data(), c.names[i].size());
      return c.count;
    };
    // /ALL wins over /L and the surplus target, and neither a user nor a port is needed.
    EXPECT_EQ(tvevctl::Run({"tvevctl", "/L", "/ALL", "1"}, env), 0);
    EXPECT_EQ(out, c.out);
  }
  // A broadcast that claims more than the 30 entries shows 30.
  std::string out;
  tvevctl::Env env;
  env.out = [&](std::string_view t) { out.append(t); };
  env.discover = [](std::uint8_t* entries, std::uint32_t) {
    // 600 bytes are the whole buffer, 30 entries of 20. Each name must end at its 16 bytes, and
    // the claimed 1000 must not lead past entry 30.
    std::memset(entries, 'N', 600);  // no terminators either
    return 1000u;
  };
  EXPECT_EQ(tvevctl::Run({"tvevctl", "/A"}, env), 0);
  EXPECT_NE(out.find("    30のサーバが見つかりました。\n"), std::string::npos);
  EXPECT_NE(out.find("  サーバ名：(NNNNNNNNNNNNNNNN)\n"), std::string::npos);
}

}  // namespace
