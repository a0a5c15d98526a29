// Folds each percent sign and the two characters after it into a backslash.
#include "fold_percent_sequences.h"

#include <cstring>

namespace {

// The first '%' in [from, end), or end.
char *next_percent(char *from, char *end) {
  void *const found =
      std::memchr(from, '%', static_cast<std::size_t>(end - from));
  return found != nullptr ? static_cast<char *>(found) : end;
}

}  // namespace

void fold_percent_sequences(char *text) {
  char *const end = text + std::strlen(text);
  // Nothing moves before the first fold, so start writing there.
  char *in = next_percent(text, end);
  char *out = in;
  // in is at end or at a '%'. A '%' with fewer than two characters after it
  // stays where it is, and so does everything after it: folding ends there.
  while (end - in >= 3) {
    *out++ = '\\';
    in += 3;
    if (in != end && *in != '%') {
      char *const next = next_percent(in, end);
      std::memmove(out, in, static_cast<std::size_t>(next - in));
      out += next - in;
      in = next;
    }
  }
  // The rest, with its NUL: nothing, or a '%' and at most one character.
  std::memmove(out, in, static_cast<std::size_t>(end - in) + 1);
}
