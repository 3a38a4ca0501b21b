/*
 * Runs the event-start plug-in: events come in through the relay's mapped area, wait in a queue
 * and start the jobs of the matching entries in the data file. The main thread opens or recovers
 * that file, starts the adjustment and pitcher threads and then receives until the stop event is
 * set. file_mutex_ guards the open entry file and queue_mu_ the queue with its stop flag; no
 * thread here holds both at once. A changed entry is kept only once CommitAndBackup has gone
 * through.
 */
#include "services/tvplansvc/tvplanevent/event_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/event_message.h"
#include "libs/common/records/names.h"
#include "libs/plancommon/file_copy.h"
#include "libs/tvsec/tvsec.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace tvss {
namespace {

// The trace is CP932; the paths the files are opened by are the system's.
std::string Shown(const std::string& path) { return platform::Cp932FromSystem(path); }

constexpr std::uint32_t kNoticeStarted = 0x600008FD;
constexpr std::uint32_t kNoticeFailed = 0xE00008FE;
constexpr std::uint32_t kNoReception = 0xE0000001;

const RecoveryTexts kEventRecoveryTexts = {
    "イベントデータの強制復旧を行いました。\r\n",
    "イベントデータはバックアップデータからの復旧に成功しました。\r\n",
    "イベントデータの破損を検出しました。\r\n",
    "イベントデータは、最後に書き込みが成功した時点への復旧に成功しました。\r\n",
};

std::uint32_t DefaultThrower(const char* server, const void* record, std::uint32_t* job_no) {
  return TavoThrowJobJS(server, record, job_no);
}

// A value that cannot be read gives the default; a read one is cut to its low 16 bits before the
// cap. With a cap of 200, 300 gives 200, while 65537 (0x10001) gives 1.
std::uint16_t Capped(const TvssParams& p, const char* name, std::uint16_t def, std::uint16_t cap) {
  std::uint32_t v = def;
  if (p.ReadDword(name, &v) != 0) v = def;
  v &= 0xFFFF;
  return std::uint16_t(v > cap ? cap : v);
}

// The delivery area, mapped read-only for one read. Only a file of the
// relay's own (the service account's, closed to others' writes) is read.
bool ReadDeliveredEvent(common::TV_EVENT_MESSAGE* m) {
  std::string path = platform::JoinPath(platform::MachineRunDir(), "evrelay", common::kMapEvent);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The checks go by the open descriptor, so the file checked is the file mapped. Mask 022 is
  // write access for group and others. The size matters too: touching a mapped page beyond the
  // file's end would raise SIGBUS.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
            (st.st_mode & 022) == 0 && st.st_size >= static_cast<off_t>(common::kEventAreaSize);
  if (ok) {
    platform::FileMapping mapping = platform::CreateFileMapping(fd, platform::PAGE_READONLY, 0);
    platform::MappedView view;
    if (mapping) view = platform::MapViewOfFile(mapping, platform::FILE_MAP_READ, 0, 0);
    ok = static_cast<bool>(view) && common::EventAreaRead(view.data(), m);
    view.Unmap();
    mapping.Close();
  }
  ::close(fd);
  return ok;
}

// Whether the sender holds any right on this computer. The relay has
// checked that the name is the sender's own (only a service account may
// name another user), so it is the one to look up.
bool SenderHasARight(const std::string& user) {
  std::string computer = platform::ComputerName();
  std::uint32_t word = 0;
  return TavSecurityCheck(nullptr, computer.c_str(), 0, 0, user.c_str(), nullptr, &word) == 1 &&
         (word & TAV_RIGHT_ALL) != 0;
}

// An event of ours, made new here: one someone else made first is never
// adopted.
platform::Event OwnEvent(const char* name) {
  platform::Event e = platform::CreateEvent(true, false, name);
  if (e && platform::GetLastError() == platform::ERROR_ALREADY_EXISTS) e.Close();
  return e;
}

}  // namespace

EventSettings LoadEventSettings(const TvssParams& p) {
  EventSettings s;
  if (p.ReadDword("AlertType", &s.alert_type) != 0) s.alert_type = 0;
  s.max_entries = Capped(p, "MaxNumEvtEntry", 200, 200);
  s.max_ids = Capped(p, "MaxNumEidPerEntry", 5, 5);
  s.max_names = Capped(p, "MaxNumExlPerEntry", 10, 10);
  s.retry_count = Capped(p, "EventRetryCount", 100, 100);
  // 0 keeps no backup; any other value copies the data file after each commit; 2 also makes an
  // open start from the backup when there is one.
  if (p.ReadDword("DataRecover", &s.data_recover) != 0) s.data_recover = 0;
  return s;
}

std::string TrimEventText(const char* text, std::size_t width) {
  std::string t(text, strnlen(text, width));
  // The character starts: a lead byte of CP932 takes the next byte with it.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < t.size();) {
    starts.push_back(i);
    unsigned char c = static_cast<unsigned char>(t[i]);
    bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    i += (lead && i + 1 < t.size()) ? 2 : 1;
  }
  std::size_t keep = t.size();
  // Works back from the last character while each is one byte wide and blank. For 83 5C 20 the
  // starts are 0 and 2: the blank at 2 goes, and 83 5C stays as the first character, which k > 1
  // keeps out of the test. A text of three blanks shrinks to one.
  for (std::size_t k = starts.size(); k > 1; --k) {
    std::size_t at = starts[k - 1];
    if (at + 1 != keep) break;  // a double-byte character ends the text
    char c = t[at];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') break;
    keep = at;
  }
  t.resize(keep);
  return t;
}

EventEngine& EventPlugin() {
  static EventEngine engine;
  return engine;
}

EventThrowFn EventEngine::thrower() const { return thrower_ ? thrower_ : &DefaultThrower; }

// The folders of the product block are CP932; the files are opened under
// the names the system gives them.
std::string EventEngine::DataPath() const {
  return platform::SystemPath(
      JoinPath(std::string(info_.data_path, strnlen(info_.data_path, sizeof info_.data_path)), kEventFile));
}

std::string EventEngine::TraceFile(const char* ext) const {
  return platform::SystemPath(
      JoinPath(std::string(info_.trace_path, strnlen(info_.trace_path, sizeof info_.trace_path)),
               std::string(kEventFile) + ext));
}

bool EventEngine::WaitReceiving(platform::DWORD timeout_ms) {
  return platform::WaitForSingleObject(receiving_, timeout_ms) == platform::WAIT_OBJECT_0;
}

// A commit that fails drops every change since the last one (so that a
// change answered as failed is not kept to be saved by a later commit) and
// is traced with the file and its code before it is thrown on.
bool EventEngine::CommitAndBackup() {
  // False here means just that no file is open; a failed commit leaves by the exception. The
  // callers below turn false into STG_E_CANTSAVE, so one handler takes both.
  if (!events_.IsOpen()) return false;
  try {
    events_.CommitOrDiscard();
  } catch (const tvexception& ex) {
    trace_.Trace(3, "データファイル保存失敗[%s](%08x)\r\n", Shown(events_.path()).c_str(), unsigned(ex.code));
    throw;
  }
  // Copied only after a good commit, so the backup never takes over a state that failed to save. A
  // failed copy is just traced, since the data itself is stored.
  if (settings_.data_recover != 0) {
    std::string from = DataPath(), to = TraceFile(".bak");
    trace_.Trace(1, "データのコピーを開始[%s]->[%s]\r\n", Shown(from).c_str(), Shown(to).c_str());
    if (!CopyFileAtomic(from, to)) trace_.Trace(1, "データファイルのコピーに失敗(%08x)\r\n", 14u);
  }
  return true;
}

// Runs with file_mutex_ held by the caller. Tries the data file up to ten times, then once more
// from the backup when recovery is on. False means a stop or a file that would not open; just the
// second is reported and sets exit_event_.
bool EventEngine::OpenWithRecovery() {
  std::string data = DataPath(), bak = TraceFile(".bak"), brkn = TraceFile(".brkn");
  std::uint32_t code = 0;
  bool opened = false, forced = false;
  for (int attempt = 1; attempt <= 10 && !stop_.IsSet(); ++attempt) {
    // Forced mode skips the data file and goes to the restore below. Without a backup there is
    // nothing to force, and the file is opened as usual.
    if (settings_.data_recover == 2 && FileExists(bak)) {
      trace_.Trace(3, "イベントファイル強制復旧モード\r\n");
      code = 1;
      forced = true;
      break;
    }
    trace_.Trace(1, "イベントエントリファイル[%s]オープン\r\n", Shown(data).c_str());
    try {
      events_.Open(data, kEntryFileMode);
      if (settings_.data_recover != 0 && !FileExists(bak)) {
        events_.Close();
        CopyFileAtomic(data, bak);
        events_.Open(data, kEntryFileMode);
      }
      opened = true;
      break;
    } catch (const tvexception& e) {
      code = e.code;
      trace_.Trace(1, "イベントエントリファイル[%s]オープンエラー(%d)[(%d)回目] リトライします\r\n",
                   Shown(data).c_str(), int(code), attempt);
      // The pause between tries, cut short by a stop. Ten failures take at least 10 x 1000 ms, and
      // whoever needs file_mutex_ waits that long.
      if (platform::WaitForSingleObject(stop_, 1000) == platform::WAIT_OBJECT_0) break;
    }
  }
  if (!opened && settings_.data_recover != 0 && !stop_.IsSet()) {
    trace_.Trace(3, "イベントエントリファイル[%s]データ復旧\r\n", Shown(data).c_str());
    // The damaged file is set aside before the next copy overwrites it; broken_copy tells the
    // report whether that worked.
    bool broken_copy = CopyFileAtomic(data, brkn);
    CopyFileAtomic(bak, data);
    try {
      events_.Open(data, kEntryFileMode);
      opened = true;
      ReportRecovered(reporter_, kEventRecoveryTexts, code, forced || settings_.data_recover == 2, data, bak, brkn,
                      broken_copy);
    } catch (const tvexception& e) {
      trace_.Trace(1, "イベントエントリファイル[%s]<-[%s]データ復旧失敗\r\n", Shown(data).c_str(), Shown(bak).c_str());
      code = e.code;
    }
  }
  if (!opened && !stop_.IsSet()) {
    trace_.Trace(1, "イベントエントリファイル[%s]オープン失敗(%d)\r\n", Shown(data).c_str(), int(code));
    reporter_.ErrorReport(code, "イベント起動エントリ");
    trace_.Trace(1, "イベントマネージャ異常終了\r\n");
    exit_event_.Set();
  }
  if (opened && settings_.data_recover != 0 && !FileExists(bak)) CopyFileAtomic(data, bak);
  return opened;
}

void EventEngine::MainThread() {
  queue_stop_ = false;  // the pitcher of an earlier start stopped on it
  trace_.Trace(1, "イベントマネージャ開始☆\r\n");
  settings_ = LoadEventSettings(params_);
  bool opened;
  {
    std::lock_guard lock(file_mutex_);
    opened = OpenWithRecovery();
  }
  Settle(opened);
  MarkReady(opened);
  if (!opened) return;
  adjust_ = std::thread([this] { AdjustThread(); });
  pitcher_ = std::thread([this] { PitcherThread(); });
  // A reception that could not start (or ended on a failure) leaves the
  // file open for the requests until the plug-in is stopped.
  if (reception_) ReceiveLoop();
  platform::WaitForSingleObject(stop_, platform::kInfinite);
  {
    // Set under the lock: otherwise the pitcher could test the flag, find it false and go to sleep
    // after the notify had already passed.
    std::lock_guard lock(queue_mu_);
    queue_stop_ = true;
  }
  queue_cv_.notify_all();
  // Both threads use events_ and must have ended before it is closed. A thread left joinable would
  // also end the process when the next start assigns to it.
  if (pitcher_.joinable()) pitcher_.join();
  if (adjust_.joinable()) adjust_.join();
  int result = 0;
  {
    std::lock_guard lock(file_mutex_);
    try {
      events_.Close();
      trace_.Trace(5, "イベントファイル[%s]クローズ\r\n", Shown(DataPath()).c_str());
    } catch (const tvexception& e) {
      trace_.Trace(1, "イベントファイルエントリファイルクローズ失敗(%d)\r\n", int(e.code));
      result = int(e.code);
    }
    // With the backup gone, the next start in mode 2 opens the data file as it stands and makes a
    // new backup, so the restore is not forced again after an orderly stop.
    if (settings_.data_recover == 2) ::unlink(TraceFile(".bak").c_str());
  }
  trace_.Trace(1, "イベントマネージャ終了(%d)☆\r\n", result);
}

void EventEngine::ReceiveLoop() {
  // The relay opens both events by name; they are made new here so that
  // nobody else's object stands in for them.
  platform::Event wait, ack;
  for (int i = 0; i < 10 && !(wait && ack); ++i) {
    if (!wait) wait = OwnEvent(common::kEventWaitPlansvc);
    if (!ack) ack = OwnEvent(common::kEventWaitPlansvcAck);
    if (!(wait && ack) && platform::WaitForSingleObject(stop_, 1000) == platform::WAIT_OBJECT_0) return;
  }
  if (!wait || !ack) {
    reporter_.ErrorReport(platform::GetLastError());
    return;
  }
  receiving_.Set();
  bool reported = false;
  for (;;) {
    platform::DWORD w = platform::WaitForMultipleObjects({&stop_, &wait}, false, platform::kInfinite);
    if (w != platform::WAIT_OBJECT_0 + 1) break;
    // Reset before the acknowledgement: done after it, the reset could wipe out the signal of the
    // next delivery, and that event would be lost.
    wait.Reset();
    common::TV_EVENT_MESSAGE m{};
    bool got = ReadDeliveredEvent(&m);
    ack.Set();
    if (!got) {
      if (!reported) {
        trace_.Trace(3, "イベント受信できない状態が%d秒続いたのでイベントログに通知した\r\n",
                     settings_.retry_count * 5);
        reporter_.ErrorReport(kNoReception);
        reported = true;
      }
      continue;
    }
    if (suspended_) continue;  // acknowledged and dropped
    EventBuffer b;
    b.user = TrimEventText(m.caFromUserName, sizeof m.caFromUserName);
    b.id = TrimEventText(m.caEventID, sizeof m.caEventID);
    b.message = TrimEventText(m.caMessage, sizeof m.caMessage);
    // b.params starts zeroed, so a shorter source leaves NULs behind it. A block filled to its end
    // may have no closing NUL; RunByEvent bounds its scan for that case.
    std::memcpy(b.params, m.caParam, std::min(sizeof b.params, sizeof m.caParam));
    {
      std::lock_guard lock(queue_mu_);
      queue_.push_back(std::move(b));
    }
    queue_cv_.notify_one();
  }
}

void EventEngine::PitcherThread() {
  for (;;) {
    EventBuffer b;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return queue_stop_ || !queue_.empty(); });
      // A stop goes before waiting events; they stay in queue_ for the pitcher of a later start.
      if (queue_stop_) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    Pitch(b);
  }
}

void EventEngine::Pitch(const EventBuffer& b) {
  trace_.Trace(3, "イベントジョブピッチャ開始★\r\n");
  trace_.Trace(7, "イベント受信[ID=%s, MSG=\"%s\"]\r\n", b.id.c_str(), b.message.c_str());
  // An event of a sender without any right on this server starts nothing.
  // An event without a sender's name came from a service account.
  if (!b.user.empty() && !(sender_check_ ? sender_check_(b.user) : SenderHasARight(b.user))) {
    trace_.Trace(3, "権限のない利用者のイベントは起動しない[USER=%s, ID=%s]\r\n", b.user.c_str(), b.id.c_str());
    trace_.Trace(3, "イベントジョブピッチャ終了★\r\n");
    return;
  }
  tvtime now = Now();
  std::lock_guard lock(file_mutex_);
  for (auto pos = events_.First(); pos != events_.End() && !stop_.IsSet(); ++pos) {
    CTvssEventEntry e;
    tvfindex rec;
    trace_.Trace(7, "イベントジョブ読込[ENTRYNO=%d]\r\n", pos->entry_no);
    try {
      events_.ReadAt(e, rec, pos);
    } catch (const tvexception& ex) {
      trace_.Trace(3, "イベントジョブ読込失敗(%08x)\r\n", ex.code);
      reporter_.ErrorReport(ex.code);
      continue;
    }
    if (!e.ValidAt(now) || !e.IsEnabled() || !e.ListsId(b.id)) continue;
    trace_.Trace(7, "イベントジョブ投入[ENTRYNO=%d, ID=%s, MSG=\"%s\"]\r\n", rec.entry_no, b.id.c_str(),
                 b.message.c_str());
    // Changes e even when the job is refused: time, ID and message of the last run are set either
    // way, so the entry is saved below whatever rc is.
    std::uint32_t rc = e.RunByEvent(now, b.id, b.message, b.params, thrower());
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", rc);
    if (rc != 0) {
      trace_.Trace(3, "イベントジョブ投入[ENTRYNO=%d]失敗(%d)\r\n", rec.entry_no, int(rc));
      // alert_type is a bit mask here: 2 reports failed jobs, 1 started ones, 3 both and 0
      // neither.
      if (settings_.alert_type & 2) reporter_.Report(1, kNoticeFailed, nullptr, 0, {b.id, e.title, code});
    } else if (settings_.alert_type & 1) {
      reporter_.Report(4, kNoticeStarted, nullptr, 0, {b.id, e.title});
    }
    trace_.Trace(7, "イベントジョブ保存[ENTRYNO=%d]\r\n", rec.entry_no);
    try {
      events_.Write(rec.entry_no, e, rec);
      if (!CommitAndBackup()) throw tvexception{platform::STG_E_CANTSAVE};
    } catch (const tvexception& ex) {
      trace_.Trace(3, "イベントジョブ保存失敗(%08x)\r\n", ex.code);
      reporter_.ErrorReport(ex.code);
    }
  }
  trace_.Trace(3, "イベントジョブピッチャ終了★\r\n");
}

void EventEngine::AdjustPass(const tvtime& now) {
  std::lock_guard lock(file_mutex_);
  for (auto pos = events_.First(); pos != events_.End() && !stop_.IsSet();) {
    // The following position is taken first, because DeleteEntry removes the index entry pos
    // stands on.
    auto next = pos;
    ++next;
    std::uint16_t no = pos->entry_no;
    CTvssEventEntry e;
    tvfindex rec;
    trace_.Trace(7, "エントリ読込[ENTRYNO=%d]\r\n", no);
    try {
      events_.ReadAt(e, rec, pos);
    } catch (const tvexception& ex) {
      trace_.Trace(3, "エントリ読込失敗(%08x)\r\n", ex.code);
      reporter_.ErrorReport(ex.code);
      pos = next;
      continue;
    }
    if (e.ValidityEnded(now)) (void)DeleteEntry(no);
    pos = next;
  }
}

void EventEngine::AdjustThread() {
  trace_.Trace(3, "イベント調整スレッド開始■\r\n");
  tvtime now = Now();
  for (;;) {
    AdjustPass(now);
    tvtime pass = Now();
    // Looks at the clock once a minute and leaves for a new pass when the date has moved on, as
    // from 23:59:30 to 00:00:30. A clock set back only moves the mark back. An entry that ends at
    // noon thus normally stays in the file until after midnight, though ValidAt already keeps it
    // from starting.
    for (;;) {
      if (platform::WaitForSingleObject(stop_, 60000) == platform::WAIT_OBJECT_0) {
        trace_.Trace(3, "イベント調整スレッド終了■\r\n");
        return;
      }
      now = Now();
      if (now.CompareDate(pass) > 0) break;
      pass = now;
    }
  }
}

// Takes no lock itself: the caller must hold file_mutex_, which is not recursive. 2 is an unknown
// number, 15 an entry that cannot be read, 14 a deletion that was not saved.
std::uint32_t EventEngine::DeleteEntry(std::uint16_t no) {
  CTvssEventEntry d;
  tvfindex rec;
  trace_.Trace(7, "エントリ読込[ENTRYNO=%d]\r\n", no);
  try {
    events_.Read(no, d, rec);
  } catch (const tvexception& ex) {
    if (ex.code == platform::STG_E_FILENOTFOUND) return 2;
    trace_.Trace(3, "エントリ読込失敗(%08x)\r\n", ex.code);
    return 15;
  }
  try {
    // Exclusive names refer to titles, and several entries may share one. With two entries titled
    // A the count is 2 and the lists keep A; once a single A is left, deleting it takes the name
    // out of the others.
    int bearers = 0;
    for (auto pos = events_.First(); pos != events_.End(); ++pos) {
      CTvssEventEntry o;
      tvfindex r;
      events_.ReadAt(o, r, pos);
      if (o.title == d.title) ++bearers;
    }
    if (bearers < 2) {
      events_.ForEach(
          [&](CTvssEventEntry& o, tvfindex& r) {
            if (r.entry_no == no || !o.exclusive.Contains(d.title)) return false;
            o.exclusive.Remove(d.title);
            return true;
          },
          true);
    }
    trace_.Trace(7, "エントリ削除[ENTRYNO=%d]\r\n", no);
    events_.DeleteEntry(no);
    // One commit covers the cleaned lists and the deletion, so a failure keeps neither.
    if (!CommitAndBackup()) throw tvexception{platform::STG_E_CANTSAVE};
  } catch (const tvexception& ex) {
    trace_.Trace(3, "エントリ削除失敗(%08x)\r\n", ex.code);
    reporter_.ErrorReport(ex.code);
    return 14;
  }
  return 0;
}

// Two cases for each other entry. One with x's title takes over x's names; one that x names gets
// x's title in return, so the exclusion holds from both sides. x titled A with {B, C} turns
// another A's {C, D} into {C, B}, and gives an entry titled B the name A. Nothing is committed
// here; that is left to the caller.
void EventEngine::AlignExclusive(const CTvssEventEntry& x) {
  events_.ForEach(
      [&](CTvssEventEntry& y, tvfindex& r) {
        if (r.entry_no == x.number_) return false;
        bool changed = false;
        if (y.title == x.title) {
          tvlist<std::string> kept;
          for (const auto& n : y.exclusive) {
            if (x.exclusive.Contains(n)) kept.Append(n);
            else changed = true;
          }
          for (const auto& n : x.exclusive)
            if (!kept.Contains(n)) kept.Append(n), changed = true;
          y.exclusive = kept;
        } else if (x.exclusive.Contains(y.title) && !y.exclusive.Contains(x.title)) {
          y.exclusive.Append(x.title);
          changed = true;
        }
        return changed;
      },
      true);
}

}  // namespace tvss
