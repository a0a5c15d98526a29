// Writes the fixed CGI response.
#include "response.h"

void write_response(std::FILE *out) {
  for (std::string_view text : response_texts) {
    std::fwrite(text.data(), 1, text.size(), out);
  }
}
