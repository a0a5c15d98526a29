# Warnings, hardening and sanitizers as one INTERFACE library, linked by the
# project's own targets only: GoogleTest and other outside code keep their
# own flags.
#   workbook_hardening  warnings, the stack protector, RELRO and a
#                       non-executable stack (ASLR and DEP on Windows), and
#                       the sanitizers where asked for
#   workbook_fortify    FORTIFY in every optimised configuration; for targets
#                       built against glibc's headers only
add_library(workbook_hardening INTERFACE)
target_compile_options(workbook_hardening INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wcast-qual -Wformat=2 -Wundef $<$<BOOL:${WORKBOOK_WERROR}>:-Werror>
  -fstack-protector-strong)
if(WIN32)
  # MinGW links the stack protector's runtime only when the link asks for
  # it. Everything links statically, so that an .exe needs no DLL beyond
  # Windows' own; ASLR and DEP are asked for by name.
  target_link_options(workbook_hardening INTERFACE -static
    -fstack-protector-strong -Wl,--dynamicbase -Wl,--high-entropy-va
    -Wl,--nxcompat)
else()
  target_link_options(workbook_hardening INTERFACE
    -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()

if(WORKBOOK_FUZZ)
  # Coverage for libFuzzer in every object; the fuzzers link its main.
  target_compile_options(workbook_hardening INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(workbook_hardening INTERFACE -fsanitize=address,undefined)
elseif(WORKBOOK_SANITIZE)
  target_compile_options(workbook_hardening INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(workbook_hardening INTERFACE -fsanitize=address,undefined)
endif()

# FORTIFY needs the optimiser, so a Debug build goes without; the generator
# expression picks it per configuration, for multi-config generators too.
add_library(workbook_fortify INTERFACE)
target_compile_definitions(workbook_fortify INTERFACE
  $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)

# workbook_harden(TARGET...): both, for a target built the usual way.
function(workbook_harden)
  foreach(target ${ARGN})
    target_link_libraries(${target} PRIVATE workbook_hardening workbook_fortify)
  endforeach()
endfunction()
