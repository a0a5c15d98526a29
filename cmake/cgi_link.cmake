# How a CGI program is linked. It starts once per request, so it loads no
# shared library: it is a static PIE, against musl where musl is installed
# (its start-up runs a tenth of glibc's static one), else against glibc.
#   workbook_link_like_cgi(TARGET)       the default: musl if WORKBOOK_MUSL
#   workbook_link_against_musl(TARGET)   musl, static PIE
#   workbook_link_against_glibc(TARGET)  glibc, static PIE where it can be
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

set(WORKBOOK_LINKS_STATIC FALSE)
# A static PIE is an ELF thing; on Windows every .exe links statically anyway.
if(WORKBOOK_STATIC AND NOT WORKBOOK_SANITIZE AND NOT WORKBOOK_FUZZ
   AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(WORKBOOK_LINKS_STATIC TRUE)
endif()

# musl: Debian's musl-dev puts it beside the system's own C library.
string(REPLACE "-gnu" "-musl" _musl_triple "${CMAKE_LIBRARY_ARCHITECTURE}")
find_path(WORKBOOK_MUSL_LIBDIR NAMES rcrt1.o
  PATHS /usr/lib/${_musl_triple} /usr/lib/musl/lib NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH)
find_path(WORKBOOK_MUSL_INCLUDEDIR NAMES stdio.h
  PATHS /usr/include/${_musl_triple} /usr/lib/musl/include NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH)
set(_musl_found FALSE)
if(WORKBOOK_LINKS_STATIC AND WORKBOOK_MUSL_LIBDIR AND WORKBOOK_MUSL_INCLUDEDIR
   AND EXISTS ${WORKBOOK_MUSL_LIBDIR}/libc.a)
  set(_musl_found TRUE)
endif()
# What a static Linux build without musl lacks, as scripts/lib/packages.sh
# names the need, so that its check can say how to install it.
set(WORKBOOK_MUSL_MISSING "")
if(WORKBOOK_LINKS_STATIC AND NOT _musl_found)
  set(WORKBOOK_MUSL_MISSING /usr/lib/${_musl_triple}/libc.a)
endif()
option(WORKBOOK_MUSL "Link workbook.cgi against musl as a static PIE"
       ${_musl_found})
if(WORKBOOK_MUSL AND NOT _musl_found)
  message(FATAL_ERROR "WORKBOOK_MUSL: musl's libc.a, rcrt1.o and headers not "
                      "found (install musl-dev), or not a static Linux build")
elseif(WORKBOOK_LINKS_STATIC AND NOT _musl_found)
  message(STATUS "workbook.cgi: musl not found (install musl-dev); linking "
                 "against glibc, whose start-up costs about ten times more")
endif()

# GCC's -static-pie takes a static PIE's start files and tells the linker
# to make one. ARM's GCC 12 does only the first: its program asks for the
# dynamic loader and libc.so. Where the link line the driver would run
# ("-###") does not say it, the link does.
set(WORKBOOK_STATIC_PIE -static-pie)
if(WORKBOOK_LINKS_STATIC AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} "-###" -static-pie main.o
                  ERROR_VARIABLE _link_line OUTPUT_QUIET)
  string(FIND "${_link_line}" "--no-dynamic-linker" _static_pie_linked)
  if(_static_pie_linked EQUAL -1)
    list(APPEND WORKBOOK_STATIC_PIE
         LINKER:-Bstatic,-pie,--no-dynamic-linker,-z,text)
  endif()
endif()

# The glibc link: a static PIE, or, where the target's glibc has no start
# file for one (rcrt1.o; Debian's s390x cross glibc has none), a static
# program at a fixed address, and dynamic only where no static glibc is
# there at all. Each step down says which file is missing.
if(WORKBOOK_LINKS_STATIC)
  set(_hello "#include <cstdio>
    int main() { std::fputs(\"\", stdout); }")
  set(CMAKE_REQUIRED_LINK_OPTIONS ${WORKBOOK_STATIC_PIE})
  check_cxx_source_compiles("${_hello}" WORKBOOK_HAVE_STATIC_PIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  check_cxx_source_compiles("${_hello}" WORKBOOK_HAVE_STATIC)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  # The program links against musl where it can; then only bench peers take
  # the glibc link, and nothing needs saying.
  if(NOT WORKBOOK_MUSL AND NOT WORKBOOK_HAVE_STATIC_PIE)
    foreach(file rcrt1.o libc.a libstdc++.a)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                      OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${_path}")
        list(APPEND _glibc_missing ${file})
      endif()
    endforeach()
    if(WORKBOOK_HAVE_STATIC)
      message(STATUS "workbook.cgi (glibc): no static PIE for this target "
                     "(missing: ${_glibc_missing}); linking a static program "
                     "at a fixed address")
    else()
      message(WARNING "workbook.cgi (glibc): no static glibc for this target "
                      "(missing: ${_glibc_missing}); linking dynamically")
    endif()
  endif()
  # A static PIE relocates itself at start; packed relocations take about a
  # tenth off the cost of a glibc run. musl 1.2.3 cannot apply them: its
  # static PIE crashes, so they stay off the musl link. A linker that only
  # warns about the flag (aarch64's) does not have it.
  check_linker_flag(CXX "LINKER:--fatal-warnings,-z,pack-relative-relocs"
                    WORKBOOK_HAVE_RELR)
endif()

function(workbook_link_against_glibc target)
  workbook_harden(${target})
  if(WORKBOOK_HAVE_STATIC_PIE)
    target_link_options(${target} PRIVATE ${WORKBOOK_STATIC_PIE})
    if(WORKBOOK_HAVE_RELR)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  elseif(WORKBOOK_HAVE_STATIC)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# The target's own files must include C headers only: libstdc++'s headers
# are configured for glibc, so the target is compiled against musl's
# headers alone and links no C++ library. The link map beside the program
# shows what went into it.
# musl's headers have no FORTIFY, so the target takes the hardening without
# it: the definition would only pretend.
function(workbook_link_against_musl target)
  target_link_libraries(${target} PRIVATE workbook_hardening)
  target_compile_options(${target} PRIVATE -nostdinc -nostdinc++
    -isystem ${WORKBOOK_MUSL_INCLUDEDIR} -fno-exceptions -fno-rtti)
  # -B makes the driver take musl's start files (rcrt1.o, crti.o, crtn.o).
  target_link_options(${target} PRIVATE ${WORKBOOK_STATIC_PIE} -nodefaultlibs
    -B${WORKBOOK_MUSL_LIBDIR}/ -L${WORKBOOK_MUSL_LIBDIR}
    -Wl,-Map=$<TARGET_FILE:${target}>.map)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,c,gcc>")
endfunction()

function(workbook_link_like_cgi target)
  if(WORKBOOK_MUSL)
    workbook_link_against_musl(${target})
  else()
    workbook_link_against_glibc(${target})
  endif()
endfunction()
