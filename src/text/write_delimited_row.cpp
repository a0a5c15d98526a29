// Writes a semicolon-separated line as one HTML table row.
#include "write_delimited_row.h"

#include <cstdio>
#include <cstring>

void write_delimited_row(const char *line) {
  std::FILE *out = stdout;
  flockfile(out);
  fputs_unlocked("<tr>", out);
  for (const char *end; (end = std::strchr(line, ';')) != nullptr;
       line = end + 1) {
    fputs_unlocked("<td>", out);
    fwrite_unlocked(line, 1, static_cast<std::size_t>(end - line), out);
    fputs_unlocked("</td>", out);
  }
  fputs_unlocked("</tr>", out);
  funlockfile(out);
}
