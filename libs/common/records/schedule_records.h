// The schedule engine's records on the schedule pipe (framing in
// schedule_session.h). Little-endian, no alignment gaps; strings are CP932
// and NUL-terminated; dates are year<<16|month<<8|day, times of day
// hour<<16|minute<<8|second.
//
// Bodies (request -> reply):
//   1000 u16 retention days -> 1001 -    1002 - -> 1003 u16
//   1100 u32 alert bits, u32 check time -> 1101 -    1102 - -> 1103 same
//   2000 u16 n, n x (u16 size, packed entry) -> 2001 u16 n, n x u16 numbers
//   2002 u16 entry -> 2003 -     2004 u16 entry (0 all) -> 2005 list
//   2006 - -> 2007 -
//   2008 (the whole set replaced) as 2000 -> 2009 as 2001
//   2100 u32 date -> 2101 u16 n, n x TVSS_DAYITEM
//   2104 u32 date -> 2105 u16 n, n x TVSS_DAYITEM2
//   3000 TVSS_POINTREQ, TVSS_SCHRULE, u8 check -> 3001 -
//   3002 TVSS_POINTREQ, TVSS_SCHRULE -> 3003 u16 outcome, u32 time
//   3004 TVSS_POINTREQ -> 3005 -
//   4000 u16 n, n x (u16 size, calendar without its size) -> 4001 numbers
//   4002 u16 calendar (0 all) -> 4003 list    4004 u16 calendar -> 4005 -
//   11000 u16 check flag -> 11001 -   11002 - -> 11003 u16
// Lists (2005, 4003): one record: data size = size + 4, body u16 size, the
// record, two zero bytes; all: data size 2, body u16 count, then count
// records (u16 size, bytes) outside the data size; none stored: error 2.
//
// Packed entry, request form (at least 38 bytes): TVSS_SCHENTRY_HEAD, NS x
// TVSS_SCHRULE, NC x u16 calendars, job block, NX names, u32 alert flags,
// and with alert flag 0x1000000 the backlog job block. Reply form: u16 size,
// the same head (flags | 0x80000000 when deletion is reserved), rules,
// calendars, job block, user and machine strings, NX names (at most 10),
// alert flags, backlog job block.
// Job block: u32 job flags, u16 time-out, u16 start account, then the
// strings title, job name, parameters, directory, queue, output file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

inline constexpr std::int32_t TVSS_RECID_SAVEPERIOD_SET = 1000;
inline constexpr std::int32_t TVSS_RECID_SAVEPERIOD_GET = 1002;
inline constexpr std::int32_t TVSS_RECID_EVLOGNOTIFY_SET = 1100;
inline constexpr std::int32_t TVSS_RECID_EVLOGNOTIFY_GET = 1102;
inline constexpr std::int32_t TVSS_RECID_ENTRY_REGISTER = 2000;
inline constexpr std::int32_t TVSS_RECID_ENTRY_DELETE = 2002;
inline constexpr std::int32_t TVSS_RECID_ENTRY_GET = 2004;
inline constexpr std::int32_t TVSS_RECID_ENTRY_NEWSTART = 2006;
// Every entry the session may change replaced by the body's entries in one
// commit: with any error nothing changes.
inline constexpr std::int32_t TVSS_RECID_ENTRY_REPLACE = 2008;
inline constexpr std::int32_t TVSS_RECID_DAYLIST_GET = 2100;
inline constexpr std::int32_t TVSS_RECID_DAYLIST_GET2 = 2104;
inline constexpr std::int32_t TVSS_RECID_POINT_CHANGE = 3000;
inline constexpr std::int32_t TVSS_RECID_POINT_RUNNOW = 3002;
inline constexpr std::int32_t TVSS_RECID_POINT_CANCEL = 3004;
inline constexpr std::int32_t TVSS_RECID_CALENDAR_REGISTER = 4000;
inline constexpr std::int32_t TVSS_RECID_CALENDAR_GET = 4002;
inline constexpr std::int32_t TVSS_RECID_CALENDAR_DELETE = 4004;
// The event-start engine's records.
inline constexpr std::int32_t TVSS_RECID_EVENT_REGISTER = 2200;
inline constexpr std::int32_t TVSS_RECID_EVENT_DELETE = 2202;
inline constexpr std::int32_t TVSS_RECID_EVENT_GET = 2204;
inline constexpr std::int32_t TVSS_RECID_EVENT_NEWSTART = 2206;
inline constexpr std::int32_t TVSS_RECID_EVENT_SWITCH = 2208;
inline constexpr std::int32_t TVSS_RECID_EVENT_RUNNOW = 3100;
inline constexpr std::int32_t TVSS_RECID_POWERCHECK_SET = 11000;
inline constexpr std::int32_t TVSS_RECID_POWERCHECK_GET = 11002;

#pragma pack(push, 1)
struct TVSS_SCHRULE {
  std::uint32_t number;
  std::uint32_t flags;
  std::uint32_t date;    // date mode: year<<16|month<<8|day (0 every, 99 last); week mode: week bits<<16|weekday
  std::uint32_t offset;  // days; its sign is rule flag 0x20
  std::uint32_t time;
  std::uint32_t interval;
  std::uint32_t repeat;  // count (0x100) or end time of day (0x200)
};
struct TVSS_SCHENTRY_HEAD {
  std::uint16_t entry_no;
  std::uint16_t rules;
  std::uint16_t names;
  std::uint16_t calendars;
  std::uint32_t flags;
  std::uint32_t begin_date;
  std::uint32_t end_date;
};
struct TVSS_HOLIDAY {
  std::uint32_t years;
  std::uint32_t flags;
  std::uint32_t date;
};
struct TVSS_CALENDAR_HEAD {  // reply form; a request omits the size word
  std::uint16_t size;        // 22 + 12 x count
  std::uint16_t number;
  char name[16];
  std::uint16_t flags;
  std::uint16_t count;
};
struct TVSS_DAYITEM {
  std::uint32_t entry_no;
  std::uint32_t rule_no;
  std::uint32_t type_status;  // run type << 16 | status
  std::uint32_t time;
};
struct TVSS_DAYITEM2 {
  TVSS_DAYITEM item;
  std::uint32_t rule_flags;  // & 0x3300
  std::uint32_t interval;
  std::uint32_t repeat;
};
struct TVSS_POINTREQ {
  std::uint16_t entry_no;
  std::uint32_t rule_no;
  std::uint32_t date;
  std::uint32_t time;  // hour<<16|minute<<8
};
#pragma pack(pop)

static_assert(sizeof(TVSS_SCHRULE) == 28);
static_assert(sizeof(TVSS_SCHENTRY_HEAD) == 20);
static_assert(offsetof(TVSS_SCHENTRY_HEAD, flags) == 8);
static_assert(offsetof(TVSS_SCHENTRY_HEAD, end_date) == 16);
static_assert(sizeof(TVSS_HOLIDAY) == 12);
static_assert(sizeof(TVSS_CALENDAR_HEAD) == 24);
static_assert(offsetof(TVSS_CALENDAR_HEAD, name) == 4);
static_assert(offsetof(TVSS_CALENDAR_HEAD, flags) == 20);
static_assert(offsetof(TVSS_CALENDAR_HEAD, count) == 22);
static_assert(sizeof(TVSS_DAYITEM) == 16);
static_assert(sizeof(TVSS_DAYITEM2) == 28);
static_assert(sizeof(TVSS_POINTREQ) == 14);
static_assert(offsetof(TVSS_POINTREQ, date) == 6);
static_assert(offsetof(TVSS_POINTREQ, time) == 10);

// Entry flag 0x10000: the entry's calendars are combined with OR, so a day
// is a rest day when any one of them marks it; without it, only when every
// one does. The engine, the dump, the operation log and the CSV files all
// read it this way.
inline constexpr std::uint32_t kEntryCalendarOr = 0x10000;

inline constexpr std::size_t kTvssMinEntrySize = 38;
inline constexpr std::size_t kTvssMinCalendarSize = 22;
inline constexpr std::size_t kTvssPointChangeSize = 43;
inline constexpr std::size_t kTvssPointRunNowSize = 42;

}  // namespace common
