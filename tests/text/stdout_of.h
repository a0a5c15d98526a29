// Captures what a call writes to standard output.
#ifndef WORKBOOK_TESTS_TEXT_STDOUT_OF_H
#define WORKBOOK_TESTS_TEXT_STDOUT_OF_H

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

namespace stdout_capture {
inline int duplicate(int fd) { return _dup(fd); }
inline int move_to(int from, int to) { return _dup2(from, to); }
inline void close_fd(int fd) { _close(fd); }
inline int fd_of(std::FILE *file) { return _fileno(file); }
// Windows' standard output translates LF to CR LF in text mode; the capture
// takes the bytes as a routine writes them. Returns the mode to restore.
inline int untranslated(int fd) { return _setmode(fd, _O_BINARY); }
inline void restore_mode(int fd, int mode) { _setmode(fd, mode); }
// msvcrt's tmpfile() takes names that tests running side by side can both
// take: the later one fails with EACCES (seen under wine, one test in three
// on two cores). Each try takes the next name.
inline std::FILE *temporary_file() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (std::FILE *file = std::tmpfile()) return file;
  }
  return nullptr;
}
}  // namespace stdout_capture
#else
#include <unistd.h>

namespace stdout_capture {
inline int duplicate(int fd) { return dup(fd); }
inline int move_to(int from, int to) { return dup2(from, to); }
inline void close_fd(int fd) { close(fd); }
inline int fd_of(std::FILE *file) { return fileno(file); }
inline int untranslated(int) { return 0; }
inline void restore_mode(int, int) {}
inline std::FILE *temporary_file() { return std::tmpfile(); }
}  // namespace stdout_capture
#endif

// Runs call() with descriptor 1 behind a temporary file and returns what it
// wrote through stdout; the real standard output is put back afterwards.
template <typename Call>
std::string stdout_of(Call call) {
  using namespace stdout_capture;
  std::FILE *const capture = temporary_file();
  if (capture == nullptr) std::abort();
  std::fflush(stdout);
  const int out = fd_of(stdout);
  const int saved = duplicate(out);
  if (saved < 0 || move_to(fd_of(capture), out) < 0) std::abort();
  const int mode = untranslated(out);
  call();
  std::fflush(stdout);
  restore_mode(out, mode);
  move_to(saved, out);
  close_fd(saved);
  std::rewind(capture);
  std::string written;
  char block[1 << 16];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, capture)) > 0;) {
    written.append(block, n);
  }
  std::fclose(capture);
  return written;
}

#endif
