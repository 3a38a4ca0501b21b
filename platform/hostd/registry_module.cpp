// Remote registry: every request runs on the machine's registry with the
// rights of the authenticated remote user (its uid and groups here).
#include "platform/error/error.h"
#include "platform/hostd/modules.h"
#include "platform/registry/registry.h"
#include "platform/registry/remote.h"

namespace hostd {

namespace {

using namespace platform;

// Read limit for value names in the get, set and delete requests; subkey paths are bounded by
// kMaxBody instead.
constexpr std::size_t kMaxName = kMaxValueNameLength + 1;

// Key ids handed out by one request come back in later ones and mean something only to the backend
// that issued them, so the backend is kept as session state. A null result makes Reg answer
// ERROR_ACCESS_DENIED.
std::shared_ptr<RegistryBackend> Registry(Session& s) {
  return s.State<RegistryBackend>("registry", [&s] { return OpenLocalRegistryAs(s.peer().uid, s.groups()); });
}

// Each case reads its fields in wire order, checks done() and only then calls the backend, so a
// body that does not parse changes nothing in the registry. Results gather in w and are sent, or
// dropped, at the end.
DWORD Reg(Session& s, const Frame& f) {
  std::shared_ptr<RegistryBackend> reg = Registry(s);
  if (!reg) return s.Reply(f.op, ERROR_ACCESS_DENIED);
  BodyReader r(f.body);
  BodyWriter w;
  // Stands when no case matches f.op, so such a request gets this status and an empty body.
  DWORD rc = ERROR_INVALID_FUNCTION;
  auto done = [&]() { return r.Done(); };
  switch (f.op) {
    case kOpRegRoot: {
      // The two declarators are evaluated left to right, so root is the first field on the wire
      // and create the second.
      DWORD root = r.U32(), create = r.U32();
      // The range is checked before the cast, so no number above PerformanceData reaches the
      // backend as a RegRoot.
      if (!done() || root > static_cast<DWORD>(RegRoot::PerformanceData)) return s.Malformed(f);
      std::uint64_t id = 0;
      rc = reg->Root(static_cast<RegRoot>(root), create != 0, &id);
      w.U64(id);
      break;
    }
    case kOpRegOpenKey: {
      std::uint64_t parent = r.U64();
      std::string sub = r.Bytes(kMaxBody);
      DWORD access = r.U32();
      if (!done()) return s.Malformed(f);
      std::uint64_t id = 0;
      rc = reg->OpenKey(parent, sub, access, &id);
      w.U64(id);
      break;
    }
    case kOpRegCreateKey: {
      std::uint64_t parent = r.U64();
      std::string sub = r.Bytes(kMaxBody);
      DWORD options = r.U32(), access = r.U32();
      if (!done()) return s.Malformed(f);
      std::uint64_t id = 0;
      DWORD disposition = 0;
      rc = reg->CreateKey(parent, sub, options, access, &id, &disposition);
      w.U64(id).U32(disposition);
      break;
    }
    case kOpRegGetValue: {
      std::uint64_t key = r.U64();
      std::string name = r.Bytes(kMaxName);
      if (!done()) return s.Malformed(f);
      DWORD type = 0;
      std::string data;
      rc = reg->GetValue(key, name, &type, &data);
      w.U32(type).Bytes(data);
      break;
    }
    case kOpRegSetValue: {
      std::uint64_t key = r.U64();
      std::string name = r.Bytes(kMaxName);
      DWORD type = r.U32();
      std::string data = r.Bytes();
      if (!done()) return s.Malformed(f);
      rc = reg->SetValue(key, name, type, data);
      break;
    }
    case kOpRegDeleteValue: {
      std::uint64_t key = r.U64();
      std::string name = r.Bytes(kMaxName);
      if (!done()) return s.Malformed(f);
      rc = reg->DeleteValue(key, name);
      break;
    }
    case kOpRegDeleteKey:
    case kOpRegDeleteTree: {
      std::uint64_t key = r.U64();
      std::string sub = r.Bytes(kMaxBody);
      // Only the tree form carries this third field; reading it for kOpRegDeleteKey would ask for
      // bytes that request does not have.
      DWORD missing_ok = f.op == kOpRegDeleteTree ? r.U32() : 0;
      if (!done()) return s.Malformed(f);
      rc = f.op == kOpRegDeleteKey ? reg->DeleteKey(key, sub) : reg->DeleteTree(key, sub, missing_ok != 0);
      break;
    }
    case kOpRegEnumKey: {
      std::uint64_t key = r.U64();
      DWORD index = r.U32();
      if (!done()) return s.Malformed(f);
      std::string name;
      rc = reg->EnumKey(key, index, &name);
      w.Bytes(name);
      break;
    }
    case kOpRegEnumValue: {
      std::uint64_t key = r.U64();
      DWORD index = r.U32();
      if (!done()) return s.Malformed(f);
      std::string name, data;
      DWORD type = 0;
      rc = reg->EnumValue(key, index, &name, &type, &data);
      w.Bytes(name).U32(type).Bytes(data);
      break;
    }
    case kOpRegQueryInfo: {
      std::uint64_t key = r.U64();
      if (!done()) return s.Malformed(f);
      RegKeyInfo info;
      rc = reg->QueryInfo(key, &info);
      w.U32(info.subkeys)
          .U32(info.max_subkey_length)
          .U32(info.values)
          .U32(info.max_value_name_length)
          .U32(info.max_value_data_length)
          .U64(static_cast<std::uint64_t>(info.last_write_time))
          .U32(info.restricted ? 1 : 0);
      break;
    }
    case kOpRegFlush:
    case kOpRegCloseKey: {
      std::uint64_t key = r.U64();
      if (!done()) return s.Malformed(f);
      if (f.op == kOpRegFlush) {
        rc = reg->Flush(key);
      } else {
        reg->CloseKey(key);
        rc = 0;
      }
      break;
    }
    case kOpRegKeyPath: {
      std::uint64_t key = r.U64();
      if (!done()) return s.Malformed(f);
      std::string path;
      rc = reg->KeyPath(key, &path);
      w.Bytes(path);
      break;
    }
  }
  // Fields go out on success, and on ERROR_MORE_DATA for the two value reads. A kOpRegGetValue
  // that fails otherwise sends its status alone, although w already holds a type of 0 and empty
  // data.
  bool with_fields = rc == 0 || (rc == ERROR_MORE_DATA && (f.op == kOpRegGetValue || f.op == kOpRegEnumValue));
  // Fields too long for one frame are dropped and the status becomes ERROR_MORE_DATA, even where
  // the backend succeeded.
  if (with_fields && w.str().size() > kMaxBody) return s.Reply(f.op, ERROR_MORE_DATA);
  return s.Reply(f.op, rc, with_fields ? w.str() : std::string());
}

}  // namespace

// Relies on the registry op codes being contiguous, with kOpRegRoot first and kOpRegCloseKey last;
// a new op outside that range would not be registered here.
void AddRegistryHandlers(Server* server) {
  for (WORD op = kOpRegRoot; op <= kOpRegCloseKey; ++op) server->Handle(op, Reg);
}

}  // namespace hostd
