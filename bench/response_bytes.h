// The whole response as one block of bytes, joined at compile time, for the
// peers that write it in a single system call.
#ifndef WORKBOOK_BENCH_RESPONSE_BYTES_H
#define WORKBOOK_BENCH_RESPONSE_BYTES_H

#include "response.h"

inline constexpr size_t response_size = [] {
  size_t size = 0;
  for (const response_text &text : response_texts) size += text.size;
  return size;
}();

struct response_block {
  char bytes[response_size];
};

inline constexpr response_block response_bytes = [] {
  response_block block{};
  size_t at = 0;
  for (const response_text &text : response_texts) {
    for (size_t i = 0; i < text.size; ++i) block.bytes[at++] = text.bytes[i];
  }
  return block;
}();

#endif
