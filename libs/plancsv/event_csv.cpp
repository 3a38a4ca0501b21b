/*
 * Carries event-start rows between CSV text, the API structures and a byte record, with
 * EventStartRow as the common form in the middle. Writing gives version 5; reading takes versions
 * 3 to 5, checks the version and column lines first, and then passes each data line through
 * ParseRow, collecting a refused line as an error and going on. The forms share the flags layout:
 * the low two bits are the priority, 0x100 means the output is watched and 0x1000 that it is
 * overwritten. The length limits in ParseRow match the fixed slots for identifiers and names used
 * further down.
 */
#include "libs/plancsv/event_csv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libs/plancsv/csv_fields.h"
#include "platform/text/text.h"

namespace tvcsv {
namespace {

// The reader compares the whole column line with this text, so a changed name here makes existing
// files unreadable. The 17 names stand in the order of the field indexes in ParseRow.
const char kHeader5[] =
    "ｲﾍﾞﾝﾄ起動NO,ｲﾍﾞﾝﾄID,状態,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,実行時ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,優先順位,標準出力監視,"
    "標準出力ﾌｧｲﾙ名,標準出力ﾓｰﾄﾞ,実行時間ﾀｲﾑｱｳﾄ,排他業務名,ｼﾞｮﾌﾞ起動方式";
const char kHeader4[] =
    "ｲﾍﾞﾝﾄ起動NO,ｲﾍﾞﾝﾄID,状態,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,実行時ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,優先順位,標準出力監視,"
    "標準出力ﾌｧｲﾙ名,標準出力ﾓｰﾄﾞ,実行時間ﾀｲﾑｱｳﾄ,排他業務名";
// The column names of messages, by position.
const char* const kColumns[] = {
    "番号",   "ｲﾍﾞﾝﾄID", "状態",     "業務名",       "ｼﾞｮﾌﾞ名",        "ﾊﾟﾗﾒｰﾀ",       "実行時ﾃﾞｨﾚｸﾄﾘ",  "ｼﾞｮﾌﾞｷｭｰ",
    "開始日", "終了日",  "優先順位", "標準出力監視", "標準出力ﾌｧｲﾙ名", "標準出力ﾓｰﾄﾞ", "実行時間ﾀｲﾑｱｳﾄ", "排他業務名"};
// The index is the value stored in the low two bits of the flags, so the order is part of the data
// format.
const char* const kPriority[] = {"REALTIME", "HIGH", "NORMAL", "IDLE"};
// The index is the start_mode value, 0 to 2.
const char* const kStart[] = {"-----", "ｻｰﾋﾞｽ", "ﾛｸﾞｵﾝ"};

// Skips the first column name of the version 4 header and puts the version 3 name in its place;
// the rest is shared.
std::string Header3() { return std::string("番号") + (kHeader4 + std::strlen("ｲﾍﾞﾝﾄ起動NO")); }

// Words undoes this, provided that no item is empty or contains a blank.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Plain range tests keep the answer independent of the locale. An empty text passes, but Words
// yields no empty pieces.
bool Alnum(const std::string& s) {
  for (unsigned char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::string Message(int record, int column) {
  char b[256];
  // kColumns ends at index 15, so column 16 must leave here before the lookup below.
  if (column >= 16) return "ﾃﾞｰﾀに誤りがあります。\n登録を続けますか？";
  std::snprintf(b, sizeof b, "%d番目のデータに誤りがあります。[%s]\n登録を続けますか？<S607>", record,
                kColumns[column]);
  return b;
}

// Checks and takes one line; the column that is wrong otherwise.
int ParseRow(const std::vector<std::string>& f, int version, const EventCsvOptions& o, EventStartRow* r) {
  // Only too few fields are refused; extra ones, such as trailing commas, are ignored. The result
  // is 0 for the whole line, 1 to 16 for the first wrong column and -1 for a good line. On an
  // error *r is partly filled and must not be used.
  const std::size_t want = version == 5 ? 17 : 16;
  if (f.size() < want) return 0;
  *r = EventStartRow{};
  r->ids = Words(f[1]);
  if (r->ids.empty() || r->ids.size() > 5) return 1;
  for (const auto& id : r->ids)
    if (id.size() > 4 || !Alnum(id)) return 1;
  if (SameText(f[2], "ON")) r->enabled = true;
  else if (SameText(f[2], "OFF")) r->enabled = false;
  else return 2;
  r->title = f[3];
  if (r->title.empty() || r->title.size() > 32) return 3;
  r->path = f[4];
  if (r->path.empty() || r->path.size() > 255) return 4;
  r->parameters = f[5];
  if (r->parameters.size() > 255) return 5;
  r->directory = f[6];
  if (r->directory.size() > 255) return 6;
  // A queue given in the options replaces the one in the line and has to meet the same length
  // limit.
  r->queue = o.queue.empty() ? f[7] : o.queue;
  if (r->queue.size() > 15) return 7;
  // An empty date is allowed and leaves the field as it is in a fresh row.
  if (!f[8].empty() && !ParseDate(f[8], &r->begin)) return 8;
  if (!f[9].empty() && !ParseDate(f[9], &r->end)) return 9;
  int p = -1;
  // An unmatched word leaves p at -1, which the manager refuses and the command reads as NORMAL.
  for (int k = 0; k < 4; ++k)
    if (SameText(f[10], kPriority[k])) p = k;
  if (p < 0 && o.manager) return 10;
  if (p < 0) p = 2;  // NORMAL
  r->flags = std::uint32_t(p);
  bool watched;
  if (SameText(f[11], "YES")) watched = true;
  else if (SameText(f[11], "NO")) watched = false;
  else return 11;
  if (f[12].size() > 255) return 12;
  // The mode is read whether the output is watched or not; it counts only
  // when it is.
  const bool overwrite = f[13].empty() || f[13] == "上書き";
  if (!overwrite && f[13] != "追加") return 13;
  if (watched) {
    r->flags |= 0x100;
    r->output = f[12];
    if (overwrite) r->flags |= 0x1000;
  }
  if (!f[14].empty()) {
    unsigned h = 0, m = 0;
    char tail[8] = {};
    // The count must be exactly 2: tail catches text after the minutes, so "2時間5分x" converts three
    // items and is refused.
    if (std::sscanf(f[14].c_str(), "%u時間%u分%7s", &h, &m, tail) != 2 || h > 1000 || m > 59) return 14;
    // The largest value, 1000 hours 59 minutes, is 60059 and still fits the two bytes
    // EncodeEventRow gives it.
    r->timeout = h * 60 + m;
  }
  r->names = Words(f[15]);
  if (r->names.size() > 10) return 15;
  for (const auto& n : r->names)
    if (n.size() > 32) return 15;
  // Files of versions 3 and 4 have no start mode column, so f[16] may not exist for them.
  if (version == 5) {
    int s = -1;
    for (int k = 0; k < 3; ++k)
      if (SameText(f[16], kStart[k])) s = k;
    if (s < 0) return 16;
    r->start_mode = std::uint16_t(s);
  }
  return -1;
}

}  // namespace

std::string WriteEventStartCsv(const std::vector<EventStartRow>& rows) {
  std::string out = "[Version=5.0]\r\n\r\n";
  out += kHeader5;
  out += "\r\n";
  for (const EventStartRow& r : rows) {
    const bool watched = (r.flags & 0x100) != 0;
    char timeout[32] = "";
    // A time-out of 0 is written as an empty field, which the reader takes as no time-out; 125
    // becomes "2時間5分".
    if (r.timeout != 0) std::snprintf(timeout, sizeof timeout, "%u時間%u分", r.timeout / 60, r.timeout % 60);
    // The order has to follow kHeader5 and the indexes ParseRow reads. Output file and mode are
    // left empty unless the output is watched, and a start mode above 2 is written as the first
    // entry of kStart.
    std::vector<std::string> f = {
        r.number != 0 ? std::to_string(r.number) : "",
        Joined(r.ids),
        r.enabled ? "ON" : "OFF",
        r.title,
        r.path,
        r.parameters,
        r.directory,
        r.queue,
        FormatDate(r.begin),
        FormatDate(r.end),
        kPriority[r.flags & 3],
        watched ? "YES" : "NO",
        watched ? r.output : "",
        watched ? ((r.flags & 0x1000) ? "上書き" : "追加") : "",
        timeout,
        Joined(r.names),
        kStart[r.start_mode <= 2 ? r.start_mode : 0],
    };
    for (std::size_t k = 0; k < f.size(); ++k) out += (k ? "," : "") + Quoted(f[k]);
    out += "\r\n";
  }
  return out;
}

EventCsvResult ReadEventStartCsv(const std::string& text, const EventCsvOptions& options) {
  EventCsvResult res;
  std::vector<std::string> lines = SplitLines(text);
  std::size_t at = 0;
  if (lines.empty()) return res;
  // The version is the line's first field: a file saved again by a
  // spreadsheet carries commas after it.
  std::vector<std::string> first;
  // The result is not needed: if the first field cannot be read, the list is empty, v stays empty
  // and no version matches.
  SplitFields(lines[at++], &first);
  const std::string v = first.empty() ? std::string() : Trim(first[0]);
  if (SameText(v, "[Version=5.0]")) res.version = 5;
  else if (SameText(v, "[Version=4.0]")) res.version = 4;
  else if (SameText(v, "[Version=3.0]")) res.version = 3;
  else return res;
  std::string want = res.version == 5 ? kHeader5 : res.version == 4 ? kHeader4 : Header3();
  // The line after the version is passed over whatever it holds (a
  // spreadsheet leaves commas on it), unless it is the column line.
  if (at < lines.size() && !SameText(Trim(lines[at]), want)) ++at;
  while (at < lines.size() && Trim(lines[at]).empty()) ++at;
  if (at >= lines.size()) return res;
  std::string header = Trim(lines[at++]);
  if (!SameText(header, want)) return res;
  // Set only after both version and column line match, so a caller can tell a refused file from
  // one that has no rows.
  res.header_ok = true;
  // Counts data lines only, so the number in a message is not the line number in the file when
  // there are blank or # lines.
  int record = 0;
  for (; at < lines.size(); ++at) {
    std::string line = Trim(lines[at]);
    if (line.empty() || line[0] == '#') continue;
    ++record;
    std::vector<std::string> fields;
    EventStartRow row;
    // The conversion serves only as a check and its output is dropped. ParseRow gets the original
    // bytes, so its length limits count CP932 bytes.
    std::string utf8;
    // A line that is not CP932 text is refused whole.
    int bad = platform::Cp932ToUtf8(line, &utf8) && SplitFields(line, &fields)
                  ? ParseRow(fields, res.version, options, &row)
                  : 0;
    if (bad >= 0) {
      res.errors.push_back({record, bad, Message(record, bad)});
      continue;
    }
    res.rows.push_back(std::move(row));
    // Kept parallel to rows: entry k is the record number of row k, which differs from k + 1 once
    // a line has been refused.
    res.row_records.push_back(record);
  }
  return res;
}

// Fills both structures and lays the identifiers and names out as fixed slots of 5 and 33 bytes.
// The entry number is not carried over and stays 0.
void ToApi(const EventStartRow& r, TAV_SCHEVENT_ENTRY* head, TAV_SCHEDULE_JOB* job, std::string* ids,
           std::string* names) {
  // put writes no terminator of its own; it relies on these zeroed bytes.
  std::memset(head, 0, sizeof *head);
  std::memset(job, 0, sizeof *job);
  head->wEventCount = static_cast<TAVO_WORD>(r.ids.size());
  head->wNameCount = static_cast<TAVO_WORD>(r.names.size());
  head->dwState = r.enabled ? 1 : 0;
  head->dwStartDate = r.begin;
  head->dwEndDate = r.end;
  job->dwJobFlags = r.flags;
  job->wTimeout = static_cast<TAVO_WORD>(r.timeout);
  job->wStartMethod = r.start_mode;
  auto put = [](char* slot, std::size_t width, const std::string& s) {
    // Copies at most width - 1 bytes, so the last byte of the slot stays 0 and longer text is cut.
    std::memcpy(slot, s.data(), std::min(s.size(), width - 1));
  };
  put(job->szTitle, sizeof job->szTitle, r.title);
  put(job->szJobName, sizeof job->szJobName, r.path);
  put(job->szParameters, sizeof job->szParameters, r.parameters);
  put(job->szWorkFolder, sizeof job->szWorkFolder, r.directory);
  put(job->szQueue, sizeof job->szQueue, r.queue);
  put(job->szOutputFile, sizeof job->szOutputFile, r.output);
  // With EV01 and X2 this is 10 bytes: EV01 at 0 and X2 at 5, each padded with zeros.
  ids->assign(5 * r.ids.size(), '\0');
  for (std::size_t k = 0; k < r.ids.size(); ++k) put(ids->data() + 5 * k, 5, r.ids[k]);
  names->assign(33 * r.names.size(), '\0');
  for (std::size_t k = 0; k < r.names.size(); ++k) put(names->data() + 33 * k, 33, r.names[k]);
}

// The reverse of ToApi. ids and names must hold as many slots as the counts in h say; a null
// pointer gives an empty list instead.
EventStartRow FromApi(const TAV_SCHEVENT_ENTRY& h, const TAV_SCHEDULE_JOB& j, const char* ids, const char* names) {
  // strnlen stops at the slot's width, so a slot filled to its last byte without a terminator is
  // still read correctly.
  auto text = [](const char* p, std::size_t width) { return std::string(p, strnlen(p, width)); };
  EventStartRow r;
  r.number = h.dwEntryNo;
  for (int k = 0; ids != nullptr && k < h.wEventCount; ++k) r.ids.push_back(text(ids + 5 * k, 5));
  r.enabled = (h.dwState & 1) != 0;
  r.begin = h.dwStartDate;
  r.end = h.dwEndDate;
  // Keeps just the bits a row knows: the priority (3), watched (0x100) and overwrite (0x1000).
  r.flags = j.dwJobFlags & 0x1103;
  r.timeout = j.wTimeout;
  r.start_mode = j.wStartMethod;
  r.title = text(j.szTitle, sizeof j.szTitle);
  r.path = text(j.szJobName, sizeof j.szJobName);
  r.parameters = text(j.szParameters, sizeof j.szParameters);
  r.directory = text(j.szWorkFolder, sizeof j.szWorkFolder);
  r.queue = text(j.szQueue, sizeof j.szQueue);
  r.output = (j.dwJobFlags & 0x100) ? text(j.szOutputFile, sizeof j.szOutputFile) : "";
  for (int k = 0; names != nullptr && k < h.wNameCount; ++k) r.names.push_back(text(names + 33 * k, 33));
  return r;
}

// Numbers go low byte first and texts end in a zero byte. The record carries no last-start block,
// which DecodeEventRow expects after the end date, so its output is not input for that function.
std::vector<std::uint8_t> EncodeEventRow(const EventStartRow& r) {
  std::vector<std::uint8_t> b;
  auto u16 = [&](std::uint32_t v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  auto str = [&](const std::string& s) { b.insert(b.end(), s.begin(), s.end()), b.push_back(0); };
  // The place of the entry number, written as 0 whatever r.number holds.
  u16(0);
  u16(std::uint32_t(r.ids.size()));
  u16(std::uint32_t(r.names.size()));
  u32(r.enabled ? 1 : 0);
  u32(r.begin);
  u32(r.end);
  for (const auto& id : r.ids) {
    char slot[5] = {};
    // At most 4 bytes are copied, so the fifth byte of the slot stays 0.
    std::memcpy(slot, id.data(), std::min<std::size_t>(4, id.size()));
    b.insert(b.end(), slot, slot + 5);
  }
  u32(r.flags);
  u16(r.timeout);
  u16(r.start_mode);
  for (const auto* s : {&r.title, &r.path, &r.parameters, &r.directory, &r.queue, &r.output}) str(*s);
  for (const auto& n : r.names) str(n);
  return b;
}

// Reads the record strictly in order. Once a read fails, ok stays false and later reads give 0 or
// empty text, so a single check at the end is enough. *r and *last are written even on failure and
// count only when the result is true.
bool DecodeEventRow(const std::uint8_t* p, std::size_t n, EventStartRow* r, EventLastStart* last) {
  std::size_t at = 0;
  bool ok = true;
  auto u = [&](int k) {
    // at never passes n, so the subtraction cannot wrap.
    if (!ok || n - at < std::size_t(k)) return ok = false, 0u;
    std::uint32_t v = 0;
    for (int i = 0; i < k; ++i) v |= std::uint32_t(p[at + std::size_t(i)]) << (8 * i);
    at += std::size_t(k);
    return v;
  };
  auto str = [&]() {
    // The terminator is searched only within the bytes that remain; a text without one fails the
    // whole record.
    const void* z = ok && at < n ? std::memchr(p + at, 0, n - at) : nullptr;
    if (z == nullptr) return ok = false, std::string();
    std::size_t len = std::size_t(static_cast<const std::uint8_t*>(z) - (p + at));
    std::string s(reinterpret_cast<const char*>(p + at), len);
    at += len + 1;
    return s;
  };
  auto id = [&]() {
    if (!ok || n - at < 5) return ok = false, std::string();
    // Looks at 4 of the slot's 5 bytes, the longest identifier, while the position still moves by
    // the full slot.
    std::string s(reinterpret_cast<const char*>(p + at), strnlen(reinterpret_cast<const char*>(p + at), 4));
    at += 5;
    return s;
  };
  *r = EventStartRow{};
  r->number = u(2);
  std::uint32_t ids = u(2), names = u(2);
  r->enabled = (u(4) & 1) != 0;
  r->begin = u(4);
  r->end = u(4);
  // The last start: its date and time, the event that caused it and that
  // event's message.
  EventLastStart l;
  l.date = u(4);
  l.time = u(4);
  l.id = id();
  l.message = str();
  if (last) *last = l;
  // The count comes from the record itself; testing ok ends the loop at the first missing slot,
  // however large the count is.
  for (std::uint32_t k = 0; k < ids && ok; ++k) r->ids.push_back(id());
  r->flags = u(4) & 0x1103;
  r->timeout = u(2);
  r->start_mode = std::uint16_t(u(2));
  for (auto* s : {&r->title, &r->path, &r->parameters, &r->directory, &r->queue, &r->output}) *s = str();
  // The output text has to be read even when it is not watched, to reach the names behind it; it
  // is cleared afterwards, as FromApi also leaves it empty.
  if (!(r->flags & 0x100)) r->output.clear();
  for (std::uint32_t k = 0; k < names && ok; ++k) r->names.push_back(str());
  return ok;
}

}  // namespace tvcsv
