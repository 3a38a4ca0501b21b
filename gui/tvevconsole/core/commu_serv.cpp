/*
 * Talks to the event server for the console: it builds requests, reads replies, and brings the
 * local definitions up to date once the server has accepted a change. Most operations go through
 * Transact, or through Simple, which adds the messages; both run Exchange inside RunIo, with a new
 * connection for each exchange. A transport failure comes back as the return code, while a refusal
 * by the server stands in the reply's result, so both have to be looked at. The server name and
 * the connection state are shared by all instances in the process.
 */
#include "gui/tvevconsole/core/commu_serv.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "gui/tvevconsole/core/eve_driv_data.h"
#include "platform/text/text.h"

namespace evconsole {
namespace {

// Guards g_server_name. The state is a separate atomic, so name and state are not read or changed
// as one step.
std::mutex g_name_m;
std::string g_server_name;
std::atomic<int> g_state{kIdle};

// Copies the value in the machine's byte order to an offset that need not be aligned. The caller
// guarantees that four bytes exist there.
void Put32(std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
// Gives 0 when the four bytes do not lie wholly inside the string, so a short reply reads as zero.
std::uint32_t Get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= s.size()) std::memcpy(&v, s.data() + at, 4);
  return v;
}
// A fixed field of a record as a string: up to its first NUL or its end.
std::string Field(const char* p, std::size_t size) { return std::string(p, ::strnlen(p, size)); }

const char kMsgNoMemory[] = "メモリ不足のため処理に失敗しました";
const char kCannotRegister[] = "このイベント定義は登録できません";
const char kCannotRun[] = "このイベント定義は実行できません";
const char kCannotStop[] = "このイベント定義は停止できません";
const char kCannotEdit[] = "このイベント定義は編集できません";
const char kCannotEndEdit[] = "このイベント定義は編集終了できません";
const char kCannotSave[] = "このイベント定義は保存できません";
const char kNotRunning[] = "このイベント定義は実行中ではありません";
const char kRegisterFailed[] = "登録することができませんでした";
const char kListFailed[] = "イベント定義の情報取得に失敗しました";

}  // namespace

// The record starts zero-filled and takes at most 259 bytes of the name: a name of 300 bytes is
// stored as its first 259. Callers pass kind 0 for a definition's text and 1 for the extra data of
// a box.
std::string FileRecord(const std::string& name, int kind) {
  std::string r(sizeof(common::EvFileRecord), '\0');
  std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 259));
  Put32(r, offsetof(common::EvFileRecord, PlainFile), std::uint32_t(kind));
  return r;
}

std::string RunRecord(const std::string& name, int mode) {
  std::string r(sizeof(common::EvRunRecord), '\0');
  std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 259));
  Put32(r, offsetof(common::EvRunRecord, Resume), std::uint32_t(mode));
  return r;
}

// Takes whole records only: a payload of two and a half records gives two summaries, an empty one
// gives none.
std::vector<DefSummary> DecodeSummaries(const std::string& payload) {
  std::vector<DefSummary> out;
  for (std::size_t at = 0; at + sizeof(common::EvDefinitionRecord) <= payload.size();
       at += sizeof(common::EvDefinitionRecord)) {
    common::EvDefinitionRecord r;
    // Copied into a local record because the payload's bytes need not be aligned for it.
    std::memcpy(&r, payload.data() + at, sizeof r);
    DefSummary s;
    s.name = Field(r.FileName, sizeof r.FileName);
    s.id = r.FileID;
    s.state = r.FileStatus;
    s.file_time = r.FileTime;
    s.user = Field(r.EditUserName, sizeof r.EditUserName);
    s.machine = Field(r.EditComputerName, sizeof r.EditComputerName);
    out.push_back(std::move(s));
  }
  return out;
}

// prompts may be null, as it is for the clients that FetchTexts creates in its threads.
CCommuServ::CCommuServ(Transport transport, Identity identity, Prompts* prompts)
    : transport_(std::move(transport)), identity_(std::move(identity)), prompts_(prompts) {}

void CCommuServ::SetServerName(const std::string& name) {
  std::lock_guard l(g_name_m);
  g_server_name = name;
}

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// name.
std::string CCommuServ::GetServerName() {
  std::lock_guard l(g_name_m);
  return g_server_name;
}

int CCommuServ::GetConnectState() { return g_state.load(); }

void CCommuServ::ResetShared() {
  SetServerName("");
  g_state = kIdle;
}

// Lays out a four-byte size, the header and the payload. The size counts header and payload but
// not itself, while h.Length counts the payload alone: with 10 bytes of payload the size is
// kEvHeaderSize + 10 and Length is 10. file_id and result_field are plain slots that some requests
// use for other values, such as the seconds in GetLog or the item count in RunDef.
std::string CCommuServ::BuildRequest(std::uint32_t code, std::uint32_t file_id, std::uint32_t result_field,
                                     const std::string& payload) const {
  std::string r(4 + common::kEvHeaderSize, '\0');
  Put32(r, 0, std::uint32_t(common::kEvHeaderSize + payload.size()));
  common::SdsvcMsgHeader h{};
  h.Code = code;
  h.Length = std::uint32_t(payload.size());
  h.FileID = file_id;
  h.Result = result_field;
  platform::CopyCut(h.UserName, sizeof h.UserName, identity_.user);
  platform::CopyCut(h.ComputerName, sizeof h.ComputerName, identity_.computer);
  platform::CopyCut(h.ServerName, sizeof h.ServerName, identity_.rights_server);
  std::memcpy(r.data() + 4, &h, sizeof h);
  return r + payload;
}

// Reads the size first, then exactly that many bytes. reply is filled only when everything has
// arrived; on failure the caller still has to close the connection.
std::uint32_t CCommuServ::ReadReply(std::uint32_t c, Reply* reply) {
  auto trace = [this](const char* line) {
    if (transport_.trace) transport_.trace(line);
  };
  std::uint32_t size = 0;
  // A receive may deliver fewer bytes than asked for, even of the size itself: 3 bytes and then 1
  // take two rounds, the second writing at offset 3.
  for (std::uint32_t got = 0; got < 4;) {
    std::uint32_t n = 0;
    std::uint32_t rc = transport_.recv(c, reinterpret_cast<char*>(&size) + got, 4 - got, &n);
    // No error and no bytes means the other side has closed. It is turned into the disconnect
    // code, since the loop would otherwise go round without progress.
    if (rc == 0 && n == 0) rc = 0x70000008;
    if (rc != 0) {
      trace("RecvFromServer SockRecv Error(ReceiveDataSize)");
      return rc;
    }
    got += n;
  }
  // A reply shorter than its header, or longer than any the server sends,
  // ends the exchange before anything is allocated.
  if (size < common::kEvHeaderSize || size > kMaxReply) {
    trace("RecvFromServer calloc Error");
    return 0x70000004;
  }
  std::string data(size, '\0');
  for (std::uint32_t got = 0; got < size;) {
    std::uint32_t n = 0;
    std::uint32_t rc = transport_.recv(c, data.data() + got, size - got, &n);
    if (rc == 0 && n == 0) rc = 0x70000008;
    if (rc != 0) {
      trace("RecvFromServer SockRecv Error(ReceiveData)");
      return rc;
    }
    got += n;
  }
  reply->code = Get32(data, 0);
  reply->file_id = Get32(data, 8);
  reply->result = Get32(data, 12);
  reply->payload = data.substr(common::kEvHeaderSize);
  return 0;
}

// On success the connection stays open in *c and the caller must close it; SendFile relies on this
// for its second message. On failure it is already closed, *c is 0 and the shared state is
// kFailed.
std::uint32_t CCommuServ::Exchange(std::uint32_t* c, const std::string& request, Reply* reply,
                                   const std::string& server) {
  // The shared name is copied once per exchange: the window may change it
  // while a worker's exchange runs.
  const std::string target = server.empty() ? GetServerName() : server;
  *c = 0;
  std::uint32_t rc = transport_.connect(target, c);
  // Without a connection there is nothing to close, so this path leaves before the common clean-up
  // below.
  if (rc != 0) {
    g_state = kFailed;
    return rc;
  }
  g_state = kConnected;
  // The first successful connect without a server name names this computer.
  if (server.empty() && target.empty()) SetServerName(identity_.computer);
  rc = transport_.send(*c, request.data(), std::uint32_t(request.size()));
  if (rc == 0) rc = ReadReply(*c, reply);
  if (rc != 0) {
    g_state = kFailed;
    transport_.close(*c);
    *c = 0;
  }
  return rc;
}

// Returns only the transport's code: 0 means a reply arrived, not that the server agreed. Callers
// must also check reply->result.
std::uint32_t CCommuServ::Transact(std::uint32_t code, std::uint32_t file_id, std::uint32_t result_field,
                                   const std::string& payload, Reply* reply, const std::string& server) {
  const std::string request = BuildRequest(code, file_id, result_field, payload);
  std::uint32_t rc = 0;
  // The work may run on another thread, but RunIo returns only when it is done, so capturing the
  // locals by reference holds.
  RunIo([&] {
    std::uint32_t c = 0;
    rc = Exchange(&c, request, reply, server);
    if (rc != 0) return;
    transport_.close(c);
    int connected = kConnected;
    // Goes back to idle only from kConnected. If a parallel exchange has set kFailed in the
    // meantime, that state stays visible.
    g_state.compare_exchange_strong(connected, kIdle);
  });
  // Called after RunIo has returned, so the hook runs on the calling thread and not inside the
  // exchange.
  if (rc != 0 && exchange_failed) exchange_failed();
  return rc;
}

// Turns both kinds of failure into a message and false. *gone becomes true only when the server
// answers kNotRegistered; a broken connection leaves it false, so the caller does not take the
// definition for deleted.
bool CCommuServ::Simple(std::uint32_t code, std::uint32_t file_id, std::uint32_t result_field,
                        const std::string& payload, Reply* reply, bool* gone) {
  if (gone) *gone = false;
  const std::uint32_t rc = Transact(code, file_id, result_field, payload, reply);
  if (rc != 0) {
    ShowServerError(rc);
    return false;
  }
  if (reply->result != 0) {
    ShowServerError(reply->result);
    if (gone) *gone = reply->result == kNotRegistered;
    return false;
  }
  return true;
}

// The rights arrive in the reply's file id field. *rights is left untouched on failure.
bool CCommuServ::GetSecurityInfo(std::uint32_t* rights, const std::string& server) {
  Reply r;
  const std::uint32_t rc = Transact(23, 0, 0, "", &r, server);
  if (rc != 0 || r.result != 0) {
    ShowServerError(rc != 0 ? rc : r.result);
    return false;
  }
  *rights = r.file_id;
  return true;
}

bool CCommuServ::EnumDefs(std::vector<DefSummary>* out, const std::string& server) {
  Reply r;
  const std::uint32_t rc = Transact(13, 0, 0, "", &r, server);
  if (rc != 0 || r.result != 0) {
    ShowServerError(rc != 0 ? rc : r.result);
    return false;
  }
  *out = DecodeSummaries(r.payload);
  return true;
}

bool CCommuServ::GetDefState(const CDefLink& def, DefSummary* out, bool* gone) {
  Reply r;
  if (!Simple(14, def.id(), 0, "", &r, gone)) return false;
  std::vector<DefSummary> s = DecodeSummaries(r.payload);
  // A reply that reports success but holds no whole record is treated as a server fault, because
  // s[0] below needs an entry.
  if (s.empty()) {
    ShowServerError(0x80000000);
    return false;
  }
  *out = s[0];
  return true;
}

// Folds the transport's code and the server's result into one value, handed out through code, with
// 0 for success. quiet silences only the message for a definition that cannot be accessed. A
// payload without a NUL is taken whole.
bool CCommuServ::FetchFile(const std::string& name, int kind, std::string* text, const std::string& server, bool quiet,
                           std::uint32_t* code) {
  Reply r;
  std::uint32_t rc = Transact(16, 0, 0, FileRecord(name, kind), &r, server);
  if (rc == 0) rc = r.result;
  if (code) *code = rc;
  if (rc != 0) {
    // Kind 0 is a definition, whose name goes into the message; for a box's extra data the general
    // text is used.
    if (kind == 0) ShowServerErrorName(rc, name, quiet);
    else ShowServerError(rc);
    return false;
  }
  // The text ends at its NUL.
  *text = r.payload.substr(0, r.payload.find('\0'));
  return true;
}

// Fetches the texts with several threads and calls ready(i) on the calling thread in the order of
// names. If entries 1 and 2 arrive before 0, done(2) can be reported, but ready waits until 0 is
// in and then runs for 0, 1 and 2. (*codes)[i] is 0 for a fetched text and otherwise the reason it
// failed.
void CCommuServ::FetchTexts(const std::vector<std::string>& names, std::vector<std::string>* texts,
                            std::vector<std::uint32_t>* codes, int parallel,
                            const std::function<void(std::size_t done)>& done,
                            const std::function<void(std::size_t i)>& ready) {
  // Sized before any thread starts, so the vectors never reallocate and each thread writes only to
  // the elements of its own index.
  texts->assign(names.size(), std::string());
  codes->assign(names.size(), 0);
  if (names.empty()) {
    if (done) done(0);
    return;
  }
  // The fetching threads mark what they finished; the calling thread takes
  // the entries over in their order as soon as each and those before it
  // are in, while the others are still on their way.
  std::mutex m;
  std::condition_variable cv;
  // finished, finished_count and take_posted are guarded by m. taken, reported and taking have no
  // lock because only take and the inline loop on the calling thread use them.
  std::vector<char> finished(names.size(), 0);
  std::size_t finished_count = 0;
  bool take_posted = false;
  // Each increment hands one index to one thread, so no name is fetched twice.
  std::atomic<std::size_t> next{0};
  std::size_t taken = 0, reported = 0;
  bool taking = false;
  const bool away = bool(io_.run);
  // On the calling thread. A take entered again from a nested event loop
  // (a message, or a request of ready's own) returns at once: the outer
  // one goes on where it stands.
  auto take = [&] {
    if (taking) return;
    taking = true;
    for (;;) {
      std::size_t count = 0;
      bool in = false;
      {
        // The lock covers only the look at the shared marks. done and ready run without it, so a
        // slow callback does not hold up the fetching threads.
        std::lock_guard l(m);
        count = finished_count;
        in = taken < names.size() && finished[taken];
      }
      if (done && count != reported) done(reported = count);
      if (!in) break;
      const std::size_t i = taken++;
      if (ready) ready(i);
    }
    taking = false;
  };
  auto work = [&] {
    // Each thread has a client of its own without prompts; failures reach the caller through codes
    // instead of messages.
    CCommuServ silent(transport_, identity_, nullptr);
    for (std::size_t i; (i = next++) < names.size();) {
      std::uint32_t code = 0;
      // A failed entry never keeps code 0, which would read as success.
      if (!silent.FetchFile(names[i], 0, &(*texts)[i], "", true, &code)) (*codes)[i] = code ? code : 0x80000000;
      bool post = false;
      {
        // Marking the entry under the lock also makes its text and code visible to the calling
        // thread, which reads the mark under the same lock.
        std::lock_guard l(m);
        finished[i] = 1;
        ++finished_count;
        // At most one take waits in the queue: if five entries finish before it runs, it handles
        // all that are in order.
        if (away && !take_posted) post = take_posted = true;
      }
      if (!away) cv.notify_one();
      else if (post && io_.post)
        io_.post([&] {
          {
            // Cleared before take looks at the marks, so an entry that finishes later posts a new
            // take. Cleared afterwards, an entry finishing in between could go unnoticed until the
            // last take.
            std::lock_guard l(m);
            take_posted = false;
          }
          take();
        });
    }
  };
  // Between one thread and one per name: parallel 8 with 3 names gives 3, parallel 0 gives 1.
  const int n = std::max(1, std::min<int>(parallel, int(names.size())));
  auto fetch = [&] {
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (int t = 0; t < n; ++t) threads.emplace_back(work);
    if (!away) {
      // Inline the calling thread takes each entry over as it comes in.
      while (taken < names.size()) {
        {
          std::unique_lock l(m);
          // Waits for the next entry in order, not for whichever comes first; later entries stay
          // marked until their turn.
          cv.wait(l, [&] { return finished[taken] != 0; });
        }
        take();
      }
    }
    // The threads use this call's locals by reference and must have ended before fetch returns.
    for (std::thread& t : threads) t.join();
  };
  RunIo(fetch);
  // Off the calling thread the posted takes ran before RunIo returned;
  // whatever came in after the last of them is taken here.
  take();
  // take may already have reported the full count, so done can be called twice with the same
  // number.
  if (done) done(names.size());
}

// Sends two messages over one connection, the file record and then the text, which is why it calls
// Exchange itself instead of Transact. *file_time is set only on success.
bool CCommuServ::SendFile(const std::string& name, int kind, const std::string& text, std::uint32_t* file_time) {
  const std::string request = BuildRequest(15, 0, 0, FileRecord(name, kind));
  const std::string block = BuildRequest(15, 0, 0, text + std::string(1, '\0'));
  std::uint32_t rc = 0;
  bool broken = false;
  RunIo([&] {
    std::uint32_t c = 0;
    Reply first;
    rc = Exchange(&c, request, &first, "");
    broken = rc != 0;
    if (rc != 0) return;
    // The first reply only says the server waits for the text.
    rc = transport_.send(c, block.data(), std::uint32_t(block.size()));
    Reply second;
    if (rc == 0) rc = ReadReply(c, &second);
    // Closed on success and on failure alike, since Exchange left the connection open for this
    // function.
    transport_.close(c);
    // Noted before the server's result is merged into rc below, so exchange_failed is called for
    // broken communication and not for a refusal.
    broken = rc != 0;
    if (rc != 0) g_state = kFailed;
    else {
      int connected = kConnected;
      g_state.compare_exchange_strong(connected, kIdle);
    }
    if (rc == 0 && second.result != 0) rc = second.result;
    // The new file time is read from the record in the second reply; a payload too short to hold
    // it gives 0.
    if (rc == 0 && file_time) *file_time = Get32(second.payload, offsetof(common::EvDefinitionRecord, FileTime));
  });
  if (broken && exchange_failed) exchange_failed();
  if (rc != 0) {
    ShowServerError(rc);
    return false;
  }
  return true;
}

// Registers in steps: the server assigns an id, refile lets the caller accept it, then the text is
// sent. If refile or the text fails, the id is deleted on the server again, so no entry without
// text is meant to remain. A definition with a file time counts as stored already and is refused.
bool CCommuServ::RegisterDef(CEveDrivData& def, const std::function<bool(std::uint32_t)>& refile) {
  if (def.file_time() != 0) {
    Show(kCannotRegister, MessageKind::Warning);
    return false;
  }
  Reply r;
  if (!Simple(1, 0, 0, def.name() + std::string(1, '\0'), &r, nullptr)) return false;
  const std::uint32_t id = r.file_id;
  if (!refile(id)) {
    DeleteDef(id);
    Show(kRegisterFailed, MessageKind::Warning);
    return false;
  }
  std::string text;
  std::uint32_t time = 0;
  // The text is sent only if it could be built; either failure takes back the registration.
  if (!def.BuildSaveText(&text) || !SendFile(def.name(), 0, text, &time)) {
    DeleteDef(id);
    return false;
  }
  SaveOtherData(def);
  def.Registered(time);
  return true;
}

void CCommuServ::SaveOtherData(const CEveDrivData& def) {
  // A box whose file cannot be sent has shown its message; the others go on.
  for (int n : def.ExtraDataBoxes()) {
    const CBoxItemProp* b = def.Box(n);
    std::uint32_t time = 0;
    SendFile(b->extra_name, 1, b->extra_text, &time);
  }
}

// A box whose data cannot be fetched keeps the extra text it had, and the loop goes on with the
// next.
void CCommuServ::LoadOtherData(CEveDrivData& def, const std::string& server) {
  for (int n : def.ExtraDataBoxes()) {
    std::string text;
    if (FetchFile(def.Box(n)->extra_name, 1, &text, server)) def.SetExtraText(n, std::move(text));
  }
}

bool CCommuServ::RenameDef(const CDefLink& def) {
  Reply r;
  return Simple(18, def.id(), 0, def.name() + std::string(1, '\0'), &r, nullptr);
}

// Requires a stopped definition that is being edited here. The text is built before the rename, so
// when building fails nothing has changed on the server.
bool CCommuServ::SaveDef(CEveDrivData& def) {
  if (def.State() != kStopped || !def.IsEditing()) {
    Show(kCannotSave, MessageKind::Warning);
    return false;
  }
  std::string text;
  if (!def.BuildSaveText(&text)) return false;
  if (def.IsNameChanged()) {
    if (!RenameDef(def)) return false;
    // Recorded as soon as the server has taken the new name, so the rename is not forgotten if
    // sending the text fails.
    def.RenameSent();
  }
  std::uint32_t time = 0;
  if (!SendFile(def.name(), 0, text, &time)) return false;
  SaveOtherData(def);
  def.Stored(time);
  return true;
}

// The request carries the item count in the header's result field, and the name and mode in the
// payload. The local state changes only after the server has accepted, as in StopDef, EditStart
// and EditEnd.
bool CCommuServ::RunDef(CDefLink& def, int mode, bool* gone) {
  if (def.State() != kStopped || def.IsEditing()) {
    Show(kCannotRun, MessageKind::Warning);
    return false;
  }
  Reply r;
  if (!Simple(2, def.id(), std::uint32_t(def.ItemCount()), RunRecord(def.name(), mode), &r, gone)) return false;
  def.RunStarted();
  return true;
}

bool CCommuServ::StopDef(CDefLink& def, bool* gone) {
  if (def.State() != kActive) {
    Show(kCannotStop, MessageKind::Warning);
    return false;
  }
  Reply r;
  if (!Simple(3, def.id(), 0, "", &r, gone)) return false;
  def.RunStopped();
  return true;
}

// Does not insist on kStopped as RunDef does: it refuses a definition edited elsewhere, a new one,
// and one already being edited here.
bool CCommuServ::EditStart(CDefLink& def, bool* gone) {
  if (def.State() == kEditedElsewhere || def.State() == kNew || def.IsEditing()) {
    Show(kCannotEdit, MessageKind::Warning);
    return false;
  }
  Reply r;
  if (!Simple(4, def.id(), 0, "", &r, gone)) return false;
  def.EditTaken();
  return true;
}

bool CCommuServ::EditEnd(CDefLink& def) {
  if (def.State() != kStopped || !def.IsEditing()) {
    Show(kCannotEndEdit, MessageKind::Warning);
    return false;
  }
  Reply r;
  if (!Simple(6, def.id(), std::uint32_t(def.ItemCount()), "", &r, nullptr)) return false;
  def.EditReleased();
  return true;
}

// Takes a bare id because RegisterDef must be able to undo a registration before the definition
// has taken over that id.
bool CCommuServ::DeleteDef(std::uint32_t id) {
  Reply r;
  return Simple(7, id, 0, "", &r, nullptr);
}

// Shows no message of its own; the caller gets the transport's code or else the server's result, 0
// meaning success.
std::uint32_t CCommuServ::EditNotify(std::uint32_t id) {
  Reply r;
  const std::uint32_t rc = Transact(5, id, 0, "", &r);
  return rc != 0 ? rc : r.result;
}

bool CCommuServ::GetBoxStatus(const CDefLink& def, std::vector<common::EvBoxStateRecord>* out, bool* gone) {
  if (def.State() != kActive) {
    Show(kNotRunning, MessageKind::Warning);
    return false;
  }
  Reply r;
  if (!Simple(8, def.id(), 0, "", &r, gone)) return false;
  // Cleared only once the reply is in, so a failed query leaves the caller's earlier records in
  // place.
  out->clear();
  for (std::size_t at = 0; at + sizeof(common::EvBoxStateRecord) <= r.payload.size();
       at += sizeof(common::EvBoxStateRecord)) {
    common::EvBoxStateRecord rec;
    std::memcpy(&rec, r.payload.data() + at, sizeof rec);
    out->push_back(rec);
  }
  return true;
}

// A transport failure gets the general message, a refusal one that fits the request code.
bool CCommuServ::Operate(std::uint32_t code, const CDefLink& def, const std::string& payload) {
  Reply r;
  const std::uint32_t rc = Transact(code, def.id(), 0, payload, &r);
  if (rc != 0) {
    ShowServerError(rc);
    return false;
  }
  if (r.result != 0) {
    ShowOpErrorText(r.result, code);
    return false;
  }
  return true;
}

bool CCommuServ::ForceTransition(CDefLink& def, int line) {
  const CLineItemProp* l = def.Line(line);
  if (def.State() != kActive || !l) {
    Show(kNotRunning, MessageKind::Warning);
    return false;
  }
  std::string rec(12, '\0');
  Put32(rec, 0, std::uint32_t(l->def.from));
  Put32(rec, 4, std::uint32_t(l->def.to));
  Put32(rec, 8, std::uint32_t(line));
  if (!Operate(9, def, rec)) return false;
  def.SetBoxState(l->def.from, kForcedTransition);
  return true;
}

// Only the box number is filled in; the rest of the record stays zero. An unknown box is refused
// with the same message as a definition that is not running.
bool CCommuServ::RunActionNow(CDefLink& def, int box) {
  if (def.State() != kActive || !def.Box(box)) {
    Show(kNotRunning, MessageKind::Warning);
    return false;
  }
  std::string rec(sizeof(common::EvBoxRecord), '\0');
  Put32(rec, 0, std::uint32_t(box));
  if (!Operate(10, def, rec)) return false;
  def.SetBoxState(box, kRunNow);
  return true;
}

bool CCommuServ::ChangeBoxValid(CDefLink& def, int box) {
  const CBoxItemProp* b = def.Box(box);
  if (def.State() != kActive || !b) {
    Show(kNotRunning, MessageKind::Warning);
    return false;
  }
  common::EvBoxRecord rec{};
  rec.BoxID = std::uint32_t(box);
  // Asks for the opposite of what is shown: 0 requests 1, and a nonzero value requests 0.
  rec.Valid = b->shown_valid == 0 ? 1 : 0;
  Reply r;
  if (Transact(11, def.id(), 0, std::string(reinterpret_cast<const char*>(&rec), sizeof rec), &r) != 0) return false;
  if (r.result != 0) {
    ShowOpErrorText(r.result, 11);
    return false;
  }
  // The value shown is taken from the server's answer, not from the request. A reply too short for
  // the record leaves the display as it was and still counts as success.
  if (r.payload.size() >= sizeof(common::EvBoxChangeRecord)) {
    common::EvBoxChangeRecord ch;
    std::memcpy(&ch, r.payload.data(), sizeof ch);
    def.SetShownValid(box, ch.Valid);
  }
  return true;
}

// The header's file id field carries the seconds on the way out and the number of rows on the way
// back. Failures are returned as a code without a message, and then *text and *rows stay
// unchanged.
std::uint32_t CCommuServ::GetLog(std::uint32_t seconds, std::string* text, std::uint32_t* rows) {
  Reply r;
  const std::uint32_t rc = Transact(17, seconds, 0, "", &r);
  if (rc != 0) return rc;
  if (r.result != 0) return r.result;
  *rows = r.file_id;
  *text = r.payload.substr(0, r.payload.find('\0'));
  return 0;
}

bool CCommuServ::GetServInfoList(std::uint32_t code, std::string* text) {
  Reply r;
  if (!Simple(code, 0, 0, "", &r, nullptr)) return false;
  *text = r.payload.substr(0, r.payload.find('\0'));
  return true;
}

// ---- failure texts ----

std::string CCommuServ::ServerErrorText(std::uint32_t code, MessageKind* icon) {
  struct Row {
    std::uint32_t code;
    const char* text;
    bool error;
  };
  // The last column chooses the icon: true shows an error, false a warning.
  static const Row kRows[] = {
      {0x80000000, "サーバの処理に異常が発生しました", true},
      {0x80000001, "イベント定義のアクセスに失敗しました、削除されている可能性があります", true},
      {0x80000002, "サーバのメモリが不足しているため、処理に失敗しました", true},
      {0x80000003, "このイベント定義は破壊されています", true},
      {0x80000010, "アイテムの状態変更に失敗しました", false},
      {0x80000011, "このイベントは動作していません", false},
      {0x80000012, "このアクションはすでに実行中です", false},
      {0x80000030, "最大数登録されているため、登録できません", true},
      {0x80000031, "これ以上、実行することができません", false},
      {0x80000032, "このイベント定義は登録済みです", false},
      {0x80000033, "このイベント定義は登録されていません", true},
      {0x80000034, "このイベント定義はサービス停止後、再起動できませんでした、監視を中止します", true},
      {0x80000035, "すでに実行中です", false},
      {0x80000036, "他クライアントが編集中です", false},
      {0x80000037, "途中からの実行ができませんでした", false},
      {0x80000040, "TAVOサーバとの通信に失敗しました。", false},
      {0x80000041, "使用権限がありません", false},
  };
  for (const Row& r : kRows)
    if (r.code == code) {
      *icon = r.error ? MessageKind::Error : MessageKind::Warning;
      return r.text;
    }
  *icon = MessageKind::Error;
  // Codes outside the table are looked up as communication codes and shown as errors; 0x70000008,
  // for example, gives the text for a lost connection.
  return CommErrorText(code);
}

std::string CCommuServ::CommErrorText(std::uint32_t code) {
  switch (code) {
    case 0x70000001:
    case 0x70000004: return "サーバとの通信に失敗しました";
    case 0x70000002: return "サーバに接続できません、サーバが起動していない可能性があります";
    case 0x70000005: return "通信処理のタイムアウトです、サーバが起動していない可能性があります";
    case 0x70000008: return "通信が切断されました";
    default: return "予期しないエラーが発生しました、サービスのイベントログを参照してください";
  }
}

void CCommuServ::ShowServerError(std::uint32_t code) {
  MessageKind icon;
  const std::string text = ServerErrorText(code, &icon);
  Show(text, icon);
}

void CCommuServ::ShowCommError(std::uint32_t code) { Show(CommErrorText(code), MessageKind::Error); }

// quiet holds back only the message for 0x80000001. A damaged definition and other failures are
// reported even then.
void CCommuServ::ShowServerErrorName(std::uint32_t code, const std::string& name, bool quiet) {
  if (code == 0x80000001) {
    if (!quiet) Show(name + "へのアクセスに失敗しました、削除されている可能性があります", MessageKind::Warning);
    return;
  }
  if (code == 0x80000003) {
    Show(name + "は破壊されています", MessageKind::Error);
    return;
  }
  ShowServerError(code);
}

// 0x80000010 says only that a state change failed, so the request code picks the wording: 9 for a
// forced transition, 10 for running an action now, 11 for changing a box's validity. Other codes
// already have a text of their own.
void CCommuServ::ShowOpErrorText(std::uint32_t code, std::uint32_t request) {
  if (code != 0x80000010) {
    ShowServerError(code);
    return;
  }
  switch (request) {
    case 9: Show("イベントの強制遷移ができませんでした", MessageKind::Warning); break;
    case 10: Show("アクションの即時実行ができませんでした", MessageKind::Warning); break;
    case 11: Show("状態の変更ができませんでした", MessageKind::Warning); break;
    default: ShowCommError(code);
  }
}

}  // namespace evconsole
