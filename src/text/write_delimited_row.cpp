// Writes a semicolon-separated line as one HTML table row.
#include "write_delimited_row.h"

#include <cstdio>
#include <cstring>

namespace {

// The stream lock, and a write that relies on it being held where the C
// library has one (glibc and musl; Windows' msvcrt has none).
#if defined(_WIN32)
void lock(std::FILE *out) { _lock_file(out); }
void unlock(std::FILE *out) { _unlock_file(out); }
#else
void lock(std::FILE *out) { flockfile(out); }
void unlock(std::FILE *out) { funlockfile(out); }
#endif

void put(const char *bytes, std::size_t size, std::FILE *out) {
#ifdef WORKBOOK_HAVE_FWRITE_UNLOCKED
  fwrite_unlocked(bytes, 1, size, out);
#else
  std::fwrite(bytes, 1, size, out);
#endif
}

// The row's pieces gather here and reach the stream a block at a time: a
// short field then costs a copy, not three calls into stdio.
struct row_block {
  std::FILE *out = stdout;
  std::size_t used = 0;
  char bytes[4096];
};

void flush(row_block &block) {
  put(block.bytes, block.used, block.out);
  block.used = 0;
}

void append(row_block &block, const char *text, std::size_t size) {
  if (size > sizeof block.bytes - block.used) {
    flush(block);
    // A field longer than the block goes out straight from the caller's text.
    if (size > sizeof block.bytes) {
      put(text, size, block.out);
      return;
    }
  }
  std::memcpy(block.bytes + block.used, text, size);
  block.used += size;
}

template <std::size_t N>
void append(row_block &block, const char (&markup)[N]) {
  append(block, markup, N - 1);
}

}  // namespace

void write_delimited_row(const char *line) {
  row_block block;
  // One lock for the whole row, so that its blocks go out together.
  lock(block.out);
  append(block, "<tr>");
  for (const char *end; (end = std::strchr(line, ';')) != nullptr;
       line = end + 1) {
    append(block, "<td>");
    append(block, line, static_cast<std::size_t>(end - line));
    append(block, "</td>");
  }
  append(block, "</tr>");
  flush(block);
  unlock(block.out);
}
