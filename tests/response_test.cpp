// The response writer against the golden bytes, and the golden bytes against
// what a CGI host and a spreadsheet need of them.
#include "response.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "read_file.h"
#include "text/stdout_of.h"

namespace {

// Goes through the process's real standard output, which stdout_of redirects to a temporary file
// for the duration of the call.
std::string written_response() {
  return stdout_of([] { write_response(stdout); });
}

// Loaded before any test runs. The tests that slice it say something about the writer only through
// MatchesGoldenBytes, which ties the two together.
const std::string golden = read_file(WORKBOOK_GOLDEN);
const std::string header = "Content-type: application/vnd.ms-excel\r\n\r\n";

TEST(Response, MatchesGoldenBytes) {
  // Pins the golden file itself: a regenerated one of another length fails here even if the writer
  // agrees with it.
  EXPECT_EQ(golden.size(), 581u);
  EXPECT_EQ(written_response(), golden);
}

TEST(Response, TextsAreNeverFormats) {
  for (const response_text &text : response_texts) {
    // The explicit size makes the search cover bytes after an embedded NUL too.
    const std::string_view bytes(text.bytes, text.size);
    EXPECT_EQ(bytes.find('%'), std::string_view::npos) << bytes;
  }
}

TEST(Response, HeaderBlockRunsStraightIntoDocument) {
  // Must stop the test on a mismatch, since substr below throws if golden is shorter than the
  // header.
  ASSERT_EQ(golden.substr(0, header.size()), header);
  EXPECT_EQ(golden.substr(header.size(), 6), "<HTML>");
}

TEST(Response, DocumentsOnlyLineFeedIsItsLastByte) {
  const std::string body = golden.substr(header.size());
  // find gives the first line feed, so a match with the last index rules out earlier ones: 581
  // bytes less the 42 of the header leave 539, index 538.
  EXPECT_EQ(body.find('\n'), body.size() - 1);
  EXPECT_EQ(body.find('\r'), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 8), "</HTML>\n");
}

TEST(Response, HeaderCellsAndFormulaCell) {
  const struct {
    const char *name;
    const char *markup;
  } cases[] = {
      {"first header cell, no COLOR",
       "<TR><TD FILTER=ALL WIDTH=200 bgcolor=black><font color=white>Vorname"},
      {"second header cell, COLOR=white",
       "<TD FILTER=ALL WIDTH=200 COLOR=white bgcolor=black>"
       "<font color=white>Nummer</font></TD></TR>"},
      {"sheet row 6, formula over b2:b5 with text Nachname",
       "<TR><TD>Summe</TD><TD formula=\"=sum(b2:b5)\">Nachname</TD></TR>"},
  };
  for (const auto &c : cases) {
    EXPECT_NE(golden.find(c.markup), std::string::npos) << c.name;
  }
}

}  // namespace
