// The library's own pieces shared by its source files: folders and settings,
// the caller's identity, record checks, the two diagnostic channels, and
// the sessions with their protocol exchange. Not part of the public header.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/file_stamp.h"
#include "platform/base/types.h"
#include "platform/socket/socket.h"

namespace tavo {

using platform::BOOL;
using platform::BYTE;
using platform::DWORD;
using platform::LONG;
using platform::WORD;

// ---- Folders and settings ------------------------------------------------

// Folder of libTAVO.so itself, without a final separator; "" when unknown.
std::string ModuleFolder();
// The installation folder (PathName of the product information) without a
// final separator; "" when it was never found. Follows a change of the
// registry at the next call; while the registry cannot be read, the folder
// found last (under the same machine root).
std::string InstallFolder();
// PathName of the product key (brand key first) as the registry holds it
// now, read with the product's other values and kept until the registry
// changes; the registry's error when the key or a needed value cannot be
// read.
DWORD LocalInstallFolder(std::string* folder);
// Where the library's settings and logs live: the installation folder, or
// the library's own folder when the installation is unknown. The library
// is installed in the installation folder, so both are one folder there;
// a library run from a build tree follows the installation it serves.
std::string SettingsFolder();
std::string SuiteIniPath();  // <settings folder>/TAVO.INI ("" without a folder)
std::string OpsvcIniPath();  // <installation folder>/TVOPSVC.INI

// One value of an INI file, read fresh (the files may change while a
// program runs): at the first read of the file in an exported call, and
// again after a second within a long call (see SettingsCallScope).
std::string IniString(const std::string& path, std::string_view section, std::string_view key, std::string_view def,
                      std::size_t size);
DWORD IniInt(const std::string& path, std::string_view section, std::string_view key, int def);

// Marks one exported call on this thread (nested calls count as one): a
// settings file whose identity was taken in the call is not taken again
// for a second, so that the dozens of settings reads of one call cost one
// look at each file instead of one each. Between calls every read looks.
class SettingsCallScope {
 public:
  SettingsCallScope();
  ~SettingsCallScope();
  SettingsCallScope(const SettingsCallScope&) = delete;
  SettingsCallScope& operator=(const SettingsCallScope&) = delete;
};
// The identity of a settings file as SettingsCallScope lets it be known.
platform::FileStamp SettingsFileStamp(const std::string& path);
// The registry's stamp (platform::RegistryStateStamp) as SettingsCallScope
// lets it be known: taken once in a call, like the files' identities. Good
// until the next call of it on this thread.
const std::string& SettingsRegistryStamp();

// Socket settings of the transport, re-read when a settings file changes.
struct TransportSettings {
  platform::RetrySettings retry;
  bool stamping = false;  // "EventInfo" "SYS"
};
TransportSettings Settings();

// ---- Identity --------------------------------------------------------------

// SERVER_NAME of [Control] in TAVO.INI (library folder, then installation
// folder), at most 17 characters; "" when none.
std::string DefaultServerName();
// _TAVO_SERVER, else the default server name; 0x60000003 when neither.
DWORD CallerServerName(std::string* out);
// The login name of the calling process's real user, upper-cased.
std::string RealUserName();
// True when the calling process runs as the service account (root), which
// the server lets act for other users.
bool CallerIsServiceAccount();
// The user name the library may send for a claimed name: the claim when it
// names the real user (any case) or the caller is the service account,
// else the real user (upper-cased). An empty claim gives the real user.
std::string PermittedUserName(std::string_view claimed);
// Fills each empty output: user (_TAVO_USERNAME when permitted, else the
// real user upper-cased), server (CallerServerName), computer.
void FillClientIdentity(std::string* user, std::string* server, std::string* computer);
// MODE=SUPER in [Control] of TAVO.INI.
bool SuperMode();
// Kernel thread id of the caller.
pid_t CallerThreadId();

// ---- Records -----------------------------------------------------------------

enum class RecordType { kThrowInfo, kJobInfo };
// Kinds of the public records by their size (see the public header).
inline constexpr DWORD kKindShortV2 = 201, kKindShortV3 = 301, kKindShort710 = 711;
inline constexpr DWORD kKindLongV2 = 200, kKindLongV3 = 300, kKindLong710 = 710;
inline constexpr DWORD kKindJobInfoV2 = 201, kKindJobInfo710 = 710;

// Tells a record's version from its size field. An unknown size is taken
// as the smallest version when that many bytes can be read at the record,
// else 0x60000000; a JOBINFO, which the library writes, whose size is
// between 1 and its smallest version is 0x60000000. writable: the bytes
// must also be writable.
DWORD CheckRecord(RecordType type, const void* record, bool writable, DWORD* size, DWORD* kind);
// True when size bytes at p can be read (and written back, with writable)
// by this process; a null pointer never can.
bool MemoryAccessible(const void* p, std::size_t size, bool writable);

// ---- Diagnostics ---------------------------------------------------------

// One line of the debug log <settings folder>/LOG/TAVODLL.log; written only
// when the LOG folder exists. Never given secrets.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line of the trace file TAVOTRACE<pid>.TXT beside the program, while
// TRACE of [DEBUG] in the program folder's TAVO.INI is not 0.
void TraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The trace channel with its files named, for the exported trace and for
// tests: switch_ini holds [DEBUG] TRACE, trace_path the file written.
class TraceFile {
 public:
  TraceFile(std::string switch_ini, std::string trace_path);
  ~TraceFile();
  // Reads the switch, then writes the line while it is on.
  void Write(std::string_view message);
  // Reads the switch: true while it is on; closes the file once it is off.
  bool Active();
  // Writes the line (opening the file first), the switch read just before.
  void Append(std::string_view message);
  bool open() const { return fd_ >= 0; }

 private:
  std::string switch_ini_;
  std::string path_;
  int fd_ = -1;
};
// "<yyyy/mm/dd hh:mm:ss:mmm pid tid> " as both logs start their lines.
std::string LogLinePrefix();

// ---- Sessions and the protocol ---------------------------------------------

struct Session {
  std::string own_server;  // sent in sub-headers
  std::string user;
  std::string computer;
  std::string target;  // the server connected to
  std::string program = "TvApi";
  std::string version = "07.10";
  std::string address = "127.0.0.1";
  DWORD security = 0;    // rights word once a response carried one
  DWORD session_id = 0;  // from LOGON
  platform::Socket sock;
  std::uint32_t address_be = 0;
  WORD port = 0;
  int use_count = 0;
  pid_t thread = 0;
  bool listed = false;
  bool broken = false;  // the stream lost its framing; never reused
  // Request headers not sent yet: they leave with the next data sent or
  // before the next receive, so that a request is one write.
  std::string held;
  bool holds_request = false;  // held holds a request header
  // Bytes received and not yet taken: a response's header and data come
  // in one read instead of one read each.
  std::vector<char> inbox;
  std::size_t inbox_begin = 0, inbox_end = 0;
};

// Session id value that allows reuse of a listed session.
inline constexpr DWORD kReuseSession = 0xFFFFFFFFu;

// Puts a caller's name into a fixed, zero-filled field of a request; a null
// name leaves the field empty. False when the name does not fit with its
// terminator: the export refuses it (0x60000000) instead of sending a cut
// name, which would name another queue, machine or user.
template <std::size_t N>
bool PutName(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text == nullptr) return true;
  const std::size_t n = ::strnlen(text, N);
  if (n >= N) return false;
  std::memcpy(field, text, n);
  return true;
}

// Enters a session: reuses a listed one of this thread (see the rules in
// session.cpp) when *session_id is kReuseSession, else opens and lists a
// new one. Null when none results (the export reports 0x60000002).
Session* EnterSession(const char* server, const char* user, const char* program, const char* version,
                      const char* address, DWORD* session_id);
// Releases one use; closes and frees the session when no use remains.
void LeaveSession(Session* session);
// A session of its own for one call, never listed: 0, 0x60000001, or the
// connect error.
DWORD OpenPrivateSession(const char* server, std::unique_ptr<Session>* out);

// Finds the session to close for TavoLogoff; null when none.
Session* FindLogonSession(const char* server, const char* user, const char* address, DWORD session_id);
// Copies LOGON fields into a session under the list lock (only those given).
void SetSessionLogonFields(Session* s, const char* user, const char* program, const char* version, const char* address);
// TavoThrowJobJS: the record's user and machine become the session's.
void SetSessionUserAndComputer(Session* s, std::string_view user, std::string_view computer);
// Stores the logon result in the session under the lock.
void SetSessionLogon(Session* s, DWORD session_id, DWORD security);

// Connects the session's socket (resolution, port, retries) and makes the
// credential handshake: 0 or a Windows Sockets error (WSAECONNREFUSED when
// the server refused this client or could not prove itself).
DWORD Connect(Session& s);

// The connect retry loop: calls try_connect until it succeeds or the
// retries of its error class are spent; pause sleeps between tries.
// *tries (optional) counts the calls. Returns 0 or the last error.
DWORD ConnectWithRetries(const platform::RetrySettings& retry, const std::function<DWORD()>& try_connect,
                         const std::function<void(DWORD ms)>& pause, DWORD* tries = nullptr);

// Sends the request header (with the sub-header while the session has no
// security word); 0 or 0x60000002. Headers are held and leave with the
// data that follows them (or before the next receive).
DWORD SendRequestHeader(Session& s, DWORD id, DWORD data_size, DWORD mode);
// Sends the LOGON/LOGOFF header as it is, without a sub-header.
DWORD SendBareHeader(Session& s, DWORD id, DWORD data_size, DWORD mode);
DWORD SendData(Session& s, const void* data, std::size_t size);
// Sends what is held now; 0 or 0x60000002.
DWORD FlushHeld(Session& s);
// Receives the response header: 0, its error word, or 0x60000002. Adopts a
// first non-zero security word.
DWORD ReceiveResponseHeader(Session& s, DWORD* data_size);
// Receives exactly size bytes: 0 or 0x60000002 (the session is then
// marked broken).
DWORD ReceiveData(Session& s, void* data, std::size_t size);
// Reads and drops size bytes, so a connection that stays open stays in
// step; 0 or 0x60000002.
DWORD DiscardData(Session& s, std::size_t size);

// The usual exchange: header and data out, response header in. On 0 the
// reply data (*reply_size bytes) is still to be read.
DWORD Request(Session& s, DWORD id, DWORD mode, const void* data, DWORD size, DWORD* reply_size);
// Request plus a reply of exactly `want` bytes: a reply of another
// announced size is refused with 0x60000002 (nothing is allocated for it).
// Reply data beyond want is never read into out.
DWORD RequestFixedReply(Session& s, DWORD id, DWORD mode, const void* data, DWORD size, void* out, DWORD want);
// After a reply read only in part: drops the rest when the session stays
// open for later calls, so the next exchange starts at a header.
void FinishReply(Session& s, std::size_t unread);

// The transport's receive step, for tests of the time-out: waits at most
// RecvTimeout seconds for each piece.
DWORD Receive(Session& s, void* data, std::size_t size);

// ---- Product information (used inside the library) ------------------------

struct ProductDetails {
  LONG type = 0;  // installation type
  LONG platform_kind = 0;
  std::string key_name, long_name, version, folder, share, organization, owner, si, short_name;
};
// TavoGetPPRegInfoEx for selector 0 with every output requested.
DWORD ReadProduct(ProductDetails* out);

// ---- Event settings ------------------------------------------------------
struct EventSettings {
  bool stamping = false;
  DWORD error_retry = 5, error_interval_ms = 1000;
  DWORD use_retry = 2, use_interval_ms = 120000;
  DWORD api_retry = 2, api_interval_ms = 1000;
  DWORD recv_time_limit = 30;
  DWORD pipe = 1;
};
// Reads every setting from TAVO.INI, then TVOPSVC.INI, then the defaults.
EventSettings ReadEventSettings();

// ---- Environment -----------------------------------------------------------

// Value of an environment variable, or none.
bool GetEnv(const char* name, std::string* value, std::size_t max_chars = 32767);
// A hexadecimal environment variable (as strtoul base 16), def when absent.
DWORD GetEnvHex(const char* name, DWORD def = 0);

}  // namespace tavo
