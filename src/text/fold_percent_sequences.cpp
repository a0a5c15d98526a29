// Folds each percent sign and the two characters after it into a backslash.
#include "fold_percent_sequences.h"

#include <cstring>

namespace {

// The first '%' from in on, or end.
char *next_percent(char *in, char *end) {
  void *const percent =
      std::memchr(in, '%', static_cast<std::size_t>(end - in));
  return percent != nullptr ? static_cast<char *>(percent) : end;
}

}  // namespace

void fold_percent_sequences(char *text) {
  // One pass: in reads, out writes behind it. Nothing moves before the
  // first '%', so both start there.
  char *in = std::strchr(text, '%');
  if (in == nullptr) return;
  char *const end = in + std::strlen(in);
  char *out = in;
  while (in != end) {
    if (*in != '%') {
      // Plain characters up to the next '%' move down as one block.
      char *const next = next_percent(in, end);
      std::memmove(out, in, static_cast<std::size_t>(next - in));
      out += next - in;
      in = next;
    } else if (end - in >= 3) {
      *out++ = '\\';
      in += 3;
    } else {
      // A '%' with fewer than two characters after it stays, and so does
      // the one character that may follow it.
      break;
    }
  }
  std::memmove(out, in, static_cast<std::size_t>(end - in) + 1);
}
