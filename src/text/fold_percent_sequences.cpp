// Folds each percent sign and the two characters after it into a backslash.
#include "fold_percent_sequences.h"

#include <cstring>

namespace {

// The first '%' at or after text, or its terminating NUL.
#ifdef WORKBOOK_HAVE_STRCHRNUL
char *next_percent(char *text) { return strchrnul(text, '%'); }
#else
char *next_percent(char *text) { return text + std::strcspn(text, "%"); }
#endif

}  // namespace

void fold_percent_sequences(char *text) {
  // Nothing moves before the first fold, so start writing there.
  char *in = next_percent(text);
  char *out = in;
  // Where the text ends, once back-to-back sequences make it worth knowing.
  const char *end = nullptr;
  // Test in[1] before in[2]: when in[1] is the NUL, in[2] lies past the text.
  while (*in == '%' && in[1] != '\0' && in[2] != '\0') {
    *out++ = '\\';
    in += 3;
    if (*in == '%') {
      // Four sequences at a time, where the end shows that all twelve
      // characters are text: one test instead of twelve.
      if (end == nullptr) end = in + std::strlen(in);
      while (end - in >= 12 && ((in[0] == '%') & (in[3] == '%') &
                                (in[6] == '%') & (in[9] == '%'))) {
        std::memcpy(out, "\\\\\\\\", 4);
        out += 4;
        in += 12;
      }
      if (*in == '%') continue;
    }
    char *const next = next_percent(in);
    std::memmove(out, in, static_cast<std::size_t>(next - in));
    out += next - in;
    in = next;
  }
  // What is left is the NUL, or a '%' too near the end to fold and at most
  // one character after it.
  std::memmove(out, in, std::strlen(in) + 1);
}
