// The percent-sequence fold as its definition reads, for checking the fast
// one-pass routine against: slow (quadratic) and plain on purpose.
#ifndef WORKBOOK_TESTS_TEXT_REFERENCE_FOLD_H
#define WORKBOOK_TESTS_TEXT_REFERENCE_FOLD_H

#include <string>

// Finds the first '%' of the whole text, replaces it and the two characters
// after it by '\', and searches again from the start. A '%' with fewer than
// two characters after it ends the folding.
inline std::string reference_fold(std::string text) {
  for (;;) {
    const std::size_t p = text.find('%');
    if (p == std::string::npos || p + 2 >= text.size()) return text;
    text = text.substr(0, p) + "\\" + text.substr(p + 3);
  }
}

#endif
