// The rights check and the audit switch.
#include <cstdlib>
#include <cstring>

#include "libs/tvsec/sec_internal.h"
#include "libs/tvsec/tvsec.h"
#include "libs/tvusers/tvusers.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

using namespace tvsec;
using namespace platform;

namespace {

// Rights of the groups the user belongs to, on the object.
std::uint32_t GroupRights(const RegKey& hklm, const std::string& server, int cache_flag, const std::string& name,
                          bool queue, const std::string& queue_name) {
  // The 40-byte limit counts CP932 bytes, so the name is cut before it becomes UTF-16; group names
  // are cut after the way back for the same reason.
  std::u16string wide = Utf16FromCp932(CutToBytes(name, 40));
  std::uint32_t rights = 0, taken = 0, total = 0;
  const bool local = Mode() == 1;
  for (int round = 0; round < 64; ++round) {
    void* buffer = nullptr;
    std::uint32_t read = 0, all = 0;
    std::uint32_t status =
        local
            ? TvusrUserGetLocalGroups(server.c_str(), wide.c_str(), cache_flag, 0, 1, &buffer, 0xFFFFFFFFu, &read, &all)
            : TvusrUserGetGroups(server.c_str(), wide.c_str(), cache_flag, 0, &buffer, 0xFFFFFFFFu, &read, &all);
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) break;
    if (round == 0) total = all;
    auto* entries = static_cast<TVUSR_GROUP_INFO_0*>(buffer);
    for (std::uint32_t i = 0; i < read; ++i) {
      std::string group(CutToBytes(Cp932FromUtf16(entries[i].name), 40));
      rights |= ReadRightsEntry(hklm, queue, true, queue_name, server, group);
    }
    std::free(buffer);
    taken += read;
    // The first round's total decides when to stop; an empty round or the 64-round cap ends the
    // loop if that total is not reached.
    if (read == 0 || taken >= total) break;
  }
  return rights;
}

}  // namespace

// Answers with the union of the rights that apply: own 0x004, groups 0x010 and 0x400, and 0x001
// from *Everyone give 0x415. A result of 1 means the question was answered, even with 0 rights; 0
// means a bad argument, and *rights is then untouched.
extern "C" int TavSecurityCheck(void* /*reserved*/, const char* server, int cache_flag, int is_group, const char* name,
                                const char* queue, std::uint32_t* rights) {
  if (server == nullptr || name == nullptr || rights == nullptr || server[0] == '\0' || name[0] == '\0') return 0;
  if (Mode() == 2) {
    *rights = TAV_RIGHT_ALL;
    return 1;
  }
  const std::string srv = Slashed(server);
  // A null queue asks about the server itself. An empty one still counts as a queue for the entry
  // reads; only the service account's branch treats the two alike.
  const bool q = queue != nullptr;
  const std::string qn = q ? queue : "";
  const std::string who = name;
  // The machine's key is opened only when something is read through it:
  // the service account's rights read nothing, and with the audit off
  // nothing is reported.
  RegKey hklm_key;
  bool opened = false;
  auto hklm = [&]() -> const RegKey& {
    if (!opened) LocalMachine(&hklm_key);
    opened = true;
    return hklm_key;
  };
  std::uint32_t r = 0;
  if (is_group) {
    if (who != kEveryone) r = ReadRightsEntry(hklm(), q, true, qn, srv, who);
    r |= ReadRightsEntry(hklm(), q, true, qn, srv, kEveryone);
  } else if ((EqualsNoCase(who, "SYSTEM") && IsServiceAccountName(CallingAccount())) || IsServiceAccountName(who)) {
    // The services' own account: "SYSTEM" as the service itself, or the
    // service account authenticated as the requester. A requester that
    // merely calls itself "SYSTEM" is an ordinary account below.
    r = (q && !qn.empty()) ? TAV_RIGHT_USE : TAV_RIGHT_ALL;
  } else if (who == kEveryone) {
    r = ReadRightsEntry(hklm(), q, false, qn, srv, kEveryone);
  } else {
    r = ReadRightsEntry(hklm(), q, false, qn, srv, who) | GroupRights(hklm(), srv, cache_flag, who, q, qn) |
        ReadRightsEntry(hklm(), q, false, qn, srv, kEveryone);
  }
  *rights = r;
  if (LocalAuditSwitchOn(kAuditSuccess)) {
    ReportRightsAudit(&hklm(), server, is_group != 0, who, q ? queue : nullptr, kAuditSuccess, 0x20031069u, 0, 0);
  }
  return 1;
}

// Reads the old store of the named server. Unlike TavSecurityCheck it looks at neither groups nor
// Mode(), and it returns 3 for an unknown account, leaving *rights as it was.
extern "C" int TavSecurityCheck1(const char* server, const char* name, std::uint32_t* rights) {
  if (server == nullptr || server[0] == '\0' || name == nullptr || rights == nullptr) return 0;
  std::string srv = Slashed(server);
  RegKey hklm;
  if (ConnectServer(srv, &hklm) != ERROR_SUCCESS) return 0;
  std::uint32_t everyone = 0;
  // A failed listing for *Everyone only drops its share, while a failure for the account itself
  // further down fails the call.
  if (!ReadRights1(hklm, kEveryone, &everyone)) everyone = 0;
  std::string who = name;
  if (who == kEveryone) {
    *rights = everyone;
  } else {
    if (!UserExists(srv, who)) {
      ReportRightsAudit(&hklm, server, false, who, nullptr, kAuditFailure, 0xE0031069u, 0, 0);
      return 3;
    }
    std::uint32_t own = 0;
    if (!ReadRights1(hklm, who, &own)) {
      *rights = 0;
      return 0;
    }
    *rights = own | everyone;
  }
  ReportRightsAudit(&hklm, server, false, who, nullptr, kAuditSuccess, 0x20031069u, 0, 0);
  return 1;
}

// The switch is a key whose presence means on. Because 0 is returned both for off and for failure,
// *on tells them apart: it is written only once the server's registry has been reached.
extern "C" int TavGetSuccessAudit(const char* server, int* on) {
  if (server == nullptr || server[0] == '\0' || on == nullptr) return 0;
  RegKey hklm, key;
  if (ConnectServer(Slashed(server), &hklm) != ERROR_SUCCESS) return 0;
  if (key.Open(hklm, RootPath() + "\\" + kSuccessAudit, KEY_READ) != ERROR_SUCCESS) {
    *on = 0;
    return 0;
  }
  *on = 1;
  return 1;
}

// 0 deletes the switch's key and 1 creates it; other values change nothing and return 1, provided
// the server can be reached.
extern "C" int TavSetSuccessAudit(const char* server, int on) {
  if (server == nullptr || server[0] == '\0') return 0;
  RegKey hklm;
  if (ConnectServer(Slashed(server), &hklm) != ERROR_SUCCESS) return 0;
  RegKey root;
  if (on == 0) {
    if (root.Open(hklm, RootPath(), KEY_ALL_ACCESS) != ERROR_SUCCESS) return 1;
    DWORD err = root.DeleteKey(kSuccessAudit);
    // A key that is already missing counts as turned off, so repeating the call succeeds.
    return (err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND) ? 1 : 0;
  }
  if (on == 1) {
    RegKey sw;
    return sw.Create(hklm, RootPath() + "\\" + kSuccessAudit) == ERROR_SUCCESS ? 1 : 0;
  }
  return 1;
}
