// The pipe operations: client pipes with the rights query on them, the
// schedule-pipe session, the rights check on a server, and the service
// operations. No exception leaves an export.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/api_headers.h"
#include "libs/common/records/client_pipe.h"
#include "libs/common/records/names.h"
#include "libs/common/records/schedule_session.h"
#include "libs/tvcmdlib/service_control.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace {

using platform::DWORD;
using platform::NamedPipe;

// Runs the client side of two named-pipe protocols and passes service requests on to tvcmdlib.
// CmdOpenPipe and CmdOpenPlanPipe build a path, open the pipe and store it in a handle table;
// later calls find it there by its number, and closing takes it out. AskRights sends a hello and
// then a rights question over a pipe that is already open, for CmdCheckPipeRight and
// CmdCheckUserRight. Requests that need an answer go through WriteAll, and replies through
// ReadExact or ReadMessage, which share the timed read ReadSome.
uint32_t Ignore;
// Lets the operations take a null result pointer: the value then lands in Ignore, which is only
// written.
uint32_t& Out(uint32_t* p) { return p != nullptr ? *p : Ignore; }

// Exit codes of the commands' table that these operations report.
constexpr uint32_t kExitRightsUnknown = 65;
constexpr uint32_t kExitNoRight = 66;
// Reported by CmdCheckPipeRight when no answer was had at all: a bad handle, a failed exchange or
// an exception.
constexpr uint32_t kExitChangeFailed = 70;
constexpr uint32_t kExitOtherFailure = 100;

// A reply that the server has not sent after this long counts as lost
// (the caller's tries and interval only pace the retries of busy pipes).
constexpr DWORD kMinReplyWaitMs = 60000;
// How long a service operation may take to reach its state: 120 seconds,
// or TAVO_SERVICE_WAIT_SECONDS (1 to 86400) of the environment.
DWORD ServiceWaitMs() {
  // "90" gives 90000. "90s", "0", "86401" and an empty value fail the test below and give the
  // default, without an error.
  const char* v = std::getenv("TAVO_SERVICE_WAIT_SECONDS");
  if (v != nullptr) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= 86400) return static_cast<DWORD>(n * 1000);
  }
  return 120000;
}

// The program tag of the library's own hello on a client pipe.
constexpr char kProgramTag[] = "CMDLB";
// The client kind of the schedule-pipe session.
constexpr char kScheduleClientKind[] = "TVCMD";

// Maps the numbers given to callers to open pipes, under one mutex. The entries are shared
// pointers, so a pipe that Find has handed to one thread stays allocated when another thread takes
// it out of the table.
class Table {
 public:
  int32_t Add(std::shared_ptr<NamedPipe> p) {
    std::lock_guard<std::mutex> lock(mu_);
    // The first number is 0x104, the next 0x108. The counter goes up and closed numbers are not
    // put back, so a handle kept after its close does not find a newer pipe.
    next_ += 4;
    entries_[next_] = std::move(p);
    return next_;
  }
  std::shared_ptr<NamedPipe> Find(int32_t h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(h);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Looks up and removes under the same lock, so of two callers closing one handle just one gets
  // the pipe and the other gets null.
  std::shared_ptr<NamedPipe> Take(int32_t h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return nullptr;
    auto p = std::move(it->second);
    entries_.erase(it);
    return p;
  }

 private:
  std::mutex mu_;
  int32_t next_ = 0x100;
  std::map<int32_t, std::shared_ptr<NamedPipe>> entries_;
};

Table& Handles() {
  // Never deleted, so a call made while static objects are destroyed at exit still finds the
  // table.
  static Table* t = new Table();  // lives for the process
  return *t;
}

void Pause(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Names the account of the effective user id from the password database. The result is empty if
// the lookup fails or finds no entry.
std::string LoggedOnUser() {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  // pw_name points into buf; the returned string copies it before buf is freed.
  return found->pw_name;
}

std::string HostPart(const char* server) {
  std::string s = server != nullptr ? server : "";
  if (s.rfind("\\\\", 0) == 0) s.erase(0, 2);
  // No name and this computer's own name both become ".", the local machine in a pipe path.
  if (s.empty() || platform::IsOwnMachineName(s)) return ".";
  return s;
}

std::string PipePathFor(const char* server, const char* path) {
  std::string host = HostPart(server);
  std::string p = path != nullptr ? path : "";
  // The %s form has to be tried first: such a path can begin with two backslashes itself and would
  // otherwise go back unfilled. For server \\SV1, \\%s\pipe\x becomes \\SV1\pipe\x, and so does a
  // bare x; a full path is used as given, whatever the server.
  std::size_t fmt = p.find("%s");
  if (fmt != std::string::npos) return p.replace(fmt, 2, host);
  if (p.rfind("\\\\", 0) == 0) return p;
  return "\\\\" + host + "\\pipe\\" + p;
}

// Opens path for reading and writing, trying a busy pipe again.
DWORD OpenPipe(const std::string& path, uint32_t tries, uint32_t interval_ms, std::shared_ptr<NamedPipe>* out) {
  // With 0 tries the loop would be skipped and a busy pipe reported without one attempt.
  if (tries == 0) tries = 1;
  auto pipe = std::make_shared<NamedPipe>();
  DWORD rc = platform::ERROR_PIPE_BUSY;
  for (uint32_t i = 0; i < tries; ++i) {
    // Only a pipe the service account serves is the service's.
    rc = platform::OpenNamedPipe(path, platform::kPipeAccessRead | platform::kPipeAccessWrite,
                                 platform::PIPE_FILE_FLAG_OVERLAPPED | platform::PIPE_FLAG_SERVICE_SERVER, pipe.get());
    // Only a busy pipe is worth another try; success and any other error end the loop.
    if (rc != platform::ERROR_PIPE_BUSY) break;
    if (i + 1 < tries) {
      // A failed wait may return early, so the pause keeps the tries apart. No wait follows the
      // last try: 3 tries have at most 2 waits between them.
      if (platform::WaitNamedPipe(path, interval_ms) != platform::ERROR_SUCCESS) Pause(interval_ms);
    }
  }
  if (rc != platform::ERROR_SUCCESS) return rc;
  // In message mode a read stops at the end of a message and reports ERROR_MORE_DATA for a part of
  // one, which ReadMessage relies on.
  if (pipe->is_message_type()) (void)pipe->SetReadMode(platform::PIPE_READMODE_MESSAGE);
  *out = std::move(pipe);
  return platform::ERROR_SUCCESS;
}

// One read of up to size bytes, waiting at most timeout_ms. 0, or 234 with
// the part of a longer message that fitted.
DWORD ReadSome(NamedPipe& p, void* buffer, DWORD size, DWORD* got, DWORD timeout_ms) {
  *got = 0;
  platform::Event event = platform::CreateEvent(true, false);
  if (!event) return p.Read(buffer, size, got);
  platform::PipeOverlapped ov;
  ov.event = &event;
  DWORD rc = p.ReadOverlapped(buffer, size, got, &ov);
  if (rc == platform::ERROR_IO_PENDING) {
    rc = p.WaitOverlapped(&ov, got, timeout_ms, nullptr);
    if (rc == platform::ERROR_SEM_TIMEOUT) {
      // The pending read still refers to buffer, ov and event. It is cancelled and then waited
      // for, so that nothing writes to them after this function has returned.
      p.CancelIo();
      DWORD ignored = 0;
      (void)p.GetOverlappedResult(&ov, &ignored, true);
      *got = 0;
    }
  }
  return rc;
}

DWORD ReplyWait(uint32_t tries, uint32_t interval_ms) {
  // 3 tries at 1000 ms make 3000 and are raised to 60000; 100 tries at 1000 ms give 100000.
  uint64_t ms = static_cast<uint64_t>(std::max<uint32_t>(tries, 1)) * interval_ms;
  return static_cast<DWORD>(std::max<uint64_t>(ms, kMinReplyWaitMs));
}

// Reads exactly size bytes, across message boundaries.
DWORD ReadExact(NamedPipe& p, void* buffer, DWORD size, DWORD timeout_ms) {
  auto* b = static_cast<unsigned char*>(buffer);
  DWORD done = 0;
  // Each round may wait the full timeout_ms, so a reply in several pieces can take longer than
  // that in all. A size of 0 returns at once.
  while (done < size) {
    DWORD got = 0;
    DWORD rc = ReadSome(p, b + done, size - done, &got, timeout_ms);
    // ERROR_MORE_DATA is progress here, not a failure. If 12 bytes are wanted and messages of 8
    // and 20 come, the loop takes 8, then 4, and leaves the other 16 in the pipe for the next
    // read.
    if (rc != platform::ERROR_SUCCESS && rc != platform::ERROR_MORE_DATA) return rc;
    done += got;
  }
  return platform::ERROR_SUCCESS;
}

// Reads one message into buffer (size bytes at most); the rest of a longer
// message is read and dropped.
DWORD ReadMessage(NamedPipe& p, void* buffer, DWORD size, DWORD* got, DWORD timeout_ms) {
  DWORD rc = ReadSome(p, buffer, size, got, timeout_ms);
  // The rest has to go, or the next ReadMessage would take it for the answer to the next request.
  // A message of 10000 bytes read into 4000 leaves got at 4000, drops 4096 and then 1904, and ends
  // as success, so the caller is not told of the cut.
  while (rc == platform::ERROR_MORE_DATA) {
    unsigned char scratch[4096];
    DWORD more = 0;
    rc = ReadSome(p, scratch, sizeof scratch, &more, timeout_ms);
  }
  return rc;
}

DWORD WriteAll(NamedPipe& p, const void* data, DWORD size, uint32_t tries, uint32_t interval_ms) {
  if (tries == 0) tries = 1;
  DWORD rc = platform::ERROR_SUCCESS;
  for (uint32_t i = 0; i < tries; ++i) {
    DWORD written = 0;
    rc = p.Write(data, size, &written);
    if (rc == platform::ERROR_SUCCESS && written == size) return rc;
    // A short write reported as success becomes an error, so that success from WriteAll means the
    // whole record went out.
    if (rc == platform::ERROR_SUCCESS) rc = platform::ERROR_WRITE_FAULT;
    // A closed or broken pipe does not come back.
    if (rc == platform::ERROR_INVALID_HANDLE || rc == platform::ERROR_BROKEN_PIPE || rc == platform::ERROR_NO_DATA ||
        rc == platform::ERROR_PIPE_NOT_CONNECTED) {
      break;
    }
    if (i + 1 < tries) Pause(interval_ms);
  }
  return rc;
}

DWORD Word(const unsigned char* p) {
  DWORD v;
  // Copied instead of cast, because p need not be aligned for a DWORD. The bytes are taken in the
  // machine's own order.
  std::memcpy(&v, p, 4);
  return v;
}

// ---- The rights query over a client pipe --------------------------------

enum class Rights { kKnown, kNoUseRight, kRefused, kFailed };
// Starts as kFailed, so a step that fails on the pipe only has to fill in code before it returns.
struct RightsAnswer {
  Rights outcome = Rights::kFailed;
  DWORD rights = 0;
  DWORD code = 0;  // the server's code, or the Windows error of kFailed
};

// Makes two exchanges on one pipe: the hello, which the server must answer with the name reply,
// and only then the rights question. The pipe is left open whatever the outcome; closing it is up
// to the caller.
RightsAnswer AskRights(NamedPipe& p, const std::string& server, DWORD mask, uint32_t tries, uint32_t interval_ms) {
  RightsAnswer a;
  const DWORD wait = ReplyWait(tries, interval_ms);
  std::string user = LoggedOnUser();
  std::string computer = platform::ComputerName();
  std::vector<unsigned char> rec(common::kClientReplySize, 0);
  std::vector<unsigned char> reply(common::kClientReplySize, 0);

  // Hello: who the caller is (the server knows it from the pipe as well).
  common::TAV_CLIENT_HEADER h{common::TVLK_RECID_COM_NAME, 0, static_cast<DWORD>(common::kClientHelloSize)};
  common::TAV_CLIENT_HELLO hello{};
  common::SetFieldText(hello.Version, common::kClientVersion);
  common::SetFieldText(hello.ServerName, platform::CutToBytes(server, 15));
  common::SetFieldText(hello.UserName, platform::CutToBytes(user, 40));
  common::SetFieldText(hello.ComputerName, platform::CutToBytes(computer, 15));
  common::SetFieldText(hello.ProgramTag, kProgramTag);
  std::memcpy(rec.data(), &h, sizeof h);
  std::memcpy(rec.data() + common::kClientHeaderSize, &hello, sizeof hello);
  // The hello is sent at the full length of rec, so whatever follows its fields goes out as zeros.
  // The rights question below is sent at its own length.
  DWORD rc = WriteAll(p, rec.data(), static_cast<DWORD>(rec.size()), tries, interval_ms);
  DWORD got = 0;
  if (rc == platform::ERROR_SUCCESS) rc = ReadMessage(p, reply.data(), reply.size(), &got, wait);
  if (rc == platform::ERROR_SUCCESS && got < common::kClientHeaderSize) rc = platform::ERROR_INVALID_DATA;
  if (rc != platform::ERROR_SUCCESS) {
    a.code = rc;
    return a;
  }
  DWORD id = Word(reply.data());
  DWORD count = Word(reply.data() + 4);
  if (id != common::TVLK_RECID_RSP_NAME) {
    // The second header word gives the reason if it is not 0; otherwise the unexpected record id
    // itself is reported.
    a.code = count != 0 ? count : id;
    a.outcome = count == common::tverr::kNoUseRight ? Rights::kNoUseRight : Rights::kRefused;
    return a;
  }

  // The rights of the caller on the server.
  std::fill(rec.begin(), rec.end(), 0);
  h = {common::TAVO_COM_SECURITYCHECK, 0, static_cast<DWORD>(common::kClientSecurityCheckSize)};
  common::TAV_CLIENT_SECURITYCHECK q{};
  q.WantedRights = mask;
  common::SetFieldText(q.ServerName, platform::CutToBytes(server, 15));
  common::SetFieldText(q.Name, platform::CutToBytes(user, 40));
  std::memcpy(rec.data(), &h, sizeof h);
  std::memcpy(rec.data() + common::kClientHeaderSize, &q, sizeof q);
  rc = WriteAll(p, rec.data(), common::kClientHeaderSize + common::kClientSecurityCheckSize, tries, interval_ms);
  if (rc == platform::ERROR_SUCCESS) rc = ReadMessage(p, reply.data(), reply.size(), &got, wait);
  // reply still holds the answer to the hello behind a short read, so the first body word counts
  // only if it has really arrived.
  if (rc == platform::ERROR_SUCCESS && got < common::kClientHeaderSize + 4) rc = platform::ERROR_INVALID_DATA;
  if (rc != platform::ERROR_SUCCESS) {
    a.code = rc;
    return a;
  }
  id = Word(reply.data());
  DWORD body0 = Word(reply.data() + common::kClientHeaderSize);
  if (id == common::TAVO_RSP_SECURITYCHECK) {
    a.outcome = Rights::kKnown;
    a.rights = body0;
    return a;
  }
  // A result record carries its code in the body; any other id is passed on as the code itself.
  a.code = id == common::TVLK_RECID_RSP_RESULT ? body0 : id;
  a.outcome = a.code == common::tverr::kNoUseRight ? Rights::kNoUseRight : Rights::kRefused;
  return a;
}

// Best effort: no answer is awaited, and the caller closes the pipe next whatever the result.
void SendDisconnect(NamedPipe& p) {
  common::TAV_CLIENT_HEADER h{common::TVLK_RECID_COM_DISCON, 0, 0};
  DWORD written = 0;
  (void)p.Write(&h, sizeof h, &written);
}

}  // namespace

extern "C" {

TVC_BOOL CmdOpenPipe(TVC_PIPE* pipe, const char* server, const char* pipe_path, uint32_t retry, uint32_t interval_ms,
                     uint32_t* detail) {
  // A C caller cannot take an exception, so whatever is thrown ends here and is reported as lack
  // of memory.
  try {
    if (pipe == nullptr || pipe_path == nullptr || *pipe_path == '\0') {
      Out(detail) = platform::ERROR_INVALID_PARAMETER;
      return 0;
    }
    // Set before the open, so that a failed open leaves no old handle to be used.
    pipe->hPipe = TVC_INVALID_PIPE;
    std::shared_ptr<NamedPipe> p;
    DWORD rc = OpenPipe(PipePathFor(server, pipe_path), retry, interval_ms, &p);
    if (rc != platform::ERROR_SUCCESS) {
      Out(detail) = rc;
      return 0;
    }
    pipe->hPipe = Handles().Add(std::move(p));
    return 1;
  } catch (...) {
    Out(detail) = platform::ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
}

TVC_BOOL CmdClosePipe(TVC_PIPE* pipe, uint32_t* detail) {
  if (pipe == nullptr) {
    Out(detail) = platform::ERROR_INVALID_PARAMETER;
    return 0;
  }
  // Taken out of the table before the close, so a second close of the same number gets
  // ERROR_INVALID_HANDLE.
  auto p = Handles().Take(pipe->hPipe);
  pipe->hPipe = TVC_INVALID_PIPE;
  if (!p) {
    Out(detail) = platform::ERROR_INVALID_HANDLE;
    return 0;
  }
  p->Close();
  return 1;
}

TVC_BOOL CmdWriteRequest(int32_t pipe, const void* buffer, uint32_t length, uint32_t retry, uint32_t interval_ms,
                         uint32_t* code) {
  auto p = Handles().Find(pipe);
  if (!p || buffer == nullptr) {
    Out(code) = p ? platform::ERROR_INVALID_PARAMETER : platform::ERROR_INVALID_HANDLE;
    return 0;
  }
  DWORD rc = WriteAll(*p, buffer, length, retry, interval_ms);
  if (rc != platform::ERROR_SUCCESS) {
    Out(code) = rc;
    return 0;
  }
  return 1;
}

TVC_BOOL CmdReadReply(int32_t pipe, void* buffer, uint32_t length, uint32_t retry, uint32_t interval_ms,
                      uint32_t* code) {
  auto p = Handles().Find(pipe);
  if (!p || buffer == nullptr) {
    Out(code) = p ? platform::ERROR_INVALID_PARAMETER : platform::ERROR_INVALID_HANDLE;
    return 0;
  }
  // Waits for exactly length bytes. A shorter reply is not handed over early but ends in an error,
  // so length must match the expected record.
  DWORD rc = ReadExact(*p, buffer, length, ReplyWait(retry, interval_ms));
  if (rc != platform::ERROR_SUCCESS) {
    Out(code) = rc;
    return 0;
  }
  return 1;
}

TVC_BOOL CmdCheckPipeRight(int32_t pipe, TVC_RIGHTQUERY query, uint32_t retry, uint32_t interval_ms, uint32_t* result,
                           uint32_t* detail) {
  try {
    auto p = Handles().Find(pipe);
    if (!p) {
      Out(result) = kExitChangeFailed;
      Out(detail) = platform::ERROR_INVALID_HANDLE;
      return 0;
    }
    std::string server = std::string(common::FieldText(query.szServer));
    RightsAnswer a = AskRights(*p, server, query.dwMask, retry, interval_ms);
    switch (a.outcome) {
      case Rights::kKnown:
        // One of the asked rights is enough: mask 6 with rights 2 gives 2 and is granted. A mask
        // of 0 can never be granted and ends in kExitNoRight.
        if ((a.rights & query.dwMask) != 0) {
          Out(result) = 0;
          return 1;
        }
        Out(result) = kExitNoRight;
        // 0 marks a plain lack of the right, in contrast to the server's code in the case below.
        Out(detail) = 0;
        return 0;
      case Rights::kNoUseRight:
        Out(result) = kExitNoRight;
        Out(detail) = a.code;
        return 0;
      case Rights::kRefused:
        Out(result) = kExitRightsUnknown;
        Out(detail) = a.code;
        return 0;
      case Rights::kFailed: break;
    }
    Out(result) = kExitChangeFailed;
    Out(detail) = a.code;
    return 0;
  } catch (...) {
    Out(result) = kExitChangeFailed;
    Out(detail) = platform::ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
}

// Unlike the TVC_BOOL operations it returns the error code itself, 0 meaning that the question was
// answered. That 0 may come with *permitted at 0, so the caller must test the bits too; on an
// error *permitted is left alone.
uint32_t CmdCheckUserRight(const char* server, const char* rights_server, const char* user, uint32_t mask,
                           uint32_t* permitted) {
  try {
    if (permitted == nullptr) return common::tverr::kParameter;
    // The server answers for the caller of the pipe; a question about
    // somebody else is the server's to refuse.
    (void)user;
    std::shared_ptr<NamedPipe> p;
    std::string path = PipePathFor(server, common::kPipeClient);
    if (OpenPipe(path, 3, 1000, &p) != platform::ERROR_SUCCESS) {
      return common::tverr::kCommunication;
    }
    // With a null or empty rights_server the question is about the server that the pipe goes to.
    std::string target = rights_server != nullptr && *rights_server ? rights_server : server != nullptr ? server : "";
    RightsAnswer a = AskRights(*p, target, mask, 3, 1000);
    SendDisconnect(*p);
    p->Close();
    switch (a.outcome) {
      // With mask 6 and rights 3 the caller gets 2, the asked rights that are held, where
      // CmdCheckPipeRight only says yes or no.
      case Rights::kKnown: *permitted = a.rights & mask; return 0;
      case Rights::kNoUseRight: *permitted = 0; return 0;
      // A refusal without a code must not come back as 0, which would read as an answer.
      case Rights::kRefused: return a.code != 0 ? a.code : common::tverr::kRightsCheckFailed;
      case Rights::kFailed: break;
    }
    return common::tverr::kCommunication;
  } catch (...) {
    return common::tverr::kNoMemory;
  }
}

TVC_BOOL CmdOpenPlanPipe(TVC_PIPE* session, uint32_t, const char* server, uint32_t tries, uint32_t interval_ms,
                         uint32_t* code, uint32_t* error) {
  try {
    if (session == nullptr) {
      Out(code) = kExitOtherFailure;
      Out(error) = platform::ERROR_INVALID_PARAMETER;
      return 0;
    }
    session->hPipe = TVC_INVALID_PIPE;
    std::shared_ptr<NamedPipe> p;
    DWORD rc = OpenPipe(PipePathFor(server, common::kPipeSchedule), tries, interval_ms, &p);
    if (rc != platform::ERROR_SUCCESS) {
      Out(code) = kExitOtherFailure;
      Out(error) = rc;
      return 0;
    }
    std::string data;
    for (const std::string& s :
         {LoggedOnUser(), std::string(platform::CutToBytes(server ? server : "", 15)), platform::ComputerName(),
          std::string(kScheduleClientKind), std::string(common::kClientVersion)}) {
      // Each string ends with a zero byte, which the header's size counts: "u1" adds 3 bytes. An
      // empty string still adds its zero byte, so the ones after it keep their places.
      data.append(s).push_back('\0');
    }
    std::string rec(sizeof(common::TVSS_HEADER), '\0');
    common::TVSS_HEADER h{common::TVSS_RECID_CONNECT, static_cast<platform::LONG>(data.size())};
    std::memcpy(rec.data(), &h, sizeof h);
    rec += data;
    rc = WriteAll(*p, rec.data(), static_cast<DWORD>(rec.size()), tries, interval_ms);
    common::TVSS_ANSHEADER ans{};
    unsigned char body[common::kTvssConnectReplyDataSize] = {};
    const DWORD wait = ReplyWait(tries, interval_ms);
    if (rc == platform::ERROR_SUCCESS) rc = ReadExact(*p, &ans, sizeof ans, wait);
    if (rc == platform::ERROR_SUCCESS && ans.RecordId != common::TVSS_RECID_CONNECT_REPLY) {
      rc = platform::ERROR_INVALID_DATA;
    }
    if (rc == platform::ERROR_SUCCESS && ans.DataSize > 0) {
      DWORD n = std::min<DWORD>(static_cast<DWORD>(ans.DataSize), sizeof body);
      rc = ReadExact(*p, body, n, wait);
    }
    if (rc != platform::ERROR_SUCCESS) {
      Out(code) = kExitOtherFailure;
      Out(error) = rc;
      return 0;
    }
    // The exchange itself has worked by now. This is the server's decision, so its own error
    // number goes to error instead of a platform code.
    if (ans.Error != common::kTvssConnectAccepted) {
      Out(code) = ans.Error == common::kTvssConnectRefused ? kExitRightsUnknown : kExitOtherFailure;
      Out(error) = static_cast<uint32_t>(ans.Error);
      return 0;
    }
    // Registered last, so no failed or refused connect leaves an entry in the table.
    session->hPipe = Handles().Add(std::move(p));
    return 1;
  } catch (...) {
    Out(code) = kExitOtherFailure;
    Out(error) = platform::ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
}

TVC_BOOL CmdClosePlanPipe(TVC_PIPE* session, uint32_t tries, uint32_t interval_ms, uint32_t* code) {
  if (session == nullptr) {
    Out(code) = kExitOtherFailure;
    return 0;
  }
  auto p = Handles().Take(session->hPipe);
  session->hPipe = TVC_INVALID_PIPE;
  if (!p) {
    Out(code) = kExitOtherFailure;
    return 0;
  }
  common::TVSS_HEADER h{common::TVSS_RECID_DISCONNECT, 0};
  DWORD rc = WriteAll(*p, &h, sizeof h, tries, interval_ms);
  common::TVSS_ANSHEADER ans{};
  if (rc == platform::ERROR_SUCCESS) rc = ReadExact(*p, &ans, sizeof ans, ReplyWait(tries, interval_ms));
  // Closed whatever the server answered, and the handle is already out of the table: after a 0
  // from here there is nothing left to close.
  p->Close();
  if (rc != platform::ERROR_SUCCESS || ans.RecordId != common::TVSS_RECID_DISCONNECT_REPLY) {
    Out(code) = kExitOtherFailure;
    return 0;
  }
  return 1;
}

TVC_BOOL CmdControlService(const char* computer, const char* service, uint32_t mode, uint32_t* detail) {
  try {
    if (service == nullptr || *service == '\0' || mode > TVC_SERVICE_CONTINUE) {
      Out(detail) = platform::ERROR_INVALID_PARAMETER;
      return 0;
    }
    // A null computer is passed on as an empty name. The time limit is read from the environment
    // anew at each call.
    DWORD rc = tvcmdlib::ControlServiceAndWait(computer != nullptr ? computer : "", service, mode, ServiceWaitMs());
    if (rc != platform::ERROR_SUCCESS) {
      Out(detail) = rc;
      return 0;
    }
    return 1;
  } catch (...) {
    Out(detail) = platform::ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
}

TVC_BOOL CmdQueryService(const char* computer, const char* service, TVC_SERVICE_STATUS* status, uint32_t* detail) {
  try {
    if (service == nullptr || *service == '\0' || status == nullptr) {
      Out(detail) = platform::ERROR_INVALID_PARAMETER;
      return 0;
    }
    DWORD rc = tvcmdlib::QueryServiceState(computer != nullptr ? computer : "", service, status);
    if (rc != platform::ERROR_SUCCESS) {
      Out(detail) = rc;
      return 0;
    }
    return 1;
  } catch (...) {
    Out(detail) = platform::ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
}

// Ties ordinals to the names of the operations. Numbers without an entry, such as 6 and 12, give
// null, so the caller must test the result. The strings are literals and must not be freed.
const char* TvcOrdinalName(int ordinal) {
  switch (ordinal) {
    case 1: return "CmdPrintText";
    case 2: return "CmdPrintCodeMessage";
    case 3: return "CmdGetInstallFolder";
    case 4: return "CmdGetDefaultServer";
    case 5: return "CmdGetInstallFlags";
    case 7: return "CmdCheckPipeRight";
    case 8: return "CmdOpenPipe";
    case 9: return "CmdClosePipe";
    case 10: return "CmdOpenPlanPipe";
    case 11: return "CmdClosePlanPipe";
    case 13: return "CmdControlService";
    case 14: return "CmdQueryService";
    case 15: return "CmdWriteRequest";
    case 16: return "CmdReadReply";
    case 24: return "CmdCheckUserRight";
    case 25: return "CmdPrintAuditCodeMessage";
    default: return nullptr;
  }
}

}  // extern "C"
