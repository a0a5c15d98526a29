// Writes the fixed CGI response.
#include "response.h"

void write_response(FILE *out) {
  for (const response_text &text : response_texts) {
    fwrite(text.bytes, 1, text.size, out);
  }
}
