/*
 * Runs a schedule engine around one worker thread. Start takes the product block, has OpenEngine
 * prepare the trace and the events, clears the state of an earlier run and launches MainThread;
 * EndEngine signals stop, joins the thread and closes the trace. An engine reports its progress
 * through MarkReady and Settle, and other threads wait for that in WaitReady, Readiness and
 * WaitFilesSettled.
 */
#include "libs/plancommon/engine_start.h"

#include <cstring>
#include <string>
#include <system_error>

#include "platform/error/error.h"

namespace tvss {

std::uint32_t ReadEngineProductInfo(TvssTraceLog& trace, TvssProductInfo* info) {
  std::uint32_t rc = ReadProductInfoMapping(info);
  if (rc == 0) return 0;
  trace.Trace(1, "製品情報を共有メモリから取得できないので終了する(%d)\r\n", int(rc));
  return kErrSharedMemory;
}

std::uint32_t OpenEngine(const EngineBasics& b, const TvssProductInfo& info, const char* log_name,
                         std::initializer_list<platform::Event*> own) {
  // strnlen bounds the key by its field, so a key that fills the field without a terminating zero
  // is read no further than the field's last byte.
  b.params = TvssParams(std::string(info.product_key, strnlen(info.product_key, sizeof info.product_key)));
  b.reporter.Configure(info);
  b.trace.Open(TraceSettings::From(info), log_name);
  b.trace.Trace(1, "ﾛｸﾞ出力開始---\r\n");
  b.exit_event = platform::OpenEvent(kServiceExitEvent);
  if (!b.exit_event) {
    b.trace.Trace(1, "サービス終了イベントをオープンできないので終了する(%d)\r\n", int(platform::GetLastError()));
    b.trace.Close();
    return kErrObject;
  }
  // A manual-reset event stays set after it wakes a waiter, so several threads can wait on one,
  // and Readiness can still ask IsSet after its wait. None of the pointers may be null.
  for (platform::Event* e : own) *e = platform::CreateEvent(true, false);
  for (platform::Event* e : own) {
    if (*e) continue;
    b.trace.Trace(1, "イベントオブジェクトを作れないので終了する(%d)\r\n", int(platform::GetLastError()));
    b.trace.Close();
    return kErrObject;
  }
  return 0;
}

std::uint32_t StartEngineThread(TvssTraceLog& trace, std::thread* thread, std::function<void()> body) {
  try {
    *thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    trace.Trace(1, "スレッドを作成できないので終了する(%d)\r\n", e.code().value());
    trace.Close();
    return kErrThread;
  }
  return 0;
}

void EndEngine(bool* started, platform::Event& stop, std::thread& thread, TvssTraceLog& trace) {
  if (!*started) return;
  // Stop is set before the join, which would otherwise wait for a thread nobody told to end. The
  // trace closes last because the thread may write to it until it is done.
  stop.Set();
  if (thread.joinable()) thread.join();
  *started = false;
  trace.Close();
}

void ReportRecovered(const TvssEventReporter& reporter, const RecoveryTexts& t, std::uint32_t code, bool forced,
                     const std::string& data, const std::string& bak, const std::string& brkn, bool broken_copy) {
  std::string text;
  if (forced) {
    text = std::string(t.forced_1) + t.forced_2 + "スケジュールジョブは継続されます。\r\n\r\n" + "修復ファイル名：　" +
           data + "\r\nバックアップファイル名：　" + bak;
  } else {
    text = std::string(t.broken_1) + "運転途中にデータファイルへのアクセスが切断された可能性があります。\r\n" +
           t.broken_3 + "スケジュールジョブは継続されます。\r\n\r\n" + "修復ファイル名：　" + data;
    text += broken_copy ? "\r\n破損ファイルのバックアップコピーは　" + brkn + "　で作成されました。"
                        : std::string("\r\n破損ファイルのバックアップコピーは作成できませんでした。");
  }
  // Lowest byte first on any host: code 0x80030002 is reported as 02 00 03 80.
  std::uint8_t d[4] = {std::uint8_t(code), std::uint8_t(code >> 8), std::uint8_t(code >> 16), std::uint8_t(code >> 24)};
  reporter.Report(2, kEventWarning, d, 4, {text});
}

std::uint32_t PlanEngine::Start() {
  TvssProductInfo info;
  std::uint32_t rc = ReadEngineProductInfo(trace_, &info);
  return rc != 0 ? rc : Start(info);
}

std::uint32_t PlanEngine::Start(const TvssProductInfo& info) {
  if (started_) return 0;
  info_ = info;
  std::uint32_t rc =
      OpenEngine({params_, reporter_, trace_, exit_event_}, info, log_name_, {&stop_, own_, &ready_, &settled_});
  if (rc != 0) return rc;
  // Reset before the thread exists: MainThread may call Settle or MarkReady as soon as it runs,
  // and a later reset would wipe the result.
  suspended_ = 0;
  ready_state_ = 0;
  files_open_ = false;
  rc = StartEngineThread(trace_, &main_, [this] { MainThread(); });
  if (rc != 0) return rc;
  started_ = true;
  return 0;
}

bool PlanEngine::WaitReady(platform::DWORD timeout_ms) {
  platform::WaitForSingleObject(ready_, timeout_ms);
  // The state decides, not the wait: it is still 0 after a time-out and 2 after a failure, and
  // both give false.
  return ready_state_ == 1;
}

std::uint32_t PlanEngine::Readiness(platform::DWORD timeout_ms) const {
  if (!settled_ || !stop_) return 2;
  platform::WaitForMultipleObjects({&settled_, &stop_}, false, timeout_ms);
  // Stop is asked first, so a stopping engine answers 2 even when its files had been opened.
  if (stop_.IsSet()) return 2;
  if (!settled_.IsSet()) return 1;
  return files_open_ ? 0 : 2;
}

void PlanEngine::WaitFilesSettled() const {
  if (!settled_ || !stop_) return;
  platform::WaitForMultipleObjects({&settled_, &stop_}, false, platform::kInfinite);
}

void PlanEngine::Settle(bool open) {
  // Stored before the event is set, so that a waiter woken by settled_ reads the final value.
  // MarkReady keeps the same order.
  files_open_ = open;
  settled_.Set();
}

void PlanEngine::MarkReady(bool ok) {
  ready_state_ = ok ? 1 : 2;
  ready_.Set();
}

tvtime PlanEngine::Now() const {
  tvtime t;
  t.SetNow(clock_ ? clock_() : std::time(nullptr));
  t.ComputeWeekday();
  return t;
}

}  // namespace tvss
