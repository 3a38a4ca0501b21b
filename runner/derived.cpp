// Derived jobs submitted through the client API: the boxes and recovery
// jobs of a job net.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/tavo.h"
#include "platform/eventlog/eventlog.h"
#include "runner/jobnet_run.h"

namespace runner {

// Submits one derived job through ApiThrowJob, with the control block's api_lock held from before
// the call until return, so submissions made here run one at a time. The record must point to a
// THROWINFOEX, since it is cast without a check. On success the new number is in *job_no and 0 is
// returned. On failure the environment file is removed and the API's own code goes back to the
// caller unchanged.
DWORD TvAPIThrowJob(JobOption* opt, JobEnvironment* env, void* record, DWORD* job_no) {
  (void)env;
  ControlBlock* cb = Cb();
  TvTrace(kTraceFlow, "TvAPIThrowJob");
  auto* t = static_cast<THROWINFOEX*>(record);
  std::lock_guard<std::mutex> lock(cb->api_lock);
  *job_no = 0;
  TvTrace(kTraceStart, "[%ld]派生ジョブ投入(サーバ:%s 業務名:%s ジョブ名:%s %s 作業フォルダ:%s ユーザ名:%s キュー:%s)",
          static_cast<long>(opt->job_no), opt->server_name.c_str(), t->szJobName, t->szCommand, t->szParameters,
          t->szWorkFolder, t->szUserName, t->szQueueName);
  DWORD r = ApiThrowJob(opt->server_name, record, job_no);
  if (r == 0) {
    TvTrace(kTraceStart, "[%ld]派生ジョブ投入成功(ジョブ番号:%lu 環境ファイル:%s)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(*job_no), t->szEnvFile);
    return 0;
  }
  // A submission that did not take never leaves its environment file.
  if (t->szEnvFile[0] != '\0' && ::unlink(t->szEnvFile) != 0 && errno != ENOENT) {
    TvTrace(kTraceStart, "[%ld]環境ファイル削除失敗(%s エラー:%d)", static_cast<long>(opt->job_no), t->szEnvFile,
            errno);
  }
  // These two results are only traced, and no error event is reported for them. The environment
  // file is already gone by now, as for the other failures.
  if (r == kResNetKilled || r == kResExclusiveWait) {
    TvTrace(kTraceStart, "[%ld]派生ジョブ投入(結果:%08lx)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(r));
    return r;
  }
  TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000BBC,
                {kEngineName, Fmt("%ld", static_cast<long>(opt->job_no)), opt->server_name, t->szJobName,
                 t->szCommand, t->szParameters, t->szWorkFolder, t->szUserName, t->szQueueName,
                 Fmt("%08lx", static_cast<unsigned long>(r))});
  return r;
}

}  // namespace runner
