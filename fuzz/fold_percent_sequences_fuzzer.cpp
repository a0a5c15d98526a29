// Fuzz target: fold_percent_sequences against the repeated-pass model, on a
// heap block of exactly the text's size so that sanitizers catch any access
// past the NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fold_percent_sequences.h"
#include "reference_fold.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  auto text = std::make_unique<char[]>(size + 1);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  const std::string before = text.get();
  fold_percent_sequences(text.get());
  const std::string after = text.get();
  if (after.size() > before.size() || after != reference_fold(before)) {
    std::abort();
  }
  return 0;
}
