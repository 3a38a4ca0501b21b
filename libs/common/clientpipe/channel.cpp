/*
 * Moves one client's messages over a named pipe opened through the gateway calls, with overlapped
 * reads and writes held to the caller's time-out. Write and Read return at once when the gateway
 * completes them directly, and otherwise leave the wait to Finish, which watches the operation's
 * event together with the interrupt event. Open has to succeed first; once Finish has given up and
 * closed the pipe, Write and Read answer 6 until the next Open.
 */
#include "libs/common/clientpipe/channel.h"

#include "libs/tvgateway/tvgateway.h"
#include "platform/hostlink/transport.h"
#include "platform/pipe/remote.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace clientpipe {

namespace {

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
// The same bit as kGenericWrite, but passed in the flags argument of the open, not in the access
// mask.
constexpr uint32_t kFlagOverlapped = 0x40000000u;
// Not a failure: the operation has started and signals its event when it ends.
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kReadModeMessage = 2;

class GatewayChannel final : public ReplyChannel {
 public:
  GatewayChannel() : interrupt_(platform::CreateEvent(true, false)) {}
  ~GatewayChannel() override { Close(); }

  DWORD Open(const std::string& name) override {
    Close();
    // The pipe of another machine is reached through that machine's hostd.
    if (!platform::GetRemoteTransport()) hostd::InstallRemoteTransports();
    DWORD err = 0;
    for (int i = 0; i < 5; ++i) {
      handle_ = TvgCreateFile(name.c_str(), kGenericRead | kGenericWrite, 3, nullptr, TVG_OPEN_EXISTING,
                              kFlagOverlapped, nullptr);
      if (handle_ != TVG_INVALID_HANDLE) break;
      err = TvgGetLastError();
    }
    // An open that failed without an error code still has to report one, because 0 would tell the
    // caller the pipe is open.
    if (handle_ == TVG_INVALID_HANDLE) return err ? err : 2;
    uint32_t mode = kReadModeMessage;
    TvgSetNamedPipeHandleState(handle_, &mode, nullptr, nullptr);
    read_event_ = platform::CreateEvent(true, false);
    write_event_ = platform::CreateEvent(true, false);
    return 0;
  }

  DWORD Write(const unsigned char* data, std::size_t size, DWORD timeout_ms) override {
    if (handle_ == TVG_INVALID_HANDLE) return 6;
    TVG_OVERLAPPED ov{};
    write_event_.Reset();
    ov.hEvent = &write_event_;
    uint32_t put = 0;
    if (TvgWriteFile(handle_, data, static_cast<uint32_t>(size), &put, &ov)) return 0;
    const uint32_t err = TvgGetLastError();
    if (err != kIoPending) return err;
    return Finish(&ov, write_event_, timeout_ms, &put);
  }

  DWORD Read(unsigned char* buffer, std::size_t size, std::size_t* got, DWORD timeout_ms) override {
    *got = 0;
    if (handle_ == TVG_INVALID_HANDLE) return 6;
    TVG_OVERLAPPED ov{};
    read_event_.Reset();
    ov.hEvent = &read_event_;
    uint32_t n = 0;
    if (TvgReadFile(handle_, buffer, static_cast<uint32_t>(size), &n, &ov)) {
      *got = n;
      return 0;
    }
    uint32_t err = TvgGetLastError();
    // The count is passed on with an error too, so a caller that gets 234 knows how much of its
    // buffer was filled.
    if (err == kIoPending) err = Finish(&ov, read_event_, timeout_ms, &n);
    *got = n;
    return err;
  }

  void Close() override {
    if (handle_ != TVG_INVALID_HANDLE) TvgCloseHandle(handle_);
    handle_ = TVG_INVALID_HANDLE;
  }

  void Interrupt() override { interrupt_.Set(); }

 private:
  // Waits for a pending operation; on time-out the pipe is closed, which
  // ends the operation, so the record never outlives it.
  DWORD Finish(TVG_OVERLAPPED* ov, platform::Event& ev, DWORD timeout_ms, uint32_t* n) {
    // Only 0, the operation's own event, counts as completion; the interrupt event and a time-out
    // both take this branch.
    if (platform::WaitForMultipleObjects({&ev, &interrupt_}, false, timeout_ms) != 0) {
      TvgGetOverlappedResult(handle_, ov, n, 0);
      Close();
      return kWaitTimeout;
    }
    // The event is already signalled, so the waiting form (last argument 1) only collects the byte
    // count or the error.
    if (TvgGetOverlappedResult(handle_, ov, n, 1)) return 0;
    return TvgGetLastError();
  }

  TVG_HANDLE handle_ = TVG_INVALID_HANDLE;
  platform::Event read_event_;
  platform::Event write_event_;
  // Set once by Interrupt (from another thread); never reset.
  platform::Event interrupt_;
};

}  // namespace

std::unique_ptr<ReplyChannel> MakeGatewayChannel() { return std::make_unique<GatewayChannel>(); }

}  // namespace clientpipe
