// Entry point of workbook.cgi: answers every request with the fixed workbook.
#include <csignal>
#include <cstdio>

#include "response.h"

int main() {
  // A client that hangs up closes the pipe the server reads us through. The
  // response must still end with status 0, not with death by SIGPIPE, and a
  // server may start us with SIGPIPE at its default action.
  std::signal(SIGPIPE, SIG_IGN);
  write_response(stdout);
  return 0;
}
