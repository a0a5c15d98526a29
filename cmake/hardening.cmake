# Warnings, hardening and sanitizers, applied to every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                    -Wshadow -Wcast-qual -Wformat=2 -Wundef)
if(WORKBOOK_WERROR)
  add_compile_options(-Werror)
endif()

add_compile_options(-fstack-protector-strong)
if(WIN32)
  # MinGW links the stack protector's runtime only when the link asks for
  # it. Everything links statically, so that an .exe needs no DLL beyond
  # Windows' own; ASLR and DEP are asked for by name.
  add_link_options(-static -fstack-protector-strong -Wl,--dynamicbase
                   -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()

if(WORKBOOK_FUZZ)
  # Coverage for libFuzzer in every object; the fuzzers link its main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(WORKBOOK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
