// Settings, product names, the account source and the event-log reports.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libs/tvusers/users_internal.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"

namespace tvusers {

using namespace platform;

std::string ParametersKeyPath() { return ProductKeyPath() + "\\TavSecurity\\Parameters"; }

namespace {

// 0 for a value read, ERROR_FILE_NOT_FOUND for a missing one (default kept).
DWORD ReadDword(const RegKey& key, const char* name, DWORD* out) {
  DWORD type = 0, value = 0, size = sizeof value;
  DWORD err = key.QueryValue(name, &type, &value, &size);
  if (err != ERROR_SUCCESS) return err;
  // A value of the wrong type or size is an error, unlike a missing one. The caller's default is
  // untouched in both cases, since *out is written only on success.
  if (type != REG_DWORD || size != sizeof value) return ERROR_INVALID_DATA;
  *out = value;
  return ERROR_SUCCESS;
}

// Takes up to 15 characters and a NUL. Registry text may be stored without its terminator, so the
// length is searched only within the bytes that were returned.
DWORD ReadText15(const RegKey& key, const char* name, std::string* out) {
  char buf[16] = {};
  DWORD type = 0, size = sizeof buf;
  DWORD err = key.QueryValue(name, &type, buf, &size);
  if (err != ERROR_SUCCESS) return err;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  *out = std::string(buf, ::strnlen(buf, size));
  return ERROR_SUCCESS;
}

}  // namespace

// A missing key counts as success with all defaults. When a read fails midway, the fields before
// it already hold their new values and the later ones keep their defaults, so the order of the
// table matters.
DWORD ReadSettings(Settings* s) {
  RegKey key;
  DWORD err = key.Open(RegRoot::LocalMachine, ParametersKeyPath(), KEY_READ);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
  if (err != ERROR_SUCCESS) return err;
  // Exactly one of dword and text is set in a row, and that decides which reader is used.
  struct Item {
    const char* name;
    DWORD* dword;
    std::string* text;
  };
  const Item items[] = {
      {"EnumUserWaitMinute", &s->enum_user_wait_minute, nullptr},
      {"EnumGroupWaitMinute", &s->enum_group_wait_minute, nullptr},
      {"DisablePDC", &s->disable_pdc, nullptr},
      {"DisableBDC", &s->disable_bdc, nullptr},
      {"FirstBDC", &s->first_bdc, nullptr},
      {"BDC", nullptr, &s->bdc},
      {"PDC", nullptr, &s->pdc},
      {"Alert", &s->alert, nullptr},
      {"UseSrvEnum", &s->use_srv_enum, nullptr},
      {"SkipFirstEnum", &s->skip_first_enum, nullptr},
      {"GroupBufferSize", &s->group_buffer_size, nullptr},
      {"UserBufferSize", &s->user_buffer_size, nullptr},
  };
  for (const Item& item : items) {
    err = item.dword != nullptr ? ReadDword(key, item.name, item.dword) : ReadText15(key, item.name, item.text);
    if (err == ERROR_FILE_NOT_FOUND) continue;
    if (err != ERROR_SUCCESS) return err;
  }
  // Small buffer sizes are raised rather than refused: a stored 500 becomes 1000.
  if (s->group_buffer_size < 1000) s->group_buffer_size = 1000;
  if (s->user_buffer_size < 1000) s->user_buffer_size = 1000;
  return ERROR_SUCCESS;
}

namespace {

// The product kind: 2 for the brand edition, else from InstallType, else
// from the version ("01.03" style versions of the brand edition give 2).
DWORD ProductKind(const ProductInfo& info) {
  if (info.brand) return 2;
  // Bit 2 is tested before bit 1, so an install type of 3 counts as the brand edition.
  if (info.install_type & 2) return 2;
  if (info.install_type & 1) return 1;
  const std::string& v = info.version;
  auto dot = v.find('.');
  if (dot == std::string::npos) return 1;
  int major = std::atoi(v.substr(0, dot).c_str());
  std::string rest = v.substr(dot + 1);
  // "01.03" gives major 1 and rest "03", so kind 2; "07.20" fails on the major number and "01.10"
  // on the first digit of the rest, so both give 1.
  if ((major == 1 || major == 2) && rest.size() >= 2 && rest[0] == '0' &&
      (rest[1] == '3' || rest[1] == '5' || rest[1] == '7' || rest[1] == '9')) {
    return 2;
  }
  return 1;
}

}  // namespace

// When the product information cannot be read, ok stays false and install_type 0, but short_name
// is still set so that reports have an event source.
ProductNames ReadProductNames() {
  ProductNames names;
  ProductInfo info;
  if (ReadProductInfo(&info) != ERROR_SUCCESS) {
    names.short_name = "TAVO";
    return names;
  }
  names.ok = true;
  names.install_folder = info.install_folder;
  names.install_type = ProductKind(info);
  if (names.install_type == 2) {
    // Looks at the second character of the version: "01.03" has '1' and counts as old, "07.20" has
    // '7' and does not.
    bool old = info.version.size() >= 2 && (info.version[1] == '1' || info.version[1] == '2');
    names.short_name = old ? "ORV/TAVO" : "ORVEX/TAVO";
  } else {
    names.short_name = "TAVO";
  }
  return names;
}

// The result of the load is not checked; the getters are given the defaults 0 and "" for that
// case. Empty DCName slots are skipped, so with only DCName0 and DCName3 set the list has two
// elements and its index is not the slot number.
IniSettings ReadIniSettings(const std::string& install_folder) {
  IniSettings s;
  IniFile ini;
  (void)ini.Load(JoinPath(install_folder, "TAVO.INI"));
  s.mode = ini.GetInt("CONTROL", "SM", 0);
  for (int i = 0; i < 10; ++i) {
    std::string key = "DCName" + std::to_string(i);
    std::string dc = ini.GetString("FixedDCs", key, "", 16);
    if (!dc.empty()) s.fixed_dcs.push_back(dc);
  }
  return s;
}

// ------------------------------------------------------------ accounts

namespace {

// Holds no state of its own; the local flag picks between the local-group and the global-group
// call.
class MachineAccounts : public AccountSource {
 public:
  DWORD Users(const std::string& server, std::vector<NetUser>* users) override {
    return NetUserEnum(server, FILTER_NORMAL_ACCOUNT, users);
  }
  DWORD Groups(const std::string& server, bool local, std::vector<NetGroup>* groups) override {
    return local ? NetLocalGroupEnum(server, groups) : NetGroupEnum(server, groups);
  }
  DWORD UserGroups(const std::string& server, const std::string& user, bool local,
                   std::vector<std::string>* groups) override {
    return local ? NetUserGetLocalGroups(server, user, groups) : NetUserGetGroups(server, user, groups);
  }
};

std::mutex g_source_mu;
std::unique_ptr<AccountSource> g_source;

}  // namespace

// Creates the machine's source on first use. The lock covers the pointer only, while the reference
// is used after it is released, so the source may be replaced only when no thread still works with
// the old one.
AccountSource& Accounts() {
  std::lock_guard<std::mutex> hold(g_source_mu);
  if (!g_source) g_source = std::make_unique<MachineAccounts>();
  return *g_source;
}

// Destroys the previous source. After a null the next Accounts() call creates the machine's source
// again.
void SetAccountSource(std::unique_ptr<AccountSource> source) {
  std::lock_guard<std::mutex> hold(g_source_mu);
  g_source = std::move(source);
}

std::string CacheFolder() {
  const char* dir = std::getenv("TAVO_USERS_CACHE_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return ProgramFolder();
}

// ------------------------------------------------------------ reports

namespace {

// Guards the cached names and the last once-only report, and keeps the writes to the event log one
// at a time.
std::mutex g_report_mu;
bool g_names_read = false;
ProductNames g_names;
DWORD g_last_once_code = 0;
std::string g_last_once_text;
bool g_have_once = false;

// Call with g_report_mu held. The names are read once per process, and a failed read is kept as
// well.
const ProductNames& Names() {
  if (!g_names_read) {
    g_names = ReadProductNames();
    g_names_read = true;
  }
  return g_names;
}

// Call with g_report_mu held. The strings go out in the order service, message, tag, and a code is
// attached as four raw bytes. If the source cannot be registered, the report is dropped silently.
void Write(WORD type, DWORD id, const std::string& message, const char* tag, const DWORD* code) {
  const ProductNames& names = Names();
  std::string service =
      names.install_type == 1 || !names.ok ? "TAVO/TavoWatch Service" : "ORVEX/TAVO TavoWatch Service";
  EventSource source;
  if (source.Register("", names.short_name) != ERROR_SUCCESS) return;
  source.Report(type, 0, id, {service, message, tag}, code, code != nullptr ? 4 : 0);
}

// Atomic because ReportWarning reads it before taking the report mutex.
std::atomic<DWORD> g_alert{1};

}  // namespace

void SetAlert(DWORD alert) { g_alert = alert; }

// Drops the line breaks of the system message. Without a system text the code itself is shown, so
// occasion "X" with such a code 5 gives "X(エラーコード：5)"; with a text it is "X(原因：...)".
std::string WarningText(const std::string& occasion, DWORD code) {
  std::string system = SystemMessage(code);
  std::string clean;
  for (char c : system) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  char buf[64];
  if (occasion.empty()) {
    if (!clean.empty()) return clean;
    std::snprintf(buf, sizeof buf, "エラーコード：%u", code);
    return buf;
  }
  if (!clean.empty()) return occasion + "(原因：" + clean + ")";
  std::snprintf(buf, sizeof buf, "(エラーコード：%u)", code);
  return occasion + buf;
}

void ReportWarning(const std::string& occasion, DWORD code) {
  if (g_alert != 1) return;
  std::lock_guard<std::mutex> hold(g_report_mu);
  Write(EVENTLOG_WARNING_TYPE, 0xA0000FA2u, WarningText(occasion, code), "U001", &code);
}

// Only the latest report is remembered, so A, B, A is passed on three times and A, A once. The
// inner block must end before ReportWarning is called: that takes the same non-recursive mutex and
// would deadlock.
void ReportWarningOnce(const std::string& occasion, DWORD code) {
  {
    std::lock_guard<std::mutex> hold(g_report_mu);
    if (g_have_once && g_last_once_code == code && g_last_once_text == occasion) return;
    g_have_once = true;
    g_last_once_code = code;
    g_last_once_text = occasion;
  }
  ReportWarning(occasion, code);
}

// Unlike warnings, this is written whatever the Alert setting is.
void ReportInformation(const std::string& text) {
  std::lock_guard<std::mutex> hold(g_report_mu);
  Write(EVENTLOG_INFORMATION_TYPE, 0x60000FA3u, text, "U002", nullptr);
}

}  // namespace tvusers
