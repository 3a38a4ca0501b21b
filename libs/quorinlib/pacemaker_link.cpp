/*
 * Keeps a current picture of a Pacemaker cluster and hands its events to watchers. Start launches
 * a thread that signs on to the CIB and runs a GLib main loop; a change notice there schedules a
 * refresh, which queries the CIB, builds a snapshot and publishes it. Publishing stores the
 * snapshot, runs it through the event tracker and queues the resulting events for each watch. A
 * lost connection publishes a disconnected snapshot and starts a retry timer. Other threads share
 * the snapshot and the queues with the link's thread under mu_.
 */
#include "libs/quorinlib/pacemaker_link.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include <glib.h>
#include <libxml/tree.h>
// Pacemaker's headers are C.
#include <crm/cib.h>
#include <crm/common/xml.h>
#include <crm/pengine/status.h>

#include "platform/sync/sync.h"

namespace quorin {

namespace {

// Start sets it before the thread exists and Stop clears it after the join, so callbacks run by
// the loop find it set.
PacemakerLink* g_link = nullptr;  // the one link of the process (callbacks carry no context)

// A missing attribute and an empty one both give "". xmlGetProp returns a copy that has to be
// released with xmlFree.
std::string Prop(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

bool Named(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The first value of an instance attribute of a primitive's definition.
std::string Param(xmlNode* primitive, const char* name) {
  // Blocks are searched in document order and the first match wins; rules attached to a block are
  // not evaluated.
  for (xmlNode* ia = primitive->children; ia != nullptr; ia = ia->next) {
    if (!Named(ia, "instance_attributes")) continue;
    for (xmlNode* nv = ia->children; nv != nullptr; nv = nv->next)
      if (Named(nv, "nvpair") && Prop(nv, "name") == name) return Prop(nv, "value");
  }
  return {};
}

std::string LocalNodeName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  std::string h(host);
  // Cuts the domain: "nodeA.example" becomes "nodeA". Without a dot, find gives npos and the whole
  // name stays.
  return h.substr(0, h.find('.'));
}

// The type follows from class, provider and type together; any other combination keeps type 0 but
// still gets its status and node.
Resource ResourceOf(pe_resource_t* rsc) {
  Resource r;
  r.id = rsc->id;
  std::string cls = Prop(rsc->xml, "class"), provider = Prop(rsc->xml, "provider"), type = Prop(rsc->xml, "type");
  if (cls == "ocf" && provider == "heartbeat" && (type == "IPaddr2" || type == "IPaddr")) {
    r.type = kResourceIpAddress;
    in_addr a{};
    if (::inet_pton(AF_INET, Param(rsc->xml, "ip").c_str(), &a) == 1) r.address = a.s_addr;
  } else if (cls == "ocf" && provider == "heartbeat" && type == "Filesystem") {
    r.type = kResourceDisk;
    r.text = Param(rsc->xml, "directory");
  } else if (cls == "ocf" && provider == "tavo" && type == "vserver") {
    r.type = kResourceComputerName;
    r.text = Param(rsc->xml, "name");
  }
  if (rsc->role == RSC_ROLE_STARTED && rsc->running_on != nullptr) {
    r.status = kResourceOnline;
    r.node = static_cast<pe_node_t*>(rsc->running_on->data)->details->uname;
  } else {
    r.status = (rsc->flags & pe_rsc_failed) ? kResourceFailed : kResourceOffline;
  }
  // A failure outranks running, though r.node stays set. GroupStatusOf counts just
  // kResourceOnline, so such a member does not count as started.
  if (r.status == kResourceOnline && (rsc->flags & pe_rsc_failed)) r.status = kResourceFailed;
  return r;
}

// GLib callbacks: they run on the link's thread.
void OnDiff(const char*, xmlNode*) {
  if (g_link != nullptr) g_link->OnChange();
}
void OnDestroy(gpointer) {
  if (g_link != nullptr) g_link->OnLost();
}
gboolean RefreshIdle(gpointer) {
  // Cleared before the query, so a change notified from here on schedules another refresh.
  g_link->refresh_pending_ = false;
  g_link->Refresh();
  return G_SOURCE_REMOVE;
}
// Runs again every interval until Connect succeeds. The pending flag stays set meanwhile, which
// keeps OnLost from adding a second timer.
gboolean ReconnectTimer(gpointer) {
  if (g_link->Connect()) {
    g_link->reconnect_pending_ = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}
gboolean QuitIdle(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

// `cib_xml` is an xmlNode that stays the caller's to free, because the working set gets its own
// copy.
Snapshot BuildSnapshot(void* cib_xml, const std::string& local_node) {
  Snapshot s;
  s.connected = true;
  s.local_node = local_node;
  pe_working_set_t* ws = pe_new_working_set();
  if (ws == nullptr) return s;
  ws->input = copy_xml(static_cast<xmlNode*>(cib_xml));  // the working set frees its input
  ws->flags |= pe_flag_no_counts | pe_flag_no_compat;
  // Works out node and resource states from the CIB without planning any actions.
  cluster_status(ws);
  if (ws->config_hash != nullptr) {
    const char* name = static_cast<const char*>(g_hash_table_lookup(ws->config_hash, "cluster-name"));
    if (name != nullptr) s.cluster_name = name;
  }
  for (GList* l = ws->nodes; l != nullptr; l = l->next) {
    pe_node_t* n = static_cast<pe_node_t*>(l->data);
    if (n->details->uname == nullptr) continue;
    s.nodes.push_back(n->details->uname);
    s.node_ids[n->details->uname] =
        static_cast<DWORD>(std::strtoul(n->details->id ? n->details->id : "0", nullptr, 10));
    if (n->details->online) s.online.insert(n->details->uname);
  }
  for (GList* l = ws->resources; l != nullptr; l = l->next) {
    pe_resource_t* top = static_cast<pe_resource_t*>(l->data);
    // Top-level primitives and clones are skipped, so their resources do not appear in the
    // snapshot either.
    if (top->variant != pe_group) continue;
    Group g;
    g.id = top->id;
    const char* role = top->meta ? static_cast<const char*>(g_hash_table_lookup(top->meta, "target-role")) : nullptr;
    // Without a target-role the group counts as wanted. The tracker uses this to tell a stop by
    // wish from the start of a move.
    g.stop_wanted = role != nullptr && g_ascii_strcasecmp(role, "Stopped") == 0;
    std::vector<const Resource*> members;
    bool failed = false;
    for (GList* c = top->children; c != nullptr; c = c->next) {
      pe_resource_t* child = static_cast<pe_resource_t*>(c->data);
      if (child->variant != pe_native) continue;
      s.resources.push_back(ResourceOf(child));
      g.resources.push_back(child->id);
      if (child->flags & pe_rsc_failed) failed = true;
    }
    // Pointers are taken only after all children are added, since push_back may move s.resources.
    // They are used up before the next group makes it grow again.
    for (const std::string& id : g.resources) members.push_back(s.FindResource(id));
    g.status = GroupStatusOf(members, failed, &g.node);
    s.groups.push_back(g);
  }
  // Names and ids were copied into strings above, as the originals go away with the working set.
  pe_free_working_set(ws);
  return s;
}

// Returns true once the link is connected. On a timeout it calls Stop, which waits for the connect
// attempt to finish, so the call can last longer than timeout_ms.
bool PacemakerLink::Start(DWORD timeout_ms) {
  g_link = this;
  local_node_ = LocalNodeName();
  first_done_ = false;
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return first_done_; });
  bool ok = connected_;
  // Stop locks mu_ itself, so the lock must be released first.
  lock.unlock();
  if (!ok) Stop();
  return ok;
}

void PacemakerLink::Stop() {
  // Makes a repeated Stop, or one after a failed Start, do nothing.
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return loop_ != nullptr || first_done_; });
  }
  // g_main_loop_quit has no lasting effect on a loop that is not running yet, so the quit is
  // posted as an idle source that fires once the loop runs.
  if (loop_ != nullptr) g_idle_add(QuitIdle, loop_);
  thread_.join();
  g_link = nullptr;
}

void PacemakerLink::Run() {
  // Pacemaker's XML handling keeps its own data on every node, set up per
  // thread by its libxml2 hooks; this thread makes all of the documents.
  crm_xml_init();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Connect also does the first refresh, so it has been tried before Start wakes up.
  bool ok = Connect();
  {
    std::lock_guard lock(mu_);
    loop_ = loop;
    first_done_ = true;
    connected_ = ok;
  }
  cv_.notify_all();
  if (ok) g_main_loop_run(loop);
  Disconnect();
  g_main_loop_unref(loop);
  std::lock_guard lock(mu_);
  loop_ = nullptr;
}

bool PacemakerLink::Connect() {
  // After a loss the old CIB object is still held, and it is released here before a new one is
  // made.
  Disconnect();
  cib_t* cib = cib_new();
  if (cib == nullptr) return false;
  if (cib->cmds->signon(cib, "quorinlib", cib_query) != pcmk_ok) {
    cib_delete(cib);
    return false;
  }
  cib->cmds->set_connection_dnotify(cib, OnDestroy);
  cib->cmds->add_notify_callback(cib, T_CIB_DIFF_NOTIFY, OnDiff);
  // Must be set before Refresh, which returns at once when cib_ is null.
  cib_ = cib;
  Refresh();
  return cib_ != nullptr;
}

void PacemakerLink::Disconnect() {
  cib_t* cib = static_cast<cib_t*>(cib_);
  if (cib == nullptr) return;
  cib_ = nullptr;
  cib->cmds->del_notify_callback(cib, T_CIB_DIFF_NOTIFY, OnDiff);
  cib->cmds->signoff(cib);
  cib_delete(cib);
}

void PacemakerLink::Refresh() {
  cib_t* cib = static_cast<cib_t*>(cib_);
  if (cib == nullptr) return;
  xmlNode* xml = nullptr;
  int rc = cib->cmds->query(cib, nullptr, &xml, cib_scope_local | cib_sync_call);
  // A failed query keeps the previous snapshot and produces no events.
  if (rc != pcmk_ok || xml == nullptr) {
    if (xml != nullptr) free_xml(xml);
    return;
  }
  Snapshot s = BuildSnapshot(xml, local_node_);
  free_xml(xml);
  Publish(s);
}

// Storing, tracking and queuing happen under one lock, so a watcher woken by an event finds a
// snapshot at least as new. The tracker sees each snapshot even without watches, because it
// compares it with the one before.
void PacemakerLink::Publish(const Snapshot& s) {
  std::lock_guard lock(mu_);
  snapshot_ = s;
  std::vector<EventRecord> events = tracker_.Next(s);
  if (events.empty()) return;
  for (auto& [event, queue] : watches_) {
    queue.insert(queue.end(), events.begin(), events.end());
    event->Set();
  }
}

void PacemakerLink::OnChange() {
  // A burst of changes gives one refresh.
  if (refresh_pending_) return;
  refresh_pending_ = true;
  // Notices arriving within these 100 ms need no refresh of their own, since the query reads the
  // whole CIB.
  g_timeout_add(100, RefreshIdle, nullptr);
}

void PacemakerLink::OnLost() {
  // The connection is gone (the node's cluster stack went away); the CIB
  // object is dropped on the next connect.
  Snapshot s;
  s.connected = false;
  // The tracker puts this name in the leave event.
  s.local_node = local_node_;
  Publish(s);
  if (!reconnect_pending_) {
    reconnect_pending_ = true;
    g_timeout_add(1000, ReconnectTimer, nullptr);
  }
}

Snapshot PacemakerLink::Current() {
  std::lock_guard lock(mu_);
  return snapshot_;
}

// The event is not owned: it must stay alive until RemoveWatch returns, after which Publish no
// longer sets it. A new watch starts with an empty queue and gets later events only.
void PacemakerLink::AddWatch(platform::Event* event) {
  std::lock_guard lock(mu_);
  watches_[event];
}

void PacemakerLink::RemoveWatch(platform::Event* event) {
  std::lock_guard lock(mu_);
  watches_.erase(event);
}

// The event stays set while records remain. With two queued, the first call gives more = 1, the
// second gives more = 0 and resets the event, and a third returns false.
bool PacemakerLink::TakeEvent(platform::Event* event, EventRecord* record, DWORD* more) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(event);
  if (it == watches_.end() || it->second.empty()) {
    if (it != watches_.end()) event->Reset();
    if (more != nullptr) *more = 0;
    return false;
  }
  *record = it->second.front();
  it->second.pop_front();
  if (more != nullptr) *more = it->second.empty() ? 0 : 1;
  if (it->second.empty()) event->Reset();
  return true;
}

}  // namespace quorin
