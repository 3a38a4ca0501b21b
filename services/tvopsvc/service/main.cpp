// tvopsvc: the job operation service.
//   tvopsvc            run as the service tvopsvc under the service manager
//   tvopsvc -console   run in the foreground (stopped by SIGTERM or Ctrl+C)
//   tvopsvc -normal    send control 128 to the running service
//   tvopsvc -failover  send control 129 to the running service
#include <cstdlib>
#include <new>

#include "platform/netapi/netapi.h"
#include "services/tvopsvc/service/console_control.h"
#include "services/tvopsvc/service/service_process.h"
#include "services/tvopsvc/service/thread_retry.h"
#include "services/tvopsvc/service/trace.h"
#include "services/tvopsvc/service/wiring.h"

// Every allocation of the service retries before it gives up.
void* operator new(std::size_t size) { return opsvc::MallocRetry(size); }
void* operator new[](std::size_t size) { return opsvc::MallocRetry(size); }
void operator delete(void* p) noexcept { opsvc::MemFree(p); }
void operator delete[](void* p) noexcept { opsvc::MemFree(p); }
void operator delete(void* p, std::size_t) noexcept { opsvc::MemFree(p); }
void operator delete[](void* p, std::size_t) noexcept { opsvc::MemFree(p); }
// The no-throw forms (the standard library's temporary buffers use them)
// must come from the same heap the replaced deletes give back to.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return opsvc::MallocRetry(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return opsvc::MallocRetry(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { opsvc::MemFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { opsvc::MemFree(p); }

int main(int argc, char** argv) {
  // First, before any thread starts: every thread inherits the mask.
  opsvc::TakeConsoleSignals();
  opsvc::TraceInit();
  // The folder settings may be share paths of this machine (\\HOST\SHARE):
  // they lead to their folders through the machine's share table, as in
  // the consoles, instead of being found missing at the start.
  platform::InstallShareResolver();
  opsvc::InstallServiceWiring();
  return opsvc::RunCommandLine(argc, argv);
}
