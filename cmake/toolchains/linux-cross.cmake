# What the Linux cross toolchains share: Debian's cross compiler for
# WORKBOOK_TRIPLE, its libraries under /usr/TRIPLE, and qemu-user as the
# emulator that runs the target's programs in the tests. Debian's musl-dev
# for the target's architecture lands in /usr/lib/TRIPLE-with-musl.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${WORKBOOK_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WORKBOOK_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${WORKBOOK_TRIPLE})

set(CMAKE_FIND_ROOT_PATH /usr/${WORKBOOK_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L finds the target's loader and libraries for the tests' own programs,
# which link dynamically; the CGI program itself is static.
find_program(WORKBOOK_QEMU qemu-${WORKBOOK_QEMU_ARCH} NO_CACHE)
if(WORKBOOK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WORKBOOK_QEMU} -L /usr/${WORKBOOK_TRIPLE})
endif()
