// The library's exports over the one model and the two binders. Every
// export but the component name and the report runs under the model's
// lock, which the group watch's reactions take too.
#include <memory>

#include "binders.h"
#include "cluster.h"

namespace {

// Keeps one library-wide model behind C entry points. TvclInitialize binds the two libraries,
// builds the model and publishes it only once it is ready; TvclUninitialize takes it away and
// undoes the binding. In between, an export asks Model() for the object and forwards the call, and
// without a model it answers with an empty or failing result.
std::recursive_mutex& g_mu = tvcl::ModelMutex();
std::unique_ptr<tvcl::CCluster> g_model;

tvcl::CCluster* Model() { return g_model && g_model->initialized() ? g_model.get() : nullptr; }

}  // namespace

namespace tvcl {
std::recursive_mutex& ModelMutex() {
  static std::recursive_mutex mu;
  return mu;
}

// The lock moves out to the caller, who owns it until the returned object dies. The mutex is
// recursive, so that thread can still call the exports.
std::unique_lock<std::recursive_mutex> ModelLock() {
  std::unique_lock lock(g_mu);
  return lock;
}
}  // namespace tvcl

using tvcl::DWORD;

TVCL_API DWORD TvclInitialize() {
  std::lock_guard lock(g_mu);
  // Calls are not counted: a repeated one does nothing, and a single TvclUninitialize ends the
  // library for all users in the process.
  if (g_model) return 0;
  DWORD r = tvcl::Tvapi().Bind();
  if (r != 0) return r;
  r = tvcl::QuorinApi().Bind();
  if (r != 0) {
    tvcl::Tvapi().Unbind();
    return r;
  }
  auto model = std::unique_ptr<tvcl::CCluster>(new (std::nothrow) tvcl::CCluster());
  if (!model) {
    tvcl::QuorinApi().Unbind();
    tvcl::Tvapi().Unbind();
    return 14;
  }
  r = model->Initialize();
  // A failure undoes the finished steps in reverse order and leaves g_model null, so a later call
  // starts over from the first bind.
  if (r != 0) {
    model.reset();
    tvcl::QuorinApi().Unbind();
    tvcl::Tvapi().Unbind();
    return r;
  }
  g_model = std::move(model);
  return 0;
}

TVCL_API void TvclUninitialize() {
  std::unique_ptr<tvcl::CCluster> model;
  {
    std::lock_guard lock(g_mu);
    if (!g_model) return;
    // Once the model is moved out, Model() returns null, so exports called on other threads during
    // the release find no model.
    model = std::move(g_model);
  }
  // The watch's stop waits for its thread, whose reactions take the lock.
  model->Release();
  model.reset();
  std::lock_guard lock(g_mu);
  tvcl::QuorinApi().Unbind();
  tvcl::Tvapi().Unbind();
}

TVCL_API DWORD TvclStartGroupWatcher() {
  std::lock_guard lock(g_mu);
  tvcl::CCluster* m = Model();
  return m ? m->StartGroupWatcher() : 1;
}

TVCL_API void TvclStopGroupWatcher() {
  tvcl::CCluster* m;
  {
    std::lock_guard lock(g_mu);
    // Only the lookup is locked. The stop runs after the lock is dropped, because a reaction of
    // the watch may need it to finish.
    m = Model();
  }
  if (m) m->StopGroupWatcher();
}

TVCL_API DWORD TvclGetGroupCount() {
  std::lock_guard lock(g_mu);
  tvcl::CCluster* m = Model();
  return m ? static_cast<DWORD>(m->groups().size()) : 0;
}

TVCL_API DWORD TvclGetGroup(DWORD* count, CClusterGroup** groups) {
  std::lock_guard lock(g_mu);
  tvcl::CCluster* m = Model();
  if (count == nullptr) return 0;
  if (m == nullptr) {
    *count = 0;
    return 0;
  }
  *count = static_cast<DWORD>(m->groups().size());
  // A null array asks for the count alone. On the second call it must hold that many pointers;
  // holding ModelLock() across both calls keeps the count from changing in between.
  if (groups != nullptr) {
    DWORD i = 0;
    for (CClusterGroup* g : m->groups()) groups[i++] = g;
  }
  return 0;
}

TVCL_API DWORD TvclSetGroupProperty(const CClusterGroup* group) {
  std::lock_guard lock(g_mu);
  tvcl::CCluster* m = Model();
  if (group == nullptr) return tvcl::kSetNoSuchGroup;
  if (group->m_dwServerType > tvcl::kServerTypeOther) return tvcl::kSetBadServerType;
  return m ? m->SetGroupProperty(group) : tvcl::kSetNoSuchGroup;
}

TVCL_API DWORD TvclFindTavoServerGroup(CClusterGroup** group) {
  std::lock_guard lock(g_mu);
  tvcl::CCluster* m = Model();
  return m && m->FindTavoServerGroup(group) ? 1 : 0;
}

TVCL_API DWORD TvclFindGroup(const char* name, CClusterGroup** group) {
  std::lock_guard lock(g_mu);
  tvcl::CCluster* m = Model();
  if (m == nullptr) {
    // The other two find exports leave the output untouched when there is no model, so their
    // callers must go by the result.
    if (group != nullptr) *group = nullptr;
    return 0;
  }
  return m->FindGroup(name, group) ? 1 : 0;
}

TVCL_API DWORD TvclFindGroupWithVcomName(const char* name, CClusterGroup** group) {
  std::lock_guard lock(g_mu);
  tvcl::CCluster* m = Model();
  return m && m->FindGroupWithVcomName(name, group) ? 1 : 0;
}

TVCL_API DWORD TvclStopVirtualServer(const char* name) { return TvclStopVirtualServer2(name, 0); }

TVCL_API DWORD TvclStopVirtualServer2(const char* name, DWORD mode) {
  std::lock_guard lock(g_mu);
  tvcl::CCluster* m = Model();
  // Any mode but 1 becomes 0, the normal stop. The result is dropped, so the caller gets 0 even
  // without a model.
  if (m) m->StopVirtualServer(name, mode == 1 ? 1 : 0);
  return 0;
}

TVCL_API void TvclTraceOn(const char* path) {
  std::lock_guard lock(g_mu);
  if (tvcl::CCluster* m = Model()) m->TraceOn(path);
}

TVCL_API void TvclTraceOff() {
  std::lock_guard lock(g_mu);
  if (tvcl::CCluster* m = Model()) m->TraceOff();
}

TVCL_API void TvclSetComponentName(const char* name) { tvcl::SetComponentName(name); }

TVCL_API void TvclReportToEventLog(std::uint16_t type, DWORD id) {
  tvcl::ReportToEventLog(type, id, 0, nullptr, {tvcl::ComponentName()});
}
