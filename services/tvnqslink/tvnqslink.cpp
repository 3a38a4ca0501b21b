// The batch-queue linkage: a bridge from the job control engine to a Slurm
// cluster through libslurm.
//
// - TavoNqsQsub submits a job as a Slurm batch job to the partition that
//   the queue address names. It runs as the job's own account (the user
//   name the engine puts into the record is the account it resolved for
//   the job); the script execs the job's command with its words quoted, so
//   no text of the job reaches a shell as code.
//   TavoNqsQsubEnv does the same with the engine's environment of the job,
//   which the Slurm job gets in place of this process's own.
// - A thread of the linkage looks at the submitted jobs every PollInterval
//   milliseconds and calls the finish callback once for each job that
//   Slurm has finished, with its end code.
// - TavoNqsQdel cancels a job in Slurm (scancel's request); a job deleted
//   this way gets no finish call, since the engine has ended it already.
//
// - The table of submitted jobs (Slurm job id, request id, user, the
//   engine's job number) is kept in the spool folder and read again at
//   open: jobs submitted before a restart still get their finish call.
//
// Output of handling 1 and 2 goes to a spool folder of the job's own
// (the engine's save file belongs to the service account) and is appended
// to the save file at the job's end; handling 3 and 4 let Slurm write the
// user's file with the user's own rights.
#include "services/tvnqslink/tvnqslink.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <slurm/slurm.h>
#include <slurm/slurm_errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "platform/process/process.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

#define TVNQS_EXPORT extern "C" __attribute__((visibility("default")))

namespace tvnqslink {

namespace {

struct Job {
  std::uint32_t slurm_id = 0;
  std::string partition, request_id, user;
  uid_t uid = 0;
  std::string spool_dir;    // handling 1 and 2: Slurm writes spool_dir/out
  std::string output_file;  // where the spooled output goes at the end
  bool deleted = false;     // cancelled through TavoNqsQdel
};

struct Linkage {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool stop = false;
  TvNqsFinishFn finish = nullptr;
  std::map<std::uint32_t, Job> jobs;  // by the engine's job number
  std::thread poller;
  std::uint32_t poll_ms = 1000;
  std::string spool;
  std::once_flag init_once;
};

// Never destroyed: the poller may still run while the process exits.
Linkage& L() {
  static Linkage* l = new Linkage;
  return *l;
}

std::uint32_t SlurmError() {
  int e = slurm_get_errno();
  if (e == 0) e = SLURM_ERROR;
  return kNqsErrorBase + static_cast<std::uint32_t>(e & 0xFFFFF);
}

std::string Field(const char* p, std::size_t width) { return std::string(p, ::strnlen(p, width)); }

std::string RegString(const platform::RegKey& key, const char* name) {
  std::string v;
  return key.valid() && key.GetString(name, &v) == 0 ? v : std::string();
}

// The partition of "PARTITION@ident", and the text after the last "@".
bool SplitAddress(const std::string& address, std::string* partition, std::string* ident) {
  auto at = address.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  *partition = address.substr(0, at);
  if (ident) *ident = address.substr(at + 1);
  return true;
}

// "DOMAIN\user" and "user@domain" name the local account "user".
std::string LocalAccount(const std::string& name) {
  std::string s = name;
  auto bs = s.find_last_of('\\');
  if (bs != std::string::npos) s = s.substr(bs + 1);
  auto at = s.find('@');
  if (at != std::string::npos) s = s.substr(0, at);
  return s;
}

bool LookUpUser(const std::string& name, passwd* pw, std::vector<char>* buf) {
  if (name.empty()) return false;
  buf->assign(16384, 0);
  passwd* found = nullptr;
  return ::getpwnam_r(name.c_str(), pw, buf->data(), buf->size(), &found) == 0 && found;
}

// Words of a command line: blanks and tabs separate, double quotes group.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool have = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

bool EndsWithNoCase(const std::string& s, const char* ext) {
  std::size_t n = std::strlen(ext);
  return s.size() >= n && platform::EqualsNoCase(std::string_view(s).substr(s.size() - n), ext);
}

// A path written with backslashes as the local one.
std::string Slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// The spool folder: the service account's own, not writable by others.
bool SpoolReady(const std::string& folder) {
  if (folder.empty()) return false;
  ::mkdir(folder.c_str(), 0755);
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// Appends the spooled output of a finished job to its output file and
// removes the spool. The spool belongs to the job's user: only a plain
// file of that user is read, never one reached through a link.
void DeliverOutput(const Job& job) {
  if (job.spool_dir.empty()) return;
  std::string out = job.spool_dir + "/out";
  int in = ::open(out.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == job.uid && st.st_nlink == 1 &&
      !job.output_file.empty()) {
    int to = ::open(job.output_file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (to >= 0) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(in, buf, sizeof buf)) > 0) {
        if (::write(to, buf, static_cast<std::size_t>(n)) != n) break;
      }
      ::close(to);
    }
  }
  if (in >= 0) ::close(in);
  ::unlink(out.c_str());
  ::rmdir(job.spool_dir.c_str());
}

// The linkage's table of submitted jobs, kept in the spool folder so that
// jobs submitted before a restart are watched again after the next open:
// one line a job, its fields separated by tabs, "%", tab and line end
// written as "%25", "%09" and "%0A".
constexpr char kTableFile[] = "jobs.tbl";

std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '%') {
      o += "%25";
    } else if (c == '\t') {
      o += "%09";
    } else if (c == '\n') {
      o += "%0A";
    } else {
      o += c;
    }
  }
  return o;
}

std::string Unescape(const std::string& s) {
  std::string o;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "%25") == 0) {
      o += '%';
      i += 2;
    } else if (s.compare(i, 3, "%09") == 0) {
      o += '\t';
      i += 2;
    } else if (s.compare(i, 3, "%0A") == 0) {
      o += '\n';
      i += 2;
    } else {
      o += s[i];
    }
  }
  return o;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t tab = line.find('\t', from);
    out.push_back(Unescape(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from)));
    if (tab == std::string::npos) return out;
    from = tab + 1;
  }
}

// Writes the table (l.mu held): a new file of the service account's, 0600,
// renamed over the old one; with no jobs the file goes. False when it could
// not be written.
bool SaveTable(const Linkage& l) {
  if (!SpoolReady(l.spool)) return false;
  std::string path = l.spool + "/" + kTableFile;
  if (l.jobs.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  std::string text;
  for (const auto& [no, job] : l.jobs) {
    text += std::to_string(no) + "\t" + std::to_string(job.slurm_id) + "\t" + std::to_string(job.uid) + "\t" +
            Escape(job.user) + "\t" + Escape(job.partition) + "\t" + Escape(job.request_id) + "\t" +
            Escape(job.spool_dir) + "\t" + Escape(job.output_file) + "\t" + (job.deleted ? "1" : "0") + "\n";
  }
  std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Reads the table at open (l.mu held). Only a plain file of the service
// account's that nobody else may write is read; an entry whose user no
// longer has its number, or whose spool is not one of the linkage's, is
// dropped.
void LoadTable(Linkage* l) {
  if (!SpoolReady(l->spool)) return;
  std::string path = l->spool + "/" + kTableFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_nlink == 1) {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) break;  // a cut line is no entry
    std::vector<std::string> f = SplitTabs(text.substr(from, end - from));
    from = end + 1;
    if (f.size() != 9) continue;
    char* e1 = nullptr;
    char* e2 = nullptr;
    char* e3 = nullptr;
    unsigned long no = std::strtoul(f[0].c_str(), &e1, 10);
    unsigned long id = std::strtoul(f[1].c_str(), &e2, 10);
    unsigned long uid = std::strtoul(f[2].c_str(), &e3, 10);
    if (*e1 || *e2 || *e3 || f[0].empty() || f[1].empty() || f[2].empty() || id == 0) continue;
    passwd pw{};
    std::vector<char> pwbuf;
    if (!LookUpUser(f[3], &pw, &pwbuf) || pw.pw_uid != uid) continue;
    const std::string& dir = f[6];
    if (!dir.empty() && (dir.compare(0, l->spool.size() + 2, l->spool + "/J") != 0 ||
                         dir.find('/', l->spool.size() + 1) != std::string::npos)) {
      continue;
    }
    Job job;
    job.slurm_id = static_cast<std::uint32_t>(id);
    job.uid = static_cast<uid_t>(uid);
    job.user = f[3];
    job.partition = f[4];
    job.request_id = f[5];
    job.spool_dir = dir;
    job.output_file = f[7];
    job.deleted = f[8] == "1";
    l->jobs.emplace(static_cast<std::uint32_t>(no), std::move(job));
  }
}

// One look at a job in Slurm; false when Slurm could not be asked.
bool LoadJob(std::uint32_t id, std::uint32_t job_no, uid_t uid, std::uint32_t* state, std::uint32_t* wait_status,
             bool* gone) {
  job_info_msg_t* msg = nullptr;
  *gone = false;
  if (slurm_load_job(&msg, id, SHOW_ALL) != SLURM_SUCCESS) {
    if (slurm_get_errno() == ESLURM_INVALID_JOB_ID) {
      *gone = true;  // purged: its end can no longer be learnt
      return true;
    }
    return false;
  }
  // A Slurm job of that id that is not this job (ids start again after
  // the controller lost its state) counts as gone.
  bool found = msg && msg->record_count > 0 && msg->job_array[0].user_id == uid && msg->job_array[0].comment &&
               std::string(msg->job_array[0].comment) == "tavo job " + std::to_string(job_no);
  if (found) {
    *state = msg->job_array[0].job_state;
    *wait_status = msg->job_array[0].exit_code;
  } else {
    *gone = true;
  }
  slurm_free_job_info_msg(msg);
  return true;
}

const char* StateName(std::uint32_t state) {
  static const char* const kNames[] = {"PENDING", "RUNNING",   "SUSPENDED", "COMPLETED", "CANCELLED", "FAILED",
                                       "TIMEOUT", "NODE_FAIL", "PREEMPTED", "BOOT_FAIL", "DEADLINE",  "OUT_OF_MEMORY"};
  std::uint32_t base = state & JOB_STATE_BASE;
  return base < sizeof kNames / sizeof kNames[0] ? kNames[base] : "UNKNOWN";
}

bool Finished(std::uint32_t state) {
  std::uint32_t base = state & JOB_STATE_BASE;
  return base >= JOB_COMPLETE && base < JOB_END;
}

void PollLoop() {
  Linkage& l = L();
  std::unique_lock<std::mutex> lock(l.mu);
  while (!l.stop) {
    l.cv.wait_for(lock, std::chrono::milliseconds(l.poll_ms));
    if (l.stop) break;
    struct Look {
      std::uint32_t no, id;
      uid_t uid;
    };
    std::vector<Look> look;
    for (const auto& [no, job] : l.jobs) look.push_back({no, job.slurm_id, job.uid});
    lock.unlock();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ended;  // job number, end code
    for (const auto& [no, id, uid] : look) {
      std::uint32_t state = 0, status = 0;
      bool gone = false;
      if (!LoadJob(id, no, uid, &state, &status, &gone)) continue;  // controller away: ask again later
      if (!gone && !Finished(state)) continue;
      Job job;
      {
        std::lock_guard<std::mutex> g(l.mu);
        auto it = l.jobs.find(no);
        if (it == l.jobs.end() || it->second.slurm_id != id) continue;
        job = it->second;
        l.jobs.erase(it);
        SaveTable(l);
      }
      DeliverOutput(job);
      if (!job.deleted) ended.emplace_back(no, gone ? 0xFFFFFFFFu : EndCodeOf(state, status));
    }
    TvNqsFinishFn finish;
    {
      std::lock_guard<std::mutex> g(l.mu);
      finish = l.finish;
    }
    for (const auto& [no, code] : ended) {
      if (finish) finish(no, code);
    }
    lock.lock();
  }
}

std::string ConfigPath(const platform::RegKey& key) {
  std::string conf = RegString(key, "SlurmConf");
  if (conf.empty()) {
    const char* env = std::getenv("SLURM_CONF");
    conf = env && *env ? env : "/etc/slurm/slurm.conf";
  }
  return conf;
}

// The Slurm job's environment: the engine's entries for the job (never
// this process's own), the job number, and the account's basic variables
// where the entries lack them.
std::vector<std::string> JobEnvironment(const char* const* environment, std::uint32_t count, const passwd& pw,
                                        const std::string& job_no_entry) {
  std::vector<std::string> out;
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  auto has = [&](const char* name) {
    for (const auto& e : out) {
      if (name_of(e) == name) return true;
    }
    return false;
  };
  std::string job_no_name = name_of(job_no_entry);
  for (std::uint32_t i = 0; environment && i < count; ++i) {
    if (!environment[i]) continue;
    std::string e = environment[i];
    auto eq = e.find('=');
    // "=C:=..." style entries and ones without a name are no variables.
    if (eq == std::string::npos || eq == 0 || name_of(e) == job_no_name) continue;
    out.push_back(std::move(e));
  }
  out.push_back(job_no_entry);
  const std::pair<const char*, std::string> defaults[] = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", pw.pw_dir ? pw.pw_dir : "/"},
      {"USER", pw.pw_name},
      {"LOGNAME", pw.pw_name},
      {"SHELL", "/bin/sh"},
  };
  for (const auto& [name, value] : defaults) {
    if (!has(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

}  // namespace

std::uint32_t EndCodeOf(std::uint32_t slurm_state, std::uint32_t wait_status) {
  switch (slurm_state & JOB_STATE_BASE) {
    case JOB_COMPLETE: return platform::ExitCodeFromWaitStatus(static_cast<int>(wait_status));
    case JOB_FAILED: {
      // A job Slurm could not launch fails with status 0: never a success.
      std::uint32_t code = platform::ExitCodeFromWaitStatus(static_cast<int>(wait_status));
      return code == 0 ? 0xFFFFFFFFu : code;
    }
    case JOB_TIMEOUT:
    case JOB_DEADLINE: return 0xFFFFFFFBu;  // ended at its limit, as the engine's time-out end
    default: return 0xFFFFFFFFu;            // cancelled in Slurm, node failure, preemption
  }
}

}  // namespace tvnqslink

using namespace tvnqslink;

TVNQS_EXPORT std::uint32_t TavoNqsOpen(TvNqsFinishFn finish) {
  Linkage& l = L();
  std::lock_guard<std::mutex> lock(l.mu);
  l.finish = finish;
  if (l.open) return 0;
  platform::RegKey key;
  (void)key.Open(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TVNQSLINK");
  // libslurm ends the process on a configuration it cannot read, so the
  // file is checked first.
  std::string conf = ConfigPath(key);
  struct stat st {};
  if (::stat(conf.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(conf.c_str(), R_OK) != 0) {
    return kNqsNoConfig;
  }
  std::call_once(l.init_once, [&] {
    // Slurm's plug-ins find libslurm's functions in the global scope; this
    // library and with it libslurm may have been loaded privately.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&slurm_init), &info) != 0 && info.dli_fname) {
      ::dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
    }
    slurm_init(conf.c_str());
  });
  std::uint32_t poll = 0;
  if (key.valid() && key.GetDword("PollInterval", &poll) == 0 && poll >= 100 && poll <= 60000) {
    l.poll_ms = poll;
  } else {
    l.poll_ms = 1000;
  }
  // The settings are CP932; the spool is made and used under the system's
  // name. A folder without a faithful form there leaves no spool (the
  // linkage then takes no job), never one of another name.
  std::string spool = RegString(key, "SpoolFolder");
  if (spool.empty()) {
    std::string install = platform::InstallFolder();
    if (!install.empty()) {
      if (install.back() != '/') install += '/';
      spool = install + "NQSSPOOL";
    }
  }
  if (!platform::Cp932ToSystem(spool, &l.spool)) l.spool.clear();
  LoadTable(&l);
  l.stop = false;
  l.open = true;
  l.poller = std::thread(PollLoop);
  return 0;
}

TVNQS_EXPORT void TavoNqsClose() {
  Linkage& l = L();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.open) return;
    l.open = false;
    l.stop = true;
    l.finish = nullptr;
    t = std::move(l.poller);
  }
  l.cv.notify_all();
  if (t.joinable()) t.join();
  // The jobs run on in Slurm: their table and spools stay for the next
  // open, which watches them again.
  std::lock_guard<std::mutex> lock(l.mu);
  l.jobs.clear();
}

TVNQS_EXPORT std::uint32_t TavoNqsQsubEnv(std::uint32_t, std::uint32_t job_no, const void* record,
                                          const char* const* environment, std::uint32_t count) {
  Linkage& l = L();
  if (!record) return kNqsBadRecord;
  const auto* t = static_cast<const THROWINFOEX*>(record);
  std::string partition, ident;
  if (!SplitAddress(Field(t->szQueueName, sizeof t->szQueueName), &partition, &ident)) {
    return kNqsBadAddress;
  }
  std::string command = Field(t->szCommand, sizeof t->szCommand);
  std::string user = LocalAccount(Field(t->szUserName, sizeof t->szUserName));
  if (command.empty()) return kNqsBadRecord;
  passwd pw{};
  std::vector<char> pwbuf;
  if (!LookUpUser(user, &pw, &pwbuf)) return kNqsNoUser;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.open) return kNqsNotOpen;
    if (l.jobs.count(job_no)) return kNqsDuplicate;
  }

  // The script: the command and its words, each quoted for the shell.
  std::string cmd = Slashes(command);
  std::string script = "#!/bin/sh\nexec ";
  if (EndsWithNoCase(cmd, ".bat") || EndsWithNoCase(cmd, ".cmd") || EndsWithNoCase(cmd, ".sh")) {
    script += "/bin/sh ";
  }
  script += ShellQuote(cmd);
  for (const auto& w : Words(Field(t->szParameters, sizeof t->szParameters))) {
    script += " " + ShellQuote(w);
  }
  script += "\n";

  std::string work = Slashes(Field(t->szWorkFolder, sizeof t->szWorkFolder));
  if (work.empty() || work[0] != '/') work = pw.pw_dir && *pw.pw_dir ? pw.pw_dir : "/";
  std::string name = Field(t->szJobName, sizeof t->szJobName);
  if (name.empty()) name = "tavo";
  std::string comment = "tavo job " + std::to_string(job_no);

  Job job;
  job.partition = partition;
  job.request_id = ident;
  job.user = pw.pw_name;
  job.uid = pw.pw_uid;
  std::string out = "/dev/null";
  std::uint8_t open_mode = OPEN_MODE_APPEND;
  std::uint32_t mode = t->dwStdoutMode & 0xF;
  std::string file = Slashes(Field(t->szStdoutFile, sizeof t->szStdoutFile));
  if ((mode == 1 || mode == 2) && !file.empty()) {
    std::string spool;
    {
      std::lock_guard<std::mutex> lock(l.mu);
      spool = l.spool;
    }
    if (!SpoolReady(spool)) return kNqsSpool;
    std::mt19937 rng(std::random_device{}());
    std::string dir;
    for (int i = 0; i < 8 && dir.empty(); ++i) {
      std::string d = spool + "/J" + std::to_string(job_no) + "-" + std::to_string(rng() % 1000000);
      if (::mkdir(d.c_str(), 0700) == 0) dir = d;
    }
    if (dir.empty() || ::chown(dir.c_str(), pw.pw_uid, pw.pw_gid) != 0) {
      if (!dir.empty()) ::rmdir(dir.c_str());
      return kNqsSpool;
    }
    job.spool_dir = dir;
    job.output_file = file;
    out = dir + "/out";
  } else if ((mode == 3 || mode == 4) && !file.empty()) {
    out = file;
    open_mode = mode == 3 ? OPEN_MODE_TRUNCATE : OPEN_MODE_APPEND;
  }

  std::vector<std::string> env_text =
      JobEnvironment(environment, count, pw, "TAVO_NQS_JOBNO=" + std::to_string(job_no));
  std::vector<char*> env;
  env.reserve(env_text.size());
  for (auto& e : env_text) env.push_back(e.data());

  job_desc_msg_t desc;
  slurm_init_job_desc_msg(&desc);
  desc.name = name.data();
  desc.partition = partition.data();
  desc.script = script.data();
  desc.work_dir = work.data();
  desc.user_id = pw.pw_uid;
  desc.group_id = pw.pw_gid;
  desc.std_out = out.data();
  desc.std_err = out.data();
  desc.open_mode = open_mode;
  desc.comment = comment.data();
  desc.environment = env.data();
  desc.env_size = static_cast<std::uint32_t>(env.size());
  desc.min_nodes = 1;
  if (t->dwTimeLimit != 0) desc.time_limit = (t->dwTimeLimit + 59) / 60;
  std::string dev_null = "/dev/null";
  desc.std_in = dev_null.data();

  submit_response_msg_t* resp = nullptr;
  if (slurm_submit_batch_job(&desc, &resp) != SLURM_SUCCESS || !resp) {
    std::uint32_t e = SlurmError();
    if (resp) slurm_free_submit_response_response_msg(resp);
    if (!job.spool_dir.empty()) ::rmdir(job.spool_dir.c_str());
    return e;
  }
  job.slurm_id = resp->job_id;
  slurm_free_submit_response_response_msg(resp);
  std::lock_guard<std::mutex> lock(l.mu);
  if (!l.open) {
    // Closed meanwhile: the job must not run unwatched.
    slurm_kill_job(job.slurm_id, SIGKILL, 0);
    if (!job.spool_dir.empty()) ::rmdir(job.spool_dir.c_str());
    return kNqsNotOpen;
  }
  l.jobs[job_no] = job;
  SaveTable(l);
  return 0;
}

TVNQS_EXPORT std::uint32_t TavoNqsQsub(std::uint32_t reserved, std::uint32_t job_no, const void* record) {
  return TavoNqsQsubEnv(reserved, job_no, record, nullptr, 0);
}

TVNQS_EXPORT std::uint32_t TavoNqsQdel(std::uint32_t, std::uint32_t job_no, const char* request_id,
                                       const char* user_name) {
  Linkage& l = L();
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.open) return kNqsNotOpen;
    auto it = l.jobs.find(job_no);
    if (it == l.jobs.end()) return kNqsNoJob;
    // Only the job's own request and its own user may delete it.
    if (!request_id || !platform::EqualsNoCase(request_id, it->second.request_id) || !user_name ||
        !platform::EqualsNoCase(LocalAccount(user_name), it->second.user)) {
      return kNqsWrongJob;
    }
    id = it->second.slurm_id;
  }
  if (slurm_kill_job(id, SIGKILL, 0) != SLURM_SUCCESS) {
    int e = slurm_get_errno();
    if (e != ESLURM_ALREADY_DONE && e != ESLURM_INVALID_JOB_ID) return SlurmError();
  }
  std::lock_guard<std::mutex> lock(l.mu);
  auto it = l.jobs.find(job_no);
  if (it != l.jobs.end() && it->second.slurm_id == id) {
    it->second.deleted = true;
    SaveTable(l);
  }
  return 0;
}

namespace {

std::uint32_t FillStatus(std::uint32_t job_no, const std::string* partition, TV_NQS_JOB_STATUS* status) {
  Linkage& l = L();
  if (!status) return kNqsBadRecord;
  Job job;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.open) return kNqsNotOpen;
    auto it = l.jobs.find(job_no);
    if (it == l.jobs.end()) return kNqsNoJob;
    if (partition && *partition != it->second.partition) return kNqsWrongJob;
    job = it->second;
  }
  job_info_msg_t* msg = nullptr;
  if (slurm_load_job(&msg, job.slurm_id, SHOW_ALL) != SLURM_SUCCESS) return SlurmError();
  std::memset(status, 0, sizeof *status);
  status->size = sizeof *status;
  status->slurm_job_id = job.slurm_id;
  platform::CopyCut(status->partition, sizeof status->partition, job.partition);
  if (msg && msg->record_count > 0) {
    const slurm_job_info_t& j = msg->job_array[0];
    std::uint32_t base = j.job_state & JOB_STATE_BASE;
    status->state = base == JOB_PENDING     ? kNqsStateQueued
                    : base == JOB_RUNNING   ? kNqsStateRunning
                    : base == JOB_SUSPENDED ? kNqsStateHeld
                                            : kNqsStateEnded;
    if (status->state == kNqsStateEnded) status->end_code = EndCodeOf(j.job_state, j.exit_code);
    platform::CopyCut(status->state_text, sizeof status->state_text, StateName(j.job_state));
  }
  slurm_free_job_info_msg(msg);
  return 0;
}

}  // namespace

TVNQS_EXPORT std::uint32_t TavoNqsQstat(std::uint32_t, std::uint32_t job_no, TV_NQS_JOB_STATUS* status) {
  return FillStatus(job_no, nullptr, status);
}

TVNQS_EXPORT std::uint32_t TavoGetNqsStatus(std::uint32_t, std::uint32_t job_no, const char* queue_address,
                                            TV_NQS_JOB_STATUS* status) {
  std::string partition;
  if (!queue_address || !SplitAddress(queue_address, &partition, nullptr)) return kNqsBadAddress;
  return FillStatus(job_no, &partition, status);
}

// *running: 1 when the partition takes and runs jobs, else 0; *jobs: the
// linkage's jobs in it that have not ended.
TVNQS_EXPORT std::uint32_t TavoGetNqsQueStatus(std::uint32_t, const char* queue_address, std::uint32_t* running,
                                               std::uint32_t* jobs) {
  Linkage& l = L();
  std::string partition;
  if (!queue_address || !SplitAddress(queue_address, &partition, nullptr)) return kNqsBadAddress;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.open) return kNqsNotOpen;
  }
  partition_info_msg_t* msg = nullptr;
  if (slurm_load_partitions(0, &msg, SHOW_ALL) != SLURM_SUCCESS) return SlurmError();
  bool found = false;
  std::uint32_t up = 0;
  for (std::uint32_t i = 0; msg && i < msg->record_count; ++i) {
    const partition_info_t& p = msg->partition_array[i];
    if (p.name && partition == p.name) {
      found = true;
      up = p.state_up == PARTITION_UP ? 1 : 0;
    }
  }
  slurm_free_partition_info_msg(msg);
  if (!found) return kNqsErrorBase + ESLURM_INVALID_PARTITION_NAME;
  std::uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    for (const auto& [no, job] : l.jobs) count += job.partition == partition ? 1 : 0;
  }
  if (running) *running = up;
  if (jobs) *jobs = count;
  return 0;
}

TVNQS_EXPORT std::uint32_t TavoNqsMain(int, char**) { return kNqsUnsupported; }
