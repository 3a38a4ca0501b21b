#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/pipe/remote.h"
#include "platform/sync/sync.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace platform {
namespace {

constexpr DWORD kDuplexMessage = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE;
constexpr DWORD kReadWrite = kPipeAccessRead | kPipeAccessWrite;
// Generous bound for things that happen at once; only reached on failure.
constexpr DWORD kLong = 10000;

class PipeTest : public tvtest::MachineRootTest {
 protected:
  NamedPipe Server(const std::string& name, DWORD max_instances = PIPE_UNLIMITED_INSTANCES, DWORD mode = kDuplexMessage,
                   DWORD open_mode = PIPE_ACCESS_DUPLEX) {
    NamedPipe p;
    EXPECT_EQ(CreateNamedPipe(name, open_mode, mode, max_instances, 32012, 32012, 0, &p), 0u) << name;
    return p;
  }
  NamedPipe Client(const std::string& name, DWORD flags = 0) {
    NamedPipe p;
    EXPECT_EQ(OpenNamedPipe(name, kReadWrite, flags, &p), 0u) << name;
    return p;
  }
  static void WriteText(NamedPipe& p, const std::string& s) {
    DWORD n = 0;
    ASSERT_EQ(p.Write(s.data(), static_cast<DWORD>(s.size()), &n), 0u);
    ASSERT_EQ(n, s.size());
  }
};

TEST_F(PipeTest, MessagesKeepTheirBoundariesAndShortReadsLeaveTheRest) {
  NamedPipe server = Server("\\\\.\\pipe\\TavoJobStatusP");
  NamedPipe client = Client("\\\\.\\pipe\\TavoJobStatusP");
  ASSERT_EQ(client.SetReadMode(PIPE_READMODE_MESSAGE), 0u);
  EXPECT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);  // the client came first

  const std::string first(10, 'a');
  std::string second(100, 'b');
  second[0] = 'B';
  second[99] = 'Z';
  WriteText(client, first);
  WriteText(client, second);
  WriteText(client, "end");

  char buf[40];
  DWORD n = 0;
  ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), first);  // not joined with the next message

  // The 100-byte message through a 40-byte buffer: 234, 234, then its end.
  DWORD read = 0, avail = 0, left = 0;
  ASSERT_EQ(server.Peek(buf, 8, &read, &avail, &left), 0u);
  EXPECT_EQ(read, 8u);
  EXPECT_EQ(left, 92u);
  EXPECT_EQ(avail, 103u);
  std::string got;
  ASSERT_EQ(server.Read(buf, sizeof buf, &n), ERROR_MORE_DATA);
  EXPECT_EQ(n, 40u);
  got.append(buf, n);
  ASSERT_EQ(server.Peek(nullptr, 0, nullptr, &avail, &left), 0u);
  EXPECT_EQ(left, 60u);
  EXPECT_EQ(avail, 63u);
  ASSERT_EQ(server.Read(buf, sizeof buf, &n), ERROR_MORE_DATA);
  got.append(buf, n);
  ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);
  EXPECT_EQ(n, 20u);
  got.append(buf, n);
  EXPECT_EQ(got, second);

  ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "end");

  // Replies the other way, and a client in byte read mode joins messages.
  WriteText(server, "one");
  WriteText(server, "two");
  ASSERT_EQ(client.Read(buf, 3, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "one");
  ASSERT_EQ(client.SetReadMode(PIPE_READMODE_BYTE), 0u);
  WriteText(server, "three");
  std::string joined;
  while (joined.size() < 8) {
    ASSERT_EQ(client.Read(buf, sizeof buf, &n), 0u);
    joined.append(buf, n);
  }
  EXPECT_EQ(joined, "twothree");
}

// A message is read with the reader's buffer shorter than it, exactly its
// size, longer, or empty, also past what a socket holds by default: every
// byte comes back in order, the short reads report 234 and leave the rest
// for the next ones, and the message after it is never joined to it. In
// byte read mode a message-type pipe joins messages as the buffer allows.
TEST_F(PipeTest, MessagesOfEveryLengthAroundTheReadBufferComeBackWhole) {
  struct Case {
    const char* what;
    std::size_t length;  // of the message
    DWORD buffer;        // of each read
  };
  static const Case kCases[] = {
      {"one byte", 1, 64},
      {"shorter than the buffer", 63, 64},
      {"exactly the buffer", 64, 64},
      {"one byte more than the buffer", 65, 64},
      {"many buffers", 64 * 5 + 3, 64},
      {"an empty buffer first", 10, 0},
      {"past the socket's own buffer, in one read", 600 * 1024, 1024 * 1024},
      {"past the socket's own buffer, in pieces", 600 * 1024, 64 * 1024},
  };
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string name = "\\\\.\\pipe\\lengths" + std::to_string(i++);
    NamedPipe server = Server(name, 1);
    NamedPipe client = Client(name);
    ASSERT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
    std::string message(c.length, '\0');
    for (std::size_t k = 0; k < message.size(); ++k) message[k] = static_cast<char>('a' + k % 23);
    WriteText(client, message);
    WriteText(client, "next");

    std::vector<char> buf(std::max<DWORD>(c.buffer, 8));
    std::string got;
    DWORD n = 7, rc = 0;
    DWORD each = c.buffer;
    if (each == 0) {
      // Nothing taken but the news that a message is there; then read on.
      ASSERT_EQ(server.Read(buf.data(), 0, &n), ERROR_MORE_DATA);
      ASSERT_EQ(n, 0u);
      each = 4;
    }
    int reads = 0;
    while ((rc = server.Read(buf.data(), each, &n)) == ERROR_MORE_DATA) {
      ASSERT_EQ(n, each);
      got.append(buf.data(), n);
      ASSERT_LT(++reads, 100000) << "the message never ends";
    }
    ASSERT_EQ(rc, 0u);
    got.append(buf.data(), n);
    EXPECT_EQ(got.size(), message.size());
    EXPECT_TRUE(got == message);
    ASSERT_EQ(server.Read(buf.data(), static_cast<DWORD>(buf.size()), &n), 0u);
    EXPECT_EQ(std::string(buf.data(), n), "next");
  }

  // Byte read mode: whole messages while they fit, then the start of the
  // one that does not; its rest comes first in the next read.
  NamedPipe server = Server("\\\\.\\pipe\\lengthsjoined", 1);
  NamedPipe client = Client("\\\\.\\pipe\\lengthsjoined");
  ASSERT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
  ASSERT_EQ(server.SetReadMode(PIPE_READMODE_BYTE), 0u);
  WriteText(client, "abc");
  WriteText(client, "defgh");
  WriteText(client, "ij");
  // Every message is in the socket before the first read.
  DWORD avail = 0;
  for (int k = 0; k < 1000 && avail < 10; ++k) {
    ASSERT_EQ(server.Peek(nullptr, 0, nullptr, &avail, nullptr), 0u);
    if (avail < 10) ::usleep(1000);
  }
  char buf[6];
  DWORD n = 0;
  ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "abcdef");
  ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "ghij");
}

// Where the address space is limited no spill room is reserved and a read
// asks for the message's length first: the same lengths come back the same
// way in a fresh process of this program under such a limit.
TEST_F(PipeTest, MessagesComeBackWholeAlsoWhereTheAddressSpaceIsLimited) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Any limit counts, even one beyond the whole address space. The hard
    // limit stays, so that the race checker, which runs only unlimited,
    // can lift it again (it then reads the unlimited way).
    rlimit r{};
    if (::getrlimit(RLIMIT_AS, &r) != 0) ::_exit(89);
    r.rlim_cur = rlim_t{1} << 48;
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(90);
    const char* argv[] = {"pipe_test", "--gtest_filter=PipeTest.MessagesOfEveryLengthAroundTheReadBufferComeBackWhole",
                          nullptr};
    ::execv("/proc/self/exe", const_cast<char**>(argv));
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A message longer than the pipe carries is refused whole, and the
// connection goes on.
TEST_F(PipeTest, AMessageLongerThanThePipeCarriesIsRefusedAndNothingIsSent) {
  NamedPipe server = Server("\\\\.\\pipe\\toolong", 1);
  NamedPipe client = Client("\\\\.\\pipe\\toolong");
  ASSERT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
  // Address space only: the refusal must not read it.
  const std::size_t size = kMaxPipeMessage + 1;
  void* big = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  DWORD written = 7;
  EXPECT_EQ(client.Write(big, static_cast<DWORD>(size), &written), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(written, 0u);
  ::munmap(big, size);
  DWORD avail = 7;
  ASSERT_EQ(server.Peek(nullptr, 0, nullptr, &avail, nullptr), 0u);
  EXPECT_EQ(avail, 0u);
  WriteText(client, "after");
  char buf[8];
  DWORD n = 0;
  ASSERT_EQ(server.ReadWithin(buf, sizeof buf, &n, kLong), 0u);
  EXPECT_EQ(std::string(buf, n), "after");
}

TEST_F(PipeTest, ByteTypePipeIsAStream) {
  NamedPipe server = Server("\\\\.\\pipe\\tvschsvc", PIPE_UNLIMITED_INSTANCES, PIPE_TYPE_BYTE);
  NamedPipe client = Client("\\\\.\\pipe\\tvschsvc");
  EXPECT_FALSE(client.is_message_type());
  EXPECT_EQ(client.SetReadMode(PIPE_READMODE_MESSAGE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
  WriteText(client, "12345678");
  WriteText(client, "90");
  char buf[4];
  std::string got;
  DWORD n = 0;
  while (got.size() < 10) {
    ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);  // never 234 on a byte pipe
    got.append(buf, n);
  }
  EXPECT_EQ(got, "1234567890");
}

TEST_F(PipeTest, BusyWhileEveryInstanceIsTakenAndWaitEndsWhenOneIsFree) {
  const std::string name = "\\\\.\\pipe\\tavoSRV";
  NamedPipe a = Server(name, 2);
  NamedPipe b = Server(name, 2);
  NamedPipe third;
  EXPECT_EQ(CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, 2, 512, 512, 0, &third), ERROR_PIPE_BUSY);
  DWORD count = 0;
  ASSERT_EQ(a.CurrentInstances(&count), 0u);
  EXPECT_EQ(count, 2u);

  NamedPipe c1 = Client(name);
  NamedPipe c2 = Client(name);
  NamedPipe c3;
  EXPECT_EQ(OpenNamedPipe(name, kReadWrite, 0, &c3), ERROR_PIPE_BUSY);
  EXPECT_EQ(WaitNamedPipe(name, 20), ERROR_SEM_TIMEOUT);

  // Which instance each client got does not matter; free one of them.
  EXPECT_EQ(a.Connect(kLong), ERROR_PIPE_CONNECTED);
  auto waiter = std::async(std::launch::async, [&] { return WaitNamedPipe(name, kLong); });
  ASSERT_EQ(a.Disconnect(), 0u);
  // Disconnected is not free: the wait goes on until the server connects.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  auto connect = std::async(std::launch::async, [&] { return a.Connect(kLong); });
  EXPECT_EQ(waiter.get(), 0u);
  NamedPipe late = Client(name);
  EXPECT_EQ(connect.get(), 0u);
  WriteText(late, "hello");
  char buf[16];
  DWORD n = 0;
  ASSERT_EQ(a.Read(buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "hello");
}

TEST_F(PipeTest, WaitAndOpenOfAMissingPipe) {
  NamedPipe p;
  EXPECT_EQ(OpenNamedPipe("\\\\.\\pipe\\nobody", kReadWrite, 0, &p), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WaitNamedPipe("\\\\.\\pipe\\nobody", 1000), ERROR_FILE_NOT_FOUND);
  { NamedPipe gone = Server("\\\\.\\pipe\\gone"); }
  EXPECT_EQ(OpenNamedPipe("\\\\.\\pipe\\gone", kReadWrite, 0, &p), ERROR_FILE_NOT_FOUND);
  // The name can be served again once its last instance closed.
  NamedPipe again = Server("\\\\.\\pipe\\gone");
  EXPECT_TRUE(again.valid());
}

TEST_F(PipeTest, NamesCaseIsIgnoredAndOwnMachineNameIsLocal) {
  NamedPipe server = Server("\\\\.\\pipe\\TavoJobStatusP");
  NamedPipe a = Client("\\\\.\\PIPE\\tavojobstatusp");
  EXPECT_TRUE(a.valid());
  server.Disconnect();
  (void)server.Connect(0);
  NamedPipe b = Client("\\\\localhost\\pipe\\TAVOJOBSTATUSP");
  EXPECT_TRUE(b.valid());
}

TEST_F(PipeTest, BadNamesAreRefusedAndNothingIsMadeOutsideThePipeFolder) {
  const std::string escape = "\\\\.\\pipe\\..\\..\\escaped";
  const std::string cp932_slash = std::string("\\\\.\\pipe\\x\x81/y");  // no trail byte
  const std::string cases[] = {
      "\\\\.\\pipe\\a/b",
      "\\\\.\\pipe\\..",
      "\\\\.\\pipe\\.",
      "\\\\.\\pipe\\",
      std::string("\\\\.\\pipe\\a\0b", 12),
      "\\\\.\\pipe\\" + std::string(kMaxPipeNameLength + 1, 'x'),
      "\\\\.\\pipe\\a\\b",
      escape,
      cp932_slash,
      "\\\\.\\mailslot\\x",
      "\\.\\pipe\\x",
      "pipe\\x",
      "\\\\.\\pipe",
  };
  for (const std::string& name : cases) {
    NamedPipe p;
    EXPECT_EQ(CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, 1, 512, 512, 0, &p), ERROR_INVALID_NAME)
        << name;
    EXPECT_EQ(OpenNamedPipe(name, kReadWrite, 0, &p), ERROR_INVALID_NAME) << name;
    EXPECT_EQ(WaitNamedPipe(name, 0), ERROR_INVALID_NAME) << name;
  }
  struct stat st {};
  EXPECT_NE(::lstat((root() + "/escaped").c_str(), &st), 0);
  EXPECT_NE(::lstat((root() + "/run/escaped").c_str(), &st), 0);

  // The longest name is accepted and served.
  const std::string longest = "\\\\.\\pipe\\" + std::string(kMaxPipeNameLength, 'L');
  NamedPipe server = Server(longest);
  NamedPipe client = Client(longest);
  EXPECT_TRUE(client.valid());
}

TEST_F(PipeTest, BrokenPipeOnEitherSide) {
  struct Case {
    bool client_closes;
  };
  for (Case c : {Case{true}, Case{false}}) {
    NamedPipe server = Server("\\\\.\\pipe\\broken");
    NamedPipe client = Client("\\\\.\\pipe\\broken");
    EXPECT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
    NamedPipe& closer = c.client_closes ? client : server;
    NamedPipe& other = c.client_closes ? server : client;
    WriteText(closer, "last words");
    if (c.client_closes) {
      closer.Close();
    } else {
      closer.Disconnect();
    }
    char buf[32];
    DWORD n = 0;
    ASSERT_EQ(other.Read(buf, sizeof buf, &n), 0u) << c.client_closes;
    EXPECT_EQ(std::string(buf, n), "last words");
    EXPECT_EQ(other.Read(buf, sizeof buf, &n), ERROR_BROKEN_PIPE) << c.client_closes;
    EXPECT_EQ(other.Write("x", 1, &n), ERROR_NO_DATA) << c.client_closes;
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  }
  // A disconnected or waiting instance has no client at all.
  NamedPipe idle = Server("\\\\.\\pipe\\idle");
  DWORD n = 0;
  char buf[4];
  EXPECT_EQ(idle.Read(buf, sizeof buf, &n), ERROR_PIPE_LISTENING);
  idle.Disconnect();
  EXPECT_EQ(idle.Write("x", 1, &n), ERROR_PIPE_NOT_CONNECTED);
}

TEST_F(PipeTest, ReadWithinEndsOnTimeOutOnDataAndOnACloseElsewhere) {
  NamedPipe server = Server("\\\\.\\pipe\\within");
  NamedPipe client = Client("\\\\.\\pipe\\within");
  ASSERT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
  char buf[32];
  DWORD n = 7;
  // Nothing comes: the time-out, nothing taken.
  EXPECT_EQ(server.ReadWithin(buf, sizeof buf, &n, 20), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(n, 0u);
  // What came in time is read as Read reads it.
  WriteText(client, "late");
  ASSERT_EQ(server.ReadWithin(buf, sizeof buf, &n, kLong), 0u);
  EXPECT_EQ(std::string(buf, n), "late");
  // A Close on another thread ends a read that waits without a limit.
  std::thread closer([&] {
    char own[32];
    DWORD got = 0;
    // The server's word comes just before it waits.
    (void)client.Read(own, sizeof own, &got);
    server.Close();
  });
  WriteText(server, "waiting");
  EXPECT_NE(server.ReadWithin(buf, sizeof buf, &n, kInfinite), 0u);
  closer.join();
}

// A connection carries the time-out of its first timed read in its
// receives: every read still ends by its own time-out, on a message, on the
// peer's end and on a Close elsewhere.
TEST_F(PipeTest, ReadMessageWithinKeepsEachReadsTimeOutAndEndsWithThePeer) {
  using Clock = std::chrono::steady_clock;
  auto elapsed_ms = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  };
  struct Pair {
    NamedPipe server, client;
  };
  auto pair = [&](const std::string& name) {
    Pair p{Server(name), Client(name)};
    EXPECT_EQ(p.server.Connect(kLong), ERROR_PIPE_CONNECTED);
    EXPECT_EQ(p.client.SetReadMode(PIPE_READMODE_MESSAGE), 0u);
    return p;
  };
  char buf[8];
  DWORD n = 7;
  {
    Pair p = pair("\\\\.\\pipe\\carried");
    // Nothing comes: the time-out, nothing taken; the connection now
    // carries 100 ms.
    EXPECT_EQ(p.client.ReadMessageWithin(buf, sizeof buf, &n, 100), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(n, 0u);
    // Answers that are there, whole and longer than the room.
    WriteText(p.server, "ok");
    WriteText(p.server, "a longer answer");
    ASSERT_EQ(p.client.ReadMessageWithin(buf, sizeof buf, &n, 100), 0u);
    EXPECT_EQ(std::string(buf, n), "ok");
    ASSERT_EQ(p.client.ReadMessageWithin(buf, sizeof buf, &n, 100), ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buf, n), "a longer");
    ASSERT_EQ(p.client.ReadMessageWithin(buf, sizeof buf, &n, 100), 0u);
    EXPECT_EQ(std::string(buf, n), " answer");
    // A longer wait than the carried one is waited in full: the answer
    // comes after the carried time-out would have passed.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      WriteText(p.server, "late");
    });
    EXPECT_EQ(p.client.ReadMessageWithin(buf, sizeof buf, &n, kLong), 0u);
    EXPECT_EQ(std::string(buf, n), "late");
    late.join();
  }
  {
    // A server's end, whose receives never block, waits for what comes
    // after its first timed read as well.
    Pair p = pair("\\\\.\\pipe\\carried-server");
    WriteText(p.client, "first");
    ASSERT_EQ(p.server.ReadMessageWithin(buf, sizeof buf, &n, kLong), 0u);
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      WriteText(p.client, "later");
    });
    EXPECT_EQ(p.server.ReadMessageWithin(buf, sizeof buf, &n, kLong), 0u);
    EXPECT_EQ(std::string(buf, n), "later");
    late.join();
  }
  {
    Pair p = pair("\\\\.\\pipe\\carried-long");
    WriteText(p.server, "first");
    ASSERT_EQ(p.client.ReadMessageWithin(buf, sizeof buf, &n, kLong), 0u);  // carries kLong
    // A shorter wait ends by its own time-out, not the carried one.
    const auto since = Clock::now();
    EXPECT_EQ(p.client.ReadMessageWithin(buf, sizeof buf, &n, 20), ERROR_SEM_TIMEOUT);
    EXPECT_LT(elapsed_ms(since), kLong / 2);
    // A peer that goes while the reader waits in its receive ends the wait.
    std::thread going([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      p.server.Close();
    });
    const auto waiting = Clock::now();
    EXPECT_EQ(p.client.ReadMessageWithin(buf, sizeof buf, &n, kLong), ERROR_BROKEN_PIPE);
    EXPECT_LT(elapsed_ms(waiting), kLong / 2);
    going.join();
  }
  {
    Pair p = pair("\\\\.\\pipe\\carried-close");
    WriteText(p.server, "first");
    ASSERT_EQ(p.client.ReadMessageWithin(buf, sizeof buf, &n, kLong), 0u);
    // A Close on another thread ends a read waiting in its receive at
    // once, and the Close itself does not wait for the time-out.
    std::atomic<long long> close_ms{-1};
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto since = Clock::now();
      p.client.Close();
      close_ms = elapsed_ms(since);
    });
    const auto waiting = Clock::now();
    EXPECT_NE(p.client.ReadMessageWithin(buf, sizeof buf, &n, kLong), 0u);
    EXPECT_LT(elapsed_ms(waiting), kLong / 2);
    closer.join();
    EXPECT_LT(close_ms.load(), kLong / 2);
  }
}

TEST_F(PipeTest, DirectionAndAccessMustFit) {
  NamedPipe inbound = Server("\\\\.\\pipe\\in", 4, kDuplexMessage, PIPE_ACCESS_INBOUND);
  NamedPipe p;
  EXPECT_EQ(OpenNamedPipe("\\\\.\\pipe\\in", kReadWrite, 0, &p), ERROR_ACCESS_DENIED);
  ASSERT_EQ(OpenNamedPipe("\\\\.\\pipe\\in", kPipeAccessWrite, 0, &p), 0u);
  DWORD n = 0;
  char buf[4];
  EXPECT_EQ(p.Read(buf, sizeof buf, &n), ERROR_ACCESS_DENIED);
  EXPECT_EQ(inbound.Write("x", 1, &n), ERROR_ACCESS_DENIED);
}

TEST_F(PipeTest, TransactAndCallAgainstAnEchoServer) {
  const std::string name = "\\\\.\\pipe\\echo";
  NamedPipe server = Server(name, 1);
  std::jthread echo([&](std::stop_token stop) {
    for (int i = 0; i < 2 && !stop.stop_requested(); ++i) {
      DWORD rc = server.Connect(kLong, stop);
      if (rc != 0 && rc != ERROR_PIPE_CONNECTED) return;
      char buf[64];
      DWORD n = 0;
      if (server.Read(buf, sizeof buf, &n) == 0) {
        std::string reply = "re:" + std::string(buf, n);
        (void)server.Write(reply.data(), static_cast<DWORD>(reply.size()), &n);
      }
      (void)server.Flush();
      server.Disconnect();
    }
  });
  NamedPipe client = Client(name);
  char out[64];
  DWORD n = 0;
  EXPECT_EQ(client.Transact("ping", 4, out, sizeof out, &n), ERROR_BAD_PIPE);  // byte read mode
  ASSERT_EQ(client.SetReadMode(PIPE_READMODE_MESSAGE), 0u);
  ASSERT_EQ(client.Transact("ping", 4, out, sizeof out, &n), 0u);
  EXPECT_EQ(std::string(out, n), "re:ping");
  client.Close();
  // The reply is longer than the buffer: 234 with its start.
  EXPECT_EQ(CallNamedPipe(name, "pong", 4, out, 3, &n, kLong), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(out, n), "re:");
}

TEST_F(PipeTest, ConnectEndsOnTimeOutAndOnStop) {
  NamedPipe server = Server("\\\\.\\pipe\\lonely");
  EXPECT_EQ(server.Connect(10), ERROR_SEM_TIMEOUT);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return server.Connect(kInfinite, stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(waiting.get(), ERROR_OPERATION_ABORTED);
  // Still free after both: a client is taken at once.
  NamedPipe client = Client("\\\\.\\pipe\\lonely");
  EXPECT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
}

// --- overlapped operations ---

TEST_F(PipeTest, OverlappedReadEndsOnTimeOutOnDataAndOnStop) {
  const std::string name = "\\\\.\\pipe\\TAVO_EVENT_SERVER";
  NamedPipe server;
  ASSERT_EQ(CreateNamedPipe(name, PIPE_ACCESS_DUPLEX | PIPE_FILE_FLAG_OVERLAPPED, kDuplexMessage,
                            PIPE_UNLIMITED_INSTANCES, 1280, 1280, 1000, &server),
            0u);
  Event io = CreateEvent(true, false);
  Event stop = CreateEvent(true, false);
  PipeOverlapped ov;
  ov.event = &io;
  ASSERT_EQ(server.ConnectOverlapped(&ov), ERROR_IO_PENDING);
  NamedPipe client = Client(name);
  DWORD n = 0;
  ASSERT_EQ(server.WaitOverlapped(&ov, &n, kLong, &stop), 0u);  // the client came

  char buf[64];
  ASSERT_EQ(server.ReadOverlapped(buf, sizeof buf, &n, &ov), ERROR_IO_PENDING);
  EXPECT_EQ(server.GetOverlappedResult(&ov, &n, false), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(server.WaitOverlapped(&ov, &n, 20, &stop), ERROR_SEM_TIMEOUT);
  WriteText(client, "event record");  // completes the read still pending
  ASSERT_EQ(server.WaitOverlapped(&ov, &n, kLong, &stop), 0u);
  EXPECT_EQ(std::string(buf, n), "event record");
  EXPECT_EQ(ov.status, 0u);
  EXPECT_EQ(ov.bytes, n);

  // The stop event ends a read nobody answers; later data is not lost.
  ASSERT_EQ(server.ReadOverlapped(buf, sizeof buf, &n, &ov), ERROR_IO_PENDING);
  std::jthread stopper([&] { stop.Set(); });
  EXPECT_EQ(server.WaitOverlapped(&ov, &n, kLong, &stop), ERROR_OPERATION_ABORTED);
  stopper.join();
  stop.Reset();
  WriteText(client, "after the stop");
  ASSERT_EQ(server.ReadOverlapped(buf, 5, &n, &ov), ERROR_MORE_DATA);  // there at once
  EXPECT_TRUE(io.IsSet());
  EXPECT_EQ(server.GetOverlappedResult(&ov, &n, true), ERROR_MORE_DATA);
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(server.Read(buf + 5, sizeof buf - 5, &n), 0u);
  EXPECT_EQ(std::string(buf, 5 + n), "after the stop");
}

TEST_F(PipeTest, OverlappedWriteWaitsForTheReaderAndPlainHandlesCompleteAtOnce) {
  const std::string name = "\\\\.\\pipe\\tavoCLN";
  NamedPipe server = Server(name);  // not overlapped: its overlapped calls are synchronous
  NamedPipe client = Client(name, PIPE_FILE_FLAG_OVERLAPPED);
  ASSERT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
  Event io = CreateEvent(true, false);
  PipeOverlapped ov;
  ov.event = &io;

  // Fill the pipe until a write has to wait for the reader.
  std::vector<char> record(32012, 'r');
  int sent = 0;
  DWORD n = 0;
  DWORD rc = 0;
  while (sent < 1000) {
    record[0] = static_cast<char>(sent);
    rc = client.WriteOverlapped(record.data(), static_cast<DWORD>(record.size()), &n, &ov);
    if (rc != 0) break;
    ++sent;
  }
  ASSERT_EQ(rc, ERROR_IO_PENDING);
  EXPECT_FALSE(io.IsSet());
  std::vector<char> in(record.size());
  for (int i = 0; i <= sent; ++i) {
    ASSERT_EQ(server.ReadOverlapped(in.data(), static_cast<DWORD>(in.size()), &n, nullptr), 0u);
    ASSERT_EQ(n, record.size());
    EXPECT_EQ(in[0], static_cast<char>(i));
  }
  ASSERT_EQ(client.GetOverlappedResult(&ov, &n, true), 0u);
  EXPECT_EQ(n, record.size());
  EXPECT_TRUE(io.IsSet());

  PipeOverlapped plain;
  Event plain_io = CreateEvent(true, false);
  plain.event = &plain_io;
  WriteText(client, "x");
  EXPECT_EQ(server.ReadOverlapped(in.data(), 10, &n, &plain), 0u);
  EXPECT_TRUE(plain_io.IsSet());
  EXPECT_EQ(server.GetOverlappedResult(&plain, &n, false), 0u);
  EXPECT_EQ(n, 1u);
}

TEST_F(PipeTest, ConnectEndsOnAStopEvent) {
  NamedPipe server = Server("\\\\.\\pipe\\TavoJobStatusP");
  Event stop = CreateEvent(true, false);
  EXPECT_EQ(server.Connect(10, &stop), ERROR_SEM_TIMEOUT);
  std::jthread stopper([&] { stop.Set(); });
  EXPECT_EQ(server.Connect(kInfinite, &stop), ERROR_OPERATION_ABORTED);
  stopper.join();
  stop.Reset();
  auto connect = std::async(std::launch::async, [&] { return server.Connect(kLong, &stop); });
  NamedPipe client = Client("\\\\.\\pipe\\TavoJobStatusP");
  DWORD rc = connect.get();
  EXPECT_TRUE(rc == 0 || rc == ERROR_PIPE_CONNECTED) << rc;
}

// --- who the client is ---

bool FindUser(const char* name, uid_t* uid, gid_t* gid) {
  passwd* pw = ::getpwnam(name);
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

// Starts `body` in a child that has become `uid`; the child's pipes are
// never closed, so that it touches no lock the parent's threads may hold.
template <typename F>
pid_t StartAs(uid_t uid, gid_t gid, F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// A look at a kept connection tells an idle open one (nothing waiting)
// from one with something unread and from one whose peer went away, for
// both pipe types; what it reports waiting is what is there.
TEST_F(PipeTest, PeekTellsAnIdleConnectionFromAnUnreadOrClosedOne) {
  struct Case {
    const char* what;
    DWORD mode;
    const char* unread;  // left by the server before the look, or null
    bool closed;         // the server end closed before the look
    DWORD result;
    DWORD available;
  };
  static const Case kCases[] = {
      {"message, idle", kDuplexMessage, nullptr, false, 0, 0},
      {"message, unread", kDuplexMessage, "stray", false, 0, 5},
      {"message, closed", kDuplexMessage, nullptr, true, ERROR_BROKEN_PIPE, 0},
      {"message, unread then closed", kDuplexMessage, "stray", true, 0, 5},
      {"byte, idle", PIPE_TYPE_BYTE, nullptr, false, 0, 0},
      {"byte, unread", PIPE_TYPE_BYTE, "stray", false, 0, 5},
      {"byte, closed", PIPE_TYPE_BYTE, nullptr, true, ERROR_BROKEN_PIPE, 0},
  };
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string name = "\\\\.\\pipe\\peek" + std::to_string(i++);
    NamedPipe server = Server(name, 1, c.mode);
    NamedPipe client = Client(name);
    ASSERT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
    if (c.unread) WriteText(server, c.unread);
    if (c.closed) server.Close();
    DWORD read = 7, avail = 7, left = 7;
    EXPECT_EQ(client.Peek(nullptr, 0, &read, &avail, &left), c.result);
    EXPECT_EQ(avail, c.available);
    EXPECT_EQ(read, 0u);
  }
}

TEST_F(PipeTest, ServerSeesTheLocalClientsUserAndNobodyMayPoseAsAnother) {
  uid_t uid;
  gid_t gid;
  TV_REQUIRE(::geteuid() == 0) << "needs root to become another user";
  TV_REQUIRE(FindUser("tavouser", &uid, &gid)) << "user tavouser missing";
  ::chmod(tmp().c_str(), 0755);  // the child must reach the pipe folder
  const std::string name = "\\\\.\\pipe\\tavoCLN";
  NamedPipe server = Server(name);

  pid_t child = StartAs(uid, gid, [&] {
    auto* p = new NamedPipe();
    if (OpenNamedPipe(name, kReadWrite, 0, p) != 0) return 1;
    DWORD n = 0;
    if (p->Write("hi", 2, &n) != 0) return 2;
    char buf[8];
    if (p->Read(buf, sizeof buf, &n) != 0) return 3;  // holds on until the server looked
    auto* fake = new NamedPipe();
    PipeClientInfo root_user;
    root_user.user = "root";
    if (OpenNamedPipeFor(name, kReadWrite, 0, root_user, fake) != ERROR_ACCESS_DENIED) return 4;
    return 0;
  });
  ASSERT_EQ(server.Connect(kLong), 0u);
  char buf[8];
  DWORD n = 0;
  ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);
  PipeClientInfo who;
  ASSERT_EQ(server.GetClient(&who), 0u);
  EXPECT_EQ(who.user, "tavouser");
  EXPECT_EQ(who.uid, uid);
  EXPECT_EQ(who.pid, child);
  EXPECT_EQ(who.host, "");
  DWORD pid = 0;
  ASSERT_EQ(server.ClientProcessId(&pid), 0u);
  EXPECT_EQ(static_cast<pid_t>(pid), child);
  (void)server.Write("ok", 2, &n);
  EXPECT_EQ(ExitCode(child), 0);
}

// --- names of the service's own traffic ---

// A single-instance name whose clients must speak first: a client that
// opens and stays silent takes no instance, the clients that send are
// served in turn, and the silent one is dropped after the limit.
TEST_F(PipeTest, SilentClientNeverHoldsTheOnlyInstanceAndIsDropped) {
  const std::string name = "\\\\.\\pipe\\TavoJobStatusP";
  PipeServerRules rules;
  rules.first_message_ms = 300;
  NamedPipe server;
  ASSERT_EQ(CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, 1, 512, 512, 0, &server, rules), 0u);
  NamedPipe silent = Client(name);
  ASSERT_TRUE(silent.valid());
  for (const char* text : {"first", "second"}) {
    NamedPipe talker = Client(name);  // never "busy" behind the silent one
    ASSERT_TRUE(talker.valid()) << text;
    WriteText(talker, text);
    DWORD rc = server.Connect(kLong);
    ASSERT_TRUE(rc == 0 || rc == ERROR_PIPE_CONNECTED) << rc;
    char buf[16] = {};
    DWORD n = 0;
    ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);
    EXPECT_EQ(std::string(buf, n), text);
    ASSERT_EQ(server.Disconnect(), 0u);
  }
  // The silent client finds its connection closed.
  char buf[8];
  DWORD n = 0;
  DWORD rc = silent.Read(buf, sizeof buf, &n);
  EXPECT_TRUE(rc == ERROR_BROKEN_PIPE || rc == ERROR_PIPE_NOT_CONNECTED) << rc;
}

// A name whose rules admit the service account only: a plain user is
// refused when opening and takes no instance; the service's client is
// served on the same instance.
TEST_F(PipeTest, NameOfTheServiceRefusesOtherUsersAtOnce) {
  uid_t uid;
  gid_t gid;
  TV_REQUIRE(::geteuid() == 0) << "needs root to become another user";
  TV_REQUIRE(FindUser("tavouser", &uid, &gid)) << "user tavouser missing";
  ::chmod(tmp().c_str(), 0755);
  const std::string name = "\\\\.\\pipe\\TVCTL_CONTROL_PIPE";
  PipeServerRules rules;
  rules.may_connect = [](const PipeClientInfo& who) { return who.uid == 0; };
  rules.first_message_ms = kLong;
  NamedPipe server;
  ASSERT_EQ(CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, 1, 512, 512, 0, &server, rules), 0u);
  pid_t child = StartAs(uid, gid, [&] {
    auto* p = new NamedPipe();
    return static_cast<int>(OpenNamedPipe(name, kReadWrite, 0, p) == ERROR_ACCESS_DENIED ? 0 : 1);
  });
  EXPECT_EQ(ExitCode(child), 0);
  NamedPipe client = Client(name);
  WriteText(client, "kill");
  DWORD rc = server.Connect(kLong);
  EXPECT_TRUE(rc == 0 || rc == ERROR_PIPE_CONNECTED) << rc;
  PipeClientInfo who;
  ASSERT_EQ(server.GetClient(&who), 0u);
  EXPECT_EQ(who.uid, 0u);
}

// A plain user who opens silent clients by the dozen holds only a few of
// them; the service account's client is still taken and served.
TEST_F(PipeTest, SilentClientsOfAUserCannotCrowdOutTheService) {
  uid_t uid;
  gid_t gid;
  TV_REQUIRE(::geteuid() == 0) << "needs root to become another user";
  TV_REQUIRE(FindUser("tavouser", &uid, &gid)) << "user tavouser missing";
  ::chmod(tmp().c_str(), 0755);
  const std::string name = "\\\\.\\pipe\\TavoJobStatusP";
  PipeServerRules rules;
  rules.first_message_ms = kLong;
  NamedPipe server;
  ASSERT_EQ(CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, 1, 512, 512, 0, &server, rules), 0u);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = StartAs(uid, gid, [&] {
    ::close(ready[0]);
    char held = 0;
    for (int i = 0; i < 100; ++i) {
      auto* p = new NamedPipe();
      if (OpenNamedPipe(name, kReadWrite, 0, p) == 0) ++held;
    }
    if (::write(ready[1], &held, 1) != 1) return 2;
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 4);
  NamedPipe client = Client(name);
  WriteText(client, "notice");
  DWORD rc = server.Connect(kLong);
  EXPECT_TRUE(rc == 0 || rc == ERROR_PIPE_CONNECTED) << rc;
  char buf[16] = {};
  DWORD n = 0;
  ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "notice");
  ::kill(child, SIGKILL);
  ExitCode(child);
}

// Only the service makes names: a plain user cannot serve one in the pipe
// folder; a folder a plain user was given back is taken back by the
// service; and a client of the service refuses a name a plain user serves.
TEST_F(PipeTest, PlainUserCannotServeTheServicesNames) {
  uid_t uid;
  gid_t gid;
  TV_REQUIRE(::geteuid() == 0) << "needs root to become another user";
  TV_REQUIRE(FindUser("tavouser", &uid, &gid)) << "user tavouser missing";
  ::chmod(tmp().c_str(), 0755);
  const std::string name = "\\\\.\\pipe\\TavoJobStatusP";
  const std::string folder = root() + "/run/pipe";
  { NamedPipe made = Server("\\\\.\\pipe\\other"); }  // the folder, made by the service
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  pid_t child = StartAs(uid, gid, [&] {
    auto* p = new NamedPipe();
    return CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, 1, 512, 512, 0, p) != 0 ? 0 : 1;
  });
  EXPECT_EQ(ExitCode(child), 0) << "a plain user served the status pipe";

  // A folder open to the user (as a careless set-up leaves it): the user's
  // server is there, and a client of the service does not take it.
  ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  child = StartAs(uid, gid, [&] {
    ::close(ready[0]);
    auto* p = new NamedPipe();
    if (CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, PIPE_UNLIMITED_INSTANCES, 512, 512, 0, p) != 0 ||
        CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, PIPE_UNLIMITED_INSTANCES, 512, 512, 0,
                        new NamedPipe()) != 0) {
      return 1;
    }
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) return 2;
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  NamedPipe client;
  EXPECT_EQ(OpenNamedPipe(name, kReadWrite, PIPE_FLAG_SERVICE_SERVER, &client), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenNamedPipe(name, kReadWrite, 0, &client), 0u);  // an ordinary client reaches it
  client.Close();
  // The service's next name takes the folder back.
  { NamedPipe made = Server("\\\\.\\pipe\\other"); }
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // And its own server of the name replaces the user's.
  NamedPipe mine = Server(name, 1);
  EXPECT_EQ(OpenNamedPipe(name, kReadWrite, PIPE_FLAG_SERVICE_SERVER, &client), 0u);
  ::kill(child, SIGKILL);
  ExitCode(child);
}

TEST_F(PipeTest, RootActsForARemoteUser) {
  TV_REQUIRE(::geteuid() == 0) << "only root may act for others";
  const std::string name = "\\\\.\\pipe\\tavoSRV";
  NamedPipe server = Server(name);
  PipeClientInfo remote;
  remote.user = "alice";
  remote.host = "RUNNER2";
  NamedPipe client;
  ASSERT_EQ(OpenNamedPipeFor(name, kReadWrite, 0, remote, &client), 0u);
  ASSERT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
  PipeClientInfo who;
  ASSERT_EQ(server.GetClient(&who), 0u);
  EXPECT_EQ(who.user, "alice");
  EXPECT_EQ(who.host, "RUNNER2");
  EXPECT_EQ(who.pid, 0);
  std::string user;
  ASSERT_EQ(server.ClientUserName(&user), 0u);
  EXPECT_EQ(user, "alice");

  // A pipe that turns remote clients away refuses the same open.
  NamedPipe local_only;
  ASSERT_EQ(CreateNamedPipe("\\\\.\\pipe\\local", PIPE_ACCESS_DUPLEX, kDuplexMessage | PIPE_REJECT_REMOTE_CLIENTS, 1,
                            512, 512, 0, &local_only),
            0u);
  EXPECT_EQ(OpenNamedPipeFor("\\\\.\\pipe\\local", kReadWrite, 0, remote, &client), ERROR_ACCESS_DENIED);
}

// --- other machines ---

// A transport whose "other machine" is a local server of the same name.
class LoopTransport : public RemoteTransport {
 public:
  DWORD OpenPipe(const std::string& host, const std::string& name, DWORD access, RemotePipeEnd* out) override {
    hosts.push_back(host);
    NamedPipe far;
    PipeClientInfo who;
    who.user = "bob";
    who.host = "CALLER";
    DWORD rc = OpenNamedPipeFor("\\\\.\\pipe\\" + name, access, 0, who, &far);
    if (rc != 0) return rc;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 8;
    // A one-message pump in each direction is all the test needs.
    pumps.emplace_back([sv1 = sv[1], far = std::move(far)]() mutable {
      char buf[256];
      ssize_t n = ::recv(sv1, buf, sizeof buf, 0);
      DWORD w = 0;
      (void)far.Write(buf, static_cast<DWORD>(n), &w);
      DWORD r = 0;
      (void)far.SetReadMode(PIPE_READMODE_MESSAGE);
      if (far.Read(buf, sizeof buf, &r) == 0) ::send(sv1, buf, r, 0);
      ::close(sv1);
    });
    out->fd = sv[0];
    out->message_type = true;
    return 0;
  }
  DWORD WaitPipe(const std::string&, const std::string&, DWORD) override { return 0; }
  DWORD WriteMailslot(const std::string&, const std::string&, const void*, DWORD) override { return 0; }
  std::vector<std::string> hosts;
  std::vector<std::jthread> pumps;
};

TEST_F(PipeTest, OtherMachinesGoThroughTheRegisteredTransport) {
  NamedPipe p;
  EXPECT_EQ(OpenNamedPipe("\\\\RUNNER9\\pipe\\tavoSRV", kReadWrite, 0, &p), ERROR_BAD_NETPATH);
  EXPECT_EQ(WaitNamedPipe("\\\\RUNNER9\\pipe\\tavoSRV", 0), ERROR_BAD_NETPATH);
  TV_REQUIRE(::geteuid() == 0) << "the loop transport acts for a remote user";

  NamedPipe server = Server("\\\\.\\pipe\\tavoSRV");
  auto transport = std::make_shared<LoopTransport>();
  SetRemoteTransport(transport);
  ASSERT_EQ(OpenNamedPipe("\\\\RUNNER9\\pipe\\tavoSRV", kReadWrite, 0, &p), 0u);
  ASSERT_EQ(p.SetReadMode(PIPE_READMODE_MESSAGE), 0u);
  ASSERT_EQ(server.Connect(kLong), ERROR_PIPE_CONNECTED);
  DWORD n = 0;
  ASSERT_EQ(p.Write("request", 7, &n), 0u);
  char buf[64];
  ASSERT_EQ(server.Read(buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "request");
  std::string user;
  (void)server.ClientUserName(&user);
  EXPECT_EQ(user, "bob");
  ASSERT_EQ(server.Write("a reply of some length", 22, &n), 0u);
  ASSERT_EQ(p.Read(buf, 7, &n), ERROR_MORE_DATA);  // message rules hold on the far end too
  ASSERT_EQ(p.Read(buf + 7, sizeof buf - 7, &n), 0u);
  EXPECT_EQ(std::string(buf, 22), "a reply of some length");
  SetRemoteTransport(nullptr);
  ASSERT_EQ(transport->hosts.size(), 1u);
  EXPECT_EQ(transport->hosts[0], "RUNNER9");
}

// A listener that waits in Connect on the next instance while workers answer,
// disconnect and destroy the instances already connected, with clients
// arriving all the while. Run on its own thread so that a hang fails the
// test instead of stalling it.
TEST_F(PipeTest, InstancesDestroyedWhileTheNextWaitsInConnectKeepServing) {
  const std::string name = "\\\\.\\pipe\\tavoChurn";
  constexpr int kClients = 4;
  constexpr int kRounds = 150;
  auto finished = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = finished->get_future();
  std::thread([name, finished] {
    std::string fault;
    NamedPipe first;
    if (CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &first) !=
        0) {
      finished->set_value("first instance not made");
      return;
    }
    std::stop_source stop;
    std::vector<std::jthread> workers;
    std::mutex workers_mu;
    std::jthread listener([&, pipe = std::move(first)]() mutable {
      for (;;) {
        DWORD rc = pipe.Connect(kInfinite, stop.get_token());
        if (rc != ERROR_SUCCESS && rc != ERROR_PIPE_CONNECTED) return;
        NamedPipe next;
        if (CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &next) !=
            0) {
          return;
        }
        std::lock_guard<std::mutex> hold(workers_mu);
        workers.emplace_back([p = std::move(pipe)]() mutable {
          char buf[64];
          DWORD n = 0;
          if (p.Read(buf, sizeof buf, &n) == 0) {
            DWORD w = 0;
            (void)p.Write(buf, n, &w);
          }
          (void)p.Flush();
          p.Disconnect();
          NamedPipe gone = std::move(p);  // destroyed here, on this thread
        });
        pipe = std::move(next);
      }
    });
    std::vector<std::thread> clients;
    std::mutex fault_mu;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int r = 0; r < kRounds; ++r) {
          NamedPipe client;
          // A free instance goes to whichever client asks first, so one
          // client may lose it to the others many times over while they run
          // their rounds: a busy name is waited for again until it serves
          // this client too. A name that stops serving fails the test
          // through the hang check below.
          DWORD rc = OpenNamedPipe(name, kReadWrite, 0, &client);
          while (rc == ERROR_PIPE_BUSY) {
            (void)WaitNamedPipe(name, kLong);
            rc = OpenNamedPipe(name, kReadWrite, 0, &client);
          }
          std::string text = std::to_string(c) + ":" + std::to_string(r);
          DWORD n = 0;
          char buf[64];
          bool ok = rc == 0 && client.SetReadMode(PIPE_READMODE_MESSAGE) == 0 &&
                    client.Write(text.data(), static_cast<DWORD>(text.size()), &n) == 0 &&
                    client.Read(buf, sizeof buf, &n) == 0 && std::string(buf, n) == text;
          if (!ok) {
            std::lock_guard<std::mutex> hold(fault_mu);
            if (fault.empty()) fault = "round " + text + " failed, open gave " + std::to_string(rc);
            return;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    stop.request_stop();
    listener.join();
    {
      std::lock_guard<std::mutex> hold(workers_mu);
      workers.clear();
    }
    finished->set_value(fault);
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the server hung";
  EXPECT_EQ(result.get(), "");
}

// A name whose last instance is being destroyed on another thread is free to
// serve again at once: its dying listener never makes the new one look taken.
TEST_F(PipeTest, ANameIsServedAgainWhileItsLastInstanceIsBeingDestroyed) {
  const std::string name = "\\\\.\\pipe\\tavoReborn";
  // Run on its own thread so that a hang fails the test instead of stalling it.
  auto finished = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = finished->get_future();
  std::thread([name, finished] {
    for (int round = 0; round < 300; ++round) {
      NamedPipe old;
      if (CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, PIPE_UNLIMITED_INSTANCES, 512, 512, 0, &old) != 0) {
        finished->set_value("old instance not made");
        return;
      }
      std::thread closer([&] { old.Close(); });
      NamedPipe fresh;
      DWORD rc =
          CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, kDuplexMessage, PIPE_UNLIMITED_INSTANCES, 512, 512, 0, &fresh);
      closer.join();
      if (rc != 0) {
        finished->set_value("round " + std::to_string(round) + ": create gave " + std::to_string(rc));
        return;
      }
      // The new instance answers.
      auto connect = std::async(std::launch::async, [&] { return fresh.Connect(kLong); });
      NamedPipe client;
      DWORD open = OpenNamedPipe(name, kReadWrite, 0, &client);
      DWORD got = connect.get();
      if (open != 0 || (got != 0 && got != ERROR_PIPE_CONNECTED)) {
        finished->set_value("round " + std::to_string(round) + ": open " + std::to_string(open) + ", connect " +
                            std::to_string(got));
        return;
      }
    }
    finished->set_value("");
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "creating the name hung";
  EXPECT_EQ(result.get(), "");
}

// The fork test below is not in the sanitizer builds: the address
// sanitizer's allocator lock is not taken across fork, so there a child of
// a process whose threads allocate may wait for ever at its first
// allocation, whatever the pipes do; the thread sanitizer does not follow
// threads started in a child of a process with threads (it ends the child,
// taking a new thread's id for one of the parent's).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// One round trip on a pipe of the calling process's own: an overlapped
// read the other end's write completes. 0 when it worked, else the step
// that failed.
int OverlappedRoundTrip(const std::string& name) {
  NamedPipe server;
  if (CreateNamedPipe(name, PIPE_ACCESS_DUPLEX | PIPE_FILE_FLAG_OVERLAPPED, kDuplexMessage, PIPE_UNLIMITED_INSTANCES,
                      512, 512, 0, &server) != 0) {
    return 2;
  }
  NamedPipe client;
  if (OpenNamedPipe(name, kReadWrite, 0, &client) != 0) return 3;
  if (server.Connect(kLong) != ERROR_PIPE_CONNECTED) return 4;
  Event io = CreateEvent(true, false);
  PipeOverlapped ov;
  ov.event = &io;
  char buf[32];
  DWORD n = 0;
  if (server.ReadOverlapped(buf, sizeof buf, &n, &ov) != ERROR_IO_PENDING) return 5;
  if (client.Write("ping", 4, &n) != 0) return 6;
  if (server.WaitOverlapped(&ov, &n, kLong, nullptr) != 0) return 7;
  if (std::string(buf, n) != "ping") return 8;
  return 0;
}

// A child made by fork of a process whose other threads keep using pipes
// (and may be making the process's overlapped watcher, or hold its lock,
// at the moment of the fork) has pipes of its own that work: its
// overlapped operations end and its first pipe call never waits for a
// thread it does not have.
TEST_F(PipeTest, AForkedChildOfABusyProcessHasWorkingPipes) {
  std::atomic<bool> stop{false};
  std::atomic<int> churn_failure{0};
  std::vector<std::thread> churn;
  churn.reserve(3);
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&stop, &churn_failure, t] {
      const std::string name = "\\\\.\\pipe\\tavoChurn" + std::to_string(t);
      while (!stop.load()) {
        if (int rc = OverlappedRoundTrip(name); rc != 0) churn_failure = rc;
      }
    });
  }
  std::string failures;
  for (int round = 0; round < 60 && failures.empty(); ++round) {
    const std::string name = "\\\\.\\pipe\\tavoForked" + std::to_string(round);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(OverlappedRoundTrip(name));
    // A child that hangs is killed after a bound only a hang reaches.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{fd, POLLIN, 0};
    bool ended = fd >= 0 && ::poll(&p, 1, static_cast<int>(kLong)) == 1;
    if (fd >= 0) ::close(fd);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ended) {
      failures = "round " + std::to_string(round) + ": the child hung";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failures = "round " + std::to_string(round) + ": the child failed at step " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(failures, "");
  EXPECT_EQ(churn_failure.load(), 0);
}
#endif

}  // namespace
}  // namespace platform
