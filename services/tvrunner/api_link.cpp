// The engine's calls into the client API library, looked up by name in the
// host process, so that the engine works (without them) in a host that has
// not loaded the library.
#include <dlfcn.h>

#include <cstring>

#include "platform/text/text.h"
#include "services/tvrunner/engine.h"

namespace runner {

namespace {

constexpr DWORD kNoApi = 0x60000003;  // the server cannot be reached

using ControlJC = DWORD (*)(const char*, DWORD, DWORD);
using ControlJC2 = DWORD (*)(const char*, DWORD, DWORD, DWORD);
using StatusJC = DWORD (*)(const char*, DWORD, void*);
using ThrowJS = DWORD (*)(const char*, const void*, DWORD*);

template <typename F>
F Find(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

DWORD ApiControlJob(const std::string& server, DWORD mode, DWORD job_no, DWORD exit_code, bool with_code) {
  if (with_code) {
    if (auto f = Find<ControlJC2>("TavoControlJobJC2")) return f(server.c_str(), mode, job_no, exit_code);
  } else if (auto f = Find<ControlJC>("TavoControlJobJC")) {
    return f(server.c_str(), mode, job_no);
  }
  return kNoApi;
}

DWORD ApiThrowJob(const std::string& server, const void* record, DWORD* job_no) {
  auto f = Find<ThrowJS>("TavoThrowJobJS");
  if (!f) return kNoApi;
  return f(server.c_str(), record, job_no);
}

DWORD ApiParentJobTexts(const std::string& server, DWORD job_no, const std::string& user, std::string* command,
                        std::string* parameters) {
  auto f = Find<StatusJC>("TavoGetJobStatusJC");
  if (!f) return kNoApi;
  // JOBINFO in its 1272-byte form: size at 0, user name at 101, command at
  // 223 and parameters at 480.
  alignas(8) unsigned char record[1272];
  std::memset(record, 0, sizeof record);
  DWORD size = sizeof record;
  std::memcpy(record, &size, 4);
  platform::CopyCut(reinterpret_cast<char*>(record + 101), 41, user);
  DWORD r = f(server.c_str(), job_no, record);
  if (r != 0) return r;
  constexpr size_t kCommand = 223, kParameters = 480;
  command->assign(reinterpret_cast<char*>(record + kCommand),
                  ::strnlen(reinterpret_cast<char*>(record + kCommand), 257));
  parameters->assign(reinterpret_cast<char*>(record + kParameters),
                     ::strnlen(reinterpret_cast<char*>(record + kParameters), 257));
  return 0;
}

}  // namespace runner
