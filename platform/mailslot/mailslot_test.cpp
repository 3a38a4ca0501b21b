/*
 * Exercises mailslots from both ends: a test creates a Mailslot, writes to it by name through the
 * fixture's helper or a MailslotWriter, then reads the message back to compare length, text and
 * sender. Most writes finish before the read starts, so they depend on the slot queueing messages
 * without a waiting reader. Names on another machine go through an installed RemoteTransport,
 * which one test replaces with a class that records what it is given. The last test needs root,
 * because it writes on behalf of a remote user and then again from a child under another uid.
 */
#include "platform/mailslot/mailslot.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/pipe/remote.h"
#include "platform/sync/sync.h"
#include "tests/support/machine_root.h"

namespace platform {
namespace {

constexpr DWORD kLong = 10000;

class MailslotTest : public tvtest::MachineRootTest {
 protected:
  // Opens a new writer for each message. A write that reports 0 but takes fewer bytes becomes
  // ERROR_WRITE_FAULT, so a caller that compares with 0 also checks that the whole message went
  // out.
  static DWORD Put(const std::string& name, const std::string& message) {
    MailslotWriter w;
    DWORD rc = OpenMailslot(name, &w);
    if (rc != 0) return rc;
    DWORD n = 0;
    rc = w.Write(message.data(), static_cast<DWORD>(message.size()), &n);
    if (rc == 0 && n != message.size()) return ERROR_WRITE_FAULT;
    return rc;
  }
};

TEST_F(MailslotTest, SizeLimitsOfWritersAndReaders) {
  struct Case {
    DWORD max_size;
    std::size_t length;
    DWORD write_result;
  };
  const Case kCases[] = {
      {1280, 1280, 0},                        // the relay's slot takes a full record
      {1280, 1281, ERROR_INVALID_PARAMETER},  // and nothing longer
      {1280, 0, 0},
      {0, 100000, 0},  // no limit
  };
  for (const Case& c : kCases) {
    Mailslot slot;
    // The slot lives for one pass of the loop, also when continue ends the pass, so the next pass
    // can create the same name without ERROR_ALREADY_EXISTS.
    ASSERT_EQ(CreateMailslot("\\\\.\\mailslot\\TAVO_EVENT_WORK", c.max_size, kLong, &slot), 0u);
    std::string message(c.length, 'm');
    EXPECT_EQ(Put("\\\\.\\mailslot\\TAVO_EVENT_WORK", message), c.write_result) << c.length;
    if (c.write_result != 0) {
      // A refused write must queue nothing. A queued empty message would have length 0, so only
      // MAILSLOT_NO_MESSAGE shows that the slot is empty.
      DWORD next = 0;
      (void)slot.GetInfo(nullptr, &next, nullptr, nullptr);
      EXPECT_EQ(next, MAILSLOT_NO_MESSAGE);
      continue;
    }
    // The spare byte gives the zero-length case a real buffer; that read must still succeed, with
    // n equal to 0.
    std::vector<char> buf(c.length + 1);
    DWORD n = 0;
    ASSERT_EQ(slot.Read(buf.data(), static_cast<DWORD>(buf.size()), &n), 0u) << c.length;
    EXPECT_EQ(n, c.length);
  }

  // A buffer shorter than the next message: 122, and the message stays.
  Mailslot slot;
  ASSERT_EQ(CreateMailslot("\\\\.\\mailslot\\TAVO_DROKA", 0, MAILSLOT_WAIT_FOREVER, &slot), 0u);
  ASSERT_EQ(Put("\\\\.\\mailslot\\TAVO_DROKA", std::string(500, 'x')), 0u);
  char small[384];
  DWORD n = 0;
  EXPECT_EQ(slot.Read(small, sizeof small, &n), ERROR_INSUFFICIENT_BUFFER);
  // The starting values all differ from the expected ones, so a field that GetInfo leaves alone
  // fails its check.
  DWORD max = 1, next = 0, count = 0, timeout = 0;
  ASSERT_EQ(slot.GetInfo(&max, &next, &count, &timeout), 0u);
  EXPECT_EQ(max, 0u);
  EXPECT_EQ(next, 500u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(timeout, MAILSLOT_WAIT_FOREVER);
  std::vector<char> big(1000);
  ASSERT_EQ(slot.Read(big.data(), 1000, &n), 0u);
  EXPECT_EQ(n, 500u);
}

TEST_F(MailslotTest, PiecesArriveAsSeparateMessagesInOrderWithoutAReader) {
  const std::string name = "\\\\.\\mailslot\\TAVO_EVENT_WORK";
  Mailslot slot;
  // With a read timeout of 0, a lost message makes the reads below fail at once instead of hanging
  // the test.
  ASSERT_EQ(CreateMailslot(name, 1280, 0, &slot), 0u);
  // More messages than a datagram socket queues: the writer never waits.
  const std::size_t pieces[] = {390, 390, 390, 54};
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_EQ(Put(name, std::string(pieces[i], static_cast<char>('a' + i))), 0u);
    }
  }
  DWORD count = 0, next = 0;
  ASSERT_EQ(slot.GetInfo(nullptr, &next, &count, nullptr), 0u);
  // 20 rounds of 4 pieces make 80 messages, and next is the length of the oldest one, the first
  // 390.
  EXPECT_EQ(count, 80u);
  EXPECT_EQ(next, 390u);
  char buf[1280];
  DWORD n = 0;
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_EQ(slot.Read(buf, sizeof buf, &n), 0u);
      ASSERT_EQ(n, pieces[i]);
      // Three of the four pieces have length 390, so only the first byte, 'a' to 'd', proves their
      // order.
      EXPECT_EQ(buf[0], static_cast<char>('a' + i));
    }
  }
  MailslotSender sender;
  ASSERT_EQ(Put(name, "who"), 0u);
  ASSERT_EQ(slot.SetReadTimeout(kLong), 0u);
  ASSERT_EQ(slot.Read(buf, sizeof buf, &n, nullptr, &sender), 0u);
  // Put wrote from this same process, so the sender has to carry the test's own pid and uid.
  EXPECT_EQ(sender.pid, ::getpid());
  EXPECT_EQ(sender.uid, ::getuid());
}

TEST_F(MailslotTest, ReadTimeOutsAndStop) {
  const std::string name = "\\\\.\\mailslot\\TavoJobStatusM";
  Mailslot slot;
  ASSERT_EQ(CreateMailslot(name, 1280, 0, &slot), 0u);
  char buf[1280];
  DWORD n = 0;
  EXPECT_EQ(slot.Read(buf, sizeof buf, &n), ERROR_SEM_TIMEOUT);  // 0: at once
  ASSERT_EQ(slot.SetReadTimeout(20), 0u);
  EXPECT_EQ(slot.Read(buf, sizeof buf, &n), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  ASSERT_EQ(slot.SetReadTimeout(MAILSLOT_WAIT_FOREVER), 0u);
  Event stop = CreateEvent(true, false);
  // The read has no time limit, so only the event can end it. The stopper may set it before or
  // after the wait begins, and both must give ERROR_OPERATION_ABORTED.
  std::jthread stopper([&] { stop.Set(); });
  EXPECT_EQ(slot.Read(buf, sizeof buf, &n, &stop), ERROR_OPERATION_ABORTED);
  stopper.join();
  // An event left set would abort the next read, which has to return the message instead.
  stop.Reset();
  // The reader fills buf and n on its own thread, so this thread may look at them only after
  // reader.get() has returned.
  auto reader = std::async(std::launch::async, [&] { return slot.Read(buf, sizeof buf, &n, &stop); });
  ASSERT_EQ(Put(name, "notice"), 0u);
  EXPECT_EQ(reader.get(), 0u);
  EXPECT_EQ(std::string(buf, n), "notice");
}

// Refuses pipe calls and accepts mailslot writes, keeping each as host|name|data so that a test
// can compare the whole routing result as one string.
class RecordingTransport : public RemoteTransport {
 public:
  DWORD OpenPipe(const std::string&, const std::string&, DWORD, RemotePipeEnd*) override { return ERROR_BAD_NETPATH; }
  DWORD WaitPipe(const std::string&, const std::string&, DWORD) override { return ERROR_BAD_NETPATH; }
  DWORD WriteMailslot(const std::string& host, const std::string& name, const void* data, DWORD size) override {
    sent.push_back(host + "|" + name + "|" + std::string(static_cast<const char*>(data), size));
    return 0;
  }
  std::vector<std::string> sent;
};

TEST_F(MailslotTest, NamesMachinesAndBroadcast) {
  MailslotWriter w;
  EXPECT_EQ(OpenMailslot("\\\\.\\mailslot\\absent", &w), ERROR_FILE_NOT_FOUND);
  // This test has set no transport yet, so a name on another machine already fails at open.
  EXPECT_EQ(OpenMailslot("\\\\RUNNER2\\mailslot\\TAVO_EVENT_WORK", &w), ERROR_BAD_NETPATH);
  const std::string bad[] = {"\\\\.\\mailslot\\..", "\\\\.\\mailslot\\a/b", "\\\\.\\pipe\\x", "\\\\.\\mailslot\\"};
  for (const std::string& name : bad) {
    Mailslot s;
    EXPECT_EQ(CreateMailslot(name, 0, 0, &s), ERROR_INVALID_NAME) << name;
    EXPECT_EQ(OpenMailslot(name, &w), ERROR_INVALID_NAME) << name;
  }
  Mailslot slot;
  ASSERT_EQ(CreateMailslot("\\\\.\\mailslot\\sub\\TAVO_DROKA", 384, kLong, &slot), 0u);
  Mailslot twice;
  // The folder part of a name is compared without case too, so this is the slot created above.
  EXPECT_EQ(CreateMailslot("\\\\.\\mailslot\\SUB\\tavo_droka", 384, kLong, &twice), ERROR_ALREADY_EXISTS);

  auto transport = std::make_shared<RecordingTransport>();
  SetRemoteTransport(transport);
  EXPECT_EQ(Put("\\\\RUNNER2\\mailslot\\sub\\TAVO_DROKA", "remote"), 0u);
  EXPECT_EQ(Put("\\\\*\\mailslot\\sub\\TAVO_DROKA", "everyone"), 0u);
  // Removed before the next ASSERT, because a failed ASSERT returns from the test and would leave
  // the transport set for later tests.
  SetRemoteTransport(nullptr);
  ASSERT_EQ(transport->sent.size(), 2u);
  // The transport gets the host and the name after "mailslot\" separately, with the case as the
  // caller wrote it.
  EXPECT_EQ(transport->sent[0], "RUNNER2|sub\\TAVO_DROKA|remote");
  EXPECT_EQ(transport->sent[1], "*|sub\\TAVO_DROKA|everyone");
  char buf[384];
  DWORD n = 0;
  ASSERT_EQ(slot.Read(buf, sizeof buf, &n), 0u);  // the broadcast reached this machine too
  EXPECT_EQ(std::string(buf, n), "everyone");
  // With the transport gone, this write succeeds only if localhost counts as this machine.
  EXPECT_EQ(Put("\\\\localhost\\mailslot\\sub\\tavo_droka", "own name"), 0u);
  ASSERT_EQ(slot.Read(buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "own name");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Writes message to name as uid 65534 in a child; the child's write result.
int WriteAsNobody(const std::string& name, const std::string& message) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first, since the process may no longer change it once it has given
    // up uid 0. Exit code 100 marks a failure here, 101 a failed open or write.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    MailslotWriter w;
    DWORD n = 0;
    DWORD rc = OpenMailslot(name, &w);
    if (rc == 0) rc = w.Write(message.data(), static_cast<DWORD>(message.size()), &n);
    ::_exit(rc == 0 ? 0 : 101);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which no caller can mistake for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(MailslotTest, OnlyTheServiceAccountNamesAnotherMachinesSender) {
  ASSERT_EQ(::geteuid(), 0u) << "the writer for another machine is the service account";
  const std::string name = "\\\\.\\mailslot\\TAVO_EVENT_WORK";
  Mailslot slot;
  ASSERT_EQ(CreateMailslot(name, 16, kLong, &slot), 0u);
  MailslotWriter w;
  ASSERT_EQ(OpenMailslot(name, &w), 0u);
  char buf[256];
  DWORD n = 0;

  // hostd's write for an authenticated remote user: the reader sees that
  // user and machine, and the message without anything before it. The
  // slot's limit is the message's, not the envelope's.
  const std::string sixteen(16, 'm');
  DWORD written = 0;
  ASSERT_EQ(w.WriteFor(sixteen.data(), 16, "alice", "10.1.2.3", &written), 0u);
  EXPECT_EQ(written, 16u);
  MailslotSender from;
  ASSERT_EQ(slot.Read(buf, sizeof buf, &n, nullptr, &from), 0u);
  EXPECT_EQ(std::string(buf, n), sixteen);
  EXPECT_TRUE(from.forwarded());
  EXPECT_EQ(from.user, "alice");
  EXPECT_EQ(from.host, "10.1.2.3");
  // One byte over the slot's limit of 16; buf holds 256 bytes, so the source is long enough.
  EXPECT_EQ(w.WriteFor(buf, 17, "alice", "10.1.2.3", &written), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(w.WriteFor("x", 1, "", "10.1.2.3", &written), ERROR_INVALID_PARAMETER);
  // The explicit length 5 keeps the NUL inside the name; built from the plain literal, the string
  // would end at "al".
  EXPECT_EQ(w.WriteFor("x", 1, std::string("al\0ce", 5), "", &written), ERROR_INVALID_PARAMETER);

  // A plain writer's message that looks like one is its own message.
  const std::string open_name = "\\\\.\\mailslot\\OPENSLOT";
  Mailslot any;
  ASSERT_EQ(CreateMailslot(open_name, 0, kLong, &any), 0u);
  const unsigned char forged[] = {0x7F, 'T', 'V', 'F', 'W', 'D', '1', 0, 4, 0, 'r', 'o', 'o', 't', 0, 0, 'x'};
  const std::string forged_text(reinterpret_cast<const char*>(forged), sizeof forged);
  // The child gives up root before it opens the slot, so other accounts need read and search
  // permission on this directory.
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
  ASSERT_EQ(WriteAsNobody(open_name, forged_text), 0);
  // Clears the alice values of the earlier read, so the checks below see only what this read
  // filled in.
  from = MailslotSender{};
  ASSERT_EQ(any.Read(buf, sizeof buf, &n, nullptr, &from), 0u);
  EXPECT_EQ(std::string(buf, n), forged_text);
  EXPECT_FALSE(from.forwarded());
  EXPECT_EQ(from.uid, 65534u);
}

}  // namespace
}  // namespace platform
