// Schedules through the client library on a real instance: the library's
// requests go to the operation service, which passes them on to the
// schedule service. Registration, the lists, the day list, the change and
// cancel of one planned run, calendars, and the refusals of plain users.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/internal.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/plancsv/event_csv.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"

namespace tvtest {
namespace {

// What both calls of RegisterAsUser return for a user who has been given no rights.
constexpr TAVO_DWORD kNoUseRight = 0x60000004;
// The answer once the user may use the service but may not schedule.
constexpr TAVO_DWORD kRefused = 0x60000013;

// Packs the local date as year, month and day in one word. 5 March 2024 gives 0x07E80305: tm
// counts years from 1900 and months from 0, hence the two corrections.
TAVO_DWORD Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return TAVO_DWORD(tm.tm_year + 1900) << 16 | TAVO_DWORD(tm.tm_mon + 1) << 8 | TAVO_DWORD(tm.tm_mday);
}
// Local time, like the planned times it is compared with.
int HourNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_hour;
}

// The hour goes into bits 16 and up, the minute into bits 8 to 15: 23:50 becomes 0x00173200. The
// date stays zero, which makes the point a daily one.
TAV_SCHEDULE_POINT Daily(int hour, int minute) {
  TAV_SCHEDULE_POINT p{};
  p.dwTime = TAVO_DWORD(hour) << 16 | TAVO_DWORD(minute) << 8;
  return p;
}

// Leaves the user name empty; the tests check that the service enters the registering account
// itself. The texts must fit their fields with the terminator, as nothing here cuts them.
TAV_SCHEDULE_JOB Job(const char* title, const char* path) {
  TAV_SCHEDULE_JOB j{};
  std::strcpy(j.szTitle, title);
  std::strcpy(j.szJobName, path);
  std::strcpy(j.szWorkFolder, "/tmp");
  return j;
}

// Holds copies of what the callback is shown, so that the entries can be compared once the listing
// is over.
struct Listed {
  TAV_SCHEDULE_ENTRY head;
  TAV_SCHEDULE_JOB job;
  bool second = false;
  std::string second_title;
  std::vector<TAV_SCHEDULE_POINT> points;
  std::vector<std::string> names;
};

// Returns 0 so that the listing runs on to its end.
TAVO_LONG Collect(TAV_SCHEDULE_ENTRY* h, TAV_SCHEDULE_JOB* job, TAV_SCHEDULE_POINT* points, TAVO_DWORD*, char* names,
                  TAV_SCHEDULE_JOB* second, void* user) {
  auto* out = static_cast<std::vector<Listed>*>(user);
  Listed l;
  l.head = *h;
  l.job = *job;
  l.second = second != nullptr;
  if (second != nullptr) l.second_title = second->szTitle;
  l.points.assign(points, points + h->wPointCount);
  // The names lie in slots of 33 bytes, so name k starts at 33 * k.
  for (int k = 0; k < h->wNameCount; ++k) l.names.emplace_back(names + 33 * k);
  // The name pointer is null exactly when the count is zero.
  EXPECT_EQ(h->wNameCount == 0, names == nullptr);
  out->push_back(l);
  return 0;
}

// Number 0 asks for all entries. The result code goes out through rc, because an empty vector
// alone cannot tell an empty list from a failed call.
std::vector<Listed> ListSchedules(TAVO_DWORD no, TAVO_DWORD* rc) {
  std::vector<Listed> out;
  *rc = TavoEnumSchedule(nullptr, no, &Collect, &out);
  return out;
}

TAVO_LONG CollectRun(TAV_DAY_RUN* run, void* user) {
  static_cast<std::vector<TAV_DAY_RUN>*>(user)->push_back(*run);
  return 0;
}

// Each instance's relay is on a port of its own, so that tests running
// side by side do not take each other's events.
class ScheduleApi : public InstanceTest {};

TEST_F(ScheduleApi, RegisteredListedChangedAndDeletedThroughTheOperationService) {
  TAVO_DWORD rc = 1;
  EXPECT_TRUE(ListSchedules(0, &rc).empty());
  EXPECT_EQ(rc, 0u) << "an empty list is a list";

  TAV_SCHEDULE_ENTRY head{};
  head.wPointCount = 2;
  head.wNameCount = 1;
  // The flag announces the second job, and the call has to pass one along with it.
  head.dwNotice = TAV_SCHEDULE_SECOND_JOB | 0x8;
  TAV_SCHEDULE_JOB job = Job("NIGHTLY", "/bin/true"), left = Job("LEFTOVER", "/bin/false");
  // The later time stands first on purpose: points are numbered by their place in this array, so
  // 23:59 is number 1 and 23:50 number 2. The changes below rely on that.
  TAV_SCHEDULE_POINT points[2] = {Daily(23, 59), Daily(23, 50)};
  char names[33] = "OTHERJOB";
  TAVO_DWORD no = 0;
  ASSERT_EQ(TavoAddSchedule(nullptr, &head, &job, points, nullptr, names, &left, &no), 0u)
      << instance().DaemonOutput("tvplansvc");
  ASSERT_NE(no, 0u);

  std::vector<Listed> all = ListSchedules(0, &rc);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(all.size(), 1u);
  const Listed& e = all[0];
  EXPECT_EQ(e.head.dwEntryNo, no);
  EXPECT_EQ(e.head.wReserved, 0u);
  EXPECT_STREQ(e.job.szTitle, "NIGHTLY");
  EXPECT_STREQ(e.job.szJobName, "/bin/true");
  EXPECT_STREQ(e.job.szWorkFolder, "/tmp");
  // The job was sent without a user name; the service filled in the account that made the call.
  EXPECT_TRUE(platform::EqualsNoCase(e.job.szUserName, "root")) << e.job.szUserName;
  ASSERT_TRUE(e.second);
  EXPECT_EQ(e.second_title, "LEFTOVER");
  ASSERT_EQ(e.points.size(), 2u);
  EXPECT_EQ(e.points[0].dwNumber, 1u);
  EXPECT_EQ(e.points[1].dwTime, Daily(23, 50).dwTime);
  ASSERT_EQ(e.names.size(), 1u);
  EXPECT_EQ(e.names[0], "OTHERJOB");
  // One entry asked by number; a number the service uses only the low 16
  // bits of.
  std::vector<Listed> one = ListSchedules(no | 0x10000, &rc);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(one.size(), 1u);
  // Compares the whole job, so the single entry must agree with the full listing in every byte.
  EXPECT_EQ(std::memcmp(&one[0].job, &e.job, sizeof e.job), 0);

  // The runs must still lie ahead when they are changed. At 22:59 the earliest time used, 23:40,
  // is 41 minutes away; from 23:00 on this part is skipped.
  if (HourNow() < 23) {
    // Today's runs; the 23:50 run moves to 23:40 and the 23:59 run is
    // cancelled.
    std::vector<TAV_DAY_RUN> runs;
    ASSERT_EQ(TavoEnumDaySchedule(nullptr, Today(), &CollectRun, &runs), 0u);
    ASSERT_EQ(runs.size(), 2u);
    TAV_SCHEDULE_POINT moved = Daily(23, 40);
    // The new time of a single run needs its date, unlike the daily points it came from.
    moved.dwDate = Today();
    // A planned run is named by entry number, point number, date and present time together; the
    // old time has to match what is planned now.
    EXPECT_EQ(TavoChangeSchedule(nullptr, no, 2, Today(), Daily(23, 50).dwTime, moved, 0), 0u);
    EXPECT_EQ(TavoCancelSchedule(nullptr, no, 1, Today(), Daily(23, 59).dwTime), 0u);
    runs.clear();
    ASSERT_EQ(TavoEnumDaySchedule(nullptr, Today(), &CollectRun, &runs), 0u);
    bool found_moved = false;
    for (const TAV_DAY_RUN& r : runs) {
      if (r.dwScheduleNo == 2) {
        EXPECT_EQ(r.dwTime, Daily(23, 40).dwTime);
        EXPECT_EQ(r.dwKindState >> 16, 1u) << "kind: date or time changed";
        found_moved = true;
      }
      EXPECT_NE(r.dwScheduleNo, 1u) << "the cancelled run is still listed";
    }
    // The loop would also pass over an empty list, so finding the moved run is checked separately.
    EXPECT_TRUE(found_moved);
    // The command moves the moved run once more.
    char today[16];
    std::snprintf(today, sizeof today, "%04u/%02u/%02u", Today() >> 16, (Today() >> 8) & 0xFF, Today() & 0xFF);
    std::string out;
    // The run is named by its title and its present time, which is 23:40 since the change above;
    // the old 23:50 would no longer match.
    EXPECT_EQ(instance().RunProgram({"tvplanshift", "/e", std::string("/o:") + today + " 23:40",
                                     std::string("/n:") + today + " 23:45", "/t:NIGHTLY"},
                                    &out),
              0)
        << out;
    runs.clear();
    ASSERT_EQ(TavoEnumDaySchedule(nullptr, Today(), &CollectRun, &runs), 0u);
    bool shifted = false;
    for (const TAV_DAY_RUN& r : runs) shifted |= r.dwScheduleNo == 2 && r.dwTime == Daily(23, 45).dwTime;
    EXPECT_TRUE(shifted);
    // No run is planned for 12:34, and the command reports that with exit code 59.
    EXPECT_EQ(instance().RunProgram({"tvplanshift", "/f", std::string("/o:") + today + " 12:34", "/t:NIGHTLY"}, &out),
              59)
        << out;
  }

  EXPECT_EQ(TavoDeleteSchedule(nullptr, no), 0u);
  all = ListSchedules(0, &rc);
  // The entry may still be listed after the delete, but then it must carry the top bit of dwMode.
  // An empty list is accepted as well.
  for (const Listed& l : all) EXPECT_NE(l.head.dwMode & 0x80000000u, 0u) << "deletion reserved";
}

TEST_F(ScheduleApi, ArgumentsAreCheckedBeforeAnythingIsSent) {
  TAV_SCHEDULE_ENTRY head{};
  TAV_SCHEDULE_JOB job = Job("T", "/bin/true");
  // The flag promises a second job while the pointer for it is null.
  head.dwNotice = TAV_SCHEDULE_SECOND_JOB;
  EXPECT_EQ(TavoAddSchedule(nullptr, &head, &job, nullptr, nullptr, nullptr, nullptr, nullptr), TAVO_E_PARAMETER);
  head.dwNotice = 0;
  // One point is announced without an array to read it from.
  head.wPointCount = 1;
  EXPECT_EQ(TavoAddSchedule(nullptr, &head, &job, nullptr, nullptr, nullptr, nullptr, nullptr), TAVO_E_PARAMETER);
  // An update with everything zero: no entry number and no event.
  TAV_SCHEVENT_ENTRY ev{};
  EXPECT_EQ(TavoUpdateSchevent(nullptr, &ev, &job, nullptr, nullptr, nullptr), TAVO_E_PARAMETER);
  // The add now claims one event but passes no ids, and it carries an entry number, which a new
  // entry does not have yet.
  ev.wEventCount = 1;
  ev.dwEntryNo = 1;
  EXPECT_EQ(TavoAddSchevent(nullptr, &ev, &job, nullptr, nullptr, nullptr), TAVO_E_PARAMETER);
}

// Calendars have no export of their own here: the raw requests.
TEST_F(ScheduleApi, CalendarsTravelWithTheirHolidayRules) {
  // One session per request, as every call of the library has it.
  auto s = std::make_unique<tavo::SessionUse>(nullptr);
  ASSERT_TRUE(*s);
  // The 24-byte header and two rules of three 32-bit words, 12 bytes each: 48 in all.
  unsigned char body[24 + 2 * 12] = {};
  TAV_CALENDAR_ENTRY h{};
  h.dwNumber = 0;
  std::strcpy(h.szName, "WORKS");
  h.wHolidayCount = 2;
  std::memcpy(body, &h, sizeof h);
  // The third word of each rule holds a date packed as Today() does it: today, and 1 January of
  // the same year, where 0x0101 is month 1 and day 1.
  const TAVO_DWORD rules[6] = {0, 0, Today(), 0, 0, (Today() & 0xFFFF0000u) | 0x0101};
  std::memcpy(body + 24, rules, sizeof rules);
  TAVO_DWORD size = 0;
  ASSERT_EQ(tavo::Request(**s, common::tvapi::ADDCALENDAR, 1, body, sizeof body, &size), 0u)
      << instance().DaemonOutput("tvplansvc");
  // Request reports just the size of the reply data; the data itself is still to be fetched with
  // ReceiveData.
  ASSERT_EQ(size, 4u);
  TAVO_DWORD no = 0;
  ASSERT_EQ(tavo::ReceiveData(**s, &no, 4), 0u);
  ASSERT_NE(no, 0u);
  // Number 0 asks for every calendar.
  TAVO_DWORD all = 0;
  // The new session is constructed before the assignment destroys the previous one, so for a
  // moment both exist.
  s = std::make_unique<tavo::SessionUse>(nullptr);
  ASSERT_EQ(tavo::Request(**s, common::tvapi::ENUMCALENDAR, 1, &all, 4, &size), 0u)
      << instance().DaemonOutput("tvopsvc") << instance().DaemonOutput("tvplansvc");
  std::vector<unsigned char> got(size);
  ASSERT_EQ(tavo::ReceiveData(**s, got.data(), size), 0u);
  // The list: a count, then each calendar with its rules (the service's
  // own calendars among them).
  TAVO_DWORD count = 0;
  std::memcpy(&count, got.data(), 4);
  std::size_t at = 4;
  bool found = false;
  for (TAVO_DWORD k = 0; k < count; ++k) {
    TAV_CALENDAR_ENTRY back;
    // Checked before the copy, so that a wrong count ends the test and does not read past the
    // reply.
    ASSERT_LE(at + sizeof back, got.size());
    std::memcpy(&back, got.data() + at, sizeof back);
    if (back.dwNumber == no) {
      found = true;
      EXPECT_STREQ(back.szName, "WORKS");
      ASSERT_EQ(back.wHolidayCount, 2u);
      EXPECT_EQ(std::memcmp(got.data() + at + 24, rules, sizeof rules), 0);
    }
    // Calendars differ in length, so the next one is found through this one's rule count: with 2
    // rules it lies 48 bytes further on.
    at += sizeof back + 12u * back.wHolidayCount;
  }
  // The walk must end exactly at the end of the data; bytes left over would mean a wrong count or
  // size.
  EXPECT_EQ(at, got.size());
  EXPECT_TRUE(found);
  s = std::make_unique<tavo::SessionUse>(nullptr);
  ASSERT_EQ(tavo::Request(**s, common::tvapi::DELCALENDAR, 1, &no, 4, nullptr), 0u);
  // The schedule service's own error for a number it does not hold.
  s = std::make_unique<tavo::SessionUse>(nullptr);
  TAVO_DWORD gone = tavo::Request(**s, common::tvapi::ENUMCALENDAR, 1, &no, 4, &size);
  // Just the range is fixed: 0x62 in the top byte and zeros in the middle two. The next line asks
  // for a nonzero low byte, so 0x62000000 itself does not pass.
  EXPECT_EQ(gone & 0xFFFFFF00u, 0x62000000u) << std::hex << gone;
  EXPECT_NE(gone, 0x62000000u);
}

// The listing and the registration are both expected to return the same code.
struct UserCase {
  TAVO_DWORD expected;
  const char* claimed;  // _TAVO_USERNAME the user sets
};

// Runs under another account and reports by its return value: 10 if the listing gave an unexpected
// code, 11 if the registration did, 0 if both were as expected.
int RegisterAsUser(void* arg) {
  auto* c = static_cast<UserCase*>(arg);
  if (c->claimed != nullptr) ::setenv("_TAVO_USERNAME", c->claimed, 1);
  TAVO_DWORD rc = 1;
  std::vector<Listed> all;
  rc = TavoEnumSchedule(nullptr, 0, &Collect, &all);
  if (rc != c->expected) return 10;
  TAV_SCHEDULE_ENTRY head{};
  head.wPointCount = 1;
  TAV_SCHEDULE_JOB job = Job("MINE", "/bin/true");
  TAV_SCHEDULE_POINT p = Daily(3, 0);
  TAVO_DWORD no = 0;
  rc = TavoAddSchedule(nullptr, &head, &job, &p, nullptr, nullptr, nullptr, &no);
  if (rc != c->expected) return 11;
  return 0;
}

TEST_F(ScheduleApi, PlainUsersNeedTheUseAndScheduleRightsAndCannotActForOthers) {
  UserCase none{kNoUseRight, nullptr};
  EXPECT_EQ(RunAsUser("tavouser", &RegisterAsUser, &none), 0) << "no rights at all";
  // The rights are widened step by step, so that each refusal can be put down to the one right
  // still lacking.
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x003));
  UserCase use_only{kRefused, nullptr};
  EXPECT_EQ(RunAsUser("tavouser", &RegisterAsUser, &use_only), 0) << "use right only";
  TAVO_DWORD rc = 1;
  // Listed from the test's own account, to make sure that the two refused attempts left nothing
  // behind.
  EXPECT_TRUE(ListSchedules(0, &rc).empty()) << "a refused user registered something";
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x007));
  // The user claims to be tavoadmin through the environment. The registration succeeds, but the
  // entry below must belong to tavouser.
  UserCase forged{0, "tavoadmin"};
  EXPECT_EQ(RunAsUser("tavouser", &RegisterAsUser, &forged), 0) << "schedule right";
  std::vector<Listed> all = ListSchedules(0, &rc);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(platform::EqualsNoCase(all[0].job.szUserName, "tavouser")) << all[0].job.szUserName;
}

// ---- event starts ------------------------------------------------------------------

constexpr char kEventId[] = "EVST";

// The new entry's number is handed back as the return value, with 100 kept for failure; the
// numbers therefore have to stay below 100, which holds for the first entries of a new instance.
int RegisterEventStart(void* arg) {
  const char* title = static_cast<const char*>(arg);
  TAV_SCHEVENT_ENTRY head{};
  head.wEventCount = 1;
  head.dwState = 1;
  TAV_SCHEDULE_JOB job = Job(title, "/bin/true");
  // The event's message takes the place of $MSG$ when the job starts: with the message hello the
  // parameters become "got hello".
  std::strcpy(job.szParameters, "got $MSG$");
  char ids[5] = "EVST";
  TAVO_DWORD no = 0;
  if (TavoAddSchevent(nullptr, &head, &job, ids, nullptr, &no) != 0) return 100;
  return static_cast<int>(no);
}

// Waits until job no exists and has ended; its record.
bool WaitJob(TAVO_DWORD no, JOBINFO* info) {
  for (int i = 0; i < 600; ++i) {
    // Cleared and sized again for each try, so that a failed wait leaves nothing in the record
    // that is returned. A job that does not exist yet counts as a failed try, and the 600 pauses
    // alone allow a minute for it to appear.
    std::memset(info, 0, sizeof *info);
    info->dwSize = sizeof *info;
    if (TavoWaitJobExit(".", static_cast<TAVO_LONG>(no), info, 1000) == 0) return true;
    ::usleep(100000);
  }
  return false;
}

TEST_F(ScheduleApi, AnEventStartsItsJobsAsTheirRegistrarAndTheSwitchHoldsThem) {
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x407));
  char first[] = "EVJOB_A", second[] = "EVJOB_B";
  int a = RunAsUser("tavouser", &RegisterEventStart, first);
  int b = RunAsUser("tavouser", &RegisterEventStart, second);
  ASSERT_GT(a, 0);
  ASSERT_LT(a, 100) << instance().DaemonOutput("tvplansvc");
  // Jobs start in the order of their entries, so the job numbers expected below depend on A having
  // been registered before B.
  ASSERT_GT(b, a);

  // One event starts both entries, giving jobs 1 and 2. From here on the test counts: each later
  // step must add exactly one job.
  ASSERT_EQ(TavoSendEvent(nullptr, nullptr, kEventId, "hello"), 0u);
  JOBINFO info;
  ASSERT_TRUE(WaitJob(1, &info)) << instance().ServiceLog();
  EXPECT_STREQ(info.szJobName, "EVJOB_A");
  EXPECT_TRUE(platform::EqualsNoCase(info.szUserName, "tavouser")) << info.szUserName;
  EXPECT_STREQ(info.szParameters, "got hello");
  ASSERT_TRUE(WaitJob(2, &info));
  EXPECT_STREQ(info.szJobName, "EVJOB_B");

  struct Seen {
    std::string last_event, last_message;
    TAVO_DWORD state = 0;
  };
  std::vector<Seen> seen;
  // The lambda captures nothing, so that it converts to the plain function pointer the call takes;
  // the vector travels through the user pointer.
  auto collect = [](TAV_SCHEVENT_ENTRY* h, TAV_SCHEDULE_JOB*, char* events, char*, void* user) -> TAVO_LONG {
    EXPECT_NE(events, nullptr);
    static_cast<std::vector<Seen>*>(user)->push_back({h->szLastEvent, h->szLastMessage, h->dwState});
    return 0;
  };
  ASSERT_EQ(TavoEnumSchevent(nullptr, 0, collect, &seen), 0u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].last_event, kEventId);
  EXPECT_EQ(seen[0].last_message, "hello");

  // Switched off, the first entry starts nothing: the next event's first
  // job is the second entry's.
  std::string out;
  ASSERT_EQ(instance().RunProgram({"tveventswitch", "/t:EVJOB_A", "off"}, &out), 0) << out;
  ASSERT_EQ(TavoSendEvent(nullptr, nullptr, kEventId, "again"), 0u);
  // Had the switched-off entry started as well, job 3 would be EVJOB_A.
  ASSERT_TRUE(WaitJob(3, &info));
  EXPECT_STREQ(info.szJobName, "EVJOB_B");
  // Fired by request, it runs at once all the same.
  ASSERT_EQ(instance().RunProgram({"tveventfire", "/t:EVJOB_A"}, &out), 0) << out;
  ASSERT_TRUE(WaitJob(4, &info));
  EXPECT_STREQ(info.szJobName, "EVJOB_A");
  EXPECT_TRUE(platform::EqualsNoCase(info.szUserName, "tavouser"));
  TAVO_DWORD date = 0;
  // Starts the entry by its number, not its title. The entry is still switched off, yet job 5
  // follows.
  ASSERT_EQ(TavoTriggerSchevent(nullptr, static_cast<TAVO_DWORD>(a), nullptr, &date, nullptr), 0u);
  EXPECT_EQ(date, Today());
  ASSERT_TRUE(WaitJob(5, &info));
  // Two jobs from the first event, one from the second and two by request make five. A sixth would
  // mean that the switch had not held.
  EXPECT_NE(TavoWaitJobExit(".", 6, &info, 0), 0u) << "a sixth job";
  EXPECT_EQ(instance().RunProgram({"tveventfire", "/t:NOSUCH"}, &out), 59) << out;
}

TEST_F(ScheduleApi, EventStartsExportedAndImportedAgainAreEqual) {
  // The first row fills many fields and the second few, so that both present and absent values
  // make the round trip.
  std::vector<tvcsv::EventStartRow> made(2);
  made[0].ids = {"A1", "B2"};
  made[0].title = "CSV業務";
  made[0].path = "/bin/true";
  // The quotes have to survive the CSV's own quoting, as the title's non-ASCII text has to survive
  // its encoding.
  made[0].parameters = "-x \"$MSG$\"";
  made[0].flags = 1 | 0x100 | 0x1000;
  made[0].output = "/tmp/out.txt";
  made[0].timeout = 90;
  made[0].start_mode = 1;
  made[0].names = {"CSV業務2"};
  made[1].ids = {"C3"};
  made[1].title = "CSV業務2";
  made[1].path = "/bin/false";
  made[1].enabled = false;
  made[1].begin = Today();
  for (const auto& r : made) {
    TAV_SCHEVENT_ENTRY head;
    TAV_SCHEDULE_JOB job;
    std::string ids, names;
    tvcsv::ToApi(r, &head, &job, &ids, &names);
    // The ids and names are buffers that must live until the call returns; an entry without names
    // passes null, not an empty buffer.
    ASSERT_EQ(TavoAddSchevent(nullptr, &head, &job, ids.data(), names.empty() ? nullptr : names.data(), nullptr), 0u);
  }
  auto list = [] {
    std::vector<tvcsv::EventStartRow> rows;
    auto collect = [](TAV_SCHEVENT_ENTRY* h, TAV_SCHEDULE_JOB* j, char* ids, char* names, void* user) -> TAVO_LONG {
      static_cast<std::vector<tvcsv::EventStartRow>*>(user)->push_back(tvcsv::FromApi(*h, *j, ids, names));
      return 0;
    };
    EXPECT_EQ(TavoEnumSchevent(nullptr, 0, collect, &rows), 0u);
    // An entry registered again may get another number, so numbers are left out of the comparison.
    for (auto& r : rows) r.number = 0;
    return rows;
  };
  // Taken from the service and not from made, so that both sides of the final comparison have
  // passed through the same listing.
  std::vector<tvcsv::EventStartRow> before = list();
  ASSERT_EQ(before.size(), 2u);
  std::string csv = tvcsv::WriteEventStartCsv(before);
  ASSERT_EQ(TavoClearSchevent(nullptr), 0u);
  // Without this check an ineffective clear could leave the old entries to be compared with
  // themselves.
  EXPECT_TRUE(list().empty());
  tvcsv::EventCsvResult read = tvcsv::ReadEventStartCsv(csv);
  ASSERT_TRUE(read.errors.empty());
  for (const auto& r : read.rows) {
    TAV_SCHEVENT_ENTRY head;
    TAV_SCHEDULE_JOB job;
    std::string ids, names;
    tvcsv::ToApi(r, &head, &job, &ids, &names);
    ASSERT_EQ(TavoAddSchevent(nullptr, &head, &job, ids.data(), names.empty() ? nullptr : names.data(), nullptr), 0u);
  }
  // Equal vectors also mean equal order: the entries must come back in the sequence in which the
  // CSV held them.
  EXPECT_EQ(list(), before);
}

}  // namespace
}  // namespace tvtest
