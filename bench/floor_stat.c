/* The floor of any hook: the least a process can do to ask "anything for me?", one stat of one
 * file. */
#include <stdio.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_stat FILE\n");
    return 2;
  }
  struct stat facts;
  (void)stat(argv[1], &facts); /* absent is an answer too */
  return 0;
}
