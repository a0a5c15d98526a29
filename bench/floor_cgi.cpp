// The floor under any CGI program: no C library at all. The kernel enters
// _start; it makes the write and exit_group system calls itself (x86-64).
#include "response_bytes.h"

extern "C" [[noreturn]] void _start() {
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(1), "D"(1), "S"(response_bytes.bytes),
                 "d"(sizeof response_bytes.bytes)
               : "rcx", "r11", "memory");
  asm volatile("syscall" : : "a"(231), "D"(0) : "rcx", "r11");
  __builtin_unreachable();
}
