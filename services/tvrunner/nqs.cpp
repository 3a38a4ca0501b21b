// The batch-queue (NQS) linkage of the engine. The outside library
// libtvnqslink.so (services/tvnqslink) is loaded from the engine's own
// folder at start; an NQS job is submitted through it, watched through an
// end event that the library's finish callback signals, and ended through
// it.
#include "services/tvrunner/nqs.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvnqslink/tvnqslink.h"

namespace runner {

namespace {

constexpr DWORD kNqsNotLoaded = 0x60000025;
constexpr DWORD kNqsNotDone = kResNqsClosed;  // 0x60000026

struct NqsLink {
  std::mutex mu;  // loading, binding and unloading
  void* lib = nullptr;
  TavoNqsOpenFn open = nullptr;
  TavoNqsQsubFn qsub = nullptr;
  TavoNqsQstatFn qstat = nullptr;
  TavoNqsQdelFn qdel = nullptr;
  TavoGetNqsStatusFn status = nullptr;
  TavoGetNqsQueStatusFn que = nullptr;
  TavoNqsCloseFn close = nullptr;
  TavoNqsMainFn main = nullptr;
  TavoNqsQsubEnvFn qsub_env = nullptr;  // optional: the submission with the job's environment
  std::atomic<char> connector{0};       // 0: not known
  std::atomic<bool> bound{false};
  std::string path_for_test;
};

// Never destroyed: the library's thread may call back while the process ends.
NqsLink& Link() {
  static NqsLink* l = new NqsLink;
  return *l;
}

std::string LibraryPath() {
  NqsLink& l = Link();
  if (!l.path_for_test.empty()) return l.path_for_test;
  // Beside the engine, never one found through a search path.
  std::string module = platform::ModulePath(reinterpret_cast<const void*>(&LibraryPath));
  return std::string(platform::FolderPart(module)) + "/" + tvnqslink::kLibraryFile;
}

// Error event 0xE0001C21 or 0xE0001C22: two strings and 40 bytes naming the
// failed call.
void ReportLinkFailure(DWORD id, const std::string& value, const std::string& call) {
  char data[40] = {0};
  platform::CopyCut(data, sizeof data, call);
  TvReportEvent(platform::EVENTLOG_ERROR_TYPE, id, {kEngineName, value}, data, sizeof data);
}

// A text of the job with leading blanks and tabs skipped, cut to a field.
template <std::size_t N>
void PutField(char (&field)[N], const std::string& text) {
  std::size_t from = text.find_first_not_of(" \t");
  platform::CopyCut(field, N, from == std::string::npos ? std::string() : text.substr(from));
}

DWORD ReadConnector(char* out) {
  platform::RegKey key;
  std::string path = ProductKey() + "\\" + common::kRegInitInfo;
  DWORD e = key.Open(platform::RegRoot::LocalMachine, path);
  if (e != 0) return e;
  char buf[2] = {0, 0};
  DWORD size = sizeof buf;
  e = key.QueryValue("NqsConnectorChar", nullptr, buf, &size);
  if (e == platform::ERROR_FILE_NOT_FOUND || (e == 0 && buf[0] == 0)) {
    *out = '@';
    return 0;
  }
  if (e != 0) return e;
  *out = buf[0];
  return 0;
}

void FinishTrampoline(std::uint32_t job_no, std::uint32_t end_code) { NqsFinishCallback(job_no, end_code); }

}  // namespace

void SetNqsLibraryPathForTest(const std::string& path) {
  std::lock_guard<std::mutex> lock(Link().mu);
  Link().path_for_test = path;
}

bool NqsQueueAddress(const std::string& queue_name, char connector, std::string* address) {
  auto at = connector ? queue_name.rfind(connector) : std::string::npos;
  if (at == std::string::npos) return false;
  std::string a = queue_name;
  a[at] = '@';
  *address = std::string(platform::CutToBytes(a, 15));
  return true;
}

bool NqsRequestId(const std::string& queue_name, char connector, std::string* id) {
  auto at = connector ? queue_name.rfind(connector) : std::string::npos;
  if (at == std::string::npos) return false;
  *id = std::string(platform::CutToBytes(queue_name.substr(at + 1), 15));
  return true;
}

DWORD NqsConnectorChar(char* c) {
  NqsLink& l = Link();
  char v = l.connector.load();
  if (!l.lib || v == 0) return kNqsNotLoaded;
  *c = v;
  return 0;
}

bool IsNqsAddress(const std::string& machine) {
  char c = 0;
  return NqsConnectorChar(&c) == 0 && machine.find(c) != std::string::npos;
}

DWORD NqsOpen(NqsFinish finish) {
  NqsLink& l = Link();
  std::lock_guard<std::mutex> lock(l.mu);
  if (!l.lib) {
    std::string path = LibraryPath();
    l.lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!l.lib) {
      // A library that is there but cannot be loaded is worth an event; a
      // missing one only means that this machine has no linkage.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        ReportLinkFailure(0xE0001C21, Fmt("%ld", static_cast<long>(platform::ERROR_BAD_EXE_FORMAT)), "LoadLibrary");
      }
      TvTrace(kTraceStart, "ジョブ連携なし[LoadLibrary(TVNQSLINK.DLL)失敗]");
      return kNqsNotLoaded;
    }
  }
  struct Entry {
    const char* name;
    void** slot;
  } const entries[] = {
      {"TavoNqsOpen", reinterpret_cast<void**>(&l.open)},
      {"TavoNqsQsub", reinterpret_cast<void**>(&l.qsub)},
      {"TavoNqsQstat", reinterpret_cast<void**>(&l.qstat)},
      {"TavoNqsQdel", reinterpret_cast<void**>(&l.qdel)},
      {"TavoGetNqsStatus", reinterpret_cast<void**>(&l.status)},
      {"TavoGetNqsQueStatus", reinterpret_cast<void**>(&l.que)},
      {"TavoNqsClose", reinterpret_cast<void**>(&l.close)},
      {"TavoNqsMain", reinterpret_cast<void**>(&l.main)},
  };
  for (const auto& e : entries) {
    *e.slot = ::dlsym(l.lib, e.name);
    if (!*e.slot) {
      l.bound = false;
      ReportLinkFailure(0xE0001C21, Fmt("%ld", static_cast<long>(platform::ERROR_PROC_NOT_FOUND)),
                        std::string("GetProcAddress(") + e.name + ")");
      TvTrace(kTraceStart, "ジョブ連携なし[GetProcAddress(%s)失敗]", e.name);
      return kNqsNotLoaded;
    }
  }
  // Not one of the eight: a linkage without it gets no job environment.
  l.qsub_env = reinterpret_cast<TavoNqsQsubEnvFn>(::dlsym(l.lib, "TavoNqsQsubEnv"));
  l.bound = true;
  char c = 0;
  DWORD e = ReadConnector(&c);
  if (e != 0) {
    TvTrace(kTraceStart, "ジョブ連携なし[NqsConnectorChar読込失敗(%lu)]", static_cast<unsigned long>(e));
    return e;
  }
  l.connector = c;
  DWORD r = l.open(finish ? finish : &FinishTrampoline);
  if (r != 0) {
    ReportLinkFailure(0xE0001C22, Fmt("%lx", static_cast<unsigned long>(r)), "g_TavoNqsOpen");
    TvTrace(kTraceStart, "ジョブ連携なし[TavoNqsOpen失敗(%08lx)]", static_cast<unsigned long>(r));
    return r;
  }
  return 0;
}

DWORD NqsClose() {
  NqsLink& l = Link();
  std::lock_guard<std::mutex> lock(l.mu);
  if (ControlBlock* cb = Cb()) cb->nqs_open = false;
  if (l.bound && l.close) l.close();
  l.bound = false;
  l.connector = 0;
  if (l.lib) ::dlclose(l.lib);
  l.lib = nullptr;
  return 0;
}

bool OpenNqsLinkage() {
  if (NqsOpen(&FinishTrampoline) != 0) return false;
  TvReportEvent(platform::EVENTLOG_INFORMATION_TYPE, 0x60001B59, {kEngineName});
  TvTrace(kTraceNames, "ジョブ連携ＯＫ");
  return true;
}

DWORD NqsSubmitJob(const JobOption* opt, const JobInfo* info, const std::vector<std::string>* environment) {
  NqsLink& l = Link();
  if (!l.bound) return kNqsNotLoaded;
  std::string address;
  if (!NqsQueueAddress(opt->queue_name, l.connector, &address)) return kNqsNotDone;
  // The job runs in the batch system as the account the engine resolved
  // for it (its authenticated submitter), never as a name a record holds.
  if (!info->user.valid() || info->user.name.empty()) return kNqsNotDone;
  THROWINFOEX t;
  std::memset(&t, 0, sizeof t);
  t.dwSize = TAVO_THROWINFO_V3_SIZE;
  t.dwPriority = static_cast<TAVO_DWORD>(opt->priority);
  t.dwStdoutMode = opt->stdout_mode;
  t.hStdInput = opt->std_handles[0];
  t.hStdOutput = opt->std_handles[1];
  t.hStdError = opt->std_handles[2];
  PutField(t.szQueueName, address);
  PutField(t.szJobName, opt->business_name);
  PutField(t.szCommand, info->job_name);
  PutField(t.szParameters, info->parameters);
  PutField(t.szWorkFolder, info->work_folder);
  PutField(t.szUserName, info->user.name);
  t.dwOriginRef = static_cast<TAVO_DWORD>(opt->repeat_done);
  t.dwTimeLimit = static_cast<TAVO_DWORD>(opt->time_limit);
  t.wStartMethod = static_cast<TAVO_WORD>(opt->start_method);
  t.dwSecondLimit = static_cast<TAVO_DWORD>(opt->second_limit);
  t.dwOptionValue = opt->option_value;
  DWORD mode = opt->stdout_mode & 0xF;
  if (mode == 1 || mode == 2) {
    PutField(t.szStdoutFile, LocalPath(info->save_file));
  } else if (mode == 3 || mode == 4) {
    PutField(t.szStdoutFile, info->user_output_file);
  }
  if (environment && l.qsub_env) {
    std::vector<const char*> entries;
    entries.reserve(environment->size());
    for (const auto& e : *environment) entries.push_back(e.c_str());
    return l.qsub_env(0, opt->job_no, &t, entries.data(), static_cast<std::uint32_t>(entries.size()));
  }
  return l.qsub(0, opt->job_no, &t);
}

DWORD NqsTerminateJob(DWORD job_no, const char* queue_name, DWORD flag, const char* user_name) {
  NqsLink& l = Link();
  if (flag != 0) return kNqsNotDone;
  std::string id;
  if (!queue_name || !NqsRequestId(queue_name, l.connector, &id)) return kNqsNotDone;
  if (!l.bound) return kNqsNotLoaded;
  return l.qdel(0, job_no, id.c_str(), user_name ? user_name : "");
}

DWORD NqsDequeueJob(DWORD job_no, const char* queue_name, const char* user_name) {
  NqsLink& l = Link();
  std::string id;
  if (!queue_name || !NqsRequestId(queue_name, l.connector, &id)) return kNqsNotDone;
  if (!l.bound) return kNqsNotLoaded;
  return l.qdel(0, job_no, id.c_str(), user_name ? user_name : "");
}

DWORD NqsGetJobStatus(DWORD job_no, const char* queue_name, void* status) {
  NqsLink& l = Link();
  std::string address;
  if (!queue_name || !NqsQueueAddress(queue_name, l.connector, &address)) return kNqsNotDone;
  if (!l.bound) return kNqsNotLoaded;
  return l.status(0, job_no, address.c_str(), static_cast<TV_NQS_JOB_STATUS*>(status));
}

DWORD NqsGetQueStatus(const char* queue_name, DWORD* value1, DWORD* value2) {
  NqsLink& l = Link();
  std::string address;
  if (!queue_name || !NqsQueueAddress(queue_name, l.connector, &address)) return kNqsNotDone;
  if (!l.bound) return kNqsNotLoaded;
  return l.que(0, address.c_str(), value1, value2);
}

void NqsFinishCallback(DWORD job_no, DWORD end_code) {
  TvTrace(kTraceStart, "[%ld]ジョブ終了通知コールバック呼出", static_cast<long>(job_no));
  if (job_no == 0xFFFFFFFF) {
    TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000C27, {kEngineName});
    TvTrace(kTraceStart, "ジョブ終了通知コールバック:ジョブ番号不正");
    return;
  }
  RunningJob* job = TvFindRunningJob(job_no);
  if (!job) {
    TvTrace(kTraceStart, "[%ld]ジョブ終了通知コールバック:実行中ジョブなし", static_cast<long>(job_no));
    return;
  }
  JobInfo* info = &job->info;
  {
    std::lock_guard<std::mutex> lock(job->env.info_lock);
    // Only a job still in the batch system ends here: a forced end that the
    // engine has recorded already keeps its state and code.
    DWORD state = info->state;
    if (state == kStateRunning || state == kStateNqs) {
      info->end_code = end_code;
      info->end_time = TvNow();
      info->state = kStateEnded;
    } else {
      TvTrace(kTraceStart, "[%ld]ジョブ終了通知コールバック:終了済み(状態:%lu)", static_cast<long>(job_no),
              static_cast<unsigned long>(state));
    }
  }
  if (job->env.end_event) job->env.end_event.Set();
  if (info->nqs_end) info->nqs_end.Set();
  TvReleaseRunningJob(job);
}

DWORD TvRunNqsJob(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  auto fail = [&](DWORD code) {
    env->error = code;
    info->end_code = code;
    info->state = kStateStartError;
    info->start_time = info->end_time = TvNow();
    opt->stdout_mode = 0;
    return DWORD{0};
  };
  info->state = kStateNqs;
  if (!cb->nqs_open) return fail(kNqsNotDone);
  if (opt->start_method == 0) {
    DWORD v = cb->settings.UseOfDMOnCUI;
    opt->start_method = (v == 0 || v == 2) ? 1 : (v == 1 || v == 3) ? 2 : 0;
  }
  // The end event is there before the job is: a job that the batch
  // system ends at once still finds it.
  info->nqs_end = platform::CreateEvent(true, false);
  if (!info->nqs_end) return fail(kErrGeneral);
  // The environment the job thread built for the job, as a local start
  // gives it to the process.
  DWORD r = NqsSubmitJob(opt, info, &env->env);
  if (r != 0) {
    TvTrace(kTraceStart, "[%ld]NQSジョブ投入失敗(%08lx)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(r));
    return fail(r);
  }
  {
    std::lock_guard<std::mutex> lock(env->info_lock);
    info->start_time = TvNow();
    DWORD expected = kStateNqs;
    info->state.compare_exchange_strong(expected, kStateRunning);
  }
  if (!TvMailToService(opt, env, info, nullptr, 2)) {
    // Not announced: the job must not run on unseen in the batch system.
    NqsTerminateOwnJob(opt, info);
    info->end_code = kErrNotDelivered;
    info->state = kStateStartError;
    return kResultStateKept;
  }
  TvWatchJobProcess(opt, env, info);
  // The end event stays with the job's blocks: a late finish call may still
  // set it while the job is being cleaned up.
  return 1;
}

DWORD NqsTerminateOwnJob(const JobOption* opt, const JobInfo* info) {
  return NqsTerminateJob(opt->job_no, opt->queue_name.c_str(), 0, info->user.name.c_str());
}

DWORD NqsControlDerived(const JobOption* opt, DWORD mode, DWORD job_no) {
  ControlBlock* cb = Cb();
  if (!cb->nqs_open) return kNqsNotDone;
  const char* queue = opt->queue_name.c_str();
  switch (mode) {
    case 0: return NqsTerminateJob(job_no, queue, 0, opt->user_name.c_str()) != 0 ? 0x60000010 : 0;
    case 1: return 0x60000014;  // suspend: the linkage cannot (0x60000026)
    case 2: return 0x60000015;  // resume: the linkage cannot (0x60000026)
    case 3: return 1;
    default: return kNqsNotDone;
  }
}

}  // namespace runner
