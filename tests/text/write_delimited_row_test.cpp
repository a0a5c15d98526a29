// write_delimited_row: exact bytes on standard output, input left as it was.
#include "write_delimited_row.h"

#include <gtest/gtest.h>

#include <string>

#include "stdout_of.h"

namespace {

std::string row_of(const char *line) {
  return stdout_of([line] { write_delimited_row(line); });
}

struct RowCase {
  const char *name;
  std::string line;
  std::string row;
};

const RowCase row_cases[] = {
    {"three ended fields", "a;b;c;", "<tr><td>a</td><td>b</td><td>c</td></tr>"},
    {"text after last semicolon is dropped", "a;b;c",
     "<tr><td>a</td><td>b</td></tr>"},
    {"empty text", "", "<tr></tr>"},
    {"no semicolon", "abc", "<tr></tr>"},
    {"two empty fields", ";;", "<tr><td></td><td></td></tr>"},
    {"markup and format characters unchanged", "<b>&<;%s%n%d;",
     "<tr><td><b>&<</td><td>%s%n%d</td></tr>"},
    {"spaces and line breaks kept", " x ;\r\n;",
     "<tr><td> x </td><td>\r\n</td></tr>"},
    {"8-bit bytes", "\xe4\xff\x80;\x01;",
     "<tr><td>\xe4\xff\x80</td><td>\x01</td></tr>"},
};

TEST(WriteDelimitedRow, Table) {
  for (const RowCase &c : row_cases) {
    EXPECT_EQ(row_of(c.line.c_str()), c.row) << c.name;
  }
}

TEST(WriteDelimitedRow, LongFieldsAreWrittenWhole) {
  const std::string field(3 << 20, 'x');
  EXPECT_EQ(row_of((field + ";" + field + ";").c_str()),
            "<tr><td>" + field + "</td><td>" + field + "</td></tr>");
}

TEST(WriteDelimitedRow, ManyFields) {
  std::string line;
  std::string row = "<tr>";
  for (int i = 0; i < 10000; ++i) {
    line += std::to_string(i) + ";";
    row += "<td>" + std::to_string(i) + "</td>";
  }
  EXPECT_EQ(row_of(line.c_str()), row + "</tr>");
}

TEST(WriteDelimitedRow, LeavesInputUnchanged) {
  char line[] = "a;<b>;%s;tail";
  const std::string before(line, sizeof line);
  row_of(line);
  EXPECT_EQ(std::string(line, sizeof line), before);
}

}  // namespace
