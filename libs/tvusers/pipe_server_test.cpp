/*
 * Talks to the user-list pipe the way a remote client does and checks what comes back. The
 * fixtures fill a fake account source, start the cache threads, wait until a build has finished
 * and only then start the pipe server. Ask carries out one whole exchange and gives the tests a
 * Reply to judge. The last test leaves a long answer unread and checks that another thread can
 * still open the user cache.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "libs/tvusers/cache_format.h"
#include "libs/tvusers/testing/test_support.h"
#include "libs/tvusers/tvusers.h"
#include "platform/pipe/pipe.h"

namespace tvusers_test {
namespace {

using namespace tvusers;

struct Reply {
  std::uint32_t count = 0;
  std::vector<std::string> messages;  // data messages
  std::vector<std::string> entries;
  bool ended = false;
};

// Sends one request message, then expects a four-byte count, data messages and an end marker. If
// the pipe does not open or the count is malformed, the Reply comes back with ended false, so
// callers check that flag.
Reply Ask(const std::string& request) {
  Reply r;
  platform::NamedPipe pipe;
  DWORD err = 0;
  // Error 2 means that no pipe of that name exists yet, so it is retried just like a busy pipe;
  // any other result ends the loop. A hundred tries bound the wait.
  for (int i = 0; i < 100; ++i) {
    err = platform::OpenNamedPipe("\\\\.\\pipe\\tvusers", platform::kPipeAccessRead | platform::kPipeAccessWrite, 0,
                                  &pipe);
    if (err != platform::ERROR_PIPE_BUSY && err != 2) break;
    platform::WaitNamedPipe("\\\\.\\pipe\\tvusers", 1000);
  }
  EXPECT_EQ(err, 0u);
  if (err != 0) return r;
  (void)pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE);
  DWORD n = 0;
  (void)pipe.Write(request.data(), static_cast<DWORD>(request.size()), &n);
  char buf[8192];
  if (pipe.Read(buf, sizeof buf, &n) != 0 || n != 4) return r;
  r.count = GetU32(reinterpret_cast<unsigned char*>(buf));
  while (pipe.Read(buf, sizeof buf, &n) == 0) {
    std::string m(buf, n);
    // The marker is eight bytes, seven characters and a NUL. The explicit length keeps that NUL in
    // the comparison; a plain literal would give seven bytes and not match.
    if (m == std::string("**EOC**\0", 8)) {
      r.ended = true;
      break;
    }
    r.messages.push_back(m);
    EXPECT_EQ(m.back(), '\0');  // no entry split between messages
    std::size_t at = 0;
    // Cuts the message at its NULs: "user000*", NUL, "user001*F", NUL gives two entries without
    // their terminators.
    while (at < m.size()) {
      std::size_t z = m.find('\0', at);
      r.entries.push_back(m.substr(at, z - at));
      at = z + 1;
    }
  }
  return r;
}

class PipeServerTest : public UsersTest {
 protected:
  // Even users take 9 bytes on the pipe ("user000*" and a NUL), odd ones 39, so 150 of each make
  // 7200 bytes and the list cannot fit in one 4000-byte message.
  void SetUp() override {
    UsersTest::SetUp();
    for (int i = 0; i < 300; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "user%03d", i);
      accounts_.users.push_back(User(name, i % 2 ? std::string(30, 'F') : ""));
    }
    accounts_.groups = {{"staff"}, {"ops"}};
    // Both generations are read before the threads start, so a pass that finishes early still
    // counts towards the waits below.
    std::uint64_t u = Generation(CacheKind::kUser), g = Generation(CacheKind::kGroup);
    ASSERT_EQ(TvusrCreateUserInfoThread(), 1);
    ASSERT_TRUE(WaitGeneration(CacheKind::kUser, u + 1, 30000));  // loaded and built
    ASSERT_TRUE(WaitGeneration(CacheKind::kGroup, g + 1, 30000));
    ASSERT_EQ(TvusrCreateCommClientThread(), 1);
  }
};

TEST_F(PipeServerTest, ListsArriveInWholeEntriesOfAtMost4000BytesAMessage) {
  struct Case {
    std::string request;
    std::uint32_t count;
    std::string first;
  };
  // The first byte picks the list and trailing bytes are ignored. "ops" is expected first although
  // "staff" was added first, because the lists arrive sorted. The requests hold NULs, hence the
  // explicit lengths.
  const Case kCases[] = {
      {std::string("\0\0\0\0", 4), 300, "user000*"},
      {std::string("\1\0\0\0junk", 8), 2, "ops"},
      {std::string("\0", 1), 300, "user000*"},  // short: the user list
  };
  for (const Case& c : kCases) {
    Reply r = Ask(c.request);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.count, c.count);
    // Stops the test here on a mismatch, as the next line reads entry 0.
    ASSERT_EQ(r.entries.size(), c.count);
    EXPECT_EQ(r.entries[0], c.first);
    for (const auto& m : r.messages) EXPECT_LE(m.size(), 4000u);
  }
  Reply users = Ask(std::string(4, '\0'));
  EXPECT_GT(users.messages.size(), 1u);
  EXPECT_EQ(users.entries[1], "user001*" + std::string(30, 'F'));
}

TEST_F(PipeServerTest, ClientsAtTheSameTimeAreAllAnswered) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  clients.reserve(4);
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      // Clients 0 and 2 ask for the 300 users, 1 and 3 for the two groups, so both lists are being
      // served at once.
      Reply r = Ask(std::string(1, static_cast<char>(i % 2)) + std::string(3, '\0'));
      if (r.ended && r.entries.size() == (i % 2 ? 2u : 300u)) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 4);
}

TEST_F(UsersTest, AnEmptyCacheAnswersCountZeroAndTheEnd) {
  // The cache threads are not started here, so the server has no built list to send.
  ASSERT_EQ(TvusrCreateCommClientThread(), 1);
  Reply r = Ask(std::string(4, '\0'));
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.messages.empty());
}

// A client that asks for a long list and then reads nothing.
class SilentClientTest : public UsersTest {
 protected:
  // Each entry takes 110 bytes (nine for "user0000*", 100 for the full name and a NUL), 440,000
  // bytes in all. The empty memberships make the group look-up of each user succeed instead of
  // returning 2221.
  void SetUp() override {
    UsersTest::SetUp();
    for (int i = 0; i < 4000; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "user%04d", i);
      accounts_.users.push_back(User(name, std::string(100, 'F')));
      accounts_.memberships[name] = {};
    }
    std::uint64_t u = Generation(CacheKind::kUser);
    ASSERT_EQ(TvusrCreateUserInfoThread(), 1);
    ASSERT_TRUE(WaitGeneration(CacheKind::kUser, u + 1, 30000));
    ASSERT_EQ(TvusrCreateCommClientThread(), 1);
  }
};

TEST_F(SilentClientTest, AClientThatDoesNotReadHoldsNoCacheUp) {
  platform::NamedPipe pipe;
  ASSERT_EQ(
      platform::OpenNamedPipe("\\\\.\\pipe\\tvusers", platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe),
      0u);
  DWORD n = 0;
  ASSERT_EQ(pipe.Write("\0\0\0\0", 4, &n), 0u);
  // The answer fills the pipe; the server's readers go on meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The cache is opened on a second thread, so that a blocked access shows up as a timeout rather
  // than hanging the test itself.
  auto reader = std::async(std::launch::async, [] {
    TVUSR_CACHE_ACCESS* a = TvusrStartAccessUserInfo();
    int count = a->count;
    TvusrEndAccessUserInfo();
    return count;
  });
  // The result is kept and checked only after the pipe is closed: reader.get() waits without a
  // limit, and a reader stuck behind the unread answer could otherwise never return.
  const bool answered = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  pipe.Close();  // lets a held-up answer end
  EXPECT_TRUE(answered);
  EXPECT_EQ(reader.get(), 4000);
}

}  // namespace
}  // namespace tvusers_test
