// The protocol hostd speaks on its TCP port, written down once for the
// daemon and its clients.
//
// A connection starts with the credential frame of platform/auth/auth.h
// with purpose "tvhostd". Then the client sends requests and hostd answers
// each with one response, in order. Every request and response is a frame:
//
//   offset 0  u32  body size, 0 to kMaxBody
//   offset 4  u16  operation (kOp...)
//   offset 6  u16  flags, 0
//   offset 8  u32  status: 0 in requests; in responses 0 or a Win32 number
//   offset 12      body, body size bytes
//
// all little-endian. A body is a sequence of fields in the order the
// operation lists them: a u32 (4 bytes), a u64 (8 bytes), or bytes (u32
// length, then that many bytes; names and texts as the callers give them,
// CP932). A body with a field missing, a length running past the body, or
// bytes left over is malformed. A frame over kMaxBody, flags other than 0
// or a malformed request body ends the connection (hostd logs why); an
// unknown operation gets a response with status ERROR_INVALID_FUNCTION and
// the connection goes on.
//
// Operations (request fields -> response fields on status 0):
//   kOpWhoAmI       -> bytes computer name, bytes user, u32 uid, u32 gid
//                      who hostd believes the caller is
//   kOpPipeOpen     bytes pipe name (the part after \pipe\), u32 access
//                   (kPipeAccessRead/Write bits), bytes the client's
//                   computer name (shown to the pipe server only when it
//                   resolves to the connection's address, else the address
//                   is shown)
//                   -> u32 pipe type (PIPE_TYPE_MESSAGE or 0), u32 the
//                      pipe's default time-out (0: not known)
//                   After status 0 the connection carries only the pipe:
//                   kOpPipeData frames both ways, one per message (byte
//                   pipes: one per piece read), body = the bytes; an empty
//                   kOpPipeData from the client is a zero-length message.
//                   Either side ends it by closing the connection.
//   kOpPipeWait     bytes pipe name, u32 time-out ms -> (status only)
//   kOpMailslotWrite bytes mailslot name (after \mailslot\), bytes message
//                   -> (status only)
//   kOpReg...       the registry of the machine, with the rights of the
//                   authenticated user; key ids are the server's and live
//                   as long as the connection:
//     kOpRegRoot        u32 root, u32 create -> u64 key
//     kOpRegOpenKey     u64 parent, bytes subkey, u32 access -> u64 key
//     kOpRegCreateKey   u64 parent, bytes subkey, u32 options, u32 access
//                       -> u64 key, u32 disposition
//     kOpRegGetValue    u64 key, bytes name -> u32 type, bytes data
//     kOpRegSetValue    u64 key, bytes name, u32 type, bytes data ->
//     kOpRegDeleteValue u64 key, bytes name ->
//     kOpRegDeleteKey   u64 key, bytes subkey ->
//     kOpRegDeleteTree  u64 key, bytes subkey, u32 missing ok ->
//     kOpRegEnumKey     u64 key, u32 index -> bytes name
//     kOpRegEnumValue   u64 key, u32 index -> bytes name, u32 type, bytes data
//     kOpRegQueryInfo   u64 key -> u32 subkeys, u32 longest subkey, u32
//                       values, u32 longest value name, u32 longest data,
//                       u64 last write time (seconds since 1970), u32
//                       restricted (1 or 0)
//     kOpRegFlush       u64 key ->
//     kOpRegKeyPath     u64 key -> bytes path
//     kOpRegCloseKey    u64 key ->
//   kOpPowerShutdown u32 flags (1 restart, 2 force), u32 delay in seconds,
//                   bytes message -> (status only): shuts the machine down
//                   after the delay; administrators only
//                   (ERROR_PRIVILEGE_NOT_HELD), one at a time
//                   (ERROR_SHUTDOWN_IN_PROGRESS)
//   kOpPowerAbort   -> (status only): cancels the pending shutdown
//                   (ERROR_NO_SHUTDOWN_IN_PROGRESS when there is none)
//   kOpMachineNotice bytes text (CP932, at most 4096 bytes) -> u32 the
//                   terminals reached: shows the text to every session of
//                   the machine; administrators only (ERROR_PRIVILEGE_NOT_HELD)
//   kOpFile...      files in this machine's shares, with the rights of the
//                   authenticated user (the file-system ids and groups of
//                   that user, as a local program of theirs would have). A
//                   path is "\\HOST\SHARE\rest": HOST is not looked at (the
//                   connection chose the machine), SHARE must be in this
//                   machine's share table (ERROR_BAD_NET_NAME), rest is a
//                   path beneath the share's folder. A ".." component, a
//                   rest starting with a separator and a link that leads out
//                   of the share's folder are refused (ERROR_ACCESS_DENIED),
//                   and so is a link as the last component of what is
//                   written. Errors: 2 no such file, 3 no such folder, 5
//                   refused, 80 exists, 123 a bad name, 161 not a share
//                   path, 223 over kMaxShareFile, 87 a read over
//                   kMaxFileChunk. A path over kMaxFilePath bytes is a
//                   malformed request.
//     kOpFileStat   bytes path -> u32 kind (0 file, 1 folder, 2 other),
//                   u64 size, u64 modification time (ns since 1970)
//     kOpFileRead   bytes path, u64 offset, u32 length (at most
//                   kMaxFileChunk) -> u64 size, u64 time, bytes data (as
//                   much as is there from offset, up to length); regular
//                   files only
//     kOpFileWrite  bytes path, u32 disposition (kFile...), u64 offset,
//                   bytes data -> u64 size, u64 time; the file may not end
//                   beyond kMaxShareFile
//     kOpFileCopy   bytes from, bytes to, u32 fail if the target exists ->
//                   u64 size, u64 time of the target; both on this machine,
//                   the target replaced at once as kFileReplace does
//     kOpFileDelete bytes path -> (status only); files only
//     kOpFileList   bytes path of a folder -> u32 more (1 when the folder
//                   holds more than kFileOpsMaxEntries entries), u32 count,
//                   then per entry bytes name, u32 kind, u64 size, u64
//                   modification time; links show as kind 2
//                   Administrators (root, group tavoadm) also reach the
//                   hidden share X$ of each drive X: C$ is the root folder
//                   of the machine, other letters follow the drive table.
//   kOpEventLogBackup bytes log name, bytes share path of a new file ->
//                   (status only): the machine's event log saved there as
//                   a backup file (platform/eventlog), written with the
//                   caller's rights; administrators only
//                   (ERROR_PRIVILEGE_NOT_HELD), at most kMaxShareFile bytes
//   kOpScm...       0x0100 to 0x0122: the service control manager, with
//                   their fields in platform/service/scm_wire.h
//   Responses with a status other than 0 carry an empty body, except
//   kOpRegGetValue and kOpRegEnumValue with ERROR_MORE_DATA, which carry
//   their fields as on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace hostd {

using platform::DWORD;
using platform::WORD;

inline constexpr char kPurpose[] = "tvhostd";

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kSizeOffset = 0;
inline constexpr std::size_t kOpOffset = 4;
inline constexpr std::size_t kFlagsOffset = 6;
inline constexpr std::size_t kStatusOffset = 8;
inline constexpr DWORD kMaxBody = 1u << 20;

struct FrameHeader {
  std::uint8_t size_le[4];
  std::uint8_t op_le[2];
  std::uint8_t flags_le[2];
  std::uint8_t status_le[4];
};
static_assert(sizeof(FrameHeader) == kHeaderSize);
static_assert(offsetof(FrameHeader, size_le) == kSizeOffset);
static_assert(offsetof(FrameHeader, op_le) == kOpOffset);
static_assert(offsetof(FrameHeader, flags_le) == kFlagsOffset);
static_assert(offsetof(FrameHeader, status_le) == kStatusOffset);

enum Op : WORD {
  kOpWhoAmI = 0x0001,
  kOpPipeOpen = 0x0010,
  kOpPipeData = 0x0011,
  kOpPipeWait = 0x0012,
  kOpMailslotWrite = 0x0020,
  kOpRegRoot = 0x0030,
  kOpRegOpenKey = 0x0031,
  kOpRegCreateKey = 0x0032,
  kOpRegGetValue = 0x0033,
  kOpRegSetValue = 0x0034,
  kOpRegDeleteValue = 0x0035,
  kOpRegDeleteKey = 0x0036,
  kOpRegDeleteTree = 0x0037,
  kOpRegEnumKey = 0x0038,
  kOpRegEnumValue = 0x0039,
  kOpRegQueryInfo = 0x003A,
  kOpRegFlush = 0x003B,
  kOpRegKeyPath = 0x003C,
  kOpRegCloseKey = 0x003D,
  kOpPowerShutdown = 0x0040,
  kOpPowerAbort = 0x0041,
  kOpMachineNotice = 0x0050,
  kOpFileStat = 0x0060,
  kOpFileRead = 0x0061,
  kOpFileWrite = 0x0062,
  kOpFileCopy = 0x0063,
  kOpFileDelete = 0x0064,
  kOpFileList = 0x0065,
  kOpEventLogBackup = 0x0070,
};

// Dispositions of kOpFileWrite.
//   kFileCreateNew  a new file holding data (offset 0); ERROR_FILE_EXISTS
//                   when the name is taken
//   kFileReplace    the whole file becomes data (offset 0), at once: written
//                   beside it as "<name>.new" and renamed over it, so that
//                   readers see the old file or the new one, never a part
//   kFileWriteAt    data written into the existing file at offset
inline constexpr DWORD kFileCreateNew = 1;
inline constexpr DWORD kFileReplace = 2;
inline constexpr DWORD kFileWriteAt = 3;
// The most one kOpFileRead returns or one kOpFileWrite carries, and the
// largest file that is written or copied.
inline constexpr DWORD kMaxFileChunk = kMaxBody - 8192;
inline constexpr std::uint64_t kMaxShareFile = 16u << 20;
inline constexpr std::size_t kMaxFilePath = 4096;

// Flags of kOpPowerShutdown.
inline constexpr DWORD kPowerRestart = 0x1;
inline constexpr DWORD kPowerForce = 0x2;

struct Frame {
  WORD op = 0;
  DWORD status = 0;
  std::string body;
};

// The 12 header bytes of a frame.
std::string EncodeHeader(WORD op, DWORD status, DWORD body_size);
// Reads a header: ERROR_INVALID_DATA for flags other than 0 or a size over
// kMaxBody.
DWORD DecodeHeader(const std::uint8_t* header, WORD* op, DWORD* status, DWORD* body_size);

// Builds a body field by field.
class BodyWriter {
 public:
  BodyWriter& U32(DWORD v);
  BodyWriter& U64(std::uint64_t v);
  BodyWriter& Bytes(std::string_view v);
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads a body field by field. Any read past the end sets the reader bad
// and gives zero or empty values; Done() is true only when every field was
// there and nothing is left over.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}
  DWORD U32();
  std::uint64_t U64();
  std::string Bytes(std::size_t max = kMaxBody);
  bool ok() const { return ok_; }
  bool Done() const { return ok_ && pos_ == body_.size(); }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Sends one frame; reads one frame (the header within header_timeout_ms,
// the body within body_timeout_ms of it). Results: 0, a Windows Sockets
// error (WSAEDISCON when the peer closed), or ERROR_INVALID_DATA for a bad
// header.
DWORD SendFrame(int fd, WORD op, DWORD status, std::string_view body, DWORD timeout_ms = platform::kInfinite);
DWORD RecvFrame(int fd, Frame* frame, DWORD header_timeout_ms, DWORD body_timeout_ms);

// hostd's TCP port: TAVO_HOSTD_PORT when set (tests), else the port of
// service "tvhostd", else 7020.
WORD HostdPort();

}  // namespace hostd
