// The exports of libtvevserver.so: the host's start and stop entry points,
// the trace writer and allocator the box modules call, and module helpers.
#include <dlfcn.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "evserver/server.h"

namespace {

std::mutex g_mutex;
evsrv::Server* g_server = nullptr;

// The installation folder: the folder of the host program of this process.
std::string HostFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, std::size_t(n));
  return p.substr(0, p.rfind('/') + 1);
}

}  // namespace

namespace evsrv {
Server* GlobalServer() {
  std::lock_guard l(g_mutex);
  return g_server;
}
void SetGlobalServer(Server* s) {
  std::lock_guard l(g_mutex);
  g_server = s;
}
}  // namespace evsrv

extern "C" {

__attribute__((visibility("default"))) std::int32_t lsnopenproc() {
  std::lock_guard l(g_mutex);
  if (g_server != nullptr) return 0;
  std::string folder = HostFolder();
  if (folder.empty()) {
    evsrv::Server tmp;
    tmp.ReportEvent(1, 0xE0001A2D, {evsrv::kDisplayName, evsrv::kDisplayName});
    return 1;
  }
  g_server = new evsrv::Server();
  return std::int32_t(g_server->Open(folder, 0));
}

__attribute__((visibility("default"))) std::int32_t lsncloseproc() {
  evsrv::Server* s;
  {
    std::lock_guard l(g_mutex);
    s = g_server;
  }
  if (s == nullptr) return 0;
  s->Close();
  {
    std::lock_guard l(g_mutex);
    g_server = nullptr;
  }
  // The object stays: a thread that outlives the stop (a client that never
  // closes its side, a module that does not return) may still use it.
  return 0;
}

// For the host: waits until the start has finished; 1 serving, 0 not.
__attribute__((visibility("default"))) std::int32_t TvEvServerWaitStarted(std::int32_t timeout_ms) {
  evsrv::Server* s = evsrv::GlobalServer();
  return s != nullptr && s->WaitStarted(timeout_ms) ? 1 : 0;
}

__attribute__((visibility("default"))) std::int32_t logout(const char* text) {
  evsrv::Server* s = evsrv::GlobalServer();
  if (s == nullptr || text == nullptr) return 0;
  return s->TraceText(text);
}

__attribute__((visibility("default"))) void* EMLIB_malloc(size_t size) { return std::calloc(1, size ? size : 1); }

__attribute__((visibility("default"))) std::int32_t EMStopSignalled(const ALLINFO* box) {
  return EMWaitStop(box, 0);
}

__attribute__((visibility("default"))) std::int32_t EMWaitStop(const ALLINFO* box, std::int32_t timeout_ms) {
  if (box == nullptr || box->stop_event < 0) return 1;
  pollfd p{box->stop_event, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0 ? 1 : 0;
}

__attribute__((visibility("default"))) std::int32_t EMAddResult(ALLINFO* box, const char* text) {
  if (box == nullptr || box->detail == nullptr || text == nullptr) return 1;
  for (auto& slot : box->detail->result) {
    if (slot != nullptr) continue;
    std::size_t n = std::strlen(text);
    char* block = static_cast<char*>(EMLIB_malloc(n + 1));
    if (block == nullptr) return 1;
    std::memcpy(block, text, n + 1);
    slot = block;
    box->detail->result_count++;
    return 0;
  }
  return 1;
}

}  // extern "C"
