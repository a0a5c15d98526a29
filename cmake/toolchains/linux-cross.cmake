# Cross-compiles for WORKBOOK_ARCH (a Debian architecture name that
# packaging/architectures.json lists) with Debian's cross compiler for its
# triple, its libraries under /usr/TRIPLE, and the table's qemu-user as the
# emulator that runs the target's programs in the tests. Debian's musl-dev
# for the target's architecture lands in /usr/lib/TRIPLE-with-musl.
set(CMAKE_SYSTEM_NAME Linux)

# try_compile reads this file again, and must cross-compile for the same
# architecture.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WORKBOOK_ARCH)
file(READ ${CMAKE_CURRENT_LIST_DIR}/../../packaging/architectures.json workbook_table)
string(JSON workbook_count LENGTH "${workbook_table}")
math(EXPR workbook_last "${workbook_count} - 1")
foreach(i RANGE ${workbook_last})
  string(JSON workbook_name GET "${workbook_table}" ${i} debian)
  if(workbook_name STREQUAL "${WORKBOOK_ARCH}")
    string(JSON CMAKE_SYSTEM_PROCESSOR GET "${workbook_table}" ${i} processor)
    string(JSON workbook_triple GET "${workbook_table}" ${i} triple)
    string(JSON workbook_qemu GET "${workbook_table}" ${i} qemu)
  endif()
endforeach()
if(NOT workbook_triple)
  message(FATAL_ERROR "WORKBOOK_ARCH=${WORKBOOK_ARCH}: no cross target of packaging/architectures.json")
endif()

set(CMAKE_C_COMPILER ${workbook_triple}-gcc)
set(CMAKE_CXX_COMPILER ${workbook_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${workbook_triple})

set(CMAKE_FIND_ROOT_PATH /usr/${workbook_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L finds the target's loader and libraries for the tests' own programs,
# which link dynamically; the CGI program itself is static.
find_program(WORKBOOK_QEMU ${workbook_qemu} NO_CACHE)
if(WORKBOOK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WORKBOOK_QEMU} -L /usr/${workbook_triple})
endif()
