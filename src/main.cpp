// Entry point of workbook.cgi: answers every request with the fixed workbook.
#include <stdio.h>

#include "response.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

// Windows starts standard output in text mode, which turns each LF into
// CR LF: the header block would end in CR CR LF and no host would find the
// empty line. The response goes out as the bytes it is.
static void prepare_stdout() { _setmode(_fileno(stdout), _O_BINARY); }
#else
#include <signal.h>

// A client that hangs up closes the pipe the server reads us through. The
// response must still end with status 0, not with death by SIGPIPE, and a
// server may start us with SIGPIPE at its default action.
// Fully buffered, the response leaves in one write at exit, and the C library
// need not ask whether standard output is a terminal: two system calls fewer
// a run, and the server reads the whole response at once.
static void prepare_stdout() {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOFBF, 0);
}
#endif

int main() {
  prepare_stdout();
  write_response(stdout);
  return 0;
}
