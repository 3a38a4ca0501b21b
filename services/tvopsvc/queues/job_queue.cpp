/*
 * Keeps a queue's job list together with the structures that must match it: an index by job number
 * and two sets, ordered by place, of jobs the dispatcher may start or demote. A job enters through
 * AddJob, InsertJob or MoveJob, which link the element, index it and then give it a place, since
 * the sets sort by that place. Later changes go through ChangeJob, and RemoveJob takes the element
 * out of all structures and hands it back to the caller. EndJob frees held places, logs and
 * reports the end, and finishes in DeleteJob, which deals with the queue file and the element.
 * NonQueue keeps jobs outside any queue under a lock of its own.
 */
#include "services/tvopsvc/queues/job_queue.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc {

using namespace common;

// Wider than Startable by one state: a suspended job can be controlled but not picked.
// Exclusive-wait and suspended jobs count only while no start is pending.
bool IsControllableWaiting(const QueueElem& e) {
  DWORD s = e.state();
  if (s == kQueueStateWaiting || s == kQueueStateRetryWait) return true;
  return (s == kQueueStateExclusiveWait || s == kQueueStateSuspended) && !e.info.StartPending;
}

JobQueue::JobQueue(JobQueueManager& manager) : manager_(manager) {}
JobQueue::~JobQueue() = default;

ServiceLinks& JobQueue::links() const { return manager_.links(); }
void JobQueue::Trace(const std::string& line) const { manager_.links().Trace(line); }
bool JobQueue::Tracing() const { return manager_.pass_tracing(); }

std::string JobQueue::FilePath(DWORD job_no, std::string_view prefix) const {
  return QueueFilePath(manager_.job_que_dir(), FieldText(info_.name), job_no, prefix);
}

// ------------------------------------------------------------- settings

void JobQueue::SetName(std::string_view name) {
  // The field is cleared first and at most 15 of its 16 bytes are copied, so a terminating zero
  // remains and nothing of a longer old name is left behind it.
  std::memset(info_.name, 0, sizeof info_.name);
  std::memcpy(info_.name, name.data(), std::min(name.size(), sizeof info_.name - 1));
}

// Reads the values into locals and assigns them only once the required ones have all been read, so
// a missing value leaves type, condition, priority and machines as they were; max_entry is already
// refreshed by then. The two retry values are optional and fall back to defaults.
DWORD JobQueue::LoadProperty() {
  platform::RegKey key;
  std::string path = manager_.queue_key_ + "\\" + std::string(FieldText(info_.name));
  DWORD r = key.Open(platform::RegRoot::LocalMachine, path, platform::KEY_READ);
  if (r != 0) return r;
  info_.max_entry = manager_.max_entry_job();
  DWORD t, c, m, p, n;
  if ((r = key.GetDword("JobQueType", &t)) != 0) {
    Trace(Fmt("[JobQueue LoadProperty] キューの種類取得失敗(ret=%u)", r));
    return r;
  }
  if ((r = key.GetDword("JobQueCondition", &c)) != 0) {
    Trace(Fmt("[JobQueue LoadProperty] ジョブキュー状態取得失敗(ret=%u)", r));
    return r;
  }
  if ((r = key.GetDword("MaxRunningJob", &m)) != 0) {
    Trace(Fmt("[JobQueue LoadProperty] 最大ジョブ多重度取得失敗(ret=%u)", r));
    return r;
  }
  // A queue can't run more jobs than it may hold: a stored 200 with an entry limit of 100 becomes
  // 100.
  m = std::min(m, manager_.max_entry_job());
  if ((r = key.GetDword("Priority", &p)) != 0) {
    Trace(Fmt("[JobQueue LoadProperty] ジョブキュープライオリティ取得失敗(ret=%u)", r));
    return r;
  }
  if ((r = key.GetDword("MachineCount", &n)) != 0) {
    Trace(Fmt("[JobQueue LoadProperty] 関連マシン個数取得失敗(ret=%u)", r));
    return r;
  }
  info_.type = t;
  info_.condition = c;
  info_.max_running = m;
  info_.priority = p;
  info_.machines.clear();
  if (n != 0) {
    std::string data;
    DWORD vt = 0;
    if ((r = key.QueryValue("MachineName", &vt, &data)) != 0) {
      Trace(Fmt("[JobQueue LoadProperty] 関連マシン名／アドレス設定失敗(ret=%u)", r));
      return r;
    }
    // The count's slots: a shorter value leaves the missing ones empty
    // (no machine), a longer one is read as far as the count goes.
    data.resize(static_cast<std::size_t>(n) * kQueueMachineNameSize, '\0');
    for (DWORD i = 0; i < n; ++i) {
      const char* slot = data.data() + i * kQueueMachineNameSize;
      // strnlen bounds the read, because a name that fills its slot has no terminator.
      std::string mname(slot, strnlen(slot, kQueueMachineNameSize));
      // Names the manager doesn't know are dropped, so the list holds only registered machines.
      // The pointers are borrowed from the manager.
      if (JobMachine* jm = manager_.FindMachine(mname)) info_.machines.push_back(jm);
    }
  }
  // The count follows the machines found, not the stored number: three stored names of which one
  // is unknown give 2.
  info_.machine_count = static_cast<DWORD>(info_.machines.size());
  if (key.GetDword("ExecErrorRetryCount", &info_.retry_count) != 0) info_.retry_count = 5;
  if (key.GetDword("ExecErrorRetryInterval", &info_.retry_interval) != 0) info_.retry_interval = 1;
  // Derived and not stored, so it is worked out again wherever the interval changes, here and in
  // Update. The default interval of 1 gives 300.
  info_.retry_loop_count = info_.retry_interval * 300;
  platform::MakeDirs(QueueFolderPath(manager_.job_que_dir(), FieldText(info_.name)), 0750);
  return 0;
}

// Writes value by value and stops at the first failure, so an error can leave the key with some
// new values and some old ones. max_entry and the retry loop count aren't written, as loading
// derives them.
DWORD JobQueue::SaveProperty() {
  platform::RegKey key;
  std::string path = manager_.queue_key_ + "\\" + std::string(FieldText(info_.name));
  DWORD r = key.Create(platform::RegRoot::LocalMachine, path);
  if (r != 0) return r;
  if ((r = key.SetDword("JobQueType", info_.type)) != 0) return r;
  if ((r = key.SetDword("JobQueCondition", info_.condition)) != 0) return r;
  if ((r = key.SetDword("MaxRunningJob", info_.max_running)) != 0) return r;
  if ((r = key.SetDword("Priority", info_.priority)) != 0) return r;
  if ((r = key.SetDword("MachineCount", info_.machine_count)) != 0) return r;
  if (info_.machine_count != 0) {
    // Fixed-size slots, zero-filled, in the layout LoadProperty reads: machine i starts at i *
    // kQueueMachineNameSize. Copying at most one byte less than a slot keeps each name terminated.
    std::string data(info_.machine_count * kQueueMachineNameSize, '\0');
    for (DWORD i = 0; i < info_.machine_count && i < info_.machines.size(); ++i) {
      std::string n = info_.machines[i]->name();
      std::memcpy(data.data() + i * kQueueMachineNameSize, n.data(), std::min(n.size(), kQueueMachineNameSize - 1));
    }
    if ((r = key.SetValue("MachineName", platform::REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()))) != 0)
      return r;
  }
  if ((r = key.SetDword("ExecErrorRetryCount", info_.retry_count)) != 0) return r;
  if ((r = key.SetDword("ExecErrorRetryInterval", info_.retry_interval)) != 0) return r;
  platform::MakeDirs(QueueFolderPath(manager_.job_que_dir(), FieldText(info_.name)), 0750);
  return 0;
}

// Applies an edited record in memory only; SaveProperty is what writes the registry. The test for
// machines in use comes before the first assignment, so a refused update changes nothing.
DWORD JobQueue::Update(const TAV_QUEUE_RECORD& rec) {
  // The record has a fixed number of name slots, so a larger count is cut to that number before
  // the slots are read.
  DWORD count = std::min<DWORD>(rec.MachineCount, kQueueRecordMachines);
  auto named = [&](std::string_view m) {
    for (DWORD i = 0; i < count; ++i) {
      const char* slot = rec.MachineNames[i];
      if (platform::EqualsNoCase(std::string_view(slot, strnlen(slot, kQueueMachineNameSize)), m)) return true;
    }
    return false;
  };
  // A machine may be taken off the queue only when no listed job, whatever its state, names it as
  // its execution machine. Machines that stay in the record aren't checked.
  for (JobMachine* m : info_.machines)
    if (!named(m->name()) && HasJobsForMachine(m->name())) return kErrQueueInUse;
  std::memset(info_.name, 0, sizeof info_.name);
  std::memcpy(info_.name, rec.QueueName, std::min<std::size_t>(strnlen(rec.QueueName, sizeof rec.QueueName), 15));
  info_.type = rec.Type;
  info_.condition = rec.Condition;
  info_.max_running = std::min(rec.MaxRunningJob, manager_.max_entry_job());
  info_.max_entry = manager_.max_entry_job();
  info_.priority = rec.Priority;
  info_.retry_count = rec.RetryCount;
  info_.retry_interval = rec.RetryInterval;
  info_.retry_loop_count = info_.retry_interval * 300;
  info_.machines.clear();
  for (DWORD i = 0; i < count; ++i) {
    const char* slot = rec.MachineNames[i];
    if (JobMachine* jm = manager_.FindMachine(std::string(slot, strnlen(slot, kQueueMachineNameSize))))
      info_.machines.push_back(jm);
  }
  info_.machine_count = static_cast<DWORD>(info_.machines.size());
  // With no known machine left, no job could be started, so the requested condition is overridden
  // and the queue closes.
  if (info_.machine_count == 0) info_.condition = TAV_JOBQUE_CLOSE;
  return 0;
}

// ------------------------------------------------------------- job list

std::unique_ptr<QueueElem> JobQueue::BuildElem(const TV_QUEUE_JOB_RECORD& rec) const {
  // make_unique zeroes the element, which is why the field copies below need not write
  // terminators.
  auto e = std::make_unique<QueueElem>();
  // A snapshot: a later change of the queue's limit doesn't reach elements already built.
  e->max_running = info_.max_running;
  TAV_QUEUEJOB_INFO& i = e->info;
  i.Size = static_cast<LONG>(kQueueJobInfoSize);
  i.JobNo = static_cast<LONG>(rec.JobNo);
  i.RootJobNo = static_cast<LONG>(rec.RootJobNo);
  i.ParentJobNo = static_cast<LONG>(rec.ParentJobNo);
  i.BoxNo = static_cast<LONG>(rec.BoxNo);
  i.State = static_cast<LONG>(rec.QueueState);
  i.JobPriority = static_cast<LONG>(rec.JobPriority);
  // Start kinds 2 and 3 keep the time the job was submitted; other kinds count as entered now,
  // even when the record is an old one.
  i.EntryTime = static_cast<LONG>((rec.StartKind == 2 || rec.StartKind == 3) ? rec.SubmitTime : std::time(nullptr));
  auto copy = [](auto& dst, const auto& src) {
    // Limited by both the text's length and the target's size less one, so a longer source is cut
    // and the target's last byte stays zero.
    std::size_t n = std::min(sizeof dst - 1, FieldText(src).size());
    std::memcpy(dst, src, n);
  };
  copy(i.UserName, rec.UserName);
  copy(i.SubmitMachine, rec.SubmitMachine);
  copy(i.QueueName, rec.QueueName);
  copy(i.BusinessName, rec.BusinessName);
  copy(i.Command, rec.Command);
  i.ExclusiveFlag = static_cast<LONG>(rec.ExclusiveFlag);
  DWORD n = std::min<DWORD>(rec.ExclusiveCount, kMaxExclusiveNames);
  i.ExclusiveCount = static_cast<LONG>(n);
  for (DWORD k = 0; k < n; ++k) copy(i.ExclusiveNames[k], rec.ExclusiveNames[k]);
  i.StartKind = static_cast<LONG>(rec.StartKind);
  return e;
}

// Appends without looking at the entry limit, unlike InsertJob, so a caller that must respect the
// limit checks IsFull first.
DWORD JobQueue::AddJob(const TV_QUEUE_JOB_RECORD& rec) {
  auto e = BuildElem(rec);
  // The running count starts over whenever a job enters an empty queue: after the last job has
  // left, the next one brings it to 1.
  if (jobs_.empty()) info_.running_count = 0;
  jobs_.push_back(std::move(e));
  Index(std::prev(jobs_.end()));
  Place(std::prev(jobs_.end()));
  Trace(Fmt("[JobQueue] %s: ADDJOB JobNo=%u", info_.name, rec.JobNo));
  ++info_.running_count;
  return 0;
}

// Turns a position into the element to insert before. 0 means the first waiting or held job,
// 0xFFFFFFFF the end of the list, and another value the job of that number. An unknown number also
// gives the end, so InsertJob then appends. With waiting_only, a job in some other state counts as
// not found.
std::list<std::unique_ptr<QueueElem>>::iterator JobQueue::Locate(DWORD position, bool waiting_only) {
  auto waiting = [](const QueueElem& e) { return e.state() == kQueueStateWaiting || e.state() == kQueueStateHeld; };
  if (position == 0) return std::find_if(jobs_.begin(), jobs_.end(), [&](auto& e) { return waiting(*e); });
  if (position == 0xFFFFFFFFu) return jobs_.end();
  // The job of that number through the index; a number held twice is
  // looked for in list order, as the first one counts.
  auto [from, to] = index_.equal_range(position);
  if (from == to) return jobs_.end();
  if (std::next(from) == to) return !waiting_only || waiting(**from->second) ? from->second : jobs_.end();
  return std::find_if(jobs_.begin(), jobs_.end(),
                      [&](auto& e) { return e->job_no() == position && (!waiting_only || waiting(*e)); });
}

// Takes ownership even on failure: when the queue is full the element is destroyed on return. The
// running count isn't touched here; CountMovedJob does that for a job moved between queues.
DWORD JobQueue::InsertJob(DWORD position, std::unique_ptr<QueueElem> elem) {
  if (jobs_.size() >= info_.max_entry) return kErrQueueFull;
  Trace(Fmt("[JobQueue] ジョブキュー(%s)へ src=%u を、dst=%uへ挿入", info_.name, elem->job_no(), position));
  // Read now because elem is empty once it has been moved into the list.
  DWORD job = elem->job_no();
  auto it = jobs_.insert(Locate(position, false), std::move(elem));
  Index(it);
  Place(it);
  Trace(Fmt("[JobQueue] %s: ADDJOB JobNo=%u", info_.name, job));
  return 0;
}

void JobQueue::Index(JobList::iterator it) { index_.emplace((*it)->job_no(), it); }

bool JobQueue::Startable(const QueueElem& e) {
  DWORD s = e.state();
  return s == kQueueStateWaiting || s == kQueueStateRetryWait ||
         (s == kQueueStateExclusiveWait && !e.info.StartPending);
}

bool JobQueue::RepeatWaiting(const QueueElem& e) {
  return e.state() == kQueueStateWaiting && e.info.StartKind == kStartKindRepeatPriority;
}

namespace {
// The room left between two appended elements: halved by each insertion
// between them, so that some thirty insertions at one spot come before
// the places are spread again.
constexpr std::uint64_t kPlaceGap = std::uint64_t{1} << 32;
}  // namespace

// Needs the element linked into jobs_ but not yet in the sets, which sort by the place given here.
// Two appended jobs get 2^32 and 2^33; one inserted between them gets 2^32 + 2^31, and one put
// before the first gets 2^31.
void JobQueue::Place(JobList::iterator it) {
  QueueElem* e = it->get();
  // Places start above 0, so that 0 stands for the front.
  const std::uint64_t before = it == jobs_.begin() ? 0 : (*std::prev(it))->place;
  const auto next = std::next(it);
  bool placed = false;
  if (next == jobs_.end()) {
    // Tested by subtraction, since the sum itself could wrap round and put the last job at the
    // front.
    if (before <= std::numeric_limits<std::uint64_t>::max() - kPlaceGap) {
      e->place = before + kPlaceGap;
      placed = true;
    }
  } else if (const std::uint64_t after = (*next)->place; after - before >= 2) {
    // A difference of at least 2 leaves a whole number strictly between the neighbours: 10 and 12
    // give 11, while 10 and 11 have no room and force a spread.
    e->place = before + (after - before) / 2;
    placed = true;
  }
  // Renumbers the new element along with the others, so it has a valid place before it is listed.
  if (!placed) SpreadPlaces();
  List(e);
}

void JobQueue::SpreadPlaces() {
  // The order is kept, so the lists (ordered by place) stay ordered as
  // they are renumbered.
  const std::uint64_t gap =
      std::min<std::uint64_t>(kPlaceGap, std::numeric_limits<std::uint64_t>::max() / (jobs_.size() + 1));
  // The gap was divided by the job count plus one, so the running sum can't overflow however long
  // the list is.
  std::uint64_t at = 0;
  for (auto& e : jobs_) e->place = at += gap;
}

// Enters the element in each set it qualifies for; a waiting repeat job is in both. Only a
// startable job wakes the dispatcher, as the others give it nothing to start.
void JobQueue::List(QueueElem* e) {
  if (Startable(*e)) {
    startable_.insert(e);
    manager_.WakeDispatcher();
  }
  if (RepeatWaiting(*e)) repeat_waiting_.insert(e);
}

// The order matters: an entry warning or a retry wait needs timed turns even when no job can
// start, so both are tested before the empty list ends the question.
bool JobQueue::WantsTimedTurns() const {
  if (info_.entry_state == TAV_JOBQUE_ENTRY_WARNING || info_.entry_state == TAV_JOBQUE_ENTRY_ERROR) return true;
  if (info_.condition == TAV_JOBQUE_RETRY) return true;
  if (startable_.empty()) return false;
  if (info_.condition == TAV_JOBQUE_CLOSE || info_.condition == TAV_JOBQUE_BOTHCLOSE || info_.machines.empty())
    return false;
  // A job that waits for a place, in the queue or on its machines, waits
  // for an end or a change, each of which wakes the dispatcher.
  if (info_.current_running >= info_.max_running) return false;
  if (info_.type != TAV_JOBQUE_COMMON) {
    // A queue that isn't of the common type is judged by its first machine alone. The test above
    // has already ruled out an empty machine list.
    const JobMachine* m = info_.machines.front();
    return m->info.RunningJob < m->info.MaxRunningJob;
  }
  for (const JobMachine* m : info_.machines)
    if (m->info.RunningJob < m->info.MaxRunningJob) return true;
  return false;
}

namespace {
template <typename Set, typename Elem>
void Drop(Set& set, Elem* e) {
  auto it = set.find(e);
  // The set finds by place alone, so it may return another element with an equal place, such as
  // when e was never entered. Comparing the pointer keeps that one listed.
  if (it != set.end() && *it == e) set.erase(it);
}
}  // namespace

// Must run while the element still has the place it was entered under, or the lookup misses it and
// the sets keep a pointer to a job that has gone.
void JobQueue::Unlist(QueueElem* e) {
  Drop(startable_, e);
  Drop(repeat_waiting_, e);
}

void JobQueue::ChangeJob(QueueElem* e, DWORD state, BYTE start_pending, DWORD start_kind) {
  // Both answers are taken before the fields change, as they are computed from those fields. Going
  // from retry wait to waiting keeps the job startable and leaves that set alone; going to start
  // requested drops it.
  const bool startable = Startable(*e), repeat = RepeatWaiting(*e);
  e->info.State = static_cast<LONG>(state);
  e->info.StartPending = start_pending;
  e->info.StartKind = static_cast<LONG>(start_kind);
  // Only a change of list touches the lists: the pass changes the element
  // it is at while it walks them.
  if (startable != Startable(*e)) {
    if (startable) {
      Drop(startable_, e);
    } else {
      startable_.insert(e);
      manager_.WakeDispatcher();
    }
  }
  if (repeat != RepeatWaiting(*e)) {
    if (repeat) Drop(repeat_waiting_, e);
    else repeat_waiting_.insert(e);
  }
}

// Rebuilds both lists by walking the jobs and compares them pointer by pointer with the sets,
// lengths included. Places must rise strictly from above 0, so two equal places fail as well.
bool JobQueue::StartListsAgree() const {
  std::vector<const QueueElem*> startable, repeat;
  std::uint64_t last = 0;
  for (auto& e : jobs_) {
    if (e->place <= last) return false;
    last = e->place;
    if (Startable(*e)) startable.push_back(e.get());
    if (RepeatWaiting(*e)) repeat.push_back(e.get());
  }
  return std::equal(startable.begin(), startable.end(), startable_.begin(), startable_.end()) &&
         std::equal(repeat.begin(), repeat.end(), repeat_waiting_.begin(), repeat_waiting_.end());
}

// Matches by pointer and not just by number, so the right one of two jobs with the same number is
// taken. The caller owns the result; null means the element isn't in this queue. Files and counts
// are left alone.
std::unique_ptr<QueueElem> JobQueue::RemoveJob(QueueElem* elem) {
  if (!elem) return nullptr;
  auto [from, to] = index_.equal_range(elem->job_no());
  for (auto i = from; i != to; ++i) {
    if (i->second->get() != elem) continue;
    // Copied out first, because erasing the index entry makes i unusable.
    JobList::iterator it = i->second;
    index_.erase(i);
    Unlist(elem);
    auto out = std::move(*it);
    jobs_.erase(it);
    return out;
  }
  return nullptr;
}

// The number is the index key, so the entry is taken out under the old number before the field
// changes and added again under the new one. Position and place stay, so the sets need no update.
void JobQueue::RenumberJob(QueueElem* elem, DWORD job_no) {
  auto [from, to] = index_.equal_range(elem->job_no());
  for (auto i = from; i != to; ++i) {
    if (i->second->get() != elem) continue;
    JobList::iterator it = i->second;
    index_.erase(i);
    elem->info.JobNo = static_cast<LONG>(job_no);
    Index(it);
    return;
  }
}

// Moves a waiting or held job in front of the target. With 11, 12, 13 all waiting, moving 13 to 11
// gives 13, 11, 12. A target that is missing or not waiting returns 0 with nothing moved, so
// success doesn't prove a move.
DWORD JobQueue::MoveJob(DWORD job_no, DWORD position) {
  if (job_no == position) return 0;
  QueueElem* e = FindJob(job_no);
  if (jobs_.empty() || !e || (e->state() != kQueueStateWaiting && e->state() != kQueueStateHeld)) return kErrMoveBadJob;
  auto target = Locate(position, true);
  if (target == jobs_.end() && position != 0xFFFFFFFFu) return 0;
  if (target != jobs_.end() && target->get() == e) return 0;
  DWORD target_job = target == jobs_.end() ? 0 : (*target)->job_no();
  Trace(Fmt("[JobQueue] ジョブ番号=%u を ジョブ番号=%u へ移動(%s内移動)", job_no, target_job, info_.name));
  // Leaving the sets before getting a new place is essential: changing the place of an element
  // still in them would break their sort order.
  auto moved = RemoveJob(e);
  Trace(Fmt("[JobQueue] %s: DELJOB JobNo=%u", info_.name, job_no));
  auto it = jobs_.insert(Locate(position, true), std::move(moved));
  Index(it);
  Place(it);
  Trace(Fmt("[JobQueue] %s: ADDJOB JobNo=%u", info_.name, job_no));
  return 0;
}

// The index alone can't settle a duplicate, since a hash multimap doesn't keep equal keys in queue
// order; only then is the list walked.
QueueElem* JobQueue::FindJob(DWORD job_no) {
  auto [from, to] = index_.equal_range(job_no);
  if (from == to) return nullptr;
  if (std::next(from) == to) return from->second->get();
  // The same number twice: the first in queue order, as a walk finds it.
  for (auto& e : jobs_)
    if (e->job_no() == job_no) return e.get();
  return nullptr;
}

const QueueElem* JobQueue::FindElem(DWORD job_no, const QueueElem* which) const {
  return PlaceOf(job_no, which) == jobs_.end() ? nullptr : which;
}

// The pointer is only compared, not read through, so a caller may ask about an element that could
// have left the queue in the meantime.
std::list<std::unique_ptr<QueueElem>>::const_iterator JobQueue::PlaceOf(DWORD job_no, const QueueElem* which) const {
  auto [from, to] = index_.equal_range(job_no);
  for (auto i = from; i != to; ++i)
    if (i->second->get() == which) return i->second;
  return jobs_.end();
}

JobMachine* JobQueue::FindRelatedMachine(std::string_view m) {
  for (JobMachine* jm : info_.machines)
    if (platform::EqualsNoCase(jm->name(), m)) return jm;
  return nullptr;
}

void JobQueue::FreeMachinePlace(std::string_view machine, DWORD job_no) {
  // Woken before the machine is looked up, so that a place freed in the queue's own count is
  // noticed even when the machine isn't one of this queue's.
  manager_.WakeDispatcher();
  JobMachine* m = FindRelatedMachine(machine);
  if (!m) {
    Trace(Fmt("[CalcJobCount] ジョブ実行先マシン%sはジョブキュー%sに関連付けられていない (jobno=%u)",
              std::string(machine).c_str(), info_.name, job_no));
    return;
  }
  if (m->info.RunningJob > 0) --m->info.RunningJob;
  Trace(Fmt("[CalcJobCount] %sのマシン多重度[減少]=%u", m->info.MachineName, m->info.RunningJob));
  // Stays at 0 when more jobs run than the limit allows. With a limit of 3, going from 3 running
  // to 2 leaves 1; going from 5 to 4 still leaves 0.
  m->info.Remain = m->info.RunningJob < m->info.MaxRunningJob ? m->info.MaxRunningJob - m->info.RunningJob : 0;
  Trace(Fmt("[CalcJobCount] %sのマシン多重度[残り]=%u", m->info.MachineName, m->info.Remain));
}

bool JobQueue::HasJobsForMachine(std::string_view m) const {
  // An empty name would otherwise match the jobs that have no execution machine yet.
  if (m.empty()) return false;
  for (auto& e : jobs_)
    if (platform::EqualsNoCase(FieldText(e->info.ExecMachine), m)) return true;
  return false;
}

// A null name asks about every machine. A job counts from the moment its start is pending, not
// only once its state says the start was requested.
bool JobQueue::HasActiveJobOnMachine(const char* m) const {
  for (auto& e : jobs_) {
    if (m && !platform::EqualsNoCase(FieldText(e->info.ExecMachine), m)) continue;
    if (e->state() == kQueueStateStartRequested || e->info.StartPending) return true;
  }
  return false;
}

// The threshold is a percentage in whole-number arithmetic, rounded down: 15 entries at 90 percent
// give 1350 / 100 = 13, so the warning begins with the 13th job.
bool JobQueue::IsEntryWarning() const { return jobs_.size() >= info_.max_entry * manager_.warning_threshold_ / 100; }
// Uses a threshold of its own, so with a normal threshold below the warning one there is a band
// where neither test holds.
bool JobQueue::IsEntryNormal() const { return jobs_.size() < info_.max_entry * manager_.normal_threshold_ / 100; }

// Appends to the list without clearing it. A root job's number finds its whole tree within this
// queue; a number further down finds only its direct children, as there is no recursion.
void JobQueue::CollectChildJobs(DWORD job_no, std::vector<DWORD>* list) const {
  for (auto& e : jobs_) {
    DWORD s = e->state();
    if ((static_cast<DWORD>(e->info.RootJobNo) == job_no || static_cast<DWORD>(e->info.ParentJobNo) == job_no) &&
        (s == 7 || s == 8 || s == 9 || s == 10 || s == 11))
      list->push_back(e->job_no());
  }
}

// ------------------------------------------------------------ queue files

DWORD JobQueue::WriteQueueFile(const char* prefix, const TV_QUEUE_JOB_RECORD& rec) {
  // The qualifier is needed: inside the class the plain name means this method and hides the free
  // function.
  return opsvc::WriteQueueFile(FilePath(rec.JobNo, prefix ? prefix : ""), rec);
}

// A caller that has already taken the element out passes it in, and it is destroyed on return;
// with null it is looked up by number and removed here. A failed file deletion doesn't keep the
// job listed, and its error is still returned.
DWORD JobQueue::DeleteJob(DWORD job_no, std::unique_ptr<QueueElem> elem, bool delete_file, Durable durable) {
  DWORD r = 0;
  if (delete_file) {
    r = DeleteQueueFile(FilePath(job_no), durable);
    if (r == 2) r = 0;  // nothing left to delete
  }
  if (!elem) {
    if (QueueElem* found = FindJob(job_no)) {
      elem = RemoveJob(found);
      Trace(Fmt("[JobQueue] %s: DELJOB JobNo=%u", info_.name, job_no));
    }
  }
  // The queue was in its retry condition while this job waited, so the job's departure opens it
  // again and restarts the loop count. Without this the queue would stay in retry with no job to
  // count for.
  if (elem && elem->state() == kQueueStateRetryWait && info_.condition == TAV_JOBQUE_RETRY) {
    info_.condition = TAV_JOBQUE_OPEN;
    info_.current_loop_count = 0;
  }
  if (delete_file) Trace(Fmt("[JobQueue] %s: Deleted Queue File (jobno=%u)", info_.name, job_no));
  return r;
}

DWORD JobQueue::MoveQueueFileToRoot(DWORD job_no) {
  std::string to = QueueFilePath(manager_.job_que_dir(), "", job_no);
  DeleteQueueFile(to);  // a kept file of the same number is replaced
  DWORD r = MoveQueueFile(FilePath(job_no), to);
  Trace(Fmt("[JobQueue] %s: Moved Queue File (jobno=%u)", info_.name, job_no));
  // The file has been moved, so only the element is dropped. This happens even if the move failed,
  // and the caller learns of that from the returned result.
  DeleteJob(job_no, nullptr, false);
  return r;
}

DWORD JobQueue::RenameQueueFile(DWORD job_no, const char* prefix) {
  std::string to = FilePath(job_no, prefix ? prefix : "");
  DWORD r = MoveQueueFile(FilePath(job_no), to);
  Trace(Fmt("[JobQueue] %s: Renamed Queue File(jobno=%u,prefix=%s)", info_.name, job_no, prefix ? prefix : "なし"));
  // As in MoveQueueFileToRoot, the job leaves the list whether or not the file could be renamed.
  DeleteJob(job_no, nullptr, false);
  Trace(Fmt("[JobQueue] %s: Renamed Queue File(jobno=%u)", info_.name, job_no));
  return r;
}

// Ends a job without its own engine's notice: reads its queue file into the buffer, then logs,
// notifies and cleans up. The buffer is overwritten for the caller. The return value is always 0,
// so failures along the way aren't visible in it.
DWORD JobQueue::EndJob(TV_QUEUE_JOB_RECORD* buffer, DWORD exit_code, DWORD job_no, DWORD status,
                       std::unique_ptr<QueueElem> elem, bool release) {
  // A job whose start was requested holds its place until the engine's
  // notice of its end, which finds it gone once it is ended here (a kill
  // before its process was reported): the place goes back now.
  if (elem && elem->state() == kQueueStateStartRequested && !elem->place_given_back) {
    // Marks the place as returned, so that code which sees this element later doesn't lower the
    // counts a second time.
    elem->place_given_back = true;
    FreeRunningPlace();
    FreeMachinePlace(FieldText(elem->info.ExecMachine), job_no);
  }
  std::memset(buffer, 0, sizeof *buffer);
  // Without a readable record there is nothing to log or report, so the job and its file are just
  // removed.
  if (ReadQueueJobFile(manager_.job_que_dir(), buffer, info_.name, job_no) != 0) {
    DeleteJob(job_no, std::move(elem), true);
    return 0;
  }
  tagTAV_LOGINFO rec;
  MakeQueueJobLogRecord(&rec, *buffer, job_no, status, exit_code, nullptr);
  JobManager& jm = manager_.jobs();
  jm.SendJobEndMessage(TAVO_MAILID_ERROR, rec.JobFlags, rec.JobNo, rec.StartTime, rec.BusinessName, rec.UserName,
                       rec.SubmitMachine, rec.ExitCode);
  if (release) jm.ReleaseExclusive(TAVO_MAILID_ERROR, rec);
  // The job's end reaches the log before its queue file goes.
  jm.CreateErrorJobProc(&rec, 1);
  links().NotifyJobWaiters(rec);
  // Only the submitter's environment-save file of the installation's
  // TEMP folder is removed; a path the record names elsewhere is kept.
  std::string env(FieldText(buffer->EnvFile));
  // Error 2 means the file doesn't exist, which is no failure here, as in DeleteJob.
  if (DWORD err = DeleteEnvFile(env, manager_.install_folder()); err != 0 && err != 2)
    Trace(Fmt("[JobQueue EndJob] 環境ファイル削除失敗(%s エラー:%u)", platform::TerminalSafe(env).c_str(), err));
  // Only a job with a root has a parent to tell. When the parent's machine can't be found, null is
  // passed in place of a name.
  if (buffer->RootJobNo != 0) {
    std::string parent = manager_.GetJobExecMachine(buffer->ParentJobNo);
    jm.NotifyJobFinish(parent.empty() ? nullptr : parent.c_str(), buffer->ParentJobNo, job_no, buffer->BoxNo, status,
                       exit_code, nullptr, nullptr);
  }
  // Signed so that it compares with the negative codes: 0xFFFFFFF9 is -7 and 0xFFFFFFF6 is -10.
  // With these two the element goes but the queue file stays on disk.
  LONG code = static_cast<LONG>(exit_code);
  DeleteJob(job_no, std::move(elem), !(code == -7 || code == -10));
  return 0;
}

// ------------------------------------------------------------ no queue

DWORD NonQueue::Add(std::unique_ptr<NonQueueElem> elem) {
  std::lock_guard g(lock_);
  list_.push_back(std::move(elem));
  return 0;
}

// Removes the first entry with the number and destroys it, so pointers obtained from Find or
// FindByState become invalid. An unknown number is ignored.
void NonQueue::Remove(DWORD job_no) {
  std::lock_guard g(lock_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if ((*it)->job_no == job_no) {
      list_.erase(it);
      return;
    }
  }
}

// The lock is released on return while the pointer stays in use, so a caller that reads through it
// holds Lock() around both; the mutex is recursive, which allows the nested locking.
NonQueueElem* NonQueue::Find(DWORD job_no) {
  std::lock_guard g(lock_);
  for (auto& e : list_)
    if (e->job_no == job_no) return e.get();
  return nullptr;
}

// Gives the first match in the order of adding; a null machine matches all machines. The returned
// pointer follows the same locking rule as Find's.
NonQueueElem* NonQueue::FindByState(const char* machine, DWORD state) {
  std::lock_guard g(lock_);
  for (auto& e : list_) {
    if (e->state != state) continue;
    if (machine && !platform::EqualsNoCase(FieldText(e->machine), machine)) continue;
    return e.get();
  }
  return nullptr;
}

bool NonQueue::IsRunningOn(const char* machine) { return FindByState(machine, kQueueStateStartRequested) != nullptr; }

// Takes children in any state, unlike the queue's method of the same name, and appends to what the
// list already holds.
DWORD NonQueue::CollectChildJobs(DWORD job_no, std::vector<DWORD>* list) {
  std::lock_guard g(lock_);
  for (auto& e : list_)
    if (e->parent_job_no == job_no || e->root_job_no == job_no) list->push_back(e->job_no);
  return 0;
}

// Acts only on a job whose start was requested; one merely registered gets the same error as an
// unknown number. The lock stays held during the control call, so other threads can't change the
// list until it returns.
DWORD NonQueue::ControlJob(JobQueueManager& manager, DWORD job_no, DWORD mode, DWORD exit_code) {
  std::lock_guard g(lock_);
  NonQueueElem* e = nullptr;
  for (auto& x : list_)
    if (x->job_no == job_no) {
      e = x.get();
      break;
    }
  if (!e || e->state != kQueueStateStartRequested) return kErrNoSuchJob;
  // A copy, so the name stays valid even if the element is removed on this thread during the call.
  std::string machine(FieldText(e->machine));
  // Mode 3 is the one that carries the exit code, sent under its own control constant; for other
  // modes exit_code is ignored.
  if (mode == 3) return manager.jobs().ControlJobWithCode(machine.c_str(), job_no, kJobControlWithCode, exit_code);
  return manager.jobs().ControlJob(machine.c_str(), job_no, mode);
}

}  // namespace opsvc
