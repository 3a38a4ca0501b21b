/*
 * Carries machine start and stop notices in both directions: it builds and sends them for a
 * running machine, and parses and acts on them for the server. OnConnection reads a pipe client's
 * record and hands a copy to DoDispatch, which parses it, runs Started or Stopped and clears the
 * length word as the answer. The effects go through the hooks, and an unset hook is skipped or
 * replaced by a default or an error code. A stop notice is answered only after the wait for the
 * machine's jobs has ended.
 */
#include "services/tvopsvc/service/server_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "services/tvopsvc/service/event_types.h"

namespace opsvc {

namespace {

constexpr std::size_t kNameField = 16;

// memcpy, because a record is a plain byte buffer with no promise of alignment; the value is taken
// in the host's byte order.
DWORD GetU32(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutU32(BYTE* p, DWORD v) { std::memcpy(p, &v, 4); }

// `room` is the number of record bytes left from p. It is tested before p[n] is read, so a cut
// record is not overrun: with room 5 and no NUL, the name is those 5 bytes.
std::string BoundedName(const BYTE* p, std::size_t room) {
  std::size_t n = 0;
  while (n < room && n < kNameField && p[n] != 0) ++n;
  // A name that fills its field without a NUL keeps its first 15 bytes, as
  // every machine name of the suite does.
  if (n == kNameField) n = kNameField - 1;
  return std::string(reinterpret_cast<const char*>(p), n);
}

const char* ModeText(DWORD failover) { return failover ? "Quorin連携モード" : "通常モード"; }

// Takes formats with up to three %s and nothing else. Text beyond 511 bytes is cut off.
std::string Fmt(const char* format, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, a.c_str(), b.c_str(), c.c_str());
  return buf;
}

}  // namespace

bool ParseServerRecord(const BYTE* record, DWORD size, ServerNotice* out) {
  // 13 bytes are the 12-byte header plus one byte, which is either the layout mark or the start of
  // a name.
  if (record == nullptr || size < 13) return false;
  out->code = GetU32(record);
  // A '*' at byte 12 marks the current layout, with the failover word at 16 and the name at 20, so
  // 21 bytes are the least that hold part of a name. Otherwise the name itself starts at byte 12
  // and there is no failover word.
  if (record[12] == '*') {
    if (size < 21) return false;
    out->failover = GetU32(record + 16) != 0 ? 1 : 0;
    out->machine = BoundedName(record + 20, size - 20);
  } else {
    out->failover = 0;
    out->machine = BoundedName(record + 12, size - 12);
  }
  return true;
}

std::string MakeServerRecord(DWORD code, DWORD failover, const std::string& machine) {
  // Zero-filled, so the bytes not written below, and the rest of a short name's field, stay 0.
  std::string r(kServerRecordSize, '\0');
  BYTE* p = reinterpret_cast<BYTE*>(r.data());
  PutU32(p, code);
  PutU32(p + 8, kServerRecordSize);
  p[12] = '*';
  PutU32(p + 16, failover ? 1 : 0);
  // Copies at most 15 bytes, which keeps the last byte of the record as the terminator; a 17-byte
  // name loses its last two.
  std::memcpy(p + 20, machine.data(), std::min(machine.size(), kNameField - 1));
  return r;
}

ServerManager::ServerManager(ServerManagerHooks hooks) : hooks_(std::move(hooks)) {}

// Stopped here, while hooks_ and this class's overrides still exist; by the time the base
// destructor runs, both are gone.
ServerManager::~ServerManager() { Stop(); }

void ServerManager::Trace(const std::string& line) const {
  if (hooks_.trace) hooks_.trace(line);
}

// The return value is 0 even for a bad record, so only the length word tells the sender whether
// the notice was acted on.
DWORD ServerManager::DoDispatch(BYTE* record, DWORD size) {
  ServerNotice n;
  if (!ParseServerRecord(record, size, &n)) {
    Trace("[ServerManager] 不正なレコードを受信 (size=" + std::to_string(size) + ")");
    return 0;
  }
  if (n.code == kServerStarted) {
    Started(n);
  } else if (n.code == kServerStopped) {
    Stopped(n);
  } else {
    return 0;  // answered unchanged
  }
  // In bounds, since a parsed record has at least 13 bytes. Cleared last, when Started or Stopped
  // has returned; a stop whose wait timed out is cleared as well.
  PutU32(record + 8, 0);
  return 0;
}

void ServerManager::Started(const ServerNotice& n) {
  Trace(Fmt("[ServerManager] 稼動マシン%sの起動通知(%s)", n.machine, ModeText(n.failover)));
  if (hooks_.set_machine_state) hooks_.set_machine_state(n.machine, 1, n.failover);
  if (n.failover) {
    Trace("フェイルオーバジョブの再投入");
    if (hooks_.restore_failover_jobs) hooks_.restore_failover_jobs();
  }
  // Without the is_registered hook, a machine counts as registered and nothing more is done.
  if (!hooks_.is_registered || hooks_.is_registered(n.machine)) return;
  Trace(Fmt("[ServerManager] 登録されていないマシン\"%s\"の起動通知受取", n.machine));
  if (hooks_.auto_register && hooks_.auto_register()) {
    Trace(Fmt("[ServerManager] 稼働マシン自動登録モード：マシン\"%s\"を登録します", n.machine));
    // A missing register_machine hook counts as a failure, so it is reported as an error event
    // with this code.
    DWORD r = hooks_.register_machine ? hooks_.register_machine(n.machine) : 0x60000001;
    if (r == 0) {
      // Set again, because the first call was made before the machine was registered.
      if (hooks_.set_machine_state) hooks_.set_machine_state(n.machine, 1, n.failover);
      if (hooks_.report) hooks_.report(kEventInformation, 0x600004B8, {n.machine});
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08x", r);
      if (hooks_.report) hooks_.report(kEventError, 0xE00004B9, {n.machine, code});
    }
  } else if (hooks_.report) {
    hooks_.report(kEventWarning, 0xA00004BA, {n.machine});
  }
}

void ServerManager::Stopped(const ServerNotice& n) {
  Trace(Fmt("[ServerManager] 稼動マシン%sの停止通知(%s)", n.machine, ModeText(n.failover)));
  if (hooks_.set_machine_state) hooks_.set_machine_state(n.machine, 0, n.failover);
  if (hooks_.terminate_jobs) hooks_.terminate_jobs(n.machine);
  Trace(Fmt("[ServerManager] %sで実行中のジョブがなくなるまで待つ", n.machine));
  if (!hooks_.running_jobs) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hooks_.stop_wait_seconds);
  // The count is checked before the deadline, so a machine without jobs returns at once. With the
  // defaults it is asked about once a second for 30 seconds; a timeout is only traced, and the
  // jobs are left as they are.
  while (hooks_.running_jobs(n.machine) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      Trace(Fmt("[ServerManager] %sで実行中のジョブがなくなるまで待ったがタイムアウトした(30秒)", n.machine));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(hooks_.stop_poll_ms));
  }
}

DWORD ServerManager::NotifyStarted(DWORD failover, const std::string& machine) {
  if (!hooks_.send_to_server) return 0x60000002;
  // The hook gets a pointer to this local record, which is valid only during the call; anything
  // written into it is discarded.
  std::string record = MakeServerRecord(kServerStarted, failover, machine);
  return hooks_.send_to_server(&record);
}

DWORD ServerManager::NotifyStopped(DWORD failover, const std::string& machine) {
  // Needed only for the trace line; without the hook the name is shown empty.
  const std::string server = hooks_.server_name ? hooks_.server_name() : std::string();
  Trace(Fmt("[ServerManager] マシン\"%s\"のサービス停止通知 -> TAVOサーバ\"%s\" : code=%s", machine, server,
            failover ? "Quorin連携" : "通常"));
  if (!hooks_.send_to_server) return 0x60000002;
  std::string record = MakeServerRecord(kServerStopped, failover, machine);
  return hooks_.send_to_server(&record);
}

DWORD ServerManager::Start(const std::string& pipe_name) {
  // Only the service account may announce a machine: a stopped notice
  // ends every job of the machine it names.
  PipeServingRules rules;
  rules.pipe.may_connect = [](const platform::PipeClientInfo& c) { return platform::IsPipeServiceAccount(c.uid); };
  rules.pipe.first_message_ms = 10000;
  // OnConnection reads into a buffer of this same size, so change the two together.
  rules.buffer_size = 32012;
  return StartServing(pipe_name, std::move(rules));
}

void ServerManager::OnCreateFailed(DWORD error) {
  Trace("[ServerManager] パイプ作成失敗 (" + std::to_string(error) + ")");
}

void ServerManager::OnConnection(platform::NamedPipe* pipe) {
  std::string buf(32012, '\0');
  DWORD read = 0;
  if (pipe->Read(buf.data(), static_cast<DWORD>(buf.size()), &read) != 0) return;
  // The reply is the record with its length word cleared, in the size a
  // client-pipe element answers with.
  std::string reply(kServerReplySize, '\0');
  // A 36-byte record leaves bytes 36 to 4011 of the reply 0; of a longer message only the first
  // 4012 bytes are kept.
  std::memcpy(reply.data(), buf.data(), std::min<std::size_t>(read, reply.size()));
  // Passes the number of bytes received, not the padded size, so that the zeros after a short
  // record are not parsed as part of it.
  DoDispatch(reinterpret_cast<BYTE*>(reply.data()), std::min<DWORD>(read, kServerReplySize));
  DWORD written = 0;
  (void)pipe->Write(reply.data(), kServerReplySize, &written);
  pipe->Disconnect();
}

}  // namespace opsvc
