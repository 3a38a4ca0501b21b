#include "platform/storage/storage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace platform {
namespace {

constexpr DWORD kMode = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_NONE;

std::string ReadStream(Storage& st, const std::string& name) {
  std::unique_ptr<Stream> s;
  if (st.OpenStream(name, STGM_READ | STGM_SHARE_EXCLUSIVE, &s) != S_OK) return "<absent>";
  std::string out(s->Size(), '\0');
  std::size_t got = 0;
  EXPECT_EQ(s->Read(out.data(), out.size(), &got), S_OK);
  out.resize(got);
  return out;
}

void WriteStream(Storage& st, const std::string& name, const std::string& text) {
  std::unique_ptr<Stream> s;
  DWORD rc = st.OpenStream(name, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &s);
  if (rc == STG_E_FILENOTFOUND) rc = st.CreateStream(name, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &s);
  ASSERT_EQ(rc, S_OK);
  std::size_t w = 0;
  ASSERT_EQ(s->Write(text.data(), text.size(), &w), S_OK);
  ASSERT_EQ(w, text.size());
}

class StorageTest : public ::testing::Test {
 protected:
  tvtest::TempDir dir_;
  std::string path_ = dir_.path() + "/TEST.DAT";
};

TEST_F(StorageTest, CommitRevertAndSecondOpener) {
  std::unique_ptr<Storage> a;
  EXPECT_EQ(Storage::Open(path_, kMode, &a), STG_E_FILENOTFOUND);
  ASSERT_EQ(Storage::Create(path_, kMode, &a), S_OK);
  WriteStream(*a, "map", "one");
  ASSERT_EQ(a->Commit(), S_OK);
  WriteStream(*a, "00001", "uncommitted");

  // A second opener reads the last commit, not the first opener's changes.
  std::unique_ptr<Storage> b;
  ASSERT_EQ(Storage::Open(path_, STGM_TRANSACTED | STGM_READ | STGM_SHARE_DENY_NONE, &b), S_OK);
  EXPECT_EQ(ReadStream(*b, "map"), "one");
  EXPECT_EQ(ReadStream(*b, "00001"), "<absent>");
  EXPECT_EQ(ReadStream(*a, "00001"), "uncommitted");

  ASSERT_EQ(a->Revert(), S_OK);
  EXPECT_EQ(ReadStream(*a, "00001"), "<absent>");
  EXPECT_EQ(ReadStream(*a, "MAP"), "one");  // names compare without case

  // A read-only opener cannot commit or write.
  EXPECT_EQ(b->Commit(), STG_E_ACCESSDENIED);
  std::unique_ptr<Stream> s;
  EXPECT_EQ(b->CreateStream("x", STGM_READWRITE | STGM_CREATE, &s), STG_E_ACCESSDENIED);
}

TEST_F(StorageTest, StreamOpenTwiceIsAccessDeniedUntilReleased) {
  std::unique_ptr<Storage> a;
  ASSERT_EQ(Storage::Create(path_, kMode, &a), S_OK);
  std::unique_ptr<Stream> s1, s2;
  ASSERT_EQ(a->CreateStream("00012", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &s1), S_OK);
  EXPECT_EQ(a->OpenStream("00012", STGM_READ | STGM_SHARE_EXCLUSIVE, &s2), STG_E_ACCESSDENIED);
  EXPECT_EQ(a->DestroyElement("00012"), STG_E_ACCESSDENIED);
  s1.reset();
  EXPECT_EQ(a->OpenStream("00012", STGM_READ | STGM_SHARE_EXCLUSIVE, &s2), S_OK);
  s2.reset();
  EXPECT_EQ(a->DestroyElement("00012"), S_OK);
  EXPECT_EQ(a->DestroyElement("00012"), STG_E_FILENOTFOUND);
  EXPECT_EQ(a->CreateStream(std::string(32, 'n'), STGM_READWRITE, &s1), STG_E_INVALIDNAME);
}

TEST_F(StorageTest, CommitOverAnotherOpenersCommitIsNotCurrent) {
  std::unique_ptr<Storage> a, b;
  ASSERT_EQ(Storage::Create(path_, kMode, &a), S_OK);
  ASSERT_EQ(Storage::Open(path_, kMode, &b), S_OK);
  WriteStream(*a, "map", "from a");
  ASSERT_EQ(a->Commit(), S_OK);
  WriteStream(*b, "map", "from b");
  EXPECT_EQ(b->Commit(), STG_E_NOTCURRENT);
  std::unique_ptr<Storage> c;
  ASSERT_EQ(Storage::Open(path_, kMode, &c), S_OK);
  EXPECT_EQ(ReadStream(*c, "map"), "from a");
  // The committer itself commits again without trouble.
  WriteStream(*a, "map", "again");
  EXPECT_EQ(a->Commit(), S_OK);
}

TEST_F(StorageTest, DamagedFilesAreRefusedWithTheirCodes) {
  struct Case {
    const char* what;
    std::string content;
    DWORD code;
  };
  std::string header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  const Case kCases[] = {
      {"empty file", "", STG_E_FILEALREADYEXISTS},
      {"text file", "hello, world\n", STG_E_FILEALREADYEXISTS},
      {"signature only", header, STG_E_INVALIDHEADER},
      {"signature and garbage", header + std::string(600, '\x7f'), STG_E_INVALIDHEADER},
  };
  for (const auto& c : kCases) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    std::unique_ptr<Storage> st;
    EXPECT_EQ(Storage::Open(path_, kMode, &st), c.code) << c.what;
  }
  // A truncated real file is refused too.
  {
    std::unique_ptr<Storage> st;
    ASSERT_EQ(Storage::Create(path_, kMode | STGM_CREATE, &st), S_OK);
    WriteStream(*st, "00001", std::string(10000, 'a'));
    ASSERT_EQ(st->Commit(), S_OK);
  }
  ASSERT_EQ(::truncate(path_.c_str(), 1536), 0);
  std::unique_ptr<Storage> st;
  EXPECT_NE(Storage::Open(path_, kMode, &st), S_OK);
}

// The files open in an independent reader of the format.
TEST_F(StorageTest, IndependentReaderSeesTheCommittedStreams) {
  {
    std::unique_ptr<Storage> st;
    ASSERT_EQ(Storage::Create(path_, kMode, &st), S_OK);
    WriteStream(*st, "map", std::string("\x02\x00", 2));
    WriteStream(*st, "00001", "small");
    WriteStream(*st, "00002", std::string(5000, 'b'));  // beyond the mini-stream
    WriteStream(*st, "00003", "");
    ASSERT_EQ(st->Commit(), S_OK);
    WriteStream(*st, "00004", "not committed");
  }
  std::string script = dir_.path() + "/read.py";
  std::ofstream(script) << "import olefile, sys\n"
                           "o = olefile.OleFileIO(sys.argv[1])\n"
                           "for e in sorted(o.listdir()):\n"
                           "    print('/'.join(e), o.get_size('/'.join(e)))\n"
                           "print(o.openstream('00001').read().decode())\n";
  // The distribution's interpreter, which has the distribution's olefile.
  std::string cmd = "/usr/bin/python3 " + script + " " + path_;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "00001 5\n00002 5000\n00003 0\nmap 2\nsmall\n");
}

// A process killed in the middle of its commits leaves one whole commit.
TEST_F(StorageTest, KillDuringCommitsLeavesALastCommit) {
  {
    std::unique_ptr<Storage> st;
    ASSERT_EQ(Storage::Create(path_, kMode, &st), S_OK);
    WriteStream(*st, "map", "0");
    ASSERT_EQ(st->Commit(), S_OK);
  }
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<Storage> st;
    if (Storage::Open(path_, kMode, &st) != S_OK) ::_exit(2);
    for (int i = 1;; ++i) {
      std::string v = std::to_string(i);
      std::unique_ptr<Stream> s;
      (void)st->CreateStream("map", STGM_READWRITE | STGM_CREATE, &s);
      (void)s->Write(v.data(), v.size(), nullptr);
      s.reset();
      (void)st->CreateStream("big", STGM_READWRITE | STGM_CREATE, &s);
      std::string big(200000, static_cast<char>('a' + i % 26));
      (void)s->Write(big.data(), big.size(), nullptr);
      s.reset();
      (void)st->Commit();
      if (i == 3) (void)!::write(ready[1], "r", 1);
    }
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  std::unique_ptr<Storage> st;
  ASSERT_EQ(Storage::Open(path_, kMode, &st), S_OK);
  int n = std::stoi(ReadStream(*st, "map"));
  EXPECT_GE(n, 3);
  std::string big = ReadStream(*st, "big");
  ASSERT_EQ(big.size(), 200000u);
  EXPECT_EQ(big[0], static_cast<char>('a' + n % 26));
  // What the killed committer left beside the file goes with the next
  // commit; files of other names stay.
  tvtest::WriteFile(path_ + ".Zq81xA", "left by a killed commit");
  tvtest::WriteFile(path_ + ".bak", "a backup");
  tvtest::WriteFile(path_ + ".old1234", "not a commit's");
  ASSERT_EQ(st->Commit(), S_OK);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"TEST.DAT", "TEST.DAT.bak", "TEST.DAT.old1234"}));
}

// The first opens of a process on several threads at once: the compound
// file library registers its object types on first use, and two threads
// registering the same type broke the open ("cannot register existing
// type"), so a service whose plug-ins open their files in parallel failed
// to start. Each round runs this test again in a fresh process (the types
// live as long as the process), which opens the file named by
// TV_STORAGE_FIRST_OPEN on 32 threads.
TEST_F(StorageTest, FirstOpensOnManyThreadsAtOnceAllRead) {
  if (const char* file = std::getenv("TV_STORAGE_FIRST_OPEN")) {
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    threads.reserve(32);
    for (int t = 0; t < 32; ++t)
      threads.emplace_back([&] {
        while (!go) {
        }
        std::unique_ptr<Storage> st;
        if (Storage::Open(file, STGM_TRANSACTED | STGM_READ | STGM_SHARE_DENY_NONE, &st) != S_OK ||
            ReadStream(*st, "00001") != "one")
          ++failed;
      });
    go = true;
    for (auto& t : threads) t.join();
    ::_exit(failed == 0 ? 0 : 1);
  }
  {
    std::unique_ptr<Storage> st;
    ASSERT_EQ(Storage::Create(path_, kMode, &st), S_OK);
    WriteStream(*st, "00001", "one");
    ASSERT_EQ(st->Commit(), S_OK);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=StorageTest.FirstOpensOnManyThreadsAtOnceAllRead";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("TV_STORAGE_FIRST_OPEN", path_.c_str(), 1);
      int devnull = ::open("/dev/null", O_WRONLY);  // NOLINT(android-cloexec-open): the child's stdout, inheritable
      ::dup2(devnull, 1);
      ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// A commit that finds the disk full fails with STG_E_MEDIUMFULL and leaves
// the last commit on disk and no temporary file; the storage keeps its
// changes (the caller decides), and a later commit with room saves them.
// Runs as root in a mount namespace of its own with a small full tmpfs.
TEST(StorageFullDisk, CommitOnAFullDiskFailsAndLeavesTheLastCommit) {
  TV_REQUIRE(::geteuid() == 0) << "needs root for a mount namespace";
  tvtest::TempDir dir;
  const std::string& folder = dir.path();
  const std::string path = folder + "/TEST.DAT", filler = folder + "/filler";
  int step = tvtest::InSmallTmpfs(folder, "256k", [&] {
    std::unique_ptr<Storage> st;
    if (Storage::Create(path, kMode, &st) != S_OK) return 1;
    std::unique_ptr<Stream> s;
    std::string first(20000, 'a'), second(60000, 'b');
    if (st->CreateStream("00001", STGM_READWRITE | STGM_CREATE, &s) != S_OK) return 2;
    (void)s->Write(first.data(), first.size(), nullptr);
    s.reset();
    if (st->Commit() != S_OK) return 3;
    const std::string before = tvtest::ReadFile(path);
    tvtest::FillDisk(filler);
    if (st->CreateStream("00002", STGM_READWRITE | STGM_CREATE, &s) != S_OK) return 4;
    (void)s->Write(second.data(), second.size(), nullptr);
    s.reset();
    if (st->Commit() != STG_E_MEDIUMFULL) return 5;
    if (tvtest::ReadFile(path) != before) return 6;
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) entries += e.path().filename() != "filler";
    if (entries != 1) return 7;  // a temporary file stayed
    ::unlink(filler.c_str());
    if (st->Commit() != S_OK) return 8;
    std::unique_ptr<Storage> again;
    if (Storage::Open(path, kMode, &again) != S_OK || ReadStream(*again, "00002") != second) return 9;
    return 0;
  });
  EXPECT_EQ(step, 0) << "the step that failed";
}

}  // namespace
}  // namespace platform
