# workbook_link_like_cgi(TARGET): links a CGI program so that starting it is
# cheap. A CGI program starts once per request, so it loads no shared
# library: it is a static PIE, where the static libraries are installed.
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

if(WORKBOOK_STATIC AND NOT WORKBOOK_SANITIZE AND NOT WORKBOOK_FUZZ)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("#include <cstdio>
    int main() { std::fputs(\"\", stdout); }" WORKBOOK_HAVE_STATIC_PIE)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT WORKBOOK_HAVE_STATIC_PIE)
    message(WARNING "workbook.cgi: static libc/libstdc++ not found, linking "
                    "dynamically (install libc6-dev and libstdc++-12-dev)")
  endif()
  # A static PIE relocates itself at start; packed relocations take about a
  # tenth off the cost of a run.
  check_linker_flag(CXX -Wl,-z,pack-relative-relocs WORKBOOK_HAVE_RELR)
endif()

function(workbook_link_like_cgi target)
  if(WORKBOOK_HAVE_STATIC_PIE)
    target_link_options(${target} PRIVATE -static-pie)
    if(WORKBOOK_HAVE_RELR)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()
