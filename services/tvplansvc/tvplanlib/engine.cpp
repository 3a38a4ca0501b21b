#include "services/tvplansvc/tvplanlib/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "libs/TAVO/tavo.h"
#include "libs/plancommon/file_copy.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace tvss {
namespace {

// The trace is CP932; the paths the files are opened by are the system's.
std::string Shown(const std::string& path) { return platform::Cp932FromSystem(path); }

using tvss::FileExists;

// How long the changes of the schedule pipe must pause before the pass
// they asked for starts.
constexpr platform::DWORD kPassQuietMs = 300;
bool Exists(const std::string& path) { return FileExists(path); }

struct FileTexts {
  const char* forced;
  const char* open;
  const char* retry;
  const char* recovery;
  const char* recovery_failed;
  const char* open_failed;
  const char* kind;
  RecoveryTexts recovered;
  const char* close;
  const char* close_failed;
};

const FileTexts kScheduleTexts = {
    "スケジュールファイル強制復旧モード\r\n",
    "スケジュールエントリファイル[%s]オープン\r\n",
    "スケジュールエントリファイル[%s]オープンエラー(%d)[%d回目] リトライします\r\n",
    "スケジュールファイルデータ復旧[%s]\r\n",
    "スケジュールファイルデータ復旧失敗[%s]->[%s]\r\n",
    "スケジュールエントリファイル[%s]オープン失敗(%08x)\r\n",
    "スケジュールエントリ",
    {
        "スケジュールデータの強制復旧を行いました。\r\n",
        "スケジュールデータは、バックアップデータからの復旧に成功しました。\r\n",
        "スケジュールデータの破損を検出しました。\r\n",
        "スケジュールデータは、最後に書き込みが成功した時点への復旧に成功しました。\r\n",
    },
    "スケジュールエントリファイル[%s]クローズ\r\n",
    "スケジュールエントリファイルクローズ失敗(%d)\r\n",
};

const FileTexts kCalendarTexts = {
    "カレンダファイル強制復旧モード\r\n",
    "カレンダファイル[%s]オープン\r\n",
    "カレンダファイル[%s]オープンエラー(%d)[(%d)回目] リトライします\r\n",
    "カレンダファイル[%s]データ復旧\r\n",
    "カレンダファイルデータ復旧失敗[%s]->[%s]\r\n",
    "カレンダファイル[%s]オープン失敗(%08x)\r\n",
    "カレンダエントリ",
    {
        "カレンダデータの強制復旧を行いました。\r\n",
        "カレンダデータは、バックアップデータからの復旧に成功しました。\r\n",
        "カレンダデータの破損を検出しました。\r\n",
        "カレンダデータは、最後に書き込みが成功した時点への復旧に成功しました。\r\n",
    },
    "カレンダファイル[%s]クローズ\r\n",
    "カレンダファイルエントリファイルクローズ失敗(%d)\r\n",
};

std::uint32_t DefaultThrower(const char* server, const void* record, std::uint32_t* job_no) {
  return TavoThrowJobJS(server, record, job_no);
}

}  // namespace

ScheduleEngine& Engine() {
  static ScheduleEngine engine;
  return engine;
}

// The folders of the product block are CP932; the files are opened under
// the names the system gives them.
std::string ScheduleEngine::DataPath(const char* file) const {
  return platform::SystemPath(
      JoinPath(std::string(info_.data_path, strnlen(info_.data_path, sizeof info_.data_path)), file));
}

std::string ScheduleEngine::TracePath(const char* file, const char* ext) const {
  return platform::SystemPath(JoinPath(
      std::string(info_.trace_path, strnlen(info_.trace_path, sizeof info_.trace_path)), std::string(file) + ext));
}

TvssRunServices ScheduleEngine::services() {
  TvssRunServices s;
  s.throw_job = thrower_ ? thrower_ : &DefaultThrower;
  s.reporter = &reporter_;
  s.trace = &trace_;
  s.made = &ScheduleEngine::JournalMade;
  s.made_context = this;
  return s;
}

void ScheduleEngine::JournalMade(void* engine, std::uint16_t entry, const CTvssSchedulePoint& run) {
  static_cast<ScheduleEngine*>(engine)->journal_.Made({entry, run.RunTime().ToTimeT(), run.Status(), run.job_no});
}

namespace {
// The start of the minute after t.
std::time_t NextMinute(const tvtime& t) {
  tvtime m = t;
  m.second_ = 0;
  m.AddMinutes(1);
  return m.ToTimeT();
}
}  // namespace

void ScheduleEngine::TakeInJournal(CTvssScheduleEntry& e, std::uint16_t no, const tvtime& time,
                                   const TvssRunServices& svc, bool report) {
  if (last_run_.clean) return;
  // A run the pitcher submitted (or that failed) before the service ended,
  // whose entry was not committed: the run is what the pitcher made of it,
  // never made again nor reported as not made.
  // A submission under way when the service ended may or may not have made
  // its job: it is not made again, and the event log says that its outcome
  // is not known.
  for (const PitchJournalRun& j : last_run_.runs) {
    if (j.entry != no) continue;
    for (auto& r : e.runs) {
      if (!r.IsOpen() || r.RunTime().ToTimeT() != j.run) continue;
      r.job_no = j.job_no;
      if (j.status != 0) {
        r.flags |= j.status & (kRunSubmitted | kRunFailed);
        trace_.Trace(3, "投入済[ENTRYNO=%d][%s] JOBNO=%u (前回終了前の投入)\r\n", no, r.RunTime().Text().c_str(),
                     j.job_no);
        break;
      }
      r.flags |= kRunSubmitted | kRunMissTraced | kRunReported;
      trace_.Trace(1, "投入結果不明[ENTRYNO=%d][%s] 投入中にサービスが終了した\r\n", no, r.RunTime().Text().c_str());
      char date[32], at[16];
      std::snprintf(date, sizeof date, "%d/%d/%d", r.RunTime().year_, r.RunTime().month_, r.RunTime().day_);
      std::snprintf(at, sizeof at, "%02d:%02d", r.RunTime().hour_ & 0xFF, r.RunTime().minute_ & 0xFF);
      reporter_.Report(2, kEventWarning, nullptr, 0,
                       {"スケジュールジョブの投入中にサービスが終了したため、ジョブが投入されたかどうか分かりません。"
                        "\r\n業務名：　" +
                        e.title + "\r\n実行予定：　" + date + " " + at});
      break;
    }
  }
  (void)e.ReportCutShort(time, svc, report, last_run_.up_since, last_run_.awaiting);
}

void ScheduleEngine::Backup(bool calendar) {
  if (settings_.data_recover == 0) return;
  const char* file = calendar ? kCalendarFile : kScheduleFile;
  std::string from = DataPath(file), to = TracePath(file, ".bak");
  trace_.Trace(1, "データのコピーを開始[%s]->[%s]\r\n", Shown(from).c_str(), Shown(to).c_str());
  if (!CopyFileAtomic(from, to)) trace_.Trace(1, "データファイルのコピーに失敗(%08x)\r\n", 14u);
}

void ScheduleEngine::CommitAndBackup(bool calendar) {
  if (calendar) calendars_.Commit();
  else schedules_.Commit();
  Backup(calendar);
}

void ScheduleEngine::RefreshPower() {
  CTvssKlvCalendar fresh = power_;
  std::uint32_t rc = fresh.Refresh(
      params_, platform::SystemPath(std::string(info_.data_path, strnlen(info_.data_path, sizeof info_.data_path))));
  if (rc != 0) trace_.Trace(5, "電源カレンダ更新失敗(%u)\r\n", rc);
  std::lock_guard lock(data_mutex_);
  if (rc == 0 || fresh.size() != power_.size()) power_ = fresh;
}

template <typename File>
bool ScheduleEngine::OpenWithRecovery(File& file, bool calendar) {
  const FileTexts& tx = calendar ? kCalendarTexts : kScheduleTexts;
  const char* name = calendar ? kCalendarFile : kScheduleFile;
  std::string data = DataPath(name), bak = TracePath(name, ".bak"), brkn = TracePath(name, ".brkn");
  std::uint32_t code = 0;
  bool opened = false, forced = false;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (stop_.IsSet()) break;
    if (settings_.data_recover == 2 && Exists(bak)) {
      trace_.Trace(3, "%s", tx.forced);
      code = 1;
      forced = true;
      break;
    }
    trace_.Trace(5, tx.open, Shown(data).c_str());
    try {
      file.Open(data, kEntryFileMode);
      if constexpr (std::is_same_v<File, tventryfile<CTvssCalendar>>) {
        if (file.IndexEmpty()) {
          CTvssCalendar c;
          c.name = "ｶﾚﾝﾀﾞｰ";
          std::uint16_t no = file.NewEntryNumber();
          c.number_ = no;
          file.Write(no, c, tvfindex{});
          file.Commit();
          Backup(true);
        }
      }
      opened = true;
      break;
    } catch (const tvexception& e) {
      code = e.code;
      trace_.Trace(1, tx.retry, Shown(data).c_str(), int(code), attempt);
      if (platform::WaitForSingleObject(stop_, 1000) == platform::WAIT_OBJECT_0) break;
    }
  }
  // A file that opens may still hold entries that cannot be read (bytes
  // damaged inside it): the backup, when it is whole, takes its place as
  // for a file that does not open; otherwise the damaged entries are
  // reported and the others served.
  if (opened) {
    std::vector<std::uint16_t> bad = file.DamagedEntries();
    if (!bad.empty()) {
      std::string numbers;
      for (auto n : bad) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
      trace_.Trace(1, "%s[%s]破損エントリ[ENTRYNO=%s]\r\n", tx.kind, Shown(data).c_str(), numbers.c_str());
      code = kDamagedStream;
      if (settings_.data_recover != 0 && !stop_.IsSet() && File::IsSound(bak)) {
        file.Release();
        opened = false;
      } else {
        std::uint8_t d[4] = {std::uint8_t(code), std::uint8_t(code >> 8), std::uint8_t(code >> 16),
                             std::uint8_t(code >> 24)};
        reporter_.Report(
            2, kEventWarning, d, 4,
            {std::string(tx.recovered.broken_1) + "読み込めないエントリ：　" + numbers +
             "\r\nバックアップデータからの復旧はできませんでした。読み込めないエントリ以外は継続されます。\r\n\r\n" +
             "ファイル名：　" + data});
      }
    }
  }
  if (opened && settings_.data_recover != 0 && !Exists(bak)) Backup(calendar);
  if (!opened && settings_.data_recover != 0 && !stop_.IsSet()) {
    trace_.Trace(3, tx.recovery, Shown(data).c_str());
    bool broken_copy = CopyFileAtomic(data, brkn);
    bool restored = CopyFileAtomic(bak, data);
    try {
      if (!restored) throw tvexception{platform::STG_E_FILENOTFOUND};
      file.Open(data, kEntryFileMode);
      opened = true;
      ReportRecovered(reporter_, tx.recovered, code, forced || settings_.data_recover == 2, data, bak, brkn,
                      broken_copy);
    } catch (const tvexception& e) {
      trace_.Trace(1, tx.recovery_failed, Shown(bak).c_str(), Shown(data).c_str());
      code = e.code;
    }
  }
  if (!opened) {
    trace_.Trace(3, tx.open_failed, Shown(data).c_str(), code);
    reporter_.ErrorReport(code, tx.kind);
    trace_.Trace(1, "スケジュールマネージャ異常終了(%08x)\r\n", code);
  }
  return opened;
}

bool ScheduleEngine::OpenFiles() {
  std::lock_guard lock(data_mutex_);
  if (!OpenWithRecovery(schedules_, false)) return false;
  if (!OpenWithRecovery(calendars_, true)) {
    try {
      schedules_.Close();
    } catch (const tvexception&) {
    }
    return false;
  }
  return true;
}

void ScheduleEngine::MainThread() {
  trace_.Trace(5, "スケジュールマネージャ開始\r\n");
  std::string folder = program_folder_.empty() ? platform::ProgramFolder() : program_folder_;
  TvssLoadParameters(params_, JoinPath(folder, "TVPLANNER.INI"), &settings_);
  RefreshPower();
  bool opened = OpenFiles();
  Settle(opened);
  if (!opened) {
    exit_event_.Set();  // the whole service stops
    MarkReady(false);
    return;
  }
  current_minute_ = Now();
  {
    // What the last run of the service made, and whether it stopped; the
    // start-up pass takes it in before the journal starts afresh.
    const std::string journal = DataPath(kPitchJournalFile);
    last_run_ = PitchJournal::Read(journal);
    if (!last_run_.clean) trace_.Trace(1, "前回は停止処理なしで終了\r\n");
    auto pass = StartPass(false, current_minute_, nullptr, true);
    while (pass->done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && !stop_.IsSet()) {
    }
    if (!stop_.IsSet()) journal_.Begin(journal, current_minute_.ToTimeT(), NextMinute(current_minute_));
    // The runs before the start are left over (the pass reported them); a
    // run at the start's own second is due now: the minute loop's first
    // wake-up pitches the next minute only, so the start's minute is
    // pitched here, once.
    if (!stop_.IsSet() && !suspended_.load()) {
      auto pitcher = StartPitcher(current_minute_, false);
      while (pitcher->done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && !stop_.IsSet()) {
      }
    }
  }
  MarkReady(true);
  if (!manual_minutes_) MinuteLoop();
  else platform::WaitForSingleObject(stop_, platform::kInfinite);
  Stop();
}

void ScheduleEngine::Stop() {
  WaitWorkers();
  std::lock_guard lock(data_mutex_);
  for (bool calendar : {false, true}) {
    const FileTexts& tx = calendar ? kCalendarTexts : kScheduleTexts;
    const char* name = calendar ? kCalendarFile : kScheduleFile;
    try {
      if (calendar) calendars_.Close();
      else schedules_.Close();
      trace_.Trace(5, tx.close, Shown(DataPath(name)).c_str());
      if (settings_.data_recover == 2) ::unlink(TracePath(name, ".bak").c_str());
    } catch (const tvexception& e) {
      trace_.Trace(1, tx.close_failed, int(e.code));
    }
  }
  journal_.End();
  trace_.Trace(5, "スケジュールマネージャ正常終了\r\n");
}

ScheduleEngine::WorkerRef ScheduleEngine::Spawn(std::function<void()> body, const char* fail_text) {
  auto w = std::make_shared<Worker>();
  auto promise = std::make_shared<std::promise<void>>();
  w->done = promise->get_future().share();
  try {
    w->thread = std::thread([body = std::move(body), promise] {
      body();
      promise->set_value();
    });
  } catch (const std::system_error& e) {
    // A thread that cannot be started is traced and reported; the minute
    // loop goes on, and whoever waits for it finds it ended.
    trace_.Trace(3, fail_text, e.code().value());
    reporter_.ErrorReport(std::uint32_t(e.code().value()));
    promise->set_value();
    return w;
  }
  std::lock_guard lock(workers_mu_);
  // Workers that have ended are joined here, so the list stays short.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.push_back(w);
  return w;
}

void ScheduleEngine::WaitWorkers() {
  for (;;) {
    WorkerRef w;
    {
      std::lock_guard lock(workers_mu_);
      if (workers_.empty()) return;
      w = workers_.front();
      workers_.pop_front();
    }
    if (w->thread.joinable()) w->thread.join();
  }
}

ScheduleEngine::WorkerRef ScheduleEngine::StartPitcher(const tvtime& minute, bool replay) {
  return Spawn([this, minute] { JobPitcher(minute); },
               replay ? "欠落時刻のジョブ確認＆投入失敗(%d)\r\n" : "ジョブ確認＆投入失敗(%d)\r\n");
}

ScheduleEngine::WorkerRef ScheduleEngine::StartPass(bool requested, const tvtime& time, WorkerRef pitcher,
                                                    bool startup) {
  return Spawn(
      [this, requested, time, pitcher, startup] {
        trace_.Trace(3, "スケジューラ開始☆\r\n");
        if (pitcher) {
          trace_.Trace(5, "ジョブピッチャの終了待ち\r\n");
          pitcher->done.wait();
          trace_.Trace(5, "ジョブピッチャの終了待ち解除\r\n");
        }
        SchedulerPass(requested, time, startup);
        trace_.Trace(3, "スケジューラ終了☆\r\n");
      },
      // The start-up pass is the one started before the engine is ready.
      ready_state_ == 0 ? "起動時ｽｹｼﾞｭｰﾘﾝｸﾞ失敗(%d)\r\n" : "ｽｹｼﾞｭｰﾘﾝｸﾞ失敗(%d)\r\n");
}

void ScheduleEngine::MinuteLoop() {
  for (;;) {
    if (stop_.IsSet()) return;
    tvtime now = Now();
    platform::DWORD wait_ms = platform::DWORD(60 - now.second_) * 1000u;
    platform::DWORD r = platform::WaitForMultipleObjects({&stop_, &request_}, false, wait_ms);
    if (r == platform::WAIT_OBJECT_0) return;
    bool requested = r == platform::WAIT_OBJECT_0 + 1;
    if (requested) {
      request_.Reset();
      // Changes often come in a row (an import sends its rows in several
      // requests, each of which asks for a pass): the pass waits until
      // they pause for a moment, so that one pass serves them all instead
      // of each request waiting for a pass over every entry. It never
      // waits past the next minute boundary.
      for (;;) {
        tvtime t = Now();
        platform::DWORD left = platform::DWORD(60 - t.second_) * 1000u;
        platform::DWORD w = platform::WaitForMultipleObjects({&stop_, &request_}, false, std::min(kPassQuietMs, left));
        if (w == platform::WAIT_OBJECT_0) return;
        if (w != platform::WAIT_OBJECT_0 + 1) break;
        request_.Reset();
      }
    }
    MinuteStep(requested, Now());
  }
}

void ScheduleEngine::MinuteStep(bool requested, const tvtime& now) {
  bool want_pass = requested;
  int susp = suspended_.load();
  if (!was_suspended_ && susp) was_suspended_ = true;
  if (was_suspended_ && !susp) {
    was_suspended_ = false;
    want_pass = true;
  }
  tvtime previous = current_minute_;
  current_minute_ = now;
  // Up at this wake-up, and until the next minute begins at least: a run due
  // before then whose pitcher did not get to it was due while it ran.
  journal_.Awaiting(NextMinute(now));
  WorkerRef pending;
  const std::uint32_t cm = settings_.check_missing;
  if (!susp) {
    tvtime a = previous, b = current_minute_;
    a.second_ = 0;
    b.second_ = 0;
    long missed = 0, dst_skipped = 0;
    if (a < b) {
      // Real minutes between the two wake-ups, and the local minutes that a
      // change to daylight saving time skipped: those never existed, so they
      // are replayed without counting as a clock change.
      double v = double(b.ToTimeT() - a.ToTimeT()) / 60.0;
      long wall = long((b.WallSeconds() - a.WallSeconds()) / 60);
      missed = v > 0 ? long(v - 1) : 0;
      if (cm != 0 && v > cm) missed = long(cm) + 1;
      if (wall - 1 > long(v > 0 ? v - 1 : 0)) dst_skipped = wall - 1 - long(v > 0 ? v - 1 : 0);
      if (missed > long(cm)) {
        trace_.Trace(3, "時間の欠落が発生（＋%d分間以上<MAX:%d>) \r\n", int(missed), int(cm));
        char text[256];
        std::snprintf(
            text, sizeof text,
            "%d分以上の時刻変更を検出しました。この間のスケジュールジョブが正常に起動されない可能性があります。",
            int(missed));
        reporter_.Report(2, kEventWarning, nullptr, 0, {text});
        missed = long(cm);
        // A pass follows, so that every run in the minutes not replayed is
        // written down as not made.
        want_pass = true;
        tvtime check = previous;
        check.SetTime(settings_.CheckHour(), settings_.CheckMinute(), 0);
        if (previous > check) check.AddDays(1);
        tvtime replay_start = current_minute_;
        replay_start.AddMinutes(-int(missed + dst_skipped));
        if (previous < check && check < replay_start) {
          RefreshPower();
          trace_.Trace(3, "スケジューリング要求（欠落時刻１）\r\n");
          want_pass = true;
        }
      } else if (missed != 0) {
        trace_.Trace(3, "時間の欠落が発生（＋%d分間）<MAX:%d>\r\n", int(missed), int(cm));
      }
      long count = (cm != 0 ? missed : 0) + dst_skipped;
      tvtime m = current_minute_;
      m.second_ = 0;
      m.AddMinutes(-int(count));
      for (; count > 0; --count, m.AddMinutes(1)) {
        trace_.Trace(3, "欠落時刻起動のジョブ確認＆投入（%d分前分）[%04d/%02d/%02d %02d:%02d]\r\n", int(count), m.year_,
                     m.month_, m.day_, m.hour_, m.minute_);
        auto p = StartPitcher(m, true);
        p->done.wait();
        if (settings_.IsCheckMinute(m)) {
          RefreshPower();
          trace_.Trace(3, "スケジューリング要求（欠落時刻２）\r\n");
          want_pass = true;
          pending = p;
        }
      }
    }
    if (current_minute_ != previous) pending = StartPitcher(current_minute_, false);
  }
  if (settings_.IsCheckMinute(current_minute_)) {
    RefreshPower();
    trace_.Trace(3, "スケジューリング要求（通常）\r\n");
    want_pass = true;
  }
  if (want_pass) StartPass(requested, current_minute_, pending);
  {
    std::lock_guard lock(wake_mu_);
    last_wake_ = now;
  }
  wake_cv_.notify_all();
}

bool ScheduleEngine::WaitForWakeUp(const tvtime& t, unsigned timeout_ms) {
  std::unique_lock lock(wake_mu_);
  return wake_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return last_wake_ == t; });
}

void ScheduleEngine::LoadCalendars(CTvssScheduleEntry& e) {
  e.calendar_cache.Resize(e.calendars.size());
  e.calendar_file = &calendars_;
  e.calendar_reporter = &reporter_;
  for (std::size_t i = 0; i < e.calendars.size(); ++i) {
    tvfindex rec;
    try {
      calendars_.Read(e.calendars[i], e.calendar_cache[i], rec);
    } catch (const tvexception&) {
      trace_.Trace(1, "カレンダをキャッシュに読み込めない\r\n");
    }
  }
}

void ScheduleEngine::SchedulerPass(bool requested, tvtime time, bool startup) {
  bool check_pass = settings_.IsCheckMinute(time);
  std::uint32_t alert = settings_.alert_type;
  bool report = (check_pass && (alert & 0x20000)) || (!check_pass && (alert & 0x10000));
  auto svc = services();
  std::lock_guard lock(data_mutex_);
  bool changed = false;
  for (auto pos = schedules_.First(); pos != schedules_.End();) {
    if (stop_.IsSet()) break;
    CTvssScheduleEntry e;
    tvfindex rec;
    std::uint16_t no = pos->entry_no;
    trace_.Trace(7, "読込[ENTRYNO=%d]\r\n", no);
    try {
      schedules_.ReadAt(e, rec, pos);
      LoadCalendars(e);
    } catch (const tvexception& ex) {
      trace_.Trace(3, "読込[ENTRYNO=%d]失敗(%d)\r\n", no, int(ex.code));
      reporter_.ErrorReport(ex.code);
      ++pos;
      continue;
    }
    e.max_same_time = settings_.max_same_time;
    if (startup) TakeInJournal(e, no, time, svc, report);
    if (e.deletion_reserved) {
      trace_.Trace(7, "削除予約済[ENTRYNO=%d]\r\n", no);
    } else {
      e.CheckLeftOvers(time, svc, report);
      e.PlanRuns(time, requested);
      tvtime next = time;
      // At the start, a run at the start's second is not left over (it is
      // not before the pass time) and must stay next, for the start's pitcher.
      if (startup) next.AddSeconds(-1);
      e.NextRunTime(next);
      trace_.Trace(7, "次回投入日時[ENTRYNO=%d, TIME=%s]\r\n", no, next.Text().c_str());
      rec.next_date = next.DateWord();
      rec.next_time = next.TimeWord(false);
    }
    e.PurgeOldRuns(time, settings_.save_period);
    if (e.deletion_reserved) rec.deleted = 1;
    const bool deleting = e.IsDeletable();
    try {
      if (deleting) {
        trace_.Trace(7, "保存期間に関連した削除[ENTRYNO=%d]\r\n", no);
        pos = schedules_.DeleteAt(pos);
      } else {
        trace_.Trace(7, "保存[ENTRYNO=%d]\r\n", no);
        schedules_.Write(no, e, rec);
        ++pos;
      }
      changed = true;
    } catch (const tvexception& ex) {
      trace_.Trace(3, deleting ? "保存期間に関連した削除失敗(%08x)\r\n" : "保存失敗(%08x)\r\n", ex.code);
      reporter_.ErrorReport(ex.code);
      pos = schedules_.Find(no);
      if (pos != schedules_.End()) ++pos;
    }
    if (settings_.commit_mode == 1 && changed) {
      try {
        trace_.Trace(7, "コミット\r\n");
        CommitAndBackup(false);
        changed = false;
      } catch (const tvexception& ex) {
        trace_.Trace(3, "コミット失敗(%08x)\r\n", ex.code);
        reporter_.ErrorReport(ex.code);
      }
    }
  }
  if (changed) {
    try {
      trace_.Trace(7, "コミット\r\n");
      schedules_.Commit();
    } catch (const tvexception& ex) {
      trace_.Trace(3, "コミット失敗(%08x)\r\n", ex.code);
      reporter_.ErrorReport(ex.code);
    }
    Backup(false);
  }
}

void ScheduleEngine::JobPitcher(tvtime minute) {
  std::uint32_t key_date = minute.DateWord(), key_time = minute.TimeWord(false);
  auto svc = services();
  std::uint32_t alert = settings_.alert_type;
  std::lock_guard lock(data_mutex_);
  trace_.Trace(5, "ジョブピッチャ開始★[%04d/%02d/%02d %02d:%02d]\r\n", minute.year_, minute.month_, minute.day_,
               minute.hour_, minute.minute_);
  int count = 0;
  bool changed = false;
  for (auto pos = schedules_.First(); pos != schedules_.End(); ++pos) {
    if (stop_.IsSet()) break;
    if (pos->deleted != 0 || pos->next_date != key_date || pos->next_time != key_time) continue;
    CTvssScheduleEntry e;
    tvfindex rec;
    std::uint16_t no = pos->entry_no;
    trace_.Trace(7, "読込[ENTRYNO=%d]\r\n", no);
    try {
      schedules_.ReadAt(e, rec, pos);
      LoadCalendars(e);
    } catch (const tvexception& ex) {
      trace_.Trace(3, "読込[ENTRYNO=%d]失敗(%08x)\r\n", no, ex.code);
      reporter_.ErrorReport(ex.code);
      continue;
    }
    e.max_same_time = settings_.max_same_time;
    trace_.Trace(5, "投入[ENTRYNO=%d][%04d/%02d/%02d %02d:%02d]\r\n", no, minute.year_, minute.month_, minute.day_,
                 minute.hour_, minute.minute_);
    std::uint32_t rc = e.SubmitDueRuns(minute, alert & 0x1, alert & 0x2, svc);
    if (rc != 0)
      trace_.Trace(3, "投入[ENTRYNO=%d][%04d/%02d/%02d %02d:%02d]失敗(%d)\r\n", no, minute.year_, minute.month_,
                   minute.day_, minute.hour_, minute.minute_, int(rc));
    else
      trace_.Trace(5, "投入[ENTRYNO=%d][%04d/%02d/%02d %02d:%02d]成功\r\n", no, minute.year_, minute.month_,
                   minute.day_, minute.hour_, minute.minute_);
    tvtime next = minute;
    e.NextRunTime(next);
    trace_.Trace(7, "次回投入日時[ENTRYNO=%d, TIME=%s]\r\n", no, next.Text().c_str());
    rec.next_date = next.DateWord();
    rec.next_time = next.TimeWord(false);
    try {
      trace_.Trace(7, "保存[ENTRYNO=%d]\r\n", no);
      schedules_.Write(no, e, rec);
      changed = true;
    } catch (const tvexception& ex) {
      trace_.Trace(3, "保存[ENTRYNO=%d]失敗(%08x)\r\n", no, ex.code);
      reporter_.ErrorReport(ex.code);
    }
    // A commit of its own for each entry, as in a scheduling pass: its
    // failure is the commit's, and the change stays to be committed at the
    // end.
    if (settings_.commit_mode == 1 && changed) {
      try {
        trace_.Trace(7, "コミット\r\n");
        CommitAndBackup(false);
        journal_.Committed();
        changed = false;
      } catch (const tvexception& ex) {
        trace_.Trace(3, "コミット失敗(%08x)\r\n", ex.code);
        reporter_.ErrorReport(ex.code);
      }
    }
    ++count;
  }
  if (changed) {
    try {
      trace_.Trace(7, "コミット\r\n");
      schedules_.Commit();
      journal_.Committed();
    } catch (const tvexception& ex) {
      trace_.Trace(3, "コミット失敗(%08x)\r\n", ex.code);
      reporter_.ErrorReport(ex.code);
    }
    Backup(false);
  }
  if (count == 0)
    trace_.Trace(5, "対象のエントリはない[%04d/%02d/%02d %02d:%02d]\r\n", minute.year_, minute.month_, minute.day_,
                 minute.hour_, minute.minute_);
  trace_.Trace(5, "ジョブピッチャ終了★[%04d/%02d/%02d %02d:%02d]\r\n", minute.year_, minute.month_, minute.day_,
               minute.hour_, minute.minute_);
}

}  // namespace tvss
