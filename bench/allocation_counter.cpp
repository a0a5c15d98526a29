// Replaces malloc, calloc, realloc and operator new with counting wrappers
// around glibc's own allocator.
#include "allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <new>

extern "C" {
// The wrappers below forward to these glibc entry points, since calling malloc from within malloc
// would recurse without end.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void __libc_free(void *pointer);
}

namespace {
// Constant-initialized, so allocations made before main, during static initialization, are counted
// correctly.
std::atomic<std::uint64_t> allocation_count{0};
}

std::uint64_t allocations() { return allocation_count.load(); }

extern "C" {
void *malloc(std::size_t size) {
  // Relaxed order is enough because the counter guards no other data. Counting comes first, so
  // failed requests count too.
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void *realloc(void *pointer, std::size_t size) {
  // Every call counts once, even one that resizes in place.
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
void free(void *pointer) { __libc_free(pointer); }
}

void *operator new(std::size_t size) {
  // The malloc above does the counting; adding to the counter here would count each new twice.
  if (void *pointer = malloc(size)) return pointer;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *pointer) noexcept { free(pointer); }
void operator delete[](void *pointer) noexcept { free(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { free(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { free(pointer); }
