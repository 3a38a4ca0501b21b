/*
 * Converts between what the submission dialogs hold and what a job needs. Typed detail fields are
 * checked and packed into a SubmitDetail, which BuildSubmission joins with the main fields into a
 * Submission or answers with the reason for refusing. PrefillOfJob goes the other way, from an
 * existing job's record to filled-in fields. The functions keep no state between calls; the last
 * two only choose the network viewer and its arguments.
 */
#include "gui/tvmonitor/core/submit_form.h"

#include <cstdio>
#include <cstring>

#include "platform/text/text.h"

namespace monitor {

namespace {

// Accepts digits only, without sign or blanks, and leaves *out alone on refusal. The limit of six
// characters keeps v from overflowing and counts leading zeros too: "000059" passes for 59,
// "0000059" does not.
bool Number(const std::string& s, long hi, long* out) {
  if (s.empty() || s.size() > 6) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > hi) return false;
  *out = v;
  return true;
}

// Steps by whole characters because the second byte of a double-byte character, as in CP932, can
// have the value of a backslash.
std::size_t LastSeparator(const std::string& p) {
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < p.size(); i = platform::NextChar(p, i))
    if (p[i] == '\\' || p[i] == '/' || p[i] == ':') at = i;
  return at;
}

}  // namespace

// Names the first bad field, 1 for hours and 2 for minutes. An empty field is bad, but with the
// limit switched off neither is looked at.
int BadTimeField(const DetailFields& f) {
  long v = 0;
  if (!f.limit_on) return 0;
  if (!Number(f.hours, 1000, &v)) return 1;
  if (!Number(f.minutes, 59, &v)) return 2;
  return 0;
}

void StepTimeFields(std::string* hours, std::string* minutes, bool on_minutes, int delta) {
  long h = 0, m = 0;
  // Text that is no number counts as 0, so the arrows work on an empty field. The wide limit lets
  // a value that is too large through, and stepping that field then wraps it: hours "5000" plus 1
  // gives 0.
  if (!Number(*hours, 999999, &h)) h = 0;
  if (!Number(*minutes, 999999, &m)) m = 0;
  if (on_minutes) {
    const long position = m + delta;
    // Passing the end lands on the end, not on the remainder: minute 55 with delta 10 gives 0 and
    // the next hour. The hours wrap as well, so 0:00 stepped down by a minute becomes 1000:59.
    if (position >= 60) {
      m = 0;
      h = h >= 1000 ? 0 : h + 1;
    } else if (position <= -1) {
      m = 59;
      h = h <= 0 ? 1000 : h - 1;
    } else {
      m = position;
    }
  } else {
    const long position = h + delta;
    h = position >= 1001 ? 0 : position <= -1 ? 1000 : position;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%ld", h);
  *hours = buf;
  // Both texts are rewritten whichever one was stepped, so a typed minute "5" becomes "05".
  std::snprintf(buf, sizeof buf, "%02ld", m);
  *minutes = buf;
}

int ApplyDetailFields(const DetailFields& f, SubmitDetail* d) {
  long h = 0, m = 0;
  // Checked before *d is touched, so a refused form leaves the detail as it was.
  if (BadTimeField(f) != 0) return 81;
  if (f.limit_on) {
    // The results need no test, as BadTimeField has just passed both texts with the same limits.
    Number(f.hours, 1000, &h);
    Number(f.minutes, 59, &m);
  }
  d->priority = std::max(0, std::min(3, f.priority));
  if (!f.keep_output) {
    d->output_mode = 0;
  } else {
    // 1 is a fresh file and 2 appending; a file name adds 2. Appending to a named file is
    // therefore 4, and modes from 3 up are the ones that carry output_file.
    d->output_mode = (f.append ? 2 : 1) + (f.output_file.empty() ? 0 : 2);
  }
  d->output_file = d->output_mode >= 3 ? f.output_file : std::string();
  d->limit_on = f.limit_on;
  // Two hours and 30 minutes give 150. With the limit off the earlier minutes stay, so
  // DetailFieldsOf can still show them, and BuildSubmission sends 0 instead.
  if (f.limit_on) d->limit_minutes = static_cast<DWORD>(h * 60 + m);
  d->start_method = std::max(0, std::min(2, f.start_method));
  return 0;
}

// The reverse of ApplyDetailFields: 150 minutes become "2" and "30", and the even modes 2 and 4
// mean append.
DetailFields DetailFieldsOf(const SubmitDetail& d) {
  DetailFields f;
  f.priority = d.priority;
  f.keep_output = d.output_mode != 0;
  f.append = d.output_mode == 2 || d.output_mode == 4;
  f.output_file = d.output_file;
  f.limit_on = d.limit_on;
  f.hours = std::to_string(d.limit_minutes / 60);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", d.limit_minutes % 60);
  f.minutes = buf;
  f.start_method = d.start_method;
  return f;
}

std::string BusinessOfPath(const std::string& path) {
  const std::size_t sep = LastSeparator(path);
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  std::size_t dot = std::string::npos;
  for (std::size_t i = 0; i < name.size(); i = platform::NextChar(name, i))
    if (name[i] == '.') dot = i;
  // Only the last extension goes, so "C:\jobs\daily.v2.bat" gives "daily.v2". A name whose only
  // dot is its first character is kept whole, as it would otherwise become empty.
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return std::string(platform::CutToBytes(name, 32));
}

std::string FolderOfPath(const std::string& path) {
  const std::size_t sep = LastSeparator(path);
  if (sep == std::string::npos) return {};
  std::string folder = path.substr(0, sep + 1);
  // The closing separator is dropped except on short roots: "C:\jobs\" becomes "C:\jobs", but
  // "C:\" must keep it to stay the root folder.
  if (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

SubmitBuild BuildSubmission(const SubmitFields& f, const SubmitDetail& d, const SubmitSettings& s) {
  SubmitBuild b;
  if (f.job.empty()) {
    b.message = 80;
    return b;
  }
  // too_long is the position in this list counted from 1. The run folder is checked only when the
  // settings use it; a null entry is skipped.
  const std::string* const kLong[] = {&f.job, &f.parameters, s.run_dir ? &f.run_dir : nullptr};
  for (int i = 0; i < 3; ++i)
    if (kLong[i] && kLong[i]->size() > 255) {
      b.too_long = i + 1;
      return b;
    }
  Submission& j = b.job;
  // A fixed queue overrides the typed one, and if the result is empty this computer's name takes
  // its place.
  j.queue = s.fixed_queue ? s.fixed_queue_name : f.queue;
  if (j.queue.empty()) j.queue = s.computer;
  j.queue = std::string(platform::CutToBytes(j.queue, 15));
  j.business = f.business.empty() ? BusinessOfPath(f.job) : std::string(platform::CutToBytes(f.business, 32));
  j.command = f.job;
  j.parameters = f.parameters;
  j.run_dir = s.run_dir ? f.run_dir : std::string();
  j.priority = d.priority;
  j.output_mode = d.output_mode;
  j.time_limit = d.limit_on ? d.limit_minutes : 0;
  j.start_method = d.start_method;
  j.output_file = d.output_mode >= 3 ? d.output_file : std::string();
  // Compares the queue as settled above, so one left empty gives 2 when the computer name fits in
  // 15 bytes.
  b.follow_up = j.queue == s.computer ? 2 : 3;
  return b;
}

SubmitPrefill PrefillOfJob(const JOBINFO& r, bool run_dir, const FirstLineReader& first_line) {
  SubmitPrefill p;
  if (r.dwJobNo == 0) return p;
  p.found = true;
  // A field filled to its full width may have no closing NUL, so the length is bounded by the
  // field size.
  auto text = [](const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); };
  p.fields.business = text(r.szJobName, sizeof r.szJobName);
  p.fields.job = text(r.szCommand, sizeof r.szCommand);
  p.fields.parameters = text(r.szParameters, sizeof r.szParameters);
  if (run_dir) p.fields.run_dir = text(r.szWorkFolder, sizeof r.szWorkFolder);
  p.fields.queue = text(r.szQueueName, sizeof r.szQueueName);
  SubmitDetail& d = p.detail;
  d.priority = r.dwPriority <= 3 ? static_cast<int>(r.dwPriority) : 2;
  const DWORD flags = r.dwJobType;
  const bool named = (flags & 0x800) != 0;
  // 0x400 wins over 0x1000, and 0x800 counts only together with one of them: 0xC00 gives 4, 0x1800
  // gives 3, 0x800 alone gives 0.
  d.output_mode = (flags & 0x400) ? (named ? 4 : 2) : (flags & 0x1000) ? (named ? 3 : 1) : 0;
  // For a named file the record's output path leads to a file whose first line is the real name,
  // so it is read through first_line; without a reader the name stays empty.
  if (d.output_mode >= 3 && first_line) {
    d.output_file = first_line(text(r.szStdoutFile, sizeof r.szStdoutFile));
    d.output_file = std::string(platform::CutToBytes(d.output_file, 256));
  }
  d.limit_minutes = r.dwTimeLimit;
  d.limit_on = r.dwTimeLimit != 0;
  d.start_method = r.wStartMethod <= 2 ? r.wStartMethod : 0;
  return p;
}

const char* NetViewerProgram(const ViewerSettings& s) { return s.alternative ? "tvnetstatus" : "tvnetwatch"; }

// The first five arguments go by position and are present in every call, with an interval of 0
// when automatic update is off: job 120 updating every 30 seconds with both bars gives 120 30 1 1
// 0.
std::vector<std::string> NetViewerArgs(DWORD job, const ViewerSettings& s) {
  std::vector<std::string> a = {std::to_string(job), std::to_string(s.auto_update ? s.auto_sec : 0),
                                s.tool_bar ? "1" : "0", s.status_bar ? "1" : "0", s.hidden_mode ? "1" : "0"};
  if (!s.server_switch.empty()) {
    a.push_back("-SERVER");
    a.push_back(s.server_switch);
  }
  return a;
}

}  // namespace monitor
