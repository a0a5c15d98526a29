// fold_percent_sequences against a table of cases and, for every short text
// over a small alphabet, against a plain model of the repeated-pass fold.
#include "fold_percent_sequences.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "reference_fold.h"

namespace {

// Folds a copy of text held in a heap block of exactly its size, so that
// AddressSanitizer and valgrind catch any read past the NUL.
std::string fold(const std::string &text) {
  auto block = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(block.get(), text.c_str(), text.size() + 1);
  fold_percent_sequences(block.get());
  return block.get();
}

struct FoldCase {
  const char *name;
  std::string text;
  std::string folded;
};

const FoldCase fold_cases[] = {
    {"empty", "", ""},
    {"no percent sign", "plain text;<b>", "plain text;<b>"},
    {"two sequences", "a%5Cb%2Fc", "a\\b\\c"},
    {"two characters dropped unread", "%41BC", "\\BC"},
    {"percent signs consumed as characters", "%%%41", "\\41"},
    {"second pass after a consumed sign", "a%%b%41", "a\\\\"},
    {"sequence ends the text", "ab%12", "ab\\"},
    {"one character after last sign", "ab%1", "ab%1"},
    {"sign alone", "%", "%"},
    {"sign last", "abc%", "abc%"},
    {"two signs", "%%", "%%"},
    {"four signs", "%%%%", "\\%"},
    {"five signs", "%%%%%", "\\%%"},
    {"six signs", "%%%%%%", "\\\\"},
    {"8-bit characters dropped", "x%\xff\x80y", "x\\y"},
    {"backslash input kept", "\\%20\\", "\\\\\\"},
};

TEST(FoldPercentSequences, Table) {
  for (const FoldCase &c : fold_cases) {
    EXPECT_EQ(fold(c.text), c.folded) << c.name << ": input " << c.text;
  }
}

TEST(FoldPercentSequences, TableAgreesWithReference) {
  for (const FoldCase &c : fold_cases) {
    EXPECT_EQ(reference_fold(c.text), c.folded) << c.name;
  }
}

TEST(FoldPercentSequences, EveryShortTextMatchesReference) {
  const char alphabet[] = {'%', 'a', '4'};
  std::string text;
  for (std::size_t length = 0; length <= 8; ++length) {
    // Counts through all 3^length texts as base-3 numbers.
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= 3;
    for (std::size_t n = 0; n < count; ++n) {
      text.clear();
      for (std::size_t i = 0, v = n; i < length; ++i, v /= 3) {
        text += alphabet[v % 3];
      }
      const std::string got = fold(text);
      ASSERT_EQ(got, reference_fold(text)) << "input " << text;
      ASSERT_LE(got.size(), text.size()) << "input " << text;
    }
  }
}

// Runs of back-to-back sequences are folded four at a time once they are
// twelve characters or more from the end: longer texts, mostly '%', reach
// that path and every way out of it.
TEST(FoldPercentSequences, LongTextsMatchReference) {
  const char alphabet[] = {'%', '%', '%', 'a', '4'};
  std::uint32_t state = 1;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
  };
  std::string text;
  for (int round = 0; round < 5000; ++round) {
    text.assign(next() % 80, ' ');
    for (char &c : text) c = alphabet[next() % sizeof alphabet];
    ASSERT_EQ(fold(text), reference_fold(text)) << "input " << text;
  }
}

TEST(FoldPercentSequences, LongDenseText) {
  std::string text;
  std::string folded;
  for (int i = 0; i < 100000; ++i) {
    text += "%41x";
    folded += "\\x";
  }
  EXPECT_EQ(fold(text), folded);
  EXPECT_EQ(fold(text + "%4"), folded + "%4");
  const std::string back_to_back(300000, '%');
  EXPECT_EQ(fold(back_to_back), std::string(100000, '\\'));
  EXPECT_EQ(fold(back_to_back + "%"), std::string(100000, '\\') + "%");
}

}  // namespace
