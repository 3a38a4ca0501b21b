/*
 * Answers one serialized request with one serialized reply. Dispatch reads two leading numbers,
 * the first of which selects the operation, then takes the library's model lock and holds it until
 * the reply is built, since the group pointers it gets belong to the library. Replies open with a
 * result code and a return value, followed by the payload where there is one. Enumerators outlive
 * a request: they stay in the Connection under an id that later requests send back.
 */
#include "operations.h"

namespace tvclsvc {

namespace {

std::string Reply(DWORD hr, DWORD ret, const Writer& out = Writer()) {
  Writer w;
  w.U32(hr);
  w.U32(ret);
  return w.data() + out.data();
}

// An absent string becomes a null pointer, which stays distinct from an empty one. The pointer is
// into s, so s must outlive the call that uses it.
const char* Name(const OptString& s) { return s ? s->c_str() : nullptr; }

// The first library call only asks for the count, the second fills the array. With no groups the
// second call is skipped, and the final resize follows the count that the filling call reported.
bool MakeEnumerator(Enumerator* e) {
  DWORD count = 0;
  if (TvclGetGroup(&count, nullptr) != 0) return false;
  e->snapshot.assign(count, nullptr);
  if (count != 0 && TvclGetGroup(&count, e->snapshot.data()) != 0) return false;
  e->snapshot.resize(count);
  e->position = 0;
  return true;
}

}  // namespace

// The primary server is the first of the group's list and stays unset when the list is empty;
// kGetGroupProperty relies on that. The two status members are not filled here.
TAVOCLUSTERGROUP RecordOf(const CClusterGroup& g) {
  TAVOCLUSTERGROUP r;
  r.m_strGroupName = g.m_strGroupName;
  r.m_strVcomName = g.m_strVcomName;
  r.m_strDriveName = g.m_strDriveName;
  if (!g.m_listServers.empty()) r.m_strPrimaryServer = g.m_listServers.front();
  r.m_strCurrentServer = g.m_strCurrentServer;
  r.m_strLogPath = g.m_strLogPath;
  r.m_strQuePath = g.m_strQuePath;
  r.m_strOutPath = g.m_strOutPath;
  r.m_strSchPath = g.m_strSchPath;
  r.m_dwServerType = g.m_dwServerType;
  return r;
}

std::string Dispatch(const std::string& request, Connection* c) {
  Reader in(request.data(), request.size());
  DWORD op = 0, zero = 0;
  if (!in.U32(&op) || !in.U32(&zero)) return Reply(E_INVALIDARG, 0);
  // The library's group objects are read while its model is locked.
  auto lock = tvcl::ModelLock();
  Writer out;
  switch (op) {
    case kGetTavoServerStatus: {
      CClusterGroup* g = nullptr;
      // Not found is answered without a payload, whereas kGetVirtualServerStatus sends a status of
      // 0xFFFFFFFF in that case.
      if (!TvclFindTavoServerGroup(&g)) return Reply(S_FALSE, 2);
      out.U32(g->m_dwStatus);
      return Reply(S_OK, 0, out);
    }
    case kGetRealComputerName: {
      OptString vname;
      if (!in.Str(&vname)) return Reply(E_INVALIDARG, 0);
      CClusterGroup* g = nullptr;
      if (!TvclFindGroupWithVcomName(Name(vname), &g)) return Reply(RPC_E_INVALID_PARAMETER, 0);
      out.Str(g->m_strCurrentServer);
      return Reply(S_OK, 0, out);
    }
    case kGetGroupProperty: {
      OptString name;
      TAVOCLUSTERGROUP rec;
      if (!in.Str(&name) || !in.Group(&rec)) return Reply(E_INVALIDARG, 0);
      CClusterGroup* g = nullptr;
      if (!TvclFindGroup(Name(name), &g)) return Reply(S_FALSE, 1);
      TAVOCLUSTERGROUP filled = RecordOf(*g);
      // The caller's primary server survives only when the group lists no servers.
      if (!filled.m_strPrimaryServer) filled.m_strPrimaryServer = rec.m_strPrimaryServer;
      filled.m_dwGroupStatus = rec.m_dwGroupStatus;  // members 40 and 44 stay the caller's
      filled.m_dwServerStatus = rec.m_dwServerStatus;
      out.Group(filled);
      return Reply(S_OK, 0, out);
    }
    case kSetGroupProperty: {
      OptString name;
      TAVOCLUSTERGROUP rec;
      if (!in.Str(&name) || !in.Group(&rec)) return Reply(E_INVALIDARG, 0);
      // Only the name, the server type and the four paths reach the library; the record's other
      // members are read and dropped. Absent strings become empty ones, and the library's code
      // travels as the return value beside S_OK.
      CClusterGroup p;
      p.m_strGroupName = name.value_or("");
      p.m_dwServerType = rec.m_dwServerType;
      p.m_strLogPath = rec.m_strLogPath.value_or("");
      p.m_strQuePath = rec.m_strQuePath.value_or("");
      p.m_strOutPath = rec.m_strOutPath.value_or("");
      p.m_strSchPath = rec.m_strSchPath.value_or("");
      return Reply(S_OK, TvclSetGroupProperty(&p));
    }
    case kGetGroup: {
      DWORD asked = 0;
      if (!in.U32(&asked)) return Reply(E_INVALIDARG, 0);
      if (asked == 0xFFFFFFFFu) {  // no array to fill
        out.U32(0);
        return Reply(E_POINTER, 122, out);
      }
      DWORD count = 0;
      DWORD r = TvclGetGroup(&count, nullptr);
      if (r != 0) return Reply(S_FALSE, r);
      std::vector<CClusterGroup*> groups(count);
      if (count != 0 && (r = TvclGetGroup(&count, groups.data())) != 0) return Reply(S_FALSE, r);
      out.U32(count);
      for (DWORD i = 0; i < count; ++i) out.Group(RecordOf(*groups[i]));
      return Reply(S_OK, 0, out);
    }
    case kGetVirtualServerStatus: {
      OptString name;
      if (!in.Str(&name)) return Reply(E_INVALIDARG, 0);
      CClusterGroup* g = nullptr;
      if (!TvclFindGroup(Name(name), &g)) {
        out.U32(0xFFFFFFFFu);
        return Reply(S_FALSE, 2, out);
      }
      out.U32(g->m_dwStatus);
      return Reply(S_OK, 0, out);
    }
    case kStopVirtualServer:
    case kStopVirtualServer2: {
      OptString name;
      DWORD mode = 0;
      // The mode is read for the second operation only, so a request for the first need not carry
      // one.
      if (!in.Str(&name) || (op == kStopVirtualServer2 && !in.U32(&mode))) return Reply(E_INVALIDARG, 0);
      DWORD r = op == kStopVirtualServer ? TvclStopVirtualServer(Name(name)) : TvclStopVirtualServer2(Name(name), mode);
      return Reply(S_OK, r);
    }
    case kEnumCreate: {
      Enumerator e;
      if (!MakeEnumerator(&e)) return Reply(E_OUTOFMEMORY, 0);
      DWORD id = c->next_id++;
      c->enumerators[id] = std::move(e);
      out.U32(id);
      return Reply(S_OK, 0, out);
    }
    case kEnumNext:
    case kEnumSkip:
    case kEnumReset:
    case kEnumClone:
    case kEnumRelease: {
      DWORD id = 0, celt = 0;
      if (!in.U32(&id)) return Reply(E_INVALIDARG, 0);
      auto it = c->enumerators.find(id);
      if (it == c->enumerators.end()) return Reply(E_INVALIDARG, 0);
      Enumerator& e = it->second;
      if (op == kEnumNext) {
        if (!in.U32(&celt)) return Reply(E_INVALIDARG, 0);
        DWORD limit = std::min(celt, TvclGetGroupCount());
        // Records are gathered apart because their count goes out first. A short fetch is still
        // S_OK: at position 2 of 3 with celt 5 and a group count of 3, fetched is 1, so the client
        // has to look at the count.
        Writer records;
        DWORD fetched = 0;
        while (fetched < limit && e.position < e.snapshot.size()) {
          records.Group(RecordOf(*e.snapshot[e.position++]));
          ++fetched;
        }
        out.U32(fetched);
        return Reply(S_OK, 0, out) + records.data();
      }
      if (op == kEnumSkip) {
        if (!in.U32(&celt)) return Reply(E_INVALIDARG, 0);
        // A skip past the end still moves as far as it can: from position 1 of 3, celt 5 leaves
        // the position at 3 and gives S_FALSE, while celt 2 ends there with S_OK.
        for (DWORD i = 0; i < celt; ++i) {
          if (e.position >= e.snapshot.size()) return Reply(S_FALSE, 0);
          ++e.position;
        }
        return Reply(S_OK, 0);
      }
      if (op == kEnumReset) {
        e.position = 0;
        return Reply(S_OK, 0);
      }
      if (op == kEnumRelease) {
        // The reference e dies with this erase and must not be used after it.
        c->enumerators.erase(it);
        return Reply(S_OK, 0);
      }
      Enumerator copy;
      if (!MakeEnumerator(&copy)) return Reply(E_OUTOFMEMORY, 0);
      DWORD nid = c->next_id++;
      c->enumerators[nid] = std::move(copy);
      out.U32(nid);
      return Reply(S_OK, 0, out);
    }
    default: return Reply(E_NOTIMPL, 0);
  }
}

}  // namespace tvclsvc
