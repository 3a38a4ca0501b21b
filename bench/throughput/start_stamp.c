/* bench_start_stamp FILE KEY: the job bench_throughput submits when it
 * measures submit to start. The clock is taken first thing (CLOCK_MONOTONIC,
 * one clock for every process of the machine, the one the bench takes
 * before its submission call); then one line "KEY NANOSECONDS\n" is appended
 * to FILE in a single write: O_APPEND and far below PIPE_BUF, so that the
 * lines of jobs that start together never mix. FILE must exist (the bench
 * makes it) and be writable by the job's user; exit 0 once the line is
 * written, 1 when it could not be, 2 on wrong arguments. Linked statically,
 * so that its own start adds no dynamic loading to the figure. */
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (argc != 3 || argv[2][0] == '\0') return 2;
  /* The key is one word: a blank or a line end would break the line. */
  for (const char* k = argv[2]; *k; ++k) {
    if (*k == ' ' || *k == '\t' || *k == '\n' || *k == '\r') return 2;
  }
  char line[128];
  int n = snprintf(line, sizeof line, "%s %lld\n", argv[2],
                   (long long)ts.tv_sec * 1000000000LL + (long long)ts.tv_nsec);
  if (n <= 0 || (size_t)n >= sizeof line) return 2;
  int fd = open(argv[1], O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return 1;
  ssize_t w = write(fd, line, (size_t)n);
  int rc = close(fd);
  return w == n && rc == 0 ? 0 : 1;
}
