// The exports of libtvevserver.so: the host's start and stop entry points
// and the trace writer the box modules call (their allocator and helpers
// are in module_helpers.cpp).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "services/tvevserver/server.h"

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

// Modules run in the module host, which passes this report on; a module
// loaded into the server's own process has nobody to tell.
__attribute__((visibility("default"))) void EMWaitSet(const ALLINFO*) {}

__attribute__((visibility("default"))) std::int32_t logout(const char* text) {
  evsrv::Server* s = evsrv::GlobalServer();
  if (s == nullptr || text == nullptr) return 0;
  return s->TraceText(text);
}

}  // extern "C"
