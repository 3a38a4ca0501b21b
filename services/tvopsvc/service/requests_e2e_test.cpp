// The request families of the API server against the real tvopsvc in an
// instance, through the client library and through hand-made requests:
// queries of jobs, the job log, machines and queues; queue and machine
// administration that the dispatcher follows and that survives a restart;
// settings with their secret; the rights of each kind of caller; the
// operation-log entries; bad input and a fuzz run.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/names.h"
#include "platform/auth/auth.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"
#include "tests/support/legacy_api_pipe.h"
#include "tests/support/queue_info.h"

namespace {

constexpr TAVO_DWORD kWaitMs = 60000;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

THROWINFO MakeThrow(const std::string& command, const std::string& queue = "") {
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strncpy(t.szCommand, command.c_str(), sizeof t.szCommand - 1);
  std::strncpy(t.szQueueName, queue.c_str(), sizeof t.szQueueName - 1);
  std::strncpy(t.szWorkFolder, "/tmp", sizeof t.szWorkFolder - 1);
  return t;
}

// An authenticated raw connection that sends requests and reads answers.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          platform::AuthConnect(fd_, platform::kTavoService, 10000).ok();
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(TAVO_DWORD id, const void* body, std::size_t size, TAVO_DWORD mode = 1, TAVO_DWORD announced = 0xFFFFFFFF) {
    std::string out;
    common::TVAPI_REQUEST_HEADER h{};
    h.RequestId = id;
    h.DataSize = announced != 0xFFFFFFFF ? announced : static_cast<TAVO_DWORD>(size);
    h.SubHeaderSize = common::kTvapiSubHeaderSize;
    h.Mode = mode;
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    common::TVAPI_SUB_HEADER sub{};
    std::strcpy(sub.ServerName, ".");
    std::strcpy(sub.UserName, "root");
    out.append(reinterpret_cast<const char*>(&sub), sizeof sub);
    out.append(static_cast<const char*>(body), size);
    return platform::SendAll(fd_, out.data(), out.size(), 10000) == 0;
  }
  bool Header(common::TVAPI_RESPONSE_HEADER* h) { return platform::RecvAll(fd_, h, sizeof *h, 30000) == 0; }
  bool Data(void* p, std::size_t n) { return platform::RecvAll(fd_, p, n, 30000) == 0; }
  // Reads until the answer of GETSVTIME (id 0x80060049, 8 data bytes)
  // arrives: true when it does.
  bool ReachServerTime() {
    std::string seen;
    char b[4096];
    const long long deadline = NowMs() + 30000;
    while (NowMs() < deadline) {
      std::size_t got = 0;
      if (platform::RecvSome(fd_, b, sizeof b, 30000, &got) != 0 || got == 0) return false;
      seen.append(b, got);
      const char want[] = {0x49, 0x00, 0x06, static_cast<char>(0x80), 0, 0, 0, 0, 8, 0, 0, 0};
      std::size_t at = seen.find(std::string(want, sizeof want));
      if (at != std::string::npos && seen.size() >= at + 16 + 8) return true;
    }
    return false;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Every line of the operation service's operation-log files.
std::string OperationLog(const std::string& install) {
  std::string all;
  std::string dir = install + "/SOX";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return all;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("SOXL", 0) != 0) continue;
    // Entries are CP932, as the texts of this program are.
    all += tvtest::ReadFile(dir + "/" + n);
  }
  ::closedir(d);
  return all;
}

class RequestsRoadTest : public tvtest::InstanceTest {
 protected:
  void BeforeStart() override {
    // A job-log database password the settings requests must guard.
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\LogDB"), 0u);
    EXPECT_EQ(key.SetString("AuthStr", "s3cretpw"), 0u);
    EXPECT_EQ(key.SetString("DSN", "jobs"), 0u);
    // The operation log on, and the product's registration texts.
    platform::RegKey init;
    ASSERT_EQ(init.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\INITINFO"),
              0u);
    EXPECT_EQ(init.SetDword("SoxTrace", 1), 0u);
    EXPECT_EQ(init.SetDword("SoxRotateMode", 3), 0u);
    EXPECT_EQ(init.SetDword("SoxRotateSize", 10), 0u);
    EXPECT_EQ(init.SetDword("SoxRetryInterval", 500), 0u);
    EXPECT_EQ(init.SetDword("SoxRetryCount", 10), 0u);
    EXPECT_EQ(init.SetDword("SoxServiceOption", 0), 0u);
    EXPECT_EQ(init.SetString("SoxRotateTime", "00:00"), 0u);
    EXPECT_EQ(init.SetString("SoxLogPath", instance().install() + "/SOX/"), 0u);
    platform::RegKey product;
    ASSERT_EQ(product.Open(platform::RegRoot::LocalMachine, common::kRegProductKey, platform::KEY_ALL_ACCESS), 0u);
    EXPECT_EQ(product.SetString("RegisteredOrganization", "Org"), 0u);
    EXPECT_EQ(product.SetString("RegisteredOwner", "Owner"), 0u);
    EXPECT_EQ(product.SetString("SI", "si"), 0u);
  }
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = instance().dir() + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  tagTAV_JOBQUEUEINFO Queue(const char* name, TAVO_LONG max_running) {
    return tvtest::LocalQueueInfo(instance().server_name(), name, max_running);
  }
  bool QueueListed(const char* name, TAV_JOBQUEUE_ENUMINFO* out = nullptr) {
    TAVO_DWORD count = 0;
    if (TavoEnumJobQueueAll(".", nullptr, &count, nullptr, 0) != 0) return false;
    std::vector<TAV_JOBQUEUE_ENUMINFO> qs(count + 1);
    count = static_cast<TAVO_DWORD>(qs.size());
    if (TavoEnumJobQueueAll(".", qs.data(), &count, nullptr, 0) != 0) return false;
    for (TAVO_DWORD i = 0; i < count; ++i)
      if (platform::EqualsNoCase(qs[i].szQueueName, name)) {
        if (out) *out = qs[i];
        return true;
      }
    return false;
  }
  bool MachineListed(const char* name) {
    TAV_MACHINE_ENUMINFO ms[64];
    TAVO_DWORD count = 64;
    if (TavoEnumMachine(".", ms, &count) != 0) return false;
    for (TAVO_DWORD i = 0; i < count; ++i)
      if (platform::EqualsNoCase(ms[i].szMachineName, name)) return true;
    return false;
  }
  void Restart() {
    ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
    ASSERT_EQ(instance().StartDaemon("tvopsvc"), "");
  }
};

TEST_F(RequestsRoadTest, JobQueriesOverJobLogRunningListAndChildren) {
  TAVO_FILETIME ft{};
  ASSERT_EQ(TavoGetServerTime(".", &ft), 0u);
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  long long server_s = static_cast<long long>(ticks / 10000000ull) - 11644473600ll;
  EXPECT_LE(std::llabs(server_s - static_cast<long long>(::time(nullptr))), 5);

  // A job that submits a child through the submit command and waits for it.
  std::string child = Script("child.sh", "exit 4\n");
  std::string parent = Script("parent.sh", instance().install() + "/tvsubmit " + child + "\nexit 0\n");
  THROWINFO t = MakeThrow(parent);
  // Output to a file of the submitter's: the system's save file (holding
  // that file's name) stays after the wait for the requests below.
  t.dwStdoutMode = TAVO_STDOUT_FILE;
  std::snprintf(t.szStdoutFile, sizeof t.szStdoutFile, "%s/parent.out", instance().dir().c_str());
  TAVO_DWORD parent_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &parent_no), 0u);
  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(parent_no), &info, kWaitMs), 0u);

  TAVO_DWORD kids[8] = {};
  TAVO_DWORD n = 8;
  ASSERT_EQ(TavoGetChildJobList(".", static_cast<TAVO_LONG>(parent_no), 0x1, &n, kids), 0u) << instance().ServiceLog();
  ASSERT_EQ(n, 1u);
  TAVO_DWORD child_no = kids[0];
  EXPECT_GT(child_no, parent_no);
  n = 8;
  EXPECT_EQ(TavoGetChildJobList(".", static_cast<TAVO_LONG>(parent_no), 0x10, &n, kids), 0x60000018u)
      << "no child is running any more";

  // The job log, newest first: key = the parent lists its child only.
  LOGENUMINFO recs[8];
  n = 8;
  ASSERT_EQ(TavoEnumLog(".", static_cast<TAVO_LONG>(parent_no), 0, recs, &n), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(recs[0].dwJobNo, child_no);
  EXPECT_EQ(recs[0].lExitCode, 4);
  EXPECT_EQ(recs[0].wSize, TAVO_LOGENUMINFO_SIZE);
  EXPECT_STREQ(recs[0].szCommand, child.c_str());
  EXPECT_EQ(recs[0].dwConditionCode, 0u) << "short form";
  // Every logged job (key kind 2: no key), long form, oldest first, and a
  // callback that stops after the first still counts every record.
  struct Seen {
    std::vector<TAVO_DWORD> jobs;
  } seen;
  TAVO_DWORD count = 100;
  ASSERT_EQ(TavoEnumLog3(
                ".", 0, 0, 0, 3, 0, 2, &count,
                [](LOGENUMINFO* r, void* u) -> TAVO_LONG {
                  static_cast<Seen*>(u)->jobs.push_back(r->dwJobNo);
                  return 1;
                },
                &seen),
            0u);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(seen.jobs.size(), 1u);
  EXPECT_EQ(seen.jobs[0], parent_no);
  // Nothing matches: a key no job has.
  n = 8;
  EXPECT_EQ(TavoEnumLog(".", 0x7FFFFF00, 0, recs, &n), 0x60000018u);
  // Other selectors: 6 is none.
  count = 10;
  EXPECT_EQ(TavoEnumLog3(".", 0, 0, 0, 6, 0, 2, &count, nullptr, nullptr), 0x60000018u);

  // The parent's saved standard output copied to a local file.
  TAV_OPSVC_CONFIG c{};
  ASSERT_EQ(TavoGetOpsvcInfo(".", &c), 0u);
  char name[16];
  std::snprintf(name, sizeof name, "/%08x.tmp", parent_no);
  std::string source = std::string(c.szStdOutPath) + name;
  std::string copy = instance().dir() + "/copied.txt";
  char out[256] = {};
  TAVO_DWORD length = sizeof out - 1;
  ASSERT_EQ(TavoGetStdout(".", static_cast<TAVO_LONG>(parent_no), out, &length), 0u);
  ASSERT_EQ(TavoCopyFile(".", source.c_str(), copy.c_str()), 0u) << source;
  EXPECT_EQ(tvtest::ReadFile(copy), std::string(out, length));
  EXPECT_EQ(TavoCopyFile(".", (std::string(c.szStdOutPath) + "/7fffffff.tmp").c_str(), copy.c_str()), 0x60000000u);
  EXPECT_EQ(TavoCopyFile(".", source.c_str(), "/no/such/folder/x"), 0x60000040u);
}

TEST_F(RequestsRoadTest, QueueAndMachineAdministrationDrivesTheDispatcherAndSurvivesRestart) {
  const std::string own = instance().server_name();
  ASSERT_TRUE(MachineListed(own.c_str()));
  // A queue that holds its jobs: multiplicity 0.
  tagTAV_JOBQUEUEINFO q = Queue("HOLDQ", 0);
  ASSERT_EQ(TavoAddJobQueue(".", &q), 0u) << instance().ServiceLog();
  EXPECT_EQ(TavoAddJobQueue(".", &q), 0x60000034u) << "a second queue of that name";
  TAV_JOBQUEUE_ENUMINFO info{};
  ASSERT_TRUE(QueueListed("HOLDQ", &info));
  EXPECT_EQ(info.lMaxRunning, 0);
  EXPECT_EQ(info.dwMachineCount, 1u);
  char names[4][16] = {};
  TAVO_DWORD n = 4;
  ASSERT_EQ(TavoEnumRelMachine(".", "HOLDQ", names, &n), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_TRUE(platform::EqualsNoCase(names[0], own));
  n = 4;
  EXPECT_EQ(TavoEnumRelMachine(".", "NOSUCHQ", names, &n), 0x60000007u);

  THROWINFO t = MakeThrow(Script("held.sh", "exit 6\n"), "HOLDQ");
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  // It waits: the queue lists it, the queued-jobs enumeration finds it.
  LOGENUMINFO recs[4];
  TAVO_DWORD count = 4;
  ASSERT_EQ(TavoEnumLog2(".", 0, 0, 4, recs, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(recs[0].dwJobNo, job_no);
  EXPECT_STREQ(recs[0].szQueueName, "HOLDQ");
  // Its details through GETQUEJOBDETAILE.
  {
    Raw raw(instance().api_port());
    ASSERT_TRUE(raw.ok());
    common::TvapiQueueJobDetailRequest req{};
    req.JobNo = job_no;
    std::strcpy(req.QueueName, "HOLDQ");
    ASSERT_TRUE(raw.Send(common::tvapi::GETQUEJOBDETAILE, &req, sizeof req));
    common::TVAPI_RESPONSE_HEADER h{};
    ASSERT_TRUE(raw.Header(&h));
    ASSERT_EQ(h.Error, 0u);
    ASSERT_GT(h.DataSize, 4u);
    std::string d(h.DataSize, '\0');
    ASSERT_TRUE(raw.Data(d.data(), d.size()));
    TAVO_DWORD length;
    std::memcpy(&length, d.data(), 4);
    EXPECT_EQ(length + 4, h.DataSize);
    req.JobNo = job_no + 1000;
    ASSERT_TRUE(raw.Send(common::tvapi::GETQUEJOBDETAILE, &req, sizeof req));
    ASSERT_TRUE(raw.Header(&h));
    EXPECT_EQ(h.Error, 0x6000000au);
  }
  // Multiplicity 1: the dispatcher starts it, without a restart.
  q.lMaxRunning = 1;
  ASSERT_EQ(TavoUpdateJobQueue(".", &q), 0u);
  JOBINFO ji{};
  ji.dwSize = sizeof ji;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &ji, kWaitMs), 0u);
  EXPECT_EQ(ji.lExitCode, 6);

  // A machine added and one deleted.
  tagTAV_MACHINEINFO m{};
  std::strcpy(m.szMachineName, "OTHERM");
  m.lMaxJob = 3;
  ASSERT_EQ(TavoAddMachine(".", &m), 0u);
  EXPECT_TRUE(MachineListed("OTHERM"));
  tagTAV_MACHINEINFO gone{};
  std::strcpy(gone.szMachineName, "GONEM");
  gone.lMaxJob = 1;
  ASSERT_EQ(TavoAddMachine(".", &gone), 0u);
  m.lMaxJob = 4;
  ASSERT_EQ(TavoUpdateMachine(".", &m), 0u);
  ASSERT_EQ(TavoDeleteMachine(".", "gonem"), 0u) << "names are upper-cased";
  EXPECT_FALSE(MachineListed("GONEM"));

  Restart();
  ASSERT_TRUE(QueueListed("HOLDQ", &info));
  EXPECT_EQ(info.lMaxRunning, 1);
  EXPECT_TRUE(MachineListed("OTHERM"));
  EXPECT_FALSE(MachineListed("GONEM"));
  ASSERT_EQ(TavoDeleteJobQueue(".", "HOLDQ"), 0u);
  EXPECT_FALSE(QueueListed("HOLDQ"));
  EXPECT_EQ(TavoDeleteJobQueue(".", nullptr), 0x60000000u);

  // Each change left its operation-log entry.
  std::string oplog = OperationLog(instance().install());
  for (const char* text : {"ジョブキュー追加", "ジョブキュー多重度(0⇒1)", "稼働マシン追加", "稼働マシン設定",
                           "マシン多重度(3⇒4)", "稼働マシン削除", "ジョブキュー削除"})
    EXPECT_NE(oplog.find(text), std::string::npos) << text << "\n" << oplog;
}

// The operation-log file the service writes, turned into XML by
// tvauditconv: each entry's user, target, action and option land in their
// own elements.
TEST_F(RequestsRoadTest, TheConverterReadsTheOperationLogTheServiceWrote) {
  tagTAV_JOBQUEUEINFO q = Queue("CONVQ", 0);
  ASSERT_EQ(TavoAddJobQueue(".", &q), 0u) << instance().ServiceLog();
  q.lMaxRunning = 2;
  ASSERT_EQ(TavoUpdateJobQueue(".", &q), 0u);
  std::string file;
  {
    const std::string dir = instance().install() + "/SOX";
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).rfind("SOXL", 0) == 0) file = dir + "/" + e->d_name;
    ::closedir(d);
  }
  ASSERT_FALSE(file.empty());
  const std::string out = instance().dir() + "/xml";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  std::string said;
  ASSERT_EQ(instance().RunProgram({"tvauditconv", "/O:" + out, file}, &said), 0) << said;
  std::string name = file.substr(file.rfind('/') + 1);
  const std::string xml = tvtest::ReadFile(out + "/" + name.substr(0, name.size() - 4) + ".xml");
  // Texts in the document are CP932, as this program's are.
  const std::string user = instance().RunProgram({"/usr/bin/id", "-un"}, &said) == 0 ? said : "";
  ASSERT_FALSE(user.empty());
  struct Want {
    const char *action, *option;
  };
  const Want kWanted[] = {{"ジョブキュー追加", ""}, {"ジョブキュー設定", "ジョブキュー多重度(0⇒2)"}};
  for (const Want& w : kWanted) {
    bool found = false;
    for (std::size_t at = xml.find("<Record "); at != std::string::npos && !found;) {
      std::size_t next = xml.find("<Record ", at + 1);
      const std::string rec = xml.substr(at, next == std::string::npos ? std::string::npos : next - at);
      found = rec.find("<Target>CONVQ</Target>") != std::string::npos &&
              rec.find(std::string("<Action>") + w.action + "</Action>") != std::string::npos &&
              rec.find(std::string("<Option>") + w.option + "</Option>") != std::string::npos &&
              rec.find("<User>" + user.substr(0, user.find('\n')) + "</User>") != std::string::npos;
      at = next;
    }
    EXPECT_TRUE(found) << w.action << "\n" << xml << "\n" << OperationLog(instance().install());
  }
  ASSERT_EQ(TavoDeleteJobQueue(".", "CONVQ"), 0u);
}

TEST_F(RequestsRoadTest, SettingsAndTheirSecret) {
  TAV_OPSVC_CONFIG c{};
  ASSERT_EQ(TavoGetOpsvcInfo(".", &c), 0u) << instance().ServiceLog() << instance().DaemonOutput("tvopsvc");
  EXPECT_STREQ(c.szAuthStr, "s3cretpw") << "the service account reads the password";
  EXPECT_STREQ(c.szDSN, "jobs");
  TAVO_LONG method = -1, option = -1, interval = -1;
  ASSERT_EQ(TavoGetLoadBalance(".", &method, &option, &interval), 0u);
  EXPECT_EQ(method, static_cast<TAVO_LONG>(c.dwAutoJobInfo));
  ASSERT_EQ(TavoSetLoadBalance(".", method == 0 ? 1 : 0, option, interval), 0u);
  TAVO_LONG now = -1;
  ASSERT_EQ(TavoGetLoadBalance(".", &now, nullptr, nullptr), 0u);
  EXPECT_EQ(now, method == 0 ? 1 : 0);

  // A new password: saved, logged as changed, never written as text.
  std::strcpy(c.szAuthStr, "n3wpassword");
  c.dwQueueJobSaveDay = c.dwQueueJobSaveDay == 3 ? 4 : 3;
  ASSERT_EQ(TavoSetOpsvcInfo(".", &c), 0u) << instance().ServiceLog();
  TAV_OPSVC_CONFIG back{};
  ASSERT_EQ(TavoGetOpsvcInfo(".", &back), 0u);
  EXPECT_STREQ(back.szAuthStr, "n3wpassword");
  EXPECT_EQ(back.dwQueueJobSaveDay, c.dwQueueJobSaveDay);
  // An empty password field keeps the stored one.
  std::memset(back.szAuthStr, 0, sizeof back.szAuthStr);
  ASSERT_EQ(TavoSetOpsvcInfo(".", &back), 0u);
  ASSERT_EQ(TavoGetOpsvcInfo(".", &c), 0u);
  EXPECT_STREQ(c.szAuthStr, "n3wpassword");

  TAV_SOX_CONFIG sox{};
  ASSERT_EQ(TavoGetSoxInfo(".", &sox), 0u);
  EXPECT_EQ(sox.dwSoxTrace, 1u);
  EXPECT_NE(std::string(sox.szFileL).find("SOXL"), std::string::npos) << sox.szFileL;
  TAV_DM_CONFIG dm{};
  ASSERT_EQ(TavoGetDMInfo(".", &dm), 0u);
  dm.dwDMRunasAdmin = dm.dwDMRunasAdmin ? 0 : 1;
  ASSERT_EQ(TavoSetDMInfo(".", &dm), 0u);
  TAV_DM_CONFIG dm2{};
  ASSERT_EQ(TavoGetDMInfo(".", &dm2), 0u);
  EXPECT_EQ(dm2.dwDMRunasAdmin, dm.dwDMRunasAdmin);

  // Product information of the server and the audit switch.
  char key[260] = {}, version[260] = {};
  TAVO_LONG type = 0, platform_word = 0;
  ASSERT_EQ(TavoGetPPRegInfo2(".", 0, key, &type, &platform_word, nullptr, version, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr),
            0u);
  EXPECT_STREQ(version, "07.20");
  TAVO_LONG audit = -1;
  ASSERT_EQ(TavoGetAudit(".", &audit), 0u);
  // The environment tool's logon leaves its user and computer in TVENV.
  TAVO_DWORD session = 0;
  ASSERT_EQ(TavoLogon(".", "", "TvEnv", "07.10", "", 0, &session), 0u);
  {
    platform::RegKey env;
    ASSERT_EQ(env.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVENV"), 0u);
    std::string user;
    ASSERT_EQ(env.GetString("TvEnvUserName", &user), 0u);
    EXPECT_TRUE(platform::EqualsNoCase(user, "root")) << user;
  }
  EXPECT_EQ(TavoLogoff(".", "", "TvEnv", "07.10", "", session), 0u);
  EXPECT_TRUE(audit == 0 || audit == 1);

  std::string oplog = OperationLog(instance().install());
  EXPECT_NE(oplog.find("ログDBパスワード("), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("負荷分散方式("), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("DMを管理者権限で起動("), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("保留ジョブ保存期間("), std::string::npos) << oplog;
  for (const std::string& text :
       {oplog, instance().ServiceLog(), tvtest::ReadFile(instance().install() + "/TVLSTRACE.TXT")}) {
    EXPECT_EQ(text.find("n3wpassword"), std::string::npos);
    EXPECT_EQ(text.find("s3cretpw"), std::string::npos);
  }
}

// What each kind of caller may do: the results a user's requests get, as
// 0 or the low byte of a 0x600000xx error (100 for anything else). A user
// without rights is refused when the session starts (the library then
// reports 0x60000002), before any handler.
struct RightsRun {
  int port = 0;
  int role = 0;  // 0 no rights, 1 the use right only, 2 administrator
};

int Code(TAVO_DWORD r) {
  if (r == 0) return 0;
  if ((r & 0xFFFFFF00u) == 0x60000000u) return static_cast<int>(r & 0xFF);
  return 100;
}

struct RightsCase {
  const char* what;
  int expected[4];  // no rights, use only, administrator, service account
};
// The requests the table runs, in order.
const RightsCase kRightsCases[] = {
    {"GETSVTIME", {4, 0, 0, 0}},
    {"ENUMMACHINE", {4, 0, 0, 0}},
    {"GETOPSVCCONFIG password", {4, 0, 1, 1}},  // 1: the password was answered
    {"SETLOADBALANCE", {4, 4, 0, 0}},
    {"ADDJOBQUEUE", {4, 4, 0, 0}},
    {"SETAUDIT", {1, 4, 0, 0}},
    {"CONTROLALLJOBS", {4, 4, 0, 0}},
    {"REFRESHTVUSR", {4, 0, 0, 0}},
    // A plain user may ask only of himself (19). root is not on the launch
    // list, nor any of its groups, which the server's user cache knows: for
    // an administrator the check is made and says no (50).
    {"CHECKDMUSER of root", {4, 19, 50, 50}},
};

int RunRightsCase(int index, int role) {
  switch (index) {
    case 0: {
      TAVO_FILETIME ft{};
      return Code(TavoGetServerTime(".", &ft));
    }
    case 1: {
      TAVO_DWORD n = 0;
      return Code(TavoEnumMachine(".", nullptr, &n));
    }
    case 2: {
      TAV_OPSVC_CONFIG c{};
      TAVO_DWORD r = TavoGetOpsvcInfo(".", &c);
      if (r != 0) return Code(r);
      return c.szAuthStr[0] != 0 ? 1 : 0;
    }
    case 3: {
      TAVO_LONG m = 0, o = 0, i = 0;
      TavoGetLoadBalance(".", &m, &o, &i);
      return Code(TavoSetLoadBalance(".", m, o, i));
    }
    case 4: {
      tagTAV_JOBQUEUEINFO q{};
      q.dwType = 1;
      q.lMaxRunning = 1;
      q.dwPriority = 1;
      std::snprintf(q.szQueueName, sizeof q.szQueueName, "RQ%d", role);
      return Code(TavoAddJobQueue(".", &q));
    }
    case 5: return Code(TavoSetAudit(".", 5));  // 5 changes nothing
    case 6: return Code(TavoControlAllJobs(".", 3, 0, "", 0));
    case 7: return Code(TavoRefreshTvusrCache("."));
    case 8: {
      TAVO_DWORD allowed = 7;
      TAVO_DWORD r = TavoCheckDMUser(".", "root", &allowed);
      return r != 0 ? Code(r) : allowed == 1 ? 1 : 50;
    }
  }
  return 100;
}

int RightsChild(void* arg) {
  auto* run = static_cast<RightsRun*>(arg);
  int bad = 0;
  for (int i = 0; i < static_cast<int>(std::size(kRightsCases)); ++i) {
    int got = RunRightsCase(i, run->role);
    if (got != kRightsCases[i].expected[run->role]) {
      std::fprintf(stderr, "%s as role %d: %d, expected %d\n", kRightsCases[i].what, run->role, got,
                   kRightsCases[i].expected[run->role]);
      bad = i + 1;
    }
  }
  return bad;
}

TEST_F(RequestsRoadTest, RightsOfEachKindOfCaller) {
  if (!tvtest::LookupUser("tavouser", nullptr, nullptr) || !tvtest::LookupUser("tavoadmin", nullptr, nullptr))
    FAIL() << "the test users tavouser and tavoadmin are missing (scripts/daemons creates them)";
  ASSERT_TRUE(instance().GrantRights("tavoadmin", 0x557));
  // The rights store is written by root (this process and the service)
  // before any plain user's run: their later sessions still start.
  // tavoadmin may start the job daemon: added to the launch list through
  // the server, then listed and checked.
  {
    Raw raw(instance().api_port());
    ASSERT_TRUE(raw.ok());
    char add[64] = {};
    std::strcpy(add + 20, "tavoadmin");
    ASSERT_TRUE(raw.Send(common::tvapi::ADDDMUSER, add, sizeof add));
    common::TVAPI_RESPONSE_HEADER h{};
    ASSERT_TRUE(raw.Header(&h));
    ASSERT_EQ(h.Error, 0u);
    TAVO_DWORD kind = 0;
    ASSERT_TRUE(raw.Send(common::tvapi::ENUMDMUSER, &kind, 4));
    ASSERT_TRUE(raw.Header(&h));
    ASSERT_EQ(h.Error, 0u);
    TAVO_DWORD count = 0;
    ASSERT_TRUE(raw.Data(&count, 4));
    ASSERT_EQ(count, 1u);
    std::vector<std::string> names;
    for (TAVO_DWORD i = 0; i < count; ++i) {
      TAVO_DWORD value = 0, length = 0;
      ASSERT_TRUE(raw.Data(&value, 4));
      ASSERT_TRUE(raw.Data(&length, 4));
      ASSERT_LE(length, 41u);
      std::string n(length, '\0');
      ASSERT_TRUE(raw.Data(n.data(), length));
      names.push_back(n.c_str());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tavoadmin"}));
    TAVO_DWORD allowed = 0;
    EXPECT_EQ(TavoCheckDMUser(".", "tavoadmin", &allowed), 0u);
    EXPECT_EQ(allowed, 1u);
  }
  // The server's user cache is built at its start, beside it: once it has
  // the accounts, root's check is made.
  {
    TAVO_DWORD allowed = 7, r = 1;
    for (int i = 0; i < 600 && (r = TavoCheckDMUser(".", "root", &allowed)) != 0; ++i) ::usleep(50000);
    ASSERT_EQ(r, 0u) << "the user cache never came up";
  }
  RightsRun run{instance().api_port(), 0};
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &RightsChild, &run), 0)
      << "no rights" << instance().ServiceLog() << instance().DaemonOutput("tvopsvc");
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x003));
  run.role = 1;
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &RightsChild, &run), 0) << "use right";
  run.role = 2;
  EXPECT_EQ(tvtest::RunAsUser("tavoadmin", &RightsChild, &run), 0) << "administrator";
  for (int i = 0; i < static_cast<int>(std::size(kRightsCases)); ++i) {
    SCOPED_TRACE(kRightsCases[i].what);
    EXPECT_EQ(RunRightsCase(i, 3), kRightsCases[i].expected[3]);
  }
  // Refused attempts at administration are in the operation log too.
  std::string oplog = OperationLog(instance().install());
  EXPECT_NE(oplog.find("RQ0"), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("RQ1"), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("DMを起動するユーザ(グループ)追加(tavoadmin)"), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("Tvusrキャッシュのリフレッシュ"), std::string::npos);
}

// The ids the server serves, with handlers of their own.
const TAVO_DWORD kServedIds[] = {
    0x20002, 0x20004, 0x20005, 0x20009, 0x3000b, 0x4000c, 0x50010, 0x50012, 0x50013, 0x50014, 0x50015, 0x50016,
    0x50017, 0x50019, 0x5001a, 0x5001b, 0x5001c, 0x5001d, 0x5001e, 0x5001f, 0x50020, 0x60022, 0x60024, 0x60025,
    0x60026, 0x60028, 0x6002a, 0x6002b, 0x6002c, 0x6002d, 0x6002e, 0x6002f, 0x60030, 0x60031, 0x60032, 0x60033,
    0x60034, 0x60035, 0x60036, 0x60037, 0x60038, 0x60039, 0x6003a, 0x6003b, 0x6003c, 0x6003d, 0x6003e, 0x6003f,
    0x60040, 0x60041, 0x60042, 0x60043, 0x60044, 0x60045, 0x60046, 0x60048, 0x60049, 0x60050, 0x60051, 0x60052,
    0x60053, 0x70014, 0x70015, 0x70016, 0x70017, 0x70018, 0x70051, 0x70052};

TEST_F(RequestsRoadTest, BadBodiesKeepTheSessionInStepAndFuzzLeavesTheServiceAnswering) {
  // A body of three bytes, one with no terminator anywhere, and counts
  // beyond their arrays: each is answered (or, for the requests that
  // answer nothing, passed over) and the session goes on.
  struct Body {
    const char* what;
    std::string bytes;
  };
  std::vector<Body> bodies = {{"short", std::string(3, '\xff')}, {"no terminator", std::string(4000, 'A')}};
  for (const Body& b : bodies) {
    Raw raw(instance().api_port());
    ASSERT_TRUE(raw.ok());
    for (TAVO_DWORD id : kServedIds) {
      SCOPED_TRACE(std::string(b.what) + " id " + std::to_string(id));
      ASSERT_TRUE(raw.Send(id, b.bytes.data(), b.bytes.size(), id == 0x4000c ? 0 : 1));
      ASSERT_TRUE(raw.Send(common::tvapi::GETSVTIME, nullptr, 0));
      ASSERT_TRUE(raw.ReachServerTime());
    }
  }
  {
    Raw raw(instance().api_port());
    ASSERT_TRUE(raw.ok());
    struct Case {
      const char* what;
      TAVO_DWORD id;
      std::string body;
      TAVO_DWORD error;
    };
    std::string queue(80, '\0');
    queue[2] = static_cast<char>(201);  // 201 machines: beyond the record
    std::memcpy(queue.data() + 4, "BIGQ", 4);
    std::string few(80 + 17, '\0');
    few[2] = 3;  // three machines announced, one sent
    std::memcpy(few.data() + 4, "FEWQ", 4);
    std::string exclusive(8, '\0');
    exclusive[4] = 5;  // five names announced, none sent
    const Case kCases[] = {
        {"queue with 201 machines", common::tvapi::ADDJOBQUEUE, queue, 0x60000000},
        {"queue with missing machines", common::tvapi::UPDJOBQUEUE, few, 0x60000000},
        {"exclusive names missing", common::tvapi::FREEEXCLUSIVE, exclusive, 0x60000000},
        {"control-all mode 9", common::tvapi::CONTROLALLJOBS, std::string("\x09\0\0\0", 4) + std::string(24, '\0'), 0},
        {"control mode 12", common::tvapi::CONTROLJOB, std::string("\x01\0\0\0\x0c\0\0\0\0\0\0\0", 12), 12},
        {"dm user kind 2", common::tvapi::ENUMDMUSER, std::string("\x02\0\0\0", 4), 0x60000013},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(raw.Send(c.id, c.body.data(), c.body.size()));
      common::TVAPI_RESPONSE_HEADER h{};
      ASSERT_TRUE(raw.Header(&h));
      EXPECT_EQ(h.ResponseId, c.id | 0x80000000u);
      EXPECT_EQ(h.Error, c.error);
      std::string d(h.DataSize, '\0');
      ASSERT_TRUE(raw.Data(d.data(), d.size()));
    }
  }

  // Ten thousand malformed requests over every id, ten to a connection,
  // sent without waiting for answers.
  std::mt19937 rng(17);
  std::vector<TAVO_DWORD> ids(std::begin(kServedIds), std::end(kServedIds));
  for (TAVO_DWORD extra :
       {0x20001u, 0x20003u, 0x20006u, 0x20007u, 0x20008u, 0x60023u, 0x60047u, 0x6002fu, 0x60039u, 0x7FFFFFFFu})
    ids.push_back(extra);
  // The server ends a session at an unserved id, so a connection's later
  // sends may fail; its first one never does (a burst of one address's
  // connections waits for its earlier ones, none is closed unread).
  int sent = 0, first_refused = 0;
  for (int c = 0; c < 1000; ++c) {
    Raw raw(instance().api_port());
    ASSERT_TRUE(raw.ok()) << "connection " << c;
    for (int k = 0; k < 10; ++k, ++sent) {
      TAVO_DWORD id = ids[rng() % ids.size()];
      std::string body(rng() % 96, '\0');
      for (char& ch : body) ch = static_cast<char>(rng());
      // Now and then a size that announces more than is sent.
      TAVO_DWORD announced = (rng() % 16 == 0) ? static_cast<TAVO_DWORD>(body.size() + rng() % 64) : 0xFFFFFFFF;
      if (!raw.Send(id, body.data(), body.size(), rng() % 2, announced)) {
        if (k == 0) ++first_refused;
        break;
      }
    }
  }
  EXPECT_EQ(first_refused, 0) << sent << " requests sent";
  EXPECT_TRUE(instance().Running("tvopsvc"));
  TAVO_FILETIME ft{};
  EXPECT_EQ(TavoGetServerTime(".", &ft), 0u);
  TAVO_DWORD n = 0;
  EXPECT_EQ(TavoEnumMachine(".", nullptr, &n), 0u);
  EXPECT_GE(n, 1u);
}

}  // namespace

namespace {

using tvtest::LegacyExchange;
using tvtest::OldAt;
using tvtest::OldPut;
using tvtest::OldRecord;
using tvtest::OldRequest;
using tvtest::OldText;

// As a plain user: a record naming root is refused, whatever it asks.
int LegacyPlainChild(void*) {
  OldRecord r = OldRequest(0x5B);
  OldPut(r, 4, 1);
  OldText(r, 24, "root");
  OldText(r, 65, "root");
  std::vector<OldRecord> got;
  if (!LegacyExchange(r, &got)) return 1;
  if (got.size() != 1) return 2;
  if (OldAt(got[0], 0) != 0x15B || OldAt(got[0], 4) != 0x60000013) return 3;
  return 0;
}

}  // namespace

TEST_F(RequestsRoadTest, LegacyPipeCarriesOldRecordsToTheHandlers) {
  const std::string own = instance().server_name();
  std::vector<OldRecord> got;
  // A queue added with the old record, multiplicity 2 on this machine.
  OldRecord add = OldRequest(0x61);
  OldPut(add, 4, 1);
  OldPut(add, 12, 2);
  OldPut(add, 16, 5);
  OldPut(add, 20, 1);
  OldText(add, 24, own);
  OldText(add, 3424, "PIPEQ");
  OldPut(add, 3440, 1);
  OldPut(add, 3444, 1);
  ASSERT_TRUE(LegacyExchange(add, &got)) << instance().ServiceLog();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(OldAt(got[0], 0), 0x161u);
  ASSERT_EQ(OldAt(got[0], 4), 0u) << instance().ServiceLog();
  TAV_JOBQUEUE_ENUMINFO info{};
  ASSERT_TRUE(QueueListed("PIPEQ", &info));
  EXPECT_EQ(info.lMaxRunning, 2);

  // ENUMJOBQUEUE lists it with its machine.
  ASSERT_TRUE(LegacyExchange(OldRequest(0x56), &got));
  ASSERT_FALSE(got.empty());
  bool found = false;
  for (const OldRecord& rec : got) {
    EXPECT_EQ(OldAt(rec, 0), 0x156u);
    EXPECT_EQ(OldAt(rec, 4), 0u);
    std::size_t at = 16;
    for (TAVO_DWORD i = 0; i < OldAt(rec, 12); ++i) {
      std::uint16_t len = 0;
      std::memcpy(&len, rec.data() + at, 2);
      std::string name(reinterpret_cast<const char*>(rec.data() + at + 2));
      TAVO_DWORD machines = OldAt(rec, at + 80);
      if (name == "PIPEQ") {
        found = true;
        ASSERT_EQ(machines, 1u);
        EXPECT_TRUE(platform::EqualsNoCase(reinterpret_cast<const char*>(rec.data() + at + 84), own));
      }
      at += 84 + 16 * machines;
    }
  }
  EXPECT_TRUE(found);
  OldRecord rel = OldRequest(0x5D);
  OldText(rel, 4, "PIPEQ");
  ASSERT_TRUE(LegacyExchange(rel, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(OldAt(got[0], 12), 1u);
  EXPECT_TRUE(platform::EqualsNoCase(reinterpret_cast<const char*>(got[0].data() + 16), own));

  // Deleted the old way, gone from the server.
  OldRecord del = OldRequest(0x62);
  OldText(del, 4, "PIPEQ");
  ASSERT_TRUE(LegacyExchange(del, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(OldAt(got[0], 0), 0x162u);
  EXPECT_EQ(OldAt(got[0], 4), 0u);
  EXPECT_FALSE(QueueListed("PIPEQ"));

  // An id the old API lacks: no reply.
  ASSERT_TRUE(LegacyExchange(OldRequest(0x6), &got));
  EXPECT_TRUE(got.empty());

  if (!tvtest::LookupUser("tavouser", nullptr, nullptr))
    FAIL() << "the test user tavouser is missing (scripts/daemons creates it)";
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &LegacyPlainChild, nullptr), 0) << instance().ServiceLog();
}

namespace {

// The service with its logon time-out at one minute, the least
// RecvTimeOut gives, and no retry of a read that times out, so that any
// limit a session holds ends it within the test's wait.
class LogonIdleRoadTest : public tvtest::InstanceTest {
 protected:
  void BeforeStart() override {
    tvtest::WriteFile(instance().install() + "/TVOPSVC.INI", "[Socket]\nRecvTimeOut=1\nErrorRetry=0\n");
  }
  static std::vector<std::string> TimeoutWarnings() {
    std::vector<std::string> programs;
    platform::EventLogReader r;
    if (r.Open("", "Application") != 0) return programs;
    platform::EventRecord rec;
    while (r.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
      if (rec.event_id == 0xA0000518 && rec.strings.size() >= 2) programs.push_back(rec.strings[1]);
    return programs;
  }
};

bool Logon(Raw& c, const char* program, TAVO_DWORD timeout_flag) {
  common::TvapiLogonRequest req{};
  std::strcpy(req.Server, ".");
  std::strcpy(req.User, "root");
  std::strcpy(req.Computer, "WS1");
  std::strcpy(req.Program, program);
  std::strcpy(req.Version, "07.10");
  req.TimeoutFlag = timeout_flag;
  common::TVAPI_RESPONSE_HEADER h{};
  if (!c.Send(common::tvapi::LOGON, &req, sizeof req) || !c.Header(&h) || h.Error != 0 || h.DataSize != 8) return false;
  char reply[8];
  return c.Data(reply, sizeof reply);
}

// A connection logged on with the idle time-out that logs on again without
// it keeps no limit: it is still served after the time-out, and no warning
// names it. One whose last logon asked for the time-out is closed after it,
// with the warning naming its program.
TEST_F(LogonIdleRoadTest, TheLastLogonOfAConnectionDecidesItsIdleLimit) {
  Raw relogged(instance().api_port());
  Raw kept(instance().api_port());
  ASSERT_TRUE(relogged.ok() && kept.ok());
  ASSERT_TRUE(Logon(relogged, "TvWithout", 1));
  ASSERT_TRUE(Logon(relogged, "TvWithout", 0));
  ASSERT_TRUE(Logon(kept, "TvIdle", 0));
  ASSERT_TRUE(Logon(kept, "TvIdle", 1));
  // Silent for longer than the minute.
  ::sleep(75);
  char b;
  std::size_t got = 0;
  const TAVO_DWORD e = platform::RecvSome(kept.fd(), &b, 1, 10000, &got);
  EXPECT_TRUE(e != 0 || got == 0) << "the session with the time-out was not closed";
  common::TVAPI_RESPONSE_HEADER h{};
  const char none[1] = {};
  ASSERT_TRUE(relogged.Send(common::tvapi::LOGOFF, none, 0));
  ASSERT_TRUE(relogged.Header(&h)) << "the session that dropped the time-out was closed\n" << instance().ServiceLog();
  EXPECT_EQ(h.Error, 0u);
  const std::vector<std::string> warned = TimeoutWarnings();
  EXPECT_EQ(std::count(warned.begin(), warned.end(), "TvIdle"), 1);
  EXPECT_EQ(std::count(warned.begin(), warned.end(), "TvWithout"), 0);
}

}  // namespace
