// Request reception, the rights check and the request handlers: registry
// requests, the edit lock, file transfer, the log viewer and the lists.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "libs/TAVO/tavo.h"
#include "libs/common/evdef/event_definition.h"
#include "libs/common/evdef/icon_file.h"
#include "libs/tvevsocket/tvevsocket.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/text.h"
#include "services/tvevserver/files.h"
#include "services/tvevserver/message_file.h"
#include "services/tvevserver/server.h"

namespace evsrv {

namespace {

// Copies a fixed-width field up to its first NUL or, when it has none, its full width N, so a
// field filled to the last byte is still read within its bounds.
template <std::size_t N>
std::string Field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}
// Clears the whole field before copying. SaveParents writes records byte for byte, so without the
// fill the tail of a longer earlier value would stay in the log behind a shorter new one.
template <std::size_t N>
void Put(char (&f)[N], const std::string& s) {
  std::memset(f, 0, N);
  platform::CopyCut(f, N, s);
}

// A text payload field: the bytes up to a NUL within width (the receive
// buffer ends in a NUL, so the text is always terminated).
std::string PayloadText(const std::uint8_t* p, std::uint32_t size, std::size_t width) {
  // The smaller of the two limits counts: a 5-byte payload asked for 257 bytes is searched over 5
  // only, and an empty payload gives an empty string.
  std::size_t n = std::min<std::size_t>(size, width);
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

// Copies instead of casting because the offset in the payload need not be aligned for a 32-bit
// read. The value is in the machine's own byte order, and the caller must have made sure that four
// bytes are there.
std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Builds the record sent to clients from a stored one. The zero initialisation matters: fields not
// set here go out as zero, and the cut copies below rely on it for their closing NUL. The user
// passed on is the last editor, not the owner in reg_user that MayChange looks at.
DefRecord ToDef(const ParentRecord& r) {
  DefRecord d{};
  std::memcpy(d.name, r.name, sizeof r.name);
  // Forces an end at 256 bytes, the longest name that NameUsable accepts.
  d.name[256] = '\0';
  d.file_id = r.id;
  d.status = r.state;
  d.time = r.time;
  // One byte less than the target holds, so its last byte stays the NUL from the initialisation.
  std::memcpy(d.edit_user, r.edit_user, sizeof d.edit_user - 1);
  std::memcpy(d.edit_computer, r.edit_computer, sizeof r.edit_computer);
  return d;
}

// Wall-clock seconds, the unit in which the edit lock's keepalive times are stored and compared.
std::int64_t Now() { return std::int64_t(std::time(nullptr)); }

}  // namespace

// Decides which names may be registered. WholeParent applies the same rule when the parent log is
// loaded, so tightening it here would also drop records already stored under names that no longer
// pass.
bool NameUsable(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // These ranges are the lead bytes of two-byte characters in code page 932. The byte after one
    // belongs to the same character, so it is passed over and not judged by itself.
    if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) {
      ++i;
      continue;
    }
    // The semicolon separates the fields of the run parameters that RunByName and Restart build,
    // and those of a definition's lines.
    if (c == ';') return false;
  }
  return true;
}

// A definition file's name "%08x.tvev"; *id its id.
bool DefinitionFileName(const std::string& name, std::uint32_t* id) {
  // Thirteen characters are eight hex digits and the five of ".tvev"; "0000001f.tvev" gives id 31.
  if (name.size() != 13 || name.compare(8, 5, ".tvev") != 0) return false;
  // Only lower-case digits pass, so an id has a single accepted spelling. The check also
  // guarantees that the conversion below gets nothing but hex digits and cannot throw.
  for (int i = 0; i < 8; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  *id = std::uint32_t(std::stoul(name.substr(0, 8), nullptr, 16));
  // Zero stands for "no id" and for a free slot in the tables, so it never names a definition.
  return *id != 0;
}

// Accepts the name of a per-box data file and gives the id of the definition it belongs to:
// "000000012_003.tmp" belongs to definition 12. The fixed shape leaves no place for a path
// separator, which is what lets Target append the name to the definition folder.
bool PlainNameAllowed(const std::string& name, std::uint32_t* id) {
  // "%09u_%03u.tmp": nine digits, an underscore, three digits, ".tmp".
  if (name.size() != 17) return false;
  // Nine decimal digits give at most 999999999, the same upper end as the ids that Register hands
  // out, and fit 32 bits.
  for (int i = 0; i < 9; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  if (name[9] != '_') return false;
  for (int i = 10; i < 13; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  if (name.compare(13, 4, ".tmp") != 0) return false;
  *id = std::uint32_t(std::stoul(name.substr(0, 9)));
  return *id != 0;
}

// Reads the major version from a definition's text, which starts at index 10: "7.1" there gives 7.
// Text too short to hold one, or with nothing before the first stop character, gives -1. Store and
// Fetch refuse only a version greater than the server's, so -1 is not taken as too new.
int VersionNumber(const std::string& text) {
  if (text.size() <= 10) return -1;
  std::string v;
  // Seven characters at most are collected, so the number always fits an int.
  for (std::size_t i = 10; i < text.size() && v.size() < 7; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0' || c == '.') break;
    v += c;
  }
  if (v.empty()) return -1;
  return std::atoi(v.c_str());
}

// Brings a version 6 text to version 7 by changing the version digit and adding one property line
// to each "A00" record. Store calls it only after VersionNumber has returned 6; it does not check
// the version itself.
std::string ConvertVersion6(const std::string& text) {
  std::string in = text;
  if (in.size() > 10) in[10] = '7';
  std::string out;
  out.reserve(in.size() + 64);
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    // A NUL or 0x1A ends the records. It and whatever follows are copied unchanged, and no box is
    // looked for behind it.
    if (c == '\0' || c == 0x1A) {
      out.append(in, i, std::string::npos);
      return out;
    }
    // An action box of the old numbering: a line beginning "A00", also
    // right after the record before it.
    if (i > 0 && in[i - 1] == '\n' && in.compare(i, 3, "A00") == 0) {
      // The record's header and its first 23 property lines (24 lines in
      // all) are copied, then its new property ";0" follows them.
      std::size_t j = i;
      int lines = 0;
      // Moves j line by line to just past the 24th line break, so that i to j spans the part of
      // the record that is copied as it stands.
      while (lines < 24) {
        std::size_t e = in.find('\n', j);
        // The length 2 is given because the set begins with a NUL; built from the literal alone,
        // the string would be empty and neither end mark would be found.
        std::size_t z = in.find_first_of(std::string("\0\x1a", 2), j);
        // A missing line break, or an end mark before it, means the record has fewer than 24
        // lines. What was gathered in out is then dropped, so one short record leaves the whole
        // text without any added line.
        if (e == std::string::npos || (z != std::string::npos && z < e)) {
          std::string kept = in;  // the record ends early: stored as received
          return kept;
        }
        j = e + 1;
        ++lines;
      }
      out.append(in, i, j - i);
      out += ";0\n";
      // Goes on right behind the copied lines. The byte before j is a line break, so a record
      // "A00" starting exactly there is recognised as well.
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// ---- transport wrappers -----------------------------------------------------------

std::uint32_t Server::Send(std::uint32_t conn, const void* data, std::uint32_t size) {
  // Refusing here lets every handler end soon after a stop without testing the flag itself. The
  // same holds for Recv below.
  if (stopping_) {
    Trace("[SockSend]:サービス停止中\r\n");
    return kErrCut;
  }
  return tvevsocket::TavoEvtSockSend(conn, data, size);
}

std::uint32_t Server::Recv(std::uint32_t conn, void* data, std::uint32_t size, std::uint32_t* got) {
  if (stopping_) {
    Trace("[SockRecv]:サービス停止中\r\n");
    *got = 0;
    // This code tells a stop apart from a broken connection: ServeConnection sends no error reply
    // when it sees it.
    return kErrCut;
  }
  return tvevsocket::TavoEvtSockRecv(conn, data, size, got);
}

namespace {
// Receives exactly size bytes; false on failure or close.
// trace_held: a request's receive, traced after each receive with the bytes
// of the request held so far (`base` plus what this call took).
bool RecvAll(Server& s, std::uint32_t conn, void* data, std::uint32_t size, std::uint32_t* rc, bool trace_held = false,
             std::uint32_t base = 0) {
  // A receive may bring fewer bytes than asked, so the loop asks for the rest until size is
  // reached. With a size of 0 it succeeds at once.
  std::uint32_t have = 0;
  *rc = 0;
  while (have < size) {
    std::uint32_t got = 0;
    *rc = s.Recv(conn, static_cast<std::uint8_t*>(data) + have, size - have, &got);
    // A client that closed early gives got 0 with *rc still 0, so callers must go by the return
    // value and not by *rc alone.
    if (*rc != 0 || got == 0) return false;
    have += got;
    if (trace_held) s.Trace("[RecvThread]:実際の受信サイズ = %u\r\n", base + have);
  }
  return true;
}
}  // namespace

// Sends one message: a 4-byte count, the header, the payload. The header's length field is the
// caller's choice and does not always match the payload; Store and Fetch pass 0 there while
// sending data.
void Server::SendReply(std::uint32_t conn, std::uint32_t code, std::uint32_t file_id, std::uint32_t result,
                       const void* payload, std::uint32_t payload_size, std::uint32_t length) {
  // Handle 0 means that nobody is waiting for an answer, as after Register has closed the socket
  // itself.
  if (conn == 0) return;
  std::string buf(4 + kHeaderSize + payload_size, '\0');
  // The count leaves out its own four bytes: a 20-byte payload is announced as kHeaderSize + 20
  // while four bytes more are sent.
  std::uint32_t n = kHeaderSize + payload_size;
  std::memcpy(buf.data(), &n, 4);
  MsgHeader h{};
  h.code = code;
  h.length = length;
  h.file_id = file_id;
  h.result = result;
  std::memcpy(buf.data() + 4, &h, sizeof h);
  if (payload_size) std::memcpy(buf.data() + 4 + kHeaderSize, payload, payload_size);
  (void)Send(conn, buf.data(), std::uint32_t(buf.size()));
}

// An error is a message whose header code is 0, with the error number in the result field.
void Server::SendError(std::uint32_t conn, std::uint32_t file_id, std::uint32_t code) {
  SendReply(conn, 0, file_id, code);
}

// ---- listen and receive ---------------------------------------------------------------

void Server::ListenThread() {
  ++threads_;
  // Counts failed accepts since the last good one. Only the first of a row is written as an event,
  // so a lasting failure does not flood the event log; the trace gets each one.
  int failures = 0;
  for (;;) {
    if (stopping_) {
      tvevsocket::TavoEvtSockClose(listener_);
      Trace("[ListenThread]:ソケットを終了します。\r\n");
      break;
    }
    std::uint32_t conn = 0;
    // The accept waits for a client at most 100 ms, so that the stop is
    // seen as soon as before, while a client that comes is taken at once
    // rather than after a pause (the console opens a connection a request).
    std::uint32_t rc = tvevsocket::TavoEvtSockAccept(listener_, &conn, 100);
    if (rc != 0) {
      // The listener failed: report it and listen anew on the same port
      // instead of staying deaf.
      Trace("[ListenThread]:ａｃｃｅｐｔに失敗しました。\r\n");
      if (failures++ == 0) ReportEvent(1, 0xE0001A3A, {kDisplayName, std::to_string(rc)});
      // Read before the old listener is closed and its handle cleared, so that the new one can be
      // opened on the same port.
      std::uint16_t port = Port();
      tvevsocket::TavoEvtSockClose(listener_);
      listener_ = 0;
      // Fifty tries 200 ms apart, about ten seconds. The loop also ends as soon as the stop is
      // seen.
      for (int i = 0; i < 50 && !stopping_ && listener_ == 0; ++i) {
        if (tvevsocket::TavoEvtSockListenPort(&listener_, port) != 0) {
          listener_ = 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
      if (listener_ == 0) {
        if (stopping_) break;
        continue;
      }
      continue;
    }
    // A good accept ends the row of failures, so the next trouble is reported again.
    failures = 0;
    // Success without a connection is the 100 ms wait running out; the loop goes back to look at
    // the stop flag.
    if (conn == 0) continue;
    Trace("[ListenThread]:ａｃｃｅｐｔ = %u\r\n", conn);
    StartConnection(conn);
  }
  --threads_;
  // Set last, when this thread no longer touches the listener or starts connections.
  listen_ended_.Set();
}

// Gives the largest payload a request code may announce. The codes listed carry a name or a
// record; the text of a stored definition is not counted here, as Store receives it as a second
// block with a limit of its own. A new request that carries a record has to be added, or
// ServeConnection holds it to the plain limit.
std::uint32_t MaxPayload(std::uint32_t code) {
  switch (code) {
    case 1:
    case 2:
    case 9:
    case 10:
    case 11:
    case 15:
    case 16:
    case 18:
    case 50:
    case 51:
    case 102: return kMaxRecordPayload;
    default: return kMaxPlainPayload;
  }
}

void Server::StartConnection(std::uint32_t conn) {
  std::lock_guard l(connections_m_);
  // Ended threads are joined here, so the list never grows past the gate
  // (and the edit watchdogs, at most one per lock).
  connections_.remove_if([](const ConnectionThread& t) { return t.done->load(); });
  // The callback shuts the socket down, which wakes a thread blocked in a receive. JoinConnections
  // relies on that to end connections whose client stays silent.
  platform::ConnectionGate::Place place = gate_.Admit([conn] { tvevsocket::TavoEvtSockShutdown(conn); });
  if (!place) {
    Trace("[ListenThread]:接続数が上限です\r\n");
    tvevsocket::TavoEvtSockClose(conn);
    return;
  }
  // Shared between the list entry and the thread. The thread sets it as its last act, so the next
  // call's clean-up joins only threads that are about to end and does not hold up the listener.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    connections_.push_back(ConnectionThread{done, {}});
    // The entry is put into the list first and the thread is started into it. The gate's place
    // moves into the thread, which keeps it until ServeConnection gives it back.
    connections_.back().thread = std::jthread([this, conn, done, place = std::move(place)]() mutable {
      ServeConnection(conn, place);
      done->store(true);
    });
  } catch (...) {
    connections_.pop_back();
    Trace("[ListenThread]:スレッド生成エラー\r\n");
    tvevsocket::TavoEvtSockClose(conn);
  }
}

// Ends and joins the connection threads. It must follow the end of ListenThread, since a
// connection added after the swap is not waited for here. It sets no edit signal itself: a
// watchdog whose signal nobody sets is joined only when its wait of edit_timeout_s runs out.
void Server::JoinConnections() {
  gate_.InterruptAll();
  std::list<ConnectionThread> all;
  {
    // The list is taken out under the lock and joined outside it, so the lock is not held for as
    // long as the slowest thread needs.
    std::lock_guard l(connections_m_);
    all.swap(connections_);
  }
  all.clear();  // each ends at its interrupted socket or its woken watchdog
}

// Carries one connection from its first byte to its close: the peer's user, the byte count, the
// header, the payload, one request, then the wait for the client's close. Each early return has to
// close the socket and take back the thread count, as neither is undone by a destructor here.
void Server::ServeConnection(std::uint32_t conn, platform::ConnectionGate::Place& place) {
  ++threads_;
  Trace("[RecvThread]:ソケット(ID:%u)\r\n", conn);
  Conn c;
  c.handle = conn;
  auto close = [&] {
    place.Release();
    Trace("[RecvThread]:ソケット(ID:%u)をクローズします。\r\n", conn);
    tvevsocket::TavoEvtSockClose(conn);
  };
  // The user comes from the connection itself, not from what the client writes in its header. The
  // ownership and administrator checks of the handlers rest on this name, so without it nothing is
  // served.
  if (tvevsocket::TavoEvtSockPeerUser(conn, &c.peer_user) != 0) {
    close();
    --threads_;
    return;
  }
  {
    // The service account: root, and the account hostd runs as when set.
    const char* account = std::getenv("TAVO_HOSTD_USER");
    c.peer_service = platform::EqualsNoCase(c.peer_user, "root") ||
                     (account != nullptr && *account != '\0' && platform::EqualsNoCase(c.peer_user, account));
  }
  // The second step at the gate: the connection was admitted before its user was known, and only
  // now can it be counted against that user's limit. A refused one is closed without a reply.
  if (!place.Identify(c.peer_user, c.peer_service)) {
    Trace("[RecvThread]:%s の接続数が上限です\r\n", c.peer_user.c_str());
    close();
    --threads_;
    return;
  }
  std::uint32_t n = 0, rc = 0;
  if (!RecvAll(*this, conn, &n, 4, &rc) || n == 0) {
    Trace("[RecvThread]:受信サイズが0です\r\n");
    // During a stop no reply is tried, as Send would refuse it too.
    if (rc != kErrCut) SendError(conn, 0, kErrMemory);
    close();
    --threads_;
    return;
  }
  Trace("[RecvThread]:受信サイズ = %u\r\n", n);
  // The header first, then a payload no longer than the request's kind
  // carries: nothing is allocated for what a peer merely announces.
  MsgHeader h{};
  // Has to come before the subtraction of the header size below; these are unsigned numbers, and a
  // smaller n would wrap to a huge payload size.
  if (n < kHeaderSize) {
    Trace("[RecvThread]:受信サイズが不正です\r\n");
    SendError(conn, 0, kErrMemory);
    close();
    --threads_;
    return;
  }
  if (!RecvAll(*this, conn, &h, kHeaderSize, &rc, true)) {
    Trace("[RecvThread]:通信エラー = %08x\r\n", rc);
    close();
    --threads_;
    return;
  }
  // The limit depends on the request code, which is why the header is received alone before the
  // payload's buffer is allocated.
  if (n - kHeaderSize > MaxPayload(h.code)) {
    Trace("[RecvThread]:受信サイズが不正です (%u: %u)\r\n", h.code, n);
    SendError(conn, 0, kErrMemory);
    close();
    --threads_;
    return;
  }
  // The extra zero byte is the NUL that PayloadText counts on. It also keeps the pointer valid for
  // a request without payload.
  std::vector<std::uint8_t> buf(std::size_t(n - kHeaderSize) + 1, 0);
  if (n > kHeaderSize && !RecvAll(*this, conn, buf.data(), n - kHeaderSize, &rc, true, kHeaderSize)) {
    Trace("[RecvThread]:通信エラー = %08x\r\n", rc);
    close();
    --threads_;
    return;
  }
  Trace("[RecvThread]:受信完了\r\n");
  Trace("[RecvThread]:Length = %u, データID = %u\r\n", h.length, h.code);
  bool watchdog = false;
  std::uint32_t watch_id = 0;
  Dispatch(h, buf.data(), n - kHeaderSize, c, &watchdog, &watch_id);
  buf.clear();
  if (c.handle != 0) {
    // Waits for the client to close its side, or to send something more, before closing here, so
    // that a reply still under way is not cut off.
    char tail[4];
    std::uint32_t got = 0;
    (void)Recv(conn, tail, 4, &got);
    close();
  } else {
    place.Release();
  }
  // The edit watchdog runs on this same thread, but only after the socket and the gate's place
  // have been given back. An edit that lasts for hours therefore takes up no connection.
  if (watchdog && !stopping_) EditCheck(watch_id);
  --threads_;
}

// ---- rights ------------------------------------------------------------------------------

bool Server::IsAdministrator(const Conn& conn) {
  // Two ways lead to administrator: being the service account, or membership of the group tavoadm.
  return conn.peer_service || platform::IsUserInGroup(conn.peer_user, "tavoadm");
}

// Has two outcomes to tell apart: the return value says whether the check could be made at all,
// *permitted what it found. A refusal returns 0 with *permitted false, so callers must test both.
std::uint32_t Server::CheckRights(const MsgHeader& h, const Conn& conn, std::uint32_t mask, bool* permitted) {
  *permitted = false;
  std::string user = Field(h.user);
  // The requester is the user the connection proved; a header naming
  // someone else counts only for the service account.
  if (!conn.peer_service || user.empty()) {
    // A header naming another user than the connection's is refused, not quietly replaced; an
    // empty name simply means the connection's user.
    if (!user.empty() && !platform::EqualsNoCase(user, conn.peer_user)) {
      Trace("[EM_SecurityCheck]:ユーザ名が接続のユーザと違います %s %s\r\n", user.c_str(), conn.peer_user.c_str());
      return 0;
    }
    user = conn.peer_user;
  }
  if (stopping_) return 0;
  Trace("[EM_SecurityCheck]:サーバ名 = %s, ユーザ名 = %s\r\n", Field(h.server).c_str(), user.c_str());
  // Rights always come from this server's own rights store, whatever the
  // header names.
  Trace("[EM_SecurityCheck]:スーパーモード\r\n");
  // The service account asking for itself needs no entry in the rights store. When it names
  // another user, that user's rights are looked up below.
  if (conn.peer_service && platform::EqualsNoCase(user, conn.peer_user)) {
    *permitted = true;
    return 0;
  }
  std::uint32_t rc;
  // When a rights function is set it takes the place of the rights store, with no retries.
  if (rights_) {
    rc = rights_(user, mask, permitted);
  } else {
    // Stays the result when all seven tries find the store busy or when the store answers
    // 0x60000002: the check then counts as failed, not as a refusal.
    rc = kErrCheck;
    for (int attempt = 0; attempt < 7; ++attempt) {
      TAVO_LONG flag = 0;
      std::uint32_t r = TavoCheckUser2("", "", user.c_str(), mask, &flag);
      // The codes treated as busy. Seven tries with a second between them make a request wait
      // about six seconds at most, not counting the calls themselves.
      if (r == 0x60000013 || r == 170 || r == 1723) {
        Trace("[EM_SecurityCheck]:セキュリティチェックビジーリトライ\r\n");
        if (attempt < 6) std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      if (r == 0x60000002) break;
      // Any other answer counts as a finished check, but the right is given only for result 0 with
      // the flag set, so an unexpected code ends in a refusal.
      rc = 0;
      *permitted = r == 0 && flag != 0;
      break;
    }
  }
  if (rc == 0)
    Trace(*permitted ? "[EM_SecurityCheck]:このユーザに権限はある\r\n"
                     : "[EM_SecurityCheck]:このユーザに権限はない\r\n");
  return rc;
}

// ---- edit lock --------------------------------------------------------------------

struct Server::Handlers {
  // The handlers work on references to a single request. The object lives on the stack of Dispatch
  // and the payload in ServeConnection, so nothing in here may be kept for later or given to
  // another thread.
  Server& s;
  const MsgHeader& h;
  const std::uint8_t* p;
  // Payload bytes without the closing NUL. Handlers must compare it with the record size before
  // they read at a fixed offset.
  std::uint32_t size;
  // Not const, since Register clears the handle once it has closed the socket.
  Conn& c;

  // Read anew at each use, so that after Register has cleared the handle the replies turn into
  // no-ops.
  std::uint32_t conn() const { return c.handle; }
  // The name for audit lines and ownership. After CheckRights has passed, an ordinary client's
  // header can only name the client itself; with the service account it may be the user on whose
  // behalf the request is made.
  std::string user() const {
    std::string u = Field(h.user);
    return u.empty() ? c.peer_user : u;
  }
  void Error(std::uint32_t code, std::uint32_t id) { s.SendError(conn(), id, code); }
  void Reply(std::uint32_t code, std::uint32_t id) { s.SendReply(conn(), code, id, 0); }

  // A definition belongs to the user who last stored it (at first the one
  // who registered it): its actions run as that user, so only that user or
  // an administrator may store over it, run, stop, edit, rename or delete
  // it. Anyone with the read right may still look at it.
  bool MayChange(const ParentRecord& r) {
    // The checks go by the connection's user, not by user(): the service account passes here as an
    // administrator even when its header names somebody else.
    if (s.IsAdministrator(c)) return true;
    if (platform::EqualsNoCase(Field(r.reg_user), c.peer_user)) return true;
    s.Trace("[SelectFunctionCall]:%s の定義ファイル(ID=%u)は %s のものです\r\n", c.peer_user.c_str(), r.id,
            Field(r.reg_user).c_str());
    return false;
  }

  // A definition being edited by another user is closed to changes; its
  // editor and administrators may go on.
  bool LockedForOthers(const ParentRecord& r) {
    // Only the edit state closes a definition; a running one passes here and has to be tested by
    // the caller where that matters.
    if (r.state != kEdit) return false;
    if (s.IsAdministrator(c)) return false;
    return !platform::EqualsNoCase(Field(r.edit_user), c.peer_user);
  }

  // Takes the edit lock in two places, a slot in the edit table and the state in the parent log.
  // The caller then has to run EditCheck for the id, as it is what ends a lock whose client has
  // gone silent.
  std::uint32_t FileEdit(std::uint32_t id, const std::string& computer, const std::string& user) {
    ParentRecord r{};
    std::uint32_t rc = s.GetFileLogData(id, &r);
    if (rc != 0) {
      s.Trace("[FileEdit]:定義ファイルログ情報取得失敗\r\n");
      return rc;
    }
    if (r.state != kNoActive) {
      s.Trace("[FileEdit]:このファイルは非アクティブでない\r\n");
      return kErrEditing;
    }
    // A lock is taken only when the table has room for it, so that every
    // edit state has a watchdog that can end it.
    {
      std::lock_guard l(s.edit_m_);
      EditSlot* slot = nullptr;
      for (auto& e : s.edits_)
        if (e.id == 0) {
          slot = &e;
          break;
        }
      if (slot == nullptr) {
        s.Trace("[FileEdit]:編集テーブルが一杯です\r\n");
        return kErrEditing;
      }
      slot->id = id;
      slot->keepalive = Now();
      slot->user = user;
      // Each lock gets a signal of its own, so that ending this lock does not wake a watchdog left
      // from an earlier one. Being shared, it outlives the slot.
      slot->end = std::make_shared<Signal>();
    }
    s.Trace("[FileEdit]:ParrentLogReWrite EDIT\r\n");
    // The table's lock has been released by now, so the file is rewritten without holding up
    // keepalives of other locks.
    rc = s.ParentRewrite(id, [&](ParentRecord& x) {
      x.state = kEdit;
      Put(x.edit_computer, computer);
      Put(x.edit_user, user);
    });
    // When the log cannot be written the slot is given back; otherwise it would stay taken
    // although no edit began and no watchdog would free it.
    if (rc != 0) {
      std::lock_guard l(s.edit_m_);
      for (auto& e : s.edits_)
        if (e.id == id) e = EditSlot{};
    }
    return rc;
  }

  // Ends an edit: the slot is freed, the record goes back to inactive, and only then is the
  // watchdog woken. It also works without a slot, for instance when the watchdog has already
  // dropped the lock; the record is then still brought up to date.
  void FileEditEnd(std::uint32_t id, std::uint32_t items) {
    s.Trace("[SelectFunctionCall]:Item = %u\r\n", items);
    std::shared_ptr<Signal> end;
    {
      std::lock_guard l(s.edit_m_);
      for (auto& e : s.edits_)
        if (e.id == id) {
          // The reference kept here lets the signal be set after its slot has been cleared.
          end = e.end;
          e = EditSlot{};
        }
    }
    ParentRecord r{};
    std::uint32_t size = 0, time = 0;
    if (s.GetFileLogData(id, &r) != 0) {
      s.Trace("[FileEditEnd]:定義ファイルの情報取得に失敗\r\n");
    } else {
      bool have = FileInfo(s.DefinitionPath(id), &size, &time);
      // The saved box states describe the old content. They are deleted only if the file's size or
      // time differs from the record, so opening and closing a definition without a change keeps
      // them.
      if (end && have && (size != r.size || time != r.time)) {
        s.Trace("[FileEditEnd]:データログ削除\r\n");
        s.EntryDelete(id);
      }
      if (!end) s.Trace("[FileEditEnd]:編集中ファイルがない\r\n");
      s.Trace(end ? "[FileEditEnd]:ParrentLogReWrite 非アクティブ\r\n"
                  : "[FileEditEnd]:ParrentLogReWrite 非アクティブ1\r\n");
      s.ParentRewrite(id, [&](ParentRecord& x) {
        // Only an edit state is turned back; a definition that has left it in the meantime keeps
        // its state.
        if (x.state == kEdit) x.state = kNoActive;
        x.items = items;
        if (have) {
          x.size = size;
          x.time = time;
        }
      });
    }
    if (end) {
      // Comes last, when the record is already inactive: a woken EditCheck returns at once and
      // does not touch the record.
      end->Set();
      s.Trace("[FileEditEnd]:編集中から非アクティブに変更\r\n");
    }
  }

  // ---- handlers
  void Register(bool* watchdog, std::uint32_t* watch_id) {
    std::string name = PayloadText(p, size, 257);
    std::uint32_t count = 0;
    s.EntryCount(&count);
    // The same 256 at which List cuts its reply.
    if (count >= 256) {
      s.Trace("[SelectFunctionCall]:イベント定義は最大まで登録されています。\r\n");
      Error(kErrFull, h.file_id);
      s.ReportEvent(1, 0xE0001A37, {kDisplayName, "256"});
      return;
    }
    // PayloadText has cut the name to 257 bytes, so a longer one is refused here. A name that
    // fills exactly 257 bytes without a NUL is caught by NameUsable below.
    if (size > 257 && strnlen(reinterpret_cast<const char*>(p), size) > 256) {
      Error(kErrName, 0);
      return;
    }
    std::uint32_t found = 0;
    // Only the answer 2 means that the name is taken, compared without regard to case. An empty
    // name is answered with 1, goes on, and is turned away by NameUsable.
    if (s.EntryCheck(name, &found) == 2) {
      s.Trace("[SelectFunctionCall]:このイベント定義はすでに登録されています。\r\n");
      Error(kErrDuplicate, h.file_id);
      s.ReportEvent(1, 0xE0001A38, {kDisplayName, name});
      return;
    }
    if (!NameUsable(name)) {
      s.Trace("[SelectFunctionCall]:使用できない文字列を使用しました\r\n");
      Error(kErrName, h.file_id);
      return;
    }
    std::uint32_t id;
    {
      std::lock_guard l(s.id_m_);
      id = s.settings().next_id;
      // Each hit starts the scan over, because the next number may sit in a slot already passed.
      // With next_id 5 and the slots 6, 5, the first pass moves to 6 at the second slot, the
      // second pass moves to 7, and the third finds it free. After 999999999 comes 1, so 0 is
      // never handed out.
      for (bool again = true; again;) {
        again = false;
        for (std::uint32_t slot : s.id_table_)
          if (slot == id) {
            id = id >= 999999999 ? 1 : id + 1;
            again = true;
            break;
          }
      }
      // The number is reserved in the table before the record is written, all under id_m_, so two
      // registrations cannot get the same one.
      for (auto& slot : s.id_table_)
        if (slot == 0) {
          slot = id;
          break;
        }
      s.Trace("[SelectFunctionCall]:FileID = %u\r\n", id);
      ParentRecord r{};
      Put(r.name, name);
      Put(r.reg_computer, Field(h.computer));
      Put(r.reg_user, user());
      Put(r.edit_computer, Field(h.computer));
      Put(r.edit_user, user());
      r.id = id;
      r.state = kNoActive;
      // On failure the slot is freed and next_id stays as it was, so the same number can be tried
      // again.
      if (s.ParentAppend(r) != 0) {
        for (auto& slot : s.id_table_)
          if (slot == id) slot = 0;
        Error(kErrFile, h.file_id);
        return;
      }
      // Moves on only after the record is stored. Numbers of deleted definitions are thus not
      // handed out again until the count wraps round.
      s.settings_.next_id = id >= 999999999 ? 1 : id + 1;
      s.WriteNextId();
    }
    s.Audit(user(), name, "定義ファイル登録", "");
    // A new definition starts out locked for the user who registered it. If the lock cannot be
    // taken the registration still stands, and EditCheck finds no slot and ends.
    FileEdit(id, Field(h.computer), user());
    Reply(101, id);
    // The wait for the client's close and the close itself are done here; the cleared handle tells
    // ServeConnection to skip both and go on to the watchdog.
    char tail[4];
    std::uint32_t got = 0;
    (void)s.Recv(conn(), tail, 4, &got);
    s.Trace("[SelectFunctionCall]:ソケット(ID:%u)をクローズします。\r\n", conn());
    tvevsocket::TavoEvtSockClose(conn());
    c.handle = 0;
    *watchdog = true;
    *watch_id = id;
  }

  // Serves both run requests. The console's form (code 2) finds the definition by name and takes
  // the item count from the header; the command form (code 50) may also name it by id and takes
  // the count from the record.
  void RunByName(bool command) {
    if (size < kRunRecordSize) {
      Error(kErrNoDef, h.file_id);
      return;
    }
    std::string name = PayloadText(p, size, 260);
    // The record is a name of 260 bytes, then the by-id flag at 260 and the resume flag at 264;
    // the size check above covers both reads.
    std::uint32_t by_id = U32(p + 260), resume = U32(p + 264);
    if (s.running_ >= s.settings().maxlog) {
      s.Trace("[SelectFunctionCall]:これ以上起動できない。\r\n");
      Error(kErrMaxRun, h.file_id);
      return;
    }
    std::uint32_t id = 0;
    ParentRecord r{};
    // By id the header's file_id is used as it comes; GetFileLogData below then decides whether it
    // is registered, and it rejects id 0.
    if (command && by_id) {
      id = h.file_id;
    } else if (s.EntryCheck(name, &id) != 2 || id == 0) {
      s.Trace("[SelectFunctionCall]:このイベント定義は登録されていません。\r\n");
      Error(kErrNoDef, h.file_id);
      return;
    }
    std::uint32_t rc = s.GetFileLogData(id, &r);
    if (rc != 0) {
      if (rc == kErrNoDef) s.Trace("[SelectFunctionCall]:このイベント定義は登録されていません。\r\n");
      Error(rc, h.file_id);
      return;
    }
    if (!MayChange(r)) {
      Error(kErrRight, h.file_id);
      return;
    }
    if (r.state == kActiveRun) {
      Error(kErrRunning, h.file_id);
      return;
    }
    // A definition under an edit lock is never run, by either form.
    if (r.state == kEdit) {
      Error(kErrEditing, h.file_id);
      return;
    }
    // Only a warning in the event log: the run is started all the same.
    if (s.threads_ > 1280) {
      s.Trace("[SelectFunctionCall]:これ以上の登録は危険。\r\n");
      s.ReportEvent(2, 0xA00019C9, {kDisplayName});
    }
    std::uint32_t items = command ? r.items : h.result;
    std::string def_name = command ? Field(r.name) : name;
    char params[400];
    // The fields are items;id;mode;socket;name, so "12;5;1;8;backup" resumes definition 5 with 12
    // items and answers on socket 8. The mode is 0 from the start, 1 resumed, 2 restarted (see
    // Restart). With a name of at most 260 bytes and numbers of at most ten digits, 400 bytes are
    // enough.
    std::snprintf(params, sizeof params, "%u;%u;%d;%u;%s", items, id, resume ? 1 : 0, conn(), def_name.c_str());
    // Shared with the run, since this thread waits 30 seconds at most and may be gone when the run
    // sets it.
    auto replied = std::make_shared<Signal>();
    if (s.StartRun(params, replied) != 0) {
      s.Trace("[SelectFunctionCall]:スレッド生成に失敗しました。\r\n");
      Error(kErrNoThread, h.file_id);
      s.ReportEvent(1, 0xE0001A35, {kDisplayName});
      return;
    }
    const char* action = command ? (resume ? "定義ファイル途中から実行(ｺﾏﾝﾄﾞ)" : "定義ファイル実行(ｺﾏﾝﾄﾞ)")
                                 : (resume ? "定義ファイル途中から実行" : "定義ファイル実行");
    s.Audit(user(), def_name, action, "");
    // The run answers on this connection; the receive thread closes it
    // once the client has read the reply and closed its side.
    replied->Wait(30000);
  }

  void Restart() {
    // Only the owner restarts a definition, and only one that is not
    // running or being edited; the name is the registered one. No reply
    // in any case.
    ParentRecord r{};
    if (s.GetFileLogData(h.file_id, &r) != 0 || !MayChange(r)) return;
    if (r.state == kActiveRun || r.state == kEdit) {
      s.Trace("[SelectFunctionCall]:定義ファイル(ID=%u)は再実行できない状態です\r\n", h.file_id);
      return;
    }
    std::string name = Field(r.name);
    char params[400];
    // Mode 2 marks a restart, and socket 0 with no signal says that nobody waits for an answer.
    std::snprintf(params, sizeof params, "%u;%u;2;0;%s", h.result, h.file_id, name.c_str());
    if (s.StartRun(params, nullptr) != 0) {
      s.Trace("[SelectFunctionCall]:スレッド生成に失敗しました。\r\n");
      s.ReportEvent(1, 0xE0001A35, {kDisplayName});
    }
  }

  void Stop(bool command) {
    std::uint32_t id = h.file_id;
    if (command) {
      if (size < kRunRecordSize) {
        Error(kErrNoDef, h.file_id);
        return;
      }
      // The command form stops by name unless the flag at offset 260 is set; then the header's id
      // counts, as in the plain form.
      if (U32(p + 260) == 0) {
        std::string name = PayloadText(p, size, 260);
        if (s.EntryCheck(name, &id) != 2) {
          s.Trace("[SelectFunctionCall]:このイベント定義は登録されていません。\r\n");
          Error(kErrNoDef, h.file_id);
          return;
        }
      }
    }
    ParentRecord r{};
    // The steps are chained through rc: the first failure sticks, the later steps are skipped, and
    // one place answers it.
    std::uint32_t rc = s.GetFileLogData(id, &r);
    if (rc == 0 && !MayChange(r)) rc = kErrRight;
    if (rc == 0) rc = s.ChangeToNoActive(id);
    if (rc != 0) {
      Error(rc, h.file_id);
      return;
    }
    Reply(103, h.file_id);
    s.Audit(user(), Field(r.name), command ? "定義ファイル停止(ｺﾏﾝﾄﾞ)" : "定義ファイル停止", "");
  }

  // Removes the definition first and clears what refers to it afterwards, so a failed removal
  // leaves the id slot and the edit lock as they were.
  void Delete() {
    ParentRecord r{};
    std::uint32_t rc = s.GetFileLogData(h.file_id, &r);
    if (rc == 0 && !MayChange(r)) rc = kErrRight;
    if (rc == 0 && LockedForOthers(r)) rc = kErrEditing;
    if (rc == 0) rc = s.EntryFileDelete(h.file_id);
    if (rc != 0) {
      Error(rc, h.file_id);
      return;
    }
    {
      // The id becomes free only after the removal, so a registration running at the same time
      // cannot be given a number whose files still exist.
      std::lock_guard l(s.id_m_);
      for (auto& slot : s.id_table_)
        if (slot == h.file_id) slot = 0;
    }
    Reply(107, 0);
    s.Audit(user(), Field(r.name), "定義ファイル削除", "");
    std::lock_guard l(s.edit_m_);
    for (auto& e : s.edits_)
      if (e.id == h.file_id) {
        // Wakes the watchdog of a lock on the deleted definition; otherwise its thread would sit
        // out the whole timeout.
        if (e.end) e.end->Set();
        e = EditSlot{};
      }
  }

  void List() {
    std::vector<ParentRecord> v;
    if (s.ReadParents(&v) != 0) {
      Error(kErrFile, 0);
      return;
    }
    if (v.size() > 256) v.resize(256);
    std::vector<DefRecord> d;
    d.reserve(v.size());
    for (const auto& r : v) d.push_back(ToDef(r));
    std::uint32_t bytes = std::uint32_t(d.size() * sizeof(DefRecord));
    // The number of records travels in the header's file_id field. An empty log gives a normal
    // reply with count 0.
    s.SendReply(conn(), 113, std::uint32_t(d.size()), 0, d.data(), bytes, bytes);
  }

  void One() {
    ParentRecord r{};
    std::uint32_t rc = s.GetFileLogData(h.file_id, &r);
    if (rc != 0) {
      Error(rc, h.file_id);
      return;
    }
    DefRecord d = ToDef(r);
    s.SendReply(conn(), 114, h.file_id, 0, &d, sizeof d, sizeof d);
  }

  void Rename() {
    std::string name = PayloadText(p, size, 257);
    ParentRecord r{};
    std::uint32_t rc = s.GetFileLogData(h.file_id, &r);
    if (rc != 0) {
      Error(rc, h.file_id);
      return;
    }
    // An unchanged name is answered as done before the rights are looked at, since nothing is
    // written.
    if (Field(r.name) == name) {
      s.Trace("[SelectFunctionCall]:登録ファイルの名前はかわっていない。\r\n");
      Reply(118, h.file_id);
      return;
    }
    if (!MayChange(r)) {
      Error(kErrRight, h.file_id);
      return;
    }
    if (LockedForOthers(r)) {
      Error(kErrEditing, h.file_id);
      return;
    }
    std::uint32_t other = 0;
    if (s.EntryCheck(name, &other) == 2) {
      s.Trace("[SelectFunctionCall]:このイベント定義はすでに登録されています。\r\n");
      // The reply carries the id of the definition that already has the name, not the one being
      // renamed.
      Error(kErrDuplicate, other);
      return;
    }
    if (!NameUsable(name)) {
      s.Trace("[SelectFunctionCall]:使用できない文字列を使用しました\r\n");
      Error(kErrName, 0);
      return;
    }
    // Only the name in the record changes. The definition's file is named by its id, so nothing on
    // disk has to move.
    if (s.ParentRewrite(h.file_id, [&](ParentRecord& x) { Put(x.name, name); }) != 0) {
      s.Trace("[ChangeFileName]:ファイルがOPENできない。\r\n");
      Error(kErrFile, h.file_id);
      return;
    }
    Reply(118, h.file_id);
    s.Audit(user(), Field(r.name), "定義ファイル名変更", name);
  }

  // Puts together the states shown for a definition from the state log, corrected by what a live
  // run knows. The header's item count in the parent record limits the number of entries.
  void BoxStates() {
    s.Trace("[BoxStatusRead]:lParrentNo = %ld, lCurrentNo = %ld, aSock = %ld\r\n", long(h.file_id), long(h.result),
            long(conn()));
    ParentRecord r{};
    std::uint32_t rc = s.GetFileLogData(h.file_id, &r);
    if (rc != 0) {
      Error(kErrNoDef, h.file_id);
      return;
    }
    std::vector<StateRecord> v;
    {
      // Held only for the reading; the entries are built and sent from the copy while the runs can
      // write on.
      std::lock_guard l(s.state_m_);
      if (s.ReadStates(&v) != 0) {
        s.Trace("[BoxStatusRead]:データログファイルのアクセスに失敗しました。\r\n");
        Error(kErrBoxRead, h.file_id);
        return;
      }
    }
    // The event boxes of the running definition whose modules do not wait
    // yet (the box thread starting, its module setting up its watch): an
    // event sent now could come before the watch, so they show as about to
    // wait, not waiting.
    std::set<std::uint32_t> not_watching;
    if (std::shared_ptr<Run> run = s.FindRun(h.file_id)) {
      for (std::uint32_t box : run->LockTable().NotWatching()) not_watching.insert(box);
    }
    std::vector<std::uint8_t> out;
    std::uint32_t entries = 0;
    for (const auto& x : v) {
      if (x.f[0] != h.file_id) continue;
      // BoxDataWrite appends a block, a header record and its boxes, so a definition may have
      // several. Each header drops what was collected before it, which leaves the last block.
      if (x.f[2] == kHeaderType) {
        out.clear();
        entries = 0;
        continue;
      }
      if (entries >= r.items) continue;
      bool box = x.f[2] == ITEMTYPE_EVENT || x.f[2] == ITEMTYPE_ACTION;
      // Besides boxes only lines with the value 2 in this field are listed; other lines are left
      // out and do not use up the item limit.
      if (!box && !(x.f[2] == ITEMTYPE_LINE && x.f[6] == 2)) continue;
      std::uint8_t e[20] = {};
      std::uint32_t status = x.f[4];
      // A box saved with status 0 whose last end was 6 is shown with status 6.
      if (box && status == 0 && x.f[5] == 6) status = 6;
      if (x.f[2] == ITEMTYPE_EVENT && status == BOXSTATUS_EVTWAIT && not_watching.count(x.f[1]))
        status = BOXSTATUS_RESERVED;
      if (box) s.Trace("[BoxStatusRead]:BoxStatus = %ld, BoxCount = %u\r\n", long(status), x.f[9]);
      else s.Trace("[BoxStatusRead]:LineStatus = %ld, LineCount = %u\r\n", long(status), x.f[9]);
      // An entry is 20 bytes: id, type, status and count as four 32-bit numbers, the valid flag at
      // offset 16 and three zero bytes. Three boxes make a payload of 60.
      std::uint32_t vals[4] = {x.f[1], x.f[2], status, x.f[9]};
      std::memcpy(e, vals, 16);
      e[16] = box && x.f[6] == 1 ? 1 : 0;
      out.insert(out.end(), e, e + 20);
      ++entries;
    }
    if (entries == 0) {
      s.Trace("[BoxStatusRead]:この定義ファイルは存在していません。\r\n");
      Error(kErrNoDef, h.file_id);
      return;
    }
    s.Trace("[BoxStatusRead]:データログファイルの読み込みは終了しました。\r\n");
    s.SendReply(conn(), 108, h.file_id, 0, out.data(), std::uint32_t(out.size()), std::uint32_t(out.size()));
  }

  // Looks up a box's name in the stored definition for the audit lines of BoxRequest. A file that
  // cannot be read or a box that is not found gives an empty name, so the audit line is still
  // written.
  std::string BoxName(std::uint32_t id, std::uint32_t box) {
    std::string text;
    if (!ReadWholeFile(s.DefinitionPath(id), &text)) return "";
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t e = text.find('\n', pos);
      if (e == std::string::npos) e = text.size();
      std::string line = text.substr(pos, e - pos);
      pos = e + 1;
      if (line.size() < 9 || (line[0] != 'E' && line[0] != 'A')) continue;
      // The box number is the four characters from index 5. For box 12 the line
      // "E00010012;x;y;Start;z" matches, and three semicolons further on the name "Start" begins.
      if (std::strtoul(line.substr(5, 4).c_str(), nullptr, 10) != box) continue;
      std::size_t k = 0;
      for (int semi = 0; semi < 3 && k != std::string::npos; ++semi) {
        k = line.find(';', k);
        if (k != std::string::npos) ++k;
      }
      if (k == std::string::npos) return "";
      std::size_t end = line.find(';', k);
      std::string name = line.substr(k, end == std::string::npos ? std::string::npos : end - k);
      // The lines are split at the line feed only, so a name that ends its line may still carry
      // the carriage return.
      if (!name.empty() && name.back() == '\r') name.pop_back();
      return CutCp932(name, 256);
    }
    s.Trace("[GetBoxName]:hitしません。%s %u\r\n", platform::Cp932FromSystem(s.DefinitionPath(id)).c_str(), box);
    return "";
  }

  void BoxRequest() {
    // Zeroed first, so fields that a short payload does not reach read as 0.
    std::uint8_t rec[20] = {};
    // Code 9 fills only the box, the next box and the line; the others may send 20 bytes, of which
    // code 11 also uses the flag at offset 16.
    std::memcpy(rec, p, std::min<std::uint32_t>(size, h.code == 9 ? 12 : 20));
    std::uint32_t box = U32(rec), next = U32(rec + 4), line = U32(rec + 8);
    ParentRecord r{};
    if (s.GetFileLogData(h.file_id, &r) == 0) {
      if (!MayChange(r)) return Error(kErrRight, 0);
      if (LockedForOthers(r)) return Error(kErrEditing, 0);
    }
    std::uint32_t rc = 0;
    if (h.code == 9) {
      rc = s.LineTrigger(h.file_id, line, box, next);
      if (rc != 0) return Error(rc, 0);
      // The reply goes out before the audit line, which has to read the definition file once for
      // each box name.
      Reply(109, 0);
      // BoxName cuts to 256 bytes, so two names and the fixed text fit.
      char opt[700];
      std::snprintf(opt, sizeof opt, "強制遷移されたボックス(%s) 次のボックス(%s)", BoxName(h.file_id, box).c_str(),
                    BoxName(h.file_id, next).c_str());
      s.Audit(user(), Field(r.name), "強制遷移", opt);
    } else if (h.code == 10) {
      rc = s.ActNowRun(h.file_id, box);
      if (rc != 0) return Error(rc, 0);
      Reply(110, 0);
      char opt[400];
      std::snprintf(opt, sizeof opt, "即時実行されたボックス(%s)", BoxName(h.file_id, box).c_str());
      s.Audit(user(), Field(r.name), "即時実行", opt);
    } else {
      std::uint8_t valid = rec[16];
      rc = s.BoxEffectChange(h.file_id, box, valid == 1 ? 1 : 0);
      if (rc != 0) return Error(rc, 0);
      std::uint8_t out[20] = {};
      // The answer mirrors the change: status 0 for an enabled box, 7 for a disabled one. Only the
      // flag value 1 enables.
      std::uint32_t status = valid == 1 ? 0 : 7;
      std::memcpy(out, &box, 4);
      std::memcpy(out + 8, &status, 4);
      out[16] = valid;
      s.SendReply(conn(), 111, h.file_id, 0, out, 20, 20);
    }
  }

  // The file a file record names: the definition file of a registered
  // name, or a per-box data file "%09u_%03u.tmp" of a registered id.
  std::uint32_t Target(std::string* path, std::uint32_t* id, bool* plain, ParentRecord* rec) {
    // Guards the reads of the name and of the flag at offset 260, and in Store the copy of the
    // name into the reply.
    if (size < kFileRecordSize) return kErrNoDef;
    std::string name = PayloadText(p, size, 260);
    *plain = U32(p + 260) != 0;
    *id = 0;
    if (!*plain) {
      if (s.EntryCheck(name, id) != 2 || *id == 0) {
        s.Trace("[SelectFunctionCall]:このイベント定義は登録されていません。\r\n");
        return kErrNoDef;
      }
      *path = s.DefinitionPath(*id);
      return s.GetFileLogData(*id, rec);
    }
    // *id stays 0 for a data file and the owning definition comes back in *rec alone, so replies
    // about data files carry the id 0.
    std::uint32_t owner = 0;
    if (!PlainNameAllowed(name, &owner)) return kErrName;
    std::uint32_t rc = s.GetFileLogData(owner, rec);
    // A data file of an unregistered definition is refused like a malformed name, so no file can
    // be stored for an id without a record.
    if (rc != 0) return kErrName;
    *path = s.def_dir() + name;
    return 0;
  }

  // Whether a file of size bytes at path, of the definition rec, stays
  // within the room of that definition and of owner, its owner once the
  // file is stored ([OTHERDATA]). Both rooms hold the definition files
  // and the per-box data files; the file it replaces counts for nothing.
  bool Fits(const ParentRecord& rec, const std::string& owner, const std::string& path, std::uint64_t size) {
    // Adds up two totals over the folder: def for the definition and all for the owner. With the
    // new file taking 10, the definition's other files 30 and the owner's files elsewhere 50, def
    // is 40 and all is 90. The caller holds data_m_, or a second store could use the same room.
    std::map<std::uint32_t, std::string> owners;
    std::vector<ParentRecord> parents;
    if (s.ReadParents(&parents) != 0) return false;
    for (const ParentRecord& p : parents) owners[p.id] = Field(p.reg_user);
    std::uint64_t def = DataFileRoom(size), all = def;
    DIR* dir = ::opendir(s.def_dir().c_str());
    // A folder or parent log that cannot be read refuses the file, since the totals are then
    // unknown.
    if (dir == nullptr) return false;
    while (dirent* e = ::readdir(dir)) {
      std::uint32_t id = 0;
      const std::string name = e->d_name;
      // Only the two kinds of names the server stores are counted; the call also yields the id
      // used for both totals.
      if (!PlainNameAllowed(name, &id) && !DefinitionFileName(name, &id)) continue;
      if (s.def_dir() + name == path) continue;
      struct stat st {};
      if (::lstat((s.def_dir() + name).c_str(), &st) != 0) continue;
      const std::uint64_t room = DataFileRoom(std::uint64_t(st.st_size));
      if (id == rec.id) def += room;
      auto it = owners.find(id);
      // Files of this definition count for the owner whatever the log says, because the log may
      // still name the previous owner when somebody else is storing the definition.
      if (id == rec.id || (it != owners.end() && platform::EqualsNoCase(it->second, owner))) all += room;
    }
    ::closedir(dir);
    const Settings& limits = s.settings();
    if (def <= limits.data_def_bytes && all <= limits.data_user_bytes) return true;
    s.Trace("[FileDataRecv]:付加データの容量が上限を超えます(定義 %llu, 利用者 %s %llu)。\r\n",
            static_cast<unsigned long long>(def), owner.c_str(), static_cast<unsigned long long>(all));
    return false;
  }

  // A transfer in two steps. The first reply 115 tells the client to send the block; after it is
  // received, checked and written, a second 115 with a file record closes the exchange. Errors may
  // come in place of either.
  void Store() {
    std::string path;
    std::uint32_t id = 0;
    bool plain = false;
    ParentRecord rec{};
    std::uint32_t rc = Target(&path, &id, &plain, &rec);
    if (rc == 0 && !MayChange(rec)) rc = kErrRight;
    if (rc == 0 && LockedForOthers(rec)) rc = kErrEditing;
    if (rc != 0) return Error(rc, id);
    s.SendReply(conn(), 115, id, 0);
    std::uint32_t n = 0, io = 0;
    if (!RecvAll(s, conn(), &n, 4, &io)) return;
    s.Trace("[FileDataRecv]:受信サイズ = %u\r\n", n);
    // The block is a header, the text and a NUL: anything shorter, or
    // longer than any definition, is refused before it is allocated.
    if (n < kHeaderSize + 1 || n > kMaxMessage) return Error(kErrDamaged, id);
    // Held as far as it has come, never as far as it was announced.
    std::string block;
    block.reserve(std::min<std::uint32_t>(n, 1u << 16));
    while (block.size() < n) {
      char chunk[1u << 16];
      std::uint32_t got = 0;
      // Asks for no more than is left of this block, so nothing behind it is read.
      io = s.Recv(conn(), chunk, std::min<std::uint32_t>(sizeof chunk, n - std::uint32_t(block.size())), &got);
      if (io != 0 || got == 0) {
        s.Trace("[FileDataRecv]:通信エラー = %08x\r\n", io);
        return Error(kErrDamaged, id);
      }
      block.append(chunk, got);
      s.Trace("[FileDataRecv]:実際の受信サイズ = %zu\r\n", block.size());
    }
    // Cuts the header in front and the NUL at the end: a block of kHeaderSize + 6 bytes holds 5
    // bytes of text. The lower limit tested above keeps this length from going below zero.
    std::string text = block.substr(kHeaderSize, n - kHeaderSize - 1);
    // Releases the block's memory before the checks, so a large definition is not held twice.
    block = std::string();
    // A definition is its records and at most an end mark: anything after
    // them would only take room in the folder.
    if (!plain) {
      const std::size_t records = evdef::RecordsLength(text);
      const bool end_mark = text.size() == records + 1 && (text[records] == '\0' || text[records] == '\x1a');
      if (text.size() > records && !end_mark) {
        s.Trace("[FileDataRecv]:定義の後に余分なデータがあります(%zu バイト)。\r\n", text.size() - records);
        return Error(kErrDamaged, id);
      }
    }
    int version = VersionNumber(text);
    if (!plain && version > std::atoi(s.settings().version.c_str())) return Error(kErrVersion, id);
    // Converted before the icon check and before the room is measured, so both see the text that
    // is actually written.
    if (!plain && version == 6) text = ConvertVersion6(text);
    // A box's icon is its plug-in's or an image file's: a definition whose
    // box names any other file as its icon (a library every console that
    // shows the box would load) is not stored; the console tells the user
    // the definition is damaged.
    if (!plain) {
      const std::string icon = evdef::DisallowedIconFile(text);
      if (!icon.empty()) {
        s.Trace("[FileDataRecv]:アイコンファイルが画像ファイルではありません(%s)。\r\n", icon.c_str());
        return Error(kErrDamaged, id);
      }
    }
    // The new file replaces the old one whole; the saved states go only
    // once it is written. A file beyond the room its definition and its
    // owner (for a definition text, whoever stores it) have left is
    // refused; the check and the write are one step for all connections.
    std::unique_lock data_lock(s.data_m_);
    if (!Fits(rec, plain ? Field(rec.reg_user) : user(), path, text.size())) return Error(kErrFile, id);
    if (!WriteNewFile(path, text)) {
      s.Trace("[FileDataRecv]:ファイル書き込み失敗。\r\n");
      return Error(kErrFile, id);
    }
    // Released as soon as the file is in place; the two logs updated below have locks of their
    // own.
    data_lock.unlock();
    std::uint32_t fsize = 0, ftime = 0;
    if (!plain) {
      s.Trace("[FileDataRecv]:データログからデータを削除\r\n");
      // The saved states belong to the boxes of the old text and must not be matched with the new
      // ones.
      s.EntryDelete(id);
      if (!FileInfo(path, &fsize, &ftime)) {
        s.Trace("[FileDataRecv]:ファイル情報が取得できない。\r\n");
        return Error(kErrFile, id);
      }
      s.Trace("[FileDataRecv]:ParrentLogReWrite\r\n");
      // Whoever stored the content owns it now: its actions run as that user.
      s.ParentRewrite(id, [&](ParentRecord& x) {
        // The item count is the client's, from the header; the size and time are those of the file
        // just written, against which FileEditEnd later tells whether an edit changed it.
        x.items = h.result;
        x.size = fsize;
        x.time = ftime;
        Put(x.reg_user, user());
        Put(x.reg_computer, Field(h.computer));
      });
    }
    DefRecord d{};
    std::memcpy(d.name, p, 259);
    d.file_id = id;
    d.time = plain ? 0 : ftime;
    s.SendReply(conn(), 115, id, 0, &d, sizeof d, 0);
  }

  // Needs only the read right: unlike Store there is no test of owner or edit lock, so a
  // definition can be viewed while someone else edits it.
  void Fetch() {
    std::string path;
    std::uint32_t id = 0;
    bool plain = false;
    ParentRecord rec{};
    std::uint32_t rc = Target(&path, &id, &plain, &rec);
    if (rc != 0) return Error(rc, id);
    std::string text;
    // An empty file is answered like an unreadable one, as it holds no definition.
    if (!ReadWholeFile(path, &text) || text.empty()) {
      s.Trace("[FileDataSend]:ファイルが読み込みできない。\r\n");
      return Error(kErrFile, id);
    }
    if (!plain) {
      int version = VersionNumber(text);
      if (version > std::atoi(s.settings().version.c_str())) return Error(kErrVersion, id);
      // Changed in the copy being sent; the file on disk keeps its digit.
      if (text.size() > 10 && text[10] == '6') text[10] = '7';
    }
    text.push_back('\0');
    s.SendReply(conn(), 116, id, 0, text.data(), std::uint32_t(text.size()), 0);
  }

  // Sends the newest lines of the result log. The header's file_id is used here as an age in
  // seconds; 0 or a negative value asks for lines of any age.
  void LogView() {
    std::int32_t back = std::int32_t(h.file_id);
    std::string data;
    {
      // Held only while the file is read, so that DeleteLogLine's caller and the writers are not
      // kept waiting by the filtering and sending.
      std::lock_guard l(s.result_m_);
      if (!ReadWholeFile(s.log_dir() + kResultLog, &data)) {
        s.Trace("[LogViewerSend]:結果ログが消えている。\r\n");
        s.result_lines_ = 0;
      } else {
        s.Trace("[LogViewerSend]:結果ログの読み込み終了。\r\n");
      }
    }
    long now = long(std::time(nullptr));
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < data.size()) {
      std::size_t e = data.find('\n', pos);
      std::size_t z = data.find('\0', pos);
      // A NUL ends the usable text. A last line without its line break is left out too, as it may
      // still be incomplete.
      if (z != std::string::npos && (e == std::string::npos || z < e)) break;
      if (e == std::string::npos) break;
      std::size_t len = e - pos;
      if (len >= 1 && len <= 1023) {
        std::string line = data.substr(pos, len + 1);
        std::size_t semi = line.find(';');
        // A line has to begin with its time in seconds, one to ten characters before the first
        // semicolon; others are skipped.
        if (semi != std::string::npos && semi >= 1 && semi <= 10) {
          long t = std::atol(line.substr(0, semi).c_str());
          // The window leaves out its far end: at time 1000 with an age of 60, lines from 941 to
          // 1000 are taken. Lines dated in the future are dropped as well.
          if (back <= 0 || (now - back < t && t <= now)) lines.push_back(line);
        }
      }
      pos = e + 1;
    }
    int limit = 500;
    {
      std::string v = s.IniValue("LOGKEEPLINE", "CLIENTLOGLINE");
      if (v != "NONEENTRY") limit = std::atoi(v.c_str());
    }
    s.Trace("[LogViewerSend]:TIME = %ld, 何秒前 = %d, Count = %zu, LogLine = %u\r\n", now, back, lines.size(),
            s.result_lines_);
    // The oldest lines are at the front and go first: of 620 lines with a limit of 500 the first
    // 120 are erased. A negative setting means no limit.
    if (limit >= 0 && lines.size() > std::size_t(limit)) lines.erase(lines.begin(), lines.end() - limit);
    if (lines.empty()) {
      s.Trace("[LogViewerSend]:結果ログはありません。\r\n");
      return s.SendReply(conn(), 117, 0, 0);
    }
    std::string text;
    for (const auto& l : lines) text += l;
    text.push_back('\0');
    // The header's file_id carries the number of lines, and the payload size includes the closing
    // NUL.
    s.SendReply(conn(), 117, std::uint32_t(lines.size()), 0, text.data(), std::uint32_t(text.size()),
                std::uint32_t(text.size()));
    s.Trace("[LogViewerSend]:dwSize = %zu, iLen = %zu lCnt = %zu\r\n", text.size(), text.size() - 1, lines.size());
  }

  void Services() {
    // One listing at a time; the lock is held until the reply has been sent. EventSources does the
    // same with its own lock.
    std::lock_guard l(s.svcenum_m_);
    platform::ScHandle manager;
    if (platform::OpenSCManager("", "", platform::SC_MANAGER_ENUMERATE_SERVICE, &manager) != 0) {
      s.Trace("[ServiceNameEnumSend]:サービスマネージャオープンエラー\r\n");
      return Error(0x50100001, h.file_id);
    }
    std::vector<platform::ENUM_SERVICE_STATUS> list;
    if (platform::EnumServicesStatus(manager, platform::SERVICE_WIN32, platform::SERVICE_STATE_ALL, &list) != 0) {
      s.Trace("[ServiceNameEnumSend]:サービスマネージャオープンエラー\r\n");
      return Error(0x50100001, h.file_id);
    }
    s.Trace("[ServiceNameEnumSend]:size = %zu, entry = %zu\r\n", list.size() * sizeof(platform::ENUM_SERVICE_STATUS),
            list.size());
    std::string text;
    // The service name stands in where there is no display name, so no line is empty for want of
    // one.
    for (const auto& e : list) text += (e.display_name.empty() ? e.service_name : e.display_name) + "\n";
    s.Trace("[ServiceNameEnumSend]:送信バッファサイズ = %zu\r\n", text.size() + 1);
    text.push_back('\0');
    // This reply is numbered 122 for request 19, while the event sources answer request 22 with
    // 121; the usual step of 100 does not hold for these two.
    s.SendReply(conn(), 122, 0, 0, text.data(), std::uint32_t(text.size()), std::uint32_t(text.size()));
    s.Trace("[ServiceNameEnumSend]:データ送信完了\r\n");
  }

  // Builds a flat list whose order carries the structure: an "L" line for a log, "S" lines for its
  // sources, and "C" lines for the categories of the source just above.
  void EventSources() {
    std::lock_guard l(s.evsrc_m_);
    const std::string base = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
    platform::RegKey root;
    if (root.Open(platform::RegRoot::LocalMachine, base) != 0) {
      s.Trace("[EvtSourceEnumSend]:レジストリオープンエラー\r\n");
      return Error(0x50070001, h.file_id);
    }
    // Any failure on the way gives up the whole list and answers with an error, so the client
    // never gets a partial list that looks complete.
    auto failed = [&](const char* trace) {
      s.Trace("%s", trace);
      Error(0x50070001, h.file_id);
    };
    std::string text;
    for (platform::DWORD i = 0;; ++i) {
      std::string log;
      platform::DWORD e = root.EnumKey(i, &log);
      if (e == platform::ERROR_NO_MORE_ITEMS) break;
      if (e != 0) return failed("[EvtSourceEnumSend]:レジストリキー列挙エラー(LOG)\r\n");
      text += "L" + log + "\n";
      platform::RegKey lk;
      if (lk.Open(root, log) != 0) return failed("[EvtSourceEnumSend]:レジストリオープンエラー\r\n");
      for (platform::DWORD j = 0;; ++j) {
        std::string src;
        e = lk.EnumKey(j, &src);
        if (e == platform::ERROR_NO_MORE_ITEMS) break;
        if (e != 0) return failed("[EvtSourceEnumSend]:レジストリキー列挙エラー(SOURCE)\r\n");
        text += "S" + src + "\n";
        platform::RegKey sk;
        if (sk.Open(lk, src) != 0) return failed("[EvtSourceEnumSend]:レジストリ(query)オープンエラー\r\n");
        text += CategoryLines(sk);
      }
    }
    s.Trace("[EvtSourceEnumSend]:送信バッファサイズ = %zu\r\n", text.size() + 1);
    text.push_back('\0');
    s.SendReply(conn(), 121, 0, 0, text.data(), std::uint32_t(text.size()), std::uint32_t(text.size()));
    s.Trace("[EvtSourceEnumSend]:列挙データ送信終了\r\n");
  }

  // The "C" lines of a source with a CategoryCount: messages 1 to the
  // count of its CategoryMessageFile, read as data (the file is never run),
  // trailing line breaks cut; a category without a text is left out.
  static std::string CategoryLines(const platform::RegKey& source) {
    // Starts at 0 and a source without the value returns early, so most of the work is done only
    // for sources that declare categories.
    platform::DWORD count = 0;
    if (source.GetDword("CategoryCount", &count) != 0) return "";
    std::string file;
    platform::DWORD type = 0;
    if (source.QueryValue("CategoryMessageFile", &type, &file) == 0) {
      while (!file.empty() && file.back() == '\0') file.pop_back();
    }
    MessageFile messages;
    (void)messages.Load(ExpandVariables(file));  // unreadable: the system's texts only
    std::string lines;
    // The second limit bounds the work when the registry holds a huge count.
    for (platform::DWORD n = 1; n <= count && n <= 0xFFFF; ++n) {
      std::string t;
      // A skipped number leaves no gap in the output, so the position of a "C" line is not always
      // its category number.
      if (!messages.Format(n, 256, &t)) continue;
      while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
      lines += "C" + t + "\n";
    }
    return lines;
  }
};

// The watchdog of one edit lock, run on the thread of the connection that took it. It ends when
// the slot is gone, when the signal is set, at a stop, or when it has itself released the lock.
void Server::EditCheck(std::uint32_t id) {
  Trace("[EditCheck]:編集中かチェック\r\n");
  const int period_ms = settings_.edit_timeout_s * 1000;
  for (;;) {
    // Fetched anew in each round, because the slot may have been cleared since. The shared pointer
    // keeps the signal alive during the wait even then.
    std::shared_ptr<Signal> end;
    std::int64_t last = 0;
    {
      std::lock_guard l(edit_m_);
      for (auto& e : edits_)
        if (e.id == id) {
          end = e.end;
          last = e.keepalive;
        }
    }
    if (!end) {
      Trace("[EditCheck]:編集タイムテーブルから削除された\r\n");
      return;
    }
    if (end->Wait(period_ms) || stopping_) {
      Trace("[EditCheck]:編集終了通知がきた\r\n");
      return;
    }
    {
      // Read again after the wait, as keepalives may have arrived while it slept; the value from
      // before would end a lock that is in use.
      std::lock_guard l(edit_m_);
      for (auto& e : edits_)
        if (e.id == id) last = e.keepalive;
    }
    // With a timeout of 60 the lock falls only when the last notice is 61 seconds old or more. A
    // notice received 20 seconds ago leads to another full round.
    if (Now() - last < settings_.edit_timeout_s + 1) continue;
    Trace("[EditCheck]:クライアントから通知なし(TIMEOUT)\r\n");
    Trace("[EditCheck]:FileID = %u\r\n", id);
    std::uint32_t size = 0, time = 0;
    bool have = FileInfo(DefinitionPath(id), &size, &time);
    Trace("[EditCheck]:ParrentLogReWrite 非アクティブ\r\n");
    // The record leaves the edit state first and the slot is freed after it. A state other than
    // edit is left alone.
    ParentRewrite(id, [&](ParentRecord& x) {
      if (x.state == kEdit) x.state = kNoActive;
      if (have) {
        x.size = size;
        x.time = time;
      }
    });
    std::lock_guard l(edit_m_);
    for (auto& e : edits_)
      if (e.id == id) e = EditSlot{};
    return;
  }
}

namespace {

// The first trace line of each request, written before its rights check.
void TraceRequest(Server& s, const MsgHeader& h, const std::uint8_t* payload, std::uint32_t size) {
  // The payload is touched only for codes 15 and 16, and there within its size, since the record
  // has not been checked at this point.
  const long id = long(h.file_id);
  switch (h.code) {
    case 1: s.Trace("[SelectFunctionCall]:定義ファイルを登録します。\r\n"); break;
    case 2: s.Trace("[SelectFunctionCall]:定義ファイルを実行します。\r\n"); break;
    case 3: s.Trace("[SelectFunctionCall]:定義ファイル(ID=%ld)を非アクティブにします。\r\n", id); break;
    case 4: s.Trace("[SelectFunctionCall]:ID = %ld ファイルを編集中に変更。\r\n", id); break;
    case 5: s.Trace("[SelectFunctionCall]:ID = %ld ファイル編集中通知\r\n", id); break;
    case 6: s.Trace("[SelectFunctionCall]:ID = %ld ファイルを編集中から非アクティブに変更。\r\n", id); break;
    case 7: s.Trace("[SelectFunctionCall]:登録削除要求(定義ファイルID = %ld)\r\n", id); break;
    case 8: s.Trace("[SelectFunctionCall]:再表示データを送信します。\r\n"); break;
    case 9: s.Trace("[SelectFunctionCall]:強制遷移要求\r\n"); break;
    case 10: s.Trace("[SelectFunctionCall]:即時実行要求\r\n"); break;
    case 11: s.Trace("[SelectFunctionCall]:有効無効を変更します。\r\n"); break;
    case 13: s.Trace("[SelectFunctionCall]:登録ファイル列挙を送信します。\r\n"); break;
    case 14: s.Trace("[SelectFunctionCall]:登録ファイル状態（１件）を送信します。\r\n"); break;
    case 15:
      s.Trace("[SelectFunctionCall]:%s ファイルを受信します。\r\n", PayloadText(payload, size, 260).c_str());
      break;
    case 16:
      s.Trace("[SelectFunctionCall]:%s ファイルを送信します。\r\n", PayloadText(payload, size, 260).c_str());
      break;
    case 17: s.Trace("[SelectFunctionCall]:ログビューワデータを送信します。\r\n"); break;
    case 18: s.Trace("[SelectFunctionCall]:登録ファイルの名前を変更します。\r\n"); break;
    case 19: s.Trace("[SelectFunctionCall]:サービス名の列挙を送信します\r\n"); break;
    case 22: s.Trace("[SelectFunctionCall]:イベントログソースの列挙を送信します\r\n"); break;
    case 23: s.Trace("[SelectFunctionCall]:セキュリティ情報を送信します。\r\n"); break;
    case 50: s.Trace("[SelectFunctionCall]:定義ファイルを実行します(command)\r\n"); break;
    case 51: s.Trace("[SelectFunctionCall]:定義ファイルを非アクティブにします(command)\r\n"); break;
    case 102: s.Trace("[SelectFunctionCall]:定義ファイルを再実行します。\r\n"); break;
    default: break;
  }
}

}  // namespace

void Server::Dispatch(const MsgHeader& h, const std::uint8_t* payload, std::uint32_t size, Conn& conn,
                      bool* keep_watchdog, std::uint32_t* watch_id) {
  *keep_watchdog = false;
  Handlers x{*this, h, payload, size, conn};
  // The right each request needs: 0x100 to change, 3 to read.
  std::uint32_t mask = 0;
  // Every known code must appear here and in the second switch below; one missing here is dropped
  // without a reply.
  switch (h.code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 15:
    case 18:
    case 50:
    case 51:
    case 102: mask = 0x100; break;
    case 8:
    case 13:
    case 14:
    case 16:
    case 17: mask = 3; break;
    // These leave the mask at 0 and pass over the check below: code 5 compares the lock's holder
    // itself, and code 23 reports the rights instead of requiring them.
    case 5:
    case 19:
    case 22:
    case 23: break;
    default: Trace("[SelectFunctionCall]:未定義の要求 %u\r\n", h.code); return;  // not a request: no reply
  }
  TraceRequest(*this, h, payload, size);
  if (mask != 0) {
    bool ok = false;
    std::uint32_t rc = CheckRights(h, conn, mask, &ok);
    if (rc != 0 || !ok) {
      // A check that could not be made is told apart from a refusal. Code 102 gets no answer at
      // all, and the list request answers with id 0 as it concerns no single definition.
      if (h.code != 102) SendError(conn.handle, h.code == 13 ? 0 : h.file_id, rc != 0 ? kErrCheck : kErrRight);
      return;
    }
  }
  switch (h.code) {
    case 1: x.Register(keep_watchdog, watch_id); break;
    case 2: x.RunByName(false); break;
    case 50: x.RunByName(true); break;
    case 102: x.Restart(); break;
    case 3: x.Stop(false); break;
    case 51: x.Stop(true); break;
    case 4: {
      ParentRecord owner{};
      // An unknown id is not answered here; FileEdit looks it up again and returns the error for
      // it.
      if (GetFileLogData(h.file_id, &owner) == 0 && !x.MayChange(owner)) return x.Error(kErrRight, h.file_id);
      std::uint32_t rc = x.FileEdit(h.file_id, Field(h.computer), x.user());
      if (rc != 0) return x.Error(rc, h.file_id);
      x.Reply(104, h.file_id);
      ParentRecord r{};
      // Read again after the lock was taken, for the name in the audit line.
      GetFileLogData(h.file_id, &r);
      Audit(x.user(), Field(r.name), "定義ファイル状態変更(編集中)", "");
      *keep_watchdog = true;
      *watch_id = h.file_id;
      break;
    }
    case 5: {
      // Only the holder (or an administrator) keeps a lock alive.
      std::lock_guard l(edit_m_);
      // Free slots have id 0, so a request with file_id 0 must match none of them. The reply 105
      // is sent whether or not a lock was found.
      for (auto& e : edits_)
        if (e.id == h.file_id && e.id != 0 && (platform::EqualsNoCase(e.user, conn.peer_user) || IsAdministrator(conn)))
          e.keepalive = Now();
      x.Reply(105, h.file_id);
      break;
    }
    case 6: {
      ParentRecord r{};
      const bool found = GetFileLogData(h.file_id, &r) == 0;
      if (found) {
        if (!x.MayChange(r)) return x.Error(kErrRight, h.file_id);
        if (x.LockedForOthers(r)) return x.Error(kErrEditing, h.file_id);
      }
      // Runs for an unregistered id too: it clears a slot that may be left under that id and wakes
      // its watchdog.
      x.FileEditEnd(h.file_id, h.result);
      x.Reply(106, h.file_id);
      // A definition that is not registered has had no state changed.
      if (found) Audit(x.user(), Field(r.name), "定義ファイル状態変更(停止)", "");
      break;
    }
    case 7: x.Delete(); break;
    case 8: x.BoxStates(); break;
    case 9:
    case 10:
    case 11: x.BoxRequest(); break;
    case 13: x.List(); break;
    case 14: x.One(); break;
    case 15: x.Store(); break;
    case 16: x.Fetch(); break;
    case 17: x.LogView(); break;
    case 18: x.Rename(); break;
    case 19: x.Services(); break;
    case 22: x.EventSources(); break;
    case 23: {
      bool a = false, b = false;
      std::uint32_t r1 = CheckRights(h, conn, 0x100, &a);
      std::uint32_t r2 = CheckRights(h, conn, 3, &b);
      if (r1 != 0 || r2 != 0) return x.Error(kErrCheck, h.file_id);
      // Both rights together give 0x103; the flags go back in the file_id field of the reply.
      std::uint32_t flags = (a ? 0x100 : 0) | (b ? 0x3 : 0);
      Trace("[SelectFunctionCall]:ユーザ権限 = %08x\r\n", flags);
      SendReply(conn.handle, 123, flags, 0);
      break;
    }
    default: break;
  }
}

}  // namespace evsrv
