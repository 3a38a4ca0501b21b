/*
 * Saves window layouts as binary files and restores them. Each file is a count word followed by
 * the windows, each with a 20-byte placement, a creation word and the fields of its kind. The
 * savers build the whole file in memory and hand it to WriteFile; the loaders take it whole from
 * ReadFile and walk it with a Cursor. A missing file reads as empty and so as no window. Sizes and
 * offsets are plain numbers on both sides, so a change to a saver needs the same change in its
 * loader.
 */
#include "gui/tvmonitor/core/layout_files.h"
#include "gui/tvmonitor/core/record_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gui/tvmonitor/core/search_form.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

// 8388608 bytes. ReadFile tests it after appending, so its result can be longer by up to one
// buffer.
constexpr std::size_t kMaxLayoutFile = 8u << 20;

// Five words, 20 bytes, in the order GetPlace reads. Negative positions survive the casts: -8 is
// stored as 0xFFFFFFF8 and comes back as -8.
void PutPlace(std::string& b, const Placement& p) {
  Put32(b, p.state);
  Put32(b, static_cast<DWORD>(p.left));
  Put32(b, static_cast<DWORD>(p.top));
  Put32(b, static_cast<DWORD>(p.width));
  Put32(b, static_cast<DWORD>(p.height));
}
Placement GetPlace(const unsigned char* p) {
  Placement r;
  r.state = Get32(p);
  r.left = static_cast<std::int32_t>(Get32(p + 4));
  r.top = static_cast<std::int32_t>(Get32(p + 8));
  r.width = static_cast<std::int32_t>(Get32(p + 12));
  r.height = static_cast<std::int32_t>(Get32(p + 16));
  return r;
}

// The count word first, then the records; written beside the file and
// renamed into place.
bool WriteFile(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  // With the leftover removed first, O_EXCL ensures a new file, so no bytes of an interrupted save
  // remain in it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  // The rename replaces the old file in one step; on failure the old layout stays.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A file that cannot be opened gives an empty string, and a read error gives what was read so far;
// the loaders' length checks deal with both.
std::string ReadFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxLayoutFile) break;
  }
  ::close(fd);
  return out;
}

// A reader over a file's bytes that never reads past them.
struct Cursor {
  const std::string& b;
  std::size_t at = 0;
  // Subtracting cannot wrap as long as at stays within the bytes, which is why a length check must
  // come before Take; Take itself checks nothing.
  bool Has(std::size_t n) const { return n <= b.size() - at; }
  const unsigned char* Take(std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    at += n;
    return p;
  }
};

}  // namespace

bool ParsePlacement(const std::string& text, Placement* p) {
  int x, y, w, h;
  long state;
  char tail;
  // The extra character detects trailing text: "1,2,3,4,1x" converts six items and is refused, as
  // are four numbers. *p is then unchanged.
  if (std::sscanf(text.c_str(), "%d,%d,%d,%d,%ld%c", &x, &y, &w, &h, &state, &tail) != 5) return false;
  *p = {static_cast<DWORD>(state), x, y, w, h};
  return true;
}

// The state comes last here but first in the binary placement.
std::string FormatPlacement(const Placement& p) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%d,%d,%d,%d,%ld", p.left, p.top, p.width, p.height, static_cast<long>(p.state));
  return buf;
}

// The array starts zeroed and the last text ends at byte 231, so the remaining 25 bytes are zero.
std::array<unsigned char, 256> EncodeJobEntry(const JobEntry& j) {
  std::array<unsigned char, 256> r{};
  unsigned char* p = r.data();
  Put16(p, j.marks);
  Put16(p + 2, j.kind);
  Put32(p + 4, j.job_no);
  Put32(p + 8, j.parent);
  Put32(p + 12, j.root);
  Put32(p + 16, j.has_children);
  Put32(p + 20, static_cast<DWORD>(j.state));
  Put32(p + 24, j.end_code);
  Put32(p + 28, static_cast<DWORD>(j.priority));
  Put32(p + 32, j.cpu);
  Put32(p + 36, j.user_cpu);
  Put32(p + 40, j.min_mem);
  Put32(p + 44, j.max_mem);
  Put32(p + 48, j.start);
  Put32(p + 52, j.end);
  Put32(p + 56, j.elapsed);
  Put16(p + 60, j.start_method);
  // Texts are packed without gaps, each starting where the one before ends: 62 + 5 = 67, 67 + 41 =
  // 108. Changing one width moves all that follow, here and in DecodeJobEntry.
  PutText(p + 62, 5, j.event_id);
  PutText(p + 67, 41, j.user);
  PutText(p + 108, 16, j.runner);
  PutText(p + 124, 16, j.submitter);
  PutText(p + 140, 9, j.output_file);
  PutText(p + 149, 33, j.job_name);
  PutText(p + 182, 33, j.business);
  PutText(p + 215, 16, j.queue);
  return r;
}

// The caller must provide 256 bytes. Fields are collected in a local entry, so *j is untouched
// when the record is refused.
bool DecodeJobEntry(const unsigned char* p, JobEntry* j) {
  JobEntry e;
  e.marks = Get16(p);
  e.kind = Get16(p + 2);
  e.job_no = Get32(p + 4);
  e.parent = Get32(p + 8);
  e.root = Get32(p + 12);
  e.has_children = Get32(p + 16);
  const DWORD state = Get32(p + 20);
  const DWORD priority = Get32(p + 28);
  // Both are compared unsigned, so a stored -1 reads as 4294967295 and fails the same upper bound.
  if (state > 12 || priority > 4 || e.job_no == 0) return false;
  e.state = static_cast<int>(state);
  e.priority = static_cast<int>(priority);
  e.end_code = Get32(p + 24);
  e.cpu = Get32(p + 32);
  e.user_cpu = Get32(p + 36);
  e.min_mem = Get32(p + 40);
  e.max_mem = Get32(p + 44);
  e.start = Get32(p + 48);
  e.end = Get32(p + 52);
  e.elapsed = Get32(p + 56);
  e.start_method = Get16(p + 60);
  e.event_id = FieldText(p + 62, 5);
  e.user = FieldText(p + 67, 41);
  e.runner = FieldText(p + 108, 16);
  e.submitter = FieldText(p + 124, 16);
  e.output_file = FieldText(p + 140, 9);
  e.job_name = FieldText(p + 149, 33);
  e.business = FieldText(p + 182, 33);
  e.queue = FieldText(p + 215, 16);
  *j = std::move(e);
  return true;
}

// Takes 4 bytes plus 280 per window, so two windows make 564.
bool SaveDetailLayout(const std::string& path, const std::vector<DetailLayout>& windows) {
  std::string b;
  Put32(b, static_cast<DWORD>(windows.size()));
  for (const DetailLayout& w : windows) {
    PutPlace(b, w.place);
    Put32(b, w.created);
    const auto rec = EncodeJobEntry(w.parent);
    b.append(reinterpret_cast<const char*>(rec.data()), rec.size());
  }
  return WriteFile(path, b);
}

std::vector<DetailLayout> LoadDetailLayout(const std::string& path) {
  const std::string b = ReadFile(path);
  std::vector<DetailLayout> out;
  Cursor c{b};
  if (!c.Has(4)) return out;
  const DWORD count = Get32(c.Take(4));
  // The count is not relied on alone: the loop also ends when fewer than 280 bytes (20 + 4 + 256)
  // remain, however large the count is.
  for (DWORD i = 0; i < count && c.Has(280); ++i) {
    DetailLayout w;
    w.place = GetPlace(c.Take(20));
    w.created = Get32(c.Take(4));
    // A refused record ends the loading; the windows before it are kept.
    if (!DecodeJobEntry(c.Take(256), &w.parent)) break;
    out.push_back(std::move(w));
  }
  return out;
}

// The list is taken by value because it is sorted here; windows with equal creation words keep
// their order.
bool SaveSearchLayout(const std::string& path, std::vector<SearchLayout> windows) {
  // Oldest first, so that a search over another search window follows it.
  std::stable_sort(windows.begin(), windows.end(),
                   [](const SearchLayout& a, const SearchLayout& b) { return a.created < b.created; });
  std::string b;
  Put32(b, static_cast<DWORD>(windows.size()));
  for (const SearchLayout& w : windows) {
    PutPlace(b, w.place);
    Put32(b, w.created);
    Put32(b, w.source);
    Put32(b, static_cast<DWORD>(w.conditions.size()));
    for (const SearchCondition& cond : w.conditions) {
      const auto rec = EncodeCondition(cond);
      b.append(reinterpret_cast<const char*>(rec.data()), rec.size());
    }
  }
  return WriteFile(path, b);
}

std::vector<SearchLayout> LoadSearchLayout(const std::string& path, const CalendarDay& today) {
  const std::string b = ReadFile(path);
  std::vector<SearchLayout> out;
  Cursor c{b};
  if (!c.Has(4)) return out;
  const DWORD count = Get32(c.Take(4));
  for (DWORD i = 0; i < count && c.Has(32); ++i) {
    SearchLayout w;
    w.place = GetPlace(c.Take(20));
    w.created = Get32(c.Take(4));
    w.source = Get32(c.Take(4));
    const DWORD n = Get32(c.Take(4));
    // The conditions must be in the file whole.
    if (n == 0 || n > (b.size() - c.at) / 284) return out;
    for (DWORD k = 0; k < n; ++k) {
      auto cond = DecodeCondition(c.Take(284), today);
      // Drops the half-read window and keeps those already complete.
      if (!cond) return out;
      w.conditions.push_back(*cond);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// A null w still writes a file, with count 0, so an earlier saved window does not come back.
bool SaveGanttLayout(const std::string& path, const GanttLayout* w) {
  std::string b;
  Put32(b, w ? 1 : 0);
  if (w) {
    PutPlace(b, w->place);
    Put32(b, w->created);
    Put32(b, w->source);
    // Fills the header to the 32 bytes LoadGanttLayout asks for, though it reads only the first
    // 28.
    Put32(b, 0);
  }
  return WriteFile(path, b);
}

bool LoadGanttLayout(const std::string& path, GanttLayout* w) {
  const std::string b = ReadFile(path);
  Cursor c{b};
  // The order matters: the count is taken only after its length check, and the second check then
  // applies to what follows it. *w is written only on success.
  if (!c.Has(4) || Get32(c.Take(4)) != 1 || !c.Has(32)) return false;
  w->place = GetPlace(c.Take(20));
  w->created = Get32(c.Take(4));
  w->source = Get32(c.Take(4));
  return true;
}

bool SaveHiddenLayout(const std::string& path, const HiddenLayout& w) {
  std::string b;
  Put32(b, 1);
  PutPlace(b, w.place);
  Put32(b, w.created);
  // Brings the window to 280 bytes, the size of a detail window with its job record.
  b.append(256, '\0');
  return WriteFile(path, b);
}

bool LoadHiddenLayout(const std::string& path, HiddenLayout* w) {
  const std::string b = ReadFile(path);
  Cursor c{b};
  // Any count but 0 is accepted, and only the first window is read.
  if (!c.Has(4) || Get32(c.Take(4)) == 0 || !c.Has(280)) return false;
  w->place = GetPlace(c.Take(20));
  w->created = Get32(c.Take(4));
  return true;
}

}  // namespace monitor
