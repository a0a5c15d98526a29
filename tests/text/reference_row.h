// The row writer's output as its definition reads, for checking the routine
// against: every field that a ';' ends, in a cell.
#ifndef WORKBOOK_TESTS_TEXT_REFERENCE_ROW_H
#define WORKBOOK_TESTS_TEXT_REFERENCE_ROW_H

#include <string>

inline std::string reference_row(const std::string &line) {
  std::string row = "<tr>";
  std::size_t start = 0;
  for (std::size_t end; (end = line.find(';', start)) != std::string::npos;
       start = end + 1) {
    row += "<td>" + line.substr(start, end - start) + "</td>";
  }
  return row + "</tr>";
}

#endif
