// Writes a semicolon-separated line as one HTML table row.
#include "write_delimited_row.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

void put(std::string_view text, std::FILE *out) {
  fwrite_unlocked(text.data(), 1, text.size(), out);
}

}  // namespace

void write_delimited_row(const char *line) {
  std::FILE *const out = stdout;
  // One lock for the whole row, so that its pieces go out together.
  flockfile(out);
  put("<tr>", out);
  for (const char *end; (end = std::strchr(line, ';')) != nullptr;
       line = end + 1) {
    put("<td>", out);
    put({line, static_cast<std::size_t>(end - line)}, out);
    put("</td>", out);
  }
  put("</tr>", out);
  funlockfile(out);
}
