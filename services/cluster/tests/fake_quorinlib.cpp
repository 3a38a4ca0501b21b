// A scriptable stand-in for the cluster product's library, for the unit
// tests that need what a real cluster cannot show on demand: a library
// without an entry point, an initialisation that fails, events in a
// chosen order. The test scripts it through the FakeQuorin* functions.
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "libs/quorinlib/quorinlib.h"
#include "platform/error/error.h"
#include "platform/sync/sync.h"

using quorin::BOOL;
using quorin::DWORD;

namespace {

// One scripted resource. Address and text are both kept, and QuorinGetResourceInfo hands out the
// one that fits the type.
struct FakeResource {
  std::string name;
  DWORD type, address, status;
  std::string text;
};
struct FakeGroup {
  std::string name, server;
  DWORD status;
  std::vector<std::string> servers;
  std::vector<FakeResource> resources;
};

// Guards the groups, the queued events and the watch pointer, since a test thread scripts them
// while a watcher reads them.
std::mutex g_mu;
std::vector<FakeGroup> g_groups;
std::deque<quorin::EventRecord> g_events;
// The caller's event while a watch runs, null otherwise. It is borrowed, not owned.
platform::Event* g_watch = nullptr;
DWORD g_init_error = 0;

// Call with g_mu held. The result points into g_groups, so adding a group or resetting can
// invalidate it.
FakeGroup* Find(const char* name) {
  for (FakeGroup& g : g_groups)
    if (name != nullptr && g.name == name) return &g;
  return nullptr;
}
// Searches all groups and takes the first match, so resource names must be unique across groups
// for a test to reach each one.
const FakeResource* FindResource(const char* name) {
  for (const FakeGroup& g : g_groups)
    for (const FakeResource& r : g.resources)
      if (r.name == name) return &r;
  return nullptr;
}
// Returns 0 so that an entry point can set the error and fail in one statement; QuorinGetLastError
// reads the code back.
BOOL Fail(DWORD e) {
  platform::SetLastError(e);
  return 0;
}

}  // namespace

// C linkage keeps the names unmangled, as dlsym needs them, and the visibility keeps them exported
// under hidden-by-default builds.
#define FAKE_API extern "C" __attribute__((visibility("default")))

FAKE_API void FakeQuorinReset() {
  std::lock_guard l(g_mu);
  g_groups.clear();
  g_events.clear();
  g_init_error = 0;
}
FAKE_API void FakeQuorinFailInit(DWORD error) { g_init_error = error; }
FAKE_API void FakeQuorinAddGroup(const char* name, DWORD status, const char* server, const char* servers) {
  std::lock_guard l(g_mu);
  FakeGroup g{name, server, status, {}, {}};
  std::string s = servers;
  // For "nodeA,nodeB" the first comma is at 5, giving "nodeA" and p = 6. The next search finds
  // none, substr stops at the end of the text and the loop ends. An empty text gives no servers at
  // all.
  for (std::size_t p = 0; !s.empty();) {
    std::size_t c = s.find(',', p);
    g.servers.push_back(s.substr(p, c - p));
    if (c == std::string::npos) break;
    p = c + 1;
  }
  g_groups.push_back(g);
}
FAKE_API void FakeQuorinAddResource(const char* group, const char* name, DWORD type, const char* text, DWORD address,
                                    DWORD status) {
  std::lock_guard l(g_mu);
  // The group must have been added before.
  Find(group)->resources.push_back({name, type, address, status, text});
}
FAKE_API void FakeQuorinSetGroup(const char* name, DWORD status, const char* server) {
  std::lock_guard l(g_mu);
  FakeGroup* g = Find(name);
  g->status = status;
  g->server = server;
  // Resources follow their group: status 2 gives them 2, any other status gives 1.
  for (FakeResource& r : g->resources) r.status = status == 2 ? 2 : 1;
}
FAKE_API void FakeQuorinPushEvent(DWORD code, const char* a, const char* b, const char* c) {
  std::lock_guard l(g_mu);
  quorin::EventRecord e{};
  e.code = code;
  std::strncpy(e.name1, a, 15);
  std::strncpy(e.name2, b, 15);
  std::strncpy(e.name3, c, 15);
  g_events.push_back(e);
  // Without a watch the record just stays queued until QuorinStartEventWatch finds it.
  if (g_watch != nullptr) g_watch->Set();
}
// Lets a test wait until the watcher has taken the queued events.
FAKE_API DWORD FakeQuorinPending() {
  std::lock_guard l(g_mu);
  return static_cast<DWORD>(g_events.size());
}

FAKE_API DWORD QuorinGetLastError() { return platform::GetLastError(); }

FAKE_API BOOL QuorinInitializeApi(DWORD* api, DWORD, DWORD) {
  if (g_init_error != 0) return Fail(g_init_error);
  *api = 7;
  return 1;
}
FAKE_API BOOL QuorinTerminateApi(DWORD) { return 1; }
FAKE_API BOOL QuorinGetClusterName(char* name, DWORD*) {
  std::strcpy(name, "fake");
  return 1;
}
FAKE_API BOOL QuorinEnumServer(DWORD, quorin::EnumProc, void*) { return 1; }
// Names are copied under the lock and reported after it is released, because the callback may call
// other entry points, which take the same non-recursive mutex.
FAKE_API BOOL QuorinEnumGroup(DWORD, quorin::EnumProc proc, void* context) {
  std::vector<std::string> names;
  {
    std::lock_guard l(g_mu);
    for (const FakeGroup& g : g_groups) names.push_back(g.name);
  }
  for (const std::string& n : names) proc(n.c_str(), 0, context);
  return 1;
}
// Types are single bits, so the mask can select several at once. A callback that returns 0 ends
// the walk and makes the result 0.
FAKE_API BOOL QuorinEnumResource(const char* group, DWORD mask, quorin::ResourceEnumProc proc, void* context) {
  std::vector<FakeResource> rs;
  {
    std::lock_guard l(g_mu);
    FakeGroup* g = Find(group);
    if (g == nullptr) return Fail(quorin::kErrNoSuchGroup);
    rs = g->resources;
  }
  for (const FakeResource& r : rs)
    if ((r.type & mask) != 0 && !proc(r.name.c_str(), r.type, r.status, context)) return 0;
  return 1;
}
FAKE_API BOOL QuorinGetServerInfo(const char*, quorin::ServerInfo*) { return 1; }
FAKE_API BOOL QuorinGetGroupInfo(const char* group, void* buffer, DWORD* size) {
  std::lock_guard l(g_mu);
  FakeGroup* g = Find(group);
  if (g == nullptr) return Fail(quorin::kErrNoSuchGroup);
  // A group named "big..." needs more than the first buffer.
  std::size_t need = g->name.rfind("big", 0) == 0 ? 1500 : 64 + g->servers.size() * 24;
  // The size is compared but not updated, so the caller must choose a larger buffer itself. Two
  // servers need 64 + 2 * 24 = 112 bytes.
  if (*size < need) return Fail(quorin::kErrBufferTooSmall);
  auto* info = static_cast<quorin::GroupInfo*>(buffer);
  // The buffer holds the GroupInfo, then the array of name pointers, then the texts. The pointers
  // lead into the caller's buffer and live as long as it does.
  auto** names = reinterpret_cast<const char**>(static_cast<char*>(buffer) + sizeof(quorin::GroupInfo));
  char* text = reinterpret_cast<char*>(names + g->servers.size());
  for (std::size_t i = 0; i < g->servers.size(); ++i) {
    std::strcpy(text, g->servers[i].c_str());
    names[i] = text;
    text += g->servers[i].size() + 1;
  }
  info->count = static_cast<DWORD>(g->servers.size());
  info->servers = names;
  return 1;
}
FAKE_API BOOL QuorinGetResourceInfo(const char* name, quorin::ResourceInfo* info) {
  std::lock_guard l(g_mu);
  const FakeResource* r = FindResource(name);
  if (r == nullptr) return Fail(quorin::kErrNoSuchResource);
  // Zeroing first keeps the text terminated, as at most 259 bytes are copied into it.
  std::memset(info, 0, sizeof *info);
  info->type = r->type;
  if (r->type == quorin::kResourceIpAddress) info->address = r->address;
  else std::strncpy(info->text, r->text.c_str(), 259);
  return 1;
}
#ifndef FAKE_WITHOUT_SERVER_STATUS
FAKE_API BOOL QuorinGetServerStatus(const char*, DWORD* status) {
  *status = 1;
  return 1;
}
#endif
FAKE_API BOOL QuorinGetGroupStatus(const char* group, quorin::GroupStatus* status) {
  std::lock_guard l(g_mu);
  FakeGroup* g = Find(group);
  if (g == nullptr) return Fail(quorin::kErrNoSuchGroup);
  status->status = g->status;
  std::memset(status->current_server, 0, 16);
  std::strncpy(status->current_server, g->server.c_str(), 15);
  return 1;
}
FAKE_API BOOL QuorinGetResourceStatus(const char* name, quorin::ResourceStatus* status) {
  std::lock_guard l(g_mu);
  const FakeResource* r = FindResource(name);
  if (r == nullptr) return Fail(quorin::kErrNoSuchResource);
  status->status = r->status;
  return 1;
}
FAKE_API BOOL QuorinStartEventWatch(DWORD, void* event) {
  std::lock_guard l(g_mu);
  g_watch = static_cast<platform::Event*>(event);
  // Events pushed before the watch began must wake the watcher too.
  if (!g_events.empty()) g_watch->Set();
  return 1;
}
FAKE_API BOOL QuorinCancelEventWatch(void*) {
  std::lock_guard l(g_mu);
  g_watch = nullptr;
  return 1;
}
// Takes the oldest record and tells through `more` whether others wait. An empty queue gives 0 and
// resets the event.
FAKE_API BOOL QuorinGetEventInfo(void* event, quorin::EventRecord* record, DWORD* size, DWORD* more) {
  std::lock_guard l(g_mu);
  if (g_events.empty()) {
    static_cast<platform::Event*>(event)->Reset();
    return 0;
  }
  *record = g_events.front();
  g_events.pop_front();
  *size = sizeof *record;
  *more = g_events.empty() ? 0 : 1;
  // Reset under the lock that FakeQuorinPushEvent holds for its Set, so the wake-up for a new
  // record cannot be lost.
  if (g_events.empty()) static_cast<platform::Event*>(event)->Reset();
  return 1;
}
