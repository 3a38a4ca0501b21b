// CTvssCom: the server side of one connection on the schedule pipe
// "tvschsvc" (byte mode, 10 240-byte buffers): it creates the instance,
// waits for the client, reads request headers and bodies, writes replies
// and writes every transfer to the communication log. CTvssScCom is the
// request a plug-in serves, over a copy of the host's channel.
//
// Every wait also ends on the exit event. Waiting for the next request
// header has no limit (an idle client holds nothing); reading a body that
// was announced and writing a reply are bounded by the channel's time-out,
// so a client that stops sending or reading ends its session instead of
// holding a handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/common/records/schedule_session.h"
#include "libs/plancommon/service_log.h"
#include "libs/plancommon/session.h"
#include "platform/pipe/pipe.h"
#include "platform/sync/sync.h"

namespace tvss {

inline constexpr char kSchedulePipe[] = "\\\\.\\pipe\\tvschsvc";
inline constexpr std::uint32_t kPipeBufferSize = 10240;
inline constexpr std::uint32_t kDefaultIoTimeoutMs = 60000;

class CTvssCom {
 public:
  CTvssCom() = default;
  explicit CTvssCom(platform::NamedPipe pipe);
  // Shares the other's pipe; never owns it.
  CTvssCom(const CTvssCom& other);
  CTvssCom& operator=(const CTvssCom&) = delete;
  virtual ~CTvssCom();

  bool CreatePipe(const std::string& name = kSchedulePipe);
  bool Connect();
  bool Disconnect();
  bool Close();
  // Waits for the next request header without a limit unless timeout_ms is
  // given (the first record of a session).
  bool ReceiveHeader(common::TVSS_HEADER* header, std::uint32_t timeout_ms = platform::kInfinite);
  bool ReceiveData(std::size_t n, void* buffer);
  bool SendRecord(std::int32_t id, std::int32_t size, std::int32_t error, const void* data);
  bool SendData(std::size_t n, const void* data);
  bool SendHeader(std::int32_t id, std::int32_t size, std::int32_t error);
  bool DrainData();
  std::uint32_t AvailableBytes();
  bool PeekHeader(common::TVSS_HEADER* header);
  bool IsAlive();

  void SetExitEvent(const platform::Event* exit) { exit_ = exit; }
  void SetLog(TvssTraceLog* log) { log_ = log; }
  void SetIoTimeout(std::uint32_t ms) { io_timeout_ms_ = ms; }
  bool has_pipe() const { return pipe_ && pipe_->valid(); }
  platform::NamedPipe* pipe() { return pipe_.get(); }

  // Client identity, set by the host from the connect record and the
  // authenticated peer.
  std::string user, domain, computer, client_kind, client_version;
  bool service_account = false;
  tvtime received;
  common::TVSS_HEADER current{};

 private:
  bool Wait(platform::PipeOverlapped* ov, platform::DWORD* bytes, std::uint32_t timeout_ms);
  // *waited (may be null): the write had to wait for the client to read.
  bool WriteAll(const void* data, std::size_t n, std::size_t* written, bool* waited);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogData(const void* data, std::size_t n, const char* format, ...) __attribute__((format(printf, 4, 5)));

  std::shared_ptr<platform::NamedPipe> pipe_;
  std::shared_ptr<platform::Event> io_event_;
  const platform::Event* exit_ = nullptr;
  TvssTraceLog* log_ = nullptr;
  std::uint32_t io_timeout_ms_ = kDefaultIoTimeoutMs;
  bool owns_pipe_ = false;
};

// One request served by a plug-in: a copy of the host's channel with the
// plug-in's stop event for its waits.
class CTvssScCom : public TvssSession {
 public:
  CTvssScCom(const CTvssCom& host, const platform::Event* stop);
  bool ReceiveData(void* buffer, std::size_t n) override { return com_.ReceiveData(n, buffer); }
  bool SendRecord(std::int32_t id, std::int32_t size, std::int32_t error, const void* data) override {
    return com_.SendRecord(id, size, error, data);
  }
  bool SendData(const void* data, std::size_t n) override { return com_.SendData(n, data); }
  bool DrainData() override { return com_.DrainData(); }

 private:
  CTvssCom com_;
};

}  // namespace tvss
