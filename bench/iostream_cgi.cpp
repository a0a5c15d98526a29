// The response written the ordinary way, with iostreams and a dynamically
// linked program: what workbook.cgi is measured against.
#include <iostream>

#include "response.h"

int main() {
  for (std::string_view text : response_texts) std::cout << text;
  return 0;
}
