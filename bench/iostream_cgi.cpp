// The response written the ordinary way, with iostreams and a dynamically
// linked program: what workbook.cgi is measured against.
#include <iostream>

#include "response.h"

int main() {
  for (const response_text &text : response_texts) {
    std::cout.write(text.bytes, static_cast<std::streamsize>(text.size));
  }
  return 0;
}
