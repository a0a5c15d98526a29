# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# msvcrt runtime); tests run under wine in a prefix inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# wine64 is Debian's 64-bit loader; it may also be on PATH as wine.
find_program(WORKBOOK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CACHE)
if(WORKBOOK_WINE)
  # TMPDIR too: wineserver's socket folder goes there, not in /tmp.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine
      TMPDIR=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all ${WORKBOOK_WINE})
endif()
