// Test texts for the routines: a marker byte at every position of texts
// around a 64-byte boundary, and a repeatable stream of random numbers.
#ifndef WORKBOOK_TESTS_TEXT_MARKED_TEXTS_H
#define WORKBOOK_TESTS_TEXT_MARKED_TEXTS_H

#include <cstdint>
#include <string>

// Calls check(text, what) for texts of 63, 64 and 65 bytes and their
// multiples, with marker at each position in turn, and then with marker
// every spacing bytes from that position on.
template <typename Check>
void for_each_marked_text(char marker, std::size_t spacing, Check check) {
  for (const std::size_t base :
       {std::size_t{63}, std::size_t{64}, std::size_t{65}}) {
    for (const std::size_t size : {base, 2 * base, 4 * base}) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text(size, 'x');
        text[at] = marker;
        check(text,
              std::to_string(size) + " bytes, marker at " + std::to_string(at));
        for (std::size_t every = at; every < size; every += spacing) {
          text[every] = marker;
        }
        check(text, std::to_string(size) + " bytes, marker every " +
                        std::to_string(spacing) + " from " +
                        std::to_string(at));
      }
    }
  }
}

// The same numbers on every run and platform: a linear congruential
// generator's high bits.
struct random_numbers {
  std::uint32_t state = 1;
  std::uint32_t operator()() {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
  }
};

#endif
