// tvplancsv's command line: the table of valid and invalid lines, the usage
// text, the file steps that come before any connection, and what the
// command reports when the schedule service goes away around a change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "commands/tvplancsv/plancsv.h"
#include "libs/common/records/client_pipe.h"
#include "libs/common/records/names.h"
#include "libs/common/records/schedule_records.h"
#include "libs/common/records/schedule_session.h"
#include "libs/plancsv/schedule_csv.h"
#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace tvplancsv {
namespace {

TEST(PlanCsvOptions, LinesAndWhatTheySelect) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    Operation op;
    const char* file;
  };
  const Case kCases[] = {
      {{"/so", "plan.csv"}, true, kScheduleOut, "plan.csv"},
      {{"-SN", "/tmp/a b/plan.csv"}, true, kScheduleNew, "/tmp/a b/plan.csv"},
      {{"/sa", "/tmp/a", "b/plan.csv"}, true, kScheduleAdd, "/tmp/a b/plan.csv"},  // joined with a blank
      {{"/EO", "x"}, true, kEventOut, "x"},
      {{"/en", "x"}, true, kEventNew, "x"},
      {{"/ea", "/q:QUEUE1", "x"}, true, kEventAdd, "x"},
      {{"/hn", "/s:server1", "x"}, true, kCalendarIn, "x"},
      {{"/ho:工場", "x"}, true, kCalendarOut, "x"},
      {{"/sa", "/u:" + std::string(40, 'u'), "x"}, true, kScheduleAdd, "x"},
      {{"/?", "/bad"}, true, kNone, ""},
      {{"/sn", "/sa", "x.csv"}, false, kNone, ""},  // two operations
      {{"/sn"}, false, kNone, ""},                  // no file
      {{"x.csv"}, false, kNone, ""},                // no operation
      {{"/sn2", "x"}, false, kNone, ""},
      {{"/ho:", "x"}, false, kNone, ""},
      {{"/ho:" + std::string(32, 'c'), "x"}, false, kNone, ""},
      {{"/sa", "/q:", "x"}, false, kNone, ""},
      {{"/sa", "/q:" + std::string(16, 'q'), "x"}, false, kNone, ""},
      {{"/sa", "/u:" + std::string(41, 'u'), "x"}, false, kNone, ""},
      {{"/sa", "/x", "x"}, false, kNone, ""},
      {{"/sa", std::string(256, 'f')}, false, kNone, ""},
  };
  for (const Case& c : kCases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Options o;
    ASSERT_EQ(ParseOptions(c.args, &o), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(o.op, c.op);
    EXPECT_EQ(o.file, c.file);
  }
  Options o;
  ASSERT_TRUE(ParseOptions({"/s:" + std::string(20, 's'), "/ho:Cal", "/q:Q", "f"}, &o));
  EXPECT_EQ(o.server, std::string(15, 's')) << "the first 15 characters";
  EXPECT_EQ(o.calendar, "Cal");
  EXPECT_EQ(o.queue, "Q");
}

class PlanCsvCommand : public ::testing::Test {
 protected:
  tvcmdtest::Result Command(const std::vector<std::string>& args) {
    const char* bin = std::getenv("TAVO_BIN_DIR");
    return tvcmdtest::Run(std::string(bin ? bin : ".") + "/tvplancsv", args);
  }
};

TEST_F(PlanCsvCommand, UsageBadLinesAndMissingFiles) {
  tvcmdtest::Result r = Command({"/?", "/bad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(tvcmdtest::U8(u8"TavoPlan 情報をCSV形式で入出力します。\n"), 0), 0u) << r.out;
  EXPECT_NE(r.out.find(tvcmdtest::U8(u8"  \"ファイル名\"            入出力CSVファイル名\n")), std::string::npos)
      << r.out;
  r = Command({"/sn", "/sa", "x.csv"});
  EXPECT_EQ(r.status, 50) << r.out;
  EXPECT_NE(r.out.find(tvcmdtest::U8(u8"終了コード:50")), std::string::npos) << r.out;
  r = Command({"/sa", "/nonexistent/plan.csv"});
  EXPECT_EQ(r.status, 100) << r.out;
  EXPECT_NE(r.out.find(tvcmdtest::U8(u8"終了コード:100 詳細コード:2")), std::string::npos)
      << "the path was not found: " << r.out;
}

// A pipe server for one connection: each request message gets the reply
// that `answer` builds; an empty reply, or *end set, ends the connection
// there, as a service killed at that moment would.
class FakePipe {
 public:
  using Answer = std::function<std::vector<unsigned char>(const std::vector<unsigned char>&, bool* end)>;
  FakePipe(const std::string& name, Answer answer) {
    EXPECT_EQ(platform::CreateNamedPipe("\\\\.\\pipe\\" + name, platform::PIPE_ACCESS_DUPLEX,
                                        platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1, 65536, 65536,
                                        0, &pipe_),
              0u);
    thread_ = std::thread([this, answer] {
      platform::DWORD rc = pipe_.Connect(30000);
      if (rc != 0 && rc != platform::ERROR_PIPE_CONNECTED) return;
      std::vector<unsigned char> in(65536);
      for (;;) {
        platform::DWORD n = 0;
        if (pipe_.Read(in.data(), platform::DWORD(in.size()), &n) != 0) break;
        std::vector<unsigned char> req(in.begin(), in.begin() + n);
        ids.push_back(req.size() >= 4 ? Word(req, 0) : 0);
        if (ids.back() == 0xFFFFFFFFu) break;
        bool end = false;
        std::vector<unsigned char> out = answer(req, &end);
        platform::DWORD w = 0;
        if (out.empty() || pipe_.Write(out.data(), platform::DWORD(out.size()), &w) != 0 || end) break;
      }
      pipe_.Close();
    });
  }
  ~FakePipe() {
    if (thread_.joinable()) thread_.join();
  }
  static std::uint32_t Word(const std::vector<unsigned char>& v, std::size_t at) {
    std::uint32_t w = 0;
    if (at + 4 <= v.size()) std::memcpy(&w, v.data() + at, 4);
    return w;
  }
  std::vector<std::uint32_t> ids;  // the record identifier of each request

 private:
  platform::NamedPipe pipe_;
  std::thread thread_;
};

std::vector<unsigned char> ScheduleReply(std::int32_t id, std::int32_t error, const std::string& data) {
  std::vector<unsigned char> r(12 + data.size());
  std::int32_t h[3] = {id, std::int32_t(data.size()), error};
  std::memcpy(r.data(), h, 12);
  std::memcpy(r.data() + 12, data.data(), data.size());
  return r;
}

// The client pipe's rights answer: the caller holds the schedule right.
std::vector<unsigned char> RightsReply(const std::vector<unsigned char>& req, bool*) {
  std::vector<unsigned char> r(common::kClientReplySize, 0);
  const std::uint32_t id = FakePipe::Word(req, 0);
  std::uint32_t words[5] = {id == common::TVLK_RECID_COM_NAME ? 256u : 325u,
                            id == common::TVLK_RECID_COM_NAME ? 7u : 0u, 8, 7, 0};
  std::memcpy(r.data(), words, sizeof words);
  return r;
}

class PlanCsvSession : public tvtest::MachineRootTest {
 protected:
  // Runs tvplancsv in this process; its exit code and what it printed.
  std::uint32_t RunCapturing(const std::vector<std::string>& args, std::string* said) {
    std::fflush(stdout);
    const std::string path = tmp() + "/stdout.txt";
    FILE* f = std::fopen(path.c_str(), "we");
    platform::UniqueFd saved(::fcntl(1, F_DUPFD_CLOEXEC, 0));
    ::dup2(::fileno(f), 1);
    std::uint32_t rc = tvplancsv::Run(args);
    std::fflush(stdout);
    ::dup2(saved.get(), 1);
    std::fclose(f);
    *said = tvtest::ReadFile(path);
    return rc;
  }
};

// A service that answers the connection, the lists and every change as
// made, and goes away at one request: before its answer, or after the
// answer's header alone. What was answered as made is reported as made;
// a change whose answer was lost says it may have been made.
TEST_F(PlanCsvSession, AChangeTheServiceConfirmedIsReportedAsMadeWhateverTheClosingDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> op;
    std::int32_t unanswered;  // the record that gets no answer
    bool header_only;         // it gets its answer's header, then the end
    std::uint32_t exit_code;  // kAnyFailure: any code but 0
    bool says_maybe;
  };
  constexpr std::uint32_t kAnyFailure = ~0u;
  const std::string csv = tmp() + "/plan.csv", out = tmp() + "/out.csv";
  const Case kCases[] = {
      // The replacement was committed and answered; only the disconnect's
      // answer was lost: the set is the new one, as exit 0 says.
      {"replacement answered, closing lost", {"/sn", csv}, common::TVSS_RECID_DISCONNECT, false, 0, false},
      {"addition answered, closing lost", {"/sa", csv}, common::TVSS_RECID_DISCONNECT, false, 0, false},
      // The replacement's own answer was lost: it may have been made.
      {"replacement unanswered", {"/sn", csv}, common::TVSS_RECID_ENTRY_REPLACE, false, kAnyFailure, true},
      {"replacement's answer cut after its header",
       {"/sn", csv},
       common::TVSS_RECID_ENTRY_REPLACE,
       true,
       kAnyFailure,
       true},
      // Nothing changes with an export: a lost closing still fails it and
      // leaves no file behind.
      {"export, closing lost", {"/so", out}, common::TVSS_RECID_DISCONNECT, false, 100, false},
  };
  tvcsv::ScheduleRow row;
  row.rules = {common::TVSS_SCHRULE{1, 0, 0, 0, 3u << 16, 0, 0}};
  row.job.title = "JOB1";
  row.job.path = "/bin/true";
  row.job.queue = "Q1";
  tvtest::WriteFile(csv, tvcsv::WriteScheduleCsv({row}, {}));
  const std::string server = "/s:" + std::string(platform::CutToBytes(platform::ComputerName(), 15));
  const std::string maybe = tvcmdtest::U8(u8"入力内容は登録されている可能性があります");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(out.c_str());
    FakePipe rights(common::kPipeClient, RightsReply);
    FakePipe service(common::kPipeSchedule, [&c](const std::vector<unsigned char>& req, bool* end) {
      const std::int32_t id = std::int32_t(FakePipe::Word(req, 0));
      if (id == c.unanswered && !c.header_only) return std::vector<unsigned char>();
      if (id == c.unanswered) {
        *end = true;
        std::vector<unsigned char> head = ScheduleReply(id + 1, 0, std::string("\x01\0\x01\0", 4));
        head.resize(12);
        return head;
      }
      if (id == common::TVSS_RECID_CONNECT)
        return ScheduleReply(5003, common::kTvssConnectAccepted,
                             std::string("\x07\0\0\0"
                                         "07.20\0",
                                         10));
      if (id == common::TVSS_RECID_DISCONNECT) return ScheduleReply(5005, 0, "");
      if (id == common::TVSS_RECID_CALENDAR_GET || id == common::TVSS_RECID_ENTRY_GET)
        return ScheduleReply(id + 1, 2, "");  // none stored
      // A registration or replacement of one entry: stored as number 1.
      return ScheduleReply(id + 1, 0, std::string("\x01\0\x01\0", 4));
    });
    std::vector<std::string> args = c.op;
    args.insert(args.begin(), server);
    std::string said;
    const std::uint32_t rc = RunCapturing(args, &said);
    if (c.exit_code == kAnyFailure) {
      EXPECT_NE(rc, 0u) << said;
    } else {
      EXPECT_EQ(rc, c.exit_code) << said;
    }
    EXPECT_EQ(said.find(maybe) != std::string::npos, c.says_maybe) << said;
    if (c.op[0] == "/so") {
      EXPECT_NE(::access(out.c_str(), F_OK), 0) << "a failed export left its file";
    }
  }
}

}  // namespace
}  // namespace tvplancsv
