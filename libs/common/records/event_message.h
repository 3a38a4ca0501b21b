// TV_EVENT_MESSAGE, the event record of the senders, the relay and the
// waiters; the relay's full 1224-byte layout; the delivery area
// TAVO_EVENT_MAP that hands the last delivered event to the waiters; the
// 44-byte record of the event record file TAVOEVTR.DAT; the 1280-byte
// event-wait notice. Texts are CP932, NUL-terminated inside their field;
// integers little-endian.
//
// TV_EVENT_MESSAGE, as the relay keeps it:
//   0 caToTavoServer[16]   16 caToWorkMachine[16] (15 blanks: every machine)
//  32 caFromTavoServer[16] 48 caFromWorkMachine[16] 64 caFromUserName[41]
// 105 caEventID[5]        110 caMessage[65]        175 caParam[1024]
// 1199 zero  1200 send time (SYSTEMTIME)  1216 sequence number
// 1220 relayed flag
// Forms on the wire, told apart by their size: 175 basic, 196 basic with
// the stamp at 176/192, 1199 full, 1220 full stamped, 1204 full forwarded
// by a relay (relayed flag at 1200), 1224 full stamped forwarded.
//
// Delivery area (kEventAreaSize bytes, written by the relay only; waiters
// map it read-only):
//   0 u32 write sequence: odd while the relay writes, even when stable
//   4 the first 1199 bytes of the last delivered message
// A waiter copies the message and takes it when the sequence was even and
// unchanged around the copy, so no waiter ever needs write access.
// Record locks (open-file-description locks) on bytes past the area's end
// tell relay and waiters of each other: the running relay holds a write
// lock on kEventAreaRelayLock, each waiter a read lock on
// kEventAreaWaiterLock. A relay that stops leaves the file while a waiter
// holds it, and the next relay takes the same file up again with its
// sequence running on, so a waiter that sleeps across a restart of the
// relay is woken by the next relay's writes; a waiter that comes while no
// relay holds its lock fails at once.
// The area holds one event, so the relay writes over it only once the
// waiters of that event have read it: a waiter of identifier X (four bytes
// as in caEventID, or "*" for every identifier) that has taken the writes
// up to sequence s holds a read lock on byte EventAreaReadSlot(X, s), in a
// range of kEventAreaReadSlots bytes of X's own (taken before its
// presence, and before it gives back the byte of the sequence before); the
// relay, before it writes over the event of sequence c, whose identifier
// is Y, takes a write lock on the ranges of Y and of "*" but for the byte
// of c itself once no waiter holds them (a waiter of Y that has not taken
// c yet holds one of them), within a bound, and not again for readers that
// let the bound pass until they read; it gives them back at once. A waiter
// that never reads so holds back only the events it waits for, once. That
// holds across a restart of the relay too.
// A waiter's presence is a read lock on EventAreaPresence(X), taken once
// its read byte is held: the relay looks at it before a write, so a
// waiter seen there is sure to wake for that write. Read locks share, so
// no one's lock keeps another user from waiting.
// The read bytes and presences live in the waiter's own reader file,
// kEventReadersFolder/<euid> beside the area (a sticky folder, each file
// mode 0600 and its user's own), not in the area's file: record locks of
// one file are one list the kernel walks for every lock taken on it, so a
// user who adds many locks to a file the relay looks at would slow every
// delivery. The relay looks at each user's file apart and leaves out, for
// a while, one whose look took too long. A waiter whose file is not its
// own (someone made the name first) takes them in the area's file, which
// the relay still looks at the same way.
// Between two calls of one process for one identifier the waiter keeps its
// read byte and its presence (not its kEventAreaWaiterLock) for a moment,
// so that the next call reads a write it would otherwise have missed. A
// relay that finds the word odd (its predecessor died in a write) sets it
// back by one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/types.h"

namespace common {

using platform::BYTE;
using platform::DWORD;
using platform::WORD;

inline constexpr std::size_t kEventBasicSize = 175;
inline constexpr std::size_t kEventBasicStampedSize = 196;
inline constexpr std::size_t kEventFullSize = 1199;
inline constexpr std::size_t kEventFullStampedSize = 1220;
inline constexpr std::size_t kEventRelayedSize = 1204;
inline constexpr std::size_t kEventRelayedStampedSize = 1224;
inline constexpr std::size_t kEventMessageSize = 1224;  // the relay's buffer

inline constexpr std::size_t kEventServerLen = 16;
inline constexpr std::size_t kEventUserLen = 41;
inline constexpr std::size_t kEventIdLen = 5;
inline constexpr std::size_t kEventTextLen = 65;
inline constexpr std::size_t kEventParamLen = 1024;
// 15 blanks: an event for every machine.
inline constexpr char kEventEveryMachine[] = "               ";

// Send time as the platform's system-time structure.
struct EventTime {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
static_assert(sizeof(EventTime) == 16);

struct TV_EVENT_MESSAGE {
  char caToTavoServer[kEventServerLen];
  char caToWorkMachine[kEventServerLen];
  char caFromTavoServer[kEventServerLen];
  char caFromWorkMachine[kEventServerLen];
  char caFromUserName[kEventUserLen];
  char caEventID[kEventIdLen];
  char caMessage[kEventTextLen];
  char caParam[kEventParamLen];
  char cZero;
  BYTE stSendTime[16];  // EventTime, unaligned in the record
  BYTE dwSequence[4];
  BYTE dwRelayed[4];
};
static_assert(sizeof(TV_EVENT_MESSAGE) == kEventMessageSize);
static_assert(offsetof(TV_EVENT_MESSAGE, caToWorkMachine) == 16);
static_assert(offsetof(TV_EVENT_MESSAGE, caFromTavoServer) == 32);
static_assert(offsetof(TV_EVENT_MESSAGE, caFromWorkMachine) == 48);
static_assert(offsetof(TV_EVENT_MESSAGE, caFromUserName) == 64);
static_assert(offsetof(TV_EVENT_MESSAGE, caEventID) == 105);
static_assert(offsetof(TV_EVENT_MESSAGE, caMessage) == 110);
static_assert(offsetof(TV_EVENT_MESSAGE, caParam) == 175);
static_assert(offsetof(TV_EVENT_MESSAGE, cZero) == 1199);
static_assert(offsetof(TV_EVENT_MESSAGE, stSendTime) == 1200);
static_assert(offsetof(TV_EVENT_MESSAGE, dwSequence) == 1216);
static_assert(offsetof(TV_EVENT_MESSAGE, dwRelayed) == 1220);

// Stamp of the short stamped form (196 bytes).
inline constexpr std::size_t kEventShortTimeOffset = 176;
inline constexpr std::size_t kEventShortSequenceOffset = 192;
// Relayed flag of the 1204-byte form.
inline constexpr std::size_t kEventRelayedFlagShortOffset = 1200;

inline DWORD LoadLe32(const void* p) {
  const BYTE* b = static_cast<const BYTE*>(p);
  return DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
}
inline void StoreLe32(void* p, DWORD v) {
  BYTE* b = static_cast<BYTE*>(p);
  b[0] = BYTE(v);
  b[1] = BYTE(v >> 8);
  b[2] = BYTE(v >> 16);
  b[3] = BYTE(v >> 24);
}
inline WORD LoadLe16(const void* p) {
  const BYTE* b = static_cast<const BYTE*>(p);
  return WORD(b[0] | b[1] << 8);
}

// Answers of the relay: "ACK" or "NAC" and a NUL.
inline constexpr std::size_t kEventAnswerSize = 4;
inline constexpr char kEventAck[4] = {'A', 'C', 'K', '\0'};
inline constexpr char kEventNac[4] = {'N', 'A', 'C', '\0'};

// Results of the relay and the event functions.
inline constexpr DWORD kEventErrorArgument = 0x60000000;
inline constexpr DWORD kEventErrorTransfer = 0x60000002;
inline constexpr DWORD kEventErrorNoServer = 0x60000003;
inline constexpr DWORD kEventErrorTimeout = 0x6000000C;
inline constexpr DWORD kEventErrorRefused = 0x60000012;
inline constexpr DWORD kEventErrorSecurity = 0x61000000;

// ---- Delivery area ------------------------------------------------------

inline constexpr std::size_t kEventAreaSize = 1203;
inline constexpr std::size_t kEventAreaSequenceOffset = 0;
inline constexpr std::size_t kEventAreaMessageOffset = 4;
inline constexpr long kEventAreaRelayLock = 1L << 20;
inline constexpr long kEventAreaWaiterLock = (1L << 20) + 1;
inline constexpr long kEventAreaReadSlots = 1L << 16;
inline constexpr long kEventAreaPresenceLock = 1L << 39;
inline constexpr long kEventAreaReadSlotLock = 1L << 40;
inline constexpr char kEventReadersFolder[] = "readers";  // beside the area's file
// An identifier as the locks name it: its four bytes as caEventID holds
// them (blank padded), "*" for the waiters of every identifier.
inline constexpr std::uint32_t EventAreaIdCode(const char* id) {
  std::uint32_t code = 0;
  bool ended = false;
  for (int k = 0; k < 4; ++k) {
    const char c = ended ? ' ' : id[k];
    if (c == '\0') ended = true;
    code = (code << 8) | static_cast<unsigned char>(ended ? ' ' : c);
  }
  return code;
}
// The byte whose read lock says "someone waits for this identifier".
inline constexpr long EventAreaPresence(std::uint32_t code) { return kEventAreaPresenceLock + static_cast<long>(code); }
// The byte whose read lock says "the write after sequence s is not read
// yet by a waiter of this identifier".
inline constexpr long EventAreaReadSlot(std::uint32_t code, std::uint32_t s) {
  return kEventAreaReadSlotLock + static_cast<long>(code) * kEventAreaReadSlots +
         static_cast<long>((s / 2u) % kEventAreaReadSlots);
}
// Offsets of the fields a waiter reads, inside the area.
inline constexpr std::size_t kEventAreaFromServer = 4 + offsetof(TV_EVENT_MESSAGE, caFromTavoServer);
inline constexpr std::size_t kEventAreaFromMachine = 4 + offsetof(TV_EVENT_MESSAGE, caFromWorkMachine);
inline constexpr std::size_t kEventAreaFromUser = 4 + offsetof(TV_EVENT_MESSAGE, caFromUserName);
inline constexpr std::size_t kEventAreaEventId = 4 + offsetof(TV_EVENT_MESSAGE, caEventID);
inline constexpr std::size_t kEventAreaMessage = 4 + offsetof(TV_EVENT_MESSAGE, caMessage);
static_assert(kEventAreaFromServer == 36 && kEventAreaFromMachine == 52 && kEventAreaFromUser == 68 &&
              kEventAreaEventId == 109 && kEventAreaMessage == 114);
static_assert(kEventAreaMessageOffset + kEventFullSize == kEventAreaSize);

// The sequence word sits at offset 0 of a page-aligned mapping, so it is
// aligned for atomic access.
inline std::atomic_ref<std::uint32_t> EventAreaSequence(void* area) {
  return std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(area));
}

// Writer side (one writer at a time; the relay's write mutex orders them).
// Every byte of the message is stored with release order: a reader that
// sees one of them sees the odd word stored before it, and so does not take
// the copy. No fences: only atomic accesses, which a race checker follows.
inline void EventAreaWrite(void* area, const void* message) {
  auto seq = EventAreaSequence(area);
  const std::uint32_t s = seq.load(std::memory_order_relaxed);
  seq.store(s | 1u, std::memory_order_relaxed);
  char* dst = static_cast<char*>(area) + kEventAreaMessageOffset;
  const char* src = static_cast<const char*>(message);
  for (std::size_t k = 0; k < kEventFullSize; ++k) {
    std::atomic_ref<char>(dst[k]).store(src[k], std::memory_order_release);
  }
  seq.store((s | 1u) + 1u, std::memory_order_release);
}

// Reader side: copies the message (1199 bytes) and, when `sequence` is
// given, the sequence word it was copied at; false when the area was
// being rewritten on every one of `tries` attempts. The bytes are loaded
// with acquire order, so the word is read again only after all of them.
inline bool EventAreaRead(const void* area, void* out, int tries = 1000, std::uint32_t* sequence = nullptr) {
  auto seq = EventAreaSequence(const_cast<void*>(area));
  char* src = static_cast<char*>(const_cast<void*>(area)) + kEventAreaMessageOffset;
  char* dst = static_cast<char*>(out);
  for (int i = 0; i < tries; ++i) {
    const std::uint32_t before = seq.load(std::memory_order_acquire);
    if (before & 1u) continue;
    for (std::size_t k = 0; k < kEventFullSize; ++k) {
      dst[k] = std::atomic_ref<char>(src[k]).load(std::memory_order_acquire);
    }
    if (seq.load(std::memory_order_relaxed) == before) {
      if (sequence != nullptr) *sequence = before;
      return true;
    }
  }
  return false;
}

// The area's record locks: SetEventAreaLock takes (F_RDLCK, F_WRLCK) or
// gives back (F_UNLCK) the lock on byte `at` without waiting; false when
// another holder has it. EventAreaLockHeld: someone else holds a lock on
// byte `at` that conflicts with `type`.
bool SetEventAreaLock(int fd, short type, long at);
bool EventAreaLockHeld(int fd, short type, long at);
// SetEventAreaLock over `length` (> 0) bytes from `at`.
bool SetEventAreaRangeLock(int fd, short type, long at, long length);
// Someone else holds a lock in `length` (> 0) bytes from `at` that a
// write lock there would meet (no lock is taken; a read-only fd will do).
bool EventAreaRangeHeld(int fd, long at, long length);
// Like SetEventAreaLock, waiting while a conflicting lock is held.
bool WaitEventAreaLock(int fd, short type, long at);

// ---- Event record file TAVOEVTR.DAT ----------------------------------------
// offset 0 u32 next slot, then records of 44 bytes.

inline constexpr std::size_t kEventRecordHeaderSize = 4;
inline constexpr std::size_t kEventRecordSize = 44;
inline constexpr DWORD kEventRecordDefaultSave = 100;
inline constexpr DWORD kEventRecordMaxSave = 1000;

struct EventRecord {
  char caEventID[5];
  char caFromWorkMachine[17];
  BYTE stSendTime[16];  // a year of 0 marks the record deleted
  BYTE zero[2];
  BYTE dwSequence[4];
};
static_assert(sizeof(EventRecord) == kEventRecordSize);
static_assert(offsetof(EventRecord, caFromWorkMachine) == 5);
static_assert(offsetof(EventRecord, stSendTime) == 22);
static_assert(offsetof(EventRecord, zero) == 38);
static_assert(offsetof(EventRecord, dwSequence) == 40);

// ---- Event-wait notice (status notice kinds 20 and 24) ----------------------

inline constexpr std::size_t kEventWaitNoticeSize = 1280;
inline constexpr DWORD kEventWaitStateWaiting = 4;
inline constexpr DWORD kEventWaitStateReceived = 6;

struct TvEventWaitNotice {
  BYTE dwKind[4];
  BYTE dwJobNo[4];
  BYTE dwState[4];
  char szEventId[8];
  BYTE zero[1260];
};
static_assert(sizeof(TvEventWaitNotice) == kEventWaitNoticeSize);
static_assert(offsetof(TvEventWaitNotice, dwJobNo) == 4);
static_assert(offsetof(TvEventWaitNotice, dwState) == 8);
static_assert(offsetof(TvEventWaitNotice, szEventId) == 12);
static_assert(offsetof(TvEventWaitNotice, zero) == 20);

}  // namespace common
