#include "tests/support/machine_root.h"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/base/machine.h"
#include "tests/support/child_process.h"

extern char** environ;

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

namespace {

bool KeepTestDirs() {
  const char* keep = std::getenv("TAVO_KEEP_TEST_DIRS");
  return keep != nullptr && std::string(keep) == "1";
}

// The folders' guard: one process per test process, outside its process
// tree (ctest ends a test at its time limit by killing the tree; a test
// that aborts runs no destructor), told of each folder made and removed
// over a pipe whose writing end only this process (and its forked
// children) hold. When the pipe ends, the folders still listed are
// removed: once the guard of an instance inside one has removed it (at most
// two minutes), what still belongs to the folder (see kEndProcessesOf: a
// daemon of the test's own installation, or a process that carries its
// machine root) is ended, then the folder goes.
std::mutex g_guard_mu;
int g_guard_fd = -1;

constexpr char kFolderGuard[] = R"(declare -A dirs
while IFS= read -r line <&3; do
  case "$line" in
    "add "*) dirs["${line#add }"]=1 ;;
    "del "*) unset "dirs[${line#del }]" ;;
  esac
done
guarded() {
  local f
  for f in $(grep -sla -- "$1" /proc/[0-9]*/cmdline); do grep -qa instance-guard "$f" 2>/dev/null && return 0; done
  return 1
}
for d in "${!dirs[@]}"; do
  [ -d "$d" ] || continue
  name=${d##*/}
  pattern="${d%/*}/[${name:0:1}]${name:1}/"
  for _ in $(seq 1 240); do guarded "$pattern" || break; sleep 0.5; done
  end_processes_of "$d/"
  rm -rf -- "$d"
done
)";

void StartFolderGuard() {
  static const std::string script = std::string(kEndProcessesOf) + kFolderGuard;
  char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                  const_cast<char*>("test-folder-guard"), nullptr};
  g_guard_fd = StartDetached(argv, environ, "");
}

void TellFolderGuard(const char* word, const std::string& path) {
  if (KeepTestDirs()) return;
  std::lock_guard lock(g_guard_mu);
  if (g_guard_fd < 0) StartFolderGuard();
  if (g_guard_fd < 0) return;
  std::string line = std::string(word) + " " + path + "\n";
  (void)SendToDetached(g_guard_fd, line);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/tavo-test-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
  TellFolderGuard("add", path_);
}

// TAVO_KEEP_TEST_DIRS=1 keeps the folders for a look after a failed run.
TempDir::~TempDir() {
  if (KeepTestDirs()) return;
  // A daemon that still writes into the folder may make a file while it
  // is removed: the removal is tried again, and a folder still there is
  // left to the guard, which removes it once the test process is gone.
  RemoveTree(path_);
  for (int i = 0; i < 5 && ::access(path_.c_str(), F_OK) == 0; ++i) {
    ::usleep(100000);
    RemoveTree(path_);
  }
  if (::access(path_.c_str(), F_OK) != 0) TellFolderGuard("del", path_);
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
