// Folds each percent sign and the two characters after it into a backslash.
#include "fold_percent_sequences.h"

#include <cstring>

void fold_percent_sequences(char *text) {
  // Nothing moves before the first fold, so start writing there.
  char *in = text + std::strcspn(text, "%");
  char *out = in;
  // Test in[1] before in[2]: when in[1] is the NUL, in[2] lies past the text.
  while (*in == '%' && in[1] != '\0' && in[2] != '\0') {
    *out++ = '\\';
    in += 3;
    const std::size_t plain = std::strcspn(in, "%");
    std::memmove(out, in, plain);
    out += plain;
    in += plain;
  }
  // What is left is the NUL, or a '%' too near the end to fold and at most
  // one character after it.
  std::memmove(out, in, std::strlen(in) + 1);
}
