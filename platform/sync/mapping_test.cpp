#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/sync/interlocked.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_test_util.h"
#include "tests/support/machine_root.h"

namespace platform {
namespace {

using synctest::Child;
using synctest::ExitCode;

class MappingTest : public tvtest::MachineRootTest {};

constexpr std::size_t kAreaSize = 1203;  // not a page multiple on purpose
constexpr int kRounds = 20000;

// Three processes (two of them with two threads) add to the counter at offset 0; the text at
// offset 4 written by the creator is seen by the others.
TEST_F(MappingTest, SharedMemoryOfExactSizeWithInterlockedCounters) {
  FileMapping map = CreateFileMapping(-1, PAGE_READWRITE, kAreaSize, "Global\\TAVO_EVENT_MAP");
  ASSERT_TRUE(map);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(map.size(), kAreaSize);
  MappedView view = MapViewOfFile(map, FILE_MAP_ALL_ACCESS);
  ASSERT_TRUE(view);
  EXPECT_EQ(view.size(), kAreaSize);
  auto* bytes = static_cast<char*>(view.data());
  for (std::size_t i = 0; i < kAreaSize; ++i) ASSERT_EQ(bytes[i], 0) << i;  // zero-filled
  auto* count = static_cast<volatile LONG*>(view.data());
  InterlockedExchange(count, -1);
  std::strcpy(bytes + 4, "JOBSRV01");
  std::strcpy(bytes + kAreaSize - 6, "tail!");

  auto add = [](volatile LONG* c) {
    for (int i = 0; i < kRounds; ++i) {
      InterlockedIncrement(c);
      InterlockedExchangeAdd(c, 2);
      InterlockedDecrement(c);
      InterlockedExchangeAdd(c, -1);
    }
  };
  std::vector<pid_t> kids;
  kids.reserve(2);
  for (int k = 0; k < 2; ++k) {
    kids.push_back(Child([&add] {
      FileMapping m = OpenFileMapping(FILE_MAP_WRITE, "TAVO_EVENT_MAP");
      if (!m || m.size() != kAreaSize) return 1;
      MappedView v = MapViewOfFile(m, FILE_MAP_WRITE);
      if (!v || v.size() != kAreaSize) return 2;
      auto* b = static_cast<char*>(v.data());
      if (std::strcmp(b + 4, "JOBSRV01") != 0 || std::strcmp(b + kAreaSize - 6, "tail!") != 0) return 3;
      auto* c = static_cast<volatile LONG*>(v.data());
      std::thread t([&] { add(c); });
      add(c);
      t.join();
      InterlockedIncrement(c);
      return 0;
    }));
  }
  add(count);
  for (pid_t k : kids) EXPECT_EQ(ExitCode(k), 0);
  // Each add() leaves one more per round; five ran, plus the children's last step.
  const LONG expected = -1 + 5 * kRounds + 2;
  EXPECT_EQ(*count, expected);
  EXPECT_EQ(InterlockedCompareExchange(count, 50, 1), expected);  // no swap
  EXPECT_EQ(InterlockedCompareExchange(count, 7, expected), expected);
  EXPECT_EQ(*count, 7);

  // Creating it again returns the existing one at its size.
  FileMapping again = CreateFileMapping(-1, PAGE_READWRITE, 64, "TAVO_EVENT_MAP");
  ASSERT_TRUE(again);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(again.size(), kAreaSize);

  // A view past the end, or at an unaligned offset, is refused.
  EXPECT_FALSE(MapViewOfFile(map, FILE_MAP_READ, 0, kAreaSize + 1));
  EXPECT_FALSE(MapViewOfFile(map, FILE_MAP_READ, 100));
}

TEST_F(MappingTest, FileBackedMappingSharedByName) {
  std::string path = tmp() + "/TVUSRU2G.DAT";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "head", 4), 4);
  // A larger size grows the file.
  FileMapping map = CreateFileMapping(fd, PAGE_READWRITE, 10000, "TVUSR_MAP_U2G");
  ASSERT_TRUE(map);
  EXPECT_EQ(map.size(), 10000u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 10000);
  {
    MappedView v = MapViewOfFile(map, FILE_MAP_WRITE);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::memcmp(v.data(), "head", 4), 0);
    std::memcpy(static_cast<char*>(v.data()) + 9990, "end", 3);
    EXPECT_TRUE(v.Flush());
  }
  pid_t pid = Child([] {
    FileMapping m = OpenFileMapping(FILE_MAP_READ, "TVUSR_MAP_U2G");
    if (!m) return 1;
    MappedView v = MapViewOfFile(m, FILE_MAP_READ, 8192);
    if (!v || v.size() != 10000 - 8192) return 2;
    if (std::memcmp(static_cast<char*>(v.data()) + 9990 - 8192, "end", 3) != 0) return 3;
    FileMapping w = OpenFileMapping(FILE_MAP_WRITE, "TVUSR_MAP_U2G");
    MappedView wv = MapViewOfFile(w, FILE_MAP_WRITE);
    if (!wv) return 4;
    std::memcpy(wv.data(), "HEAD", 4);
    return 0;
  });
  EXPECT_EQ(ExitCode(pid), 0);
  char buf[4] = {};
  ASSERT_EQ(::pread(fd, buf, 4, 0), 4);
  EXPECT_EQ(std::memcmp(buf, "HEAD", 4), 0);

  // Read-only mappings give read-only views; the copy view keeps its
  // writes to itself.
  FileMapping ro = CreateFileMapping(fd, PAGE_READONLY, 0);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro.size(), 10000u);
  EXPECT_FALSE(MapViewOfFile(ro, FILE_MAP_WRITE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  MappedView copy = MapViewOfFile(map, FILE_MAP_COPY);
  ASSERT_TRUE(copy);
  std::memcpy(copy.data(), "mine", 4);
  ASSERT_EQ(::pread(fd, buf, 4, 0), 4);
  EXPECT_EQ(std::memcmp(buf, "HEAD", 4), 0);
  ::close(fd);

  map.Close();
  EXPECT_FALSE(OpenFileMapping(FILE_MAP_READ, "TVUSR_MAP_U2G"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace platform
