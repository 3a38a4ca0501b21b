// The queued-job and calendar exports against the fake server (what goes
// on the wire, how replies are taken apart, broken replies), and the
// share-path helpers over this test's own registry.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/TAVO/tests/api_fixture.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/queue_job_record.h"
#include "platform/base/machine.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"

namespace tvtest {
namespace {

using common::DWORD;
namespace tvapi = common::tvapi;

// Builds a well-formed reply: the kind stays kNormal, so the broken cases in this file come from
// the data or the error code, not from the framing.
FakeReply Reply(std::string data, DWORD error = 0) {
  FakeReply r;
  r.data = std::move(data);
  r.error = error;
  return r;
}

// The length is given explicitly because the value holds zero bytes: U32(7) is four bytes long,
// not one.
std::string U32(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Neighbouring fields get different values, such as job 42 under root job 40, so that a swapped or
// shifted field shows. Box slot 1 stays zero between 5 and 9, which shows whether slots keep their
// positions.
common::TV_QUEUE_JOB_RECORD SampleRecord() {
  common::TV_QUEUE_JOB_RECORD r{};
  r.RecordSize = 4172;
  r.JobNo = 42;
  r.RootJobNo = 40;
  r.QueueState = 7;
  r.StartKind = 2;
  r.BoxCount = 3;
  r.BoxNumbers[0] = 5;
  r.BoxNumbers[2] = 9;
  r.SubmitTime = 1000;
  r.TimeLimit = 90;
  r.StartMethod = 2;
  r.ExclusiveFlag = 1;
  r.ExclusiveCount = 2;
  common::SetFieldText(r.ExclusiveNames[0], "LOCK1");
  common::SetFieldText(r.ExclusiveNames[1], "LOCK2");
  common::SetFieldText(r.UserName, "ALICE");
  common::SetFieldText(r.QueueName, "Q1");
  common::SetFieldText(r.Command, "/bin/sleep");
  common::SetFieldText(r.Parameters, "5");
  common::SetFieldText(r.UserStdOutFile, "/tmp/out.txt");
  return r;
}

// Reply data is a length word followed by that many bytes of the converted form. The buffer has
// the maximum size, but just the n bytes the conversion reports are sent.
std::string DetailReply(const common::TV_QUEUE_JOB_RECORD& r) {
  std::vector<common::BYTE> form(common::kQueueJobDetailMax);
  std::size_t n = common::ConvertQueueJobToDetail(form, r);
  return U32(static_cast<DWORD>(n)) + std::string(reinterpret_cast<char*>(form.data()), n);
}

// One list item: a sequence word, a length word, then the converted job. The sequence must not be
// zero, because a zero word in that place ends the list.
std::string QInfoItem(DWORD seq, const char* user, DWORD job_no) {
  common::TAV_QUEUEJOB_INFO q{};
  q.JobNo = static_cast<common::LONG>(job_no);
  q.State = 7;
  q.StartKind = 3;
  q.EntryTime = 77;
  q.ExclusiveCount = 1;
  common::SetFieldText(q.ExclusiveNames[0], "LOCK1");
  common::SetFieldText(q.UserName, user);
  common::SetFieldText(q.Command, "/bin/true");
  std::vector<common::BYTE> b(common::kQueueInfoEntryMax);
  std::size_t n = common::ConvertQueueJobToQInfo(b, q);
  return U32(seq) + U32(static_cast<DWORD>(n)) + std::string(reinterpret_cast<char*>(b.data()), n);
}

using QueueJobsTest = ApiTest;

TEST_F(QueueJobsTest, DetailsAreUnpackedIntoTheRecord) {
  const common::TV_QUEUE_JOB_RECORD sample = SampleRecord();
  server_->set_handler([&](const FakeRequest&) { return Reply(DetailReply(sample)); });
  TV_QUEUE_JOB_RECORD rec;
  // Filled with a pattern first, so that the fields expected to be zero below prove the call wrote
  // them; an untouched word would read 0xCCCCCCCC.
  std::memset(&rec, 0xCC, sizeof rec);
  ASSERT_EQ(TavoGetQueJobDetails("", 42, "Q1", &rec), 0u);
  EXPECT_EQ(rec.dwRecordSize, 0u);  // zeroed, not filled
  EXPECT_EQ(rec.wStartMethod, 0u);  // carried, not copied
  EXPECT_EQ(rec.dwJobNo, 42u);
  EXPECT_EQ(rec.dwRootJobNo, 40u);
  // The sample's StartKind comes back under this name, and its SubmitTime as dwEntryTime.
  EXPECT_EQ(rec.dwStartOrigin, 2u);
  EXPECT_EQ(rec.dwBoxCount, 3u);
  EXPECT_EQ(rec.dwBoxes[2], 9u);
  EXPECT_EQ(rec.dwEntryTime, 1000u);
  EXPECT_EQ(rec.dwTimeLimit, 90u);
  EXPECT_EQ(rec.dwExclusiveCount, 2u);
  EXPECT_STREQ(rec.szExclusive[1], "LOCK2");
  EXPECT_STREQ(rec.szUserName, "ALICE");
  EXPECT_STREQ(rec.szParameters, "5");
  EXPECT_STREQ(rec.szStdoutFile, "/tmp/out.txt");
  EXPECT_EQ(rec.bReserved4171, 0u);

  auto reqs = server_->requests();
  // One call makes exactly one request on the wire, with no separate query before it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.RequestId, tvapi::GETQUEJOBDETAILE);
  EXPECT_EQ(reqs[0].header.Mode, 1u);
  common::TvapiQueueJobDetailRequest body{};
  ASSERT_EQ(reqs[0].data.size(), sizeof body);
  std::memcpy(&body, reqs[0].data.data(), sizeof body);
  EXPECT_EQ(body.JobNo, 42u);
  EXPECT_STREQ(body.QueueName, "Q1");
}

TEST_F(QueueJobsTest, DetailErrorsLeaveTheRecordZero) {
  struct Case {
    const char* name;
    FakeReply reply;
    DWORD expect;
  };
  std::string overlong = DetailReply(SampleRecord());
  // A text length word far beyond its field.
  DWORD huge = 5000;
  // The 4 skips the reply's own length word; the texts offset counts from the start of the form
  // behind it. The overwritten word is the one at the start of the texts.
  std::memcpy(overlong.data() + 4 + common::kDetailTextsOffset, &huge, 4);
  // In the last case the leading word still announces the whole form while at most 56 bytes of it
  // follow, 60 less the word itself. Both malformed replies end in the same code, whereas the
  // server's own error is passed through unchanged.
  const Case kCases[] = {
      {"server's error", Reply("", 0x6000000a), 0x6000000au},
      {"text longer than its field", Reply(overlong), 0x60000002u},
      {"cut short", Reply(DetailReply(SampleRecord()).substr(0, 60)), 0x60000002u},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->set_handler([&](const FakeRequest&) { return c.reply; });
    TV_QUEUE_JOB_RECORD rec;
    std::memset(&rec, 0xCC, sizeof rec);
    EXPECT_EQ(TavoGetQueJobDetails("", 42, "Q1", &rec), c.expect);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&rec);
    // Counting zero bytes over the whole record catches a leftover 0xCC as well as a text that was
    // unpacked before the error was noticed.
    EXPECT_EQ(std::count(bytes, bytes + sizeof rec, 0), static_cast<long>(sizeof rec));
  }
  // A missing output record is reported as a bad argument, with the same code the other refused
  // arguments in these tests give.
  EXPECT_EQ(TavoGetQueJobDetails("", 42, "Q1", nullptr), 0x60000000u);
}

// A stop_after of zero means the callback never asks to stop.
struct Seen {
  std::vector<TAV_QUEUEJOB_INFO> jobs;
  int stop_after = 0;
};
// Keeps a copy of the job and returns nonzero to end the listing. With stop_after 1 the first call
// already returns 1, since the job is stored before the count is compared.
TAVO_LONG Collect(TAV_QUEUEJOB_INFO* job, void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->jobs.push_back(*job);
  return seen->stop_after != 0 && static_cast<int>(seen->jobs.size()) >= seen->stop_after;
}

TEST_F(QueueJobsTest, QueueListDeliversEachJobUntilTheCallbackStops) {
  // Three items with rising sequence numbers, closed by the zero word that takes the place of a
  // fourth.
  std::string stream = QInfoItem(1, "ALICE", 11) + QInfoItem(2, "BOB", 12) + QInfoItem(3, "CAROL", 13) + U32(0);
  server_->set_handler([&](const FakeRequest&) { return Reply(stream); });
  Seen all;
  ASSERT_EQ(TavoEnumQueueJob("", "Q1", &Collect, &all), 0u);
  ASSERT_EQ(all.jobs.size(), 3u);
  // QInfoItem sets no size itself, so 780 has to be supplied on the way to the callback.
  EXPECT_EQ(all.jobs[0].dwSize, 780u);
  EXPECT_EQ(all.jobs[1].lJobNo, 12);
  EXPECT_EQ(all.jobs[1].lState, 7);
  EXPECT_EQ(all.jobs[1].lStartOrigin, 3);
  EXPECT_EQ(all.jobs[1].lEntryTime, 77);
  EXPECT_STREQ(all.jobs[1].szUserName, "BOB");
  EXPECT_STREQ(all.jobs[1].szExclusive[0], "LOCK1");
  // QInfoItem gives no name; the field must arrive as an empty string and not hold a piece of a
  // neighbouring text.
  EXPECT_STREQ(all.jobs[1].szName, "");

  // Stopped at the first: the rest is still read, so a logged-on session
  // stays in step for the next call.
  Seen first;
  first.stop_after = 1;
  // Stopping early counts as success. The null queue name is part of the test too: its request
  // body is looked at below.
  ASSERT_EQ(TavoEnumQueueJob("", nullptr, &Collect, &first), 0u);
  EXPECT_EQ(first.jobs.size(), 1u);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header.RequestId, tvapi::QINFO);
  // The null name travels as a field of 16 zero bytes, not as an empty body.
  EXPECT_EQ(reqs[1].data, std::string(16, '\0'));

  // A stream that ends at once, and one cut in an item.
  server_->set_handler([&](const FakeRequest&) { return Reply(U32(0)); });
  Seen none;
  EXPECT_EQ(TavoEnumQueueJob("", "Q1", &Collect, &none), 0u);
  EXPECT_TRUE(none.jobs.empty());
  std::string cut = QInfoItem(1, "ALICE", 11);
  // The item's length word still names the full size, so the reader runs out of data 10 bytes
  // before the item ends. That must be an error and not a short list.
  cut.resize(cut.size() - 10);
  server_->set_handler([&](const FakeRequest&) { return Reply(cut); });
  EXPECT_EQ(TavoEnumQueueJob("", "Q1", &Collect, &none), 0x60000002u);
}

TEST_F(QueueJobsTest, MoveAndExclusiveReleaseBodies) {
  server_->set_handler([](const FakeRequest&) { return Reply(""); });
  ASSERT_EQ(TavoMoveQueueJob("", 42, -1, "Q1", ""), 0u);
  // Callers pass names in fixed slots of 33 bytes; on the wire they are packed one after another,
  // as the expected body below shows.
  const char names[2][33] = {"LOCK1", "LONGER-NAME"};
  ASSERT_EQ(TavoFreeExclusive("", 0, names, 2), 0u);
  // With a count of zero the name pointer may be null. In the next call three names are claimed
  // without an array, and that is refused.
  ASSERT_EQ(TavoFreeExclusive("", 1, nullptr, 0), 0u);
  EXPECT_EQ(TavoFreeExclusive("", 0, nullptr, 3), 0x60000000u);
  auto reqs = server_->requests();
  // The move and two releases make three; the refused release sent nothing.
  ASSERT_EQ(reqs.size(), 3u);
  common::TvapiQueueJobMoveRequest move{};
  ASSERT_EQ(reqs[0].data.size(), sizeof move);
  std::memcpy(&move, reqs[0].data.data(), sizeof move);
  EXPECT_EQ(reqs[0].header.RequestId, tvapi::QJOBMOVE);
  EXPECT_EQ(move.JobNo, 42u);
  // The position -1 goes out as the same 32 bits in an unsigned field.
  EXPECT_EQ(move.Position, 0xFFFFFFFFu);
  EXPECT_STREQ(move.QueueName, "Q1");
  EXPECT_STREQ(move.DestQueueName, "");
  EXPECT_EQ(reqs[1].header.RequestId, tvapi::FREEEXCLUSIVE);
  // A flag word, a count word, then each name with its terminator and no padding: 5 + 1 + 11 + 1 =
  // 18 bytes. The length is passed because a plain string literal would end at the first zero
  // byte.
  EXPECT_EQ(reqs[1].data, U32(0) + U32(2) + std::string("LOCK1\0LONGER-NAME\0", 18));
  EXPECT_EQ(reqs[2].data, U32(1) + U32(0));
}

// ---- calendars -------------------------------------------------------------

struct Calendars {
  // Both lists grow by one per call, so holidays[i] belongs to headers[i].
  std::vector<CALENDARINFO> headers;
  std::vector<std::vector<CALENDARHOLIDAY>> holidays;
  bool stop = false;
};
TAVO_LONG CollectCalendar(CALENDARINFO* c, CALENDARHOLIDAY* h, void* user) {
  auto* seen = static_cast<Calendars*>(user);
  seen->headers.push_back(*c);
  // The header's own count says how many holidays follow the pointer; they are copied so that the
  // test can look at them after the listing has returned.
  seen->holidays.emplace_back(h, h + c->wHolidayCount);
  return seen->stop ? 1 : 0;
}

TEST_F(QueueJobsTest, CalendarsTravelWithTheirHolidays) {
  server_->set_handler([](const FakeRequest&) { return Reply(U32(7)); });
  CALENDARINFO cal{};
  std::strcpy(cal.szCalendarName, "WORKDAYS");
  cal.wHolidayCount = 2;
  // A holiday is three 32-bit words, 12 bytes. The six different values make a wrong offset
  // visible.
  const CALENDARHOLIDAY hol[2] = {{{1, 2, 3}}, {{4, 5, 6}}};
  DWORD number = 0;
  ASSERT_EQ(TavoAddCalendar("", &cal, hol, &number), 0u);
  EXPECT_EQ(number, 7u);
  // Checks made before any connection.
  EXPECT_EQ(TavoAddCalendar("", &cal, nullptr, &number), 0x60000000u);
  // The number decides which call fits: an add must come without one and an update must have one.
  // Each is tried here the wrong way round.
  cal.dwCalendarNo = 5;
  EXPECT_EQ(TavoAddCalendar("", &cal, hol, &number), 0x60000000u);
  cal.dwCalendarNo = 0;
  EXPECT_EQ(TavoUpdateCalendar("", &cal, hol, &number), 0x60000000u);
  EXPECT_EQ(TavoAddCalendar("", nullptr, hol, &number), 0x60000000u);
  // No holidays: the header alone, with a null pointer.
  cal.dwCalendarNo = 7;
  cal.wHolidayCount = 0;
  ASSERT_EQ(TavoUpdateCalendar("", &cal, nullptr, &number), 0u);
  auto reqs = server_->requests();
  // Four calls were refused and two accepted; just the accepted ones may have reached the server.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header.RequestId, tvapi::ADDCALENDAR);
  // A 24-byte header plus two holidays of 12 bytes each.
  ASSERT_EQ(reqs[0].data.size(), 24u + 24u);
  EXPECT_EQ(reqs[0].data.substr(24), Bytes(hol));
  // An update has no request id of its own; it goes out as an add.
  EXPECT_EQ(reqs[1].header.RequestId, tvapi::ADDCALENDAR);
  EXPECT_EQ(reqs[1].data.size(), 24u);

  // The list: the callback stops at the first, the whole reply is read.
  CALENDARINFO a{}, b{};
  a.dwCalendarNo = 1;
  a.wHolidayCount = 1;
  b.dwCalendarNo = 2;
  b.wHolidayCount = 2;
  // A count word, then each calendar directly followed by its own holidays. The start of the
  // second calendar is found only through the first one's holiday count.
  std::string list = U32(2) + Bytes(a) + Bytes(hol[0]) + Bytes(b) + Bytes(hol);
  server_->set_handler([&](const FakeRequest&) { return Reply(list); });
  Calendars all;
  ASSERT_EQ(TavoEnumCalendar("", 0, &CollectCalendar, &all), 0u);
  ASSERT_EQ(all.headers.size(), 2u);
  EXPECT_EQ(all.headers[1].dwCalendarNo, 2u);
  ASSERT_EQ(all.holidays[1].size(), 2u);
  // The last word of the last holiday in the reply: it reads 6 only if every size before it was
  // stepped over correctly.
  EXPECT_EQ(all.holidays[1][1].dwWords[2], 6u);
  Calendars first;
  first.stop = true;
  ASSERT_EQ(TavoEnumCalendar("", 0, &CollectCalendar, &first), 0u);
  EXPECT_EQ(first.headers.size(), 1u);
  server_->set_handler([&](const FakeRequest&) { return Reply("", 0x60000050); });
  // An error from the server comes back unchanged; the number 99 has no part in it, as the handler
  // ignores its request.
  EXPECT_EQ(TavoEnumCalendar("", 99, &CollectCalendar, &first), 0x60000050u);
  server_->set_handler([&](const FakeRequest&) { return Reply(""); });
  EXPECT_EQ(TavoDeleteCalendar("", 7), 0u);
  // requests() returns a copy, so the log has to be fetched again to see the calls made since.
  reqs = server_->requests();
  EXPECT_EQ(reqs.back().header.RequestId, tvapi::DELCALENDAR);
  EXPECT_EQ(reqs.back().data, U32(7));
}

// ---- share paths -------------------------------------------------------------

class SharePathTest : public MachineRootTest {
 protected:
  // The folder names bin and binx share a beginning on purpose: a share on the first must not be
  // taken to cover the second.
  void SetUp() override {
    MachineRootTest::SetUp();
    work_ = root() + "/srv/work";
    ASSERT_TRUE(platform::MakeDirs(work_ + "/bin"));
    ASSERT_TRUE(platform::MakeDirs(work_ + "/binx"));
    host_ = platform::ComputerName();
  }
  void AddShare(const std::string& name, const std::string& folder) {
    platform::ShareInfo s;
    s.name = name;
    s.path = folder;
    ASSERT_EQ(platform::NetShareAdd("", s), 0u);
  }
  // Writes a share where the older list keeps it: a registry key named after the share, with the
  // folder in its Path value. The name is stored as given, and its case matters to the lookup by
  // name.
  void AddOldShare(const std::string& name, const std::string& folder) {
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine,
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Network\\LanMan\\" + name),
              0u);
    ASSERT_EQ(k.SetString("Path", folder), 0u);
  }
  std::string work_, host_;
};

// The expect text counts only when ok is true; after a refusal the buffer is compared with path
// instead.
struct ShareCase {
  const char* name;
  std::string path;
  bool ok;
  std::string expect;
};

// The functions under test rewrite their argument in place, so each case gets a fresh buffer. A
// refused path has to leave it exactly as it was.
void RunShareCases(TAVO_BOOL (*fn)(char*), const std::vector<ShareCase>& cases) {
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[261] = {};
    // The copy stops one byte short of the zeroed buffer, so a terminator remains even for a path
    // of 260 characters or more.
    std::strncpy(buf, c.path.c_str(), sizeof buf - 1);
    EXPECT_EQ(fn(buf), c.ok ? 1 : 0);
    EXPECT_EQ(std::string(buf), c.ok ? c.expect : c.path);
  }
}

TEST_F(SharePathTest, LocalPathsBecomeSharePathsOfTheCoveringShare) {
  // BIN lies inside DATA, so work/bin/A.EXE is covered by both and the longer folder decides. For
  // work/binx/a.exe the text of BIN's folder matches too, but the next character is x and not a
  // separator, which leaves DATA.
  AddShare("DATA", work_);
  AddShare("BIN", work_ + "/bin");
  const std::string unc = "\\\\" + host_ + "\\";
  RunShareCases(&TAV_bPathToShare,
                {
                    {"the longer folder wins", work_ + "/bin/A.EXE", true, unc + "BIN\\A.EXE"},
                    {"BIN does not cover binx", work_ + "/binx/a.exe", true, unc + "DATA\\binx\\a.exe"},
                    {"a folder keeps its final separator", work_ + "/", true, unc + "DATA\\"},
                    {"no share covers it", root() + "/elsewhere/f.txt", false, ""},
                    {"empty", "", false, ""},
                });
}

TEST_F(SharePathTest, RootShareCoversEveryPath) {
  AddShare("ROOT", "/");
  // The root folder is itself a separator, so the path after the share name must begin with one
  // backslash, not two and not none. The rest already starts with it after the loop: /srv becomes
  // \srv.
  std::string rest = work_;
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  RunShareCases(&TAV_bPathToShare,
                {{"under the root", work_ + "/f.txt", true, "\\\\" + host_ + "\\ROOT" + rest + "\\f.txt"}});
}

TEST_F(SharePathTest, SharePathsOfThisComputerLeadBackToTheirFolders) {
  // The cases ask for data in lower case and still find DATA, and the backslashes after the share
  // turn into slashes. A path that leaves the share through .. is refused, not resolved.
  AddShare("DATA", work_);
  RunShareCases(&TAV_bShareToPath,
                {
                    {"a file under a share", "\\\\" + host_ + "\\data\\bin\\f.txt", true, work_ + "/bin/f.txt"},
                    {"the share itself", "\\\\" + host_ + "\\DATA", true, work_},
                    {"another computer", "\\\\OTHER-HOST\\DATA\\f.txt", false, ""},
                    {"a longer computer name", "\\\\" + host_ + "X\\DATA\\f.txt", false, ""},
                    {"an unknown share", "\\\\" + host_ + "\\NONE\\f.txt", false, ""},
                    {"climbing out of the share", "\\\\" + host_ + "\\DATA\\..\\..\\etc", false, ""},
                    {"not a share path", work_ + "/f.txt", false, ""},
                });
}

TEST_F(SharePathTest, OlderShareListMatchesOnlyUpperCaseNamesBackward) {
  AddOldShare("OLD", work_);
  AddOldShare("lower", work_ + "/bin");
  const std::string unc = "\\\\" + host_ + "\\";
  RunShareCases(&TAV_bPathToShare95, {{"through the old list", work_ + "/bin/a", true, unc + "lower\\a"}});
  // Asking for old finds OLD, but lower is not found although it is spelled as stored, which fits
  // a lookup that turns the wanted name into upper case first. The other direction goes by folder,
  // so there lower does turn up.
  RunShareCases(&TAV_bShareToPath95, {
                                         {"an upper-case share", unc + "old\\x", true, work_ + "/x"},
                                         {"a share stored in lower case", unc + "lower\\x", false, ""},
                                     });
  // Neither list reads the other's shares.
  RunShareCases(&TAV_bShareToPath, {{"not in the share table", unc + "OLD\\x", false, ""}});
}

TEST_F(SharePathTest, MappedDrivesBothWays) {
  platform::RegKey k;
  // A mapped drive is a key named after its letter, with the share in RemotePath.
  ASSERT_EQ(k.Create(platform::RegRoot::CurrentUser, "Network\\K"), 0u);
  ASSERT_EQ(k.SetString("RemotePath", "\\\\FILER\\Projects"), 0u);
  char remote[256] = {};
  EXPECT_EQ(TAV_bDriveToRemote("K:\\docs\\a.txt", remote), 1);
  // Just the mapped share comes back; the \docs\a.txt behind the drive is not appended.
  EXPECT_STREQ(remote, "\\\\FILER\\Projects");
  EXPECT_EQ(TAV_bDriveToRemote("M:\\docs", remote), 0);
  char drive[8] = {};
  // The share is found whatever its case, and the answer is the letter with its colon, without a
  // final backslash.
  EXPECT_EQ(TAV_bRemoteToDrive("\\\\filer\\projects", drive), 1);
  EXPECT_STREQ(drive, "K:");
  EXPECT_EQ(TAV_bRemoteToDrive("\\\\FILER\\Other", drive), 0);
  EXPECT_EQ(TAV_bRemoteToDrive(nullptr, drive), 0);
}

}  // namespace
}  // namespace tvtest
