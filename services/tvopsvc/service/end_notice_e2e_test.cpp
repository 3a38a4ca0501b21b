// End-of-job notices on a real instance. A schedule's notification flags
// (start, start error, end) travel with each run the schedule service
// submits, and the operation service writes its event-log entries for the
// start (0x60000708), the end (0x60000709), the forced end (0x6000070A) and
// the start error (0xE000070B) of such a job; a job a user submitted with
// the end message to the submitting user shows that user's sessions on
// this machine the message on their terminals, and the event log keeps it
// (0x60000712). The message to every session of the submitting machine
// shows the submitter's text only as text, on the terminals that take
// messages, and only on the machine the submission came from.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/job_record.h"
#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace tvtest {
namespace {

constexpr char kDisplayName[] = "TAVO/TavoWatch サービス";
constexpr TAVO_DWORD kStartEntry = 0x60000708, kEndEntry = 0x60000709, kForcedEndEntry = 0x6000070A,
                     kStartErrorEntry = 0xE000070B, kEndMessageEntry = 0x60000712;
// The schedule's notification flags.
constexpr TAVO_DWORD kNoticeStart = 0x8, kNoticeStartError = 0x10, kNoticeEnd = 0x20;

TAVO_DWORD Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return TAVO_DWORD(tm.tm_year + 1900) << 16 | TAVO_DWORD(tm.tm_mon + 1) << 8 | TAVO_DWORD(tm.tm_mday);
}

// A daily time half a day away, so that the schedule never falls due by
// itself while the test runs.
TAV_SCHEDULE_POINT FarPoint() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  TAV_SCHEDULE_POINT p{};
  p.dwTime = TAVO_DWORD((tm.tm_hour + 12) % 24) << 16;
  return p;
}

std::string TimeText(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char s[16];
  std::snprintf(s, sizeof s, "%02d:%02d  ", tm.tm_hour, tm.tm_min);
  return s;
}

std::string JobText(TAVO_DWORD no) {
  char s[16];
  std::snprintf(s, sizeof s, "%010ld", static_cast<long>(no));
  return s;
}

std::vector<platform::EventRecord> Entries(TAVO_DWORD id) {
  std::vector<platform::EventRecord> out;
  platform::EventLogReader log;
  if (log.Open("", "Application") != 0) return out;
  platform::EventRecord rec;
  while (log.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
    if (rec.event_id == id) out.push_back(rec);
  return out;
}

// The entries of id whose insertion strings name the business (the third
// string, after the service's name and the job number).
std::vector<platform::EventRecord> EntriesOf(TAVO_DWORD id, const std::string& business) {
  std::vector<platform::EventRecord> out;
  for (auto& r : Entries(id))
    if (r.strings.size() > 2 && r.strings[2] == business) out.push_back(r);
  return out;
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms = 60000) {
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The job of the business that ended (finished, terminated or failed to
// start), from the job log.
bool EndedJob(const std::string& business, common::tagTAV_LOGINFO* out) {
  for (TAVO_LONG no = 1; no <= 64; ++no) {
    common::tagTAV_LOGINFO rec{};
    if (TavoGetJobInfo(".", no, &rec) != 0) continue;
    if (business != rec.BusinessName) continue;
    if (rec.Status < common::kJobStatusFinished || rec.Status > common::kJobStatusStartError) return false;
    *out = rec;
    return true;
  }
  return false;
}

// The same minute as t, or the one before or after (the service takes its
// own clock a moment apart from the job log's).
bool NearTime(const std::string& text, std::time_t t) {
  return text == TimeText(t) || text == TimeText(t - 60) || text == TimeText(t + 60);
}

class EndNoticeE2e : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    instance().Activate();
    ::chmod(tmp().c_str(), 0755);
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Registers a schedule of the program with the notification flags and
  // runs it at once, as the schedule manager's 即時実行 does.
  void RunSchedule(const std::string& title, const std::string& path, TAVO_DWORD notice) {
    TAV_SCHEDULE_ENTRY head{};
    head.wPointCount = 1;
    head.dwNotice = notice;
    TAV_SCHEDULE_JOB job{};
    std::strcpy(job.szTitle, title.c_str());
    std::strcpy(job.szJobName, path.c_str());
    std::strcpy(job.szWorkFolder, "/tmp");
    TAV_SCHEDULE_POINT point = FarPoint();
    TAVO_DWORD no = 0;
    ASSERT_EQ(TavoAddSchedule(nullptr, &head, &job, &point, nullptr, nullptr, nullptr, &no), 0u)
        << instance().DaemonOutput("tvplansvc");
    TAVO_DWORD state = 0, start = 0, reserved = 0;
    ASSERT_EQ(TavoTriggerSchedule(nullptr, no, 1, Today(), point.dwTime, point, &state, &start, &reserved), 0u)
        << instance().DaemonOutput("tvplansvc");
    EXPECT_EQ(state, 1u) << "the run was submitted";
  }
};

TEST_F(EndNoticeE2e, AScheduledJobsStartAndEndAreInTheEventLogAsItsScheduleAsks) {
  RunSchedule("NOTICE_END", Script("end.sh", "exit 3"), kNoticeStart | kNoticeEnd);
  common::tagTAV_LOGINFO job{};
  ASSERT_TRUE(WaitFor([&] { return EndedJob("NOTICE_END", &job); })) << instance().ServiceLog();
  ASSERT_TRUE(WaitFor([] { return !EntriesOf(kEndEntry, "NOTICE_END").empty(); })) << instance().ServiceLog();

  std::vector<platform::EventRecord> start = EntriesOf(kStartEntry, "NOTICE_END");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].event_type, platform::EVENTLOG_INFORMATION_TYPE);
  ASSERT_EQ(start[0].strings.size(), 4u);
  EXPECT_EQ(start[0].strings[0], kDisplayName);
  EXPECT_EQ(start[0].strings[1], JobText(job.JobNo));
  EXPECT_TRUE(NearTime(start[0].strings[3], job.StartTime)) << start[0].strings[3];

  std::vector<platform::EventRecord> end = EntriesOf(kEndEntry, "NOTICE_END");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].event_type, platform::EVENTLOG_INFORMATION_TYPE);
  ASSERT_EQ(end[0].strings.size(), 5u);
  EXPECT_EQ(end[0].strings[1], JobText(job.JobNo));
  EXPECT_TRUE(NearTime(end[0].strings[3], job.EndTime)) << end[0].strings[3];
  EXPECT_EQ(end[0].strings[4], "00000003");
  EXPECT_TRUE(EntriesOf(kForcedEndEntry, "NOTICE_END").empty());
  EXPECT_TRUE(Entries(kEndMessageEntry).empty()) << "no end message was asked for";
}

TEST_F(EndNoticeE2e, AForcedEndAStartErrorAndAScheduleWithoutNoticesEachGetTheirOwn) {
  // Only the end asked for: no start entry, and a job killed while it runs
  // has the forced end's entry with its exit code.
  RunSchedule("NOTICE_KILL", Script("sleep.sh", "exec sleep 120"), kNoticeEnd);
  TAVO_LONG running = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (TAVO_LONG no = 1; no <= 64 && running == 0; ++no) {
      common::tagTAV_LOGINFO rec{};
      if (TavoGetJobInfo(".", no, &rec) == 0 && std::string("NOTICE_KILL") == rec.BusinessName &&
          rec.Status == common::kJobStatusRunning)
        running = no;
    }
    return running != 0;
  })) << instance().ServiceLog();
  ASSERT_EQ(TavoControlJob(".", 0, running), 0u);
  common::tagTAV_LOGINFO killed{};
  ASSERT_TRUE(WaitFor([&] { return EndedJob("NOTICE_KILL", &killed); }));
  ASSERT_TRUE(WaitFor([] { return !EntriesOf(kForcedEndEntry, "NOTICE_KILL").empty(); })) << instance().ServiceLog();
  std::vector<platform::EventRecord> forced = EntriesOf(kForcedEndEntry, "NOTICE_KILL");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].event_type, platform::EVENTLOG_INFORMATION_TYPE);
  ASSERT_EQ(forced[0].strings.size(), 5u);
  EXPECT_EQ(forced[0].strings[1], JobText(killed.JobNo));
  char code[16];
  std::snprintf(code, sizeof code, "%08x", killed.ExitCode);
  EXPECT_EQ(forced[0].strings[4], code);
  EXPECT_TRUE(EntriesOf(kStartEntry, "NOTICE_KILL").empty()) << "the start was not asked for";
  EXPECT_TRUE(EntriesOf(kEndEntry, "NOTICE_KILL").empty());

  // A program that is not there: the start error's entry, an error.
  RunSchedule("NOTICE_ERR", tmp() + "/no-such-program", kNoticeStartError | kNoticeEnd);
  common::tagTAV_LOGINFO failed{};
  ASSERT_TRUE(WaitFor([&] { return EndedJob("NOTICE_ERR", &failed); })) << instance().ServiceLog();
  EXPECT_EQ(failed.Status, common::kJobStatusStartError);
  ASSERT_TRUE(WaitFor([] { return !EntriesOf(kStartErrorEntry, "NOTICE_ERR").empty(); })) << instance().ServiceLog();
  std::vector<platform::EventRecord> error = EntriesOf(kStartErrorEntry, "NOTICE_ERR");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].event_type, platform::EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(error[0].strings.size(), 5u);
  EXPECT_EQ(error[0].strings[1], JobText(failed.JobNo));
  std::snprintf(code, sizeof code, "%08x", failed.ExitCode);
  EXPECT_EQ(error[0].strings[4], code);

  // A schedule without notices, and a job submitted with the flags but not
  // by a schedule: their jobs run and end without an entry.
  RunSchedule("NOTICE_NONE", "/bin/true", 0);
  THROWINFOEX t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strcpy(t.szCommand, "/bin/true");
  std::strcpy(t.szJobName, "NOTICE_API");
  std::strcpy(t.szWorkFolder, "/tmp");
  t.dwThrowFlags = 0x1 | 0x2 | 0x4;
  TAVO_DWORD api_job = 0;
  ASSERT_EQ(TavoThrowJobEx(".", &t, &api_job), 0u) << instance().ServiceLog();
  common::tagTAV_LOGINFO none{}, api{};
  ASSERT_TRUE(WaitFor([&] { return EndedJob("NOTICE_NONE", &none) && EndedJob("NOTICE_API", &api); }));
  EXPECT_EQ(api.JobNo, api_job);
  // The service writes its entries before it takes the next notice: a
  // last scheduled job's end entry follows every entry of the jobs above.
  RunSchedule("NOTICE_LAST", "/bin/true", kNoticeEnd);
  ASSERT_TRUE(WaitFor([] { return !EntriesOf(kEndEntry, "NOTICE_LAST").empty(); })) << instance().ServiceLog();
  for (TAVO_DWORD id : {kStartEntry, kEndEntry, kForcedEndEntry, kStartErrorEntry}) {
    EXPECT_TRUE(EntriesOf(id, "NOTICE_NONE").empty()) << std::hex << id;
    EXPECT_TRUE(EntriesOf(id, "NOTICE_API").empty()) << std::hex << id;
  }
}

// A session of a user on a terminal of this machine: a pseudo-terminal
// with its login record, as a login writes it, the terminal the user's and
// open to messages unless the user refuses them ("mesg n"); the record
// ends (and the login-record file goes when the test made it) with the
// object.
class UserSession {
 public:
  explicit UserSession(const std::string& user, bool takes_messages = true) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr || std::strncmp(name, "/dev/", 5) != 0) return;
    device_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    uid_t uid = 0;
    gid_t gid = 0;
    if (LookupUser(user, &uid, &gid) && ::fchown(slave_, uid, static_cast<gid_t>(-1)) != 0) return;
    if (::fchmod(slave_, takes_messages ? 0620 : 0600) != 0) return;
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);  // the bytes as written
    ::tcsetattr(slave_, TCSANOW, &tio);
    // The login-record file is the machine's, shared with the sessions of
    // other tests running at the same time: it is made (and later
    // removed) under their common lock.
    LoginRecordsLock lock;
    struct stat st {};
    if (::stat(_PATH_UTMPX, &st) != 0) {
      if (!platform::UniqueFd(::open(_PATH_UTMPX, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664)).ok()) return;
      // Marks the file as the tests' own, so that the last of their
      // sessions to end removes it.
      const platform::UniqueFd mark(::open(kMadeMark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    utmpx u{};
    u.ut_type = USER_PROCESS;
    u.ut_pid = ::getpid();
    std::strncpy(u.ut_line, device_.c_str() + 5, sizeof u.ut_line);
    std::strncpy(u.ut_id, device_.c_str() + device_.size() - std::min<std::size_t>(device_.size(), 4), sizeof u.ut_id);
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
    u.ut_tv.tv_sec = static_cast<decltype(u.ut_tv.tv_sec)>(std::time(nullptr));
    entry_ = u;
    ::setutxent();
    logged_in_ = ::pututxline(&u) != nullptr;
    ::endutxent();
  }
  ~UserSession() {
    if (master_ >= 0) {
      LoginRecordsLock lock;
      if (logged_in_) {
        utmpx u = entry_;
        u.ut_type = DEAD_PROCESS;
        std::memset(u.ut_user, 0, sizeof u.ut_user);
        ::setutxent();
        ::pututxline(&u);
        ::endutxent();
      }
      // A file the tests made goes once no session is left in it: while
      // another test's session is, its notices would find no terminal.
      struct stat st {};
      if (::stat(kMadeMark, &st) == 0 && !AnySessionLeft()) {
        ::unlink(_PATH_UTMPX);
        ::unlink(kMadeMark);
      }
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  bool ok() const { return logged_in_; }
  const std::string& device() const { return device_; }

  // What reached the terminal until it holds `until` or the time is up.
  std::string Read(const std::string& until, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms && got_.find(until) == std::string::npos; waited += 100) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return got_;
  }

 private:
  // Next to the login-record file: the lock the tests' sessions take to
  // make, change and remove it, and the mark of a file they made.
  static constexpr char kLockFile[] = _PATH_UTMPX ".tvtest-lock";
  static constexpr char kMadeMark[] = _PATH_UTMPX ".tvtest-made";

  class LoginRecordsLock {
   public:
    LoginRecordsLock() : fd_(::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
      if (fd_.ok()) ::flock(fd_.get(), LOCK_EX);
    }
    LoginRecordsLock(const LoginRecordsLock&) = delete;
    LoginRecordsLock& operator=(const LoginRecordsLock&) = delete;

   private:
    platform::UniqueFd fd_;
  };

  static bool AnySessionLeft() {
    bool any = false;
    ::setutxent();
    while (utmpx* u = ::getutxent()) any = any || u->ut_type == USER_PROCESS;
    ::endutxent();
    return any;
  }

  int master_ = -1, slave_ = -1;
  std::string device_, got_;
  bool logged_in_ = false;
  utmpx entry_{};
};

struct Submission {
  char business[33];
  char number_file[512];  // where the child writes the job's number
  TAVO_DWORD option = 1;  // 1 the submitting user's sessions, 2 every session of the machine
  char machine[16] = {};  // the submitting machine the record names ("" this one)
};

int SubmitWithEndMessage(void* arg) {
  auto* s = static_cast<Submission*>(arg);
  THROWINFOEX t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strcpy(t.szCommand, "/bin/true");
  std::strcpy(t.szJobName, s->business);
  std::strcpy(t.szWorkFolder, "/tmp");
  t.dwOptionValue = s->option;
  std::strcpy(t.szMachineName, s->machine);
  TAVO_DWORD no = 0;
  if (TavoThrowJobEx(".", &t, &no) != 0) return 1;
  std::FILE* f = std::fopen(s->number_file, "we");
  if (f == nullptr) return 2;
  std::fprintf(f, "%u", no);
  std::fclose(f);
  return 0;
}

TEST_F(EndNoticeE2e, AUsersJobWithTheEndMessageShowsItOnThatUsersTerminal) {
  uid_t uid = 0;
  gid_t gid = 0;
  TV_REQUIRE(LookupUser("tavouser", &uid, &gid)) << "the test user tavouser is missing";
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x407));
  UserSession session("tavouser");
  ASSERT_TRUE(session.ok()) << "no login record for " << session.device();
  // Another user's session is not told.
  UserSession other("tavoadmin");

  std::string out = tmp() + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  Submission s{};
  std::snprintf(s.business, sizeof s.business, "MSGJOB");
  std::snprintf(s.number_file, sizeof s.number_file, "%s/job-number", out.c_str());
  ASSERT_EQ(RunAsUser("tavouser", &SubmitWithEndMessage, &s), 0) << instance().ServiceLog();
  TAVO_DWORD no = 0;
  std::ifstream(s.number_file) >> no;
  ASSERT_NE(no, 0u);

  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_TRUE(WaitFor([&] { return TavoWaitJobExit(".", static_cast<TAVO_LONG>(no), &info, 1000) == 0; }));
  std::string text = std::string("ユーザ tavouserが投入した業務が終了しました。\nジョブ番号:") + JobText(no) +
                     "\n業務名    :MSGJOB\n終了状態  :終了\n終了コード:00000000";
  std::string shown = "\r\n";
  for (char c : platform::Utf8FromCp932(text)) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  shown += "\r\n";
  // Only this message is meant for the session; a machine-wide message of
  // another instance on this computer might come along with it.
  EXPECT_NE(session.Read(shown, 30000).find(shown), std::string::npos) << session.Read(shown, 0) << "\n"
                                                                       << instance().ServiceLog();
  EXPECT_TRUE(WaitFor([] { return !Entries(kEndMessageEntry).empty(); }));
  std::vector<platform::EventRecord> kept = Entries(kEndMessageEntry);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(kept[0].strings.size(), 3u);
  EXPECT_EQ(kept[0].strings[1], "tavouser");
  EXPECT_EQ(kept[0].strings[2], text);
  EXPECT_EQ(other.Read("\x01", 500).find("MSGJOB"), std::string::npos) << "tavoadmin's terminal";
  // Not a schedule's job: no end entry.
  EXPECT_TRUE(EntriesOf(kEndEntry, "MSGJOB").empty());
}

// Submits as tavouser a job with the end message; its number (0 when the
// submission failed).
TAVO_DWORD SubmitAsTavouser(Submission* s, const std::string& folder) {
  std::snprintf(s->number_file, sizeof s->number_file, "%s/job-number", folder.c_str());
  if (RunAsUser("tavouser", &SubmitWithEndMessage, s) != 0) return 0;
  TAVO_DWORD no = 0;
  std::ifstream(s->number_file) >> no;
  return no;
}

// The end message as a terminal shows it, for a business name of
// printable characters.
std::string Shown(const std::string& user, TAVO_DWORD no, const std::string& business) {
  std::string text = "ユーザ " + user + "が投入した業務が終了しました。\nジョブ番号:" + JobText(no) +
                     "\n業務名    :" + business + "\n終了状態  :終了\n終了コード:00000000";
  std::string shown = "\r\n";
  for (char c : platform::Utf8FromCp932(text)) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return shown + "\r\n";
}

class MachineEndMessageE2e : public EndNoticeE2e {
 protected:
  void SetUp() override {
    EndNoticeE2e::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    TV_REQUIRE(LookupUser("tavouser", nullptr, nullptr) && LookupUser("tavoadmin", nullptr, nullptr))
        << "the test users are missing";
    ASSERT_TRUE(instance().GrantRights("tavouser", 0x407));
    out_ = tmp() + "/out";
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
  }
  // Waits for the job's end and for its end message in the event log; the
  // entry's target (the machine the message went to).
  std::string WaitMessage(TAVO_DWORD no) {
    JOBINFO info{};
    info.dwSize = sizeof info;
    EXPECT_TRUE(WaitFor([&] { return TavoWaitJobExit(".", static_cast<TAVO_LONG>(no), &info, 1000) == 0; }));
    EXPECT_TRUE(WaitFor([] { return !Entries(kEndMessageEntry).empty(); })) << instance().ServiceLog();
    std::vector<platform::EventRecord> kept = Entries(kEndMessageEntry);
    return kept.size() == 1 && kept[0].strings.size() == 3 ? kept[0].strings[1] : std::string("?");
  }
  std::string out_;
};

// A plain user's business name made of terminal controls (a window title,
// a cleared screen) reaches another user's terminal as visible text, and a
// terminal whose user refuses messages gets nothing.
TEST_F(MachineEndMessageE2e, APlainUsersBusinessNameIsShownAsTextOnTheTerminalsThatTakeMessages) {
  UserSession victim("tavoadmin");
  UserSession refusing("tavoadmin", false);
  ASSERT_TRUE(victim.ok() && refusing.ok());
  Submission s{};
  std::snprintf(s.business, sizeof s.business, "%s", "\x1b]0;OWNED\x07\x1b[2J\x1b[HX");
  s.option = 2;
  TAVO_DWORD no = SubmitAsTavouser(&s, out_);
  ASSERT_NE(no, 0u) << instance().ServiceLog();
  EXPECT_NE(WaitMessage(no), "?");
  std::string shown = Shown("tavouser", no, "^[]0;OWNED^G^[[2J^[[HX");
  std::string got = victim.Read(shown, 30000);
  EXPECT_NE(got.find(shown), std::string::npos) << got << "\n" << instance().ServiceLog();
  EXPECT_EQ(got.find("\x1b]0;OWNED"), std::string::npos) << "the title sequence itself reached the terminal";
  EXPECT_EQ(refusing.Read("OWNED", 500).find("OWNED"), std::string::npos) << "a terminal of mesg n";
}

// A line feed in a plain user's business name adds no line to the end
// message: the event-log entry and the terminal show it as ^J, and the
// line of the end state the name forges stays inside the name's line.
TEST_F(MachineEndMessageE2e, ALineFeedInTheBusinessNameIsShownAndAddsNoLine) {
  UserSession victim("tavoadmin");
  ASSERT_TRUE(victim.ok());
  struct Case {
    const char* business;
    const char* shown;
  };
  const Case kCases[] = {
      {"NIGHT\n終了状態  :終了", "NIGHT^J終了状態  :終了"},
      {"CR\r\nLF\x1b[2J", "CR^M^JLF^[[2J"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    Submission s{};
    std::snprintf(s.business, sizeof s.business, "%s", c.business);
    s.option = 2;
    TAVO_DWORD no = SubmitAsTavouser(&s, out_);
    ASSERT_NE(no, 0u) << instance().ServiceLog();
    // The entry of this job (the one that names its number).
    std::string text;
    EXPECT_TRUE(WaitFor([&] {
      for (const platform::EventRecord& r : Entries(kEndMessageEntry))
        if (r.strings.size() == 3 && r.strings[2].find(":" + JobText(no) + "\n") != std::string::npos)
          text = r.strings[2];
      return !text.empty();
    })) << instance().ServiceLog();
    EXPECT_EQ(text, "ユーザ tavouserが投入した業務が終了しました。\nジョブ番号:" + JobText(no) +
                        "\n業務名    :" + c.shown + "\n終了状態  :終了\n終了コード:00000000");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    std::string shown = Shown("tavouser", no, c.shown);
    std::string got = victim.Read(shown, 30000);
    EXPECT_NE(got.find(shown), std::string::npos) << got << "\n" << instance().ServiceLog();
  }
}

// A plain user who names another machine as his own has the message to
// every session of the submitting machine shown where his request came
// from, this computer, never sent to the machine he named.
TEST_F(MachineEndMessageE2e, TheMachineFormGoesToTheMachineTheSubmissionCameFrom) {
  UserSession session("tavoadmin");
  ASSERT_TRUE(session.ok());
  Submission s{};
  std::snprintf(s.business, sizeof s.business, "FARJOB");
  std::snprintf(s.machine, sizeof s.machine, "FARHOST");
  s.option = 2;
  TAVO_DWORD no = SubmitAsTavouser(&s, out_);
  ASSERT_NE(no, 0u) << instance().ServiceLog();
  std::string target = WaitMessage(no);
  EXPECT_TRUE(platform::EqualsNoCase(target, platform::ComputerName())) << target;
  std::string shown = Shown("tavouser", no, "FARJOB");
  EXPECT_NE(session.Read(shown, 30000).find(shown), std::string::npos) << session.Read(shown, 0) << "\n"
                                                                       << instance().ServiceLog();
  common::tagTAV_LOGINFO job{};
  ASSERT_TRUE(EndedJob("FARJOB", &job));
  EXPECT_TRUE(platform::EqualsNoCase(common::FieldText(job.SubmitMachine), platform::ComputerName()))
      << common::FieldText(job.SubmitMachine);
  EXPECT_EQ(instance().ServiceLog().find("FARHOSTへの終了通知"), std::string::npos) << "sent to FARHOST";
}

}  // namespace
}  // namespace tvtest
