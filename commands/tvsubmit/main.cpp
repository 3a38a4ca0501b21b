// tvsubmit's program: binds the client library libTAVO.so from the program
// folder and runs the command.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/common/command.h"
#include "commands/tvsubmit/submit.h"

namespace {

using tvsubmit::DWORD;

using ThrowFn = DWORD (*)(const char*, const void*, DWORD*);
using WaitFn = DWORD (*)(const char*, std::int32_t, void*, DWORD);
using RegInfoFn = DWORD (*)(char*, std::int32_t*, std::int32_t*, char*, char*, char*, char*,
                            char*, char*, char*, void*);
using RegInfoExFn = DWORD (*)(DWORD, char*, std::int32_t*, std::int32_t*, char*, char*, char*,
                              char*, char*, char*, char*, char*, void*);
using CurrentJobFn = DWORD (*)(char*, std::int32_t*);
using StatusFn = DWORD (*)(const char*, std::int32_t, void*);

void* Library() {
  static void* lib = [] {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::string dir(self);
      dir.erase(dir.find_last_of('/') + 1);
      if (void* h = ::dlopen((dir + "libTAVO.so").c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    return ::dlopen("libTAVO.so", RTLD_NOW | RTLD_LOCAL);
  }();
  return lib;
}

template <typename Fn>
Fn Bind(const char* name) {
  void* lib = Library();
  return lib != nullptr ? reinterpret_cast<Fn>(::dlsym(lib, name)) : nullptr;
}

bool Meminfo(std::uint64_t* avail, std::uint64_t* total) {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return false;
  char line[256];
  bool a = false, t = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
      *avail = kb * 1024;
      a = true;
    } else if (std::sscanf(line, "MemTotal: %llu kB", &kb) == 1) {
      *total = kb * 1024;
      t = true;
    }
  }
  std::fclose(f);
  return a && t;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  tvsubmit::Api api;
  api.get_product_key = [](std::string* key) -> DWORD {
    auto fn = Bind<RegInfoFn>("TavoGetPPRegInfo");
    if (fn == nullptr) return tvsubmit::kLibraryMissing;
    char name[260] = {};
    DWORD rc = fn(name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr);
    if (rc == 0) *key = name;
    return rc;
  };
  api.throw_job = [](const char* server, tvsubmit::ThrowInfo* info, DWORD* job) -> DWORD {
    auto fn = Bind<ThrowFn>("TavoThrowJobEx");
    return fn != nullptr ? fn(server, info, job) : tvsubmit::kLibraryMissing;
  };
  api.get_install_folder = [](std::string* folder) -> DWORD {
    auto fn = Bind<RegInfoExFn>("TavoGetPPRegInfoEx");
    if (fn == nullptr) return tvsubmit::kLibraryMissing;
    char buf[261] = {};
    DWORD rc = fn(0, nullptr, nullptr, nullptr, nullptr, nullptr, buf, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr);
    if (rc == 0) *folder = buf;
    return rc;
  };
  api.wait_job = [](const char* server, std::int32_t job, tvsubmit::JobInfo* info,
                    DWORD timeout) -> DWORD {
    auto fn = Bind<WaitFn>("TavoWaitJobExit");
    return fn != nullptr ? fn(server, job, info, timeout) : tvsubmit::kLibraryMissing;
  };
  api.current_job = [](std::int32_t* job) -> DWORD {
    auto fn = Bind<CurrentJobFn>("TavoCurrentJobNo");
    return fn != nullptr ? fn(nullptr, job) : tvsubmit::kLibraryMissing;
  };
  api.job_status = [](std::int32_t job, tvsubmit::JobInfo* info) -> DWORD {
    auto fn = Bind<StatusFn>("TavoGetJobStatusEx");
    return fn != nullptr ? fn(nullptr, job, info) : tvsubmit::kLibraryMissing;
  };
  api.sleep = [](DWORD ms) {
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  };
  api.memory = Meminfo;
  api.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  api.print = [](std::string_view text) { tvcmd::WriteStdout(text); };
  return tvcmd::ProcessExitStatus(tvsubmit::Run(argc - 1, argv + 1, api));
}
