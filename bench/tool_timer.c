/* Stands in for kiv in a build of the suite: runs the real kiv with the same arguments and
 * streams, and appends the nanoseconds the run took to $BENCH_TOOL_LOG, so the suite's tool
 * runs can be summed. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  (void)argc;
  argv[0] = (char*)KIV_EXECUTABLE;
  const long long start = now_ns();
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execv(KIV_EXECUTABLE, argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  const long long elapsed = now_ns() - start;
  const char* log = getenv("BENCH_TOOL_LOG");
  if (log != NULL) {
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
      char line[32];
      const int n = snprintf(line, sizeof line, "%lld\n", elapsed);
      if (write(fd, line, (size_t)n) != n) perror("tool_timer");
      close(fd);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
