// tvp-eventlog: the event log for operators and scripts.
//   tvp-eventlog list [LOG] [-n COUNT] [--oldest-first]   recent records, UTF-8
//   tvp-eventlog backup LOG FILE
//   tvp-eventlog clear LOG [BACKUP-FILE]
//   tvp-eventlog write          (internal: one record on standard input,
//                                from processes that may not write the log)
// Exit status 0 on success, 1 on a failure (with a message), 2 for bad usage.
//
// Installed set-group-id tavoadm so that the programs of plain users can
// write the log. That group serves `write` alone: every other command gives
// it up first and runs with the caller's own rights, which the event log
// checks on the real ids.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"

using namespace platform;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tvp-eventlog list [LOG] [-n COUNT] [--oldest-first]\n"
               "       tvp-eventlog backup LOG FILE\n"
               "       tvp-eventlog clear LOG [BACKUP-FILE]\n");
  return 2;
}

int Fail(const char* what, DWORD e) {
  std::string detail = EventLogLastMessage();
  std::string sys = Utf8FromCp932(SystemMessage(e));
  while (!sys.empty() && (sys.back() == '\n' || sys.back() == '\r')) sys.pop_back();
  std::fprintf(stderr, "tvp-eventlog: %s failed: error %u%s%s%s%s\n", what, static_cast<unsigned>(e),
               sys.empty() ? "" : " (", sys.c_str(), sys.empty() ? "" : ")",
               detail.empty() ? "" : ("; " + detail).c_str());
  return 1;
}

const char* TypeName(WORD t) {
  switch (t) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    default: return "success";
  }
}

void Print(const EventRecord& r) {
  char when[32];
  std::time_t t = r.time_written;
  struct tm tm {};
  ::localtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::string text;
  (void)FormatEventMessage(r, &text);
  // Anyone may write any source and id through the helper: the text of a
  // plain user's record says so before it reads as the source's own.
  if (r.plain_user) text = "[written by plain user " + r.user + "] " + text;
  // The record's texts come from whoever wrote it (a business name inside
  // the service's own messages among them): shown under the terminal rule,
  // each field on its line, each further line of the text indented as the
  // text is, so that no text forges a record.
  auto field = [](const std::string& cp932) { return TerminalSafeUtf8(Utf8FromCp932(cp932)); };
  std::string lines;  // a message's CR LF is its line end
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
  }
  while (!lines.empty() && lines.back() == '\n') lines.pop_back();
  const std::string shown = TerminalSafeUtf8(Utf8FromCp932(lines), "\n  ");
  std::printf("%u %s %s source=%s id=0x%08X category=%u user=%s computer=%s\n  %s\n",
              static_cast<unsigned>(r.record_number), when, TypeName(r.event_type), field(r.source).c_str(),
              static_cast<unsigned>(r.event_id), static_cast<unsigned>(r.category), field(r.user).c_str(),
              field(r.computer).c_str(), shown.c_str());
  if (!r.data.empty()) {
    std::printf("  data:");
    for (unsigned char c : r.data) std::printf(" %02x", c);
    std::printf("\n");
  }
}

// Standard input, output and error that the caller left closed are opened
// on /dev/null: a file this program opens must never take their numbers
// (a message to standard error would land in the log's database).
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) std::_Exit(1);
    if (null != fd) std::_Exit(1);  // the lowest free number is fd
  }
}

// The caller's process gave us its environment: with the borrowed group
// only the machine root (checked before it is used) stays. The computer
// that goes into the record is this machine's, never a name the caller
// set.
void KeepOnlyOurEnvironment() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : {"TAVO_MACHINE_ROOT"}) {
    if (const char* v = std::getenv(name); v != nullptr) kept.emplace_back(name, v);
  }
  ::clearenv();
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  const bool borrowed = ::getegid() != ::getgid() || ::geteuid() != ::getuid();
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (borrowed && cmd == "write") {
    KeepOnlyOurEnvironment();
    ::close_range(3, ~0U, 0);
  } else if (borrowed) {
    // Reading, backing up and clearing are the caller's to do or not.
    const gid_t gid = ::getgid();
    const uid_t uid = ::getuid();
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 || ::getegid() != gid ||
        ::geteuid() != uid) {
      std::fprintf(stderr, "tvp-eventlog: cannot give up the helper's group\n");
      return 1;
    }
  }
  if (cmd == "write") {
    DWORD e = WriteEventFromHelper(0);
    return e == ERROR_SUCCESS ? 0 : static_cast<int>(e & 0xFF);
  }
  if (cmd == "list") {
    std::string log = "Application";
    long count = 20;
    bool oldest_first = false;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
        char* end = nullptr;
        count = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || count < 0) return Usage();
      } else if (std::strcmp(argv[i], "--oldest-first") == 0) {
        oldest_first = true;
      } else if (argv[i][0] != '-') {
        log = argv[i];
      } else {
        return Usage();
      }
    }
    EventLogReader reader;
    DWORD e = reader.Open("", log);
    if (e != ERROR_SUCCESS) return Fail("opening the log", e);
    std::vector<EventRecord> records;
    EventRecord r;
    while (static_cast<long>(records.size()) < count &&
           (e = reader.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, &r)) == ERROR_SUCCESS) {
      records.push_back(r);
    }
    if (e != ERROR_SUCCESS && e != ERROR_HANDLE_EOF) return Fail("reading the log", e);
    if (oldest_first) {
      for (auto it = records.rbegin(); it != records.rend(); ++it) Print(*it);
    } else {
      for (const EventRecord& rec : records) Print(rec);
    }
    return 0;
  }
  if (cmd == "backup" && argc == 4) {
    EventLogReader reader;
    DWORD e = reader.Open("", argv[2]);
    if (e == ERROR_SUCCESS) e = reader.Backup(argv[3]);
    return e == ERROR_SUCCESS ? 0 : Fail("backup", e);
  }
  if (cmd == "clear" && (argc == 3 || argc == 4)) {
    EventLogReader reader;
    DWORD e = reader.Open("", argv[2]);
    if (e == ERROR_SUCCESS) e = reader.Clear(argc == 4 ? argv[3] : "");
    return e == ERROR_SUCCESS ? 0 : Fail("clear", e);
  }
  return Usage();
}
