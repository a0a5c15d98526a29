// Fuzz target: write_delimited_row's exact output against the reference row,
// with standard output captured in memory, and its input left unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "reference_row.h"
#include "stdout_of.h"
#include "write_delimited_row.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  auto line = std::make_unique<char[]>(size + 1);
  std::memcpy(line.get(), data, size);
  line[size] = '\0';
  const std::string before(line.get(), size + 1);

  const std::string row =
      stdout_of([&line] { write_delimited_row(line.get()); });

  if (row != reference_row(line.get()) ||
      std::string(line.get(), size + 1) != before) {
    std::abort();
  }
  return 0;
}
