// The event record file LOG/TAVOEVTR.DAT: a ring of the last delivered
// stamped events, so that a second copy of one event is delivered once.
// Each operation opens the file exclusively (a lock other relays wait for
// through the API retry rule) and closes it again. The file is the relay
// account's alone (mode 0600): a flock needs no more than a read-only
// descriptor, so a file others could open would let them hold every
// delivery's lookup up.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvevrelay/relay.h"

namespace evrelay {
namespace {

using platform::BYTE;
constexpr DWORD kCodeCreate = 0xE000264D;
constexpr DWORD kCodeIo = 0xE000264F;
constexpr DWORD kCodeTrimmed = 0x6000264E;
constexpr std::size_t kHeader = common::kEventRecordHeaderSize;
constexpr std::size_t kRec = common::kEventRecordSize;

// An open, exclusively locked record file.
class RecordFile {
 public:
  DWORD Open(const std::string& path, bool create, bool missing_fails_at_once) {
    if (missing_fails_at_once && ::access(path.c_str(), F_OK) != 0) {
      return platform::ERROR_FILE_NOT_FOUND;
    }
    EventConfig cfg = TvevGetEventConfig(Lookup::kServiceOnly);
    return ApiRetry(cfg.api_retry, cfg.api_interval_ms, nullptr, [&]() -> DWORD {
      if (create) ::unlink(path.c_str());
      int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0);
      fd_ = platform::UniqueFd(::open(path.c_str(), flags, 0600));
      if (!fd_.ok()) {
        return platform::SetLastErrorFromErrno(errno);
      }
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        Close();
        return platform::ERROR_SHARING_VIOLATION;
      }
      return 0;
    });
  }
  void Close() { fd_ = platform::UniqueFd(); }
  DWORD ReadAll(std::string* out) const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return platform::SetLastErrorFromErrno(errno);
    out->resize(static_cast<std::size_t>(st.st_size));
    if (!out->empty() && ::pread(fd_.get(), out->data(), out->size(), 0) != st.st_size) {
      return platform::ERROR_READ_FAULT;
    }
    return 0;
  }
  DWORD WriteAt(std::size_t offset, const void* data, std::size_t size) const {
    if (::pwrite(fd_.get(), data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
      return platform::ERROR_WRITE_FAULT;
    }
    return 0;
  }
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

common::EventRecord MakeRecord(const common::TV_EVENT_MESSAGE& m) {
  common::EventRecord r{};
  std::memcpy(r.caEventID, m.caEventID, 4);
  platform::CopyCut(r.caFromWorkMachine, sizeof r.caFromWorkMachine,
                    std::string_view(m.caFromWorkMachine, strnlen(m.caFromWorkMachine, 16)));
  std::memcpy(r.stSendTime, m.stSendTime, 16);
  std::memcpy(r.dwSequence, m.dwSequence, 4);
  return r;
}

bool Matches(const common::EventRecord& r, const common::EventRecord& want) {
  return std::strncmp(r.caEventID, want.caEventID, 5) == 0 &&
         platform::EqualsNoCase(std::string_view(r.caFromWorkMachine, strnlen(r.caFromWorkMachine, 17)),
                                std::string_view(want.caFromWorkMachine, strnlen(want.caFromWorkMachine, 17))) &&
         std::memcmp(r.stSendTime, want.stSendTime, 16) == 0 && std::memcmp(r.dwSequence, want.dwSequence, 4) == 0;
}

// The same event, whether its record is live or marked deleted.
bool SameEvent(common::EventRecord r, common::EventRecord want) {
  r.stSendTime[0] = r.stSendTime[1] = 0;
  want.stSendTime[0] = want.stSendTime[1] = 0;
  return Matches(r, want);
}

// The pending note: the event's record, then the area's sequence word
// before the write (little-endian); a byte 1 after them once the write was
// made (a note without it is from before the write, or from a relay that
// did not mark its writes).
constexpr std::size_t kNoteSize = kRec + 4;
constexpr BYTE kNoteWritten = 1;

// Which note this thread's deliveries keep: the dispatcher's (0), whose
// note stays until its sender is answered, or the mailslot listener's (1),
// which answers nobody.
thread_local int t_note = 0;
const char* const kNoteNames[2] = {"TAVOEVTR.PND", "TAVOEVTR.PNM"};

// Deliveries whose answer a crash may have cut, kept past the ring: the
// sender's copy can come after more events than the ring holds went in.
constexpr const char* kCutName = "TAVOEVTR.CUT";
constexpr std::size_t kCutKept = 64;

// True when only this account can have the file open: its own, one link,
// no rights for anyone else. A file from before (mode 0644) may already be
// open in another user's process, so changing its mode would not do.
bool OwnOnly(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

// Replaces a record file that others may have open by a copy of the
// relay's own, so that no descriptor taken before reaches the file the
// relay locks. A file that cannot be copied is left for NewFile.
void MakeOwnOnly(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || OwnOnly(st)) return;
  std::string data;
  {
    platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    data.resize(static_cast<std::size_t>(st.st_size));
    if (!data.empty() && ::pread(in.get(), data.data(), data.size(), 0) != st.st_size) return;
  }
  const std::string work = path + ".new";
  ::unlink(work.c_str());
  bool ok;
  {
    platform::UniqueFd out(::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    ok = out.ok() &&
         (data.empty() || ::pwrite(out.get(), data.data(), data.size(), 0) == static_cast<ssize_t>(data.size())) &&
         ::fdatasync(out.get()) == 0;
  }
  if (!ok || ::rename(work.c_str(), path.c_str()) != 0) {
    ::unlink(work.c_str());
    Report(kReportError, kCodeIo, {std::to_string(platform::ERROR_WRITE_FAULT)});
  }
}

// Fresh file with a next slot of 0.
void NewFile(const std::string& path) {
  ::unlink(path.c_str());
  RecordFile f;
  DWORD e = f.Open(path, true, false);
  if (e != 0) {
    Report(kReportError, kCodeCreate, {std::to_string(e)});
    return;
  }
  BYTE zero[4] = {};
  if ((e = f.WriteAt(0, zero, 4)) != 0) Report(kReportError, kCodeIo, {std::to_string(e)});
}

}  // namespace

std::string CTvEvManage::RecordFilePath() const {
  std::string dir = HostFolder();
  return dir.empty() ? std::string() : platform::JoinPath(dir, "LOG", "TAVOEVTR.DAT");
}

void CTvEvManage::CheckEventRecordFile() {
  std::lock_guard<std::mutex> hold(record_lock_);
  std::string path = RecordFilePath();
  if (path.empty()) return;
  platform::MakeDirs(std::string(platform::FolderPart(path)));
  MakeOwnOnly(path);
  std::string data;
  {
    RecordFile f;
    if (f.Open(path, false, true) != 0 || f.ReadAll(&data) != 0) {
      f.Close();
      NewFile(path);
      return;
    }
  }
  if (!g_fSys) return;  // left as it is for a run in the extended format
  const DWORD save = g_dwSave;
  if (data.size() < kHeader + kRec || (data.size() - kHeader) % kRec != 0) {
    NewFile(path);
    return;
  }
  const std::size_t n = (data.size() - kHeader) / kRec;
  DWORD next = common::LoadLe32(data.data());
  if (n > save) {
    if (next >= n) next = 0;
    // Oldest first: from the next slot to the end, then from the start.
    std::string ordered = data.substr(kHeader + next * kRec) + data.substr(kHeader, next * kRec);
    std::string kept(4, '\0');
    kept += ordered.substr((n - save) * kRec);
    std::string work = platform::JoinPath(platform::FolderPart(path), "TAVOEVTR.BAK");
    {
      RecordFile w;
      DWORD e = w.Open(work, true, false);
      if (e == 0) e = w.WriteAt(0, kept.data(), kept.size());
      if (e != 0) {
        Report(kReportError, kCodeIo, {std::to_string(e)});
        return;
      }
    }
    ::rename(work.c_str(), path.c_str());
    Report(kReportInformation, kCodeTrimmed, {std::to_string(save)});
    return;
  }
  DWORD fixed = next;
  if (n == save && next >= save) fixed = 0;
  if (n < save && (next >= save || next > n)) fixed = static_cast<DWORD>(n);
  if (fixed != next) {
    RecordFile f;
    BYTE h[4];
    common::StoreLe32(h, fixed);
    if (f.Open(path, false, false) != 0 || f.WriteAt(0, h, 4) != 0) {
      f.Close();
      NewFile(path);
    }
  }
}

int CTvEvManage::CheckEventData(const common::TV_EVENT_MESSAGE& m) {
  std::lock_guard<std::mutex> hold(record_lock_);
  std::string path = RecordFilePath();
  if (path.empty()) return 0;
  RecordFile f;
  std::string data;
  DWORD e = f.Open(path, false, false);
  if (e == 0) e = f.ReadAll(&data);
  if (e != 0) {
    Report(kReportError, kCodeIo, {std::to_string(e)});
    return 0;
  }
  common::EventRecord want = MakeRecord(m);
  for (const common::EventRecord& r : cut_) {
    if (common::LoadLe16(r.stSendTime) != 0 && Matches(r, want)) return 1;
  }
  if (data.size() < kHeader + kRec) return 0;
  for (std::size_t off = kHeader; off + kRec <= data.size(); off += kRec) {
    common::EventRecord r;
    std::memcpy(&r, data.data() + off, kRec);
    if (common::LoadLe16(r.stSendTime) != 0 && Matches(r, want)) return 1;
  }
  return 0;
}

void CTvEvManage::EntryEventData(const common::TV_EVENT_MESSAGE& m, int mode) {
  std::lock_guard<std::mutex> hold(record_lock_);
  EntryRecord(MakeRecord(m), mode);
}

void CTvEvManage::EntryRecord(const common::EventRecord& rec, int mode) {
  std::string path = RecordFilePath();
  if (path.empty()) return;
  RecordFile f;
  std::string data;
  DWORD e = f.Open(path, false, false);
  if (e == 0) e = f.ReadAll(&data);
  if (e != 0) {
    Report(kReportError, kCodeIo, {std::to_string(e)});
    return;
  }
  if (data.size() < kHeader) return;
  const DWORD save = g_dwSave;
  const std::size_t n = (data.size() - kHeader) / kRec;
  if (mode == 1) {
    DWORD next = common::LoadLe32(data.data());
    std::size_t slot;
    if (n >= save) {
      if (next >= save) next = 0;
      slot = next;
    } else {
      slot = n;
      next = static_cast<DWORD>(n);
    }
    BYTE h[4];
    common::StoreLe32(h, next + 1 >= save ? 0 : next + 1);
    e = f.WriteAt(kHeader + slot * kRec, &rec, kRec);
    if (e == 0) e = f.WriteAt(0, h, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      common::EventRecord r;
      std::memcpy(&r, data.data() + kHeader + i * kRec, kRec);
      if (Matches(r, rec)) {
        r.stSendTime[0] = r.stSendTime[1] = 0;
        e = f.WriteAt(kHeader + i * kRec, &r, kRec);
        break;
      }
    }
  }
  // On disk before the sender is answered (SendToLM).
  if (e == 0 && ::fdatasync(f.fd()) != 0) e = platform::ERROR_WRITE_FAULT;
  if (e != 0) Report(kReportError, kCodeIo, {std::to_string(e)});
}

std::string CTvEvManage::PendingNotePath() const { return NotePath(t_note); }

std::string CTvEvManage::NotePath(int which) const {
  std::string dir = HostFolder();
  return dir.empty() ? std::string() : platform::JoinPath(dir, "LOG", kNoteNames[which]);
}

void CTvEvManage::NotesOfThisThreadAnswerNobody() { t_note = 1; }

std::string CTvEvManage::CutListPath() const {
  std::string dir = HostFolder();
  return dir.empty() ? std::string() : platform::JoinPath(dir, "LOG", kCutName);
}

void CTvEvManage::LoadCutList() {
  cut_.clear();
  const std::string path = CutListPath();
  if (path.empty()) return;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return;
  BYTE buf[kCutKept * kRec];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  for (ssize_t at = 0; n > 0 && at + static_cast<ssize_t>(kRec) <= n; at += kRec) {
    common::EventRecord r;
    std::memcpy(&r, buf + at, kRec);
    cut_.push_back(r);
  }
}

void CTvEvManage::KeepCut(const common::EventRecord& rec) {
  for (const common::EventRecord& r : cut_) {
    if (SameEvent(r, rec)) return;
  }
  cut_.push_back(rec);
  if (cut_.size() > kCutKept) cut_.erase(cut_.begin(), cut_.begin() + static_cast<long>(cut_.size() - kCutKept));
  const std::string path = CutListPath();
  if (path.empty()) return;
  // Replaced whole, on disk before the relay serves again.
  const std::string work = path + ".new";
  ::unlink(work.c_str());
  DWORD e = 0;
  {
    platform::UniqueFd fd(::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    const std::size_t size = cut_.size() * kRec;
    if (!fd.ok() || ::pwrite(fd.get(), cut_.data(), size, 0) != static_cast<ssize_t>(size) ||
        ::fdatasync(fd.get()) != 0) {
      e = platform::ERROR_WRITE_FAULT;
    }
  }
  if (e == 0 && ::rename(work.c_str(), path.c_str()) != 0) e = platform::SetLastErrorFromErrno(errno);
  if (e != 0) Report(kReportError, kCodeIo, {std::to_string(e)});
}

void CTvEvManage::NotePending(const common::TV_EVENT_MESSAGE& m, std::uint32_t sequence) {
  std::lock_guard<std::mutex> hold(record_lock_);
  const std::string path = PendingNotePath();
  if (path.empty()) return;
  BYTE note[kNoteSize] = {};
  const common::EventRecord rec = MakeRecord(m);
  std::memcpy(note, &rec, kRec);
  common::StoreLe32(note + kRec, sequence);
  DWORD e = 0;
  // Kept open for the mark of the write, which comes in the same instant.
  platform::UniqueFd& fd = pending_[t_note];
  fd = platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) {
    e = platform::SetLastErrorFromErrno(errno);
  } else if (::pwrite(fd.get(), note, kNoteSize, 0) != static_cast<ssize_t>(kNoteSize) || ::fdatasync(fd.get()) != 0) {
    e = platform::ERROR_WRITE_FAULT;
  }
  if (e != 0) Report(kReportError, kCodeIo, {std::to_string(e)});
}

void CTvEvManage::NotePendingWritten() {
  // One write into the open note, not synced: a kill loses nothing of the
  // page cache, and the area itself does not outlive the machine.
  const platform::UniqueFd& fd = pending_[t_note];
  if (!fd.ok()) return;
  if (::pwrite(fd.get(), &kNoteWritten, 1, kNoteSize) != 1) {
    Report(kReportError, kCodeIo, {std::to_string(platform::ERROR_WRITE_FAULT)});
  }
}

void CTvEvManage::ClearPending() {
  std::lock_guard<std::mutex> hold(record_lock_);
  if (!pending_[t_note].ok()) return;
  pending_[t_note] = platform::UniqueFd();
  const std::string path = PendingNotePath();
  // Not synced: a note that comes back after a crash finds its record
  // entered (live or deleted) and is dropped.
  if (!path.empty()) ::unlink(path.c_str());
}

void CTvEvManage::SettlePending(bool area_taken_up, std::uint32_t found_sequence) {
  {
    std::lock_guard<std::mutex> hold(record_lock_);
    LoadCutList();
  }
  for (int which : {0, 1}) SettleNote(which, area_taken_up, found_sequence);
}

void CTvEvManage::SettleNote(int which, bool area_taken_up, std::uint32_t found_sequence) {
  std::lock_guard<std::mutex> hold(record_lock_);
  const std::string note_path = NotePath(which);
  const std::string path = RecordFilePath();
  if (note_path.empty() || path.empty()) return;
  BYTE note[kNoteSize + 1] = {};
  bool marked_written = false;
  {
    int fd = ::open(note_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;  // no delivery was cut
    const ssize_t n = ::pread(fd, note, sizeof note, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(kNoteSize) && n != static_cast<ssize_t>(kNoteSize + 1)) {
      ::unlink(note_path.c_str());
      return;
    }
    marked_written = n == static_cast<ssize_t>(kNoteSize + 1) && note[kNoteSize] == kNoteWritten;
  }
  common::EventRecord rec;
  std::memcpy(&rec, note, kRec);
  const std::uint32_t before = common::LoadLe32(note + kRec);
  bool entered = false;
  {
    RecordFile f;
    std::string data;
    if (f.Open(path, false, false) == 0 && f.ReadAll(&data) == 0) {
      const std::size_t n = (data.size() - kHeader) / kRec;
      std::size_t at = 0;
      for (; at < n && !entered; ++at) {
        common::EventRecord r;
        std::memcpy(&r, data.data() + kHeader + at * kRec, kRec);
        entered = SameEvent(r, rec);
      }
      // A full ring whose record went in but whose next slot was cut
      // still names the record's slot: the next entry would write over
      // the record, and a copy of the event that comes after it would be
      // taken for new. The cut entry is ended here.
      const DWORD save = g_dwSave;
      if (entered && n >= save && data.size() >= kHeader) {
        DWORD next = common::LoadLe32(data.data());
        if (next >= save) next = 0;
        if (next == at - 1) {
          BYTE h[4];
          common::StoreLe32(h, next + 1 >= save ? 0 : next + 1);
          DWORD e = f.WriteAt(0, h, 4);
          if (e == 0 && ::fdatasync(f.fd()) != 0) e = platform::ERROR_WRITE_FAULT;
          if (e != 0) {
            Report(kReportError, kCodeIo, {std::to_string(e)});
          } else {
            Trace("MAN", true, "%.4s recorded before the restart: its entry ended", rec.caEventID);
          }
        }
      }
    }
  }
  // A note marked written: the waiters may have read the event. Else the
  // area a relay before us left holds its sequence word: moved on by a
  // whole write, the event reached the waiters; unchanged, or odd (the
  // write was cut), it did not. A fresh area and an unmarked note: the
  // relay died before the write, or in the instant between it and its mark.
  const bool written = marked_written || (area_taken_up && found_sequence != before && found_sequence != (before | 1u));
  if (!entered && written) {
    Trace("MAN", true, "%.4s delivered before the restart: recorded", rec.caEventID);
    EntryRecord(rec, 1);
  }
  // Its sender may not have had the answer: it sends the event again once
  // the relay is back, maybe after more events than the ring holds.
  if (entered || written) KeepCut(rec);
  ::unlink(note_path.c_str());
}

}  // namespace evrelay
