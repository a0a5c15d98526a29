// fold_percent_sequences against a table of cases and, for every short text
// over a small alphabet, against a plain model of the repeated-pass fold.
#include "fold_percent_sequences.h"

#include <gtest/gtest.h>

#include <string>

#include "guarded_text.h"
#include "marked_texts.h"
#include "reference_fold.h"

namespace {

// Folds a copy of text that ends right before a page that cannot be read,
// so that any read past the NUL crashes.
std::string fold(const std::string &text) {
  guarded_text copy(text);
  fold_percent_sequences(copy.data());
  return copy.data();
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

// A '%' at every position of texts of 63, 64 and 65 characters and their
// multiples, alone and in a run of back-to-back sequences, with the end of
// the text at every distance from the last sign.
TEST(FoldPercentSequences, PercentAtEveryPosition) {
  for_each_marked_text('%', 3,
                       [](const std::string &text, const std::string &what) {
                         ASSERT_EQ(fold(text), reference_fold(text)) << what;
                       });
}

// Long texts, mostly '%', against the model: runs of back-to-back sequences
// of every length, broken by plain characters.
TEST(FoldPercentSequences, LongTextsMatchReference) {
  const char alphabet[] = {'%', '%', '%', 'a', '4'};
  random_numbers next;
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
