// tvsubmit's program: the command over the client library libTAVO.so.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "commands/tvsubmit/submit.h"
#include "libs/TAVO/internal.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/queue_admin.h"
#include "libs/common/records/queue_job_record.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

using tvsubmit::DWORD;

// The command's records are the library's, field for field.
static_assert(sizeof(tvsubmit::ThrowInfo) == sizeof(THROWINFO));
static_assert(offsetof(tvsubmit::ThrowInfo, std_handles) == offsetof(THROWINFO, hStdInput));
static_assert(offsetof(tvsubmit::ThrowInfo, queue) == offsetof(THROWINFO, szQueueName));
static_assert(offsetof(tvsubmit::ThrowInfo, job) == offsetof(THROWINFO, szCommand));
static_assert(offsetof(tvsubmit::ThrowInfo, time_limit) == offsetof(THROWINFO, dwTimeLimit));
static_assert(offsetof(tvsubmit::ThrowInfo, start_method) == offsetof(THROWINFO, wStartMethod));
static_assert(offsetof(tvsubmit::ThrowInfo, memory) == offsetof(THROWINFO, dwSecondLimit));
static_assert(offsetof(tvsubmit::ThrowInfo, stdout_file) == offsetof(THROWINFO, szStdoutFile));
static_assert(sizeof(tvsubmit::JobInfo) == sizeof(JOBINFO));
static_assert(offsetof(tvsubmit::JobInfo, exit_code) == offsetof(JOBINFO, lExitCode));
static_assert(offsetof(tvsubmit::JobInfo, root_job_no) == offsetof(JOBINFO, dwRootJobNo));
static_assert(offsetof(tvsubmit::JobInfo, status) == offsetof(JOBINFO, dwStatus));

// The two lines wanted are among the first: one read of the file's start
// (the kernel writes the whole text at once) instead of a parse of each
// line.
bool Meminfo(std::uint64_t* avail, std::uint64_t* total) {
  int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 && tvsubmit::ParseMeminfo(std::string_view(buf, static_cast<std::size_t>(n)), avail, total);
}

// The queue a job waits in (states 7 and 8: waiting, held), "" when it
// waits in none the caller may see; *state (may be null) the state.
std::string WaitingQueue(const char* server, std::int32_t job_no, TAVO_LONG* state = nullptr) {
  struct Search {
    std::int32_t job_no;
    std::string queue;
    TAVO_LONG state;
  } search{job_no, "", 0};
  auto proc = [](TAV_QUEUEJOB_INFO* job, void* user) -> TAVO_LONG {
    auto* s = static_cast<Search*>(user);
    if (job->lJobNo != s->job_no) return 0;
    if (job->lState == 7 || job->lState == 8) {
      s->queue.assign(job->szQueueName, strnlen(job->szQueueName, sizeof job->szQueueName));
      s->state = job->lState;
    }
    return 1;
  };
  if (TavoEnumQueueJob(server, "", proc, &search) != 0) return "";
  if (state != nullptr) *state = search.state;
  return search.queue;
}

// Whether the job is held in its queue as the service's restore left it
// (its queue record marks a job restored held and not released since).
bool HeldAtRestart(const char* server, std::int32_t job_no, std::string* queue) {
  TAVO_LONG state = 0;
  *queue = WaitingQueue(server, job_no, &state);
  if (queue->empty() || state != 8) return false;
  ::TV_QUEUE_JOB_RECORD rec{};
  if (TavoGetQueJobDetails(server, job_no, queue->c_str(), &rec) != 0) return false;
  return rec.dwRunJobNo == common::kRunJobNoRestoredHeld;
}

// Whether the queue is closed to dispatching (it takes jobs, starts none).
bool QueueClosed(const char* server, const std::string& queue) {
  struct Search {
    const std::string* name;
    bool closed;
  } search{&queue, false};
  auto proc = [](TAV_JOBQUEUE_ENUMINFO* q, void* user) -> TAVO_LONG {
    auto* s = static_cast<Search*>(user);
    if (!platform::EqualsNoCase(std::string_view(q->szQueueName, strnlen(q->szQueueName, sizeof q->szQueueName)),
                                *s->name))
      return 0;
    s->closed = q->dwCondition == common::TAV_JOBQUE_CLOSE || q->dwCondition == common::TAV_JOBQUE_BOTHCLOSE;
    return 1;
  };
  if (TavoEnumJobQueueAll2(server, proc, &search) != 0) return false;
  return search.closed;
}

}  // namespace

// The business name (/TITLE:, /T:) is a text the suite shows; the job's
// program, its parameters and every other option reach the system.
bool tvcmd::ShownArgument(int, char** argv, int i) {
  for (int k = 1; k < i; ++k)
    if (!tvcmd::IsOptionWord(argv[k])) return false;  // a parameter of the job
  std::string_view a = argv[i];
  if (!tvcmd::IsOptionWord(a)) return false;
  std::string_view name = a.substr(1, a.find(':') == std::string_view::npos ? a.size() : a.find(':') - 1);
  return a.find(':') != std::string_view::npos && (tvcmd::SameOption(name, "TITLE") || tvcmd::SameOption(name, "T"));
}

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  // The command reads its settings and the library's; it writes none.
  platform::RegistryReadMostly();
  // The job gets the submitter's environment. A variable whose value would
  // reach it changed (a shell's OLDPWD after cd out of a folder whose name
  // has no faithful form) is left out of it, naming the variable, rather
  // than refusing every submission of that shell.
  std::vector<std::string> left_out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string cp932;
    if (platform::SystemToCp932(*e, &cp932) || !platform::SystemToCp932Nearest(*e, &cp932)) continue;
    const std::string_view entry = *e;
    left_out.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& name : left_out) {
    tvcmd::WriteStderr("環境変数の文字コードを変換できないため、ジョブの環境に含めません。(環境変数: " +
                       platform::TerminalSafe(platform::Cp932FromSystem(name)) + ")\r\n");
    ::unsetenv(name.c_str());
  }
  tvsubmit::Api api;
  api.get_product_key = [](std::string* key) -> DWORD {
    char name[260] = {};
    DWORD rc = TavoGetPPRegInfo(name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    if (rc == 0) *key = name;
    return rc;
  };
  api.throw_job = [](const char* server, tvsubmit::ThrowInfo* info, DWORD* job) -> DWORD {
    return TavoThrowJobEx(server, info, job);
  };
  api.throw_delivered = [](DWORD* job) { return TavoGetLastThrowDelivery(job) != 0; };
  api.suite_setting = [](const char* section, const char* key, DWORD def, DWORD* value) {
    // The library's reader: the file it read for the submission is not
    // parsed again while it is the same file.
    tavo::SettingsCallScope scope;
    if (tavo::InstallFolder().empty()) return false;
    *value = tavo::IniInt(tavo::SuiteIniPath(), section, key, static_cast<int>(def));
    return true;
  };
  api.wait_job = [](const char* server, std::int32_t job, tvsubmit::JobInfo* info, DWORD timeout) -> DWORD {
    return TavoWaitJobExit(server, job, reinterpret_cast<JOBINFO*>(info), timeout);
  };
  api.current_job = [](std::int32_t* job) -> DWORD { return TavoCurrentJobNo(nullptr, job); };
  api.job_status = [](std::int32_t job, tvsubmit::JobInfo* info) -> DWORD {
    return TavoGetJobStatusEx(nullptr, job, reinterpret_cast<JOBINFO*>(info));
  };
  api.sleep = [](DWORD ms) { tvcmd::SleepMs(ms); };
  api.current_folder = [] {
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? platform::Cp932FromSystem(cwd) : std::string();
  };
  api.memory = Meminfo;
  api.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    std::string value = v != nullptr ? v : "";
    // The extra options are typed like the arguments, in the terminal's
    // charset.
    if (std::strcmp(name, "TVSUBMIT_OPT") == 0) {
      std::string converted;
      if (!platform::ConsoleTextToCp932(value, &converted)) {
        tvcmd::WriteStdout("パラメータの文字コードを変換できません。(TVSUBMIT_OPT)\r\n");
        std::exit(tvcmd::ProcessExitStatus(tvsubmit::kOptionError));
      }
      value = converted;
    }
    return value;
  };
  api.print = [](std::string_view text) { tvcmd::WriteStdout(text); };
  api.print_error = [](std::string_view text) { tvcmd::WriteStderr(text); };
  api.queue_closed = [](const char* server, std::int32_t job_no, std::string* queue) {
    *queue = WaitingQueue(server, job_no);
    return !queue->empty() && QueueClosed(server, *queue);
  };
  api.held_at_restart = HeldAtRestart;
  return tvcmd::ProcessExitStatus(tvsubmit::Run(argc - 1, argv + 1, api));
}
