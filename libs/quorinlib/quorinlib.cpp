// The fifteen entry points over the node's Pacemaker link.
#include "libs/quorinlib/quorinlib.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "libs/quorinlib/pacemaker_link.h"
#include "platform/error/error.h"

using quorin::BOOL;
using quorin::DWORD;

namespace {

// Guards g_link and g_users together. The link exists exactly while g_users is above zero, and
// g_link is dereferenced only with this mutex held.
std::mutex g_mu;
int g_users = 0;
std::unique_ptr<quorin::PacemakerLink> g_link;

// The link's current view, or false with kErrNotInitialized /
// kErrClusterDown as the last error.
bool View(quorin::Snapshot* s) {
  // The caller gets a copy and the lock ends on return. Queries therefore work on a fixed state
  // without g_mu, and an enumeration callback can call back into this library without deadlocking
  // on the non-recursive mutex.
  std::lock_guard lock(g_mu);
  if (!g_link) {
    platform::SetLastError(quorin::kErrNotInitialized);
    return false;
  }
  *s = g_link->Current();
  // A link that started well may have lost its connection since, so its existence alone is not
  // enough. By this point *s is already overwritten, even though the call fails.
  if (!s->connected) {
    platform::SetLastError(quorin::kErrClusterDown);
    return false;
  }
  return true;
}

// Returns 0 so that a failing path sets the thread's error and its own result in one statement.
BOOL Fail(DWORD code) {
  platform::SetLastError(code);
  return 0;
}

}  // namespace

extern "C" {

// Keeps the entry points visible even in a build with hidden default visibility, so that they can
// be looked up by name at run time.
#define QUORIN_EXPORT __attribute__((visibility("default")))

QUORIN_EXPORT DWORD QuorinGetLastError() { return platform::GetLastError(); }

// Every successful call adds a user and needs its own QuorinTerminateApi. Only a call that finds
// no link starts one; otherwise the timeout is unused and the connection state is not checked.
QUORIN_EXPORT BOOL QuorinInitializeApi(DWORD* api, DWORD, DWORD timeout_ms) {
  if (api == nullptr) return Fail(87);
  std::lock_guard lock(g_mu);
  if (!g_link) {
    auto link = std::make_unique<quorin::PacemakerLink>();
    // 0xFFFFFFFF: the library's own limit; the cluster manager answers
    // within a few seconds or is not there.
    DWORD wait = timeout_ms == 0xFFFFFFFFu || timeout_ms > 10000 ? 10000 : timeout_ms;
    // A timeout of 30000 has become 10000 here, while 2000 stays. g_mu is held during the wait, so
    // other calls that need it block as long. On failure g_link stays null and g_users unchanged,
    // so a later call can try again.
    if (!link->Start(wait)) return Fail(quorin::kErrClusterDown);
    g_link = std::move(link);
  }
  ++g_users;
  *api = 1;
  return 1;
}

QUORIN_EXPORT BOOL QuorinTerminateApi(DWORD) {
  std::unique_ptr<quorin::PacemakerLink> gone;
  {
    std::lock_guard lock(g_mu);
    if (g_users == 0) return Fail(quorin::kErrNotInitialized);
    // The move leaves g_link null: later calls report kErrNotInitialized, and the next
    // QuorinInitializeApi builds a new link.
    if (--g_users == 0) gone = std::move(g_link);
  }
  // Stopping outside the mutex keeps other callers from waiting for the thread to end. None of
  // them can still be using this link, since they reach it only through g_link under g_mu.
  if (gone) gone->Stop();
  return 1;
}

QUORIN_EXPORT BOOL QuorinGetClusterName(char* name, DWORD* size) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (size == nullptr) return Fail(87);
  // A null name serves as a size query. The size counts the NUL, so "prod" needs 5; on success
  // *size is left as it was.
  if (name == nullptr || *size < s.cluster_name.size() + 1) {
    *size = static_cast<DWORD>(s.cluster_name.size() + 1);
    return Fail(quorin::kErrBufferTooSmall);
  }
  std::memcpy(name, s.cluster_name.c_str(), s.cluster_name.size() + 1);
  return 1;
}

QUORIN_EXPORT BOOL QuorinEnumServer(DWORD, quorin::EnumProc proc, void* context) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (proc == nullptr) return Fail(87);
  // A callback that returns zero ends the walk early, and the call still succeeds.
  for (const std::string& n : s.nodes)
    if (!proc(n.c_str(), s.online.count(n) ? quorin::kServerUp : quorin::kServerDown, context)) break;
  return 1;
}

QUORIN_EXPORT BOOL QuorinEnumGroup(DWORD, quorin::EnumProc proc, void* context) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (proc == nullptr) return Fail(87);
  for (const quorin::Group& g : s.groups) proc(g.id.c_str(), g.status, context);
  return 1;
}

QUORIN_EXPORT BOOL QuorinEnumResource(const char* group, DWORD mask, quorin::ResourceEnumProc proc, void* context) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (group == nullptr || proc == nullptr) return Fail(87);
  const quorin::Group* g = s.FindGroup(group);
  if (g == nullptr) return Fail(quorin::kErrNoSuchGroup);
  for (const std::string& id : g->resources) {
    const quorin::Resource* r = s.FindResource(id);
    // A mask of 40 (8 + 32) passes disks and computer names but skips IP addresses (16). A member
    // id without a resource in the snapshot is passed over, not reported.
    if (r == nullptr || (r->type & mask) == 0) continue;  // types the caller did not ask for
    // Unlike in QuorinEnumServer, a callback that returns zero makes the call fail, with the
    // thread's error kept as it stands.
    if (!proc(r->id.c_str(), r->type, r->status, context)) return Fail(platform::GetLastError());
  }
  return 1;
}

QUORIN_EXPORT BOOL QuorinGetServerInfo(const char* server, quorin::ServerInfo* info) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (server == nullptr || info == nullptr) return Fail(87);
  for (const std::string& n : s.nodes) {
    // Case is ignored in the match; the record then carries the cluster's spelling, not the
    // caller's.
    if (strcasecmp(n.c_str(), server) != 0) continue;
    std::memset(info, 0, sizeof *info);
    info->node_id = s.node_ids[n];
    quorin::PutName(info->name, n);
    return 1;
  }
  return Fail(quorin::kErrNoSuchServer);
}

QUORIN_EXPORT BOOL QuorinGetGroupInfo(const char* group, void* buffer, DWORD* size) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (group == nullptr || size == nullptr) return Fail(87);
  const quorin::Group* g = s.FindGroup(group);
  if (g == nullptr) return Fail(quorin::kErrNoSuchGroup);
  // The record, the array of name pointers, then the names.
  std::size_t need = sizeof(quorin::GroupInfo) + s.nodes.size() * sizeof(char*);
  // With 8-byte pointers, nodes "n1" and "n2" need 16 + 2 * 8 + 2 * 3 = 38 bytes.
  for (const std::string& n : s.nodes) need += n.size() + 1;
  if (buffer == nullptr || *size < need) {
    *size = static_cast<DWORD>(need);
    return Fail(quorin::kErrBufferTooSmall);
  }
  // The stored pointers aim into this same buffer, so a byte copy of it elsewhere still refers to
  // the original. The buffer must be aligned for a pointer.
  auto* info = static_cast<quorin::GroupInfo*>(buffer);
  auto** names = reinterpret_cast<const char**>(static_cast<char*>(buffer) + sizeof(quorin::GroupInfo));
  char* text = reinterpret_cast<char*>(names + s.nodes.size());
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    std::memcpy(text, s.nodes[i].c_str(), s.nodes[i].size() + 1);
    names[i] = text;
    text += s.nodes[i].size() + 1;
  }
  info->count = static_cast<DWORD>(s.nodes.size());
  info->servers = names;
  return 1;
}

QUORIN_EXPORT BOOL QuorinGetResourceInfo(const char* resource, quorin::ResourceInfo* info) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (resource == nullptr || info == nullptr) return Fail(87);
  const quorin::Resource* r = s.FindResource(resource);
  if (r == nullptr) return Fail(quorin::kErrNoSuchResource);
  // Zeroing also terminates the text: strncpy below writes at most 259 bytes, so the last one
  // stays NUL. Address and text share storage, and type tells which to read.
  std::memset(info, 0, sizeof *info);
  info->type = r->type;
  if (r->type == quorin::kResourceIpAddress) {
    info->address = r->address;
  } else {
    std::strncpy(info->text, r->text.c_str(), sizeof info->text - 1);
  }
  return 1;
}

QUORIN_EXPORT BOOL QuorinGetServerStatus(const char* server, DWORD* status) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (server == nullptr || status == nullptr) return Fail(87);
  for (const std::string& n : s.nodes) {
    if (strcasecmp(n.c_str(), server) != 0) continue;
    *status = s.online.count(n) ? quorin::kServerUp : quorin::kServerDown;
    return 1;
  }
  // An unknown name is an error, whereas a known server that is down succeeds with kServerDown.
  return Fail(quorin::kErrNoSuchServer);
}

QUORIN_EXPORT BOOL QuorinGetGroupStatus(const char* group, quorin::GroupStatus* status) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (group == nullptr || status == nullptr) return Fail(87);
  const quorin::Group* g = s.FindGroup(group);
  if (g == nullptr) return Fail(quorin::kErrNoSuchGroup);
  status->status = g->status;
  quorin::PutName(status->current_server, g->node);
  return 1;
}

QUORIN_EXPORT BOOL QuorinGetResourceStatus(const char* resource, quorin::ResourceStatus* status) {
  quorin::Snapshot s;
  if (!View(&s)) return 0;
  if (resource == nullptr || status == nullptr) return Fail(87);
  const quorin::Resource* r = s.FindResource(resource);
  if (r == nullptr) return Fail(quorin::kErrNoSuchResource);
  status->status = r->status;
  quorin::PutName(status->current_server, r->node);
  return 1;
}

QUORIN_EXPORT BOOL QuorinStartEventWatch(DWORD, void* event) {
  std::lock_guard lock(g_mu);
  if (!g_link) return Fail(quorin::kErrNotInitialized);
  if (event == nullptr) return Fail(6);
  // The link holds the bare address, which is also the key for reading and cancelling, so the
  // event must outlive its watch.
  g_link->AddWatch(static_cast<platform::Event*>(event));
  return 1;
}

QUORIN_EXPORT BOOL QuorinCancelEventWatch(void* event) {
  std::lock_guard lock(g_mu);
  if (!g_link) return Fail(quorin::kErrNotInitialized);
  g_link->RemoveWatch(static_cast<platform::Event*>(event));
  return 1;
}

QUORIN_EXPORT BOOL QuorinGetEventInfo(void* event, quorin::EventRecord* record, DWORD* size, DWORD* more) {
  // The connection state is not tested here, so pending events can be read while the queries fail
  // with kErrClusterDown.
  std::lock_guard lock(g_mu);
  if (!g_link) return Fail(quorin::kErrNotInitialized);
  if (record == nullptr || size == nullptr || *size < sizeof *record) return Fail(quorin::kErrBufferTooSmall);
  // Cleared before the take, so the caller's old contents are gone even when no event is pending.
  std::memset(record, 0, sizeof *record);
  if (!g_link->TakeEvent(static_cast<platform::Event*>(event), record, more)) return Fail(259);
  *size = sizeof *record;
  return 1;
}

}  // extern "C"
