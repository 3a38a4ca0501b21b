#include "services/tvplansvc/tvplanlib/pitch_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "platform/base/admin_file.h"

namespace tvss {

std::string EncodeUp(std::time_t since, std::time_t awaiting) {
  char line[64];
  // Of one width whatever the values, so that it is written over in place.
  std::snprintf(line, sizeof line, "UP %020" PRId64 " %020" PRId64 "\n", std::int64_t(since), std::int64_t(awaiting));
  return line;
}

std::string EncodeRun(const PitchJournalRun& run) {
  char line[96];
  std::snprintf(line, sizeof line, "RUN %u %" PRId64 " %u %u\n", unsigned(run.entry), std::int64_t(run.run),
                unsigned(run.status), unsigned(run.job_no));
  return line;
}

PitchJournalState DecodePitchJournal(const std::string& text) {
  PitchJournalState s;
  s.found = true;
  s.clean = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a torn last line
    std::istringstream in(text.substr(at, end - at));
    at = end + 1;
    std::string kind;
    in >> kind;
    if (kind == "UP") {
      std::int64_t since = 0, awaiting = 0;
      if (in >> since >> awaiting) {
        s.up_since = std::time_t(since);
        s.awaiting = std::time_t(awaiting);
        s.clean = false;
      }
    } else if (kind == "RUN") {
      unsigned entry = 0, status = 0, job = 0;
      std::int64_t run = 0;
      if (!(in >> entry >> run >> status >> job) || entry > 0xFFFF) continue;
      // The outcome of a submission replaces the line written before it.
      if (status != 0)
        for (auto it = s.runs.begin(); it != s.runs.end(); ++it)
          if (it->status == 0 && it->entry == entry && it->run == std::time_t(run)) {
            s.runs.erase(it);
            break;
          }
      s.runs.push_back({std::uint16_t(entry), std::time_t(run), status, job});
    } else if (kind == "END") {
      s.clean = true;
    }
  }
  return s;
}

PitchJournalState PitchJournal::Read(const std::string& path) {
  platform::UniqueFd fd(platform::OpenAdminFile(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return {};
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  return DecodePitchJournal(text);
}

void PitchJournal::Begin(const std::string& path, std::time_t since, std::time_t awaiting) {
  std::lock_guard lock(mu_);
  since_ = since;
  awaiting_ = awaiting;
  fd_ = platform::UniqueFd(platform::OpenAdminFile(path, O_RDWR | O_CREAT | O_CLOEXEC));
  if (!fd_.ok()) return;  // the service goes on without a journal, as before it had one
  CutLocked();
  (void)::fdatasync(fd_.get());
}

// The UP line heads the file and is written over where it stands; the
// lines after it are appended.
void PitchJournal::Awaiting(std::time_t awaiting) {
  std::lock_guard lock(mu_);
  awaiting_ = awaiting;
  WriteAtLocked(EncodeUp(since_, awaiting_), 0);
}

void PitchJournal::Made(const PitchJournalRun& run) {
  std::lock_guard lock(mu_);
  const std::string line = EncodeRun(run);
  if (WriteAtLocked(line, end_)) end_ += off_t(line.size());
}

void PitchJournal::Committed() {
  std::lock_guard lock(mu_);
  CutLocked();
}

void PitchJournal::End() {
  std::lock_guard lock(mu_);
  if (!fd_.ok()) return;
  if (WriteAtLocked(kJournalEnd, end_)) end_ += off_t(sizeof kJournalEnd - 1);
  (void)::fdatasync(fd_.get());
  fd_ = platform::UniqueFd();
}

void PitchJournal::CutLocked() {
  if (!fd_.ok()) return;
  const std::string up = EncodeUp(since_, awaiting_);
  end_ = 0;
  if (::ftruncate(fd_.get(), off_t(up.size())) == 0 && WriteAtLocked(up, 0)) end_ = off_t(up.size());
}

// One write per line: the line is in the file once the write returns, so a
// killed service leaves it whole (a torn one, at a full disk, is passed
// over by the reader).
bool PitchJournal::WriteAtLocked(const std::string& line, off_t at) {
  if (!fd_.ok()) return false;
  return ::pwrite(fd_.get(), line.data(), line.size(), at) == ssize_t(line.size());
}

}  // namespace tvss
