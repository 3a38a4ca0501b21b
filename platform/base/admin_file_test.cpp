// The opener of the suite's traces and logs under the umask and the files
// another user may plant where one goes: a fixed mode, no link followed,
// no FIFO waited on.
#include "platform/base/admin_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"

namespace platform {
namespace {

class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ownfile.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(saved_);
    (void)!::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
  mode_t saved_ = 022;
};

TEST_F(OwnFileTest, ATraceGetsItsModeWhateverTheUmaskAndAnEarlierMode) {
  const std::string path = dir_ + "/trace.log";
  for (unsigned mode : {0600u, 0640u}) {
    UniqueFd fd(OpenOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, mode));
    ASSERT_TRUE(fd.ok()) << mode;
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << "made or left under umask 0";
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
  }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // as an earlier version left it
  UniqueFd fd(OpenOwnFile(path, O_WRONLY | O_APPEND, 0640));
  ASSERT_TRUE(fd.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(OwnFileTest, ALinkOrAFifoInItsPlaceIsRefused) {
  const std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "kept\n";
  const std::string link = dir_ + "/link.log", fifo = dir_ + "/fifo.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  for (const std::string& path : {link, fifo}) {
    errno = 0;
    UniqueFd fd(OpenOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600));
    EXPECT_FALSE(fd.ok()) << path;
    EXPECT_NE(errno, 0) << path;
  }
  EXPECT_EQ(Text(target), "kept\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u) << "the link's target was given the trace's mode";
}

}  // namespace
}  // namespace platform
