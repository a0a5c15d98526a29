// Counts heap allocations made through malloc and operator new, so that a
// benchmark can show that a routine allocates nothing.
#ifndef WORKBOOK_BENCH_ALLOCATION_COUNTER_H
#define WORKBOOK_BENCH_ALLOCATION_COUNTER_H

#include <cstdint>

// The number of allocations made by the process so far.
std::uint64_t allocations();

#endif
