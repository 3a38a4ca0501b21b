// tvp-exec: the first program of a start (StartProcess). The starting
// process runs it through posix_spawn, which shares the caller's memory
// only until this program is loaded; from here the start goes on as in a
// forked child: group or session, priority, keeper, account, working
// folder, the wait for Resume and the program itself.
//
// It is started as `tvp-exec TVPX1` with descriptors 0-2 the program's
// standard handles, 3 the report pipe, 4 the go channel (when the start is
// suspended) and 5 the plan, signals at their defaults and an empty
// environment. The plan is a file of NUL-ended strings
//   "FLAGS NICE UID GID ARGC ENVC NGROUPS GID..." PATH FOLDER KEEP KEEPTMP
//   ARG... ENV...
// (FOLDER, KEEP and KEEPTMP may be empty): the program's environment never
// acts on this process of the caller's account, and neither it nor the
// arguments show in this process's command line. It is no command for
// people.
//
// It is built without any library and runs only system calls, so that
// nothing but the kernel's own work is added to a start: a C library's
// start-up alone costs as much as a whole start of a small program.
#include <errno.h>
#include <sys/mman.h>

#include "platform/process/exec_helper.h"
#include "platform/process/process_child.h"
#include "platform/process/raw_sys.h"

using namespace platform::process_child;
namespace raw = platform::raw;

// What the compiler may call for copies and fills.
extern "C" {
void* memcpy(void* dst, const void* src, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dst;
}
void* memmove(void* dst, const void* src, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}
void* memset(void* dst, int c, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n--) *d++ = static_cast<unsigned char>(c);
  return dst;
}
int memcmp(const void* a, const void* b, unsigned long n) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  for (; n--; ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}
}

namespace {

void* Allocate(unsigned long bytes) {
  long p = raw::Sys(SYS_mmap, 0, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p < 0 && p > -4096) Report(3, kStageExec, ENOMEM);
  return reinterpret_cast<void*>(p);
}

bool Same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

unsigned long Length(const char* s) {
  unsigned long n = 0;
  while (s[n]) ++n;
  return n;
}

bool NextNumber(const char** s, long long* out) {
  const char* p = *s;
  while (*p == ' ') ++p;
  bool negative = *p == '-';
  if (negative) ++p;
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
  *s = p;
  *out = negative ? -v : v;
  return true;
}

// The plan's strings (count in *n); null when it cannot be read whole.
char** ReadPlan(int fd, long* n) {
  long size = raw::Lseek(fd, 0, 2 /* SEEK_END */);
  if (size <= 0) return nullptr;
  char* text = static_cast<char*>(Allocate(static_cast<unsigned long>(size)));
  for (long got = 0; got < size;) {
    long r = raw::Pread(fd, text + got, static_cast<unsigned long>(size - got), got);
    if (r == -EINTR) continue;
    if (r <= 0) return nullptr;
    got += r;
  }
  if (text[size - 1] != '\0') return nullptr;
  long count = 0;
  for (long i = 0; i < size; ++i) count += text[i] == '\0';
  char** out = static_cast<char**>(Allocate(static_cast<unsigned long>(count + 2) * sizeof(char*)));
  long k = 0;
  for (long i = 0; i < size; i += static_cast<long>(Length(text + i)) + 1) out[k++] = text + i;
  *n = count;
  return out;
}

// What a person who runs it is told (it lies among the installation's
// programs): for "/?" or "--help" on standard output, else on standard
// error when it was not started by a start.
constexpr char kUsage[] =
    "usage: tvp-exec TVPX1 (with the descriptors of a start)\n"
    "tvp-exec is the helper that starts the suite's jobs and programs; the\n"
    "suite's own programs run it, it does nothing for people.\n";

[[noreturn]] void Usage(int fd, int code) {
  raw::Write(fd, kUsage, sizeof kUsage - 1);
  raw::Exit(code);
}

[[noreturn]] void HelperMain(int argc, char** argv) {
  if (argc == 2 && (Same(argv[1], "/?") || Same(argv[1], "--help"))) Usage(1, 0);
  // The spawn sets every signal to its default but the C library's own two
  // (32 and 33), which it leaves ignored, and an ignored signal stays so
  // through an exec: set them here, so that the program sees none ignored.
  for (int s = 32; s <= 33; ++s) raw::SetSignal(s, SIG_DFL);
  // Nothing but the descriptors of the start goes on to the program.
  if (raw::Fcntl(3, F_GETFD) < 0) Usage(2, 127);
  raw::CloseRange(6);
  long count = 0;
  char** plan = ReadPlan(5, &count);
  raw::Close(5);
  if (argc != 2 || !Same(argv[1], platform::kExecHelperTag) || plan == nullptr || count < 5)
    Report(3, kStageExec, EINVAL);
  const char* s = plan[0];
  long long flags = 0, nice = 0, uid = 0, gid = 0, nargs = 0, nenv = 0, ngroups = 0;
  if (!NextNumber(&s, &flags) || !NextNumber(&s, &nice) || !NextNumber(&s, &uid) || !NextNumber(&s, &gid) ||
      !NextNumber(&s, &nargs) || !NextNumber(&s, &nenv) || !NextNumber(&s, &ngroups) || nargs < 1 || nenv < 0 ||
      ngroups < 0 || 5 + nargs + nenv != count)
    Report(3, kStageExec, EINVAL);
  gid_t* groups = static_cast<gid_t*>(Allocate(static_cast<unsigned long>(ngroups + 1) * sizeof(gid_t)));
  for (long long i = 0; i < ngroups; ++i) {
    long long g = 0;
    if (!NextNumber(&s, &g)) Report(3, kStageExec, EINVAL);
    groups[i] = static_cast<gid_t>(g);
  }
  bool go = (flags & platform::kExecGo) != 0;
  if (go && raw::Fcntl(4, F_GETFD) < 0) Report(3, kStageExec, EBADF);
  raw::Fcntl(3, F_SETFD, FD_CLOEXEC);
  if (go) raw::Fcntl(4, F_SETFD, FD_CLOEXEC);

  // The strings after the five fixed ones: the arguments, a null, the
  // environment, a null (the array has room for both nulls).
  char** args = plan + 5;
  char** env = static_cast<char**>(Allocate(static_cast<unsigned long>(nenv + 1) * sizeof(char*)));
  for (long long i = 0; i < nenv; ++i) env[i] = args[nargs + i];
  env[nenv] = nullptr;
  args[nargs] = nullptr;

  ChildPlan p;
  p.path = plan[1];
  p.argv = args;
  p.envp = env;
  p.report_w = 3;
  p.go_r = go ? 4 : -1;
  p.folder = plan[2][0] != '\0' ? plan[2] : nullptr;
  p.set_nice = (flags & platform::kExecNice) != 0;
  p.nice = static_cast<int>(nice);
  p.group = (flags & platform::kExecGroup) != 0;
  p.session = (flags & platform::kExecSession) != 0;
  p.set_user = (flags & platform::kExecUser) != 0;
  p.uid = static_cast<uid_t>(uid);
  p.gid = static_cast<gid_t>(gid);
  p.groups = groups;
  p.ngroups = static_cast<unsigned long>(ngroups);
  if (plan[3][0] != '\0') {
    p.keep_path = plan[3];
    p.keep_tmp = plan[4];
  }
  RunPlannedChild(p);
}

}  // namespace

extern "C" [[noreturn]] void HelperStart(long* sp) {
  HelperMain(static_cast<int>(sp[0]), reinterpret_cast<char**>(sp + 1));
}

#if defined(__x86_64__)
asm(".text\n.globl _start\n.type _start,@function\n_start:\n"
    "  xor %rbp, %rbp\n  mov %rsp, %rdi\n  and $-16, %rsp\n  call HelperStart\n  hlt\n");
#elif defined(__aarch64__)
asm(".text\n.globl _start\n.type _start,@function\n_start:\n"
    "  mov x29, #0\n  mov x30, #0\n  mov x0, sp\n  bl HelperStart\n  brk #0\n");
#endif
