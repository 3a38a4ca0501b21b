/*
 * Holds the job queues and machines in memory and in the registry, moves jobs into, between and
 * out of queues, and reads them out in batches. LoadAll, run after SetPaths, loads the limits,
 * then machines, then queues. WriteJobFile puts a job's file on disk and then the job in its
 * queue; CalcJobCount later gives its running places back, and EndQueueJob takes it out. One lock
 * guards machines and queues; methods call each other while holding it, so it must be re-entrant.
 * Jobs without a queue sit in a list with its own mutex, taken after the manager's lock when both
 * are needed.
 */
#include "services/tvopsvc/queues/queue_manager.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"
#include "services/tvopsvc/queues/queue_file.h"

namespace opsvc {

using namespace common;
using platform::RegKey;
using platform::RegRoot;

JobQueueManager::JobQueueManager(ServiceLinks& links, JobManager& jobs) : links_(links), jobs_(jobs) {
  jobs_.SetQueueManager(this);
}

// Stop comes first, while the job manager still points here; the pointer is cleared after it, so
// that the job manager keeps none to a destroyed object.
JobQueueManager::~JobQueueManager() {
  Stop();
  jobs_.SetQueueManager(nullptr);
}

// Every registry path used below is built from these members, so this has to run before LoadAll.
// It takes no lock.
void JobQueueManager::SetPaths(const std::string& product, const std::string& install) {
  product_key_ = product;
  install_folder_ = install;
  machine_key_ = product + "\\" + kRegMachine;
  queue_key_ = product + "\\" + kRegJobQueue;
  default_queue_dir_ = install + "/QUE/";
}

void JobQueueManager::SetAfterPass(std::function<void(JobQueueManager&)> hook) {
  std::lock_guard g(lock_);
  after_pass_ = std::move(hook);
}

void JobQueueManager::SetKeepPassing(std::function<bool()> keep) {
  std::lock_guard g(lock_);
  keep_passing_ = std::move(keep);
}

void JobQueueManager::SetRenumberHooks(std::function<void(DWORD, DWORD)> renumbering,
                                       std::function<void(DWORD, DWORD)> failed) {
  std::lock_guard g(lock_);
  on_renumbering_ = std::move(renumbering);
  on_renumber_failed_ = std::move(failed);
}

std::string JobQueueManager::GetQueueDir() {
  std::lock_guard g(lock_);
  return job_que_dir_;
}

DWORD JobQueueManager::GetMachineCount() {
  std::lock_guard g(lock_);
  return static_cast<DWORD>(machines_.size());
}

// A smaller priority number sorts first, and equal numbers keep their present order: priorities 8,
// 5, 8 become 5, then the two 8s as they stood. Listings and searches follow this order. The
// caller holds the lock.
void JobQueueManager::SortQueues() {
  std::stable_sort(queues_.begin(), queues_.end(),
                   [](const auto& a, const auto& b) { return a->info().priority < b->info().priority; });
}

void JobQueueManager::TraceQueue(const char* title, const JobQueue& q) {
  links_.Trace(Fmt("[JobQueueManager] ---- %s ----", title));
  links_.Trace(
      Fmt("[JobQueueManager] name=%s type=%u condition=%u maxrun=%u currun=%u "
          "maxentry=%u entry=%zu entrystate=%u pick=%u priority=%u retry=%u/%u "
          "retrystate=%u running=%u retryloop=%u curloop=%u machines=%u",
          q.info().name, q.info().type, q.info().condition, q.info().max_running, q.info().current_running,
          q.info().max_entry, q.JobCount(), q.info().entry_state, q.info().pick_count, q.info().priority,
          q.info().retry_count, q.info().retry_interval, q.info().retry_state, q.info().running_count,
          q.info().retry_loop_count, q.info().current_loop_count, q.info().machine_count));
  for (JobMachine* m : q.info().machines) links_.Trace(Fmt("[JobQueueManager]   machine %s", m->info.MachineName));
}

void JobQueueManager::TraceMachine(const JobMachine& m) {
  links_.Trace(Fmt("[JobQueueManager] %s max=%u remain=%u running=%u state=%u free=%s", m.info.MachineName,
                   m.info.MaxRunningJob, m.info.Remain, m.info.RunningJob, m.info.ServiceState,
                   m.info.MultiplexFree ? "OK" : "NG"));
}

// --------------------------------------------------------- configuration

DWORD JobQueueManager::SerializeManagerConfig(bool load) {
  std::lock_guard g(lock_);
  RegKey key;
  DWORD r = key.Create(RegRoot::LocalMachine, queue_key_);
  // A load makes do with opening the key when it cannot be created. If that fails too, r stays
  // nonzero and every value below takes its default; a save returns the error instead.
  if (r != 0 && load) r = key.Open(RegRoot::LocalMachine, queue_key_);
  if (load) {
    // A value that is there but cannot be read (another type) is reported
    // with its position; a missing one takes its default silently.
    auto limit = [&](const char* name, DWORD* field, DWORD def, const char* text, int position) {
      // With no key open, the key's own error stands in for the read's, so both limits still end
      // at their defaults.
      DWORD e = r != 0 ? r : key.GetDword(name, field);
      if (e == 0) return;
      links_.Trace(Fmt(text, e));
      if (e != platform::ERROR_FILE_NOT_FOUND) ReportErrorLine(e, position);
      *field = def;
    };
    limit("MaxJobQueCount", &max_job_que_count_, 26, "最大ジョブキュー数取得エラー = %u", 127);
    limit("MaxEntryJob", &max_entry_job_, 100, "最大登録ジョブ数取得エラー = %u", 128);
    // The setting is CP932; the folder is used under the system's name,
    // and the setting is written back as it was read.
    std::string dir, local;
    if (r == 0) (void)key.GetString("JobQueDir", &dir);
    // The folder is kept with a closing slash, so "/data/que" becomes "/data/que/". An empty
    // setting stays empty and counts as a path that was not found.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    DWORD err = dir.empty() ? platform::ERROR_PATH_NOT_FOUND : platform::ToSystemPath(dir, &local);
    struct stat st {};
    if (err == 0 && ::stat(local.c_str(), &st) != 0) err = platform::Win32FromErrno(errno);
    if (err != 0) {
      links_.Trace("ディレクトリ取得エラー");
      // Two ways on from a folder that cannot be used: with SetDef the default folder replaces
      // both the folder in use and the setting to be saved; without it the error is reported and
      // the configured folder is kept, to be created below if it is missing.
      if (links_.SetDef()) {
        local = default_queue_dir_;
        dir = platform::Cp932FromSystem(local);
      } else {
        links_.ReportEvent(kEventError, 0xE0000514, {"O401", Fmt("%u", err), dir});
        local = dir.empty() ? dir : platform::SystemPath(dir);
      }
    }
    job_que_dir_ = local;
    job_que_setting_ = dir;
    if (!job_que_dir_.empty()) platform::MakeDirs(job_que_dir_, 0750);
    // The test of r comes first, so a key that did not open is never read. Missing and unreadable
    // values are treated alike here and take the default without a report.
    if (r != 0 || key.GetDword("JQEntryWarningThreshold", &warning_threshold_) != 0) warning_threshold_ = 90;
    if (r != 0 || key.GetDword("JQEntryNormalThreshold", &normal_threshold_) != 0) normal_threshold_ = 80;
    if (r != 0 || key.GetDword("GetJobInterval", &get_job_interval_) != 0) get_job_interval_ = 200;
    return 0;
  }
  if (r != 0) return r;
  DWORD e = 0;
  // Keeps the first error but lets the remaining values be written: results 0, 5, 0, 6 make the
  // save return 5.
  auto w = [&e](DWORD x) {
    if (x != 0 && e == 0) e = x;
  };
  w(key.SetDword("MaxJobQueCount", max_job_que_count_));
  w(key.SetDword("MaxEntryJob", max_entry_job_));
  w(key.SetString("JobQueDir", job_que_setting_));
  // Written for information; the load does not read it back, but finds the queues by enumerating
  // the subkeys.
  w(key.SetDword("JobQueCount", static_cast<DWORD>(queues_.size())));
  w(key.SetDword("JQEntryWarningThreshold", warning_threshold_));
  w(key.SetDword("JQEntryNormalThreshold", normal_threshold_));
  w(key.SetDword("GetJobInterval", get_job_interval_));
  if (e != 0) ReportErrorLine(e, 342);
  return e;
}

void JobQueueManager::ReportErrorLine(DWORD error, int position) {
  links_.ReportEvent(kEventError, 0xE00004B5, {std::to_string(error), std::to_string(position)});
}

// The limit is the one value stored for a machine. Its name is the name of the subkey, which is
// how the load gets it back.
DWORD JobQueueManager::SaveMachine(const JobMachine& m) {
  RegKey key;
  DWORD r = key.Create(RegRoot::LocalMachine, machine_key_ + "\\" + m.name());
  if (r != 0) return r;
  return key.SetDword("MaxRunningJob", m.info.MaxRunningJob);
}

DWORD JobQueueManager::SerializeMachineConfig(bool load) {
  std::lock_guard g(lock_);
  if (!load) {
    for (auto& [n, m] : machines_) {
      DWORD r = SaveMachine(*m);
      if (r != 0) {
        ReportErrorLine(r, 120);
        return r;
      }
    }
    return 0;
  }
  // Queues hold plain pointers to these objects, so a load of the machines has to be followed by a
  // load of the queues, as LoadAll does.
  machines_.clear();
  RegKey key;
  DWORD r = key.Create(RegRoot::LocalMachine, machine_key_);
  // Without a key there are no machines to read, and that is no failure: LoadAll goes on to add
  // the service's own machine.
  if (r != 0 && (r = key.Open(RegRoot::LocalMachine, machine_key_)) != 0) return 0;
  for (DWORD i = 0;; ++i) {
    std::string name;
    r = key.EnumKey(i, &name);
    if (r != 0) {
      if (r != platform::ERROR_NO_MORE_ITEMS) {
        ReportErrorLine(r, 120);
        links_.Trace(Fmt("マシン多重度取得エラー = %u", r));
      }
      break;
    }
    // A name over 15 bytes or not valid as a queue name is passed over, because each machine also
    // gets a queue of the same name.
    if (name.size() > 15 || !IsValidQueueName(name)) continue;
    RegKey mk;
    DWORD max = 0;
    if (mk.Open(key, name) != 0 || mk.GetDword("MaxRunningJob", &max) != 0) continue;
    auto m = std::make_unique<JobMachine>();
    std::memcpy(m->info.MachineName, name.data(), name.size());
    // The limit for registered jobs caps the machine's limit, so the manager's values must be
    // loaded before the machines. A stored 0xFFFFFFFF with the cap at 100 gives 100. Remain starts
    // at the full limit, as nothing is counted as running yet.
    m->info.MaxRunningJob = std::min(max, max_entry_job_);
    m->info.Remain = m->info.MaxRunningJob;
    machines_[name] = std::move(m);
  }
  return 0;
}

DWORD JobQueueManager::SerializeJobQueueConfig(bool load) {
  std::lock_guard g(lock_);
  if (!load) {
    for (auto& q : queues_) {
      DWORD r = q->SaveProperty();
      if (r != 0) {
        links_.Trace(Fmt("JOBQUEUE情報保存エラー = %u", r));
        return r;
      }
    }
    return 0;
  }
  queues_.clear();
  RegKey key;
  DWORD r = key.Create(RegRoot::LocalMachine, queue_key_);
  if (r != 0 && (r = key.Open(RegRoot::LocalMachine, queue_key_)) != 0) return r;
  for (DWORD i = 0;; ++i) {
    std::string name;
    if (key.EnumKey(i, &name) != 0) break;
    if (!IsValidQueueName(name)) {
      // A queue name that cannot name a folder is never used for files;
      // the other queues load as usual.
      links_.Trace(Fmt("[SerializeJobQueueConfig] キュー名が不正なため読み込まない(\"%s\")", name.c_str()));
      links_.ReportEvent(kEventWarning, 0xA0000711, {name});
      continue;
    }
    auto q = std::make_unique<JobQueue>(*this);
    q->SetName(name);
    r = q->LoadProperty();
    // Unlike a bad name, which skips one queue, properties that cannot be read end the whole load
    // with the error; the queues read so far stay in the list, unsorted.
    if (r != 0) {
      links_.Trace(Fmt("[SerializeJobQueueConfig] キュー\"%s\" 情報読み込みエラー", name.c_str()));
      links_.Trace(Fmt("JOBQUEUE情報読み込みエラー = %u", r));
      return r;
    }
    queues_.push_back(std::move(q));
  }
  SortQueues();
  return 0;
}

// Brings the manager up from the registry and then fills the gaps: the service's own machine is
// added if it is not there, and each machine without a queue of its own name gets one. The three
// loads depend on their order, since machine limits are capped by the manager's values and queues
// refer to machines.
DWORD JobQueueManager::LoadAll() {
  std::lock_guard g(lock_);
  DWORD r;
  if ((r = SerializeManagerConfig(true)) != 0) return r;
  if ((r = SerializeMachineConfig(true)) != 0) return r;
  if ((r = SerializeJobQueueConfig(true)) != 0) return r;
  std::string own = links_.ComputerName();
  if (!FindMachine(own)) {
    TAV_MACHINE_RECORD mr{};
    std::memcpy(mr.MachineName, own.data(), std::min<std::size_t>(own.size(), 15));
    // Asks for the highest number there is; AddMachine cuts it down to max_entry_job_. AddMachine
    // also makes the queue of this name, so the loop below finds it present.
    mr.MaxRunningJob = 0xFFFFFFFFu;
    if ((r = AddMachine(mr)) != 0) return r;
    if (SetDefaultSecurity(own.c_str()) != 0)
      links_.Trace(Fmt("[JobQueueManager] 既定の権限を設定できない(%s)", own.c_str()));
  }
  std::vector<std::string> names;
  for (auto& [n, m] : machines_) names.push_back(n);
  for (auto& n : names) {
    // Queue names are compared without regard to case, so a machine M1 is served by a queue named
    // m1 and gets no second one.
    if (FindJobQueue(n)) continue;
    TAV_QUEUE_RECORD q{};
    q.Type = TAV_JOBQUE_DEFAULT;
    q.Condition = TAV_JOBQUE_OPEN;
    q.MaxRunningJob = 100;
    q.Priority = 8;
    q.MachineCount = 1;
    std::memcpy(q.MachineNames[0], n.data(), std::min<std::size_t>(n.size(), 16));
    std::memcpy(q.QueueName, n.data(), std::min<std::size_t>(n.size(), 15));
    q.RetryCount = 5;
    q.RetryInterval = 1;
    if ((r = AddJobQueue(q)) != 0) return r;
    // A queue made here is as new as one an administrator adds: everyone
    // may use it until its rights are set.
    if (SetDefaultSecurity(n.c_str()) != 0)
      links_.Trace(Fmt("[JobQueueManager] 既定の権限を設定できない(%s)", n.c_str()));
  }
  if (queues_.empty()) return 0xFFFFFFFFu;
  links_.Trace("[JobQueueManager] ---- MACHINE LOAD -----");
  for (auto& [n, m] : machines_) TraceMachine(*m);
  for (auto& q : queues_) TraceQueue("JOBQUEUE LOAD", *q);
  return 0;
}

// Checks the name, the number of queues and duplicates, then builds and saves the queue before it
// joins the list, so a refused or unsaved queue never shows up in memory. With a limit of 26, the
// 27th queue is refused.
DWORD JobQueueManager::AddJobQueue(const TAV_QUEUE_RECORD& rec) {
  std::lock_guard g(lock_);
  std::string qname(rec.QueueName, strnlen(rec.QueueName, sizeof rec.QueueName));
  if (!IsValidQueueName(qname)) return platform::ERROR_INVALID_NAME;
  if (queues_.size() >= max_job_que_count_) return kErrTooManyQueues;
  if (FindJobQueue(qname)) return kErrQueueExists;
  auto q = std::make_unique<JobQueue>(*this);
  DWORD r = q->Update(rec);
  if (r == 0) r = q->SaveProperty();
  if (r != 0) {
    links_.ServiceLog(Fmt("ジョブキュー登録失敗  %08x", r));
    return r;
  }
  // The plain pointer outlives the move and the sort below: both shift the owning pointers about,
  // while the queue itself stays at its address.
  JobQueue* added = q.get();
  queues_.push_back(std::move(q));
  SortQueues();
  TraceQueue("JOBQUEUE ADD", *added);
  links_.Trace("[JobQueueManager] ---- JOBQUEUE ORDER ----");
  for (std::size_t i = 0; i < queues_.size(); ++i)
    links_.Trace(Fmt("[JobQueueManager] %zu. %s", i + 1, queues_[i]->info().name));
  ConfigChanged();
  return 0;
}

DWORD JobQueueManager::UpdateJobQueue(const TAV_QUEUE_RECORD& rec) {
  std::lock_guard g(lock_);
  std::string qname(rec.QueueName, strnlen(rec.QueueName, sizeof rec.QueueName));
  JobQueue* q = FindJobQueue(qname);
  if (!q) return kErrNoSuchQueue;
  DWORD r = q->Update(rec);
  if (r == 0) r = q->SaveProperty();
  if (r == 0) {
    // The update may have changed the priority, which decides the queue's position. The order and
    // the change notice follow only a saved update; the trace below is written either way.
    SortQueues();
    ConfigChanged();
  }
  TraceQueue("JOBQUEUE UPDATE", *q);
  links_.Trace("[JobQueueManager] ---- JOBQUEUE ORDER ----");
  for (std::size_t i = 0; i < queues_.size(); ++i)
    links_.Trace(
        Fmt("[JobQueueManager] %zu. %-16s priority=%u", i + 1, queues_[i]->info().name, queues_[i]->info().priority));
  return r;
}

// Takes the queue out of the registry first, then its files and at last the object. A registry
// error returns before the last two, so the queue goes on in memory. A queue with jobs, or with a
// start still under way, is refused.
DWORD JobQueueManager::DeleteJobQueue(const char* name) {
  std::lock_guard g(lock_);
  JobQueue* q = FindJobQueue(name ? name : "");
  if (!q) return kErrNoSuchQueue;
  if (!q->IsEmpty() || q->StartInFlight()) return kErrQueueInUse;
  std::string qname(FieldText(q->info().name));
  RegKey key;
  if (key.Open(RegRoot::LocalMachine, queue_key_, platform::KEY_ALL_ACCESS) != 0 || key.DeleteTree(qname, true) != 0)
    return kErrRegistry;
  RegKey sec;
  DWORD r = sec.Open(RegRoot::LocalMachine, product_key_ + "\\" + kRegSecurity, platform::KEY_ALL_ACCESS);
  if (r == 0 && sec.DeleteTree(qname, true) != 0) return kErrRegistry;
  // Error 2 means that the key was not found: there are no rights to remove, and the deletion goes
  // on.
  if (r != 0 && r != 2) return kErrRegistry;
  // rmdir removes an empty folder only, so the spare files have to go first. Should anything else
  // lie in the folder, it stays on disk although the queue is gone.
  DropSpareQueueFiles(QueueFolderPath(job_que_dir_, qname));
  ::rmdir(QueueFolderPath(job_que_dir_, qname).c_str());
  queues_.erase(std::find_if(queues_.begin(), queues_.end(), [q](const auto& p) { return p.get() == q; }));
  ConfigChanged();
  return 0;
}

// Registers a machine together with a default queue of the same name, which is why an existing
// queue with that name refuses the machine.
DWORD JobQueueManager::AddMachine(const TAV_MACHINE_RECORD& rec) {
  std::lock_guard g(lock_);
  std::string name(rec.MachineName, strnlen(rec.MachineName, 15));
  if (!IsValidQueueName(name)) return platform::ERROR_INVALID_NAME;
  if (FindJobQueue(name)) return kErrQueueExists;
  // AddJobQueue below would refuse for the same reason, but only after the machine had been saved;
  // testing here stops before anything is written.
  if (queues_.size() >= max_job_que_count_) return kErrTooManyQueues;
  auto m = std::make_unique<JobMachine>();
  std::memcpy(m->info.MachineName, name.data(), name.size());
  m->info.MaxRunningJob = std::min(rec.MaxRunningJob, max_entry_job_);
  m->info.Remain = m->info.MaxRunningJob;
  DWORD r = SaveMachine(*m);
  if (r != 0) return r;
  JobMachine* added = m.get();
  machines_[name] = std::move(m);
  TAV_QUEUE_RECORD q{};
  q.Type = TAV_JOBQUE_DEFAULT;
  q.Condition = TAV_JOBQUE_OPEN;
  q.MaxRunningJob = 100;
  q.Priority = 8;
  q.MachineCount = 1;
  std::memcpy(q.MachineNames[0], name.data(), name.size());
  std::memcpy(q.QueueName, name.data(), name.size());
  q.RetryCount = 5;
  q.RetryInterval = 1;
  if ((r = AddJobQueue(q)) != 0) return r;
  WakeChecker();
  links_.Trace("[JobQueueManager] ---- MACHINE ADD -----");
  TraceMachine(*added);
  ConfigChanged();
  return 0;
}

DWORD JobQueueManager::UpdateMachine(const TAV_MACHINE_RECORD& rec) {
  std::lock_guard g(lock_);
  JobMachine* m = FindMachine(std::string(rec.MachineName, strnlen(rec.MachineName, 15)));
  if (!m) return kErrNoSuchQueue;
  // The same cap as at load and add: a request for 250 with max_entry_job_ at 100 stores 100.
  m->info.MaxRunningJob = std::min(rec.MaxRunningJob, max_entry_job_);
  links_.Trace("[JobQueueManager] ---- MACHINE UPDATE -----");
  TraceMachine(*m);
  ConfigChanged();
  return SaveMachine(*m);
}

// Refused while a queue other than the machine's own still refers to it. The own queue goes first,
// as it holds a pointer to the machine object, and the object is erased last. A missing registry
// entry (error 2) does not stop the removal.
DWORD JobQueueManager::DeleteMachine(const char* name) {
  std::lock_guard g(lock_);
  std::string n = name ? name : "";
  for (auto& q : queues_)
    if (!platform::EqualsNoCase(FieldText(q->info().name), n) && q->FindRelatedMachine(n)) return kErrManager;
  if (JobQueue* own = FindJobQueue(n)) {
    if (!own->IsEmpty()) return kErrStillHoldsJobs;
    DWORD r = DeleteJobQueue(n.c_str());
    if (r != 0) return r;
  }
  RegKey key;
  DWORD r = key.Open(RegRoot::LocalMachine, machine_key_, platform::KEY_ALL_ACCESS);
  if (r == 0) r = key.DeleteTree(n, true);
  if (r != 0 && r != 2) return r;
  machines_.erase(n);
  ConfigChanged();
  return 0;
}

// The object stays owned by the map. The lock taken here ends with the call, so a caller that goes
// on to use the pointer must hold the lock itself, as a deletion or a reload destroys the object.
JobMachine* JobQueueManager::FindMachine(std::string_view name) {
  std::lock_guard g(lock_);
  auto it = machines_.find(std::string(name));
  return it == machines_.end() ? nullptr : it->second.get();
}

// Compares addresses and never looks into m, so it can be asked about a pointer whose machine may
// be gone. It takes no lock; the caller holds it while the answer matters.
bool JobQueueManager::HasMachine(const JobMachine* m) const {
  for (const auto& [n, jm] : machines_)
    if (jm.get() == m) return true;
  return false;
}

bool JobQueueManager::HasQueue(const JobQueue* q) const {
  for (const auto& p : queues_)
    if (p.get() == q) return true;
  return false;
}

DWORD JobQueueManager::EnumRelMachine(const char* queue, std::vector<std::string>* names) {
  names->clear();
  std::lock_guard g(lock_);
  JobQueue* q = FindJobQueue(queue ? queue : "");
  if (!q) return kErrUnknownQueue;
  for (JobMachine* m : q->info().machines) names->push_back(m->name());
  return 0;
}

void JobQueueManager::CloseAllQueues() {
  std::lock_guard g(lock_);
  for (auto& q : queues_) q->Close();
}

// Creates the key of the object's rights under the server's Users and stores the entry for
// everyone there. DeleteJobQueue removes the tree under the object's name again, so a later queue
// of that name does not inherit these rights.
DWORD JobQueueManager::SetDefaultSecurity(const char* object) {
  RegKey key;
  std::string path =
      product_key_ + "\\" + kRegSecurity + "\\" + (object ? object : "") + "\\" + links_.ServerName() + "\\Users";
  if (key.Create(RegRoot::LocalMachine, path) != 0) return kErrManager;
  if (key.SetDword("*Everyone", 2) != 0) return kErrManager;
  return 0;
}

// ---------------------------------------------------------- queued jobs

JobQueue* JobQueueManager::FindJobQueue(std::string_view name) {
  // Ignores case, so QA and qa are one queue; the duplicate checks in AddJobQueue and AddMachine
  // rely on that. The result is valid as long as the caller holds the lock.
  std::lock_guard g(lock_);
  for (auto& q : queues_)
    if (platform::EqualsNoCase(FieldText(q->info().name), name)) return q.get();
  return nullptr;
}

// The queue argument works both ways: if it points to a queue, just that queue is searched; if it
// points to null, all are searched and it receives the one holding the job. A caller therefore has
// to set its variable to null first. Without a find it is left unchanged.
QueueElem* JobQueueManager::FindJob(DWORD job_no, JobQueue** queue) {
  std::lock_guard g(lock_);
  if (queue && *queue) return (*queue)->FindJob(job_no);
  for (auto& q : queues_) {
    if (QueueElem* e = q->FindJob(job_no)) {
      if (queue) *queue = q.get();
      return e;
    }
  }
  return nullptr;
}

QueueElem* JobQueueManager::FindJobInQueue(DWORD job_no, const char* queue) {
  std::lock_guard g(lock_);
  JobQueue* q = FindJobQueue(queue ? queue : "");
  return q ? q->FindJob(job_no) : nullptr;
}

// Returns the reason why the queue cannot take the job, or 0. It also moves the entry state and
// reports the change, so it is not a pure test: WriteJobFile calls it twice for one job, and the
// state already set keeps the second call from repeating the event. The caller holds the lock.
DWORD JobQueueManager::EntryRefusal(JobQueue* q, const TV_QUEUE_JOB_RECORD& rec) {
  if (!q) return kErrUnknownQueue;
  if (q->IsFull()) {
    if (q->info().entry_state != TAV_JOBQUE_ENTRY_ERROR) {
      // Names the limit, so that the reader knows what was reached.
      links_.ReportEvent(kEventError, 0xE0000710, {q->info().name, Fmt("%u", q->info().max_entry)});
      q->SetEntryState(TAV_JOBQUE_ENTRY_ERROR);
    }
    return kErrQueueFull;
  }
  // Reported only on the way out of the normal state: further jobs above the threshold find the
  // warning state and add no event.
  if (q->info().entry_state == TAV_JOBQUE_ENTRY_NORMAL && q->IsEntryWarning()) {
    q->SetEntryState(TAV_JOBQUE_ENTRY_WARNING);
    links_.ReportEvent(kEventWarning, 0xA000070F, {q->info().name, Fmt("%u", warning_threshold_)});
  }
  if (q->info().condition == TAV_JOBQUE_TOPCLOSE || q->info().condition == TAV_JOBQUE_BOTHCLOSE) return kErrQueueClosed;
  if (rec.JobNo == 0 || FieldText(rec.Command).empty() || FieldText(rec.BusinessName).empty()) return kErrBadArgument;
  return 0;
}

// Accepts a job in three steps: check under the lock, write the file without it, then check again
// and enter the job under the lock. Between the two locked steps the queue may fill up, close or
// be deleted, which is why the first answer cannot be relied on for the entry.
DWORD JobQueueManager::WriteJobFile(const TV_QUEUE_JOB_RECORD& rec) {
  std::string path;
  {
    std::lock_guard g(lock_);
    JobQueue* q = FindJobQueue(FieldText(rec.QueueName));
    if (DWORD r = EntryRefusal(q, rec); r != 0) return r;
    path = q->FilePath(rec.JobNo);
  }
  // The file is on disk (synced) before the job counts as accepted. It is
  // written without the lock, and the queue is checked again after it.
  DWORD r = CreateQueueFile(path, rec);
  if (r != 0) {
    links_.Trace(Fmt("[%u] %s キューファイルが見つからない", r, path.c_str()));
    links_.FileWriteFailed(0xE0000514, "O401", r, path);
    // The folder may have gone together with its queue while the lock was free, so a missing path
    // is answered as an unknown queue.
    return r == platform::ERROR_PATH_NOT_FOUND ? kErrUnknownQueue : r;
  }
  {
    // The job enters its queue quietly, and the dispatcher is woken once
    // the lock is let go: woken under it, the dispatcher would only wait
    // for the rest of this entry before its pass could look at the job.
    QuietWakes quiet;
    // Declared after quiet and so destroyed before it: the lock is already free when the quiet
    // period ends.
    std::lock_guard g(lock_);
    JobQueue* q = FindJobQueue(FieldText(rec.QueueName));
    // A queue that now gives another path for this job does not own the file just written. No
    // queue at all is left to EntryRefusal, which answers null with the same error.
    r = q && q->FilePath(rec.JobNo) != path ? kErrUnknownQueue : EntryRefusal(q, rec);
    if (r != 0) {
      // Refused meanwhile: the file goes again, so that no restore finds it.
      DeleteQueueFile(path);
      return r;
    }
    r = q->AddJob(rec);
  }
  if (r == 0) WakeDispatcher();
  return r;
}

// Moves a job within its queue or, given a target, to another one. As the listing test shows,
// position is the number of the job to stand in front of, 0 means the front and 0xFFFFFFFF the
// end: moving job 7 to position 1 in 1..7 gives 7, 1, 2, 3, 4, 5, 6.
DWORD JobQueueManager::MoveQueueJob(const char* queue, DWORD job_no, const char* target, DWORD position) {
  std::lock_guard g(lock_);
  JobQueue* src = FindJobQueue(queue ? queue : "");
  if (!src) return kErrMoveBadJob;
  if (!target || !*target) return src->MoveJob(job_no, position);
  JobQueue* dst = FindJobQueue(target);
  QueueElem* e = src->FindJob(job_no);
  if (!dst || !e) return kErrMoveBadJob;
  // Only a waiting or held job may change queues; one that is starting or running has its places
  // counted in the queue it came from.
  if (e->state() != kQueueStateWaiting && e->state() != kQueueStateHeld) return kErrMoveNotWaiting;
  if (dst == src) return src->MoveJob(job_no, position);
  // The target's capacity is checked before the file moves, so a refused
  // move leaves the job and its file where they were.
  if (dst->IsFull()) return kErrQueueFull;
  // The work is done on a copy, so every error return up to the insertion leaves the source's
  // element untouched. The copy takes the target's name and its running limit.
  auto copy = std::make_unique<QueueElem>(*e);
  std::memset(copy->info.QueueName, 0, sizeof copy->info.QueueName);
  std::memcpy(copy->info.QueueName, dst->info().name, sizeof dst->info().name);
  copy->max_running = dst->info().max_running;
  std::string from = src->FilePath(job_no), to = dst->FilePath(job_no);
  TV_QUEUE_JOB_RECORD rec{};
  DWORD r = ReadQueueFileAt(from, &rec);
  if (r != 0) return r;
  std::memset(rec.QueueName, 0, sizeof rec.QueueName);
  std::memcpy(rec.QueueName, dst->info().name, sizeof dst->info().name);
  // The target's file is complete on disk before the source's goes, so a
  // crash leaves the job in one queue or the other, never in none.
  if ((r = CreateQueueFile(to, rec)) != 0) {
    links_.FileWriteFailed(0xE0000514, "O401", r, to);
    return r;
  }
  // Read before the insertion, after which the target is no longer empty and CountMovedJob could
  // not be told.
  bool was_empty = dst->IsEmpty();
  if ((r = dst->InsertJob(position, std::move(copy))) != 0) {
    DeleteQueueFile(to);
    return r;
  }
  DeleteQueueFile(from);
  dst->CountMovedJob(was_empty);
  src->RemoveJob(e);
  return 0;
}

bool JobQueueManager::GetQueueJobState(DWORD job_no, DWORD* state) {
  std::lock_guard g(lock_);
  QueueElem* e = FindJob(job_no, nullptr);
  if (!e) return false;
  *state = e->state();
  return true;
}

void JobQueueManager::SetQueueJobState(DWORD job_no, DWORD state) {
  std::lock_guard g(lock_);
  JobQueue* q = nullptr;
  QueueElem* e = FindJob(job_no, &q);
  if (!e) return;
  // A request to set running does not lift a suspension: the job stays suspended while running,
  // and the call returns without a word.
  if (e->state() == kQueueStateSuspendedRunning && state == kQueueStateRunning) return;
  q->SetJobState(e, state);
}

// Path and state are taken together under the lock, and the file is read after it is released. The
// file's own state is then replaced by the one from memory, which is the current one.
DWORD JobQueueManager::ReadJobFile(DWORD job_no, TV_QUEUE_JOB_RECORD* rec) {
  std::string path;
  DWORD state;
  {
    std::lock_guard g(lock_);
    JobQueue* q = nullptr;
    QueueElem* e = FindJob(job_no, &q);
    if (!e) return kErrNoSuchJob;
    path = q->FilePath(job_no);
    state = e->state();
  }
  rec->StartKind = 0;
  DWORD r = ReadQueueFileAt(path, rec);
  if (r != 0) return r;
  rec->QueueState = state;
  // The record is filled in this case too; the code tells the caller about the job's setting, not
  // about a failed read.
  return rec->NoParentNotice == 1 ? kErrNoParentNotice : 0;
}

DWORD JobQueueManager::GetChildJobs(DWORD job_no, std::vector<DWORD>* list) {
  std::lock_guard g(lock_);
  for (auto& q : queues_) q->CollectChildJobs(job_no, list);
  nonqueue_.CollectChildJobs(job_no, list);
  return 0;
}

// Takes an ended job out of its queue. A normal end removes the file or moves it to the root, as
// the flags ask; otherwise the file is kept under the failover name. All file errors are folded
// into 0xFFFFFFFF.
DWORD JobQueueManager::EndQueueJob(DWORD job_no, const char* queue, WORD flags, bool normal, bool* holds_place) {
  std::lock_guard g(lock_);
  if (holds_place) *holds_place = false;
  JobQueue* q = FindJobQueue(queue ? queue : "");
  if (!q) return 0xFFFFFFFFu;
  // Answered before the job is removed, since its element goes below. It is false once
  // CalcJobCount has given the place back, so the caller does not count the same place twice.
  if (holds_place) {
    const QueueElem* e = q->FindJob(job_no);
    *holds_place = e != nullptr && !e->place_given_back;
  }
  DWORD r;
  if (normal) {
    links_.Trace(Fmt("[CHK]6(jobno=%u)親ジョブNO(%u) ジョブタイプ(%u)[%u][%u][%u]", job_no, 0u, flags, flags & 1u,
                     flags & 2u, flags & 4u));
    links_.Trace(Fmt("[CHK]6[%u][%u][%u][%u][%u][%u][%u][%u][%u][%u][%u]", flags & 1u, flags & 2u, flags & 3u,
                     flags & 4u, flags & 5u, flags & 6u, flags & 7u, flags & 8u, flags & 9u, flags & 10u, flags & 11u));
    // The end is in the job log already; the file's removal reaches the
    // disk with the next shared sync of its folder, without a sync of its
    // own for every end.
    r = JobKeepsQueueFile(flags) ? q->MoveQueueFileToRoot(job_no) : q->DeleteJob(job_no, nullptr, true, Durable::kSoon);
  } else {
    // The last argument leaves the file on disk, as it is renamed in the next step. The path comes
    // from the queue and the job number, so it can still be formed without the element.
    q->DeleteJob(job_no, nullptr, false);
    // The element is gone; the file becomes the failover file.
    r = MoveQueueFile(q->FilePath(job_no), q->FilePath(job_no, kQueueFilePrefixFailover));
  }
  return r == 0 ? 0 : 0xFFFFFFFFu;
}

// Gives back what a job occupied while it ran: a place in the queue, unless the record is marked
// NoQueue, and a place on its machine in both cases. An unknown queue ends the call without a
// wake, as nothing became free.
void JobQueueManager::CalcJobCount(const tagTAV_LOGINFO& rec) {
  {
    // As for a submission: the places are given back quietly and the
    // dispatcher is woken once the lock is let go, so that it does not
    // wake only to wait for the rest of this count.
    QuietWakes quiet;
    std::lock_guard g(lock_);
    JobQueue* q = FindJobQueue(FieldText(rec.QueueName));
    if (!q) {
      links_.Trace(Fmt("[CalcJobCount] ジョブキュー%sは存在しない (jobno=%u)",
                       std::string(FieldText(rec.QueueName)).c_str(), rec.JobNo));
      return;
    }
    if (rec.NoQueue == 0) {
      // Counted before the job leaves its queue (a group of notices gives
      // the places back before its commit): its removal gives nothing back.
      if (QueueElem* e = q->FindJob(rec.JobNo)) e->place_given_back = true;
      q->FreeRunningPlace();
    }
    q->FreeMachinePlace(FieldText(rec.ExecMachine), rec.JobNo);
  }
  WakeDispatcher();
}

// Looks in the order of freshness: jobs without a queue, queued jobs that are starting or running,
// the job manager's records, and last the job log. The lock is released before the last two. An
// empty string means that no machine is known.
std::string JobQueueManager::GetJobExecMachine(DWORD job_no) {
  {
    std::lock_guard g(lock_);
    {
      // The manager's lock is already held here. StartNonQueueJob takes the two in the same order
      // when it removes a job; the reverse order elsewhere could make two threads wait for each
      // other.
      std::lock_guard h(nonqueue_.mutex());
      NonQueueElem* n = nonqueue_.Find(job_no);
      if (n && n->state == kQueueStateStartRequested && n->machine[0]) return std::string(FieldText(n->machine));
    }
    QueueElem* e = FindJob(job_no, nullptr);
    if (e && (e->state() == kQueueStateStartRequested || e->state() == kQueueStateRunning) && e->info.ExecMachine[0])
      return std::string(FieldText(e->info.ExecMachine));
  }
  tagTAV_LOGINFO rec;
  if (jobs_.Find(job_no, &rec)) return std::string(FieldText(rec.ExecMachine));
  if (jobs_.log().IsOpened() && jobs_.log().QueryRecord(job_no, &rec) == 0)
    return std::string(FieldText(rec.ExecMachine));
  return {};
}

void JobQueueManager::RewriteQueueFiles(const TV_QUEUE_JOB_RECORD& rec) {
  // The paths are taken under the lock, the synced writes made without it:
  // a start never holds the lock through them. A file whose job left the
  // queue meanwhile is gone, and stays so (it is only ever rewritten).
  std::string path, failover;
  {
    std::lock_guard g(lock_);
    JobQueue* q = FindJobQueue(FieldText(rec.QueueName));
    if (!q) return;
    path = q->FilePath(rec.JobNo);
    failover = q->FilePath(rec.JobNo, kQueueFilePrefixFailover);
  }
  std::string machine(FieldText(rec.ExecMachine));
  // The job is on disk since its submission; the rewrite adds the machine
  // and is not waited for on disk. A killed service loses nothing of it;
  // a power failure may, and then every job process is gone: a job taken
  // back at the restart ends at once, its log record with the machine of
  // its run record.
  DWORD r = WriteQueueFile(path, rec, Durable::kSoon);
  // Error 2, a file that does not exist, is expected and stays silent. It is the usual answer for
  // the failover file below, which exists only after EndQueueJob has renamed a job's file to it.
  if (r != 0 && r != 2) links_.FileWriteFailed(0xE0000514, "O401", r, path);
  if (r != 2)
    links_.Trace(Fmt(r == 0 ? "[StartJob] キューファイル更新(jobno=%u, 実行先マシン=%s)"
                            : "[StartJob] キューファイル更新失敗(jobno=%u, 実行先マシン=%s)",
                     rec.JobNo, machine.c_str()));
  r = WriteQueueFile(failover, rec, Durable::kSoon);
  if (r != 0 && r != 2) links_.FileWriteFailed(0xE0000514, "O401", r, failover);
  if (r != 2)
    links_.Trace(Fmt(r == 0 ? "[StartJob] FOキューファイル更新(jobno=%u, 実行先マシン=%s)"
                            : "[StartJob] FOキューファイル更新失敗(jobno=%u, 実行先マシン=%s)",
                     rec.JobNo, machine.c_str()));
}

// ------------------------------------------------- jobs without a queue

DWORD JobQueueManager::RemoveNonQueueJob(DWORD job_no) {
  std::lock_guard g(nonqueue_.mutex());
  if (!nonqueue_.Find(job_no)) return kErrNoSuchJob;
  nonqueue_.Remove(job_no);
  return 0;
}

// Starts a job that does not wait in a queue, though it may name one for its start mode and
// machine. The job is listed as waiting before anything else, so it can be found while it starts,
// and each refusal after that has to take it off the list again.
DWORD JobQueueManager::StartNonQueueJob(TV_QUEUE_JOB_RECORD* rec) {
  auto elem = std::make_unique<NonQueueElem>();
  elem->job_no = rec->JobNo;
  elem->root_job_no = rec->RootJobNo;
  elem->parent_job_no = rec->ParentJobNo;
  elem->state = kQueueStateWaiting;
  if (AddNonQueueJob(std::move(elem)) != 0) return kErrMemory;
  DWORD start_mode = 0, batch = 0;
  std::string chosen;
  {
    std::lock_guard g(lock_);
    // A name that matches no queue is no error: mode and batch stay 0, and with no machine chosen
    // the job goes to the server.
    if (JobQueue* q = FindJobQueue(FieldText(rec->QueueName))) {
      if (q->info().condition == TAV_JOBQUE_TOPCLOSE || q->info().condition == TAV_JOBQUE_BOTHCLOSE) {
        RemoveNonQueueJob(rec->JobNo);
        return kErrQueueClosed;
      }
      start_mode = q->info().type == TAV_JOBQUE_COMMON ? 2 : 0;
      batch = (q->info().type != TAV_JOBQUE_COMMON && links_.NqsLinkage() &&
               std::string_view(q->info().name).find(links_.NqsConnector()) != std::string_view::npos)
                  ? 1
                  : 0;
      // Only a job with neither a root job nor an EnvTopPid needs a free machine here; the others
      // get theirs from the parent or from the record.
      if (rec->RootJobNo == 0 && rec->EnvTopPid == 0) {
        JobMachine* m = q->FirstFreeMachine();
        if (!m) {
          RemoveNonQueueJob(rec->JobNo);
          return kErrNoMachineRunning;
        }
        chosen = m->name();
      }
    }
  }
  // True for a name that is given and is neither the server's nor one of its own. In the other
  // cases the server's name is used, so that one machine is not addressed under several names.
  auto not_server = [this](const std::string& n) {
    return !n.empty() && !platform::EqualsNoCase(n, links_.ServerName()) && !links_.IsOwnName(n);
  };
  std::string target, exec;
  // A child job runs where its parent runs. If that is not known, the submitting machine is taken,
  // and a machine whose name contains the NQS connector is replaced by the server.
  if (rec->RootJobNo != 0) {
    exec = GetJobExecMachine(rec->ParentJobNo);
    if (exec.empty()) exec = FieldText(rec->SubmitMachine);
    if (links_.NqsLinkage() && exec.find(links_.NqsConnector()) != std::string::npos) exec = links_.ServerName();
    target = exec;
  }
  // Replaces the target but leaves a child's exec machine alone. With the parent on M1 and
  // ExecMachine M2, not the server, the start goes to M2 while M1 is passed as the exec machine.
  // For a root job both are M2.
  if (rec->EnvTopPid != 0) {
    std::string em(FieldText(rec->ExecMachine));
    target = not_server(em) ? em : links_.ServerName();
    if (rec->RootJobNo == 0) exec = target;
  } else if (rec->RootJobNo == 0) {
    target = not_server(chosen) ? chosen : links_.ServerName();
    exec = target;
  }
  // Called with neither lock held, so other requests go on during the start, and the job may even
  // have ended when it returns. That is why it is looked up again below instead of keeping a
  // pointer.
  DWORD r = jobs_.StartJob(target.c_str(), rec, start_mode, 1, batch, nullptr, exec.c_str());
  if (r != 0) {
    RemoveNonQueueJob(rec->JobNo);
    return r;
  }
  std::lock_guard h(nonqueue_.mutex());
  if (NonQueueElem* e = nonqueue_.Find(rec->JobNo)) {
    // State and machine are set under one lock, since GetJobExecMachine trusts the machine only in
    // this state. Child jobs get their machine that way.
    e->state = kQueueStateStartRequested;
    std::memset(e->machine, 0, sizeof e->machine);
    std::memcpy(e->machine, exec.data(), std::min<std::size_t>(exec.size(), 15));
  } else {
    links_.Trace(Fmt("[NonQueue] Warning JobNo=%u NonQueue Pointer is Already Deleted", rec->JobNo));
  }
  return 0;
}

// ------------------------------------------------------------ iterators

namespace {
// The monotonic clock does not jump when the system time is set, so a wait measured with it keeps
// its length. 2 s and 500000 ns give 2000500.
long MonotonicUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000000L + ts.tv_nsec / 1000;
}
}  // namespace

// Yields until as many threads have been let in as were waiting at the start, or until the limit
// has passed. With let_in_ at 10 and two waiting, it returns at 12. The caller must not hold the
// lock, or nobody could get in and the whole limit would be spent.
void ManagerLock::LetWaitersIn(long limit_us) const {
  // Read in this order, a waiter counted in `waiting` is let in after `from`.
  const unsigned from = let_in_.load();
  const unsigned waiting = waiting_.load();
  if (waiting == 0) return;
  // The limit ends the wait if a waiter is not scheduled in time. The unsigned subtraction in the
  // loop stays right when the counter wraps: from 0xFFFFFFFF to 1 counts as 2.
  const long end = MonotonicUs() + limit_us;
  while (let_in_.load() - from < waiting && MonotonicUs() < end) std::this_thread::yield();
}

// Steps first and tests afterwards, and gives null past the last queue. It reads the queue list
// without locking, so the caller holds the lock.
JobQueue* QueueJobIterator::NextQueue() {
  ++queue_;
  return queue_ < m_.queues_.size() ? m_.queues_[queue_].get() : nullptr;
}

// Notes which jobs to list, without copying their data; Next fetches that later. The queue names
// are taken first, and then each queue is walked in short locked steps. A queue added after the
// names were taken is not part of the listing.
QueuedJobBatches::QueuedJobBatches(JobQueueManager& m, bool reverse, std::size_t walk_step,
                                   const std::function<void()>& between_steps)
    : m_(m) {
  // The walk too gives the lock back every walk_step jobs. It goes on after
  // the last job it took when that one kept its place; otherwise (it left,
  // or moved, or the places were spread anew) it walks the queue again from
  // its start. Either way a job already taken is not taken again.
  const std::size_t step = std::max<std::size_t>(walk_step, 1);
  std::vector<std::string> names;
  {
    std::lock_guard g(m_.mutex());
    std::size_t n = 0;
    for (const auto& q : m_.queues_) {
      names.emplace_back(q->info().name);
      n += q->JobCount();
    }
    entries_.reserve(n);
  }
  for (const std::string& name : names) {
    // Entries carry this index instead of the name, so a long queue costs one string and not one
    // for each job.
    const auto slot = static_cast<std::uint32_t>(queue_names_.size());
    queue_names_.push_back(name);
    // Elements already taken from this queue, known by their address. This is what makes a second
    // walk from the start harmless.
    std::unordered_set<const QueueElem*> seen;
    {
      // Sized at once: a rehash of a large set under the lock would hold it.
      std::lock_guard g(m_.mutex());
      // Room for 1024 jobs more than the queue holds now, as others may enter between the steps.
      if (JobQueue* q = m_.FindJobQueue(name)) seen.reserve(q->JobCount() + 1024);
    }
    std::uint64_t last_place = 0;
    bool done = false;
    for (bool first = true; !done; first = false) {
      // Runs before each step but the first, with the lock free. The hook may therefore change the
      // queue, as the tests do.
      if (!first) {
        if (between_steps) between_steps();
        m_.mutex().LetWaitersIn();
      }
      std::lock_guard g(m_.mutex());
      JobQueue* q = m_.FindJobQueue(name);
      // The queue was deleted during the walk. Its entries taken so far remain, and Next leaves
      // them out when it cannot find their jobs.
      if (q == nullptr) break;
      const auto& jobs = q->jobs();
      // Takes up to step new jobs. Those already seen are passed over without being counted, so a
      // walk begun again still gets ahead: with step 2, if a1 moves to the end after a0 and a1
      // were taken, the next step skips a0 and takes a2 and a3. done is set when the end is
      // reached.
      auto take = [&](auto from, auto to) {
        std::size_t taken = 0;
        for (; from != to && taken < step; ++from) {
          const QueueElem* e = from->get();
          if (!seen.insert(e).second) continue;
          entries_.push_back({slot, e->job_no(), e});
          last_place = e->place;
          ++taken;
        }
        done = from == to;
      };
      auto at = jobs.end();
      // Until something has been taken from this queue, the last entry belongs to an earlier queue
      // or does not exist, and the walk begins at the start.
      if (!seen.empty()) {
        const Entry& last = entries_.back();
        at = q->PlaceOf(last.job_no, last.elem);
        // Still in the queue, but with another place number: going on from there could miss the
        // jobs it jumped over, so the walk starts again.
        if (at != jobs.end() && (*at)->place != last_place) at = jobs.end();
      }
      // A reverse iterator made from at refers to the element before it, so the last job is not
      // visited twice: from a4 the walk goes on with a3. The forward walk has to step past it with
      // std::next.
      if (reverse) take(at == jobs.end() ? jobs.rbegin() : std::make_reverse_iterator(at), jobs.rend());
      else take(at == jobs.end() ? jobs.begin() : std::next(at), jobs.end());
    }
  }
}

// Fills out with up to max jobs and returns false once the entries are used up. True with an empty
// batch is possible, when all the remaining jobs have left their queues, so callers go by the
// result and not by the size. max has to be at least 1, as 0 would use up no entry.
bool QueuedJobBatches::Next(std::vector<common::TAV_QUEUEJOB_INFO>* out, std::size_t max) {
  out->clear();
  if (next_ >= entries_.size()) return false;
  // A client reading quickly asks for the next batch at once.
  m_.mutex().LetWaitersIn();
  std::lock_guard g(m_.mutex());
  // The batch's queues found again by name: a queue may have been deleted
  // (and another made under its name) since the walk.
  std::uint32_t slot = static_cast<std::uint32_t>(-1);
  JobQueue* q = nullptr;
  while (next_ < entries_.size() && out->size() < max) {
    const Entry& e = entries_[next_++];
    // Entries of one queue lie together, so the search by name is made once for each queue in the
    // batch. The starting value of slot matches no index and forces the first search.
    if (e.queue != slot) {
      slot = e.queue;
      q = m_.FindJobQueue(queue_names_[slot]);
    }
    if (q == nullptr) continue;
    // Number and address must both match, and a move to another queue makes a new element, so
    // moved and deleted jobs drop out. The loop then tries the next entry: of a0 to a4 with a1
    // deleted and a3 moved, batches of two give a0 and a2, then a4.
    if (const QueueElem* found = q->FindElem(e.job_no, e.elem)) out->push_back(found->info);
  }
  return true;
}

}  // namespace opsvc
