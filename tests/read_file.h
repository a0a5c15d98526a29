// Reads a whole file into a string, for comparing output with golden bytes.
#ifndef WORKBOOK_TESTS_READ_FILE_H
#define WORKBOOK_TESTS_READ_FILE_H

#include <fstream>
#include <iterator>
#include <string>

inline std::string read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#endif
