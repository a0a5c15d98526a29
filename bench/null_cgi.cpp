// The least a CGI program can do with a C library: the whole response in one
// write(2), then _exit(0), skipping stdio and the exit handlers.
#include <unistd.h>

#include "response_bytes.h"

int main() {
  ssize_t written =
      write(STDOUT_FILENO, response_bytes.bytes, sizeof response_bytes.bytes);
  static_cast<void>(written);
  _exit(0);
}
