/*
 * Keeps three in-memory registries, each behind a recursive mutex so that a thread already holding
 * Lock() can still call the methods. Job entries join at the back and are taken by number from the
 * front. Machine names are rebuilt in a local vector and swapped in, so a reader sees the old list
 * or the new one. Exclusive resources are counted: Register adds or raises an entry, OpenWaitEvent
 * opens its event by the stored name, and the Release that reaches zero erases the entry, whose
 * destructor signals the event.
 */
#include "services/tvopsvc/service/lists.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "platform/netapi/netapi.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/trace.h"

namespace opsvc {

// ---------------------------------------------------------------- ErrJobs

DWORD ErrJobs::Add(DWORD job_no, DWORD position) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  try {
    entries_.push_back({job_no, position});
    // Raised only after push_back succeeded, so a failed allocation leaves list and count in step.
    ++count_;
    return 0;
  } catch (const std::bad_alloc&) {
    ServiceLog("不明ジョブ登録失敗");
    return kErrNoMemory;
  }
}

// Duplicates come out oldest first: after Add(7, 100) and Add(7, 200), Take(7) yields 100, then
// 200, then kErrNotFound, which leaves *position untouched.
DWORD ErrJobs::Take(DWORD job_no, DWORD* position) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->job_no != job_no) continue;
    if (position != nullptr) *position = it->position;
    entries_.erase(it);
    --count_;
    return 0;
  }
  return kErrNotFound;
}

bool ErrJobs::Contains(DWORD job_no) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.job_no == job_no; });
}

void ErrJobs::CopyTo(std::vector<Entry>* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  out->assign(entries_.begin(), entries_.end());
}

// ------------------------------------------------------------ MachineName

MachineName::MachineName(std::string_view name) { platform::CopyCut(name_, sizeof name_, name); }

bool MachineName::operator==(const MachineName& other) const { return platform::EqualsNoCase(name_, other.name_); }

// ----------------------------------------------------------- MachineNames

DWORD MachineNames::RefreshFrom(std::string_view computer_name, const std::vector<std::string>& transports,
                                bool enumerated) {
  std::vector<MachineName> fresh;
  try {
    std::vector<std::string> kept;
    // The old names are copied under the lock, then pass through the same loop as fresh ones, so
    // one equal to computer_name is not stored twice.
    if (!enumerated) {
      // A failed listing never drops a name the computer answered to: the
      // old names stay.
      ServiceLog("自マシン名リスト更新失敗");
      std::lock_guard<std::recursive_mutex> lock(mu_);
      for (const MachineName& n : names_) kept.push_back(n.str());
    }
    fresh.emplace_back(computer_name);
    for (const std::string& t : enumerated ? transports : kept) {
      // Cut before trimming, because the cut can expose a trailing space: "ABCDEFGHIJKLMN OP"
      // becomes 14 letters and a space, then the 14 letters alone. A name of blanks only is
      // skipped.
      std::string_view n = platform::CutToBytes(t, 15);
      while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
      if (n.empty()) continue;
      MachineName name(n);
      if (std::find(fresh.begin(), fresh.end(), name) == fresh.end()) fresh.push_back(name);
    }
  } catch (const std::bad_alloc&) {
    ServiceLog("自マシン名リスト更新失敗");
    return kErrNoMemory;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Nothing touches names_ before this point, so running out of memory above keeps the previous
    // list whole.
    names_.swap(fresh);
  }
  Trace();
  return 0;
}

DWORD MachineNames::Refresh(std::string_view computer_name) {
  std::vector<platform::ServerTransport> transports;
  std::vector<std::string> names;
  const bool enumerated = platform::NetServerTransportEnum("", &transports) == 0;
  if (enumerated) {
    for (auto& t : transports) names.push_back(t.address);
  }
  return RefreshFrom(computer_name, names, enumerated);
}

bool MachineNames::Contains(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (const MachineName& n : names_) {
    if (platform::EqualsNoCase(n.c_str(), name)) return true;
  }
  return false;
}

DWORD MachineNames::CopyTo(std::vector<MachineName>* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  *out = names_;
  return 0;
}

void MachineNames::Trace() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::string all;
  for (const MachineName& n : names_) all += n.str() + " ";
  TraceWrite("[MachineNames] %s", all.c_str());
}

// -------------------------------------------------------------- Exclusive

std::string ExclusiveEventName(std::string_view resource, unsigned long serial) {
  // Names compare without case; '/' cannot be part of an object name.
  std::string n = "TAVO_EXCLUSIVE_" + std::to_string(serial) + "_" + platform::UpperAscii(resource);
  // Resource "a/b" with serial 3 gives TAVO_EXCLUSIVE_3_A\B.
  for (char& c : n) {
    if (c == '/') c = '\\';
  }
  return n;
}

Exclusive::Exclusive(std::string_view name) : name_(platform::CutToBytes(name, 32)), count_(1) {
  // One counter serves every entry in the process; it is atomic because constructing an entry
  // takes no list lock.
  static std::atomic<unsigned long> serial{0};
  event_name_ = ExclusiveEventName(name_, ++serial);
  event_ = platform::CreateEvent(true, false, event_name_);
  TraceWrite("exclusive %s: create", name_.c_str());
}

Exclusive::Exclusive(Exclusive&& other) noexcept
    : event_(std::move(other.event_)),
      event_name_(std::move(other.event_name_)),
      name_(std::move(other.name_)),
      count_(other.count_) {}

Exclusive& Exclusive::operator=(Exclusive&& other) noexcept {
  // Waiters of the entry being overwritten must be woken before its event is replaced. Without the
  // self check, an entry assigned to itself would fire and lose its own event.
  if (this != &other) {
    Fire();
    event_ = std::move(other.event_);
    event_name_ = std::move(other.event_name_);
    name_ = std::move(other.name_);
    count_ = other.count_;
  }
  return *this;
}

void Exclusive::Fire() {
  if (!event_) return;
  // Set must precede Close, since a closed handle can no longer signal. Entries without an event
  // return above.
  event_.Set();
  event_.Close();
}

Exclusive::~Exclusive() { Fire(); }

// ------------------------------------------------------------- Exclusives

namespace {
template <typename L>
auto FindByName(L& entries, std::string_view name) {
  return std::find_if(entries.begin(), entries.end(), [&](const Exclusive& e) {
    // Stored names are cut to 32 bytes, so the lookup cuts too; otherwise a 40-byte name would
    // never find its own entry. Names agreeing in their first 32 bytes therefore share one entry.
    return platform::EqualsNoCase(e.name(), platform::CutToBytes(name, 32));
  });
}
}  // namespace

// Without the caller's outer Lock(), another thread's last Release could erase the entry before
// OpenWaitEvent runs, which would then return an empty event.
DWORD Exclusives::Register(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  try {
    auto it = FindByName(entries_, name);
    if (it != entries_.end()) {
      it->set_count(it->count() + 1);
      TraceWrite("exclusive %s: count = %u", it->name().c_str(), it->count());
      return 0;
    }
    entries_.emplace_back(name);
    TraceWrite("exclusive %s: copy (owner move)", entries_.back().name().c_str());
    return 0;
  } catch (const std::bad_alloc&) {
    ServiceLog("排他リスト登録失敗");
    return kErrNoMemory;
  }
}

DWORD Exclusives::Release(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = FindByName(entries_, name);
  if (it == entries_.end()) return 0;
  // After two Registers the count is 2: the first Release leaves 1 and waiters keep waiting, the
  // second reaches 0 and wakes them.
  it->set_count(it->count() - 1);
  TraceWrite("exclusive %s: count = %u", it->name().c_str(), it->count());
  if (it->count() == 0) {
    TraceWrite("exclusive %s: fire", it->name().c_str());
    // Copied because erase destroys the name that the last trace line still needs.
    std::string n = it->name();
    entries_.erase(it);  // signals and closes the wait event
    TraceWrite("exclusive %s: 削除", n.c_str());
  }
  return 0;
}

DWORD Exclusives::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Use counts are ignored: each destroyed entry signals its event, and a later Release of its
  // name finds nothing and returns 0.
  entries_.clear();
  TraceWrite("exclusives: clear");
  return 0;
}

platform::Event Exclusives::OpenWaitEvent(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = FindByName(entries_, name);
  if (it == entries_.end()) return {};
  return platform::OpenEvent(it->event_name());
}

DWORD Exclusives::Count(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = FindByName(entries_, name);
  return it == entries_.end() ? 0 : it->count();
}

// Created on first use and never deleted, like the two below, so the list stays usable while the
// process exits; its destructor never runs.
ErrJobs& Errjobs() {
  static ErrJobs* l = new ErrJobs();
  return *l;
}
MachineNames& OwnNames() {
  static MachineNames* l = new MachineNames();
  return *l;
}
Exclusives& ExclusiveList() {
  static Exclusives* l = new Exclusives();
  return *l;
}

}  // namespace opsvc
