// tvevmodhost: the process in which the event manager server runs one box
// module. The server starts it with the channel on descriptor 3 (framing in
// module_wire.h), has it load the module, and calls the module's function
// through it on copies of the box's records; the module's logout lines come
// back as trace frames. The call runs on a thread of its own so that a stop
// from the server still reaches the module's stop event while it runs. A
// module that never returns is ended by the server killing this process.
// The process ends when the server closes the channel. Started with
// "--as uid gid groups", it first takes on that account (the definition's
// owner) for good; when it cannot, it loads no module.
#include <dlfcn.h>
#include <grp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/tvevserver/module_wire.h"

namespace {

constexpr int kChannel = 3;

std::mutex g_write_m;
bool g_trace = false;
std::string g_account_error;  // not empty: the account could not be taken on

bool Number(const char* text, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  *out = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// Takes on the account for good: groups, group, user, in that order, and
// then checks that none of the old ids can be had back.
std::string TakeAccount(const char* uid_text, const char* gid_text, const char* groups_text) {
  unsigned long uid = 0, gid = 0;
  if (!Number(uid_text, &uid) || !Number(gid_text, &gid)) return "bad account";
  std::vector<gid_t> groups;
  if (std::strcmp(groups_text, "-") != 0) {
    std::string list = groups_text;
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      unsigned long g = 0;
      if (!Number(list.substr(at, comma - at).c_str(), &g)) return "bad account";
      groups.push_back(gid_t(g));
      at = comma + 1;
    }
  }
  if (::setgroups(groups.size(), groups.data()) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (::setresgid(gid_t(gid), gid_t(gid), gid_t(gid)) != 0) return std::string("setresgid: ") + std::strerror(errno);
  if (::setresuid(uid_t(uid), uid_t(uid), uid_t(uid)) != 0) return std::string("setresuid: ") + std::strerror(errno);
  uid_t r, e, s;
  gid_t gr, ge, gs;
  if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || ::getresgid(&gr, &ge, &gs) != 0 ||
      gr != gid || ge != gid || gs != gid)
    return "the account was not taken on";
  if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) return "the old account could be had back";
  return "";
}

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
    if (!g_account_error.empty()) {
      why = "cannot run as the owner: " + g_account_error;
    } else if (in.ok() && module == nullptr) {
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
      if (kind == evsrv::wire::kCallEvtWait) rc = reinterpret_cast<D_EVTWAIT>(function)(&copy->item);
      else if (kind == evsrv::wire::kCallActionExec) rc = reinterpret_cast<D_ACTIONEXEC>(function)(&copy->item);
      else rc = reinterpret_cast<D_MOVECONDITIONCHECK>(function)(&copy->item, &line->item, index);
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

int main(int argc, char** argv) {
  // Only the channel and the standard descriptors: nothing else the server
  // had open (client connections, other boxes' events) stays open here.
  ::close_range(kChannel + 1, ~0u, 0);
  if (argc == 5 && std::strcmp(argv[1], "--as") == 0) g_account_error = TakeAccount(argv[2], argv[3], argv[4]);
  else if (argc != 1) g_account_error = "bad arguments";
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
