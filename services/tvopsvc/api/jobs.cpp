#include "services/tvopsvc/api/jobs.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/fields.h"
#include "platform/error/error.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;
using common::tagTAV_LOGINFO;

JobWaiters::Handle JobWaiters::Register(DWORD job_no) {
  std::lock_guard<std::mutex> lock(lock_);
  Waiter w;
  w.job_no = job_no;
  return waiters_.emplace(job_no, w);
}

DWORD JobWaiters::Wait(Handle h, DWORD timeout_ms, tagTAV_LOGINFO* out) {
  std::unique_lock<std::mutex> lock(lock_);
  auto woken = [&] { return !h->second.waiting || stopped_; };
  std::condition_variable& cv = *h->second.cv;
  if (timeout_ms == platform::kInfinite) {
    cv.wait(lock, woken);
  } else if (!cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), woken)) {
    return common::tverr::kWaitTimeout;
  }
  if (h->second.waiting) return common::tverr::kCommunication;
  *out = h->second.record;
  return 0;
}

void JobWaiters::Remove(Handle h) {
  std::lock_guard<std::mutex> lock(lock_);
  waiters_.erase(h);
}

void JobWaiters::Notify(const tagTAV_LOGINFO& record) {
  std::vector<std::shared_ptr<std::condition_variable>> wake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The job's number and every earlier number tied to it.
    std::vector<DWORD> numbers{record.JobNo};
    if (auto f = followers_.find(record.JobNo); f != followers_.end())
      numbers.insert(numbers.end(), f->second.begin(), f->second.end());
    for (DWORD no : numbers) {
      auto [b, e] = waiters_.equal_range(no);
      for (auto it = b; it != e; ++it) {
        if (!it->second.waiting) continue;
        it->second.record = record;
        it->second.waiting = false;
        wake.push_back(it->second.cv);
      }
    }
  }
  for (auto& cv : wake) cv->notify_all();
}

void JobWaiters::EraseTieLocked(DWORD old_no) {
  auto it = ties_.find(old_no);
  if (it == ties_.end()) return;
  if (auto f = followers_.find(it->second); f != followers_.end()) {
    std::erase(f->second, old_no);
    if (f->second.empty()) followers_.erase(f);
  }
  ties_.erase(it);
  if (auto o = std::find(tie_order_.begin(), tie_order_.end(), old_no); o != tie_order_.end()) tie_order_.erase(o);
}

bool JobWaiters::DropNumberLocked(DWORD job_no) {
  bool dropped = ties_.count(job_no) != 0;
  EraseTieLocked(job_no);
  if (auto f = followers_.find(job_no); f != followers_.end()) {
    std::vector<DWORD> olds = f->second;
    for (DWORD old_no : olds) EraseTieLocked(old_no);
    dropped = true;
  }
  return dropped;
}

void JobWaiters::FollowLocked(DWORD old_no, DWORD new_no) {
  if (old_no == new_no || old_no == 0 || new_no == 0) return;
  // The new number is handed out to this job: what it was tied to or from
  // before belongs to another job.
  DropNumberLocked(new_no);
  EraseTieLocked(old_no);
  // Numbers tied to the old one follow to the new one.
  std::vector<DWORD>& moved = followers_[new_no];
  if (auto f = followers_.find(old_no); f != followers_.end()) {
    for (DWORD earlier : f->second) {
      ties_[earlier] = new_no;
      moved.push_back(earlier);
    }
    followers_.erase(f);
  }
  ties_[old_no] = new_no;
  followers_[new_no].push_back(old_no);
  tie_order_.push_back(old_no);
  while (ties_.size() > kMaxJobTies) EraseTieLocked(tie_order_.front());
}

void JobWaiters::SaveLocked() {
  if (tie_file_.empty()) return;
  DWORD e = SaveJobTies(tie_file_, TiesLocked());
  if (e != 0 && trace_)
    trace_("[JobWaiters] " + tie_file_ + " not written (" + std::to_string(e) +
           "): the ties hold until the service stops");
}

std::vector<JobTie> JobWaiters::TiesLocked() const {
  std::vector<JobTie> out;
  out.reserve(tie_order_.size());
  for (DWORD old_no : tie_order_) out.push_back({old_no, ties_.at(old_no)});
  return out;
}

void JobWaiters::Follow(DWORD old_no, DWORD new_no) {
  if (old_no == new_no) return;
  std::lock_guard<std::mutex> lock(lock_);
  FollowLocked(old_no, new_no);
  SaveLocked();
}

void JobWaiters::Unfollow(DWORD old_no, DWORD new_no) {
  if (old_no == new_no) return;
  std::lock_guard<std::mutex> lock(lock_);
  auto it = ties_.find(old_no);
  if (it == ties_.end() || it->second != new_no) return;
  // The numbers that followed the old one to the new one go back to it.
  std::vector<DWORD> earlier;
  if (auto f = followers_.find(new_no); f != followers_.end()) earlier = f->second;
  EraseTieLocked(old_no);
  for (DWORD no : earlier) {
    if (no == old_no) continue;
    EraseTieLocked(no);
    ties_[no] = old_no;
    followers_[old_no].push_back(no);
    tie_order_.push_back(no);
  }
  SaveLocked();
}

void JobWaiters::NumberHandedOut(DWORD job_no) {
  std::lock_guard<std::mutex> lock(lock_);
  if (DropNumberLocked(job_no)) SaveLocked();
}

DWORD JobWaiters::Current(DWORD job_no) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = ties_.find(job_no);
  return it == ties_.end() ? job_no : it->second;
}

void JobWaiters::KeepTiesIn(const std::string& path, std::function<void(const std::string&)> trace) {
  std::vector<JobTie> loaded;
  std::string why;
  DWORD e = LoadJobTies(path, &loaded, &why);
  std::lock_guard<std::mutex> lock(lock_);
  tie_file_ = path;
  trace_ = std::move(trace);
  if (e == platform::ERROR_FILE_NOT_FOUND) return;
  if (e != 0) {
    // Never trusted: it is replaced by the service's own at the next tie.
    if (trace_) trace_("[JobWaiters] " + path + " ignored: " + why);
    return;
  }
  // The file holds the ties as kept: each names its job's newest number.
  // A pair that would break that (a file written by no service) is left.
  for (const JobTie& t : loaded) {
    if (ties_.count(t.old_no) || followers_.count(t.old_no) || ties_.count(t.new_no)) continue;
    ties_[t.old_no] = t.new_no;
    followers_[t.new_no].push_back(t.old_no);
    tie_order_.push_back(t.old_no);
  }
  if (trace_) trace_("[JobWaiters] " + std::to_string(ties_.size()) + " ties of renumbered jobs read");
}

std::vector<JobTie> JobWaiters::Ties() const {
  std::lock_guard<std::mutex> lock(lock_);
  return TiesLocked();
}

void JobWaiters::WakeAll() {
  std::vector<std::shared_ptr<std::condition_variable>> wake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopped_ = true;
    for (auto& [no, w] : waiters_) wake.push_back(w.cv);
  }
  for (auto& cv : wake) cv->notify_all();
}

std::size_t JobWaiters::count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return waiters_.size();
}

namespace {

bool HasUse(const TvapiSessionSock& s) { return (s.rights & common::kRightUse) != 0; }

// Another user's job is shown only with the other-users right.
bool MaySee(const TvapiSessionSock& s, const tagTAV_LOGINFO& r) {
  if (s.rights & common::kRightStop) return true;
  std::string_view owner = common::FieldText(r.UserName);
  std::string_view me = common::FieldText(s.user_name);
  if (owner.size() != me.size()) return false;
  for (std::size_t i = 0; i < owner.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(owner[i])) != std::tolower(static_cast<unsigned char>(me[i])))
      return false;
  return true;
}

bool Ended(const tagTAV_LOGINFO& r) { return r.Status >= 1 && r.Status <= 3; }

void Answer(TvapiSessionSock& s, DWORD error, const tagTAV_LOGINFO* record) {
  if (error == 0 && record != nullptr) {
    std::memcpy(s.data, record, sizeof *record);
    s.SetResponse(0, sizeof *record);
  } else {
    s.SetResponse(error, 0);
  }
  s.ReturnResponse();
}

void HandleWaitJob(TvapiManagerEx&, TvapiSessionSock& s, JobSource* jobs, JobWaiters* waiters) {
  if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
  if (!HasUse(s)) return Answer(s, common::tverr::kNoUseRight, nullptr);
  if (s.request.DataSize < sizeof(common::TvapiWaitJobRequest)) return Answer(s, common::tverr::kParameter, nullptr);
  common::TvapiWaitJobRequest req;
  std::memcpy(&req, s.data, sizeof req);
  // Registered first: an end processed while the job is examined below
  // finds the waiter.
  auto h = waiters->Register(req.JobNo);
  tagTAV_LOGINFO rec{};
  bool active = false;
  // A job released under a new number is looked for under that number; a
  // release between the look-up and the search is met by a second search.
  DWORD no = waiters->Current(req.JobNo);
  DWORD e = jobs->FindJobToWait(no, &rec, &active);
  if (e != 0 && waiters->Current(req.JobNo) != no) e = jobs->FindJobToWait(waiters->Current(req.JobNo), &rec, &active);
  // Tied at an earlier run to a number whose job the start has not put back
  // in its queue yet: the job's own record under the old number tells
  // whether it is still to run, and its end comes through the tie.
  if (e == kJobNotLogged && no != req.JobNo) {
    tagTAV_LOGINFO own{};
    bool own_active = false;
    if (jobs->FindJob(req.JobNo, &own, &own_active) == 0 && (own_active || !Ended(own))) {
      e = s.acts_as_service_account() || MaySee(s, own) ? 0 : common::tverr::kOtherUsersJob;
      active = e == 0;
    }
  }
  if (e == 0 && !active && !Ended(rec)) active = true;  // log record not final yet
  // As for the job information: a live job of another user is not waited
  // on (its end would hand over the whole record).
  if (e == 0 && active && !s.acts_as_service_account()) {
    tagTAV_LOGINFO owner{};
    bool live = false;
    if (jobs->FindJob(waiters->Current(req.JobNo), &owner, &live) == 0 && !MaySee(s, owner))
      e = common::tverr::kOtherUsersJob;
  }
  if (e == 0 && active) e = waiters->Wait(h, req.TimeoutMs, &rec);
  waiters->Remove(h);
  Answer(s, e, &rec);
}

void HandleJobInfo(TvapiManagerEx&, TvapiSessionSock& s, JobSource* jobs, JobWaiters* waiters) {
  if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
  if (!HasUse(s)) return Answer(s, common::tverr::kNoUseRight, nullptr);
  if (s.request.DataSize < 4) return Answer(s, common::tverr::kParameter, nullptr);
  DWORD job_no;
  std::memcpy(&job_no, s.data, 4);
  tagTAV_LOGINFO rec{};
  bool active = false;
  DWORD current = waiters->Current(job_no);
  DWORD e = jobs->FindJob(current, &rec, &active);
  // Tied to a number whose job the start has not put back yet: the job's
  // own record under the number asked for.
  if (e == kJobNotLogged && current != job_no) e = jobs->FindJob(job_no, &rec, &active);
  // Live jobs of other users stay hidden; logged records are answered, and
  // so is the bare record of a job without a queue that has not started
  // (numbers, state and machine only: it names no user).
  const bool bare = rec.NoQueue == 1 && common::FieldText(rec.UserName).empty();
  if (e == 0 && active && !bare && !MaySee(s, rec)) e = common::tverr::kOtherUsersJob;
  Answer(s, e, &rec);
}

// The operation-log action of each control mode.
const char* ControlAction(DWORD mode) {
  static const char* const kActions[] = {"ジョブ強制終了", "ジョブネット一時停止", "ジョブネット再開",
                                         "ジョブ強制終了", "ジョブ保留",           "ジョブ保留解除",
                                         "ジョブ登録削除", "ジョブネット停止",     "ジョブネット継続"};
  return mode < 9 ? kActions[mode] : nullptr;
}

// Another user's job may be controlled only with the other-users right
// (0x40), whatever the mode of the request.
void HandleControlJob(TvapiManagerEx& m, TvapiSessionSock& s, JobSource* jobs, JobControl* control,
                      const JobAudit& audit) {
  if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
  if (!HasUse(s)) return Answer(s, common::tverr::kNoUseRight, nullptr);
  if (s.request.DataSize < sizeof(common::TvapiControlJobRequest)) return Answer(s, common::tverr::kParameter, nullptr);
  common::TvapiControlJobRequest req;
  std::memcpy(&req, s.data, sizeof req);
  // Modes 0 to 8; any other mode is answered with its own number.
  const char* action = ControlAction(req.Control);
  if (action == nullptr) return Answer(s, req.Control, nullptr);
  const std::string user(common::FieldText(s.user_name));
  if (audit) audit(user, std::to_string(req.JobNo), action, "");
  tagTAV_LOGINFO rec{};
  bool active = false;
  DWORD e = jobs->FindJob(req.JobNo, &rec, &active);
  if (req.Control == 8) {
    // A stopped job net is continued from its logged record.
    if (e != 0) e = common::tverr::kNoSuchJob;
  } else if (e != 0 || !active) {
    // Neither queued nor running: each mode answers its own code. A job
    // net stop tells an empty running-job list from a job not in it.
    static constexpr DWORD kNotHeld[] = {common::tverr::kKillFailed,   common::tverr::kSuspendFailed,
                                         common::tverr::kResumeFailed, common::tverr::kKillFailed,
                                         common::tverr::kHoldFailed,   common::tverr::kReleaseFailed,
                                         common::tverr::kDeleteFailed};
    e = req.Control == 7 ? control->StopJobNet(req.JobNo) : kNotHeld[req.Control];
    m.Log("[CONTROLJOB] job " + std::to_string(req.JobNo) + " control " + std::to_string(req.Control) + " by " + user +
          ": neither queued nor running, result " + std::to_string(e));
    return Answer(s, e, nullptr);
  }
  if (e == 0 && !MaySee(s, rec)) {
    e = common::tverr::kOtherUsersJob;
    m.Log("[CONTROLJOB] refused: job " + std::to_string(req.JobNo) + " of another user for " + user);
  }
  if (e == 0) {
    DWORD new_job_no = 0;
    if (req.Control == 7) e = control->StopJobNet(req.JobNo);
    else if (req.Control == 8) e = control->ContinueJobNet(m, s, req.JobNo, &new_job_no);
    else e = control->Control(req.JobNo, req.Control, req.ExitCode);
    m.Log("[CONTROLJOB] job " + std::to_string(req.JobNo) + " control " + std::to_string(req.Control) + " by " + user +
          " result " + std::to_string(e) + (new_job_no != 0 ? " new job " + std::to_string(new_job_no) : ""));
  }
  Answer(s, e, nullptr);
}

}  // namespace

void InstallJobHandlers(TvapiManagerEx& manager, JobSource* jobs, JobWaiters* waiters, JobControl* control,
                        JobAudit audit) {
  if (control != nullptr) {
    manager.SetHandler(tvapi::CONTROLJOB, [jobs, control, audit](TvapiManagerEx& m, TvapiSessionSock& s) {
      HandleControlJob(m, s, jobs, control, audit);
    });
  }
  manager.AddStopHook([waiters] { waiters->WakeAll(); });
  manager.SetHandler(tvapi::WAITJOB,
                     [jobs, waiters](TvapiManagerEx& m, TvapiSessionSock& s) { HandleWaitJob(m, s, jobs, waiters); });
  manager.SetHandler(tvapi::GETJOBINFO,
                     [jobs, waiters](TvapiManagerEx& m, TvapiSessionSock& s) { HandleJobInfo(m, s, jobs, waiters); });
}

}  // namespace opsvc::api
