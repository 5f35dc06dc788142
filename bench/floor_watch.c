/* The floor of a waiting poll: an inotify watch on the perch that returns as soon as the marker
 * a delivery raises appears. */
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor_watch DIR NAME\n");
    return 2;
  }
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, argv[1], IN_CREATE | IN_MOVED_TO) < 0) {
    perror("floor_watch");
    return 1;
  }
  char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    const ssize_t n = read(fd, events, sizeof events);
    if (n <= 0) return 1;
    for (char* at = events; at < events + n;) {
      const struct inotify_event* event = (const struct inotify_event*)at;
      if (event->len > 0 && strcmp(event->name, argv[2]) == 0) return 0;
      at += sizeof *event + event->len;
    }
  }
}
