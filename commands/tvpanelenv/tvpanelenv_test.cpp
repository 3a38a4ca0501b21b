// tvpanelenv against a menu pipe "mnu" played by the test (hello, rights
// query, menu query and set), on the test's own machine root. The shares
// of the machine's registry decide the network form of a menu path.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/common/records/client_menu.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/pipe/pipe.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace {

using namespace platform;
using tvcmdtest::U8;

using tvcmdtest::CodeMessage;

// Copies the four bytes at off in the machine's byte order. A record that ends before off + 4
// gives 0, so a request that is too short fails the comparison instead of being read past its end.
DWORD Word(const std::vector<unsigned char>& v, std::size_t off) {
  DWORD w = 0;
  if (off + 4 <= v.size()) std::memcpy(&w, v.data() + off, 4);
  return w;
}
// Takes a fixed-width field and ends it at the first NUL, or at the full width if there is none.
// The record must hold at least off + size bytes.
std::string Text(const std::vector<unsigned char>& v, std::size_t off, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(v.data()) + off, size);
  return s.substr(0, s.find('\0'));
}

// The service's side of the menu pipe for one connection.
class MenuPipe {
 public:
  // The defaults play a service that grants every right and has a menu assigned. A test changes a
  // single field to get one particular refusal.
  struct Script {
    DWORD rights = 0xFFFFFFFFu;  // rights word of the caller
    DWORD query_answer = common::TVLK_RECID_RSP_TPNINF;
    // With 2 the command prints the path. With 1 it prints none, even though the reply still
    // carries the path.
    DWORD kind = 2;
    std::string path = "\\\\SRV\\menus\\mine.tpn";
    DWORD set_answer = common::TVLK_RECID_RSP_TPNTBL;
  };
  // The pipe exists once the constructor returns, so the command must be started after that. Only
  // one instance may exist, so one MenuPipe has to be gone before the next is made.
  explicit MenuPipe(Script s) : script_(std::move(s)) {
    EXPECT_EQ(CreateNamedPipe("\\\\.\\pipe\\mnu", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                              32012, 32012, 0, &pipe_),
              0u);
    // Started last, because Serve uses the script and the pipe at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~MenuPipe() {
    // Serve works on the members, so it must have returned before they are destroyed. It returns
    // on a disconnect request, on a failed read or write, or when Connect fails.
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::vector<unsigned char>> requests;

 private:
  void Serve() {
    DWORD rc = pipe_.Connect(30000);
    // ERROR_PIPE_CONNECTED means the client opened the pipe before Connect was called, which is as
    // good as a connection.
    if (rc != 0 && rc != ERROR_PIPE_CONNECTED) return;
    std::vector<unsigned char> in(32012);
    for (;;) {
      DWORD n = 0;
      // The pipe is in message mode, so one read gives one whole request and the entries of
      // requests match the records sent.
      if (pipe_.Read(in.data(), static_cast<DWORD>(in.size()), &n) != 0) return;
      std::vector<unsigned char> req(in.begin(), in.begin() + n);
      // Stored before it is answered, so a request whose answer the command has received is
      // already in the list.
      requests.push_back(req);
      DWORD id = Word(req, 0);
      if (id == common::TVLK_RECID_COM_DISCON) return;
      // Every reply has the full fixed size and starts as zeros, which also ends the texts copied
      // into it. The third word of the head gives the length of the part that counts.
      std::vector<unsigned char> out(common::kClientReplySize, 0);
      // A hello has a reply id of its own; otherwise the reply id is the request id plus 256,
      // unless a branch below puts the scripted answer in its place.
      DWORD head[3] = {id == common::TVLK_RECID_COM_NAME ? common::TVLK_RECID_RSP_NAME : id + 256, 0, 0};
      if (id == common::TAVO_COM_SECURITYCHECK) {
        head[2] = 4;
        std::memcpy(out.data() + 12, &script_.rights, 4);
      } else if (id == common::TVLK_RECID_COM_TPNINF) {
        head[0] = script_.query_answer;
        head[2] = common::kClientTpnInfAnswerSize;
        std::memcpy(out.data() + 12, &script_.kind, 4);
        std::memcpy(out.data() + 12 + 85, script_.path.data(), script_.path.size());
      } else if (id == common::TVLK_RECID_COM_TPNTBL) {
        head[0] = script_.set_answer;
      }
      // Copied only now, since the branches above may have changed the id and the length. The body
      // begins after these three words, at byte 12.
      std::memcpy(out.data(), head, sizeof head);
      DWORD w = 0;
      if (pipe_.Write(out.data(), static_cast<DWORD>(out.size()), &w) != 0) return;
    }
  }
  Script script_;
  NamedPipe pipe_;
  std::thread thread_;
};

class TvpanelenvTest : public tvtest::MachineRootTest {
 protected:
  tvcmdtest::Result Env(const std::vector<std::string>& args) {
    // The fixed computer name makes the network form of a path predictable: it is the HOSTA in
    // \\HOSTA\MENUS.
    return tvcmdtest::Run(BinDir() + "/tvpanelenv", args, {"TAVO_COMPUTER_NAME=HOSTA"});
  }
  static std::string Me() {
    passwd* pw = ::getpwuid(::geteuid());
    // Requests carry user names in upper case, so the expected name is raised too.
    return UpperAscii(pw->pw_name);
  }
  const std::string kShown = U8(u8"ﾒﾆｭｰﾌｧｲﾙ名：");
};

TEST_F(TvpanelenvTest, ShowsTheCallersMenuFile) {
  MenuPipe pipe({});
  auto r = Env({"/s:."});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, kShown + "\\\\SRV\\menus\\mine.tpn\n");
  // The rights query (its own hello first), then the command's hello and
  // the menu query.
  ASSERT_GE(pipe.requests.size(), 4u);
  EXPECT_EQ(Word(pipe.requests[1], 0), common::TAVO_COM_SECURITYCHECK);
  EXPECT_EQ(Word(pipe.requests[1], 12 + 4), 3u) << "showing one's own menu needs right 3";
  EXPECT_EQ(Word(pipe.requests[2], 0), common::TVLK_RECID_COM_NAME);
  EXPECT_EQ(Text(pipe.requests[2], 12 + 22, 41), Me());
  EXPECT_EQ(Word(pipe.requests[3], 0), common::TVLK_RECID_COM_TPNINF);
  EXPECT_EQ(Text(pipe.requests[3], 12 + 44, 41), Me());
}

TEST_F(TvpanelenvTest, SetsAMenuFileAsANetworkPathThroughAShare) {
  ASSERT_EQ(::mkdir((tmp() + "/shared").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp() + "/shared/sub").c_str(), 0755), 0);
  auto store = RegistryShareStore();
  ShareInfo share;
  share.name = "MENUS";
  share.path = tmp() + "/shared";
  ASSERT_EQ(NetShareAdd(*store, "", share), 0u);
  struct Case {
    std::string arg;
    std::string sent;
    // The right the command must ask for before it sets the caller's own menu.
    DWORD mask;
  };
  ASSERT_EQ(::mkdir((tmp() + "/elsewhere").c_str(), 0755), 0);
  // The files must exist, because a missing menu file is refused with 62 and nothing would be
  // sent.
  for (const char* menu : {"/shared/sub/a.TPN", "/elsewhere/b.tpn", "/x.tpn", "/a.tpn"})
    tvtest::WriteFile(tmp() + menu, "");
  // The first file lies below the folder shared as MENUS, so tmp()/shared becomes \\HOSTA\MENUS
  // and the rest, /sub/a.TPN, gets backslashes. The second lies below no share and is sent as
  // given.
  const Case kCases[] = {
      {tmp() + "/shared/sub/a.TPN", "\\\\HOSTA\\MENUS\\sub\\a.TPN", 16},
      {tmp() + "/elsewhere/b.tpn", tmp() + "/elsewhere/b.tpn", 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    MenuPipe pipe({});
    // Here the path comes first and the option is in upper case; the run further down has both the
    // other way round.
    auto r = Env({c.arg, "/S:."});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kShown + c.sent + "\n");
    ASSERT_EQ(pipe.requests.size(), 5u);
    EXPECT_EQ(Word(pipe.requests[1], 12 + 4), c.mask);
    EXPECT_EQ(Word(pipe.requests[4], 0), common::TVLK_RECID_COM_TPNTBL);
    EXPECT_EQ(Text(pipe.requests[4], 12, 41), Me());
    EXPECT_EQ(Text(pipe.requests[4], 12 + 41, 257), c.sent);
  }
  MenuPipe pipe({});
  auto r = Env({"/u:someone", "/s:.", tmp() + "/x.tpn"});
  EXPECT_EQ(r.status, 0);
  ASSERT_GE(pipe.requests.size(), 5u);
  EXPECT_EQ(Word(pipe.requests[1], 12 + 4), 256u) << "another user's menu needs right 256";
  EXPECT_EQ(Text(pipe.requests[4], 12, 41), "SOMEONE");
}

TEST_F(TvpanelenvTest, RefusalsAndBadInput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    MenuPipe::Script script;
    // Without a pipe, a command that gets as far as the service ends with 51. The cases expecting
    // 50, 62 or 64 therefore also show that bad input is refused before the service is contacted.
    bool serve;
    int status;
    // Empty means that only the status is checked.
    std::string out;
  };
  MenuPipe::Script refused;
  refused.rights = 0;
  MenuPipe::Script wrong_answer;
  wrong_answer.query_answer = common::TVLK_RECID_RSP_RESULT;
  MenuPipe::Script set_refused;
  // The menu query is still answered normally, so the failure can only come from the set.
  set_refused.set_answer = common::TVLK_RECID_RSP_RESULT;
  MenuPipe::Script no_file;
  no_file.kind = 1;
  ASSERT_EQ(::mkdir((tmp() + "/folder.tpn").c_str(), 0755), 0);
  tvtest::WriteFile(tmp() + "/a.tpn", "");
  const Case kCases[] = {
      {"not a menu file",
       {"/s:.", "a.txt"},
       {},
       false,
       64,
       CodeMessage(u8"ファイルの読込、書込または作成ができませんでした。", 64, 0)},
      {"a menu file that is not there",
       {"/s:.", tmp() + "/missing.tpn"},
       {},
       false,
       62,
       CodeMessage(u8"ファイルまたはフォルダがありません。", 62, 2)},
      {"a folder with a menu file's name", {"/s:.", tmp() + "/folder.tpn"}, {}, false, 62, ""},
      {"/s: twice", {"/s:.", "/s:.", "a.tpn"}, {}, false, 50, CodeMessage(u8"パラメータの指定が誤っています。", 50, 0)},
      {"/u: empty", {"/s:.", "/u:"}, {}, false, 50, CodeMessage(u8"パラメータの指定が誤っています。", 50, 0)},
      {"an unknown option", {"/s:.", "/x"}, {}, false, 50, CodeMessage(u8"パラメータの指定が誤っています。", 50, 0)},
      {"five arguments",
       {"/s:.", "a.tpn", "b.tpn", "c.tpn", "d.tpn"},
       {},
       false,
       50,
       CodeMessage(u8"パラメータの指定が誤っています。", 50, 0)},
      {"no pipe", {"/s:."}, {}, false, 51, ""},
      {"the right is missing", {"/s:."}, refused, true, 66, ""},
      {"not the menu answer", {"/s:."}, wrong_answer, true, 10, ""},
      {"the set is refused", {"/s:.", tmp() + "/a.tpn"}, set_refused, true, 70, ""},
      {"no menu file assigned", {"/s:."}, no_file, true, 0, kShown + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MenuPipe> pipe;
    // Made before the command starts and joined at the end of the pass, so the next case begins
    // without a pipe.
    if (c.serve) pipe = std::make_unique<MenuPipe>(c.script);
    auto r = Env(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

}  // namespace
