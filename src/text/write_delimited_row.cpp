// Writes a semicolon-separated line as one HTML table row.
#include "write_delimited_row.h"

#include <cstdio>
#include <cstring>

namespace {

// The row gathers here and reaches stdout a block at a time: a stdio call
// per piece, each taking the stream's lock, costs ten times the copy.
struct row_block {
  char bytes[4096];
  std::size_t used = 0;

  void flush() {
    std::fwrite(bytes, 1, used, stdout);
    used = 0;
  }

  void append(const char *text, std::size_t size) {
    if (size > sizeof bytes - used) {
      flush();
      // A piece larger than the block goes out as it stands.
      if (size > sizeof bytes) {
        std::fwrite(text, 1, size, stdout);
        return;
      }
    }
    std::memcpy(bytes + used, text, size);
    used += size;
  }
};

}  // namespace

void write_delimited_row(const char *line) {
  row_block row;
  row.append("<tr>", 4);
  // Only fields that a ';' ends are written: those up to the last ';'.
  const char *const last = std::strrchr(line, ';');
  for (const char *field = line; last != nullptr && field <= last;) {
    const auto *const end = static_cast<const char *>(
        std::memchr(field, ';', static_cast<std::size_t>(last + 1 - field)));
    row.append("<td>", 4);
    row.append(field, static_cast<std::size_t>(end - field));
    row.append("</td>", 5);
    field = end + 1;
  }
  row.append("</tr>", 5);
  row.flush();
}
