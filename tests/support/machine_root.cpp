#include "tests/support/machine_root.h"

#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/machine.h"

namespace tvtest {

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}
}  // namespace

void RemoveTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/tavo-test-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

// TAVO_KEEP_TEST_DIRS=1 keeps the folders for a look after a failed run.
TempDir::~TempDir() {
  const char* keep = std::getenv("TAVO_KEEP_TEST_DIRS");
  if (keep == nullptr || std::string(keep) != "1") RemoveTree(path_);
}

void MachineRootTest::SetUp() {
  const char* old = std::getenv("TAVO_MACHINE_ROOT");
  had_root_ = old != nullptr;
  if (had_root_) saved_root_ = old;
  root_ = dir_.path() + "/root";
  install_ = dir_.path() + "/install";
  ASSERT_TRUE(platform::MakeDirs(root_ + "/run"));
  ASSERT_TRUE(platform::MakeDirs(install_));
  ::setenv("TAVO_MACHINE_ROOT", root_.c_str(), 1);
}

void MachineRootTest::TearDown() {
  if (had_root_) {
    ::setenv("TAVO_MACHINE_ROOT", saved_root_.c_str(), 1);
  } else {
    ::unsetenv("TAVO_MACHINE_ROOT");
  }
}

std::string MachineRootTest::BinDir() {
  const char* bin = std::getenv("TAVO_BIN_DIR");
  return bin != nullptr ? bin : "";
}

int TimeLimitMs(int ms) { return ms * TAVO_TEST_TIME_SCALE; }

std::string PreloadVariable(const std::string& library) {
#ifdef TAVO_SANITIZER_RUNTIME
  return std::string("LD_PRELOAD=") + TAVO_SANITIZER_RUNTIME + ":" + library;
#else
  return "LD_PRELOAD=" + library;
#endif
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << path;
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

int InSmallTmpfs(const std::string& folder, const char* size, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return 100;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(101);
    std::string options = std::string("size=") + size;
    if (::mount("tavo-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) ::_exit(102);
    int code = body();
    ::umount2(folder.c_str(), MNT_DETACH);
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 103;
  return WEXITSTATUS(status);
}

void FillDisk(const std::string& file) {
  std::ofstream f(file, std::ios::binary);
  std::string block(4096, 'x');
  while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tvtest
