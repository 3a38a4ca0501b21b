// Administration of the rights store: changes, listings, initial entries,
// conversion of the old store, the job-daemon launch list and the exports
// of the older build.
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "libs/tvsec/sec_internal.h"
#include "libs/tvsec/tvsec.h"
#include "libs/tvusers/tvusers.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

using namespace tvsec;
using namespace platform;

namespace {

bool Empty(const char* s) { return s == nullptr || s[0] == '\0'; }

// Names are held to 40 bytes before the copy, so the limit applies even where the destination has
// more room.
void CopyName(char* dest, std::size_t size, const std::string& name) { CopyCut(dest, size, CutToBytes(name, 40)); }

// Grows the array by one item. When realloc fails the old block is untouched and still the
// caller's to free. T has to be a plain struct, since realloc moves its bytes without
// constructors, and the finished array is released with std::free.
template <typename T>
bool Append(T** array, std::uint32_t* n, const T& item) {
  void* grown = std::realloc(*array, sizeof(T) * (*n + 1));
  if (grown == nullptr) return false;
  *array = static_cast<T*>(grown);
  (*array)[(*n)++] = item;
  return true;
}

// Lists the values of key into buffer (capacity *count on entry).
int FillValues(const RegKey& key, tagTAV_SECURITYVALUE* buffer, std::uint32_t* count) {
  // The size is asked first and reported through *count, so a caller can pass a null buffer to
  // learn it. With room for 3 and 5 values present, *count becomes 5, the result is 6 and the
  // buffer is not written.
  RegKeyInfo info;
  if (key.QueryInfo(&info) != ERROR_SUCCESS) {
    *count = 0;
    return 0;
  }
  const std::uint32_t capacity = *count;
  *count = info.values;
  if (buffer == nullptr) return 1;
  if (info.values > capacity) return 6;  // the caller's buffer is too small
  std::uint32_t filled = 0;
  // The loop stops at the number found above, which is known to fit, so values added in the
  // meantime cannot overrun the buffer. If some have gone, *count is corrected to what was filled.
  for (DWORD i = 0; filled < info.values; ++i) {
    std::string name, data;
    DWORD type = 0;
    DWORD err = key.EnumValue(i, &name, &type, &data);
    if (err == ERROR_NO_MORE_ITEMS) break;
    if (err != ERROR_SUCCESS) return 0;
    tagTAV_SECURITYVALUE v{};
    // A value of another type or size is still listed, with 0 as its number.
    if (type == REG_DWORD && data.size() == 4) std::memcpy(&v.value, data.data(), 4);
    CopyName(v.name, sizeof v.name, name);
    buffer[filled++] = v;
  }
  *count = filled;
  return 1;
}

}  // namespace

// Changes one entry in this machine's registry: operation 1 grants, 2 revokes. The result is 1
// when done, 0 on failure, 4 for rights that do not fit the object and 5 for an unknown operation;
// the last two also leave a failure audit. The operation is tested first, so a call wrong in both
// ways gives 5.
extern "C" int TavControlSecurity(const char* server, const char* domain, int is_group, const char* name,
                                  const char* queue, std::uint32_t rights, int operation) {
  if (Empty(domain) || Empty(name) || server == nullptr) return 0;
  RegKey hklm;
  if (LocalMachine(&hklm) != ERROR_SUCCESS) return 0;
  // Null, not emptiness, decides: a null queue means rights on the server, any other pointer
  // rights on a queue.
  const bool q = queue != nullptr;
  if (operation != 1 && operation != 2) {
    ReportRightsAudit(&hklm, server, is_group != 0, name, queue, kAuditFailure, 0xE00210CCu, rights, 0);
    return 5;
  }
  // A queue knows no right but use, while the server takes any bit of TAV_RIGHT_ALL.
  if ((q && (rights & ~TAV_RIGHT_USE) != 0) || (!q && (rights & ~TAV_RIGHT_ALL) != 0)) {
    ReportRightsAudit(&hklm, server, is_group != 0, name, queue, kAuditFailure, 0xE0021130u, rights, operation);
    return 4;
  }
  std::string text = Slashed(domain);
  bool ok = operation == 1 ? GrantRights(hklm, q, is_group != 0, q ? queue : "", domain, name, rights, text)
                           : RevokeRights(hklm, q, is_group != 0, q ? queue : "", domain, name, rights, text);
  return ok ? 1 : 0;
}

namespace {

// In this store a right is held by the existence of a subkey under the account. The held rights
// are read first so that keys are created, and audited, just for what is new: with 0x004 held, a
// request for 0x107 creates Control and Use but not Schedule. A failure on the way leaves the
// earlier keys in place.
bool GrantRights1(const RegKey& hklm, const std::string& name, std::uint32_t rights, const std::string& text) {
  std::uint32_t held = 0;
  if (!ReadRights1(hklm, name, &held) || !GoodKeyName(name)) return false;
  struct R {
    const char* key;
    std::uint32_t bits;
    DWORD offset;
  };
  // The offset goes into the audit event's number and does not follow the row order: Use has 6 and
  // Throw 5. Granting Control reports 0x20021004 + 41, that is 0x2002102D. RevokeRights1 repeats
  // this table with 80 as its base, so the two must stay in step.
  const R order[] = {{"Control", 0x100, 1},  {"Stop", 0x040, 2}, {"Menu", 0x010, 3},
                     {"Schedule", 0x004, 4}, {"Use", 0x003, 6},  {"Throw", 0x400, 5}};
  for (const R& r : order) {
    // Use is one key for two bits. It is created only if both are asked for and neither is held;
    // the other rights are single bits.
    bool add = r.bits == 0x003 ? ((held & 3) == 0 && (rights & 3) == 3) : ((rights & r.bits) && !(held & r.bits));
    if (!add) continue;
    RegKey k;
    if (k.Create(hklm, std::string(kV1Root) + "\\" + name + "\\" + r.key) != ERROR_SUCCESS) return false;
    WriteAuditEvent(&hklm, kAuditSuccess, 0x20021004u + 40 + r.offset, text, false, name, nullptr);
  }
  return true;
}

// The counterpart of GrantRights1: deletes the subkeys of rights that are both held and named,
// with one audit event for each.
bool RevokeRights1(const RegKey& hklm, const std::string& name, std::uint32_t rights, const std::string& text) {
  std::uint32_t held = 0;
  if (!ReadRights1(hklm, name, &held) || !GoodKeyName(name)) return false;
  struct R {
    const char* key;
    std::uint32_t bits;
    DWORD offset;
  };
  const R order[] = {{"Control", 0x100, 1},  {"Stop", 0x040, 2}, {"Menu", 0x010, 3},
                     {"Schedule", 0x004, 4}, {"Use", 0x003, 6},  {"Throw", 0x400, 5}};
  RegKey account;
  if (account.Open(hklm, std::string(kV1Root) + "\\" + name, KEY_ALL_ACCESS) != ERROR_SUCCESS) return true;
  bool deleted = false;
  for (const R& r : order) {
    // For Use, one of its two bits in the request is enough to remove the key, whereas granting it
    // takes both.
    if (!(held & r.bits) || !(rights & r.bits)) continue;
    // The key's own spelling may differ in case; names compare without it.
    if (account.DeleteTree(r.key, true) != ERROR_SUCCESS) return false;
    deleted = true;
    WriteAuditEvent(&hklm, kAuditSuccess, 0x20021004u + 80 + r.offset, text, false, name, nullptr);
  }
  // An account left without rights loses its own key too. The rights are read again instead of
  // computed, and the handle is closed before its key is deleted. If nothing was deleted above,
  // the account key stays.
  std::uint32_t after = 0;
  if (deleted && ReadRights1(hklm, name, &after) && after == 0) {
    account.Close();
    RegKey root;
    if (root.Open(hklm, kV1Root, KEY_ALL_ACCESS) == ERROR_SUCCESS) root.DeleteTree(name, true);
  }
  return true;
}

}  // namespace

// Declared ahead of its definition because TavControlSecurity1 counts the holders of the control
// right with it.
extern "C" int TavSecurityUserEnum1(const char* server, std::uint32_t filter, std::uint32_t* count,
                                    tagTAV_SECURITYINFO1** array);

// Changes the one-key-per-right store on the named server, and unlike TavControlSecurity first
// checks who is calling. Results: 1 done, 0 failure, 2 the caller lacks the control right, 3 no
// such user, 4 unknown rights bits, 5 an unknown operation or too few control holders. The tests
// run in the order 5, 4, 2, 3 and then the holder count, so nothing has been changed when one of
// them refuses.
extern "C" int TavControlSecurity1(const char* server, const char* name, std::uint32_t rights, int operation) {
  if (Empty(server) || name == nullptr) return 0;
  RegKey hklm;
  if (ConnectServer(Slashed(server), &hklm) != ERROR_SUCCESS) return 0;
  if (operation != 1 && operation != 2) {
    ReportRightsAudit(&hklm, server, false, name, nullptr, kAuditFailure, 0xE00210CCu, rights, 0);
    return 5;
  }
  if (rights & ~TAV_RIGHT_ALL) {
    ReportRightsAudit(&hklm, server, false, name, nullptr, kAuditFailure, 0xE0021130u, rights, operation);
    return 4;
  }
  std::uint32_t caller = 0;
  std::string me = CallingAccount();
  if (me.empty() || !ReadRights1(hklm, me, &caller)) return 0;
  if (!(caller & TAV_RIGHT_CONTROL)) {
    ReportRightsAudit(&hklm, server, false, name, nullptr, kAuditFailure, 0xE0021004u, rights, operation);
    return 2;
  }
  std::string who = name;
  // kEveryone is accepted without a look-up, since it is not searched for among the users.
  if (who != kEveryone && !UserExists(Slashed(server), who)) {
    ReportRightsAudit(&hklm, server, false, name, nullptr, kAuditFailure, 0xE0021068u, rights, operation);
    return 3;
  }
  // Somebody must be left who can administer the store, so control is revoked only while at least
  // two entries hold it. The list serves for its count alone and is freed at once.
  if (operation == 2 && (rights & TAV_RIGHT_CONTROL)) {
    std::uint32_t n = 0;
    tagTAV_SECURITYINFO1* holders = nullptr;
    if (TavSecurityUserEnum1(server, TAV_RIGHT_CONTROL, &n, &holders) != 1) return 0;
    std::free(holders);
    if (n < 2) {
      WriteAuditEvent(&hklm, kAuditFailure, 0xE0020FA1u, server, false, name, nullptr);
      return 5;
    }
  }
  std::string text = Slashed(server);
  bool ok = operation == 1 ? GrantRights1(hklm, who, rights, text) : RevokeRights1(hklm, who, rights, text);
  return ok ? 1 : 0;
}

namespace {

// The common body of the user and group listings of one object. It walks two levels, the domains
// under the object and then the values under that domain's Users or Groups key, where a value's
// name is the account and its data the rights. An object that has no key is not an error: the
// result is 1 with a count of 0.
int ObjectEnum(const char* server, const char* object, std::uint32_t filter, std::uint32_t* count,
               tagTAV_SECURITYINFO** array, bool groups) {
  if (server == nullptr || count == nullptr) return 0;
  std::string srv = Slashed(server);
  RegKey hklm;
  // The server is opened here just to write the audit event; the result is 4 whether or not that
  // succeeds.
  if (filter & ~TAV_RIGHT_ALL) {
    if (ConnectServer(srv, &hklm) == ERROR_SUCCESS) {
      WriteAuditEvent(&hklm, kAuditFailure, 0xE00410D5u, server, false, "", object);
    }
    return 4;
  }
  if (ConnectServer(srv, &hklm) != ERROR_SUCCESS) return 0;
  *count = 0;
  if (array != nullptr) *array = nullptr;
  // No object name means the server's own entry.
  std::string obj = Empty(object) ? std::string(kServerObject) : std::string(object);
  if (!GoodKeyName(obj)) return 1;
  RegKey key;
  if (key.Open(hklm, RootPath() + "\\" + obj, KEY_READ) != ERROR_SUCCESS) return 1;
  tagTAV_SECURITYINFO* list = nullptr;
  std::uint32_t n = 0;
  for (DWORD d = 0;; ++d) {
    std::string domain;
    DWORD err = key.EnumKey(d, &domain);
    if (err == ERROR_NO_MORE_ITEMS) break;
    // A domain name over 17 bytes ends the listing with result 0 and an empty count, after the
    // entries gathered so far are freed.
    if (err != ERROR_SUCCESS || domain.size() > 17) {
      std::free(list);
      *count = 0;
      return 0;
    }
    RegKey values;
    // A domain may have users but no groups, or the reverse; it is then passed over.
    if (values.Open(key, domain + (groups ? "\\Groups" : "\\Users"), KEY_READ) != ERROR_SUCCESS) continue;
    for (DWORD v = 0;; ++v) {
      std::string name, data;
      DWORD type = 0;
      err = values.EnumValue(v, &name, &type, &data);
      if (err == ERROR_NO_MORE_ITEMS) break;
      bool failed = err != ERROR_SUCCESS;
      std::uint32_t word = 0;
      if (!failed) {
        // A value that is not a rights word is no entry.
        if (type != REG_DWORD || data.size() != 4) continue;
        std::memcpy(&word, data.data(), 4);
        // One common bit is enough: a filter of 0x104 lists an entry that holds just 0x004. A
        // filter of 0 lists all entries.
        if (filter != 0 && (word & filter) == 0) continue;
        if (array != nullptr) {
          tagTAV_SECURITYINFO item{};
          item.rights = word;
          CopyCut(item.domain, sizeof item.domain, domain);
          CopyName(item.name, sizeof item.name, name);
          failed = !Append(&list, &n, item);
        } else {
          // Without an array the call only counts, and no memory is taken.
          ++n;
        }
      }
      if (failed) {
        std::free(list);
        list = nullptr;
        n = 0;
        break;
      }
    }
  }
  *count = n;
  // The list now belongs to the caller, to be released with std::free; it is null when no entry
  // matched.
  if (array != nullptr) {
    *array = list;
  } else {
    std::free(list);
  }
  return 1;
}

}  // namespace

extern "C" int TavSecurityUserEnum(const char* server, const char* object, std::uint32_t filter, std::uint32_t* count,
                                   tagTAV_SECURITYINFO** array) {
  return ObjectEnum(server, object, filter, count, array, false);
}

extern "C" int TavSecurityGroupEnum(const char* server, const char* object, std::uint32_t filter, std::uint32_t* count,
                                    tagTAV_SECURITYINFO** array) {
  return ObjectEnum(server, object, filter, count, array, true);
}

// Lists the accounts of the one-key-per-right store. There is no domain level here: each subkey of
// the root is an account, and ReadRights1 gathers its rights from the keys below it. Unlike
// ObjectEnum it needs an array and cannot just count. The caller frees the array with std::free.
extern "C" int TavSecurityUserEnum1(const char* server, std::uint32_t filter, std::uint32_t* count,
                                    tagTAV_SECURITYINFO1** array) {
  if (Empty(server) || count == nullptr || array == nullptr) return 0;
  RegKey hklm;
  if (ConnectServer(Slashed(server), &hklm) != ERROR_SUCCESS) return 0;
  if (filter & ~TAV_RIGHT_ALL) {
    WriteAuditEvent(&hklm, kAuditFailure, 0xE00410D5u, server, false, "", nullptr);
    return 4;
  }
  RegKey root;
  // Create instead of Open, so that a server without this store gives an empty list and not a
  // failure.
  if (root.Create(hklm, kV1Root, REG_OPTION_NON_VOLATILE, KEY_READ) != ERROR_SUCCESS) return 0;
  tagTAV_SECURITYINFO1* list = nullptr;
  std::uint32_t n = 0;
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD err = root.EnumKey(i, &name);
    if (err == ERROR_NO_MORE_ITEMS) break;
    if (err != ERROR_SUCCESS) {
      std::free(list);
      *count = 0;
      *array = nullptr;
      return 0;
    }
    // The two audit switches are keys beside the accounts and must not be listed as such. Names
    // over 40 bytes are left out, because CopyName would cut them to a different name.
    if (name == kSuccessAudit || name == kFailureAudit || name.size() > 40) continue;
    std::uint32_t word = 0;
    // An account whose rights cannot be read is skipped; the listing goes on.
    if (!ReadRights1(hklm, name, &word)) continue;
    if (filter != 0 && (word & filter) == 0) continue;
    tagTAV_SECURITYINFO1 item{};
    item.rights = word;
    CopyName(item.name, sizeof item.name, name);
    if (!Append(&list, &n, item)) {
      std::free(list);
      *count = 0;
      *array = nullptr;
      return 0;
    }
  }
  *count = n;
  *array = list;
  return 1;
}

// Lists one domain's entries into the caller's buffer, with the results of FillValues: *count is
// the capacity on entry and the number of values on return. The queue pointer may not be null even
// for a server listing, where its text is ignored.
extern "C" int TavSecurityEnum(const char* server, const char* domain, int is_queue, int is_group, const char* queue,
                               tagTAV_SECURITYVALUE* buffer, std::uint32_t* count) {
  if (server == nullptr || domain == nullptr || queue == nullptr || count == nullptr) return 0;
  if ((is_queue != 0 && is_queue != 1) || (is_group != 0 && is_group != 1)) return 0;
  std::string obj = is_queue == 1 ? std::string(queue) : std::string(kServerObject);
  // A name that cannot be a key has no entries, so the answer is an empty list and result 1, the
  // same as for a missing key.
  if (!GoodKeyName(obj) || !GoodKeyName(Unslashed(domain)) || (is_queue == 1 && obj.empty())) {
    *count = 0;
    return 1;
  }
  RegKey hklm, key;
  LocalMachine(&hklm);
  // The domain is used as given (readers never change it).
  if (key.Open(hklm, RootPath() + "\\" + obj + "\\" + domain + (is_group ? "\\Groups" : "\\Users"), KEY_READ) !=
      ERROR_SUCCESS) {
    *count = 0;
    return 1;
  }
  return FillValues(key, buffer, count);
}

// ---------------------------------------------------------------- initial entries

namespace {

// Brings the rights store to its initial state and returns 1, or a code for the step that failed:
// 10000 to 10600 before the loop, 20000 to 20500 for the repair still being tried when the passes
// ran out. Everyone's entry is complete once it holds any bit of complete; otherwise it is given
// grant.
int Initialize(const char* server, const char* account, std::uint32_t complete, std::uint32_t grant) {
  if (server == nullptr || server[0] == '\0' || Empty(account)) return 10000;
  std::string computer = ComputerName();
  if (computer.empty()) return 10200;
  RegKey hklm;
  std::string srv = Unslashed(server);
  if (srv == computer) {
    if (LocalMachine(&hklm) != ERROR_SUCCESS) return 10340;
  } else if (ConnectServer(Slashed(server), &hklm) != ERROR_SUCCESS) {
    return 10320;
  }
  const std::string root = RootPath();
  if (!EnsureRightsRoot(hklm, root)) return 10500;
  if (!EnsureRightsRoot(hklm, root)) return 10600;
  const std::string me = CallingAccount();
  int code = 0;
  // Each pass looks at the store afresh and makes the first repair it finds necessary, so success
  // is reported only from what was read back. A store that lacks the failure switch and both
  // entries needs three repairs and returns 1 in the fourth pass, after about 300 ms. Fifty passes
  // take at least 5 seconds.
  for (int pass = 0; pass < 50; ++pass) {
    RegKey sw;
    if (sw.Open(hklm, root + "\\" + kSuccessAudit, KEY_READ) == ERROR_SUCCESS) {
      code = 20000;
      // The read handle is closed before the key is deleted through its parent.
      sw.Close();
      RegKey r;
      if (r.Open(hklm, root, KEY_ALL_ACCESS) == ERROR_SUCCESS) r.DeleteKey(kSuccessAudit);
    } else if (sw.Open(hklm, root + "\\" + kFailureAudit, KEY_READ) != ERROR_SUCCESS) {
      code = 20100;
      RegKey made;
      (void)made.Create(hklm, root + "\\" + kFailureAudit);
    } else if ((ReadRightsEntry(hklm, false, false, "", srv, me) & TAV_RIGHT_ALL) == 0) {
      code = 20300;
      GrantRights(hklm, false, false, "", srv, me, TAV_RIGHT_ALL, Slashed(server));
    } else if ((ReadRightsEntry(hklm, false, false, "", srv, kEveryone) & complete) == 0) {
      code = 20500;
      GrantRights(hklm, false, false, "", srv, kEveryone, grant, Slashed(server));
    } else {
      WriteAuditEvent(&hklm, kAuditSuccess, 0x20000FA1u, Slashed(server), false, me, nullptr, true);
      return 1;
    }
    RegKey r;
    // Flushed and given a moment before the next pass reads the store again.
    if (r.Open(hklm, root, KEY_READ) == ERROR_SUCCESS) (void)r.Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return code;
}

}  // namespace

// 0x403 is the Use pair 0x003 with Throw, 0x400. The forms ending in _1 ask for 0x003 alone, so
// there an entry holding just 0x400 does not count as complete.
extern "C" int TavInitializeSecurity(const char* server, const char* account) {
  return Initialize(server, account, 0x403, 0x403);
}
extern "C" int TavInitializeSecurity_1(const char* server, const char* account) {
  return Initialize(server, account, 0x003, 0x003);
}
// The test is the same as in TavInitializeSecurity, but a missing entry gets 0x557: 0x400 + 0x100
// + 0x040 + 0x010 + 0x004 + 0x003, the six rights of the tables above. An entry with any bit of
// 0x403 is left as it is and not widened.
extern "C" int TavInitializeSecurity2(const char* server, const char* account) {
  return Initialize(server, account, 0x403, 0x557);
}
extern "C" int TavInitializeSecurity2_1(const char* server, const char* account) {
  return Initialize(server, account, 0x003, 0x557);
}

// ---------------------------------------------------------------- conversion

extern "C" int TavSecurityConv1to2(const char* server, int mode) {
  if (server == nullptr) return 0;
  RegKey hklm;
  if (ConnectServer(Slashed(server), &hklm) != ERROR_SUCCESS) return 0;
  const std::string plain = Unslashed(server);
  int result = 1;
  // Mode 0 copies the old store and then deletes it, 1 only copies and 2 only deletes.
  if (mode == 0 || mode == 1) {
    RegKey v1;
    if (v1.Create(hklm, kV1Root, REG_OPTION_NON_VOLATILE, KEY_READ) != ERROR_SUCCESS) return 0;
    for (DWORD i = 0;; ++i) {
      std::string name;
      DWORD err = v1.EnumKey(i, &name);
      if (err == ERROR_NO_MORE_ITEMS) break;
      if (err != ERROR_SUCCESS) {
        result = 0;
        break;
      }
      // An audit switch is a bare key, so creating the same key under the new root carries it
      // over.
      if (name == kSuccessAudit || name == kFailureAudit) {
        RegKey sw;
        if (sw.Create(hklm, RootPath() + "\\" + name) != ERROR_SUCCESS) result = 0;
        continue;
      }
      // These entries are left behind without making the conversion a failure.
      if (EqualsNoCase(name, "SYSTEM") || name.size() > 40) continue;
      std::uint32_t rights = 0;
      if (!ReadRights1(hklm, name, &rights) ||
          !GrantRights(hklm, false, false, "", plain, name, rights, Slashed(server))) {
        // One failed account does not stop the others, but it is remembered and keeps the old
        // store from being deleted.
        result = 0;
      }
    }
    if (!GrantRights(hklm, true, false, plain, plain, kEveryone, TAV_RIGHT_USE, Slashed(server))) result = 0;
  }
  // The old store goes only if the whole copy succeeded, so a failed conversion can be run again.
  // In mode 2 nothing was copied and result is still 1.
  if ((mode == 0 || mode == 2) && result == 1) {
    RegKey parent;
    if (parent.Open(hklm, "SYSTEM\\CurrentControlSet\\Services\\tvopsvc", KEY_ALL_ACCESS) == ERROR_SUCCESS &&
        parent.DeleteTree("TavSecurity", true) != ERROR_SUCCESS) {
      result = 0;
    }
  }
  return result;
}

// ---------------------------------------------------------------- job-daemon launch list

namespace {

// Any number but 0 and 1 gives null, which the callers refuse before they touch the registry.
const char* DMKey(int is_group) { return is_group == 0 ? kDMUsers : is_group == 1 ? kDMGroups : nullptr; }

}  // namespace

// Adds (1) or removes (2) a name in the launch list, where each entry is a registry value. The
// number 1 stored in it carries no meaning of its own: TavIsDMUser asks only whether the value can
// be read.
extern "C" int TavSetDMUser(int is_group, const char* name, int operation) {
  const char* path = DMKey(is_group);
  if (Empty(name) || path == nullptr || (operation != 1 && operation != 2)) return 0;
  RegKey key;
  DWORD err = key.Open(RegRoot::LocalMachine, path, KEY_ALL_ACCESS);
  // Only a missing list is created; any other failure to open it ends the call.
  if (err == ERROR_FILE_NOT_FOUND) err = key.Create(RegRoot::LocalMachine, path);
  if (err != ERROR_SUCCESS) return 0;
  err = operation == 1 ? key.SetDword(name, 1) : key.DeleteValue(name);
  return err == ERROR_SUCCESS ? 1 : 0;
}

// Result and *listed agree once the arguments are good. With bad arguments the result is 0 as
// well, but *listed is not written, so callers set it beforehand.
extern "C" int TavIsDMUser(int is_group, const char* name, int* listed) {
  const char* path = DMKey(is_group);
  if (Empty(name) || listed == nullptr || path == nullptr) return 0;
  RegKey key;
  DWORD value = 0, size = 4, type = 0;
  if (key.Open(RegRoot::LocalMachine, path, KEY_READ) == ERROR_SUCCESS &&
      key.QueryValue(name, &type, &value, &size) == ERROR_SUCCESS) {
    *listed = 1;
    return 1;
  }
  *listed = 0;
  return 0;
}

extern "C" int TavDMUserEnum(int is_group, tagTAV_SECURITYVALUE* buffer, std::uint32_t* count) {
  const char* path = DMKey(is_group);
  if (path == nullptr || count == nullptr) return 0;
  RegKey key;
  // A missing list gives 0 here, unlike TavSecurityEnum, which reports an empty one with 1.
  if (key.Open(RegRoot::LocalMachine, path, KEY_READ) != ERROR_SUCCESS) {
    *count = 0;
    return 0;
  }
  return FillValues(key, buffer, count);
}

// Decides whether a user may launch jobs: listed by name, or through a group. The result tells
// whether the question could be answered, *allowed is the answer. It starts as 0, so a failed
// group query leaves the user refused.
extern "C" int TavCheckDMUser(const char* user, int* allowed) {
  if (Empty(user) || allowed == nullptr) return 0;
  *allowed = 0;
  int listed = 0;
  if (TavIsDMUser(0, user, &listed) == 1 && listed) {
    *allowed = 1;
    return 1;
  }
  // The group query works in UTF-16 while the launch list is keyed by CP932 names. The user's name
  // is therefore converted on the way in and each group's on the way back, both held to 40 bytes.
  std::u16string wide = Utf16FromCp932(CutToBytes(user, 40));
  void* buffer = nullptr;
  std::uint32_t n = 0;
  if (TvusrDMGetUserGroup(wide.c_str(), &buffer, &n) != 1) return 0;
  auto* entries = static_cast<TVUSR_GROUP_INFO_0*>(buffer);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string group(CutToBytes(Cp932FromUtf16(entries[i].name), 40));
    if (TavIsDMUser(1, group.c_str(), &listed) == 1 && listed) {
      *allowed = 1;
      break;
    }
  }
  std::free(buffer);
  return 1;
}

// ---------------------------------------------------------------- older build

extern "C" int TavSetSecurity(const char* server, const char* name, void* /*reserved*/, std::uint32_t rights) {
  if (Empty(server) || Empty(name)) return 0;
  RegKey hklm;
  if (LocalMachine(&hklm) != ERROR_SUCCESS) return 0;
  GrantRights(hklm, false, false, "", Unslashed(server), name, rights, Slashed(server));
  WriteAuditEvent(&hklm, kAuditSuccess, 0x20021004u, Slashed(server), false, name, nullptr, true);
  return 0;
}

// The caller must provide 41 bytes for name, 40 and the closing zero, and 256 for error_text.
// Either pointer may be null.
extern "C" int TavGetUserName(char* name, char* error_text) {
  std::string me = CallingAccount();
  if (me.empty()) {
    if (error_text != nullptr) {
      std::snprintf(error_text, 256, "GetUserName():サポートタイプフラグに失敗しました。: %d", 1332);
    }
    return -1;
  }
  if (name != nullptr) CopyCut(name, 41, me);
  return 0;
}

// The queue's machines lie in one registry value as slots of 17 bytes, a name of up to 16 and at
// least one zero, with their number in a second value. The result is 0 when the machine was added
// or already there, -1 for bad arguments or data, and the registry's error when the queue's key
// cannot be opened.
extern "C" int AddMachineToQueue(const char* queue, const char* machine) {
  if (Empty(queue) || Empty(machine) || !GoodKeyName(queue)) return -1;
  RegKey key;
  DWORD err =
      key.Open(RegRoot::LocalMachine, std::string("SOFTWARE\\Halvik\\ORTV\\JOBQUEUE\\") + queue, KEY_ALL_ACCESS);
  if (err != ERROR_SUCCESS) return static_cast<int>(err);
  DWORD count = 0;
  std::string slots;
  DWORD type = 0;
  if (key.GetDword("MachineCount", &count) != ERROR_SUCCESS ||
      key.QueryValue("MachineName", &type, &slots) != ERROR_SUCCESS) {
    return -1;
  }
  // A count beyond the slots the value holds is refused, not read past.
  if (count > slots.size() / 17) return -1;
  std::string name = UpperAscii(CutToBytes(machine, 16));
  for (DWORD i = 0; i < count; ++i) {
    // The comparison ends at the slot's first zero, or after 17 bytes if it has none, so it cannot
    // run into the next slot.
    if (EqualsNoCase(std::string_view(slots.data() + 17 * i, ::strnlen(slots.data() + 17 * i, 17)), name)) return 0;
  }
  // Whatever follows the counted slots is dropped, so that the new one starts at a multiple of 17:
  // with two machines 34 bytes are kept and 51 written.
  std::string data = slots.substr(0, 17 * count);
  std::string slot(17, '\0');
  std::memcpy(slot.data(), name.data(), name.size());
  data += slot;
  // The names are written before the count. If the second write fails, the old count still
  // describes the slots it covers.
  if (key.SetValue("MachineName", REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size())) != ERROR_SUCCESS ||
      key.SetDword("MachineCount", count + 1) != ERROR_SUCCESS) {
    return -1;
  }
  return 0;
}

namespace {

// Copies a key with its values and then, by recursion, its subkeys. A subkey at any depth whose
// name equals old_name, without regard to case, is created as new_name; value names and data are
// not changed. An overlong name or value stops the copy, and what was written by then stays.
bool CopyTree(const RegKey& from, const RegKey& to_parent, const std::string& to_name, const std::string& old_name,
              const std::string& new_name) {
  RegKey to;
  if (to.Create(to_parent, to_name) != ERROR_SUCCESS) return false;
  for (DWORD i = 0;; ++i) {
    std::string name, data;
    DWORD type = 0;
    DWORD err = from.EnumValue(i, &name, &type, &data);
    if (err == ERROR_NO_MORE_ITEMS) break;
    if (err != ERROR_SUCCESS || name.size() > 256 || data.size() > 257) return false;
    if (to.SetValue(name, type, data.data(), static_cast<DWORD>(data.size())) != ERROR_SUCCESS) return false;
  }
  for (DWORD i = 0;; ++i) {
    std::string sub;
    DWORD err = from.EnumKey(i, &sub);
    if (err == ERROR_NO_MORE_ITEMS) break;
    if (err != ERROR_SUCCESS) return false;
    RegKey child;
    if (child.Open(from, sub, KEY_READ) != ERROR_SUCCESS) return false;
    std::string target = EqualsNoCase(sub, old_name) ? new_name : sub;
    if (!CopyTree(child, to, target, old_name, new_name)) return false;
  }
  return true;
}

}  // namespace

// Moves a tree of the local machine's registry by copying and deleting. The destination's own name
// is used as given; old_name and new_name apply to the keys below it. The source is deleted only
// after a complete copy and once its handle is closed, so a failed copy does not lose it.
extern "C" int TavRegKeyNameChange(const char* source, const char* destination, const char* old_name,
                                   const char* new_name) {
  if (Empty(source) || Empty(destination) || old_name == nullptr || new_name == nullptr) return -1;
  RegKey hklm, from;
  if (LocalMachine(&hklm) != ERROR_SUCCESS || from.Open(hklm, source, KEY_READ) != ERROR_SUCCESS) return -1;
  if (!CopyTree(from, hklm, destination, old_name, new_name)) return -1;
  from.Close();
  return hklm.DeleteTree(source) == ERROR_SUCCESS ? 0 : -1;
}

// The result is 1 for success and 0 for failure, while TavRegKeyNameChange above returns 0 and -1.
extern "C" int TavCreateRegKey(const char* path) {
  if (Empty(path)) return 0;
  RegKey key;
  return key.Create(RegRoot::LocalMachine, path) == ERROR_SUCCESS ? 1 : 0;
}
