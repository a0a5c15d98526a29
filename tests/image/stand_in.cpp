// Stands in for workbook.cgi where there is no shell to write one in (the
// container image): notes each run in PROGRAM.runs, waits the milliseconds
// that PROGRAM.pause holds where there is one (a run still going when the
// container is stopped), then becomes PROGRAM.real, all beside it, PROGRAM
// being the path it was started by.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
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
  memcpy(path + length, ".pause", sizeof ".pause");
  const int pause = open(path, O_RDONLY);
  if (pause >= 0) {
    char digits[16] = {};
    const ssize_t got = read(pause, digits, sizeof digits - 1);
    close(pause);
    const long milliseconds = got > 0 ? strtol(digits, nullptr, 10) : 0;
    const timespec wait = {milliseconds / 1000, milliseconds % 1000 * 1000000};
    nanosleep(&wait, nullptr);
  }
  memcpy(path + length, ".real", sizeof ".real");
  execv(path, argv);
  return 127;
}
