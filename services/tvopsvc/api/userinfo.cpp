/*
 * Answers GETUSERINFO in one pass: the body is read and checked, the name settled, the caller's
 * right to ask decided, and then rights and menu settings are gathered into one zeroed record. A
 * refusal at any step ends the request, so a half-filled record is not sent. The What bits tell
 * the client which parts of the answer hold something. InstallUserInfoHandlers binds this work to
 * the manager and must leave the lookup alive as long as the handler.
 */
#include "services/tvopsvc/api/userinfo.h"

#include <cstring>
#include <memory>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/api_userinfo.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;

namespace {

// The business-menu settings of a user or group (TpnFileName,
// TavoPanelEnvData under <product key>\TAVOPANEL\<name>) into the answer.
// A missing key or value is no error: its bit stays clear. 0 or the
// registry's error.
DWORD ReadMenuSettings(const std::string& product_key, const std::string& name, DWORD wanted,
                       common::tagTAV_USERDATA* answer) {
  platform::RegKey key;
  DWORD e = key.Open(platform::RegRoot::LocalMachine, product_key + "\\" + common::kRegPanel + "\\" + name);
  if (e == platform::ERROR_FILE_NOT_FOUND) return 0;
  if (e != 0) return e;
  if (wanted & common::kUserInfoMenuFile) {
    DWORD type = 0;
    std::string data;
    e = key.QueryValue("TpnFileName", &type, &data);
    if (e == 0) {
      // The empty test must stand before back(), which is undefined on an empty string. The stored
      // bytes have to include the terminator, since they are copied as they are.
      if ((type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) || data.empty() || data.back() != '\0')
        return platform::ERROR_INVALID_DATA;
      // The limit counts the terminator: 256 characters fit, 257 are refused before the copy.
      if (data.size() > 257) return platform::ERROR_MORE_DATA;
      std::memcpy(answer->MenuFile, data.data(), data.size());
      answer->What |= common::kUserInfoMenuFile;
    } else if (e != platform::ERROR_FILE_NOT_FOUND) {
      return e;
    }
  }
  if (wanted & common::kUserInfoMenuEnv) {
    DWORD type = 0;
    DWORD size = sizeof answer->MenuEnv;
    e = key.QueryValue("TavoPanelEnvData", &type, answer->MenuEnv, &size);
    if (e == 0) {
      answer->What |= common::kUserInfoMenuEnv;
    } else if (e != platform::ERROR_FILE_NOT_FOUND) {
      // A failed read may have left bytes in the slot.
      std::memset(answer->MenuEnv, 0, sizeof answer->MenuEnv);
      return e;
    }
  }
  return 0;
}

void HandleGetUserInfo(TvapiManagerEx& m, TvapiSessionSock& s, RightsLookup* lookup, const std::string& product_key) {
  // The body is taken before any refusal, so that its bytes do not stand in front of the next
  // request on the connection.
  if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
  if ((s.rights & common::kRightUse) == 0) return TvapiManagerEx::Refuse(s, common::tverr::kNoUseRight);
  common::TvapiGetUserInfoRequest req;
  // Only a short body is refused; bytes beyond the record are ignored.
  if (s.request.DataSize < sizeof req) return TvapiManagerEx::Refuse(s, common::tverr::kParameter);
  std::memcpy(&req, s.data, sizeof req);
  if (!common::FieldTerminated(req.ServerName) || !common::FieldTerminated(req.Name) ||
      !common::FieldTerminated(req.QueueName))
    return TvapiManagerEx::Refuse(s, common::tverr::kParameter);
  // A group name stays as sent, even when empty, and never counts as the caller's own.
  const bool group = (req.Wanted & common::kUserInfoGroup) != 0;
  std::string name(common::FieldText(req.Name));
  std::string me(common::FieldText(s.user_name));
  // The caller's own name is asked as the session spells it.
  if (!group && (name.empty() || platform::EqualsNoCase(name, me))) name = me;
  // Whose rights may be read: one's own, or anyone's for the service
  // account and holders of the Control right.
  if (!s.acts_as_service_account() && (s.rights & kRightControl) == 0 && (group || !platform::EqualsNoCase(name, me))) {
    m.Log("[GETUSERINFO] refused: rights of " + std::string(group ? "group " : "user ") + name + " asked by " + me);
    return TvapiManagerEx::Refuse(s, common::tverr::kRightsCheckFailed);
  }
  common::tagTAV_USERDATA answer{};
  if (req.Wanted & (common::kUserInfoServerRights | common::kUserInfoQueueRight)) {
    std::string server(common::FieldText(req.ServerName));
    if (server.empty() || server == ".") server = m.options().session.configured_server;
    std::string queue(common::FieldText(req.QueueName));
    bool on_queue = (req.Wanted & common::kUserInfoQueueRight) != 0;
    DWORD rights = 0;
    // One lookup serves both bits: with the queue bit set it asks for the queue, even if the
    // server's rights were wanted too.
    int r = lookup->Check(server, group, name, on_queue ? queue.c_str() : nullptr, &rights);
    if (r != 1) {
      m.Log("[GETUSERINFO] wanted " + std::to_string(req.Wanted) + " name " + name + " queue " + queue + " server " +
            server + " result " + std::to_string(r));
      // The client gets one error for every failed lookup; the lookup's own result is only in the
      // log.
      return TvapiManagerEx::Refuse(s, common::tverr::kRightsCheckFailed);
    }
    // A queue's rights are reported under the server bit as well: wanted 2 on a queue with right
    // 0x2 gives What 1, Rights 0x2.
    answer.What |= common::kUserInfoServerRights;
    answer.Rights = rights;
  }
  if (req.Wanted & (common::kUserInfoMenuFile | common::kUserInfoMenuEnv)) {
    DWORD e = ReadMenuSettings(product_key, name, req.Wanted, &answer);
    if (e != 0) {
      m.Log("[GETUSERINFO] error " + std::to_string(e) + " wanted " + std::to_string(req.Wanted) + " name " + name +
            " menu settings not read");
      // Unlike a failed rights check, the registry's error goes to the client as it is.
      return TvapiManagerEx::Refuse(s, e);
    }
  }
  // s.data held the request until here; clearing it keeps those bytes out of the response buffer.
  std::memset(s.data, 0, sizeof s.data);
  std::memcpy(s.data, &answer, common::kUserInfoAnswerSize);
  s.SetResponse(0, common::kUserInfoAnswerSize);
  s.ReturnResponse();
}

}  // namespace

int SourceRightsLookup::Check(const std::string& server, bool is_group, const std::string& name, const char* queue,
                              DWORD* rights) {
  // Returning 0 makes the handler refuse, where asking the source would pass off a user's server
  // rights as those of a group or queue.
  if (source_ == nullptr || is_group || queue != nullptr) return 0;
  return source_->Check(server, name, rights) ? 1 : 0;
}

void InstallUserInfoHandlers(TvapiManagerEx& manager, RightsLookup* lookup, std::string product_key) {
  if (product_key.empty()) product_key = platform::ProductKeyPath();
  // Shared so that the handler can be copied. It stays null when the caller brings a lookup, whose
  // lifetime is then the caller's concern.
  std::shared_ptr<RightsLookup> own;
  if (lookup == nullptr) {
    own = std::make_shared<SourceRightsLookup>(manager.options().rights);
    lookup = own.get();
  }
  // own is captured only to keep the object behind the raw lookup pointer alive.
  manager.SetHandler(tvapi::GETUSERINFO, [lookup, own, product_key](TvapiManagerEx& m, TvapiSessionSock& s) {
    HandleGetUserInfo(m, s, lookup, product_key);
  });
}

}  // namespace opsvc::api
