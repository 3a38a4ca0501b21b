// Status notices to the operation service over the pipe TavoJobStatusP.
#include <time.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/jobnet_run.h"
#include "services/tvrunner/pipe_send.h"

namespace runner {

using namespace common;

namespace {

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  size_t lead = 0;  // leading blanks and tabs are dropped
  while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t')) ++lead;
  std::string_view t = std::string_view(text).substr(lead);
  std::memset(field, 0, N);
  platform::CopyCut(field, N, t);
}

// Further sends of a notice that the local service did not take.
constexpr int kLocalResendRounds = 3;

// Connections to the status pipes, kept open between notices: the service
// reads notice after notice on one connection until its client goes away.
// At most kStatusConnections notices of the engine are on their way to one
// pipe at a time (each on a connection of its own); a further sender waits
// for one of them. A connection idle longer than kStatusIdleMs, or one the
// service has closed meanwhile, is not used again.
constexpr long long kStatusIdleMs = 20000;

long long MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class StatusConnections {
 public:
  // A lease on one of the pipe's connections: `pipe` is an open one kept
  // from an earlier notice, or empty for the sender to open.
  struct Lease {
    std::string name;
    platform::NamedPipe pipe;
  };

  Lease Take(const std::string& name) {
    Lease lease{name, {}};
    Slot* slot = nullptr;
    {
      std::unique_lock g(mu_);
      slot = &slots_[name];  // map nodes stay where they are
      slot->cv.wait(g, [&] { return slot->leased < kStatusConnections; });
      ++slot->leased;
    }
    // The kept connections are looked at outside the lock, so that other
    // senders take and give theirs meanwhile; an unfit one is closed here.
    long long now = MonotonicMs();
    for (;;) {
      Idle c;
      {
        std::lock_guard g(mu_);
        if (slot->idle.empty()) break;
        c = std::move(slot->idle.back());
        slot->idle.pop_back();
      }
      if (now - c.since > kStatusIdleMs) continue;  // closed as it goes
      // Taken without asking the socket: a connection the service has
      // closed meanwhile fails the next write, which sends nothing on a
      // message pipe, and the notice then goes on a new connection at once
      // (SendPipeMessage). A kept connection never holds anything unread:
      // it is kept only after its answer was read whole.
      if (!c.pipe.valid()) continue;
      lease.pipe = std::move(c.pipe);
      break;
    }
    return lease;
  }

  // The notice went its way: an open connection is kept for the next one,
  // and one sender waiting for this pipe may go on.
  void Give(Lease lease) {
    Slot* slot = nullptr;
    {
      std::lock_guard g(mu_);
      slot = &slots_[lease.name];
      --slot->leased;
      if (lease.pipe.valid()) slot->idle.push_back({std::move(lease.pipe), MonotonicMs()});
    }
    slot->cv.notify_one();
  }

 private:
  struct Idle {
    platform::NamedPipe pipe;
    long long since = 0;  // monotonic milliseconds
  };
  struct Slot {
    std::size_t leased = 0;
    std::vector<Idle> idle;      // the most recently used last
    std::condition_variable cv;  // senders waiting for one of this pipe's leases
  };
  std::mutex mu_;
  std::map<std::string, Slot> slots_;
};

StatusConnections& Connections() {
  static StatusConnections* pool = new StatusConnections();  // lives for the process
  return *pool;
}

DWORD NoWatchValue(const JobOption* opt) { return opt->parent_job_no != 0 ? opt->no_watch : 0; }

WORD HasChildren(const JobOption* opt, const JobInfo* info, const JobNetInfo* net) {
  WORD v = (info->has_children || (net && net->box_count != 0)) ? 1 : 0;
  if (opt->no_watch == 1 && (info->job_type & kTypeRepeatParent)) v = 0;
  return v;
}

void FillBlock(STATUS_MESSAGE_BLOCK* b, const JobOption* opt, const JobInfo* info, const JobNetInfo* net, bool criant) {
  WORD flags = static_cast<WORD>(info->job_type & 0xFFFF);
  // Bit 0x1000: the output is kept in the service's standard-output folder
  // (the monitor's viewer and detail read it from the job log, a waiting
  // client leaves such a file alone); 0x0400 and 0x0800 the save mode. A
  // job net or repeating parent writes no output of its own in mode 1. An
  // inherited output (0x10) is not watched: no bit, the waiting client
  // copies it.
  const bool parent_kind = (info->job_type & kTypeRepeatParent) != 0 || (info->job_type & 0xF) == kKindJobNet;
  switch (opt->stdout_mode) {
    case 1:
      if (!parent_kind) flags |= kBlockFlagStdoutSaved;
      break;
    case 2: flags |= kBlockFlagStdoutSaved | kBlockFlagStdoutMode1; break;
    case 3: flags |= kBlockFlagStdoutSaved | kBlockFlagStdoutMode2; break;
    case 4: flags |= kBlockFlagStdoutSaved | kBlockFlagStdoutMode2 | kBlockFlagStdoutMode1; break;
    default: break;
  }
  if (opt->option_value == 1) flags |= kBlockFlagOption1;
  if (opt->option_value == 2) flags |= kBlockFlagOption2;
  if (opt->throw_flags & 0x1) flags |= kBlockFlagThrow1;
  if (opt->throw_flags & 0x2) flags |= kBlockFlagThrow2;
  if (opt->throw_flags & 0x4) flags |= kBlockFlagThrow4;
  if (opt->exclusive_flag) flags |= kBlockFlagExclusive;
  b->Flags = flags;
  b->BoxNo = static_cast<WORD>(opt->job_box_id & 0xFFFF);
  b->JobNetRevision = static_cast<WORD>(net ? net->revision & 0xFFFF : 0);
  b->HasChildren = HasChildren(opt, info, net);
  b->JobNo = info->job_no;
  b->RootJobNo = opt->root_job_no;
  b->ParentJobNo = opt->parent_job_no;
  b->Priority = static_cast<DWORD>(opt->priority);
  b->RootJobPid = opt->root_job_pid;
  b->LinkedMode = opt->linked_mode;
  b->NoQueue = (opt->flags & kJobRequestFlagQueued) ? 0 : 1;
  b->StatusValue = static_cast<DWORD>(opt->status_value);
  b->RepeatInterval = static_cast<DWORD>(opt->repeat_interval);
  b->RepeatLimit = static_cast<DWORD>(opt->repeat_limit);
  b->TimeLimit = static_cast<DWORD>(opt->time_limit / 60);
  b->StartMethod = static_cast<WORD>(opt->start_method);
  b->NoWatch = NoWatchValue(opt);
  b->RepeatEndTime = static_cast<DWORD>(opt->repeat_end_time);
  b->StartTime = static_cast<DWORD>(info->start_time);
  Put(b->UserName, opt->user_name);
  Put(b->MachineName, opt->machine_name);
  Put(b->QueueName, opt->queue_name);
  if (criant) {
    Put(b->ExecMachine, Cb()->computer_name);
  } else {
    Put(b->ExecMachine, opt->nqs() ? opt->queue_name : opt->running_machine);
  }
  Put(b->BusinessName, opt->business_name);
  Put(b->Command, info->job_name);
  Put(b->Parameters, info->parameters);
  Put(b->WorkFolder, opt->work_folder);
  Put(b->OutputFile, info->save_file);
}

const char* RetryName(DWORD kind) {
  switch (kind) {
    case 16: return "起動通知";
    case 17: return "終了通知";
    case 18: return "強制終了通知";
    case 19: return "起動エラー通知";
    case 21: return "一時停止通知";
    case 22: return "再開通知";
    case 23: return "稼働情報通知";
    case 26: return "異常終了ジョブリトライ状態情報情報通知";
    case 27: return "条件BOX情報情報通知";
    case 28: return "排他待ち状態情報通知";
    case 29: return "起動エラージョブリトライ状態情報通知";
    case 30: return "実行中情報通知";
    case 31: return "停止情報通知";
    case 32: return "停止中情報通知";
    case 33: return "繰り返し回数情報通知";
    default: return "通知種別不明";
  }
}

const char* ErrorName(DWORD kind) {
  switch (kind) {
    case 26: return "異常終了処理リトライ通知";
    case 27: return "分岐ボックス情報通知";
    case 28: return "排他待ち情報通知";
    case 29: return "派生ジョブリトライ情報通知";
    case 31: return "停止通知";
    case 33: return "繰返し回数情報通知";
    default: return RetryName(kind);
  }
}

bool Transient(DWORD e) {
  static const DWORD kList[] = {2, 3, 4, 8, 14, 21, 32, 33, 36, 54, 59, 65, 70, 89, 121, 148, 170, 231, 1220};
  for (DWORD v : kList) {
    if (v == e) return true;
  }
  return e >= 1450 && e <= 1455;
}

void RetryEvent(const char* step, DWORD job_no, const std::string& server, DWORD kind, DWORD handle, DWORD error) {
  std::string text;
  if (std::strcmp(step, "(Open)") == 0) {
    text =
        Fmt("　オープンできないためジョブ状態通知(Open)時にリトライしました。\r\n"
            "　　ジョブ番号　　:%lu\r\n　　送信先サーバ名:%s\r\n　　送信情報　　　:%s\r\n"
            "　　エラーコード　:%08lx\r\n",
            static_cast<unsigned long>(job_no), server.c_str(), RetryName(kind), static_cast<unsigned long>(error));
  } else {
    text =
        Fmt("　ハンドルが不正のためジョブ状態通知%s時にリトライしました。\r\n"
            "　　ジョブ番号　　:%lu\r\n　　送信先サーバ名:%s\r\n　　送信情報　　　:%s\r\n"
            "　　ハンドル　　　:%08lx\r\n　　エラーコード　:%08lx\r\n",
            step, static_cast<unsigned long>(job_no), server.c_str(), RetryName(kind),
            static_cast<unsigned long>(handle), static_cast<unsigned long>(error));
  }
  TvReportEvent(platform::EVENTLOG_INFORMATION_TYPE, 0x60060C1E, {kEngineName, text});
}

void FailureEvent(const JobOption* opt, const JobInfo* info, DWORD kind, DWORD code) {
  TvReportEvent(
      platform::EVENTLOG_ERROR_TYPE, 0xE0000BBE,
      {kEngineName, Fmt("%ld", static_cast<long>(opt->job_no)), ErrorName(kind), opt->business_name, info->job_name,
       info->parameters, (opt->work_folder.empty() ? std::string() : ShownFolder(opt->work_folder)), opt->user_name,
       opt->queue_name, Fmt("%08lx", static_cast<unsigned long>(code))});
}

bool SendToService(const JobOption* opt, const JobInfo* info, const std::string* server, const void* msg,
                   const TvStatusAck* expected, DWORD size) {
  DWORD r = TvSendJobStatusToLogger(info->job_no, server, msg, expected, size);
  if (r != 0) FailureEvent(opt, info, *static_cast<const DWORD*>(msg), r);
  return r == 0;
}

bool MailToTavoService(JobOption* opt, JobEnvironment* /*env*/, JobInfo* info, JobNetInfo* net, DWORD code) {
  ControlBlock* cb = Cb();
  alignas(8) BYTE buffer[kStatusMessageBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  DWORD size = 0;
  DWORD kind = 0;
  DWORD nowatch = NoWatchValue(opt);
  auto short_record = [&](DWORD k, DWORD state) {
    auto* m = reinterpret_cast<TvStatusShortMessage*>(buffer);
    m->Kind = kind = k;
    m->JobNo = info->job_no;
    m->State = state;
    m->NoWatch = nowatch;
    size = sizeof *m;
  };
  switch (code) {
    case kMailCodeCreate:
    case kMailCodeError: {
      auto* m = reinterpret_cast<TvStatusJobBlockMessage*>(buffer);
      if (code == kMailCodeError) {
        if (info->end_time == 0) info->end_time = TvNow();
      }
      FillBlock(&m->Block, opt, info, net, false);
      if (code == kMailCodeError) {
        m->Block.EndTime = static_cast<DWORD>(info->end_time);
        m->Block.ExitCode = info->end_code;
        m->Block.EndKind = 3;
        m->Block.StartMethod = 0;
      }
      m->Kind = kind = code == kMailCodeCreate ? TAVO_MAILID_CREATE : TAVO_MAILID_ERROR;
      size = kJobBlockMessageSize;
      break;
    }
    case kMailCodeFinish:
    case kMailCodeTerm: {
      auto* m = reinterpret_cast<TvStatusEndMessage*>(buffer);
      m->Kind = kind = code == kMailCodeFinish ? TAVO_MAILID_FINISH : TAVO_MAILID_TERM;
      m->JobNo = info->job_no;
      m->ExitCode = info->end_code;
      m->EndKind = code != kMailCodeFinish ? 2 : info->end_unknown ? common::kEndKindUnknown : 1;
      m->RepeatCount = info->repeat_count + static_cast<DWORD>(opt->repeat_done);
      m->NoQueue = (opt->flags & kJobRequestFlagQueued) ? 0 : 1;
      m->NoWatch = nowatch;
      m->HasChildren = HasChildren(opt, info, net);
      size = sizeof *m;
      break;
    }
    case kMailCodePause: short_record(TAVO_MAILID_PAUSE, 5); break;
    case kMailCodeRestart: short_record(TAVO_MAILID_RESTART, 0); break;
    case kMailCodeCreateRetry: short_record(TAVO_MAILID_CREATERETRY, 12); break;
    case kMailCodeRunning: short_record(TAVO_MAILID_RUNNING, 0); break;
    case kMailCodeExclusive: short_record(TAVO_MAILID_EXCLUSIVE, 10); break;
    case kMailCodeStop: short_record(TAVO_MAILID_STOP, 13); break;
    case kMailCodeStopping: short_record(TAVO_MAILID_STOPPING, 14); break;
    case kMailCodePerf: {
      auto* m = reinterpret_cast<TvStatusPerfMessage*>(buffer);
      const Figures& f = info->sums_derived ? info->sums : info->own;
      m->Kind = kind = TAVO_MAILID_PERF;
      m->JobNo = info->job_no;
      m->ElapsedTime = static_cast<DWORD>(info->end_time - info->start_time);
      m->EndTime = static_cast<DWORD>(info->end_time);
      if (f.min_memory != 0xFFFFFFFF) {
        m->MinMemory = f.min_memory;
        m->MaxMemory = f.max_memory;
      }
      m->UserTime = f.user;
      m->KernelTime = f.kernel;
      m->TotalTime = f.total;
      m->Share1 = f.share1;
      m->Share2 = f.share2;
      m->NoWatch = nowatch;
      size = sizeof *m;
      break;
    }
    case kMailCodeLoopCount: {
      auto* m = reinterpret_cast<TvStatusLoopCountMessage*>(buffer);
      m->Kind = kind = TAVO_MAILID_LOOPCOUNT;
      m->JobNo = info->job_no;
      m->RepeatCount = info->repeat_count + static_cast<DWORD>(opt->repeat_done);
      m->NoWatch = nowatch;
      size = sizeof *m;
      break;
    }
    case kMailCodeCondition: {
      auto* m = reinterpret_cast<TvStatusConditionMessage*>(buffer);
      m->Kind = kind = TAVO_MAILID_CONDITION;
      m->JobNo = info->job_no;
      m->NoWatch = nowatch;
      // The net's branch results as its run recorded them (the job's own
      // thread sends this notice and alone changes them).
      if (net != nullptr && net->run) {
        const JobNetRun& run = *net->run;
        m->BranchSummary = run.branch_summary;
        m->DivergeCount = static_cast<DWORD>(run.def.divergeCount);
        static_assert(sizeof m->BranchResult == sizeof run.branch_result);
        std::memcpy(m->BranchResult, run.branch_result, sizeof m->BranchResult);
        std::memcpy(m->BranchEvaluated, run.branch_evaluated, sizeof m->BranchEvaluated);
      }
      size = sizeof *m;
      break;
    }
    default: return true;  // no such notice
  }
  TvStatusAck expected{kind, info->job_no};
  bool skip = opt->parent_job_no != 0 && opt->no_watch == 1 &&
              (kind == 23 || kind == 27 || kind == 28 || kind == 29 || kind == 32);
  bool result = true;
  if (!skip) {
    // The engine's notices reach the services one after another, in the
    // order their threads came, waits included.
    std::unique_lock<std::mutex> send_lock(cb->status_send_lock);
    bool sent = SendToService(opt, info, &opt->server_name, buffer, &expected, size);
    if (!sent) {
      bool server_is_here = !opt->server_name.empty() && platform::EqualsNoCase(opt->server_name, cb->computer_name);
      DWORD end_kind = 0;
      bool hand_over = true;
      switch (code) {
        case 2:
        case 9:
        case 13: end_kind = 0; break;
        case 3: end_kind = 1; break;
        case 5: end_kind = 2; break;
        case 6: end_kind = 3; break;
        case 7: end_kind = 5; break;
        case 12: end_kind = 11; break;
        case 14: end_kind = 10; break;
        case 17: end_kind = 13; break;
        case 18: end_kind = 14; break;
        default: hand_over = false; break;
      }
      if (server_is_here) {
        // The service of this machine did not take the notice: it is sent
        // again (the service may be starting or busy) and, when it still
        // cannot be delivered, reported as not delivered.
        result = false;
        DWORD pause = 500;
        for (int round = 0; round < kLocalResendRounds && !result; ++round) {
          SleepMs(pause);
          pause = pause * 2 > 4000 ? 4000 : pause * 2;
          result = SendToService(opt, info, &opt->server_name, buffer, &expected, size);
        }
      } else if (!hand_over) {
        result = false;
      } else {
        TvStatusJobBlockMessage m;
        std::memset(&m, 0, sizeof m);
        FillBlock(&m.Block, opt, info, net, true);
        m.Kind = TAVO_MAILID_CRIANT;
        m.Block.EndKind = end_kind;
        if (code == 3 || code == 5 || code == 6) {
          m.Block.EndTime = static_cast<DWORD>(info->end_time);
          m.Block.ExitCode = info->end_code;
          if (code != 6 && info->own.min_memory != 0xFFFFFFFF) {
            m.Block.MinMemory = info->own.min_memory;
            m.Block.MaxMemory = info->own.max_memory;
          }
        }
        TvStatusAck exp25{TAVO_MAILID_CRIANT, info->job_no};
        result = SendToService(opt, info, nullptr, &m, &exp25, kJobBlockMessageSize);
      }
    }
  }
  if (opt->parent_job_no != 0 && !opt->parent_machine.empty()) {
    DWORD five[5];
    FiveFigures(*info, five);
    const char* pm = opt->parent_machine.c_str();
    std::string save = info->save_file;
    switch (code) {
      case 2: NotifyStart(pm, opt->parent_job_no, info->job_no, opt->job_box_id, 0, save.c_str()); break;
      case 3:
      case 5:
      case 6:
        NotifyFinish(pm, opt->parent_job_no, info->job_no, opt->job_box_id,
                     code == 3   ? 1
                     : code == 5 ? 2
                                 : 3,
                     info->end_code, five, (opt->stdout_mode & 0x10) ? save.c_str() : nullptr);
        break;
      case 10:
        if (cb->settings.SumJobInfo == 1) {
          TvNotifyJobInfo(pm, opt->parent_job_no, info->job_no, opt->job_box_id, five);
        }
        break;
      default: break;
    }
  }
  return result;
}

}  // namespace

DWORD TvSendJobStatusToLogger(DWORD job_no, const std::string* server, const void* message, const void* expected,
                              DWORD size) {
  ControlBlock* cb = Cb();
  alignas(8) BYTE msg[kStatusMessageBufferSize];
  std::memset(msg, 0, sizeof msg);
  std::memcpy(msg, message, std::min<size_t>(size, sizeof msg));
  DWORD kind = *reinterpret_cast<DWORD*>(msg);
  if (kind == TAVO_MAILID_CREATE || kind == TAVO_MAILID_ERROR) {
    size = static_cast<DWORD>(EncodeJobBlockMessage(reinterpret_cast<TvStatusJobBlockMessage*>(msg)));
  }
  DWORD route = cb->settings.RouteOfJobInfoSend;
  if (route != 0 && route != 1) return 0;
  std::string host = server ? *server : std::string();
  std::string pipe_name = ObjectPath(host, cb->computer_name, "pipe", kPipeJobStatus);
  const DWORD reply_ms = cb->settings.TimeOutOfJobStatusReply;
  TvTrace(kTracePipe, "[%lu]状態通知送信(種別:%lu サイズ:%lu)", static_cast<unsigned long>(job_no),
          static_cast<unsigned long>(kind), static_cast<unsigned long>(size));
  PipeSendHooks hooks;
  hooks.busy_on_open = Transient;
  hooks.report = [&](const char* step, DWORD handle, DWORD e) { RetryEvent(step, job_no, host, kind, handle, e); };
  if (expected) {
    hooks.after_write = [&](platform::NamedPipe* pipe, const char** step, DWORD* error) {
      // The answer is taken as soon as it is there (rather than looked for
      // after a fixed pause, and always read, since the connection carries
      // further notices), and waited for a limited time: a peer that never
      // answers must not hold the job's notices for ever.
      // A kept connection carries the reply time-out: the wait is the
      // receive itself.
      *step = "(ReplyRead)";
      TvStatusAck ack{};
      DWORD got = 0;
      DWORD e = pipe->ReadMessageWithin(&ack, sizeof ack, &got, reply_ms);
      if (e == platform::ERROR_SEM_TIMEOUT) {
        *error = e;
        return AfterWrite::kFailed;
      }
      if (e != 0 && e != platform::ERROR_MORE_DATA) {
        *error = e;
        return AfterWrite::kFailed;
      }
      if (got == sizeof ack && std::memcmp(&ack, expected, sizeof ack) == 0) {
        // An answer longer than the acknowledgement leaves its rest unread:
        // that connection carries no further notice.
        if (e == platform::ERROR_MORE_DATA) pipe->Close();
        return AfterWrite::kDone;
      }
      return AfterWrite::kWrongAnswer;
    };
  }
  StatusConnections::Lease lease = Connections().Take(pipe_name);
  DWORD r = SendPipeMessage(pipe_name, msg, size, hooks, &lease.pipe);
  Connections().Give(std::move(lease));
  return r;
}

bool TvMailToService(JobOption* opt, JobEnvironment* env, JobInfo* info, JobNetInfo* net, DWORD code) {
  if (MailToTavoService(opt, env, info, net, code)) return true;
  DWORD state = info->state;
  if (state == kStateRunning || state == kStateStartError) {
    TvReportEvent(platform::EVENTLOG_WARNING_TYPE, state == kStateRunning ? 0xE0000BBA : 0xE0000BBB,
                  {kEngineName, Fmt("%lu", static_cast<unsigned long>(opt->job_no)), info->job_name, info->parameters,
                   opt->user_name, Cb()->computer_name, opt->queue_name});
  }
  env->error = kErrNotDelivered;
  return false;
}

}  // namespace runner
