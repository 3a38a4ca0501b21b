// tvevmodhost: the process in which the event manager server runs one box
// module. The server starts it with the channel on descriptor 3 (framing in
// module_wire.h), has it load the module, and calls the module's function
// through it on copies of the box's records; the module's logout lines come
// back as trace frames. The call runs on a thread of its own so that a stop
// from the server still reaches the module's stop event while it runs. A
// module that never returns is ended by the server killing this process.
// The process ends when the server closes the channel.
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "evserver/module_wire.h"

namespace {

constexpr int kChannel = 3;

std::mutex g_write_m;
bool g_trace = false;

bool Send(const std::string& frame) {
  std::lock_guard l(g_write_m);
  return evsrv::wire::WriteFrame(kChannel, frame);
}

struct Host {
  void* module = nullptr;
  void* function = nullptr;
  int stop_fd = -1;
  bool reports_wait_set = false;
  std::thread call;

  void Load(evsrv::wire::In& in) {
    std::string path, name;
    in.Text(&path);
    in.Text(&name);
    g_trace = in.U32() != 0;
    evsrv::wire::Out out(evsrv::wire::kLoaded);
    std::string why;
    if (in.ok() && module == nullptr) {
      module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) {
        const char* e = ::dlerror();
        why = e ? e : "dlopen";
      } else if ((function = ::dlsym(module, name.c_str())) == nullptr) {
        why = name + " is missing";
      } else {
        const auto* flag = static_cast<const std::int32_t*>(::dlsym(module, "EMReportsWaitSet"));
        reports_wait_set = flag != nullptr && *flag != 0;
      }
    } else {
      why = "bad load request";
    }
    out.U32(function != nullptr ? 0 : 1);
    out.Text(why);
    out.U32(reports_wait_set ? 1 : 0);
    Send(out.Frame());
  }

  void Call(evsrv::wire::In& in) {
    if (call.joinable()) call.join();
    auto copy = std::make_shared<evsrv::wire::ItemCopy>();
    auto line = std::make_shared<evsrv::wire::ItemCopy>();
    std::uint32_t kind = in.U32();
    bool ok = evsrv::wire::GetItem(in, copy.get(), true);
    std::uint32_t index = 0;
    if (ok && kind == evsrv::wire::kCallCondition) {
      ok = evsrv::wire::GetItem(in, line.get(), false);
      index = in.U32();
    }
    if (!ok || function == nullptr) ::_exit(2);
    copy->item.stop_event = stop_fd;
    call = std::thread([this, copy, line, kind, index] {
      std::uint32_t rc = 0;
      if (kind == evsrv::wire::kCallEvtWait)
        rc = reinterpret_cast<D_EVTWAIT>(function)(&copy->item);
      else if (kind == evsrv::wire::kCallActionExec)
        rc = reinterpret_cast<D_ACTIONEXEC>(function)(&copy->item);
      else
        rc = reinterpret_cast<D_MOVECONDITIONCHECK>(function)(&copy->item, &line->item, index);
      evsrv::wire::Out out(evsrv::wire::kReturn);
      out.U32(rc);
      evsrv::wire::PutItem(out, copy->item);
      evsrv::wire::FreeSlots(copy.get());
      if (!Send(out.Frame())) ::_exit(0);
    });
  }

  void Stop() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
  }
};

}  // namespace

// The trace writer modules import: forwarded to the server's trace log.
extern "C" __attribute__((visibility("default"))) std::int32_t logout(const char* text) {
  if (text == nullptr) return g_trace ? 1 : 0;
  evsrv::wire::Out out(evsrv::wire::kTrace);
  out.Text(text);
  Send(out.Frame());
  return g_trace ? 1 : 0;
}

// The module's report that its watch is set, passed on to the server.
extern "C" __attribute__((visibility("default"))) void EMWaitSet(const ALLINFO*) {
  Send(evsrv::wire::Out(evsrv::wire::kWaitSet).Frame());
}

int main() {
  // Only the channel and the standard descriptors: nothing else the server
  // had open (client connections, other boxes' events) stays open here.
  ::close_range(kChannel + 1, ~0u, 0);
  Host host;
  host.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (host.stop_fd < 0) return 2;
  for (;;) {
    char type = 0;
    std::string body;
    // The server has closed the channel (or died): end at once, whatever
    // the module is doing.
    if (!evsrv::wire::ReadFrame(kChannel, &type, &body)) ::_exit(0);
    evsrv::wire::In in(body.data(), body.size());
    switch (type) {
      case evsrv::wire::kLoad: host.Load(in); break;
      case evsrv::wire::kCall: host.Call(in); break;
      case evsrv::wire::kStop: host.Stop(); break;
      default: ::_exit(2);
    }
  }
}
