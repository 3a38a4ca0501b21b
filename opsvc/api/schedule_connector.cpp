/*
 * Holds a session with the schedule service over a named pipe and carries framed requests and
 * answers. Connect() has to succeed first: it opens the pipe, sends the session record and sets
 * connected_ when the service accepts. Transact() then does a whole exchange in one buffer, while
 * Send(), RecvHeader() and RecvData() do it in steps. Reads go through ReadExact(), which joins
 * pieces until the wanted count has arrived.
 */
#include "opsvc/api/schedule_connector.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/records/api_headers.h"
#include "common/records/fields.h"
#include "common/records/schedule_session.h"
#include "platform/error/error.h"
#include "platform/sync/sync.h"

namespace opsvc::api {

namespace {

constexpr char kClientVersionText[] = "07.20";

// One read of up to size bytes within timeout_ms; 234 with the part of a
// longer message that fitted.
DWORD ReadSome(platform::NamedPipe& p, void* buffer, DWORD size, DWORD* got, DWORD timeout_ms) {
  *got = 0;
  platform::Event event = platform::CreateEvent(true, false);
  if (!event) return platform::ERROR_NOT_ENOUGH_MEMORY;
  platform::PipeOverlapped ov;
  ov.event = &event;
  DWORD rc = p.ReadOverlapped(buffer, size, got, &ov);
  if (rc == platform::ERROR_IO_PENDING) {
    rc = p.WaitOverlapped(&ov, got, timeout_ms, nullptr);
    if (rc == platform::ERROR_SEM_TIMEOUT) {
      // The cancelled read must be finished before returning, since it refers to the event and the
      // overlapped record on this stack frame and to the caller's buffer. Hence the waiting call
      // after the cancel, whose byte count is dropped.
      p.CancelIo();
      DWORD ignored = 0;
      p.GetOverlappedResult(&ov, &ignored, true);
      *got = 0;
    }
  }
  return rc;
}

}  // namespace

PlansvcConnector::PlansvcConnector(PlansvcOptions options) : options_(std::move(options)) {}

PlansvcConnector::~PlansvcConnector() { Disconnect(); }

bool PlansvcConnector::connected() const {
  std::lock_guard<std::mutex> lock(lock_);
  return connected_;
}

// If 22 bytes are wanted and 12 arrive, the next read asks for 10 at offset 12. The timeout
// applies to each read, not to the total. ERROR_MORE_DATA is no failure here: the rest of the
// message comes with the next read.
DWORD PlansvcConnector::ReadExact(void* buffer, DWORD size) {
  auto* b = static_cast<unsigned char*>(buffer);
  DWORD done = 0;
  while (done < size) {
    DWORD got = 0;
    DWORD rc = ReadSome(pipe_, b + done, size - done, &got, options_.reply_timeout_ms);
    if (rc != 0 && rc != platform::ERROR_MORE_DATA) return rc;
    // An empty message carries nothing; anything else moves on.
    done += got;
  }
  return 0;
}

DWORD PlansvcConnector::Connect(const TvapiSessionSock& session) {
  return Connect(std::string(common::FieldText(session.user_name)),
                 std::string(common::FieldText(session.server_name)),
                 std::string(common::FieldText(session.workstation_name)),
                 session.request.RequestId == common::tvapi::LOGON);
}

DWORD PlansvcConnector::Connect(const std::string& user, const std::string& server,
                                const std::string& workstation, bool schedule_gui) {
  std::lock_guard<std::mutex> lock(lock_);
  if (connected_) return kPlanAlreadyConnected;
  const std::string name = "\\\\.\\pipe\\" + options_.pipe_name;
  DWORD rc = platform::ERROR_FILE_NOT_FOUND;
  // Zero tries count as one. With three tries there are at most two pauses, and rc keeps the error
  // of the last attempt.
  DWORD tries = options_.open_tries == 0 ? 1 : options_.open_tries;
  for (DWORD i = 0; i < tries; ++i) {
    platform::NamedPipe p;
    // Only a pipe the service account serves is the service's.
    rc = platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite,
                                 platform::PIPE_FILE_FLAG_OVERLAPPED |
                                     platform::PIPE_FLAG_SERVICE_SERVER, &p);
    if (rc == 0) {
      if (p.is_message_type()) p.SetReadMode(platform::PIPE_READMODE_MESSAGE);
      pipe_ = std::move(p);
      break;
    }
    // usleep() takes microseconds, hence the factor of 1000.
    if (i + 1 < tries) ::usleep(options_.open_interval_ms * 1000);
  }
  if (rc != 0) return rc;

  // Session record 5002: five texts with their terminators.
  std::string texts;
  // For alice, SRV01 and WS1 the texts take 6 + 6 + 4 bytes with their terminators, and the two
  // fixed texts 6 each, so DataSize is 28.
  for (const std::string& t :
       {user, server, workstation, std::string(schedule_gui ? "TVSCH" : "TVAPI"),
        std::string(kClientVersionText)}) {
    texts += t;
    texts += '\0';
  }
  common::TVSS_HEADER h{common::TVSS_RECID_CONNECT, static_cast<common::LONG>(texts.size())};
  std::string record(reinterpret_cast<const char*>(&h), sizeof h);
  record += texts;
  DWORD written = 0;
  rc = pipe_.Write(record.data(), static_cast<DWORD>(record.size()), &written);
  unsigned char reply[sizeof(common::TVSS_ANSHEADER) + common::kTvssConnectReplyDataSize] = {};
  if (rc == 0) rc = ReadExact(reply, sizeof reply);
  if (rc != 0) {
    // Closed on failure, so that a later Connect() starts with a new pipe and no half-read reply.
    pipe_.Close();
    return rc;
  }
  common::TVSS_ANSHEADER ans;
  // Copied out because a byte array need not be aligned for the header type.
  std::memcpy(&ans, reply, sizeof ans);
  if (ans.Error == common::kTvssConnectAccepted) {
    connected_ = true;
    return 0;
  }
  pipe_.Close();
  return ans.Error == common::kTvssConnectBusy ? kPlanAlreadyConnected
                                               : common::tverr::kRightsCheckFailed;
}

DWORD PlansvcConnector::Send(const void* buffer, DWORD size) {
  DWORD written = 0;
  return pipe_.Write(buffer, size, &written);
}

// The header stays in the buffer even when a service error is returned, added to kPlanErrorBase.
// If it announces data, the caller must fetch them with RecvData(), or the next header read would
// start inside them.
DWORD PlansvcConnector::RecvHeader(void* buffer) {
  DWORD rc = ReadExact(buffer, sizeof(common::TVSS_ANSHEADER));
  if (rc != 0) return rc;
  common::TVSS_ANSHEADER ans;
  std::memcpy(&ans, buffer, sizeof ans);
  return ans.Error == 0 ? 0 : kPlanErrorBase + static_cast<DWORD>(ans.Error);
}

DWORD PlansvcConnector::RecvData(void* buffer, DWORD size) { return ReadExact(buffer, size); }

// The buffer holds the request on entry and the answer on return: size is the request length,
// capacity the room for header and data.
DWORD PlansvcConnector::Transact(void* buffer, DWORD size, DWORD capacity) {
  constexpr DWORD kHeader = sizeof(common::TVSS_ANSHEADER);
  // The capacity test also keeps the subtraction further down from wrapping below zero.
  if (capacity < kHeader || size > capacity) return platform::ERROR_INSUFFICIENT_BUFFER;
  DWORD rc = Send(buffer, size);
  if (rc != 0) return rc;
  auto* b = static_cast<unsigned char*>(buffer);
  rc = ReadExact(b, kHeader);
  if (rc != 0) return rc;
  common::TVSS_ANSHEADER ans;
  std::memcpy(&ans, b, sizeof ans);
  // Tested before the cast, which would turn -1 into 4294967295.
  if (ans.DataSize < 0) return platform::ERROR_INVALID_DATA;
  DWORD data = static_cast<DWORD>(ans.DataSize);
  // With a 12-byte header and a capacity of 1024 there is room for 1012 bytes. An answer of 5000
  // is drained as 4096 and then 904; the header stays in the buffer, so the caller can read the
  // size.
  if (data > capacity - kHeader) {
    // Read and dropped, so that the pipe stays in step.
    std::vector<unsigned char> sink(4096);
    for (DWORD left = data; left > 0;) {
      DWORD n = std::min<DWORD>(left, static_cast<DWORD>(sink.size()));
      rc = ReadExact(sink.data(), n);
      if (rc != 0) return rc;
      left -= n;
    }
    return platform::ERROR_INSUFFICIENT_BUFFER;
  }
  if (data != 0) {
    rc = ReadExact(b + kHeader, data);
    if (rc != 0) return rc;
  }
  return ans.Error == 0 ? 0 : kPlanErrorBase + static_cast<DWORD>(ans.Error);
}

// Can be called again without effect, as the destructor does after an explicit Disconnect().
void PlansvcConnector::Disconnect() {
  std::lock_guard<std::mutex> lock(lock_);
  if (pipe_.valid()) pipe_.Close();
  connected_ = false;
}

}  // namespace opsvc::api
