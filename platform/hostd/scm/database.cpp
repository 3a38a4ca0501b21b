/*
 * Translates between service records and registry keys. Lookups by name first scan the subkeys for
 * the stored spelling, since names compare by folded ASCII case, and then work on that key.
 * Reading and writing mirror each other: the single dependency list is split into service and
 * group values on write and joined again on read. Nothing is cached, so each call sees the
 * registry as it stands.
 */
#include "platform/hostd/scm/database.h"

#include <algorithm>

#include "platform/error/error.h"
#include "platform/registry/registry.h"

namespace hostd::scm {

using namespace platform;

// Works on bytes and ignores the locale: "TvSvc" becomes "TVSVC", while digits and non-ASCII bytes
// stay as they are.
std::string FoldName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// Writing creates the Services key when it is missing; reading fails instead, which the loaders
// treat as having no services.
DWORD OpenServices(bool write, RegKey* key) {
  if (write) return key->Create(RegRoot::LocalMachine, kServicesKey);
  return key->Open(RegRoot::LocalMachine, kServicesKey, KEY_READ);
}

// The service-control command keeps the settings of a suite service it
// removed in a key named "Bak" and the service's name; such a key holds a
// whole service's values but is no service.
bool IsSettingsBackup(const std::string& name) {
  const std::string folded = FoldName(name);
  return folded == "BAKTVOPSVC" || folded == "BAKTVPLANSVC" || folded == "BAKTVPULSESVC";
}

DWORD Read(const RegKey& key, const std::string& name, StoredService* out) {
  DWORD type = 0;
  // Must come before the "Type" test, which a backup key would pass.
  if (IsSettingsBackup(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (key.GetDword("Type", &type) != 0 || (type & SERVICE_WIN32) == 0) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  ServiceConfig& c = out->config;
  // Clears what the caller's struct held, so a string value that is missing below stays empty; the
  // ignored results rely on this.
  c = ServiceConfig{};
  c.service_name = name;
  c.service_type = type;
  if (key.GetDword("Start", &c.start_type) != 0) c.start_type = SERVICE_DEMAND_START;
  if (key.GetDword("ErrorControl", &c.error_control) != 0) c.error_control = SERVICE_ERROR_NORMAL;
  (void)key.GetString("ImagePath", &c.binary_path);
  if (key.GetString("DisplayName", &c.display_name) != 0 || c.display_name.empty()) {
    c.display_name = name;
  }
  (void)key.GetString("ObjectName", &c.service_start_name);
  (void)key.GetString("Group", &c.load_order_group);
  std::vector<std::string> deps, groups;
  (void)key.GetMultiString("DependOnService", &deps);
  (void)key.GetMultiString("DependOnGroup", &groups);
  for (auto& d : deps) {
    if (!d.empty()) c.dependencies.push_back(d);
  }
  for (auto& g : groups) {
    // Group names get the identifier prefix so both kinds fit in one list: service "A" and group
    // "G" become "A" and "+G".
    if (!g.empty()) c.dependencies.push_back(std::string(1, SC_GROUP_IDENTIFIER) + g);
  }
  DWORD flag = 0;
  out->delete_flag = key.GetDword("DeleteFlag", &flag) == 0 && flag != 0;
  return 0;
}

// The stored spelling of a service's key name; "" when there is none.
std::string StoredName(const RegKey& services, const std::string& name) {
  const std::string folded = FoldName(name);
  std::string sub;
  // Any status other than 0 ends the scan, so a failed enumeration looks the same as a name that
  // is not there.
  for (DWORD i = 0; services.EnumKey(i, &sub) == 0; ++i) {
    if (FoldName(sub) == folded) return sub;
  }
  return {};
}

}  // namespace

std::vector<StoredService> LoadAllServices() {
  std::vector<StoredService> out;
  RegKey services;
  if (OpenServices(false, &services) != 0) return out;
  std::string sub;
  for (DWORD i = 0; services.EnumKey(i, &sub) == 0; ++i) {
    RegKey key;
    // A key that cannot be opened is left out, and the rest of the list is still returned.
    if (key.Open(services, sub, KEY_READ) != 0) continue;
    StoredService s;
    if (Read(key, sub, &s) == 0) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const StoredService& a, const StoredService& b) {
    return FoldName(a.config.service_name) < FoldName(b.config.service_name);
  });
  return out;
}

DWORD LoadService(const std::string& name, StoredService* out) {
  RegKey services;
  if (OpenServices(false, &services) != 0) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::string stored = StoredName(services, name);
  if (stored.empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
  RegKey key;
  if (key.Open(services, stored, KEY_READ) != 0) return ERROR_SERVICE_DOES_NOT_EXIST;
  // Passing the stored spelling puts the registry's form of the name in the result, not the
  // caller's.
  return Read(key, stored, out);
}

DWORD WriteService(const StoredService& s) {
  const ServiceConfig& c = s.config;
  RegKey services;
  DWORD e = OpenServices(true, &services);
  if (e != 0) return e;
  std::string stored = StoredName(services, c.service_name);
  RegKey key;
  // An existing key keeps its spelling; only a new service takes the caller's.
  if ((e = key.Create(services, stored.empty() ? c.service_name : stored)) != 0) return e;
  std::vector<std::string> deps, groups;
  for (const auto& d : c.dependencies) {
    if (!d.empty() && d[0] == SC_GROUP_IDENTIFIER) {
      groups.push_back(d.substr(1));
    } else if (!d.empty()) {
      deps.push_back(d);
    }
  }
  // Values are written one by one, and the first failure returns with the earlier ones already
  // stored.
  if ((e = key.SetDword("Type", c.service_type)) != 0) return e;
  if ((e = key.SetDword("Start", c.start_type)) != 0) return e;
  if ((e = key.SetDword("ErrorControl", c.error_control)) != 0) return e;
  if ((e = key.SetString("ImagePath", c.binary_path, REG_EXPAND_SZ)) != 0) return e;
  if ((e = key.SetString("DisplayName", c.display_name)) != 0) return e;
  if ((e = key.SetString("ObjectName", c.service_start_name)) != 0) return e;
  if (c.load_order_group.empty()) {
    // The result is ignored because the value may well not exist.
    key.DeleteValue("Group");
  } else if ((e = key.SetString("Group", c.load_order_group)) != 0) {
    return e;
  }
  if ((e = key.SetMultiString("DependOnService", deps)) != 0) return e;
  if ((e = key.SetMultiString("DependOnGroup", groups)) != 0) return e;
  if (s.delete_flag) return key.SetDword("DeleteFlag", 1);
  key.DeleteValue("DeleteFlag");
  return 0;
}

DWORD SetDeleteFlag(const std::string& name) {
  RegKey services;
  DWORD e = OpenServices(true, &services);
  if (e != 0) return e;
  std::string stored = StoredName(services, name);
  if (stored.empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
  RegKey key;
  if ((e = key.Open(services, stored, KEY_ALL_ACCESS)) != 0) return e;
  // Only marks the key; its other values stay until RemoveService deletes it.
  return key.SetDword("DeleteFlag", 1);
}

DWORD RemoveService(const std::string& name) {
  RegKey services;
  DWORD e = OpenServices(true, &services);
  if (e != 0) return e;
  std::string stored = StoredName(services, name);
  // A service that is already gone counts as removed, whereas SetDeleteFlag reports it as an
  // error.
  if (stored.empty()) return 0;
  return services.DeleteTree(stored, true);
}

}  // namespace hostd::scm
