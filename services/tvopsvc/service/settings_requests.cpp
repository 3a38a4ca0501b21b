/*
 * Answers the settings requests that clients send to the service, with one handler method for each
 * request. A handler reads the body, checks rights and answers through the session. The getters
 * return a record built from the service property or from the schedule service. Setters of service
 * settings compare the new values with a private copy of the property, write an audit entry for
 * differences and then have the copy saved. The schedule settings are not kept here but relayed
 * record by record over a connector. InstallSettingsRequestHandlers, at the end, ties the methods
 * to their request ids.
 */
#include "services/tvopsvc/service/settings_requests.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/schedule_session.h"
#include "libs/common/records/service_config.h"
#include "libs/tvauditlog/tvauditlog.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/client/settings_updates.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/service_property.h"

namespace opsvc {

namespace tvapi = common::tvapi;
namespace tverr = common::tverr;
using api::TvapiManagerEx;
using api::TvapiSessionSock;
using api::handler::Answer;
using api::handler::HasUse;
using api::handler::IsAdministrator;
using api::handler::ReadBody;
using api::handler::TakeBody;
using api::handler::User;

using platform::BYTE;

namespace {

// The schedule service's settings records.
constexpr LONG kSavePeriodSet = 1000, kSavePeriodGet = 1002;
// The payload is two DWORDs: the flags, then a time with the hour in bits 16 to 23 and the minute
// in bits 8 to 15.
constexpr LONG kEvlogNotifySet = 1100, kEvlogNotifyGet = 1102;
constexpr LONG kPowerCheckSet = 11000, kPowerCheckGet = 11002;

// The body of both schedule-settings requests. It is put together from three separate records of
// the schedule service, so its layout belongs to the clients and not to that service.
struct PlansvcConfig {
  WORD SavePeriod;
  WORD PowerCheck;
  DWORD NotifyFlags;
  BYTE Hour;
  BYTE Minute;
  // Answered as zero, because GetPlansvc starts from a zeroed struct, and not looked at when
  // settings are changed.
  BYTE Reserved[2];
};
// 2 + 2 + 4 + 1 + 1 + 2 bytes, without padding. A field added or widened would change the record
// that clients exchange.
static_assert(sizeof(PlansvcConfig) == 12);

struct LoadBalance {
  DWORD AutoJobInfo, SamplingData, SamplingTime;
};
// GetLoadBalance copies this struct byte for byte into the answer, so its size is the size on the
// wire.
static_assert(sizeof(LoadBalance) == 12);

// Text beyond 1023 bytes is cut. The compiler does not convert variadic arguments to fit the
// format, so a %s needs a char pointer, not a std::string, and it must be terminated.
std::string Fmt(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Exactly 1 reads as on; 0, 2 or any other value reads as off.
const char* YesNo(DWORD v) { return v == 1 ? "する" : "しない"; }

// Results of a save: codes of the API pass, anything else is a failed save.
DWORD SaveResult(DWORD r) {
  // For example 0x60000010 goes back unchanged, while a plain system error such as 5 lies outside
  // the range and becomes kSaveFailed.
  if (r == 0 || (r >= 0x60000000 && r <= 0x61FFFFFF)) return r;
  return tverr::kSaveFailed;
}

// One instance serves all the bound requests. It keeps nothing between them except c_, which no
// method here assigns to; what belongs to a request lives on the stack or in its session.
class SettingsRequests {
 public:
  explicit SettingsRequests(SettingsRequestsCore core) : c_(std::move(core)) {}

  void GetOpsvc(TvapiManagerEx& m, TvapiSessionSock& s);
  void SetOpsvc(TvapiManagerEx& m, TvapiSessionSock& s);
  void GetSox(TvapiManagerEx& m, TvapiSessionSock& s);
  void SetSox(TvapiManagerEx& m, TvapiSessionSock& s);
  void GetDm(TvapiManagerEx& m, TvapiSessionSock& s);
  void SetDm(TvapiManagerEx& m, TvapiSessionSock& s);
  void GetLoadBalance(TvapiManagerEx& m, TvapiSessionSock& s);
  void SetLoadBalance(TvapiManagerEx& m, TvapiSessionSock& s);
  void GetPlansvc(TvapiManagerEx& m, TvapiSessionSock& s);
  void SetPlansvc(TvapiManagerEx& m, TvapiSessionSock& s);
  void GetPPRegInfo(TvapiManagerEx& m, TvapiSessionSock& s);

 private:
  // Without a sink this does nothing, so callers need not test for one.
  void Audit(const TvapiSessionSock& s, const std::string& action, const std::string& option) {
    if (c_.audit) c_.audit(User(s), "", action, option);
  }
  // True means the refusal has already been answered, so the caller must return without answering
  // again. Both refusals carry the same code, and the log tells them apart: only a user who has
  // the use right but is no administrator leaves a line there.
  bool RefuseChange(TvapiManagerEx& m, TvapiSessionSock& s, const char* what) {
    if (!HasUse(s)) {
      Answer(s, tverr::kNoUseRight);
      return true;
    }
    if (!IsAdministrator(s)) {
      m.Log(std::string("[") + what + "] refused: settings changed by " + User(s));
      Answer(s, tverr::kNoUseRight);
      return true;
    }
    return false;
  }
  // The updates' links, with the operation-log entries of this server.
  client::SettingsUpdateLinks Links() const {
    // Works on a copy, so c_.updates stays as configured. Without a sink of this object's own, the
    // links keep whatever audit they came with.
    client::SettingsUpdateLinks l = c_.updates;
    if (c_.audit) l.audit = c_.audit;
    return l;
  }
  SettingsRequestsCore c_;
};

// ---- OpsvcConfig ----------------------------------------------------------------

void SettingsRequests::GetOpsvc(TvapiManagerEx&, TvapiSessionSock& s) {
  // The body is read although nothing in it is used. When the read fails, the handler returns
  // without an answer of its own, as the other handlers do.
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // A copy, so blanking the password below touches the answer and not the service's settings.
  common::OpsvcConfig c = Property().Lock()->opsvc;
  // The whole field is cleared, not just its first byte, so no remainder of the password goes out
  // behind the terminator.
  if (!IsAdministrator(s)) std::memset(c.AuthStr, 0, sizeof c.AuthStr);
  api::handler::AnswerRecord(s, c);
}

const char* StartMethod(DWORD v) { return v == 0 ? "サーバインストールユーザアカウント" : "ログオンユーザアカウント"; }
// The values are not contiguous: 3 has no text and, like any unknown value, yields an empty string
// in the audit entry.
const char* QueueControlText(DWORD v) {
  switch (v) {
    case 0: return "全て保留";
    case 1: return "全てのジョブ起動";
    case 2: return "スケジュールのみ起動";
    case 4: return "全て削除";
    default: return "";
  }
}

// Ignores case, so C:\Logs against c:\logs leaves no audit entry, though the new record still
// carries the new spelling. Passwords must not go through here; SetOpsvc compares them exactly.
template <std::size_t N>
bool TextChanged(const char (&a)[N], const char (&b)[N]) {
  return !platform::EqualsNoCase(common::FieldText(a), common::FieldText(b));
}

// Checks the body, then the rights, audits the differences, checks the folders and saves. The new
// values go into a copy that is handed to ApplyOpsvcConfig; the method itself does not write to
// the live property.
void SettingsRequests::SetOpsvc(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  common::OpsvcConfig n;
  if (!TakeBody(s, &n)) return Answer(s, tverr::kParameter);
  // This must come before the audit entries, which print these fields with %s: an unterminated
  // field would be read past its end.
  if (!common::FieldTerminated(n.LogFilePath) || !common::FieldTerminated(n.StdOutPath) ||
      !common::FieldTerminated(n.DSN) || !common::FieldTerminated(n.TableName) || !common::FieldTerminated(n.UID) ||
      !common::FieldTerminated(n.AuthStr))
    return Answer(s, tverr::kParameter);
  // Placed after the body checks, so a malformed body is answered with kParameter whatever the
  // caller's rights are.
  if (RefuseChange(m, s, "SETOPSVCCONFIG")) return;
  ServiceProperty& live = Property();
  ServiceProperty copy(live);
  // Taken by value, so it still holds the old settings once the copy has been given the new ones.
  const common::OpsvcConfig o = copy.values().opsvc;
  // An empty password field keeps the stored password.
  if (common::FieldText(n.AuthStr).empty()) std::memcpy(n.AuthStr, o.AuthStr, sizeof n.AuthStr);
  const char* action = "TavoWatchサービス環境設定";
  if (o.MaxJobNo != n.MaxJobNo) Audit(s, action, Fmt("最大監視ジョブ件数(%d⇒%d)", o.MaxJobNo, n.MaxJobNo));
  if (o.DrOka != n.DrOka) Audit(s, action, Fmt("DR_OKAジョブ監視(%s⇒%s)", YesNo(o.DrOka), YesNo(n.DrOka)));
  // This interval value means that no performance data is collected; it is not a length of time.
  const DWORD kOff = 0xFFFFFFFF;
  // Compares on against off only. A change from one interval to another is left to the next check.
  if ((o.InterValOfJobStatus == kOff) != (n.InterValOfJobStatus == kOff))
    Audit(s, action,
          Fmt("パフォーマンスデータ採取(%s⇒%s)", o.InterValOfJobStatus == kOff ? "しない" : "する",
              n.InterValOfJobStatus == kOff ? "しない" : "する"));
  // Intervals are shown divided by 1000, and off is shown as 0. Going from off to 60000 therefore
  // writes two entries, the switch to on and 0⇒60; going from 60000 to off writes only the switch.
  if (n.InterValOfJobStatus != kOff && n.InterValOfJobStatus != o.InterValOfJobStatus)
    Audit(s, action,
          Fmt("パフォーマンスデータ採取間隔(%d⇒%d)", o.InterValOfJobStatus == kOff ? 0 : o.InterValOfJobStatus / 1000,
              n.InterValOfJobStatus / 1000));
  if (TextChanged(o.LogFilePath, n.LogFilePath))
    Audit(s, action, Fmt("ログファイル出力フォルダ(%s⇒%s)", o.LogFilePath, n.LogFilePath));
  if (TextChanged(o.StdOutPath, n.StdOutPath))
    Audit(s, action, Fmt("標準出力ファイル作成フォルダ(%s⇒%s)", o.StdOutPath, n.StdOutPath));
  if (o.UseOfDMOnCUI != n.UseOfDMOnCUI)
    Audit(s, action, Fmt("ジョブ起動方式(%s⇒%s)", StartMethod(o.UseOfDMOnCUI), StartMethod(n.UseOfDMOnCUI)));
  if (o.QueueJobControl != n.QueueJobControl)
    Audit(s, action,
          Fmt("保留ジョブの自動起動方式(%s⇒%s)", QueueControlText(o.QueueJobControl),
              QueueControlText(n.QueueJobControl)));
  if (o.MachineCheckIntervalTime != n.MachineCheckIntervalTime)
    Audit(s, action, Fmt("稼働マシン状態チェック間隔(%d⇒%d)", o.MachineCheckIntervalTime, n.MachineCheckIntervalTime));
  if (o.QueueJobSaveDay != n.QueueJobSaveDay)
    Audit(s, action, Fmt("保留ジョブ保存期間(%d⇒%d)", o.QueueJobSaveDay, n.QueueJobSaveDay));
  if (o.Enabled != n.Enabled) Audit(s, action, Fmt("ログDB出力(%s⇒%s)", YesNo(o.Enabled), YesNo(n.Enabled)));
  if (TextChanged(o.DSN, n.DSN)) Audit(s, action, Fmt("データソース名(%s⇒%s)", o.DSN, n.DSN));
  if (TextChanged(o.TableName, n.TableName)) Audit(s, action, Fmt("テーブル名(%s⇒%s)", o.TableName, n.TableName));
  if (TextChanged(o.UID, n.UID)) Audit(s, action, Fmt("ユーザ名(%s⇒%s)", o.UID, n.UID));
  // The password's entry says that it changed, never what it is.
  if (common::FieldText(o.AuthStr) != common::FieldText(n.AuthStr)) Audit(s, action, "ログDBパスワード(変更)");
  if (o.CounterEnabled != n.CounterEnabled)
    Audit(s, action, Fmt("パフォーマンスカウンタ出力(%s⇒%s)", YesNo(o.CounterEnabled), YesNo(n.CounterEnabled)));

  // The folders are checked before anything is saved.
  if (common::FieldText(n.LogFilePath).empty() || CheckFolder(common::FieldText(n.LogFilePath)) != 0)
    return Answer(s, tverr::kNoLogFolder);
  // This folder may be left empty, unlike the log folder. A bad one is answered with the same
  // code.
  if (!common::FieldText(n.StdOutPath).empty() && CheckFolder(common::FieldText(n.StdOutPath)) != 0)
    return Answer(s, tverr::kNoLogFolder);
  copy.SetOpsvcConfig(n);
  DWORD r = client::ApplyOpsvcConfig(copy, Links());
  if (r != 0) {
    // The log gets the raw code, which SaveResult may replace with kSaveFailed in the answer.
    m.Log("[SETOPSVCCONFIG] settings not saved: " + std::to_string(r));
    return Answer(s, SaveResult(r));
  }
  m.Log("[SETOPSVCCONFIG] settings saved by " + User(s));
  Answer(s, 0);
}

// ---- SoxConfig -------------------------------------------------------------------

void SettingsRequests::GetSox(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // ReadSoxLogState is given a copy to work on, so the state it reads for this answer does not go
  // into the live property.
  ServiceProperty copy(Property());
  client::ReadSoxLogState(copy);
  const common::SoxConfig c = copy.values().sox;
  api::handler::AnswerRecord(s, c);
}

// Mode 3 combines modes 1 and 2; other values have no text.
const char* RotateText(DWORD v) {
  switch (v) {
    case 1: return "日付切り替え";
    case 2: return "サイズで切り替え";
    case 3: return "日付とサイズで切り替え";
    default: return "";
  }
}

void SettingsRequests::SetSox(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  common::SoxConfig n;
  if (!TakeBody(s, &n)) return Answer(s, tverr::kParameter);
  if (!common::FieldTerminated(n.SoxRotateTime) || !common::FieldTerminated(n.SoxLogPath))
    return Answer(s, tverr::kParameter);
  if (RefuseChange(m, s, "SETSOXCONFIG")) return;
  ServiceProperty& live = Property();
  ServiceProperty copy(live);
  const common::SoxConfig o = copy.values().sox;
  const char* action = "操作ログ環境設定";
  // Only switching off is entered here. Any value other than 1 counts as off.
  if (o.SoxTrace == 1 && n.SoxTrace != 1) Audit(s, action, "操作ログ出力(する⇒しない)");
  if (o.SoxRotateMode != n.SoxRotateMode)
    Audit(s, action,
          Fmt("操作ログファイル切替タイミング(%s⇒%s)", RotateText(o.SoxRotateMode), RotateText(n.SoxRotateMode)));
  if (o.SoxRotateSize != n.SoxRotateSize)
    Audit(s, action, Fmt("操作ログファイル最大サイズ(%d⇒%d)", o.SoxRotateSize, n.SoxRotateSize));
  if (TextChanged(o.SoxRotateTime, n.SoxRotateTime))
    Audit(s, action, Fmt("操作ログファイル切替時刻(%s⇒%s)", o.SoxRotateTime, n.SoxRotateTime));
  if (TextChanged(o.SoxLogPath, n.SoxLogPath))
    Audit(s, action, Fmt("操作ログファイル保存フォルダ(%s⇒%s)", o.SoxLogPath, n.SoxLogPath));
  if (o.SoxRetryInterval != n.SoxRetryInterval)
    Audit(s, action, Fmt("操作ログ書き込みリトライ間隔(%d⇒%d)", o.SoxRetryInterval, n.SoxRetryInterval));
  if (o.SoxRetryCount != n.SoxRetryCount)
    Audit(s, action, Fmt("操作ログ書き込みリトライ回数(%d⇒%d)", o.SoxRetryCount, n.SoxRetryCount));
  if (o.SoxServiceOption != n.SoxServiceOption)
    Audit(s, action,
          Fmt("操作ログサービスオプション(%s⇒%s)", o.SoxServiceOption == 1 ? "サービス停止" : "何もしない",
              n.SoxServiceOption == 1 ? "サービス停止" : "何もしない"));
  // A one-time request that travels in the settings record. The values are bits, 1, 2 and 4, with
  // 7 for all three; other values get an empty name in the entry.
  if (n.SoxTraceRenew != 0) {
    const char* which = n.SoxTraceRenew == 1   ? "WATCH"
                        : n.SoxTraceRenew == 2 ? "SCHEDULE"
                        : n.SoxTraceRenew == 4 ? "SIGNALDESK"
                        : n.SoxTraceRenew == 7 ? "ALL"
                                               : "";
    Audit(s, "操作ログ切替要求", which);
  }
  // The file fields are the service's own.
  std::memcpy(n.FileL, o.FileL, sizeof n.FileL);
  // These fields are restored from the old record, so whatever the client sent in them is dropped.
  std::memcpy(n.FileS, o.FileS, sizeof n.FileS);
  std::memcpy(n.FileE, o.FileE, sizeof n.FileE);
  std::memcpy(n.Created, o.Created, sizeof n.Created);
  std::memcpy(n.Size, o.Size, sizeof n.Size);
  // The request must be picked out before the next line overwrites the field. Only the three known
  // bits count: 9 becomes 1, and 8 asks for nothing.
  const DWORD renew = n.SoxTraceRenew & 7;
  // Puts the old value back, so the one-time request is not saved as a setting.
  n.SoxTraceRenew = o.SoxTraceRenew;
  copy.SetSoxConfig(n);
  DWORD r = client::ApplySoxConfig(copy, User(s), Links());
  if (r != 0) return Answer(s, SaveResult(r));
  // Comes after the save has succeeded, so a failed save does not switch any log.
  if (renew != 0) TvAuditRenew(renew);
  Answer(s, 0);
}

// ---- DMConfig ---------------------------------------------------------------------

void SettingsRequests::GetDm(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  common::DMConfig c = Property().Lock()->dm;
  api::handler::AnswerRecord(s, c);
}

void SettingsRequests::SetDm(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  common::DMConfig n;
  if (!TakeBody(s, &n)) return Answer(s, tverr::kParameter);
  if (RefuseChange(m, s, "SETDMCONFIG")) return;
  ServiceProperty& live = Property();
  ServiceProperty copy(live);
  const common::DMConfig o = copy.values().dm;
  if (o.DMEnableLaunchUser != n.DMEnableLaunchUser)
    Audit(
        s, "DM環境設定",
        Fmt("DMを起動するユーザ(グループ)を指定する(%s⇒%s)", YesNo(o.DMEnableLaunchUser), YesNo(n.DMEnableLaunchUser)));
  if (o.DMRunasAdmin != n.DMRunasAdmin)
    Audit(s, "DM環境設定", Fmt("DMを管理者権限で起動(%s⇒%s)", YesNo(o.DMRunasAdmin), YesNo(n.DMRunasAdmin)));
  copy.SetDMConfig(n);
  // Unlike the other two Apply calls it gets no links, so the entries above are the ones made
  // through this object's sink.
  DWORD r = client::ApplyDMConfig(copy);
  if (r != 0) return Answer(s, SaveResult(r));
  Answer(s, 0);
}

// ---- load balance ------------------------------------------------------------------

void SettingsRequests::GetLoadBalance(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  LoadBalance lb{};
  // Starts as a refusal and is cleared only once the values have been read.
  DWORD e = tverr::kNoUseRight;
  if (HasUse(s)) {
    // Held for the whole block so that the three values belong together, and released before the
    // response is sent.
    const auto p = Property().Lock();
    lb = {p->opsvc.AutoJobInfo, p->opsvc.SamplingData, p->opsvc.SamplingTime};
    e = 0;
  }
  // Twelve bytes always, zero on a refusal.
  std::memcpy(s.data, &lb, sizeof lb);
  s.SetResponse(e, sizeof lb);
  s.ReturnResponse();
}

// The new values are tried on a copy first, and the live property takes them only when that has
// worked.
void SettingsRequests::SetLoadBalance(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  LoadBalance n;
  if (!TakeBody(s, &n)) return Answer(s, tverr::kParameter);
  if (RefuseChange(m, s, "SETLOADBALANCE")) return;
  ServiceProperty& live = Property();
  ServiceProperty copy(live);
  const char* action = "負荷分散方式設定";
  auto method = [](DWORD v) { return v == 0 ? "CPU使用率" : "マシン多重度"; };
  // This may refer into the copy itself, so the comparisons have to stay above
  // copy.SetLoadBalance; after it, old and new could look equal.
  const common::OpsvcConfig& o = copy.values().opsvc;
  if (o.AutoJobInfo != n.AutoJobInfo)
    Audit(s, action, Fmt("負荷分散方式(%s⇒%s)", method(o.AutoJobInfo), method(n.AutoJobInfo)));
  if (o.SamplingData != n.SamplingData)
    Audit(s, action, Fmt("ｘｘ負荷分散方式(%d⇒%d)", o.SamplingData, n.SamplingData));
  if (o.SamplingTime != n.SamplingTime)
    Audit(s, action, Fmt("パフォーマンスデータ取得間隔(%d⇒%d)", o.SamplingTime, n.SamplingTime));
  copy.SetLoadBalance(n.AutoJobInfo, n.SamplingData, n.SamplingTime);
  // On failure the live property has not been touched yet, and the code is answered as it is,
  // without SaveResult.
  DWORD r = copy.LoadPerformProperty(true);
  if (r != 0) {
    ReportErrorLine(static_cast<long>(r), 371);
    return Answer(s, r);
  }
  // Sets just these three values instead of assigning the whole copy, so other settings changed in
  // the meantime are not put back.
  live.SetLoadBalance(n.AutoJobInfo, n.SamplingData, n.SamplingTime);
  Answer(s, 0);
}

// ---- schedule-service settings ---------------------------------------------------------

// One record exchange on a connected connector, in the session's buffer
// behind the 12 bytes of the answer.
DWORD Exchange(api::PlansvcConnector& c, TvapiSessionSock& s, LONG id, const void* data, DWORD size, void* reply,
               DWORD reply_size) {
  // Request and reply share this area, so the reply overwrites the request. Starting at 16 keeps
  // clear of the first 12 bytes.
  unsigned char* buf = s.data + 16;
  const DWORD capacity = sizeof s.data - 16;
  common::TVSS_HEADER h{id, static_cast<LONG>(size)};
  std::memcpy(buf, &h, sizeof h);
  // A get sends no data and passes a null pointer, which memcpy must not be given even for zero
  // bytes. Callers keep size far below capacity; here it is 0, 2 or 8.
  if (size != 0) std::memcpy(buf + sizeof h, data, size);
  DWORD r = c.Transact(buf, sizeof h + size, capacity);
  if (r != 0) return r;
  // A set asks for no reply data, so its outcome is the result of Transact alone.
  if (reply_size != 0) {
    common::TVSS_ANSHEADER a;
    std::memcpy(&a, buf, sizeof a);
    // A short reply is an error, a longer one is accepted and its extra bytes ignored. If 8 bytes
    // are wanted and 4 arrive, reply stays untouched.
    if (a.DataSize < static_cast<LONG>(reply_size)) return tverr::kCommunication;
    std::memcpy(reply, buf + sizeof a, reply_size);
  }
  return 0;
}

void SettingsRequests::GetPlansvc(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  api::PlansvcConnector c(c_.plan);
  PlansvcConfig cfg{};
  DWORD r = c.Connect(s);
  // From here on each step runs only while r is 0, so the first error skips the rest and is the
  // one answered.
  if (r == 0) r = Exchange(c, s, kSavePeriodGet, nullptr, 0, &cfg.SavePeriod, 2);
  if (r == 0) r = Exchange(c, s, kPowerCheckGet, nullptr, 0, &cfg.PowerCheck, 2);
  DWORD notify[2] = {};
  if (r == 0) r = Exchange(c, s, kEvlogNotifyGet, nullptr, 0, notify, 8);
  // Reached on success and failure alike, also after a failed Connect.
  c.Disconnect();
  if (r != 0) return Answer(s, r);
  cfg.NotifyFlags = notify[0];
  // For example 0x00081E00 gives hour 8 here and, on the next line, minute 0x1E, which is 30. The
  // casts drop the bits above each byte.
  cfg.Hour = static_cast<BYTE>(notify[1] >> 16);
  cfg.Minute = static_cast<BYTE>(notify[1] >> 8);
  api::handler::AnswerRecord(s, cfg);
}

// Sends the three records one after another over one connection. The first failure stops the rest,
// and nothing takes back records already sent.
void SettingsRequests::SetPlansvc(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  PlansvcConfig cfg;
  if (!TakeBody(s, &cfg)) return Answer(s, tverr::kParameter);
  if (RefuseChange(m, s, "SETPLANSVCCONFIG")) return;
  api::PlansvcConnector c(c_.plan);
  DWORD r = c.Connect(s);
  if (r == 0) r = Exchange(c, s, kSavePeriodSet, &cfg.SavePeriod, 2, nullptr, 0);
  if (r == 0) r = Exchange(c, s, kPowerCheckSet, &cfg.PowerCheck, 2, nullptr, 0);
  // The reverse of the unpacking in GetPlansvc: 8:30 becomes 8 * 65536 + 30 * 256 = 531968, or
  // 0x81E00.
  DWORD notify[2] = {cfg.NotifyFlags, static_cast<DWORD>(cfg.Hour) * 65536u + static_cast<DWORD>(cfg.Minute) * 256u};
  if (r == 0) r = Exchange(c, s, kEvlogNotifySet, notify, 8, nullptr, 0);
  c.Disconnect();
  Answer(s, r);
}

// ---- product registry information ------------------------------------------------------

void SettingsRequests::GetPPRegInfo(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  DWORD selector = 0;
  // The body carries the selector, so unlike the other getters this one can answer kParameter, and
  // does so before looking at rights.
  if (!TakeBody(s, &selector)) return Answer(s, tverr::kParameter);
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // Zeroed, so a text that is not filled in goes out as an empty string.
  char key[260] = {}, name[260] = {}, version[260] = {}, folder[260] = {}, share[260] = {}, org[260] = {},
       owner[260] = {}, si[260] = {}, short_name[260] = {};
  TAVO_LONG kind = 0, platform_word = 0;
  DWORD r = TavoGetPPRegInfoEx(selector, key, &kind, &platform_word, name, version, folder, nullptr, org, owner, si,
                               short_name, nullptr);
  // The share is fetched by a second call, for selector 1 only, and an error there fails the whole
  // request. For other selectors it stays empty.
  if (r == 0 && selector == 1)
    r = TavoGetPPRegInfoEx(selector, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, share, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
  if (r != 0) return Answer(s, r);
  std::size_t at = 0;
  // Appends without a bounds check. The most it can write is 8 bytes of numbers and nine texts of
  // 260, 2348 bytes in all, which the session buffer must hold.
  auto put = [&](const void* p, std::size_t n) {
    std::memcpy(s.data + at, p, n);
    at += n;
  };
  put(&kind, 4);
  put(&platform_word, 4);
  // Texts are packed with their terminators and no lengths, so a client finds them by order alone:
  // "AB" takes 3 bytes, an empty text 1. Empty ones must still be sent, or the later ones would
  // shift.
  for (const char* t : {key, name, version, folder, share, org, owner, si, short_name}) put(t, strnlen(t, 259) + 1);
  Answer(s, 0, static_cast<DWORD>(at));
}

}  // namespace

// The handlers share ownership of the one SettingsRequests object, so it lives as long as the
// manager keeps any of them and the caller need not hold it.
void InstallSettingsRequestHandlers(TvapiManagerEx& manager, SettingsRequestsCore core) {
  auto r = std::make_shared<SettingsRequests>(std::move(core));
  auto bind = [&](DWORD id, void (SettingsRequests::*fn)(TvapiManagerEx&, TvapiSessionSock&)) {
    // Captures by value because the handler outlives this function; the references held by bind
    // itself are used only during the calls below.
    manager.SetHandler(id, [r, fn](TvapiManagerEx& m, TvapiSessionSock& s) { (r.get()->*fn)(m, s); });
  };
  bind(tvapi::GETOPSVCCONFIG, &SettingsRequests::GetOpsvc);
  bind(tvapi::SETOPSVCCONFIG, &SettingsRequests::SetOpsvc);
  bind(tvapi::GETSOXCONFIG, &SettingsRequests::GetSox);
  bind(tvapi::SETSOXCONFIG, &SettingsRequests::SetSox);
  bind(tvapi::GETDMCONFIG, &SettingsRequests::GetDm);
  bind(tvapi::SETDMCONFIG, &SettingsRequests::SetDm);
  bind(tvapi::GETLOADBALANCE, &SettingsRequests::GetLoadBalance);
  bind(tvapi::SETLOADBALANCE, &SettingsRequests::SetLoadBalance);
  bind(tvapi::GETPLANSVCCONFIG, &SettingsRequests::GetPlansvc);
  bind(tvapi::SETPLANSVCCONFIG, &SettingsRequests::SetPlansvc);
  bind(tvapi::GETPPREGINFO, &SettingsRequests::GetPPRegInfo);
}

}  // namespace opsvc
