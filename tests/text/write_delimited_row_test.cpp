// write_delimited_row: exact bytes on standard output, input left as it was,
// and no byte read past the NUL.
#include "write_delimited_row.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "guarded_text.h"
#include "marked_texts.h"
#include "reference_row.h"
#include "stdout_of.h"

namespace {

// Writes the row of a copy of line that ends right before a page that
// cannot be read.
std::string row_of(const std::string &line) {
  guarded_text text(line);
  return stdout_of([&text] { write_delimited_row(text.data()); });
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
    {"semicolon alone", ";", "<tr><td></td></tr>"},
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
    EXPECT_EQ(row_of(c.line), c.row) << c.name;
  }
}

TEST(WriteDelimitedRow, TableAgreesWithReference) {
  for (const RowCase &c : row_cases) {
    EXPECT_EQ(reference_row(c.line), c.row) << c.name;
  }
}

// The row goes out through a 4 KiB block: fields that fit in what is left
// of it, that fill it exactly, that overflow it by one, and that are larger
// than a whole block, after a first field that leaves every amount of room.
TEST(WriteDelimitedRow, FieldsOfEveryLengthAroundTheBlock) {
  const std::size_t lengths[] = {0,    1,    15,   16,   17,   63,
                                 64,   65,   4086, 4087, 4091, 4095,
                                 4096, 4097, 8191, 8192, 8193, 1 << 20};
  for (std::size_t first : lengths) {
    for (std::size_t second : lengths) {
      const std::string line = std::string(first, 'a') + ";" +
                               std::string(second, 'b') + ";" + "tail";
      ASSERT_EQ(row_of(line), reference_row(line))
          << "fields of " << first << " and " << second << " bytes";
    }
  }
}

// Lines of 63, 64 and 65 bytes and their multiples, with a ';' at every
// position, alone and every 7 bytes from there.
TEST(WriteDelimitedRow, SemicolonAtEveryPosition) {
  for_each_marked_text(';', 7,
                       [](const std::string &line, const std::string &what) {
                         ASSERT_EQ(row_of(line), reference_row(line)) << what;
                       });
}

// Long random lines, mostly short fields, against the reference row.
TEST(WriteDelimitedRow, LongLinesMatchReference) {
  random_numbers next;
  std::string line;
  for (int round = 0; round < 300; ++round) {
    line.assign(next() % 20000, ' ');
    const std::uint32_t spread = 1 + next() % 64;
    for (char &c : line) {
      c = next() % spread == 0 ? ';' : static_cast<char>('a' + next() % 26);
    }
    ASSERT_EQ(row_of(line), reference_row(line)) << "round " << round;
  }
}

TEST(WriteDelimitedRow, LongFieldsAreWrittenWhole) {
  const std::string field(3 << 20, 'x');
  EXPECT_EQ(row_of(field + ";" + field + ";"),
            "<tr><td>" + field + "</td><td>" + field + "</td></tr>");
}

TEST(WriteDelimitedRow, ManyFields) {
  std::string line;
  std::string row = "<tr>";
  for (int i = 0; i < 10000; ++i) {
    line += std::to_string(i) + ";";
    row += "<td>" + std::to_string(i) + "</td>";
  }
  EXPECT_EQ(row_of(line), row + "</tr>");
}

TEST(WriteDelimitedRow, LeavesInputUnchanged) {
  char line[] = "a;<b>;%s;tail";
  const std::string before(line, sizeof line);
  stdout_of([&line] { write_delimited_row(line); });
  EXPECT_EQ(std::string(line, sizeof line), before);
}

}  // namespace
