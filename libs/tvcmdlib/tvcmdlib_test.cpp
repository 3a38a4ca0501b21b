/*
 * Checks the library's exports from the caller's side, comparing results, detail words and the
 * bytes that reach standard output or a pipe. Registry keys and TAVO.INI are laid out per case
 * under the fixture's machine root. The pipe tests put a scripted server thread behind a named
 * pipe, let the library talk to it, then inspect the requests it recorded. The service tests run
 * against a real manager and service program. Most cases sit in tables whose rows hold both the
 * setup and the expected results, so each pass must undo what the previous one left.
 */
#include "libs/tvcmdlib/tvcmdlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/api_headers.h"
#include "libs/common/records/client_pipe.h"
#include "libs/common/records/schedule_session.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostd/scm/manager.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"
#include "tests/support/service_fixture.h"

namespace {

using namespace platform;

class CmdLibTest : public tvtest::MachineRootTest {};

// A u8 literal is made of char8_t and does not convert to std::string; the cast keeps the UTF-8
// bytes as they are.
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// Runs fn with standard output going to a file and returns what it wrote.
std::string CaptureStdout(const std::function<void()>& fn, const std::string& dir) {
  // Text already buffered by stdio has to leave before descriptor 1 is switched, or it would end
  // up in the captured file.
  std::fflush(stdout);
  std::string path = dir + "/stdout.txt";
  FILE* f = std::fopen(path.c_str(), "we");
  // Redirection is done on descriptor 1 itself, so output is caught whether it is written through
  // stdio or directly. The saved copy is close-on-exec, so programs started meanwhile do not
  // inherit it.
  int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
  ::dup2(::fileno(f), 1);
  fn();
  // Must come before descriptor 1 is restored: text still buffered would otherwise go to the real
  // output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  return tvtest::ReadFile(path);
}

TEST_F(CmdLibTest, EveryOperationNumberIsAnExportOfTheLibrary) {
  std::string path = BinDir() + "/libtvcmdlib.so";
  // RTLD_LOCAL keeps the library's symbols out of the global scope; the lookups below go through
  // this handle.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  int bound = 0;
  for (int ordinal = 0; ordinal <= 30; ++ordinal) {
    const char* name = TvcOrdinalName(ordinal);
    if (name == nullptr) continue;
    ++bound;
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  }
  // The loop above skips numbers without a name, so an operation that lost its binding would pass
  // there. This list names the ones that must be bound.
  for (int ordinal : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 13, 14, 15, 16, 24, 25}) {
    EXPECT_NE(TvcOrdinalName(ordinal), nullptr) << ordinal;
  }
  EXPECT_EQ(TvcOrdinalName(6), nullptr);
  ::dlclose(lib);
}

TEST_F(CmdLibTest, TextsAndCodeMessagesGoToStandardOutput) {
  // The test's locale is not Shift-JIS, so the CP932 texts arrive as UTF-8.
  ASSERT_EQ(TerminalCharset(), ConsoleCharset::kUtf8);
  uint32_t detail = 0;
  std::string out = CaptureStdout(
      [&] {
        EXPECT_EQ(CmdPrintText("指定時間、スリープします\r\n", TVC_STD_OUTPUT_HANDLE, &detail), 1);
        EXPECT_EQ(CmdPrintCodeMessage(50, 0, TVC_STD_OUTPUT_HANDLE, &detail), 1);
        // The detail word is input here as well as output: 12 appears as a third number on the
        // line, while the line for code 50, called with a zero word, has only two.
        uint32_t more = 12;
        EXPECT_EQ(CmdPrintCodeMessage(62, 2, TVC_STD_OUTPUT_HANDLE, &more), 1);
        EXPECT_EQ(CmdPrintAuditCodeMessage(9999, 5, TVC_STD_OUTPUT_HANDLE, nullptr), 1);
      },
      tmp());
  EXPECT_EQ(out, U8(u8"指定時間、スリープします\n"
                    u8"パラメータの指定が誤っています。(終了コード:50 詳細コード:0)\n"
                    u8"ファイルまたはフォルダがありません。(終了コード:62 詳細コード:2 詳細番号:12)\n"
                    u8"エラーが発生しました。(終了コード:9999 詳細コード:5)\n"));
  // Every code of the commands' table has a text of its own.
  for (uint32_t code : {10u, 14u, 50u, 51u, 52u, 53u, 54u, 56u, 57u, 58u, 59u, 62u,
                        63u, 64u, 65u, 66u, 69u, 70u, 72u, 74u, 75u, 76u, 77u, 80u}) {
    EXPECT_STRNE(CmdCodeMessageText(code), CmdCodeMessageText(100)) << code;
  }
}

// One registry and TAVO.INI setup with the results expected of #3, #4 and #5. The server name
// counts only when server_ok is 1, and server_code only when it is 0.
struct InstallCase {
  const char* name;
  bool product_key;
  bool brand_key;
  long install_type;     // -1: no value
  const char* ini;       // TAVO.INI content, null: no file
  int folder_ok;         // #3
  int server_ok;         // #4
  uint32_t server_code;  // #4's code when it fails
  const char* server;
  uint32_t flags;  // #5, 0: fails
};

// InstallType 0x11 and 0x12 give the server flag, 0x21 the client flag, and a missing value counts
// as a server. Section and key names match in either case, and blanks around the equals sign are
// dropped. The name that is too long has 16 letters, which leaves no room for the terminator in a
// 16-byte buffer, so it is reported as 52 like a missing name.
const InstallCase kInstallCases[] = {
    {"nothing installed", false, false, -1, nullptr, 0, 0, 53, "", 0},
    {"server with its name", true, false, 0x11, "[Control]\r\nSERVER_NAME = SRV01\r\n", 1, 1, 0, "SRV01",
     TVC_INSTALL_TAVO_KEY | TVC_INSTALL_SERVER},
    {"client installation", true, false, 0x21, "[CONTROL]\r\nserver_name=SRV02\r\n", 1, 1, 0, "SRV02",
     TVC_INSTALL_TAVO_KEY | TVC_INSTALL_CLIENT},
    {"no server name", true, false, -1, "[Control]\r\nSM=1\r\n", 1, 0, 52, "",
     TVC_INSTALL_TAVO_KEY | TVC_INSTALL_SERVER},
    {"no ini file", true, false, -1, nullptr, 1, 0, 52, "", TVC_INSTALL_TAVO_KEY | TVC_INSTALL_SERVER},
    {"name too long", true, false, -1, "[Control]\r\nSERVER_NAME=ABCDEFGHIJKLMNOP\r\n", 1, 0, 52, "",
     TVC_INSTALL_TAVO_KEY | TVC_INSTALL_SERVER},
    {"brand key wins", true, true, 0x12, "[Control]\r\nSERVER_NAME=B\r\n", 1, 1, 0, "B",
     TVC_INSTALL_TAVO_KEY | TVC_INSTALL_BRAND_KEY | TVC_INSTALL_SERVER},
};

TEST_F(CmdLibTest, InstallationFacts) {
  for (const InstallCase& c : kInstallCases) {
    SCOPED_TRACE(c.name);
    RegKey root;
    // Opens the key if it is there and creates it otherwise; the second call runs only when the
    // first fails.
    ASSERT_EQ(root.Open(RegRoot::LocalMachine, "SOFTWARE", KEY_ALL_ACCESS) == ERROR_SUCCESS ||
                  root.Create(RegRoot::LocalMachine, "SOFTWARE") == ERROR_SUCCESS,
              true);
    // Removes the product and brand keys of the previous row, and the unlink below its TAVO.INI.
    // The result is not checked, because there may be nothing to delete.
    root.DeleteTree("Halvik", true);
    ::unlink((install_dir() + "/TAVO.INI").c_str());
    // The first pass makes the product key and the second the brand key, each only if the row asks
    // for it, with the same values in both.
    for (bool brand : {false, true}) {
      if (!(brand ? c.brand_key : c.product_key)) continue;
      RegKey k;
      ASSERT_EQ(k.Create(RegRoot::LocalMachine, brand ? kBrandKey : kProductKey), 0u);
      ASSERT_EQ(k.SetString("CurrentVersion", "07.20"), 0u);
      ASSERT_EQ(k.SetString("PathName", install_dir()), 0u);
      // A row with -1 leaves the value out altogether, which is how the default installation type
      // is exercised.
      if (c.install_type >= 0) {
        ASSERT_EQ(k.SetDword("InstallType", c.install_type), 0u);
      }
    }
    if (c.ini != nullptr) tvtest::WriteFile(install_dir() + "/TAVO.INI", c.ini);

    // The buffers start with a text that no row expects, so a call that reports success without
    // writing is noticed.
    char folder[260] = "x";
    uint32_t detail = 0;
    EXPECT_EQ(CmdGetInstallFolder(folder, &detail), c.folder_ok);
    if (c.folder_ok) {
      EXPECT_EQ(std::string(folder), install_dir());
    }

    char server[16] = "x";
    uint32_t code = 0;
    EXPECT_EQ(CmdGetDefaultServer(server, &code), c.server_ok);
    if (c.server_ok) {
      EXPECT_STREQ(server, c.server);
    } else {
      EXPECT_EQ(code, c.server_code);
    }

    uint32_t flags = 0;
    // A row with flags 0 expects the call itself to fail; that is the row with neither key.
    EXPECT_EQ(CmdGetInstallFlags(&flags, &detail), c.flags != 0 ? 1 : 0);
    if (c.flags != 0) {
      EXPECT_EQ(flags, c.flags);
    }
  }
}

// The job daemon's settings live under the brand key (DM): that makes the
// key, but no installation of the brand.
TEST_F(CmdLibTest, BrandKeyOfTheJobDaemonAloneIsNoInstallation) {
  RegKey root;
  ASSERT_EQ(root.Create(RegRoot::LocalMachine, "SOFTWARE"), 0u);
  root.DeleteTree("Halvik", true);
  RegKey product, dm;
  ASSERT_EQ(product.Create(RegRoot::LocalMachine, kProductKey), 0u);
  ASSERT_EQ(product.SetString("CurrentVersion", "07.20"), 0u);
  ASSERT_EQ(product.SetString("PathName", install_dir()), 0u);
  // Creating the subkey brings the brand key into being as its parent, but without CurrentVersion
  // or PathName.
  ASSERT_EQ(dm.Create(RegRoot::LocalMachine, std::string(kBrandKey) + "\\DM"), 0u);
  ASSERT_EQ(dm.SetDword("DMOpsvcCheckRetryCount", 10), 0u);
  uint32_t flags = 0, detail = 0;
  ASSERT_EQ(CmdGetInstallFlags(&flags, &detail), 1);
  // The brand flag stays clear although the key exists. The server flag comes from the missing
  // InstallType, as in the table above.
  EXPECT_EQ(flags, TVC_INSTALL_TAVO_KEY | TVC_INSTALL_SERVER);
}

// A client-pipe server for one connection: answers each request with the
// reply that `answer` builds (a reply of 4012 bytes, as the service
// writes them), until the client goes away or sends the disconnect record.
class FakePipeServer {
 public:
  using Answer = std::function<std::vector<unsigned char>(const std::vector<unsigned char>&)>;
  // The pipe is created on the caller's thread before the server thread starts, so once the
  // constructor returns a client can open the name without racing the server. The answer function
  // is copied into the thread, which outlives the constructor's parameter.
  FakePipeServer(const std::string& name, Answer answer) {
    EXPECT_EQ(CreateNamedPipe("\\\\.\\pipe\\" + name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                              32012, 32012, 0, &pipe_),
              0u);
    thread_ = std::thread([this, answer] {
      DWORD rc = pipe_.Connect(30000);
      // ERROR_PIPE_CONNECTED means that the client arrived between the creation of the pipe and
      // this call; it counts as connected.
      if (rc != 0 && rc != ERROR_PIPE_CONNECTED) return;
      std::vector<unsigned char> in(32012);
      for (;;) {
        DWORD n = 0;
        // The pipe is in message mode, so one read yields one request and n is that record's
        // length.
        rc = pipe_.Read(in.data(), static_cast<DWORD>(in.size()), &n);
        // A client that closes its end makes the read fail; this is the normal way out for a
        // client that sends no disconnect record.
        if (rc != 0) return;
        std::vector<unsigned char> req(in.begin(), in.begin() + n);
        requests.push_back(req);
        if (n >= 4 && req[0] == 0xFF && req[1] == 0xFF && req[2] == 0xFF && req[3] == 0xFF) return;
        std::vector<unsigned char> out = answer(req);
        // An empty answer means no reply is sent; the server goes on to the next request.
        if (out.empty()) continue;
        DWORD w = 0;
        if (pipe_.Write(out.data(), static_cast<DWORD>(out.size()), &w) != 0) return;
      }
    });
  }
  ~FakePipeServer() {
    // Waits for the thread, which ends only when its connection does. A test therefore has to
    // finish with its client before the server leaves scope, and destroying a thread still
    // joinable would terminate the process.
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::vector<unsigned char>> requests;

 private:
  NamedPipe pipe_;
  std::thread thread_;
};

// Builds a full-size reply, zero beyond its first 20 bytes: three header words, then the body
// words at offsets 12 and 16.
std::vector<unsigned char> Reply(DWORD id, int32_t count, DWORD body0, DWORD body1 = 0) {
  std::vector<unsigned char> r(common::kClientReplySize, 0);
  DWORD words[5] = {id, static_cast<DWORD>(count), 8, body0, body1};
  std::memcpy(r.data(), words, sizeof words);
  return r;
}

// Reads a word in host byte order, or 0 when it does not lie wholly inside the record: offset 4 of
// a 6-byte record gives 0, since 8 exceeds 6.
DWORD WordAt(const std::vector<unsigned char>& v, std::size_t off) {
  DWORD w = 0;
  if (off + 4 <= v.size()) std::memcpy(&w, v.data() + off, 4);
  return w;
}

// A script for the server, namely its replies to the hello and to the check, with the results
// expected from #7 and from #24 for that same script.
struct RightsCase {
  const char* name;
  DWORD hello_id;
  int32_t hello_count;
  DWORD check_id;
  DWORD check_body;  // rights word of 325, or the code of 259
  DWORD mask;
  int pipe_ok;           // #7
  uint32_t pipe_result;  // #7 result word when refused
  uint32_t user_result;  // #24 result
  uint32_t permitted;    // #24 permitted word
};

// The permitted word is the rights masked: 0x103 with mask 0x100 gives 0x100, and 0x1 with mask
// 0x3 gives 0x1. A missing right (0x3 with 0x100) is 66 for #7, but for #24 a check that ran, so 0
// with permitted 0. Where a lookup or hello fails otherwise, #7 gives 65 and #24 passes the
// server's code on. A check_id of 0 marks rows in which the hello already ends the exchange.
const RightsCase kRightsCases[] = {
    {"allowed", 256, 0x103, 325, 0x103, 0x100, 1, 0, 0, 0x100},
    {"use right is either bit", 256, 0x1, 325, 0x1, 0x3, 1, 0, 0, 0x1},
    {"right missing", 256, 0x3, 325, 0x3, 0x100, 0, 66, 0, 0},
    {"no use right at the hello", 0xFFFF0100u, 0x60000004, 0, 0, 0x3, 0, 66, 0, 0},
    {"hello refused otherwise", 0xFFFF0101u, 0, 0, 0, 0x3, 0, 65, 0xFFFF0101u, 0},
    {"lookup failed", 256, 0x3, 259, 0x60000013, 0x3, 0, 65, 0x60000013, 0},
};

TEST_F(CmdLibTest, RightsQueryOnAnOpenPipeAndOnTheServer) {
  for (const RightsCase& c : kRightsCases) {
    SCOPED_TRACE(c.name);
    // Holds the row by reference, which is sound because both servers are destroyed within the
    // same pass of the loop.
    auto answer = [&c](const std::vector<unsigned char>& req) {
      DWORD id = WordAt(req, 0);
      if (id == common::TVLK_RECID_COM_NAME) return Reply(c.hello_id, c.hello_count, 0);
      if (id == common::TAVO_COM_SECURITYCHECK) return Reply(c.check_id, c.check_id == 259 ? -1 : 0, c.check_body);
      return std::vector<unsigned char>();
    };
    {
      // The server must exist before the pipe is opened. The enclosing block ends it, joining its
      // thread, before the second server starts.
      FakePipeServer server("mnu", answer);
      TVC_PIPE pipe{TVC_INVALID_PIPE};
      uint32_t detail = 0;
      ASSERT_EQ(CmdOpenPipe(&pipe, "", "\\\\%s\\pipe\\mnu", 3, 50, &detail), 1) << detail;
      TVC_RIGHTQUERY q{};
      q.dwMask = c.mask;
      std::strcpy(q.szServer, "SRV01");
      uint32_t result = 12345;
      EXPECT_EQ(CmdCheckPipeRight(pipe.hPipe, q, 3, 50, &result, &detail), c.pipe_ok);
      if (!c.pipe_ok) {
        EXPECT_EQ(result, c.pipe_result);
      }
      EXPECT_EQ(CmdClosePipe(&pipe, &detail), 1);
      EXPECT_EQ(pipe.hPipe, TVC_INVALID_PIPE);
      // The first close has reset the record's handle, so closing again is an error and not a
      // second close of some other pipe.
      EXPECT_EQ(CmdClosePipe(&pipe, &detail), 0);
      EXPECT_EQ(detail, ERROR_INVALID_HANDLE);
      // The query names the server and the caller.
      ASSERT_GE(server.requests.size(), c.check_id != 0 ? 2u : 1u);
      const auto& hello = server.requests[0];
      EXPECT_EQ(hello.size(), common::kClientReplySize);
      // The version text follows directly after the 12-byte record header.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello.data()) + 12), "07.20");
      if (c.check_id != 0) {
        const auto& check = server.requests[1];
        EXPECT_EQ(check.size(), 12 + common::kClientSecurityCheckSize);
        // Offsets are the 12 header bytes plus the position in the check's body: the server name
        // at 16 and the caller at 36. The caller depends on the account running the test, so it
        // only has to be present.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(check.data()) + 12 + 16), "SRV01");
        EXPECT_FALSE(std::string(reinterpret_cast<const char*>(check.data()) + 12 + 36).empty());
      }
    }
    {
      // Operation #24 makes its own connection, on a different pipe from the one above, and does
      // both hello and check in a single call.
      FakePipeServer server("tavoCLN", answer);
      uint32_t permitted = 777;
      EXPECT_EQ(CmdCheckUserRight("", "", "someone", c.mask, &permitted), c.user_result);
      if (c.user_result == 0) {
        EXPECT_EQ(permitted, c.permitted);
      }
    }
  }
}

TEST_F(CmdLibTest, NoServerListening) {
  uint32_t permitted = 0;
  EXPECT_EQ(CmdCheckUserRight("", "", "u", 3, &permitted), common::tverr::kCommunication);
  TVC_PIPE pipe{TVC_INVALID_PIPE};
  uint32_t detail = 0;
  EXPECT_EQ(CmdOpenPipe(&pipe, ".", "tavlk", 2, 10, &detail), 0);
  EXPECT_EQ(detail, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(pipe.hPipe, TVC_INVALID_PIPE);
  uint32_t code = 0, error = 0;
  // The schedule pipe reports failure in two words: the exit code for the command, and separately
  // the Windows error behind it.
  EXPECT_EQ(CmdOpenPlanPipe(&pipe, 1, "", 2, 10, &code, &error), 0);
  EXPECT_EQ(code, 100u);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // Service operations report a manager that cannot be reached.
  TVC_SERVICE_STATUS st{};
  EXPECT_EQ(CmdQueryService("", "tvopsvc", &st, &detail), 0);
  EXPECT_NE(detail, 0u);
  // Mode 9 is none of the four. ControlServiceAndWait rejects it before it opens the manager, so
  // the error is about the parameter even though no manager can be reached.
  EXPECT_EQ(CmdControlService("", "tvopsvc", 9, &detail), 0);
  EXPECT_EQ(detail, ERROR_INVALID_PARAMETER);
}

// Builds a schedule reply: a 12-byte header of id, data length and error, then the data. The
// length excludes the header, so ten bytes of data make a 22-byte record.
std::vector<unsigned char> TvssReply(int32_t id, int32_t error, const std::string& data) {
  std::vector<unsigned char> r(12 + data.size());
  int32_t h[3] = {id, static_cast<int32_t>(data.size()), error};
  std::memcpy(r.data(), h, 12);
  std::memcpy(r.data() + 12, data.data(), data.size());
  return r;
}

// The result is the error word of the server's 5003 reply; when the open is refused, the same
// value must come back in the caller's error word.
struct PlanCase {
  const char* name;
  int32_t result;
  int ok;
  uint32_t code;
};
// Only 1 accepts the session. 0 maps to exit code 65, and 11 to the general 100.
const PlanCase kPlanCases[] = {
    {"accepted", 1, 1, 0},
    {"rights check refused", 0, 0, 65},
    {"version refused", 11, 0, 100},
};

TEST_F(CmdLibTest, SchedulePipeSession) {
  for (const PlanCase& c : kPlanCases) {
    SCOPED_TRACE(c.name);
    FakePipeServer server("tvschsvc", [&c](const std::vector<unsigned char>& req) {
      int32_t id = static_cast<int32_t>(WordAt(req, 0));
      if (id == common::TVSS_RECID_CONNECT) {
        // The explicit length of 10 keeps the embedded zero bytes: four, then the version with its
        // terminator. The literal is split because a \0 directly followed by the digits 07 would
        // be read as one octal escape.
        return TvssReply(5003, c.result,
                         std::string("\x07\0\0\0"
                                     "07.20\0",
                                     10));
      }
      if (id == common::TVSS_RECID_DISCONNECT) return TvssReply(5005, 0, "");
      // Any other request is answered with its own id plus one, so 1000 below comes back as 1001.
      return TvssReply(id + 1, 0, std::string("reply-data"));
    });
    TVC_PIPE session{TVC_INVALID_PIPE};
    uint32_t code = 0, error = 0;
    ASSERT_EQ(CmdOpenPlanPipe(&session, 1, "", 3, 50, &code, &error), c.ok);
    ASSERT_FALSE(server.requests.empty());
    // Record 5002 carries five texts: user, server, workstation, kind, version.
    const auto& hello = server.requests[0];
    // A request's header is 8 bytes, id and length, against 12 in a reply; the length counts what
    // follows it.
    EXPECT_EQ(WordAt(hello, 4), hello.size() - 8);
    std::vector<std::string> texts;
    // Each text is read up to its terminator; i then moves onto that terminator and the loop's
    // increment steps past it. An empty text still counts as one.
    for (std::size_t i = 8; i < hello.size(); ++i) {
      std::string s(reinterpret_cast<const char*>(hello.data()) + i);
      texts.push_back(s);
      i += s.size();
    }
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[4], "07.20");
    if (!c.ok) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(error, static_cast<uint32_t>(c.result));
      continue;
    }
    // A request and its reply, read in the exact pieces the schedule
    // commands read: the header, then the data.
    int32_t req[2] = {1000, 0};
    ASSERT_EQ(CmdWriteRequest(session.hPipe, req, sizeof req, 10, 50, &code), 1);
    int32_t head[3] = {};
    char data[10] = {};
    // The server sent header and data as one 22-byte record, so the 12 bytes read here must leave
    // the other 10 for the next read.
    ASSERT_EQ(CmdReadReply(session.hPipe, head, sizeof head, 10, 50, &code), 1);
    EXPECT_EQ(head[0], 1001);
    EXPECT_EQ(head[1], 10);
    ASSERT_EQ(CmdReadReply(session.hPipe, data, sizeof data, 10, 50, &code), 1);
    EXPECT_EQ(std::string(data, 10), "reply-data");
    EXPECT_EQ(CmdClosePlanPipe(&session, 10, 50, &code), 1);
    EXPECT_EQ(session.hPipe, TVC_INVALID_PIPE);
    // The close left TVC_INVALID_PIPE in the record, and a write with that handle is refused.
    EXPECT_EQ(CmdWriteRequest(session.hPipe, req, sizeof req, 1, 1, &code), 0);
    EXPECT_EQ(code, ERROR_INVALID_HANDLE);
  }
}

}  // namespace

namespace {

// #13 and #14 against a service manager run in the test process and a real
// service program.
class CmdLibServiceTest : public tvtest::LocalServiceManagerTest {
 protected:
  // The variable belongs to the whole process and would shorten the waits of later tests. Removing
  // it here works even when an assertion ends a test early.
  void TearDown() override {
    LocalServiceManagerTest::TearDown();
    ::unsetenv("TAVO_SERVICE_WAIT_SECONDS");
  }
  // A failed assertion returns from this helper only: the test is marked as failed but its body
  // goes on.
  void Create(const std::string& name, const std::string& options = {}) {
    platform::ScHandle h = CreateTestService(name, {}, options);
    ASSERT_TRUE(h.valid()) << name;
  }
  // Uses EXPECT because ASSERT needs a function returning void. After a failed query the result is
  // normally the initial 0, which is no valid state.
  uint32_t State(const char* service) {
    TVC_SERVICE_STATUS st{};
    uint32_t detail = 0;
    EXPECT_EQ(CmdQueryService("", service, &st, &detail), 1) << detail;
    return st.dwCurrentState;
  }
};

TEST_F(CmdLibServiceTest, ControlReturnsOnceTheStateIsReachedAndQueryGivesTheRecord) {
  Create("walker");
  EXPECT_EQ(State("walker"), SERVICE_STOPPED);
  struct Step {
    uint32_t mode;
    uint32_t state;
  };
  // The repeated start and stop show that asking for a state the service is already in succeeds.
  const Step kSteps[] = {
      {TVC_SERVICE_START, SERVICE_RUNNING}, {TVC_SERVICE_START, SERVICE_RUNNING},
      {TVC_SERVICE_PAUSE, SERVICE_PAUSED},  {TVC_SERVICE_CONTINUE, SERVICE_RUNNING},
      {TVC_SERVICE_STOP, SERVICE_STOPPED},  {TVC_SERVICE_STOP, SERVICE_STOPPED},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.mode);
    uint32_t detail = 0;
    ASSERT_EQ(CmdControlService(nullptr, "walker", s.mode, &detail), 1) << detail;
    // Queried straight after the call, so a control that returned during a pending state would
    // show up here.
    EXPECT_EQ(State("walker"), s.state) << "reached when the call returns";
  }
  TVC_SERVICE_STATUS st{};
  uint32_t detail = 0;
  // Naming this computer must reach the same manager as null does, and the query below finds the
  // service under a name in capitals.
  ASSERT_EQ(CmdControlService(ComputerName().c_str(), "walker", TVC_SERVICE_START, &detail), 1);
  ASSERT_EQ(CmdQueryService(ComputerName().c_str(), "WALKER", &st, &detail), 1);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(st.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(st.dwControlsAccepted, 7u);
}

TEST_F(CmdLibServiceTest, FailuresGiveTheManagersError) {
  Create("walker");
  // Nothing in this test opens the gate, so the service stays in its pending start.
  Create("stuck", "--gate tvcmdlib-never");
  uint32_t detail = 0;
  EXPECT_EQ(CmdControlService("", "walker", TVC_SERVICE_PAUSE, &detail), 0);
  EXPECT_EQ(detail, ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(CmdControlService("", "nosuch", TVC_SERVICE_START, &detail), 0);
  EXPECT_EQ(detail, ERROR_SERVICE_DOES_NOT_EXIST);
  TVC_SERVICE_STATUS st{};
  EXPECT_EQ(CmdQueryService("", "nosuch", &st, &detail), 0);
  EXPECT_EQ(detail, ERROR_SERVICE_DOES_NOT_EXIST);
  ::setenv("TAVO_SERVICE_WAIT_SECONDS", "1", 1);
  EXPECT_EQ(CmdControlService("", "stuck", TVC_SERVICE_START, &detail), 0);
  EXPECT_EQ(detail, ERROR_SERVICE_REQUEST_TIMEOUT) << "a start that stays pending is bounded";
  // Running out of time only ends the wait; the start is not undone and the service is still
  // pending.
  EXPECT_EQ(State("stuck"), SERVICE_START_PENDING);
}

}  // namespace
