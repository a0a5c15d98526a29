// Stands in for workbook.cgi where there is no shell to write one in (the
// container image): notes each run in PROGRAM.runs, then becomes
// PROGRAM.real, both beside it, PROGRAM being the path it was started by.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int, char **argv) {
  char path[4096];
  const size_t length = strlen(argv[0]);
  if (length + sizeof ".runs" > sizeof path) return 1;
  memcpy(path, argv[0], length);
  memcpy(path + length, ".runs", sizeof ".runs");
  // A run that cannot be noted fails, so that the test sees it.
  const int runs = open(path, O_WRONLY | O_APPEND);
  if (runs < 0) return 1;
  const bool noted = write(runs, "run\n", 4) == 4;
  close(runs);
  if (!noted) return 1;
  memcpy(path + length, ".real", sizeof ".real");
  execv(path, argv);
  return 127;
}
