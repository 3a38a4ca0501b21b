// Share-path files on this machine: the same operations and results as
// hostd gives for another machine's shares (platform/hostd/file_module_test.cpp,
// platform/hostd/remote_test.cpp).
#include "platform/share/share_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "tests/support/machine_root.h"

namespace platform {
namespace {

// Reads by plain local path, past the functions under test, so the checks do not rest on them. A
// file that cannot be opened gives "".
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a fresh "OUT" share backed by a real folder, and a machine whose own name is
// HOST1. The resolver is process-wide, so TearDown removes it before the base class cleans up.
class ShareFileTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ::setenv("TAVO_COMPUTER_NAME", "HOST1", 1);
    out_ = tmp() + "/out";
    ASSERT_TRUE(MakeDirs(out_));
    // The resolver holds its own copy of the folder name and so does not depend on the fixture
    // object.
    const std::string folder = out_;
    SetShareResolver([folder](std::string_view host, std::string_view share, std::string* f) -> DWORD {
      // SRV1 stands for a server whose share this machine reaches itself.
      if (!IsOwnMachineName(std::string(host)) && host != "SRV1") return ERROR_BAD_NETPATH;
      // The host is known here but the share is not. This error differs from ERROR_BAD_NETPATH on
      // purpose, as only the latter makes a path remote.
      if (share != "OUT") return ERROR_BAD_NET_NAME;
      *f = folder;
      return 0;
    });
  }
  void TearDown() override {
    SetShareResolver(nullptr);
    ::unsetenv("TAVO_COMPUTER_NAME");
    MachineRootTest::TearDown();
  }
  std::string out_;
};

TEST_F(ShareFileTest, OnlyAnotherMachinesSharePathsAreRemote) {
  struct Case {
    const char* path;
    const char* host;
  };
  // The host comes back as spelled, hence "machb" in lower case. SRV1 with the share NONE gives ""
  // because the resolver knows the host and its error is not ERROR_BAD_NETPATH.
  const Case kCases[] = {
      {"\\\\MACHB\\TAVSOUT\\NoDspJob.dat", "MACHB"},
      {"//machb/TAVSOUT/x", "machb"},
      {"\\\\HOST1\\OUT\\x", ""},
      {"\\\\host1\\OUT\\x", ""},
      {"\\\\.\\OUT\\x", ""},
      {"\\\\127.0.0.1\\OUT\\x", ""},
      {"C:\\x\\y", ""},
      {"/var/x", ""},
      {"x\\y", ""},
      {"\\\\SRV1\\OUT\\x", ""},
      {"\\\\SRV1\\NONE\\x", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(RemoteHostOf(c.path), c.host) << c.path;
}

// Takes one data file and its backup through their whole life; the steps build on each other, so
// their order matters.
TEST_F(ShareFileTest, OwnSharesAndLocalPathsWorkDirectly) {
  const std::string dat = "\\\\HOST1\\OUT\\NoDspJob.dat";
  const std::string bak = "\\\\HOST1\\OUT\\NoDspJob.bak";
  FileStatus st;
  EXPECT_EQ(ShareFileStatus(dat, &st), ERROR_FILE_NOT_FOUND);
  // A missing folder on the way is told apart from a missing file in an existing folder.
  EXPECT_EQ(ShareFileStatus("\\\\HOST1\\OUT\\none\\x", &st), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(ShareFileStatus("\\\\HOST1\\NONE\\x", &st), ERROR_BAD_NET_NAME);

  ASSERT_EQ(WriteShareFile(dat, "0000000004\r\n", WriteMode::kCreateNew, &st), 0u);
  // Ten digits with CR and LF make 12 bytes; the two lines written later make 24.
  EXPECT_EQ(st.size, 12u);
  EXPECT_EQ(WriteShareFile(dat, "x", WriteMode::kCreateNew), ERROR_FILE_EXISTS);
  ASSERT_EQ(CopyShareFile(dat, bak, false), 0u);
  ASSERT_EQ(WriteShareFile(dat, "0000000005\r\n0000000006\r\n", WriteMode::kReplace, &st), 0u);
  // The backup still holds the old line, so replacing the data file did not reach the copy.
  EXPECT_EQ(Slurp(out_ + "/NoDspJob.bak"), "0000000004\r\n");
  FileStatus again;
  ASSERT_EQ(ShareFileStatus(dat, &again), 0u);
  EXPECT_EQ(again.size, 24u);
  EXPECT_EQ(again.mtime_ns, st.mtime_ns) << "the written file's time as written";

  std::string data;
  ASSERT_EQ(ReadShareFile(dat, &data), 0u);
  EXPECT_EQ(data, "0000000005\r\n0000000006\r\n");
  ASSERT_EQ(ReadShareFile("\\\\SRV1\\OUT\\NoDspJob.dat", &data), 0u) << "another host the resolver maps here";
  EXPECT_EQ(data, "0000000005\r\n0000000006\r\n");
  // Offset 12 skips the first line. Of the 100 bytes asked for only the 12 that remain come back,
  // and that is no error.
  ASSERT_EQ(ReadShareFileAt(out_ + "/NoDspJob.dat", 12, 100, &data), 0u) << "a local path too";
  EXPECT_EQ(data, "0000000006\r\n");
  EXPECT_EQ(CopyShareFile(bak, dat, true), ERROR_FILE_EXISTS);
  ASSERT_EQ(CopyShareFile(bak, dat, false), 0u);
  EXPECT_EQ(Slurp(out_ + "/NoDspJob.dat"), "0000000004\r\n") << "restored from the backup";
  ASSERT_EQ(DeleteShareFile(bak), 0u);
  EXPECT_EQ(DeleteShareFile(bak), ERROR_FILE_NOT_FOUND);

  // A replaced file keeps its permission bits, but never a set-id bit.
  struct Mode {
    mode_t before;
    mode_t after;
  };
  // The mode is set by chmod, which ignores the umask, so the bits before the write are exactly
  // those listed. 04755 comes back as 0755.
  for (const Mode m : {Mode{0600, 0600}, Mode{0664, 0664}, Mode{04755, 0755}}) {
    ASSERT_EQ(::chmod((out_ + "/NoDspJob.dat").c_str(), m.before), 0);
    ASSERT_EQ(WriteShareFile(dat, "x", WriteMode::kReplace), 0u);
    struct stat sb {};
    ASSERT_EQ(::stat((out_ + "/NoDspJob.dat").c_str(), &sb), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison; 0777 would hide a set-id
    // bit that survived.
    EXPECT_EQ(sb.st_mode & 07777, m.after) << std::oct << m.before;
  }

  // A file over the cap is refused whole, and still read in ranges.
  const int fd = ::open((out_ + "/big.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The file gets its length without data being written: one byte over the cap, reading as zeros.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxShareFileSize) + 1), 0);
  ::close(fd);
  EXPECT_EQ(ReadShareFile("\\\\HOST1\\OUT\\big.tmp", &data), ERROR_FILE_TOO_LARGE);
  EXPECT_TRUE(data.empty());
  // Offset 16777216 in a file of 16777217 bytes leaves one byte, the zero expected below.
  ASSERT_EQ(ReadShareFileAt("\\\\HOST1\\OUT\\big.tmp", kMaxShareFileSize, 10, &data, &st), 0u);
  EXPECT_EQ(data, std::string(1, '\0'));
  EXPECT_EQ(CopyShareFile("\\\\HOST1\\OUT\\big.tmp", "\\\\HOST1\\OUT\\big2.tmp", false), ERROR_FILE_TOO_LARGE);
  EXPECT_EQ(WriteShareFile(dat, std::string(kMaxShareFileSize + 1, 'x'), WriteMode::kReplace), ERROR_FILE_TOO_LARGE);
}

// Checks the text test on paths first, then the refusal of a link when a file is really opened.
TEST_F(ShareFileTest, BeneathRefusesEveryWayOut) {
  struct Case {
    const char* rel;
    DWORD want;
  };
  // Only a whole ".." component counts, so "..a" is an ordinary name. "a/../b" is refused although
  // it would end up inside the base.
  const Case kCases[] = {
      {"a/b", 0},
      {"a/./b", 0},
      {"..", ERROR_ACCESS_DENIED},
      {"a/../b", ERROR_ACCESS_DENIED},
      {"a/..", ERROR_ACCESS_DENIED},
      {"/etc/passwd", ERROR_ACCESS_DENIED},
      {"..a/b", 0},
      {"", ERROR_INVALID_NAME},
  };
  for (const Case& c : kCases) EXPECT_EQ(CheckBeneath(c.rel), c.want) << c.rel;
  // The length is given because a view made from the bare literal would end at the NUL and pass as
  // "a".
  EXPECT_EQ(CheckBeneath(std::string_view("a\0b", 3)), ERROR_INVALID_NAME);

  // A planted link as the name written: never followed.
  const std::string victim = tmp() + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), (out_ + "/planted").c_str()), 0);
  // The descriptor serves only as the starting point for relative paths, for which O_PATH is
  // enough.
  const int base = ::open(out_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  std::string data;
  EXPECT_EQ(ReadFileAt(FileAt{base, "planted", true}, 0, 10, &data, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WriteFileAt(FileAt{base, "planted", true}, WriteMode::kWriteAt, 0, "lost", nullptr), ERROR_ACCESS_DENIED);
  // The link itself already takes the name, so creating a new file fails as it would over a
  // regular file.
  EXPECT_EQ(WriteShareFile("\\\\HOST1\\OUT\\planted", "lost", WriteMode::kCreateNew), ERROR_FILE_EXISTS);
  ::close(base);
  // The target outside the share has kept its contents through both write attempts.
  EXPECT_EQ(Slurp(victim), "keep");
}

}  // namespace
}  // namespace platform
