// Process-wide state, the store's primitives and the audit events.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "libs/tvsec/sec_internal.h"
#include "libs/tvsec/tvsec.h"
#include "libs/tvusers/users_internal.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/ini/ini.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/text/text.h"

namespace tvsec {

using namespace platform;

namespace {

// Keeps the process-wide rights root, mode and controller cache, reads and changes rights words in
// the registry, and writes audit events about them. TavUnlockSecurity and TavUnlockSecurity2 set
// root and mode, and every path built here then starts from RootPath. A grant or removal checks
// its names, builds the key with EntryPath, changes the value in one ModifyValue call and then
// hands the old and new words to ReportChange. Root and mode share one mutex and the controller
// cache has another, so a thread using the cache does not hold up RootPath or Mode.
std::mutex g_state_mu;  // root and mode
std::string g_root;
DWORD g_mode = 0;
// Guards the two strings below as a pair: the name is only valid for the server stored with it.
std::mutex g_dc_mu;  // the controller cache
std::string g_dc_server;
std::string g_dc_name;

// The file is loaded before the lock is taken, so readers of the mode never wait for the disk. The
// load result is ignored: without a readable SM entry in CONTROL the default of 0 applies.
void ReadMode(const std::string& install_folder) {
  IniFile ini;
  (void)ini.Load(JoinPath(install_folder.empty() ? "/" : install_folder, "TAVO.INI"));
  std::lock_guard<std::mutex> hold(g_state_mu);
  g_mode = ini.GetInt("CONTROL", "SM", 0);
}

void SetRoot(const std::string& product_key) {
  std::lock_guard<std::mutex> hold(g_state_mu);
  g_root = (product_key.empty() ? std::string(kProductKey) : product_key) + "\\TavSecurity";
}

}  // namespace

// Returns a copy made under the lock, so a later SetRoot cannot change a path being built. Before
// the first unlock call the root is the default product key.
std::string RootPath() {
  std::lock_guard<std::mutex> hold(g_state_mu);
  return g_root.empty() ? std::string(kProductKey) + "\\TavSecurity" : g_root;
}

DWORD Mode() {
  std::lock_guard<std::mutex> hold(g_state_mu);
  return g_mode;
}

// "SRV" becomes "\\SRV". A name that already has the two backslashes stays as it is, and so does
// an empty one.
std::string Slashed(const std::string& s) {
  if (s.empty() || s.rfind("\\\\", 0) == 0) return s;
  return "\\\\" + s;
}

std::string Unslashed(const std::string& s) { return s.rfind("\\\\", 0) == 0 ? s.substr(2) : s; }

std::string UpperDomain(const std::string& s) { return UpperAscii(s); }

// Names become single levels of a registry path, and a backslash would add further levels. An
// empty name passes, so callers that need one must test for it themselves.
bool GoodKeyName(const std::string& s) { return FindChar(s, '\\') == npos && s.find('\0') == std::string::npos; }

// Full access is tried first and read access second, so an account that may not write can still
// look up rights. The code returned on failure is that of the second attempt.
DWORD LocalMachine(RegKey* out) {
  return out->Open(RegRoot::LocalMachine, "", KEY_ALL_ACCESS) == ERROR_SUCCESS
             ? ERROR_SUCCESS
             : out->Open(RegRoot::LocalMachine, "", KEY_READ);
}

DWORD ConnectServer(const std::string& server, RegKey* out) {
  return ConnectRegistry(server, RegRoot::LocalMachine, out);
}

namespace {

// Queue Q1, domain \\DOM and a group give root\Q1\DOM\Groups. For the server object the fixed name
// kServerObject takes the place of the queue, and queue_name is not used.
std::string EntryPath(bool queue, bool group, const std::string& queue_name, const std::string& domain) {
  return RootPath() + "\\" + (queue ? queue_name : std::string(kServerObject)) + "\\" + Unslashed(domain) +
         (group ? "\\Groups" : "\\Users");
}

// On false the output is left untouched, so callers must set a default beforehand.
bool DwordOf(DWORD type, const std::string& data, std::uint32_t* out) {
  if (type != REG_DWORD || data.size() != 4) return false;
  std::memcpy(out, data.data(), 4);
  return true;
}

}  // namespace

// A bad name, a missing key and a missing value all give 0, so the caller cannot tell a failed
// lookup from an account without rights.
std::uint32_t ReadRightsEntry(const RegKey& hklm, bool queue, bool group, const std::string& queue_name,
                              const std::string& domain, const std::string& name) {
  if ((queue && (queue_name.empty() || !GoodKeyName(queue_name))) || !GoodKeyName(Unslashed(domain))) return 0;
  RegKey key;
  if (key.Open(hklm, EntryPath(queue, group, queue_name, domain), KEY_READ) != ERROR_SUCCESS) return 0;
  DWORD type = 0;
  std::string data;
  std::uint32_t rights = 0;
  if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS) return 0;
  // A value of another type or size counts as no rights.
  return DwordOf(type, data, &rights) ? rights : 0;
}

namespace {

struct RightName {
  const char* name;
  std::uint32_t bits;
};
// Together the bits make 0x557, which equals TAV_RIGHT_ALL.
const RightName kV1Rights[] = {{"Control", 0x100},  {"Stop", 0x040},  {"Menu", 0x010},
                               {"Schedule", 0x004}, {"Throw", 0x400}, {"Use", 0x003}};

}  // namespace

// In this layout a right is a subkey below the name, not a bit in a value: subkeys Stop and Use
// give 0x043. An unusable or missing name is a success with no rights; false is returned only when
// the enumeration itself fails.
bool ReadRights1(const RegKey& hklm, const std::string& name, std::uint32_t* rights) {
  *rights = 0;
  if (!GoodKeyName(name)) return true;
  RegKey key;
  if (key.Open(hklm, std::string(kV1Root) + "\\" + name, KEY_READ) != ERROR_SUCCESS) return true;
  for (DWORD i = 0;; ++i) {
    std::string sub;
    DWORD err = key.EnumKey(i, &sub);
    if (err == ERROR_NO_MORE_ITEMS) return true;
    if (err != ERROR_SUCCESS) {
      *rights = 0;
      return false;
    }
    // Subkeys with other names add nothing and are not an error.
    for (const RightName& r : kV1Rights) {
      if (EqualsNoCase(sub, r.name)) *rights |= r.bits;
    }
  }
}

// Tries up to 50 times with a pause of 100 ms, so a caller can be held for five seconds or more
// before false. Creating the key is not enough: success needs it to open again with full access.
bool EnsureRightsRoot(const RegKey& hklm, const std::string& root) {
  RegKey key;
  if (key.Open(hklm, root, KEY_ALL_ACCESS) == ERROR_SUCCESS) return true;
  for (int i = 0; i < 50; ++i) {
    RegKey made;
    if (made.Create(hklm, root) == ERROR_SUCCESS) {
      (void)made.Flush();
      made.Close();
      if (key.Open(hklm, root, KEY_ALL_ACCESS) == ERROR_SUCCESS) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Remembers the controller of one server only; asking for another replaces it. The mutex is not
// held during the network calls, so two threads may both look it up and the later answer stays. A
// failed lookup also empties the cache, even if it held another server's controller.
bool FindDomainController(const std::string& server, std::string* controller) {
  {
    std::lock_guard<std::mutex> hold(g_dc_mu);
    // An empty name marks the cache as unused, whatever server is stored.
    if (!g_dc_name.empty() && EqualsNoCase(g_dc_server, server)) {
      *controller = g_dc_name;
      return true;
    }
  }
  WorkstationInfo info;
  std::string dc;
  if (NetWkstaGetInfo(Slashed(server), &info) == ERROR_SUCCESS && NetGetDCName("", info.domain, &dc) == ERROR_SUCCESS) {
    std::lock_guard<std::mutex> hold(g_dc_mu);
    g_dc_server = server;
    g_dc_name = dc;
    *controller = dc;
    return true;
  }
  // The machine's domain lists no backup controllers to fall back on.
  std::lock_guard<std::mutex> hold(g_dc_mu);
  g_dc_name.clear();
  return false;
}

// The name arrives in CP932 and is converted for the account lookup. Without a controller the
// answer is false, the same as for an unknown account.
bool UserExists(const std::string& server, const std::string& name) {
  std::string dc;
  if (!FindDomainController(server, &dc)) return false;
  NetUser user;
  return NetUserGetInfo(dc, Utf8FromCp932(name), &user) == ERROR_SUCCESS;
}

// Uses the real user id, not the effective one. An empty result means that the user has no
// readable passwd entry.
std::string CallingAccount() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return {};
  std::string name = Cp932FromUtf8(found->pw_name);
  // 40 bytes plus the terminator fit the 41 bytes that TavGetUserName asks of its callers.
  return std::string(CutToBytes(name, 40));
}

// "root" matches without a look at the registry. Any other name must equal the ServiceAccount
// value below Parameters, and a missing or empty value matches nothing.
bool IsServiceAccountName(const std::string& name) {
  if (EqualsNoCase(name, "root")) return true;
  RegKey key;
  std::string configured;
  if (key.Open(RegRoot::LocalMachine, RootPath() + "\\Parameters", KEY_READ) != ERROR_SUCCESS) return false;
  if (key.GetString("ServiceAccount", &configured) != ERROR_SUCCESS || configured.empty()) return false;
  return EqualsNoCase(name, configured);
}

// ---------------------------------------------------------------- audit

void WriteAuditEvent(const RegKey* hklm, WORD type, DWORD id, const std::string& server_text, bool group,
                     const std::string& name, const char* queue, bool always) {
  // With always set the switch is not looked at, because the caller has already done so, as
  // ReportRightsAudit does. Otherwise a missing or invalid key means no event.
  if (!always) {
    if (hklm == nullptr || !hklm->valid()) return;
    RegKey sw;
    const char* which = type == kAuditSuccess ? kSuccessAudit : kFailureAudit;
    if (sw.Open(*hklm, RootPath() + "\\" + which, KEY_READ) != ERROR_SUCCESS) return;
  }
  std::string account;
  if (!name.empty()) account = std::string(group ? "グループ\"" : "ユーザ\"") + name + "\"";
  tvusers::ProductNames names = tvusers::ReadProductNames();
  EventSource source;
  // If the source cannot be registered the event is dropped without a word to the caller, so
  // auditing never changes the result of a check.
  if (source.Register("", names.short_name) != ERROR_SUCCESS) return;
  // The event log records the real user of this process with every entry.
  source.Report(type, 0, id, {"セキュリティ", server_text, account, queue != nullptr ? queue : ""});
}

bool LocalAuditSwitchOn(WORD type) {
  const std::string path = RootPath() + "\\" + (type == kAuditSuccess ? kSuccessAudit : kFailureAudit);
  // Kept per switch under the registry's stamp taken before the look:
  // every rights check asks, and the switch is rarely turned. The switch
  // is a key's existence, which the keys' stamp covers.
  struct Kept {
    std::string stamp;
    std::string path;
    bool on;
  };
  static std::mutex* mu = new std::mutex();  // lives for the process
  static std::vector<Kept>* kept = new std::vector<Kept>();
  // If the switch is turned between the stamp and the look, the answer is kept under the old stamp
  // and the next call, seeing a new one, looks again. An empty stamp turns the cache off for this
  // call.
  const std::string stamp = RegistryKeysStamp();
  if (!stamp.empty()) {
    std::lock_guard<std::mutex> hold(*mu);
    for (const Kept& k : *kept) {
      if (k.path == path && k.stamp == stamp) return k.on;
    }
  }
  RegKey sw;
  const bool on = sw.Open(RegRoot::LocalMachine, path, KEY_READ) == ERROR_SUCCESS;
  if (!stamp.empty()) {
    std::lock_guard<std::mutex> hold(*mu);
    // Drops the outdated entry of this path. Once nine entries are held the size test is true for
    // each of them, so the whole list is emptied before the new one goes in.
    std::erase_if(*kept, [&](const Kept& k) { return k.path == path || kept->size() > 8; });
    kept->push_back({stamp, path, on});
  }
  return on;
}

// The event id is base + op + offset, where op is 40 for a grant, 80 for a removal and 0 for
// anything else, such as a check.
void ReportRightsAudit(const RegKey* hklm, const std::string& server_text, bool group, const std::string& name,
                       const char* queue, WORD type, DWORD base, std::uint32_t rights, int operation) {
  const DWORD op = operation == 1 ? 40 : operation == 2 ? 80 : 0;
  std::vector<DWORD> offsets;
  if (queue != nullptr && queue[0] != '\0') {
    // On a queue, a word without 0x002 reports offset 0, and one with both 0x002 and 0x100 reports
    // 7. With 0x002 but not 0x100 there is no event.
    if ((rights & 0x002) == 0) {
      offsets.push_back(0);
    } else if (rights & 0x100) {
      offsets.push_back(7);
    }
  } else if ((rights & 0x554) == 0 && (rights & 0x003) != 0x003) {
    offsets.push_back(0);
  } else {
    const std::pair<std::uint32_t, DWORD> order[] = {{0x100, 1}, {0x040, 2}, {0x010, 3},
                                                     {0x004, 4}, {0x400, 5}, {0x003, 6}};
    // Either bit of 0x003 is enough here, while the test above needs both when no other right is
    // held. So 0x001 alone reports offset 0, but 0x041 reports 2 and 6.
    for (const auto& [bits, offset] : order) {
      if (rights & bits) offsets.push_back(offset);
    }
  }
  if (offsets.empty()) return;
  // The audit switch of the type is looked at once for all of the events:
  // a check that grants several rights reports each of them.
  if (hklm == nullptr || !hklm->valid()) return;
  RegKey sw;
  if (sw.Open(*hklm, RootPath() + "\\" + (type == kAuditSuccess ? kSuccessAudit : kFailureAudit), KEY_READ) !=
      ERROR_SUCCESS) {
    return;
  }
  for (DWORD offset : offsets) {
    WriteAuditEvent(hklm, type, base + op + offset, server_text, group, name, queue, true);
  }
}

// ---------------------------------------------------------------- changes

namespace {

// Events of one change: the rights that changed, in the grant/removal order.
void ReportChange(const RegKey& hklm, bool queue, bool group, const std::string& queue_name, const std::string& name,
                  std::uint32_t before, std::uint32_t after, int operation, const std::string& domain_text) {
  // The offsets are decimal: a grant starts at 0x2002102C and a removal at 0x20021054. Granting
  // 0x040 therefore gives 0x2002102E.
  const DWORD base = 0x20021004u + (operation == 1 ? 40 : 80);
  if (queue) {
    // The queue right changes with the word 0x007, which the event rule
    // turns into no event.
    if ((before ^ after) & 0x002) {
      ReportRightsAudit(&hklm, domain_text, group, name, queue_name.c_str(), kAuditSuccess, 0x20021004u, 0x007,
                        operation);
    }
    return;
  }
  // Only bits that differ are reported, so granting a right already held writes no event for it.
  const std::uint32_t changed = before ^ after;
  const std::pair<std::uint32_t, DWORD> order[] = {{0x100, 1}, {0x040, 2}, {0x010, 3}, {0x004, 4}};
  for (const auto& [bit, offset] : order) {
    if (changed & bit) WriteAuditEvent(&hklm, kAuditSuccess, base + offset, domain_text, group, name, nullptr);
  }
  // A grant counts only when the two bits go from none to both, so 1 to 3 is silent. A removal
  // counts as soon as either bit is lost, so 3 to 1 is reported.
  bool use_changed =
      operation == 1 ? ((before & 3) == 0 && (after & 3) == 3) : ((before & 3) != 0 && (after & 3) != (before & 3));
  if (use_changed) WriteAuditEvent(&hklm, kAuditSuccess, base + 6, domain_text, group, name, nullptr);
  if (changed & 0x400) WriteAuditEvent(&hklm, kAuditSuccess, base + 5, domain_text, group, name, nullptr);
}

}  // namespace

bool GrantRights(const RegKey& hklm, bool queue, bool group, const std::string& queue_name, const std::string& domain,
                 const std::string& name, std::uint32_t rights, const std::string& domain_text) {
  // Returns before Create, so an empty grant leaves no keys behind.
  if (rights == 0) return true;
  std::string dom = UpperDomain(Unslashed(domain));
  if ((queue && !GoodKeyName(queue_name)) || !GoodKeyName(dom) || dom.empty()) return false;
  RegKey key;
  if (key.Create(hklm, EntryPath(queue, group, queue_name, dom)) != ERROR_SUCCESS) return false;
  std::uint32_t before = 0, after = 0;
  // One transaction: concurrent changes of the entry never lose each other.
  DWORD err = key.ModifyValue(name, [&](bool exists, DWORD& type, std::string& data) {
    before = 0;
    if (exists && !DwordOf(type, data, &before)) before = 0;  // a damaged value is replaced
    // Rights add up: 0x004 stored and 0x040 granted give 0x044.
    after = before | rights;
    type = REG_DWORD;
    data.assign(reinterpret_cast<const char*>(&after), 4);
    return ERROR_SUCCESS;
  });
  if (err != ERROR_SUCCESS) return false;
  // Reported only after the write succeeded, so the log never shows a grant that was refused.
  ReportChange(hklm, queue, group, queue_name, name, before, after, 1, domain_text);
  return true;
}

// Having nothing to remove is a success: an unusable name, a missing key and a missing value
// return true without an event.
bool RevokeRights(const RegKey& hklm, bool queue, bool group, const std::string& queue_name, const std::string& domain,
                  const std::string& name, std::uint32_t rights, const std::string& domain_text) {
  if (rights == 0) return true;
  std::string dom = Unslashed(domain);
  if ((queue && !GoodKeyName(queue_name)) || !GoodKeyName(dom)) return true;
  RegKey key;
  if (key.Open(hklm, EntryPath(queue, group, queue_name, dom), KEY_ALL_ACCESS) != ERROR_SUCCESS) return true;
  std::uint32_t before = 0, after = 0;
  bool present = false;
  DWORD err = key.ModifyValue(name, [&](bool exists, DWORD& type, std::string& data) {
    present = exists;
    before = 0;
    if (exists && !DwordOf(type, data, &before)) before = 0;
    // Removing 0x041 from 0x045 leaves 0x004. Bits that were not set are ignored.
    after = before & ~rights;
    if (!exists) return ERROR_FILE_NOT_FOUND;  // nothing to change
    type = REG_DWORD;
    data.assign(reinterpret_cast<const char*>(&after), 4);
    return ERROR_SUCCESS;
  });
  if (!present) return true;
  if (err != ERROR_SUCCESS) return false;
  if (after == 0 && key.DeleteValue(name) != ERROR_SUCCESS) return false;
  ReportChange(hklm, queue, group, queue_name, name, before, after, 2, domain_text);
  return true;
}

}  // namespace tvsec

using namespace tvsec;

// The controller cache is emptied first so that a repeated call asks the network again. Root and
// mode are set before the mode is tested. Only mode 0 needs a domain controller, and without one
// the call returns 0 although root and mode are already in place.
extern "C" int TavUnlockSecurity() {
  {
    std::lock_guard<std::mutex> hold(g_dc_mu);
    g_dc_name.clear();
    g_dc_server.clear();
  }
  std::string computer = "\\\\" + platform::ComputerName();
  platform::ProductInfo info;
  bool ok = platform::ReadProductInfo(&info) == platform::ERROR_SUCCESS;
  // If the product information cannot be read, the empty key makes SetRoot use the default one.
  SetRoot(ok ? info.key : "");
  ReadMode(ok ? info.install_folder : "");
  if (Mode() == 0) {
    std::string dc;
    if (!FindDomainController(computer, &dc)) return 0;
  }
  return 1;
}

extern "C" int TavUnlockSecurity2(const char* product_key, const char* install_folder) {
  {
    std::lock_guard<std::mutex> hold(g_dc_mu);
    g_dc_name.clear();
    g_dc_server.clear();
  }
  SetRoot(product_key != nullptr ? product_key : "");
  // A null folder keeps the mode of an earlier call, while an empty one reads TAVO.INI from the
  // root folder.
  if (install_folder != nullptr) ReadMode(install_folder);
  if (Mode() == 0) {
    std::string dc;
    if (!FindDomainController("\\\\" + platform::ComputerName(), &dc)) return 0;
  }
  return 1;
}
