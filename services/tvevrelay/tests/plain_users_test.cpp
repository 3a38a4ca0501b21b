// The relay's local delivery against plain users of the machine: the
// delivery area's file is theirs to open and read, and the users' object
// folder theirs to make names in. Nothing one of them holds there decides
// whether a relay runs, takes another user's waits, makes a send count as
// delivered to nobody, or slows the events he does not wait for.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/event_message.h"
#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "platform/sync/sync.h"
#include "services/tvevrelay/tests/relay_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

namespace tvtest {
namespace {

using common::TV_EVENT_MESSAGE;
using platform::DWORD;

// A plain user's process that does what `body` does (writing what it has
// done as bytes to `report`), then holds it until the test lets it go.
class Holder {
 public:
  Holder(const char* user, std::function<int(int report)> body) {
    int report[2] = {-1, -1};
    int hold[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    report_read_ = platform::UniqueFd(report[0]);
    platform::UniqueFd report_write(report[1]);
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    platform::UniqueFd hold_read(hold[0]);
    hold_write_ = platform::UniqueFd(hold[1]);
    pid_ = StartAs(user, [this, body, write_end = report[1], read_end = hold[0]] {
      // The holder keeps only the ends it writes to and waits on.
      report_read_ = platform::UniqueFd();
      hold_write_ = platform::UniqueFd();
      const int r = body(write_end);
      if (r != 0) return r;
      char c;
      (void)!::read(read_end, &c, 1);  // until the test is done
      return 0;
    });
    // And the test only those it reads from and lets the holder go by.
    report_write = platform::UniqueFd();
    hold_read = platform::UniqueFd();
  }
  ~Holder() { (void)Release(); }
  // The next byte the holder reports, or 0 when none came in time.
  char Next(int timeout_ms = 30000) {
    pollfd pf{report_read_.get(), POLLIN, 0};
    char c = 0;
    if (::poll(&pf, 1, timeout_ms) != 1 || ::read(report_read_.get(), &c, 1) != 1) return 0;
    return c;
  }
  // Lets the holder go; its exit code.
  int Release() {
    if (pid_ <= 0) return kChildAbnormalEnd;
    hold_write_ = platform::UniqueFd();
    const int rc = WaitChild(pid_);
    pid_ = -1;
    report_read_ = platform::UniqueFd();
    return rc;
  }

 private:
  platform::UniqueFd report_read_;
  platform::UniqueFd hold_write_;
  pid_t pid_ = -1;
};

// The area of the running relay, opened to read as a waiter opens it, or
// -1 when none comes within 20 s. A holder is a process of its own, started
// before the relay, so that it holds none of the relay's objects.
int OpenAreaToRead() {
  for (int i = 0; i < 2000; ++i) {
    platform::UniqueFd fd(::open(evrelay::EventAreaFile().c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.ok() && common::EventAreaLockHeld(fd.get(), F_RDLCK, common::kEventAreaRelayLock)) return fd.release();
    fd = platform::UniqueFd();
    ::usleep(10000);
  }
  return -1;
}

bool ReadLock(int fd, long at, long len, bool wait) {
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = len;
  return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) == 0;
}

class PlainUsers : public RelayTest {
 protected:
  std::string ExtraIni() override { return "SYS=ON\n"; }
  void SetUp() override {
    RelayTest::SetUp();
    TV_REQUIRE(::getpwnam("tavouser") != nullptr && ::getpwnam("tavoadmin") != nullptr) << "the test users are missing";
    // Plain users reach the machine root as on a real machine.
    for (const std::string& d : {tmp(), root(), root() + "/run"}) ::chmod(d.c_str(), 0755);
    // The objects' folders, as the machine daemon makes them at its start.
    platform::SweepSyncObjects();
  }
  std::string Stamped(const char* id, DWORD seq) {
    std::string b = EventBytes(id, "stamped", "ROOT", 1220);
    auto* m = reinterpret_cast<TV_EVENT_MESSAGE*>(b.data());
    common::EventTime t{2026, 12, 19, 6, 17, 0, 0, 0};
    std::memcpy(m->stSendTime, &t, 16);
    common::StoreLe32(m->dwSequence, seq);
    return b;
  }
  std::size_t Recorded() { return (ReadFile(install_dir() + "/LOG/TAVOEVTR.DAT").size() - 4) / 44; }
};

// Sends until the waiter is done; every send must be acknowledged.
Received SendUntil(std::future<Received>& waiter, platform::WORD port, const std::string& bytes) {
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(SendRaw(port, bytes), "ACK");
    if (waiter.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  return waiter.get();
}

// A user who holds the waiters' byte of the area and then waits for a
// read lock on the relay's byte gets it when the relay stops: the next
// relay still starts, makes a fresh area, and delivers; a second relay of
// the machine is still refused.
TEST_F(PlainUsers, LocksOnTheAreaDoNotKeepTheNextRelayFromStarting) {
  Holder squatter("tavouser", [](int report) {
    const int fd = OpenAreaToRead();
    if (fd < 0) return 10;
    if (!ReadLock(fd, common::kEventAreaWaiterLock, 1, false)) return 11;
    (void)!::write(report, "w", 1);
    if (!ReadLock(fd, common::kEventAreaRelayLock, 1, true)) return 12;
    (void)!::write(report, "r", 1);
    return 0;
  });
  StartRelay(0);
  ASSERT_EQ(squatter.Next(), 'w') << "exit " << squatter.Release();
  StopRelay();
  ASSERT_EQ(squatter.Next(), 'r') << "the user never got the relay's byte: exit " << squatter.Release();
  StartRelay(0);
  ASSERT_TRUE(relay().started());
  auto waiter = WaitFor("NX", 20);
  ASSERT_TRUE(WaiterPresent("NX  "));
  Received r = SendUntil(waiter, port(), EventBytes("NX", "the next relay serves", "ROOT"));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.message.substr(0, 21), "the next relay serves");
  // One relay per machine all the same.
  evrelay::CTvEvShareMem second;
  const platform::SyncSecurity own{0600};
  EXPECT_EQ(second.Create(common::kEventAreaSize, &own), 183u);
  EXPECT_EQ(squatter.Release(), 0);
}

// A user who makes the waiter events of an identifier and of every
// identifier first, shut to everyone else, takes no one's wait: root's
// and another user's waits get their events, and with no one else waiting
// a stamped event is not recorded as delivered, so that its copy sent
// again reaches the waiter who comes then.
TEST_F(PlainUsers, WaiterEventsAUserMadeFirstTakeNoOnesWaits) {
  Holder squatter("tavouser", [](int report) {
    const platform::SyncSecurity shut{0600};
    // Kept until the process ends.
    auto* held = new std::vector<platform::Event>();
    for (const char* id : {"TK  ", "*", "ND  "}) {
      held->push_back(platform::CreateEvent(true, false, std::string(common::kEventWaiterPrefix) + id, &shut));
      if (!held->back()) return 10;
    }
    (void)!::write(report, "h", 1);
    return 0;
  });
  ASSERT_EQ(squatter.Next(), 'h') << "exit " << squatter.Release();
  // The other user's waiter is forked now, while this process has no other
  // thread: a child forked beside the relay's threads can inherit a lock
  // one of them held (the address sanitizer's allocator has hung so). It
  // waits for the go byte, then reports its result as one byte.
  int go[2] = {-1, -1};
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  platform::UniqueFd go_read(go[0]);
  Holder other("tavoadmin", [go](int report) {
    ::close(go[1]);
    char c = 0;
    if (::read(go[0], &c, 1) != 1) return 13;
    char result = '0';
#if !defined(__SANITIZE_THREAD__)
    // The event receive starts a thread in the forked child, which the
    // thread sanitizer cannot follow; the other builds run it.
    char message[65] = {}, id[5] = {};
    const DWORD r = TavoReceiveEvent("*", nullptr, nullptr, nullptr, message, id, 20);
    result = r != 0 ? (r == 0x60000002u ? '2' : '1') : std::string(id) == "TK  " ? '0' : '3';
#endif
    (void)!::write(report, &result, 1);
    return 0;
  });
  go_read = platform::UniqueFd();
  // Closed before the holder is waited for, also when an assertion ends
  // the test early, so that the waiter never waits for its go byte forever.
  platform::UniqueFd go_write(go[1]);
  StartRelay(0);

  // Nobody but the user's events: nothing is recorded as delivered.
  const std::string copy = Stamped("ND", 1);
  EXPECT_EQ(SendRaw(port(), copy), "ACK");
  EXPECT_EQ(Recorded(), 0u) << "a delivery to nobody was recorded as made";
  auto late = WaitFor("ND", 10);
  ASSERT_TRUE(WaiterPresent("ND  "));
  Received got = SendUntil(late, port(), copy);
  EXPECT_EQ(got.result, 0u) << "the copy sent again was taken for one delivered before";

  // Root's wait for the identifier and another user's for every one.
  auto root_wait = WaitFor("TK", 20);
  ASSERT_EQ(::write(go_write.get(), "g", 1), 1);
  go_write = platform::UniqueFd();
  ASSERT_TRUE(WaiterPresent("TK  "));
  Received r = SendUntil(root_wait, port(), EventBytes("TK", "taken by nobody", "ROOT"));
  EXPECT_EQ(r.result, 0u) << "root's wait failed beside the user's event";
  char result = 0;
  for (int i = 0; i < 100 && (result = other.Next(100)) == 0; ++i) {
    EXPECT_EQ(SendRaw(port(), EventBytes("TK", "taken by nobody", "ROOT")), "ACK");
  }
  if (result == 0) result = other.Next();
  EXPECT_EQ(result, '0') << "2: the other user's wait failed at once, 1: no event, 3: another event";
  EXPECT_EQ(other.Release(), 0);
}

// A user's flock on the event record file, taken on a file an older relay
// left readable (before this relay starts) or tried on the running relay's
// own, holds no delivery's lookup back: the stamped event is delivered and
// its record goes in, where his lock used to make every send wait out the
// retries and then skip the record.
TEST_F(PlainUsers, AFlockOnTheRecordFileHoldsNoDeliveryBack) {
  struct Case {
    const char* name;
    bool left_readable;  // a 0644 file there before the start
    char holder_says;    // 'h' he holds the lock, 'n' he cannot open the file
  };
  const Case cases[] = {
      {"a readable file from before the start", true, 'h'},
      {"the running relay's own file", false, 'n'},
  };
  const std::string log = install_dir() + "/LOG";
  const std::string file = log + "/TAVOEVTR.DAT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(log.c_str(), 0755);
    for (const std::string& d : {install_dir(), log}) ::chmod(d.c_str(), 0755);
    ::unlink(file.c_str());
    if (c.left_readable) {
      WriteFile(file, std::string(4, '\0'));
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
    const bool early = c.left_readable;
    Holder holder("tavouser", [early, file](int report) {
      if (!early) {
        const platform::UniqueFd area(OpenAreaToRead());  // the relay runs
        if (!area.ok()) return 10;
      }
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const char said = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'h' : 'n';
      (void)!::write(report, &said, 1);
      return 0;
    });
    if (early) {
      ASSERT_EQ(holder.Next(), 'h') << "exit " << holder.Release();
    }
    StartRelay(0);
    if (!early) {
      EXPECT_EQ(holder.Next(), c.holder_says);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the record file is open to others";

    auto waiter = WaitFor("RF", 20);
    ASSERT_TRUE(WaiterPresent("RF  "));
    const auto start = std::chrono::steady_clock::now();
    Received got = SendUntil(waiter, port(), Stamped("RF", 1));
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got.result, 0u);
    EXPECT_EQ(Recorded(), 1u) << "the delivery's record did not go in (the send took " << spent << " ms)";
    StopRelay();
    EXPECT_EQ(holder.Release(), 0);
  }
}

// A user who adds 50,000 record locks to the lock files he can open (the
// area's and his own reader file, half in each) slows no one else's sends: the relay
// leaves his files out of its looks, and root's waiter, which reads in a
// loop, gets every event in order with no write waiting out its readers.
// The send times before and beside the locks are printed for a look.
TEST_F(PlainUsers, ManyLocksOfAUserLeaveOthersDeliveriesAsTheyWere) {
  constexpr long kLocks = 25000;  // in each file
  constexpr int kSends = 20;
  int go[2] = {-1, -1};
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  platform::UniqueFd go_read(go[0]);
  // One holder per file: each file's locks go in at once beside the other's.
  auto lock_many = [go](bool own_file) {
    return [go, own_file](int report) {
      ::close(go[1]);
      const int area = OpenAreaToRead();
      if (area < 0) return 10;
      char c = 0;
      if (::read(go[0], &c, 1) != 1) return 11;
      int fd = area;
      if (own_file) {
        const std::string path = evrelay::EventReadersFolder() + "/" + std::to_string(::geteuid());
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return 12;
      }
      for (long i = 0; i < kLocks; ++i) {
        if (!ReadLock(fd, (1L << 45) + 2 * i, 1, false)) return 13;
      }
      (void)!::write(report, "h", 1);
      return 0;
    };
  };
  Holder on_area("tavouser", lock_many(false));
  Holder on_own("tavouser", lock_many(true));
  go_read = platform::UniqueFd();
  platform::UniqueFd go_write(go[1]);
  StartRelay(0);

  // Root's waiter reads in a loop and keeps its place between calls.
  auto round = [&](const char* tag) {
    std::vector<std::string> got;
    std::thread waiter([&got] {
      for (int i = 0; i < kSends; ++i) {
        char message[65] = {}, id[5] = {};
        if (TavoReceiveEvent("ML", nullptr, nullptr, nullptr, message, id, 30) != 0) return;
        std::string text = message;
        text.erase(text.find_last_not_of(' ') + 1);  // the area's field is blank padded
        got.push_back(text);
      }
    });
    EXPECT_TRUE(WaiterPresent("ML  "));
    std::vector<std::string> sent;
    long long spent_us = 0;
    for (int i = 0; i < kSends; ++i) {
      sent.push_back(std::string(tag) + std::to_string(i));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(SendRaw(port(), EventBytes("ML", sent.back().c_str(), "ROOT")), "ACK");
      spent_us +=
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    }
    waiter.join();
    EXPECT_EQ(got, sent) << tag;
    std::printf("%s: %d sends, %lld us each\n", tag, kSends, spent_us / kSends);
    std::fflush(stdout);
  };
  round("first writes");  // the first write waits for waiters moving over
  round("before the locks");
  ASSERT_EQ(::write(go_write.get(), "gg", 2), 2);
  go_write = platform::UniqueFd();
  ASSERT_EQ(on_area.Next(180000), 'h') << "exit " << on_area.Release();
  ASSERT_EQ(on_own.Next(180000), 'h') << "exit " << on_own.Release();
  round("beside 25,000 locks in each file");
  EXPECT_EQ(relay().reader_waits_given_up(), 0u) << "a write waited out root's reader";
  EXPECT_GE(relay().lock_files_left_out(), 2u) << "the user's files were looked at all along";
  StopRelay();
  // The later holder has the earlier one's pipes too: it goes first.
  EXPECT_EQ(on_own.Release(), 0);
  EXPECT_EQ(on_area.Release(), 0);
}

// A user who holds read bytes of the area and never reads holds back only
// the events he waits for, once: beside the bytes every waiter once shared
// and those of identifiers not sent, no write waits; beside those of every
// identifier and of the one sent, one write waits out its bound and the
// next ones do not.
struct HeldBytes {
  const char* name;
  std::vector<std::pair<long, long>> ranges;  // first byte, length
  std::uint64_t most_given_up;
};
void PrintTo(const HeldBytes& c, std::ostream* os) { *os << c.name; }

class HeldReadBytes : public PlainUsers, public ::testing::WithParamInterface<HeldBytes> {};

TEST_P(HeldReadBytes, HoldBackOnlyTheEventsTheirHolderWaitsForAndOnce) {
  const std::vector<std::pair<long, long>> ranges = GetParam().ranges;
  Holder squatter("tavouser", [ranges](int report) {
    const int fd = OpenAreaToRead();
    if (fd < 0) return 10;
    for (const auto& [at, length] : ranges) {
      if (!ReadLock(fd, at, length, false)) return 11;
    }
    (void)!::write(report, "h", 1);
    return 0;
  });
  StartRelay(0);
  ASSERT_EQ(squatter.Next(), 'h') << "exit " << squatter.Release();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "SL", "send"), 0u);
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(relay().reader_waits_given_up(), GetParam().most_given_up) << "20 sends took " << spent << " ms";
  EXPECT_EQ(squatter.Release(), 0);
}

// Every read byte of an identifier's waiters; the 64 bytes after the
// waiters' byte, which every waiter once shared.
std::pair<long, long> Slots(const char* id) {
  return {common::EventAreaReadSlot(common::EventAreaIdCode(id), 0), common::kEventAreaReadSlots};
}
const std::pair<long, long> kShared{common::kEventAreaWaiterLock + 1, 64};

const HeldBytes kHeld[] = {
    {"shared_and_other_identifiers", {kShared, Slots("OT  "), Slots("SLX ")}, 0},
    {"every_identifier_and_the_one_sent", {kShared, Slots("*"), Slots("SL  ")}, 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, HeldReadBytes, ::testing::ValuesIn(kHeld),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvtest
