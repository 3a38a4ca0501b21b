// The job's environment block: the submitter's saved environment (or the
// system's with the job user's own variables), then the job context
// variables.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "libs/common/jobenv/job_environment.h"
#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"

namespace runner {

namespace {

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool Within(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/';
}

// HOME, USER, LOGNAME and SHELL of the job's user, from the user database.
void AddUserVariables(const std::string& request_user, std::vector<std::string>* env) {
  UserIdentity user;
  if (ResolveJobUser(request_user, &user) != 0) return;
  jobenv::AddAccountVariables(env, user.name, user.home, user.shell, user.uid);
}

}  // namespace

bool InsideEngineFolders(const std::string& path) {
  ControlBlock* cb = Cb();
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  std::string real_folder = RealPath(folder.empty() ? "." : folder);
  if (real_folder.empty()) return false;
  std::string real = real_folder + "/" + path.substr(path.find_last_of('/') + 1);
  for (const std::string& f : {cb->install_folder, cb->work_folder}) {
    std::string rf = RealPath(f);
    if (!rf.empty() && (Within(real, rf))) return true;
  }
  return false;
}

void DeleteEnvFile(const JobOption& opt) {
  if (opt.env_file.empty()) return;
  std::string path = LocalPath(opt.env_file);
  if (!InsideEngineFolders(path)) return;
  UserIdentity user;
  if (ResolveJobUser(opt.user_name, &user) != 0) return;
  DeleteAsUser(user, path);
}

bool TvSetParentEnvironment(JobOption* opt, JobEnvironment* env) {
  ControlBlock* cb = Cb();
  bool common_queue = (opt->flags & common::kJobRequestFlagCommonQueue) != 0;
  if (!opt->env_file.empty() && (platform::EqualsNoCase(cb->computer_name, opt->parent_machine) || !common_queue ||
                                 platform::EqualsNoCase(opt->running_machine, opt->parent_machine))) {
    std::string path = LocalPath(opt->env_file);
    // The file's name comes from outside: it is read only inside the
    // engine's folders, and with the job user's own rights.
    UserIdentity user;
    if (!InsideEngineFolders(path)) {
      TvTrace(kTraceStart, "[%ld]環境ファイル不正(%s)", static_cast<long>(opt->job_no), opt->env_file.c_str());
    } else if (ResolveJobUser(opt->user_name, &user) == 0) {
      DWORD err = 0;
      platform::UniqueFd fd(OpenAsUser(user, path, O_RDONLY | O_NOFOLLOW, 0, &err));
      if (fd.ok()) {
        std::string data;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
        bool ok = n == 0;
        fd = platform::UniqueFd();
        DeleteAsUser(user, path);
        if (ok && !data.empty()) {
          env->env = jobenv::DecodeEnvironmentFile(data);
          env->have_env = true;
          return true;
        }
      }
    }
  }
  // Without the submitter's own environment the job gets the system's and
  // its user's, as a logon would give it; never the service's.
  env->env = cb->saved_env;
  AddUserVariables(opt->user_name, &env->env);
  env->have_env = true;
  return true;
}

bool TvSetJobEnvironment(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  auto& e = env->env;
  auto hex8 = [](DWORD v) { return Fmt("%08lx", static_cast<unsigned long>(v)); };
  auto hex = [](DWORD v) { return Fmt("%lx", static_cast<unsigned long>(v)); };
  EnvSet(&e, common::kEnvParentJobNo, hex8(opt->parent_job_no ? opt->parent_job_no : opt->job_no));
  EnvSet(&e, common::kEnvRootJobNo, hex8(opt->root_job_no ? opt->root_job_no : opt->job_no));
  EnvSet(&e, common::kEnvCurJobNo, hex8(opt->job_no));
  if (opt->root_job_pid != 0) EnvSet(&e, common::kEnvRootJobPid, hex8(opt->root_job_pid));
  EnvSet(&e, common::kEnvJobType, hex8(info->job_type));
  if (!opt->queue_name.empty()) EnvSet(&e, common::kEnvQueueName, opt->queue_name);
  EnvSet(&e, common::kEnvCommonQueue, hex(opt->flags));
  if (!opt->machine_name.empty()) EnvSet(&e, common::kEnvMachineName, opt->machine_name);
  if (!opt->user_name.empty()) EnvSet(&e, common::kEnvUserName, opt->user_name);
  EnvSet(&e, common::kEnvPriority, hex(static_cast<DWORD>(opt->priority)));
  EnvSet(&e, common::kEnvNoWatch, hex(opt->no_watch));
  // One setting, read as it stands (it is atomic): the lock would only make
  // this job wait for a registry read of another thread.
  const DWORD integrate = cb->settings.IntegrateStdout.load();
  if (integrate == 0) {
    EnvSet(&e, common::kEnvStdoutWatch, hex(opt->stdout_mode < 2 ? opt->stdout_mode : 0x11));
  }
  EnvSet(&e, common::kEnvLevel, hex(static_cast<DWORD>(opt->level)));
  if (!opt->server_name.empty()) EnvSet(&e, common::kEnvServer, opt->server_name);
  EnvSet(&e, common::kEnvJobBoxId, hex(opt->job_box_id));
  if (!opt->business_name.empty()) EnvSet(&e, common::kEnvJobNameZ, opt->business_name);
  if (!opt->user_name.empty()) EnvSet(&e, "DR-OKA_USERNAME", opt->user_name);
  if (!opt->business_name.empty()) EnvSet(&e, common::kEnvJobName, opt->business_name);
  return true;
}

}  // namespace runner
