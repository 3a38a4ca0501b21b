/*
 * Reads and writes menu files: a header line whose parts are split by %%, then records of
 * form-feed-separated fields, each led by its own length. ReadPath passes the opened file through
 * ReadOpened to ReadMenuText, which picks the layout from the version, checks the records and only
 * then converts them, so a refused text leaves the caller's menu as it was. WriteMenuText emits
 * fields in the order the reader indexes them, and the two must change together. SaveMenuFile puts
 * that text in place through temporary files and renames, keeping a backup. OpenedMenuFileTrusted
 * judges an open file by its owner, its mode and its folder.
 */
#include "libs/common/menufile/menu_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace menufile {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal digits of s (0 when there are none).
unsigned long LeadingNumber(std::string_view s) {
  unsigned long v = 0;
  for (char c : s) {
    if (!IsDigit(c)) break;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    // Saturates instead of wrapping, so an overlong run of digits stays huge and fails the limit
    // checks of the callers rather than turning into a small number.
    if (v > 0xFFFFFFFFul) v = 0xFFFFFFFFul;
  }
  return v;
}

// The value of a field's first character as a digit, -1 when it is none.
int FirstDigit(std::string_view s) { return !s.empty() && IsDigit(s[0]) ? s[0] - '0' : -1; }

// Yields at least one field, even for an empty line, so callers may use back(). Two separators in
// a row give an empty field between them. The views point into line.
std::vector<std::string_view> SplitHeader(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = line.find("%%", from);
    if (at == std::string_view::npos) {
      fields.push_back(line.substr(from));
      return fields;
    }
    fields.push_back(line.substr(from, at - from));
    from = at + 2;
  }
}

// The record length of a record beginning at r (at least 4 bytes there, or
// fewer at the end of the file).
std::size_t RecordLength(std::string_view r, bool blank_extends) {
  std::string_view head = r.substr(0, 4);
  std::string_view digits = head;
  if (head.size() >= 4 && head[3] == kFormFeed) digits = head.substr(0, 3);
  else if (head.size() >= 3 && head[2] == kFormFeed) digits = head.substr(0, 2);
  else if (head.size() >= 2 && head[1] == kFormFeed) digits = head.substr(0, 1);
  std::size_t length = LeadingNumber(digits);
  // A fourth byte of NUL, or of blank where blank_extends is set, adds one byte for these three
  // numbers only: 997 followed by NUL gives 998. With a form feed in fourth place the number
  // stands, so the 999 that RecordLengthText writes for a rest of 996 stays 999.
  if (head.size() == 4 && (head[3] == '\0' || (blank_extends && head[3] == ' '))) {
    std::string_view three = head.substr(0, 3);
    if (three == "997" || three == "998" || three == "999") ++length;
  }
  return length;
}

// Both members are views into the text being read, so that text must outlive them; Convert makes
// the copies.
struct Fields {
  std::vector<std::string_view> f;  // 0 = length field ... image length
  std::string_view image;
};

// Splits a record into its fields up to the image length (field index
// image_length_at) and takes the image bytes behind it. False when the
// record does not hold them.
bool SplitRecord(std::string_view rec, std::size_t image_length_at, Fields* out) {
  out->f.clear();
  // The length field ends at the first form feed (within its five bytes).
  std::size_t first = rec.find(kFormFeed);
  // A length field has at most four bytes, so a form feed beyond offset 4 means the record does
  // not begin with one.
  if (first == std::string_view::npos || first > 4) return false;
  out->f.push_back(rec.substr(0, first));
  std::size_t pos = first + 1;
  // Runs until the image length itself is stored. On success f holds image_length_at + 1 entries,
  // which is why CheckFields and Convert index it without testing its size.
  while (out->f.size() <= image_length_at) {
    std::size_t ff = rec.find(kFormFeed, pos);
    if (ff == std::string_view::npos) return false;
    out->f.push_back(rec.substr(pos, ff - pos));
    pos = ff + 1;
  }
  std::string_view length_text = out->f[image_length_at];
  if (length_text.size() > 256) return false;
  for (char c : length_text)
    if (!IsDigit(c)) return false;
  // An empty length field counts as 0 and gives an empty image.
  std::size_t n = LeadingNumber(length_text);
  // The image, then form feed, CR, LF (or at least the record's end).
  if (pos + n > rec.size()) return false;
  // The image is taken by its length and not searched for a separator, so its bytes may include
  // form feeds and line ends.
  out->image = rec.substr(pos, n);
  return true;
}

// Tests sizes and leading digits only. A one-digit field passes on its first character, so a
// priority of "2x" counts as 2, while an empty one fails because FirstDigit gives -1.
bool CheckFields(const Fields& x, Layout layout, const ReadOptions& o) {
  const auto& f = x.f;
  const bool old = layout == Layout::kVer1 || layout == Layout::kVer2;
  auto within = [&](std::size_t i, std::size_t limit) { return f[i].size() <= limit; };
  if (!within(1, 80) || !within(2, o.text_limit) || !within(3, o.text_limit) || !within(4, o.text_limit) ||
      !within(5, 16) || !within(6, 80) || !within(7, o.text_limit) || !within(8, 5))
    return false;
  int d = FirstDigit(f[9]);
  if (d < 0 || d > 3) return false;
  d = FirstDigit(f[10]);
  // The old layouts know only 0 and 1 here; Convert maps these to the newer flag values.
  if (d < 0 || d > (old ? 1 : 7)) return false;
  d = FirstDigit(f[11]);
  if (d < 0 || d > 1) return false;
  // Records of the old layouts must still contain fields 12 to 16 to be split, but their contents
  // are neither checked nor used.
  if (!old) {
    if (!within(12, o.text_limit)) return false;
    d = FirstDigit(f[13]);
    if (d < 0 || d > 1) return false;
    // Exactly the first ten characters must be digits, the width WriteMenuText pads the time limit
    // to; anything behind them is ignored.
    if (f[14].size() < 10) return false;
    for (int i = 0; i < 10; ++i)
      if (!IsDigit(f[14][i])) return false;
    d = FirstDigit(f[15]);
    if (d < 0 || d > 7) return false;
    d = FirstDigit(f[16]);
    if (d < 0 || d > 1) return false;
  }
  if (layout == Layout::kVer5) {
    // Without the strict rule only the size is limited, and Convert later replaces an unusable
    // start method by 0.
    if (o.strict_start_method) {
      d = FirstDigit(f[17]);
      if (d < 0 || d > 2) return false;
    } else if (f[17].size() > 256) {
      return false;
    }
  }
  return true;
}

// Expects fields that passed CheckFields. Assigning the views to the item's strings copies them,
// so the item no longer depends on the text read.
MenuItem Convert(const Fields& x, Layout layout) {
  const auto& f = x.f;
  const bool old = layout == Layout::kVer1 || layout == Layout::kVer2;
  MenuItem m;
  m.caption = f[1];
  m.program = f[2];
  m.parameters = f[3];
  m.folder = f[4];
  m.queue = f[5];
  m.description = f[6];
  m.icon_file = f[7];
  unsigned long index = LeadingNumber(f[8]);
  // The index is rewritten as a plain number: "007" becomes "7", while an empty field, a leading
  // non-digit or anything above 100 becomes "0".
  m.icon_index = f[8].empty() || !IsDigit(f[8][0]) || index > 100 ? "0" : std::to_string(index);
  int d = FirstDigit(f[9]);
  m.priority = d >= 0 && d <= 3 ? d : 0;
  d = FirstDigit(f[10]);
  // Old value 1 becomes 3 and old value 0 becomes 2.
  if (old) m.output_flags = d == 1 ? 3 : 2;
  else m.output_flags = d >= 0 && d <= 7 ? d : 2;
  d = FirstDigit(f[11]);
  m.watch = d == 1 ? 1 : 0;
  // These layouts carry no such settings, so fixed values stand in for them.
  if (old) {
    m.output_file.clear();
    m.time_limit_on = 0;
    m.time_limit = 0;
    m.end_notice = 2;
    m.confirm_start = 0;
  } else {
    m.output_file = f[12];
    m.time_limit_on = FirstDigit(f[13]) == 1 ? 1 : 0;
    // Ten digits can exceed 32 bits; LeadingNumber has already capped the value at 4294967295, so
    // the cast loses nothing.
    m.time_limit = static_cast<std::uint32_t>(LeadingNumber(f[14].substr(0, 10)));
    d = FirstDigit(f[15]);
    m.end_notice = d >= 0 && d <= 7 ? d : 4;
    m.confirm_start = FirstDigit(f[16]) == 1 ? 1 : 0;
  }
  if (layout == Layout::kVer5) {
    // This fallback to 0 matters when strict_start_method is off, since CheckFields then lets any
    // short text through. Other layouts leave start_method at the item's default.
    d = FirstDigit(f[17]);
    m.start_method = d >= 0 && d <= 2 ? d : 0;
  }
  m.image = x.image;
  return m;
}

// Header fields after the count; false when one is longer than its limit.
bool ReadHeader(const std::vector<std::string_view>& h, Layout layout, const ReadOptions& o, MenuHeader* out) {
  // h[0] path, h[1] count, h[2] icon display, h[3] wallpaper, h[4] top margin,
  // h[5] reserved A, h[6] D, h[7] E, h[8..11] B, C, F, G, last: version.
  const std::size_t fields = h.size() - 1;  // without the version
  // Returns false only for a field that is too long. For an absent one it leaves v untouched, so v
  // must be emptied before each call or it would still show the previous field.
  auto get = [&](std::size_t i, std::size_t limit, std::string_view* v) {
    if (i >= fields) return true;  // not there: stays at its default
    if (h[i].size() > limit) return false;
    *v = h[i];
    return true;
  };
  // Stays 0 for the layouts not named below, whose header gives nothing beyond the count.
  int upto = 0;  // the last header field read
  if (!o.tool_header) {
    // The comparison relies on the order of the Layout enumerators, with later layouts having
    // greater values.
    if (layout == Layout::kVer304) upto = 4;
    else if (layout >= Layout::kVer310) upto = 5;
  } else {
    if (layout == Layout::kVer304 || layout == Layout::kVer5) upto = 4;
    else if (layout == Layout::kVer310) upto = 5;
    else if (layout == Layout::kVer4) upto = 11;
  }
  if (upto == 0) return true;
  std::string_view v;
  if (!get(2, 1, &v)) return false;
  // Without this test an absent field would overwrite the default with 0.
  if (2 < fields) out->icon_display = static_cast<int>(LeadingNumber(v));
  v = {};
  if (!get(3, o.wallpaper_limit, &v)) return false;
  out->wallpaper = v;
  // Indexed by header position, like targets below; the first four entries are placeholders.
  // Positions 4 to 7 take three characters and 8 to 11 one, the widths WriteMenuText uses.
  const std::size_t limits[12] = {0, 0, 0, 0, 3, 3, 3, 3, 1, 1, 1, 1};
  int* targets[12] = {nullptr,          nullptr,          nullptr,          nullptr,
                      &out->top_margin, &out->reserved_a, &out->reserved_d, &out->reserved_e,
                      &out->reserved_b, &out->reserved_c, &out->reserved_f, &out->reserved_g};
  for (int i = 4; i <= upto; ++i) {
    v = {};
    if (!get(static_cast<std::size_t>(i), limits[i], &v)) return false;
    *targets[i] = static_cast<int>(LeadingNumber(v));
  }
  return true;
}

}  // namespace

// Compares without regard to case and only at the start, so text behind the recognised part does
// not matter.
Layout LayoutOf(std::string_view v) {
  auto starts = [&](const char* p) {
    std::size_t n = std::strlen(p);
    return v.size() >= n && ::strncasecmp(v.data(), p, n) == 0;
  };
  if (starts("Ver1.")) return Layout::kVer1;
  if (starts("Ver2.")) return Layout::kVer2;
  if (starts("Ver4.")) return Layout::kVer4;
  if (starts("Ver5.")) return Layout::kVer5;
  if (starts("Ver3.")) {
    // Padding with NUL makes a short version sort before a longer one: "Ver3.0" comes before
    // "Ver3.04" and gives kVer3, and "Ver3.1" comes before "Ver3.10" and gives kVer304.
    std::string seven(v.substr(0, 7));
    seven.resize(7, '\0');
    if (::strncasecmp(seven.c_str(), "Ver3.04", 7) < 0) return Layout::kVer3;
    if (::strncasecmp(seven.c_str(), "Ver3.10", 7) < 0) return Layout::kVer304;
    return Layout::kVer310;
  }
  return Layout::kUnknown;
}

// Several faults share one message number. A bad start method is reported like a read error, and
// any fault not listed, such as those of single records, falls to 182.
int GuiMessageFor(const ReadFailure& f) {
  switch (f.fault) {
    case ReadFault::kNone: return 0;
    case ReadFault::kOpenFailed: return 151;
    case ReadFault::kReadFailed:
    case ReadFault::kStartMethod: return 152;
    case ReadFault::kEmpty:
    case ReadFault::kNoHeaderEnd:
    case ReadFault::kCountZero: return 180;
    case ReadFault::kNoHeaderStart:
    case ReadFault::kUnknownVersion:
    case ReadFault::kHeaderField:
    case ReadFault::kCountTooLarge: return 181;
    default: return 182;
  }
}

ReadOptions GuiReadOptions(std::size_t button_num_max) {
  ReadOptions o;
  // The setting may lower the number of items but not raise it above what WriteMenuText accepts,
  // so a menu that was read can be written again as far as its count goes.
  o.max_items = button_num_max > kWriteCountMax ? kWriteCountMax : button_num_max;
  return o;
}

// Differs from the window's rules in more than limits: other header fields are read, a blank does
// not extend a record length, and an odd start method is tolerated.
ReadOptions ToolReadOptions() {
  ReadOptions o;
  o.max_items = 40;
  o.header_max = 64000;
  o.text_limit = 256;
  o.wallpaper_limit = 256;
  o.tool_header = true;
  o.blank_extends_length = false;
  o.strict_start_method = false;
  return o;
}

// Returns the first fault found, with the record's number counted from 1 where a record is to
// blame. The menu is assigned only on success.
ReadFailure ReadMenuText(std::string_view text, const ReadOptions& o, Menu* menu) {
  ReadFailure fail;
  auto refuse = [&](ReadFault f, int record = 0) {
    fail.fault = f;
    fail.record = record;
    return fail;
  };
  if (text.empty()) return refuse(ReadFault::kEmpty);
  if (!text.starts_with("%%")) return refuse(ReadFault::kNoHeaderStart);
  std::size_t crlf = text.find("\r\n");
  // The 2 allows for the leading %%, which header_max does not count. As the text starts with %%,
  // crlf is at least 2 and the subtraction below cannot wrap.
  if (crlf == std::string_view::npos || crlf > o.header_max + 2) return refuse(ReadFault::kNoHeaderEnd);
  auto header = SplitHeader(text.substr(2, crlf - 2));
  Layout layout = LayoutOf(header.back());
  // Path, count and version are the least a header can have.
  if (header.size() < 3 || layout == Layout::kUnknown) return refuse(ReadFault::kUnknownVersion);
  if (header[1].size() > 2) return refuse(ReadFault::kHeaderField);
  std::size_t count = LeadingNumber(header[1]);
  if (count == 0) return refuse(ReadFault::kCountZero);
  if (count > o.max_items) return refuse(ReadFault::kCountTooLarge);
  Menu fresh;
  if (!ReadHeader(header, layout, o, &fresh.header)) return refuse(ReadFault::kHeaderField);
  std::size_t pos = crlf + 2;
  if (pos >= text.size()) return refuse(ReadFault::kNoRecords, 1);

  // One pass checks every record and keeps its fields; the menu is built
  // only when all of them passed.
  const std::size_t image_length_at = layout == Layout::kVer5 ? 18 : 17;
  // Holds views into text, not copies, so text must stay unchanged until the conversion below is
  // done.
  std::vector<Fields> records;
  for (std::size_t n = 1; n <= count; ++n) {
    const int at = static_cast<int>(n);
    if (pos >= text.size()) return refuse(ReadFault::kRecordMissing, at);
    std::string_view rest = text.substr(pos);
    std::size_t length = RecordLength(rest, o.blank_extends_length);
    // Zero must be refused before the record is cut: rec.back() needs at least one byte, and pos
    // would not advance.
    if (length == 0) return refuse(ReadFault::kRecordLength, at);
    if (length > kRecordMax) return refuse(ReadFault::kRecordTooLong, at);
    if (length > rest.size()) return refuse(ReadFault::kRecordLength, at);
    std::string_view rec = rest.substr(0, length);
    // Either sign is enough: a CR in the last place but one, or an LF in the last.
    if (!(rec.size() >= 2 && rec[rec.size() - 2] == '\r') && rec.back() != '\n')
      return refuse(ReadFault::kRecordEnd, at);
    Fields f;
    if (!SplitRecord(rec, image_length_at, &f) || !CheckFields(f, layout, o))
      return refuse(ReadFault::kRecordField, at);
    // The first character passed as 0 to 2; the field's whole value must
    // too ("21" is no start method), else the load fails as a read error.
    if (layout == Layout::kVer5 && o.strict_start_method && LeadingNumber(f.f[17]) > 2)
      return refuse(ReadFault::kStartMethod, at);
    records.push_back(std::move(f));
    // The next record starts where the length field says, not at a line end that was searched for.
    // Bytes after the last counted record are ignored.
    pos += length;
  }
  for (const Fields& f : records) fresh.items.push_back(Convert(f, layout));
  *menu = std::move(fresh);
  return fail;
}

namespace {

// Reads the whole text of the open file fd (at most what a menu can hold:
// a header line and kWriteCountMax records).
ReadFailure ReadOpened(int fd, std::string* text) {
  ReadFailure fail;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail.fault = ReadFault::kReadFailed;
      fail.detail = errno;
      return fail;
    }
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so the text may pass the limit by up to one buffer. The remainder
    // of a longer file is left unread without an error.
    if (text->size() > 64000 + kWriteCountMax * kRecordMax) break;
  }
  return fail;
}

// With a null trust no ownership check is made and uid has no effect.
ReadFailure ReadPath(const std::string& path, const ReadOptions& options, Menu* menu, unsigned uid, MenuTrust* trust) {
  ReadFailure fail;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail.fault = ReadFault::kOpenFailed;
    fail.detail = errno;
    return fail;
  }
  // The decision is made on this open file before its text is read: what
  // is read afterwards only its owner (the user or root) could have written.
  MenuTrust decided;
  // Works on the descriptor that is read next, so replacing the path in between cannot swap the
  // file that was judged. A refusal does not stop the load; it only leaves its reason in why.
  if (trust != nullptr) decided.may_run = OpenedMenuFileTrusted(fd, uid, &decided.why);
  std::string text;
  fail = ReadOpened(fd, &text);
  ::close(fd);
  if (!fail.ok()) return fail;
  fail = ReadMenuText(text, options, menu);
  // Handed over only after a successful read; on failure the caller's value is untouched.
  if (fail.ok() && trust != nullptr) *trust = std::move(decided);
  return fail;
}

}  // namespace

ReadFailure ReadMenuFile(const std::string& path, const ReadOptions& options, Menu* menu) {
  return ReadPath(path, options, menu, 0, nullptr);
}

ReadFailure ReadMenuFile(const std::string& path, const ReadOptions& options, Menu* menu, unsigned uid,
                         MenuTrust* trust) {
  return ReadPath(path, options, menu, uid, trust);
}

// ---- Writing ----------------------------------------------------------------

std::size_t RecordRest(const MenuItem& m, WriteLayout layout) {
  // Normalised just as WriteMenuText writes it, since counting the raw text "007" as three bytes
  // would make the record length wrong.
  std::string index = std::to_string(LeadingNumber(m.icon_index));
  // The fixed bytes of a record behind its length field: 19 form feeds, 6 one-digit fields, 10
  // digits of time limit and CR LF make 37. The start method adds a form feed and a digit, giving
  // 39. A field added to WriteMenuText must be counted here too.
  return (layout == WriteLayout::kVer5 ? 39 : 37) + m.caption.size() + m.program.size() + m.parameters.size() +
         m.folder.size() + m.queue.size() + m.description.size() + m.icon_file.size() + m.output_file.size() +
         index.size() + std::to_string(m.image.size()).size() + m.image.size();
}

std::string RecordLengthText(const MenuItem& m, WriteLayout layout) {
  std::size_t rest = RecordRest(m, layout);
  // The length counts its own field, so the width has to be known first. A rest of 996 gives 3 +
  // 996 = 999, still three digits; 997 needs four and gives 1001, so 1000 never occurs.
  std::size_t width = rest > 996 ? 4 : 3;
  std::string s = std::to_string(width + rest);
  // For a rest of 60 the total is 63, and the padding keeps the field at the three bytes already
  // counted.
  if (s.size() < width) s.resize(width, '\0');  // "63" and a NUL
  return s;
}

// Must choose the width by the same limit as RecordLengthText.
std::size_t RecordSize(const MenuItem& m, WriteLayout layout) {
  std::size_t rest = RecordRest(m, layout);
  return rest + (rest > 996 ? 4 : 3);
}

// Refuses an empty menu, too many items or an overlong record before anything is built; text is
// assigned only on success.
bool WriteMenuText(const Menu& menu, std::string_view path, std::string* text, WriteLayout layout) {
  const std::size_t count = menu.items.size();
  if (count == 0 || count > kWriteCountMax) return false;
  for (const MenuItem& m : menu.items)
    if (RecordSize(m, layout) > kRecordMax) return false;
  const MenuHeader& h = menu.header;
  // Keeps the field one character wide: a negative value becomes 0, and of a larger number only
  // the first digit remains, so 12 gives 1.
  auto digit = [](int v) { return std::string(1, std::to_string(v < 0 ? 0 : v)[0]); };
  // Gives three digits whatever the value: 7 becomes 007, 1234 becomes 234 and a negative value
  // 000.
  auto three = [](int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%03d", v < 0 ? 0 : v % 1000);
    return std::string(b);
  };
  std::string out = "%%";
  out.append(path);
  out += "%%";
  // Fills the count to two characters: 5 becomes "5d" and 12 stays "12". The reader stops at the
  // first non-digit, so the letter does no harm.
  out += (std::to_string(count) + "d").substr(0, 2);
  out += "%%" + digit(h.icon_display) + "%%" + h.wallpaper + "%%";
  // The order is that of the header positions in ReadHeader: A, D, E here, then B, C, F, G.
  for (int v : {h.top_margin, h.reserved_a, h.reserved_d, h.reserved_e}) out += three(v) + "%%";
  for (int v : {h.reserved_b, h.reserved_c, h.reserved_f, h.reserved_g}) out += digit(v) + "%%";
  out += layout == WriteLayout::kVer5 ? kVersion : "Ver4.00";
  out += "\r\n";
  const char ff = kFormFeed;
  for (const MenuItem& m : menu.items) {
    char limit[16];
    std::snprintf(limit, sizeof limit, "%010lu", static_cast<unsigned long>(m.time_limit));
    out += RecordLengthText(m, layout);
    for (const std::string* s :
         {&m.caption, &m.program, &m.parameters, &m.folder, &m.queue, &m.description, &m.icon_file}) {
      out += ff;
      out += *s;
    }
    out += ff + std::to_string(LeadingNumber(m.icon_index));
    out += ff + digit(m.priority) + ff + digit(m.output_flags) + ff + digit(m.watch);
    out += ff + m.output_file;
    out += ff + digit(m.time_limit_on) + ff + limit;
    out += ff + digit(m.end_notice) + ff + digit(m.confirm_start);
    if (layout == WriteLayout::kVer5) out += ff + digit(m.start_method);
    out += ff + std::to_string(m.image.size()) + ff;
    out += m.image;
    out += ff;
    out += "\r\n";
  }
  *text = std::move(out);
  return true;
}

std::string BackupPath(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  // A dot inside a folder name is no extension: "/a.b/menu" gives "/a.b/menu.bak", while
  // "/a/menu.dat" gives "/a/menu.bak".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".bak";
  return path.substr(0, dot) + ".bak";
}

namespace {

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes text to a new temporary file in folder; its path, or "" with errno.
std::string WriteTemp(const std::string& folder, const std::string& text, mode_t mode, int* error) {
  // The file is made in the target's own folder because rename cannot move it across file systems.
  // mkstemp fills in the name in place.
  std::string tmpl = folder + "/.tpn-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    *error = errno;
    return "";
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as a full disk instead of being
    // retried forever.
    if (n <= 0) {
      *error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return "";
    }
    done += static_cast<std::size_t>(n);
  }
  // The final mode is set only once the contents are complete. The sync comes before the caller's
  // rename, so that after a crash the name does not lead to unwritten data.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    *error = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return "";
  }
  // Some file systems report a write error only at close, so the result counts here.
  if (::close(fd) != 0) {
    *error = errno;
    ::unlink(tmpl.c_str());
    return "";
  }
  return tmpl;
}

bool ReadAll(const std::string& path, std::string* text, int* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Makes the rename itself durable, as the folder holds the names. Failure is ignored, for the new
// file is already in place.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// Builds the full text first, then makes the backup, then replaces the file, so until the last
// rename the path still leads to the old contents.
SaveResult SaveMenuFile(const std::string& path, const Menu& menu, WriteLayout layout) {
  SaveResult r;
  std::string text;
  // The same fault covers each reason WriteMenuText has to refuse, including too many items and an
  // overlong record.
  if (!WriteMenuText(menu, path, &text, layout)) {
    r.fault = SaveFault::kEmptyMenu;
    return r;
  }
  const std::string folder = FolderOf(path);
  struct stat old;
  const bool exists = ::stat(path.c_str(), &old) == 0;
  // Drops write permission for group and others, 0664 becoming 0644, because OpenedMenuFileTrusted
  // refuses a file that has it.
  const mode_t mode = (exists ? (old.st_mode & 0777) : 0644) & ~static_cast<mode_t>(022);
  // Replacing a file by rename would make it belong to whoever saves. Only root can hand it back
  // to its former owner, so for other users this does nothing and succeeds.
  auto keep_owner = [&](const std::string& p) {
    if (exists && ::geteuid() == 0 && ::chown(p.c_str(), old.st_uid, old.st_gid) != 0) return false;
    return true;
  };

  // The backup: the old contents, whole, under the backup name.
  const std::string backup = BackupPath(path);
  bool made_backup = false;
  if (exists) {
    std::string old_text;
    int e = 0;
    std::string tmp;
    if (!ReadAll(path, &old_text, &e) || (tmp = WriteTemp(folder, old_text, mode, &e)).empty() || !keep_owner(tmp) ||
        ::rename(tmp.c_str(), backup.c_str()) != 0) {
      // ReadAll and WriteTemp report through e, but the owner change and the rename leave their
      // error in errno. It has to be fetched before unlink, which may overwrite it.
      if (e == 0) e = errno;
      if (!tmp.empty()) ::unlink(tmp.c_str());
      r.fault = SaveFault::kBackup;
      r.detail = e;
      return r;
    }
    made_backup = true;
  }
  int e = 0;
  std::string tmp = WriteTemp(folder, text, mode, &e);
  if (tmp.empty()) {
    // The path still holds the old contents, so the copy just made is not needed.
    if (made_backup) ::unlink(backup.c_str());
    r.fault = SaveFault::kWrite;
    r.detail = e;
    return r;
  }
  if (!keep_owner(tmp) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    r.detail = errno;
    ::unlink(tmp.c_str());
    if (made_backup) ::unlink(backup.c_str());
    r.fault = SaveFault::kReplace;
    return r;
  }
  SyncFolder(folder);
  return r;
}

// Returns true only when neither the file nor its name in the folder can be changed by users other
// than uid and root, judged by owners and mode bits. The reason is written to why on refusal only,
// so why must not be null.
bool OpenedMenuFileTrusted(int fd, unsigned uid, std::string* why) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the menu file cannot be examined";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != uid) {
    *why = "the menu file belongs to another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "other users may change the menu file";
    return false;
  }
  // The folder that holds this very file now: the kernel's name of the
  // open file (links resolved), and in that folder the same file under
  // that name, not a link. A file moved or removed meanwhile is refused.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0 || target[0] != '/') {
    *why = "the menu file's folder cannot be examined";
    return false;
  }
  // readlink adds no terminating NUL, so the length has to come from n. For a removed file the
  // kernel appends a note to the name, which the comparison below then fails to find.
  const std::string real(target, static_cast<std::size_t>(n));
  const std::size_t slash = real.rfind('/');
  const std::string folder = slash == 0 ? "/" : real.substr(0, slash);
  const std::string name = real.substr(slash + 1);
  // O_PATH is enough for looking up a name and needs no read permission on the folder.
  int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    *why = "the menu file's folder cannot be examined";
    return false;
  }
  struct stat here, dir;
  // Device and inode together identify a file, so another file now standing under the same name
  // does not match.
  const bool same = ::fstatat(dir_fd, name.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 && here.st_dev == st.st_dev &&
                    here.st_ino == st.st_ino;
  const bool dir_ok = ::fstat(dir_fd, &dir) == 0;
  ::close(dir_fd);
  if (!same) {
    *why = "the menu file was moved while it was opened";
    return false;
  }
  if (!dir_ok) {
    *why = "the menu file's folder cannot be examined";
    return false;
  }
  // A folder others may write to is accepted with the sticky bit, as on /tmp, because there they
  // cannot rename or remove files they do not own.
  if ((dir.st_uid != 0 && dir.st_uid != uid) ||
      ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0)) {
    *why = "other users may replace the menu file in its folder";
    return false;
  }
  return true;
}

}  // namespace menufile
