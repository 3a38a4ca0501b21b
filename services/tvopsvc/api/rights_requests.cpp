/*
 * Handles requests that read or change user rights, queue rights, menu settings, the audit switch
 * and the list of users allowed to start the job daemon. A handler reads and checks the body,
 * tests the caller's rights, calls the security or user library, and answers with a code or a
 * streamed list. Handlers that change rights or daemon users, and the cache refresh, write their
 * audit entry before the permission test, so refused attempts are recorded too. Rights and daemon
 * users live behind the security library, while menu settings are written straight to the
 * registry. One RightsRequests object, shared by the installed handlers, carries the audit hook,
 * machine name and product key.
 */
#include "services/tvopsvc/api/rights_requests.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/api_userinfo.h"
#include "libs/tvsec/tvsec.h"
#include "libs/tvusers/tvusers.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/registry.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;
namespace tverr = common::tverr;
using common::tagTAV_USERDATA;
using handler::Answer;
using handler::HasUse;
using handler::IsAdministrator;
using handler::ReadBody;
using handler::TakeBody;
using handler::User;

using platform::BYTE;

namespace {

// Bits of the What field, which can be combined, so one request may change rights and menu
// settings together.
constexpr DWORD kWantRights = common::kUserInfoServerRights;
constexpr DWORD kWantQueue = common::kUserInfoQueueRight;
constexpr DWORD kWantMenuFile = common::kUserInfoMenuFile;
constexpr DWORD kWantMenuEnv = common::kUserInfoMenuEnv;
// Not a change in itself: it tells that the name in the request is a group.
constexpr DWORD kIsGroup = common::kUserInfoGroup;

// DELUSERINFO body, 84 bytes.
struct DelUserInfoRequest {
  // Taken from the body as raw bytes, so the layout must stay 4 + 4 + 16 + 41 + 19 = 84 without
  // padding.
  DWORD What;
  DWORD Rights;
  char ServerName[16];
  char Name[41];
  char QueueName[19];
};
static_assert(sizeof(DelUserInfoRequest) == 84);

using EnumSecurityRequest = common::TvapiEnumSecurityRequest;

// ADDDMUSER and DELDMUSER body, 64 bytes.
struct DmUserRequest {
  DWORD Kind;  // 0 user, 1 group
  // Keeps Name at byte 20, where the protocol has it.
  BYTE Unused[16];
  char Name[44];
};
static_assert(sizeof(DmUserRequest) == 64);

// CHECKDMUSER body, 48 bytes.
struct CheckDmUserRequest {
  char Name[44];
  // Filled in by CheckDmUser, which sends the same record back as its answer.
  DWORD Result;
};
static_assert(sizeof(CheckDmUserRequest) == 48);

// Audit texts for one right. The order of the table decides, not the size of the bit: rights 0x404
// are logged under 0x04, because that row comes before 0x400.
struct RightsText {
  DWORD bit;
  const char* grant;
  const char* revoke;
};
// The first bit of the rights word that is set names the change.
constexpr RightsText kRightsTexts[] = {
    {0x100, "セキュリティ設定権限設定", "セキュリティ設定権限解除"},
    {0x40, "他ユーザ監視権限設定", "他ユーザ監視権限解除"},
    {0x10, "メニュー作成/更新権限設定", "メニュー作成/更新権限解除"},
    {0x04, "スケジュール使用権限設定", "スケジュール使用権限解除"},
    {0x400, "TavoWatch業務投入権限設定", "TavoWatch業務投入権限解除"},
};

class RightsRequests {
 public:
  explicit RightsRequests(RightsRequestsCore core) : c_(std::move(core)) {}

  void SetUserInfo(TvapiManagerEx& m, TvapiSessionSock& s);
  void DelUserInfo(TvapiManagerEx& m, TvapiSessionSock& s);
  void EnumUser(TvapiManagerEx& m, TvapiSessionSock& s, bool groups);
  void EnumSecurity(TvapiManagerEx& m, TvapiSessionSock& s);
  void GetAudit(TvapiManagerEx& m, TvapiSessionSock& s);
  void SetAudit(TvapiManagerEx& m, TvapiSessionSock& s);
  void EnumDmUser(TvapiManagerEx& m, TvapiSessionSock& s);
  void ChangeDmUser(TvapiManagerEx& m, TvapiSessionSock& s, bool add);
  void CheckDmUser(TvapiManagerEx& m, TvapiSessionSock& s);
  void RefreshCaches(TvapiManagerEx& m, TvapiSessionSock& s);

 private:
  // Records the session's user as the one acting. Without an audit hook it does nothing, and the
  // request goes on as usual.
  void Audit(const TvapiSessionSock& s, const std::string& target, const std::string& action,
             const std::string& option) const {
    if (c_.audit) c_.audit(User(s), target, action, option);
  }
  // The rights entry of a change of rights (bit 0) or of a queue right.
  void AuditRights(const TvapiSessionSock& s, DWORD what, DWORD rights, const std::string& name,
                   const std::string& queue, bool grant) const;
  // The name must not be empty, or the path would point at the parent key of everyone's settings;
  // the menu tests in SetUserInfo and DelUserInfo refuse an empty name beforehand.
  std::string MenuKey(const std::string& name) const { return c_.product_key + "\\TAVOPANEL\\" + name; }

  RightsRequestsCore c_;
};

// Writes at most one entry for a request. A change of server rights is described first, and a
// queue change is described only when no server rights are asked for.
void RightsRequests::AuditRights(const TvapiSessionSock& s, DWORD what, DWORD rights, const std::string& name,
                                 const std::string& queue, bool grant) const {
  if (what & kWantRights) {
    for (const RightsText& t : kRightsTexts)
      if (rights & t.bit) return Audit(s, "", grant ? t.grant : t.revoke, name);
    // Reached when no table row matched. Both low bits are needed for the usage text: rights 0x3
    // use it, while 0x1 alone falls through to the general text with "1" as its target.
    if ((rights & 0x3) == 0x3) return Audit(s, "", grant ? "TAVO利用権限設定" : "TAVO利用権限解除", name);
    return Audit(s, std::to_string(rights),
                 grant ? "TAVOセキュリティ設定（その他）" : "TAVOセキュリティ設定解除（その他）", name);
  }
  // Here the queue is the target, and the user or group name is put between the brackets of the
  // option.
  if (what & kWantQueue)
    Audit(s, queue, "ジョブキュー設定",
          std::string(grant ? "ユーザ(グループ)追加(" : "ユーザ(グループ)削除(") + name + ")");
}

// The service account and the administrators of this machine (root,
// members of tavoadm). The Control right alone does not make one.
bool IsMachineAdministrator(const TvapiSessionSock& s) {
  // The service account is accepted without a lookup. For anyone else a failed lookup counts as
  // not being an administrator.
  if (s.acts_as_service_account()) return true;
  platform::NetUser info;
  return platform::NetUserGetInfo("", User(s), &info) == 0 && info.administrator;
}

// Who may change the menu settings of a name: its own user, or an
// administrator of this machine for any user or group. The menu file is
// what a user's business menu opens at start, so a holder of the Control
// right (which changes rights, not other users' settings) does not set it
// for anyone but itself.
bool MayChangeMenu(const TvapiSessionSock& s, bool group, const std::string& name) {
  if (IsMachineAdministrator(s)) return true;
  // A group is refused here even if it bears the caller's own name. User names are compared
  // without regard to case.
  return !group && platform::EqualsNoCase(name, User(s));
}

// Who may hand out any right: an administrator of this machine. Any other
// holder of the Control right hands out only rights it holds itself, to
// others as to itself, as the rights command decides for its callers.
bool MayGrantAnyRight(const TvapiSessionSock& s) { return IsMachineAdministrator(s); }

// Checks every part of the request before changing anything, so a refused menu change also holds
// back the rights change sent with it. The changes themselves run one after another, rights first,
// and an earlier one is not undone when a later one fails.
void RightsRequests::SetUserInfo(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  tagTAV_USERDATA rec;
  // These fields are used as text below, so each must hold its terminating zero.
  if (!TakeBody(s, &rec) || !common::FieldTerminated(rec.ServerName) || !common::FieldTerminated(rec.Name) ||
      !common::FieldTerminated(rec.QueueName) || !common::FieldTerminated(rec.MenuFile))
    return Answer(s, tverr::kParameter);
  const std::string name(common::FieldText(rec.Name));
  const std::string queue(common::FieldText(rec.QueueName));
  const bool group = (rec.What & kIsGroup) != 0;
  const bool rights_change = (rec.What & (kWantRights | kWantQueue)) != 0;
  const bool menu_change = (rec.What & (kWantMenuFile | kWantMenuEnv)) != 0;
  // Comes before the permission tests on purpose of order: the entry exists whether or not the
  // change is then allowed.
  AuditRights(s, rec.What, rec.Rights, name, queue, true);
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  if (rights_change && !IsAdministrator(s)) {
    m.Log("[SETUSERINFO] refused: rights of " + name + " changed by " + User(s));
    return Answer(s, tverr::kNoUseRight);
  }
  // Picks out the rights asked for that the caller lacks: asking for 0x6 while holding 0x3 leaves
  // 0x4, which only an administrator of this machine may hand out.
  if (rights_change && (rec.Rights & ~s.rights) != 0 && !MayGrantAnyRight(s)) {
    m.Log("[SETUSERINFO] refused: rights " + std::to_string(rec.Rights) + " for " + name + " beyond the rights " +
          std::to_string(s.rights) + " of " + User(s));
    return Answer(s, tverr::kNoUseRight);
  }
  // An empty name would address the key that holds all users' menu settings.
  if (menu_change && (name.empty() || !MayChangeMenu(s, group, name))) {
    m.Log("[SETUSERINFO] refused: menu settings of " + name + " changed by " + User(s));
    return Answer(s, tverr::kNoUseRight);
  }
  if (rights_change) {
    DWORD rights = rec.Rights;
    // Operation 1 sets rights and 2 removes them, as in DelUserInfo.
    int operation = 1;
    // A queue right of 0 means withdrawal, so the call becomes a removal of right 0x2 on that
    // queue instead of a grant of nothing.
    if ((rec.What & kWantQueue) && rights == 0) {
      rights = 0x2;
      operation = 2;
    }
    const std::string server = m.options().session.configured_server;
    const std::string domain(common::FieldText(rec.ServerName));
    // A null queue name addresses the rights on the server itself, a given one the rights on that
    // queue. The library reports success as 1, and its actual code goes only to the log.
    int r = TavControlSecurity(server.c_str(), domain.c_str(), group ? 1 : 0, name.c_str(),
                               (rec.What & kWantQueue) ? queue.c_str() : nullptr, rights, operation);
    if (r != 1) {
      m.Log("[SETUSERINFO] rights of " + name + " not changed: " + std::to_string(r));
      return Answer(s, tverr::kRightsCheckFailed);
    }
  }
  if (menu_change) {
    platform::RegKey key;
    // Creates the key if need be, so a user's first menu setting needs no preparation.
    DWORD e = key.Create(platform::RegRoot::LocalMachine, MenuKey(name));
    if (e != 0) return Answer(s, e);
    if (rec.What & kWantMenuFile) {
      // Stays empty when there is no earlier value, so setting a first file name counts as a
      // change and is audited.
      std::string old;
      (void)key.GetString("TpnFileName", &old);
      std::string now(common::FieldText(rec.MenuFile));
      // Compared without regard to case: changing "Menu.tpn" to "MENU.TPN" writes no audit entry,
      // though the new spelling is still stored.
      if (!platform::EqualsNoCase(old, now)) Audit(s, now, "ユーザ情報設定（メニュー）", old);
      if ((e = key.SetString("TpnFileName", now)) != 0) return Answer(s, e);
    }
    if (rec.What & kWantMenuEnv) {
      // Stored as one binary block of the field's full size, whatever part of it the client
      // filled.
      e = key.SetValue("TavoPanelEnvData", platform::REG_BINARY, rec.MenuEnv, sizeof rec.MenuEnv);
      if (e != 0) return Answer(s, e);
    }
  }
  Answer(s, 0);
}

// The counterpart of SetUserInfo, with the same What bits in a shorter body. Permission for the
// rights and the menu parts is settled before either is touched.
void RightsRequests::DelUserInfo(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  DelUserInfoRequest req;
  if (!TakeBody(s, &req) || !common::FieldTerminated(req.ServerName) || !common::FieldTerminated(req.Name) ||
      !common::FieldTerminated(req.QueueName))
    return Answer(s, tverr::kParameter);
  const std::string name(common::FieldText(req.Name));
  const std::string queue(common::FieldText(req.QueueName));
  const bool group = (req.What & kIsGroup) != 0;
  const bool rights_change = (req.What & (kWantRights | kWantQueue)) != 0;
  const bool menu_change = (req.What & (kWantMenuFile | kWantMenuEnv)) != 0;
  AuditRights(s, req.What, req.Rights, name, queue, false);
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  if (rights_change && !IsAdministrator(s)) return Answer(s, tverr::kNoUseRight);
  // With an empty name the DeleteTree below would be aimed at the shared parent key instead of one
  // user's settings.
  if (menu_change && (name.empty() || !MayChangeMenu(s, group, name))) return Answer(s, tverr::kNoUseRight);
  DWORD e = 0;
  const std::string server = m.options().session.configured_server;
  const std::string domain(common::FieldText(req.ServerName));
  if (req.What & kWantRights) {
    // The null queue name limits this removal to the server rights; queue rights have their own
    // call below.
    int r = TavControlSecurity(server.c_str(), domain.c_str(), group ? 1 : 0, name.c_str(), nullptr, req.Rights, 2);
    e = r == 1 ? 0 : tverr::kRightsCheckFailed;
  }
  if (req.What & kWantQueue) {
    int r =
        TavControlSecurity(server.c_str(), domain.c_str(), group ? 1 : 0, name.c_str(), queue.c_str(), req.Rights, 2);
    e = r == 1 ? 0 : tverr::kRightsCheckFailed;
  }
  if (menu_change) {
    platform::RegKey root;
    // Opened, not created: if no menu settings exist at all, the removal fails with
    // kMenuKeyFailed.
    bool ok = root.Open(platform::RegRoot::LocalMachine, c_.product_key + "\\TAVOPANEL", platform::KEY_ALL_ACCESS) == 0;
    // Asking for both settings removes the name's whole key with anything below it. Asking for one
    // removes just that value and leaves the key.
    if (ok && (req.What & kWantMenuFile) && (req.What & kWantMenuEnv)) {
      ok = root.DeleteTree(name) == 0;
    } else if (ok) {
      platform::RegKey key;
      ok = key.Open(root, name, platform::KEY_ALL_ACCESS) == 0 &&
           key.DeleteValue((req.What & kWantMenuFile) ? "TpnFileName" : "TavoPanelEnvData") == 0;
    }
    if (!ok) e = tverr::kMenuKeyFailed;
  }
  Answer(s, e);
}

// Streams the cached users or groups. The cache may be read only between the start and end calls,
// so the records are sent straight from it and access is released last.
void RightsRequests::EnumUser(TvapiManagerEx&, TvapiSessionSock& s, bool groups) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  TVUSR_CACHE_ACCESS* cache = groups ? TvusrStartAccessGroupInfo() : TvusrStartAccessUserInfo();
  // Must run on each way out after a successful start. When the start returned null there is
  // nothing to end.
  auto end = [groups] { groups ? TvusrEndAccessGroupInfo() : TvusrEndAccessUserInfo(); };
  if (cache == nullptr) return Answer(s, groups ? tverr::kNoGroupCache : tverr::kNoUserCache);
  s.SetResponse(0, 0);
  if (s.ReturnResponseHeader() != 0) return end();
  // Distance between cached records: a group is a 41-byte name, a user a 41-byte name and a
  // 101-byte full name, 142 together.
  const std::size_t record = groups ? 41 : 142;
  // A missing table or a negative count is sent as an empty list, not as an error.
  int count = (cache->records != nullptr && cache->count > 0) ? cache->count : 0;
  handler::Chunker out(s, common::kTvapiDataBufferSize);
  out.AppendU32(static_cast<DWORD>(count));
  for (int i = 0; i < count && !out.failed(); ++i) {
    const char* r = cache->records + record * static_cast<std::size_t>(i);
    // The length is limited to the field, so a name that fills it without a zero does not run into
    // the next field.
    std::string name(r, strnlen(r, 41));
    std::string full = groups ? "" : std::string(r + 41, strnlen(r + 41, 101));
    // Bytes for one entry, each text with its length and closing zero. The group "ops" needs 4 + 3
    // + 1 = 8; the user "ann" with full name "Ann Lee" needs 8 + 4 + 7 + 1 = 20.
    std::size_t need = 4 + name.size() + 1 + (groups ? 0 : 4 + full.size() + 1);
    // Room for the whole entry is asked for before its first part is added. Leaving by break and
    // not by return lets the cache access be ended below.
    if (!out.Reserve(need)) break;
    out.AppendU32(static_cast<DWORD>(name.size() + 1));
    out.Append(name.c_str(), name.size() + 1);
    if (!groups) {
      out.AppendU32(static_cast<DWORD>(full.size() + 1));
      out.Append(full.c_str(), full.size() + 1);
    }
  }
  out.Flush();
  end();
}

// Lists who holds rights on the server or a queue. The library is asked twice, first with no
// buffer to learn the count and then to fill a buffer of that size.
void RightsRequests::EnumSecurity(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  EnumSecurityRequest req;
  if (!TakeBody(s, &req) || !common::FieldTerminated(req.QueueName) || !common::FieldTerminated(req.ServerName))
    return Answer(s, tverr::kParameter);
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  const std::string server = m.options().session.configured_server;
  const std::string domain(common::FieldText(req.ServerName));
  const std::string queue(common::FieldText(req.QueueName));
  std::uint32_t count = 0;
  if (TavSecurityEnum(server.c_str(), domain.c_str(), req.Kind != 0 ? 1 : 0, req.Group != 0 ? 1 : 0, queue.c_str(),
                      nullptr, &count) != 1)
    return Answer(s, tverr::kRightsCheckFailed);
  std::vector<tagTAV_SECURITYVALUE> entries(count);
  // Skipped for an empty list, which goes out as a count of 0.
  if (count != 0 && TavSecurityEnum(server.c_str(), domain.c_str(), req.Kind != 0 ? 1 : 0, req.Group != 0 ? 1 : 0,
                                    queue.c_str(), entries.data(), &count) != 1)
    return Answer(s, tverr::kRightsCheckFailed);
  // The second call may report a different count. If 5 entries were made room for, a report of 3
  // keeps 3 and a report of 7 keeps 5, so nothing unfilled or outside the buffer is sent.
  entries.resize(std::min<std::size_t>(count, entries.size()));
  s.SetResponse(0, 0);
  if (s.ReturnResponseHeader() != 0) return;
  handler::Chunker out(s, common::kTvapiDataBufferSize);
  out.AppendU32(static_cast<DWORD>(entries.size()));
  for (const tagTAV_SECURITYVALUE& v : entries) {
    std::string name(v.name, strnlen(v.name, sizeof v.name));
    // Each entry is the rights value, the name length and the name with its zero, so "ops" takes 8
    // + 3 + 1 = 12 bytes.
    if (!out.Reserve(8 + name.size() + 1)) return;
    out.AppendU32(v.value);
    out.AppendU32(static_cast<DWORD>(name.size() + 1));
    out.Append(name.c_str(), name.size() + 1);
  }
  out.Flush();
}

void RightsRequests::GetAudit(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // The library answers 0 with the switch set to 0 when auditing is off,
  // and 0 with the switch untouched when the store cannot be read.
  int on = -1;
  int r = TavGetSuccessAudit(c_.machine_name.c_str(), &on);
  // The start value -1 tells the two cases apart: result 0 with the switch at 0 means auditing is
  // off and is answered as 0, while result 0 with -1 left in place is a failure.
  if (r != 1 && on != 0) return Answer(s, tverr::kNoMemory);
  DWORD v = r == 1 ? 1 : 0;
  std::memcpy(s.data, &v, 4);
  Answer(s, 0, 4);
}

void RightsRequests::SetAudit(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  // The body is a single DWORD, the wanted state of the switch.
  DWORD on = 0;
  if (!TakeBody(s, &on)) return Answer(s, tverr::kParameter);
  if (!HasUse(s)) return Answer(s, tverr::kNoMemory);
  if (!IsAdministrator(s)) {
    m.Log("[SETAUDIT] refused: audit switch changed by " + User(s));
    return Answer(s, tverr::kNoUseRight);
  }
  // Values other than 0 and 1 leave the switch as it is.
  if (on > 1) return Answer(s, 0);
  // This call signals failure with 0, so the test differs from the comparisons with 1 used for the
  // other library calls.
  if (TavSetSuccessAudit(c_.machine_name.c_str(), static_cast<int>(on)) == 0) return Answer(s, tverr::kNoMemory);
  Answer(s, 0);
}

// Same two-step listing as EnumSecurity, for the users or groups that may start the job daemon.
// The body is a single DWORD, 0 for users and 1 for groups.
void RightsRequests::EnumDmUser(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  DWORD kind = 0;
  if (!TakeBody(s, &kind)) return Answer(s, tverr::kParameter);
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // Refused before the library sees it, as only the two kinds exist.
  if (kind > 1) return Answer(s, tverr::kRightsCheckFailed);
  std::uint32_t count = 0;
  if (TavDMUserEnum(static_cast<int>(kind), nullptr, &count) != 1) return Answer(s, tverr::kRightsCheckFailed);
  std::vector<tagTAV_SECURITYVALUE> entries(count);
  if (count != 0 && TavDMUserEnum(static_cast<int>(kind), entries.data(), &count) != 1)
    return Answer(s, tverr::kRightsCheckFailed);
  // Guards against the list growing or shrinking between the two calls.
  entries.resize(std::min<std::size_t>(count, entries.size()));
  s.SetResponse(0, 0);
  if (s.ReturnResponseHeader() != 0) return;
  handler::Chunker out(s, common::kTvapiDataBufferSize);
  out.AppendU32(static_cast<DWORD>(entries.size()));
  for (const tagTAV_SECURITYVALUE& v : entries) {
    std::string name(v.name, strnlen(v.name, 41));
    if (!out.Reserve(8 + name.size() + 1)) return;
    out.AppendU32(v.value);
    out.AppendU32(static_cast<DWORD>(name.size() + 1));
    out.Append(name.c_str(), name.size() + 1);
  }
  out.Flush();
}

// Serves both adding and removing; the flag picks the audit text, the log prefix and the library
// operation.
void RightsRequests::ChangeDmUser(TvapiManagerEx& m, TvapiSessionSock& s, bool add) {
  if (!ReadBody(s)) return;
  DmUserRequest req;
  if (!TakeBody(s, &req) || !common::FieldTerminated(req.Name)) return Answer(s, tverr::kParameter);
  const std::string name(common::FieldText(req.Name));
  Audit(s, "", "DM環境設定",
        std::string(add ? "DMを起動するユーザ(グループ)追加(" : "DMを起動するユーザ(グループ)削除(") + name + ")");
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // Who may start the job daemon is an administrator's choice.
  if (!IsAdministrator(s)) {
    m.Log(std::string(add ? "[ADDDMUSER]" : "[DELDMUSER]") + " refused: " + name + " by " + User(s));
    return Answer(s, tverr::kNoUseRight);
  }
  if (req.Kind > 1) return Answer(s, tverr::kRightsCheckFailed);
  // Operation 1 adds the name and 2 removes it, matching the codes used for rights.
  int r = TavSetDMUser(static_cast<int>(req.Kind), name.c_str(), add ? 1 : 2);
  Answer(s, r == 1 ? 0 : tverr::kRightsCheckFailed);
}

void RightsRequests::CheckDmUser(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  CheckDmUserRequest req;
  if (!TakeBody(s, &req) || !common::FieldTerminated(req.Name)) return Answer(s, tverr::kParameter);
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  const std::string name(common::FieldText(req.Name));
  // One's own launch permission, or anyone's for an administrator.
  if (!IsAdministrator(s) && !platform::EqualsNoCase(name, User(s))) {
    m.Log("[CHECKDMUSER] refused: " + name + " asked by " + User(s));
    return Answer(s, tverr::kRightsCheckFailed);
  }
  int allowed = 0;
  // A check that cannot be made is a failure, never an empty success.
  if (TavCheckDMUser(name.c_str(), &allowed) != 1) return Answer(s, tverr::kRightsCheckFailed);
  // Reduced to 0 or 1, whatever non-zero value the library gave, before the record goes back with
  // the name unchanged.
  req.Result = allowed ? 1 : 0;
  handler::AnswerRecord(s, req);
}

void RightsRequests::RefreshCaches(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  Audit(s, "", "Tvusrキャッシュのリフレッシュ", "");
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // Both caches are refreshed even if the first one fails. A group failure takes precedence in the
  // answer: user 3 and group 5 give 5, user 3 and group 0 give 3.
  int u = TvusrRefreshUserCache();
  int g = TvusrRefreshGroupCache();
  Answer(s, static_cast<DWORD>(g != 0 ? g : u));
}

}  // namespace

void InstallRightsRequestHandlers(TvapiManagerEx& manager, RightsRequestsCore core) {
  // Each lambda below keeps a share of the object, so it lives as long as any handler that uses
  // it.
  auto r = std::make_shared<RightsRequests>(std::move(core));
  using H = TvapiManagerEx::Handler;
  auto on = [&](DWORD id, H h) { manager.SetHandler(id, std::move(h)); };
  on(tvapi::SETUSERINFO, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->SetUserInfo(m, s); });
  on(tvapi::DELUSERINFO, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->DelUserInfo(m, s); });
  // Users and groups share one method; the flag selects the cache, the record size and whether
  // full names are sent.
  on(tvapi::ENUMUSER, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->EnumUser(m, s, false); });
  on(tvapi::ENUMGROUP, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->EnumUser(m, s, true); });
  on(tvapi::ENUMSECURITY, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->EnumSecurity(m, s); });
  on(tvapi::GETAUDIT, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->GetAudit(m, s); });
  on(tvapi::SETAUDIT, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->SetAudit(m, s); });
  on(tvapi::ENUMDMUSER, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->EnumDmUser(m, s); });
  on(tvapi::ADDDMUSER, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->ChangeDmUser(m, s, true); });
  on(tvapi::DELDMUSER, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->ChangeDmUser(m, s, false); });
  on(tvapi::CHECKDMUSER, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->CheckDmUser(m, s); });
  on(tvapi::REFRESHTVUSR, [r](TvapiManagerEx& m, TvapiSessionSock& s) { r->RefreshCaches(m, s); });
}

}  // namespace opsvc::api
