// The plug-in loaded by name as the service host loads it, its minute loop
// run against a clock set with libfaketime in a child process.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/plancommon/channel.h"
#include "services/tvplansvc/tvplanlib/testing/test_engine.h"

extern char** environ;

namespace tvss {
namespace {

using testing::DailyAt;
using testing::RegisterBody;

constexpr char kChildFlag[] = "TVPLAN_PLUGIN_CHILD";
// The threaded build: the engine's minute loop, pitchers and passes read
// the clock at once, and the plain library re-reads the clock file into
// state it shares between threads unguarded, so that under load a thread
// now and then got the real clock (a pass or a minute loop a year off).
constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

class PluginTest : public testing::EngineTest {};

struct Plugin {
  void* lib = nullptr;
  std::uint32_t (*start)(std::uint32_t) = nullptr;
  void (*exit)() = nullptr;
  void (*suspend)() = nullptr;
  void (*resume)() = nullptr;
  int (*response)(CTvssCom*) = nullptr;
  std::uint32_t (*dump)(const char*, const char*) = nullptr;
  bool Load(const std::string& path) {
    lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    start = reinterpret_cast<decltype(start)>(::dlsym(lib, "TvssStart"));
    exit = reinterpret_cast<decltype(exit)>(::dlsym(lib, "TvssExit"));
    suspend = reinterpret_cast<decltype(suspend)>(::dlsym(lib, "TvssSuspend"));
    resume = reinterpret_cast<decltype(resume)>(::dlsym(lib, "TvssResume"));
    response = reinterpret_cast<decltype(response)>(::dlsym(lib, "TvssResponse"));
    dump = reinterpret_cast<decltype(dump)>(::dlsym(lib, "TvssDumpFile"));
    return start && exit && suspend && resume && response && dump;
  }
};

// In the child: the plug-in starts from the shared block, takes an entry due
// at 09:00 and runs its own minute loop until that minute has been pitched.
int ChildMain(const std::string& bin, const std::string& trace) {
  Plugin p;
  if (!p.Load(bin + "/tvplanlib.so")) return 10;
  if (p.start(0) != 0) return 11;
  // The request goes over the schedule pipe, as a client sends it.
  int error = -1;
  for (int i = 0; i < tvtest::TimeLimitMs(10000) / 100 && error != 0; ++i) {
    CTvssCom server;
    if (!server.CreatePipe()) return 12;
    platform::NamedPipe client;
    if (platform::OpenNamedPipe(kSchedulePipe, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &client) != 0)
      return 12;
    if (!server.Connect()) return 12;
    server.user = "tavouser";
    auto body = RegisterBody(0, {DailyAt(9, 0)}, "業務F", "/bin/true");
    common::TVSS_HEADER h{2000, std::int32_t(body.size())};
    platform::DWORD w = 0;
    (void)client.Write(&h, 8, &w);
    (void)client.Write(body.data(), platform::DWORD(body.size()), &w);
    common::TVSS_HEADER got;
    if (!server.ReceiveHeader(&got) || p.response(&server) != 0) return 12;
    std::int32_t reply[3] = {};
    platform::DWORD n = 0;
    if (client.Read(reply, 12, &n) != 0 || n != 12 || reply[0] != 2001) return 13;
    error = reply[2];
    if (error == 15) ::usleep(100000);  // the files are still being opened
    else if (error != 0) return 13;
  }
  if (error != 0) return 14;
  for (int i = 0; i < tvtest::TimeLimitMs(20000) / 100; ++i) {
    std::ifstream in(trace + "/SCHEDULE.LOG", std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    if (log.find("ジョブピッチャ終了★[2025/03/03 09:00]") != std::string::npos) break;
    ::usleep(100000);
  }
  p.exit();
  return 0;
}

TEST_F(PluginTest, LoadedByNameWithAFakedClock) {
  if (const char* child = std::getenv(kChildFlag)) {
    ::setenv("TAVO_MACHINE_ROOT", std::getenv("TVPLAN_PARENT_ROOT"), 1);  // the parent's machine
    ::_exit(ChildMain(BinDir(), child));
  }
  ASSERT_EQ(::access(kFakeTime, R_OK), 0) << "libfaketime is missing";
  void* keep = nullptr;
  ASSERT_EQ(WriteProductInfoMapping(Info(), &keep), 0u);
  std::unique_ptr<void, void (*)(void*)> release(keep, [](void* k) { ReleaseProductInfoMapping(k); });
  // The clock as an offset from now to a few seconds before 2025-03-03
  // 09:00 in Berlin (08:00 UTC): the child starts and registers its
  // schedule in that lead, which the build's time scale lengthens.
  std::tm utc{};
  utc.tm_year = 2025 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 3;
  utc.tm_hour = 8;
  const long long lead = tvtest::TimeLimitMs(4000) / 1000;
  long long offset = static_cast<long long>(::timegm(&utc)) - lead - static_cast<long long>(std::time(nullptr));
  // The child's whole environment. libfaketime starts lazily at the first
  // clock read, which under the sanitizers comes from inside the
  // allocator while it holds a size class's lock: whatever the start
  // allocates must then fall into another class. The offset form needs no
  // time-zone lookup (whose file buffer would), and a short environment
  // keeps the array that the library's own setenv grows small.
  std::vector<std::string> env = {
      std::string(kChildFlag) + "=" + trace_,
      "TVPLAN_PARENT_ROOT=" + root(),
      tvtest::PreloadVariable(kFakeTime),  // the sanitizer runtime first, when there is one
      "FAKETIME=" + (offset < 0 ? std::to_string(offset) : "+" + std::to_string(offset)),
      "FAKETIME_DONT_FAKE_MONOTONIC=1",
      "FAKETIME_NO_CACHE=1",
      "TZ=Europe/Berlin",
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    for (const char* keep_prefix : {"TAVO_", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "PATH=", "HOME="})
      if (v.rfind(keep_prefix, 0) == 0) env.push_back(v);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=PluginTest.LoadedByNameWithAFakedClock";
  char* args[] = {const_cast<char*>("tvplan_test"), filter.data(), nullptr};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve("/proc/self/exe", args, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  release.reset();
  std::string log = TraceText();
  // The run of 09:00 was pitched once; with no operation service to take it
  // the submission failed, and that is written down.
  EXPECT_NE(log.find("ジョブピッチャ開始★[2025/03/03 09:00]"), std::string::npos) << log;
  EXPECT_NE(log.find("投入失敗[ENTRYNO=1][2025/3/3 09:00]"), std::string::npos);
  std::size_t first = log.find("投入[ENTRYNO=1][2025/03/03 09:00]\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("投入[ENTRYNO=1][2025/03/03 09:00]\r\n", first + 1), std::string::npos);
  // The dump export reads the files the child left.
  Plugin p;
  ASSERT_TRUE(p.Load(BinDir() + "/tvplanlib.so"));
  std::string out = tmp() + "/dump.txt";
  EXPECT_EQ(p.dump(data_.c_str(), out.c_str()), 0u);
  EXPECT_NE(tvtest::ReadFile(out).find("TITLE         : 業務F"), std::string::npos);
}

}  // namespace
}  // namespace tvss
