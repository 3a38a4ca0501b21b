/*
 * Stores one event-start entry, matches it against an event and turns it into a job record.
 * RunByEvent and RunNow both fill a record, put the event's values into the parameter line through
 * JobParameters and end in Submit, which adds the exclusive names, calls the thrower and sets the
 * last-run fields in memory; saving them is the caller's part. The dump at the end prints a whole
 * entry file as text.
 */
#include "services/tvplansvc/tvplanevent/event_entry.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "libs/TAVO/tavo.h"
#include "libs/plancommon/product_info.h"
#include "platform/process/process.h"

namespace tvss {
namespace {

// Cuts to N - 1 bytes and zeroes the rest, so the field is terminated and holds no old bytes: in a
// 4-byte field ABCDE becomes ABC.
template <std::size_t N>
void CopyField(char (&field)[N], const std::string& s) {
  std::size_t n = s.size() < N - 1 ? s.size() : N - 1;
  std::memcpy(field, s.data(), n);
  std::memset(field + n, 0, N - n);
}

void ReadNames(tvfstream& s, tvlist<std::string>& names) {
  names.clear();
  std::uint32_t n = s.ReadCount(2);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string v;
    s.ReadString(v);
    names.Append(v);
  }
}

void WriteNames(tvfstream& s, const tvlist<std::string>& names) {
  s.WriteLong(std::uint32_t(names.size()));
  for (const auto& n : names) s.WriteString(n);
}

}  // namespace

// The search goes on behind each match in text and never looks into inserted values, so a value
// that holds the pattern cannot loop. An empty pattern would match without moving on, hence the
// early return.
std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& value) {
  if (pattern.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(pattern, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += value;
    from = at + pattern.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Splits the entry's own text around each match and puts the value in as a piece of its own, which
// later calls pass over. With -m $MSG$ and the message $X$, a later replacement of $X$ leaves the
// message as it is.
void JobParameters::Replace(const std::string& pattern, const std::string& value) {
  if (pattern.empty()) return;
  std::vector<Piece> out;
  for (const Piece& p : pieces_) {
    if (p.value) {
      out.push_back(p);
      continue;
    }
    std::size_t from = 0;
    for (std::size_t at; (at = p.text.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
      out.push_back({p.text.substr(from, at - from), false});
      out.push_back({value, true});
    }
    out.push_back({p.text.substr(from), false});
  }
  pieces_ = std::move(out);
}

// Pieces are simply joined when no value holds blanks, quotes or backslashes. Otherwise, for -m
// $MSG$ and the message a b, the marked line splits into two arguments, the second is filled with
// a b, and the rebuilt line keeps it as one argument. False means that the entry's text itself
// holds the mark byte.
bool JobParameters::Text(std::string* out) const {
  auto plain = [](const std::string& v) { return v.find_first_of(" \t\r\n\"\\") == std::string::npos; };
  std::string joined;
  bool all_plain = true;
  for (const Piece& p : pieces_) {
    joined += p.text;
    if (p.value && !plain(p.text)) all_plain = false;
  }
  if (all_plain) {
    *out = joined;
    return true;
  }
  // Each value stands in the entry's text as a mark that the split of the
  // line keeps whole; the arguments are split, the values put in, and the
  // line written again with each argument quoted as it needs.
  std::string marked;
  for (const Piece& p : pieces_)
    if (!p.value && p.text.find('\x01') != std::string::npos) return false;  // no mark could be told apart
  std::vector<const std::string*> values;
  for (const Piece& p : pieces_) {
    if (!p.value) {
      marked += p.text;
      continue;
    }
    marked += '\x01' + std::to_string(values.size()) + '\x01';
    values.push_back(&p.text);
  }
  std::vector<std::string> args = platform::SplitCommandLine(marked);
  for (std::string& a : args) {
    std::string filled;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The marks here were set by the loop above, so the digits between a pair are an index into
      // values. Filled-in text is not scanned again, so a value may hold the mark byte itself.
      std::size_t end = a[i] == '\x01' ? a.find('\x01', i + 1) : std::string::npos;
      if (end == std::string::npos) {
        filled += a[i];
        continue;
      }
      filled += *values.at(std::stoul(a.substr(i + 1, end - i - 1)));
      i = end;
    }
    a = std::move(filled);
  }
  *out = platform::BuildCommandLine(args);
  return true;
}

// Goes byte by byte, so a CP932 character with 5C as its second byte, such as 83 5C, is refused as
// well. An empty value passes.
bool SafeInPath(const std::string& value) {
  if (value == "." || value == "..") return false;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

void CTvssEventEntry::Clear() {
  CTvssJob::Reset();
  number_ = 0xFFFF;
  ids.clear();
  exclusive.clear();
  adj_exclusive.clear();
  status = 1;
  last_id.clear();
  last_message.clear();
  last_job_no = 0;
}

bool CTvssEventEntry::ListsId(const std::string& id) const {
  for (const auto& x : ids)
    if (x == id) return true;
  return false;
}

bool CTvssEventEntry::ValidityEnded(const tvtime& t) const { return !end.IsZero() && end.Compare(t) < 0; }

// Both ends belong to the range, and a zero time means no limit on that side: with an end of 17:00
// the entry still starts at exactly 17:00.
bool CTvssEventEntry::ValidAt(const tvtime& t) const {
  if (!begin.IsZero() && begin.Compare(t) > 0) return false;
  return !ValidityEnded(t);
}

void CTvssEventEntry::FillRecord(std::uint8_t* record) const {
  std::memset(record, 0, kThrowRecordSize);
  auto* r = reinterpret_cast<THROWINFOEX*>(record);
  r->dwSize = kThrowRecordSize;
  r->dwStartOrigin = 1;
  FillThrowRecord(record);
}

std::uint32_t CTvssEventEntry::Submit(std::uint8_t* record, const tvtime& t, const std::string& id,
                                      const std::string& message, EventThrowFn thrower) {
  auto* r = reinterpret_cast<THROWINFOEX*>(record);
  std::uint32_t k = 0;
  // Both lists share the ten slots, the entry's own names first: with 8 and 4 names, the last two
  // of adj_exclusive are left out.
  for (const auto* list : {&exclusive, &adj_exclusive})
    for (const auto& n : *list) {
      if (k >= 10) break;
      CopyField(r->szExclusive[k], n.substr(0, 32));
      ++k;
    }
  r->dwExclusive = k != 0 ? 1 : 0;
  r->dwExclusiveCount = k;
  // A null thrower is how the callers refuse a job: nothing is thrown, yet the last-run fields
  // below are still set.
  std::uint32_t rc = thrower != nullptr ? thrower(".", record, &last_job_no) : TAVO_E_PARAMETER;
  last_run = t;
  last_id = id;
  last_message = message;
  return rc;
}

std::uint32_t CTvssEventEntry::RunByEvent(const tvtime& t, const std::string& id, const std::string& message,
                                          const char* params, EventThrowFn thrower) {
  std::uint8_t record[kThrowRecordSize];
  FillRecord(record);
  auto* r = reinterpret_cast<THROWINFOEX*>(record);
  JobParameters params_text(parameters);
  // The message goes in first and as a value, so a parameter pattern inside it is not replaced
  // below.
  params_text.Replace("$MSG$", message);
  std::string business = title, output = output_file;
  if (params != nullptr) {
    std::size_t at = 0;
    // The block is a row of NUL-ended name=value items, closed by an empty one. With A=1 and B=x y
    // the items start at 0 and 4, and the NUL at 10 ends the loop; without such a NUL the block's
    // size does.
    while (at < kEventParamBlock && params[at] != '\0') {
      std::size_t len = strnlen(params + at, kEventParamBlock - at);
      std::string item(params + at, len);
      at += len + 1;
      std::size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      // A name is a plain word: one holding "$", quotes, backslashes or
      // blanks could match a stretch of the entry's text across its
      // quoting, which is the entry's, not the sender's.
      const std::string name = item.substr(0, eq);
      if (name.find_first_of("$\"\\ \t\r\n") != std::string::npos) continue;
      const std::string pattern = "$" + name + "$", value = item.substr(eq + 1);
      // The parameters take any value as data; the business name and the
      // output file name a job's identity and a file, so a value that
      // could make them another path is not put there.
      params_text.Replace(pattern, value);
      if (SafeInPath(value)) {
        if (!business.empty()) business = ReplaceAll(business, pattern, value);
        if (!output.empty()) output = ReplaceAll(output, pattern, value);
      }
    }
  }
  CopyField(r->szJobName, business);
  std::string text;
  if (!params_text.Text(&text)) thrower = nullptr;  // refused as an invalid parameter
  CopyField(r->szParameters, text);
  if (r->dwStdoutMode == 3 || r->dwStdoutMode == 4) CopyField(r->szStdoutFile, output);
  return Submit(record, t, id, message, thrower);
}

// Fills in just $MSG$: other patterns stay in the parameters as written, and the job name and
// output file stay as FillRecord set them.
std::uint32_t CTvssEventEntry::RunNow(const tvtime& t, const std::string& message, EventThrowFn thrower) {
  std::uint8_t record[kThrowRecordSize];
  FillRecord(record);
  auto* r = reinterpret_cast<THROWINFOEX*>(record);
  JobParameters params_text(parameters);
  params_text.Replace("$MSG$", message);
  std::string text;
  if (!params_text.Text(&text)) thrower = nullptr;  // refused as an invalid parameter
  CopyField(r->szParameters, text);
  return Submit(record, t, kRunNowId, message, thrower);
}

// The order of the fields is the file's format, so ReadFrom has to change together with this.
void CTvssEventEntry::WriteTo(tvfstream& s) const {
  s.WriteShort(number_);
  s.WriteTime(begin);
  s.WriteTime(end);
  s.WriteLong(std::uint32_t(ids.size()));
  for (const auto& id : ids) s.WriteString(id);
  WriteJob(s);
  WriteNames(s, exclusive);
  WriteNames(s, adj_exclusive);
  s.WriteLong(status);
  s.WriteTime(last_run);
  s.WriteString(last_id);
  s.WriteString(last_message);
  s.WriteLong(last_job_no);
}

void CTvssEventEntry::ReadFrom(tvfstream& s) {
  Clear();
  number_ = s.ReadShort();
  s.ReadTime(begin);
  s.ReadTime(end);
  std::uint32_t n = s.ReadCount(2);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string v;
    s.ReadString(v);
    ids.push_back(v);
  }
  ReadJob(s);
  ReadNames(s, exclusive);
  ReadNames(s, adj_exclusive);
  status = s.ReadLong();
  s.ReadTime(last_run);
  s.ReadString(last_id);
  s.ReadString(last_message);
  last_job_no = s.ReadLong();
}

std::string CTvssEventEntry::DumpText() const {
  std::ostringstream o;
  o << "ENTRY NO      : " << number_ << "\n";
  o << "BEGIN         : " << begin.StreamText() << "\n";
  o << "END           : " << end.StreamText() << "\n";
  if (ids.size() != 0) {
    o << "EVENT-ID      : ";
    for (const auto& id : ids) o << id << ", ";
    o << "\n";
  }
  o << DumpJob();
  o << "EXCLUSIVE     : ";
  for (const auto& n : exclusive) o << n << ", ";
  o << "\nADJ EXCLUSIVE : ";
  for (const auto& n : adj_exclusive) o << n << ", ";
  o << "\nSTATUS        : " << (IsEnabled() ? "有効" : "無効") << "\n";
  o << "LAST DATE     : " << last_run.StreamText() << "\n";
  o << "LAST ID       : " << last_id << "\n";
  o << "LAST MESSAGE  : \"" << last_message << "\"\n";
  o << "LAST TVLK JOBNO: " << last_job_no << "\n";
  return o.str();
}

// A file that will not open gives its code as the result and a line in the output. An unreadable
// entry gets a line too, but the dump goes on and the result stays 0.
std::uint32_t TvssDumpEventFile(const std::string& folder, const std::string& output) {
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  std::string path = JoinPath(folder, kEventFile);
  tventryfile<CTvssEventEntry> f;
  try {
    OpenForReading(f, path);
  } catch (const tvexception& e) {
    out << "  event file (" << path << ")"
        << " open error.(" << e.code << ")\n";
    return e.code;
  }
  out << "[EVENT]\n";
  if (f.IndexEmpty()) out << "  no entry.\n";
  f.ReadEvery([&](const CTvssEventEntry& e, const tvfindex&) { out << "*****\n"
                                                                   << e.DumpText() << "\n"; },
              [&](std::uint16_t, std::uint32_t code) { out << "  entry read error.(" << code << ")\n"; });
  if (!f.IndexEmpty()) out << "*****\n";
  f.Close();
  return 0;
}

}  // namespace tvss
