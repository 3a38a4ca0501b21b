// The control pipe between engines: the sender with its retries, the server
// thread and the dispatcher; and the control and notice exports.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "libs/common/records/control_pipe.h"
#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/jobnet_run.h"
#include "services/tvrunner/nqs.h"
#include "services/tvrunner/pipe_send.h"

namespace runner {

using namespace common;

namespace {

// Every number gets a literal, unknown ones such as 6 the fallback text, so callers can pass the
// result straight to %s without a null check.
const char* TypeName(DWORD type) {
  switch (type) {
    case 1: return "強制終了要求";
    case 2: return "一時停止要求";
    case 3: return "再開要求";
    case 4: return "再開継続要求";
    case 5: return "電源断強制終了要求";
    case 7: return "タイムアウト強制終了要求";
    case 8: return "停止要求";
    case 16: return "投入通知";
    case 17: return "起動通知";
    case 18: return "終了通知";
    case 19: return "稼働情報通知";
    case 20: return "派生ジョブ排他待ち解除通知";
    case 21: return "派生ジョブリトライ中通知";
    case 64: return "強制終了要求(CODE指定)";
    case 128: return "レジストリパラメータ更新要求";
    default: return "通知/要求種別不明";
  }
}

// The receiver names a stop request "中断要求" in its traces, the sender
// "停止要求"; every other type has the one name.
const char* ReceivedTypeName(DWORD type) { return type == kCtlStop ? "中断要求" : TypeName(type); }

// N is deduced from the array itself, so the width given to CopyCut can't drift from the field's
// size. The field is zeroed first so that no old bytes travel behind a short name.
template <size_t N>
void PutName(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  platform::CopyCut(field, N, text);
}

// Who may send control records: the accounts engines and services run
// under (root, this engine's own account) and the suite's administrators.
bool UidMayControl(uid_t uid) {
  // Root and the engine's own account pass before any group look-up, so they keep control even
  // where the tavoadm group doesn't exist; without that group everyone else is refused.
  if (uid == 0 || uid == EngineUid()) return true;
  group* g = ::getgrnam("tavoadm");
  if (!g) return false;
  passwd* pw = ::getpwuid(uid);
  if (!pw) return false;
  // The member list of a group normally leaves out accounts that have it as their primary group,
  // so both must be checked.
  if (pw->pw_gid == g->gr_gid) return true;
  for (char** m = g->gr_mem; m && *m; ++m) {
    if (std::strcmp(*m, pw->pw_name) == 0) return true;
  }
  return false;
}

// How long a client of the control pipe may stay silent before it is
// dropped (milliseconds).
constexpr DWORD kControlSilentPeerMs = 5000;

// An empty host marks a client on this machine, judged by its uid. This runs twice for a record:
// as the pipe's connect rule and again in TvControlPipeThread before the record is dispatched.
bool PeerMayControl(const platform::PipeClientInfo& peer) {
  if (peer.host.empty()) return UidMayControl(peer.uid);
  // A remote peer: the user that hostd vouched for, by its local account.
  passwd* pw = ::getpwnam(LocalAccountName(peer.user).c_str());
  // A remote user without a matching local account is refused. One with an account must meet the
  // same test as a local client.
  return pw != nullptr && UidMayControl(pw->pw_uid);
}

// Builds one of three texts under a single event id: an error once sending is given up, otherwise
// information about a retry. The final text ignores step and handle and prints the error in
// decimal, the retry texts in hex: error 231 shows as 231 at the end but as 000000e7 for a retry.
void SendEvent(bool final_failure, const char* step, DWORD job_no, const char* machine, DWORD type, DWORD handle,
               DWORD error) {
  std::string text;
  if (final_failure) {
    text =
        Fmt("　ジョブ制御要求/通知に失敗しました。\r\n　　ジョブ番号    :%ld\r\n"
            "　　送信先サーバ名:%s\r\n　　送信情報      :%s\r\n　　エラーコード  :%lu\r\n",
            static_cast<long>(job_no), machine, TypeName(type), static_cast<unsigned long>(error));
  } else if (std::strcmp(step, "(Open)") == 0) {
    text =
        Fmt("　オープンできないためジョブ制御要求/通知(Open)時にリトライしました。\r\n"
            "　　ジョブ番号　　:%ld\r\n　　送信先サーバ名:%s\r\n　　送信情報　　　:%s\r\n"
            "　　エラーコード　:%08lx\r\n",
            static_cast<long>(job_no), machine, TypeName(type), static_cast<unsigned long>(error));
  } else {
    text =
        Fmt("　ハンドルが不正のためジョブ制御要求/通知%s時にリトライしました。\r\n"
            "　　ジョブ番号　　:%ld\r\n　　送信先サーバ名:%s\r\n　　送信情報　　　:%s\r\n"
            "　　ハンドル　　　:%08lx\r\n　　エラーコード　:%08lx\r\n",
            step, static_cast<long>(job_no), machine, TypeName(type), static_cast<unsigned long>(handle),
            static_cast<unsigned long>(error));
  }
  TvReportEvent(final_failure ? platform::EVENTLOG_ERROR_TYPE : platform::EVENTLOG_INFORMATION_TYPE, 0x60060C1E,
                {kEngineName, text});
}

// The sending machine's name as the record's type places it; "" for a
// type without one. The field is cut to its width.
std::string SenderOf(const TV_CONTROL_PIPE_RECORD* rec) {
  // The machine field lies at a different offset in each record layout, so the type must be mapped
  // to its layout before the field is read. A new type needs a case here, or its sender comes out
  // as "".
  size_t at = 0, width = 0;
  switch (rec->Type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 64:
    case 128:
      at = offsetof(TvCtlControlRecord, Machine);
      width = sizeof(TvCtlControlRecord::Machine);
      break;
    case 16:
    case 20:
    case 21:
      at = offsetof(TvCtlDerivedRecord, Machine);
      width = sizeof(TvCtlDerivedRecord::Machine);
      break;
    case 17:
      at = offsetof(TvCtlStartedRecord, Machine);
      width = sizeof(TvCtlStartedRecord::Machine);
      break;
    case 18:
      at = offsetof(TvCtlFinishedRecord, Machine);
      width = sizeof(TvCtlFinishedRecord::Machine);
      break;
    case 19:
      at = offsetof(TvCtlInfoRecord, Machine);
      width = sizeof(TvCtlInfoRecord::Machine);
      break;
    default: return {};
  }
  const char* p = reinterpret_cast<const char*>(rec) + at;
  // The bytes come from another process and may fill the field without a terminator; strnlen keeps
  // the read inside it.
  return std::string(p, ::strnlen(p, width));
}

// Routes a record by the kind of the receiving job. The repeat flag is tested before the job net
// kind, so a job with both goes to the repeat handlers. Combinations without a handler are dropped
// silently, and TvControlPipeDispatch still returns true for them.
void Dispatch(RunningJob* job, TV_CONTROL_PIPE_RECORD* rec) {
  DWORD type = rec->Type;
  JobInfo* info = &job->info;
  bool repeat = (info->job_type & kTypeRepeatParent) != 0;
  // The kind sits in the low four bits of job_type; the mask removes flags such as
  // kTypeRepeatParent before the comparison.
  bool net = (info->job_type & 0xF) == kKindJobNet;
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 64: {
      auto* c = reinterpret_cast<TvCtlControlRecord*>(rec);
      if (repeat) TvControlRepeatJob(&job->env, info, type, static_cast<LONG>(c->Value));
      else if (net) TvControlJobNet(&job->env, info, type, c->Value);
      else TvControlJob(&job->env, info, type, static_cast<LONG>(c->Value));
      break;
    }
    case kCtlDerivedThrown:
      if (!repeat && !net) TvDerivedJobNotice(job, rec, SenderOf(rec));
      break;
    case kCtlDerivedStarted:
    case kCtlDerivedFinished:
    case kCtlDerivedInfo:
    case kCtlDerivedRetrying:
      if (repeat) TvRepeatJobNotice(job, rec, SenderOf(rec));
      else if (net) TvJobBoxNotice(job, rec, SenderOf(rec));
      else TvDerivedJobNotice(job, rec, SenderOf(rec));
      break;
    case kCtlDerivedExclusiveReleased:
      if (repeat) TvControlRepeatJob(&job->env, info, type, 0);
      break;
    default: break;
  }
}

}  // namespace

// Common exit for every control request and notice below. Callers leave JobNo unset, as it is
// filled in here on a private copy, so their record isn't changed. Returns 0, kResRefused for a
// null machine, or kResNotSent for any send failure; the underlying error code appears only in the
// event log.
DWORD TvSendJobControl(const char* machine, DWORD job_no, void* record, DWORD size) {
  ControlBlock* cb = Cb();
  if (!machine) return kResRefused;
  // At most 18 bytes of the name are used, and the copy is terminated even if the caller's field
  // isn't. The address test, pipe path, trace and events all work from this copy.
  std::string m(machine, ::strnlen(machine, 18));
  alignas(8) BYTE buffer[kControlPipeBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, record, std::min<size_t>(size, sizeof buffer));
  auto* rec = reinterpret_cast<TV_CONTROL_PIPE_RECORD*>(buffer);
  rec->JobNo = job_no;
  DWORD type = rec->Type;
  // Only these two types are sent encoded, and the encoded length replaces the caller's size. The
  // receiving side runs DecodeControlRecord on what it reads, so the two must be changed together.
  if (type == kCtlDerivedStarted || type == kCtlDerivedFinished) {
    size = static_cast<DWORD>(EncodeControlRecord(rec));
  }
  // An NQS queue address names a job that this engine controls.
  std::string name = ObjectPath(IsNqsAddress(m) ? cb->computer_name : m, cb->computer_name, "pipe", kPipeControl);
  PipeSendHooks hooks;
  hooks.busy_on_open = [](DWORD e) { return e == platform::ERROR_PIPE_BUSY; };
  // The lambda holds references to locals of this call, so the hooks must not be used after it
  // returns.
  hooks.report = [&](const char* step, DWORD handle, DWORD e) {
    SendEvent(false, step, job_no, m.c_str(), type, handle, e);
  };
  DWORD last = SendPipeMessage(name, buffer, size, hooks);
  if (last == 0) {
    TvTrace(kTracePipe, "制御要求送信(送信先:%s ジョブ番号:%lu 種別:%s)", m.c_str(), static_cast<unsigned long>(job_no),
            TypeName(type));
    return 0;
  }
  // An empty step is enough here, because the final text doesn't use it.
  SendEvent(true, "", job_no, m.c_str(), type, 0, last);
  return kResNotSent;
}

// Takes records as read from the pipe (coded) or already in plain form, which must be at least as
// long as their type requires. False means malformed or addressed to a job not running here.
bool TvControlPipeDispatch(void* record, DWORD length, bool coded) {
  auto* rec = static_cast<TV_CONTROL_PIPE_RECORD*>(record);
  if (length < 8) return false;
  if (coded && !DecodeControlRecord(rec, length)) return false;
  if (!coded && length < ControlRecordSize(rec->Type)) return false;
  // Handled before the job look-up because a refresh concerns the whole engine and its job number
  // names no running job.
  if (rec->Type == kCtlRefreshParameters) {
    TvTrace(kTracePipe, "レジストリパラメータ更新情報受信");
    TvRefreshParameters();
    return true;
  }
  // A job found here must be handed back with TvReleaseRunningJob, so a return added between the
  // two has to release it as well.
  RunningJob* job = TvFindRunningJob(rec->JobNo);
  if (!job) {
    const auto* d = reinterpret_cast<const TvCtlDerivedRecord*>(rec);
    TvTrace(kTracePipe, "[%ld]不正ジョブへの%s受信(JobNo:%ld JobBoxID:%lu Machine:%s)", static_cast<long>(rec->JobNo),
            ReceivedTypeName(rec->Type), static_cast<long>(d->DerivedJobNo), static_cast<unsigned long>(d->JobBoxId),
            SenderOf(rec).c_str());
    return false;
  }
  Dispatch(job, rec);
  TvTrace(kTraceFlow, "[%ld]ジョブ制御完了(制御種別：%ld)", static_cast<long>(rec->JobNo),
          static_cast<long>(rec->Type));
  TvReleaseRunningJob(job);
  return true;
}

// Runs for the life of the process. The outer loop only repeats until a pipe exists; the inner one
// then reuses that instance for one client after another. Records are dispatched on this thread,
// so a slow handler delays the next client.
void TvControlPipeThread() {
  const std::string name = std::string("\\\\.\\pipe\\") + kPipeControl;
  DWORD create_wait = 300;
  // Only those who may control jobs reach the instance (the others are
  // refused when they open), and a client takes it only once its record is
  // there: one that connects and says nothing is dropped, never blocking
  // the kills of others.
  platform::PipeServerRules rules;
  rules.may_connect = PeerMayControl;
  rules.first_message_ms = kControlSilentPeerMs;
  for (;;) {
    platform::NamedPipe pipe;
    // Message mode keeps record boundaries, so a single Read yields one whole record and its
    // length.
    DWORD e = platform::CreateNamedPipe(
        name, platform::PIPE_ACCESS_DUPLEX, platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
        platform::PIPE_UNLIMITED_INSTANCES, kControlPipeBufferSize, kControlPipeBufferSize, 300, &pipe, rules);
    if (e != 0) {
      TvTrace(kTracePipe, "制御パイプ作成失敗(エラー:%lu)", static_cast<unsigned long>(e));
      SleepMs(create_wait);
      // The wait doubles and starts over once it would pass 10 seconds: 300, 600, 1200, 2400,
      // 4800, 9600, then 300 again, since 19200 is over the limit.
      create_wait = create_wait * 2 > 10000 ? 300 : create_wait * 2;
      continue;
    }
    create_wait = 300;
    DWORD connect_wait = 1000, read_wait = 500;
    for (;;) {
      e = pipe.Connect();
      // ERROR_PIPE_CONNECTED means a client arrived before Connect was called; it is as good as a
      // success.
      if (e != 0 && e != platform::ERROR_PIPE_CONNECTED) {
        pipe.Disconnect();
        SleepMs(connect_wait);
        connect_wait = connect_wait * 2 > 10000 ? 1000 : connect_wait * 2;
        continue;
      }
      alignas(8) BYTE buffer[kControlPipeBufferSize];
      // What follows a short record is then zero instead of stale stack content.
      std::memset(buffer, 0, sizeof buffer);
      platform::PipeClientInfo peer;
      (void)pipe.GetClient(&peer);
      DWORD got = 0;
      e = pipe.Read(buffer, sizeof buffer, &got);
      // The client is let go before its record is judged or carried out; it gets no reply over the
      // pipe. Its identity was taken above, while it was still connected.
      pipe.Disconnect();
      if (e != 0) {
        // A failed read, a record longer than 512 bytes among them.
        TvTrace(kTracePipe, "制御パイプ読込失敗(エラー:%lu)", static_cast<unsigned long>(e));
        SleepMs(read_wait);
        read_wait = read_wait * 2 > 10000 ? 500 : read_wait * 2;
        continue;
      }
      if (!PeerMayControl(peer)) {
        TvTrace(kTracePipe, "制御パイプ接続拒否(ユーザ:%s マシン:%s)", peer.user.c_str(), peer.host.c_str());
        continue;
      }
      TvControlPipeDispatch(buffer, got, true);
    }
  }
}

// Turns a caller's mode into a record type and sends it. An empty machine name passes the checks
// here, unlike in the notices below, where it is refused.
DWORD JobControl(const char* machine, DWORD job_no, DWORD mode, DWORD value, bool with_value) {
  ControlBlock* cb = Cb();
  TvTrace(kTraceFlow, "TvJobControl(マシン:%s ジョブ番号:%lu 種別:%lu)", machine ? machine : "",
          static_cast<unsigned long>(job_no), static_cast<unsigned long>(mode));
  struct M {
    DWORD mode, type;
    const char* name;
  };
  // Mode and record type are different numberings: mode 3 becomes type 5 and mode 5 becomes type
  // 8. A mode missing from the table, such as 6, is refused.
  static const M kModes[] = {{0, 1, "強制終了"},
                             {1, 2, "一時停止"},
                             {2, 3, "再開"},
                             {3, 5, "電源断強制終了"},
                             {4, 7, "タイムアウト強制終了"},
                             {5, 8, "中断"},
                             {64, 64, "終了コード指定強制終了"},
                             {128, 128, "レジストリ更新通知"}};
  const M* found = nullptr;
  for (const auto& m : kModes) {
    // Mode 64 ends a job with a given exit code, so without a value it finds no entry and is
    // refused.
    if (m.mode == mode && (mode != 64 || with_value)) found = &m;
  }
  // The signed view refuses 0 and everything from 0x80000000 up.
  if (static_cast<LONG>(job_no) <= 0 || machine == nullptr || !found || !cb) return kResRefused;
  TvCtlControlRecord rec{};
  rec.Type = found->type;
  rec.Value = with_value ? value : 0;
  PutName(rec.Machine, cb->computer_name);
  DWORD r = TvSendJobControl(machine, job_no, &rec, kCtlControlSize);
  if (r != 0) {
    // A failed send has already logged its system error in TvSendJobControl; this event adds the
    // requested action and the result code returned to the caller.
    TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000BC0,
                  {kEngineName, machine, Fmt("%ld", static_cast<long>(job_no)), found->name,
                   Fmt("%08lx", static_cast<unsigned long>(r))});
  } else {
    TvTrace(kTraceControl, "ジョブ実行制御要求送信(送信先マシン名:%s ジョブ番号:%ld 種別:%s)", machine,
            static_cast<long>(job_no), found->name);
  }
  return r;
}

namespace {

// Called ahead of the argument checks so that refused calls are traced too, hence the guard for a
// null machine.
void TraceNotice(const char* what, const char* machine, DWORD parent, DWORD job) {
  TvTrace(kTraceFlow, "%s(マシン:%s ジョブ番号:%lu 派生ジョブ番号:%lu)", what, machine ? machine : "",
          static_cast<unsigned long>(parent), static_cast<unsigned long>(job));
}

bool NoticeRefused(const char* machine, DWORD parent, DWORD job) {
  return static_cast<LONG>(parent) <= 0 || static_cast<LONG>(job) <= 0 || machine == nullptr || *machine == '\0' ||
         Cb() == nullptr;
}

// The type must be one that SenderOf reads with the TvCtlDerivedRecord layout (16, 20 or 21); for
// another the receiver would look for the machine name elsewhere.
DWORD SendDerived(const char* machine, DWORD parent, DWORD job, DWORD box, DWORD type) {
  TvTrace(kTraceFlow, "派生ジョブ通知(種別:%lu 親:%lu ジョブ:%lu マシン:%s)", static_cast<unsigned long>(type),
          static_cast<unsigned long>(parent), static_cast<unsigned long>(job), machine ? machine : "");
  if (NoticeRefused(machine, parent, job)) return kResRefused;
  TvCtlDerivedRecord rec{};
  rec.Type = type;
  rec.DerivedJobNo = job;
  rec.JobBoxId = box;
  PutName(rec.Machine, Cb()->computer_name);
  return TvSendJobControl(machine, parent, &rec, kCtlDerivedSize);
}

}  // namespace

// The notice goes to the parent job's engine, with parent as the record's job number and job as
// the derived one. Without a stdout_file the field stays zero from the initialisation.
DWORD NotifyStart(const char* machine, DWORD parent, DWORD job, DWORD box, DWORD start_kind, const char* stdout_file) {
  TraceNotice("TvNotifyJobStart", machine, parent, job);
  if (NoticeRefused(machine, parent, job)) return kResRefused;
  TvCtlStartedRecord rec{};
  rec.Type = kCtlDerivedStarted;
  rec.DerivedJobNo = job;
  rec.JobBoxId = box;
  rec.StartKind = start_kind;
  PutName(rec.Machine, Cb()->computer_name);
  if (stdout_file) PutName(rec.StdoutFile, stdout_file);
  return TvSendJobControl(machine, parent, &rec, kCtlStartedSize);
}

DWORD NotifyFinish(const char* machine, DWORD parent, DWORD job, DWORD box, DWORD end_kind, DWORD end_code,
                   const DWORD* figures, const char* stdout_file) {
  TraceNotice("TvNotifyJobFinish", machine, parent, job);
  if (NoticeRefused(machine, parent, job)) return kResRefused;
  TvCtlFinishedRecord rec{};
  rec.Type = kCtlDerivedFinished;
  rec.DerivedJobNo = job;
  rec.JobBoxId = box;
  rec.EndKind = end_kind;
  rec.EndCode = end_code;
  // The size comes from the record's field, so a non-null figures must point to at least that many
  // bytes; null sends zeros.
  if (figures) std::memcpy(rec.Figures, figures, sizeof rec.Figures);
  PutName(rec.Machine, Cb()->computer_name);
  if (stdout_file) PutName(rec.StdoutFile, stdout_file);
  return TvSendJobControl(machine, parent, &rec, kCtlFinishedSize);
}

DWORD TvNotifyJobInfo(const char* machine, DWORD parent, DWORD job, DWORD box, const DWORD* figures) {
  TraceNotice("TvNotifyJobInfo", machine, parent, job);
  if (NoticeRefused(machine, parent, job)) return kResRefused;
  TvCtlInfoRecord rec{};
  rec.Type = kCtlDerivedInfo;
  rec.DerivedJobNo = job;
  rec.JobBoxId = box;
  if (figures) std::memcpy(rec.Figures, figures, sizeof rec.Figures);
  PutName(rec.Machine, Cb()->computer_name);
  return TvSendJobControl(machine, parent, &rec, kCtlInfoSize);
}

DWORD NotifyDerived(const char* machine, DWORD parent, DWORD job, DWORD box, DWORD type) {
  return SendDerived(machine, parent, job, box, type);
}

DWORD NotifyResume(const char* machine, DWORD job) {
  TraceNotice("TvNotifyJobResume", machine, job, 0);
  // NoticeRefused can't be used here: there is no derived job, and the 0 in its place would make
  // it refuse every call.
  if (static_cast<LONG>(job) <= 0 || !machine || !*machine || !Cb()) return kResRefused;
  TvCtlControlRecord rec{};
  rec.Type = kCtlResumeContinue;
  return TvSendJobControl(machine, job, &rec, kCtlControlSize);
}

// Returns 0 in every case and doesn't wait for the send; its outcome shows only in the trace or
// the event log.
DWORD UpdateParameter(const char* machine) {
  TvTrace(kTraceFlow, "TvUpdateParameter(%s)", machine ? machine : "");
  if (!Cb()) return 0;
  std::string m = machine ? machine : "";
  try {
    // The thread is detached and may outlive this call, so it takes its own copy of the name
    // instead of the caller's pointer. Starting a thread can throw, and the catch keeps that from
    // reaching the caller.
    std::thread([m]() {
      TvCtlControlRecord rec{};
      rec.Type = kCtlRefreshParameters;
      PutName(rec.Machine, Cb()->computer_name);
      DWORD r = TvSendJobControl(m.c_str(), kControlJobNoRefresh, &rec, kCtlControlSize);
      if (r != 0) {
        TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000BC0,
                      {kEngineName, m, "", "レジストリ変更通知", Fmt("%08lx", static_cast<unsigned long>(r))});
      } else {
        TvTrace(kTraceControl, "レジストリ変更通知送信");
      }
    }).detach();
  } catch (...) {
  }
  return 0;
}

}  // namespace runner
