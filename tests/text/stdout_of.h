// Captures what a call writes to standard output, in memory.
#ifndef WORKBOOK_TESTS_TEXT_STDOUT_OF_H
#define WORKBOOK_TESTS_TEXT_STDOUT_OF_H

#include <cstdio>
#include <cstdlib>
#include <string>

// Runs call() with stdout pointing at a memory stream and returns what it
// wrote. Routines look stdout up when they run, so swapping the pointer is
// enough; the real standard output is untouched.
template <typename Call>
std::string stdout_of(Call call) {
  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *const capture = open_memstream(&buffer, &size);
  if (capture == nullptr) std::abort();
  std::FILE *const saved = stdout;
  stdout = capture;
  call();
  stdout = saved;
  std::fclose(capture);
  std::string written(buffer, size);
  std::free(buffer);
  return written;
}

#endif
