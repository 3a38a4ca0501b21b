// Test helper: runs a piece of a test in a forked child, as this user or
// as another one, and gives back the child's exit code. A child keeps its
// own open stores, so a check that must see a fresh process, or the rights
// of a plain user, runs its body here and returns a small failure number.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tvtest {

// Exit codes of RunInChild and RunAs beside the body's own results.
inline constexpr int kChildUserUnknown = -1;    // no such user
inline constexpr int kChildSwitchFailed = 120;  // the group or user switch failed
inline constexpr int kChildAbnormalEnd = 121;   // fork failed or the child did not exit

// Runs body in a forked child and waits for it; the result is the child's
// exit code (body's result), or kChildAbnormalEnd.
int RunInChild(const std::function<int()>& body);

// The same as user: the child takes the user's groups (initgroups) and then
// its group and user ids for good (real, effective and saved) before body
// runs. kChildUserUnknown when the user does not exist; kChildSwitchFailed
// when the child could not become the user.
int RunAs(const char* user, const std::function<int()>& body);

// The same without waiting, for a child that serves while the test goes
// on: the child's pid, or -1 when the user is unknown or the fork failed.
// WaitChild collects its exit code (kChildAbnormalEnd when it was killed).
pid_t StartAs(const char* user, const std::function<int()>& body);
int WaitChild(pid_t pid);

// Reads the output pipe of child `pid` until it ends (EOF), or until the
// child has ended and the pipe holds nothing more: a process the child left
// behind that keeps the pipe open (a job submitted without waiting takes its
// submitter's standard handles) is not waited for. The child is collected
// into *wait_status. false, with the child still running, when the
// monotonic deadline `deadline_ms` (-1: none) passed first.
bool ReadChildOutput(int fd, pid_t pid, long long deadline_ms, std::string* out, int* wait_status);
long long MonotonicMs();

// Runs argv (a program and its arguments; PATH is searched) as `user`
// ("" for this one) with standard output and error on a real terminal of
// its own (a pseudo-terminal whose bytes are read back as the program
// wrote them), environment settings `env` ("NAME=value") added: what the
// terminal received, and the program's exit code in *status (-1 when it
// did not exit in 60 s or was killed).
std::string RunOnTerminal(const std::vector<std::string>& argv, const std::string& user,
                          const std::vector<std::string>& env, int* status);

// Starts argv (a path and its arguments, envp its environment) as a process
// outside this one's tree: a session of its own whose parent has gone, so
// that neither ctest's kill of a test's tree nor the test's end takes it
// along. Its standard input is /dev/null, its output and errors are
// appended to `log` (/dev/null when empty), and its descriptor 3 is one end
// of a new stream socket. The result is the other end, which this process
// alone holds and writes to with SendToDetached (the process learns of this
// one's end when it ends), or -1 when it could not be started.
int StartDetached(char* const argv[], char* const envp[], const std::string& log);
// Sends text to such a process; false when it has gone (no SIGPIPE).
bool SendToDetached(int fd, const std::string& text);

// Bash text that defines `end_processes_of PREFIX` for such guards: it
// ends (SIGTERM, then SIGKILL after up to five seconds) every process that
// belongs to PREFIX, a test's own folder ending in "/", however it was
// started: its program or its argv[0] lies in the folder, its
// TAVO_MACHINE_ROOT or TAVO_INSTALL_DIR (which every program of an
// instance carries, daemons, their jobs and the test's commands alike)
// names a folder in it, or it is scripts/instance at work on a folder in
// it. The guard itself is spared. Each process ended is written to
// standard output as "ended PID: ARGV". It walks again until a walk finds
// none (a daemon may start another while it is ended), five walks at most.
extern const char kEndProcessesOf[];

// Runs fn with this process's soft limit of open descriptors lowered to at
// most n, then puts the limit back: daemons that fn starts keep the low
// limit, so that a flood of connections reaches it.
void WithDescriptorLimit(unsigned n, const std::function<void()>& fn);

}  // namespace tvtest
