// The relay on one machine: local delivery to waiters through the client
// library, sender identity, the record checks, the record file and the
// bounded queue.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "libs/TAVO/tavo.h"
#include "libs/TAVO/tests/fake_server.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/auth/auth.h"
#include "platform/mailslot/mailslot.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/sync/object.h"
#include "platform/sync/sync.h"
#include "services/tvevrelay/tests/relay_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/squatter.h"

namespace tvtest {
namespace {

using common::TV_EVENT_MESSAGE;
using platform::DWORD;

// Sends until the waiter has its event (a pulse reaches only waiters that
// already wait), at most for ten seconds; every send must be acknowledged.
template <class Send>
Received SendUntilReceived(std::future<Received>& waiter, Send send) {
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(send(), 0u);
    if (waiter.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  return waiter.get();
}

class LocalDelivery : public RelayTest {};

TEST_F(LocalDelivery, WaitersOfTheIdentifierAndOfEveryIdentifierGetTheEvent) {
  StartRelay(0);
  auto ab = WaitFor("AB");
  auto any = WaitFor("*");
  ASSERT_TRUE(WaiterPresent("AB  "));
  ASSERT_TRUE(WaiterPresent("*"));
  Received r = SendUntilReceived(ab, [] { return TavoSendEvent(nullptr, nullptr, "AB", "hello"); });
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.id, "AB  ");
  EXPECT_EQ(r.message, "hello" + std::string(59, ' '));
  EXPECT_EQ(r.user, "ROOT");
  Received a = SendUntilReceived(any, [] { return TavoSendEvent(nullptr, nullptr, "AB", "hello"); });
  EXPECT_EQ(a.result, 0u);
  EXPECT_EQ(a.id, "AB  ");
}

// A job of a plain user waits as that user: its waiter can make nothing in
// the machine's own object folder, and the relay (the service account) never
// adopts what the user made; the event still reaches it.
TEST_F(LocalDelivery, APlainUsersWaiterGetsTheEvent) {
#if defined(__SANITIZE_THREAD__)
  // The waiter runs in a child forked from a process with threads, and the
  // event receive starts a thread there (it gives a parked place back),
  // which the thread sanitizer cannot follow; the other builds run it.
  GTEST_SKIP() << "threads in a forked child cannot run under the thread sanitizer";
#endif
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);  // the user reaches the machine root
  StartRelay(0);
  // The sender is a process of its own, forked before the waiter: a child
  // forked while a thread of this process runs may inherit a lock that
  // thread held (the sanitizer's allocator) and never get past it. It sends
  // until it is ended (a write reaches only the waiters already waiting)
  // and ends with 1 at once when a send is not acknowledged.
  const pid_t sender = ::fork();
  if (sender == 0) {
    for (int i = 0; i < 4000; ++i) {
      if (WaiterPresent("PU  ", 50) && TavoSendEvent(nullptr, nullptr, "PU", "to you") != 0) ::_exit(1);
    }
    ::_exit(0);
  }
  ASSERT_GT(sender, 0);
  int rc = RunAs("tavouser", [] {
    char server[16] = {}, machine[16] = {}, user[41] = {}, message[65] = {}, got[5] = {};
    DWORD r = TavoReceiveEvent("PU", server, machine, user, message, got, 20);
    if (r != 0) return r == 0x6000000Cu ? 13 : 10;
    if (std::string(got) != "PU  ") return 11;
    if (std::string(message).rfind("to you", 0) != 0) return 12;
    return 0;
  });
  ::kill(sender, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(sender, &status, 0), sender);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a send was not acknowledged";
  EXPECT_EQ(rc, 0) << "10: no event (or the wait failed), 11/12: another event";
}

// Two streams, two events close together: the area holds one event, and a
// waiter that was woken for the first but has not read it yet (a plain
// user's process the scheduler has not run, here a stopped one) must still
// find it there, not the next stream's event written over it.
TEST_F(LocalDelivery, AnEventIsNotWrittenOverBeforeTheWaiterItWokeHasReadIt) {
#if defined(__SANITIZE_THREAD__)
  // The waiter runs in a child forked from a process with threads, and the
  // event receive starts a thread there (it gives a parked place back),
  // which the thread sanitizer cannot follow; the other builds run it.
  GTEST_SKIP() << "threads in a forked child cannot run under the thread sanitizer";
#endif
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);  // the user reaches the machine root
  StartRelay(0);
  const pid_t slow = StartAs("tavouser", [] {
    char message[65] = {}, got[5] = {};
    DWORD r = TavoReceiveEvent("KA", nullptr, nullptr, nullptr, message, got, 10);
    if (r != 0) return r == 0x6000000Cu ? 13 : 10;
    if (std::string(got) != "KA  ") return 11;
    if (std::string(message).rfind("first", 0) != 0) return 12;
    return 0;
  });
  ASSERT_GT(slow, 0);
  auto other = WaitFor("KB", 10);
  ASSERT_TRUE(WaiterPresent("KA  "));
  ASSERT_TRUE(WaiterPresent("KB  "));
  ASSERT_EQ(::kill(slow, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(slow, &status, WUNTRACED), slow);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "KA", "first"), 0u);
  auto second = std::async(std::launch::async, [] { return TavoSendEvent(nullptr, nullptr, "KB", "second"); });
  // The relay holds its write back while a write is pending (the ready
  // event is reset); the stopped waiter goes on once the second event is
  // either written or held back for it.
  platform::Event ready = platform::OpenEvent(common::kEventEventMapReady);
  ASSERT_TRUE(static_cast<bool>(ready));
  for (int i = 0; i < 10000 && ready.IsSet(); ++i) {
    if (second.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
  }
  ASSERT_EQ(::kill(slow, SIGCONT), 0);
  EXPECT_EQ(second.get(), 0u);
  Received b = other.get();
  EXPECT_EQ(b.result, 0u);
  EXPECT_EQ(b.message.substr(0, 6), "second");
  EXPECT_EQ(WaitChild(slow), 0) << "13: the first event never reached its waiter, 11/12: another event";
}

// A relay killed in the middle of a write leaves the area's word odd; a
// waiter on that file waits on (for the next relay, or its own time-out)
// instead of spinning on a write nobody will end.
TEST_F(LocalDelivery, AWaiterOnAWriteItsRelayNeverEndedWaitsItsTimeOut) {
  StartRelay(0);
  auto w = WaitFor("ODD", 2);
  ASSERT_TRUE(WaiterPresent("ODD "));
  StopRelay();  // the waiter maps the area: its file stays
  int fd = ::open(evrelay::EventAreaFile().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint32_t seq = 0;
  ASSERT_EQ(::pread(fd, &seq, 4, 0), 4);
  const std::uint32_t cut = seq | 1u;
  ASSERT_EQ(::pwrite(fd, &cut, 4, 0), 4);
  const bool ended = w.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {
    ASSERT_EQ(::pwrite(fd, &seq, 4, 0), 4);  // lets the waiter go
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "the waiter spun on the cut write past its time-out";
  EXPECT_EQ(w.get().result, 0x6000000Cu);
}

// The area's sequence word, as a waiter sees it.
std::uint32_t AreaSequence() {
  std::uint32_t seq = 0;
  int fd = ::open(evrelay::EventAreaFile().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (::pread(fd, &seq, 4, 0) != 4) seq = 0;
  ::close(fd);
  return seq;
}

// A relay killed as it began a write (its word odd, the copy not made) left
// the event before it in the area, which the waiter has taken already; the
// next relay takes the cut write back instead of ending it, so that the
// waiter is not handed that event a second time.
TEST_F(LocalDelivery, AWriteACrashCutIsTakenBackNotEndedAtTheNextStart) {
  StartRelay(0);
  auto first = WaitFor("TW", 10);
  ASSERT_TRUE(WaiterPresent("TW  "));
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "TW", "first"), 0u);
  Received r = first.get();
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.message.substr(0, 5), "first");
  auto again = WaitFor("TW", 4);
  ASSERT_TRUE(WaiterPresent("TW  "));
  StopRelay();  // the waiter maps the area: its file stays
  int fd = ::open(evrelay::EventAreaFile().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint32_t seq = 0;
  ASSERT_EQ(::pread(fd, &seq, 4, 0), 4);
  ASSERT_EQ(seq % 2, 0u);
  const std::uint32_t cut = seq | 1u;
  ASSERT_EQ(::pwrite(fd, &cut, 4, 0), 4);
  ::close(fd);
  StartRelay(0);
  EXPECT_EQ(AreaSequence(), seq) << "the cut write was not taken back";
  Received twice = again.get();
  EXPECT_EQ(twice.result, 0x6000000Cu) << "the waiter got \"" << twice.message.substr(0, 5) << "\" again";
}

// A waiter that waits in a loop is between two calls for a moment. An event
// the relay counted for it (it saw the waiter before it wrote) but wrote
// after the call had ended reaches the next call; that call gets it once,
// and a waiter that does not call again is not counted for long.
TEST_F(LocalDelivery, AnEventWrittenBetweenTwoCallsOfAWaiterReachesTheNextCallOnce) {
  StartRelay(0);
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "XX", "warm"), 0u);  // the first write's pause is over
  auto call = WaitFor("GP", 1);
  ASSERT_TRUE(WaiterPresent("GP  "));
  // A reader of the last write that has not read it yet holds the relay's
  // write back (for two seconds at most): the relay has looked for the
  // waiter of GP and waits to write.
  int fd = ::open(evrelay::EventAreaFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::uint32_t before = AreaSequence();
  const long warm_slot = common::EventAreaReadSlot(common::EventAreaIdCode("XX  "), before - 2u);
  ASSERT_TRUE(common::SetEventAreaLock(fd, F_RDLCK, warm_slot));
  auto sent = std::async(std::launch::async, [] { return TavoSendEvent(nullptr, nullptr, "GP", "gap"); });
  EXPECT_EQ(call.get().result, 0x6000000Cu);  // the call ends before the write
  ASSERT_TRUE(common::SetEventAreaLock(fd, F_UNLCK, warm_slot));
  for (int i = 0; i < 500 && AreaSequence() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(AreaSequence(), before) << "the relay did not write";
  EXPECT_EQ(sent.get(), 0u);
  Received next = WaitFor("GP", 5).get();
  EXPECT_EQ(next.result, 0u) << "the event written between the calls reached nobody";
  EXPECT_EQ(next.message.substr(0, 3), "gap");
  EXPECT_EQ(WaitFor("GP", 1).get().result, 0x6000000Cu) << "the event reached the waiter twice";
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !WaiterPresent("GP  ", 1);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "a waiter that stopped calling is still counted";
  ::close(fd);
}

// Two threads of one program wait for one identifier in loops; the call
// of one ends (its time-out) just before an event, which the other's call
// takes. Each thread's next call goes on from where that thread was: the
// first gets the event once, the second does not get it again.
TEST_F(LocalDelivery, ThreadsWaitingForOneIdentifierEachGoOnFromTheirOwnPlace) {
  StartRelay(0);
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "XX", "warm"), 0u);  // the first write's pause is over
  std::promise<void> a_ended, b_got, go;
  std::shared_future<void> go_now = go.get_future().share();
  auto call = [](const char* id, int timeout_s) {
    char message[65] = {}, got[5] = {};
    const DWORD r = TavoReceiveEvent(id, nullptr, nullptr, nullptr, message, got, timeout_s);
    return std::make_pair(r, std::string(message).substr(0, 4));
  };
  auto a = std::async(std::launch::async, [&] {
    auto first = call("TW", 1);
    a_ended.set_value();
    go_now.wait();
    // The other thread calls first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::make_pair(first, call("TW", 3));
  });
  auto b = std::async(std::launch::async, [&] {
    auto first = call("TW", 10);
    b_got.set_value();
    go_now.wait();
    return std::make_pair(first, call("TW", 1));
  });
  ASSERT_TRUE(WaiterPresent("TW  "));
  a_ended.get_future().wait();
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "TW", "once"), 0u);
  ASSERT_EQ(b_got.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  go.set_value();
  const auto [a1, a2] = a.get();
  const auto [b1, b2] = b.get();
  EXPECT_EQ(a1.first, 0x6000000Cu);
  EXPECT_EQ(b1, std::make_pair(DWORD{0}, std::string("once")));
  EXPECT_EQ(a2, std::make_pair(DWORD{0}, std::string("once"))) << "the event written between its calls was lost";
  EXPECT_EQ(b2.first, 0x6000000Cu) << "the event reached the other thread twice (" << b2.second << ")";
}

// A waiter in a loop whose call ends while its relay is down (killed or
// restarted) calls again at once: the call goes on waiting where the last
// one was, so that the first event the next relay takes reaches it, also
// when it comes before the waiter's pause after a failed call would end.
TEST_F(LocalDelivery, AWaiterInALoopAcrossARestartGetsTheFirstEventAfterIt) {
  StartRelay(0);
  std::atomic<bool> stop{false};
  auto loop = std::async(std::launch::async, [&stop] {
    Received r;
    while (!stop) {
      char message[65] = {};
      r.result = TavoReceiveEvent("LP", nullptr, nullptr, nullptr, message, nullptr, 1);
      r.message = message;
      if (r.result == 0) break;
      if (r.result != 0x6000000Cu) std::this_thread::sleep_for(std::chrono::seconds(2));  // no relay: a pause
    }
    return r;
  });
  ASSERT_TRUE(WaiterPresent("LP  "));
  StopRelay();                                                   // the waiter maps the area: its file stays
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a call of the loop ends meanwhile
  StartRelay(0);
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "LP", "after"), 0u);
  const bool got = loop.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  stop = true;
  Received r = loop.get();
  EXPECT_TRUE(got) << "the first event after the restart went to nobody";
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.message.substr(0, 5), "after");
}

TEST_F(LocalDelivery, AWaiterOfAnotherIdentifierTimesOut) {
  StartRelay(0);
  auto abc = WaitFor("ABC", 1);
  ASSERT_TRUE(WaiterPresent("ABC "));
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "AB", "x"), 0u);
  EXPECT_EQ(abc.get().result, 0x6000000Cu);
}

TEST_F(LocalDelivery, TheFullFormAndThePipeFallbackDeliverToo) {
  StartRelay(1);  // the server role serves the pipe
  // TCP to a port nobody serves: the library falls back to the pipe.
  WriteFile(install_dir() + "/TAVO.INI",
            "[Control]\nSERVER_NAME=127.0.0.1\n[EventInfo]\nPort=1\n[Socket]\nErrorRetry=0\n"
            "[Win32API]\nAPIRetry=0\nAPIRetryInterval=0\n");
  // The server delivers locally when the machine list holds this machine.
  platform::RegKey k;
  ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, std::string(platform::kProductKey) + "\\MACHINE\\127.0.0.1"), 0u);
  auto w = WaitFor("PIPE");
  ASSERT_TRUE(WaiterPresent("PIPE"));
  char param[1024] = "first";
  Received r = SendUntilReceived(w, [&] { return TavoSendEventEx(nullptr, nullptr, "PIPE", "via pipe", param); });
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.message.substr(0, 8), "via pipe");
}

TEST_F(LocalDelivery, NoRelayMeansTheReceiverFailsAtOnce) {
  char msg[65];
  EXPECT_EQ(TavoReceiveEvent("AB", nullptr, nullptr, nullptr, msg, nullptr, 5), 0x60000002u);
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "AB", "x"), 0x60000002u);
}

// ---- Identity --------------------------------------------------------------

class Identity : public RelayTest {};

TEST_F(Identity, APlainUserClaimingAnotherUserIsRefusedAndNothingDelivered) {
  StartRelay(0);
  auto w = WaitFor("ID", 3);
  ASSERT_TRUE(WaiterPresent("ID  "));
  const platform::WORD p = port();
  int rc = RunAs("tavouser", [p] {
    std::string forged = EventBytes("ID", "forged", "TAVOADMIN");
    if (SendRaw(p, forged) != "NAC") return 1;
    // A relayed form is only for machines' service accounts.
    std::string relayed = EventBytes("ID", "relayed", "TAVOUSER", 1204);
    relayed[1200] = 1;
    if (SendRaw(p, relayed) != "NAC") return 2;
    // The user's own name (any case) is accepted.
    if (SendRaw(p, EventBytes("OK", "mine", "TAVOUSER")) != "ACK") return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(w.get().result, 0x6000000Cu);
}

TEST_F(Identity, AnUnauthenticatedPeerGetsNoAnswerAndNothingIsDelivered) {
  StartRelay(0);
  auto w = WaitFor("UN", 3);
  ASSERT_TRUE(WaiterPresent("UN  "));
  EXPECT_EQ(SendRaw(port(), EventBytes("UN", "no credential", "ROOT"), false), "");
  EXPECT_EQ(w.get().result, 0x6000000Cu);
  // The relay still serves.
  EXPECT_EQ(SendRaw(port(), EventBytes("UN", "with credential", "ROOT")), "ACK");
}

// A plain user's program on the relay's port (the port of a stopped relay,
// or one a sender is pointed at): the sender refuses it before the event
// leaves, and the relay takes nothing it captured or relays.
TEST_F(Identity, ASquatterOnTheRelayPortGetsNothingTheRelayWouldTake) {
  StartRelay(0);
  const std::string ini = install_dir() + "/TAVO.INI";
  const std::string own = ReadFile(ini);
  const std::string port_key = "Port=" + std::to_string(port()) + "\n";
  ASSERT_NE(own.find(port_key), std::string::npos);
  tvtest::ExpectSquattersLearnNothing("tavouser", port(), [&](platform::WORD squat_port) {
    std::string pointed = own;
    pointed.replace(pointed.find(port_key), port_key.size(), "Port=" + std::to_string(squat_port) + "\n");
    WriteFile(ini, pointed);
    EXPECT_NE(TavoSendEvent(nullptr, nullptr, "SQ", "for the relay only"), 0u);
  });
  WriteFile(ini, own);
  EXPECT_EQ(SendRaw(port(), EventBytes("OK", "still serving", "ROOT")), "ACK");
}

TEST_F(Identity, APlainUserCannotWriteTheDeliveryAreaNorItsObjects) {
  StartRelay(0);
  // Plain users reach the machine root as on a real machine.
  ::chmod(tmp().c_str(), 0755);
  ::chmod(root().c_str(), 0755);
  ::chmod((root() + "/run").c_str(), 0755);
  int rc = RunAs("tavouser", [] {
    std::string path = evrelay::EventAreaFile();
    if (::open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0) return 1;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;  // waiters must read it
    ::close(fd);
    // The relay's named objects are its own account's alone.
    for (const char* name : {common::kMapEvent, common::kMutexEventMapWrite, common::kSemaphoreEventMapRead,
                             common::kEventEventMapReady}) {
      std::string path = platform::sync_detail::NamePath(name);
      if (::open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0 || ::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0) return 3;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(Identity, TheRelayRefusesANameSomeoneTookFirst) {
  platform::Mutex squat = platform::CreateMutex(false, common::kMutexEventMapWrite);
  ASSERT_TRUE(squat);
  evrelay::CTvEvShareMem area;
  const platform::SyncSecurity own{0600};
  EXPECT_EQ(area.Create(common::kEventAreaSize, &own), 183u);
  EXPECT_FALSE(area.created());
  squat.Close();
  EXPECT_EQ(area.Create(common::kEventAreaSize, &own), 0u);
}

// ---- Record checks -----------------------------------------------------------

struct CheckCase {
  const char* name;
  std::size_t size;
  void (*edit)(TV_EVENT_MESSAGE&);
  bool accepted;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const CheckCase kChecks[] = {
    {"basic", 175, [](TV_EVENT_MESSAGE&) {}, true},
    {"174 bytes", 174, [](TV_EVENT_MESSAGE&) {}, false},
    {"full", 1199, [](TV_EVENT_MESSAGE&) {}, true},
    {"stamped", 1220, [](TV_EVENT_MESSAGE&) {}, true},
    {"short stamped", 196, [](TV_EVENT_MESSAGE&) {}, true},
    {"five-character id", 175, [](TV_EVENT_MESSAGE& m) { std::memcpy(m.caEventID, "ABCDE", 5); }, false},
    {"empty id", 175, [](TV_EVENT_MESSAGE& m) { std::memset(m.caEventID, 0, 5); }, false},
    {"hyphen in id", 175, [](TV_EVENT_MESSAGE& m) { std::memcpy(m.caEventID, "A-B ", 4); }, false},
    {"letters blank digit", 175, [](TV_EVENT_MESSAGE& m) { std::memcpy(m.caEventID, "AB 1", 4); }, true},
    {"server without NUL", 175, [](TV_EVENT_MESSAGE& m) { std::memset(m.caToTavoServer, 'S', 16); }, false},
    {"machine without NUL", 175, [](TV_EVENT_MESSAGE& m) { std::memset(m.caFromWorkMachine, 'M', 16); }, false},
    {"user without NUL", 175, [](TV_EVENT_MESSAGE& m) { std::memset(m.caFromUserName, 'U', 41); }, false},
    {"message without NUL", 175, [](TV_EVENT_MESSAGE& m) { std::memset(m.caMessage, 'x', 65); }, false},
    {"parameters without NUL", 1199, [](TV_EVENT_MESSAGE& m) { std::memset(m.caParam, 'p', 1024); }, true},
};

class RecordCheck : public RelayTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(RecordCheck, AnswersAsTheRulesSay) {
  StartRelay(0);
  const CheckCase& c = GetParam();
  std::string bytes = EventBytes("CHK", "check", "ROOT", 1224);
  auto* m = reinterpret_cast<TV_EVENT_MESSAGE*>(bytes.data());
  c.edit(*m);
  bytes.resize(c.size);
  EXPECT_EQ(SendRaw(port(), bytes), c.accepted ? "ACK" : "NAC") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordCheck, ::testing::ValuesIn(kChecks), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(RecordCheckUnit, ALongParameterIsCutInsideTheArea) {
  std::string b = EventBytes("P", "m", "ROOT", 1224);
  auto* m = reinterpret_cast<TV_EVENT_MESSAGE*>(b.data());
  std::memset(m->caParam, 'p', 1024);
  EXPECT_EQ(evrelay::CheckEventRecvData(b.data(), 1199, nullptr), 0u);
  EXPECT_EQ(m->caParam[1022], '\0');
  EXPECT_EQ(m->caParam[1023], '\0');
  EXPECT_EQ(m->caParam[1021], 'p');
}

TEST(RecordCheckUnit, AShortStampedFormKeepsItsStampInTheFullLayout) {
  std::string b = EventBytes("ST", "m", "ROOT", 1224);
  common::StoreLe32(b.data() + 176, 2026);  // year and month words
  common::StoreLe32(b.data() + 192, 77);
  auto* m = reinterpret_cast<TV_EVENT_MESSAGE*>(b.data());
  bool stamped = false;
  EXPECT_EQ(evrelay::NormalizeForm(m, 196, &stamped), 0u);
  EXPECT_TRUE(stamped);
  EXPECT_EQ(common::LoadLe16(m->stSendTime), 2026);
  EXPECT_EQ(common::LoadLe32(m->dwSequence), 77u);
  EXPECT_EQ(m->caParam[1], '\0');
}

class Malformed : public RelayTest {};

TEST_F(Malformed, PartialAndOversizedRecordsLeaveTheRelayServing) {
  StartRelay(0);
  // A record cut short: the peer closes, no answer.
  {
    platform::Socket s;
    platform::ConnectOptions o;
    ASSERT_EQ(platform::ConnectTcp(std::string("127.0.0.1"), port(), o, &s), 0u);
    ASSERT_TRUE(platform::AuthConnect(s.fd(), platform::kEvRelayService, 10000).ok());
    std::string part = EventBytes("PT", "part", "ROOT", 300);
    ASSERT_EQ(platform::SendAll(s.fd(), part.data(), part.size()), 0u);
    s.ShutdownSend();
    char a[4];
    std::size_t n = 0;
    (void)platform::RecvSome(s.fd(), a, 4, 10000, &n);
    EXPECT_TRUE(n == 0 || std::string(a, 3) == "NAC");
  }
  // A 1199-byte record in two parts is one record.
  {
    platform::Socket s;
    platform::ConnectOptions o;
    ASSERT_EQ(platform::ConnectTcp(std::string("127.0.0.1"), port(), o, &s), 0u);
    ASSERT_TRUE(platform::AuthConnect(s.fd(), platform::kEvRelayService, 10000).ok());
    std::string full = EventBytes("TWO", "parts", "ROOT", 1199);
    ASSERT_EQ(platform::SendAll(s.fd(), full.data(), 600), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(platform::SendAll(s.fd(), full.data() + 600, 599), 0u);
    char a[4] = {};
    ASSERT_EQ(platform::RecvAll(s.fd(), a, 4, 10000), 0u);
    EXPECT_EQ(std::string(a, 3), "ACK");
  }
  // Garbage in place of a credential frame.
  EXPECT_EQ(SendRaw(port(), std::string(2000, '\xff'), false), "");
  EXPECT_EQ(SendRaw(port(), EventBytes("OK", "still serving", "ROOT")), "ACK");
}

TEST_F(Malformed, TheLibraryRefusesBadArgumentsBeforeSending) {
  StartRelay(0);
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "ABCDE", "x"), 0x60000000u);
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "A-B", "x"), 0x60000000u);
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, nullptr, "x"), 0x60000000u);
  EXPECT_EQ(TavoReceiveEvent("A-B", nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0x60000000u);
  // A server or machine that cannot be read is refused, not taken for the
  // default that a null or empty name gives.
  const long page = ::sysconf(_SC_PAGESIZE);
  void* none = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(none, MAP_FAILED);
  const char* unreadable = static_cast<const char*>(none);
  EXPECT_EQ(TavoSendEvent(unreadable, nullptr, "OK", "x"), 0x60000000u);
  EXPECT_EQ(TavoSendEvent(nullptr, unreadable, "OK", "x"), 0x60000000u);
  EXPECT_EQ(TavoSendEventEx(unreadable, nullptr, "OK", "x", nullptr), 0x60000000u);
  ::munmap(none, static_cast<std::size_t>(page));
  // An identifier is read for its five bytes, by the sender and the
  // receiver alike: a short one at the very end of readable memory is
  // refused.
  char* area = static_cast<char*>(
      ::mmap(nullptr, 2 * static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(::mprotect(area + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  char* id = area + page - 3;
  std::memcpy(id, "AB", 3);
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, id, "x"), 0x60000000u);
  EXPECT_EQ(TavoReceiveEvent(id, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0x60000000u);
  ::munmap(area, 2 * static_cast<std::size_t>(page));
  // An empty identifier is four blanks and is accepted.
  EXPECT_EQ(TavoSendEvent(nullptr, nullptr, "", "blank id"), 0u);
}

// ---- Record file ---------------------------------------------------------------

class RecordFile : public RelayTest {
 protected:
  std::string ExtraIni() override { return "SYS=ON\nSave=3\n"; }
  std::string Stamped(const char* id, DWORD seq) {
    std::string b = EventBytes(id, "stamped", "ROOT", 1220);
    auto* m = reinterpret_cast<TV_EVENT_MESSAGE*>(b.data());
    common::EventTime t{2026, 12, 2, 15, 13, 0, 0, 0};
    std::memcpy(m->stSendTime, &t, 16);
    common::StoreLe32(m->dwSequence, seq);
    return b;
  }
  std::string File() { return ReadFile(install_dir() + "/LOG/TAVOEVTR.DAT"); }
};

TEST_F(RecordFile, ARepeatedStampedEventIsDeliveredOnce) {
  StartRelay(0);
  // A waiter of every identifier makes deliveries count.
  platform::Event any = platform::CreateEvent(true, false, std::string(common::kEventWaiterPrefix) + "*");
  std::string area_before;
  EXPECT_EQ(SendRaw(port(), Stamped("DUP", 1)), "ACK");
  EXPECT_EQ(File().size(), 4u + 44u);
  int fd = ::open(evrelay::EventAreaFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint32_t seq1 = 0, seq2 = 0;
  ASSERT_EQ(::pread(fd, &seq1, 4, 0), 4);
  EXPECT_EQ(SendRaw(port(), Stamped("DUP", 1)), "ACK");
  ASSERT_EQ(::pread(fd, &seq2, 4, 0), 4);
  EXPECT_EQ(seq1, seq2) << "the repeat was written into the area again";
  EXPECT_EQ(SendRaw(port(), Stamped("DUP", 2)), "ACK");
  ASSERT_EQ(::pread(fd, &seq2, 4, 0), 4);
  EXPECT_NE(seq1, seq2);
  ::close(fd);
}

TEST_F(RecordFile, TheRingOverwritesTheOldestAndNoWaiterAddsNothing) {
  StartRelay(0);
  EXPECT_EQ(SendRaw(port(), Stamped("NOW", 1)), "ACK");
  EXPECT_EQ(File().size(), 4u) << "a delivery to nobody is not recorded";
  platform::Event any = platform::CreateEvent(true, false, std::string(common::kEventWaiterPrefix) + "*");
  for (DWORD i = 1; i <= 4; ++i) EXPECT_EQ(SendRaw(port(), Stamped("R", i)), "ACK");
  std::string f = File();
  ASSERT_EQ(f.size(), 4u + 3 * 44u);
  EXPECT_EQ(common::LoadLe32(f.data()), 1u);
  EXPECT_EQ(common::LoadLe32(f.data() + 4 + 40), 4u) << "record 0 holds the fourth entry";
}

// A relay that died in a delivery leaves its note (the record and the
// area's sequence before the write); the next start enters the record when
// the area was written, so that the sender's copy is acknowledged and not
// delivered again, and drops it when the write never came (or was cut),
// so that the copy is delivered then.
TEST_F(RecordFile, ADeliveryCutByACrashIsSettledAtTheNextStart) {
  struct Case {
    const char* what;
    int behind;      // the note's sequence, behind the area's by
    bool cut_write;  // the area's word left odd
    bool recorded_at_start;
  } cases[] = {{"area written, record cut", 2, false, true},
               {"cut before the area's write", 0, false, false},
               {"cut in the area's write", 0, true, false}};
  DWORD stamp = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(install_dir() + "/LOG/TAVOEVTR.DAT");
    StartRelay(0);
    platform::Event any = platform::CreateEvent(true, false, std::string(common::kEventWaiterPrefix) + "*");
    // A waiter maps the area, so that the next relay takes it up.
    int fd = ::open(evrelay::EventAreaFile().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(common::SetEventAreaLock(fd, F_RDLCK, common::kEventAreaWaiterLock));
    EXPECT_EQ(SendRaw(port(), Stamped("OLD", ++stamp)), "ACK");
    StopRelay();
    std::uint32_t seq = 0;
    ASSERT_EQ(::pread(fd, &seq, 4, 0), 4);
    if (c.cut_write) {
      const std::uint32_t odd = seq + 1;
      ASSERT_EQ(::pwrite(fd, &odd, 4, 0), 4);
    }
    const std::string before = File();
    const std::string copy = Stamped("CUT", ++stamp);
    evrelay::CTvEvManage().NotePending(*reinterpret_cast<const TV_EVENT_MESSAGE*>(copy.data()), seq - c.behind);
    StartRelay(0);
    EXPECT_FALSE(std::filesystem::exists(install_dir() + "/LOG/TAVOEVTR.PND"));
    EXPECT_EQ(File().size(), before.size() + (c.recorded_at_start ? 44u : 0u));
    std::uint32_t seq1 = 0, seq2 = 0;
    ASSERT_EQ(::pread(fd, &seq1, 4, 0), 4);
    EXPECT_EQ(SendRaw(port(), copy), "ACK");
    ASSERT_EQ(::pread(fd, &seq2, 4, 0), 4);
    EXPECT_EQ(seq2 != seq1, !c.recorded_at_start)
        << "the copy sent again " << (c.recorded_at_start ? "was delivered twice" : "was lost");
    EXPECT_EQ(File().size(), before.size() + 44u) << "one record of the event";
    StopRelay();
    ::close(fd);
  }
}

// Two more cuts a restart settles, each shown by the sender's copy of the
// event being taken for what it is (acknowledged, not written again):
// a full ring whose record went in while its next slot was cut (another
// stream's event entered first after the restart must not write over it),
// and a write whose area is gone by the restart, which the note tells of.
TEST_F(RecordFile, ACutEntryAndAWriteWhoseAreaIsGoneAreSettledAtTheNextStart) {
  std::filesystem::remove(install_dir() + "/LOG/TAVOEVTR.DAT");
  platform::Event any = platform::CreateEvent(true, false, std::string(common::kEventWaiterPrefix) + "*");
  auto sequence = [] {
    std::uint32_t seq = 0;
    int fd = ::open(evrelay::EventAreaFile().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, &seq, 4, 0), 4);
    ::close(fd);
    return seq;
  };
  {
    SCOPED_TRACE("full ring, next slot cut");
    StartRelay(0);
    // A waiter maps the area, so that the next relay takes it up.
    int fd = ::open(evrelay::EventAreaFile().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(common::SetEventAreaLock(fd, F_RDLCK, common::kEventAreaWaiterLock));
    for (DWORD i = 1; i <= 3; ++i) EXPECT_EQ(SendRaw(port(), Stamped("FILL", i)), "ACK");
    const std::string cut = Stamped("CUT", 4);
    EXPECT_EQ(SendRaw(port(), cut), "ACK");  // into slot 0, next slot 1
    StopRelay();
    std::string f = File();
    ASSERT_EQ(f.size(), 4u + 3 * 44u);
    ASSERT_EQ(common::LoadLe32(f.data()), 1u);
    common::StoreLe32(f.data(), 0);  // the header write that the kill cut
    WriteFile(install_dir() + "/LOG/TAVOEVTR.DAT", f);
    std::uint32_t seq = sequence();
    evrelay::CTvEvManage().NotePending(*reinterpret_cast<const TV_EVENT_MESSAGE*>(cut.data()), seq - 2);
    StartRelay(0);
    EXPECT_EQ(SendRaw(port(), Stamped("NEXT", 5)), "ACK");
    seq = sequence();
    EXPECT_EQ(SendRaw(port(), cut), "ACK");
    EXPECT_EQ(sequence(), seq) << "the copy of the event was delivered twice";
    StopRelay();
    ::close(fd);
  }
  {
    SCOPED_TRACE("area gone, write marked");
    StartRelay(0);
    StopRelay();  // no waiter maps the area: it goes, and the next one is new
    ASSERT_FALSE(std::filesystem::exists(evrelay::EventAreaFile()));
    const std::string gone = Stamped("GONE", 6);
    evrelay::CTvEvManage note;
    note.NotePending(*reinterpret_cast<const TV_EVENT_MESSAGE*>(gone.data()), 40);
    note.NotePendingWritten();
    StartRelay(0);
    const std::uint32_t seq = sequence();
    EXPECT_EQ(SendRaw(port(), gone), "ACK");
    EXPECT_EQ(sequence(), seq) << "the copy of an event the old area had was delivered again";
    StopRelay();
  }
}

// A crash after the delivery and before the answer: the sender sends its
// copy once the relay is back, and other senders' events may fill the
// ring first. The copy is still known for one delivered (and the note of
// the cut delivery is gone after the start either way).
TEST_F(RecordFile, ACopyWhoseAnswerACrashCutIsKnownAfterTheRingMovedOn) {
  std::filesystem::remove(install_dir() + "/LOG/TAVOEVTR.DAT");
  platform::Event any = platform::CreateEvent(true, false, std::string(common::kEventWaiterPrefix) + "*");
  StartRelay(0);
  const std::string cut = Stamped("ANS", 1);
  EXPECT_EQ(SendRaw(port(), cut), "ACK");
  StopRelay();
  // What the crash left: the delivery's note, marked written.
  std::uint32_t seq = 0;
  {
    int fd = ::open(evrelay::EventAreaFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_EQ(::pread(fd, &seq, 4, 0), 4);
      ::close(fd);
    }
  }
  {
    evrelay::CTvEvManage crashed;
    crashed.NotePending(*reinterpret_cast<const TV_EVENT_MESSAGE*>(cut.data()), seq - 2);
    crashed.NotePendingWritten();
  }
  StartRelay(0);
  EXPECT_FALSE(std::filesystem::exists(install_dir() + "/LOG/TAVOEVTR.PND"));
  for (DWORD i = 2; i <= 5; ++i) EXPECT_EQ(SendRaw(port(), Stamped("RING", i)), "ACK");  // Save=3
  const std::uint64_t before = relay().delivered();
  EXPECT_EQ(SendRaw(port(), cut), "ACK");
  EXPECT_EQ(relay().delivered(), before) << "the copy was delivered again once the ring had moved on";
  // Also after one more restart.
  StopRelay();
  StartRelay(0);
  EXPECT_EQ(SendRaw(port(), cut), "ACK");
  EXPECT_EQ(relay().delivered(), 0u) << "the copy was delivered again after the next start";
}

TEST_F(RecordFile, StartRepairsAndTrims) {
  std::filesystem::create_directories(install_dir() + "/LOG");
  WriteFile(install_dir() + "/LOG/TAVOEVTR.DAT", std::string(4 + 44 * 5, '\0'));
  StartRelay(0);  // Save=3: the five records are cut to the newest three
  EXPECT_EQ(File().size(), 4u + 3 * 44u);
  StopRelay();
  WriteFile(install_dir() + "/LOG/TAVOEVTR.DAT", std::string(50, '\x07'));
  StartRelay(0);
  EXPECT_EQ(File(), std::string(4, '\0'));
}

// ---- Queue and flood ---------------------------------------------------------------

TEST(Queue, IsFirstInFirstOutAndBounded) {
  platform::Event ev = platform::CreateEvent(true, false);
  evrelay::CTvEvQueue q;
  q.Init(&ev, 2);
  std::unique_ptr<evrelay::RelayConnection> a(new evrelay::RelayConnection), b(new evrelay::RelayConnection),
      c(new evrelay::RelayConnection);
  a->kind = 10;
  b->kind = 11;
  EXPECT_TRUE(q.Put(a));
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(q.Put(b));
  EXPECT_FALSE(q.Put(c));
  EXPECT_TRUE(c) << "a refused element stays with the caller";
  std::unique_ptr<evrelay::RelayConnection> out;
  ASSERT_TRUE(q.Get(&out));
  EXPECT_EQ(out->kind, 10u);
  ASSERT_TRUE(q.Get(&out));
  EXPECT_EQ(out->kind, 11u);
  EXPECT_FALSE(q.Get(&out));
  EXPECT_FALSE(ev.IsSet());
}

class Flood : public RelayTest {
 protected:
  std::string ExtraIni() override { return "QueueLimit=16\n"; }
};

TEST_F(Flood, TenThousandEventsFromOneSenderAreAnsweredAndTheRelayStays) {
  StartRelay(0);
  std::atomic<int> acks{0}, nacks{0}, other{0};
  std::vector<std::thread> senders;
  senders.reserve(16);
  for (int t = 0; t < 16; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 625; ++i) {
        std::string a = SendRaw(port(), EventBytes("FL", ("n" + std::to_string(t * 1000 + i)).c_str(), "ROOT"));
        if (a == "ACK") ++acks;
        else if (a == "NAC") ++nacks;
        else ++other;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(acks + nacks + other, 10000);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(acks.load(), 0);
  EXPECT_EQ(static_cast<int>(relay().delivered()), acks.load())
      << "every acknowledged event was delivered, no refused one";
  EXPECT_EQ(SendRaw(port(), EventBytes("OK", "after the flood", "ROOT")), "ACK");
}

}  // namespace
}  // namespace tvtest

namespace tvtest {
namespace {

// ---- Event-wait notices of a job ---------------------------------------------------

class WaitNotices : public RelayTest {};

TEST_F(WaitNotices, AJobTellsItsServiceThatItWaitsAndThatItReceived) {
  StartRelay(0);
  // The status pipe of the operation service, as this test's stand-in.
  const std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  std::vector<std::string> notices;
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      platform::NamedPipe p;
      if (platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX,
                                    platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1, 1432, 1432, 1000,
                                    &p) != 0)
        return;
      DWORD c = p.Connect(20000);
      if (c != 0 && c != 535) return;
      char buf[1432];
      DWORD n = 0;
      if (p.Read(buf, sizeof buf, &n) == 0) notices.emplace_back(buf, n);
    }
  });
  ::setenv("_TAVO_CURJOBNO", "2a", 1);
  auto w = WaitFor("NT");
  ASSERT_TRUE(WaiterPresent("NT  "));
  Received r = SendUntilReceived(w, [] { return TavoSendEvent(nullptr, nullptr, "NT", "notice"); });
  server.join();
  ::unsetenv("_TAVO_CURJOBNO");
  EXPECT_EQ(r.result, 0u);
  ASSERT_EQ(notices.size(), 2u);
  for (const std::string& n : notices) ASSERT_EQ(n.size(), common::kEventWaitNoticeSize);
  auto* wait = reinterpret_cast<const common::TvEventWaitNotice*>(notices[0].data());
  auto* got = reinterpret_cast<const common::TvEventWaitNotice*>(notices[1].data());
  EXPECT_EQ(common::LoadLe32(wait->dwKind), common::TAVO_MAILID_EVENT);
  EXPECT_EQ(common::LoadLe32(wait->dwJobNo), 0x2au);
  EXPECT_EQ(common::LoadLe32(wait->dwState), common::kEventWaitStateWaiting);
  EXPECT_STREQ(wait->szEventId, "NT");
  EXPECT_EQ(common::LoadLe32(got->dwKind), common::TAVO_MAILID_RECEIVE);
  EXPECT_EQ(common::LoadLe32(got->dwState), common::kEventWaitStateReceived);
  EXPECT_STREQ(got->szEventId, "NT  ");
}

// ---- Trace logs -------------------------------------------------------------------------

class TraceLogs : public RelayTest {};

TEST_F(TraceLogs, LongLinesAreCutAndTheSwitchStopsLinesButNotTheFiles) {
  StartRelay(0);
  evrelay::Trace("MAN", true, "%s", std::string(81, 'x').c_str());
  std::string main = ReadFile(install_dir() + "/TAVOEVT.LOG");
  EXPECT_NE(main.find(std::string(78, 'x') + "..."), std::string::npos);
  EXPECT_EQ(main.find(std::string(79, 'x')), std::string::npos);
  EXPECT_NE(main.find(std::string(117, '-')), std::string::npos);
  StopRelay();
  for (const char* f : {"TAVOEVT.LOG", "TAVOEVTD.LOG", "TAVOEVTS.LOG", "TAVOEVTP.LOG", "TAVOEVTM.LOG"}) {
    ::unlink((install_dir() + "/" + f).c_str());
  }
  WriteFile(install_dir() + "/TVOPSVC.INI", "[Debug]\nEvtTrace=0\n");
  evrelay::TraceOpen();
  evrelay::Trace("MAN", true, "not written");
  for (const char* f : {"TAVOEVT.LOG", "TAVOEVTD.LOG", "TAVOEVTS.LOG", "TAVOEVTP.LOG", "TAVOEVTM.LOG"}) {
    std::string text = ReadFile(install_dir() + "/" + f);
    EXPECT_NE(text.find("Message"), std::string::npos) << f;
    EXPECT_EQ(text.find("not written"), std::string::npos) << f;
  }
  evrelay::TraceClose();
}

// Each thread writes to its own kind's file: a connection's receiver to its
// listener's, the start's lines to the main file, each as its own line.
TEST_F(TraceLogs, EachLineGoesToTheFileOfItsThreadsKind) {
  StartRelay(0);
  EXPECT_EQ(SendRaw(port(), EventBytes("UN", "no credential", "ROOT"), false), "");
  const std::string sock = install_dir() + "/TAVOEVTS.LOG";
  for (int i = 0; i < 100 && ReadFile(sock).find("credential refused") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string main = ReadFile(install_dir() + "/TAVOEVT.LOG");
  EXPECT_NE(ReadFile(sock).find("SOCK     credential refused"), std::string::npos);
  EXPECT_EQ(main.find("credential refused"), std::string::npos);
  for (const char* line : {"event manage starting", "event manage started"}) {
    EXPECT_NE(main.find("MAN      " + std::string(line) + std::string(83 - std::strlen(line), ' ') + "\r\n"),
              std::string::npos)
        << line;
  }
}

// The mailslot listener traces what it takes, every parameter string that
// fits a line among it.
TEST_F(TraceLogs, AMailslotEventIsTracedWithItsParameters) {
  StartRelay(0);
  std::string rec = EventBytes("MP", "with parameters", "ROOT", 1199);
  const std::string params = std::string("NAME=value") + '\0' + "LONG=" + std::string(75, 'y') + '\0' + "LAST=1" + '\0';
  rec.replace(175, params.size(), params);
  // The relay makes its mailslot on a thread of its own once it runs: the
  // open is tried until that slot is there.
  platform::MailslotWriter w;
  platform::DWORD opened = 2;
  for (int i = 0; i < 200 && (opened = platform::OpenMailslot("\\\\.\\mailslot\\TAVO_EVENT_WORK", &w)) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(opened, 0u);
  platform::DWORD n = 0;
  ASSERT_EQ(w.Write(rec.data(), static_cast<platform::DWORD>(rec.size()), &n), 0u);
  const std::string path = install_dir() + "/TAVOEVTM.LOG";
  for (int i = 0; i < 100 && ReadFile(path).find("param LAST=1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string trace = ReadFile(path);
  EXPECT_NE(trace.find("id MP   msg with parameters"), std::string::npos) << trace;
  EXPECT_NE(trace.find("param NAME=value"), std::string::npos);
  EXPECT_NE(trace.find("param LAST=1"), std::string::npos);
  EXPECT_EQ(trace.find("LONG="), std::string::npos);
}

// A trace that passes its size limit is moved to ".old" (replacing the older
// one) and starts again: the pair never holds much more than twice the limit.
TEST_F(TraceLogs, AFileAtItsSizeLimitIsMovedToOldAndStartsAgain) {
  WriteFile(install_dir() + "/TVOPSVC.INI", "[Debug]\nEvtTrace_size=1\n");
  evrelay::TraceOpen();
  const std::string path = install_dir() + "/TAVOEVT.LOG";
  // Three megabytes of lines into a file of one megabyte's limit.
  for (int i = 0; i < 3 * 1048576 / 120; ++i) evrelay::Trace("MAN", false, "line %d", i);
  evrelay::TraceClose();
  struct stat now {
  }, old{};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  ASSERT_EQ(::stat((path + ".old").c_str(), &old), 0);
  EXPECT_LE(now.st_size, 1048576 + 512);
  EXPECT_GT(old.st_size, 1048576);
  EXPECT_LE(old.st_size, 1048576 + 512);
  EXPECT_NE(ReadFile(path).find("Message"), std::string::npos) << "a new file starts with its header";
}

}  // namespace
}  // namespace tvtest

namespace tvtest {
namespace {

// With MachineCheck on, the server's machine list decides: a machine whose
// operation service is not running gets nothing, without a network try.
class MachineCheck : public RelayTest {
 protected:
  std::string ExtraIni() override { return "MachineCheck=ON\n"; }
};

TEST_F(MachineCheck, AMachineWhoseServiceIsNotRunningGetsNothing) {
  struct Entry {
    char name[36];
    DWORD max_job, running, state;
  };
  static_assert(sizeof(Entry) == 48);
  FakeServer api([](const FakeRequest& r) {
    FakeReply reply;
    if (r.header.RequestId != common::tvapi::ENUMMACHINE) {
      reply.error = 0x60000041;
      return reply;
    }
    Entry stopped{}, running{};
    std::strcpy(stopped.name, "STOPPEDM");
    std::strcpy(running.name, "RUNNINGM");
    running.state = 1;
    DWORD count = 2;
    reply.data = Bytes(count) + Bytes(stopped) + Bytes(running);
    return reply;
  });
  std::string ini = ReadFile(install_dir() + "/TAVO.INI");
  WriteFile(install_dir() + "/TAVO.INI", ini + "[TAVOSocket]\nPort=" + std::to_string(api.port()) + "\n");
  StartRelay(1);
  std::string rec = EventBytes("MCK", "checked", "ROOT", 1220, "STOPPEDM");
  auto* m = reinterpret_cast<TV_EVENT_MESSAGE*>(rec.data());
  EXPECT_EQ(relay().SendToJobServer("stoppedm", m, false), 0x60000012u);
  // The list was asked for (its size, then its records) and nothing else.
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header.RequestId, common::tvapi::ENUMMACHINE);
  // A running machine, and one the list does not hold, are tried: the
  // forwarding goes on to its transports (which find no such machine).
  for (const char* name : {"RUNNINGM", "UNLISTEDM"}) {
    SCOPED_TRACE(name);
    std::string r2 = EventBytes("MCK", "checked", "ROOT", 1220, name);
    DWORD r = relay().SendToJobServer(name, reinterpret_cast<TV_EVENT_MESSAGE*>(r2.data()), false);
    EXPECT_NE(r, 0u);
    EXPECT_NE(r, 0x60000012u) << "not refused by the machine check";
  }
  EXPECT_EQ(api.requests().size(), 6u) << "each forwarding asks the list anew";
}

}  // namespace
}  // namespace tvtest
